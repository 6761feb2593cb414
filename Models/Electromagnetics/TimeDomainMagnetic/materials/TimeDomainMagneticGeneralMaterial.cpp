/*
 * Assembles one material region of the time-domain magnetic model from a permeability, a
 * conductivity and a magnetization method, and registers the weak forms they call for. The
 * constructors replace missing methods by vacuum, insulator and zero remanence, so the other
 * members dereference the three pointers without a check. Registration splits by formulation:
 * T-Omega builds forms for the scalar potential and, in conductors, for a second field, while the
 * other branch builds the curl-curl, remanence, eddy-current and regularization forms. The
 * coefficients read fields and time step when they are evaluated, so the registered forms follow
 * the running solution.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Coefficients/ConstantNumbersTrait.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Common/OmegaRowRule.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

using Core::WeakForms::GeneralBilinearForm;
using Core::WeakForms::GeneralLinearForm;
namespace FA = Core::WeakForms::detail;
using Common::OmegaRowIntegrator;

namespace {

// σ/Δt of the backward-Euler eddy-current term, 0 in the elements whose eddy currents are
// suppressed (a stranded winding carries only its impressed current). The step is read
// from the installed runner at every evaluation, so a runner that changes its step, or one
// installed in place of the runner the forms were registered under, assembles the matching
// term.
template <typename Sigma>
class EddyCurrentCoefficient;

constexpr std::string_view owner = "TimeDomainMagneticGeneralMaterial";

using SuppressionFlag = std::shared_ptr<CffEddyCurrentSuppressionFlag::CffEngine const>;

// Tests the flag at the integration point. The const_cast is needed because MFEM's Eval is not
// const, and the value is cut to an integer before the comparison, so 1.0 counts as suppressed.
bool suppressed(SuppressionFlag const& flag, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    return static_cast<int>(const_cast<CffEddyCurrentSuppressionFlag::CffEngine&>(*flag).Eval(T, ip)) == 1;
}

// Variant for a scalar conductivity. It keeps the mass form scalar instead of widening the
// coefficient to a 3x3 tensor.
template <>
class EddyCurrentCoefficient<mfem::Coefficient> : public ScalarEngine<EddyCurrentCoefficient<mfem::Coefficient>>
{
  public:
    EddyCurrentCoefficient(std::shared_ptr<mfem::Coefficient const> sigma, SuppressionFlag flag)
        : sigma_(std::move(sigma)), flag_(std::move(flag))
    {
        CompositeOperands<int>::check(sigma_);
        CompositeOperands<int>::check(flag_);
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double const sigma = const_cast<mfem::Coefficient&>(*sigma_).Eval(T, ip);
        if (suppressed(flag_, T, ip)) return 0.0;
        // Backward Euler replaces dA/dt by (A - A_old)/dt, which leaves sigma/dt as the mass
        // coefficient: 5e7 S/m with a step of 1e-3 s gives 5e10.
        return sigma / currentTimeStepSize(owner);
    }

  private:
    std::shared_ptr<mfem::Coefficient const> sigma_;
    SuppressionFlag flag_;
};

// Tensor counterpart of the scalar variant, with the same suppression rule and step scaling
// applied to the whole matrix.
template <>
class EddyCurrentCoefficient<mfem::MatrixCoefficient>
    : public MatrixEngine<EddyCurrentCoefficient<mfem::MatrixCoefficient>>
{
  public:
    EddyCurrentCoefficient(std::shared_ptr<mfem::MatrixCoefficient const> sigma, SuppressionFlag flag)
        : MatrixEngine(3, 3), sigma_(std::move(sigma)), flag_(std::move(flag))
    {
        CompositeOperands<int>::check(sigma_);
        CompositeOperands<int>::check(flag_);
    }
    void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // Comes before the suppression test because the zero assignment below fills K's existing
        // entries without giving it a size.
        const_cast<mfem::MatrixCoefficient&>(*sigma_).Eval(K, T, ip);
        if (suppressed(flag_, T, ip))
        {
            K = 0.0;
            return;
        }
        K *= 1.0 / currentTimeStepSize(owner);
    }

  private:
    std::shared_ptr<mfem::MatrixCoefficient const> sigma_;
    SuppressionFlag flag_;
};

// Null both when there is no simulation and when its runner is of another kind; callers read
// either case as having no time stepping.
std::shared_ptr<UnsteadyRunner const> unsteadyRunner()
{
    if (!Simulation::hasInstance()) return nullptr;
    return std::dynamic_pointer_cast<UnsteadyRunner const>(Simulation::getInstance().getRunner());
}

} // namespace

// Gives other code the same sigma/dt with suppression that registerWeakForms() uses for a tensor
// conductivity.
std::shared_ptr<mfem::MatrixCoefficient const>
makeEddyCurrentCoefficient(std::shared_ptr<mfem::MatrixCoefficient const> sigma, TimeDomainMagneticModel const& model)
{
    // Checks only that a runner exists now; the step itself is read later, at each evaluation.
    if (!unsteadyRunner())
        throw std::runtime_error("makeEddyCurrentCoefficient: the eddy-current term needs an UnsteadyRunner.");
    return std::make_shared<EddyCurrentCoefficient<mfem::MatrixCoefficient>>(
        std::move(sigma), std::make_shared<CffEddyCurrentSuppressionFlag::CffEngine const>(model));
}

EddyCurlCoefficient::EddyCurlCoefficient(std::shared_ptr<mfem::MatrixCoefficient const> sigma,
                                         std::optional<double> constant, std::string_view owner)
    : sigma_(std::move(sigma)), owner_(owner)
{
    CompositeOperands<int>::check(sigma_);
    // Written as a negated comparison so that NaN is refused too. A conductivity without a
    // constant value passes here and is handled point by point in evaluate().
    if (constant && !(*constant > 0.0))
        throw std::runtime_error(std::format("TimeDomainMagneticGeneralMaterial '{}': the conductivity {} S/m of a "
                                             "conductive region must be positive.",
                                             owner_, *constant));
}

// Resistive coefficient dt/sigma of the T equation, which is multiplied through by the time step:
// a step of 1e-3 s and 5e7 S/m give 2e-11.
double EddyCurlCoefficient::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    auto runner = unsteadyRunner();
    // Without an unsteady runner the step counts as 0, and the resistive term vanishes with it.
    double const dt = runner ? runner->getTimeStepSize() : 0.0;
    FixedMatrix sigma;
    const_cast<mfem::MatrixCoefficient&>(*sigma_).Eval(sigma, T, ip);
    // Guards the division: zero, negative and NaN values all fail the comparison and fall through
    // to the warning and the 0 below.
    if (sigma(0, 0) > 0.0) return dt / sigma(0, 0);
    // The exchange returns the previous value, so one coefficient object logs a single warning
    // however many points hit this case.
    if (!warned_.exchange(true))
        Logger::log(Verbosity::WARNING,
                    "TimeDomainMagneticGeneralMaterial '{}': the conductivity reaches {} S/m; its resistive term is "
                    "taken as 0 where the conductivity is not positive.",
                    owner_, sigma(0, 0));
    return 0.0;
}

// A null method is a valid argument and means the neutral choice. The defaults also steer
// registration: with the insulating one the region is not conductive even if hasEddyCurrents is
// true.
TimeDomainMagneticGeneralMaterial::TimeDomainMagneticGeneralMaterial(
    std::string name, Marker const& marker, std::shared_ptr<MagneticPermeabilityMethodTrait> permeability,
    std::shared_ptr<ElectricConductivityMethodTrait> conductivity,
    std::shared_ptr<MagnetizationPropertyTrait> magnetization, bool hasEddyCurrents)
    : name_(std::move(name)), marker_(marker), permeability_(std::move(permeability)),
      conductivity_(std::move(conductivity)), magnetization_(std::move(magnetization)),
      has_eddy_currents_(hasEddyCurrents)
{
    if (!permeability_) permeability_ = std::make_shared<MagneticPermeabilityMethodNonMagnetic>();
    if (!conductivity_) conductivity_ = std::make_shared<ElectricConductivityPropertyMethodInsulating>();
    if (!magnetization_) magnetization_ = std::make_shared<MagnetizationPropertyMethodZero>();
    // Comes after the defaults because the checks below are handed the method objects. The
    // permeability is left to its own constructor and to validate().
    Admission admission(Admits, std::format("TimeDomainMagneticGeneralMaterial '{}'", name_));
    admitConstant(admission, "electric_conductivity", conductivity_);
    admitConstant(admission, "remanent_flux_density", magnetization_);
}

TimeDomainMagneticGeneralMaterial::TimeDomainMagneticGeneralMaterial(Properties const& properties)
    : SerializableObject(properties)
{
    Name name;
    properties.load(name, "Name");
    name_ = name.getName();
    properties.load(marker_, "Marker");
    properties.load(has_eddy_currents_, "HasEddyCurrents");
    // The three keys must match those in save(). Restoring goes through the interface pointers,
    // since the concrete method type depends on what was saved.
    Serialization::restore(properties, permeability_, "MagneticPermeabilityProperty");
    Serialization::restore(properties, conductivity_, "ElectricConductivityProperty");
    Serialization::restore(properties, magnetization_, "MagnetizationProperty");
    // Same fallbacks as in the other constructor, so a restored material also holds three non-null
    // methods.
    if (!permeability_) permeability_ = std::make_shared<MagneticPermeabilityMethodNonMagnetic>();
    if (!conductivity_) conductivity_ = std::make_shared<ElectricConductivityPropertyMethodInsulating>();
    if (!magnetization_) magnetization_ = std::make_shared<MagnetizationPropertyMethodZero>();
}

void TimeDomainMagneticGeneralMaterial::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
    properties.save("HasEddyCurrents", has_eddy_currents_);
    properties.save("MagneticPermeabilityProperty", *permeability_);
    properties.save("ElectricConductivityProperty", *conductivity_);
    properties.save("MagnetizationProperty", *magnetization_);
}

// A method may hand out a scalar or a tensor; asTensor() gives callers one matrix interface for
// both.
std::shared_ptr<mfem::MatrixCoefficient const>
TimeDomainMagneticGeneralMaterial::getReluctivity(TimeDomainMagneticModel const& model) const
{
    return vornel::Common::asTensor(permeability_->getMethod(model));
}

std::shared_ptr<mfem::MatrixCoefficient const>
TimeDomainMagneticGeneralMaterial::getConductivity(TimeDomainMagneticModel const& model) const
{
    return vornel::Common::asTensor(conductivity_->getMethod(model));
}

std::shared_ptr<mfem::VectorCoefficient const> TimeDomainMagneticGeneralMaterial::getRemanence() const
{
    return magnetization_->getMethod();
}

// May be empty: a method without a permeability keeps the base's answer, and registerWeakForms()
// turns that into an error for T-Omega.
std::shared_ptr<mfem::MatrixCoefficient const> TimeDomainMagneticGeneralMaterial::getPermeability() const
{
    return permeability_->getPermeability();
}

bool TimeDomainMagneticGeneralMaterial::isFerromagnetic() const
{
    return permeability_->isFerromagnetic();
}

std::shared_ptr<mfem::MatrixCoefficient const>
TimeDomainMagneticGeneralMaterial::getReluctivityNewtonLinearization(TimeDomainMagneticModel const& model) const
{
    return permeability_->getNewtonLinearization(model);
}

std::shared_ptr<mfem::Coefficient const>
TimeDomainMagneticGeneralMaterial::getStoredEnergy(TimeDomainMagneticModel const& model) const
{
    return permeability_->getStoredEnergy(model);
}

// Decided by the type of the conductivity method, not by its value: a constant conductivity of 0
// still counts as conductive. The eddy-current forms and operatorNumbers() both depend on this
// answer.
bool TimeDomainMagneticGeneralMaterial::isConductive() const
{
    return has_eddy_currents_ && dynamic_cast<ElectricConductivityPropertyMethodInsulating const*>(conductivity_.get()) == nullptr;
}

Validation TimeDomainMagneticGeneralMaterial::validate(ValidationContext const&) const
{
    // A relative permeability of zero or below makes the reluctivity infinite or negative,
    // and a negative conductivity turns the eddy-current term into a source of energy.
    Validation result;
    auto const owner = std::format("Material '{}' of the time-domain magnetic model", name_);
    // The linear method is checked by the relative permeability it holds, because getMethod()
    // would only show its inverse. The other methods are judged by their reluctivity.
    if (auto const* linear = dynamic_cast<MagneticPermeabilityMethodLinearIsotropic const*>(permeability_.get()))
        Validators::checkNumber(result, owner, "relative permeability", linear->getRelativePermeability(),
                                rangeOf(Admits, "magnetic_permeability"));
    else
        Validators::checkInput(result, owner, "reluctivity", permeability_, Admitted::Positive);
    Validators::checkInput(result, owner, "electric conductivity", conductivity_,
                           rangeOf(Admits, "electric_conductivity"));
    Validators::checkInput(result, owner, "magnetization", magnetization_, rangeOf(Admits, "remanent_flux_density"));
    return result;
}

mfem::Array<int> const& TimeDomainMagneticGeneralMaterial::getAttributes() const
{
    return marker_.getAssociatedAttributes();
}

std::optional<double> TimeDomainMagneticGeneralMaterial::getConstantConductivity() const
{
    return conductivity_->getConstantConductivity();
}

std::optional<double> TimeDomainMagneticGeneralMaterial::getConstantReluctivity() const
{
    return permeability_->getConstantReluctivity();
}

namespace {

// The numbers of a method that is one constant: those it holds, or else the one number it
// reports; none for a method that follows the field, the time or a temperature.
template <typename Method>
std::optional<std::vector<double>> constantNumbers(Method const& method, std::optional<double> reported)
{
    // Comes first: a varying method must yield nothing, even if it could report some number.
    if (!method.isConstant()) return std::nullopt;
    // Held numbers take precedence because a method may hold several, such as tensor entries,
    // which one reported number could not carry.
    if (auto const* constant = dynamic_cast<ConstantNumbersTrait const*>(&method)) return constant->heldNumbers();
    if (reported) return std::vector<double>{*reported};
    return std::nullopt;
}

} // namespace

// Describes the material's operator as a flat list: the permeability's numbers, the eddy-current
// switch, then the conductivity's numbers. Empty as soon as a part that matters varies. The
// remanence is left out because it enters linear forms only. A linear material of relative
// permeability 1000 with the insulating conductivity and eddy currents switched on yields about
// {795.8, 1}.
std::optional<std::vector<double>> TimeDomainMagneticGeneralMaterial::operatorNumbers() const
{
    auto numbers = constantNumbers(*permeability_, permeability_->getConstantReluctivity());
    if (!numbers) return std::nullopt;
    // Recorded before the early return, so that insulating regions with the switch on and off
    // still give different lists.
    numbers->push_back(has_eddy_currents_ ? 1.0 : 0.0);
    // An insulator's conductivity enters no form.
    if (!isConductive()) return numbers;
    auto const sigma = constantNumbers(*conductivity_, conductivity_->getConstantConductivity());
    // A conductivity that varies makes the whole list empty, because a partial one would pass the
    // operator off as constant.
    if (!sigma) return std::nullopt;
    numbers->insert(numbers->end(), sigma->begin(), sigma->end());
    return numbers;
}

// Derives a scalar from the reluctivity tensor, so the added mass term follows the material's own
// reluctivity, including its dependence on the field.
std::shared_ptr<mfem::Coefficient const>
TimeDomainMagneticGeneralMaterial::getRegularization(TimeDomainMagneticModel const& model) const
{
    using Average = vornel::Common::Functors::ScalarDiagonalAverage;
    using Tensor = std::shared_ptr<mfem::MatrixCoefficient const>;
    return std::make_shared<CffCompositeScalar::CffEngine<Average, Tensor>>(Average{1e-5}, getReluctivity(model));
}

// The T-Omega branch returns before the curl-curl part, so a material registers the forms of one
// formulation only. The magnetostatic argument matters only to the second branch, where it drops
// the eddy-current form.
void TimeDomainMagneticGeneralMaterial::registerWeakForms(TimeDomainMagneticModel const& model,
                                                          WeakFormManager& manager, bool magnetostatic) const
{
    using Flags = WeakFormManager::Flags;
    auto const formName = [&](std::string_view form) {
        return std::format("TimeDomainMagneticGeneralMaterial({})::{}", name_, form);
    };
    // A test of the type: any method other than the zero one gets remanence forms, whatever its
    // values are.
    bool const hasRemanence = dynamic_cast<MagnetizationPropertyMethodZero const*>(magnetization_.get()) == nullptr;

    if (model.getFormulation() == Formulation::TOmega)
    {
        auto mu = permeability_->getPermeability();
        if (!mu)
            throw std::runtime_error("TimeDomainMagneticGeneralMaterial::registerWeakForms: the permeability method does "
                                     "not implement getPermeability(); the Magnetic (T-Ω) formulation requires it.");
        int const order = permeability_->coefficientOrder();
        // A tangent marks a nonlinear law. It already contains mu_s I, so GradMuGrad must not be
        // added beside it or the secant part would count twice.
        if (auto tangent = permeability_->getPermeabilityNewtonTangent())
        {
            manager.addForm<GeneralBilinearForm<OmegaRowIntegrator<FA::DiffusionIntegratorFA>, 2>>(formName("GradNewtonTangentGrad"),
                                                                              marker_, Flags{}, order, tangent);
            // Balances the extra part of the tangent. The solve is for Omega itself and not for an
            // increment, so (dB/dH - mu_s I) grad Omega of the iterate has to appear on the right
            // as well; at convergence the two cancel and the secant law remains.
            manager.addForm<GeneralLinearForm<OmegaRowIntegrator<mfem::DomainLFGradIntegrator>, 2>>(
                formName("NewtonRhsCorrection"), marker_, 1, permeability_->getPermeabilityNewtonRhsCorrection());
        }
        else
        {
            manager.addForm<GeneralBilinearForm<OmegaRowIntegrator<FA::DiffusionIntegratorFA>, 2>>(formName("GradMuGrad"), marker_,
                                                                              Flags{}, order, mu);
        }
        if (auto remanence = hasRemanence ? getRemanence() : nullptr)
            manager.addForm<GeneralLinearForm<OmegaRowIntegrator<mfem::DomainLFGradIntegrator>, 2>>(formName("RemanenceGrad"), marker_, 1,
                                                                               remanence);
        // The second field carries T. With the scalar potential alone, or in a region that is not
        // conductive, the material is finished here; the test also protects the access to field 1
        // below.
        if (manager.numberOfFields() < 2 || !isConductive()) return;
        // One backward-Euler step for T, times dt: the model couples it to grad Omega with its
        // own sign.
        auto& eddy = manager.field(1);
        // Passing the reported constant lets the coefficient refuse a non-positive conductivity
        // now, at registration, instead of during assembly.
        std::shared_ptr<mfem::Coefficient const> resistive = std::make_shared<EddyCurlCoefficient>(
            getConductivity(model), conductivity_->getConstantConductivity(), name_);
        eddy.addForm<GeneralBilinearForm<FA::CurlCurlIntegratorFA, 2>>(formName("EddyCurlCurl"), marker_, resistive);
        // Uses the permeability tensor from getPermeability(), for a curve the secant one, even
        // where the scalar potential's form uses the tangent. The history source and the coupling
        // take the same mu, which keeps the terms of the step consistent.
        eddy.addForm<GeneralBilinearForm<FA::VectorFEMassIntegratorFA, 0>>(formName("EddyMass"), marker_, mu);
        if (model.addsRegularization())
        {
            using Average = vornel::Common::Functors::ScalarDiagonalAverage;
            // Built like getRegularization(), but from mu, because the mass term of this equation
            // is weighted by the permeability and not by the reluctivity.
            std::shared_ptr<mfem::Coefficient const> gauge =
                std::make_shared<CffCompositeScalar::CffEngine<Average, std::shared_ptr<mfem::MatrixCoefficient const>>>(
                    Average{1e-5}, mu);
            eddy.addForm<GeneralBilinearForm<FA::VectorFEMassIntegratorFA, 0>>(formName("EddyRegularization"), marker_,
                                                                              gauge);
        }
        // The known part of the backward-Euler step, mu times the field of the previous step. No
        // 1/dt appears because the equation has been multiplied by dt, which is also why the
        // resistive term carries dt.
        std::shared_ptr<mfem::VectorCoefficient const> history =
            std::make_shared<CffGenericCompositeMatrix<MultiplyAssignMatrix>::CffEngine>(
                mu, std::make_shared<CffMagneticFieldOld::CffEngine>(model));
        eddy.addForm<GeneralLinearForm<FA::VectorFEDomainLFIntegratorFA, 0>>(formName("EddyHistorySource"), marker_,
                                                                           history);
        // Couples field 1, the eddy-current field, with field 0, the scalar potential, over this
        // region.
        manager.addCouplingForm<GeneralBilinearForm<OmegaRowIntegrator<mfem::MixedVectorGradientIntegrator>, 0, false>>(
            formName("EddyCoupling"), 1, 0, marker_, mu);
        return;
    }

    // For a nonlinear curve this is the secant reluctivity, and nu_s times B is exactly H, so the
    // form gives the true residual. The missing part of the Jacobian comes from the permeability's
    // own registerWeakForms() further down.
    manager.addForm<GeneralBilinearForm<FA::CurlCurlIntegratorFA, 2>>(formName("CurlNuCurl"), marker_,
                                                                      Flags::NewtonResidual,
                                                                      permeability_->coefficientOrder(),
                                                                      permeability_->getMethod(model));
    if (hasRemanence)
    {
        // The larger order wins: a B-H curve of order 1 beside a constant remanence of order 0
        // registers the source with order 1.
        int const order = std::max(permeability_->coefficientOrder(), magnetization_->coefficientOrder());
        manager.addForm<GeneralLinearForm<FA::VectorFEDomainLFCurlIntegratorFA, 2>>(
            formName("RemanenceSource"), marker_, order,
            std::shared_ptr<mfem::VectorCoefficient const>(std::make_shared<CffRemanentMagnetization::CffEngine>(model)));
    }
    // Adds something only for methods that override it, such as the B-H curve with its Newton
    // term; the linear methods keep the base's empty version.
    permeability_->registerWeakForms(manager, marker_);
    // All three conditions are needed: sigma/dt has no meaning without a time step, a
    // magnetostatic registration leaves out the time derivative, and an insulator has no term to
    // add.
    if (unsteadyRunner() && !magnetostatic && isConductive())
    {
        auto const flag = std::make_shared<CffEddyCurrentSuppressionFlag::CffEngine const>(model);
        auto sigma = conductivity_->getMethod(model);
        auto const flags = Flags::NewtonResidual | Flags::AuxSource;
        int const order = conductivity_->coefficientOrder();
        // Alternative 0 is the scalar engine and alternative 1 the matrix engine. Each gets the
        // matching coefficient type, while form name, flags and order stay the same.
        if (auto const* scalar = std::get_if<0>(&sigma))
            manager.addForm<GeneralBilinearForm<FA::VectorFEMassIntegratorFA, 0>>(
                formName("EddyCurrent"), marker_, flags, order,
                std::shared_ptr<mfem::Coefficient const>(
                    std::make_shared<EddyCurrentCoefficient<mfem::Coefficient>>(*scalar, flag)));
        else
            manager.addForm<GeneralBilinearForm<FA::VectorFEMassIntegratorFA, 0>>(
                formName("EddyCurrent"), marker_, flags, order,
                std::shared_ptr<mfem::MatrixCoefficient const>(
                    std::make_shared<EddyCurrentCoefficient<mfem::MatrixCoefficient>>(std::get<1>(sigma), flag)));
    }
    // The curl of a gradient is zero, so the curl-curl form alone leaves gradient fields
    // undetermined; a small mass term removes that freedom where the model asks for it.
    if (model.addsRegularization())
        manager.addForm<GeneralBilinearForm<FA::VectorFEMassIntegratorFA, 0>>(
            formName("Regularization"), marker_, Flags::NewtonResidual, permeability_->coefficientOrder(),
            getRegularization(model));
}

// Bridges two overloads that take model and manager in opposite order, and lets the model decide
// whether its magnetostatic set of forms is wanted.
void TimeDomainMagneticMaterialTrait::registerWeakForms(WeakFormManager& manager,
                                                        TimeDomainMagneticModel const& model) const
{
    registerWeakForms(model, manager, model.registersMagnetostaticForms());
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticGeneralMaterial)
