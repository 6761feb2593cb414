#include "Core/Simulation/RunnerFunctions.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"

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

} // namespace vornel::detail
