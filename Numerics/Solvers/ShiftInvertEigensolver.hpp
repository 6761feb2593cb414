#pragma once
// A few eigenpairs of the complex generalized problem K x = lambda M x near a real shift
// sigma, with K = Ar + i Ai and M = Mr + i Mi given as four real distributed matrices.
// K - sigma M is factorised once by the MUMPS wrapper; a subspace iteration with
// Rayleigh-Ritz projection on (K - sigma M)^-1 M then finds the eigenvalues theta, which
// belong to lambda = sigma + 1/theta, and keeps those just above a shift placed below them
// in increasing order of Re lambda, whatever their imaginary parts.
#include "Core/Coefficients/ComplexVectorCoefficient.hpp"

#include <complex>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Numerics {

struct ShiftInvertOptions
{
    // Subspace vectors beyond the wanted modes; they speed up convergence of the last
    // wanted ones.
    int extraVectors = 4;
    // At least 1.
    int maxIterations = 300;
    // Relative change of a wanted eigenvalue below which it counts as converged.
    double tolerance = 1e-8;
};

// Fills `nmodes` eigenpairs, eigenvector p of local size n belonging to eigenvalue p, and
// returns whether they converged within `maxIterations`. Fewer come back where the
// operator has fewer eigenvalues than that away from infinity (a problem of few unknowns
// whose M is singular): the subspace keeps only what the operator's range spans. Collective over the communicator of Ar; the matrices are not changed.
bool solveGeneralizedShiftInvert(mfem::HypreParMatrix const& Ar, mfem::HypreParMatrix const& Ai,
                                 mfem::HypreParMatrix& Mr, mfem::HypreParMatrix& Mi, double shift, int nmodes,
                                 std::vector<std::complex<double>>& eigenvalues,
                                 std::vector<mfem::ComplexVector>& eigenvectors, ShiftInvertOptions options);

} // namespace vornel::Numerics
