/*
 * Applies a block operator whose blocks are scaled, partially assembled bilinear forms on one
 * finite element space. `add` files the integrators of a form under one of several paths: grouped
 * convection or jump kernels, small dense matrices for blocks restricted to some elements, or the
 * integrator's own AddMultPA. `Mult` restricts a column block once for the terms that share it and
 * sums into the row blocks: element terms, boundary faces, element subsets and, once the exchange
 * started at the beginning has finished, interior faces. Call `restrict` before adding forms that
 * touch the block, and add the forms before the first `Mult`, which freezes the kernel tables.
 */
#include "Core/Weakforms/BlockFormsPA.hpp"

#include "Core/Weakforms/BlockKernelsWide.hpp"
#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellNormalJumpIntegrators.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/InteriorFaceTraces.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace vornel::Core::WeakForms {

namespace {

mfem::ElementDofOrdering orderingOf(mfem::FiniteElementSpace const& space)
{
    // The ordering the library's partial assembly gives its element values.
    return mfem::UsesTensorBasis(space) ? mfem::ElementDofOrdering::LEXICOGRAPHIC : mfem::ElementDofOrdering::NATIVE;
}

} // namespace

BlockFormsPA::BlockFormsPA(mfem::ParFiniteElementSpace& space, mfem::Array<int> const& offsets,
                           std::shared_ptr<InteriorFaceTraces const> traces)
    : mfem::BlockOperator(offsets), space_(space), offsets_(offsets), traces_(std::move(traces))
{
    auto const& mesh = *space.GetMesh();
    // A process without elements keeps a null restriction, which the later steps test before they
    // use it.
    if (space.GetNE() > 0)
    {
        element_restriction_ = space.GetElementRestriction(orderingOf(space));
        // A discontinuous space whose dofs already run element by element in the order the
        // kernels read needs no copy in either direction.
        int const size = space.GetVSize();
        // Equal sizes are not enough, since the order may differ. The dof numbers are therefore
        // sent through the restriction and must come back as 0, 1, 2 and so on.
        if (element_restriction_->Height() == size)
        {
            mfem::Vector numbers(size), traced(size);
            for (int i = 0; i < size; ++i) numbers(i) = i;
            element_restriction_->Mult(numbers, traced);
            auto const* t = traced.HostRead();
            element_identity_ = true;
            for (int i = 0; i < size && element_identity_; ++i) element_identity_ = t[i] == i;
        }
    }
    element_attributes_.SetSize(mesh.GetNE());
    for (int e = 0; e < mesh.GetNE(); ++e) element_attributes_[e] = mesh.GetAttribute(e);
    // The attribute of each boundary face in the restriction's order, as the library's partial
    // assembly reads it: that of its boundary element, 1 for a face without one.
    std::unordered_map<int, int> boundaryElementOf;
    for (int b = 0; b < mesh.GetNBE(); ++b) boundaryElementOf[mesh.GetBdrElementFaceIndex(b)] = b;
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        if (!mesh.GetFaceInformation(f).IsOfFaceType(mfem::FaceType::Boundary)) continue;
        auto const found = boundaryElementOf.find(f);
        boundary_attributes_.Append(found == boundaryElementOf.end() ? 1 : mesh.GetBdrAttribute(found->second));
    }
}

BlockFormsPA::~BlockFormsPA() = default;

// Tells whether `add` has a path for the form. Partial assembly is needed because the paths read
// its stored data or call AddMultPA; boundary-element integrators and face terms that need normal
// derivatives are turned down.
bool BlockFormsPA::accepts(mfem::ParBilinearForm& form)
{
    if (form.GetAssemblyLevel() != mfem::AssemblyLevel::PARTIAL) return false;
    if (form.GetBBFI()->Size() > 0) return false;
    for (auto const* list : {form.GetFBFI(), form.GetBFBFI()})
        for (auto const* integrator : *list)
            if (integrator->RequiresFaceNormalDerivatives()) return false;
    return true;
}

// Terms of one row with the same scale and marker share a group, so that `applyRow` scales and
// masks their sum once. Markers are compared by address: two equal arrays at different addresses
// make two groups.
void BlockFormsPA::Kind::add(int row, int col, double scale, mfem::Array<int> const* marker,
                             mfem::BilinearFormIntegrator* integrator)
{
    auto& groups = rows[row];
    auto found = std::find_if(groups.begin(), groups.end(),
                              [&](Group const& g) { return g.scale == scale && g.marker == marker; });
    if (found == groups.end())
    {
        groups.push_back(Group{scale, marker, {}});
        found = std::prev(groups.end());
    }
    found->terms.push_back(Term{col, integrator});
    read(col);
}

// Gives a column the next free slot at its first mention and does nothing later, so `columns`,
// `columnValues` and `slotOfColumn` stay in step. Reading columns 4, 2 and 4 gives slot 0 to
// column 4 and slot 1 to column 2.
void BlockFormsPA::Kind::read(int col)
{
    if (slotOfColumn.emplace(col, static_cast<int>(columns.size())).second)
    {
        columns.push_back(col);
        columnValues.emplace_back();
    }
}

// Confines a block to the listed elements, whose numbers must lie below the local element count.
// It acts on forms added afterwards; a second call for the same block replaces its list.
void BlockFormsPA::restrict(int block, mfem::Array<int> const& elements)
{
    auto& flags = restricted_[block];
    flags.assign(static_cast<std::size_t>(space_.GetNE()), 0);
    for (int const e : elements) flags[static_cast<std::size_t>(e)] = 1;
    // The maps below belong to the space and not to the block, so the first call builds them for
    // all blocks.
    if (!element_dofs_.empty() || !element_restriction_) return;
    // Which dof each element value is, traced once through the restriction.
    int const size = space_.GetVSize();
    mfem::Vector numbers(size), traced(element_restriction_->Height());
    for (int i = 0; i < size; ++i) numbers(i) = i;
    element_restriction_->Mult(numbers, traced);
    element_dofs_.resize(static_cast<std::size_t>(traced.Size()));
    // The entry -1 stays for a dof that no element value reads.
    element_of_dof_.assign(static_cast<std::size_t>(size), -1);
    // The restriction exists only where there are elements, so the divisor is not zero. With 8
    // dofs to an element, element value 19 belongs to element 2.
    int const nd = traced.Size() / space_.GetNE();
    for (int i = 0; i < traced.Size(); ++i)
    {
        element_dofs_[static_cast<std::size_t>(i)] = static_cast<int>(traced(i));
        element_of_dof_[static_cast<std::size_t>(traced(i))] = i / nd;
    }
}

