#include "Core/Mesh/SubDomainTransfer.hpp"

#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/PointLocator.hpp"
#include "Core/Mesh/TimeStamp.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vornel {

namespace {

bool isSimplex(mfem::Geometry::Type geometry)
{
    return geometry == mfem::Geometry::SEGMENT || geometry == mfem::Geometry::TRIANGLE ||
           geometry == mfem::Geometry::TETRAHEDRON;
}

// Where an element's corners are, in its own order. Motion moves the nodes, and the vertex
// array of a mesh with nodes may lag behind them; a periodic mesh's nodes also tell the
// copies of an identified vertex apart.
std::vector<std::array<double, 3>> corners(mfem::Mesh const& mesh, int element)
{
    std::vector<std::array<double, 3>> x;
    mfem::Vector point;
    if (mfem::GridFunction const* nodes = mesh.GetNodes())
    {
        mfem::IntegrationRule const& reference = *mfem::Geometries.GetVertices(mesh.GetElementGeometry(element));
        for (int k = 0; k < reference.GetNPoints(); ++k)
        {
            nodes->GetVectorValue(element, reference.IntPoint(k), point);
            std::array<double, 3> corner{0.0, 0.0, 0.0};
            for (int c = 0; c < std::min(point.Size(), 3); ++c) corner[c] = point(c);
            x.push_back(corner);
        }
        return x;
    }
    mfem::Array<int> vertices;
    mesh.GetElementVertices(element, vertices);
    for (int v : vertices)
    {
        std::array<double, 3> corner{0.0, 0.0, 0.0};
        for (int c = 0; c < std::min(mesh.SpaceDimension(), 3); ++c) corner[c] = mesh.GetVertex(v)[c];
        x.push_back(corner);
    }
    return x;
}

double distance2(std::array<double, 3> const& a, std::array<double, 3> const& b)
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
}

// Which old local vertex each new local vertex of a simplex sits on; empty when the order
// is the same, and also when the element moved between the two meshes (a restart that
// puts a moved body back), whose values go over in the reference element as they are.
std::vector<int> vertexPermutation(mfem::Mesh const& oldMesh, int i, mfem::Mesh const& newMesh, int j)
{
    if (!isSimplex(oldMesh.GetElementGeometry(i)) || oldMesh.GetElementGeometry(i) != newMesh.GetElementGeometry(j))
        return {};
    auto const oldX = corners(oldMesh, i);
    auto const newX = corners(newMesh, j);
    int const n = static_cast<int>(oldX.size());
    double size2 = 0.0;
    for (int k = 0; k < n; ++k)
        for (int m = 0; m < n; ++m) size2 = std::max(size2, distance2(oldX[k], oldX[m]));
    double const tolerance2 = 1e-16 * size2;
    std::vector<int> permutation(n, -1);
    std::vector<char> taken(n, 0);
    bool identity = true;
    for (int k = 0; k < n; ++k)
    {
        for (int m = 0; m < n && permutation[k] < 0; ++m)
            if (!taken[m] && distance2(newX[k], oldX[m]) <= tolerance2) permutation[k] = m;
        if (permutation[k] < 0) return {};
        taken[permutation[k]] = 1;
        identity = identity && permutation[k] == k;
    }
    if (identity) return {};
    return permutation;
}

// The old element's function read at the new element's points: a point with barycentric
// coordinates lambda over the new vertices has them over the old vertices it sits on.
class PermutedElementValues : public mfem::VectorCoefficient
{
  public:
    PermutedElementValues(mfem::GridFunction const& from, int element, std::vector<int> const& permutation)
        : mfem::VectorCoefficient(from.VectorDim()), from_(from), element_(element), permutation_(permutation),
          corners_(mfem::Geometries.GetVertices(from.FESpace()->GetMesh()->GetElementGeometry(element)))
    {
    }

    void Eval(mfem::Vector& V, mfem::ElementTransformation&, mfem::IntegrationPoint const& ip) override
    {
        double const reference[3] = {ip.x, ip.y, ip.z};
        int const n = static_cast<int>(permutation_.size());
        double lambda0 = 1.0;
        for (int c = 0; c + 1 < n; ++c) lambda0 -= reference[c];
        double point[3] = {0.0, 0.0, 0.0};
        for (int k = 0; k < n; ++k)
        {
            double const lambda = k == 0 ? lambda0 : reference[k - 1];
            mfem::IntegrationPoint const& corner = corners_->IntPoint(permutation_[k]);
            point[0] += lambda * corner.x;
            point[1] += lambda * corner.y;
            point[2] += lambda * corner.z;
        }
        mfem::IntegrationPoint old;
        old.Set3(point[0], point[1], point[2]);
        V.SetSize(vdim);
        from_.GetVectorValue(element_, old, V);
    }

