#pragma once
// Moves the nodes of marked volume parts as rigid bodies in every time step, before any
// other model solves, and then lets a mesh-motion strategy repair the rest of the mesh.
#include "Models/Common/FieldlessModel.hpp"
#include "Models/RigidBodyMotion/Motions.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

namespace vornel::Models::RigidBodyMotion {

// Adapts the live simulation's mesh after the rigid parts have moved. A strategy saves
// what it was made from, never what it learnt from a mesh: a loaded simulation starts from
// the mesh file again.
class MeshMotionStrategy : public SerializationTrait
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
    // Refuses, before any node moves, a motion's increment over [t_old, t] that the strategy
    // cannot follow. Every process gets the same increments.
    virtual void checkStep(MotionTrait const& /*motion*/, RigidTransform const& /*step*/, double /*t_old*/,
                           double /*t*/) const
    {
    }
};

class RigidBodyMotionModel : public FieldlessModel<RigidBodyMotionModel>
{
  public:
    VORNEL_CLASS_KEY("vornel.Models.RigidBodyMotionModel")

    // An empty strategy moves the mesh without adaptation.
    explicit RigidBodyMotionModel(std::shared_ptr<MeshMotionStrategy> const& mesh_motion_strategy = nullptr);
    explicit RigidBodyMotionModel(Properties const& properties);

    void addMotion(std::shared_ptr<MotionTrait> const& motion) { motions.push_back(motion); }
    std::vector<std::shared_ptr<MotionTrait>> const& getMotions() const { return motions; }
    std::shared_ptr<MeshMotionStrategy> const& getStrategy() const { return mesh_motion_strategy; }

    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    // Applies the strategy once to the unmoved mesh. A model loaded from a run that had
    // moved the mesh then puts every part where it stood and applies the strategy again.
    bool initialize(Domain const& domain) override;
    void updateTimeStep(double t, double t_old) override;
    Validation validate(ValidationContext const& context) const override;

    // The motions, with their state, the strategy and the time the mesh was moved to.
    void save(Properties& properties) const override;

  private:
    // Moves the nodes of the motion's cells that `moved` does not flag yet, and flags them.
    void moveNodes(MotionTrait const& motion, RigidTransform const& transform, std::vector<bool>& moved) const;
    // Collective: stops the run, naming the motions and the step, when an element of the
    // moved mesh is inverted.
    void requireValidElements(double t_old, double t) const;

    std::vector<std::shared_ptr<MotionTrait>> motions;
    std::shared_ptr<MeshMotionStrategy> mesh_motion_strategy;
    double moved_to = 0.0; // the time the motions have moved the mesh to
};

} // namespace vornel::Models::RigidBodyMotion
