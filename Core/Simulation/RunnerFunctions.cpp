/*
 * Hands engines a counter's storage cell instead of its value, so they see later stores;
 * installing a replacement moves that cell to the new counter before registering it.
 */
#include "Core/Simulation/RunnerFunctions.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <string>

namespace vornel::detail {

namespace {

// Reads the counter at every point; only reads, so several threads may evaluate it.
class CounterEngine : public ScalarEngine<CounterEngine>
{
  public:
    explicit CounterEngine(std::shared_ptr<double const> value) : value_(std::move(value)) {}
    double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const { return *value_; }

  private:
    std::shared_ptr<double const> value_;
};

} // namespace

CffEnginePtr<CffEngineValueType::Scalar> RunnerCounterFunction::getEngine() const
{
    return std::make_shared<CounterEngine const>(value_);
}

void RunnerCounterFunction::install(CoefficientFunctionManager& manager,
                                    std::shared_ptr<RunnerCounterFunction> const& counter)
{
    std::string const name(counter->getName());
    if (manager.hasCffScalar(name))
    {
        // Null when another kind of scalar holds the name; there is no cell to take over then.
        auto const previous = std::dynamic_pointer_cast<RunnerCounterFunction>(manager.getCffScalar(name));
        if (previous && previous != counter && previous->value_ != counter->value_)
        {
            auto shared = previous->value_;
            // Copied before the cell is overwritten: going from 7 to 0, the old counter keeps 7
            // while existing engines read 0.
            previous->value_ = std::make_shared<double>(*shared);
            *shared = *counter->value_;
            // Engines taken from `counter` earlier stay on the cell dropped here, so install it
            // first.
            counter->value_ = std::move(shared);
        }
    }
    manager.registerCff(std::shared_ptr<CffScalarVariableTrait>(counter));
}

} // namespace vornel::detail