  private:
    mfem::GridFunction const& from_;
    int element_;
    std::vector<int> const& permutation_;
    mfem::IntegrationRule const* corners_;
};

class FirstComponent : public mfem::Coefficient
{
  public:
    explicit FirstComponent(mfem::VectorCoefficient& values) : values_(values), value_(values.GetVDim()) {}
    double Eval(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        values_.Eval(value_, T, ip);
        return value_(0);
    }

  private:
    mfem::VectorCoefficient& values_;
    mfem::Vector value_;
};

// Projects `values` on element `j` of `space` into the element's dofs, in the element's
// own order and orientation.
void projectOnElement(mfem::ParFiniteElementSpace& space, int j, mfem::VectorCoefficient& values, mfem::Vector& dofs)
{
    mfem::FiniteElement const& element = *space.GetFE(j);
    mfem::ElementTransformation& T = *space.GetParMesh()->GetElementTransformation(j);
    // The library's projections write into the vector as sized.
    dofs.SetSize(element.GetDof() * space.GetVDim());
    if (element.GetRangeType() == mfem::FiniteElement::SCALAR && values.GetVDim() == 1)
    {
        FirstComponent scalar(values);
        element.Project(scalar, T, dofs);
    }
    else
        element.Project(values, T, dofs);
}

// The points at which a projection reads its coefficient (recording), then the values read
// there, in the same order (replaying): a projection asks for the same points in the same
// order each time, whatever the element type.
class SampledValues : public mfem::VectorCoefficient
{
  public:
    SampledValues(int vdim, int spaceDim) : mfem::VectorCoefficient(vdim), space_dim_(spaceDim) {}

    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        V.SetSize(vdim);
        if (values_ == nullptr)
        {
            mfem::Vector x;
            T.Transform(ip, x);
            for (int c = 0; c < space_dim_; ++c) points.push_back(x(c));
            V = 0.0;
            return;
        }
        for (int c = 0; c < vdim; ++c) V(c) = values_[next_++];
    }

    void replay(double const* values)
    {
        values_ = values;
        next_ = 0;
    }

    std::vector<double> points; // space_dim_ coordinates each

  private:
    int space_dim_;
    double const* values_ = nullptr;
    std::size_t next_ = 0;
};

// The function's value at a reference point of an element of the mesh it was made on.
void valueOnOldElement(mfem::GridFunction const& from, mfem::Mesh& mesh, int element, mfem::IntegrationPoint const& ip,
                       mfem::Vector& value)
{
    mfem::FiniteElementSpace const& space = *from.FESpace();
    mfem::Array<int> vdofs;
    mfem::DofTransformation transformation;
    space.GetElementVDofs(element, vdofs, transformation);
    mfem::Vector local;
    from.GetSubVector(vdofs, local);
    if (transformation.GetDofTransformation()) transformation.InvTransformPrimal(local);
    mfem::FiniteElement const& fe = *space.FEColl()->FiniteElementForGeometry(mesh.GetElementGeometry(element));
    mfem::ElementTransformation& T = *mesh.GetElementTransformation(element);
    T.SetIntPoint(&ip);
    int const dofs = fe.GetDof();
    if (fe.GetRangeType() == mfem::FiniteElement::SCALAR)
    {
        mfem::Vector shape(dofs);
        fe.CalcPhysShape(T, shape);
        int const vdim = space.GetVDim();
        value.SetSize(vdim);
        for (int c = 0; c < vdim; ++c)
        {
            mfem::Vector component(local.GetData() + c * dofs, dofs);
            value(c) = shape * component;
        }
        return;
    }
    mfem::DenseMatrix shape(dofs, mesh.SpaceDimension());
    fe.CalcVShape(T, shape);
    value.SetSize(mesh.SpaceDimension());
    shape.MultTranspose(local, value);
}

// The local element that comes closest to `point`, with the reference point there and the
// distance; for the few points no element holds within the locator's tolerance.
struct Closest
{
    int element = -1;
    mfem::IntegrationPoint ip;
    double distance = std::numeric_limits<double>::infinity();
};

