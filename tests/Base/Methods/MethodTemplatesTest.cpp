/*
 * Derives one small concrete type from each method template and checks three things: the
 * coefficient it builds, the JSON record it saves and the object restored from that record. Values
 * are evaluated on element 0 of a one-cell mesh that the fixture builds for each test, and records
 * are read through saved(). Later tests cover methods that wrap a coefficient function, which may
 * be absent or impossible to save, and the refusal of numbers that are not finite.
 */
#include "Base/Methods/MethodTemplates.hpp"
#include "Core/Coefficients/CoefficientTestUtils.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace vornel;
using namespace vornel::Common;

namespace {

// The template takes the derived type as its argument, so each of these structs supplies only
// ClassKey, the name written as ClassName in the record, and the inherited constructors.
struct ScalarConstant : MethodScalarConstant<ScalarConstant, EngineType::Scalar>
{
    static constexpr std::string_view ClassKey = "Test.ScalarConstant";
    using MethodScalarConstant::MethodScalarConstant;
};
// With the tensor engine the single number becomes a multiple of the identity: 5.0 gives 5 on the
// diagonal and 0 elsewhere.
struct TensorFromScalar : MethodScalarConstant<TensorFromScalar, EngineType::Tensor>
{
    static constexpr std::string_view ClassKey = "Test.TensorFromScalar";
    using MethodScalarConstant::MethodScalarConstant;
};
struct ScalarZero : MethodScalarZero<ScalarZero>
{
    static constexpr std::string_view ClassKey = "Test.ScalarZero";
    using MethodScalarZero::MethodScalarZero;
};
struct TensorConstant : MethodTensorConstant<TensorConstant>
{
    static constexpr std::string_view ClassKey = "Test.TensorConstant";
    using MethodTensorConstant::MethodTensorConstant;
};
struct TensorZero : MethodTensorZero<TensorZero>
{
    static constexpr std::string_view ClassKey = "Test.TensorZero";
    using MethodTensorZero::MethodTensorZero;
};
struct VectorConstant : MethodVectorConstant<VectorConstant>
{
    static constexpr std::string_view ClassKey = "Test.VectorConstant";
    using MethodVectorConstant::MethodVectorConstant;
};
struct VectorZero : MethodVectorZero<VectorZero>
{
    static constexpr std::string_view ClassKey = "Test.VectorZero";
    using MethodVectorZero::MethodVectorZero;
};
struct VectorVariable : MethodVectorVariable<VectorVariable>
{
    static constexpr std::string_view ClassKey = "Test.VectorVariable";
    using MethodVectorVariable::MethodVectorVariable;
};

} // namespace

// Of the types declared above, the registered ones are exactly those passed to test::roundTrip;
// the others are only constructed, evaluated or saved.
VORNEL_REGISTER_CLASS(ScalarConstant)
VORNEL_REGISTER_CLASS(TensorConstant)
VORNEL_REGISTER_CLASS(VectorVariable)

namespace {

struct MethodFixture : ::testing::Test
{
    // A single hexahedron, so element 0 is the whole mesh.
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);
};

// Returns the complete record written into an empty Properties, so a comparison fails on an extra
// or missing key as well as on a wrong value.
nlohmann::json saved(SerializationTrait const& object)
{
    Properties record;
    object.save(record);
    return record.getJson();
}

} // namespace

TEST_F(MethodFixture, ScalarMethods)
{
    ScalarConstant c(4.5);
    EXPECT_EQ(test::evalScalar(*c.getMethod(), mesh, 0), 4.5);
    EXPECT_EQ(saved(c), nlohmann::json({{"ClassName", "Test.ScalarConstant"}, {"Value", 4.5}}));
    // Taken before the load: this engine must keep the 4.5 it was made with, and only one
    // requested afterwards gives 9.
    auto engine = c.getMethod();
    // The record holds an integer and no ClassName; load accepts both, and the value is then 9.0.
    c.load(Properties(nlohmann::json{{"Value", 9}}));
    EXPECT_EQ(test::evalScalar(*engine, mesh, 0), 4.5);
    EXPECT_EQ(test::evalScalar(*c.getMethod(), mesh, 0), 9.0);
    auto restored = test::roundTrip(c);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getValue(), 9.0);

    TensorFromScalar t(5.0);
    mfem::DenseMatrix K = test::evalMatrix(*t.getMethod(), mesh, 0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(K(i, j), i == j ? 5.0 : 0.0);
    EXPECT_EQ(coefficientOrderOf(*t.getMethod()), 0);

    ScalarZero z;
    EXPECT_EQ(test::evalScalar(*z.getMethod(), mesh, 0), 0.0);
    EXPECT_EQ(saved(z), nlohmann::json({{"ClassName", "Test.ScalarZero"}}));
}

TEST_F(MethodFixture, TensorAndVectorMethods)
{
    // The two entries have no mirror image, so a transposed matrix would be noticed: (2, 0) is -1
    // while (0, 2) must stay 0. The test relies on a new FixedMatrix being filled with zeros.
    FixedMatrix m;
    m(0, 1) = 2.0;
    m(2, 0) = -1.0;
    TensorConstant t(m);
    EXPECT_EQ(test::evalMatrix(*t.getMethod(), mesh, 0)(0, 1), 2.0);
    auto restored = test::roundTrip(t);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getValue()(2, 0), -1.0);
    EXPECT_EQ(restored->getValue()(0, 2), 0.0);

    TensorZero tz;
    mfem::DenseMatrix Z = test::evalMatrix(*tz.getMethod(), mesh, 0);
    EXPECT_EQ(Z.MaxMaxNorm(), 0.0);

    VectorConstant v(1, 2, 3);
    EXPECT_EQ(saved(v), nlohmann::json({{"ClassName", "Test.VectorConstant"}, {"X", 1.0}, {"Y", 2.0}, {"Z", 3.0}}));
    EXPECT_EQ(test::evalVector(*v.getMethod(), mesh, 0)(2), 3.0);
    VectorZero vz;
    EXPECT_EQ(test::evalVector(*vz.getMethod(), mesh, 0).Normlinf(), 0.0);
}

