/*
 * Checks constant scalar, vector and matrix functions, mostly through the engines they hand out,
 * evaluated on a mesh of one element. A function keeps track of its engines without keeping them
 * alive: setValue reaches those still in use, while load affects only engines taken afterwards.
 * The other half of the tests writes functions to records and reads them back, with exact
 * comparison of the numbers and refusal of values or records that could not be restored.
 */
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientTestUtils.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vornel;

namespace {

// A one-element mesh to evaluate on (every process builds its own serial one).
struct ConstantFixture : ::testing::Test
{
    // Built anew for each test, because the test framework creates a fixture object per test. Its
    // only element has index 0.
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);
};

} // namespace

TEST_F(ConstantFixture, SetValueReachesEnginesAlreadyHandedOut)
{
    // One engine is taken before the change and one after it; both must give the new value. The
    // order 0 tells an integration rule that the function is constant.
    CffConstantScalar f(1.0);
    auto before = f.getEngine();
    f.setValue(2.5);
    auto after = f.getEngine();
    EXPECT_EQ(test::evalScalar(*before, mesh, 0), 2.5);
    EXPECT_EQ(test::evalScalar(*after, mesh, 0), 2.5);
    EXPECT_EQ(f.getValue(), 2.5);
    EXPECT_EQ(coefficientOrderOf(*before), 0);
}

TEST_F(ConstantFixture, ExpiredEnginesAreDroppedAtSetValue)
{
    CffConstantScalar f(1.0);
    auto kept = f.getEngine();
    {
        auto released = f.getEngine();
        auto alsoReleased = f.getEngine();
    }
    // Releasing an engine does not shorten the list at once: the two expired entries still count
    // until setValue goes through the list and drops them.
    EXPECT_EQ(f.trackedEngineCount(), 3u);
    f.setValue(3.0);
    EXPECT_EQ(f.trackedEngineCount(), 1u);
    EXPECT_EQ(test::evalScalar(*kept, mesh, 0), 3.0);
}

// A condition that takes a fresh engine at every step and lets it go: the function keeps no
// trace of every step, and still reaches the engine that is kept.
TEST_F(ConstantFixture, EnginesReleasedAtEveryStepAreNotKept)
{
    CffConstantScalar f(1.0);
    auto kept = f.getEngine();
    for (int step = 0; step < 10000; ++step) f.getEngine();
    // No setValue has run yet, so the expired entries must already be dropped while engines are
    // being handed out. The bound leaves room for some of them to wait, but not for a list that
    // grows with the steps.
    EXPECT_LE(f.trackedEngineCount(), 16u);
    f.setValue(2.0);
    EXPECT_EQ(test::evalScalar(*kept, mesh, 0), 2.0);
}

// Unlike setValue, load cuts the tie to earlier engines: the old one stays at 1 and a new one
// gives 4. The integer in the record is accepted as a number.
TEST_F(ConstantFixture, LoadChangesOnlyNewEngines)
{
    CffConstantScalar f(1.0);
    auto old = f.getEngine();
    f.load(Properties(nlohmann::json{{"Value", 4}}));
    EXPECT_EQ(test::evalScalar(*old, mesh, 0), 1.0);
    EXPECT_EQ(test::evalScalar(*f.getEngine(), mesh, 0), 4.0);
}

TEST_F(ConstantFixture, ScalarRecord)
{
    CffConstantScalar f(-0.75);
    Properties record;
    f.save(record);
    // Compares the whole record, so an additional key would fail as well.
    EXPECT_EQ(record.getJson(), nlohmann::json({{"ClassName", "CffConstantScalar"}, {"Value", -0.75}}));
    auto restored = test::roundTrip(f);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getValue(), -0.75);
    EXPECT_EQ(restored->getName(), "CffConstantScalar");
    EXPECT_THROW(CffConstantScalar(Properties(nlohmann::json{{"Value", "x"}})), std::exception);
}

// A saved simulation is JSON text, which writes a number that is not finite as null, and no
// load reads null back as a number: such a value is refused where it enters, and the function
// and its engines keep what they had.
TEST_F(ConstantFixture, NumbersNoSavedRecordCanHoldAreRefused)
{
    // The detour through text is what turns NaN into null; in memory the record would still hold a
    // number.
    Properties unreadable(nlohmann::json{{"Value", std::nan("")}});
    EXPECT_THROW(CffConstantScalar(Properties(nlohmann::json::parse(unreadable.getJson().dump()))), std::exception);

    CffConstantScalar f(1.0);
    auto engine = f.getEngine();
    // Each bad value is tried in all the ways in, including a middle component of a vector and the
    // XZ entry of a matrix. The function is checked after the loop: a refused setValue must leave
    // both the value and the engine at 1.
    for (double const bad : {std::nan(""), HUGE_VAL, -HUGE_VAL})
    {
        EXPECT_THROW(f.setValue(bad), ValueRefused) << bad;
        EXPECT_THROW(CffConstantScalar{bad}, ValueRefused) << bad;
        EXPECT_THROW(CffConstantVector(0.0, bad, 0.0), ValueRefused) << bad;
        EXPECT_THROW(CffConstantMatrix(1.0, 1.0, 1.0, 0.0, bad, 0.0), ValueRefused) << bad;
    }
    EXPECT_EQ(f.getValue(), 1.0);
    EXPECT_EQ(test::evalScalar(*engine, mesh, 0), 1.0);
    Properties saved;
    f.save(saved);
    EXPECT_EQ(CffConstantScalar(Properties(nlohmann::json::parse(saved.getJson().dump()))).getValue(), 1.0);
}

