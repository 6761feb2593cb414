#pragma once
// Moves the nodes of marked volume parts as rigid bodies in every time step, before any
// other model solves, and then lets a mesh-motion strategy repair the rest of the mesh.
#include "Models/Common/FieldlessModel.hpp"
#include "Models/RigidBodyMotion/Motions.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Models::RigidBodyMotion {

// Where every local node and vertex of the mesh stands: enough to put back a mesh whose
// elements have not changed since.
struct MeshPositions
{
    std::vector<double> nodes;    // the values of the nodes grid function
    std::vector<double> vertices; // x, y, z of each vertex, which the clocked snap reads

    static MeshPositions of(mfem::ParMesh const& mesh);
    // Collective: refuses, on every process, a mesh of another size than the one they came from.
    void restore(mfem::ParMesh& mesh) const;
};

// Adapts the live simulation's mesh after the rigid parts have moved. A strategy saves
// what it was made from, never what it learnt from a mesh: a loaded simulation starts from
// the mesh file again.
class MeshMotionStrategy : public SerializationTrait, public SimulationBound
{
  public:
    ~MeshMotionStrategy() override = default;
    void load(Properties const&) override {}
    // A strategy of its own kind that keeps no record stops the save that meets it.
    void save(Properties&) const override
    {
        throw std::runtime_error("RigidBodyMotionModel: its mesh-motion strategy cannot be saved.");
    }
    virtual void apply() = 0;
    // Whether its first apply, as the model initialises, builds the mesh anew and partitions it.
    virtual bool repartitionsAtStart() const { return false; }
    // Refuses, before any node moves, a motion's increment over [t_old, t] that the strategy
    // cannot follow. Every process gets the same increments.
    virtual void checkStep(MotionTrait const& /*motion*/, RigidTransform const& /*step*/, double /*t_old*/,
                           double /*t*/) const
    {
    }
    // The model calls it before the apply that makes the mesh a run starts on: a strategy
    // that builds meshes keeps that one, to bring it back in `restart`.
    virtual void keepNextMesh() {}
    // Collective. Brings back the mesh the run started on, where `start` says its nodes
    // stood then, and tells the models what they need to know of it. A strategy that only
    // moves nodes puts them back and marks the mesh modified.
    virtual void restart(MeshPositions const& start) { restartNodes(start); }
    // Collective. Puts the nodes back where `start` says and marks the mesh modified.
    static void restartNodes(MeshPositions const& start);
    // The mesh was changed by something else than the motion: what `keepNextMesh` kept is
    // of no use any more.
    virtual void forgetMesh() {}
};

class RigidBodyMotionModel : public FieldlessModel<RigidBodyMotionModel>
{
  public:
    VORNEL_CLASS_KEY("vornel.Models.RigidBodyMotionModel")

    // An empty strategy moves the mesh without adaptation.
    explicit RigidBodyMotionModel(std::shared_ptr<MeshMotionStrategy> const& mesh_motion_strategy = nullptr);
    explicit RigidBodyMotionModel(Properties const& properties);

    void addMotion(std::shared_ptr<MotionTrait> const& motion);
    std::vector<std::shared_ptr<MotionTrait>> const& getMotions() const { return motions; }
    std::shared_ptr<MeshMotionStrategy> const& getStrategy() const { return mesh_motion_strategy; }
    // The time the motions have moved the mesh to: each moving part stands at its travel then.
    double getMovedTo() const { return moved_to; }

    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    // Applies the strategy once to the unmoved mesh. A model loaded from a run that had
    // moved the mesh then puts every part where it stood and applies the strategy again.
    bool initialize(Domain const& domain) override;
    void updateTimeStep(double t, double t_old) override;
    // Every motion back to its start, and the mesh back to the one the first run started on
    // (with the strategy's first work done), so that the next run repeats the first.
    void reset() override;
    // A change the motion did not make (a refinement, a rebalance, a mesh loaded again)
    // leaves nothing to go back to.
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    Validation validate(ValidationContext const& context) const override;
    bool repartitionsOnInitialize() const override
    {
        return mesh_motion_strategy && mesh_motion_strategy->repartitionsAtStart();
    }

    // The motions, with their state, the strategy and the time the mesh was moved to.
    void save(Properties& properties) const override;
    bool recordKeepsState() const override { return true; }
    // The mesh stands where the runner's clock says: at its start, or where the last step ended.
    void checkLoadedClock(double time, bool stepsInTime) const override;

  private:
    // Moves the nodes of the motion's cells that `moved` does not flag yet, and flags them.
    void moveNodes(MotionTrait const& motion, RigidTransform const& transform, std::vector<bool>& moved) const;
    // Collective: stops the run, naming the motions and the step, when an element of the
    // moved mesh is inverted.
    void requireValidElements(double t_old, double t) const;
    // Runs a call of the strategy, whose own mesh changes are not foreign ones.
    template <typename Call>
    void byTheStrategy(Call&& call);

    std::vector<std::shared_ptr<MotionTrait>> motions;
    std::shared_ptr<MeshMotionStrategy> mesh_motion_strategy;
    double moved_to = 0.0; // the time the motions have moved the mesh to
    std::unique_ptr<MeshPositions> start; // the mesh's node positions as the first run began
    bool strategy_at_work = false;        // set while the strategy may change the mesh
};

} // namespace vornel::Models::RigidBodyMotion