// An element squashed flat by the motion that the remeshing repairs: it has no inside, and
// the functions of edge and face elements, which divide by its Jacobian, are not numbers
// there. A point on it lies on its neighbours as well.
bool flat(mfem::Mesh& mesh, int element)
{
    mfem::ElementTransformation& T = *mesh.GetElementTransformation(element);
    mfem::IntegrationPoint const& centre = mfem::Geometries.GetCenter(mesh.GetElementGeometry(element));
    T.SetIntPoint(&centre);
    mfem::DenseMatrix const& J = T.Jacobian();
    if (J.Height() != J.Width()) return false;
    double longest = 0.0;
    for (int c = 0; c < J.Width(); ++c)
    {
        double column = 0.0;
        for (int r = 0; r < J.Height(); ++r) column += J(r, c) * J(r, c);
        longest = std::max(longest, std::sqrt(column));
    }
    return !(std::abs(J.Det()) > 1e-10 * std::pow(longest, J.Width()));
}

Closest closestElement(mfem::Mesh& mesh, mfem::Vector const& point)
{
    Closest best;
    mfem::Vector reached;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (flat(mesh, e)) continue;
        mfem::ElementTransformation& T = *mesh.GetElementTransformation(e);
        mfem::InverseElementTransformation inverse(&T);
        inverse.SetSolverType(mfem::InverseElementTransformation::NewtonElementProject);
        mfem::IntegrationPoint ip;
        inverse.Transform(point, ip);
        T.SetIntPoint(&ip);
        T.Transform(ip, reached);
        reached -= point;
        if (double const distance = reached.Norml2(); distance < best.distance) best = Closest{e, ip, distance};
    }
    return best;
}

} // namespace

SubDomainTransfer::SubDomainTransfer(mfem::ParMesh& oldMesh, mfem::ParMesh& newMesh, Marker const& replaced,
                                     std::unordered_map<int, int> const& elementMap)
    : old_mesh_(&oldMesh)
{
    // The global numbering is built collectively on first use; ask both meshes here, on
    // every process, before the loop below in which processes ask different numbers of
    // times.
    newMesh.GetGlobalElementNum(0);
    oldMesh.GetGlobalElementNum(0);

    pairs_.reserve(static_cast<std::size_t>(oldMesh.GetNE()));
    for (int i = 0; i < oldMesh.GetNE(); ++i)
    {
        if (replaced.contains(oldMesh.GetAttribute(i), oldMesh)) continue;
        auto const global = oldMesh.GetGlobalElementNum(i);
        auto it = elementMap.find(static_cast<int>(global));
        if (it == elementMap.end()) continue;
        int const j = newMesh.GetLocalElementNum(it->second);
        if (j < 0) continue;
        pairs_.emplace_back(i, j);
        // Finalising the new mesh may list a survivor's vertices in another order (a
        // simplex is turned to put its longest edge first, and edges of nearly equal length
        // trade places once the element has moved): its dofs then mean other things.
        permutations_.push_back(vertexPermutation(oldMesh, i, newMesh, j));
    }
    std::vector<char> carried(static_cast<std::size_t>(newMesh.GetNE()), 0);
    for (auto const& [i, j] : pairs_) carried[j] = 1;
    for (int j = 0; j < newMesh.GetNE(); ++j)
        if (!carried[j]) fresh_.push_back(j);
}

