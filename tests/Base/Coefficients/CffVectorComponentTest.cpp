/*
 * Checks two vector coefficients: one that joins three scalar functions into a vector, and one
 * that gives the unit normal of a boundary element. Each test builds a function, takes an engine
 * from it and evaluates that engine through evalVector on an element transformation made by hand,
 * so no mesh is needed. The record tests also send a function through Properties and evaluate what
 * comes back. Only the cycle test needs a Simulation, because its expression refers to a function
 * by its registered name.
 */
#include "Base/Coefficients/CffBoundaryNormal.hpp"
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Base/Coefficients/CffVectorComponent.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>

using namespace vornel;

namespace {

std::shared_ptr<CffScalarVariableInputTrait> expr(std::string const& text)
{
    return std::make_shared<CffExpressionScalar>(text);
}

mfem::Vector evalVector(mfem::VectorCoefficient const& c, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    // Left without a size, as Eval sets it to the dimension of the coefficient; the tests' checks
    // of Size() rest on this.
    mfem::Vector v;
    // Eval is not a const member in mfem, so the const of the parameter has to be cast away for
    // the call.
    const_cast<mfem::VectorCoefficient&>(c).Eval(v, T, ip);
    return v;
}

// A transformation of one element of the given kind whose nodes are placed by `place`.
template <typename Place>
void placeNodes(mfem::IsoparametricTransformation& T, mfem::FiniteElement const& fe, int spaceDim, Place place)
{
    T.SetFE(&fe);
    auto& points = T.GetPointMat();
    // One column for each node and one row for each space coordinate. The row count may exceed the
    // reference dimension, which is how a triangle becomes a surface in 3D and a segment a curve
    // in 2D.
    points.SetSize(spaceDim, fe.GetDof());
    for (int k = 0; k < fe.GetDof(); ++k)
    {
        // The node's reference coordinates go to `place`, so callers give a map from reference to
        // physical space and need not know how the element numbers its nodes.
        auto node = place(fe.GetNodes().IntPoint(k));
        for (int d = 0; d < spaceDim; ++d) points(d, k) = node[d];
    }
}

} // namespace

TEST(CffVectorComponent, EvaluatesItsComponents)
{
    CffVectorComponent function(expr("1"), expr("0"), expr("-1"));
    EXPECT_EQ(function.getName(), "CffVectorComponent");
    auto engine = function.getEngine();
    // Constant components do not depend on the place, so a transformation without an element and a
    // default point are enough.
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;
    auto v = evalVector(*engine, T, ip);
    ASSERT_EQ(v.Size(), 3);
    EXPECT_EQ(v[0], 1.0);
    EXPECT_EQ(v[1], 0.0);
    EXPECT_EQ(v[2], -1.0);
}

TEST(CffVectorComponent, SharesItsComponentFunctions)
{
    auto first = std::make_shared<CffConstantScalar>(1.0);
    CffVectorComponent function(first, std::make_shared<CffConstantScalar>(0.0), std::make_shared<CffConstantScalar>(-1.0));
    auto engine = function.getEngine();
    require_reentrant(*engine, "test");
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;
    // Changed after the engine was made: a first component of 5 instead of 1 shows that the engine
    // reads the shared function when it evaluates and holds no copy of the old value.
    first->setValue(5.0);
    auto v = evalVector(*engine, T, ip);
    EXPECT_EQ(v[0], 5.0);
    EXPECT_EQ(v[1], 0.0);
    EXPECT_EQ(v[2], -1.0);

    Properties record;
    function.save(record);
    for (auto key : {"x", "y", "z"}) EXPECT_EQ(record.getJson()[key]["ClassName"], "CffConstantScalar") << key;
    // The record was saved after setValue, so the restored function has to give 5, 0, -1 and not
    // the 1 it was first built with.
    CffVectorComponent restored{record};
    auto w = evalVector(*restored.getEngine(), T, ip);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(w[d], v[d]);
}

