#pragma once
// Keeps a deformable region (typically the air next to moving bodies) valid by moving its
// free interior nodes to the mean of their neighbours (Laplacian smoothing) instead of
// re-meshing. Nodes shared with other regions or lying on a boundary element stay put, so
// topology and every boundary attribute survive. One process only.
#include "Core/Mesh/Marker.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

namespace vornel::Models::RigidBodyMotion {

class MeshMotionMorphing : public MeshMotionStrategy, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("vornel.Models.MeshMotionMorphing")
    static constexpr auto Admits = admits(Range::whole("iterations", "Iterations", -2147483648.0, 2147483647.0));

    MeshMotionMorphing(Marker const& marker, int iterations);
    explicit MeshMotionMorphing(Properties const& properties);
    void apply() override;
    void save(Properties& properties) const override;

  private:
    Marker marker;
    int iterations; // Gauss-Seidel sweeps per call
};

} // namespace vornel::Models::RigidBodyMotion
