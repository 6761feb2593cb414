/*
 * Checks the way from an expression as a user writes it to a program that exprtk runs. Names in
 * braces become cev_v names, accessors such as .x become indices, and vector literals and cross
 * calls become helper variables declared ahead of the final assignment to cev_result. An
 * ExpressionProgram then gets its names, compiles the text and gives values. A failure is told
 * twice, as a full report of the compiler's errors and as one reason with its place. Rewritten
 * texts are compared whole, so even a changed blank fails a test.
 */
#include "Base/Coefficients/ExpressionProgram.hpp"
#include "Base/Coefficients/ExpressionText.hpp"
#include "TestUtils.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace vornel;
using namespace vornel::expression_text;

namespace {

// Runs both rewriting steps in the order they build on each other: once {Position}.x has become
// cev_v0.x, the accessor step turns it into cev_v0[0]. The counter goes up with each call of the
// callback, so equal numbers in a result show that a repeated reference did not ask for a new
// name.
std::string references(std::string const& text)
{
    int counter = 0;
    return rewriteComponentAccessors(
        rewriteReferences(text, [&](std::string const&, std::string const&) { return "cev_v" + std::to_string(counter++); }));
}

} // namespace

TEST(ExpressionText, ReferencesAndAccessors)
{
    struct Case
    {
        std::string in, out;
    };
    // References match without regard to case or white space, so four spellings of CellVolume
    // share cev_v0. An accessor needs something before the dot and no further name character after
    // its letter: a.xy, a.x1 and .x stay as they are, while even 2.y becomes 2[1].
    std::vector<Case> const cases = {
        {"sin(2 * pi * {Time})", "sin(2 * pi * cev_v0)"},
        {"{Position}.X^2 + {Position}.Y^2 + {position}.z^2", "cev_v0[0]^2 + cev_v0[1]^2 + cev_v0[2]^2"},
        {"{Time} * {Position}.x", "cev_v0 * cev_v1[0]"},
        {"{ Cell Volume } + {cellvolume} + {CellVolume} + {CELL  vol ume}", "cev_v0 + cev_v0 + cev_v0 + cev_v0"},
        {"{{Time}}", "{cev_v0}"},
        {"{} + { } + {1, 2, 3} + {a+b} + {x", "{} + { } + {1, 2, 3} + {a+b} + {x"},
        // A name holds letters, digits, underscores and white space only: "{B-Real}" is no reference.
        {"{B-Real} + {_a\tb} + {x-1} + {x - y} + {-x}", "{B-Real} + cev_v0 + {x-1} + {x - y} + {-x}"},
        {"v.x + (a+b).Z + 2.y + w].y", "v[0] + (a+b)[2] + 2[1] + w][1]"},
        {"1.5 + a.xy + a.x1 + a.x_ + .x + a.", "1.5 + a.xy + a.x1 + a.x_ + .x + a."},
        {"plain text", "plain text"},
    };
    for (auto const& c : cases) EXPECT_EQ(references(c.in), c.out) << c.in;

    // Each reference is listed once, in the order and spelling of its first appearance: { b }
    // repeats B, and {1,2} is no reference.
    EXPECT_EQ(listReferences("{B} + {A} * { b } + {1,2}"), (std::vector<std::string>{"B", "A"}));
}

