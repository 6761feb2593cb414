/*
 * Builds the terms a laminated stack adds to the time-domain magnetic equations, and the
 * coefficients that describe its energy, field and loss. registerWeakForms is the way into the
 * system: it wraps the homogenised tensors in coefficients and hands them to the form manager. The
 * output getters build small engines that do their work later, when evaluated at an integration
 * point, and LaminationRate supplies both in-sheet engines with sigma, d and dB/dt. The step is
 * read from the running simulation at evaluation, so without an unsteady runner the in-sheet field
 * and loss are zero.
 */
#include "Models/Electromagnetics/Modules/Lamination/TimeDomainMagneticLaminationMaterial.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Support/Assert.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Modules/Lamination/LaminateTensors.hpp"
#include "Models/Electromagnetics/Modules/Lamination/LaminationFirstOrderHomogenizationForms.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"

#include <mfem.hpp>

#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

// The base class keeps only a view of this text, so the text has to outlive the material; a string
// literal does.
constexpr std::string_view kOwner = "TimeDomainMagneticLaminationMaterial";

using ScalarPtr = std::shared_ptr<mfem::Coefficient const>;
using MatrixPtr = std::shared_ptr<mfem::MatrixCoefficient const>;

// MFEM's Eval is not const, while the engines are shared as pointers to const, hence the cast. The
// engine must not be null, as it is dereferenced directly.
double scalarAt(ScalarPtr const& engine, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    return const_cast<mfem::Coefficient&>(*engine).Eval(T, ip);
}

// 1/dt of the installed unsteady runner, read at every evaluation; 0 without one.
double inverseTimeStep()
{
    // Three cases yield 0: no simulation, a runner that is absent or not unsteady, and a step of
    // zero, which would otherwise be divided by. LaminationRate reads 0 as "no rate", so a steady
    // run gets zero contributions instead of a failure. A step of 0.01 s gives 100.
    if (!Simulation::hasInstance()) return 0.0;
    auto runner = std::dynamic_pointer_cast<UnsteadyRunner const>(Simulation::getInstance().getRunner());
    if (!runner) return 0.0;
    double const dt = runner->getTimeStepSize();
    return dt == 0.0 ? 0.0 : 1.0 / dt;
}

// The in-sheet terms evaluate sigma, d, B and B_old, in this order, and share c (B - B_old).
class LaminationRate
{
  public:
    // sigma has to arrive already divided by the stacking factor, as getInSheetConductivity
    // returns it; nothing in this class divides by F.
    LaminationRate(ScalarPtr sigma, ScalarPtr thickness, TimeDomainMagneticModel const& model)
        : sigma_(std::move(sigma)), thickness_(std::move(thickness)), flux_(model), flux_old_(model)
    {
    }
    // False when there is no step to difference over.
    bool evaluate(double& sigma, double& d, FixedVector& rate, mfem::ElementTransformation& T,
                  mfem::IntegrationPoint const& ip) const
    {
        double const c = inverseTimeStep();
        // Leaves sigma, d and rate untouched, so a caller must test the result before using them.
        if (c == 0.0) return false;
        sigma = scalarAt(sigma_, T, ip);
        d = scalarAt(thickness_, T, ip);
        FixedVector old;
        const_cast<CffMagneticFluxDensity::CffEngine&>(flux_).Eval(rate, T, ip);
        const_cast<CffMagneticFluxDensityOld::CffEngine&>(flux_old_).Eval(old, T, ip);
        // rate holds B when the loop starts and is overwritten in place. With B going from 0.1 T
        // to 0.3 T in 0.01 s, c is 100 and the component becomes 20 T/s.
        for (int i = 0; i < 3; ++i) rate(i) = c * (rate(i) - old(i));
        return true;
    }

  private:
    ScalarPtr sigma_;
    ScalarPtr thickness_;
    CffMagneticFluxDensity::CffEngine flux_;
    CffMagneticFluxDensityOld::CffEngine flux_old_;
};

