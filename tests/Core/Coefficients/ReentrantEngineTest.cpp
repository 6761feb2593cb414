/*
 * Checks which coefficient objects require_reentrant accepts, what it says when it refuses one,
 * and what a scalar variable trait reports when it overrides only its name and engine. Small
 * engines defined here go through rejection(), which turns a thrown MFEM error into text, so an
 * accepted engine compares equal to the empty string. That works only while MFEM errors throw,
 * which the fixture's member is there to arrange before each test body.
 */
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "CoefficientTestUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vornel;

namespace {

class TwoEngine final : public ScalarEngine<TwoEngine>
{
  public:
    double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const { return 2.0; }
};

class PlainFunction final : public CffScalarVariableTrait
{
  public:
    std::string_view getName() const override { return "Plain"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override { return std::make_shared<TwoEngine>(); }
};

// Adds nothing to the library's constant but a new dynamic type, so a check for the exact library
// type would refuse it.
class DerivedConstant : public mfem::ConstantCoefficient
{
  public:
    DerivedConstant() : mfem::ConstantCoefficient(1.0) {}
};

// Derives from the plain complex base instead of ComplexVectorEngine, which is what gets it
// refused. Eval sizes V but sets no entries, as the tests here read none.
class UntaggedComplex final : public ComplexVectorCoefficient
{
  public:
    UntaggedComplex() : ComplexVectorCoefficient(3) {}
    void Eval(ComplexVector& V, mfem::ElementTransformation&, mfem::IntegrationPoint const&) override { V.SetSize(3); }
};

class TaggedComplex final : public ComplexVectorEngine<TaggedComplex>
{
  public:
    TaggedComplex() : ComplexVectorEngine(2) {}
    void evaluate(ComplexVector& V, mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
    {
        V.SetSize(2);
        // The entries 1 - i and 3i give the halves (1, 0) and (-1, 3), so swapped parts or a lost
        // sign would show.
        V(0) = {1.0, -1.0};
        V(1) = {0.0, 3.0};
    }
};

struct ReentrantEngineTest : ::testing::Test
{
    test::ThrowOnLibraryError throwing;
};

// The failure text of a rejected engine, or empty when accepted.
template <typename Engine>
std::string rejection(Engine const& engine, char const* label)
{
    // An exception of another type passes through and fails the test instead of counting as a
    // refusal.
    try
    {
        require_reentrant(engine, label);
    }
    catch (mfem::ErrorException const& e)
    {
        return e.what();
    }
    return {};
}

} // namespace

TEST_F(ReentrantEngineTest, TraitDefaults)
{
    PlainFunction f;
    EXPECT_EQ(f.getEngineType(), CffEngineValueType::Scalar);
    EXPECT_FALSE(f.isInternalOnly());
    EXPECT_TRUE(f.isAvailable());
    EXPECT_EQ(to_string(f.getDimension()), "1");
    EXPECT_EQ(f.getFieldSupport(), FieldSupport::Continuous);
    // Pins the number behind the enumerator, so adding one ahead of it fails here.
    EXPECT_EQ(static_cast<int>(CffEngineValueType::ComplexVector), 4);
    EXPECT_EQ(coefficientOrderOf(*f.getEngine()), -1);
}

TEST_F(ReentrantEngineTest, AcceptsTaggedAndLibraryConstants)
{
    mfem::Vector v(3);
    v = 1.0;
    mfem::DenseMatrix m(3);
    m = 0.0;
    mfem::Vector pw(2);
    pw = 1.0;
    EXPECT_EQ(rejection(TwoEngine(), "L"), "");
    EXPECT_EQ(rejection(mfem::ConstantCoefficient(1.0), "L"), "");
    EXPECT_EQ(rejection(mfem::PWConstCoefficient(pw), "L"), "");
    EXPECT_EQ(rejection(mfem::VectorConstantCoefficient(v), "L"), "");
    EXPECT_EQ(rejection(mfem::MatrixConstantCoefficient(m), "L"), "");
    EXPECT_EQ(rejection(DerivedConstant(), "L"), "");
    EXPECT_EQ(rejection(TaggedComplex(), "L"), "");
    // Checked through the base type, as forms see engines.
    mfem::Coefficient const& base = DerivedConstant();
    // The template argument is now mfem::Coefficient, so only the object's dynamic type can tell
    // that it is a constant.
    EXPECT_EQ(rejection(base, "L"), "");
}

TEST_F(ReentrantEngineTest, RejectsUntaggedEnginesNamingCallerAndType)
{
    // No grid function is set, so the check has to decide without evaluating the coefficient.
    mfem::GridFunctionCoefficient gf;
    std::string const text = rejection(static_cast<mfem::Coefficient const&>(gf), "CffComposite");
    EXPECT_NE(text.find("is_reentrant(c)"), std::string::npos) << text;
    EXPECT_NE(text.find("CffComposite: coefficient mfem::GridFunctionCoefficient is not reentrant; derive it from "
                        "vornel::ScalarEngine / VectorEngine / MatrixEngine (Core/Coefficients/ReentrantEngine)."),
              std::string::npos)
        << text;

    UntaggedComplex untagged;
    std::string const complexText = rejection(untagged, "ComplexVectorFromParts");
    EXPECT_NE(complexText.find("ComplexVectorFromParts: coefficient"), std::string::npos) << complexText;
    // Its halves evaluate it, so they are no more reentrant than it is.
    EXPECT_NE(rejection(untagged.real(), "L"), "");
    EXPECT_NE(rejection(untagged.imag(), "L"), "");
}

TEST_F(ReentrantEngineTest, ComplexEngineHalves)
{
    auto mesh = test::parallelCube(1);
    // A process can be left without elements when the mesh is split, and evaluating on element 0
    // needs one.
    if (mesh->GetNE() == 0) GTEST_SKIP();
    TaggedComplex engine;
    mfem::Vector re = test::evalVector(engine.real(), *mesh, 0);
    mfem::Vector im = test::evalVector(engine.imag(), *mesh, 0);
    ASSERT_EQ(re.Size(), 2);
    EXPECT_EQ(re(0), 1.0);
    EXPECT_EQ(re(1), 0.0);
    EXPECT_EQ(im(0), -1.0);
    EXPECT_EQ(im(1), 3.0);
    EXPECT_EQ(rejection(engine.real(), "L"), "");
    EXPECT_EQ(rejection(engine.imag(), "L"), "");
}
