#pragma once
// The refinement settings of the time-harmonic model and its a posteriori estimates of the
// vector-potential solution: the flux-recovery (Zienkiewicz-Zhu) error of B = curl A in the
// energy norm of nu, and residual indicators from the jumps of tangential H, normal B and
// normal eddy current across faces and from the current balance inside conductors.
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Admitted.hpp"
#include "Models/Electromagnetics/Common/ErrorEstimatorTrait.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// The dof values of element e of gf; for a parallel field and e at or beyond the local
// element count, those of face-neighbour element e - count (exchanged beforehand).
void getElementDofValues(mfem::GridFunction const& gf, int e, mfem::Vector& values);

} // namespace vornel

namespace vornel::Electromagnetics::Common {

// The volume average of m(0, 0) over element e, by the rule of order 2q; 0 for an element
// of no volume.
double elementAverageScalar(mfem::MatrixCoefficient& m, mfem::FiniteElementSpace& space, int e, int q);

} // namespace vornel::Electromagnetics::Common

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticModel;

enum class RefinementCriterion : std::uint8_t
{
    ErrorEstimate = 0,
    MaterialContrast = 1,
};

// The `capacity` entries of largest key; among equal keys the earliest is dropped first.
// A key that is not a number is refused.
template <typename Key, typename Value>
class ValueThresholdMap
{
  public:
    explicit ValueThresholdMap(std::size_t capacity) : capacity_(capacity) {}

    bool insert(Key key, Value value)
    {
        if (key != key) return false;
        entries_.emplace(key, value);
        if (entries_.size() > capacity_) entries_.erase(entries_.begin());
        return true;
    }
    std::multimap<Key, Value> const& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }

  private:
    std::size_t capacity_;
    std::multimap<Key, Value> entries_;
};

class TimeHarmonicMagneticRefinement : public Common::ErrorEstimatorTrait
{
  public:
    explicit TimeHarmonicMagneticRefinement(TimeHarmonicMagneticModel const& model);

    // Refuses a fraction outside (0, 1] and keeps the previous one.
    void setMarkingFraction(double fraction);
    double getMarkingFraction() const { return marking_fraction_; }
    void setRefinementCriterion(RefinementCriterion criterion) { refinement_criterion_ = criterion; }
    RefinementCriterion getRefinementCriterion() const { return refinement_criterion_; }
    void setRefinementMarker(Marker const& marker) { refinement_marker_ = marker; }
    void clearRefinementMarker() { refinement_marker_.reset(); }
    std::optional<Marker> const& getRefinementMarker() const { return refinement_marker_; }

    // Only for the vector-potential formulation once the model is initialized.
    double computeErrorEstimate() const override;
    double computeResidualErrorIndicator() const override { return relativeIndicator(false); }
    // With the registered source currents in the element residual.
    double computeCompleteResidualErrorIndicator() const { return relativeIndicator(true); }
    // Face and element terms summed per element; empty in T-Omega.
    double computeElementErrorsSquared(mfem::Vector& errors) const override;

    // Face terms and element terms per local element; returns the local magnetic energy
    // integral of B . nu B. Empty vectors and 0 in T-Omega or before initialization.
    double computeResidualTerms(mfem::Vector& faces, mfem::Vector& elements, bool complete) const;
    double relativeIndicator(bool complete) const;

  private:
    TimeHarmonicMagneticModel const& model_;
    double marking_fraction_ = 0.3;
    RefinementCriterion refinement_criterion_ = RefinementCriterion::ErrorEstimate;
    std::optional<Marker> refinement_marker_;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
