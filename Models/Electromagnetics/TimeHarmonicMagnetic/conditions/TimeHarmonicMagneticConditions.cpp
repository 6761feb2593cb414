/*
 * Turns four kinds of magnetic boundary condition into parts of a complex finite-element system.
 * The impedance wall adds a bilinear form, the prescribed field adds a linear form, zero
 * tangential potential fixes degrees of freedom, and the normal field leaves the system as it is.
 * Each condition is built either from arguments or from saved properties, and its save method
 * writes the keys that the second way reads back. Validation gathers errors into a result instead
 * of throwing, whereas registering an impedance wall with a missing input does throw. The shared
 * base holds the name and the marker that these steps use.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Coefficients/OutwardVector.hpp"
#include "Core/MFEM/BoundaryProjection.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Weakforms/ComplexGeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

namespace {

// The coefficient of the wall's trace mass, -c = sqrt(sigma omega / (2 mu)) = 1/(mu delta),
// at the point. It enters the left-hand side with the eddy-current term i omega sigma, so it
// must be positive there: the wall absorbs energy (the field beyond it decays as
// e^{-(1+i)x/delta}). With c itself the system would gain energy at the wall, turn
// indefinite and the solve diverge.
class CffImpedanceFactor : public ScalarEngine<CffImpedanceFactor>
{
  public:
    // The omega taken here is the angular frequency in rad/s. Passing a frequency in Hz would make
    // the factor too small by sqrt(2 pi), about 2.5.
    CffImpedanceFactor(double omega, std::shared_ptr<mfem::Coefficient const> conductivity,
                       std::shared_ptr<mfem::Coefficient const> permeability)
        : omega_(omega), conductivity_(std::move(conductivity)), permeability_(std::move(permeability))
    {
        // The checks read the members because the parameters have already been moved from and are
        // empty here.
        vornel::detail::requirePresentReentrant(conductivity_, "CffImpedanceFactor");
        vornel::detail::requirePresentReentrant(permeability_, "CffImpedanceFactor");
    }

    // Both material values are read at the same point, so the factor follows inputs that vary
    // along the wall. With sigma = 2, mu = 1 and omega = 4, impedanceFactor gives -2 and this
    // returns +2.
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // Eval is not const in MFEM, while the coefficients are held as pointers to const, hence
        // the casts.
        double const sigma = const_cast<mfem::Coefficient&>(*conductivity_).Eval(T, ip);
        double const mu = const_cast<mfem::Coefficient&>(*permeability_).Eval(T, ip);
        return -SurfaceImpedanceBoundaryCondition::impedanceFactor(sigma, mu, omega_);
    }

  private:
    double omega_;
    std::shared_ptr<mfem::Coefficient const> conductivity_;
    std::shared_ptr<mfem::Coefficient const> permeability_;
};

// Whether an input can write itself is found at run time, since its static type need not be
// serializable. A null input makes the cast give null as well, so it also ends up as a JSON null
// under its key and the key is still present.
template <typename Input>
void saveInput(Properties& properties, std::string_view key, std::shared_ptr<Input> const& input)
{
    if (auto const* saveable = dynamic_cast<SerializationTrait const*>(input.get()))
        properties.save(key, *saveable);
    else
        properties.save(key, nlohmann::json(nullptr));
}

} // namespace

// Yields an empty result for every formulation but TOmega, so callers can append it without a
// test. The name in the message can be a fixed text because only that one value reaches it.
Validation validateFormulationA(std::string_view kind, std::string_view name, Formulation formulation)
{
    Validation result;
    if (formulation == Formulation::TOmega)
        result.addError(
            std::format("{} '{}' is not supported with Formulation.{}; use Formulation.A", kind, name, "TOmega"));
    return result;
}

TimeHarmonicMagneticBoundaryCondition::TimeHarmonicMagneticBoundaryCondition(std::string name, Marker const& marker)
    : name_(std::move(name)), marker_(marker)
{
}

// Leaves the name and the marker at their defaults. A derived constructor has to call load itself,
// or the restored condition would have neither.
TimeHarmonicMagneticBoundaryCondition::TimeHarmonicMagneticBoundaryCondition(Properties const& properties)
    : SerializableObject(properties)
{
}

void TimeHarmonicMagneticBoundaryCondition::load(Properties const& properties)
{
    name_ = loadName(properties);
    properties.load(marker_, "Marker");
}

void TimeHarmonicMagneticBoundaryCondition::saveNameAndMarker(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
}

// The condition keeps the empty registerWeakForms and the empty setConstraint of the base: as the
// natural condition it holds when nothing is added on the boundary.
NormalMagneticFieldBoundaryCondition::NormalMagneticFieldBoundaryCondition(std::string name, Marker const& marker)
    : TimeHarmonicMagneticBoundaryCondition(std::move(name), marker)
{
}

NormalMagneticFieldBoundaryCondition::NormalMagneticFieldBoundaryCondition(Properties const& properties)
    : TimeHarmonicMagneticBoundaryCondition(properties)
{
    NormalMagneticFieldBoundaryCondition::load(properties);
}

// The formulation error is appended to what the general check finds, so a user sees both at once.
Validation NormalMagneticFieldBoundaryCondition::validate(ValidationContext const& context,
                                                          TimeHarmonicMagneticModel const& model) const
{
    Validation result = TimeHarmonicMagneticConditionTrait::validate(context, model);
    result.append(validateFormulationA("NormalMagneticFieldBoundaryCondition", name_, model.getFormulation()));
    return result;
}

void NormalMagneticFieldBoundaryCondition::save(Properties& properties) const
{
    saveNameAndMarker(properties);
}

SurfaceImpedanceBoundaryCondition::SurfaceImpedanceBoundaryCondition(
    std::string name, Marker const& marker, std::shared_ptr<CffScalarVariableTrait> magneticPermeability,
    std::shared_ptr<CffScalarVariableTrait> electricConductivity)
    : TimeHarmonicMagneticBoundaryCondition(std::move(name), marker), permeability_(std::move(magneticPermeability)),
      conductivity_(std::move(electricConductivity))
{
    // The admission runs after the members are set and uses the argument names listed in Admits.
    // The constructor from properties makes no such check, so restored values are first judged in
    // validate.
    Admission admission(Admits, std::format("SurfaceImpedanceBoundaryCondition '{}'", getName()));
    admitConstant(admission, "magnetic_permeability", permeability_);
    admitConstant(admission, "electric_conductivity", conductivity_);
}

SurfaceImpedanceBoundaryCondition::SurfaceImpedanceBoundaryCondition(Properties const& properties)
    : TimeHarmonicMagneticBoundaryCondition(properties)
{
    TimeHarmonicMagneticBoundaryCondition::load(properties);
    // The inputs are restored through pointers to the input type and then converted to the more
    // general type of the members.
    std::shared_ptr<CffScalarVariableInputTrait> conductivity;
    std::shared_ptr<CffScalarVariableInputTrait> permeability;
    Serialization::restore(properties, conductivity, "ElectricConductivity");
    Serialization::restore(properties, permeability, "MagneticPermeability");
    conductivity_ = std::move(conductivity);
    permeability_ = std::move(permeability);
}

// Does no checking of its own: a zero permeability would give an infinite or NaN result, so
// callers must keep it positive. Zero conductivity or zero frequency gives zero, and the wall then
// adds nothing.
double SurfaceImpedanceBoundaryCondition::impedanceFactor(double conductivity, double permeability, double omega)
{
    return -std::sqrt(0.5 * conductivity * omega / permeability);
}

Validation SurfaceImpedanceBoundaryCondition::validate(ValidationContext const& context,
                                                       TimeHarmonicMagneticModel const& model) const
{
    Validation result = TimeHarmonicMagneticConditionTrait::validate(context, model);
    result.append(validateFormulationA("SurfaceImpedanceBoundaryCondition", name_, model.getFormulation()));
    // A missing input ends the check at once, since there is no value to test. Constants are
    // compared here directly; other inputs go to checkInput with the same range, the context and
    // the marker.
    auto check = [&](std::shared_ptr<CffScalarVariableTrait> const& input, char const* what, bool zeroAllowed) {
        if (!input)
        {
            result.addError(std::format("SurfaceImpedanceBoundaryCondition '{}': no {} is given.", name_, what));
            return;
        }
        // A negative quotient sigma/mu has no square root: the factor would be NaN.
        if (auto const* constant = dynamic_cast<CffConstantScalar const*>(input.get()))
        {
            double const value = constant->getValue();
            // The comparison is negated as a whole so that NaN, for which every comparison is
            // false, is reported too. A value of 0 passes as conductivity and fails as
            // permeability.
            if (!(zeroAllowed ? value >= 0.0 : value > 0.0))
                result.addError(std::format("SurfaceImpedanceBoundaryCondition '{}': the {} is {}; it must be {}.",
                                            name_, what, value, zeroAllowed ? "non-negative" : "positive"));
        }
        else
            Validators::checkInput(result, std::format("SurfaceImpedanceBoundaryCondition '{}'", name_), what, input,
                                   zeroAllowed ? Admitted::NonNegative : Admitted::Positive, context, marker_);
    };
    check(conductivity_, "electric conductivity", true);
    check(permeability_, "magnetic permeability", false);
    return result;
}

void SurfaceImpedanceBoundaryCondition::registerWeakForms(WeakFormManagerComplex& manager,
                                                          TimeHarmonicMagneticModel const& model) const
{
    // Both pointers are dereferenced below, so a condition registered without prior validation
    // stops here with a message that names it.
    if (!conductivity_ || !permeability_)
        throw std::runtime_error(std::format(
            "SurfaceImpedanceBoundaryCondition '{}': the electric conductivity and the magnetic permeability must "
            "both be given.",
            name_));
    // Converts the model's frequency to 2 pi f, so 50 Hz becomes about 314.16 rad/s. The factor
    // stores this number, and a later change of the model's frequency does not reach a form
    // already registered.
    double const omega = 6.283185307179586 * model.getFrequency();
    std::shared_ptr<mfem::Coefficient const> factor =
        std::make_shared<CffImpedanceFactor>(omega, conductivity_->getEngine(), permeability_->getEngine());
    using Form = Core::WeakForms::ComplexGeneralBilinearForm<Core::WeakForms::detail::VectorFEMassIntegratorFA>;
    // The same factor is given as real and as imaginary part, which produces the (1 + i) of the
    // impedance. A factor of 2 at a point thus enters as 2 + 2i.
    manager.addBilinearForm(marker_, std::make_shared<Form>(marker_, factor, factor),
                            WeakFormManagerComplex::FormType::Bilinear);
}

void SurfaceImpedanceBoundaryCondition::save(Properties& properties) const
{
    saveNameAndMarker(properties);
    saveInput(properties, "ElectricConductivity", conductivity_);
    saveInput(properties, "MagneticPermeability", permeability_);
}

TangentialMagneticFieldBoundaryCondition::TangentialMagneticFieldBoundaryCondition(
    std::string name, Marker const& marker, std::shared_ptr<CffVectorVariableInputTrait> real,
    std::shared_ptr<CffVectorVariableInputTrait> imag)
    : TimeHarmonicMagneticBoundaryCondition(std::move(name), marker), real_(std::move(real)), imag_(std::move(imag))
{
    Admission admission(Admits, std::format("TangentialMagneticFieldBoundaryCondition '{}'", getName()));
    admitConstant(admission, "tangential_magnetic_field_real", real_);
    admitConstant(admission, "tangential_magnetic_field_imag", imag_);
}

// The inputs and the base's name and marker sit under different keys, so the order of restore and
// load does not matter.
TangentialMagneticFieldBoundaryCondition::TangentialMagneticFieldBoundaryCondition(Properties const& properties)
    : TimeHarmonicMagneticBoundaryCondition(properties)
{
    Serialization::restore(properties, real_, "CffVectorReal");
    Serialization::restore(properties, imag_, "CffVectorImag");
    TangentialMagneticFieldBoundaryCondition::load(properties);
}

Validation TangentialMagneticFieldBoundaryCondition::validate(ValidationContext const& context,
                                                              TimeHarmonicMagneticModel const& model) const
{
    Validation result = TimeHarmonicMagneticConditionTrait::validate(context, model);
    result.append(validateFormulationA("TangentialMagneticFieldBoundaryCondition", name_, model.getFormulation()));
    // A part that is zero must still be given, as a zero vector; leaving it out is an error.
    if (!real_ || !imag_)
        result.addError(std::format("TangentialMagneticFieldBoundaryCondition '{}': the real and the imaginary part "
                                    "of the field must both be given.",
                                    name_));
    return result;
}

void TangentialMagneticFieldBoundaryCondition::registerWeakForms(WeakFormManagerComplex& manager,
                                                                 TimeHarmonicMagneticModel const& model) const
{
    using Negate = vornel::Common::Functors::Negate;
    using VectorPtr = std::shared_ptr<mfem::VectorCoefficient const>;
    using Negated = CffCompositeVector::CffEngine<Negate, VectorPtr>;
    VectorPtr realEngine = real_ ? real_->getEngine() : nullptr;
    VectorPtr imagEngine = imag_ ? imag_->getEngine() : nullptr;
    // The sign is flipped by a wrapper at evaluation, leaving the user's input unchanged: a real
    // part of (3, 0, 0) is passed on as (-3, 0, 0).
    VectorPtr negatedReal = std::make_shared<Negated>(Negate{}, std::move(realEngine));
    VectorPtr negatedImag = std::make_shared<Negated>(Negate{}, std::move(imagEngine));
    using Form = Core::WeakForms::ComplexGeneralLinearForm<mfem::VectorFEBoundaryTangentLFIntegrator>;
    // The form acts on the condition's own marker, while outwardOf receives the marker of the
    // model.
    manager.addLinearForm(marker_, std::make_shared<Form>(marker_, outwardOf(std::move(negatedReal), model.getMarker()),
                                                          outwardOf(std::move(negatedImag), model.getMarker())));
}

void TangentialMagneticFieldBoundaryCondition::save(Properties& properties) const
{
    saveNameAndMarker(properties);
    saveInput(properties, "CffVectorReal", real_);
    saveInput(properties, "CffVectorImag", imag_);
}

TangentialMagneticFluxBoundaryCondition::TangentialMagneticFluxBoundaryCondition(std::string name,
                                                                                 Marker const& marker)
    : TimeHarmonicMagneticBoundaryCondition(std::move(name), marker)
{
}

TangentialMagneticFluxBoundaryCondition::TangentialMagneticFluxBoundaryCondition(Properties const& properties)
    : TimeHarmonicMagneticBoundaryCondition(properties)
{
    TangentialMagneticFluxBoundaryCondition::load(properties);
}

// Writes the zero tangential values into the field and returns the true degrees of freedom on the
// marked boundary. One list serves both parts, as they share the same space.
std::optional<mfem::Array<int>> TangentialMagneticFluxBoundaryCondition::setConstraint(GfVariableComplex& field) const
{
    mfem::Array<int> const& attributes = marker_.getMarker();
    mfem::Array<int> dofs;
    // The -1 selects all components instead of a single one.
    field.getSpace().GetEssentialTrueDofs(attributes, dofs, -1);
    CffConstantVector::CffEngine zero(FixedVector::Null);
    // Taken by reference, so that the projections change the field itself and not a copy.
    auto& values = field.getGridFunction();
    projectBdrCoefficientTangent(values.real(), zero, attributes);
    projectBdrCoefficientTangent(values.imag(), zero, attributes);
    return dofs;
}

void TangentialMagneticFluxBoundaryCondition::save(Properties& properties) const
{
    saveNameAndMarker(properties);
}

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic

// The four concrete conditions are registered here, outside the namespace and by full name. Their
// common base is left out: its constructors are protected, so it cannot be created on its own.
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::NormalMagneticFieldBoundaryCondition)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::SurfaceImpedanceBoundaryCondition)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::TangentialMagneticFieldBoundaryCondition)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::TangentialMagneticFluxBoundaryCondition)
