#include "Numerics/Math/EigenEstimators.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Support/Assert.hpp"
#include "Numerics/Math/Lapack.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <stdexcept>
#include <vector>

namespace vornel::Numerics {

namespace {

double globalDot(mfem::Vector const& a, mfem::Vector const& b)
{
    return Parallel::GetSum(a * b);
}

// Seeded by rank so that the processes do not start from copies of one local pattern.
mfem::Vector randomVector(int size)
{
    mfem::Vector v(size);
    v.Randomize(Parallel::GetRank() + 1);
    return v;
}

mfem::Vector startVector(int size)
{
    mfem::Vector v = randomVector(size);
    double const norm = std::sqrt(globalDot(v, v));
    if (norm > 0.0) v /= norm;
    return v;
}

// The start is normalised here only: a normalised random start would cost a second
// reduction for the same vector.
double arnoldi(mfem::Operator const& A, int m, double tolerance, mfem::Vector const& start)
{
    int const n = A.Height();
    double const startNorm = std::sqrt(globalDot(start, start));
    std::vector<mfem::Vector> basis;
    basis.reserve(static_cast<std::size_t>(m) + 1);
    basis.emplace_back(start);
    basis.back() /= startNorm;
    mfem::DenseMatrix H(m + 1, m);
    H = 0.0;
    mfem::Vector w(n);
    double theta = -1.0;
    for (int j = 0; j < m; ++j)
    {
        double const thetaOld = theta;
        A.Mult(basis[j], w);
        // Two passes of modified Gram-Schmidt keep the basis orthogonal to working
        // precision even when the first pass cancels most of w.
        for (int pass = 0; pass < 2; ++pass)
        {
            for (int k = 0; k <= j; ++k)
            {
                double const h = globalDot(w, basis[k]);
                w.Add(-h, basis[k]);
                H(k, j) += h;
            }
        }
        double const eta = std::sqrt(globalDot(w, w));
        H(j + 1, j) = eta;
        mfem::DenseMatrix leading(j + 1, j + 1);
        for (int c = 0; c <= j; ++c)
            for (int r = 0; r <= j; ++r) leading(r, c) = H(r, c);
        theta = Lapack::largestEigMagnitude(leading);
        if (j > 0 && tolerance * theta > std::abs(theta - thetaOld)) break;
        if (eta < 1e-14) break;
        basis.emplace_back(w);
        basis.back() /= eta;
        if (j + 1 == m) break;
    }
    return theta;
}

// The basis holds maxIterations + 1 vectors; reserving them before anything else makes a count
// below -1 the standard library's length error.
void checkBasisLength(int maxIterations)
{
    std::vector<mfem::Vector> basis;
    basis.reserve(static_cast<std::size_t>(maxIterations) + 1);
}

} // namespace

double getMaxAbsEigenvalue_Arnoldi(mfem::Operator const& A, int maxIterations, double tolerance)
{
    checkBasisLength(maxIterations);
    if (maxIterations < 1) return 0.0;
    return arnoldi(A, maxIterations, tolerance, randomVector(A.Height()));
}

double getMaxAbsEigenvalue_Arnoldi(mfem::Operator const& A, mfem::Vector const& start, int maxIterations,
                                   double tolerance)
{
    VORNEL_ASSERT(start.Size() == A.Height(), "getMaxAbsEigenvalue_Arnoldi: the start is not of the operator's height");
    checkBasisLength(maxIterations);
    if (maxIterations < 1) return 0.0;
    return arnoldi(A, maxIterations, tolerance, start);
}

double getMaxAbsEigenvalue_Lanczos(mfem::Operator const& A, int maxIterations, double tolerance)
{
    if (maxIterations <= 0) return 0.0;
    int const n = A.Height();
    mfem::Vector q = startVector(n);
    mfem::Vector qOld(n);
    qOld = 0.0;
    mfem::Vector t(A.Height());
    mfem::Vector w(n);
    std::vector<double> alpha;
    std::vector<double> beta;
    double theta = -1.0;
    for (int j = 0; j < maxIterations; ++j)
    {
        double const thetaOld = theta;
        A.Mult(q, t);
        A.MultTranspose(t, w);
        double const a = globalDot(w, q);
        alpha.push_back(a);
        w.Add(-a, q);
        if (j > 0) w.Add(-beta[j - 1], qOld);
        // One re-orthogonalisation against q only: enough for the extreme Ritz value,
        // which is all that is wanted here.
        double const gamma = globalDot(w, q);
        w.Add(-gamma, q);
        theta = Lapack::symmetricTridiagonalEigenvalues(alpha, beta).back();
        if (j > 0 && tolerance * theta > std::abs(theta - thetaOld)) break;
        double const b = std::sqrt(globalDot(w, w));
        if (b < 1e-14) break;
        beta.push_back(b);
        qOld = q;
        q.Set(1.0 / b, w);
    }
    return std::sqrt(std::max(theta, 0.0));
}

} // namespace vornel::Numerics
