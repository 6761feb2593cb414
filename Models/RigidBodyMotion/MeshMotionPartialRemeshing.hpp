#pragma once
// Keeps the mesh usable while rigid parts move through one volume region (typically the
// air around a moving body) by meshing that region again from its boundary surface in
// every step. The rest of the mesh keeps its elements, their numbering order and their
// processes, so fields there carry over unchanged.
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/PartialRemeshing/PartialRemeshing.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vornel::Models::RigidBodyMotion {

class MeshMotionPartialRemeshing : public MeshMotionStrategy, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("vornel.Models.MeshMotionPartialRemeshing")
    static constexpr auto Admits = admits(Range::finite("grading", "Grading"), Range::whole("volume_optimization_steps", "VolumeOptimizationSteps", -2147483648.0, 2147483647.0));

    MeshMotionPartialRemeshing(Marker const& marker, Marker const& remesh_boundary, double grading,
                               int volume_optimization_steps);
    explicit MeshMotionPartialRemeshing(Properties const& properties);
    ~MeshMotionPartialRemeshing() override;
    void save(Properties& properties) const override;

    // Collective: every process calls it at the same point.
    void apply() override;
    void keepNextMesh() override { keep_next = true; }
    // Collective. Puts the kept mesh in place again, as the apply that made it did; the
    // elements outside the region carry their fields over.
    void restart(MeshPositions const& start) override;
    void forgetMesh() override;

    // Puts a surface into an order that depends only on its geometry, so that the mesher
    // sees the same input whatever the partitioning and numbering of the old mesh.
    static void canonicalizeSurface(PartialRemeshing::SurfaceMeshData& surface);

    // One owning process per element of `mesh`: kept elements stay where they were, new
    // elements next to a kept one follow the lowest-numbered such neighbour met, the others
    // take the owner of the nearest old element of the regions.
    static std::vector<int> assignNewPartition(mfem::Mesh& mesh, mfem::Mesh& old, std::vector<int> const& oldOwner,
                                               IndexMap const& elementMap, std::vector<int> const& regionAttributes);

    // Collective. The main process's list of the owner of every element of the mesh
    // gathered there, which lists the elements process by process; empty elsewhere.
    static std::vector<int> collectOldPartition(int localElements);

    // The distributed mesh numbers its elements process by process, in serial order within
    // each: the map's new serial numbers become the new global ones.
    static void renumberByOwner(IndexMap& elementMap, std::vector<int> const& owners);

  private:
    // Raises when a boundary element lies between two elements of the region (the region is
    // meshed anew from its surface alone, so such a face has no counterpart afterwards) or
    // when an outer face of the region carries more than one (the surface keeps one
    // attribute per face). Main process, on the gathered mesh.
    static void refuseBoundariesARemeshWouldLose(mfem::Mesh& serial, int regionAttribute);

    // Collective: hands the main process's mesh, element map and owners to every process
    // and puts the mesh in place.
    void install(std::unique_ptr<mfem::Mesh> mesh, IndexMap elementMap, std::vector<int> owners) const;

    Marker region_marker;
    Marker remesh_boundary;
    double grading;                // Netgen's, 0 (uniform) to 1 (aggressive)
    int volume_optimization_steps; // Netgen's volume optimisation passes
    bool keep_next = false;        // the next apply makes the mesh a run starts on
    bool kept = false;             // `kept_mesh` holds that mesh (on the main process)
    // The mesh a run starts on as the main process handed it over, and its owners; the
    // same input gives the same distributed mesh again. Empty on the other processes.
    std::unique_ptr<mfem::Mesh> kept_mesh;
    std::vector<int> kept_owners;
};

} // namespace vornel::Models::RigidBodyMotion
