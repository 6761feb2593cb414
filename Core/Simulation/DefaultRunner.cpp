#include "Core/Simulation/DefaultRunner.hpp"

#include <stdexcept>

namespace vornel {

namespace {
}

DefaultRunner::DefaultRunner() {}

DefaultRunner::DefaultRunner(Properties const& properties) : SerializableObject(properties) {}

void DefaultRunner::load(Properties const&) {}

void DefaultRunner::save(Properties& properties) const
{
    saveClassName(properties);
}

void DefaultRunner::registerCoefficientFunctions(CoefficientFunctionManager&) {}

void DefaultRunner::initialize()
{
    throw std::runtime_error("No runner specified.");
}

void DefaultRunner::run()
{
    throw std::runtime_error("No runner specified.");
}

void DefaultRunner::reset()
{
    throw std::runtime_error("No runner specified.");
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::DefaultRunner)
