/*
 * Builds two coil matrices by the same scheme: drive one coil with a unit current density, solve
 * for the vector potential A, then integrate A . Ju over each coil to fill one row. The inductance
 * path assembles a static system of its own from the materials' forms and solves it in real
 * numbers. The impedance path copies the time-harmonic model's complex forms and turns the two
 * halves of the phasor into resistance and reactance. In both, the unknown and the form manager
 * are shared by the coils of the loop, so the solution and the right-hand side are cleared before
 * the next coil is excited. The small engines at the top supply the integrands, and the template
 * helpers choose which half of the phasor they read.
 */
#include "Models/Electromagnetics/ExcitationCoil/reports/CoilMatrixReports.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/ComplexMatrix.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Core/Types/Value.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/ExcitationCoil/reports/CoilIntegration.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticForms.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Numerics/Solvers/ConvergencePolicy.hpp"
#include "Numerics/Solvers/SolverAms.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::ExcitationCoil {

using TimeDomainMagnetic::TimeDomainMagneticModel;
using TimeHarmonicMagnetic::TimeHarmonicMagneticModel;

namespace {

// The solution of a unit current in one coil.
class GfMagneticVectorPotentialUnitCurrent : public GfVariableComplex
{
  public:
    using GfVariableComplex::GfVariableComplex;
};


// Incomplete types used only as template arguments, so that each of the three integrands gets its
// own instantiation of integrateOverMarker.
struct InductanceSite;
struct ImpedanceRealSite;
struct ImpedanceImagSite;

// The vector potential of one unit-current solution, real or one part of a phasor.
class UnitSolutionPotential : public FastVectorGridFunctionCoefficient, public CoefficientOrderTrait
{
  public:
    // The base receives the address of A, so the grid function has to outlive this engine. The
    // order is read once here and does not follow a later change of the space.
    explicit UnitSolutionPotential(mfem::ParGridFunction const& A)
        : FastVectorGridFunctionCoefficient(&A), order_(A.ParFESpace()->GetMaxElementOrder())
    {
    }
    int coefficientOrder() const override { return order_; }

  private:
    int order_;
};

struct CffMagneticVectorPotentialInductance
{
    // Takes a real grid function through the inherited constructor, whereas the two variants below
    // take a phasor and pick one half of it.
    class CffEngine : public UnitSolutionPotential
    {
        using UnitSolutionPotential::UnitSolutionPotential;
    };
};

// Serves as the Part argument of CffCoilInducedVoltage: the engine's constructor accepts the whole
// phasor and selects the half, so the integrand needs no branch on it.
struct CffMagneticVectorPotentialInductanceReal
{
    class CffEngine : public UnitSolutionPotential
    {
      public:
        explicit CffEngine(mfem::ParComplexGridFunction const& A) : UnitSolutionPotential(A.real()) {}
    };
};

struct CffMagneticVectorPotentialInductanceImag
{
    class CffEngine : public UnitSolutionPotential
    {
      public:
        explicit CffEngine(mfem::ParComplexGridFunction const& A) : UnitSolutionPotential(A.imag()) {}
    };
};

// Degree of a product of two polynomial factors. A negative order means unknown and carries
// through: (2, 1) gives 3, while (-1, 2) gives -1 and not 1.
int orderOfBoth(int first, int second) { return first < 0 || second < 0 ? -1 : first + second; }

// omega A . Ju of one part of a phasor solution.
template <typename Part>
struct CffCoilInducedVoltage
{
    // Part must offer a CffEngine that can be built from a complex grid function. The result
    // carries no sign; the caller adds the minus that the real part of the impedance needs.
    class CffEngine : public ScalarEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        CffEngine(mfem::ParComplexGridFunction const& A, ExcitationCoilModel const& model, CoilSpecification const& coil,
                  double omega)
            : potential_(A), unit_(model, &coil), omega_(omega)
        {
        }
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            FixedVector a, J;
            potential_.Eval(a, T, ip);
            unit_.evaluate(J, T, ip);
            return omega_ * (a * J);
        }
        // Omega is constant in space and so adds nothing to the order.
        int coefficientOrder() const override
        {
            return orderOfBoth(potential_.coefficientOrder(), unit_.coefficientOrder());
        }