TEST_F(MethodFixture, VectorVariable)
{
    // A null function is accepted here and saved as an explicit null. The error comes only when
    // the coefficient is asked for, and it names the class by its ClassKey.
    VectorVariable none{std::shared_ptr<CffVectorVariableInputTrait>()};
    EXPECT_EQ(saved(none), nlohmann::json({{"ClassName", "Test.VectorVariable"}, {"Cff", nullptr}}));
    EXPECT_THROW_MSG(none.getMethod(), std::runtime_error, "Test.VectorVariable: no coefficient function is set.");

    VectorVariable with(std::make_shared<CffConstantVector>(0.0, 7.0, 0.0));
    auto restored = test::roundTrip(with);
    ASSERT_TRUE(restored && restored->getFunction());
    EXPECT_EQ(test::evalVector(*restored->getMethod(), mesh, 0)(1), 7.0);

    // A function of the wrong kind, here a scalar for a vector method, must stop the construction
    // instead of leaving a method that quietly has no function.
    Properties wrongKind(nlohmann::json{{"Cff", {{"ClassName", "CffConstantScalar"}, {"Value", 1.0}}}});
    EXPECT_THROW_MSG(VectorVariable{wrongKind}, std::runtime_error,
                     "Could not restore object of type \"CffConstantScalar\".");
}

// The function is saved with the method, so a restored method evaluates as the saved one
// did; a method without a function restores without one, and so does an older record.
TEST_F(MethodFixture, ScalarFunction)
{
    MethodScalarFunction method(std::make_shared<CffConstantScalar>(3.0));
    EXPECT_EQ(test::evalScalar(*method.getMethod(), mesh, 0), 3.0);
    // The function is nested as a full record with its own ClassName, next to the method's.
    nlohmann::json function{{"ClassName", "CffConstantScalar"}, {"Value", 3.0}};
    EXPECT_EQ(saved(method), nlohmann::json({{"ClassName", "MethodScalarFunction"}, {"Cff", function}}));
    auto restored = test::roundTrip(method);
    ASSERT_TRUE(restored && restored->getFunction());
    EXPECT_EQ(test::evalScalar(*restored->getMethod(), mesh, 0), 3.0);
    // Saving the restored method again must give the same record, so repeated saves and loads lose
    // nothing.
    EXPECT_EQ(saved(*restored), saved(method));

    MethodScalarFunction none{std::shared_ptr<CffScalarVariableTrait>()};
    EXPECT_EQ(saved(none), nlohmann::json({{"ClassName", "MethodScalarFunction"}, {"Cff", nullptr}}));
    // This record has no Cff key at all. Construction still succeeds, and the failure waits until
    // getMethod.
    MethodScalarFunction older{Properties(nlohmann::json{{"ClassName", "MethodScalarFunction"}})};
    EXPECT_THROW_MSG(older.getMethod(), std::runtime_error, "MethodScalarFunction: no coefficient function is set.");
}

// A function that is not a saved object cannot be written: the save says so instead of
// writing a record that would load back without it.
TEST_F(MethodFixture, ScalarFunctionThatCannotBeSaved)
{
    // Supplies only a name and an engine, nothing that could write a record. It can be evaluated
    // like any other function, and its name is what the error message quotes.
    struct Transient : CffScalarVariableTrait
    {
        std::string_view getName() const override { return "transient"; }
        CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override
        {
            return std::make_shared<CffConstantScalar::CffEngine>(1.0);
        }
    };
    MethodScalarFunction method(std::make_shared<Transient>());
    EXPECT_THROW_MSG(saved(method), std::runtime_error,
                     "MethodScalarFunction: the coefficient function \"transient\" cannot be saved.");
}

// A record writes a number that is not finite as null, which no load reads back: a method
// holding one would save a simulation that cannot be loaded. Each constant template refuses
// it where it is made.
TEST_F(MethodFixture, NumbersARecordCannotHoldAreRefusedWhenMade)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW(ScalarConstant{nan}, ValueRefused);
    EXPECT_THROW(TensorFromScalar{-inf}, ValueRefused);
    // The bad number is the middle component here and entry (1, 2) of the matrix below, so
    // checking only the first entry would not be enough.
    EXPECT_THROW(VectorConstant(1.0, nan, 3.0), ValueRefused);
    FixedMatrix m;
    m(1, 2) = inf;
    EXPECT_THROW(TensorConstant{m}, ValueRefused);

    // What a saved file would hold, and what loading it gives.
    auto const text = nlohmann::json{{"ClassName", "Test.ScalarConstant"}, {"Value", nan}}.dump();
    EXPECT_NE(text.find("null"), std::string::npos) << text;
    // The parsed record holds null where a number is needed. The test requires a failure but
    // leaves the exception type open.
    EXPECT_ANY_THROW(ScalarConstant{Properties(nlohmann::json::parse(text))});
}
