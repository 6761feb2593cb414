/*
 * Binds the coefficient engines to the live fields and materials of a solid temperature model. A
 * field engine holds a pointer to the model's grid function, so it follows each update of the
 * temperature without being made again. The rate of change combines two such engines with the
 * runner's step, while the property engines hand a getter of the material trait to the shared
 * material engine.
 */
#include "Models/Thermal/ThermalCoefficients.hpp"

#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Support/Assert.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"

#include <mfem.hpp>

#include <typeinfo>

namespace vornel::Models::Thermal {

CffTemperature::CffEngine::CffEngine(SolidTemperatureModel const& model)
    : FastGridFunctionCoefficient(&model.getTemperature().getGridFunction())
{
}

CffEnginePtr<CffEngineValueType::Scalar> CffTemperature::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffTemperatureOld::CffEngine::CffEngine(SolidTemperatureModel const& model)
    : FastGridFunctionCoefficient(&model.getTemperatureOld().getGridFunction())
{
}

CffEnginePtr<CffEngineValueType::Scalar> CffTemperatureOld::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffTemperatureGradient::CffEngine::CffEngine(SolidTemperatureModel const& model)
    : FastGradientGridFunctionCoefficient(&model.getTemperature().getGridFunction())
{
}

CffTemperatureTimeDerivative::CffEngine::CffEngine(SolidTemperatureModel const& model)
    : temperature_(model), old_(model)
{
}

double CffTemperatureTimeDerivative::CffEngine::timeStepSize()
{
    // Outside a run in time there is no step to divide by.
    auto const* runner = dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance().getRunner().get());
    // Reached both without a runner and with one of another kind, since dynamic_cast gives null in
    // either case.
    if (runner == nullptr) throw std::bad_cast();
    return runner->getTimeStepSize();
}

double CffTemperatureTimeDerivative::CffEngine::evaluate(mfem::ElementTransformation& T,
                                                         mfem::IntegrationPoint const& ip) const
{
    // The wrapped field engines evaluate reentrantly; Eval is not const only by signature.
    double const now = const_cast<CffTemperature::CffEngine&>(temperature_).Eval(T, ip);
    double const before = const_cast<CffTemperatureOld::CffEngine&>(old_).Eval(T, ip);
    // For example, 305 now, 300 before and a step of 0.5 give a rate of 10 per unit of time.
    return (now - before) / timeStepSize();
}

CffEnginePtr<CffEngineValueType::Scalar> CffTemperatureTimeDerivative::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffDensity::CffEngine::CffEngine(SolidTemperatureModel const& model)
{
    // The getter goes over as a pointer to a virtual member, so calling it on a material reaches
    // that material's own override. The other properties differ from this one only in the getter.
    initialize(model, &TemperatureMaterialTrait::getDensity, false);
}
CffEnginePtr<CffEngineValueType::Scalar> CffDensity::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffThermalConductivity::CffEngine::CffEngine(SolidTemperatureModel const& model)
{
    initialize(model, &TemperatureMaterialTrait::getThermalConductivity, false);
}
CffEnginePtr<CffEngineValueType::Scalar> CffThermalConductivity::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffSpecificHeatCapacity::CffEngine::CffEngine(SolidTemperatureModel const& model)
{
    initialize(model, &TemperatureMaterialTrait::getHeatCapacity, false);
}
CffEnginePtr<CffEngineValueType::Scalar> CffSpecificHeatCapacity::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

} // namespace vornel::Models::Thermal
