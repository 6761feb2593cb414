/*
 * A placeholder runner whose initialize, run and reset throw, while saving, loading and
 * registering coefficient functions go through quietly, so it can sit in a simulation until work
 * is asked of it.
 */
#include "Core/Simulation/DefaultRunner.hpp"

#include <stdexcept>

namespace vornel {

namespace {
constexpr char const* unspecifiedText = "No runner specified.";
} // namespace

DefaultRunner::DefaultRunner() {}

DefaultRunner::DefaultRunner(Properties const& properties) : SerializableObject(properties) {}

void DefaultRunner::load(Properties const&) {}

void DefaultRunner::save(Properties& properties) const
{
    // The class name is the whole record, as there is no state to keep.
    saveClassName(properties);
}

void DefaultRunner::registerCoefficientFunctions(CoefficientFunctionManager&) {}

// The placeholder stands for a runner the script has not chosen yet.
void DefaultRunner::initialize()
{
    throw std::runtime_error(unspecifiedText);
}

void DefaultRunner::run()
{
    throw std::runtime_error(unspecifiedText);
}

void DefaultRunner::reset()
{
    throw std::runtime_error(unspecifiedText);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::DefaultRunner)