// H_c = sigma d^2/(12 F) dB/dt (sigma here already over F): the field of the eddy currents inside the sheets.
class CffLaminationMagneticFieldAugmentation
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        CffEngine(ScalarPtr sigma, ScalarPtr thickness, TimeDomainMagneticModel const& model)
            : VectorEngine(3), rate_(std::move(sigma), std::move(thickness), model)
        {
        }
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            V.SetSize(3);
            // Zeroed before the rate is asked for, because the early return below leaves V as it
            // is: without a step the field must be zero, not whatever the caller's vector held.
            V = 0.0;
            double sigma = 0.0;
            double d = 0.0;
            FixedVector rate;
            if (!rate_.evaluate(sigma, d, rate, T, ip)) return;
            // For sigma 2e6 S/m and d 5e-4 m, d * (d * sigma) is 0.5 and w is about 0.0417; a rate
            // of 20 T/s then gives about 0.833 A/m.
            double const w = d * (d * sigma) / 12.0;
            for (int i = 0; i < 3; ++i) V(i) = w * rate(i);
        }

      private:
        LaminationRate rate_;
    };
};

// sigma d^2/(12 F) |dB/dt|^2 (sigma here already over F), in W/m^3.
class CffLaminationOhmicHeatingContribution
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        CffEngine(ScalarPtr sigma, ScalarPtr thickness, TimeDomainMagneticModel const& model)
            : rate_(std::move(sigma), std::move(thickness), model)
        {
        }
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double sigma = 0.0;
            double d = 0.0;
            FixedVector v;
            if (!rate_.evaluate(sigma, d, v, T, ip)) return 0.0;
            // Equals the field of CffLaminationMagneticFieldAugmentation dotted with dB/dt, so the
            // two formulas must change together. With sigma 2e6 S/m, d 5e-4 m and 20 T/s along one
            // axis it is 0.5 * 400 / 12, about 16.7 W/m^3.
            return d * (d * sigma) * (v(0) * v(0) + v(1) * v(1) + v(2) * v(2)) / 12.0;
        }

      private:
        LaminationRate rate_;
    };
};

// Mean diagonal reluctivity, the scale of the regularisation.
class CffPermeabilityAverage
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(MatrixPtr nu) : nu_(std::move(nu)) {}
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            FixedMatrix nu;
            const_cast<mfem::MatrixCoefficient&>(*nu_).Eval(nu, T, ip);
            // Off-diagonal entries are ignored. The sum of the diagonal, the trace, does not
            // change when a tensor is rotated. Entries 300, 300 and 600 give 400.
            return (nu(0, 0) + nu(1, 1) + nu(2, 2)) * 0.3333333333333333;
        }

      private:
        MatrixPtr nu_;
    };
};

// 1/2 B . (nu B).
class CffLaminateEnergyDensity
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        CffEngine(MatrixPtr nu, std::shared_ptr<mfem::VectorCoefficient const> flux)
            : nu_(std::move(nu)), flux_(std::move(flux))
        {
        }
        // H = nu B comes from the tensor alone; the field of the in-sheet eddy currents is not
        // part of this energy. The factor 1/2 is that of a linear law, in which nu does not depend
        // on B.
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            FixedMatrix nu;
            FixedVector B;
            FixedVector H;
            const_cast<mfem::MatrixCoefficient&>(*nu_).Eval(nu, T, ip);
            const_cast<mfem::VectorCoefficient&>(*flux_).Eval(B, T, ip);
            nu.Mult(B, H);
            return 0.5 * (B(0) * H(0) + B(1) * H(1) + B(2) * H(2));
        }

      private:
        MatrixPtr nu_;
        std::shared_ptr<mfem::VectorCoefficient const> flux_;
    };
};

} // namespace

