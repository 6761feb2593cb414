/*
 * Compares the Arnoldi and Lanczos estimates of the largest eigenvalue magnitude, and the dense
 * Lapack wrappers, with spectra worked out by hand. The estimators receive an mfem::Operator,
 * either the distributed second-difference matrix or the small matrix-free operator defined here,
 * plus a step limit and a tolerance. The dense tests pass small matrices directly and compare
 * eigenvalues, or residuals where the order of the results is left open. The tests share no state.
 */
#include "Numerics/Math/EigenEstimators.hpp"
#include "Numerics/Math/DistributedTridiagonal.hpp"
#include "Numerics/Math/Lapack.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <complex>
#include <format>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>

using namespace vornel;
using vornel::Numerics::getMaxAbsEigenvalue_Arnoldi;
using vornel::Numerics::getMaxAbsEigenvalue_Lanczos;

namespace {

// A scaled identity or a rotation by 90 degrees in the planes (0,1), (2,3), ... of the
// local entries: eigenvalues +-i.
class SmallOperator : public mfem::Operator
{
  public:
    // The scale is ignored when rotation is true. A rotation needs an even n, because Mult reads
    // x(i + 1) for every even i.
    SmallOperator(int n, double scale, bool rotation) : mfem::Operator(n), scale_(scale), rotation_(rotation) {}
    void Mult(mfem::Vector const& x, mfem::Vector& y) const override
    {
        // For the rotation, (1, 2, 3, 4) becomes (-2, 1, -4, 3). x and y must be different
        // vectors, since y(0) is written before x(0) is read for y(1).
        for (int i = 0; i < height; ++i)
        {
            if (!rotation_)
                y(i) = scale_ * x(i);
            else if (i % 2 == 0)
                y(i) = -x(i + 1);
            else
                y(i) = x(i - 1);
        }
    }
    // The scaled identity is symmetric, and the rotation is skew-symmetric, so its transpose is
    // the negated product.
    void MultTranspose(mfem::Vector const& x, mfem::Vector& y) const override
    {
        Mult(x, y);
        if (rotation_) y.Neg();
    }