      private:
        // Mutable because evaluate is const while the coefficient's Eval is not.
        mutable typename Part::CffEngine potential_;
        CffCoilUnitCurrentDensity::CffEngine unit_;
        double omega_;
    };
};

// A . Ju of the inductance's unit-current solution; its order is the caller's.
class InductanceLinkage : public ScalarEngine<InductanceLinkage>
{
  public:
    // Here coil is the coil in which the flux is measured, which need not be the one whose current
    // produced A.
    InductanceLinkage(mfem::ParGridFunction const& A, ExcitationCoilModel const& model, CoilSpecification const& coil)
        : potential_(A), unit_(model, &coil)
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        FixedVector a, J;
        potential_.Eval(a, T, ip);
        unit_.evaluate(J, T, ip);
        return a * J;
    }

  private:
    mutable CffMagneticVectorPotentialInductance::CffEngine potential_;
    CffCoilUnitCurrentDensity::CffEngine unit_;
};

// Integrates over the marker of the measured coil only. The integration order is worked out here
// and handed over explicitly, because InductanceLinkage itself reports none.
double inductanceLinkage(mfem::ParGridFunction const& A, ExcitationCoilModel const& model, CoilSpecification const& coil)
{
    Marker const& marker = coil.getMarker();
    auto& mesh = *A.ParFESpace()->GetParMesh();
    return globalIntegral("MagneticInductanceReport", [&] {
        // Both engines are temporaries built just to read their orders; the integrand is made
        // separately by the factory below. With A of order 2 and a density of order 0 the integral
        // is asked for order 2.
        int const order = orderOfBoth(CffMagneticVectorPotentialInductance::CffEngine(A).coefficientOrder(),
                                      CffCoilUnitCurrentDensity::CffEngine(model).coefficientOrder());
        // An unknown order stops the report, since a negative number must not reach the quadrature
        // as if it were a real order.
        if (order < 0)
            throw std::runtime_error("Inductance flux-linkage coefficient does not report a polynomial order.");
        return integrateOverMarker<InductanceSite>(
            mesh, marker, [&] { return std::make_unique<InductanceLinkage>(A, model, coil); }, order);
    });
}

// Site and Part are chosen together by the caller, one pair for each half of the phasor. No order
// is passed on here, unlike in inductanceLinkage; the engine can report its own.
template <typename Site, typename Part>
double inducedVoltage(mfem::ParComplexGridFunction const& A, ExcitationCoilModel const& model,
                      CoilSpecification const& coil, double omega)
{
    Marker const& marker = coil.getMarker();
    auto& mesh = *A.real().ParFESpace()->GetParMesh();
    return globalIntegral("MagneticImpedanceReport", [&] {
        return integrateOverMarker<Site>(mesh, marker, [&] {
            return std::make_unique<typename CffCoilInducedVoltage<Part>::CffEngine>(A, model, coil, omega);
        });
    });
}

void requireInitialized(bool initialized, std::string_view report, std::string const& name)
{
    if (!initialized)
        throw std::runtime_error(std::format(
            "{} '{}': the magnetic model and the coil model must be initialised before it is evaluated.", report,
            name));
}

} // namespace

// The name is the only stored state. The matrix is computed anew by every evaluate, and the
// iteration count starts at zero after loading.
MagneticInductanceReport::MagneticInductanceReport(Properties const& properties) : SerializableObject(properties)
{
    properties.load(name_, "Name");
}

void MagneticInductanceReport::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
}