// The braced list fills LaminationInputs by position, so its order must follow the member order
// there: permeability, conductivity, direction, factor, thickness. Four of the five share one
// type, and swapping two of those would still compile.
TimeDomainMagneticLaminationMaterial::TimeDomainMagneticLaminationMaterial(
    std::string const& name, Marker const& marker, std::shared_ptr<CffScalarVariableInputTrait> sheetPermeability,
    std::shared_ptr<CffScalarVariableInputTrait> sheetConductivity,
    std::shared_ptr<CffVectorVariableInputTrait> stackingDirection,
    std::shared_ptr<CffScalarVariableInputTrait> stackingFactor,
    std::shared_ptr<CffScalarVariableInputTrait> laminationThickness, bool hasEddyCurrents,
    bool withHomogenizationCorrection)
    : LaminationMaterialBase(kOwner, name, marker,
                             {std::move(sheetPermeability), std::move(sheetConductivity), std::move(stackingDirection),
                              std::move(stackingFactor), std::move(laminationThickness)},
                             hasEddyCurrents, withHomogenizationCorrection)
{
}

// Restores the whole state from the record here, through the base class, which is why load() in
// the header has nothing left to do.
TimeDomainMagneticLaminationMaterial::TimeDomainMagneticLaminationMaterial(Properties const& properties)
    : SerializableObject(properties), LaminationMaterialBase(kOwner, properties)
{
}

void TimeDomainMagneticLaminationMaterial::save(Properties& properties) const
{
    saveClassName(properties);
    saveMaterial(properties);
}

mfem::Array<int> const& TimeDomainMagneticLaminationMaterial::getAttributes() const
{
    return marker_.getAssociatedAttributes();
}

MatrixPtr TimeDomainMagneticLaminationMaterial::getReluctivity(TimeDomainMagneticModel const&) const
{
    // The inputs are fetched in separate statements, which fixes the order in which a missing one
    // is reported: permeability, then factor, then direction. As arguments of a single call their
    // order would be unspecified.
    auto mu = getSheetPermeability();
    auto F = getStackingFactor();
    auto n = getStackingDirection();
    return std::make_shared<CffLaminateMagneticReluctivity::CffEngine>(mu, F, n);
}

MatrixPtr TimeDomainMagneticLaminationMaterial::getConductivity(TimeDomainMagneticModel const&) const
{
    // The plain sheet conductivity goes in, because the tensor engine takes F as its own argument;
    // getInSheetConductivity is already over F. The eddy current switch is not consulted here but
    // where the form is registered.
    auto sigma = getSheetConductivity();
    auto F = getStackingFactor();
    auto n = getStackingDirection();
    return std::make_shared<CffLaminateElectricConductivity::CffEngine>(sigma, F, n);
}

std::shared_ptr<mfem::VectorCoefficient const> TimeDomainMagneticLaminationMaterial::getRemanence() const
{
    // A constant null vector rather than a null pointer, so the result can be evaluated like any
    // other coefficient.
    return std::make_shared<CffConstantVector::CffEngine>(FixedVector::Null);
}

ScalarPtr TimeDomainMagneticLaminationMaterial::getStoredEnergy(TimeDomainMagneticModel const& model) const
{
    return std::make_shared<CffLaminateEnergyDensity::CffEngine>(
        getReluctivity(model), std::make_shared<CffMagneticFluxDensity::CffEngine>(model));
}

ScalarPtr TimeDomainMagneticLaminationMaterial::getRegularization(TimeDomainMagneticModel const& model) const
{
    using Scaled = CffCompositeScalar::CffEngine<vornel::Common::Functors::MultiplyByScalar, ScalarPtr>;
    // The factor is applied at evaluation to the mean of a freshly built reluctivity tensor: a
    // mean of 400 m/H gives 0.004.
    return std::make_shared<Scaled>(vornel::Common::Functors::MultiplyByScalar{1e-05},
                                    std::make_shared<CffPermeabilityAverage::CffEngine>(getReluctivity(model)));
}

