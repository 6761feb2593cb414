/*
 * Takes formula texts with names in braces through their whole life: binding the names to
 * functions in a registry, generating and compiling a program, and evaluating it at mesh points.
 * resolveBraces is tested alone for its text and bindings. makeEngine is handed a registry, while
 * getEngine looks names up in that of a living Simulation. Texts that refer to a point need a
 * transformation already set to a cell and point, which position does. Later tests cover endless
 * loops, reference cycles, a second thread, a registry that is gone, and saved records.
 */
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Base/Coefficients/ExpressionText.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/FixedVector.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <numbers>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

using namespace vornel;

namespace {

constexpr double pi = std::numbers::pi;

// A matrix function: registered, but never a reference target.
class TestMatrix final : public CffMatrixVariableTrait
{
  public:
    std::string_view getName() const override { return "M"; }
    CffEnginePtr<CffEngineValueType::Matrix> getEngine() const override
    {
        return std::make_shared<mfem::MatrixConstantCoefficient>(mfem::DenseMatrix(3));
    }
};

// A vector function whose engine answers in storage of its own, larger than asked for:
// x + (1, 2, 3) and a fourth component.
class GrowingVector final : public CffVectorVariableTrait
{
  public:
    class Engine final : public VectorEngine<Engine>
    {
      public:
        Engine() : VectorEngine<Engine>(3) {}
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            mfem::Vector x(3);
            T.Transform(ip, x);
            // Growing a vector past its capacity makes mfem allocate new storage. A caller that
            // passed a view of its own three numbers must therefore read the result from V, not
            // from that buffer.
            V.SetSize(4);
            // The offsets differ by component, so reading the wrong one shows: at (0.5, 0, 0) the
            // value is (1.5, 2, 3).
            for (int k = 0; k < 3; ++k) V[k] = x[k] + k + 1;
            V[3] = -1.0;
        }
    };

    std::string_view getName() const override { return "G"; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override { return std::make_shared<Engine>(); }
};

std::shared_ptr<CffScalarVariableTrait> scalar(std::string const& text)
{
    return std::make_shared<CffExpressionScalar>(text);
}
std::shared_ptr<CffVectorVariableTrait> vector(std::string const& text)
{
    return std::make_shared<CffExpressionVector>(text);
}

// Eval is not const in mfem, so these two helpers cast the const away from engines that are held
// as const.
double eval(mfem::Coefficient const& c, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    return const_cast<mfem::Coefficient&>(c).Eval(T, ip);
}
mfem::Vector eval(mfem::VectorCoefficient const& c, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    mfem::Vector v;
    const_cast<mfem::VectorCoefficient&>(c).Eval(v, T, ip);
    return v;
}

// A small mesh of the unit cube with points drawn at random inside its cells.
class ExpressionFixture : public ::testing::Test
{
  protected:
    ExpressionFixture() : mesh(mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0))
    {
        // Each test gets a fresh registry. Position and Cell Volume are found in it without being
        // registered here; Time is not, and tests that want it add it.
        manager = std::make_shared<CoefficientFunctionManager>();
    }

    // The tests tell the private instance from the shared one by the thread: this one must
    // have taken thread slot 0, before any helper thread asked for a slot.
    void SetUp() override { ASSERT_EQ(Core::Machine::thread_slot(), 0); }

    struct Sample
    {
        int element;
        mfem::IntegrationPoint ip;
    };

    // The seed is fixed, so repeated calls with the same arguments give the same points, and a
    // failure can be reproduced.
    std::vector<Sample> samples(int count, unsigned seed = 7)
    {
        std::mt19937 generator(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<Sample> out(count);
        for (auto& s : out)
        {
            s.element = static_cast<int>(generator() % mesh.GetNE());
            // These are reference coordinates. The reference hexahedron is the unit cube, so any
            // triple drawn from 0 to 1 lies inside the cell.
            s.ip.Set3(unit(generator), unit(generator), unit(generator));
        }
        return out;
    }

    // Sets T to the sample's cell and point and returns the world position. T keeps the address of
    // s.ip, so the sample must outlive the evaluations that read the point from T. Some tests call
    // this for its effect on T alone and drop the result.
    mfem::Vector position(mfem::IsoparametricTransformation& T, Sample const& s)
    {
        mesh.GetElementTransformation(s.element, &T);
        T.SetIntPoint(&s.ip);
        mfem::Vector x;
        T.Transform(s.ip, x);
        return x;
    }

    mfem::Mesh mesh;
    std::shared_ptr<CoefficientFunctionManager> manager;
};

std::string const source = "3*pi^2*sin(pi*{Position}.x)*sin(pi*{Position}.y)*sin(pi*{Position}.z)";

// The same formula as source, written in C++, as the reference for the compiled text.
double exact(mfem::Vector const& x) { return 3 * pi * pi * std::sin(pi * x[0]) * std::sin(pi * x[1]) * std::sin(pi * x[2]); }

} // namespace