// Turns one domain integrator into a dense matrix for each element it acts on, found by applying
// the assembled integrator to unit vectors. `add` comes here for restricted blocks alone, so
// `restrict` has already filled `element_dofs_`.
void BlockFormsPA::addElementSubset(int row, int col, double scale, mfem::Array<int> const* marker,
                                    mfem::BilinearFormIntegrator& integrator)
{
    int const ne = space_.GetNE();
    if (ne == 0) return;
    int const size = element_restriction_->Height();
    int const nd = size / ne;
    std::vector<int> elements;
    for (int e = 0; e < ne; ++e)
    {
        // An element must be listed for the row and for the column where these are restricted; an
        // unrestricted block lets every element through.
        bool acts = true;
        for (int const b : {row, col})
            if (auto const found = restricted_.find(b); found != restricted_.end())
                acts = acts && found->second[static_cast<std::size_t>(e)];
        // Attributes count from 1 and marker entries from 0, so attribute 3 reads entry 2. An
        // attribute beyond the marker's end counts as unmarked.
        int const a = element_attributes_[e] - 1;
        if (marker) acts = acts && a >= 0 && a < marker->Size() && (*marker)[a];
        if (acts) elements.push_back(e);
    }
    // Column k of every element's matrix at once: the unit value at element dof k of them all.
    // Only the listed elements' matrices are kept, row by row.
    std::vector<double> kept(elements.size() * static_cast<std::size_t>(nd) * nd);
    mfem::Vector unit(size), out(size);
    // A domain integrator does not couple elements, so one apply yields a column for all of them:
    // with 8 dofs to an element, 8 applies are enough for any number of elements.
    for (int k = 0; k < nd; ++k)
    {
        unit = 0.0;
        for (int e = 0; e < ne; ++e) unit(e * nd + k) = 1.0;
        out = 0.0;
        integrator.AddMultPA(unit, out);
        auto const* values = out.HostRead();
        for (std::size_t n = 0; n < elements.size(); ++n)
            for (int i = 0; i < nd; ++i)
                kept[(n * nd + i) * nd + k] = values[elements[n] * nd + i];
    }
    // The scale stays outside the matrices, so that terms which differ only in scale can share
    // pooled entries.
    SubsetTerm term{row, col, scale, nd, {}, {}, {}, {}};
    for (std::size_t n = 0; n < elements.size(); ++n)
    {
        auto const first = kept.begin() + static_cast<std::ptrdiff_t>(n * nd * nd);
        // An element where the term vanishes (a coefficient of zero there) costs nothing.
        if (std::all_of(first, first + nd * nd, [](double v) { return v == 0.0; })) continue;
        int const e = elements[n];
        for (int i = 0; i < nd; ++i)
        {
            // These are dofs of the space and not element values, so `applySubset` can work on the
            // blocks of x and y without any restriction.
            term.inputs.push_back(element_dofs_[static_cast<std::size_t>(e * nd + i)]);
            term.outputs.push_back(element_dofs_[static_cast<std::size_t>(e * nd + i)]);
        }
        term.matrices.push_back(pooled(first, nd * nd));
        // Comes after the pooling because it reads the entries back from the pool.
        term.wideMatrices.push_back(pooledWide(term.matrices.back(), nd));
    }
    if (!term.outputs.empty()) element_subsets_.push_back(std::move(term));
}