TEST(ExpressionText, VectorPrograms)
{
    // The cross product written out by component, with helper number 0. For (1,0,0) and (0,1,0)
    // its last line gives 1*1 - 0*0 = 1. The nested case below starts with the same text.
    std::string const cross01 = "var cev_cross0[3] := {0,0,0}; cev_cross0[0] := cev_v0[1]*cev_v1[2] - cev_v0[2]*cev_v1[1]; "
                                "cev_cross0[1] := cev_v0[2]*cev_v1[0] - cev_v0[0]*cev_v1[2]; "
                                "cev_cross0[2] := cev_v0[0]*cev_v1[1] - cev_v0[1]*cev_v1[0];";
    struct Case
    {
        std::string in, out;
    };
    // One counter numbers all helpers: two literals take 0 and 1, and the cross product using them
    // takes 2. Helpers are declared before their use, so an inner cross comes first. An operand
    // that is not a plain name is first stored in a cev_cv vector, since the expansion must index
    // it. A bracket after a name or a closing parenthesis, even past a blank, is an index and not
    // a literal. Only the exact name cross, with its parenthesis directly behind it, is expanded.
    std::vector<Case> const cases = {
        {"[1, 2, 3]", "var cev_lit0[3] := {1,  2,  3};\ncev_result := (cev_lit0); 0;"},
        {"cev_v0 + [1, 1, 1]", "var cev_lit0[3] := {1,  1,  1};\ncev_result := (cev_v0 + cev_lit0); 0;"},
        {"cross(cev_v0, cev_v1)", cross01 + "\ncev_result := (cev_cross0); 0;"},
        {"cross([1,0,0], [0,1,0])",
         "var cev_lit0[3] := {1, 0, 0};\nvar cev_lit1[3] := {0, 1, 0};\n"
         "var cev_cross2[3] := {0,0,0}; cev_cross2[0] := cev_lit0[1]*cev_lit1[2] - cev_lit0[2]*cev_lit1[1]; "
         "cev_cross2[1] := cev_lit0[2]*cev_lit1[0] - cev_lit0[0]*cev_lit1[2]; "
         "cev_cross2[2] := cev_lit0[0]*cev_lit1[1] - cev_lit0[1]*cev_lit1[0];\ncev_result := (cev_cross2); 0;"},
        {"cross(cev_v0 + cev_v1, cev_v2)",
         "var cev_cv0[3] := cev_v0 + cev_v1;\n"
         "var cev_cross1[3] := {0,0,0}; cev_cross1[0] := cev_cv0[1]*cev_v2[2] - cev_cv0[2]*cev_v2[1]; "
         "cev_cross1[1] := cev_cv0[2]*cev_v2[0] - cev_cv0[0]*cev_v2[2]; "
         "cev_cross1[2] := cev_cv0[0]*cev_v2[1] - cev_cv0[1]*cev_v2[0];\ncev_result := (cev_cross1); 0;"},
        {"cross(cross(cev_v0, cev_v1), cev_v2)",
         cross01 + "\n" +
             "var cev_cross1[3] := {0,0,0}; cev_cross1[0] := cev_cross0[1]*cev_v2[2] - cev_cross0[2]*cev_v2[1]; "
             "cev_cross1[1] := cev_cross0[2]*cev_v2[0] - cev_cross0[0]*cev_v2[2]; "
             "cev_cross1[2] := cev_cross0[0]*cev_v2[1] - cev_cross0[1]*cev_v2[0];\ncev_result := (cev_cross1); 0;"},
        {"cev_v0[0] + (a+b)[1] + v [2] + Cross(a, b) + cross (a, b) + mycross(a, b)",
         "cev_result := (cev_v0[0] + (a+b)[1] + v [2] + Cross(a, b) + cross (a, b) + mycross(a, b)); 0;"},
        {"", "cev_result := (); 0;"},
    };
    for (auto const& c : cases) EXPECT_EQ(makeVectorProgram(c.in), c.out) << c.in;

    EXPECT_THROW_MSG(makeVectorProgram("[1, 2]"), std::runtime_error, "Vector literal must have exactly 3 components: [1, 2]");
    // The inner literal is the one reported, though the outer one has the right number of
    // components.
    EXPECT_THROW_MSG(makeVectorProgram("[1, [2, 3], 4]"), std::runtime_error,
                     "Vector literal must have exactly 3 components: [2, 3]");
    EXPECT_THROW_MSG(makeVectorProgram("2*[1,2,3"), std::runtime_error, "Unmatched '[' in vector expression: 2*[1,2,3");
    EXPECT_THROW_MSG(makeVectorProgram("cross(a, b"), std::runtime_error, "Unmatched '(' in cross() call");
    EXPECT_THROW_MSG(makeVectorProgram("cross("), std::runtime_error, "Unmatched '(' in cross() call");
    EXPECT_THROW_MSG(makeVectorProgram("cross(a, b, c)"), std::runtime_error,
                     "cross() requires exactly 2 arguments, got: a, b, c");
}

