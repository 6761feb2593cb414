#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIterators.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>
#include <vector>

namespace vornel::Models::RigidBodyMotion {

RigidBodyMotionModel::RigidBodyMotionModel(std::shared_ptr<MeshMotionStrategy> const& strategy)
    : mesh_motion_strategy(strategy)
{
}

RigidBodyMotionModel::RigidBodyMotionModel(Properties const& properties) : FieldlessModel(properties) {}

bool RigidBodyMotionModel::initialize(Domain const&)
{
    if (mesh_motion_strategy) mesh_motion_strategy->apply();
    return true;
}

void RigidBodyMotionModel::updateTimeStep(double t, double t_old)
{
    auto const mesh = Simulation::getInstance().getMesh();
    mfem::ParMesh& pmesh = *mesh->getParMesh();
    mfem::GridFunction* nodes = pmesh.GetNodes();
    if (nodes == nullptr)
        throw std::runtime_error("RigidBodyMotionModel::updateTimeStep: Mesh has no nodes (gf_nodes == nullptr)");
    mfem::FiniteElementSpace const& space = *nodes->FESpace();
    if (space.GetVDim() != 3)
        throw std::runtime_error("RigidBodyMotionModel::updateTimeStep: expected VDim==3 for node coordinates");

    int const nodeCount = space.GetNDofs();
    std::vector<bool> moved(nodeCount, false);
    double const dt = t - t_old;
    for (auto const& motion : motions)
    {
        RigidTransform const T = motion->step(t_old, dt);
        Logger::log(Verbosity::DEBUG, "Applying motion: {} with {}.", motion->getName(), T);
        mfem::Array<int> marks(space.GetVSize());
        marks = 0;
        mfem::Array<int> vdofs;
        for (int cell : MeshIteratorCell(pmesh, motion->getMarker()))
        {
            space.GetElementVDofs(cell, vdofs);
            for (int vdof : vdofs) marks[mfem::FiniteElementSpace::DecodeDof(vdof)] = 1;
        }
        // A node on a process boundary moves on every process that holds it as soon as one
        // of them moves a cell around it.
        if (auto* parallel = dynamic_cast<mfem::ParFiniteElementSpace const*>(&space))
            parallel->Synchronize(marks);
        for (int n = 0; n < nodeCount; ++n)
        {
            if (!marks[space.DofToVDof(n, 0)] || moved[n]) continue;
            moved[n] = true;
            FixedVector x;
            for (int c = 0; c < 3; ++c) x(c) = (*nodes)(space.DofToVDof(n, c));
            FixedVector const y = T.apply(x);
            for (int c = 0; c < 3; ++c) (*nodes)(space.DofToVDof(n, c)) = y(c);
        }
    }
    mesh->markModified();
    if (mesh_motion_strategy) mesh_motion_strategy->apply();
}

Validation RigidBodyMotionModel::validate(ValidationContext const& context) const
{
    Validation result;
    if (!dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance().getRunner().get()))
        result.addError("Rigid Body Motion Model: Requires an unsteady simulation runner.");
    // A motion on a marker that names nothing would move nothing without a word.
    for (auto const& motion : motions)
    {
        if (!motion) continue;
        result.append(
            Validators::validateVolumeMarker(std::format("Motion '{}'", motion->getName()), motion->getMarker(), context));
        motion->checkNumbers(result);
    }
    return result;
}

} // namespace vornel::Models::RigidBodyMotion

VORNEL_REGISTER_CLASS(vornel::Models::RigidBodyMotion::RigidBodyMotionModel)
