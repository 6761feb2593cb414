#pragma once
// Conditions whose boundary absorbs outgoing waves and may inject an incident field. On one
// process the operator hands their coefficient pair to its fused absorbing integrator; on
// more it calls their attachFlux, which registers the same terms as scalar forms.
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellTraits.hpp"

#include <memory>
#include <unordered_set>
#include <utility>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

class AbsorbingBoundaryTrait
{
  public:
    using Coefficients = std::pair<std::shared_ptr<mfem::Coefficient>, std::shared_ptr<mfem::Coefficient>>;

    virtual ~AbsorbingBoundaryTrait() = default;
    // (weight of the tangential E penalty, weight of the tangential H penalty).
    virtual Coefficients absorbingCoefficients(TimeDomainMaxwellModel const& model) const = 0;
    virtual void attachSource(TimeDomainMaxwellModel const& model) const = 0;

    // The 36 face terms on the marker's boundary faces: n x e into h, -n x h into e, and the
    // tangential penalties of both fields.
    static void attachAbsorbingFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h, Marker const& marker,
                                    Coefficients const& coefficients);
    // The same terms on the listed outer faces (local face numbers) alone. Collective: the
    // forms are added on every process as soon as one lists a face.
    static void attachAbsorbingFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                    std::unordered_set<int> faces, Coefficients const& coefficients);
};

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
