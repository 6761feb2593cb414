/*
 * Gives ports an absorbing termination matched to their own impedance and, when a waveform is
 * present, an incident wave through the same faces. The derived port supplies the impedance, the
 * field profile, the waveform and the slot that holds the assembled source. Attaching the source
 * integrates the profile once without its time factor, and addSource later adds that vector scaled
 * by the waveform's current value. So attachSource must run before addSource has any effect, and
 * again if the profile or impedance changes.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PortConditionBase.hpp"

#include "Base/Coefficients/CffBoundaryNormal.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/DGMaxwellSurfaceSourceIntegrator.hpp"
#include "Core/Weakforms/SurfaceCurrentModels.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MarkedFaces.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"

#include <mfem.hpp>

#include <cmath>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

namespace {

// Y (E_inc x n) with n the outward normal of the face: the field of a wave entering there,
// Y the port's own admittance 1/Z_T, so that the incident pair is the wave the port matches
// (a guided mode's impedance is not the medium's).
class EnteringMagnetic : public VectorEngine<EnteringMagnetic>
{
  public:
    EnteringMagnetic(double admittance, std::shared_ptr<mfem::VectorCoefficient> electric)
        : VectorEngine(3), admittance_(admittance), electric_(std::move(electric))
    {
        require_reentrant(*electric_, "CffComposite");
    }
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // The vectors wrap these stack arrays, so the two evaluations write straight into e and n
        // without a heap allocation.
        double e[3], n[3];
        mfem::Vector E(e, 3), N(n, 3);
        electric_->Eval(E, T, ip);
        normal_.evaluate(N, T, ip);
        double const Y = admittance_;
        V.SetSize(3);
        // E x n points the power flow E x H against the outward normal. For E = (1, 0, 0), n = (0,
        // 0, 1) and Y = 0.02, H = (0, -0.02, 0) and E x H = (0, 0, -0.02), into the volume.
        V(0) = Y * (e[1] * n[2] - e[2] * n[1]);
        V(1) = Y * (e[2] * n[0] - e[0] * n[2]);
        V(2) = Y * (e[0] * n[1] - e[1] * n[0]);
    }

  private:
    double admittance_;
    std::shared_ptr<mfem::VectorCoefficient> electric_;
    CffBoundaryNormal::CffEngine normal_;
};

} // namespace

// Lets a coefficient be evaluated in the volume element next to a face instead of on the face
// itself. Any other transformation, or a face without element 1, is passed through unchanged.
void on_volume_side(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip,
                    std::function<void(mfem::ElementTransformation&, mfem::IntegrationPoint const&)> const& evaluate)
{
    if (auto* face = dynamic_cast<mfem::FaceElementTransformations*>(&T); face && face->Elem1)
    {
        // Has to come first: it maps the face point into the adjacent elements, and
        // GetElement1IntPoint returns the result of that mapping.
        face->SetAllIntPoints(&ip);
        evaluate(*face->Elem1, face->GetElement1IntPoint());
        return;
    }
    evaluate(T, ip);
}

// The negated comparison rejects NaN along with zero and negative values.
double PortConditionBase::checkedImpedance() const
{
    double const Z = terminationImpedance();
    // The admittance divides by it; a port without a positive finite impedance terminates nothing.
    if (!(Z > 0.0) || !std::isfinite(Z))
        throw ApplicationException("Port '{}': the termination impedance must be positive and finite, got {}.",
                                   getName(), Z);
    return Z;
}

AbsorbingBoundaryTrait::Coefficients PortConditionBase::absorbingCoefficients(TimeDomainMaxwellModel const&) const
{
    double const Z = checkedImpedance();
    // The E penalty comes first and is weighted with the admittance, the H penalty with the
    // impedance: Z = 50 gives 0.02 and 50.
    return {std::make_shared<mfem::ConstantCoefficient>(1.0 / Z), std::make_shared<mfem::ConstantCoefficient>(Z)};
}

// The termination is registered whether or not the port is driven; attachSource decides about the
// incident wave by itself.
void PortConditionBase::attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                   TimeDomainMaxwellModel const& model) const
{
    attachAbsorbingFlux(manager, e, h, getMarker(), absorbingCoefficients(model));
    attachSource(model);
}

void PortConditionBase::attachSource(TimeDomainMaxwellModel const& model) const
{
    auto& slot = cachedSource();
    auto const& waveform = portWaveform();
    if (!waveform || !*waveform)
    {
        // Clears a vector left from an earlier call, so a port without a waveform injects nothing.
        slot.reset();
        return;
    }
    auto electric = incidentProfile();
    MFEM_VERIFY(electric != nullptr, "CffComposite: child coefficient is null.");
    double const Z = checkedImpedance();
    // The same Z sets the magnetic profile, the source integrator and the absorbing penalties. If
    // they differed, the injected pair would not be the wave the port absorbs without reflection.
    auto magnetic = std::make_shared<EnteringMagnetic>(1.0 / Z, electric);
    auto current = std::make_shared<Core::WeakForms::PrescribedFieldCurrent>(electric, magnetic);
    auto impedance = std::make_shared<mfem::ConstantCoefficient>(Z);
    Core::WeakForms::DGMaxwellSurfaceSourceIntegrator integrator(current, impedance, 1.0);
    slot = std::make_unique<CompactVector>(assemble_surface_source(*model.getFESpace(), getMarker(), integrator));
}

// Adds to the rate and leaves it unchanged if no source was assembled or the waveform is absent;
// the second vector is not used, as the source does not depend on the fields.
void PortConditionBase::addSource(mfem::Vector& rate, mfem::Vector const&) const
{
    auto const& slot = cachedSource();
    auto const& waveform = portWaveform();
    if (!slot || !waveform || !*waveform) return;
    slot->AddTo(rate, eval_constant(*waveform));
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
