#include "Models/Thermal/LaggedHeatSources.hpp"

#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"

#include <mfem.hpp>

#include <stdexcept>
#include <utility>

namespace vornel::Models::Thermal {

namespace {

// The source while `live`, else nothing. Its degree is the source's, so that the form keeps
// the quadrature rule it would have with the source alone.
class SwitchedSource : public mfem::Coefficient, public CoefficientOrderTrait
{
  public:
    SwitchedSource(std::shared_ptr<mfem::Coefficient const> source, std::shared_ptr<bool const> live)
        : source_(std::move(source)), live_(std::move(live))
    {
        if (!source_) throw std::invalid_argument("LaggedHeatSources: a coupled heat source is empty.");
    }
    double Eval(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        return *live_ ? const_cast<mfem::Coefficient&>(*source_).Eval(T, ip) : 0.0;
    }
    int coefficientOrder() const override { return coefficientOrderOf(*source_); }

  private:
    std::shared_ptr<mfem::Coefficient const> source_;
    std::shared_ptr<bool const> live_;
};

} // namespace

LaggedHeatSources::LaggedHeatSources(mfem::ParFiniteElementSpace& space)
    : space_(space), forms_(std::make_unique<WeakFormManager>(space, AssemblyType::Legacy, false, MatrixType::General, false)),
      live_(std::make_shared<bool>(true))
{
}

LaggedHeatSources::~LaggedHeatSources() = default;

std::shared_ptr<mfem::Coefficient const> LaggedHeatSources::add(Marker const& marker,
                                                                std::shared_ptr<mfem::Coefficient const> source)
{
    auto switched = std::make_shared<SwitchedSource const>(std::move(source), live_);
    // The held load is assembled as the model assembles the source itself.
    forms_->addForm<Core::WeakForms::GeneralLinearForm<mfem::DomainLFIntegrator>>(
        "SolidTemperatureModel::VolumetricHeatSource", marker, std::shared_ptr<mfem::Coefficient const>(switched));
    ++count_;
    held_valid_ = false;
    marker_ = marker;
    sources_.push_back(switched);
    return switched;
}

void LaggedHeatSources::hold()
{
    if (count_ == 0) return;
    auto& field = forms_->field(0);
    field.assembleLinearForm();
    held_ = std::make_unique<mfem::Vector>(field.getLinearForm());
    held_valid_ = true;

    // On each cell of the sources, the polynomial of the space's degree whose moments against
    // the degree's polynomials are the sources' under the rule the load was assembled with:
    // the load of a cell that a mesh change keeps comes back from it as it was.
    auto& mesh = *space_.GetParMesh();
    if (!density_space_)
    {
        density_space_ = std::make_unique<FeSpaceLTwo>(&mesh, space_.GetMaxElementOrder(), mesh.Dimension(), 1, 0);
        density_ = std::make_unique<GfVariable>(*density_space_);
        // The heat held for the next step survives a partial replacement where its cells do.
        density_->meshChangePolicy().set(MeshChangeEvent::PartialReplace, MeshChangeAction::SubdomainTransfer);
    }
    auto& density = density_->getGridFunction();
    density = 0.0;
    mfem::Array<int> dofs;
    mfem::Vector shape, moments, values;
    mfem::DenseMatrix mass;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (!marker_.contains(mesh.GetAttribute(e))) continue;
        auto const& h1 = *space_.GetFE(e);
        auto const& element = *density_space_->GetFE(e);
        auto& T = *mesh.GetElementTransformation(e);
        auto const& rule = Core::WeakForms::detail::defaultIntegrationRule(h1, h1, T, 1, 0);
        int const n = element.GetDof();
        shape.SetSize(n);
        moments.SetSize(n);
        mass.SetSize(n);
        moments = 0.0;
        mass = 0.0;
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            element.CalcPhysShape(T, shape);
            double const w = ip.weight * T.Weight();
            double source = 0.0;
            for (auto const& coefficient : sources_) source += const_cast<mfem::Coefficient&>(*coefficient).Eval(T, ip);
            moments.Add(w * source, shape);
            mfem::AddMult_a_VVt(w, shape, mass);
        }
        mfem::DenseMatrixInverse inverse(mass);
        values.SetSize(n);
        inverse.Mult(moments, values);
        density_space_->GetElementVDofs(e, dofs);
        density.SetSubVector(dofs, values);
    }
}

MeshManagedField* LaggedHeatSources::heldDensity()
{
    return held_valid_ && density_ ? density_.get() : nullptr;
}

void LaggedHeatSources::spaceChanged()
{
    forms_->field(0).update();
    if (!held_valid_ || !density_) return;
    // The density moved with the mesh: its load on the cells of the sources now.
    auto& mesh = *space_.GetParMesh();
    held_ = std::make_unique<mfem::Vector>(space_.GetVSize());
    *held_ = 0.0;
    mfem::GridFunctionCoefficient density(&density_->getGridFunction());
    mfem::Array<int> dofs;
    mfem::Vector shape, load;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (!marker_.contains(mesh.GetAttribute(e))) continue;
        auto const& h1 = *space_.GetFE(e);
        auto& T = *mesh.GetElementTransformation(e);
        auto const& rule = Core::WeakForms::detail::defaultIntegrationRule(h1, h1, T, 1, 0);
        int const n = h1.GetDof();
        shape.SetSize(n);
        load.SetSize(n);
        load = 0.0;
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            h1.CalcPhysShape(T, shape);
            load.Add(ip.weight * T.Weight() * density.Eval(T, ip), shape);
        }
        space_.GetElementVDofs(e, dofs);
        held_->AddElementVector(dofs, load);
    }
}

void LaggedHeatSources::assembleHeld(std::function<mfem::Vector&()> const& assemble)
{
    if (!held_valid_)
    {
        assemble();
        return;
    }
    // Back on also when the assembly throws.
    struct Relive
    {
        bool& live;
        ~Relive() { live = true; }
    } relive{*live_};
    relive.live = false;
    mfem::Vector& rhs = assemble();
    if (rhs.Size() != held_->Size())
        throw std::logic_error("LaggedHeatSources: the held load does not fit the thermal model's space.");
    rhs += *held_;
}

} // namespace vornel::Models::Thermal
