#pragma once
// The radiated far field of a solved time-harmonic problem on a grid of directions: the
// Stratton-Chu representation of the solved E and H integrated over the model's absorbing
// boundaries, without the spherical factor exp(-i k r) / r. The grid is evaluated on the
// first request and again whenever the model's frequency has changed; after a new solve at
// the same frequency, evaluate() brings it up to date.
#include "Base/Coefficients/CffBoundaryNormal.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Types/ComplexFixedVector.hpp"
#include "Models/Electromagnetics/Common/FarField.hpp"

#include "Core/MFEM/Forward.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

// The Stratton-Chu integrand of the far field in the direction (theta, phi) at a boundary
// point x' with unit normal n, for any E and H given by their real and imaginary parts:
//
//   -(i k / 4 pi) exp(i k r.x') [r x (n x E) - eta r x (r x (n x H))],
//
// with k = omega sqrt(eps / nu) and eta = 1 / sqrt(eps nu) from the mean traces of the
// permittivity and reluctivity there. The fields are read in the volume element behind the
// face. Reentrant; every engine it is given must be too.
class StrattonChuCoefficient : public ComplexVectorEngine<StrattonChuCoefficient>
{
  public:
    StrattonChuCoefficient(double theta, double phi, double omega,
                           std::shared_ptr<const mfem::MatrixCoefficient> permittivity,
                           std::shared_ptr<const mfem::MatrixCoefficient> reluctivity,
                           std::shared_ptr<const mfem::VectorCoefficient> electricReal,
                           std::shared_ptr<const mfem::VectorCoefficient> electricImag,
                           std::shared_ptr<const mfem::VectorCoefficient> magneticReal,
                           std::shared_ptr<const mfem::VectorCoefficient> magneticImag);

    // `value` of size 3.
    void evaluate(ComplexVector& value, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

    // What the integrand takes of a point whatever the direction, so that a sweep over
    // directions reads the fields once per point.
    struct SurfacePoint
    {
        FixedVector x;
        ComplexFixedVector a, b; // n x E, n x H
        double k = 0.0, eta = 0.0;
    };
    SurfacePoint sample(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
    static ComplexFixedVector integrand(FixedVector const& direction, SurfacePoint const& point);

  private:
    FixedVector direction_;
    double omega_;
    std::shared_ptr<const mfem::MatrixCoefficient> permittivity_, reluctivity_;
    std::shared_ptr<const mfem::VectorCoefficient> electric_real_, electric_imag_, magnetic_real_, magnetic_imag_;
    CffBoundaryNormal::CffEngine normal_;
};

class FarFieldRadiationSensor : public SerializableObject, public SerializationTrait
{
  public:
    VORNEL_CLASS_KEY("FarFieldRadiationSensor")
    // Angles in degrees. Needs the simulation's time-harmonic Maxwell model and at least one
    // absorbing boundary condition in it.
    FarFieldRadiationSensor(std::string const& name, double polarStart, double polarStop, double polarStep,
                            double azimuthalStart, double azimuthalStop, double azimuthalStep);
    explicit FarFieldRadiationSensor(Properties const& properties);

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    std::string const& getName() const { return name_; }
    Marker const& getMarker() const { return marker_; }
    std::vector<double> getPolarAngles() const { return far_field_.getX(); }
    std::vector<double> getAzimuthalAngles() const { return far_field_.getY(); }

    // All collective. Each refuses a surface that does not close and a field that no solve
    // has produced at the model's present frequency.
    Common::AngularGrid<ComplexFixedVector> const& getEfar() const;
    Common::AngularGrid<double> getRadiationPattern() const;
    Common::AngularGrid<double> getRadiationIntensity() const;
    void evaluate() const;
    void evaluateIfNeeded() const;

    // The union of the markers of the model's absorbing boundary conditions.
    static Marker getComputationalDomainBoundaryMarker();

  private:
    // Refuses, naming the sensor, a marked surface that does not close: collective.
    void requireClosedSurface(mfem::ParMesh& mesh, Marker const& domain) const;

    std::string name_;
    Marker marker_;
    mutable Common::AngularGrid<ComplexFixedVector> far_field_;
    mutable double evaluated_frequency_ = 0.0;
    mutable bool evaluated_ = false;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell
