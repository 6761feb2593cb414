/*
 * Keeps two process-wide provider functions, one for the mesh and one for the domain, and calls
 * them anew on each request, so nothing is cached here. A failed mesh request consults the
 * domain's provider to choose its error.
 */
#include "Core/Mesh/CurrentMesh.hpp"

#include <stdexcept>
#include <utility>

namespace vornel {

namespace {

CurrentMeshProvider& provider()
{
    // Created on first use, so it is ready even for callers that run during static initialisation.
    static CurrentMeshProvider instance;
    return instance;
}

CurrentDomainProvider& domainProvider()
{
    static CurrentDomainProvider instance;
    return instance;
}

} // namespace

void setCurrentMeshProvider(CurrentMeshProvider provider_)
{
    provider() = std::move(provider_);
}

Mesh const* findCurrentMesh()
{
    auto const& p = provider();
    return p ? p() : nullptr;
}

Mesh const& getCurrentMesh()
{
    auto const* mesh = findCurrentMesh();
    if (!mesh)
    {
        // Without a simulation there is no mesh either: what is missing is the simulation, which
        // the domain's provider reports.
        if (!domainProvider()) throw std::runtime_error(noSimulationMessage);
        (void)domainProvider()();
        // Reached when the domain's provider returned without throwing: a simulation is alive but
        // has no mesh.
        throw std::runtime_error(
            "No mesh is loaded: markers built from attribute-set names, patterns or everywhere need the "
            "simulation's mesh.");
    }
    return *mesh;
}

void setCurrentDomainProvider(CurrentDomainProvider provider_)
{
    domainProvider() = std::move(provider_);
}

std::shared_ptr<Domain> const& getCurrentDomain()
{
    auto const& p = domainProvider();
    if (!p) throw std::runtime_error(noSimulationMessage);
    return p();
}

} // namespace vornel
