#pragma once
// A scalar coefficient function given as a formula in text, with "{name}" references to
// registered functions. The engine compiles the text once per evaluating thread.
#include "Base/Coefficients/ExpressionReferences.hpp"
#include "Base/Coefficients/ExpressionProgram.hpp"
#include "Base/Coefficients/PerThreadInstances.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/PositionalNumbersTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <array>
#include <deque>
#include <format>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace vornel {

// One compiled copy of a scalar text with the values its variables read.
struct CompiledExpression
{
    // The values come first: the program holds their addresses and is destroyed before them.
    std::deque<double> scalarValues;
    std::deque<std::array<double, 3>> vectorValues;
    std::deque<mfem::Vector> vectorViews;
    CffExpression::Bindings bindings;
    ExpressionProgram program;
    // Whether one evaluation completed; until then references run under the cycle guard.
    bool evaluated = false;
};

namespace detail {

// Where an expression engine finds the registry when it builds a further instance. The
// registry is shared with the simulation and is replaced when a saved simulation is
// loaded, so it is only observed: an engine outliving it fails cleanly instead of reading
// a destroyed registry.
class ExpressionManagerRef
{
  public:
    // The current simulation's registry is held weakly; any other is read through the
    // pointer, as long as its owner keeps it.
    explicit ExpressionManagerRef(CoefficientFunctionManager const* manager);

    // The registry for a build of `text`; throws when it is gone and the text needs it.
    std::shared_ptr<CoefficientFunctionManager const> lock(std::string const& text, char const* owner) const;

  private:
    std::weak_ptr<CoefficientFunctionManager const> manager_;
    CoefficientFunctionManager const* unowned_ = nullptr;
    bool had_;
};

// The bindings' engines are fetched from their functions.
void prepareBindings(CffExpression::Bindings& bindings);

// Notes that the formula `text` gave `value`, not a number, at the point set on the
// transformation (NonFiniteValues).
void noteNonFinite(std::string const& text, double value, mfem::ElementTransformation& transformation,
                   mfem::IntegrationPoint const& point);

// A new compiled copy of `text` with its references resolved, checked for cycles and
// bound to the copy's own values, and "pi" defined; the caller adds what its kind of
// program needs and compiles.
template <typename Compiled>
std::unique_ptr<Compiled> bindInstance(std::string const& text, ExpressionManagerRef const& reference, char const* owner)
{
    auto manager = reference.lock(text, owner);
    auto instance = std::make_unique<Compiled>();
    instance->bindings = CffExpression::resolveBraces(text, manager.get());
    CffExpression::checkReferenceCycles(instance->bindings, manager.get());
    for (auto const& binding : instance->bindings.scalars)
        instance->program.addVariable(binding.name, instance->scalarValues.emplace_back(0.0));
    for (auto const& binding : instance->bindings.vectors)
    {
        double* values = instance->vectorValues.emplace_back().data();
        instance->vectorViews.emplace_back(values, 3);
        instance->program.addVector(binding.name, values, 3);
    }
    instance->program.addConstant("pi", 3.141592653589793);
    return instance;
}

// The references' values at the point: the position alone, the common case, inline and
// without the cycle guard it cannot need; others through the bindings.
template <typename Compiled>
[[gnu::always_inline]] inline void refreshReferences(Compiled& instance, mfem::ElementTransformation& transformation,
                       mfem::IntegrationPoint const& point)
{
    if (instance.bindings.positionsOnly)
    {
        for (auto& view : instance.vectorViews)
        {
            view.SetSize(3);
            transformation.Transform(point, view);
        }
        return;
    }
    instance.bindings.refresh(instance.scalarValues, instance.vectorValues, instance.vectorViews, transformation, point,
                              !instance.evaluated);
}

// The current simulation's registry, or null without a simulation.
CoefficientFunctionManager const* currentCoefficientManager();

} // namespace detail

// What the scalar and vector expression functions share: the text, its record and the
// engine built on the current registry.
template <typename InputTrait, CffEngineValueType V, typename Engine>
class CffExpressionFunction : public InputTrait
{
  public:
    explicit CffExpressionFunction(std::string const& expression) : expression_(expression) {}
    // Loading is building: the text is kept as a script's is, and compiled when the run
    // builds its engines.
    explicit CffExpressionFunction(Properties const& properties) : InputTrait(properties) { load(properties); }

    std::string_view getName() const override { return this->getClassName(); }
    CffEnginePtr<V> getEngine() const override { return makeEngine(detail::currentCoefficientManager()); }
    CffEnginePtr<V> makeEngine(CoefficientFunctionManager const* manager) const
    {
        return std::make_shared<Engine>(expression_, manager);
    }

    std::string const& getExpression() const { return expression_; }

    void load(Properties const& properties) override { properties.load(expression_, "Expression"); }
    void save(Properties& properties) const override
    {
        this->saveClassName(properties);
        properties.save("Expression", expression_);
    }

  private:
    std::string expression_;
};

class ScalarCffEngine;

class CffExpressionScalar
    : public CffExpressionFunction<CffScalarVariableInputTrait, CffEngineValueType::Scalar, ScalarCffEngine>,
      public PositionalNumbersTrait
{
  public:
    VORNEL_CLASS_KEY("CffExpressionScalar")

    explicit CffExpressionScalar(std::string const& expression);
    explicit CffExpressionScalar(Properties const& properties);

    // The engine when the text reads nothing but {Position} and {Time}.
    std::shared_ptr<mfem::Coefficient const> positionalEngine() const override;
};

class ScalarCffEngine : public ScalarEngine<ScalarCffEngine>
{
  public:
    ScalarCffEngine(std::string const& text, CoefficientFunctionManager const* manager);
    ~ScalarCffEngine() override;

    // Compiles `text` as an engine would, without binding the functions it reads; throws what
    // building the engine would.
    static void compileAlone(std::string const& text, std::shared_ptr<CoefficientFunctionManager const> const& manager);

    double evaluate(mfem::ElementTransformation& transformation, mfem::IntegrationPoint const& point) const;

  private:
    mutable PerThreadInstances<CompiledExpression> instances_;
    std::string text_; // named where it evaluates to a value that is not a number
};

} // namespace vornel
