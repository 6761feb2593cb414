/*
 * Builds the material laws that supply reluctivity and conductivity to time-harmonic magnetics.
 * Each constructor passes its argument to a method template: a value or law for a material made in
 * code, or a Properties record for a restored one. The templates hold the data and answer queries.
 * The scalar permeability is the exception, since its stored number has to be converted when the
 * coefficient is asked for. The registrations at the end let saved simulations find the classes
 * again.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicPropertyMethods.hpp"

#include <mfem.hpp>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

MagneticPermeabilityPropertyMethodConstant::MagneticPermeabilityPropertyMethodConstant(double relativePermeability)
    : MethodScalarConstant(relativePermeability)
{
}

MagneticPermeabilityPropertyMethodConstant::MagneticPermeabilityPropertyMethodConstant(Properties const& properties)
    : MethodScalarConstant(properties)
{
}

// Converts on each call and stores nothing, so the value held by the base stays the relative
// permeability. A relative permeability of 1000 gives 1.25663706212e-3 H/m and so a reluctivity of
// about 795.77 m/H.
std::shared_ptr<mfem::MatrixCoefficient const> MagneticPermeabilityPropertyMethodConstant::getMethod() const
{
    double const permeability = getValue() * methodVacuumPermeability;
    // The reciprocal is taken as a scalar, which equals inverting the isotropic tensor mu times
    // identity.
    return std::make_shared<CffIsotropicTensor::CffEngine>(1.0 / permeability);
}

// Takes a reluctivity despite the class name: a caller holding a relative permeability tensor has
// to scale it by mu0 and invert it first.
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

ElectricConductivityPropertyMethodConstant::ElectricConductivityPropertyMethodConstant(double conductivity)
    : MethodScalarConstant(conductivity)
{
}

ElectricConductivityPropertyMethodConstant::ElectricConductivityPropertyMethodConstant(Properties const& properties)
    : MethodScalarConstant(properties)
{
}

ElectricConductivityPropertyMethodConstantTensor::ElectricConductivityPropertyMethodConstantTensor(
    FixedMatrix const& conductivity)
    : MethodTensorConstant(conductivity)
{
}

ElectricConductivityPropertyMethodConstantTensor::ElectricConductivityPropertyMethodConstantTensor(
    Properties const& properties)
    : MethodTensorConstant(properties)
{
}

// The record goes to the base alone; a zero tensor needs no conductivity value from it.
ElectricConductivityPropertyMethodInsulating::ElectricConductivityPropertyMethodInsulating(
    Properties const& properties)
    : MethodTensorZero(properties)
{
}

ElectricConductivityMethodTemperatureTable::ElectricConductivityMethodTemperatureTable(
    vornel::Common::TemperatureTable const& table)
    : MethodScalarTemperatureTable(table)
{
}

ElectricConductivityMethodTemperatureTable::ElectricConductivityMethodTemperatureTable(Properties const& properties)
    : MethodScalarTemperatureTable(properties)
{
}

ElectricConductivityMethodLinearTemperatureCoefficient::ElectricConductivityMethodLinearTemperatureCoefficient(
    vornel::Common::LinearTemperatureCoefficient const& law)
    : MethodScalarLinearTemperatureCoefficient(law)
{
}

ElectricConductivityMethodLinearTemperatureCoefficient::ElectricConductivityMethodLinearTemperatureCoefficient(
    Properties const& properties)
    : MethodScalarLinearTemperatureCoefficient(properties)
{
}

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic

// These stand outside the namespace, hence the full names.
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::MagneticPermeabilityPropertyMethodConstant)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::MagneticPermeabilityPropertyMethodConstantTensor)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::ElectricConductivityPropertyMethodConstant)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::ElectricConductivityPropertyMethodConstantTensor)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::ElectricConductivityPropertyMethodInsulating)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::ElectricConductivityMethodTemperatureTable)
// Registered as well, so that a saved simulation holding it loads again.
VORNEL_REGISTER_CLASS(
    vornel::Electromagnetics::TimeHarmonicMagnetic::ElectricConductivityMethodLinearTemperatureCoefficient)