TEST_F(ConstantFixture, VectorEvaluatesAndRoundTrips)
{
    auto y = CffConstantVector::Y();
    auto engine = y.getEngine();
    test::ElementPoint p(mesh, 0);
    mfem::Vector v; // zero length: the engine sizes it
    // Eval is not a const method, but the engine is handed out as const, hence the cast.
    const_cast<mfem::VectorCoefficient&>(*engine).Eval(v, p.T, p.ip);
    ASSERT_EQ(v.Size(), 3);
    EXPECT_EQ(v(0), 0.0);
    EXPECT_EQ(v(1), 1.0);
    EXPECT_EQ(v(2), 0.0);

    CffConstantVector f(1.0, -2.0, 3.5);
    Properties record;
    f.save(record);
    EXPECT_EQ(record.getJson(),
              nlohmann::json({{"ClassName", "CffConstantVector"}, {"X", 1.0}, {"Y", -2.0}, {"Z", 3.5}}));
    auto restored = test::roundTrip(f);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getValue()(2), 3.5);

    // A missing component makes the restore fail instead of being taken as 0. The record is placed
    // under a key because restore looks its object up by name.
    record.getJson().erase("Z");
    Properties parent;
    parent.getJson()["Object"] = record.getJson();
    std::shared_ptr<CffVectorVariableInputTrait> broken;
    EXPECT_ANY_THROW(Serialization::restore(parent, broken, "Object"));
}

// The six arguments are the diagonal followed by XY, XZ and YZ. The record still writes both
// halves, nine entries and the class name, which makes the 10 keys.
TEST_F(ConstantFixture, SymmetricMatrixArgumentsAndKeys)
{
    CffConstantMatrix f(1, 2, 3, 0.1, 0.2, 0.3);
    mfem::DenseMatrix K = test::evalMatrix(*f.getEngine(), mesh, 0);
    double const expected[3][3] = {{1, 0.1, 0.2}, {0.1, 2, 0.3}, {0.2, 0.3, 3}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(K(i, j), expected[i][j]);

    Properties record;
    f.save(record);
    auto const& j = record.getJson();
    EXPECT_EQ(j["ClassName"], "CffConstantMatrix");
    EXPECT_EQ(j["XY"], 0.1);
    EXPECT_EQ(j["YX"], 0.1);
    EXPECT_EQ(j["XZ"], 0.2);
    EXPECT_EQ(j["ZX"], 0.2);
    EXPECT_EQ(j["YZ"], 0.3);
    EXPECT_EQ(j["ZY"], 0.3);
    EXPECT_EQ(j.size(), 10u);
}

TEST_F(ConstantFixture, GeneralMatrixKeepsItsAsymmetry)
{
    FixedMatrix m;
    // Each entry shows its own position, so swapped indices are noticed: XY is m(0, 1) = 1 and YX
    // is m(1, 0) = 10.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) = 10 * i + j;
    CffConstantMatrix f(m);
    Properties record;
    f.save(record);
    EXPECT_EQ(record.getJson()["XY"], 1.0);
    EXPECT_EQ(record.getJson()["YX"], 10.0);
    auto restored = test::roundTrip(f);
    ASSERT_TRUE(restored);
    mfem::DenseMatrix K = test::evalMatrix(*restored->getEngine(), mesh, 0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(K(i, j), 10 * i + j);
}

TEST_F(ConstantFixture, RestoredRecordsSaveIdentically)
{
    FixedMatrix general;
    // Values such as these and -1/3 have no exact binary form, so any rounding on the way through
    // the record would show in the exact comparison below.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) general(i, j) = 0.1 * (3 * i + j) - 0.35;
    std::vector<std::shared_ptr<SerializationTrait>> const objects{
        std::make_shared<CffConstantScalar>(-1.0 / 3.0), std::make_shared<CffConstantVector>(1e-300, -2.5, 7.0),
        std::make_shared<CffConstantMatrix>(general)};
    for (auto const& object : objects)
    {
        Properties parent;
        parent.save("Object", *object);
        std::shared_ptr<SerializableObject> restored;
        Serialization::restore(parent, restored, "Object");
        // The object comes back through a general base pointer, with its class chosen by the
        // record; saving it again needs the serialization interface.
        auto const* again = dynamic_cast<SerializationTrait const*>(restored.get());
        ASSERT_TRUE(again);
        Properties record;
        again->save(record);
        EXPECT_EQ(record.getJson(), parent.getJson()["Object"]);
    }
}

TEST_F(ConstantFixture, EnginesFromEightThreads)
{
    CffConstantScalar f(7.25);
    // One engine is passed in, not the function, so the threads cannot take engines of their own.
    EXPECT_TRUE(test::threadedMatchesSerial(*f.getEngine(), mesh));
}