TEST_F(ExpressionFixture, ReferencesBindRegisteredFunctions)
{
    manager->registerUserCff("Time", scalar("0.25"));
    // A matrix function is present in the registry, yet {M} must fail below exactly like a name
    // nobody registered.
    manager->registerUserCff("M", std::shared_ptr<CffMatrixVariableTrait>(std::make_shared<TestMatrix>()));

    // Each reference is replaced by a generated variable, and the binding records which function
    // that variable stands for.
    auto b = CffExpression::resolveBraces("sin(2 * pi * {Time})", manager.get());
    EXPECT_EQ(b.text, "sin(2 * pi * cev_v0)");
    ASSERT_EQ(b.scalars.size(), 1u);
    EXPECT_EQ(b.vectors.size(), 0u);
    EXPECT_EQ(b.scalars[0].function, manager->getCffScalar("Time"));
    // Resolving only finds the function. The engine stays null until an engine for the whole
    // expression is made, or until a caller fills it in.
    EXPECT_EQ(b.scalars[0].engine, nullptr);

    // Names and component letters ignore case, and a repeated reference reuses its variable: three
    // mentions of Position leave one binding, with x, y and z turned into the indices 0, 1 and 2.
    b = CffExpression::resolveBraces("{Position}.X^2 + {Position}.Y^2 + {position}.z^2", manager.get());
    EXPECT_EQ(b.text, "cev_v0[0]^2 + cev_v0[1]^2 + cev_v0[2]^2");
    EXPECT_EQ(b.scalars.size(), 0u);
    ASSERT_EQ(b.vectors.size(), 1u);

    // One numbering runs across both kinds, so the vector gets cev_v1 although it is the first
    // entry in its own list.
    b = CffExpression::resolveBraces("{Time} * {Position}.x", manager.get());
    EXPECT_EQ(b.text, "cev_v0 * cev_v1[0]");
    ASSERT_EQ(b.scalars.size(), 1u);
    ASSERT_EQ(b.vectors.size(), 1u);
    EXPECT_EQ(b.scalars[0].name, "cev_v0");
    EXPECT_EQ(b.vectors[0].name, "cev_v1");
    EXPECT_EQ(b.vectors[0].function, manager->getCffVector("Position"));

    // Blanks are ignored both around a name and within it, so these spellings lead to one
    // function.
    for (std::string text : {"{ Cell Volume }", "{cellvolume}", "{CellVolume}"})
    {
        auto one = CffExpression::resolveBraces(text, manager.get());
        ASSERT_EQ(one.scalars.size(), 1u) << text;
        EXPECT_EQ(one.scalars[0].function, manager->getCffScalar("Cell Volume")) << text;
    }

    // Moving hands everything over and leaves the source empty.
    auto moved = std::move(b);
    EXPECT_EQ(moved.text, "cev_v0 * cev_v1[0]");
    // This asks more than the standard does, which leaves a moved-from string valid but with
    // unspecified content.
    EXPECT_TRUE(b.text.empty() && b.scalars.empty() && b.vectors.empty());

    // Braces that do not hold a name pass through unchanged, since the compiler's own language
    // uses them for array values and blocks.
    EXPECT_EQ(CffExpression::resolveBraces("{} + {1, 2, 3} + {x - 1}", manager.get()).text, "{} + {1, 2, 3} + {x - 1}");
    // A null registry is fine as long as the text refers to nothing.
    EXPECT_EQ(CffExpression::resolveBraces("a + b", nullptr).text, "a + b");

    // The name as the user wrote it, trimmed; without a registry no name is known.
    for (auto const& [text, name, registry] :
         {std::tuple<char const*, char const*, CoefficientFunctionManager const*>{"{  Foo Bar }", "Foo Bar", manager.get()},
          {"1 + {M}", "M", manager.get()}, {"{Time}", "Time", nullptr}})
        EXPECT_THROW_MSG(CffExpression::resolveBraces(text, registry), std::runtime_error,
                         std::format("Unknown name '{}' in expression (no registered coefficient with that name)", name));
}

TEST_F(ExpressionFixture, ScalarMatchesTheExactFunction)
{
    auto engine = CffExpressionScalar(source).makeEngine(manager.get());
    mfem::IsoparametricTransformation T;
    for (auto const& s : samples(200))
    {
        auto x = position(T, s);
        EXPECT_NEAR(eval(*engine, T, s.ip), exact(x), 1e-14);
    }

    EXPECT_EQ(eval(*CffExpressionScalar("sqrt(2)").getEngine(), T, samples(1)[0].ip), 1.4142135623730951);
    // pi belongs to the compiler's language and needs neither braces nor a registry.
    EXPECT_EQ(eval(*CffExpressionScalar("2 * pi").makeEngine(nullptr), T, samples(1)[0].ip), 6.283185307179586);
}

// References are read at every point: the position straight from the transformation,
// others through their engines, also where an engine answers in storage of its own.
TEST_F(ExpressionFixture, ReferencesFollowThePoint)
{
    manager->registerUserCff("G", std::shared_ptr<CffVectorVariableTrait>(std::make_shared<GrowingVector>()));
    // At (0.5, 0.25, 0) this is 1.5 + 10 * 3 - 0.25 = 31.25. It reads two components of one
    // engine's answer and mixes them with the position.
    auto mixed = CffExpressionScalar("{G}.x + 10 * {G}.z - {Position}.y").makeEngine(manager.get());
    auto positions = CffExpressionScalar("{Position}.x * {Position}.y + 2").makeEngine(manager.get());
    auto vector = CffExpressionVector("[{G}.y, {Position}.x, 1]").makeEngine(manager.get());
    mfem::IsoparametricTransformation T;
    for (auto const& s : samples(20))
    {
        auto x = position(T, s);
        EXPECT_NEAR(eval(*mixed, T, s.ip), x[0] + 1 + 10 * (x[2] + 3) - x[1], 1e-13);
        EXPECT_NEAR(eval(*positions, T, s.ip), x[0] * x[1] + 2, 1e-14);
        auto v = eval(*vector, T, s.ip);
        EXPECT_NEAR(v[0], x[1] + 2, 1e-14);
        EXPECT_NEAR(v[1], x[0], 1e-14);
    }
}

// A binding's refresh is its referenced function's value at the point: a scalar, or three
// components of a vector whose engine may answer in storage of its own.
TEST_F(ExpressionFixture, EachBindingRefreshesToItsFunctionsValue)
{
    manager->registerUserCff("Time", scalar("0.25 + {Position}.x"));
    manager->registerUserCff("G", std::shared_ptr<CffVectorVariableTrait>(std::make_shared<GrowingVector>()));
    auto b = CffExpression::resolveBraces("{Time} * {G}.x", manager.get());
    ASSERT_EQ(b.scalars.size(), 1u);
    ASSERT_EQ(b.vectors.size(), 1u);
    // Bindings come without engines, so the test supplies them. The scalar's text is compiled
    // again with the registry passed in, because getEngine would not find Position while no
    // simulation exists. G refers to nothing and can make its engine directly.
    b.scalars[0].engine = CffExpressionScalar("0.25 + {Position}.x").makeEngine(manager.get());
    b.vectors[0].engine = b.vectors[0].function->getEngine();
    mfem::IsoparametricTransformation T;
    for (auto const& s : samples(5))
    {
        auto const x = position(T, s);
        EXPECT_NEAR(b.scalars[0].refresh(T, s.ip), 0.25 + x[0], 1e-14);
        // Three components are taken from an answer of four; the trailing -1 must not get in.
        FixedVector const g = b.vectors[0].refresh(T, s.ip);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(g[k], x[k] + k + 1, 1e-14);
    }
}

// The compiler keeps its default language (strings, control flow), but expression text
// comes from saved files too, so nothing in it may reach the file system or the console.
TEST_F(ExpressionFixture, DefaultLanguageWithoutFileOrConsoleAccess)
{
    // T is never set to a cell here, which is enough because none of these texts refers to the
    // point.
    mfem::IsoparametricTransformation T;
    auto const ip = samples(1)[0].ip;
    // A comparison yields a number, 1 for true and 0 for false.
    EXPECT_EQ(eval(*CffExpressionScalar("'abc' == 'abc'").getEngine(), T, ip), 1.0);
    EXPECT_EQ(eval(*CffExpressionScalar("'abc' == 'abd'").getEngine(), T, ip), 0.0);
    // The loop adds 0 + 1 + 2 + 3 = 6, and the last statement is the value of the text.
    EXPECT_EQ(eval(*CffExpressionScalar("var s := 0; for (var i := 0; i < 4; i += 1) { s += i; }; s").getEngine(), T, ip),
              6.0);
    // Both texts must fail while compiling, before anything is evaluated.
    for (std::string text : {"println('x')", "var f := open('/tmp/x', 'w'); 1"})
        EXPECT_THROW(CffExpressionScalar(text).getEngine(), std::runtime_error) << text;
}

TEST_F(ExpressionFixture, VectorMatchesTheExactFunction)
{
    // The cross product with (0, 0, 1) is (y, -x, 0), which explains the + x[1] in the first
    // component below and the - x[0] in the second.
    auto engine = CffExpressionVector("2 * {Position} + cross({Position}, [0, 0, 1]) + [sin(pi * {Position}.x), 0, 1]")
                      .makeEngine(manager.get());
    mfem::IsoparametricTransformation T;
    for (auto const& s : samples(200))
    {
        auto x = position(T, s);
        auto v = eval(*engine, T, s.ip);
        ASSERT_EQ(v.Size(), 3);
        EXPECT_NEAR(v[0], 2 * x[0] + x[1] + std::sin(pi * x[0]), 1e-14);
        EXPECT_NEAR(v[1], 2 * x[1] - x[0], 1e-14);
        EXPECT_NEAR(v[2], 2 * x[2] + 1, 1e-14);
    }

    auto literal = CffExpressionVector("cross([1,0,0], [0,1,0])").makeEngine(nullptr);
    auto s = samples(1)[0];
    // Called to give T a cell and a point; the literal itself does not depend on them.
    position(T, s);
    auto v = eval(*literal, T, s.ip);
    EXPECT_EQ(v[0], 0.0);
    EXPECT_EQ(v[1], 0.0);
    EXPECT_EQ(v[2], 1.0);
}

TEST_F(ExpressionFixture, VectorProgramsWithReferences)
{
    manager->registerUserCff("Electric Current Density", vector("[1, 0, 0]"));
    manager->registerUserCff("Magnetic Flux Density", vector("[0, 2, 0]"));
    // Stops at the generated text and compiles nothing, so the expected strings pin down the
    // generator alone.
    auto program = [&](std::string const& text) {
        return expression_text::makeVectorProgram(CffExpression::resolveBraces(text, manager.get()).text);
    };
    // A vector literal is moved into a declaration ahead of the statement that uses it. The result
    // is left in cev_result, and the closing 0 is the value of the program as a whole.
    EXPECT_EQ(program("{Position} + [1, 1, 1]"),
              "var cev_lit0[3] := {1,  1,  1};\ncev_result := (cev_v0 + cev_lit0); 0;");
    // cross becomes a temporary that is filled component by component; the first is a[1]*b[2] -
    // a[2]*b[1] for arguments a and b.
    EXPECT_EQ(program("cross({Electric Current Density}, {Magnetic Flux Density})"),
              "var cev_cross0[3] := {0,0,0}; cev_cross0[0] := cev_v0[1]*cev_v1[2] - cev_v0[2]*cev_v1[1]; "
              "cev_cross0[1] := cev_v0[2]*cev_v1[0] - cev_v0[0]*cev_v1[2]; "
              "cev_cross0[2] := cev_v0[0]*cev_v1[1] - cev_v0[1]*cev_v1[0];\ncev_result := (cev_cross0); 0;");

    // getEngine takes no registry and does not know the fixture's, so both functions are
    // registered again with a simulation, which must stay alive while the engine is made.
    auto simulation = std::make_shared<Simulation>("");
    simulation->getCoefficientManager()->registerUserCff("Electric Current Density", vector("[1, 0, 0]"));
    simulation->getCoefficientManager()->registerUserCff("Magnetic Flux Density", vector("[0, 2, 0]"));
    auto engine = CffExpressionVector("cross({Electric Current Density}, {Magnetic Flux Density})").getEngine();
    mfem::IsoparametricTransformation T;
    auto s = samples(1)[0];
    position(T, s);
    auto v = eval(*engine, T, s.ip);
    EXPECT_EQ(v[0], 0.0);
    EXPECT_EQ(v[1], 0.0);
    // (1, 0, 0) x (0, 2, 0) = (0, 0, 1 * 2 - 0 * 0).
    EXPECT_EQ(v[2], 2.0);
}

