#pragma once
// One compiled exprtk program with its symbol table. The compiler's header is large, so
// it is included by the one source file behind this class and nowhere else.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vornel {

// A text the compiler refused. `fault` says why in words and where, in the text as written
// (see expression_text::describeFault); the message leads with it and adds the compiler's report.
class ExpressionCompileError : public std::runtime_error
{
  public:
    ExpressionCompileError(std::string const& message, std::string fault)
        : std::runtime_error(message), fault_(std::move(fault))
    {
    }
    std::string const& fault() const { return fault_; }

  private:
    std::string fault_;
};

class ExpressionProgram
{
  public:
    ExpressionProgram();
    ~ExpressionProgram();
    ExpressionProgram(ExpressionProgram const&) = delete;
    ExpressionProgram& operator=(ExpressionProgram const&) = delete;

    // The program reads the variables through these addresses: they must stay put for as
    // long as the program lives.
    void addVariable(std::string const& name, double& value);
    void addVector(std::string const& name, double* values, std::size_t size);
    void addConstant(std::string const& name, double value);

    // Compiles `text` against the symbols added so far; on failure throws
    // ExpressionCompileError with the report of CffExpression::formatExprtkError, and the
    // reason in words as its fault. The fault and errors while evaluating read `source`, the
    // text the user wrote (`text` when empty).
    void compile(std::string const& text, std::string_view what, std::string_view source = {});

    // Inline, through a pointer to the compiler's evaluation: called at every point.
    double value() const { return evaluate_(compiled_); }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    double (*evaluate_)(void const*) = nullptr;
    void const* compiled_ = nullptr;
};

} // namespace vornel
