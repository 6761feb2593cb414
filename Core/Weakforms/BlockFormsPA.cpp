#include "Core/Weakforms/BlockFormsPA.hpp"

#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellNormalJumpIntegrators.hpp"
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
    if (space.GetNE() > 0) element_restriction_ = space.GetElementRestriction(orderingOf(space));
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

bool BlockFormsPA::accepts(mfem::ParBilinearForm& form)
{
    if (form.GetAssemblyLevel() != mfem::AssemblyLevel::PARTIAL) return false;
    if (form.GetBBFI()->Size() > 0) return false;
    for (auto const* list : {form.GetFBFI(), form.GetBFBFI()})
        for (auto const* integrator : *list)
            if (integrator->RequiresFaceNormalDerivatives()) return false;
    return true;
}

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

void BlockFormsPA::Kind::read(int col)
{
    if (slotOfColumn.emplace(col, static_cast<int>(columns.size())).second)
    {
        columns.push_back(col);
        columnValues.emplace_back();
    }
}

void BlockFormsPA::restrict(int block, mfem::Array<int> const& elements)
{
    auto& flags = restricted_[block];
    flags.assign(static_cast<std::size_t>(space_.GetNE()), 0);
    for (int const e : elements) flags[static_cast<std::size_t>(e)] = 1;
    if (!element_dofs_.empty() || !element_restriction_) return;
    // Which dof each element value is, traced once through the restriction.
    int const size = space_.GetVSize();
    mfem::Vector numbers(size), traced(element_restriction_->Height());
    for (int i = 0; i < size; ++i) numbers(i) = i;
    element_restriction_->Mult(numbers, traced);
    element_dofs_.resize(static_cast<std::size_t>(traced.Size()));
    element_of_dof_.assign(static_cast<std::size_t>(size), -1);
    int const nd = traced.Size() / space_.GetNE();
    for (int i = 0; i < traced.Size(); ++i)
    {
        element_dofs_[static_cast<std::size_t>(i)] = static_cast<int>(traced(i));
        element_of_dof_[static_cast<std::size_t>(traced(i))] = i / nd;
    }
}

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
        bool acts = true;
        for (int const b : {row, col})
            if (auto const found = restricted_.find(b); found != restricted_.end())
                acts = acts && found->second[static_cast<std::size_t>(e)];
        int const a = element_attributes_[e] - 1;
        if (marker) acts = acts && a >= 0 && a < marker->Size() && (*marker)[a];
        if (acts) elements.push_back(e);
    }
    // Column k of every element's matrix at once: the unit value at element dof k of them all.
    // Only the listed elements' matrices are kept, row by row.
    std::vector<double> kept(elements.size() * static_cast<std::size_t>(nd) * nd);
    mfem::Vector unit(size), out(size);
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
    SubsetTerm term{row, col, scale, nd, {}, {}, {}};
    for (std::size_t n = 0; n < elements.size(); ++n)
    {
        auto const first = kept.begin() + static_cast<std::ptrdiff_t>(n * nd * nd);
        // An element where the term vanishes (a coefficient of zero there) costs nothing.
        if (std::all_of(first, first + nd * nd, [](double v) { return v == 0.0; })) continue;
        int const e = elements[n];
        for (int i = 0; i < nd; ++i)
        {
            term.inputs.push_back(element_dofs_[static_cast<std::size_t>(e * nd + i)]);
            term.outputs.push_back(element_dofs_[static_cast<std::size_t>(e * nd + i)]);
        }
        term.matrices.insert(term.matrices.end(), first, first + nd * nd);
    }
    if (!term.outputs.empty()) element_subsets_.push_back(std::move(term));
}

void BlockFormsPA::addFaceSubset(int row, int col, double scale, mfem::BilinearFormIntegrator& integrator)
{
    int const size = traces_->size();
    int const nf = traces_->faceDofs() > 0 ? size / (2 * traces_->faceDofs()) : 0;
    if (nf == 0) return;
    int const width = size / nf; // both sides' face dofs
    auto const rows = restricted_.find(row);
    auto const cols = restricted_.find(col);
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
        bool reads = cols == restricted_.end(), writes = false;
        for (int i = 0; i < width; ++i)
        {
            int const j = f * width + i;
            reads = reads || traces_->localDof(j) < 0 || holds(cols, j);
            writes = writes || (traces_->localDof(j) >= 0 && holds(rows, j));
        }
        if (reads && writes) faces.push_back(f);
    }
    // Column k of every face's matrix at once, kept for those faces alone, row by row.
    std::vector<double> kept(faces.size() * static_cast<std::size_t>(width) * width);
    mfem::Vector unit(size), out(size);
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
    SubsetTerm term{row, col, scale, width, {}, {}, {}};
    for (std::size_t n = 0; n < faces.size(); ++n)
    {
        int const f = faces[n];
        auto const first = kept.begin() + static_cast<std::ptrdiff_t>(n * width * width);
        bool writes = false;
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
        if (!writes) continue;
        for (int i = 0; i < width; ++i)
        {
            term.inputs.push_back(f * width + i);
            term.outputs.push_back(outputs[static_cast<std::size_t>(i)]);
        }
        term.matrices.insert(term.matrices.end(), first, first + width * width);
    }
    if (!term.outputs.empty()) face_subsets_.push_back(std::move(term));
}