// Positions in a vector report count from the start of the generated program. In the one below,
// the declaration takes 31 characters and a line break, and q is the 27th character of the second
// line, so its position is 32 + 26 = 58. The caret is indented by the same 58 blanks.
TEST_F(ExpressionFixture, CompileFailuresAreReported)
{
    try
    {
        CffExpressionScalar("x + 1").getEngine();
        // Without this the test would pass silently if nothing were thrown.
        ADD_FAILURE() << "no error";
    }
    catch (std::runtime_error const& e)
    {
        std::string m = e.what();
        EXPECT_TRUE(m.starts_with("Failed to compile scalar expression.\nexprtk errors: ")) << m;
        EXPECT_NE(m.find("] line 1, col 1, pos 0: "), std::string::npos) << m;
        EXPECT_NE(m.find("      context:\nx + 1\n^\n"), std::string::npos) << m;
        EXPECT_TRUE(m.ends_with("---- expression ----\nx + 1\n")) << m;
    }
    // The vector report shows the generated program, and its lines count the declarations.
    EXPECT_THROW_MSG(CffExpressionVector("[1, 2, 3] + q").makeEngine(nullptr), std::runtime_error,
                     "Failed to compile vector expression.\n"
                     "exprtk errors: 1\n"
                     "  [0] line 2, col 27, pos 58: ERR234 - Undefined symbol: 'q'\n"
                     "      token: 'q'\n"
                     "      context:\n"
                     "var cev_lit0[3] := {1,  2,  3};\ncev_result := (cev_lit0 + q); 0;\n" +
                         std::string(58, ' ') +
                         "^\n"
                         "---- expression ----\n"
                         "var cev_lit0[3] := {1,  2,  3};\ncev_result := (cev_lit0 + q); 0;\n");
    // Braces ask for a registered function, so the language's own constant is not found through
    // them.
    EXPECT_THROW_MSG(CffExpressionScalar("{pi}").makeEngine(manager.get()), std::runtime_error,
                     "Unknown name 'pi' in expression (no registered coefficient with that name)");
    // No simulation exists in this test, so getEngine knows no names, not even Position.
    EXPECT_THROW_MSG(CffExpressionScalar("{Position}.x").getEngine(), std::runtime_error,
                     "Unknown name 'Position' in expression (no registered coefficient with that name)");
    // The vector texts' own faults, each as the generation meets it.
    for (auto const& [text, message] :
         {std::pair{"[1, 2]", "Vector literal must have exactly 3 components: [1, 2]"},
          {"[1, [2, 3], 4]", "Vector literal must have exactly 3 components: [2, 3]"},
          {"2*[1,2,3", "Unmatched '[' in vector expression: 2*[1,2,3"},
          {"cross(a, b", "Unmatched '(' in cross() call"},
          {"cross(a, b, c)", "cross() requires exactly 2 arguments, got: a, b, c"}})
        EXPECT_THROW_MSG(CffExpressionVector(text).makeEngine(nullptr), std::runtime_error, message);
}

// The compiler answers a vector where one number goes with its first component, and fills a
// vector's three components from one number.
TEST_F(ExpressionFixture, AVectorWhereOneNumberGoesAndOneNumberWhereAVectorGoes)
{
    mfem::IsoparametricTransformation T;
    auto const point = samples(1)[0];
    position(T, point);
    // Both values come from compiled expressions, so the comparisons below can be exact.
    double const x = eval(*CffExpressionScalar("{Position}.x").makeEngine(manager.get()), T, point.ip);
    double const z = eval(*CffExpressionScalar("{Position}.z").makeEngine(manager.get()), T, point.ip);
    // If the point had equal coordinates, the checks below could not tell which component was
    // taken.
    EXPECT_NE(x, z);
    EXPECT_EQ(eval(*CffExpressionScalar("{Position}").makeEngine(manager.get()), T, point.ip), x);
    // An index in brackets works like the component letter: [2] is .z.
    EXPECT_EQ(eval(*CffExpressionScalar("{Position}[2]").makeEngine(manager.get()), T, point.ip), z);
    EXPECT_EQ(eval(*CffExpressionScalar("var a := {Position}.z; a").makeEngine(manager.get()), T, point.ip), z);
    for (auto const& [text, expected] : {std::pair{"2 * pi", 2 * M_PI}, {"{Position}.z", z}})
    {
        mfem::Vector value;
        // Neither text is a vector: the single number must appear in all three components.
        auto const engine = CffExpressionVector(text).makeEngine(manager.get());
        const_cast<mfem::VectorCoefficient&>(*engine).Eval(value, T, point.ip);
        ASSERT_EQ(value.Size(), 3) << text;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(value[k], expected) << text;
    }
}

