#pragma once
// HYPRE's integer option codes that the solvers here set, and that the side-by-side AMS
// solve checks for before it reproduces what they select; named once so that both speak of
// the same choice.

namespace vornel::HypreCodes {

// HYPRE_AMSSetCycleType: "01210", the gradient and whole-vector interpolation corrections
// multiplied; "0(1+2)0", both from one residual, added, between the smoothings; and the cycle
// over the nodal (component-wise) subspaces, which the coordinate form and a component-split
// interpolation provide.
inline constexpr int amsCycleMultiplicative = 1;
inline constexpr int amsCycleSideBySide = 8;
inline constexpr int amsCycleComponents = 13;

// HYPRE_AMSSetSmoothingOptions: l1-scaled hybrid symmetric Gauss-Seidel on the edges.
inline constexpr int amsRelaxL1GaussSeidel = 2;

// BoomerAMG relaxation types: l1-scaled hybrid symmetric Gauss-Seidel, and Chebyshev.
inline constexpr int amgRelaxL1SymmetricGaussSeidel = 8;
inline constexpr int amgRelaxChebyshev = 16;

// BoomerAMG cycle type: the V-cycle.
inline constexpr int amgVCycle = 1;

} // namespace vornel::HypreCodes