// The face counterpart of `addElementSubset`: a matrix couples the values on both sides of one
// face, since the integrator mixes the two sides.
void BlockFormsPA::addFaceSubset(int row, int col, double scale, mfem::BilinearFormIntegrator& integrator)
{
    int const size = traces_->size();
    // The size counts both sides of the faces: 180 values with 9 dofs to a side make 10 faces of
    // width 18. The test guards the division where there are no face dofs.
    int const nf = traces_->faceDofs() > 0 ? size / (2 * traces_->faceDofs()) : 0;
    if (nf == 0) return;
    int const width = size / nf; // both sides' face dofs
    auto const rows = restricted_.find(row);
    auto const cols = restricted_.find(col);
    // Tells whether face value j belongs to an element where the block lives. An end iterator
    // stands for an unrestricted block, which holds everything; otherwise a value without a local
    // dof is not held.
    auto holds = [&](auto const& found, int j) {
        int const dof = traces_->localDof(j);
        return found == restricted_.end() ||
               (dof >= 0 && found->second[static_cast<std::size_t>(element_of_dof_[static_cast<std::size_t>(dof)])]);
    };
    // A face whose sides hold no value of a restricted column reads zeros; a side outside a
    // restricted row has no rate to receive.
    std::vector<int> faces;
    for (int f = 0; f < nf; ++f)
    {
        // Both conditions are gathered over the whole width, so a face stays in when one of its
        // values can be read and one can be written.
        bool reads = cols == restricted_.end(), writes = false;
        for (int i = 0; i < width; ++i)
        {
            int const j = f * width + i;
            // A value without a local dof counts as read, because the element flags cover this
            // process's elements and cannot rule it out.
            reads = reads || traces_->localDof(j) < 0 || holds(cols, j);
            writes = writes || (traces_->localDof(j) >= 0 && holds(rows, j));
        }
        if (reads && writes) faces.push_back(f);
    }
    // Column k of every face's matrix at once, kept for those faces alone, row by row.
    std::vector<double> kept(faces.size() * static_cast<std::size_t>(width) * width);
    mfem::Vector unit(size), out(size);
    // The faces do not couple either, so the number of applies is the face width and does not grow
    // with the number of faces.
    for (int k = 0; k < width; ++k)
    {
        unit = 0.0;
        for (int f = 0; f < nf; ++f) unit(f * width + k) = 1.0;
        out = 0.0;
        integrator.AddMultPA(unit, out);
        auto const* values = out.HostRead();
        for (std::size_t n = 0; n < faces.size(); ++n)
            for (int i = 0; i < width; ++i) kept[(n * width + i) * width + k] = values[faces[n] * width + i];
    }
    SubsetTerm term{row, col, scale, width, {}, {}, {}, {}};
    for (std::size_t n = 0; n < faces.size(); ++n)
    {
        int const f = faces[n];
        auto const first = kept.begin() + static_cast<std::ptrdiff_t>(n * width * width);
        bool writes = false;
        // An output stays -1 where the matrix row is zero, the value has no local dof or its
        // element lies outside the restricted row; `applySubset` skips such a row.
        std::vector<int> outputs(static_cast<std::size_t>(width), -1);
        for (int i = 0; i < width; ++i)
        {
            int const j = f * width + i;
            auto const rowStart = first + i * width;
            bool const nonzero = std::any_of(rowStart, rowStart + width, [](double v) { return v != 0.0; });
            if (nonzero && traces_->localDof(j) >= 0 && holds(rows, j))
                outputs[static_cast<std::size_t>(i)] = traces_->localDof(j);
            writes = writes || outputs[static_cast<std::size_t>(i)] >= 0;
        }
        // A face left without any output would cost a matrix product and change nothing.
        if (!writes) continue;
        for (int i = 0; i < width; ++i)
        {
            // Unlike the element subsets, the inputs number the gathered face values, which
            // include the neighbours', while the outputs number dofs of the row block.
            term.inputs.push_back(f * width + i);
            term.outputs.push_back(outputs[static_cast<std::size_t>(i)]);
        }
        term.matrices.push_back(pooled(first, width * width));
        term.wideMatrices.push_back(pooledWide(term.matrices.back(), width));
    }
    if (!term.outputs.empty()) face_subsets_.push_back(std::move(term));
}

namespace {

// Whether attribute-marked terms act on an entity: as the library's partial assembly keeps
// its values, where its attribute is marked.
bool marks(mfem::Array<int> const* marker, int attribute)
{
    int const a = attribute - 1;
    return !marker || (a >= 0 && a < marker->Size() && (*marker)[a]);
}

// Compares the tables entry by entry and not by address, so that integrators with their own but
// equal tables can share one kernel call. Sizes are checked first, as std::equal reads the second
// table to the length of the first.
bool sameBasis(mfem::DofToQuad const& a, mfem::DofToQuad const& b)
{
    if (a.ndof != b.ndof || a.nqpt != b.nqpt || a.B.Size() != b.B.Size() || a.G.Size() != b.G.Size()) return false;
    auto const* ab = a.B.HostRead();
    auto const* ag = a.G.HostRead();
    return std::equal(ab, ab + a.B.Size(), b.B.HostRead()) && std::equal(ag, ag + a.G.Size(), b.G.HostRead());
}

} // namespace

// Tries to take a jump term into this family, whose members share the face count and basis because
// one kernel call serves them. False means that another family must be tried; true also covers a
// term that contributes nothing and is dropped.
bool BlockFormsPA::JumpSums::add(int row, int col, double scale, detail::DGMaxwellNormalJumpIntegratorBase const& jump,
                                 mfem::Array<int> const* marker, mfem::Array<int> const& attributes)
{
    auto const* basis = jump.paMaps();
    if (maps && (jump.paFaces() != faces || !sameBasis(*basis, *maps))) return false;
    if (!maps)
    {
        maps = basis;
        faces = jump.paFaces();
    }
    // Its blocks are u [[c, d], [d, c]] (second row negated for one normal): u is read off the
    // plane of the larger factor.
    double const c = jump.paSameSide(), d = jump.paOtherSide();
    if (c == 0.0 && d == 0.0) return true;
    int const nq = maps->nqpt * maps->nqpt;
    // Dividing by the factor of larger size avoids a zero divisor: for c = 0 and d = -0.5 it reads
    // plane 2 and divides by -0.5. The case of two zeros has already returned.
    int const plane = std::abs(c) >= std::abs(d) ? 0 : 2;
    double const factor = plane == 0 ? c : d;
    auto const* P = jump.paData().HostRead();
    std::vector<double> w(static_cast<std::size_t>(nq) * faces);
    for (int f = 0; f < faces; ++f)
    {
        // The marker is folded into the weights here: a face that is unmarked, or has no
        // attribute, gets zeros, and the apply needs no mask.
        bool const acts = !marker || (f < attributes.Size() && marks(marker, attributes[f]));
        for (int q = 0; q < nq; ++q)
            w[static_cast<std::size_t>(q + nq * f)] = acts ? P[q + nq * (plane + 4 * f)] / factor : 0.0;
    }
    // A form whose normal component vanishes on every face here adds nothing.
    if (std::all_of(w.begin(), w.end(), [](double v) { return v == 0.0; })) return true;
    // Equal weights are stored once, so that several rows and columns can refer to the same table
    // by its index.
    auto const same = std::find(weights.begin(), weights.end(), w);
    int const index = static_cast<int>(same - weights.begin());
    if (same == weights.end())
    {
        // Notes for each face whether this weight has a nonzero point there. The flags stay
        // parallel to `weights`, and `apply` sorts the faces by them.
        std::vector<unsigned char> nonzero(static_cast<std::size_t>(faces));
        for (int f = 0; f < faces; ++f)
            nonzero[static_cast<std::size_t>(f)] =
                std::any_of(w.begin() + nq * f, w.begin() + nq * (f + 1), [](double v) { return v != 0.0; });
        weights.push_back(std::move(w));
        acts.push_back(std::move(nonzero));
    }
    // The scale goes into the two side factors and leaves the weights shareable: scale 2 with c =
    // 0.5 and d = -0.5 gives 1 and -1.
    rows[row].push_back(Term{col, index, scale * c, scale * d, jump.paNegatesSecondSide() ? -1.0 : 1.0});
    return true;
}

