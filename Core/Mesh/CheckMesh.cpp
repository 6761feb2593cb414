#include "Core/Mesh/CheckMesh.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"

#include <mfem.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vornel {

namespace {

// The signed Jacobian determinant where the reference and physical dimensions agree;
// elsewhere (surface meshes) the measure, which has no sign.
double signedDeterminant(mfem::ElementTransformation& transformation)
{
    auto const& jacobian = transformation.Jacobian();
    if (jacobian.Height() == jacobian.Width()) return jacobian.Det();
    return transformation.Weight();
}

} // namespace

void CheckMesh::checkCurvedElementJacobians(mfem::ParMesh& mesh)
{
    double globalMin = std::numeric_limits<double>::infinity();
    double globalMax = -std::numeric_limits<double>::infinity();
    int inverted = 0, slivers = 0, worst = -1;
    double worstValue = std::numeric_limits<double>::infinity();
    auto const* nodes = mesh.GetNodes();

    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* transformation = mesh.GetElementTransformation(e);
        double elementMin = std::numeric_limits<double>::infinity();
        auto probe = [&](mfem::IntegrationPoint const& ip) {
            transformation->SetIntPoint(&ip);
            double const det = signedDeterminant(*transformation);
            elementMin = std::min(elementMin, det);
            globalMin = std::min(globalMin, det);
            globalMax = std::max(globalMax, det);
        };
        if (nodes)
        {
            auto const& points = nodes->FESpace()->GetFE(e)->GetNodes();
            for (int k = 0; k < points.GetNPoints(); ++k) probe(points.IntPoint(k));
        }
        probe(mfem::Geometries.GetCenter(mesh.GetElementBaseGeometry(e)));

        if (elementMin <= 0.0)
        {
            ++inverted;
            if (elementMin < worstValue)
            {
                worstValue = elementMin;
                worst = e;
            }
        }
        else if (elementMin < 1e-14)
        {
            ++slivers;
        }
    }

    // Counts are totals over the processes: each process sees only its own elements.
    inverted = Parallel::GetSum(inverted);
    slivers = Parallel::GetSum(slivers);
    Parallel::GlobalMin(globalMin);
    Parallel::GlobalMax(globalMax);

    if (inverted > 0 && Logger::getLogLevel() <= Verbosity::WARNING)
    {
        std::string const rule(60, '=');
        Logger::log(Verbosity::WARNING,
                    "\n{0}\n!!  INVERTED MESH ELEMENTS DETECTED  !!\n{0}\n  Inverted element count : {1}\n  min "
                    "det(J)             : {2:.3e}\n  max det(J)             : {3:.3e}\n  worst local cell       : "
                    "{4}\n  Such elements will cause solver instability or incorrect results.\n  Fix the mesh before "
                    "trusting the solution -- typically by refining\n  near curved surfaces.\n{0}",
                    rule, inverted, globalMin, globalMax, worst);
    }
    if (slivers > 0 && Logger::getLogLevel() <= Verbosity::WARNING)
        Logger::log(Verbosity::WARNING,
                    "Mesh contains {} nearly-degenerate (sliver) element(s) -- may slow solver convergence; improving "
                    "mesh quality is recommended.",
                    slivers);
}

void CheckMesh::validateFiniteGeometry(mfem::ParMesh& mesh)
{
    int badElements = 0, badBoundary = 0, firstIndex = -1, firstAttribute = -1;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* transformation = mesh.GetElementTransformation(e);
        transformation->SetIntPoint(&mfem::Geometries.GetCenter(mesh.GetElementBaseGeometry(e)));
        if (!std::isfinite(transformation->Weight())) ++badElements;
    }
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        auto* transformation = mesh.GetBdrElementTransformation(b);
        transformation->SetIntPoint(&mfem::Geometries.GetCenter(mesh.GetBdrElementGeometry(b)));
        if (!std::isfinite(transformation->Weight()))
        {
            if (badBoundary == 0)
            {
                firstIndex = b;
                firstAttribute = mesh.GetBdrAttribute(b);
            }
            ++badBoundary;
        }
    }
    badElements = Parallel::GetSum(badElements);
    badBoundary = Parallel::GetSum(badBoundary);
    if (badElements > 0 || badBoundary > 0)
        throw std::runtime_error(std::format(
            "Mesh validation failed: {} element(s) and {} boundary face(s) have non-finite (NaN/Inf) Jacobians after "
            "load (first offending boundary face: index {}, attribute {}). The mesh geometry is corrupt -- check the "
            "mesh file and any interface (matching/merging) conditions.",
            badElements, badBoundary, firstIndex, firstAttribute));
}

} // namespace vornel
