#include "Analysis/ReportSampling.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <algorithm>
#include <format>
#include <stdexcept>
#include <vector>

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

std::string missingFunction(CoefficientFunctionManager const& manager, std::string const& lead,
                            std::string const& name)
{
    std::string message = lead;
    if (manager.hasCffComplexVector(name))
        return message + std::format(" \"{}\" is a complex field: a report reads its halves \"{}-Real\" and "
                                     "\"{}-Imag\".",
                                     name, name, name);
    std::vector<std::string> names;
    for (auto const& function : manager.listFunctions())
    {
        if (function.name.ends_with(" (internal)")) continue;
        if (function.type == CffEngineValueType::ComplexVector)
        {
            names.push_back(function.name + "-Real");
            names.push_back(function.name + "-Imag");
        }
        else if (function.type == CffEngineValueType::Scalar || function.type == CffEngineValueType::Vector)
            names.push_back(function.name);
    }
    std::ranges::sort(names);
    if (names.empty()) return message + " No function is registered: add the model that computes it to the manager.";
    message += " Check the name, and that the model computing it was added to the manager; the functions are:";
    for (std::size_t i = 0; i < names.size(); ++i) message += std::format("{} \"{}\"", i == 0 ? "" : ",", names[i]);
    return message + ".";
}

CoefficientFunctionManager const& functionManager()
{
    auto const& manager = Simulation::getInstance().getCoefficientManager();
    if (!manager) throw std::runtime_error("Reports need the simulation's coefficient functions, and it has none.");
    return *manager;
}

} // namespace vornel::ReportSampling