// Evaluates the rows of the family in one kernel call and leaves the results in `values`, where
// `familyValues` picks them up. The first call builds the face order and the kernel rows; later
// ones renew the value pointers.
void BlockFormsPA::JumpSums::apply(Kind const& kind, std::vector<double>& scratch) const
{
    if (rows.empty()) return;
    // Two sides, ndof squared dofs to a side, for every face of the family.
    int const size = 2 * maps->ndof * maps->ndof * faces;
    if (kernelRows.empty())
    {
        // Faces where the same forms act side by side, and each weight four faces to a point.
        std::vector<std::vector<unsigned char>> pattern(static_cast<std::size_t>(faces));
        for (int f = 0; f < faces; ++f)
            for (auto const& nonzero : acts)
                pattern[static_cast<std::size_t>(f)].push_back(nonzero[static_cast<std::size_t>(f)]);
        order.resize(static_cast<std::size_t>(faces));
        for (int f = 0; f < faces; ++f) order[static_cast<std::size_t>(f)] = f;
        // Sorting by pattern brings faces with the same active weights together, and the stable
        // sort keeps their order otherwise. Patterns (1, 0), (0, 1) and (1, 0) give the face order
        // 1, 0, 2.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return pattern[static_cast<std::size_t>(a)] < pattern[static_cast<std::size_t>(b)];
        });
        int const nq = maps->nqpt * maps->nqpt, L = wide::lanes;
        // Rounded up, so that a last, partly filled group is not lost: with four lanes, 10 faces
        // make 3 groups.
        int const groups = (faces + L - 1) / L;
        for (auto const& w : weights)
        {
            auto& grouped = laneWeights.emplace_back(static_cast<std::size_t>(groups) * nq * L);
            for (int g = 0; g < groups; ++g)
                for (int l = 0; l < L; ++l)
                {
                    // Lanes beyond the last face repeat the first face of their group. With 10
                    // faces and four lanes, the last group reads places 8, 9, 8 and 8 of the
                    // order, so no lane reads past the end.
                    int const f = order[static_cast<std::size_t>(g * L + (g * L + l < faces ? l : 0))];
                    for (int q = 0; q < nq; ++q)
                        grouped[static_cast<std::size_t>((g * nq + q) * L + l)] =
                            w[static_cast<std::size_t>(f * nq + q)];
                }
        }
        std::map<int, int> slotOfColumn;
        for (auto const& [row, terms] : rows)
        {
            dgmaxwell::JumpGroupRow kernelRow{{}, nullptr};
            for (auto const& term : terms)
            {
                // A known column keeps its slot. The slot equals the length of `columns` only for
                // a new one, which is then appended, so slot and position agree.
                auto const found = slotOfColumn.emplace(term.col, static_cast<int>(columns.size())).first;
                if (static_cast<int>(columns.size()) == found->second) columns.push_back(term.col);
                auto const w = static_cast<std::size_t>(term.weights);
                // The kernel row keeps bare pointers into the weight tables, which must therefore
                // stay unchanged once it is built.
                kernelRow.terms.push_back(dgmaxwell::JumpGroupTerm{found->second, weights[w].data(), acts[w].data(),
                                                                   term.same, term.other, term.second,
                                                                   laneWeights[w].data()});
            }
            kernelRows.push_back(std::move(kernelRow));
            values[row].SetSize(size);
        }
        columnValues.resize(columns.size());
    }
    // Looked up on every call, because the column vectors may have been resized or filled anew
    // since the last one.
    for (std::size_t k = 0; k < columns.size(); ++k)
        columnValues[k] = kind.columnValues[static_cast<std::size_t>(kind.slotOfColumn.at(columns[k]))].HostRead();
    // Pairs results with kernel rows by counting, so `values` and `rows` must be walked in the
    // same order of rows.
    std::size_t r = 0;
    for (auto& entry : values) kernelRows[r++].values = entry.second.HostWrite();
    dgmaxwell::PAJumpGroupApply3D(faces, maps->ndof, maps->nqpt, maps->B.HostRead(), maps->Bt.HostRead(), columnValues,
                                  kernelRows, scratch, order.data());
}

// Gathers one row over the families and returns a vector to which the caller may add further
// terms. The first family's own vector takes the sum, which spares a copy. If no family serves the
// row, the shared `rowValues` is zeroed and returned, so it must have its size beforehand and its
// content lasts until the next row.
mfem::Vector& BlockFormsPA::familyValues(Kind const& kind, std::vector<JumpSums> const& families, int row)
{
    mfem::Vector* values = nullptr;
    for (auto const& family : families)
    {
        auto const found = family.values.find(row);
        if (found == family.values.end()) continue;
        if (values)
            *values += found->second;
        else
            values = &found->second;
    }
    if (values) return *values;
    kind.rowValues = 0.0;
    return kind.rowValues;
}

// Files a face integrator with the grouped jump kernels if it is of that kind. False leaves the
// term to the caller's general path, and no family has been changed by then.
bool BlockFormsPA::addJump(std::vector<JumpSums>& families, int size, int row, int col, double scale,
                           mfem::BilinearFormIntegrator& integrator, mfem::Array<int> const* marker,
                           mfem::Array<int> const& attributes)
{
    auto const* jump = dynamic_cast<detail::DGMaxwellNormalJumpIntegratorBase const*>(&integrator);
    if (!jump || !jump->paMaps() || jump->paFaces() == 0) return false;
    // The family's results are used as face values of the restriction, so the sizes must match: 3
    // dofs to a direction on 10 faces need 2 * 3 * 3 * 10 = 180.
    if (2 * jump->paMaps()->ndof * jump->paMaps()->ndof * jump->paFaces() != size) return false;
    for (auto& family : families)
        if (family.add(row, col, scale, *jump, marker, attributes)) return true;
    // A new family has no basis or face count to disagree with, so it takes the term.
    families.emplace_back();
    return families.back().add(row, col, scale, *jump, marker, attributes);
}

