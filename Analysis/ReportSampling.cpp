/*
 * Looks up the function a report reads by name and, when there is none, builds the message that
 * explains why. A caller passes the registry from functionManager to find and, if the result tests
 * false, to missingFunction, which tries the specific explanations first and falls back to a list
 * of readable names. requireSolution is a separate check against the model manager. Nothing is
 * kept between calls, so each answer reflects the registry as it is at that moment.
 */
#include "Analysis/ReportSampling.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <algorithm>
#include <format>
#include <stdexcept>
#include <vector>

namespace vornel::ReportSampling {

// At most one of the two pointers is set: the scalar lookup comes first, so a name registered as
// both kinds is read as a scalar. An unknown name, or one of another kind, leaves both empty.
ReportFunction find(CoefficientFunctionManager const& manager, std::string const& name)
{
    ReportFunction function;
    if (manager.hasCffScalar(name))
        function.scalar = manager.getCffScalar(name);
    else if (manager.hasCffVector(name))
        function.vector = manager.getCffVector(name);
    return function;
}

// Returns the text and throws nothing itself. The order of the cases matters: the closing list
// would leave out a complex or tensor name without saying why.
std::string missingFunction(CoefficientFunctionManager const& manager, std::string const& lead,
                            std::string const& name, bool readsHalves)
{
    // A name that exists with a kind the report cannot read is answered with what it can
    // read instead: "not found" alone would send the user looking for a spelling mistake.
    if (manager.hasCffComplexVector(name))
        return lead + (readsHalves ? std::format(" \"{0}\" is a complex field: a report reads its halves \"{0}-Real\" "
                                                 "and \"{0}-Imag\".",
                                                 name)
                                   : std::format(" \"{0}\" is a complex field, which this report does not read; a "
                                                 "probe reads its halves \"{0}-Real\" and \"{0}-Imag\".",
                                                 name));
    if (manager.hasCffMatrix(name))
        return lead + std::format(" \"{}\" is a tensor field, which a report does not read.", name);
    // A half of a complex field is what a probe reads; an integral or an average has no way
    // to it, which "not found" alone would hide behind a list without it.
    if (!readsHalves && (name.ends_with("-Real") || name.ends_with("-Imag")))
        if (std::string const base = name.substr(0, name.size() - 5); manager.hasCffComplexVector(base))
        {
            // Both suffixes are five characters long, so "E-Real" gives the base "E". The dash in
            // the prefix keeps the scalars of a field named "E2" out of the answer for "E".
            std::vector<std::string> scalars;
            for (auto const& function : manager.listFunctions())
                if (function.type == CffEngineValueType::Scalar && function.name.starts_with(base + "-"))
                    scalars.push_back(std::format("\"{}\"", function.name));
            std::ranges::sort(scalars);
            std::string message = lead + std::format(" \"{}\" is a half of the complex field \"{}\", which "
                                                     "integrals and averages do not read: they read scalar and real "
                                                     "vector functions, a vector one component by component. A probe "
                                                     "or a MinMaxReport reads the half",
                                                     name, base);
            if (scalars.empty()) return message + ".";
            message += std::format("; this report reads the field's scalar function{} ", scalars.size() > 1 ? "s" : "");
            // Three names come out as "a", "b" and "c"; two are joined by "and" alone.
            for (std::size_t i = 0; i < scalars.size(); ++i)
                message += (i == 0 ? "" : i + 1 == scalars.size() ? " and " : ", ") + scalars[i];
            return message + ".";
        }
    std::vector<std::string> names;
    for (auto const& function : manager.listFunctions())
    {
        if (function.name.ends_with(" (internal)")) continue;
        // With readsHalves false a complex field matches neither branch and is left out, as are
        // tensor fields.
        if (function.type == CffEngineValueType::ComplexVector && readsHalves)
        {
            names.push_back(function.name + "-Real");
            names.push_back(function.name + "-Imag");
        }
        else if (function.type == CffEngineValueType::Scalar || function.type == CffEngineValueType::Vector)
            names.push_back(function.name);
    }
    // Sorting makes the message independent of the order in which the registry lists its
    // functions.
    std::ranges::sort(names);
    if (names.empty()) return lead + " No function is registered: add the model that computes it to the manager.";
    std::string message =
        lead + " Check the name, and that the model computing it was added to the manager; the functions are:";
    for (std::size_t i = 0; i < names.size(); ++i) message += std::format("{} \"{}\"", i == 0 ? "" : ",", names[i]);
    return message + ".";
}

void requireSolution(std::string_view reader)
{
    // A simulation without a model manager has no initialisation to check, so the call then passes
    // silently.
    if (auto const& models = Simulation::getInstance().getModelManager())
        models->requireInitializationSucceeded(reader);
}

CoefficientFunctionManager const& functionManager()
{
    // The caller gets a plain reference, which does not keep the manager alive.
    auto const& manager = Simulation::getInstance().getCoefficientManager();
    if (!manager) throw std::runtime_error("Reports need the simulation's coefficient functions, and it has none.");
    return *manager;
}

} // namespace vornel::ReportSampling
