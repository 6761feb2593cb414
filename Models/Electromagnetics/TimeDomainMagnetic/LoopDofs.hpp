#pragma once
// The loop currents of multiply connected conductors in the T-Omega formulation: one
// unknown per independent loop, with a shape field on the space of T built from a first
// cohomology generator of the region around the conductors, so that H gains the term
// sum I_k h_k that T and Omega alone cannot carry around a hole.
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticTraits.hpp"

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
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
