/*
 * Works on expression text on both sides of a compile. Beforehand, braces that name a reference
 * become variable names supplied by a callback, ".x", ".y" and ".z" become indices, and vector
 * literals and cross calls become temporaries declared ahead of the final assignment. References
 * have to be rewritten first: the accessor and bracket tests look at the preceding character and
 * accept the end of a variable name, but not a '}'. After a failed compile, the error records
 * become either a full report or a single fault, which describeFault words with its line, column
 * and a caret. No state is kept between calls.
 */
#include "Base/Coefficients/ExpressionText.hpp"

#include <algorithm>
#include <cstddef>
#include <format>
#include <stdexcept>
#include <unordered_map>

namespace vornel::expression_text {

namespace {

// ASCII only: bytes above 127 are neither letters nor digits, whatever the locale says.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// These characters decide where a name starts and ends, so the whole-word tests below all depend
// on this set.
bool isWordChar(char c) { return isLetter(c) || isDigit(c) || c == '_'; }
char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The trim of names and cross arguments: space, tab, line feed and carriage return only.
std::string trimmed(std::string_view s)
{
    auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t b = 0, e = s.size();
    while (b < e && strip(s[b])) ++b;
    while (e > b && strip(s[e - 1])) --e;
    // A text of nothing but stripped characters ends with b == e and gives an empty string.
    return std::string(s.substr(b, e - b));
}

// The reference name inside a pair of braces, or nothing when the braces are not a reference.
std::optional<std::string> referenceName(std::string_view inner)
{
    // The caller pairs a '{' with the nearest '}', so a second '{' in between means the outer
    // brace is no reference. The inner one gets its own turn later in the scan.
    if (inner.find('{') != std::string_view::npos) return std::nullopt;
    auto name = trimmed(inner);
    if (name.empty()) return std::nullopt;
    // A leading digit rules out a reference, so "{1}" stays in the text for the compiler.
    if (!isLetter(name.front()) && name.front() != '_') return std::nullopt;
    // Any other character, a hyphen included, makes the braces the compiler's own brackets.
    if (!std::all_of(name.begin(), name.end(), [](char c) { return isWordChar(c) || isWhiteSpace(c); }))
        return std::nullopt;
    return name;
}

// Walks the references of a text; `onReference` gets (brace position, closing brace, name).
template <typename F>
void scanReferences(std::string const& text, F&& onReference, std::string* copied)
{
    // A brace that is no reference is treated as a plain character and the scan resumes just
    // behind it, so in "{1, {a}}" the outer brace is copied and "{a}" is still found.
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '{')
        {
            auto close = text.find('}', i + 1);
            if (close != std::string::npos)
            {
                if (auto name = referenceName(std::string_view(text).substr(i + 1, close - i - 1)))
                {
                    onReference(*name);
                    // Lands on the closing brace, and the loop's increment then steps past it.
                    // Neither the braces nor the name reach `copied`; the callback writes the
                    // replacement, if there is one.
                    i = close;
                    continue;
                }
            }
        }
        if (copied) copied->push_back(text[i]);
    }
}

// Tells a vector literal from an index by the last character before the bracket that is not white
// space. After a word character, ')' or ']' it is an index, so "a [0]" is one, while the bracket
// in "2*[1,0,0]" opens a literal.
bool isLiteralBracket(std::string_view s, std::size_t i)
{
    std::size_t k = i;
    while (k > 0)
    {
        char c = s[k - 1];
        if (!isWhiteSpace(c)) return !(isWordChar(c) || c == ')' || c == ']');
        --k;
    }
    // Only white space, or nothing, stands before the bracket, so there is no operand it could
    // index.
    return true;
}

bool containsLiteralBracket(std::string_view s)
{
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '[' && isLiteralBracket(s, i)) return true;
    return false;
}

// Matches the lower-case word only, with the parenthesis directly behind it. The check of the
// preceding character keeps names that merely end in "cross" from matching, including the
// temporaries made by makeVectorProgram.
bool isCrossCall(std::string_view s, std::size_t p)
{
    if (s.substr(p, 5) != "cross") return false;
    if (p > 0 && isWordChar(s[p - 1])) return false;
    return p + 5 < s.size() && s[p + 5] == '(';
}