std::shared_ptr<mfem::VectorCoefficient const>
TimeDomainMagneticLaminationMaterial::getMagneticFieldContribution(TimeDomainMagneticModel const& model) const
{
    // Null, not a zero field, when either switch is off; a caller has to take null as nothing to
    // add.
    if (!correctionActive()) return nullptr;
    auto sigma = getInSheetConductivity();
    auto d = getLaminationThickness();
    return std::make_shared<CffLaminationMagneticFieldAugmentation::CffEngine>(sigma, d, model);
}

ScalarPtr TimeDomainMagneticLaminationMaterial::getOhmicHeatingContribution(TimeDomainMagneticModel const& model) const
{
    // Same condition as for the field contribution, so the field and its loss are offered together
    // or not at all.
    if (!correctionActive()) return nullptr;
    auto sigma = getInSheetConductivity();
    auto d = getLaminationThickness();
    return std::make_shared<CffLaminationOhmicHeatingContribution::CffEngine>(sigma, d, model);
}

void TimeDomainMagneticLaminationMaterial::registerWeakForms(TimeDomainMagneticModel const& model,
                                                             WeakFormManager& manager, bool magnetostatic) const
{
    using Core::WeakForms::GeneralBilinearForm;
    namespace FA = Core::WeakForms::detail;
    using Flags = WeakFormManager::Flags;

    // Checked before the first addForm, so a refused formulation leaves the manager unchanged.
    if (model.getFormulation() == Formulation::TOmega)
        throw std::runtime_error("TimeDomainMagneticLaminationMaterial: the Magnetic (T-Ω) formulation is not "
                                 "supported; use Formulation.A.");
    // This form and the regularisation are added to static and transient solves alike; the two
    // eddy terms depend on the switches and on magnetostatic.
    manager.addForm<GeneralBilinearForm<FA::CurlCurlIntegratorFA, 2, false>>(
        "TimeDomainMagneticLaminationMaterial::CurlNuCurl", marker_, Flags::NewtonResidual, 0, getReluctivity(model));
    if (!magnetostatic && has_eddy_currents_)
    {
        // The eddy term uses the runner's time step, so the kind of runner is checked before the
        // form is added.
        NeedsA<UnsteadyRunner>(Simulation::getInstance().getRunner());
        // Suppressed in a stranded winding's cells, and with the runner's step of the moment.
        manager.addForm<GeneralBilinearForm<FA::VectorFEMassIntegratorFA, 0, false>>(
            "TimeDomainMagneticLaminationMaterial::EddyCurrent", marker_, Flags::NewtonResidual | Flags::AuxSource, 0,
            MatrixPtr(TimeDomainMagnetic::makeEddyCurrentCoefficient(getConductivity(model), model)));
    }
    // The curl of a gradient is zero, so the curl-curl form alone cannot fix the gradient part of
    // the potential. This small mass term does, also where no eddy term is present.
    manager.addForm<GeneralBilinearForm<FA::VectorFEMassIntegratorFA, 0, false>>(
        "TimeDomainMagneticLaminationMaterial::Regularization", marker_, Flags::NewtonResidual, 0,
        getRegularization(model));
    // Implies the condition of the eddy block above, so the runner has been checked by the time
    // this form is added.
    if (has_eddy_currents_ && !magnetostatic && with_homogenization_correction_)
    {
        LaminationFirstOrderHomogenizationForms::Parameters const parameters{getLaminationThickness(), model};
        manager.addForm<GeneralBilinearForm<FA::CurlCurlIntegratorFA, 2, false>>(
            "TimeDomainMagneticLaminationMaterial::HomogenizationCorrection", marker_,
            Flags::NewtonResidual | Flags::AuxSource, 0,
            LaminationFirstOrderHomogenizationForms::makePrefactor(parameters));
    }
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

// Stands at global scope, hence the fully qualified name.
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticLaminationMaterial)