// Files a convection integrator with the grouped kernel if it fits, otherwise returns false before
// anything is stored. The kernel handles all these terms in one call on three-dimensional tensor
// elements.
bool BlockFormsPA::addConvection(int row, int col, double scale, mfem::Array<int> const* marker,
                                 mfem::BilinearFormIntegrator& integrator)
{
    using Convection = detail::RuledBilinearIntegrator<mfem::ConvectionIntegrator, 1>;
    auto const* form = dynamic_cast<Convection const*>(&integrator);
    if (!form || !element_restriction_ || !form->convectionMaps()) return false;
    auto const& maps = *form->convectionMaps();
    int const ne = space_.GetNE();
    int const nd = maps.ndof * maps.ndof * maps.ndof;
    int const nq = maps.nqpt * maps.nqpt * maps.nqpt;
    // The point data are indexed below without further checks, so their size must be exactly three
    // directions times points times elements.
    if (space_.GetMesh()->Dimension() != 3 || !mfem::UsesTensorBasis(space_) ||
        nd * ne != element_restriction_->Height() || form->convectionPointData().Size() != 3 * nq * ne)
        return false;
    // The one kernel call uses one basis. The first form taken sets it, and a form with other
    // tables goes the general way. The tables are referred to and not copied, so that first
    // integrator must stay alive.
    if (convection_maps_ && !sameBasis(maps, *convection_maps_)) return false;
    if (!convection_maps_) convection_maps_ = &maps;
    // Its data are (point, direction, element); a direction that is zero on every element the
    // form acts on costs nothing.
    auto const* P = form->convectionPointData().HostRead();
    ConvectionData data;
    for (int j = 0; j < 3; ++j)
    {
        bool used = false;
        for (int e = 0; e < ne && !used; ++e)
            if (marks(marker, element_attributes_[e]))
                used = std::any_of(P + nq * (j + 3 * e), P + nq * (j + 1 + 3 * e), [](double v) { return v != 0.0; });
        // The directions in use are packed to the front: if direction 1 is zero throughout,
        // `directions` begins with 0 and 2 and `count` is 2.
        if (used) data.directions[data.count++] = j;
    }
    // Laid out as (point, used direction, element), so dropped directions take no room. Elements
    // the marker excludes get zeros, which is why no marker is kept with the term.
    data.values.resize(static_cast<std::size_t>(data.count) * nq * ne);
    for (int e = 0; e < ne; ++e)
    {
        bool const acts = marks(marker, element_attributes_[e]);
        for (int c = 0; c < data.count; ++c)
            for (int q = 0; q < nq; ++q)
                data.values[static_cast<std::size_t>(q + nq * (c + data.count * e))] =
                    acts ? P[q + nq * (data.directions[c] + 3 * e)] : 0.0;
    }
    // Forms with the same directions and values share one table, whatever their rows, columns and
    // scales.
    auto const same = std::find_if(convection_data_.begin(), convection_data_.end(), [&](ConvectionData const& d) {
        return d.count == data.count && std::equal(d.directions, d.directions + 3, data.directions) &&
               d.values == data.values;
    });
    int const index = static_cast<int>(same - convection_data_.begin());
    if (same == convection_data_.end()) convection_data_.push_back(std::move(data));
    convection_rows_[row].push_back(ConvectionTerm{col, scale, index});
    // No group holds this term, so its column is registered here; otherwise `Mult` would not
    // restrict the values the kernel reads.
    elements_.read(col);
    return true;
}

// Returns where the matrix starts in the pool and appends it if no matrix with exactly these
// entries is there yet. After two different 8 by 8 matrices, a third starts at 128. Elements with
// equal matrices thus share one copy.
int BlockFormsPA::pooled(std::vector<double>::const_iterator first, int entries)
{
    auto const [found, added] = matrix_of_.emplace(std::vector<double>(first, first + entries),
                                                   static_cast<int>(matrix_pool_.size()));
    if (added) matrix_pool_.insert(matrix_pool_.end(), first, first + entries);
    return found->second;
}

// Keeps a transposed copy of a pooled matrix for the wide kernel, one for each pool position, so
// matrices shared there are shared here too.
int BlockFormsPA::pooledWide(int pooledAt, int size)
{
    auto const [found, added] = wide_of_.emplace(pooledAt, static_cast<int>(wide_pool_.size()));
    if (!added) return found->second;
    int const stride = wide::subsetStride(size);
    // Column k starts at k * stride, and the padding after its entries stays zero. With size 3 and
    // stride 4, entry (2, 1) lands at 6.
    std::vector<double> transposed(static_cast<std::size_t>(size) * stride, 0.0);
    for (int i = 0; i < size; ++i)
        for (int k = 0; k < size; ++k)
            transposed[static_cast<std::size_t>(k) * stride + i] =
                matrix_pool_[static_cast<std::size_t>(pooledAt + i * size + k)];
    wide_pool_.insert(wide_pool_.end(), transposed.begin(), transposed.end());
    return found->second;
}

// Adds scale times matrix times input to y for every element or face of the term. What the inputs
// number, dofs or face values, is settled by the pointer x that the caller passes.
void BlockFormsPA::applySubset(SubsetTerm const& term, double const* x, double* y) const
{
    int const n = term.size;
    int const entities = static_cast<int>(term.outputs.size()) / n;
    double const s = term.scale;
    subset_scratch_.resize(static_cast<std::size_t>(n));
    double* const v = subset_scratch_.data();
    // The plain loop below does the work when the wide kernel is not available or returns false.
    if (wide::available() && wide::subset(entities, n, term.inputs.data(), term.outputs.data(), wide_pool_.data(),
                                          term.wideMatrices.data(), s, x, y, v))
        return;
    for (int e = 0; e < entities; ++e)
    {
        int const* in = term.inputs.data() + e * n;
        int const* out = term.outputs.data() + e * n;
        double const* block = matrix_pool_.data() + term.matrices[static_cast<std::size_t>(e)];
        // Gathered once, so that each row of the matrix meets its values in order.
        for (int k = 0; k < n; ++k) v[k] = x[in[k]];
        for (int i = 0; i < n; ++i)
        {
            // A negative output marks a row that has nothing to receive.
            if (out[i] < 0) continue;
            double const* m = block + static_cast<std::size_t>(i) * n;
            double sum = 0.0;
            for (int k = 0; k < n; ++k) sum += m[k] * v[k];
            y[out[i]] += s * sum;
        }
    }
}

