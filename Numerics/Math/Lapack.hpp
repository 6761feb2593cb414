#pragma once
// Dense eigenvalue routines over LAPACK for the small projected matrices of the Krylov
// and subspace eigensolvers. A non-zero LAPACK status raises a runtime error naming the
// routine, so a failed factorisation never passes for a result.
#include <complex>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Numerics::Lapack {

// All eigenvalues of the square matrix M as real and imaginary parts; complex pairs are
// adjacent, in LAPACK's order.
void computeEigenvalues(mfem::DenseMatrix const& M, std::vector<double>& realParts,
                        std::vector<double>& imaginaryParts);

// Eigenvalues and right eigenvectors of the complex n x n matrix M (column-major: entry
// (i, j) at j n + i). Eigenvector j is column j of `eigenvectors`, of unit 2-norm with its
// largest component real.
void computeEigenpairsComplex(std::vector<std::complex<double>> const& M, int n,
                              std::vector<std::complex<double>>& eigenvalues,
                              std::vector<std::complex<double>>& eigenvectors);

// The largest eigenvalue modulus of M; 0 for a matrix without rows.
double largestEigMagnitude(mfem::DenseMatrix const& M);

// The eigenvalues of the symmetric tridiagonal matrix with the given diagonal and
// off-diagonal (one entry shorter), in increasing order.
std::vector<double> symmetricTridiagonalEigenvalues(std::vector<double> diagonal, std::vector<double> offDiagonal);

} // namespace vornel::Numerics::Lapack
