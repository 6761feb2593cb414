#pragma once
// Entry points that solve a field's system directly and write the solution into the
// field's variable.
//
// The weak-form managers hand each entry point the first field's forms; these overloads
// take the forms directly.
#include "Numerics/Solvers/Mumps.hpp"

#include "Core/MFEM/Forward.hpp"

struct MultiPointConstraints;

namespace vornel {

class BlockSystem;
class GfVariable;
class GfVariableComplex;
class WeakFormManager;
class WeakFormManagerComplex;

class SolverMumps
{
  public:
    SolverMumps() = delete;

    // The factorisation for a field's matrix-type code (1 symmetric positive definite,
    // 2 symmetric indefinite, 3 general); any other code fails with "Unknown matrix type".
    static Numerics::DirectMatrixType matrixTypeFor(int fieldMatrixType);

    static void solve(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                      mfem::Array<int> const& essentialTrueDofs, Numerics::DirectMatrixType type);
    // `b` is the complex linear form: real parts of the local degrees of freedom followed
    // by their imaginary parts.
    static void solve(mfem::ParSesquilinearForm& a, mfem::Vector& b, GfVariableComplex& variable,
                      mfem::Array<int> const& essentialTrueDofs);
    // Solves the whole block system into its solution vector; every present block must
    // be a parallel matrix.
    static void solve(BlockSystem& system);
    // The saddle-point system [[A, B^T], [B, 0]] with one multiplier per constraint.
    static void solve(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& variable,
                      mfem::Array<int> const& essentialTrueDofs, MultiPointConstraints const& constraints);

    // The same on the first field of a model's weak-form manager; the real solve factorises
    // by the field's matrix type.
    static void solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs);
    static void solve(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& essentialTrueDofs,
                      MultiPointConstraints const& constraints);
    static void solve(WeakFormManagerComplex const& manager, GfVariableComplex& variable,
                      mfem::Array<int> const& essentialTrueDofs);
};

} // namespace vornel
