#pragma once
// The loop currents of multiply connected conductors in the T-Omega formulation: one
// unknown per independent loop, with a shape field on the space of T built from a first
// cohomology generator of the region around the conductors, so that H gains the term
// sum I_k h_k that T and Omega alone cannot carry around a hole.
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticTraits.hpp"
#include "Numerics/Solvers/BlockSolver.hpp"

#include <memory>
#include <set>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {

struct LoopDof
{
    std::shared_ptr<mfem::ParGridFunction> field; // on the H(curl) space of T
    double current = 0.0;
};

struct LoopDofs
{
    // The attributes of every conductive material, ascending.
    static std::set<int> conductorAttributes(std::vector<std::shared_ptr<TimeDomainMagneticMaterialTrait>> const& materials);
    // One loop per generator, each oriented so that the largest component of its magnetic
    // moment is positive. Collective.
    static std::vector<LoopDof> build(mfem::ParFiniteElementSpace& tSpace, std::set<int> const& conductorAttributes);
    // The border of the loop currents in the backward-Euler eddy-current system times dt:
    // column k couples loop k to the Omega true dofs, -(mu h_k, grad psi), then to the T
    // true dofs, (mu h_k, v) + dt (curl h_k / sigma_11, curl v); the loop block is those
    // forms tested with h_j; the right-hand side is (mu history, h_k). Where sigma_11 is
    // not positive the resistive term is 0. Collective.
    static BlockSolver::Border assembleBorder(mfem::MatrixCoefficient const& permeability,
                                              mfem::MatrixCoefficient const& conductivity,
                                              mfem::VectorCoefficient const& history,
                                              mfem::ParFiniteElementSpace& omegaSpace,
                                              mfem::ParFiniteElementSpace& tSpace, std::vector<LoopDof> const& loops,
                                              double dt);
    // The border's right-hand side alone, (mu history, h_k): all of it that changes from one
    // step to the next. Collective.
    static mfem::Vector borderRhs(mfem::MatrixCoefficient const& permeability, mfem::VectorCoefficient const& history,
                                  mfem::ParFiniteElementSpace& tSpace, std::vector<LoopDof> const& loops);
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
