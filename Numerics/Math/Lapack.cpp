/*
 * Wraps LAPACK's dense eigenvalue drivers for general real, general complex and symmetric
 * tridiagonal matrices. The two general routines check the shape, size their outputs and return
 * early for an empty matrix, then call the driver twice: once to ask for the workspace size and
 * once to compute. LAPACK overwrites its input, so each routine works on its own copy, and no
 * state is shared between calls.
 */
#include "Numerics/Math/Lapack.hpp"

#include "Core/Support/LapackPrototypes.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <stdexcept>

namespace vornel::Numerics::Lapack {

void computeEigenvalues(mfem::DenseMatrix const& M, std::vector<double>& realParts,
                        std::vector<double>& imaginaryParts)
{
    if (M.Height() != M.Width())
        throw std::invalid_argument(std::format("computeEigenvalues: the matrix is {} x {}, not square.", M.Height(),
                                                M.Width()));
    int const n = M.Height();
    realParts.assign(n, 0.0);
    imaginaryParts.assign(n, 0.0);
    if (n == 0) return;
    // DenseMatrix stores its entries by columns, as LAPACK expects, so a flat copy is enough; it
    // is needed because dgeev destroys its input.
    std::vector<double> a(M.Data(), M.Data() + static_cast<std::size_t>(n) * n);
    int const one = 1;
    int info = 0;
    // With a length of -1, dgeev only writes its preferred workspace length into `query` and
    // leaves the matrix intact for the second call.
    int lwork = -1;
    double query = 0.0;
    dgeev_("N", "N", &n, a.data(), &n, realParts.data(), imaginaryParts.data(), nullptr, &one, nullptr, &one, &query,
           &lwork, &info);
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(lwork);
    dgeev_("N", "N", &n, a.data(), &n, realParts.data(), imaginaryParts.data(), nullptr, &one, nullptr, &one,
           work.data(), &lwork, &info);
}

void computeEigenpairsComplex(std::vector<std::complex<double>> const& M, int n,
                              std::vector<std::complex<double>>& eigenvalues,
                              std::vector<std::complex<double>>& eigenvectors)
{
    // The sign test comes first because the unsigned product wraps: n = -2 would give 4 and let
    // four entries through.
    if (n < 0 || M.size() != static_cast<std::size_t>(n) * n)
        throw std::invalid_argument(std::format(
            "computeEigenpairsComplex: {} entries do not form a {} x {} matrix.", M.size(), n, n));
    eigenvalues.assign(n, 0.0);
    eigenvectors.assign(static_cast<std::size_t>(n) * n, 0.0);
    if (n == 0) return;
    std::vector<std::complex<double>> a(M);
    std::vector<double> rwork(2 * static_cast<std::size_t>(n));
    // Left eigenvectors are not requested, yet LAPACK still demands a leading dimension of at
    // least 1 for them.
    int const one = 1;
    int info = 0;
    int lwork = -1;
    std::complex<double> query = 0.0;
    zgeev_("N", "V", &n, a.data(), &n, eigenvalues.data(), nullptr, &one, eigenvectors.data(), &n, &query, &lwork,
           rwork.data(), &info);
    lwork = std::max(1, static_cast<int>(query.real()));
    std::vector<std::complex<double>> work(lwork);
    zgeev_("N", "V", &n, a.data(), &n, eigenvalues.data(), nullptr, &one, eigenvectors.data(), &n, work.data(),
           &lwork, rwork.data(), &info);
}

double largestEigMagnitude(mfem::DenseMatrix const& M)
{
    std::vector<double> re;
    std::vector<double> im;
    computeEigenvalues(M, re, im);
    double largest = 0.0;
    // The pair 3 + 4i and 3 - 4i counts as 5.
    for (std::size_t i = 0; i < re.size(); ++i) largest = std::max(largest, std::hypot(re[i], im[i]));
    return largest;
}

std::vector<double> symmetricTridiagonalEigenvalues(std::vector<double> diagonal, std::vector<double> offDiagonal)
{
    int const n = static_cast<int>(diagonal.size());
    if (n == 0) return {};
    if (offDiagonal.size() + 1 != diagonal.size())
        throw std::invalid_argument("symmetricTridiagonalEigenvalues: the off-diagonal must be one entry shorter.");
    offDiagonal.push_back(0.0); // dstev reads no more than n - 1 entries but a size of at least 1 keeps data() valid
    int const one = 1;
    int info = 0;
    dstev_("N", &n, diagonal.data(), offDiagonal.data(), nullptr, &one, nullptr, &info);
    // dstev leaves the eigenvalues in the diagonal's own array: diagonal {2, 2} with off-diagonal
    // {1} becomes {1, 3}, and the Lanczos estimator takes the last entry.
    return diagonal;
}

} // namespace vornel::Numerics::Lapack