TEST_F(ExpressionFixture, LoopsThatNeverEndAreStopped)
{
    mfem::IsoparametricTransformation T;
    auto const point = samples(1)[0];
    position(T, point);
    // One text for each kind of loop: while, for and repeat. Numbers are doubles, so counting up
    // stalls at 2^53 instead of turning negative, and the conditions would hold for ever.
    for (std::string text : {"var i := 0; while (i >= 0) { i += 1; }; i", "for (var i := 0; i >= 0; i += 1) { }; 1",
                             "var i := 0; repeat i += 1; until (i < 0); i"})
        EXPECT_THROW_MSG(eval(*CffExpressionScalar(text).makeEngine(manager.get()), T, point.ip), std::runtime_error,
                         "Expression '" + text + "': a loop ran beyond 1000000 iterations and was stopped.");
    // A vector expression is named by its own text, not by the program made from it.
    std::string const vectorText = "[1, 0, 0] * (while ({Position}.x >= 0) { 1 })";
    EXPECT_THROW_MSG(eval(*CffExpressionVector(vectorText).makeEngine(manager.get()), T, point.ip), std::runtime_error,
                     "Expression '" + vectorText + "': a loop ran beyond 1000000 iterations and was stopped.");
    // A long but finite loop still runs.
    EXPECT_EQ(eval(*CffExpressionScalar("var i := 0; while (i < 1000) { i += 1; }; i").makeEngine(manager.get()), T,
                   point.ip),
              1000.0);
    // Nested loops share one budget per evaluation: 2000 x 2000 passes stay under the limit
    // of each loop but not under the budget, and a second evaluation starts afresh.
    std::string const nested =
        "var n := 0; for (var i := 0; i < 2000; i += 1) { for (var j := 0; j < 2000; j += 1) { n += 1; } }; n";
    auto const engine = CffExpressionScalar(nested).makeEngine(manager.get());
    // The same engine is used twice: after being stopped once it must still run, and stop again
    // with the same message.
    for (int round = 0; round < 2; ++round)
        EXPECT_THROW_MSG(eval(*engine, T, point.ip), std::runtime_error,
                         "Expression '" + nested + "': a loop ran beyond 1000000 iterations and was stopped.");
    auto const repeated = CffExpressionScalar("var n := 0; for (var i := 0; i < 600000; i += 1) { n += 1; }; n")
                              .makeEngine(manager.get());
    // Two rounds make 1200000 passes together, beyond the limit, so the second succeeds only
    // because the count starts again with each evaluation.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(eval(*repeated, T, point.ip), 600000.0);
}

TEST_F(ExpressionFixture, ReferenceCyclesAreErrors)
{
    auto simulation = std::make_shared<Simulation>("");
    auto& registry = *simulation->getCoefficientManager();

    // The text may name a function that is not registered yet, since names are looked up when an
    // engine is made.
    auto a = scalar("{A} + 1");
    registry.registerUserCff("A", a);
    EXPECT_THROW_MSG(a->getEngine(), std::runtime_error, "Cyclic reference in expression: 'A' -> 'A'.");

    registry.registerUserCff("A", scalar("2 * {B}.x"));
    registry.registerUserCff("B", vector("[{A}, 0, 0]"));
    // The path starts at the first name met in the text, not at the function asked, which does not
    // know its own name. A's text names B, B names A, and A names B again, which closes the
    // circle.
    EXPECT_THROW_MSG(registry.getCffScalar("A")->getEngine(), std::runtime_error,
                     "Cyclic reference in expression: 'B' -> 'A' -> 'B'.");
    EXPECT_THROW_MSG(registry.getCffVector("B")->getEngine(), std::runtime_error,
                     "Cyclic reference in expression: 'A' -> 'B' -> 'A'.");
    // The unknown name is reported here although {a} would also lead into the cycle.
    EXPECT_THROW_MSG(CffExpressionScalar("{Time} + {a}").getEngine(), std::runtime_error,
                     "Unknown name 'Time' in expression (no registered coefficient with that name)");
    // The path shows each name as its text spells it: a from this text, then B and A from the
    // registered ones. Spelling does not hide the cycle. The scalar a opens the path although b
    // stands first.
    EXPECT_THROW_MSG(CffExpressionScalar("{ b }.x + {a}").getEngine(), std::runtime_error,
                     "Cyclic reference in expression: 'a' -> 'B' -> 'A'.");

    // Without the cycle the chain evaluates.
    registry.registerUserCff("B", vector("[1, 2, 3]"));
    mfem::IsoparametricTransformation T;
    auto s = samples(1)[0];
    position(T, s);
    // Registering B again replaced the old function, so A is now 2 * 1.
    EXPECT_EQ(eval(*registry.getCffScalar("A")->getEngine(), T, s.ip), 2.0);

    // Shared sub-expressions are no cycle, and are looked through once each: a ladder whose
    // rungs both refer to both rungs below has 2^40 paths from top to bottom.
    registry.registerUserCff("P0", scalar("1"));
    registry.registerUserCff("Q0", scalar("2"));
    for (int k = 1; k <= 40; ++k)
    {
        // Doubled braces are format's escape for a single one: for k = 1 the text is {P0} + {Q0}.
        registry.registerUserCff(std::format("P{}", k), scalar(std::format("{{P{0}}} + {{Q{0}}}", k - 1)));
        registry.registerUserCff(std::format("Q{}", k), scalar(std::format("{{P{0}}} - {{Q{0}}}", k - 1)));
    }
    // Following each path separately would not finish in any reasonable time, so reaching the next
    // line is itself part of the test.
    EXPECT_NE(registry.getCffScalar("P40")->getEngine(), nullptr);
    // The bottom rung now refers to the top one. Q1 names P0 first, P0 leads to Q40, and from
    // there each rung's first reference is the P below it, which gives the long path down to P0.
    registry.registerUserCff("P0", scalar("{Q40}"));
    EXPECT_THROW_MSG(registry.getCffScalar("Q1")->getEngine(), std::runtime_error,
                     "Cyclic reference in expression: 'P0' -> 'Q40' -> 'P39' -> 'P38' -> 'P37' -> 'P36' -> 'P35' -> "
                     "'P34' -> 'P33' -> 'P32' -> 'P31' -> 'P30' -> 'P29' -> 'P28' -> 'P27' -> 'P26' -> 'P25' -> "
                     "'P24' -> 'P23' -> 'P22' -> 'P21' -> 'P20' -> 'P19' -> 'P18' -> 'P17' -> 'P16' -> 'P15' -> "
                     "'P14' -> 'P13' -> 'P12' -> 'P11' -> 'P10' -> 'P9' -> 'P8' -> 'P7' -> 'P6' -> 'P5' -> 'P4' -> "
                     "'P3' -> 'P2' -> 'P1' -> 'P0'.");
}