void SubDomainTransfer::interpolateFresh(mfem::ParGridFunction const& from, mfem::ParGridFunction& to,
                                         mfem::Array<int>& tally) const
{
    auto& toSpace = *to.ParFESpace();
    MPI_Comm const comm = toSpace.GetComm();
    int ranks = 1;
    int rank = 0;
    MPI_Comm_size(comm, &ranks);
    MPI_Comm_rank(comm, &rank);
    mfem::ParMesh& oldMesh = *old_mesh_;
    // Read on the old elements, the function must live on the old mesh, not on a space
    // that already sees the new contents of a swapped distributed mesh.
    if (from.FESpace()->GetMesh() != old_mesh_)
        throw std::logic_error("SubDomainTransfer: the function to carry over does not live on the previous mesh.");
    int const dim = toSpace.GetParMesh()->SpaceDimension();
    int const vdim = from.VectorDim();

    // 1. Where each process's new elements read the old function.
    SampledValues sampled(vdim, dim);
    mfem::Vector dofs;
    for (int j : fresh_) projectOnElement(toSpace, j, sampled, dofs);
    int const mine = static_cast<int>(sampled.points.size()) / dim;

    // 2. The old partition differs from the new: every process looks for every point among
    // its old elements, and those holding it share its value.
    std::vector<int> counts(ranks);
    MPI_Allgather(&mine, 1, MPI_INT, counts.data(), 1, MPI_INT, comm);
    std::vector<int> offsets(ranks + 1, 0);
    for (int r = 0; r < ranks; ++r) offsets[r + 1] = offsets[r] + counts[r];
    int const total = offsets[ranks];
    if (total == 0) return;
    std::vector<int> coordinateCounts(ranks);
    std::vector<int> coordinateOffsets(ranks);
    for (int r = 0; r < ranks; ++r)
    {
        coordinateCounts[r] = counts[r] * dim;
        coordinateOffsets[r] = offsets[r] * dim;
    }
    mfem::DenseMatrix where(dim, total); // a point per column
    MPI_Allgatherv(sampled.points.data(), mine * dim, MPI_DOUBLE, where.Data(), coordinateCounts.data(),
                   coordinateOffsets.data(), MPI_DOUBLE, comm);

    PointLocator locator;
    locator.update(oldMesh, TimeStamp::next());
    auto const locations = locator.locate(where);

    // A point on several elements (a face, a process border) takes their mean, over the
    // elements that are not flat.
    std::vector<double> values(static_cast<std::size_t>(total) * vdim, 0.0);
    std::vector<int> used(static_cast<std::size_t>(total), 0);
    std::vector<std::int8_t> flatElement(static_cast<std::size_t>(oldMesh.GetNE()), -1);
    mfem::Vector value;
    for (int p = 0; p < total; ++p)
        for (auto const& sample : locations[p].samples)
        {
            auto& isFlat = flatElement[static_cast<std::size_t>(sample.element)];
            if (isFlat < 0) isFlat = flat(oldMesh, sample.element) ? 1 : 0;
            if (isFlat) continue;
            valueOnOldElement(from, oldMesh, sample.element, sample.ip, value);
            for (int c = 0; c < vdim && c < value.Size(); ++c) values[static_cast<std::size_t>(p) * vdim + c] += value(c);
            ++used[static_cast<std::size_t>(p)];
        }
    MPI_Allreduce(MPI_IN_PLACE, used.data(), total, MPI_INT, MPI_SUM, comm);
    std::vector<int> lost;
    for (int p = 0; p < total; ++p)
    {
        if (used[static_cast<std::size_t>(p)] == 0)
        {
            lost.push_back(p);
            continue;
        }
        for (int c = 0; c < vdim; ++c) values[static_cast<std::size_t>(p) * vdim + c] /= used[static_cast<std::size_t>(p)];
    }
    // The counts are global, so every process has the same list: a point that rounding put
    // beyond every old element, or that lies on flat ones only, takes the value of the one
    // that comes closest.
    if (!lost.empty())
    {
        std::vector<Closest> closest(lost.size());
        struct Claim
        {
            double distance;
            int rank;
        };
        std::vector<Claim> claims(lost.size());
        mfem::Vector point(dim);
        for (std::size_t k = 0; k < lost.size(); ++k)
        {
            for (int c = 0; c < dim; ++c) point(c) = where(c, lost[k]);
            closest[k] = closestElement(oldMesh, point);
            claims[k] = Claim{closest[k].distance, rank};
        }
        MPI_Allreduce(MPI_IN_PLACE, claims.data(), static_cast<int>(claims.size()), MPI_DOUBLE_INT, MPI_MINLOC,
                      comm);
        for (std::size_t k = 0; k < lost.size(); ++k)
        {
            if (claims[k].rank != rank || closest[k].element < 0) continue;
            valueOnOldElement(from, oldMesh, closest[k].element, closest[k].ip, value);
            for (int c = 0; c < vdim && c < value.Size(); ++c)
                values[static_cast<std::size_t>(lost[k]) * vdim + c] = value(c);
        }
    }
    MPI_Allreduce(MPI_IN_PLACE, values.data(), static_cast<int>(values.size()), MPI_DOUBLE, MPI_SUM, comm);

    // 3. The same projections again, now reading the values.
    sampled.replay(values.data() + static_cast<std::size_t>(offsets[rank]) * vdim);
    mfem::Array<int> newDofs;
    mfem::DofTransformation transformation;
    std::vector<int> written;
    for (int j : fresh_)
    {
        projectOnElement(toSpace, j, sampled, dofs);
        toSpace.GetElementVDofs(j, newDofs, transformation);
        if (transformation.GetDofTransformation()) transformation.TransformPrimal(dofs);
        for (int k = 0; k < newDofs.Size(); ++k)
        {
            int const dof = mfem::FiniteElementSpace::DecodeDof(newDofs[k]);
            // A surviving neighbour's value is the old one itself.
            if (tally[dof] == 1) continue;
            to(dof) = newDofs[k] >= 0 ? dofs(k) : -dofs(k);
            written.push_back(dof);
        }
    }
    for (int dof : written) tally[dof] = 1;
}

