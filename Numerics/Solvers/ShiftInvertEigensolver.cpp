#include "Numerics/Solvers/ShiftInvertEigensolver.hpp"

#include "Numerics/Math/Lapack.hpp"
#include "Numerics/Solvers/Mumps.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace vornel::Numerics {

namespace {

// Complex vectors as real vectors of size 2n: the real halves, then the imaginary ones.
std::complex<double> localInner(mfem::Vector const& x, mfem::Vector const& y, int n)
{
    double re = 0.0;
    double im = 0.0;
    for (int i = 0; i < n; ++i)
    {
        double const r = x(i);
        double const m = x(n + i);
        double const r2 = y(i);
        double const m2 = y(n + i);
        re += r * r2 + m * m2;
        im += r * m2 - m * r2;
    }
    return {re, im};
}

std::complex<double> globalInner(mfem::Vector const& x, mfem::Vector const& y, int n, MPI_Comm comm)
{
    std::complex<double> value = localInner(x, y, n);
    MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_C_DOUBLE_COMPLEX, MPI_SUM, comm);
    return value;
}

// x = x - c y in complex arithmetic on the halves.
void subtractMultiple(mfem::Vector& x, std::complex<double> c, mfem::Vector const& y, int n)
{
    for (int i = 0; i < n; ++i)
    {
        double const r = y(i);
        double const m = y(n + i);
        x(i) -= c.real() * r - c.imag() * m;
        x(n + i) -= c.real() * m + c.imag() * r;
    }
}

// Modified Gram-Schmidt under the Hermitian inner product, twice, so that the basis stays
// orthonormal to round-off. A vector that the projections reduce to round-off is dropped:
// where the operator's range is smaller than the subspace (a coarse problem with fewer
// finite eigenvalues than vectors), normalising it would give a vector of noise far from
// orthogonal to the others, and the Rayleigh-Ritz values would be neither converged nor
// real for a real problem. The norms are global, so every process drops the same vectors.
void orthonormalizeBasis(std::vector<mfem::Vector>& X, int n, MPI_Comm comm)
{
    std::vector<mfem::Vector> kept;
    for (auto& x : X)
    {
        double const before = std::sqrt(globalInner(x, x, n, comm).real());
        for (int pass = 0; pass < 2; ++pass)
            for (auto const& q : kept) subtractMultiple(x, globalInner(q, x, n, comm), q, n);
        double const after = std::sqrt(globalInner(x, x, n, comm).real());
        if (!(after > 1e-10 * before)) continue;
        x /= after;
        kept.push_back(std::move(x));
    }
    X = std::move(kept);
}

} // namespace

