#include "Models/Electromagnetics/TimeDomainMaxwell/reports/HuygensSurface.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MarkedFaces.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

namespace {

struct FaceRecord
{
    std::size_t first, last;
    int element1, element2;
    bool shared, boundary;
};

} // namespace

HuygensSurface::HuygensSurface(std::string_view name, Marker const& marker, std::vector<double> const& frequencies)
    : points(walk(name, marker)), electric(frequencies, points.size()), magnetic(frequencies, points.size()),
      electric_samples(points.size()), magnetic_samples(points.size())
{
}

std::vector<HuygensSurface::SurfacePoint> HuygensSurface::walk(std::string_view name, Marker const& marker)
{
    auto const model = Simulation::getInstance().getModelManager()->has<TimeDomainMaxwellModel>(true);
    auto& space = *model->getFESpaceComponent();
    auto& mesh = *space.GetParMesh();
    mesh.ExchangeFaceNbrData();
    int const order = space.GetMaxElementOrder() + 4;

    std::vector<SurfacePoint> collected;
    std::vector<mfem::IntegrationPoint> second;
    std::vector<FaceRecord> faces;
    double sums[4] = {0.0, 0.0, 0.0, 0.0}; // area, weighted position
    // Every process sees every marked face it has an element at, shared ones included, and
    // keeps each from the inner side only: the surface does not depend on the partition.
    auto const selected = marked_faces(mesh, marker);

    for (int const face : selected)
    {
        auto const info = mesh.GetFaceInformation(face);
        auto* T = info.IsShared() ? mesh.GetSharedFaceTransformationsByLocalIndex(face, true)
                                  : mesh.GetFaceElementTransformations(face);
        if (T == nullptr) continue;
        FaceRecord record{collected.size(), 0, T->Elem1No, -1, info.IsShared(), info.IsBoundary()};
        if (!info.IsShared() && !info.IsBoundary()) record.element2 = T->Elem2No;
        auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), order);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            T->SetAllIntPoints(&ip);
            SurfacePoint point;
            T->Transform(ip, point.position);
            mfem::Vector n(3);
            mfem::CalcOrtho(T->Jacobian(), n);
            double const area = n.Norml2();
            for (int k = 0; k < 3; ++k) point.normal(k) = n(k) / area;
            point.weight = ip.weight * area;
            point.element = T->Elem1No;
            point.reference = T->GetElement1IntPoint();
            second.push_back(record.element2 >= 0 ? T->GetElement2IntPoint() : mfem::IntegrationPoint());
            // Both processes of a shared face collect it.
            double const share = info.IsShared() ? 0.5 : 1.0;
            sums[0] += share * point.weight;
            for (int k = 0; k < 3; ++k) sums[1 + k] += share * point.weight * point.position(k);
            collected.push_back(point);
        }
        record.last = collected.size();
        faces.push_back(record);
    }
    Parallel::AllReduce(sums, 4);
    if (!(sums[0] > 0.0))
        throw ApplicationException("HuygensSurface \"{}\": the marker selects no surface faces.", name);
    FixedVector const centroid(sums[1] / sums[0], sums[2] / sums[0], sums[3] / sums[0]);

    std::vector<SurfacePoint> kept;
    kept.reserve(collected.size());
    int fallbacks = 0;
    for (auto const& face : faces)
    {
        bool flip = false;
        int element = face.element1;
        if (!face.boundary)
        {
            double w = 0.0;
            FixedVector mid;
            for (std::size_t i = face.first; i < face.last; ++i)
            {
                w += collected[i].weight;
                for (int k = 0; k < 3; ++k) mid(k) += collected[i].weight * collected[i].position(k);
            }
            double d = 0.0;
            for (int k = 0; k < 3; ++k) d += (mid(k) / w - centroid(k)) * collected[face.first].normal(k);
            if (!(d > 0.0))
            {
                // The inner element lies on another process, which takes the face.
                if (face.shared) continue;
                flip = true;
                if (face.element2 >= 0)
                    element = face.element2;
                else
                    ++fallbacks;
            }
        }
        for (std::size_t i = face.first; i < face.last; ++i)
        {
            SurfacePoint point = collected[i];
            if (flip) point.normal *= -1.0;
            if (element != face.element1) point.reference = second[i];
            point.element = element;
            kept.push_back(point);
        }
    }

    double closure[5] = {0.0, 0.0, 0.0, 0.0, 0.0}; // area, volume, vector area
    for (auto const& point : kept)
    {
        closure[0] += point.weight;
        double along = 0.0;
        for (int k = 0; k < 3; ++k) along += (point.position(k) - centroid(k)) * point.normal(k);
        closure[1] += point.weight * along / 3.0;
        for (int k = 0; k < 3; ++k) closure[2 + k] += point.weight * point.normal(k);
    }
    Parallel::AllReduce(closure, 5);
    double const vectorArea = std::sqrt(closure[2] * closure[2] + closure[3] * closure[3] + closure[4] * closure[4]);
    if (vectorArea > 0.001 * closure[0])
        throw ApplicationException("HuygensSurface \"{}\": the marked surface is not closed - its vector area is "
                                   "{:.3g} m^2 against a total area of {:.6g} m^2, where a closed surface would give "
                                   "zero.",
                                   name, vectorArea, closure[0]);
    if (!(closure[1] > 0.0))
        throw ApplicationException("HuygensSurface \"{}\": the marked surface is closed but its normals came out inward "
                                   "(enclosed volume {:.6g} m^3). The surface must be star-shaped about its own "
                                   "centroid; a convex one always is.",
                                   name, closure[1]);
    Parallel::Sum(fallbacks, false);
    if (fallbacks > 0 && Logger::getLogLevel() <= Verbosity::WARNING)
        Logger::log(Verbosity::WARNING, "HuygensSurface \"{}\": {} face(s) fall back to the Elem1 trace.", name,
                    fallbacks);
    return kept;
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