TEST(ExpressionText, ErrorReportPlacesTheCaret)
{
    std::string const shortText = "abc + def";
    // Positions count from 0 and columns from 1, so position 4 is column 5 and the caret stands
    // behind four blanks.
    EXPECT_EQ(formatErrorReport({{4, "+", "ERR - bad"}}, shortText, "Failed"),
              "Failed.\nexprtk errors: 1\n"
              "  [0] line 1, col 5, pos 4: ERR - bad\n"
              "      token: '+'\n"
              "      context:\n"
              "abc + def\n"
              "    ^\n"
              "---- expression ----\nabc + def\n");

    std::string longText;
    for (int i = 0; i < 200; ++i) longText.push_back(static_cast<char>('a' + i % 26));
    // A long text is cut to a window that starts 60 characters before the error: 130 - 60 = 70,
    // with 120 characters shown and the caret behind 60 blanks.
    auto report = formatErrorReport({{130, "t", "d"}}, longText, "W");
    EXPECT_NE(report.find("  [0] line 1, col 131, pos 130: d\n"), std::string::npos);
    EXPECT_NE(report.find("      context:\n" + longText.substr(70, 120) + "\n" + std::string(60, ' ') + "^\n"),
              std::string::npos);

    EXPECT_NE(formatErrorReport({{8, "x", "d"}}, "ab\ncd\nxyz+1", "W").find("line 3, col 3, pos 8"), std::string::npos);
    EXPECT_NE(formatErrorReport({{7, "x", "d"}}, "abcd\nxyz+1", "W").find("line 2, col 3, pos 7"), std::string::npos);
    EXPECT_NE(formatErrorReport({{8, "x", "d"}}, "abcd\nxyz+1", "W").find("line 2, col 4, pos 8"), std::string::npos);

    // An error without a position is still reported, without reading outside the text.
    EXPECT_EQ(formatErrorReport({{std::numeric_limits<std::size_t>::max(), "", "ERR - empty"}, {0, "a", "second"}}, "a", "W"),
              "W.\nexprtk errors: 2\n"
              "  [0] line n/a, col n/a, pos n/a: ERR - empty\n"
              "      token: ''\n"
              "  [1] line 1, col 1, pos 0: second\n"
              "      token: 'a'\n"
              "      context:\na\n^\n"
              "---- expression ----\na\n");
}

TEST(ExpressionProgram, CompilesAndReportsFailures)
{
    double x = 0.5;
    std::array<double, 3> v{1, 2, 3};
    ExpressionProgram program;
    // Variables and vectors are bound to the caller's memory, not copied, so x and v are declared
    // before the program and outlive it. Names are added before compile, which refuses those it
    // does not know.
    program.addVariable("cev_v0", x);
    program.addVector("cev_v1", v.data(), 3);
    program.addConstant("pi", 3.141592653589793);
    program.compile("sin(pi * cev_v0) + cev_v1[2]", "Failed to compile scalar expression");
    EXPECT_DOUBLE_EQ(program.value(), 4.0);
    // Changing x is enough for a new value, without compiling again: sin(pi * 0.5) + 3 = 4 becomes
    // sin(0) + 3 = 3.
    x = 0.0;
    EXPECT_DOUBLE_EQ(program.value(), 3.0);

    try
    {
        ExpressionProgram bad;
        bad.compile("x + 1", "Failed to compile scalar expression");
        // Reached only if compile did not throw; without it a missing error would pass unnoticed.
        ADD_FAILURE() << "no error";
    }
    catch (std::runtime_error const& e)
    {
        std::string m = e.what();
        // The compiler's report as it stands: what failed, then each error with its place.
        EXPECT_TRUE(m.starts_with("Failed to compile scalar expression.\nexprtk errors: 1\n  [0] line 1, col 1, pos 0: "))
            << m;
        EXPECT_NE(m.find("      context:\nx + 1\n^\n---- expression ----\nx + 1\n"), std::string::npos) << m;
    }

    // An empty text has no position to point at and is still reported.
    try
    {
        ExpressionProgram empty;
        empty.compile("", "Failed");
        ADD_FAILURE() << "no error";
    }
    catch (std::runtime_error const& e)
    {
        std::string m = e.what();
        EXPECT_TRUE(m.starts_with("Failed.\nexprtk errors: ")) << m;
        // The empty text still gets its own line break, hence two at the end.
        EXPECT_TRUE(m.ends_with("---- expression ----\n\n")) << m;
    }
}

