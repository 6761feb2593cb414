/*
 * Ties a port face to one mode of its cross-section in two stages. Initializing collects the
 * attributes that close the section, has the modes solved, and keeps the propagation constant and,
 * for a launching port, the incident field on the model's space. Registering the forms then reads
 * these stored values for the boundary mass and, when the port launches, for a load whose real and
 * imaginary parts are two coefficients over the same field. The forms therefore depend on an
 * earlier initialize, and both have to be run again when the frequency changes. The input and
 * output ports share all of this and differ in what launches() answers.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/WaveguidePortConditions.hpp"

#include "Base/Coefficients/CffBoundaryNormal.hpp"
#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/AdjacentElement.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/ComplexGeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/Common/ComplexVectorGridFunctionCoefficient.hpp"
#include "Models/Electromagnetics/Common/Ports/WaveguidePort.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellOutputs.hpp"

#include <format>
#include <mfem.hpp>

#include <format>

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

namespace {

using Complex = std::complex<double>;
using MatrixPtr = std::shared_ptr<mfem::MatrixCoefficient const>;
using PortMass = Core::WeakForms::ComplexGeneralBilinearForm<Core::WeakForms::detail::VectorFEMassIntegratorFA>;
using PortLoad = Core::WeakForms::ComplexGeneralLinearForm<Core::WeakForms::detail::VectorFEDomainLFIntegratorFA>;

// One part of 2 i beta nu (n x (E_inc x n)). The incident field lives in H(curl), so it is
// read in the volume element behind the port face.
class PortSourcePart : public VectorEngine<PortSourcePart>
{
  public:
    // The factor 2 i beta is formed once here. With beta = 3 - 0.5i it is 1 + 6i, so a lossy mode
    // gives both parts of the load a share of the real and of the imaginary field.
    PortSourcePart(MatrixPtr reluctivity, std::shared_ptr<mfem::ComplexVectorGridFunctionCoefficient> incident,
                   Complex beta, bool imaginary)
        : VectorEngine(3), reluctivity_(std::move(reluctivity)), incident_(std::move(incident)),
          factor_(Complex(0.0, 2.0) * beta), imaginary_(imaginary)
    {
        vornel::detail::requirePresentReentrant(reluctivity_, "CffComposite");
        vornel::detail::requirePresentReentrant(incident_, "CffComposite");
    }

    // Takes the tangential part of the complex field, multiplies it by the real reluctivity
    // tensor, then by factor_, and writes the one part that imaginary_ selects.
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        ComplexVector e;
        // The predicate turns no volume element down, so the field is read on the face's own
        // transformation only when no adjacent volume is found.
        bool const adjacent = onAdjacentVolume(
            T, [](int) { return true; },
            [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
                incident_->evaluate(e, volume, point);
            });
        if (!adjacent) incident_->evaluate(e, T, ip);
        double nData[3];
        mfem::Vector n(nData, 3);
        normal_.evaluate(n, T, ip);
        double a[3], b[3];
        Complex along(0.0, 0.0);
        // For a unit normal, n x (E x n) equals E - (E.n) n. With n = (0, 0, 1) and E = (1, 0,
        // 2i), along is 2i and (1, 0, 0) remains. The normal enters twice, so its sign does not
        // matter.
        for (int i = 0; i < 3; ++i) along += e(i) * n(i);
        for (int i = 0; i < 3; ++i)
        {
            Complex const tangential = e(i) - along * n(i);
            a[i] = tangential.real();
            b[i] = tangential.imag();
        }
        double kData[9];
        mfem::DenseMatrix nu(kData, 3, 3);
        // Eval is not const in MFEM, hence the cast. The reluctivity is evaluated on the face
        // transformation T, not on the volume one that served the field.
        const_cast<mfem::MatrixCoefficient&>(*reluctivity_).Eval(nu, T, ip);
        V.SetSize(3);
        for (int i = 0; i < 3; ++i)
        {
            // The tensor is real, so it acts on the two parts of the field separately, and only
            // the factor mixes them. With factor 1 + 6i and a product qa + i qb = 2 + i, the real
            // part is 2 - 6 = -4 and the imaginary part 1 + 12 = 13.
            double qa = 0.0, qb = 0.0;
            for (int j = 0; j < 3; ++j) qa += nu(i, j) * a[j], qb += nu(i, j) * b[j];
            V(i) = imaginary_ ? factor_.real() * qb + factor_.imag() * qa : factor_.real() * qa - factor_.imag() * qb;
        }
    }

  private:
    MatrixPtr reluctivity_;
    std::shared_ptr<mfem::ComplexVectorGridFunctionCoefficient> incident_;
    Complex factor_;
    bool imaginary_;
    CffBoundaryNormal::CffEngine normal_;
};

// The kind and the name go into the text of the refusal, so that the user can tell which port has
// the bad index.
void requireModeIndex(std::string_view kind, std::string const& name, int index)
{
    Admission(WaveguidePortConditionBase::ModeIndexRange, std::format("{} '{}'", kind, name)).whole("mode_index", index);
}

} // namespace

// With a conductor on {1, 2}, this port on {3} and another port on {2, 4}, the list grows to 1, 2,
// 3, 2, 4, becomes 1, 2, 3, 4 and ends as 1, 2, 4.
mfem::Array<int> get_condition_attributes(TimeHarmonicMaxwellModel const& model, mfem::Array<int> const& own)
{
    mfem::Array<int> result;
    for (auto const& condition : model.getConditions())
    {
        auto const* c = condition.get();
        // Magnetic walls, absorbing and radiation boundaries and lumped ports match none of these
        // casts, so their attributes stay out of the list.
        bool const closes = dynamic_cast<PerfectElectricConductorCondition const*>(c) ||
                            dynamic_cast<SurfaceImpedanceCondition const*>(c) ||
                            dynamic_cast<WaveguideInputPortCondition const*>(c) ||
                            dynamic_cast<WaveguideOutputPortCondition const*>(c);
        if (closes) result.Append(condition->getMarker().getAssociatedAttributes());
    }
    // Unique drops equal neighbours only, so the sort has to come first.
    result.Sort();
    result.Unique();
    // The calling port is itself among the model's conditions, so its attributes were collected
    // above. After Unique each value occurs once, and one deletion is enough. An attribute that
    // another condition shares with the port goes too.
    for (int k = 0; k < own.Size(); ++k)
        if (result.Find(own[k]) >= 0) result.DeleteFirst(own[k]);
    return result;
}

// kind_ is a view and copies nothing, so the text passed in must outlive the condition. Both
// derived classes pass string literals.
WaveguidePortConditionBase::WaveguidePortConditionBase(std::string_view kind, std::string name, Marker const& marker,
                                                       int modeIndex)
    : TimeHarmonicMaxwellBoundaryCondition(std::move(name), marker), kind_(kind), mode_index_(modeIndex)
{
}

// Only the index is read back. The propagation constant stays zero and the incident field null
// until initialize has run.
WaveguidePortConditionBase::WaveguidePortConditionBase(std::string_view kind, Properties const& properties)
    : TimeHarmonicMaxwellBoundaryCondition(properties), kind_(kind)
{
    properties.load(mode_index_, "ModeIndex");
}

void WaveguidePortConditionBase::save(Properties& properties) const
{
    TimeHarmonicMaxwellBoundaryCondition::save(properties);
    properties.save("ModeIndex", mode_index_);
}

// A single attribute with faces inside the mesh is enough to refuse the port. For a marker on {3,
// 5}, interior attributes {5, 6} and exterior ones {1, 3, 5}, the error names 5 and offers 1 and
// 3.
Validation WaveguidePortConditionBase::validate(ValidationContext const& context) const
{
    Validation result = TimeHarmonicMaxwellBoundaryCondition::validate(context);
    // Errors of the base checks are returned alone, so the topology is consulted only for a marker
    // that passed them.
    if (!result.empty()) return result;
    auto const& topology = context.getTopology();
    std::vector<int> inside;
    for (int a : marker_.getAssociatedAttributes())
        if (topology.interiorBoundaryAttributes().contains(a)) inside.push_back(a);
    if (inside.empty()) return result;
    // An attribute can have faces both inside and outside. Those are filtered out, so that the
    // message suggests only attributes this same check would accept.
    std::vector<int> outer;
    for (int a : topology.exteriorBoundaryAttributes())
        if (!topology.interiorBoundaryAttributes().contains(a)) outer.push_back(a);
    result.addError(std::format(
        "Condition '{}' lies on boundary attribute(s) {} with faces inside the mesh; it needs faces on the mesh's "
        "outer boundary. {}",
        name_, detail::joinRanges(inside),
        outer.empty() ? std::string("No boundary attribute of the mesh lies wholly on its outer boundary.")
                      : std::format("The boundary attributes wholly on the outside are {}.", detail::joinRanges(outer))));
    return result;
}

// The closing attributes come from the model's list of conditions as it stands now, so a wall
// added later is not seen until the next call.
void WaveguidePortConditionBase::initialize(TimeHarmonicMaxwellModel const& model)
{
    // The solver is asked for mode index + 1 modes and hands out the one of that index: a
    // negative index would read before its first mode.
    requireModeIndex(kind_, name_, mode_index_);
    auto const walls = get_condition_attributes(model, marker_.getAssociatedAttributes());
    MatrixPtr const permittivity = std::make_shared<Common::CffComplexElectricPermittivity::CffEngine>(model);
    MatrixPtr const conductivity = std::make_shared<Common::CffComplexElectricConductivity::CffEngine>(model);
    MatrixPtr const reluctivity = std::make_shared<Common::CffComplexMagneticReluctivity::CffEngine>(model);
    auto& space = model.getFeSpace();
    Common::WaveguidePort port(mode_index_ + 1, marker_, walls, model.getFrequency(), permittivity, conductivity,
                               reluctivity, space, model.getOrder());
    Common::requirePortModes(port, mode_index_ + 1, model.getOrder(), std::format("Waveguide port '{}'", name_));
    auto const mode = port.getMode(mode_index_);
    // Both kinds of port need this value for the mass term. An output port is finished after it
    // and keeps no field.
    propagation_constant_ = mode->getPropagationConstant();
    if (!launches()) return;
    // Only the main process logs, which gives one warning instead of one per process. The run goes
    // on with the mode it was given.
    if (mode->isDegenerate() && Parallel::isMain())
        Logger::log(Verbosity::WARNING,
                    "[WaveguideInputPort '{}'] launched mode {} is (near-)degenerate; the chosen member of the "
                    "degenerate set is arbitrary, so mode-specific field results may be non-reproducible.",
                    name_, mode_index_);
    // Each call makes a new field, which replaces the one of an earlier solve. Starting from zero
    // means that degrees of freedom the transfer does not write hold zero. The field points to the
    // model's space without owning it.
    incident_field_ = std::make_shared<mfem::ParComplexGridFunction>(&space);
    incident_field_->real() = 0.0;
    incident_field_->imag() = 0.0;
    mode->transferIncidentField(*incident_field_);
}

void WaveguidePortConditionBase::registerWeakForms(WeakFormManagerComplex& manager,
                                                   TimeHarmonicMaxwellModel const& model) const
{
    MatrixPtr const reluctivity = std::make_shared<Common::CffComplexMagneticReluctivity::CffEngine>(model);
    Complex const c = Complex(0.0, 1.0) * propagation_constant_;
    manager.addBilinearForm(marker_,
                            std::make_shared<PortMass>(
                                marker_, MatrixPtr(std::make_shared<CffMatrixScalarMultiply::CffEngine>(reluctivity, c.real())),
                                MatrixPtr(std::make_shared<CffMatrixScalarMultiply::CffEngine>(reluctivity, c.imag()))),
                            WeakFormManagerComplex::FormType::Bilinear);
    if (!launches()) return;
    // The model initialises every condition before it asks for forms.
    MFEM_VERIFY(incident_field_, "WaveguideInputPortCondition: forms asked for before initialize.");
    // Both parts of the load read this one coefficient, which is built on the field that
    // incident_field_ owns. Their factor is twice the one of the mass term, 1 + 6i in the example
    // above.
    auto incident = std::make_shared<mfem::ComplexVectorGridFunctionCoefficient>(*incident_field_);
    manager.addLinearForm(marker_, std::make_shared<PortLoad>(
                                       marker_, std::make_shared<PortSourcePart>(reluctivity, incident, propagation_constant_, false),
                                       std::make_shared<PortSourcePart>(reluctivity, incident, propagation_constant_, true)));
}

WaveguideInputPortCondition::WaveguideInputPortCondition(std::string name, Marker const& marker, int modeIndex)
    : WaveguidePortConditionBase("WaveguideInputPortCondition", std::move(name), marker, modeIndex)
{
}

WaveguideInputPortCondition::WaveguideInputPortCondition(Properties const& properties)
    : WaveguidePortConditionBase("WaveguideInputPortCondition", properties)
{
}

WaveguideInputPortCondition::~WaveguideInputPortCondition() = default;

WaveguideOutputPortCondition::WaveguideOutputPortCondition(std::string name, Marker const& marker, int modeIndex)
    : WaveguidePortConditionBase("WaveguideOutputPortCondition", std::move(name), marker, modeIndex)
{
}

WaveguideOutputPortCondition::WaveguideOutputPortCondition(Properties const& properties)
    : WaveguidePortConditionBase("WaveguideOutputPortCondition", properties)
{
}

WaveguideOutputPortCondition::~WaveguideOutputPortCondition() = default;

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell

// The base class is abstract, because launches() is pure, so only the two concrete ports are
// registered.
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::WaveguideInputPortCondition)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::WaveguideOutputPortCondition)
