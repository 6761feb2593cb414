#pragma once
// The mesh that markers resolve names, patterns and "everywhere" against when no mesh is
// passed to them. The simulation installs a provider that returns its domain's mesh;
// until then (and whenever the provider returns null) such requests fail clearly.
#include <functional>

namespace vornel {

class Mesh;

using CurrentMeshProvider = std::function<Mesh const*()>;

// Replaces the provider; an empty function removes it.
void setCurrentMeshProvider(CurrentMeshProvider provider);

// The provider's mesh, or null when there is no provider or it has no mesh.
Mesh const* findCurrentMesh();

// The provider's mesh; a runtime error when there is none.
Mesh const& getCurrentMesh();

} // namespace vornel
