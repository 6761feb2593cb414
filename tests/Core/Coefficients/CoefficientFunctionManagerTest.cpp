/*
 * Registers small test functions with a manager and checks how they are found, listed, replaced
 * and saved. A name belongs to one function at a time across all kinds, so a later registration
 * can change which typed lookup succeeds. Many checks count against the eight built-ins that a new
 * manager starts with. Complex vector functions can also be reached as separate real and imaginary
 * halves, and a counter of live engines shows who keeps an engine alive.
 */
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "CoefficientTestUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace vornel;

namespace {

// Reads neither the element nor the point, and evaluate changes no member.
class ValueEngine final : public ScalarEngine<ValueEngine>
{
  public:
    explicit ValueEngine(double v) : v_(v) {}
    double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const { return v_; }

  private:
    double v_;
};

class ScalarFunction : public CffScalarVariableTrait
{
  public:
    // The name is free to choose, so a test can match a built-in's name or show that a function's
    // own name is overridden. The flag marks the function as internal only.
    explicit ScalarFunction(std::string name, bool internal = false) : name_(std::move(name)), internal_(internal) {}
    std::string_view getName() const override { return name_; }
    bool isInternalOnly() const override { return internal_; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override { return std::make_shared<ValueEngine>(1.0); }

  private:
    std::string name_;
    bool internal_;
};

// Goes up in the constructor of ComplexField's engine and down in its destructor. The test expects
// exact values, so an engine leaked or shared unexpectedly makes it fail.
int liveComplexEngines = 0;

class ComplexField final : public CffComplexVectorVariableTrait
{
  public:
    class CffEngine final : public ComplexVectorEngine<CffEngine>
    {
      public:
        CffEngine() : ComplexVectorEngine(3) { ++liveComplexEngines; }
        ~CffEngine() override { --liveComplexEngines; }
        void evaluate(ComplexVector& V, mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
        {
            V.SetSize(3);
            // All six numbers differ, so a value tells which component and which half it came
            // from: 1, 2, 3 are real and 4, 5, 6 imaginary.
            V(0) = {1.0, 4.0};
            V(1) = {2.0, 5.0};
            V(2) = {3.0, 6.0};
        }
    };
    std::string_view getName() const override { return "Magnetic Field"; }
    // Each call makes a new engine, so two requested halves count as two.
    CffEnginePtr<CffEngineValueType::ComplexVector> getEngine() const override
    {
        return std::make_shared<CffEngine>();
    }
};

// A set makes the comparison independent of the listing order; a name listed twice would count
// once.
std::set<std::string> names(CoefficientFunctionManager const& m)
{
    std::set<std::string> result;
    for (auto const& p : m.listFunctions()) result.insert(p.name);
    return result;
}

} // namespace

TEST(CoefficientFunctionManager, NewManagerHoldsTheBuiltIns)
{
    CoefficientFunctionManager m;
    std::set<std::string> const expected{"Position",     "Cell Attribute", "Cell Volume",      "Cell Aspect Ratio",
                                         "Element Order", "Element Type",  "Local Cell Index", "Global Cell Index"};
    EXPECT_EQ(names(m), expected);
    EXPECT_FALSE(m.hasCffScalar("Element Curvature"));
    EXPECT_TRUE(m.hasCffVector("Position"));
    EXPECT_EQ(m.queryCffType("Cell Volume"), CffEngineValueType::Scalar);

    for (auto const& p : m.listFunctions())
    {
        if (p.name == "Position")
        {
            EXPECT_EQ(p.dimension, "m");
        }
        else if (p.name == "Cell Volume") EXPECT_EQ(p.dimension, "m³");
        else EXPECT_EQ(p.dimension, "1") << p.name;
    }
}

TEST(CoefficientFunctionManager, LookupErrors)
{
    CoefficientFunctionManager m;
    // A name known under another kind and a name not known at all give different messages. Names
    // are case sensitive, so "cell volume" counts as unknown.
    EXPECT_THROW_MSG(m.getCffVector("Cell Volume"), std::runtime_error,
                     "CffVector: \"Cell Volume\" registered with a different engine type.");
    EXPECT_THROW_MSG(m.getCffScalar("cell volume"), std::runtime_error,
                     "CffScalar: \"cell volume\" not found in CffManager.");
    EXPECT_THROW_MSG(m.getCffMatrix("Nothing"), std::runtime_error, "CffMatrix: \"Nothing\" not found in CffManager.");
    EXPECT_THROW_MSG(m.getCffComplexVector("Position"), std::runtime_error,
                     "CffComplexVector: \"Position\" registered with a different engine type.");
    EXPECT_THROW_MSG(m.queryCffType("Nothing"), std::runtime_error, "Cff: \"Nothing\" not found in CffManager.");
    EXPECT_FALSE(m.hasCffScalar("Nothing"));
    // A failed lookup must not leave an entry behind under the name it was asked for.
    EXPECT_EQ(names(m).size(), 8u);
}

TEST(CoefficientFunctionManager, LastRegistrationWinsWhateverTheKind)
{
    CoefficientFunctionManager m;
    // The function's own name plays no part here: registerUserCff files it under the name passed
    // in.
    auto f = std::make_shared<ScalarFunction>("Ignored");
    // A user function takes a built-in's name, and its kind with it.
    m.registerUserCff("Position", f);
    EXPECT_FALSE(m.hasCffVector("Position"));
    EXPECT_EQ(m.getCffScalar("Position"), f);
    m.registerUserCff("Custom", std::make_shared<ScalarFunction>("Ignored"));
    m.registerUserCff("Custom", f);
    EXPECT_EQ(m.getCffScalar("Custom"), f);

    // registerCff takes the name from getName(), so this replaces the built-in "Cell Volume".
    m.registerCff(std::make_shared<ScalarFunction>("Cell Volume"));
    EXPECT_TRUE(std::dynamic_pointer_cast<ScalarFunction>(m.getCffScalar("Cell Volume")));
    // Seven of the eight built-ins are scalar. Replacing "Cell Volume" keeps that at 7, and the
    // two user names make 9. "Position" was the only vector, so the vector map is now empty.
    EXPECT_EQ(m.getCffScalarMap().size(), 9u); // "Position" and "Custom" among them
    EXPECT_TRUE(m.getCffVectorMap().empty());
}

TEST(CoefficientFunctionManager, InternalFunctions)
{
    CoefficientFunctionManager m;
    auto internal = std::make_shared<ScalarFunction>("Hidden", true);
    m.registerCff(internal);
    // registerCff passes over an internal-only function without an error, and the count stays at
    // 8.
    EXPECT_FALSE(m.hasCffScalar("Hidden"));
    EXPECT_EQ(names(m).size(), 8u);

    // Registering the same object explicitly under a user name does make it available. Lookups use
    // the plain "Shown", while the listing adds " (internal)" to it.
    m.registerUserCff("Shown", internal);
    EXPECT_TRUE(m.hasCffScalar("Shown"));
    EXPECT_TRUE(names(m).contains("Shown (internal)"));
}

TEST(CoefficientFunctionManager, NullFunctionsAreRefused)
{
    CoefficientFunctionManager m;
    // The null pointers are typed, since the pointer's type says which kind of function is meant.
    EXPECT_THROW_MSG(m.registerUserCff("X", std::shared_ptr<CffScalarVariableTrait>()), std::invalid_argument,
                     "CoefficientFunctionManager::registerUserCff: the function for \"X\" is null.");
    EXPECT_THROW_MSG(m.registerCff(std::shared_ptr<CffVectorVariableTrait>()), std::invalid_argument,
                     "CoefficientFunctionManager::registerCff: the function is null.");
    EXPECT_FALSE(m.hasCffScalar("X"));
    // The refusal comes before anything is stored, so the list is as long as in a new manager.
    EXPECT_EQ(m.listFunctions().size(), 8u);
}

TEST(CoefficientFunctionManager, ComplexVectorHalves)
{
    CoefficientFunctionManager m;
    m.registerCff(std::make_shared<ComplexField>());
    EXPECT_TRUE(m.hasCffComplexVector("Magnetic Field"));
    EXPECT_EQ(m.queryCffType("Magnetic Field"), CffEngineValueType::ComplexVector);

    // Each of these gives null instead of an exception: a suffix in the wrong case, no suffix, no
    // name before the suffix, a vector that is not complex, and a suffix without its hyphen.
    for (std::string const bad : {"Magnetic Field-real", "Magnetic Field", "-Real", "Position-Real", "Real"})
        EXPECT_EQ(m.resolveComplexVectorHalf(bad), nullptr) << bad;

    auto mesh = test::parallelCube(1);
    auto re = m.resolveComplexVectorHalf("Magnetic Field-Real");
    auto im = m.resolveComplexVectorHalf("Magnetic Field-Imag");
    ASSERT_TRUE(re && im);
    EXPECT_EQ(liveComplexEngines, 2);
    // Each half owns an engine of its own, so releasing the real half ends one and leaves the
    // imaginary half's alive.
    re.reset();
    EXPECT_EQ(liveComplexEngines, 1);
    // The name now belongs to a scalar function. The imaginary half must still give 4 and 6,
    // because it holds its engine and does not look the name up again.
    m.registerCff(std::make_shared<ScalarFunction>("Magnetic Field"));
    // The mesh has a single cell, so with several processes only the one that holds it can
    // evaluate; the engine counts are checked on all.
    if (mesh->GetNE() > 0)
    {
        mfem::Vector v = test::evalVector(*im, *mesh, 0);
        ASSERT_EQ(v.Size(), 3);
        EXPECT_EQ(v(0), 4.0);
        EXPECT_EQ(v(2), 6.0);
    }
    im.reset();
    EXPECT_EQ(liveComplexEngines, 0);
}

// The record is bare: no function is written, the user's included, and the restored manager
// holds the built-ins alone.
TEST(CoefficientFunctionManager, SavesNoFunctionAndRestoresTheBuiltInsAlone)
{
    CoefficientFunctionManager m;
    // One function goes in through each registration call, and neither may leave a trace in the
    // record.
    m.registerUserCff("User", std::make_shared<ScalarFunction>("User"));
    m.registerCff(std::make_shared<ScalarFunction>("Model output"));
    Properties record;
    m.save(record);
    EXPECT_EQ(record.getJson(), nlohmann::json({{"ClassName", "CoefficientFunctionManager"}}));

    Properties parent;
    parent.save("CoefficientFunctionManager", m);
    // Starts null, so the check after the restore shows that the manager was created from the
    // parent's record.
    std::shared_ptr<CoefficientFunctionManager> restored;
    Serialization::restore(parent, restored, "CoefficientFunctionManager");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->listFunctions().size(), 8u);
    EXPECT_FALSE(restored->hasCffScalar("User"));
    EXPECT_FALSE(restored->hasCffScalar("Model output"));
}
