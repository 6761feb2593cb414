#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"

// Every method saves its record, so every one is restored from it: a saved simulation
// with a temperature-dependent conductivity or a remanence function loads back.
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::ElectricConductivityPropertyMethodConstant)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::ElectricConductivityPropertyMethodConstantTensor)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::ElectricConductivityPropertyMethodInsulating)
VORNEL_REGISTER_CLASS(
    vornel::Electromagnetics::TimeDomainMagnetic::ElectricConductivityMethodLinearTemperatureCoefficient)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::ElectricConductivityMethodTemperatureTable)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::MagnetizationPropertyMethodZero)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::MagnetizationPropertyMethodConstant)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::MagnetizationPropertyMethodVariable)