// Sorts the integrators of one form into the paths for block (row, col). The form must already be
// assembled and must outlive this operator, because the general path keeps pointers to its
// integrators and markers.
void BlockFormsPA::add(int row, int col, double scale, mfem::ParBilinearForm& form)
{
    // One restricted block, row or column, is enough to send the domain terms to the subset
    // matrices.
    bool const subset = restricted_.count(row) > 0 || restricted_.count(col) > 0;
    auto& domain = *form.GetDBFI();
    auto& domainMarkers = *form.GetDBFI_Marker();
    for (int k = 0; k < domain.Size(); ++k)
    {
        if (subset)
            addElementSubset(row, col, scale, domainMarkers[k], *domain[k]);
        else if (!addConvection(row, col, scale, domainMarkers[k], *domain[k]))
            elements_.add(row, col, scale, domainMarkers[k], domain[k]);
    }
    for (auto* integrator : *form.GetFBFI())
    {
        // Every process exchanges the same columns in the same order, whatever its faces hold.
        interior_faces_.read(col);
        if (subset && traces_)
            addFaceSubset(row, col, scale, *integrator);
        else if (!traces_ || !addJump(interior_jumps_, traces_->size(), row, col, scale, *integrator, nullptr, {}))
            interior_faces_.add(row, col, scale, nullptr, integrator);
    }
    auto& boundary = *form.GetBFBFI();
    auto& boundaryMarkers = *form.GetBFBFI_Marker();
    // Made at the first boundary term, so that an operator without such terms skips the boundary
    // stage altogether.
    if (boundary.Size() > 0 && !boundary_restriction_)
    {
        boundary_restriction_ = space_.GetFaceRestriction(mfem::ElementDofOrdering::LEXICOGRAPHIC,
                                                          mfem::FaceType::Boundary, mfem::L2FaceValues::DoubleValued);
        traceBoundary();
    }
    for (int k = 0; k < boundary.Size(); ++k)
    {
        // A term taken by a jump family still needs its column registered, since the family reads
        // the values that `Mult` fills for `boundary_faces_`.
        if (addJump(boundary_jumps_, boundary_restriction_->Height(), row, col, scale, *boundary[k], boundaryMarkers[k],
                    boundary_attributes_))
            boundary_faces_.read(col);
        else
            boundary_faces_.add(row, col, scale, boundaryMarkers[k], boundary[k]);
    }
}

// The library's restriction walks every dof of the space on each call, boundary or not; the
// face values of a conforming mesh are copies of dofs, so a gather and a scatter over the
// boundary dofs alone do its work. Its transpose sums a dof's face values in the order of the
// faces and adds the sum, which the scatter repeats.
void BlockFormsPA::traceBoundary()
{
    if (space_.GetMesh()->Nonconforming()) return;
    int const size = space_.GetVSize(), height = boundary_restriction_->Height();
    mfem::Vector numbers(size), traced(height);
    // Numbered from 1, so that 0 is left to mean a face value without a dof.
    for (int i = 0; i < size; ++i) numbers(i) = i + 1;
    boundary_restriction_->Mult(numbers, traced);
    std::vector<int> dofOf(static_cast<std::size_t>(height));
    std::vector<std::vector<int>> valuesOf(static_cast<std::size_t>(size));
    auto const* t = traced.HostRead();
    for (int j = 0; j < height; ++j)
    {
        double const value = t[j];
        // A value that is not a whole number from 0 to the space's size shows that the restriction
        // does more than copy. Returning leaves the tables empty, and `Mult` keeps to the
        // library's restriction.
        if (value != std::floor(value) || value < 0.0 || value > size) return;
        int const dof = static_cast<int>(value) - 1;
        dofOf[static_cast<std::size_t>(j)] = dof;
        if (dof >= 0) valuesOf[static_cast<std::size_t>(dof)].push_back(j);
    }
    // The transpose must add exactly these values: a unit at each face value lands on its dof.
    mfem::Vector ones(height), sums(size);
    ones = 1.0;
    sums = 0.0;
    boundary_restriction_->AddMultTranspose(ones, sums);
    auto const* counted = sums.HostRead();
    for (int i = 0; i < size; ++i)
        if (counted[i] != static_cast<double>(valuesOf[static_cast<std::size_t>(i)].size())) return;
    // Set only after both checks have passed: `Mult` takes a filled table as the sign that the
    // gather and scatter may be used.
    boundary_dof_of_ = std::move(dofOf);
    boundary_start_.push_back(0);
    for (int i = 0; i < size; ++i)
    {
        // The face values are stored dof after dof, with the start of each run. If dof 4 has
        // values 1 and 7 and dof 9 has value 3, the dofs are 4 and 9, the values 1, 7, 3 and the
        // starts 0, 2, 3.
        auto const& values = valuesOf[static_cast<std::size_t>(i)];
        if (values.empty()) continue;
        boundary_dofs_.push_back(i);
        boundary_values_.insert(boundary_values_.end(), values.begin(), values.end());
        boundary_start_.push_back(static_cast<int>(boundary_values_.size()));
    }
}

// Gives a view and not a copy, so that writing to a block of y reaches y itself. The cast is there
// because MakeRef wants a mutable vector; a view of the input must only be read.
mfem::Vector BlockFormsPA::block(mfem::Vector const& x, int b) const
{
    mfem::Vector view;
    view.MakeRef(const_cast<mfem::Vector&>(x), offsets_[b], offsets_[b + 1] - offsets_[b]);
    return view;
}

