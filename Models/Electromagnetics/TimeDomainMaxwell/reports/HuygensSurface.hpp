#pragma once
// The integration surface of a far-field sensor: weighted quadrature points of the marked
// faces with outward unit normals, each tied to the element on the inner side so that the
// inner traces of E and H are sampled there. Building it is collective and checks that the
// surface is closed and oriented outward about its centroid. An open surface may rest on a
// plane perfect electric conductor, which closes it by image theory.
#include "Core/Mesh/Marker.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/Common/FarField.hpp"

#include <fem/intrules.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

class HuygensSurface
{
  public:
    struct SurfacePoint
    {
        FixedVector position;
        FixedVector normal;
        double weight = 0.0;
        int element = -1;
        mfem::IntegrationPoint reference;
    };

    // The conductor plane; the normal points into the modelled half-space.
    struct ImagePlane
    {
        FixedVector origin;
        FixedVector normal;

        double signedDistance(FixedVector const& x) const;
        FixedVector imageOfPosition(FixedVector const& x) const;
        FixedVector mirror(FixedVector const& v) const;
        ComplexFixedVector mirror(ComplexFixedVector const& v) const;
    };

    struct Geometry
    {
        std::vector<SurfacePoint> points;
        std::optional<ImagePlane> image_plane;
    };

    HuygensSurface(std::string_view name, Marker const& marker, std::vector<double> const& frequencies,
                   std::optional<Marker> const& image_plane = std::nullopt);
    HuygensSurface(Geometry geometry, std::vector<double> const& frequencies);

    static Geometry walk(std::string_view name, Marker const& marker,
                         std::optional<Marker> const& image_plane = std::nullopt);

    std::vector<SurfacePoint> points;
    std::optional<ImagePlane> image_plane;
    Common::RunningFourierTransform electric;
    Common::RunningFourierTransform magnetic;
    std::vector<FixedVector> electric_samples;
    std::vector<FixedVector> magnetic_samples;
};

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
