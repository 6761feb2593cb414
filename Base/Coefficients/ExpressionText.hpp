#pragma once
// Text passes behind the expression functions: the "{name}" references, the ".x/.y/.z"
// component accessor, the vector program (literals and cross products) and the compile
// report. They only see text, so they are kept apart from the registry and the compiler.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::expression_text {

// Space, tab, line feed, vertical tab, form feed, carriage return.
bool isWhiteSpace(char c);

// A reference name with its white space removed and its ASCII letters lower-cased.
std::string referenceKey(std::string_view name);

// Rewrites every "{name}" reference. `variableFor` receives the name as written (trimmed)
// and its key the first time a key appears and returns the variable that stands for it;
// later occurrences of the key reuse that variable.
std::string rewriteReferences(std::string const& text,
                              std::function<std::string(std::string const& name, std::string const& key)> const& variableFor);

// Lists the reference names of a text in order of first appearance (one per key),
// without rewriting anything.
std::vector<std::string> listReferences(std::string const& text);

// ".x", ".y", ".z" (either case) after an operand become "[0]", "[1]", "[2]".
std::string rewriteComponentAccessors(std::string const& text);

// The program that assigns a vector text (already rewritten for references) to
// "cev_result": vector literals and cross products are hoisted into declarations.
std::string makeVectorProgram(std::string const& text);

// One entry of the compiler's error list. A position past the end of the text (the
// compiler uses the largest size value when it has none) is reported as unknown.
struct ErrorRecord
{
    std::size_t position = 0;
    std::string token;
    std::string diagnostic;
};

std::string formatErrorReport(std::vector<ErrorRecord> const& errors, std::string const& text, std::string_view what);

// Why a text failed to compile, in the words of the one who wrote it, and where in what they
// wrote (`written`; the compiler saw `compiled`, the same text once rewritten).
struct CompileFault
{
    std::string reason;                  // a clause, without a final dot
    std::optional<std::size_t> position; // into `written`
};

// `known` names what a bare name may be, for the reason given to an unknown one.
CompileFault describeCompileFault(std::vector<ErrorRecord> const& errors, std::string const& compiled,
                                  std::string const& written, std::string_view known);

// "<reason>, at column N:" (line and column in a text of several lines), then the line of
// `written` it points at and a caret under that column, each indented by two spaces; the
// reason alone when there is no position, and "At column N:" and the lines without a reason.
std::string describeFault(CompileFault const& fault, std::string const& written);

} // namespace vornel::expression_text
