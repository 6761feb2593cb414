#pragma once
// A snapshot of how the attributes of a distributed mesh touch each other, identical on
// every process, so that validation can ask about markers without walking the mesh.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class Marker;

class MeshTopology
{
  public:
    // Collective over MPI_COMM_WORLD.
    explicit MeshTopology(mfem::ParMesh const& mesh);

    std::set<int> boundaryAttributes(int volumeAttribute) const;
    std::set<int> boundaryAttributes(Marker const& marker) const;

    std::set<int> neighbourVolumes(int volumeAttribute) const;
    // The volumes that border the marker's volumes from outside.
    std::set<int> neighbourVolumes(Marker const& marker) const;

    std::set<int> const& touchingVolumes(int boundaryAttribute) const;
    // The volume attributes on the two sides of each face of one boundary attribute, the
    // smaller first; -1 stands for the side of a face on the exterior, where no cell lies.
    // An attribute may hold faces of several kinds, which its touching volumes do not tell.
    std::set<std::pair<int, int>> const& faceSides(int boundaryAttribute) const;
    std::set<int> const& exteriorBoundaryAttributes() const { return exterior_; }
    // The boundary attributes with at least one face that has cells on both sides.
    std::set<int> const& interiorBoundaryAttributes() const { return interior_; }
    // True when every attribute of the marker lies on the exterior (also for none).
    bool boundsExterior(Marker const& marker) const;

    // The attributes that hold at least one cell, or one boundary face, ascending.
    std::vector<int> presentVolumeAttributes() const;
    std::vector<int> presentBoundaryAttributes() const;
    // The names of the mesh's attribute sets, ascending.
    std::vector<std::string> const& volumeSetNames() const { return volume_sets_; }
    std::vector<std::string> const& boundarySetNames() const { return boundary_sets_; }

    int volumeElementCount(int volumeAttribute) const;
    int boundaryFaceCount(int boundaryAttribute) const;
    // Volume markers count elements, every other location boundary elements.
    int getCount(Marker const& marker) const;
    bool isPopulated(Marker const& marker) const { return getCount(marker) > 0; }

  private:
    std::map<int, std::set<int>> boundaries_of_volume_;
    std::map<int, std::set<int>> neighbours_of_volume_;
    std::map<int, std::set<int>> volumes_of_boundary_;
    std::map<int, std::set<std::pair<int, int>>> sides_of_boundary_;
    std::set<int> exterior_;
    std::set<int> interior_;
    std::map<int, int> element_count_;
    std::map<int, int> boundary_element_count_;
    std::vector<std::string> volume_sets_;
    std::vector<std::string> boundary_sets_;
};

} // namespace vornel
