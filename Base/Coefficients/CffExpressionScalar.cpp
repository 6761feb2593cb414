/*
 * Compiles a formula into a program whose variables are bound by address, then evaluates it by
 * refreshing those variables and running the program. Building has two stages: the text is
 * resolved and compiled first, and the engines of the functions it reads are fetched afterwards.
 * Checking a text through compileAlone stops after the first stage. The helpers in detail serve
 * the vector expressions too.
 */
#include "Base/Coefficients/CffExpressionScalar.hpp"

#include "Base/Coefficients/ExpressionText.hpp"
#include "Core/Coefficients/CompiledText.hpp"
#include "Core/Coefficients/BuiltinCoefficients.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/NonFiniteValues.hpp"
#include "Core/Types/FixedVector.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <stdexcept>

namespace vornel {

namespace {

std::unique_ptr<CompiledExpression> buildScalar(std::string const& text, detail::ExpressionManagerRef const& reference)
{
    auto instance = detail::bindInstance<CompiledExpression>(text, reference, CffExpressionScalar::ClassKey.data());
    // Compiling comes last because bindInstance must first have registered the variables the
    // resolved text names. The original text is passed along beside the resolved one.
    instance->program.compile(instance->bindings.text, "Failed to compile scalar expression", text);
    return instance;
}

} // namespace

namespace detail {

// The simulation's registry is held weakly, so that an engine that outlives the simulation
// refuses to read it instead of reading freed memory.
ExpressionManagerRef::ExpressionManagerRef(CoefficientFunctionManager const* manager) : had_(false)
{
    if (manager && Simulation::hasInstance() && Simulation::getInstance().getCoefficientManager().get() == manager)
    {
        manager_ = Simulation::getInstance().getCoefficientManager();
        had_ = true;
    }
    else
    {
        // A null manager also ends here: had_ stays false, so lock returns null without throwing.
        unowned_ = manager;
    }
}

std::shared_ptr<CoefficientFunctionManager const> ExpressionManagerRef::lock(std::string const& text,
                                                                             char const* owner) const
{
    // The aliasing constructor with an empty owner gives a pointer that owns nothing, so the
    // registry's owner must outlive its use.
    if (unowned_) return std::shared_ptr<CoefficientFunctionManager const>(std::shared_ptr<void>(), unowned_);
    auto manager = manager_.lock();
    // Only a text with references needs the registry; one such as "2 * pi" still builds after it
    // is gone, with a null manager.
    if (!manager && had_ && !expression_text::listReferences(text).empty())
        throw std::runtime_error(std::format("{}: the coefficient-function registry this engine was made with no longer "
                                             "exists; make a new engine for '{}'.",
                                             owner, text));
    return manager;
}

// Fetching an engine may build another expression's engine in turn, so the bindings must already
// have passed the cycle check in bindInstance; a formula that reads itself could otherwise recurse
// without end.
void prepareBindings(CffExpression::Bindings& bindings)
{
    for (auto& binding : bindings.scalars) binding.engine = binding.function->getEngine();
    for (auto& binding : bindings.vectors)
    {
        binding.engine = binding.function->getEngine();
        auto const& function = *binding.function;
        // Compares the exact dynamic type, so a class derived from CffPosition does not count and
        // goes through its engine.
        binding.position = typeid(function) == typeid(CffPosition);
    }
    // Also true for a text without references, since all_of holds on an empty range;
    // refreshReferences then has no views to fill. One scalar reference makes it false.
    bindings.positionsOnly = bindings.scalars.empty() && std::all_of(bindings.vectors.begin(), bindings.vectors.end(),
                                                                     [](auto const& b) { return b.position; });
}

void noteNonFinite(std::string const& text, double value, mfem::ElementTransformation& transformation,
                   mfem::IntegrationPoint const& point)
{
    double x[3] = {0.0, 0.0, 0.0};
    // This view writes straight into x, so on a plane mesh the third coordinate keeps its zero.
    mfem::Vector position(x, 3);
    transformation.Transform(point, position);
    NonFiniteValues::note(std::format("The expression \"{}\"", text), value, x[0], x[1], x[2]);
}

CoefficientFunctionManager const* currentCoefficientManager()
{
    if (Simulation::hasInstance()) return Simulation::getInstance().getCoefficientManager().get();
    return nullptr;
}

} // namespace detail

CffExpressionScalar::CffExpressionScalar(std::string const& expression) : CffExpressionFunction(expression) {}

CffExpressionScalar::CffExpressionScalar(Properties const& properties) : CffExpressionFunction(properties) {}

// The build lambda owns copies of the text and the registry reference, because it may run again
// for another thread after the constructor's arguments are gone.
ScalarCffEngine::ScalarCffEngine(std::string const& text, CoefficientFunctionManager const* manager)
    : instances_([text, reference = detail::ExpressionManagerRef(manager)] { return buildScalar(text, reference); },
                 [](CompiledExpression& instance) { detail::prepareBindings(instance.bindings); }),
      text_(text)
{
    // Building one copy now lets a text that does not compile throw from the constructor instead
    // of from the first evaluation.
    instances_.buildFirst();
}

std::shared_ptr<mfem::Coefficient const> CffExpressionScalar::positionalEngine() const
{
    // Any other name returns null before an engine is built; a text without references passes.
    for (auto const& name : expression_text::listReferences(getExpression()))
        if (name != "Position" && name != "Time") return nullptr;
    try
    {
        return getEngine();
    }
    catch (std::exception const&)
    {
        // A text that does not compile is named where the model builds its engine.
        return nullptr;
    }
}

ScalarCffEngine::~ScalarCffEngine() = default;

void ScalarCffEngine::compileAlone(std::string const& text,
                                   std::shared_ptr<CoefficientFunctionManager const> const& manager)
{
    (void)buildScalar(text, detail::ExpressionManagerRef(manager.get()));
}

namespace {

std::string scalarTextFault(std::string const& text, std::shared_ptr<CoefficientFunctionManager const> const& manager)
{
    try
    {
        ScalarCffEngine::compileAlone(text, manager);
    }
    catch (std::exception const& error)
    {
        return error.what();
    }
    return {};
}

// Nothing reads this flag; its initialiser is there to run the registration during static
// initialisation.
[[maybe_unused]] bool const scalarTextRegistered = registerTextCompiler(CffExpressionScalar::ClassKey, scalarTextFault);

} // namespace

double ScalarCffEngine::evaluate(mfem::ElementTransformation& transformation, mfem::IntegrationPoint const& point) const
{
    return instances_.with([&](CompiledExpression& instance) __attribute__((always_inline)) {
        // The program reads its variables by address, so they must be refreshed before value()
        // runs.
        detail::refreshReferences(instance, transformation, point);
        double const result = instance.program.value();
        // Set only after the refresh and the program have finished, so an exception in either
        // leaves the cycle guard on for the next try.
        instance.evaluated = true;
        // A value that is not finite is noted but still returned unchanged.
        if (!std::isfinite(result)) [[unlikely]]
            detail::noteNonFinite(text_, result, transformation, point);
        return result;
    });
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::CffExpressionScalar)
