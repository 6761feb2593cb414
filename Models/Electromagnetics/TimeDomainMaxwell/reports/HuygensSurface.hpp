#pragma once
// The integration surface of a far-field sensor: weighted quadrature points of the marked
// faces with outward unit normals, each tied to the element on the inner side so that the
// inner traces of E and H are sampled there. Building it is collective and checks that the
// surface is closed and oriented outward about its centroid.
#include "Core/Mesh/Marker.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/Common/FarField.hpp"

#include <fem/intrules.hpp>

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

    HuygensSurface(std::string_view name, Marker const& marker, std::vector<double> const& frequencies);

    static std::vector<SurfacePoint> walk(std::string_view name, Marker const& marker);

    std::vector<SurfacePoint> points;
    Common::RunningFourierTransform electric;
    Common::RunningFourierTransform magnetic;
    std::vector<FixedVector> electric_samples;
    std::vector<FixedVector> magnetic_samples;
};

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
