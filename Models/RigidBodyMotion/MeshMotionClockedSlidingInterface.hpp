#pragma once
// A part rotating inside a static part across a cylindrical sliding interface (the air gap
// of a rotating machine). The first call rebuilds the two regions next to the interface
// with the same clocked grid on both sides; afterwards a rotation by whole clock steps
// brings every rotating-side interface vertex onto a static-side one, and each call only
// snaps the rotating side back onto the clock positions.
#include "Core/Mesh/Marker.hpp"
#include "Models/RigidBodyMotion/ClockedMeshBuild.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vornel::Models::RigidBodyMotion {

class MeshMotionClockedSlidingInterface : public MeshMotionStrategy, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("vornel.Models.MeshMotionClockedSlidingInterface")
    // A column count below 1 is derived from n_circle. Fewer than three vertices round the rim
    // make no circle: n_circle is checked in the class's own words (checkCircle), from a script
    // and from a record alike, so its row names no record key.
    static constexpr auto Admits = admits(Range::whole("n_circle", {}, 3, 2147483647.0),
                                          Range::whole("n_z", "NZ", -2147483648.0, 2147483647.0));

    MeshMotionClockedSlidingInterface(Marker const& rotating_boundary, Marker const& static_boundary, int n_circle,
                                      int n_z);
    // Unbuilt: the interface is built again on the mesh the loaded simulation starts from.
    explicit MeshMotionClockedSlidingInterface(Properties const& properties);
    void save(Properties& properties) const override;

    // Collective: every process calls it at the same point.
    void apply() override;
    // The clocked build places the cells of the two sides anew, together.
    bool repartitionsAtStart() const override { return true; }
    // Once the interface is built, a motion of the rotating region must turn it about the
    // interface's axis by a whole number of clock steps in every step.
    void checkStep(MotionTrait const& motion, RigidTransform const& step, double t_old, double t) const override;
    // The built mesh stays; its nodes go back, and the two sides are tied anew where they
    // stood as the run began.
    void restart(MeshPositions const& start) override;

    // The volume attribute next to the boundary attribute.
    static int findAdjacentVolumeAttribute(mfem::Mesh const& mesh, int boundaryAttribute);

    // Axis, z range and radius of the cylinder through the vertices of `boundaryAttribute`.
    static ClockedCylinder inferClockedCylinder(mfem::Mesh const& mesh, int boundaryAttribute);

    // Moves the vertices of the local boundary elements with `attribute` that lie on the
    // cylinder's shell onto the nearest clock position, then gives every process the
    // snapped position of each shared copy, also processes that hold the vertex only
    // through an element edge or corner. Collective. Returns the largest move over all
    // processes.
    static double snapBoundaryVerticesToCylinder(mfem::ParMesh& mesh, int attribute, int n_circle,
                                                 std::array<double, 2> const& axis, std::string_view tag,
                                                 double radius);

    // One owning process per element of the rebuilt mesh: copied elements stay where they
    // were, and every element with a vertex on either side of the interface goes to the
    // first process. `sides` holds the two boundary attributes of the interface.
    static std::vector<int> clockedPartition(mfem::Mesh& mesh, mfem::Mesh& old, std::vector<int> const& oldOwners,
                                             std::unordered_map<int, int> const& elementMap,
                                             std::vector<int> const& regions, std::array<int, 2> const& sides);

  private:
    // Refuses a rim of fewer than three clock positions, from a script or a record alike.
    void checkCircle() const;
    void build();

    Marker rotating_boundary;
    Marker static_boundary;
    int n_circle;
    int n_z; // below 1: derived from n_circle
    bool built = false;
    std::string failure; // the error of a failed first call, raised again by later calls
    std::array<double, 2> axis{0.0, 0.0};
    double radius = 0.0;
    int rotating_volume = -1; // the volume attribute next to the rotating side, once built
};

} // namespace vornel::Models::RigidBodyMotion
