/*
 * Launches a plane wave through marked boundary faces that also absorb outgoing waves.
 * Constructing from arguments, or from a record that has the vectors, reduces both directions to
 * unit length and requires a right angle between them. attachFlux puts the absorbing flux in place
 * and then has attachSource assemble the spatial load once, for waveform value 1, into source_.
 * addSource afterwards only scales that stored load by the waveform's current value, so it adds
 * nothing until attachSource has run. The free functions for reading, saving and evaluating a
 * waveform and for assembling the load need no condition object.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"

#include "Core/Serialization/Name.hpp"
#include "Models/Common/FieldModel.hpp"

#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/DGMaxwellSurfaceSourceIntegrator.hpp"
#include "Core/Weakforms/SurfaceCurrentModels.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MarkedFaces.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellOutputs.hpp"

#include <mfem.hpp>

#include <format>

#include <cmath>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

namespace {

// p at every point.
class ConstantDirection : public VectorEngine<ConstantDirection>
{
  public:
    explicit ConstantDirection(FixedVector const& p) : VectorEngine(3), p_(p) {}
    void evaluate(mfem::Vector& V, mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
    {
        V.SetSize(3);
        for (int k = 0; k < 3; ++k) V(k) = p_(k);
    }

  private:
    FixedVector p_;
};

// Y(x) d x p: the magnetic field of the plane wave whose electric field is p.
class PlaneWaveMagnetic : public VectorEngine<PlaneWaveMagnetic>
{
  public:
    PlaneWaveMagnetic(TimeDomainMaxwellModel const& model, FixedVector const& p, FixedVector const& d)
        : VectorEngine(3), admittance_(model)
    {
        // This is the cross product d x p, fixed at construction because neither vector varies in
        // space. For d = (0,0,1) and p = (1,0,0) it gives (0,1,0), and p x h then points along d,
        // the way the wave travels.
        h_(0) = d(1) * p(2) - d(2) * p(1);
        h_(1) = d(2) * p(0) - d(0) * p(2);
        h_(2) = d(0) * p(1) - d(1) * p(0);
    }
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // The admittance is read at each point, so a surface that borders several media gets the
        // magnetic field belonging to each of them.
        double const Y = admittance_.evaluate(T, ip);
        V.SetSize(3);
        for (int k = 0; k < 3; ++k) V(k) = Y * h_(k);
    }

  private:
    CffAdmittance::CffEngine admittance_;
    FixedVector h_;
};

} // namespace

double eval_constant(std::shared_ptr<CffScalarVariableTrait const> const& function)
{
    auto engine = function->getEngine();
    // The transformation belongs to no element and has no geometry. Only a function that reads
    // neither position nor attribute can be evaluated through it, so a waveform must depend on
    // time alone.
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;
    T.SetIntPoint(&ip);
    // Eval is a non-const member in MFEM, hence the cast.
    return const_cast<mfem::Coefficient&>(*engine).Eval(T, ip);
}

// Both incident fields are linear in `electric`: the magnetic one is built from the same vector. A
// load assembled for a unit vector can therefore be multiplied by w(t) later instead of being
// assembled again at every step.
std::unique_ptr<CompactVector> assemble_plane_wave_source(TimeDomainMaxwellModel const& model, Marker const& marker,
                                                          FixedVector const& electric, FixedVector const& direction)
{
    auto incident = std::make_shared<ConstantDirection>(electric);
    auto magnetic = std::make_shared<PlaneWaveMagnetic>(model, electric, direction);
    auto current = std::make_shared<Core::WeakForms::PrescribedFieldCurrent>(incident, magnetic);
    auto impedance = std::make_shared<CffImpedance::CffEngine>(model);
    Core::WeakForms::DGMaxwellSurfaceSourceIntegrator integrator(current, impedance, 1.0);
    return std::make_unique<CompactVector>(assemble_surface_source(*model.getFESpace(), marker, integrator));
}

SurfaceFieldInjectionCondition::SurfaceFieldInjectionCondition(std::string const& name, Marker const& marker,
                                                               FixedVector const& polarization,
                                                               FixedVector const& propagation,
                                                               std::shared_ptr<CffScalarVariableTrait> waveform)
    : marker_(marker), name_(name), polarization_(polarization), propagation_(propagation),
      waveform_(std::move(waveform))
{
    // Runs in the body because it rewrites the stored vectors in place and uses name_ in its
    // messages.
    checkDirections();
}

// Each length is tested for zero before it is divided by, and the angle is measured last, on the
// unit vectors. A polarisation of (0,0,2) is stored as (0,0,1), so the amplitude of the wave comes
// from the waveform alone.
void SurfaceFieldInjectionCondition::checkDirections()
{
    double const p2 = polarization_ * polarization_;
    if (p2 == 0.0)
        throw ApplicationException("SurfaceFieldInjectionCondition '{}': polarization_vector must be non-zero", name_);
    polarization_ /= std::sqrt(p2);
    double const d2 = propagation_ * propagation_;
    if (d2 == 0.0)
        throw ApplicationException("SurfaceFieldInjectionCondition '{}': propagation_direction must be non-zero",
                                   name_);
    propagation_ /= std::sqrt(d2);
    // With unit vectors the product is the cosine of the angle, so the limit does not depend on
    // the lengths given. The pair (1,0,0) and (1,1,0) yields 0.707 and is refused.
    double const c = std::abs(polarization_ * propagation_);
    // A NaN component (a non-finite input) fails here too.
    if (!(c <= 1e-9))
        throw ApplicationException("SurfaceFieldInjectionCondition '{}': polarization_vector must be orthogonal to "
                                   "propagation_direction (got |cos(angle)| = {:g})",
                                   name_, c);
}

SurfaceFieldInjectionCondition::SurfaceFieldInjectionCondition(Properties const& properties)
    : SerializableObject(properties)
{
    name_ = loadName(properties);
    properties.load(marker_, "Marker");
    // Leaving here skips the check on directions the record does not hold, and waveform_ stays
    // null, which keeps attachSource from building a load.
    if (!properties.hasKey("Polarization")) return;
    properties.load(polarization_, "Polarization");
    properties.load(propagation_, "Propagation");
    // Without a waveform in the record the pointer stays null, and the condition absorbs only,
    // even though its directions are valid.
    if (auto waveform = restored_waveform(properties)) waveform_ = *waveform;
    checkDirections();
}

void SurfaceFieldInjectionCondition::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
    properties.save("Polarization", polarization_);
    properties.save("Propagation", propagation_);
    save_waveform(properties, waveform_, std::format("SurfaceFieldInjectionCondition '{}'", name_));
}

std::optional<std::shared_ptr<CffScalarVariableTrait>> restored_waveform(Properties const& properties)
{
    if (!properties.hasKey("Waveform")) return std::nullopt;
    std::shared_ptr<CffScalarVariableTrait> waveform;
    Serialization::restore(properties, waveform, "Waveform");
    // The key can be present and hold null, as for a waveform that could not be saved. That case
    // is reported like a missing key, so callers have one empty case to handle.
    if (!waveform) return std::nullopt;
    return waveform;
}

void save_waveform(Properties& properties, std::shared_ptr<CffScalarVariableTrait> const& waveform,
                   std::string const& owner)
{
    Models::saveChildOrWarn(properties, "Waveform", waveform, owner, "waveform");
}

SurfaceFieldInjectionCondition::~SurfaceFieldInjectionCondition() = default;

AbsorbingBoundaryTrait::Coefficients
SurfaceFieldInjectionCondition::absorbingCoefficients(TimeDomainMaxwellModel const& model) const
{
    // The order matters: admittance first, impedance second. Both follow the local medium, so each
    // face is matched to the material it borders.
    return {std::make_shared<CffAdmittance::CffEngine>(model), std::make_shared<CffImpedance::CffEngine>(model)};
}

void SurfaceFieldInjectionCondition::attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                                TimeDomainMaxwellModel const& model) const
{
    attachAbsorbingFlux(manager, e, h, marker_, absorbingCoefficients(model));
    attachSource(model);
}

void SurfaceFieldInjectionCondition::attachSource(TimeDomainMaxwellModel const& model) const
{
    // Cleared first so that a repeated call replaces the load, and so that no old load survives
    // when there is no waveform.
    source_.reset();
    // A condition restored from a record has no waveform and so only absorbs.
    if (!waveform_) return;
    source_ = assemble_plane_wave_source(model, marker_, polarization_, propagation_);
}

void SurfaceFieldInjectionCondition::addSource(mfem::Vector& rate, mfem::Vector const&) const
{
    if (!source_ || !waveform_) return;
    // The load is added to what `rate` already holds. The waveform is evaluated at each call, so
    // its time must have been set before.
    source_->AddTo(rate, eval_constant(waveform_));
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMaxwell::SurfaceFieldInjectionCondition)