// What the compiler refuses, said in words and pointed at in the text as written: (the text
// compiled, the text written, the reason and the place shown).
TEST(ExpressionProgram, CompileFaultsSayWhyAndWhere)
{
    // An empty `written` means that the compiled text is also what the user wrote, and the place
    // is then shown in it.
    struct Case
    {
        std::string compiled;
        std::string written;
        std::string fault;
    };
    // pi is listed because it is added as a constant below. cev_v0 is added too but is not listed:
    // it is a name made by the rewriting, which the user knows as a reference in braces.
    std::string const known = "pi, and the functions written in braces, such as {Position} and {Time}";
    // The shown line is indented by two, so the caret follows column + 1 blanks: column 5 has six.
    // A value missing at the end is placed one past the text, so "2 *" gives column 4. The line
    // number appears only where the text has several lines, and then only the faulty line is
    // shown. In the rewritten case t is at column 17 of the compiled text but is reported at 20,
    // its column in the written one.
    std::vector<Case> const cases{
        {"2 * (", "", "unbalanced bracket: this '(' is never closed, at column 5:\n  2 * (\n      ^"},
        {"(1 + 2))", "", "unbalanced bracket: this ')' closes no bracket, at column 8:\n  (1 + 2))\n         ^"},
        {"(1 + 2]", "",
         "unbalanced bracket: this ']' closes the '(' opened before it, which ')' closes, at column 7:\n  (1 + 2]\n"
         "        ^"},
        {"", "", "the expression is empty"},
        {" \t", "", "the expression is empty"},
        {"foo(2) * 1e5", "", "unknown function 'foo', at column 1:\n  foo(2) * 1e5\n  ^"},
        {"300K", "",
         "a number followed by letters ('300K'): write the number alone, without a unit, at column 1:\n  300K\n  ^"},
        {"2 * 1.5mm", "",
         "a number followed by letters ('1.5mm'): write the number alone, without a unit, at column 5:\n"
         "  2 * 1.5mm\n      ^"},
        {"1 +* 2", "", "a stray operator: '+' followed by '*', at column 3:\n  1 +* 2\n    ^"},
        {"2 *", "", "the expression ends where a value is still missing, at column 4:\n  2 *\n     ^"},
        {"x + 1", "", "unknown name 'x'; the names it knows are " + known + ", at column 1:\n  x + 1\n  ^"},
        // A rewritten text is pointed at where the user wrote the token, on its own line.
        {"cev_v0[0] + sin(t)", "{Position}.x + sin(t)",
         "unknown name 't'; the names it knows are " + known + ", at column 20:\n  {Position}.x + sin(t)\n"
         "                     ^"},
        {"1 +\n2 + y", "", "unknown name 'y'; the names it knows are " + known + ", at line 2, column 5:\n  2 + y\n      ^"},
    };
    for (auto const& c : cases)
    {
        ExpressionProgram program;
        program.addConstant("pi", 3.141592653589793);
        double v[3] = {0, 0, 0};
        // Without this name the rewritten case would fail at cev_v0 and never get to the unknown
        // t.
        program.addVector("cev_v0", v, 3);
        try
        {
            program.compile(c.compiled, "Failed", c.written);
            ADD_FAILURE() << c.compiled << ": no error";
        }
        catch (ExpressionCompileError const& e)
        {
            // fault() holds just the reason and place in words, while what() holds the whole
            // report, so the two are checked apart.
            EXPECT_EQ(e.fault(), c.fault) << c.compiled;
            EXPECT_TRUE(std::string(e.what()).starts_with("Failed.\nexprtk errors: ")) << e.what();
        }
    }
}
