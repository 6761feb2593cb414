#pragma once
// One compiled exprtk program with its symbol table. The compiler's header is large, so
// it is included by the one source file behind this class and nowhere else.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vornel {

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
    // std::runtime_error with the report of CffExpression::formatExprtkError. Errors while
    // evaluating name the expression by `source`, the text the user wrote (`text` when empty).
    void compile(std::string const& text, std::string_view what, std::string_view source = {});

    // Whether `text`, compiled against the same symbols, gives a vector: the compiler takes a
    // vector where a number goes and answers its first component. Told by evaluating it once
    // with the symbols as they hold; a text that cannot be told so counts as no vector.
    bool yieldsVector(std::string const& text) const;
    // Whether `program`, which ends in "return [(value)];", returns one number: assigned to a
    // vector, a number would fill every component. Told as yieldsVector tells it.
    bool returnsNumber(std::string const& program) const;

    // Inline, through a pointer to the compiler's evaluation: called at every point.
    double value() const { return evaluate_(compiled_); }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    double (*evaluate_)(void const*) = nullptr;
    void const* compiled_ = nullptr;
};

} // namespace vornel
