// Per-point cost of a text-expression coefficient against the plain library's function
// coefficient and against a coefficient written by hand on the expression compiler, for
// the same formula at every quadrature point of a hexahedral mesh. The hand-written one
// uses the compiler configured as the library's own, so the ratio is the wrapper's cost.
#define exprtk_disable_enhanced_features
#define exprtk_disable_rtl_io
#define exprtk_disable_rtl_io_file
#include <exprtk.hpp>

#include "BenchSupport.hpp"

#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"

#include <mfem.hpp>

#include <memory>

using namespace vornel;

namespace {

double sweep(mfem::Coefficient const& coefficient, mfem::Mesh& mesh, int order)
{
    // The library's evaluation entry point is not const; engines are shared read-only.
    auto& c = const_cast<mfem::Coefficient&>(coefficient);
    double sum = 0.0;
    mfem::IsoparametricTransformation T;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementTransformation(e, &T);
        mfem::IntegrationRule const& rule = mfem::IntRules.Get(mesh.GetElementGeometry(e), order);
        for (int i = 0; i < rule.GetNPoints(); ++i)
        {
            T.SetIntPoint(&rule.IntPoint(i));
            sum += c.Eval(T, rule.IntPoint(i));
        }
    }
    return sum;
}

class HandWrittenExpression : public mfem::Coefficient
{
  public:
    explicit HandWrittenExpression(std::string const& text)
    {
        symbols_.add_vector("p", position_, 3);
        expression_.register_symbol_table(symbols_);
        exprtk::parser<double> parser;
        if (!parser.compile(text, expression_)) throw std::runtime_error("coefficients: cannot compile " + text);
    }

    double Eval(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        mfem::Vector x(position_, 3);
        T.Transform(ip, x);
        return expression_.value();
    }

  private:
    double position_[3] = {};
    exprtk::symbol_table<double> symbols_;
    exprtk::expression<double> expression_;
};

} // namespace

int main(int argc, char** argv)
{
    bench::Session session(argc, argv);
    int const n = 12;
    int const order = 6;
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    int const points = mesh.GetNE() * mfem::IntRules.Get(mfem::Geometry::CUBE, order).GetNPoints();
    session.problem(std::format("{}^3 hexahedra, {} quadrature points per sweep, \"{{Position}}.x * {{Position}}.y + 2\"",
                                n, points));

    mfem::FunctionCoefficient plain([](mfem::Vector const& x) { return x(0) * x(1) + 2.0; });
    auto manager = std::make_shared<CoefficientFunctionManager>();
    auto expression = CffExpressionScalar("{Position}.x * {Position}.y + 2").makeEngine(manager.get());

    HandWrittenExpression handWritten("p[0] * p[1] + 2");

    double checksum[3] = {};
    // The three sweeps take turns, so that a burst of load on the shared machine hits all
    // of them alike instead of one whole series.
    double plainSeconds = std::numeric_limits<double>::infinity();
    double expressionSeconds = plainSeconds;
    double handSeconds = plainSeconds;
    for (int round = 0; round < 9; ++round)
    {
        plainSeconds = std::min(plainSeconds, bench::bestSeconds(1, [&] { checksum[0] = sweep(plain, mesh, order); }));
        expressionSeconds =
            std::min(expressionSeconds, bench::bestSeconds(1, [&] { checksum[1] = sweep(*expression, mesh, order); }));
        handSeconds = std::min(handSeconds, bench::bestSeconds(1, [&] { checksum[2] = sweep(handWritten, mesh, order); }));
    }
    for (int k : {1, 2})
        if (std::abs(checksum[0] - checksum[k]) > 1e-9 * std::abs(checksum[0]))
        {
            std::fprintf(stderr, "coefficients: the coefficients disagree (%.17g against %.17g)\n", checksum[0],
                         checksum[k]);
            return 1;
        }
    session.figure("function_coefficient_per_point", 1e9 * plainSeconds / points, "ns");
    session.figure("hand_written_expression_per_point", 1e9 * handSeconds / points, "ns");
    session.figure("expression_coefficient_per_point", 1e9 * expressionSeconds / points, "ns");
    session.figure("expression_over_function_coefficient", expressionSeconds / plainSeconds, "ratio");
    session.figure("expression_over_hand_written_expression", expressionSeconds / handSeconds, "ratio");
    return 0;
}
