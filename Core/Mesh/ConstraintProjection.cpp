/*
 * Turns a matching or periodic interface into linear constraints between true dofs, and the
 * constraints into matrices that remove the slave dofs from a parallel system. make_dof_pairs
 * checks that both sides have equal counts, walks the matched faces and emits one pair per slave
 * and master. ConstraintProjection validates such pairs and builds two prolongations from them: P
 * is square and keeps the slaves as empty columns, Pc has one column per non-slave dof. A caller
 * reduces the matrix and restricts the right-hand side with the same variant, solves, then lifts
 * the solution to refill the slaves. Both matrices couple dofs within one process.
 */
#include "Core/Mesh/ConstraintProjection.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MatchDofs.hpp"
#include "Core/Mesh/MeshIterators.hpp"

#include <mfem.hpp>

#include <format>
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace vornel {

namespace {

// Collective: every process of the communicator has to reach each call, in the same order, or the
// reduction hangs.
int sumOver(MPI_Comm comm, int value)
{
    int total = 0;
    MPI_Allreduce(&value, &total, 1, MPI_INT, MPI_SUM, comm);
    return total;
}

// Distinct vertices and the number of the local boundary elements on the marker.
std::pair<int, int> sideCounts(mfem::ParMesh const& mesh, Marker const& marker)
{
    // Neighbouring faces repeat their common vertices; the set counts each once per process.
    std::set<int> vertices;
    int faces = 0;
    mfem::Array<int> v;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        if (!marker.contains(mesh.GetBdrAttribute(b), mesh)) continue;
        ++faces;
        mesh.GetBdrElementVertices(b, v);
        vertices.insert(v.begin(), v.end());
    }
    return {static_cast<int>(vertices.size()), faces};
}

} // namespace