  private:
    double scale_;
    bool rotation_;
};

TEST(EigenEstimators, LargestEigenvalueOfTheSecondDifferenceMatrix)
{
    auto A = test::distributedTridiagonal(100, -1.0, 2.0, -1.0);
    // The eigenvalues are 4 sin^2(k pi / (2 (n + 1))) for k = 1..n; n = k = 100 gives the largest,
    // just below 4.
    double const exact = 4.0 * std::pow(std::sin(100.0 * std::numbers::pi / 202.0), 2);
    EXPECT_NEAR(exact, 3.99903, 1e-5);
    // A zero tolerance runs every step: the Krylov space of 100 steps is the whole space.
    EXPECT_NEAR(getMaxAbsEigenvalue_Arnoldi(*A, 100, 0.0), exact, 1e-8);
    // Without a stored basis, rounding costs Lanczos its orthogonality, so it gets three times as
    // many steps as the matrix has rows.
    EXPECT_NEAR(getMaxAbsEigenvalue_Lanczos(*A, 300, 0.0), exact, 1e-8);
}

TEST(EigenEstimators, SmallOperatorsAndIterationCounts)
{
    SmallOperator identity(4, 1.0, false);
    SmallOperator minusTwo(4, -2.0, false);
    SmallOperator rotation(4, 1.0, true);
    // No rows anywhere: the start is empty, the first step finds nothing and both estimate 0.
    SmallOperator empty(0, 1.0, false);
    struct Case
    {
        char const* name;
        mfem::Operator const& A;
        int iterations;
        double arnoldi;
        double lanczos;
    };
    // The rotation squared is minus the identity, so x and A x already span an invariant space and
    // ten steps are more than enough. The -2 row shows that a magnitude is returned, not a signed
    // value.
    Case const cases[] = {
        {"identity", identity, 10, 1.0, 1.0},
        {"-2 identity", minusTwo, 10, 2.0, 2.0},
        {"rotation", rotation, 10, 1.0, 1.0},
        {"no iterations", identity, 0, 0.0, 0.0},
        {"minus one iteration", identity, -1, 0.0, 0.0},
        {"no rows", empty, 10, 0.0, 0.0},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(getMaxAbsEigenvalue_Arnoldi(c.A, c.iterations, 1e-10), c.arnoldi, 1e-10);
        EXPECT_NEAR(getMaxAbsEigenvalue_Lanczos(c.A, c.iterations, 1e-10), c.lanczos, 1e-10);
    }
    // Arnoldi's basis of maxIterations + 1 vectors has no size below -1; Lanczos keeps no basis.
    EXPECT_THROW(getMaxAbsEigenvalue_Arnoldi(identity, -5, 1e-10), std::length_error);
    EXPECT_EQ(getMaxAbsEigenvalue_Lanczos(identity, -5, 1e-10), 0.0);
}

TEST(Lapack, DenseEigenvalues)
{
    mfem::DenseMatrix empty(0, 0);
    EXPECT_EQ(Numerics::Lapack::largestEigMagnitude(empty), 0.0);
    mfem::DenseMatrix diagonal(2);
    diagonal = 0.0;
    diagonal(0, 0) = 3.0;
    diagonal(1, 1) = -5.0;
    // The magnitude decides: -5 wins over 3.
    EXPECT_EQ(Numerics::Lapack::largestEigMagnitude(diagonal), 5.0);

    // A rotation: a complex pair, adjacent.
    mfem::DenseMatrix rotation(2);
    rotation = 0.0;
    rotation(0, 1) = -2.0;
    rotation(1, 0) = 2.0;
    std::vector<double> re;
    std::vector<double> im;
    Numerics::Lapack::computeEigenvalues(rotation, re, im);
    ASSERT_EQ(re.size(), 2u);
    EXPECT_NEAR(re[0], 0.0, 1e-14);
    // Either member of the pair 2i, -2i may come first, so the magnitude is tested here and the
    // opposite signs next.
    EXPECT_NEAR(std::abs(im[0]), 2.0, 1e-14);
    EXPECT_NEAR(im[0], -im[1], 1e-14);

    std::vector<std::complex<double>> w;
    std::vector<std::complex<double>> V;
    Numerics::Lapack::computeEigenpairsComplex({{2.0, 1.0}}, 1, w, V);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NEAR(std::abs(w[0] - std::complex<double>(2.0, 1.0)), 0.0, 1e-14);
    EXPECT_NEAR(std::abs(V[0] - 1.0), 0.0, 1e-14);

    // Non-symmetric with a known spectrum: [[1, 2], [0, 3]] has eigenvectors (1, 0), (1, 1)/sqrt 2.
    Numerics::Lapack::computeEigenpairsComplex({1.0, 0.0, 2.0, 3.0}, 2, w, V);
    // Entries are stored by columns, so {1, 0, 2, 3} is the matrix above and eigenvector j starts
    // at V[j * 2]. Testing A v = lambda v leaves the order and scaling of the pairs free.
    for (int j = 0; j < 2; ++j)
    {
        std::complex<double> const lambda = w[j];
        for (int i = 0; i < 2; ++i)
        {
            std::complex<double> Av = 0.0;
            std::complex<double> const M[2][2] = {{1.0, 2.0}, {0.0, 3.0}};
            for (int k = 0; k < 2; ++k) Av += M[i][k] * V[j * 2 + k];
            EXPECT_NEAR(std::abs(Av - lambda * V[j * 2 + i]), 0.0, 1e-13);
        }
    }

    EXPECT_THROW_MSG(Numerics::Lapack::computeEigenpairsComplex({1.0, 2.0}, 2, w, V), std::invalid_argument,
                     "computeEigenpairsComplex: 2 entries do not form a 2 x 2 matrix.");
    // Nine entries read from the three a 3 x 1 matrix holds.
    mfem::DenseMatrix tall(3, 1);
    tall = 1.0;
    EXPECT_THROW_MSG(Numerics::Lapack::computeEigenvalues(tall, re, im), std::invalid_argument,
                     "computeEigenvalues: the matrix is 3 x 1, not square.");
}

} // namespace
