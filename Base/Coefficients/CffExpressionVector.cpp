/*
 * Evaluates vector formulas by wrapping the text in a program that leaves its three components in
 * an array of the compiled copy, from which evaluate reads them. Resolving references, binding
 * variables and fetching engines are shared with the scalar expressions; what is added here is the
 * result array and the wrapping.
 */
#include "Base/Coefficients/CffExpressionVector.hpp"

#include "Base/Coefficients/ExpressionText.hpp"
#include "Core/Coefficients/CompiledText.hpp"
#include "Core/Types/FixedVector.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <stdexcept>
#include <string>

namespace vornel {

namespace {

std::unique_ptr<CompiledVectorExpression> buildVector(std::string const& text,
                                                      detail::ExpressionManagerRef const& reference)
{
    auto instance =
        detail::bindInstance<CompiledVectorExpression>(text, reference, CffExpressionVector::ClassKey.data());
    // The result has to be registered before compiling, like any other variable. The program keeps
    // the array's address, which stays valid because the instance lives on the heap and is handed
    // on by pointer.
    instance->program.addVector("cev_result", instance->result.data(), 3);
    std::string const program = expression_text::makeVectorProgram(instance->bindings.text);
    instance->program.compile(program, "Failed to compile vector expression", text);
    return instance;
}

} // namespace

CffExpressionVector::CffExpressionVector(std::string const& expression) : CffExpressionFunction(expression) {}

CffExpressionVector::CffExpressionVector(Properties const& properties) : CffExpressionFunction(properties) {}

VectorCffEngine::VectorCffEngine(std::string const& text, CoefficientFunctionManager const* manager)
    : VectorEngine<VectorCffEngine>(3),
      instances_([text, reference = detail::ExpressionManagerRef(manager)] { return buildVector(text, reference); },
                 [](CompiledVectorExpression& instance) { detail::prepareBindings(instance.bindings); }),
      text_(text)
{
    // As for scalars, a faulty text throws here, while the engine is being made.
    instances_.buildFirst();
}

VectorCffEngine::~VectorCffEngine() = default;

void VectorCffEngine::compileAlone(std::string const& text,
                                   std::shared_ptr<CoefficientFunctionManager const> const& manager)
{
    (void)buildVector(text, detail::ExpressionManagerRef(manager.get()));
}

namespace {

// Turns the exception of a failed build into its message; a text that compiles gives an empty
// string.
std::string vectorTextFault(std::string const& text, std::shared_ptr<CoefficientFunctionManager const> const& manager)
{
    try
    {
        VectorCffEngine::compileAlone(text, manager);
    }
    catch (std::exception const& error)
    {
        return error.what();
    }
    return {};
}

[[maybe_unused]] bool const vectorTextRegistered = registerTextCompiler(CffExpressionVector::ClassKey, vectorTextFault);

} // namespace

void VectorCffEngine::evaluate(mfem::Vector& value, mfem::ElementTransformation& transformation,
                               mfem::IntegrationPoint const& point) const
{
    instances_.with([&](CompiledVectorExpression& instance) __attribute__((always_inline)) {
        detail::refreshReferences(instance, transformation, point);
        // The returned number is dropped, because the components arrive in instance.result.
        instance.program.value();
        instance.evaluated = true;
        value.SetSize(3);
        value[0] = instance.result[0];
        value[1] = instance.result[1];
        value[2] = instance.result[2];
        // Runs after the components are copied out, so the caller receives them even when one is
        // not finite. Only the first such component is noted: (1, NaN, inf) gives one note, for
        // the NaN.
        for (double const component : instance.result)
            if (!std::isfinite(component)) [[unlikely]]
            {
                detail::noteNonFinite(text_, component, transformation, point);
                break;
            }
    });
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::CffExpressionVector)
