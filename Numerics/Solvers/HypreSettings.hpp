#pragma once
// Options of an algebraic-multigrid preconditioner, gathered so that every solver
// configures BoomerAMG the same way.
#include <memory>
#include <optional>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

struct HypreSettings
{
    int printLevel = 0;
    // 116 selects Chebyshev smoothing, 20 hybrid Gauss-Seidel (HYPRE type 8); any other
    // value is a HYPRE relaxation type passed through.
    int relaxType = 8;
    std::optional<double> strongThreshold;
    std::optional<int> coarsenType;
    std::optional<int> interpType;
    // Vector-valued (elasticity) systems get nodal coarsening over this space.
    mfem::ParFiniteElementSpace* elasticitySpace = nullptr;
    // Nodal coarsening without rigid-body modes, for a vector system whose rows are not the
    // true dofs of a space the modes could be projected on (a condensed system): the number
    // of components, 0 for none, and whether components come in blocks rather than
    // interleaved.
    int systemsDimension = 0;
    bool systemsByNodes = false;
    // Two-matrix Galerkin products, needed for non-conforming meshes and on devices.
    bool rap2 = false;

    // Must run before the preconditioner's first use.
    void apply(mfem::HypreBoomerAMG& amg) const;
};

// BoomerAMG on A with hybrid Gauss-Seidel smoothing and HYPRE's other defaults.
std::shared_ptr<mfem::HypreBoomerAMG> makeBoomerAmg(mfem::HypreParMatrix const& A, int printLevel);

// Whether HYPRE's PCG converged; a solve that stopped on a zero right-hand side before its
// first iteration counts as converged, which HYPRE does not flag.
bool hyprePcgConverged(mfem::HyprePCG& pcg);

} // namespace vornel
