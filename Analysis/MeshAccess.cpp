/*
 * Leads from a marker to its distributed mesh, and lets callers walk volume or boundary elements
 * through one interface. The marker's location picks the implementation, which forwards to the
 * matching mesh calls. Nothing is filtered here: counts and indices cover all of the process's own
 * elements, whether or not the marker selects them.
 */
#include "Analysis/MeshAccess.hpp"

#include "Core/Mesh/AdjacentElement.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel {

// Tests domain, mesh and distributed mesh in that order, as each is reached through the one
// before.
mfem::ParMesh& markerParMesh(Marker const& marker, char const* owner)
{
    auto const& domain = marker.getDomain();
    if (!domain || !domain->getMesh() || domain->getMesh()->getParMesh() == nullptr)
        throw std::runtime_error(std::format("{}: the simulation has no mesh loaded.", owner));
    return *domain->getMesh()->getParMesh();
}

void exchangeForSheets(Marker const& marker, char const* owner)
{
    // Other locations leave before the mesh lookup, so they cannot fail here for want of a mesh.
    if (marker.getWhere() != Where::Boundary) return;
    auto& mesh = markerParMesh(marker, owner);
    exchangeFaceNeighbourValues(mesh, [&](int attribute) { return marker.contains(attribute, mesh); });
}

std::unique_ptr<MeshAccess> MeshAccess::getAccess(Marker const& marker)
{
    switch (marker.getWhere())
    {
    case Where::Volume: return std::make_unique<MeshAccessVolume>(&markerParMesh(marker, "MeshAccess::getAccess"));
    case Where::Boundary:
        return std::make_unique<MeshAccessBoundary>(&markerParMesh(marker, "MeshAccess::getAccess"));
    default:
        throw std::runtime_error(
            std::format("MeshAccess::getAccess: marker location '{}' is not supported (only Volume and Boundary are).",
                        to_string(marker.getWhere())));
    }
}

int MeshAccessVolume::getNE() const
{
    return mesh_->GetNE();
}

int MeshAccessVolume::getAttribute(int i) const
{
    return mesh_->GetAttribute(i);
}

// The mesh reuses one transformation object, so finish with element i before asking for the next.
mfem::ElementTransformation& MeshAccessVolume::getTransformation(int i) const
{
    return *mesh_->GetElementTransformation(i);
}

int MeshAccessBoundary::getNE() const
{
    return mesh_->GetNBE();
}

int MeshAccessBoundary::getAttribute(int i) const
{
    return mesh_->GetBdrAttribute(i);
}

mfem::ElementTransformation& MeshAccessBoundary::getTransformation(int i) const
{
    return *mesh_->GetBdrElementTransformation(i);
}

} // namespace vornel