std::vector<DofPair> make_dof_pairs(mfem::ParFiniteElementSpace const& pfes, Marker const& marker0,
                                    Marker const& marker1, Types::RigidTransform const& T)
{
    auto& mesh = *pfes.GetParMesh();
    MPI_Comm const comm = mesh.GetComm();
    auto const [vertices0, faces0] = sideCounts(mesh, marker0);
    auto const [vertices1, faces1] = sideCounts(mesh, marker1);
    // The checks below compare sums over the processes, so all of them see the same numbers and
    // throw together.
    int const totalVertices0 = sumOver(comm, vertices0), totalVertices1 = sumOver(comm, vertices1);
    if (totalVertices0 != totalVertices1)
        throw std::runtime_error(std::format(
            "make_dof_pairs: vertex counts disagree across the matching interface (marker0 has {}, marker1 has {}; "
            "counts are summed across MPI ranks and may double-count shared vertices in parallel)",
            totalVertices0, totalVertices1));
    int const totalFaces0 = sumOver(comm, faces0), totalFaces1 = sumOver(comm, faces1);
    if (totalFaces0 != totalFaces1)
        throw std::runtime_error(
            std::format("make_dof_pairs: boundary-face counts disagree across the matching interface (marker0 has "
                        "{}, marker1 has {}; counts summed across MPI ranks)",
                        totalFaces0, totalFaces1));
    MeshIteratorMatchingInterface facePairs(mesh, marker0, marker1, T);
    // One comparison is enough here, because both sides are already known to have the same total
    // of faces.
    int const totalPairs = sumOver(comm, static_cast<int>(facePairs.size()));
    if (totalPairs != totalFaces0)
        throw std::runtime_error(std::format(
            "make_dof_pairs: the matching iterator found {} face pairs globally but each side has {} boundary "
            "faces — pairs may have been split across MPI ranks by partitioning (mesh-load matching conditions are "
            "required for parallel runs) or the meshes are non-conforming / the rotation/translation argument is "
            "wrong",
            totalPairs, totalFaces0));

    int const ntd = pfes.GetTrueVSize();
    // Keyed by slave, so an edge or vertex dof met again from a neighbouring face replaces its
    // entry instead of adding a second one, which the projection would sum to a doubled
    // coefficient.
    std::unordered_map<int, std::pair<int, double>> bySlave;
    bySlave.rehash(4096);
    std::vector<DofPair> blockPairs;
    blockPairs.reserve(4096);
    mfem::Array<int> d0, d1;
    // The callers go on to collective work: a face that fails to match on one process
    // stops every process.
    Parallel::agreeOnFailure("make_dof_pairs: matching the interface's dofs failed on another process.", [&] {
        for (auto const& [be0, be1] : facePairs)
        {
            pfes.GetBdrElementVDofs(be0, d0);
            pfes.GetBdrElementVDofs(be1, d1);
            // From here on d0[i] and d1[i] are read as partners, so the matching has to come
            // before the loop over i.
            MatchDofsHelper::matchDofs(d0, d1, pfes, be0, be1, T, 1e-12);
            if (d0.Size() != d1.Size())
                throw std::runtime_error("make_dof_pairs: dof size mismatch on matching interface");

            // For vector elements n is cut to the edge dofs, which come first in the face's list.
            // A second-order Nédélec triangle has 8 dofs: 3 · 2 = 6 on its edges are paired here,
            // the 2 interior ones are left to the block.
            int n = d0.Size();
            auto const* fe = pfes.GetBE(be0);
            auto const geometry = mesh.GetBdrElementGeometry(be0);
            // Edge dofs pair one to one; the face interior goes through the block below.
            if (fe && fe->GetRangeType() == mfem::FiniteElement::VECTOR &&
                (geometry == mfem::Geometry::TRIANGLE || geometry == mfem::Geometry::SQUARE))
                n = std::min(n, (geometry == mfem::Geometry::TRIANGLE ? 3 : 4) * fe->GetOrder());
            for (int i = 0; i < n; ++i)
            {
                auto const [t0, s0] = get_local_dof(pfes, d0[i]);
                auto const [t1, s1] = get_local_dof(pfes, d1[i]);
                // A negative number on either side drops the pair.
                if (t0 < 0 || t1 < 0) continue;
                if (t0 >= ntd || t1 >= ntd) throw std::runtime_error("make_dof_pairs: invalid local true dof number");
                // A dof lying on both sides, as on a rotation axis, needs no constraint; paired
                // with itself it would be slave and master at once, which the projection rejects.
                if (t0 == t1) continue;
                // The larger number always becomes the slave, so the choice does not depend on
                // which side a face lists first. With t0 = 12, s0 = −1, t1 = 5, s1 = 1 the entry
                // is x[12] = −1 · x[5].
                bySlave[std::max(t0, t1)] = {std::min(t0, t1), s0 * s1};
            }

            auto const block = MatchDofsHelper::matchFaceDofBlock(pfes, be0, be1, T);
            if (!block) continue;
            int const k = static_cast<int>(block->dofs0.size());
            std::vector<std::pair<int, double>> side0(k), side1(k);
            // A side without a usable dof keeps the maximum and thus becomes the slave side, whose
            // rows are then all skipped: such a face adds no pairs.
            int min0 = std::numeric_limits<int>::max(), min1 = std::numeric_limits<int>::max();
            for (int i = 0; i < k; ++i)
            {
                side0[i] = get_local_dof(pfes, block->dofs0[i]);
                side1[i] = get_local_dof(pfes, block->dofs1[i]);
                if (side0[i].first >= 0) min0 = std::min(min0, side0[i].first);
                if (side1[i].first >= 0) min1 = std::min(min1, side1[i].first);
            }
            // u0 = M·u1: the side holding the smaller true dofs is the master side.
            bool const side1Masters = min1 < min0;
            mfem::DenseMatrix K = block->matrix;
            // With side 0 as master the relation is needed the other way round, u1 = M⁻¹·u0. Rows
            // of K then belong to slaves and columns to masters in both cases.
            if (!side1Masters) K.Invert();
            auto const& slaves = side1Masters ? side0 : side1;
            auto const& masters = side1Masters ? side1 : side0;
            for (int i = 0; i < k; ++i)
            {
                auto const [slave, slaveSign] = slaves[i];
                if (slave < 0 || slave >= ntd) continue;
                for (int j = 0; j < k; ++j)
                {
                    auto const [master, masterSign] = masters[j];
                    if (std::abs(K(i, j)) < 1e-12 || master == slave || master < 0 || master >= ntd) continue;
                    // A slave may get up to k pairs, one per master, which is why these go to a
                    // list and not to the map. K(i, j) = 0.5 with signs −1 and 1 gives the
                    // coefficient −0.5.
                    blockPairs.push_back({master, slave, K(i, j) * slaveSign * masterSign});
                }
            }
        }
    });

    std::vector<DofPair> result;
    result.reserve(bySlave.size() + blockPairs.size());
    for (auto const& [slave, entry] : bySlave) result.push_back({entry.first, slave, entry.second});
    result.insert(result.end(), blockPairs.begin(), blockPairs.end());
    return result;
}