TEST(CffVectorComponent, RecordsRoundTrip)
{
    CffVectorComponent function(expr("1"), expr("2 * pi"), expr("-1"));
    Properties record;
    function.save(record);
    EXPECT_EQ(record.getJson(), (nlohmann::json{{"ClassName", "CffVectorComponent"},
                                                {"x", {{"ClassName", "CffExpressionScalar"}, {"Expression", "1"}}},
                                                {"y", {{"ClassName", "CffExpressionScalar"}, {"Expression", "2 * pi"}}},
                                                {"z", {{"ClassName", "CffExpressionScalar"}, {"Expression", "-1"}}}}));
    // Restoring through a pointer to the interface leaves the choice of type to the ClassName in
    // the record; the cast below checks that choice.
    Properties parent;
    parent.save("Cff", record.getJson());
    std::shared_ptr<CffVectorVariableInputTrait> restored;
    Serialization::restore(parent, restored, "Cff");
    ASSERT_TRUE(dynamic_cast<CffVectorComponent*>(restored.get()));
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;
    auto v = evalVector(*restored->getEngine(), T, ip);
    EXPECT_EQ(v[1], 2 * M_PI);

    // A missing component is kept as null and refused when an engine is asked for.
    auto partial = record.getJson();
    // A key holding null is accepted by the constructor and by save, and only getEngine refuses
    // it. A key that is absent, as in the last case of this test, already fails in the
    // constructor.
    partial["y"] = nullptr;
    CffVectorComponent withHole{Properties(partial)};
    Properties again;
    withHole.save(again);
    EXPECT_TRUE(again.getJson()["y"].is_null());
    EXPECT_THROW_MSG(withHole.getEngine(), std::runtime_error, "CffVectorComponent: component 'y' is not set.");

    // A component that is not a scalar input function is not restored.
    auto wrong = record.getJson();
    // The nested record has all its keys, so the refusal comes from its class, a vector function
    // where a scalar one is needed.
    wrong["z"] = {{"ClassName", "CffVectorComponent"}, {"x", nullptr}, {"y", nullptr}, {"z", nullptr}};
    EXPECT_THROW_MSG(CffVectorComponent{Properties(wrong)}, std::runtime_error,
                     "Could not restore object of type \"CffVectorComponent\".");
    auto missing = record.getJson();
    missing.erase("x");
    EXPECT_ANY_THROW(CffVectorComponent{Properties(missing)});
}

TEST(CffVectorComponent, ACycleThroughComponentsIsAnError)
{
    auto simulation = std::make_shared<Simulation>("");
    auto& registry = *simulation->getCoefficientManager();
    // V's first component reads V itself, so a value of x needs V, which needs x again. The name
    // is looked up later than construction, which is why the text can mention V before it is
    // registered.
    auto v = std::make_shared<CffVectorComponent>(expr("{V}.x + 1"), expr("0"), expr("0"));
    registry.registerUserCff("V", std::shared_ptr<CffVectorVariableTrait>(v));
    auto engine = v->getEngine(); // nothing is evaluated yet
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;
    EXPECT_THROW_MSG(evalVector(*engine, T, ip), std::runtime_error, "Cyclic reference in expression: 'V' -> 'V'.");
    // A failed first evaluation leaves the guard on: the next one is refused too, not a
    // recursion without end.
    EXPECT_THROW_MSG(evalVector(*engine, T, ip), std::runtime_error, "Cyclic reference in expression: 'V' -> 'V'.");
}

