#pragma once
// Krylov estimates of the largest eigenvalue magnitude of a distributed square operator.
// Inner products are sums over all processes of the world communicator, so every process
// computes the same small projected matrix and returns the same estimate; the random
// start vector is seeded per process, so the estimate depends on the process count unless
// the caller gives the start.
// Neither estimator reports non-convergence: after `maxIterations` steps the last
// estimate is returned. A non-positive iteration count returns 0.
#include "Core/MFEM/Forward.hpp"

namespace vornel::Numerics {

// Arnoldi with two-pass modified Gram-Schmidt; the estimate is the largest eigenvalue
// modulus of the Hessenberg matrix, so non-normal operators (explicit time-stepping
// operators) are estimated by their spectral radius. Stops when the estimate changes by
// less than `tolerance` relative to itself, or on an invariant subspace.
double getMaxAbsEigenvalue_Arnoldi(mfem::Operator const& A, int maxIterations, double tolerance);
// The same from the caller's start (A's height, not normalised): a start that is a function
// of what each row stands for, not of the process holding it, gives the same estimate to
// round-off however the rows are distributed.
double getMaxAbsEigenvalue_Arnoldi(mfem::Operator const& A, mfem::Vector const& start, int maxIterations,
                                   double tolerance);

// Lanczos on A^T A: the largest singular value of A, which is the largest eigenvalue
// magnitude for a symmetric A. Uses A's Mult and MultTranspose.
double getMaxAbsEigenvalue_Lanczos(mfem::Operator const& A, int maxIterations, double tolerance);

} // namespace vornel::Numerics
