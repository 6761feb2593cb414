#pragma once
// One view of the local volume or boundary elements of a marker's mesh, so that loops
// over a marker's elements read the same whichever location the marker has.
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class Marker;

class MeshAccess
{
  public:
    virtual ~MeshAccess() = default;
    virtual int getNE() const = 0;
    virtual int getAttribute(int i) const = 0;
    // The mesh's own transformation object: valid until the next request to the mesh and
    // never to be used from two threads.
    virtual mfem::ElementTransformation& getTransformation(int i) const = 0;

    // Over the parallel mesh of the marker's domain; only Volume and Boundary markers.
    static std::unique_ptr<MeshAccess> getAccess(Marker const& marker);
};

class MeshAccessVolume : public MeshAccess
{
  public:
    explicit MeshAccessVolume(mfem::ParMesh* mesh) : mesh_(mesh) {}
    int getNE() const override;
    int getAttribute(int i) const override;
    mfem::ElementTransformation& getTransformation(int i) const override;

  private:
    mfem::ParMesh* mesh_;
};

class MeshAccessBoundary : public MeshAccess
{
  public:
    explicit MeshAccessBoundary(mfem::ParMesh* mesh) : mesh_(mesh) {}
    int getNE() const override;
    int getAttribute(int i) const override;
    mfem::ElementTransformation& getTransformation(int i) const override;

  private:
    mfem::ParMesh* mesh_;
};

// The distributed mesh of the marker's domain; fails naming `owner` when none is loaded.
mfem::ParMesh& markerParMesh(Marker const& marker, char const* owner);

// Collective. Before a boundary marker's elements are read: a sheet among them reads the
// fields of cells across the partition, whose values are exchanged here. Nothing for a
// marker of another location.
void exchangeForSheets(Marker const& marker, char const* owner);

} // namespace vornel
