#pragma once
// Relates two parts of the boundary of a serial mesh that are copies of each other under
// a rigid motion: the translation between them, and a vertex identification map.
#include "Core/Mesh/Marker.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Core/Types/RigidTransform.hpp"

#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::Mesh {

struct MarkerTransform
{
    Marker marker0;
    Marker marker1;
    // Maps points of the marker0 side onto the marker1 side.
    Types::RigidTransform transform;
};

class PeriodicityMapping
{
  public:
    struct Options
    {
        double tolerance = 1e-10;
        int min_points = 3;
    };

    PeriodicityMapping() = delete;

    // Vertices of the boundary elements whose attribute the marker contains, ascending.
    static std::vector<int> collect_bdr_vertices(mfem::Mesh const& mesh, Marker const& marker);

    static std::vector<FixedVector> extract_points(mfem::Mesh const& mesh, std::vector<int> const& ids);

    // Least-squares rigid motion carrying a[i] onto b[i] (points paired by index).
    static Types::RigidTransform compute_rigid_transform(std::vector<FixedVector> const& a,
                                                         std::vector<FixedVector> const& b, int min_points);

    // The translation carrying the bdr_attrs0 side onto the bdr_attrs1 side. Vertices are
    // paired by position (each side-0 vertex with its image on side 1), whatever their
    // numbering; a vertex without a partner is an error.
    static mfem::Vector compute_translation_from_bdr_attrs(mfem::Mesh const& mesh, Marker const& bdr_attrs0,
                                                           Marker const& bdr_attrs1, Options const& options);

    // One entry per mesh vertex: the smallest vertex number of its identification class.
    static std::vector<int> create_vertex_mapping_from_marker_transforms(mfem::Mesh const& mesh,
                                                                         std::vector<MarkerTransform> const& map,
                                                                         double tol);
};

} // namespace vornel::Core::Mesh