bool solveGeneralizedShiftInvert(mfem::HypreParMatrix const& Ar, mfem::HypreParMatrix const& Ai,
                                 mfem::HypreParMatrix& Mr, mfem::HypreParMatrix& Mi, double shift, int nmodes,
                                 std::vector<std::complex<double>>& eigenvalues,
                                 std::vector<mfem::ComplexVector>& eigenvectors, ShiftInvertOptions options)
{
    if (nmodes < 0 || options.extraVectors < 0 || options.maxIterations < 1)
        throw std::invalid_argument(std::format(
            "solveGeneralizedShiftInvert: nmodes ({}) and extraVectors ({}) must not be negative and maxIterations "
            "({}) must be at least 1.",
            nmodes, options.extraVectors, options.maxIterations));
    MPI_Comm const comm = Ar.GetComm();
    eigenvalues.clear();
    eigenvectors.clear();
    int const n = Ar.Height();
    HYPRE_BigInt const N = Ar.GetGlobalNumRows();
    HYPRE_BigInt const n_global = N;
    // The library's verification error, with its text alone: the library's own wrapping would
    // show a script this function's signature and source line.
    if (nmodes > n_global)
        throw mfem::ErrorException(std::format(
            "solveGeneralizedShiftInvert: requested {} eigenpairs but the operator has only {} global rows.", nmodes,
            N));
    int const s = static_cast<int>(std::min<HYPRE_BigInt>(N, nmodes + options.extraVectors));
    // Decided before the factorisation: an empty subspace needs none, and an operator
    // without rows cannot be factorised.
    if (s == 0) return true;

    std::unique_ptr<mfem::HypreParMatrix> Sr(mfem::Add(1.0, Ar, -shift, Mr));
    std::unique_ptr<mfem::HypreParMatrix> Si(mfem::Add(1.0, Ai, -shift, Mi));
    mfem::ComplexHypreParMatrix S(Sr.get(), Si.get(), false, false, mfem::ComplexOperator::HERMITIAN);
    mfem::ComplexHypreParMatrix Mm(&Mr, &Mi, false, false, mfem::ComplexOperator::HERMITIAN);
    MumpsSolver direct(comm, DirectMatrixType::Unsymmetric);
    direct.SetOperator(S);

    std::vector<mfem::Vector> X(s);
    std::vector<mfem::Vector> Y;
    for (int k = 0; k < s; ++k)
    {
        X[k].SetSize(2 * n);
        X[k].Randomize(k + 1);
    }
    orthonormalizeBasis(X, n, comm);

    std::vector<std::complex<double>> lambdaOld(nmodes, 0.0);
    std::vector<std::complex<double>> theta;
    std::vector<std::complex<double>> W;
    std::vector<int> wanted(nmodes);
    std::vector<std::complex<double>> H;
    mfem::Vector product(2 * n);
    bool converged = false;
    int found = 0;
    for (int t = 0; t < options.maxIterations; ++t)
    {
        if (t > 0)
        {
            orthonormalizeBasis(Y, n, comm);
            std::swap(X, Y);
        }
        int const m = static_cast<int>(X.size());
        found = std::min(nmodes, m);
        // The operator maps everything to zero: every eigenvalue is at infinity.
        if (m == 0) break;
        Y.resize(X.size());
        for (int k = 0; k < m; ++k)
        {
            Y[k].SetSize(2 * n);
            Mm.Mult(X[k], product);
            direct.Mult(product, Y[k]);
        }
        H.assign(static_cast<std::size_t>(m) * m, 0.0);
        for (int j = 0; j < m; ++j)
            for (int i = 0; i < m; ++i) H[static_cast<std::size_t>(j) * m + i] = localInner(X[i], Y[j], n);
        if (m > 0) MPI_Allreduce(MPI_IN_PLACE, H.data(), m * m, MPI_C_DOUBLE_COMPLEX, MPI_SUM, comm);
        Lapack::computeEigenpairsComplex(H, m, theta, W);
        std::vector<int> order(m);
        std::iota(order.begin(), order.end(), 0);
        // The eigenvalues above the shift come first, by increasing real part, then those
        // below it. The real part of theta itself would not do: with losses the eigenvalues
        // share a large imaginary part, and Re theta = x / (x^2 + y^2) of x = Re lambda - shift
        // grows with x up to x = |y|, ranking higher modes of a lossy guide before its first.
        auto const above = [&](int p) { return theta[p].real() > 0.0; };
        auto const real = [&](int p) { return (1.0 / theta[p]).real(); };
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            if (above(a) != above(b)) return above(a);
            return real(a) < real(b);
        });
        bool allConverged = true;
        for (int p = 0; p < found; ++p)
        {
            wanted[p] = order[p];
            std::complex<double> const lambda = shift + 1.0 / theta[wanted[p]];
            if (std::abs(lambda - lambdaOld[p]) > options.tolerance * std::max(std::abs(lambda), 1.0))
                allConverged = false;
            lambdaOld[p] = lambda;
        }
        if (t > 0 && allConverged)
        {
            converged = true;
            break;
        }
    }

    mfem::Vector re(n);
    mfem::Vector im(n);
    int const m = static_cast<int>(X.size());
    for (int p = 0; p < found; ++p)
    {
        eigenvalues.push_back(lambdaOld[p]);
        re = 0.0;
        im = 0.0;
        for (int k = 0; k < m; ++k)
        {
            std::complex<double> const w = W[static_cast<std::size_t>(wanted[p]) * m + k];
            for (int i = 0; i < n; ++i)
            {
                re(i) += w.real() * X[k](i) - w.imag() * X[k](n + i);
                im(i) += w.real() * X[k](n + i) + w.imag() * X[k](i);
            }
        }
        mfem::ComplexVector v;
        v.Set(re, im);
        eigenvectors.push_back(std::move(v));
    }
    return converged;
}

} // namespace vornel::Numerics