// Takes over the pairs and checks them before any matrix is built; the later steps rely on both
// checks. Several pairs with one slave are added up.
ConstraintProjection::ConstraintProjection(std::vector<DofPair> dofPairs, mfem::ParFiniteElementSpace const& pfes)
    : pairs(std::move(dofPairs))
{
    auto& space = const_cast<mfem::ParFiniteElementSpace&>(pfes);
    int const n = space.GetTrueVSize();
    std::vector<char> slave(n, 0);
    // Building the projections is collective: invalid pairs on one process stop all of them.
    Parallel::agreeOnFailure("ConstraintProjection: the constraint pairs are invalid on another process.", [&] {
        for (auto const& p : pairs)
        {
            if (p.slave_tdof < 0 || p.slave_tdof >= n)
                throw std::runtime_error("ConstraintProjection: slave_tdof out of range");
            if (p.master_tdof < 0 || p.master_tdof >= n)
                throw std::runtime_error(
                    "ConstraintProjection: master_tdof out of range (off-rank masters not yet supported)");
            slave[p.slave_tdof] = 1;
        }
        // A second pass, since a later pair can turn an earlier master into a slave. Without
        // chains one sweep resolves every slave, and each master is sure to have a compact index.
        for (auto const& p : pairs)
            if (slave[p.master_tdof])
                throw std::runtime_error("ConstraintProjection: master_tdof appears as slave (chain not allowed)");
    });

    // Non-slaves get identity rows, slaves get their coefficients. For n = 3 and x[2] = −x[0] the
    // rows are (1,0,0), (0,1,0), (−1,0,0); column 2 stays empty.
    P_local = std::make_unique<mfem::SparseMatrix>(n, n);
    for (int i = 0; i < n; ++i)
        if (!slave[i]) P_local->Add(i, i, 1.0);
    for (auto const& p : pairs) P_local->Add(p.slave_tdof, p.master_tdof, p.coefficient);
    P_local->Finalize();
    space.Dof_TrueDof_Matrix();
    // Block diagonal: the local matrix is this process's whole share, so a master on another
    // process could not be expressed.
    P = std::make_unique<mfem::HypreParMatrix>(space.GetComm(), space.GlobalTrueVSize(), space.GetTrueDofOffsets(),
                                                P_local.get());

    // Numbers the non-slaves consecutively and leaves −1 at slaves: with n = 4 and slave 1 the
    // index is 0, −1, 1, 2 and the size 3.
    compact_index.assign(n, -1);
    for (int i = 0; i < n; ++i)
        if (!slave[i]) compact_index[i] = compact_size++;
    Pc_local = std::make_unique<mfem::SparseMatrix>(n, std::max(compact_size, 0));
    for (int i = 0; i < n; ++i)
        if (!slave[i]) Pc_local->Add(i, compact_index[i], 1.0);
    for (auto const& p : pairs) Pc_local->Add(p.slave_tdof, compact_index[p.master_tdof], p.coefficient);
    Pc_local->Finalize();

    auto const offset = Parallel::countOffset(compact_size, space.GetComm());
    // This process's half-open range of global columns: an offset of 5 with 3 kept dofs gives 5
    // and 8.
    compact_col_starts[0] = static_cast<HYPRE_BigInt>(offset.first);
    compact_col_starts[1] = static_cast<HYPRE_BigInt>(offset.first + compact_size);
    Pc = std::make_unique<mfem::HypreParMatrix>(space.GetComm(), space.GlobalTrueVSize(),
                                                 static_cast<HYPRE_BigInt>(offset.total),
                                                 space.GetTrueDofOffsets(), compact_col_starts, Pc_local.get());
}

ConstraintProjection::~ConstraintProjection() = default;

std::unique_ptr<mfem::HypreParMatrix> ConstraintProjection::reduce(mfem::HypreParMatrix const& A) const
{
    std::unique_ptr<mfem::HypreParMatrix> reduced(mfem::RAP(&A, P.get()));
    // P's empty slave columns leave zero rows in the product, which would make the system
    // singular.
    reduced->EliminateZeroRows();
    return reduced;
}

// Pᵀ·b moves each slave's load, times its coefficient, to its master and leaves 0 at the slave,
// which fits the unit rows of reduce(). With x[2] = −x[0], b = (1, 2, 3) becomes (−2, 2, 0).
void ConstraintProjection::restrict(mfem::HypreParVector const& b, mfem::HypreParVector& out) const
{
    P->MultTranspose(b, out);
}

void ConstraintProjection::lift(mfem::Vector& x) const
{
    // All slaves are cleared before any sum starts; clearing inside the second loop would wipe the
    // earlier terms of a slave with several masters.
    for (auto const& p : pairs) x(p.slave_tdof) = 0.0;
    for (auto const& p : pairs) x(p.slave_tdof) += p.coefficient * x(p.master_tdof);
}

std::unique_ptr<mfem::HypreParMatrix> ConstraintProjection::reduceCompact(mfem::HypreParMatrix const& A) const
{
    // Pc has no slave columns, so no empty rows arise from them and no unit diagonals are added.
    return std::unique_ptr<mfem::HypreParMatrix>(mfem::RAP(&A, Pc.get()));
}

void ConstraintProjection::restrictCompact(mfem::HypreParVector const& b, mfem::HypreParVector& out) const
{
    Pc->MultTranspose(b, out);
}

// Copies the non-slave values and ignores the slaves. This differs from restrictCompact(), which
// adds the slaves' entries to their masters: use this one for solution values such as a start
// vector, the other for loads.
void ConstraintProjection::packCompact(mfem::Vector const& x, mfem::Vector& xc) const
{
    xc.SetSize(compact_size);
    for (std::size_t i = 0; i < compact_index.size(); ++i)
        if (compact_index[i] >= 0) xc(compact_index[i]) = x(static_cast<int>(i));
}

// Applies Pc by hand without communication. Slaves start at 0 and then collect their terms from
// xc.
void ConstraintProjection::liftCompact(mfem::Vector const& xc, mfem::Vector& x) const
{
    int const n = static_cast<int>(compact_index.size());
    x.SetSize(n);
    for (int i = 0; i < n; ++i) x(i) = compact_index[i] >= 0 ? xc(compact_index[i]) : 0.0;
    for (auto const& p : pairs) x(p.slave_tdof) += p.coefficient * xc(compact_index[p.master_tdof]);
}

} // namespace vornel