// Takes one solve per coil and n integrals per solve: three coils need 3 solves and 9 integrals.
Value MagneticInductanceReport::evaluate() const
{
    auto const& models = *Simulation::getInstance().getModelManager();
    models.requireInitializationSucceeded(std::format("MagneticInductanceReport '{}'", name_));
    auto magnetic = models.has<TimeDomainMagneticModel>(true);
    auto coilModel = models.has<ExcitationCoilModel>(true);
    // The forms, conditions and coil fields exist only after the initialisation.
    requireInitialized(magnetic->isInitialized() && coilModel->isInitialized(), "MagneticInductanceReport", name_);
    auto const& coils = coilModel->getCoilSpecifications();
    int const n = static_cast<int>(coils.size());
    mfem::DenseMatrix L(n);
    L = 0.0;
    // Reset so that the maximum below covers this evaluation alone; with no coils it stays 0 and
    // the matrix is empty.
    last_iterations_ = 0;

    // The flux of one ampere at rest: the materials' magnetostatic forms on the model's space.
    // The model's own system holds, in a transient run, the eddy currents' sigma/dt of the
    // step taken, and its solution would be the flux after one step of that length from rest.
    // A form manager of its own leaves the model's assembly as it was.
    WeakFormManager statics(magnetic->getFeSpace(), AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite,
                            false);
    auto& field = statics.field(0);
    field.setSkipZeros(false);
    // Registered once, ahead of the loop, because the materials' side of the system is the same
    // whichever coil is excited.
    for (auto const& material : magnetic->getMaterials()) material->registerWeakForms(*magnetic, statics, true);
    // Without a mass term the curl-curl system is singular unless the model regularises it.
    bool const singular = !magnetic->addsRegularization();
    GfVariable x(magnetic->getFeSpace());
    mfem::Vector row(n);
    for (int i = 0; i < n; ++i)
    {
        auto const& excited = *coils[static_cast<std::size_t>(i)];
        // x is reused for all coils. Clearing it keeps the previous coil's solution out of this
        // solve, and it must come before the conditions are applied, or it would wipe any values
        // they put there.
        x.getGridFunction() = 0.0;
        // Without this the load of the earlier coils would stay in the system, and row 1 would
        // hold the flux of coils 0 and 1 together.
        field.resetFormsRhs();
        std::shared_ptr<mfem::VectorCoefficient const> unit =
            std::make_shared<CffCoilUnitCurrentDensity::CffEngine>(*coilModel, &excited);
        statics.addForm<Core::WeakForms::GeneralLinearForm<Core::WeakForms::detail::VectorFEDomainLFIntegratorFA, 0>>(
            "MagneticInductanceReport::CoilUnitCurrent", excited.getMarker(), unit);
        auto const essential = handle_constraints(magnetic->getConditions(), x, *magnetic);
        field.update();
        field.assembleAndFinalize();
        int iterations = 0;
        // The solver is told whether the system is singular and writes its iteration count through
        // the pointer.
        bool const converged = SolverAms::solve(statics, x, essential, {1e-12, 250, singular, &iterations, true});
        // Keeps the worst coil: counts of 40, 55 and 48 leave 55.
        last_iterations_ = std::max(last_iterations_, iterations);
        // A row from a solve that stopped short is still the best the report has; it says so.
        Numerics::handleConvergencePolicy(converged, SolverNonConvergencePolicy::Print, "MagneticInductanceReport");
        // One solution serves the whole row, since only the coil it is integrated against changes.
        // For two coils, i = 0 yields L(0, 0) and L(0, 1).
        for (int j = 0; j < n; ++j)
            row(j) =
                inductanceLinkage(x.getGridFunction(), *coilModel, *coils[static_cast<std::size_t>(j)]);
        // SetRow copies the values, so the same vector can be refilled for the next coil.
        L.SetRow(i, row);
    }
    return Value(std::move(L));
}

MagneticImpedanceReport::MagneticImpedanceReport(Properties const& properties) : SerializableObject(properties)
{
    properties.load(name_, "Name");
}

void MagneticImpedanceReport::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
}

