/*
 * Supplies the Jacobian and the residual of the in-sheet eddy-current term for a time-stepped
 * solve. makePrefactor builds the coefficient c for all three forms, and each form owns its own
 * engine with the same formula. The left-hand form weights curl-curl with c, while the right-hand
 * forms load c B_old and -c B against the curl of the test function. Newton's method needs c and
 * the signs to agree between them, so a change to one form has to be carried to the others. An
 * unsteady runner must be in place before a form is constructed.
 */
#include "Models/Electromagnetics/Modules/Lamination/LaminationFirstOrderHomogenizationForms.hpp"

#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Support/Assert.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"

#include <mfem.hpp>

#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

class CffPrefactor
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        // k / dt with dt the runner's step at each evaluation, so that a step changed mid-run,
        // or cut to end on the total time, is integrated with its own length.
        CffEngine(TimeDomainMagneticModel const& model, std::shared_ptr<mfem::Coefficient const> thickness, double k)
            : conductivity_(model), thickness_(std::move(thickness)), k_(k)
        {
            if (!thickness_) throw std::invalid_argument("CffPrefactor: the lamination thickness engine is null.");
            // The thickness is evaluated from within this engine, so it has to meet the same
            // reentrancy requirement.
            require_reentrant(*thickness_, "CffPrefactor");
        }
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            FixedMatrix sigma;
            const_cast<CffElectricConductivity::CffEngine&>(conductivity_).Eval(sigma, T, ip);
            double const d = const_cast<mfem::Coefficient&>(*thickness_).Eval(T, ip);
            // The step is looked up here and not stored, so the engine stays valid when the step
            // changes.
            double const perStep = k_ / currentTimeStepSize("LaminationFirstOrderHomogenizationForms");
            // The trace does not depend on the axes, so a rotated conductivity tensor needs no
            // turning back; diag(s, s, 0) counts as 2s/3. With d = 0.5 mm, an isotropic sigma of
            // 2e6 S/m, k = 1/12 and dt = 1 ms, c = 2.5e-7 * 2e6 * 83.33, about 41.7.
            return (d * d) * (((sigma(1, 1) + sigma(0, 0)) + sigma(2, 2)) * 0.3333333333333333 * perStep);
        }

      private:
        CffElectricConductivity::CffEngine conductivity_;
        std::shared_ptr<mfem::Coefficient const> thickness_;
        double k_;
    };
};

// sign * c * B, with B the current or the previous step's flux density; c is evaluated first.
template <typename Flux>
void scaledFlux(mfem::Vector& V, mfem::Coefficient const& prefactor, typename Flux::CffEngine const& flux,
                double sign, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    // Both casts are needed because MFEM's Eval is non-const. V first receives the plain flux
    // density and is then scaled in place.
    double const c = const_cast<mfem::Coefficient&>(prefactor).Eval(T, ip);
    const_cast<typename Flux::CffEngine&>(flux).Eval(V, T, ip);
    V *= sign * c;
}

// c B_old
class CffPrefactorRhs1
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        CffEngine(std::shared_ptr<mfem::Coefficient const> prefactor, TimeDomainMagneticModel const& model)
            : VectorEngine<CffEngine>(3), prefactor_(std::move(prefactor)), flux_(model)
        {
        }
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            // When B equals B_old this load and the one of CffPrefactorRhs2 cancel, so a steady
            // field gets no eddy-current contribution.
            scaledFlux<CffMagneticFluxDensityOld>(V, *prefactor_, flux_, 1.0, T, ip);
        }

      private:
        std::shared_ptr<mfem::Coefficient const> prefactor_;
        CffMagneticFluxDensityOld::CffEngine flux_;
    };
};

// -c B
class CffPrefactorRhs2
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        CffEngine(std::shared_ptr<mfem::Coefficient const> prefactor, TimeDomainMagneticModel const& model)
            : VectorEngine<CffEngine>(3), prefactor_(std::move(prefactor)), flux_(model)
        {
        }
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            scaledFlux<CffMagneticFluxDensity>(V, *prefactor_, flux_, -1.0, T, ip);
        }

      private:
        std::shared_ptr<mfem::Coefficient const> prefactor_;
        CffMagneticFluxDensity::CffEngine flux_;
    };
};

} // namespace

std::shared_ptr<mfem::Coefficient const>
LaminationFirstOrderHomogenizationForms::makePrefactor(Parameters const& parameters)
{
    // Checked while the form is being built, because the step size is otherwise first needed
    // during assembly, far from the cause.
    NeedsA<UnsteadyRunner>(Simulation::getInstance().getRunner());
    // The eddy field in a thin sheet grows linearly from its mid-plane, as x dB/dt, and the mean
    // of x^2 over -d/2..d/2 is d^2/12; that is the source of the factor.
    return std::make_shared<CffPrefactor::CffEngine>(parameters.model, parameters.thickness, 1.0 / 12.0);
}

// The MFEM integrator keeps only a pointer to the coefficient. prefactor_ must therefore be
// initialised first, and the form has to stay alive while a released integrator is in use.
LaminationFirstOrderHomogenizationForms::LhsForm::LhsForm(Marker const& marker, Parameters const& parameters)
    : BilinearFormTrait(marker), prefactor_(makePrefactor(parameters)),
      integrator_(std::make_unique<mfem::CurlCurlIntegrator>(const_cast<mfem::Coefficient&>(*prefactor_)))
{
}

// Defined here, where mfem.hpp is included, because unique_ptr needs the complete integrator type
// to delete it.
LaminationFirstOrderHomogenizationForms::LhsForm::~LhsForm() = default;

void LaminationFirstOrderHomogenizationForms::LhsForm::enableNewtonResidualContribution(bool on)
{
    // A residual from this form as well would count the -c B . curl v part twice. Turning the
    // contribution off is accepted and changes nothing.
    if (on)
        throw std::runtime_error("LaminationFirstOrderHomogenizationForms::LhsForm: Newton residual not implemented; "
                                 "the residual is built from RhsForm1 + RhsForm2.");
}

// source_ owns the vector engine, which in turn owns its prefactor; the integrator only refers to
// source_, so the form must outlive its use here too.
LaminationFirstOrderHomogenizationForms::RhsForm1::RhsForm1(Marker const& marker, Parameters const& parameters)
    : LinearFormTrait(marker),
      source_(std::make_shared<CffPrefactorRhs1::CffEngine>(makePrefactor(parameters), parameters.model)),
      integrator_(std::make_unique<mfem::VectorFEDomainLFCurlIntegrator>(
          const_cast<mfem::VectorCoefficient&>(*source_)))
{
}

LaminationFirstOrderHomogenizationForms::RhsForm1::~RhsForm1() = default;

// The negative sign makes this load's derivative with respect to A equal to -c curl u . curl v,
// the negative of LhsForm, as a residual on the right-hand side requires.
LaminationFirstOrderHomogenizationForms::RhsForm2::RhsForm2(Marker const& marker, Parameters const& parameters)
    : LinearFormTrait(marker),
      source_(std::make_shared<CffPrefactorRhs2::CffEngine>(makePrefactor(parameters), parameters.model)),
      integrator_(std::make_unique<mfem::VectorFEDomainLFCurlIntegrator>(
          const_cast<mfem::VectorCoefficient&>(*source_)))
{
}

LaminationFirstOrderHomogenizationForms::RhsForm2::~RhsForm2() = default;

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
