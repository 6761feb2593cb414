#include "Models/Electromagnetics/Modules/Superconductor/SuperconductorMagneticMaterial.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CompositeOperands.hpp"
#include "Base/Methods/MaterialLaw.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Modules/Superconductor/ElectricConductivityMethodSuperConductorPowerLaw.hpp"
#include "Models/Electromagnetics/Modules/VacuumConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

using MatrixPtr = std::shared_ptr<mfem::MatrixCoefficient const>;
using VectorPtr = std::shared_ptr<mfem::VectorCoefficient const>;

struct HalfDot
{
    double operator()(FixedVector const& H, FixedVector const& B) const
    {
        return 0.5 * (H(0) * B(0) + H(1) * B(1) + H(2) * B(2));
    }
};

// The runner's step at each evaluation: a step changed mid-run, or cut to end on the total
// time, is integrated with its own length.
double inverseTimeStep()
{
    return 1.0 / currentTimeStepSize("SuperconductorMagneticMaterial");
}

// sigma/dt.
struct PerStep
{
    FixedMatrix operator()(FixedMatrix const& sigma) const
    {
        double const c = inverseTimeStep();
        FixedMatrix result;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) result(i, j) = sigma(i, j) * c;
        return result;
    }
};

// (T - sigma)/dt entry by entry.
struct TangentDelta
{
    FixedMatrix operator()(FixedMatrix const& T, FixedMatrix const& sigma) const
    {
        double const c = inverseTimeStep();
        FixedMatrix result;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) result(i, j) = (T(i, j) - sigma(i, j)) * c;
        return result;
    }
};

} // namespace

SuperconductorMagneticMaterial::SuperconductorMagneticMaterial(std::string name, Marker const& marker, double Ec,
                                                               double Jc, double n)
    : conductivity_((Admission(Admits, std::format("SuperconductorMagneticMaterial '{}'", name))
                          .number("Ec", Ec)
                          .number("Jc", Jc)
                          .number("n", n),
                      std::make_shared<ElectricConductivityMethodSuperConductorPowerLaw>(Ec, Jc, n))),
      name_(std::move(name)), marker_(marker)
{
}

SuperconductorMagneticMaterial::SuperconductorMagneticMaterial(Properties const& properties)
    : SerializableObject(properties)
{
    Name name;
    properties.load(name, "Name");
    name_ = name.getName();
    properties.load(marker_, "Marker");
    Serialization::restore(properties, conductivity_, "ElectricConductivityProperty");
    if (!conductivity_)
        throw std::runtime_error(std::format("SuperconductorMagneticMaterial '{}': \"ElectricConductivityProperty\" is "
                                             "null; the material needs its power-law conductivity method.",
                                             name_));
}

void SuperconductorMagneticMaterial::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
    if (conductivity_)
        properties.save("ElectricConductivityProperty", *conductivity_);
    else
        properties.save("ElectricConductivityProperty", nlohmann::json(nullptr));
}

mfem::Array<int> const& SuperconductorMagneticMaterial::getAttributes() const
{
    return marker_.getAssociatedAttributes();
}

MatrixPtr SuperconductorMagneticMaterial::getReluctivity(TimeDomainMagneticModel const&) const
{
    return std::make_shared<CffConstantMatrix::CffEngine>(FixedMatrix::Isotropic(Modules::nu0));
}

MatrixPtr SuperconductorMagneticMaterial::getConductivity(TimeDomainMagneticModel const& model) const
{
    return vornel::Common::asTensor(conductivity_->getMethod(model));
}

VectorPtr SuperconductorMagneticMaterial::getRemanence() const
{
    return std::make_shared<CffConstantVector::CffEngine>(FixedVector::Null);
}

std::shared_ptr<mfem::Coefficient const> SuperconductorMagneticMaterial::getStoredEnergy(
    TimeDomainMagneticModel const& model) const
{
    return std::make_shared<CffCompositeScalar::CffEngine<HalfDot, VectorPtr, VectorPtr>>(
        HalfDot{}, std::make_shared<CffMagneticField::CffEngine>(model),
        std::make_shared<CffMagneticFluxDensity::CffEngine>(model));
}

void SuperconductorMagneticMaterial::registerWeakForms(TimeDomainMagneticModel const& model, WeakFormManager& manager,
                                                       bool magnetostatic) const
{
    using Core::WeakForms::GeneralBilinearForm;
    namespace FA = Core::WeakForms::detail;
    using Flags = WeakFormManager::Flags;
    using MassForm = GeneralBilinearForm<FA::VectorFEMassIntegratorFA, 0, false>;

    if (model.getFormulation() == Formulation::TOmega)
        throw std::runtime_error("SuperconductorMagneticMaterial: the Magnetic (T-Ω) formulation is not supported; "
                                 "use Formulation.A.");
    int const order = conductivity_->coefficientOrder();
    manager.addForm<GeneralBilinearForm<FA::CurlCurlIntegratorFA, 2, false>>(
        "SuperconductorMagneticMaterial::CurlNuCurl", marker_, Flags::NewtonResidual, 0, getReluctivity(model));
    manager.addForm<MassForm>("SuperconductorMagneticMaterial::Regularization", marker_, Flags::NewtonResidual, 0,
                              std::shared_ptr<mfem::Coefficient const>(
                                  std::make_shared<CffConstantScalar::CffEngine>(regularization)));
    if (magnetostatic) return;
    auto runner = std::dynamic_pointer_cast<UnsteadyRunner const>(Simulation::getInstance().getRunner());
    if (!runner) return;
    MatrixPtr const sigma = vornel::Common::asTensor(conductivity_->getMethod(model));
    MatrixPtr const tangent = conductivity_->getJacobianMethod(model);
    manager.addForm<MassForm>("SuperconductorMagneticMaterial::EddyCurrentSecant", marker_,
                              Flags::NewtonResidual | Flags::AuxSource, order,
                              MatrixPtr(std::make_shared<CffCompositeMatrix::CffEngine<PerStep, MatrixPtr>>(PerStep{}, sigma)));
    // The tangent correction takes part in neither solution channel: the residual is the
    // secant term's alone.
    MatrixPtr const delta =
        std::make_shared<CffCompositeMatrix::CffEngine<TangentDelta, MatrixPtr, MatrixPtr>>(TangentDelta{}, tangent, sigma);
    manager.field(0).addBilinearForm(
        marker_,
        std::make_shared<MassForm>(std::format("{}::{}", to_string(marker_),
                                               "SuperconductorMagneticMaterial::EddyCurrentTangentDelta"),
                                   marker_, order, delta),
        WeakFormField::FormType::Bilinear);
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::SuperconductorMagneticMaterial)
