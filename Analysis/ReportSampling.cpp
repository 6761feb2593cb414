#include "Analysis/ReportSampling.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <stdexcept>

namespace vornel::ReportSampling {

ReportFunction find(CoefficientFunctionManager const& manager, std::string const& name)
{
    ReportFunction function;
    if (manager.hasCffScalar(name))
        function.scalar = manager.getCffScalar(name);
    else if (manager.hasCffVector(name))
        function.vector = manager.getCffVector(name);
    return function;
}

CoefficientFunctionManager const& functionManager()
{
    auto const& manager = Simulation::getInstance().getCoefficientManager();
    if (!manager) throw std::runtime_error("Reports need the simulation's coefficient functions, and it has none.");
    return *manager;
}

} // namespace vornel::ReportSampling