// Adds the groups of one row to `out`, which keeps what it already holds. The column values must
// be filled, and `scratch` must have the size of `out`.
void BlockFormsPA::applyRow(Kind const& kind, std::vector<Group> const& groups, mfem::Array<int> const* attributes,
                            mfem::Vector& out) const
{
    for (auto const& group : groups)
    {
        // A group with scale 1 and no marker needs no further work on its sum, so its terms add
        // straight into `out`; the others are summed in `scratch` first.
        bool const direct = group.scale == 1.0 && group.marker == nullptr;
        auto& target = direct ? out : kind.scratch;
        if (!direct) target = 0.0;
        for (auto const& term : group.terms)
            term.integrator->AddMultPA(kind.columnValues[static_cast<std::size_t>(kind.slotOfColumn.at(term.col))],
                                       target);
        if (direct) continue;
        auto const* in = kind.scratch.HostRead();
        auto* sum = out.HostReadWrite();
        double const s = group.scale;
        if (!group.marker)
        {
            for (int i = 0; i < out.Size(); ++i) sum[i] += s * in[i];
            continue;
        }
        int const count = attributes ? attributes->Size() : 0;
        if (count == 0) continue;
        // The values lie entity by entity in the order of the attributes: 80 values for 10
        // elements give 8 to each, and element 3 covers 24 to 31.
        int const nd = out.Size() / count;
        for (int e = 0; e < count; ++e)
        {
            if (!marks(group.marker, (*attributes)[e])) continue;
            for (int i = e * nd; i < (e + 1) * nd; ++i) sum[i] += s * in[i];
        }
    }
}