TEST_F(ExpressionFixture, ASecondThreadHasItsOwnInstance)
{
    auto engine = CffExpressionScalar(source).makeEngine(manager.get());
    auto vectorEngine = CffExpressionVector("{Position} * {Position}.z").makeEngine(manager.get());
    auto points = samples(100);

    // Both threads run this on the same two engines and read the same points, but each has its own
    // transformation and its own output list.
    auto run = [&](std::vector<double>& values) {
        mfem::IsoparametricTransformation T;
        for (auto const& s : points)
        {
            position(T, s);
            values.push_back(eval(*engine, T, s.ip));
            auto v = eval(*vectorEngine, T, s.ip);
            values.insert(values.end(), v.begin(), v.end());
        }
    };
    std::vector<double> here, there;
    std::thread other([&] { run(there); });
    run(here);
    // The results in there may be read only once the other thread has ended.
    other.join();
    // Exact equality is right here: both instances run the same program on the same inputs.
    EXPECT_EQ(here, there);

    // The other thread's instance is compiled on its first call, against the registry as it
    // is then: a name registered again in between is bound there, not here.
    manager->registerUserCff("K", scalar("1"));
    // This thread's instance is compiled now, while K is 1, and so keeps giving 10.
    auto k = CffExpressionScalar("10 * {K}").makeEngine(manager.get());
    mfem::IsoparametricTransformation T;
    position(T, points[0]);
    EXPECT_EQ(eval(*k, T, points[0].ip), 10.0);
    manager->registerUserCff("K", scalar("2"));
    double fromOther = 0.0;
    // Joined at once, so fromOther is written before it is checked.
    std::thread([&] {
        mfem::IsoparametricTransformation T2;
        position(T2, points[0]);
        fromOther = eval(*k, T2, points[0].ip);
    }).join();
    // The other thread's first call found the second K: 10 * 2.
    EXPECT_EQ(fromOther, 20.0);
    EXPECT_EQ(eval(*k, T, points[0].ip), 10.0);
}

// Engines made with the simulation's registry, which ends with the simulation.
TEST_F(ExpressionFixture, EnginesOutlivingTheirRegistryFailCleanly)
{
    auto simulation = Simulation::New("expressions", std::nullopt, false, Verbosity::WARNING);
    // Held weakly, so the test itself does not keep the registry alive; the locks below last for
    // one statement each.
    std::weak_ptr<CoefficientFunctionManager> registry = simulation->getCoefficientManager();
    registry.lock()->registerUserCff("K", scalar("3"));
    auto k = CffExpressionScalar("{K} + 1").makeEngine(registry.lock().get());
    // A text without references, to show that a missing registry matters only where a name has to
    // be looked up.
    auto plain = CffExpressionScalar("5").makeEngine(registry.lock().get());
    simulation.reset();
    // Also shows that the engines do not own the registry, for otherwise it would still be alive.
    ASSERT_TRUE(registry.expired());

    mfem::IsoparametricTransformation T;
    auto s = samples(1)[0];
    position(T, s);
    EXPECT_EQ(eval(*k, T, s.ip), 4.0); // the private instance holds what it found
    std::string message;
    double plainOther = 0.0;
    // An exception that left the thread's function would end the program, so it is caught inside
    // and its message carried out for the checks below.
    std::thread([&] {
        mfem::IsoparametricTransformation T2;
        position(T2, s);
        // This thread has no instance yet and must compile one. The text 5 needs no names, so that
        // still works after the registry has gone.
        plainOther = eval(*plain, T2, s.ip);
        try
        {
            eval(*k, T2, s.ip);
        }
        catch (std::runtime_error const& e)
        {
            message = e.what();
        }
    }).join();
    EXPECT_EQ(plainOther, 5.0);
    EXPECT_EQ(message, "CffExpressionScalar: the coefficient-function registry this engine was made with no longer "
                       "exists; make a new engine for '{K} + 1'.");
}

