#pragma once
// How far the flux density of the time-domain magnetic model departs from a uniform target
// over a region: F = (1/|Omega_t|) int_Omega_t (d.B - B_t)^2. The objective of adjoint
// shape optimisation, and a report like any other.
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/ReportTrait.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {
class TimeDomainMagneticModel;
}

namespace vornel::Electromagnetics::Optimization {

using TimeDomainMagnetic::TimeDomainMagneticModel;

// (d.B - B_t)^2 at a point; on a boundary element B is taken in the adjacent volume element.
class CffSquaredFieldDeviationEngine : public ScalarEngine<CffSquaredFieldDeviationEngine>
{
  public:
    CffSquaredFieldDeviationEngine(TimeDomainMagneticModel const& model, std::array<double, 3> direction,
                                   double target);
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

  private:
    std::shared_ptr<mfem::VectorCoefficient> flux_density_;
    std::array<double, 3> direction_;
    double target_;
};

// d.B at a point of a volume or boundary element (B from the adjacent volume element).
double directedFluxDensity(mfem::VectorCoefficient& B, std::array<double, 3> const& d, mfem::ElementTransformation& T,
                           mfem::IntegrationPoint const& ip);

// Visits the quadrature points (order p+1) of the local elements of the target, volume or boundary,
// with their weight times the Jacobian determinant. Local: the caller sums over processes.
void forEachTargetPoint(mfem::ParFiniteElementSpace& space, Marker const& target,
                        std::function<void(mfem::ElementTransformation&, mfem::IntegrationPoint const&, double)> const& visit);

class UniformFieldObjective : public ReportTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("Optimization.UniformFieldObjective")
    // The direction is used as given, not normalised; a number that is not one could not be saved.
    static constexpr auto Admits = admits(Range::finite("target_value", "TargetValue"),
                                          Range::finite("sampling_direction", "SamplingDirection"));

    UniformFieldObjective(std::string name, Marker const& target, double targetValue, std::array<double, 3> direction);
    explicit UniformFieldObjective(Properties const& properties);

    std::string_view getName() const override { return name_; }
    // Collective. The error-status value 0 when the target has no measure.
    Value evaluate() const override;
    // A restored objective is built entirely by its constructor.
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    Marker const& getTargetMarker() const { return target_; }
    double getTargetValue() const { return target_value_; }
    // Used as given, not normalised.
    std::array<double, 3> const& getSamplingDirection() const { return direction_; }

  private:
    std::string name_;
    Marker target_;
    double target_value_ = 0.0;
    std::array<double, 3> direction_{0.0, 0.0, 1.0};
};

} // namespace vornel::Electromagnetics::Optimization