// Merges the rows of the groups and of the families without duplicates, so that a row served by
// both goes back to the dofs once.
std::vector<int> BlockFormsPA::rowsOf(Kind const& kind, std::vector<JumpSums> const& families)
{
    std::vector<int> rows;
    for (auto const& entry : kind.rows) rows.push_back(entry.first);
    for (auto const& family : families)
        for (auto const& entry : family.rows) rows.push_back(entry.first);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

// Runs the filed convection terms in one kernel call. The first call translates rows and terms
// into the kernel's tables, giving a column one slot however many terms read it; later calls renew
// the value pointers.
void BlockFormsPA::applyConvection(int size, mfem::Vector& y) const
{
    if (convection_kernel_rows_.empty())
    {
        std::map<int, int> slotOfColumn;
        for (auto const& [row, terms] : convection_rows_)
        {
            convection::Row kernelRow{{}, nullptr};
            for (auto const& term : terms)
            {
                auto const [found, added] = slotOfColumn.emplace(term.col, static_cast<int>(convection_columns_.size()));
                if (added)
                {
                    convection_columns_.push_back(convection::Column{nullptr, 0u});
                    convection_column_blocks_.push_back(term.col);
                }
                auto const& data = convection_data_[static_cast<std::size_t>(term.data)];
                convection::Term kernelTerm{found->second, term.scale, data.values.data(), data.count, {0, 0, 0}};
                for (int c = 0; c < data.count; ++c)
                {
                    kernelTerm.directions[c] = data.directions[c];
                    // Collects which derivatives of the column are needed, one bit to a direction:
                    // directions 0 and 2 give 5.
                    convection_columns_[static_cast<std::size_t>(found->second)].derivatives |= 1u << data.directions[c];
                }
                kernelRow.terms.push_back(kernelTerm);
            }
            convection_kernel_rows_.push_back(std::move(kernelRow));
        }
    }
    for (std::size_t k = 0; k < convection_columns_.size(); ++k)
        convection_columns_[k].values =
            elements_.columnValues[static_cast<std::size_t>(elements_.slotOfColumn.at(convection_column_blocks_[k]))]
                .HostRead();
    std::size_t r = 0;
    for (auto const& entry : convection_rows_)
    {
        // With the identity ordering, the row's block in y already has the layout of element
        // values and receives the result directly.
        if (element_identity_)
        {
            convection_kernel_rows_[r++].values = y.HostReadWrite() + offsets_[entry.first];
            continue;
        }
        // Kept apart for each row, because the kernel fills the rows together; `Mult` adds the
        // row's other element terms on top.
        auto& values = convection_values_[entry.first];
        values.SetSize(size);
        convection_kernel_rows_[r++].values = values.HostWrite();
    }
    convection::apply3D(space_.GetNE(), convection_maps_->ndof, convection_maps_->nqpt, convection_maps_->B.HostRead(),
                        convection_maps_->G.HostRead(), convection_maps_->Bt.HostRead(), convection_columns_,
                        convection_kernel_rows_, convection_scratch_);
}

// Overwrites y with the operator applied to x. It works in shared scratch vectors, so one object
// can serve one apply at a time. The exchange involves the neighbours, so the processes must apply
// it together.
void BlockFormsPA::Mult(mfem::Vector const& x, mfem::Vector& y) const
{
    // Posted first, so that the neighbours' values travel while the element terms run.
    if (traces_ && !interior_faces_.columns.empty())
    {
        std::vector<double const*> sent;
        auto const* in = x.HostRead();
        for (int c : interior_faces_.columns) sent.push_back(in + offsets_[c]);
        traces_->begin(sent);
    }
    try
    {
        y.HostWrite();
        y = 0.0;
        if (element_restriction_)
        {
            int const size = element_restriction_->Height();
            for (std::size_t k = 0; k < elements_.columns.size(); ++k)
            {
                // With the identity ordering the column values are a view of x, otherwise a
                // restricted copy; the terms read both in the same way.
                auto& values = elements_.columnValues[k];
                if (element_identity_)
                {
                    values.MakeRef(const_cast<mfem::Vector&>(x), offsets_[elements_.columns[k]], size);
                    continue;
                }
                values.SetSize(size);
                element_restriction_->Mult(block(x, elements_.columns[k]), values);
            }
            elements_.rowValues.SetSize(size);
            elements_.scratch.SetSize(size);
            // Without a copy the forms write into y, which holds zeros until then.
            if (!convection_rows_.empty()) applyConvection(size, y);
            if (traces_) traces_->progress();
            std::vector<int> rows = rowsOf(elements_, {});
            for (auto const& entry : convection_rows_) rows.push_back(entry.first);
            std::sort(rows.begin(), rows.end());
            rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
            for (int const row : rows)
            {
                if (element_identity_)
                {
                    mfem::Vector out = block(y, row);
                    if (auto const found = elements_.rows.find(row); found != elements_.rows.end())
                        applyRow(elements_, found->second, &element_attributes_, out);
                    continue;
                }
                auto const convected = convection_values_.find(row);
                // A row with convection terms goes on from the kernel's result; another starts
                // from the shared vector, zeroed for it.
                auto& values = convected != convection_values_.end() ? convected->second : elements_.rowValues;
                if (convected == convection_values_.end()) values = 0.0;
                if (auto const found = elements_.rows.find(row); found != elements_.rows.end())
                    applyRow(elements_, found->second, &element_attributes_, values);
                mfem::Vector out = block(y, row);
                // The transpose sets the row's block and does not add to it, so this stage has to
                // come before those that add to y, and a row may pass here only once.
                element_restriction_->MultTranspose(values, out);
            }
        }
        if (traces_) traces_->progress();
        if (boundary_restriction_ && boundary_restriction_->Height() > 0)
        {
            int const size = boundary_restriction_->Height();
            bool const traced = !boundary_dof_of_.empty();
            for (std::size_t k = 0; k < boundary_faces_.columns.size(); ++k)
            {
                auto& values = boundary_faces_.columnValues[k];
                values.SetSize(size);
                if (!traced)
                {
                    boundary_restriction_->Mult(block(x, boundary_faces_.columns[k]), values);
                    continue;
                }
                // Gathers through the table built by `traceBoundary`; a face value without a dof
                // reads as zero.
                auto const* in = x.HostRead() + offsets_[boundary_faces_.columns[k]];
                auto* out = values.HostWrite();
                for (int j = 0; j < size; ++j)
                {
                    int const dof = boundary_dof_of_[static_cast<std::size_t>(j)];
                    out[j] = dof >= 0 ? in[dof] : 0.0;
                }
            }
            boundary_faces_.rowValues.SetSize(size);
            boundary_faces_.scratch.SetSize(size);
            for (auto const& family : boundary_jumps_) family.apply(boundary_faces_, jump_scratch_);
            for (int const row : rowsOf(boundary_faces_, boundary_jumps_))
            {
                // Starts from what the jump families computed for the row, or from zeros, so that
                // the remaining terms add to it and the scatter runs once.
                auto& values = familyValues(boundary_faces_, boundary_jumps_, row);
                if (auto const found = boundary_faces_.rows.find(row); found != boundary_faces_.rows.end())
                    applyRow(boundary_faces_, found->second, &boundary_attributes_, values);
                if (!traced)
                {
                    mfem::Vector out = block(y, row);
                    boundary_restriction_->AddMultTranspose(values, out);
                    continue;
                }
                auto const* in = values.HostRead();
                auto* out = y.HostReadWrite() + offsets_[row];
                for (std::size_t n = 0; n < boundary_dofs_.size(); ++n)
                {
                    double sum = 0.0;
                    for (int j = boundary_start_[n]; j < boundary_start_[n + 1]; ++j)
                        sum += in[boundary_values_[static_cast<std::size_t>(j)]];
                    out[boundary_dofs_[n]] += sum;
                }
            }
        }
        if (traces_) traces_->progress();
        // Safe to add here because the element stage, which may set whole blocks of y, is over.
        if (!element_subsets_.empty())
        {
            auto const* in = x.HostRead();
            auto* out = y.HostReadWrite();
            for (auto const& term : element_subsets_)
                applySubset(term, in + offsets_[term.col], out + offsets_[term.row]);
        }
    }
    catch (...)
    {
        // No exchange may outlive the apply: the operator could be destroyed next.
        if (traces_) traces_->finish();
        throw;
    }
    if (!traces_ || interior_faces_.columns.empty()) return;
    traces_->finish();
    int const size = traces_->size();
    auto const* in = x.HostRead();
    for (std::size_t k = 0; k < interior_faces_.columns.size(); ++k)
    {
        interior_faces_.columnValues[k].SetSize(size);
        // Slot k means the k-th column handed to the exchange at the start. Both places walk
        // `interior_faces_.columns`, so the numbers agree.
        traces_->gather(static_cast<int>(k), in + offsets_[interior_faces_.columns[k]],
                        interior_faces_.columnValues[k].HostWrite());
    }
    interior_faces_.rowValues.SetSize(size);
    interior_faces_.scratch.SetSize(size);
    // Tested only after the exchange has finished, so that a process without faces of its own
    // still completes its part in it.
    if (size == 0) return;
    for (auto const& family : interior_jumps_) family.apply(interior_faces_, jump_scratch_);
    for (int const row : rowsOf(interior_faces_, interior_jumps_))
    {
        auto& values = familyValues(interior_faces_, interior_jumps_, row);
        // No attributes are passed, since `add` files interior face terms without a marker.
        if (auto const found = interior_faces_.rows.find(row); found != interior_faces_.rows.end())
            applyRow(interior_faces_, found->second, nullptr, values);
        traces_->addTranspose(values.HostRead(), y.HostReadWrite() + offsets_[row]);
    }
    auto* out = y.HostReadWrite();
    // Comes last because its inputs are the face values gathered above. They are found by the slot
    // of the column, which `add` registers for subset terms too.
    for (auto const& term : face_subsets_)
        applySubset(term,
                    interior_faces_.columnValues[static_cast<std::size_t>(interior_faces_.slotOfColumn.at(term.col))]
                        .HostRead(),
                    out + offsets_[term.row]);
}

} // namespace vornel::Core::WeakForms
