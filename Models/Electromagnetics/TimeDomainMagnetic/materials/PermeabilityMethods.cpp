/*
 * Implements the permeability methods whose law does not depend on the field. Their getMethod()
 * ignores the model and wraps fixed numbers in an engine, as reluctivity; where a method offers
 * getPermeability(), it builds the inverse quantity as a diagonal tensor for the T-Omega
 * formulation. The two isotropic methods share the energy helper, which reads H and B from the
 * model when evaluated.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CompositeOperands.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"

#include <format>
#include <iostream>
#include <stdexcept>

#include <mfem.hpp>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

// Expects the absolute permeability in H/m, so callers multiply by vacuumPermeability first: a
// relative value of 1000 comes in as about 1.2566e-3.
std::shared_ptr<mfem::MatrixCoefficient const> isotropicPermeability(double mu)
{
    FixedMatrix value;
    // Sets the diagonal only and relies on FixedMatrix starting out as zero elsewhere.
    value(0, 0) = value(1, 1) = value(2, 2) = mu;
    return std::make_shared<CffConstantMatrix::CffEngine>(value);
}

struct HalfDot
{
    double operator()(FixedVector const& H, FixedVector const& B) const { return 0.5 * (H * B); }
};

// 1/2 H.B of whatever fields the model holds; for a linear material, 1/2 nu |B|^2.
std::shared_ptr<mfem::Coefficient const> halfHB(TimeDomainMagneticModel const& model)
{
    using VectorPtr = std::shared_ptr<mfem::VectorCoefficient const>;
    // Both engines refer to the model, so the energy follows the fields at evaluation and not
    // those at the time of this call.
    return std::make_shared<CffCompositeScalar::CffEngine<HalfDot, VectorPtr, VectorPtr>>(
        HalfDot{}, std::make_shared<CffMagneticField::CffEngine>(model),
        std::make_shared<CffMagneticFluxDensity::CffEngine>(model));
}

} // namespace

// The range check runs inside the initializer, so a refused value never reaches the member that
// getConstantReluctivity() divides by.
MagneticPermeabilityMethodLinearIsotropic::MagneticPermeabilityMethodLinearIsotropic(double relativePermeability)
    : relative_permeability_(admitted(Admits, ClassKey, "relative_permeability_value", relativePermeability))
{
}

MagneticPermeabilityMethodLinearIsotropic::MagneticPermeabilityMethodLinearIsotropic(Properties const& properties)
    : SerializableObject(properties)
{
    properties.load(relative_permeability_, "MagneticPermeability");
}

ScalarOrTensorEngine MagneticPermeabilityMethodLinearIsotropic::getMethod(TimeDomainMagneticModel const&) const
{
    // Dereferencing the optional is valid because this class's override returns a value in every
    // case. Going through it keeps the engine and the reported constant equal.
    return std::make_shared<CffConstantScalar::CffEngine>(*getConstantReluctivity());
}

std::shared_ptr<mfem::MatrixCoefficient const> MagneticPermeabilityMethodLinearIsotropic::getPermeability() const
{
    return isotropicPermeability(relative_permeability_ * vacuumPermeability);
}

std::optional<double> MagneticPermeabilityMethodLinearIsotropic::getConstantReluctivity() const
{
    // A relative permeability of 1000 gives 1 / 1.2566e-3, about 795.8 A/(T m).
    return 1.0 / (relative_permeability_ * vacuumPermeability);
}

std::shared_ptr<mfem::Coefficient const>
MagneticPermeabilityMethodLinearIsotropic::getStoredEnergy(TimeDomainMagneticModel const& model) const
{
    return halfHB(model);
}

void MagneticPermeabilityMethodLinearIsotropic::save(Properties& properties) const
{
    saveClassName(properties);
    // The key must stay the same as the one the Properties constructor loads.
    properties.save("MagneticPermeability", relative_permeability_);
}

// Nothing to load: the law is fixed by the vacuum constants, and save() accordingly writes the
// class name alone.
MagneticPermeabilityMethodNonMagnetic::MagneticPermeabilityMethodNonMagnetic(Properties const& properties)
    : SerializableObject(properties)
{
}

ScalarOrTensorEngine MagneticPermeabilityMethodNonMagnetic::getMethod(TimeDomainMagneticModel const&) const
{
    // The same constant that getConstantReluctivity() reports; the two must agree, since the
    // material describes its operator by the reported number.
    return std::make_shared<CffConstantScalar::CffEngine>(vacuumReluctivity);
}

std::shared_ptr<mfem::MatrixCoefficient const> MagneticPermeabilityMethodNonMagnetic::getPermeability() const
{
    return isotropicPermeability(vacuumPermeability);
}

std::shared_ptr<mfem::Coefficient const>
MagneticPermeabilityMethodNonMagnetic::getStoredEnergy(TimeDomainMagneticModel const& model) const
{
    return halfHB(model);
}

void MagneticPermeabilityMethodNonMagnetic::save(Properties& properties) const
{
    saveClassName(properties);
}

MagneticPermeabilityPropertyMethodConstantTensor::MagneticPermeabilityPropertyMethodConstantTensor(
    FixedMatrix const& reluctivity)
    : MethodTensorConstant(reluctivity)
{
}

MagneticPermeabilityPropertyMethodConstantTensor::MagneticPermeabilityPropertyMethodConstantTensor(
    Properties const& properties)
    : MethodTensorConstant(properties)
{
}

ScalarOrTensorEngine MagneticPermeabilityPropertyMethodConstantTensor::getMethod(TimeDomainMagneticModel const&) const
{
    // The tensor does not depend on the model, so the base overload without arguments serves.
    return MethodTensorConstant::getMethod();
}

std::shared_ptr<mfem::Coefficient const>
MagneticPermeabilityPropertyMethodConstantTensor::getStoredEnergy(TimeDomainMagneticModel const&) const
{
    std::cout << "Warning: getStoredEnergy not implemented for MagneticPermeabilityPropertyMethodConstantTensor, "
                 "returning zero."
              << std::endl;
    return std::make_shared<CffConstantScalar::CffEngine>(0.0);
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::MagneticPermeabilityMethodLinearIsotropic)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::MagneticPermeabilityMethodNonMagnetic)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::MagneticPermeabilityPropertyMethodConstantTensor)