TEST(CffBoundaryNormal, PlanarTrianglesFollowTheirVertexOrder)
{
    CffBoundaryNormal function;
    EXPECT_EQ(function.getName(), "BoundaryNormal");
    EXPECT_FALSE(function.isInternalOnly());
    EXPECT_EQ(to_string(function.getDimension()), "1");
    auto engine = function.getEngine();
    EXPECT_NE(dynamic_cast<ReentrantEngineTag const*>(engine.get()), nullptr);

    // Static because SetFE keeps a pointer to the element, which must outlive each transformation
    // using it.
    static mfem::Linear2DFiniteElement const triangle;
    struct Case
    {
        std::array<std::array<double, 3>, 3> vertices;
        std::array<double, 3> normal;
    };
    // The expected normal is the normalised cross product of the edges from the first vertex to
    // the second and third. In the last case (0,3,0) x (0,0,3) = (9,0,0), hence (1,0,0). Swapping
    // two vertices, as between the first two cases, turns the sign.
    std::vector<Case> const cases = {
        {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {0, 0, 1}},
        {{{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}}, {0, 0, -1}},
        {{{{0, 0, 2}, {0, 3, 2}, {0, 0, 5}}}, {1, 0, 0}},
    };
    for (auto const& c : cases)
    {
        mfem::IsoparametricTransformation T;
        T.SetFE(&triangle);
        auto& points = T.GetPointMat();
        points.SetSize(3, 3);
        for (int k = 0; k < 3; ++k)
            for (int d = 0; d < 3; ++d) points(d, k) = c.vertices[k][d];
        mfem::IntegrationPoint ip;
        ip.Set2(0.2, 0.3);
        // mfem takes the Jacobian at the transformation's current point, so the point is set
        // before evaluation. Which point is chosen does not matter on a flat triangle.
        T.SetIntPoint(&ip);
        auto n = evalVector(*engine, T, ip);
        ASSERT_EQ(n.Size(), 3);
        for (int d = 0; d < 3; ++d) EXPECT_DOUBLE_EQ(n[d], c.normal[d]);
    }

    // A boundary segment of a plane mesh.
    static mfem::Linear1DFiniteElement const segment;
    mfem::IsoparametricTransformation S;
    // The segment runs from (0,0) to (2,0), so its tangent is (2,0). The normal is the tangent
    // turned clockwise, (0,-2), which normalises to (0,-1).
    placeNodes(S, segment, 2, [](mfem::IntegrationPoint const& p) { return std::array<double, 2>{2 * p.x, 0.0}; });
    mfem::IntegrationPoint ip;
    ip.x = 0.5;
    S.SetIntPoint(&ip);
    auto n = evalVector(*engine, S, ip);
    ASSERT_EQ(n.Size(), 2);
    EXPECT_DOUBLE_EQ(n[0], 0.0);
    EXPECT_DOUBLE_EQ(n[1], -1.0);
}

TEST(CffBoundaryNormal, CurvedTriangleHasTheSurfaceNormal)
{
    // The quadratic patch z = a u^2 + b v^2 is exact on a quadratic triangle; its normal is
    // (-2 a u, -2 b v, 1) normalised.
    double const a = 0.7, b = -0.4;
    static mfem::Quad2DFiniteElement const triangle;
    mfem::IsoparametricTransformation T;
    placeNodes(T, triangle, 3,
               [&](mfem::IntegrationPoint const& p) { return std::array<double, 3>{p.x, p.y, a * p.x * p.x + b * p.y * p.y}; });
    auto engine = CffBoundaryNormal().getEngine();
    auto const& rule = mfem::IntRules.Get(mfem::Geometry::TRIANGLE, 6);
    double spread = 0.0;
    for (int q = 0; q < rule.GetNPoints(); ++q)
    {
        auto const& ip = rule.IntPoint(q);
        T.SetIntPoint(&ip);
        auto n = evalVector(*engine, T, ip);
        // The patch has x = u and y = v, so the reference coordinates can go straight into the
        // formula. At u = v = 0.5 it gives (-0.7, 0.4, 1) before normalising.
        std::array<double, 3> exact{-2 * a * ip.x, -2 * b * ip.y, 1.0};
        double norm = std::hypot(exact[0], exact[1], exact[2]);
        EXPECT_NEAR(n.Norml2(), 1.0, 1e-14);
        for (int d = 0; d < 3; ++d) EXPECT_NEAR(n[d], exact[d] / norm, 1e-14);
        spread = std::max(spread, std::abs(n[0]));
    }
    // Guards the loop against passing on a flat patch, where n[0] would be 0 at every point.
    EXPECT_GT(spread, 0.1);
}
