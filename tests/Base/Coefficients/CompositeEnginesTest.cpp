/*
 * Checks engines that compute their value from other coefficients: a functor applied to a child,
 * products of two operands, a matrix scaled by a number, and a complex vector made from two real
 * ones. The fixture supplies constant operands and a small mesh, so expected values can be worked
 * out by hand. Refusals are checked through buildFailure, which constructs an engine and hands
 * back the text of the mfem error, so it depends on mfem errors arriving as exceptions.
 */
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Coefficients/CoefficientTestUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

using namespace vornel;
using namespace vornel::Common::Functors;

namespace {

using ScalarPtr = std::shared_ptr<mfem::Coefficient const>;
using VectorPtr = std::shared_ptr<mfem::VectorCoefficient const>;
using MatrixPtr = std::shared_ptr<mfem::MatrixCoefficient const>;

struct CompositeFixture : ::testing::Test
{
    // A member, so that it is in place before a test body starts and lasts until that test ends.
    test::ThrowOnLibraryError throwing;
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::HEXAHEDRON);

    static ScalarPtr scalar(double v) { return std::make_shared<CffConstantScalar::CffEngine>(v); }
    static VectorPtr vector(double x, double y, double z)
    {
        return std::make_shared<CffConstantVector::CffEngine>(FixedVector(x, y, z));
    }
    static MatrixPtr matrix(FixedMatrix const& m) { return std::make_shared<CffConstantMatrix::CffEngine>(m); }

    void expectVector(mfem::VectorCoefficient const& c, double x, double y, double z)
    {
        mfem::Vector v = test::evalVector(c, mesh, 0);
        ASSERT_EQ(v.Size(), 3);
        EXPECT_EQ(v(0), x);
        EXPECT_EQ(v(1), y);
        EXPECT_EQ(v(2), z);
    }
};

// Returns an empty string when the construction succeeds, so a caller's search for a message then
// fails and prints nothing after it. Only mfem's own exception is caught; another type goes on to
// the test framework and fails the test.
template <typename Engine, typename... Args>
std::string buildFailure(Args&&... args)
{
    try
    {
        Engine engine(std::forward<Args>(args)...);
    }
    catch (mfem::ErrorException const& e)
    {
        return e.what();
    }
    return {};
}

} // namespace

TEST_F(CompositeFixture, ScalarFunctors)
{
    CffCompositeScalar::CffEngine<Negate, ScalarPtr> negated(Negate{}, scalar(2.0));
    EXPECT_EQ(test::evalScalar(negated, mesh, 0), -2.0);

    CffCompositeScalar::CffEngine<MultiplyByScalar, ScalarPtr> half(MultiplyByScalar{0.5}, scalar(4.0));
    EXPECT_EQ(test::evalScalar(half, mesh, 0), 2.0);

    FixedMatrix m = FixedMatrix::Orthotropic(1.0, 2.0, 6.0);
    // An entry off the diagonal must not count: the average is (1 + 2 + 6) / 3 = 3, whatever
    // stands here.
    m(0, 1) = 100.0;
    CffCompositeScalar::CffEngine<ScalarDiagonalAverage, MatrixPtr> average(ScalarDiagonalAverage{1.0}, matrix(m));
    EXPECT_DOUBLE_EQ(test::evalScalar(average, mesh, 0), 3.0);
}