void SubDomainTransfer::Transfer(mfem::ParGridFunction const& from, mfem::ParGridFunction& to) const
{
    auto const& fromSpace = *from.ParFESpace();
    auto& toSpace = *to.ParFESpace();

    to = 0.0;
    mfem::Array<int> tally(to.Size());
    tally = 0;

    mfem::Array<int> oldDofs;
    mfem::Array<int> newDofs;
    mfem::DofTransformation oldTransformation;
    mfem::DofTransformation newTransformation;
    mfem::Vector values;
    int mismatch = 0;
    for (std::size_t p = 0; p < pairs_.size(); ++p)
    {
        auto const [i, j] = pairs_[p];
        fromSpace.GetElementVDofs(i, oldDofs, oldTransformation);
        toSpace.GetElementVDofs(j, newDofs, newTransformation);
        if (oldDofs.Size() != newDofs.Size())
        {
            mismatch = 1;
            break;
        }
        if (!permutations_[p].empty())
        {
            // The spaces are the same on both elements whatever the vertex order, so
            // interpolating the old function on the new element gives it back exactly.
            mfem::FiniteElement const& element = *toSpace.GetFE(j);
            mfem::ElementTransformation& T = *toSpace.GetParMesh()->GetElementTransformation(j);
            PermutedElementValues old(from, i, permutations_[p]);
            values.SetSize(newDofs.Size());
            if (element.GetRangeType() == mfem::FiniteElement::SCALAR && old.GetVDim() == 1)
            {
                FirstComponent scalar(old);
                element.Project(scalar, T, values);
            }
            else
                element.Project(old, T, values);
            if (newTransformation.GetDofTransformation()) newTransformation.TransformPrimal(values);
            to.SetSubVector(newDofs, values);
            for (int dof : newDofs) tally[mfem::FiniteElementSpace::DecodeDof(dof)] = 1;
            continue;
        }
        // A survivor listed in its old order has the same values in the reference element
        // on both meshes; the global dofs of its faces need not: a face's numbering follows
        // whichever element the library met first, which the remeshing changes. Higher-order
        // edge elements on tetrahedra carry face dofs whose global values depend on it,
        // hence the library's transformations.
        from.GetSubVector(oldDofs, values);
        if (oldTransformation.GetDofTransformation()) oldTransformation.InvTransformPrimal(values);
        if (newTransformation.GetDofTransformation()) newTransformation.TransformPrimal(values);
        to.SetSubVector(newDofs, values);
        for (int dof : newDofs) tally[mfem::FiniteElementSpace::DecodeDof(dof)] = 1;
    }

    // Processes without surviving elements cannot see a mismatch; all of them must stop
    // before the exchanges below.
    int anyMismatch = 0;
    MPI_Allreduce(&mismatch, &anyMismatch, 1, MPI_INT, MPI_MAX, toSpace.GetComm());
    if (anyMismatch)
        throw std::runtime_error(
            "SubDomainTransfer: element vdof size mismatch between the old and the new space (different order or "
            "type, or an element map that pairs different element types).");

    interpolateFresh(from, to, tally);

    // How many processes wrote each degree of freedom, the same on every sharer.
    auto& groups = toSpace.GroupComm();
    groups.Reduce<int>(tally.GetData(), mfem::GroupCommunicator::Sum<int>);
    groups.Bcast<int>(tally.GetData());

    // An owner that wrote nothing (or exactly 0) takes the mean of the sharers' values.
    mfem::SparseMatrix const* restriction = toSpace.GetRestrictionMatrix();
    mfem::HypreParMatrix const* prolongation = toSpace.Dof_TrueDof_Matrix();
    int const trueSize = toSpace.GetTrueVSize();

    mfem::Vector owned(trueSize);
    restriction->Mult(to, owned);
    mfem::Vector sums(trueSize);
    prolongation->MultTranspose(to, sums);
    mfem::Vector tallyValues(to.Size());
    for (int k = 0; k < to.Size(); ++k) tallyValues(k) = tally[k];
    mfem::Vector counts(trueSize);
    restriction->Mult(tallyValues, counts);

    for (int k = 0; k < trueSize; ++k)
        if (owned(k) == 0.0 && counts(k) > 0.5) owned(k) = sums(k) / counts(k);

    prolongation->Mult(owned, to);
}

} // namespace vornel
