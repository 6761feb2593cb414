#include "Core/Mesh/PointLocator.hpp"

#include "Core/Machine/Parallel.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <stdexcept>

namespace vornel {

std::uint64_t PointLocator::update(mfem::ParMesh& mesh, TimeStamp const& stamp)
{
    if (version_ != 0 && mesh_ == &mesh && stamp_ == stamp) return version_;

    auto boxes = SpatialSearch::elementBoxes(mesh, 0.0);
    tolerances_.resize(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i)
    {
        double diagonal = 0.0;
        for (int a = 0; a < 3; ++a)
        {
            double const extent = boxes[i].max[a] - boxes[i].min[a];
            diagonal += extent * extent;
        }
        // Scaled by the element so that a point rounded off a face still finds it.
        tolerances_[i] = 1e-6 * std::sqrt(diagonal);
        boxes[i].enlarge(tolerances_[i]);
    }
    tree_ = SpatialSearch::BoxTree(boxes);
    mesh_ = &mesh;
    stamp_ = stamp;
    version_ = TimeStamp::next().value();
    return version_;
}

namespace {

// Outside on a straight-sided simplex is exact; anywhere else Newton may have stopped in
// a corner of the reference element, so a second start is worth it.
bool outsideIsFinal(mfem::ElementTransformation& T, mfem::Geometry::Type geometry)
{
    return T.Order() < 2 && (geometry == mfem::Geometry::SEGMENT || geometry == mfem::Geometry::TRIANGLE ||
                             geometry == mfem::Geometry::TETRAHEDRON);
}

int inverseMap(mfem::ElementTransformation& T, mfem::Vector const& point, mfem::IntegrationPoint& ip,
               mfem::InverseElementTransformation::InitGuessType guess)
{
    mfem::InverseElementTransformation inverse(&T);
    inverse.SetSolverType(mfem::InverseElementTransformation::NewtonElementProject);
    inverse.SetMaxIter(16);
    inverse.SetReferenceTol(1e-15);
    inverse.SetPhysicalRelTol(4e-15);
    inverse.SetElementTol(1e-8);
    inverse.SetInitialGuessType(guess);
    return inverse.Transform(point, ip);
}

double distanceTo(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, mfem::Vector const& point)
{
    mfem::Vector mapped(point.Size());
    T.SetIntPoint(&ip);
    T.Transform(ip, mapped);
    mapped -= point;
    return mapped.Norml2();
}

// Distance from `point` to the element, with `ip` moved to the nearest reference point
// found. The projected Newton iteration stops where its path first leaves the reference
// element, which for a point just beyond a face can be its start on that very face, far
// from the point; the unconstrained solution clamped to the element is much closer then.
double nearestOnElement(mfem::ElementTransformation& T, mfem::Geometry::Type geometry, mfem::Vector const& point,
                        mfem::IntegrationPoint& ip)
{
    double distance = distanceTo(T, ip, point);
    mfem::InverseElementTransformation inverse(&T);
    inverse.SetSolverType(mfem::InverseElementTransformation::Newton);
    inverse.SetPhysicalRelTol(4e-15);
    inverse.SetInitialGuess(ip);
    mfem::IntegrationPoint free;
    if (inverse.Transform(point, free) == mfem::InverseElementTransformation::Unknown) return distance;
    mfem::Geometry::ProjectPoint(geometry, free);
    double const clamped = distanceTo(T, free, point);
    if (clamped < distance)
    {
        distance = clamped;
        ip = free;
    }
    return distance;
}

} // namespace

std::vector<PointLocator::Location> PointLocator::locate(mfem::DenseMatrix const& points) const
{
    if (version_ == 0) throw std::logic_error("PointLocator::locate(): update() must be called first.");
    using Inverse = mfem::InverseElementTransformation;

    int const n = points.Width();
    int const dim = mesh_->SpaceDimension();
    std::vector<Location> result(n);
    std::vector<std::vector<Sample>> near(n);

    mfem::Vector point(dim);
    std::array<double, 3> query{};
    std::vector<int> candidates;
    for (int i = 0; i < n; ++i)
    {
        query = {0.0, 0.0, 0.0};
        for (int c = 0; c < dim; ++c) point(c) = query[c] = points(c, i);
        tree_.query(query, candidates);
        for (int e : candidates)
        {
            auto* T = mesh_->GetElementTransformation(e);
            mfem::IntegrationPoint ip;
            int status = inverseMap(*T, point, ip, Inverse::ClosestRefNode);
            bool const retry = status == Inverse::Unknown ||
                               (status == Inverse::Outside && !outsideIsFinal(*T, mesh_->GetElementBaseGeometry(e)));
            if (retry)
            {
                mfem::IntegrationPoint second;
                second.Set3(0.0, 0.0, 0.0);
                int const again = inverseMap(*T, point, second, Inverse::ClosestPhysNode);
                if (status == Inverse::Unknown || again == Inverse::Inside)
                {
                    status = again;
                    ip = second;
                }
            }
            if (status == Inverse::Inside)
            {
                result[i].samples.push_back({e, ip});
            }
            else if (status == Inverse::Outside)
            {
                double const distance = nearestOnElement(*T, mesh_->GetElementBaseGeometry(e), point, ip);
                // A NaN distance fails the comparison and is rejected with it.
                if (distance <= tolerances_[e]) near[i].push_back({e, ip});
            }
        }
    }

    // Both reductions run even for no points, so every process meets the same calls.
    std::vector<int> inside(n), nearby(n);
    for (int i = 0; i < n; ++i) inside[i] = static_cast<int>(result[i].samples.size());
    Parallel::AllReduce(inside.data(), n);
    for (int i = 0; i < n; ++i) nearby[i] = inside[i] == 0 ? static_cast<int>(near[i].size()) : 0;
    Parallel::AllReduce(nearby.data(), n);
    for (int i = 0; i < n; ++i)
    {
        if (inside[i] > 0)
        {
            result[i].count = inside[i];
        }
        else
        {
            result[i].count = nearby[i];
            result[i].samples = std::move(near[i]);
        }
    }
    return result;
}

} // namespace vornel