TEST_F(ExpressionFixture, EnginesKeepWhatTheyFound)
{
    manager->registerUserCff("K", scalar("1"));
    // One function makes two engines. It holds just the text, so each engine is bound to the K
    // registered at the time it was made.
    CffExpressionScalar function("{K}");
    auto first = function.makeEngine(manager.get());
    manager->registerUserCff("K", scalar("2"));
    auto second = function.makeEngine(manager.get());
    mfem::IsoparametricTransformation T;
    auto s = samples(1)[0];
    position(T, s);
    EXPECT_EQ(eval(*first, T, s.ip), 1.0);
    EXPECT_EQ(eval(*second, T, s.ip), 2.0);
}

TEST(CffExpressionRecords, RoundTrip)
{
    // A line break, doubled blanks and blanks at the end must survive as written. Time is not
    // registered here, which does not matter because saving and loading look up no names.
    for (std::string text : {std::string("sin(2 * pi * {Time})\n  + {Position}.x  "), std::string("{Time}")})
    {
        Properties record;
        CffExpressionScalar(text).save(record);
        // Comparing the whole record also shows that nothing beyond these two entries is written.
        EXPECT_EQ(record.getJson(), (nlohmann::json{{"ClassName", "CffExpressionScalar"}, {"Expression", text}}));
        Properties parent;
        parent.save("Cff", record.getJson());
        std::shared_ptr<CffScalarVariableInputTrait> restored;
        // Restored through the base type, so the class to build has to come from the record's
        // ClassName.
        Serialization::restore(parent, restored, "Cff");
        ASSERT_TRUE(restored);
        EXPECT_EQ(dynamic_cast<CffExpressionScalar&>(*restored).getExpression(), text);
        EXPECT_EQ(restored->getName(), "CffExpressionScalar");

        Properties vectorRecord;
        CffExpressionVector(text).save(vectorRecord);
        EXPECT_EQ(vectorRecord.getJson(), (nlohmann::json{{"ClassName", "CffExpressionVector"}, {"Expression", text}}));
        // Saved under the same key, so it takes the place of the scalar record.
        parent.save("Cff", vectorRecord.getJson());
        std::shared_ptr<CffVectorVariableInputTrait> restoredVector;
        Serialization::restore(parent, restoredVector, "Cff");
        ASSERT_TRUE(restoredVector);
        EXPECT_EQ(dynamic_cast<CffExpressionVector&>(*restoredVector).getExpression(), text);
    }
    // A record without its text is refused on construction, unlike a text that cannot be compiled.
    EXPECT_ANY_THROW(CffExpressionScalar(Properties(nlohmann::json{{"ClassName", "CffExpressionScalar"}})));

    // A text is kept as it is loaded, as a script's is where it is given; it is compiled when
    // an engine is made, and fails there in the compiler's words alone.
    {
        Properties parent(nlohmann::json{{"Cff", {{"ClassName", "CffExpressionScalar"}, {"Expression", "300K"}}}});
        std::shared_ptr<CffScalarVariableInputTrait> restored;
        Serialization::restore(parent, restored, "Cff");
        try
        {
            (void)restored->getEngine();
            // Reached only if no error came; it keeps the test from passing without checking the
            // message.
            ADD_FAILURE() << "a text that does not compile made an engine";
        }
        catch (std::runtime_error const& error)
        {
            std::string const text = error.what();
            EXPECT_TRUE(text.starts_with("Failed to compile scalar expression.\n")) << text;
            EXPECT_NE(text.find("Undefined symbol: 'K'"), std::string::npos) << text;
            EXPECT_NE(text.find("---- expression ----\n300K\n"), std::string::npos) << text;
        }
    }
    // An unknown name, too, loads without complaint and is reported when the engine is asked for.
    Properties parent(nlohmann::json{{"Cff", {{"ClassName", "CffExpressionScalar"}, {"Expression", "{Nothing} * 2"}}}});
    std::shared_ptr<CffScalarVariableInputTrait> restored;
    Serialization::restore(parent, restored, "Cff");
    EXPECT_THROW_MSG((void)restored->getEngine(), std::runtime_error,
                     "Unknown name 'Nothing' in expression (no registered coefficient with that name)");
}
