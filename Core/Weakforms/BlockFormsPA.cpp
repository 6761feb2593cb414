#include "Core/Weakforms/BlockFormsPA.hpp"

#include "Core/Weakforms/InteriorFaceTraces.hpp"

#include <mfem.hpp>

#include <algorithm>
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
    if (slotOfColumn.emplace(col, static_cast<int>(columns.size())).second)
    {
        columns.push_back(col);
        columnValues.emplace_back();
    }
}

void BlockFormsPA::add(int row, int col, double scale, mfem::ParBilinearForm& form)
{
    auto& domain = *form.GetDBFI();
    auto& domainMarkers = *form.GetDBFI_Marker();
    for (int k = 0; k < domain.Size(); ++k) elements_.add(row, col, scale, domainMarkers[k], domain[k]);
    for (auto* integrator : *form.GetFBFI()) interior_faces_.add(row, col, scale, nullptr, integrator);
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
    out = 0.0;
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
                applyRow(boundary_faces_, groups, &boundary_attributes_);
                mfem::Vector out = block(y, row);
                boundary_restriction_->AddMultTranspose(boundary_faces_.rowValues, out);
            }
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
    for (auto const& [row, groups] : interior_faces_.rows)
    {
        applyRow(interior_faces_, groups, nullptr);
        traces_->addTranspose(interior_faces_.rowValues.HostRead(), y.HostReadWrite() + offsets_[row]);
    }
}

} // namespace vornel::Core::WeakForms