bool containsCrossCall(std::string_view s)
{
    for (std::size_t p = 0; p < s.size(); ++p)
        if (isCrossCall(s, p)) return true;
    return false;
}

// Splits at the commas outside all brackets: "a, f(b,c)" gives "a" and " f(b,c)", with white space
// kept. The result has one piece more than there are such commas, so an empty text gives one empty
// piece.
std::vector<std::string> topLevelPieces(std::string_view s)
{
    std::vector<std::string> pieces;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
    {
        char c = s[i];
        if (c == '(' || c == '[' || c == '{')
            ++depth;
        else if (c == ')' || c == ']' || c == '}')
            --depth;
        else if (c == ',' && depth == 0)
        {
            pieces.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.emplace_back(s.substr(start));
    return pieces;
}

// True for a bare identifier without surrounding white space: "cev_lit0" passes, "v[0]" and "u+v"
// do not.
bool isPlainName(std::string_view s)
{
    if (s.empty() || !(isLetter(s.front()) || s.front() == '_')) return false;
    return std::all_of(s.begin(), s.end(), isWordChar);
}

// Position of the closing character that brings the depth from 1 to 0, scanning from `from`.
std::size_t matching(std::string_view s, std::size_t from, char open, char close)
{
    int depth = 1;
    for (std::size_t k = from; k < s.size(); ++k)
    {
        if (s[k] == open)
            ++depth;
        else if (s[k] == close && --depth == 0)
            return k;
    }
    return std::string_view::npos;
}

} // namespace

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Drops white space and lowers ASCII letters, so "Heat Flux" and "heatflux" give the same key and
// count as one reference.
std::string referenceKey(std::string_view name)
{
    std::string key;
    key.reserve(name.size());
    for (char c : name)
        if (!isWhiteSpace(c)) key.push_back(toLower(c));
    return key;
}

// The scan and the callback append to the same string, which keeps copied characters and variable
// names in their original order.
std::string rewriteReferences(std::string const& text,
                              std::function<std::string(std::string const&, std::string const&)> const& variableFor)
{
    std::string out;
    out.reserve(text.size());
    std::unordered_map<std::string, std::string> given;
    scanReferences(
        text,
        [&](std::string const& name) {
            auto key = referenceKey(name);
            auto found = given.find(key);
            // `variableFor` runs once per key, with the spelling met first; later spellings of
            // that key reuse its variable. If it throws, the rewrite is abandoned and the
            // exception reaches the caller.
            if (found == given.end()) found = given.emplace(key, variableFor(name, key)).first;
            out += found->second;
        },
        &out);
    return out;
}

// Names come back in order of first appearance and in their first spelling, one per key.
std::vector<std::string> listReferences(std::string const& text)
{
    std::vector<std::string> names;
    std::vector<std::string> keys;
    scanReferences(
        text,
        [&](std::string const& name) {
            auto key = referenceKey(name);
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
            keys.push_back(std::move(key));
            names.push_back(name);
        },
        nullptr);
    return names;
}

std::string rewriteComponentAccessors(std::string const& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t const n = text.size();
    for (std::size_t j = 0; j < n; ++j)
    {
        char c = text[j];
        if (c == '.' && j >= 1 && j + 1 < n)
        {
            char before = text[j - 1];
            char letter = toLower(text[j + 1]);
            // The character before the dot must be able to end an operand, and the letter must
            // stand alone: "v.x" becomes "v[0]" and "(a+b).Z" becomes "(a+b)[2]", but "v.xy" is
            // left as it is.
            bool operand = isWordChar(before) || before == ')' || before == ']';
            bool component = letter == 'x' || letter == 'y' || letter == 'z';
            bool alone = j + 2 == n || !isWordChar(text[j + 2]);
            if (operand && component && alone)
            {
                out += letter == 'x' ? "[0]" : letter == 'y' ? "[1]" : "[2]";
                // Skips the component letter, which the index has replaced.
                ++j;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

// Flattens a vector expression into statements. For "cross([1,0,0], v)" the literal becomes
// cev_lit0, leaving "cross(cev_lit0, v)"; the call then becomes cev_cross1, and the last line
// assigns that to cev_result. One counter numbers every temporary, so their names never repeat
// within a program.
std::string makeVectorProgram(std::string const& text)
{
    std::string w = text;
    std::vector<std::string> declarations;
    int counter = 0;
    auto temporary = [&](std::string_view tag) { return std::format("cev_{}{}", tag, counter++); };

    // Each replacement restarts from the literals: innermost first, literals before cross calls.
    for (;;)
    {
        bool replaced = false;
        for (std::size_t i = 0; i < w.size() && !replaced; ++i)
        {
            if (w[i] != '[' || !isLiteralBracket(w, i)) continue;
            auto close = matching(w, i + 1, '[', ']');
            if (close == std::string::npos) throw std::runtime_error("Unmatched '[' in vector expression: " + w);
            auto inner = w.substr(i + 1, close - i - 1);
            // An outer literal waits for a later pass, so the declarations of the inner ones come
            // before the declaration that uses them.
            if (containsLiteralBracket(inner)) continue;
            auto pieces = topLevelPieces(inner);
            if (pieces.size() != 3)
                throw std::runtime_error("Vector literal must have exactly 3 components: [" + inner + "]");
            auto name = temporary("lit");
            declarations.push_back(std::format("var {}[3] := {{{}, {}, {}}};", name, pieces[0], pieces[1], pieces[2]));
            // The text changes length here, so positions found earlier no longer hold; `replaced`
            // ends this loop and the search starts over.
            w.replace(i, close - i + 1, name);
            replaced = true;
        }
        if (replaced) continue;

        for (std::size_t p = 0; p < w.size() && !replaced; ++p)
        {
            if (!isCrossCall(w, p)) continue;
            // The offset 6 is the length of "cross(", so the search begins at the first argument.
            auto close = matching(w, p + 6, '(', ')');
            if (close == std::string::npos) throw std::runtime_error("Unmatched '(' in cross() call");
            auto inner = w.substr(p + 6, close - p - 6);
            if (containsCrossCall(inner) || containsLiteralBracket(inner)) continue;
            auto pieces = topLevelPieces(inner);
            if (pieces.size() != 2) throw std::runtime_error("cross() requires exactly 2 arguments, got: " + inner);
            // The product below indexes its operands by name. Pasting "u+v" in directly would give
            // "u+v[1]", which indexes v alone, so anything but a plain name is first stored in a
            // temporary.
            auto operand = [&](std::string const& piece) {
                auto a = trimmed(piece);
                if (isPlainName(a)) return a;
                auto name = temporary("cv");
                declarations.push_back(std::format("var {}[3] := {};", name, a));
                return name;
            };
            // Operands are handled before the product is declared, because their temporaries must
            // be declared ahead of the statement that reads them.
            auto a = operand(pieces[0]);
            auto b = operand(pieces[1]);
            auto r = temporary("cross");
            declarations.push_back(std::format("var {0}[3] := {{0,0,0}}; "
                                               "{0}[0] := {1}[1]*{2}[2] - {1}[2]*{2}[1]; "
                                               "{0}[1] := {1}[2]*{2}[0] - {1}[0]*{2}[2]; "
                                               "{0}[2] := {1}[0]*{2}[1] - {1}[1]*{2}[0];",
                                               r, a, b));
            w.replace(p, close - p + 1, r);
            replaced = true;
        }
        if (!replaced) break;
    }

    std::string program;
    for (auto const& declaration : declarations) program += declaration + "\n";
    // The vector leaves the program through cev_result, which is assigned but not declared here,
    // so the compiler must already know it. The closing 0 makes the program's own value a scalar.
    program += "cev_result := (" + w + "); 0;";
    return program;
}

std::string formatErrorReport(std::vector<ErrorRecord> const& errors, std::string const& text, std::string_view what)
{
    std::string report = std::format("{}.\nexprtk errors: {}\n", what, errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i)
    {
        auto const& error = errors[i];
        std::size_t const p = error.position;
        // A position equal to the size is still accepted and points just past the last character.
        if (p > text.size())
        {
            // No place in the text to point at: say so rather than cut a context out of range.
            report += std::format("  [{}] line n/a, col n/a, pos n/a: {}\n", i, error.diagnostic);
            report += std::format("      token: '{}'\n", error.token);
            continue;
        }
        auto head = std::string_view(text).substr(0, p);
        auto line = 1 + std::count(head.begin(), head.end(), '\n');
        auto lastBreak = head.rfind('\n');
        auto column = 1 + (lastBreak == std::string_view::npos ? p : p - lastBreak - 1);
        // At most 60 characters are shown on each side: position 100 starts the context at 40 and
        // indents the caret by 60.
        std::size_t const s = p > 60 ? p - 60 : 0;
        std::size_t const e = std::min(p + 60, text.size());
        report += std::format("  [{}] line {}, col {}, pos {}: {}\n", i, line, column, p, error.diagnostic);
        report += std::format("      token: '{}'\n", error.token);
        report += "      context:\n";
        report += text.substr(s, e - s) + "\n";
        report += std::string(p - s, ' ') + "^\n";
    }
    report += "---- expression ----\n" + text + "\n";
    return report;
}

namespace {

// The first bracket of `text` left without its partner, outside quoted strings: an opening one
// never closed, or a closing one that closes nothing or the wrong kind.
std::optional<CompileFault> unbalancedBracket(std::string const& text)
{
    // Positions of the brackets still open, innermost last; a closing bracket must match the last
    // one.
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char const c = text[i];
        if (c == '\'')
        {
            // A backslash hides the next character, so an escaped quote does not end the string. A
            // string left open runs to the end of the text, and brackets in it are not counted.
            for (++i; i < text.size() && text[i] != '\''; ++i)
                if (text[i] == '\\') ++i;
            continue;
        }
        if (c == '(' || c == '[' || c == '{')
            open.push_back(i);
        else if (c == ')' || c == ']' || c == '}')
        {
            if (open.empty())
                return CompileFault{std::format("unbalanced bracket: this '{}' closes no bracket", c), i};
            char const opener = text[open.back()];
            char const partner = opener == '(' ? ')' : opener == '[' ? ']' : '}';
            if (c != partner)
                return CompileFault{std::format("unbalanced bracket: this '{}' closes the '{}' opened before it, "
                                                "which '{}' closes",
                                                c, opener, partner),
                                    i};
            open.pop_back();
        }
    }
    if (open.empty()) return std::nullopt;
    // Of several brackets left open, the one opened last is named: for "(a[1" that is the '[' at
    // position 2.
    return CompileFault{std::format("unbalanced bracket: this '{}' is never closed", text[open.back()]), open.back()};
}

// Where `token` stands in `text`: a name as a whole word (after a digit too, as in "300K"),
// anything else as it is written; the first such place.
std::optional<std::size_t> findToken(std::string const& text, std::string const& token)
{
    if (token.empty()) return std::nullopt;
    bool const name = isPlainName(token);
    for (auto p = text.find(token); p != std::string::npos; p = text.find(token, p + 1))
    {
        if (!name) return p;
        // Letters and underscores before the name rule a place out, digits do not. In "cosT + T"
        // the name "T" is therefore found at position 7, while in "300K" the "K" is found at 3.
        bool const before = p > 0 && (isLetter(text[p - 1]) || text[p - 1] == '_');
        bool const after = p + token.size() < text.size() && isWordChar(text[p + token.size()]);
        if (!before && !after) return p;
    }
    return std::nullopt;
}

// The diagnostic without the compiler's code ("ERR234 - ").
std::string plainDiagnostic(std::string const& diagnostic)
{
    if (diagnostic.starts_with("ERR"))
        if (auto const dash = diagnostic.find(" - "); dash != std::string::npos) return diagnostic.substr(dash + 3);
    return diagnostic;
}

// The text between the first pair of single quotes after `from` in `diagnostic`.
std::string quotedInDiagnostic(std::string const& diagnostic, std::size_t from = 0)
{
    auto const open = diagnostic.find('\'', from);
    // A missing quote gives an empty string, and so does a `from` of npos, which callers may pass
    // straight from a failed search.
    if (open == std::string::npos) return {};
    auto const close = diagnostic.find('\'', open + 1);
    return close == std::string::npos ? std::string() : diagnostic.substr(open + 1, close - open - 1);
}

} // namespace

// Picks one reason to show. The written text is checked for emptiness and brackets before the
// compiler's errors are consulted, and of those only the first is used. `known` is the list of
// names quoted when a name is unknown.
CompileFault describeCompileFault(std::vector<ErrorRecord> const& errors, std::string const& compiled,
                                  std::string const& written, std::string_view known)
{
    if (std::all_of(written.begin(), written.end(), isWhiteSpace)) return {"the expression is empty", std::nullopt};
    if (auto bracket = unbalancedBracket(written)) return *bracket;
    if (errors.empty()) return {"the compiler gave no reason", std::nullopt};
    auto const& error = errors.front();
    std::string const diagnostic = plainDiagnostic(error.diagnostic);
    // The compiler's position holds for the text as written only when nothing was rewritten.
    auto place = [&](std::string const& token) -> std::optional<std::size_t> {
        if (compiled == written && error.position < written.size()) return error.position;
        return findToken(written, token);
    };
    if (diagnostic.starts_with("Undefined symbol"))
    {
        std::string const symbol = quotedInDiagnostic(diagnostic);
        auto const at = findToken(written, symbol);
        if (at && *at > 0 && (isDigit(written[*at - 1]) || written[*at - 1] == '.'))
        {
            // Walks back over the number so that the whole of it is shown: for "2.5mm" with the
            // symbol "mm" the fault quotes "2.5mm" and points at its first digit.
            std::size_t start = *at;
            while (start > 0 && (isDigit(written[start - 1]) || written[start - 1] == '.')) --start;
            std::size_t end = *at + symbol.size();
            return {std::format("a number followed by letters ('{}'): write the number alone, without a unit",
                                written.substr(start, end - start)),
                    start};
        }
        // A parenthesis behind the symbol, white space aside, makes it a function: "foo (2)"
        // reports an unknown function. A symbol that was not found in the text skips this test and
        // is reported as a name without a position.
        std::size_t next = at ? *at + symbol.size() : written.size();
        while (next < written.size() && isWhiteSpace(written[next])) ++next;
        if (next < written.size() && written[next] == '(')
            return {std::format("unknown function '{}'", symbol), at};
        return {std::format("unknown name '{}'; the names it knows are {}", symbol, known), at};
    }
    if (diagnostic.starts_with("Invalid token sequence"))
    {
        std::string const first = quotedInDiagnostic(diagnostic);
        auto const second = quotedInDiagnostic(diagnostic, diagnostic.find(" and "));
        auto const at = place(error.token);
        return {std::format("a stray operator: '{}' followed by '{}'", first, second), at};
    }
    if (diagnostic.starts_with("Premature end of expression"))
        return {"the expression ends where a value is still missing", written.size()};
    if (diagnostic.starts_with("Empty expression")) return {"the expression is empty", std::nullopt};
    return {diagnostic, place(error.token)};
}

std::string describeFault(CompileFault const& fault, std::string const& written)
{
    if (!fault.position) return fault.reason;
    std::size_t const p = std::min(*fault.position, written.size());
    // Searching from p - 1 assigns a position on a line break to the line it ends. At p == 0 the
    // subtraction would wrap around and search the whole text, hence the separate case.
    auto const lineBreak = p == 0 ? std::string::npos : written.rfind('\n', p - 1);
    std::size_t const begin = lineBreak == std::string::npos ? 0 : lineBreak + 1;
    auto lineEnd = written.find('\n', begin);
    if (lineEnd == std::string::npos) lineEnd = written.size();
    std::size_t const column = p - begin + 1;
    auto const line = 1 + std::count(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(begin), '\n');
    // The line number is given only when the written text has more than one line.
    std::string const where = written.find('\n') == std::string::npos
                                  ? std::format("column {}", column)
                                  : std::format("line {}, column {}", line, column);
    std::string const shown = std::format("{}:\n  {}\n  {}^", where, written.substr(begin, lineEnd - begin),
                                          std::string(column - 1, ' '));
    if (fault.reason.empty()) return "At " + shown;
    return fault.reason + ", at " + shown;
}

} // namespace vornel::expression_text