bool BlockFormsPA::addJump(int row, int col, double scale, mfem::BilinearFormIntegrator& integrator)
{
    auto const* jump = dynamic_cast<detail::DGMaxwellNormalJumpIntegratorBase const*>(&integrator);
    if (!jump || !traces_ || !jump->paMaps() || jump->paFaces() == 0) return false;
    auto const* maps = jump->paMaps();
    if (2 * maps->ndof * maps->ndof * jump->paFaces() != traces_->size()) return false;
    if (jump_maps_ && (maps->ndof != jump_maps_->ndof || maps->nqpt != jump_maps_->nqpt ||
                       jump->paFaces() != jump_faces_ || maps->B.Size() != jump_maps_->B.Size()))
        return false;
    if (!jump_maps_)
    {
        jump_maps_ = maps;
        jump_faces_ = jump->paFaces();
    }
    // The integrators share one rule, so one basis table serves them all.
    auto const* a = maps->B.HostRead();
    auto const* b = jump_maps_->B.HostRead();
    if (!std::equal(a, a + maps->B.Size(), b)) return false;
    // Its blocks are u [[c, d], [d, c]] (second row negated for one normal): u is read off the
    // plane of the larger factor.
    double const c = jump->paSameSide(), d = jump->paOtherSide();
    int const nq = maps->nqpt * maps->nqpt;
    int const nf = jump->paFaces();
    if (c == 0.0 && d == 0.0) return true;
    int const plane = std::abs(c) >= std::abs(d) ? 0 : 2;
    double const factor = plane == 0 ? c : d;
    auto const* P = jump->paData().HostRead();
    std::vector<double> weights(static_cast<std::size_t>(nq) * nf);
    for (int f = 0; f < nf; ++f)
        for (int q = 0; q < nq; ++q) weights[static_cast<std::size_t>(q + nq * f)] = P[q + nq * (plane + 4 * f)] / factor;
    auto const same = std::find(jump_weights_.begin(), jump_weights_.end(), weights);
    int const index = static_cast<int>(same - jump_weights_.begin());
    if (same == jump_weights_.end()) jump_weights_.push_back(std::move(weights));
    jump_rows_[row].push_back(JumpTerm{col, index, scale * c, scale * d, jump->paNegatesSecondSide() ? -1.0 : 1.0});
    if (jump_slot_of_column_.emplace(col, static_cast<int>(jump_points_.size())).second) jump_points_.emplace_back();
    return true;
}

void BlockFormsPA::applySubset(SubsetTerm const& term, double const* x, double* y)
{
    int const n = term.size;
    int const entities = static_cast<int>(term.outputs.size()) / n;
    double const s = term.scale;
    double const* M = term.matrices.data();
    for (int e = 0; e < entities; ++e)
    {
        int const* in = term.inputs.data() + e * n;
        int const* out = term.outputs.data() + e * n;
        double const* block = M + static_cast<std::size_t>(e) * n * n;
        for (int i = 0; i < n; ++i)
        {
            if (out[i] < 0) continue;
            double sum = 0.0;
            for (int k = 0; k < n; ++k) sum += block[i * n + k] * x[in[k]];
            y[out[i]] += s * sum;
        }
    }
}

void BlockFormsPA::add(int row, int col, double scale, mfem::ParBilinearForm& form)
{
    bool const subset = restricted_.count(row) > 0 || restricted_.count(col) > 0;
    auto& domain = *form.GetDBFI();
    auto& domainMarkers = *form.GetDBFI_Marker();
    for (int k = 0; k < domain.Size(); ++k)
    {
        if (subset)
            addElementSubset(row, col, scale, domainMarkers[k], *domain[k]);
        else
            elements_.add(row, col, scale, domainMarkers[k], domain[k]);
    }
    for (auto* integrator : *form.GetFBFI())
    {
        // Every process exchanges the same columns in the same order, whatever its faces hold.
        interior_faces_.read(col);
        if (subset && traces_)
            addFaceSubset(row, col, scale, *integrator);
        else if (!addJump(row, col, scale, *integrator))
            interior_faces_.add(row, col, scale, nullptr, integrator);
    }
    auto& boundary = *form.GetBFBFI();
    auto& boundaryMarkers = *form.GetBFBFI_Marker();
    for (int k = 0; k < boundary.Size(); ++k)
        boundary_faces_.add(row, col, scale, boundaryMarkers[k], boundary[k]);
    if (boundary.Size() > 0 && !boundary_restriction_)
        boundary_restriction_ = space_.GetFaceRestriction(mfem::ElementDofOrdering::LEXICOGRAPHIC,
                                                          mfem::FaceType::Boundary, mfem::L2FaceValues::DoubleValued);
}

