/*
 * Publishes the rank that holds each cell as a coefficient and, on request, moves the cells of the
 * simulation's mesh between processes. A rebalance tests its preconditions first, so a refusal or
 * a skip leaves mesh and fields as they were. After that the order matters: field copies are
 * taken, the mesh is redistributed, the copies follow, and the models are signalled last.
 */
#include "Models/Partition/PartitionModel.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Agreement.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/RebalancedFields.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace vornel::Models::Partition {

// Neither argument of evaluate is read: one process gives one value for all its cells, and the
// picture over the whole mesh comes from each process answering for its own.
class CffPartitionIndex::CffEngine final : public ScalarEngine<CffPartitionIndex::CffEngine>
{
  public:
    CffEngine() : rank_(Machine::getProcessId()) {}
    double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const { return rank_; }

  private:
    int rank_;
};

CffEnginePtr<CffEngineValueType::Scalar> CffPartitionIndex::getEngine() const
{
    return std::make_shared<CffEngine>();
}

void PartitionModel::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    manager.registerCff<CffPartitionIndex>();
}

void PartitionModel::rebalance()
{
    requireSameCall("PartitionModel.rebalance", nlohmann::json::object());
    auto& simulation = Simulation::getInstance();
    auto const mesh = simulation.getMesh();
    if (!mesh || !mesh->getParMesh())
        throw std::runtime_error("PartitionModel: rebalance needs a mesh, and none is loaded; load one first.");
    mfem::ParMesh& pmesh = *mesh->getParMesh();
    // Both counts are global, so every process takes the same branch.
    long long const cells = pmesh.GetGlobalNE();
    int const ranks = pmesh.GetNRanks();
    // With 3 cells on 4 ranks the call warns and returns; 4 cells on 4 ranks go on. Standing
    // before the conforming test, this lets a tiny conforming mesh pass with a warning instead of
    // an exception.
    if (cells < ranks)
    {
        Logger::log(Verbosity::WARNING,
                    "PartitionModel: skipping rebalance -- {} global elements < {} ranks (nothing to balance).", cells,
                    ranks);
        return;
    }
    // The library moves cells between processes only in a mesh that keeps its refinement tree.
    if (pmesh.Conforming())
        throw ApplicationException("PartitionModel: rebalance moves the cells of a nonconforming mesh only, and this "
                                   "mesh was loaded conforming; load it as nonconforming (sim.get_domain().load_mesh("
                                   "path, nonconforming=vornel.NonConformingOption(is_nonconforming=True))) to "
                                   "rebalance it after refinement.");
    Logger::log(Verbosity::DEFAULT, "PartitionModel: Rebalancing the Mesh");
    // Made while the mesh still has its old distribution; once the cells have moved, that layout
    // is gone.
    OrientedFieldCopies copies(pmesh);
    // The faces of interfaces declared at loading stay with their partners, as loading put
    // them: split over processes, no condition could tie them again.
    auto const partition = Mesh::keepMatchingTogether(pmesh, simulation.getDomain()->getMatchingInterfaceConditions());
    // An empty partition leaves the split to MFEM; otherwise entry i is the rank that local
    // element i goes to.
    if (partition.empty())
        pmesh.Rebalance();
    else
    {
        mfem::Array<int> ranks(static_cast<int>(partition.size()));
        std::copy(partition.begin(), partition.end(), ranks.begin());
        pmesh.Rebalance(ranks);
    }
    copies.followRebalance();
    signalMeshChange(MeshChangeEvent::Rebalance, *simulation.getModelManager(), MeshChangeContext(mesh.get()));
}

} // namespace vornel::Models::Partition

VORNEL_REGISTER_CLASS(vornel::Models::Partition::PartitionModel)
