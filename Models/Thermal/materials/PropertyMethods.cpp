#include "Models/Thermal/materials/PropertyMethods.hpp"

#include "Base/Coefficients/CffConstant.hpp"

#include <mfem.hpp>

namespace vornel::Models::Thermal {

DensityMethodConstant::DensityMethodConstant(double value) : MethodScalarConstant(value) {}
DensityMethodConstant::DensityMethodConstant(Properties const& properties) : MethodScalarConstant(properties) {}

SpecificHeatCapacityPropertyMethodConstant::SpecificHeatCapacityPropertyMethodConstant(double value)
    : MethodScalarConstant(value)
{
}
SpecificHeatCapacityPropertyMethodConstant::SpecificHeatCapacityPropertyMethodConstant(Properties const& properties)
    : MethodScalarConstant(properties)
{
}

SpecificHeatCapacityMethodLinearTemperatureCoefficient::SpecificHeatCapacityMethodLinearTemperatureCoefficient(
    LinearTemperatureCoefficient const& law)
    : MethodScalarLinearTemperatureCoefficient(law)
{
}
SpecificHeatCapacityMethodLinearTemperatureCoefficient::SpecificHeatCapacityMethodLinearTemperatureCoefficient(
    Properties const& properties)
    : MethodScalarLinearTemperatureCoefficient(properties)
{
}
std::shared_ptr<mfem::Coefficient const> SpecificHeatCapacityMethodLinearTemperatureCoefficient::getLinearization() const
{
    return std::make_shared<CffConstantScalar::CffEngine>(getLaw().temperature_coefficient);
}

SpecificHeatCapacityPropertyMethodTemperatureTable::SpecificHeatCapacityPropertyMethodTemperatureTable(
    TemperatureTable const& table)
    : MethodScalarTemperatureTable(table)
{
}
SpecificHeatCapacityPropertyMethodTemperatureTable::SpecificHeatCapacityPropertyMethodTemperatureTable(
    Properties const& properties)
    : MethodScalarTemperatureTable(properties)
{
}

ThermalConductivityMethodConstant::ThermalConductivityMethodConstant(double value) : MethodScalarConstant(value) {}
ThermalConductivityMethodConstant::ThermalConductivityMethodConstant(Properties const& properties)
    : MethodScalarConstant(properties)
{
}

ThermalConductivityMethodLinearTemperatureCoefficient::ThermalConductivityMethodLinearTemperatureCoefficient(
    LinearTemperatureCoefficient const& law)
    : MethodScalarLinearTemperatureCoefficient(law)
{
}
ThermalConductivityMethodLinearTemperatureCoefficient::ThermalConductivityMethodLinearTemperatureCoefficient(
    Properties const& properties)
    : MethodScalarLinearTemperatureCoefficient(properties)
{
}
std::shared_ptr<mfem::Coefficient const> ThermalConductivityMethodLinearTemperatureCoefficient::getLinearization() const
{
    return std::make_shared<CffConstantScalar::CffEngine>(getLaw().temperature_coefficient);
}

ThermalConductivityMethodTemperatureTable::ThermalConductivityMethodTemperatureTable(TemperatureTable const& table)
    : MethodScalarTemperatureTable(table)
{
}
ThermalConductivityMethodTemperatureTable::ThermalConductivityMethodTemperatureTable(Properties const& properties)
    : MethodScalarTemperatureTable(properties)
{
}

} // namespace vornel::Models::Thermal

VORNEL_REGISTER_CLASS(vornel::Models::Thermal::DensityMethodConstant)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::SpecificHeatCapacityPropertyMethodConstant)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::SpecificHeatCapacityMethodLinearTemperatureCoefficient)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::SpecificHeatCapacityPropertyMethodTemperatureTable)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::ThermalConductivityMethodConstant)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::ThermalConductivityMethodLinearTemperatureCoefficient)
VORNEL_REGISTER_CLASS(vornel::Models::Thermal::ThermalConductivityMethodTemperatureTable)