mfem::Vector BlockFormsPA::block(mfem::Vector const& x, int b) const
{
    mfem::Vector view;
    view.MakeRef(const_cast<mfem::Vector&>(x), offsets_[b], offsets_[b + 1] - offsets_[b]);
    return view;
}

void BlockFormsPA::applyRow(Kind const& kind, std::vector<Group> const& groups, mfem::Array<int> const* attributes) const
{
    auto& out = kind.rowValues;
    for (auto const& group : groups)
    {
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
        // The library's partial assembly keeps an entity's values where its attribute is marked.
        int const count = attributes ? attributes->Size() : 0;
        if (count == 0) continue;
        int const nd = out.Size() / count;
        auto const& marked = *group.marker;
        for (int e = 0; e < count; ++e)
        {
            int const a = (*attributes)[e] - 1;
            if (a < 0 || a >= marked.Size() || !marked[a]) continue;
            for (int i = e * nd; i < (e + 1) * nd; ++i) sum[i] += s * in[i];
        }
    }
}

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
                elements_.columnValues[k].SetSize(size);
                element_restriction_->Mult(block(x, elements_.columns[k]), elements_.columnValues[k]);
            }
            elements_.rowValues.SetSize(size);
            elements_.scratch.SetSize(size);
            for (auto const& [row, groups] : elements_.rows)
            {
                elements_.rowValues = 0.0;
                applyRow(elements_, groups, &element_attributes_);
                mfem::Vector out = block(y, row);
                element_restriction_->MultTranspose(elements_.rowValues, out);
            }
        }
        if (boundary_restriction_ && boundary_restriction_->Height() > 0)
        {
            int const size = boundary_restriction_->Height();
            for (std::size_t k = 0; k < boundary_faces_.columns.size(); ++k)
            {
                boundary_faces_.columnValues[k].SetSize(size);
                boundary_restriction_->Mult(block(x, boundary_faces_.columns[k]), boundary_faces_.columnValues[k]);
            }
            boundary_faces_.rowValues.SetSize(size);
            boundary_faces_.scratch.SetSize(size);
            for (auto const& [row, groups] : boundary_faces_.rows)
            {
                boundary_faces_.rowValues = 0.0;
                applyRow(boundary_faces_, groups, &boundary_attributes_);
                mfem::Vector out = block(y, row);
                boundary_restriction_->AddMultTranspose(boundary_faces_.rowValues, out);
            }
        }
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
        traces_->gather(static_cast<int>(k), in + offsets_[interior_faces_.columns[k]],
                        interior_faces_.columnValues[k].HostWrite());
    }
    interior_faces_.rowValues.SetSize(size);
    interior_faces_.scratch.SetSize(size);
    if (size == 0) return;
    int const d1d = jump_maps_ ? jump_maps_->ndof : 0, q1d = jump_maps_ ? jump_maps_->nqpt : 0;
    for (auto const& [col, slot] : jump_slot_of_column_)
    {
        auto& points = jump_points_[static_cast<std::size_t>(slot)];
        points.SetSize(2 * q1d * q1d * jump_faces_);
        dgmaxwell::PAJumpInterpolate3D(
            jump_faces_, jump_maps_->B,
            interior_faces_.columnValues[static_cast<std::size_t>(interior_faces_.slotOfColumn.at(col))], points, d1d,
            q1d);
    }
    jump_sum_.SetSize(2 * q1d * q1d * jump_faces_);
    std::vector<int> rows;
    for (auto const& entry : interior_faces_.rows) rows.push_back(entry.first);
    for (auto const& entry : jump_rows_) rows.push_back(entry.first);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (int const row : rows)
    {
        auto& out = interior_faces_.rowValues;
        out = 0.0;
        if (auto const found = interior_faces_.rows.find(row); found != interior_faces_.rows.end())
            applyRow(interior_faces_, found->second, nullptr);
        if (auto const found = jump_rows_.find(row); found != jump_rows_.end())
        {
            jump_terms_.clear();
            for (auto const& term : found->second)
                jump_terms_.push_back(dgmaxwell::JumpPointTerm{
                    jump_weights_[static_cast<std::size_t>(term.weights)].data(),
                    jump_points_[static_cast<std::size_t>(jump_slot_of_column_.at(term.col))].HostRead(), term.same,
                    term.other, term.second});
            dgmaxwell::PAJumpPointSum3D(jump_faces_, q1d, jump_terms_, jump_sum_);
            dgmaxwell::PAJumpProject3D(jump_faces_, jump_maps_->Bt, jump_sum_, out, d1d, q1d);
        }
        traces_->addTranspose(out.HostRead(), y.HostReadWrite() + offsets_[row]);
    }
    auto* out = y.HostReadWrite();
    for (auto const& term : face_subsets_)
        applySubset(term,
                    interior_faces_.columnValues[static_cast<std::size_t>(interior_faces_.slotOfColumn.at(term.col))]
                        .HostRead(),
                    out + offsets_[term.row]);
}

} // namespace vornel::Core::WeakForms
