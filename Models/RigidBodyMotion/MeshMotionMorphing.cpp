/*
 * Relaxes the nodes strictly inside a marked region by repeated averaging, on the mesh of the
 * running simulation. apply flags each node as touched by the region, by other volumes or by a
 * boundary element, lists the neighbours of the nodes left free, sweeps over copies of the
 * coordinates and writes the result back into the mesh's node function. Connectivity is read once
 * per call, since the sweeps change no element.
 */
#include "Models/RigidBodyMotion/MeshMotionMorphing.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <mfem.hpp>

#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace vornel::Models::RigidBodyMotion {

MeshMotionMorphing::MeshMotionMorphing(Marker const& marker_, int iterations_)
    : marker(marker_), iterations(iterations_)
{
    // The admitted range spans all int values, so zero or a negative count is accepted and gives
    // no sweeps in apply.
    Admission(Admits, "MeshMotionMorphing").whole("iterations", iterations);
}

MeshMotionMorphing::MeshMotionMorphing(Properties const& properties) : SerializableObject(properties)
{
    properties.load(marker, "Marker");
    properties.load(iterations, "Iterations");
}

void MeshMotionMorphing::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Marker", marker);
    properties.save("Iterations", iterations);
}

void MeshMotionMorphing::apply()
{
    if (Parallel::GetNumProcesses() >= 2)
        throw std::runtime_error("MeshMotionMorphing::apply: only serial (single-rank) execution is currently "
                                 "supported.");
    auto const mesh = Simulation::getInstance().getMesh();
    mfem::ParMesh& pmesh = *mesh->getParMesh();
    mfem::Array<int> const& attributes = marker.getAssociatedAttributes();
    if (attributes.Size() == 0) return;
    std::unordered_set<int> const region(attributes.begin(), attributes.end());

    mfem::GridFunction* nodes = pmesh.GetNodes();
    if (nodes == nullptr)
        throw std::runtime_error("MeshMotionMorphing::apply: Mesh has no nodes (gf_nodes == nullptr).");
    mfem::FiniteElementSpace const& space = *nodes->FESpace();
    if (space.GetVDim() != 3)
        throw std::runtime_error("MeshMotionMorphing::apply: expected VDim==3 for node coordinates.");
    PerformanceTracker timer("MeshMotionMorphing::apply");

    // Counts nodes, not coordinates: the flags and X, Y, Z are indexed by scalar dof, and
    // DofToVDof finds a component's place in the node vector, whichever way the components are
    // ordered.
    int const nodeCount = space.GetNDofs();
    std::vector<char> inRegion(nodeCount, 0);
    std::vector<char> fixed(nodeCount, 0);
    mfem::Array<int> dofs;
    for (int e = 0; e < pmesh.GetNE(); ++e)
    {
        space.GetElementDofs(e, dofs);
        // A node between the region and another volume is reached from both kinds of element, so
        // it gets both flags and counts as fixed below.
        auto& flags = region.contains(pmesh.GetAttribute(e)) ? inRegion : fixed;
        for (int d : dofs) flags[d] = 1;
    }
    for (int b = 0; b < pmesh.GetNBE(); ++b)
    {
        space.GetBdrElementDofs(b, dofs);
        for (int d : dofs) fixed[d] = 1;
    }

    std::vector<std::unordered_set<int>> neighbourSets(nodeCount);
    for (int e = 0; e < pmesh.GetNE(); ++e)
    {
        if (!region.contains(pmesh.GetAttribute(e))) continue;
        space.GetElementDofs(e, dofs);
        for (int d : dofs)
        {
            if (!inRegion[d] || fixed[d]) continue;
            // All other nodes of a shared element are neighbours, not just those joined by an
            // edge. The set keeps a node named by several elements from weighing more in the mean.
            for (int other : dofs)
                if (other != d) neighbourSets[d].insert(other);
        }
    }
    std::vector<int> freeNodes;
    std::vector<std::vector<int>> neighbours;
    for (int d = 0; d < nodeCount; ++d)
    {
        if (!inRegion[d] || fixed[d] || neighbourSets[d].empty()) continue;
        freeNodes.push_back(d);
        neighbours.emplace_back(neighbourSets[d].begin(), neighbourSets[d].end());
    }
    if (freeNodes.empty()) return;

    std::vector<double> X(nodeCount), Y(nodeCount), Z(nodeCount);
    for (int d = 0; d < nodeCount; ++d)
    {
        X[d] = (*nodes)(space.DofToVDof(d, 0));
        Y[d] = (*nodes)(space.DofToVDof(d, 1));
        Z[d] = (*nodes)(space.DofToVDof(d, 2));
    }
    // Updates in place: a node visited later in a sweep sees the new positions of those before it,
    // so the result depends on the dof order. With neighbours at x = 1, 2 and 6 a node moves to x
    // = 3, wherever it stood.
    for (int sweep = 0; sweep < iterations; ++sweep)
        for (std::size_t k = 0; k < freeNodes.size(); ++k)
        {
            double sx = 0.0, sy = 0.0, sz = 0.0;
            for (int j : neighbours[k])
            {
                sx += X[j];
                sy += Y[j];
                sz += Z[j];
            }
            double const w = 1.0 / static_cast<double>(neighbours[k].size());
            int const i = freeNodes[k];
            X[i] = sx * w;
            Y[i] = sy * w;
            Z[i] = sz * w;
        }
    for (int d : freeNodes)
    {
        (*nodes)(space.DofToVDof(d, 0)) = X[d];
        (*nodes)(space.DofToVDof(d, 1)) = Y[d];
        (*nodes)(space.DofToVDof(d, 2)) = Z[d];
    }
    mesh->markModified();
    Logger::log(Verbosity::DEBUG, "MeshMotionMorphing: smoothed {} free nodes with {} sweeps.", freeNodes.size(),
                iterations);
}

} // namespace vornel::Models::RigidBodyMotion

VORNEL_REGISTER_CLASS(vornel::Models::RigidBodyMotion::MeshMotionMorphing)
