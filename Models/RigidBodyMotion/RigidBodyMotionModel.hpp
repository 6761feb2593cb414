#pragma once
// Moves the nodes of marked volume parts as rigid bodies in every time step, before any
// other model solves, and then lets a mesh-motion strategy repair the rest of the mesh.
#include "Models/Common/FieldlessModel.hpp"
#include "Models/RigidBodyMotion/Motions.hpp"

#include <memory>
#include <vector>

namespace vornel::Models::RigidBodyMotion {

// Adapts the live simulation's mesh after the rigid parts have moved.
class MeshMotionStrategy
{
  public:
    virtual ~MeshMotionStrategy() = default;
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
    // Applies the strategy once to the unmoved mesh.
    bool initialize(Domain const& domain) override;
    void updateTimeStep(double t, double t_old) override;
    Validation validate(ValidationContext const& context) const override;

  private:
    // Collective: stops the run, naming the motions and the step, when an element of the
    // moved mesh is inverted.
    void requireValidElements(double t_old, double t) const;

    std::vector<std::shared_ptr<MotionTrait>> motions;
    std::shared_ptr<MeshMotionStrategy> mesh_motion_strategy;
};

} // namespace vornel::Models::RigidBodyMotion
