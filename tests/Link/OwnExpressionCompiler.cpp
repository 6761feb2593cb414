// A program that uses the expression compiler itself, configured otherwise than the library
// (string support off, the enhanced node set on), and evaluates expressions through the
// library too. Its instantiations of the compiler's templates carry the same names as the
// library's; the library must keep using its own.
#define exprtk_disable_string_capabilities
#include <exprtk.hpp>

#include "Base/Coefficients/ExpressionProgram.hpp"

#include <cmath>
#include <cstdio>

int main()
{
    double x = 0.5;
    exprtk::symbol_table<double> symbols;
    symbols.add_variable("x", x);
    exprtk::expression<double> own;
    own.register_symbol_table(symbols);
    exprtk::parser<double> parser;
    if (!parser.compile("2 * x + 1", own))
    {
        std::puts("the program's own expression did not compile");
        return 1;
    }

    vornel::ExpressionProgram program;
    double y = 0.25;
    program.addVariable("y", y);
    program.compile("var s := 'abcd'; s[] + 4 * y + sin(0)", "test expression");
    double const library = program.value();
    double const mine = own.value();
    if (std::abs(library - 5.0) > 1e-15 || std::abs(mine - 2.0) > 1e-15)
    {
        std::printf("wrong values: library %g (expected 5), program %g (expected 2)\n", library, mine);
        return 1;
    }
    std::puts("both expression compilers evaluate correctly");
    return 0;
}
