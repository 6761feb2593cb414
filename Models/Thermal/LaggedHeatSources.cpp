#include "Models/Thermal/LaggedHeatSources.hpp"

#include "Core/Coefficients/CffVariableTrait.hpp"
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
    : forms_(std::make_unique<WeakFormManager>(space, AssemblyType::Legacy, false, MatrixType::General, false)),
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
    return switched;
}

void LaggedHeatSources::hold()
{
    if (count_ == 0) return;
    auto& field = forms_->field(0);
    field.assembleLinearForm();
    held_ = std::make_unique<mfem::Vector>(field.getLinearForm());
    held_valid_ = true;
}

void LaggedHeatSources::spaceChanged()
{
    forms_->field(0).update();
    held_valid_ = false;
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
