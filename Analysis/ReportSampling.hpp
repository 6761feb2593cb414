#pragma once
// What the marker reports and the extremum report share: finding the named function,
// the quadrature order of its engine, evaluating an engine into a real scalar or a
// three-component vector, and agreeing on a failure before the reduction.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Types/FixedVector.hpp"

#include <fem/coefficient.hpp>
#include <fem/eltrans.hpp>
#include <fem/intrules.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vornel {

class CoefficientFunctionManager;

namespace ReportSampling {

// Quadrature order of the values: the engine's declared order when it has one, else 5.
template <typename Engine>
int quadratureOrder(Engine const& engine)
{
    int const order = coefficientOrderOf(engine);
    return order >= 0 ? order : 5;
}

// The engine's value at the point set on the transformation.
inline void sample(mfem::Coefficient& engine, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip,
                   double& value)
{
    value = engine.Eval(T, ip);
}

// A vector engine may size its output to its own dimension, which the fixed storage of
// FixedVector cannot follow; the value goes through a scratch vector, and only the first
// three components count.
inline void sample(mfem::VectorCoefficient& engine, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip,
                   FixedVector& value)
{
    thread_local mfem::Vector scratch;
    scratch.SetSize(3);
    scratch = 0.0;
    engine.Eval(scratch, T, ip);
    for (int i = 0; i < 3; ++i) value(i) = i < scratch.Size() ? scratch(i) : 0.0;
}

// sum += weight × value, componentwise for vectors.
inline void addWeighted(double& sum, double value, double weight)
{
    sum += weight * value;
}
inline void addWeighted(FixedVector& sum, FixedVector const& value, double weight)
{
    sum.Add(weight, value);
}

// A registered scalar or vector function, or neither; the reports accept no other kind.
struct ReportFunction
{
    std::shared_ptr<CffScalarVariableTrait> scalar;
    std::shared_ptr<CffVectorVariableTrait> vector;

    explicit operator bool() const { return scalar || vector; }
};

ReportFunction find(CoefficientFunctionManager const& manager, std::string const& name);

// What a report says when the function it reads does not exist: `lead` names the report
// and the function, then the names the report can read follow, each complex field as its
// "-Real" and "-Imag" halves when the report `readsHalves`. A complex or tensor field's own
// name is answered with what the report can read of it.
std::string missingFunction(CoefficientFunctionManager const& manager, std::string const& lead,
                            std::string const& name, bool readsHalves);

// The running simulation's function registry.
CoefficientFunctionManager const& functionManager();

// Raises, naming `reader`, when the simulation's last initialisation failed part way: the
// fields its models hold then are no solution.
void requireSolution(std::string_view reader);

// Serialises the creation of a worker's engine and transformation: one lock per use
// (report kind, value kind, mode), never held while evaluating.
template <typename... Use>
std::mutex& workerLock()
{
    static std::mutex lock;
    return lock;
}

// A worker's own engine, from a fresh getEngine() call, and its own element
// transformation, so that an element loop touches neither the mesh's shared
// transformation nor an engine another worker evaluates. Made on first use under the
// given lock, which guards only this creation.
template <typename Function>
class WorkerState
{
  public:
    using Engine = std::remove_const_t<typename decltype(std::declval<Function const&>().getEngine())::element_type>;

    void prepare(Function const& function, std::mutex& lock)
    {
        if (engine_) return;
        std::lock_guard guard(lock);
        engine_ = function.getEngine();
        transformation_ = std::make_unique<mfem::IsoparametricTransformation>();
    }

    // Engines are reentrant; the library's interface merely lacks the const.
    Engine& engine() const { return const_cast<Engine&>(*engine_); }
    mfem::IsoparametricTransformation& transformation() const { return *transformation_; }

  private:
    std::shared_ptr<Engine const> engine_;
    std::unique_ptr<mfem::IsoparametricTransformation> transformation_;
};

// Runs the local part of a report's evaluation; a failure on any process fails the
// evaluation on every process before the reduction, which would otherwise wait for the
// failing one forever.
template <typename Step>
void agreeOnLocalPart(std::string const& owner, Step&& step)
{
    Parallel::agreeOnFailure(owner + ": the evaluation failed on another process.", std::forward<Step>(step));
}

} // namespace ReportSampling

} // namespace vornel
