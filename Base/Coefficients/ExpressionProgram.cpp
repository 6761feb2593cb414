// The only source file that includes the expression compiler, which keeps its long
// compile in one unit. Expressions get the compiler's full language, strings included.
// Two things are switched off: the file and console I/O packages, since expression text
// can arrive from a saved simulation file and evaluating one must never read or write
// files; and the enhanced node set, which evaluates our vector-referencing expressions
// about three times slower per point (bench/coefficients) without adding any syntax.
//
// The compiler's symbols stay inside the library: a program that includes the compiler
// itself, configured otherwise, instantiates templates of the same names, and exported
// ones of ours would be replaced by the program's at load time.
#define exprtk_disable_enhanced_features
#define exprtk_disable_rtl_io
#define exprtk_disable_rtl_io_file
#pragma GCC visibility push(hidden)
#include <exprtk.hpp>
#pragma GCC visibility pop

#include "Base/Coefficients/ExpressionProgram.hpp"
#include "Base/Coefficients/ExpressionReferences.hpp"
#include "Base/Coefficients/ExpressionText.hpp"

#include <cstdint>
#include <optional>
#include <format>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornel {

namespace {

// Stops a loop whose condition stays true, which would otherwise hang every process. No
// sensible coefficient loops this often at one point. The count covers all loops of one
// evaluation together: the compiler counts each loop on its own and restarts an inner
// loop's count on every pass of the outer one, so nesting would multiply the limit.
struct LoopLimit final : exprtk::loop_runtime_check
{
    static constexpr std::uint64_t maxIterations = 1000000;

    LoopLimit()
    {
        loop_set = e_all_loops;
        max_loop_iterations = maxIterations;
    }

    bool check() override { return ++used <= maxIterations; }

    void handle_runtime_violation(violation_context const&) override
    {
        throw std::runtime_error(std::format("Expression '{}': a loop ran beyond {} iterations and was stopped.", text,
                                             maxIterations));
    }

    std::string text;
    // Reset by the evaluation, which sees the program as const.
    mutable std::uint64_t used = 0;
};

std::vector<expression_text::ErrorRecord> errorRecords(exprtk::parser<double> const& parser)
{
    std::vector<expression_text::ErrorRecord> errors;
    errors.reserve(parser.error_count());
    for (std::size_t i = 0; i < parser.error_count(); ++i)
    {
        auto const error = parser.get_error(i);
        errors.push_back({error.token.position, error.token.value, error.diagnostic});
    }
    return errors;
}

} // namespace

// Holds the compiler's (hidden) types; it never leaves this file, so its own default
// visibility exports nothing a program could see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
struct ExpressionProgram::Impl
{
    exprtk::symbol_table<double> symbols;
    // Loops of the compiled program refer to it, so it lives as long as the program.
    LoopLimit loopLimit;
    exprtk::expression<double> expression;
    bool registered = false;
    // The names a user may write bare (the program's own variables are not theirs).
    std::vector<std::string> known;
};
#pragma GCC diagnostic pop

ExpressionProgram::ExpressionProgram()
    : impl_(std::make_unique<Impl>()), evaluate_([](void const* program) {
          auto const& impl = *static_cast<Impl const*>(program);
          // Every evaluation starts with the whole loop budget.
          impl.loopLimit.used = 0;
          return impl.expression.value();
      }),
      compiled_(impl_.get())
{
}
ExpressionProgram::~ExpressionProgram() = default;

void ExpressionProgram::addVariable(std::string const& name, double& value)
{
    if (!impl_->symbols.add_variable(name, value))
        throw std::runtime_error(std::format("ExpressionProgram: cannot add variable '{}'.", name));
}

void ExpressionProgram::addVector(std::string const& name, double* values, std::size_t size)
{
    if (!impl_->symbols.add_vector(name, values, size))
        throw std::runtime_error(std::format("ExpressionProgram: cannot add vector '{}'.", name));
}

void ExpressionProgram::addConstant(std::string const& name, double value)
{
    if (!impl_->symbols.add_constant(name, value))
        throw std::runtime_error(std::format("ExpressionProgram: cannot add constant '{}'.", name));
    if (!name.starts_with("cev_")) impl_->known.push_back(name);
}

void ExpressionProgram::compile(std::string const& text, std::string_view what, std::string_view source)
{
    if (!impl_->registered)
    {
        impl_->expression.register_symbol_table(impl_->symbols);
        impl_->registered = true;
    }
    exprtk::parser<double> parser;
    impl_->loopLimit.text = source.empty() ? std::string_view(text) : source;
    parser.register_loop_runtime_check(impl_->loopLimit);
    if (!parser.compile(text, impl_->expression))
    {
        std::string const written(source.empty() ? std::string_view(text) : source);
        std::string known;
        for (auto const& name : impl_->known) known += name + ", ";
        known += "and the functions written in braces, such as {Position} and {Time}";
        auto const fault = expression_text::describeCompileFault(errorRecords(parser), text, written, known);
        // The compiler's report is the message; the reason in words, pointing into the text the
        // user wrote, is kept beside it for those who refuse a text where it is given.
        std::string described = expression_text::describeFault(fault, written);
        // A brace of the user's text that is no reference is the likeliest slip: a name
        // written with characters a reference cannot hold. The compiled text has braces of
        // its own (vector literals), so the user's is read.
        auto const stray = expression_text::rewriteReferences(written, [](std::string const&, std::string const&) {
                               return std::string("v");
                           }).find('{');
        if (stray != std::string::npos)
            described += "\nA reference to a function is written {Name}: letters, digits, underscores and spaces, as in "
                         "\"{Magnetic Flux Density}.z\"; other braces are brackets.";
        throw ExpressionCompileError(CffExpression::formatExprtkError(parser, text, what), described);
    }
}

std::string CffExpression::formatExprtkError(exprtk::parser<double> const& parser, std::string const& text,
                                             std::string_view what)
{
    return expression_text::formatErrorReport(errorRecords(parser), text, what);
}

} // namespace vornel