TEST_F(CompositeFixture, VectorAndMatrixComposites)
{
    CffCompositeVector::CffEngine<Negate, VectorPtr> negated(Negate{}, vector(1, -2, 3));
    expectVector(negated, -1, 2, -3);

    using Isotropic = FixedMatrix (*)(double);
    // A plain function pointer serves as the functor here, so the child value 7 becomes 7 on the
    // diagonal and 0 elsewhere.
    CffCompositeMatrix::CffEngine<Isotropic, ScalarPtr> iso(&FixedMatrix::Isotropic, scalar(7.0));
    mfem::DenseMatrix K = test::evalMatrix(iso, mesh, 1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(K(i, j), i == j ? 7.0 : 0.0);

    // A quarter turn about the z axis; the entries not set are expected to be zero. Applied to (1,
    // 0, 2) it gives (-1 * 0, 1 * 1, 1 * 2) = (0, 1, 2).
    FixedMatrix rotation;
    rotation(0, 1) = -1.0;
    rotation(1, 0) = 1.0;
    rotation(2, 2) = 1.0;
    CffGenericCompositeMatrix<MultiplyAssignMatrix>::CffEngine rotated(matrix(rotation), vector(1, 0, 2));
    expectVector(rotated, 0, 1, 2);

    CffGenericComposite<MultiplyAssign>::CffEngine scaled(scalar(3.0), vector(1, 2, 3));
    expectVector(scaled, 3, 6, 9);

    CffMatrixScalarMultiply::CffEngine doubled(matrix(rotation), 2.0);
    EXPECT_EQ(test::evalMatrix(doubled, mesh, 0)(1, 0), 2.0);
}

TEST_F(CompositeFixture, ComplexFromParts)
{
    auto re = vector(1, 0, 0);
    auto im = vector(0, 2, 0);
    ComplexVectorFromParts z(re, im);
    test::ElementPoint p(mesh, 0);
    ComplexVector v;
    z.Eval(v, p.T, p.ip);
    ASSERT_EQ(v.Size(), 3);
    EXPECT_EQ(v(0), std::complex<double>(1, 0));
    EXPECT_EQ(v(1), std::complex<double>(0, 2));
    EXPECT_EQ(v(2), std::complex<double>(0, 0));
    // Compares addresses, not values: the parts handed back must be the very objects passed in.
    EXPECT_EQ(&z.real(), re.get());
    EXPECT_EQ(&z.imag(), im.get());
}

TEST_F(CompositeFixture, MissingOrNonReentrantOperandsAreRefused)
{
    // The message has to carry the failed condition, the reason in words and the name
    // CompositeOperands, so each is searched for on its own.
    std::string text = buildFailure<CffCompositeScalar::CffEngine<Negate, ScalarPtr>>(Negate{}, ScalarPtr());
    EXPECT_NE(text.find("child != nullptr"), std::string::npos) << text;
    EXPECT_NE(text.find("CffComposite: child coefficient is null."), std::string::npos) << text;
    EXPECT_NE(text.find("CompositeOperands"), std::string::npos) << text;

    text = buildFailure<CffCompositeVector::CffEngine<Negate, VectorPtr>>(Negate{}, VectorPtr());
    EXPECT_NE(text.find("CffComposite: child coefficient is null."), std::string::npos) << text;

    // This pointer is not null, so it gets past the null check and reaches the check for
    // reentrancy. It has no grid function, which does no harm as it is never evaluated.
    ScalarPtr gf = std::make_shared<mfem::GridFunctionCoefficient>();
    text = buildFailure<CffCompositeScalar::CffEngine<Negate, ScalarPtr>>(Negate{}, gf);
    EXPECT_NE(text.find("CffComposite: coefficient mfem::GridFunctionCoefficient is not reentrant"), std::string::npos)
        << text;

    // Here the first operand is null and the second valid; the ComplexVectorFromParts case below
    // has them the other way round, so both positions are covered.
    text = buildFailure<CffGenericComposite<MultiplyAssign>::CffEngine>(ScalarPtr(), vector(1, 2, 3));
    EXPECT_NE(text.find("CffGenericComposite: operand coefficient is null."), std::string::npos) << text;
    text = buildFailure<CffMatrixScalarMultiply::CffEngine>(MatrixPtr(), 2.0);
    EXPECT_NE(text.find("CffMatrixScalarMultiply: operand coefficient is null."), std::string::npos) << text;
    text = buildFailure<ComplexVectorFromParts>(vector(1, 0, 0), VectorPtr());
    EXPECT_NE(text.find("ComplexVectorFromParts: operand coefficient is null."), std::string::npos) << text;
}

TEST_F(CompositeFixture, EnginesFromEightThreads)
{
    CffCompositeScalar::CffEngine<MultiplyByScalar, ScalarPtr> engine(MultiplyByScalar{3.0}, scalar(1.5));
    EXPECT_TRUE(test::threadedMatchesSerial(engine, mesh));
}
