/*
 * Ends a waveguide cross-section with a matched impedance and, when a waveform drives it, prepares
 * the field of one mode as the incident profile. The constructors only store and check arguments;
 * initialize does the solving and fills termination_impedance_ and, for a driven port, the
 * profile. The base class reads these through terminationImpedance and incidentProfile, so
 * initialize has to come before the flux and the source are attached. The frequency decides the
 * path: with one, a single modal impedance serves all faces; without one, each face uses its own
 * medium and no modes are solved.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/WaveguidePortCondition.hpp"

#include "Base/Methods/MaterialLaw.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ConstantNumbersTrait.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Models/Electromagnetics/Common/Ports/WaveguidePort.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"

#include <mfem.hpp>

#include <cmath>
#include <algorithm>
#include <format>
#include <limits>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

namespace {

// sqrt(mu/eps) of the medium behind the marked faces, the same on every process: NaN when
// they border several media, which no single impedance terminates. A marker without faces
// terminates nothing; the medium at the centre of the first element stands in.
double impedance_behind(TimeDomainMaxwellModel const& model, Marker const& marker)
{
    auto& mesh = *model.getFESpace()->GetParMesh();
    CffImpedance::CffEngine impedance(model);
    // The bounds start crossed, so a process that owns no marked face does not affect the
    // reductions. If they are still crossed afterwards, no process found a marked face.
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        if (!marker.contains(mesh.GetBdrAttribute(be))) continue;
        auto& T = *mesh.GetBdrElementTransformation(be);
        auto const& centre = mfem::Geometries.GetCenter(T.GetGeometryType());
        T.SetIntPoint(&centre);
        double const value = impedance.Eval(T, centre);
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
    }
    // Both reductions stand outside the loop because every process has to take part, including
    // those without marked faces.
    Parallel::GlobalMin(lowest);
    Parallel::GlobalMax(highest);
    if (!(lowest <= highest))
    {
        if (mesh.GetNE() == 0) return std::numeric_limits<double>::quiet_NaN();
        auto& T = *mesh.GetElementTransformation(0);
        auto const& centre = mfem::Geometries.GetCenter(T.GetGeometryType());
        T.SetIntPoint(&centre);
        return impedance.Eval(T, centre);
    }
    // The comparison is exact: faces backed by 377 and 188.5 ohm give NaN, not a mean value.
    return lowest == highest ? lowest : std::numeric_limits<double>::quiet_NaN();
}

// Keeps the field and its space alive as long as any engine built over the profile, so an
// operator assembled before a later initialise still reads valid memory.
class OwningProfile : public FastVectorGridFunctionCoefficient
{
  public:
    // The base class is initialised first and takes the raw pointer before `field` is moved into
    // field_. The move leaves the address unchanged, so the pointer stays good for the life of
    // this object.
    OwningProfile(std::shared_ptr<FeSpaceHCurl> space, std::shared_ptr<mfem::ParGridFunction> field)
        : FastVectorGridFunctionCoefficient(field.get()), space_(std::move(space)), field_(std::move(field))
    {
    }
    using FastVectorGridFunctionCoefficient::Eval;
    // The H(curl) field is read inside the element behind the port face.
    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        on_volume_side(T, ip, [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
            FastVectorGridFunctionCoefficient::Eval(V, volume, point);
        });
    }

  private:
    // Declared before field_ and therefore destroyed after it, since the grid function refers to
    // its space.
    std::shared_ptr<FeSpaceHCurl> space_;
    std::shared_ptr<mfem::ParGridFunction> field_;
};

} // namespace

WaveguidePortCondition::WaveguidePortCondition(std::string const& name, Marker const& marker, int modeIndex,
                                               std::optional<double> frequency,
                                               std::optional<std::shared_ptr<CffScalarVariableTrait>> waveform)
    : marker_(marker), name_(name), waveform_(std::move(waveform)), mode_index_(modeIndex), frequency_(frequency)
{
    checkArguments();
}

WaveguidePortCondition::WaveguidePortCondition(Properties const& properties) : SerializableObject(properties)
{
    name_ = loadName(properties);
    properties.load(marker_, "Marker");
    if (properties.hasKey("ModeIndex")) properties.load(mode_index_, "ModeIndex");
    // save writes null for a port without a frequency, so a key that is present but null must also
    // restore as no frequency.
    if (properties.hasKey("Frequency") && !properties.load("Frequency").is_null())
    {
        double frequency = 0.0;
        properties.load(frequency, "Frequency");
        frequency_ = frequency;
    }
    waveform_ = restored_waveform(properties);
    checkArguments();
}

// The limits come from Admits. The frequency is looked at only when there is one, because a port
// without it is valid.
void WaveguidePortCondition::checkArguments() const
{
    Admission admission(Admits, std::format("WaveguidePortCondition '{}'", name_));
    admission.whole("mode_index", mode_index_);
    if (frequency_) admission.number("frequency", *frequency_);
}

void WaveguidePortCondition::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
    properties.save("ModeIndex", nlohmann::json(mode_index_));
    properties.save("Frequency", frequency_ ? nlohmann::json(*frequency_) : nlohmann::json(nullptr));
    // An empty optional and one that holds a null pointer both mean an undriven port, and both are
    // passed on as null.
    save_waveform(properties, waveform_ ? *waveform_ : nullptr, std::format("Waveguide port [{}]", name_));
}

WaveguidePortCondition::~WaveguidePortCondition() = default;

AbsorbingBoundaryTrait::Coefficients WaveguidePortCondition::absorbingCoefficients(
    TimeDomainMaxwellModel const& model) const
{
    // The base class builds one pair from termination_impedance_ and refuses a value that is not
    // positive and finite. That member starts at 0, so a port with a frequency is refused here if
    // initialize has not run.
    if (frequency_) return PortConditionBase::absorbingCoefficients(model);
    // Each face ends in the medium behind it, as a face without a condition does: one value
    // for all would mismatch every other medium the port borders.
    return {std::make_shared<CffAdmittance::CffEngine>(model), std::make_shared<CffImpedance::CffEngine>(model)};
}

std::shared_ptr<mfem::VectorCoefficient> WaveguidePortCondition::incidentProfile() const
{
    // Null until initialize has run on a port that has both a waveform and a frequency.
    return profile_;
}

// Works in stages, each ending early where nothing more is needed: the medium's impedance for any
// port, the mode solution and its impedance for a port with a frequency, and the launched profile
// only for a driven one.
void WaveguidePortCondition::initialize(TimeDomainMaxwellModel const& model)
{
    // May be NaN where several media meet. Without a frequency absorbingCoefficients does not read
    // this value, and with one it is replaced below by the mode's impedance.
    termination_impedance_ = impedance_behind(model, marker_);
    bool const driven = waveform_ && *waveform_;
    if (driven && !frequency_)
        throw ApplicationException("Waveguide port [{}]: a driven port (waveform supplied) requires a frequency.",
                                   name_);
    // Without a frequency each face ends in its own medium: that matches a TEM line, and a
    // guided mode only approximately.
    if (!frequency_) return;

    auto* mesh = model.getFESpace()->GetParMesh();
    int const order = model.getOrder();
    // Held locally at first: the mode solver uses it by reference, and only a driven port keeps it
    // beyond this call.
    auto space = std::make_shared<FeSpaceHCurl>(mesh, order, mesh->Dimension(), 1, 0);

    std::shared_ptr<const mfem::MatrixCoefficient> const permittivity =
        std::make_shared<CffMatrixFromScalar::CffEngine>(std::make_shared<CffElectricPermittivity::CffEngine>(model),
                                                         false);
    std::shared_ptr<const mfem::MatrixCoefficient> const conductivity =
        std::make_shared<CffMatrixFromScalar::CffEngine>(std::make_shared<CffElectricConductivity::CffEngine>(model),
                                                         false);
    // The solver takes the reluctivity, so the permeability is wrapped with the last argument
    // true, unlike the two coefficients above.
    std::shared_ptr<const mfem::MatrixCoefficient> const reluctivity =
        std::make_shared<CffMatrixFromScalar::CffEngine>(std::make_shared<CffMagneticPermeability::CffEngine>(model),
                                                         true);
    auto const walls =
        get_condition_attributes<PerfectElectricConductorCondition, WaveguidePortCondition, LumpedPortCondition>(
            model, marker_.getAssociatedAttributes());

    // The mode index counts from 0 while the solver is told how many modes to find, so index 2
    // asks for 3 modes.
    Common::WaveguidePort port(mode_index_ + 1, marker_, walls, *frequency_, permittivity, conductivity, reluctivity,
                               *space, order);
    Common::requirePortModes(port, mode_index_ + 1, order, std::format("Waveguide port [{}]", name_));
    auto const mode = port.getMode(mode_index_);
    // The port is matched to the mode it carries: the medium's impedance would reflect it.
    auto const gamma = mode->getPropagationConstant();
    // A travelling mode has a mainly real constant here and a cut-off one a mainly imaginary one:
    // 100 + 0i passes, 0 + 50i is refused. The negated test also refuses equal parts, such as 0 +
    // 0i, and NaN.
    if (!(std::abs(gamma.real()) > std::abs(gamma.imag())))
        throw ApplicationException("Waveguide port [{}]: mode {} is cut off at {} Hz, so no wave of it can enter or "
                                   "leave; give a frequency above its cut-off.",
                                   name_, mode_index_, *frequency_);
    termination_impedance_ = mode->waveImpedance();
    // An undriven port needs the impedance only, so no profile is built for it.
    if (!driven) return;

    if (mode->isDegenerate())
        Logger::log(Verbosity::WARNING,
                    "[WaveguidePort '{}'] launched mode {} is (near-)degenerate; the chosen member of the degenerate "
                    "set is arbitrary, so mode-specific field results may be non-reproducible.",
                    name_, mode_index_);
    mfem::ParComplexGridFunction field(space.get());
    field.real() = 0.0;
    field.imag() = 0.0;
    mode->transferIncidentField(field);
    // Moving the pointer does not move the space, so `field`, which was built on its address, is
    // still valid when its real part is copied below.
    space_ = std::move(space);
    // A new grid function is made instead of overwriting the old one, so a profile handed out by
    // an earlier initialise keeps the field it was built on.
    profile_field_ = std::make_shared<mfem::ParGridFunction>(space_.get());
    *profile_field_ = field.real();
    profile_ = std::make_shared<OwningProfile>(space_, profile_field_);
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMaxwell::WaveguidePortCondition)