// The formulation and the coil types are checked before the forms are copied, so an unsupported
// set-up fails before any solve.
Value MagneticImpedanceReport::evaluate() const
{
    auto const& models = *Simulation::getInstance().getModelManager();
    models.requireInitializationSucceeded(std::format("MagneticImpedanceReport '{}'", name_));
    auto magnetic = models.has<TimeHarmonicMagneticModel>(true);
    auto coilModel = models.has<ExcitationCoilModel>(true);
    // Only the vector-potential formulation has the complex A system the report copies.
    if (magnetic->getFormulation() != Common::Formulation::A)
        throw std::runtime_error(std::format(
            "MagneticImpedanceReport '{}': the time-harmonic magnetic model must use the vector-potential formulation.",
            name_));
    magnetic->getFeSpace();
    auto const& coils = coilModel->getCoilSpecifications();
    // A unit current density in a solid conductor is no terminal current: the conductor's
    // own resistance is missing, and its eddy currents cancel what the density imposes.
    for (auto const& coil : coils)
        if (dynamic_cast<CoilTypeSolid const*>(&coil->getType()))
            throw std::runtime_error(std::format(
                "MagneticImpedanceReport '{}': coil '{}' is solid, whose impedance this report does not give (it "
                "injects a unit current density, which leaves out the conductor's own resistance and eddy "
                "currents); divide its ExcitationCoilVoltageReport by its ExcitationCoilCurrentReport instead.",
                name_, coil->getName()));
    int const n = static_cast<int>(coils.size());
    mfem::DenseMatrix R(n), X(n);
    R = 0.0;
    X = 0.0;

    // The materials' forms come with the copy, so none are registered here; the loop replaces only
    // the right-hand side.
    WeakFormManagerComplex copy(magnetic->getWeakFormManager());
    auto& space = const_cast<FeSpaceHCurl&>(magnetic->getFeSpace());
    GfMagneticVectorPotentialUnitCurrent x(space);
    // Two pi times the frequency: 50 Hz gives about 314.16 rad/s.
    double const omega = 6.283185307179586 * magnetic->getFrequency();
    // The imaginary part of the source. The unit current is thus purely real and sets the phase
    // reference for the whole row; one zero coefficient serves all coils.
    std::shared_ptr<mfem::VectorCoefficient const> const zero =
        std::make_shared<CffConstantVector::CffEngine>(FixedVector::Null);
    mfem::Vector real(n), imag(n);
    for (int i = 0; i < n; ++i)
    {
        auto const& excited = *coils[static_cast<std::size_t>(i)];
        x.getGridFunction().real() = 0.0;
        x.getGridFunction().imag() = 0.0;
        // Clears the sources that came with the copy as well as the previous coil's, leaving the
        // unit current added below as the source.
        copy.resetFormsRhs();
        std::shared_ptr<mfem::VectorCoefficient const> unit =
            std::make_shared<CffCoilUnitCurrentDensity::CffEngine>(*coilModel, &excited);
        using SourceForm = TimeHarmonicMagnetic::ComplexElectricCurrentDensitySourceForm;
        copy.addLinearForm(excited.getMarker(), std::make_shared<SourceForm>(excited.getMarker(), unit, zero));
        // Has to follow the new source form, so that the assembled right-hand side contains it.
        copy.update();
        copy.assemble();
        auto const essential = handle_constraints(magnetic->getConditions(), x);
        // The direct path: the flag is always true there.
        SolverAmgGMRES::solve(copy, x, essential, {1e-13, 50, true, false, false});
        auto const& A = x.getGridFunction();
        for (int j = 0; j < n; ++j)
        {
            // For example, with omega = 314 and integrals of A . Ju of 0.002 (real) and -0.0001
            // (imaginary), the entry becomes 0.0314 + j 0.628 ohm.
            auto const& linked = *coils[static_cast<std::size_t>(j)];
            // j omega A . Ju: -omega A_im . Ju is the real part, +omega A_re . Ju the imaginary.
            real(j) = -inducedVoltage<ImpedanceRealSite, CffMagneticVectorPotentialInductanceImag>(A, *coilModel,
                                                                                                    linked, omega);
            imag(j) = inducedVoltage<ImpedanceImagSite, CffMagneticVectorPotentialInductanceReal>(A, *coilModel, linked,
                                                                                                   omega);
        }
        // Only the excited coil's own entry gets the series resistance, as that resistance links
        // no flux with other coils. It must be added before SetRow copies the row into R.
        real(i) += excited.getExcitation().getResistance();
        R.SetRow(i, real);
        X.SetRow(i, imag);
    }
    copy.resetFormsRhs();
    // R and X are the real and imaginary parts of the same impedance matrix, with rows and columns
    // in the order of the coil list.
    return Value(ComplexMatrix(R, X));
}

} // namespace vornel::Electromagnetics::ExcitationCoil

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::MagneticInductanceReport)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::MagneticImpedanceReport)
