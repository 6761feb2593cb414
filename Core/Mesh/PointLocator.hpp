#pragma once
// Finds the elements of the distributed mesh that contain given physical points, with
// their reference coordinates. Every process learns how many elements in the whole mesh
// hold each point and keeps only its own elements' samples, so a caller averages a
// quantity as the sum over all processes of f(sample) / count.
#include "Core/Mesh/SpatialSearch.hpp"
#include "Core/Mesh/TimeStamp.hpp"

#include <fem/intrules.hpp>

#include <cstdint>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class PointLocator
{
  public:
    struct Sample
    {
        std::int32_t element = 0; // local element index
        mfem::IntegrationPoint ip;
    };

    struct Location
    {
        std::int32_t count = 0; // samples of the point over all processes; 0 outside the mesh
        std::vector<Sample> samples;
    };

    PointLocator() = default;
    PointLocator(PointLocator const&) = delete;
    PointLocator& operator=(PointLocator const&) = delete;

    // Rebuilds when the mesh object or its stamp changed; returns the version, which
    // changes exactly when a rebuild happened. No communication.
    std::uint64_t update(mfem::ParMesh& mesh, TimeStamp const& stamp);

    // Points are the columns of `points`. Collective: every process passes the same
    // number of points.
    std::vector<Location> locate(mfem::DenseMatrix const& points) const;

  private:
    SpatialSearch::BoxTree tree_;
    std::vector<double> tolerances_; // per local element: how far outside still counts as on it
    // Per local straight-sided tetrahedron, its four face planes (unit outward normal and
    // offset): a point farther out than twice the tolerance is neither in nor near it, which
    // spares the Newton solves. Empty for other elements.
    std::vector<std::vector<double>> planes_;
    mfem::ParMesh* mesh_ = nullptr;
    TimeStamp stamp_;
    std::uint64_t version_ = 0;
};

} // namespace vornel
