#include "Models/Electromagnetics/TimeDomainMagnetic/LoopDofs.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Numerics/Cohomology/Cohomology.hpp"

#include <mfem.hpp>

#include <cmath>
#include <map>
#include <unordered_map>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace Cohomology = Numerics::Cohomology;

std::set<int> LoopDofs::conductorAttributes(std::vector<std::shared_ptr<TimeDomainMagneticMaterialTrait>> const& materials)
{
    std::set<int> attributes;
    for (auto const& material : materials)
        if (material->isConductive())
            for (int a : material->getAttributes()) attributes.insert(a);
    return attributes;
}

std::vector<LoopDof> LoopDofs::build(mfem::ParFiniteElementSpace& tSpace, std::set<int> const& conductorAttributes)
{
    mfem::ParMesh& mesh = *tSpace.GetParMesh();
    int const processes = mesh.GetNRanks();
    std::vector<std::vector<Cohomology::ds::UnitPeriodEdge>> generators;
    {
        PerformanceTracker timer("LoopDofs::cohomology");
        if (processes == 1)
        {
            for (auto const& generator : Cohomology::computeFirstCohomologyGenerators(mesh, conductorAttributes))
            {
                auto& edges = generators.emplace_back();
                for (auto const& edge : generator)
                    edges.push_back({edge.fromVertex, edge.toVertex, static_cast<double>(edge.sign)});
            }
        }
        else
        {
            generators = Cohomology::ds::computeFirstCohomologyGeneratorsGatheredDs(mesh, conductorAttributes);
        }
    }
    int loops = static_cast<int>(generators.size());
    Parallel::GlobalMax(loops);
    std::vector<LoopDof> result;
    if (loops == 0) return result;

    std::unordered_map<long long, int> localVertex;
    if (processes > 1)
    {
        mfem::Array<HYPRE_BigInt> global;
        mesh.GetGlobalVertexIndices(global);
        for (int v = 0; v < global.Size(); ++v) localVertex[static_cast<long long>(global[v])] = v;
    }
    std::map<std::pair<int, int>, int> edgeOf;
    for (int e = 0; e < mesh.GetNEdges(); ++e)
    {
        mfem::Array<int> v;
        mesh.GetEdgeVertices(e, v);
        edgeOf[{std::min(v[0], v[1]), std::max(v[0], v[1])}] = e;
    }

    for (int k = 0; k < loops; ++k)
    {
        auto h = std::make_shared<mfem::ParGridFunction>(&tSpace);
        *h = 0.0;
        if (k < static_cast<int>(generators.size()))
            for (auto const& edge : generators[static_cast<std::size_t>(k)])
            {
                int v0 = edge.fromVertex;
                int v1 = edge.toVertex;
                if (processes > 1)
                {
                    auto a = localVertex.find(v0);
                    auto b = localVertex.find(v1);
                    if (a == localVertex.end() || b == localVertex.end()) continue;
                    v0 = a->second;
                    v1 = b->second;
                }
                auto found = edgeOf.find({std::min(v0, v1), std::max(v0, v1)});
                if (found == edgeOf.end()) continue;
                mfem::Array<int> ends;
                mesh.GetEdgeVertices(found->second, ends);
                mfem::Array<int> dofs;
                tSpace.GetEdgeDofs(found->second, dofs);
                if (dofs.Size() == 0) continue;
                double const value = v0 == ends[0] ? edge.value : -edge.value;
                int const d = dofs[0];
                if (d >= 0)
                    (*h)(d) = value;
                else
                    (*h)(-1 - d) = -value;
            }
        // The owner's value of a shared edge reaches every process that shares it.
        mfem::Vector owned;
        h->GetTrueDofs(owned);
        h->SetFromTrueDofs(owned);

        // Orientation: the dominant component of the moment 1/2 int x x curl h is positive.
        double moment[3] = {0.0, 0.0, 0.0};
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto* T = mesh.GetElementTransformation(e);
            auto const& centre = mfem::Geometries.GetCenter(mesh.GetElementGeometry(e));
            T->SetIntPoint(&centre);
            mfem::Vector x(3);
            x = 0.0;
            T->Transform(centre, x);
            mfem::Vector curl(3);
            curl = 0.0;
            h->GetCurl(*T, curl);
            double const w = 0.5 * T->Weight();
            moment[0] += w * (x(1) * curl(2) - x(2) * curl(1));
            moment[1] += w * (x(2) * curl(0) - x(0) * curl(2));
            moment[2] += w * (x(0) * curl(1) - x(1) * curl(0));
        }
        MPI_Allreduce(MPI_IN_PLACE, moment, 3, MPI_DOUBLE, MPI_SUM, mesh.GetComm());
        int dominant = 0;
        for (int c = 1; c < 3; ++c)
            if (std::abs(moment[c]) > std::abs(moment[dominant])) dominant = c;
        if (moment[dominant] < 0.0) *h *= -1.0;
        result.push_back({std::move(h), 0.0});
    }
    Logger::log(Verbosity::DEFAULT,
                "LoopDofs: multiply connected conductor detected - added {} loop-current (cohomology) dof(s).",
                result.size());
    return result;
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
