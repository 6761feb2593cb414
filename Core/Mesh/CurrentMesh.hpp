#pragma once
// The mesh that markers resolve names, patterns and "everywhere" against when no mesh is
// passed to them. The simulation installs a provider that returns its domain's mesh;
// until then (and whenever the provider returns null) such requests fail clearly.
#include <functional>
#include <memory>

namespace vornel {

class Domain;
class Mesh;

// What every request for the simulation says when there is none.
inline constexpr char const* noSimulationMessage = "Simulation instance not initialized. Call initInstance() first.";

using CurrentMeshProvider = std::function<Mesh const*()>;

// Replaces the provider; an empty function removes it.
void setCurrentMeshProvider(CurrentMeshProvider provider);

// The provider's mesh, or null when there is no provider or it has no mesh.
Mesh const* findCurrentMesh();

// The provider's mesh; a runtime error when there is none.
Mesh const& getCurrentMesh();

// The live simulation's domain, installed by the simulation beside the mesh provider. The
// provider throws when no simulation is alive; without a provider no simulation ever was.
using CurrentDomainProvider = std::function<std::shared_ptr<Domain> const&()>;
void setCurrentDomainProvider(CurrentDomainProvider provider);
std::shared_ptr<Domain> const& getCurrentDomain();

} // namespace vornel
