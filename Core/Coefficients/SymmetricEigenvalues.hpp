#pragma once
// Eigenvalues of a small dense symmetric matrix without LAPACK.

namespace vornel::detail {

// Eigenvalues of the symmetric n-by-n matrix `a` (n = 1..3, row-major, only read), in no
// particular order, by cyclic Jacobi rotations.
void symmetricEigenvalues(int n, double const* a, double* eigenvalues);

} // namespace vornel::detail
