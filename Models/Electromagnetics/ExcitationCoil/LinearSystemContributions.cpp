#include "Models/Electromagnetics/ExcitationCoil/LinearSystemContributions.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilSpecification.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <format>
#include <mutex>
#include <numbers>
#include <stdexcept>

namespace vornel::Electromagnetics::ExcitationCoil::LinearSystemContributions {

using TimeDomainMagnetic::TimeDomainMagneticModel;
using TimeHarmonicMagnetic::TimeHarmonicMagneticModel;

namespace {

// The circuit block of a time-domain coil is 1 x 1: its own inverse is the exact block
// preconditioner.
class IdentityPreconditioner : public mfem::IterativeSolver
{
  public:
    explicit IdentityPreconditioner(int size)
    {
        height = size;
        width = size;
    }
    void SetOperator(mfem::Operator const&) override {}
    void Mult(mfem::Vector const& x, mfem::Vector& y) const override { y = x; }
};

// What the block operator points to; it lives as long as the block system keeps the record.
struct Contribution : BlockSubMatrix
{
    mfem::DenseMatrix circuit;
    mfem::SparseMatrix coupling;
    mfem::SparseMatrix coupling_imag;
};

double constexpr twoPi = 2.0 * std::numbers::pi;

// Per-process sums over the coil's local cells of `kernel` at every quadrature point, in at
// most 1024 chunks added in a fixed order. A fault on any process reaches every process
// before the caller's reductions.
void requireVolumeMarker(Marker const& marker)
{
    if (marker.getWhere() != Where::Volume)
        throw ApplicationException("coil_cell_sums: Marker must be defined on volume elements.");
}

template <std::size_t Count, typename Build, typename Kernel>
std::array<double, Count> coil_cell_sums(mfem::ParFiniteElementSpace& space, Marker const& marker, std::mutex& lock,
                                         Build&& build, Kernel&& kernel)
{
    requireVolumeMarker(marker);
    std::array<double, Count> total{};
    std::exception_ptr pending;
    try
    {
        mfem::ParMesh& mesh = *space.GetParMesh();
        int const elements = mesh.GetNE();
        if (elements > 0)
        {
            int const chunks = std::min(elements, 1024);
            std::vector<std::array<double, Count>> sums(static_cast<std::size_t>(chunks), std::array<double, Count>{});
            // Engines read shared model data while they are built; the evaluation needs no lock.
            auto engines = [&] {
                std::lock_guard guard(lock);
                return build();
            }();
            mfem::IsoparametricTransformation T;
            std::array<double, Count> values{};
            for (int c = 0; c < chunks && !pending; ++c)
            {
                int const first = static_cast<int>(static_cast<long long>(c) * elements / chunks);
                int const last = static_cast<int>(static_cast<long long>(c + 1) * elements / chunks);
                auto& sum = sums[static_cast<std::size_t>(c)];
                try
                {
                    for (int e = first; e < last; ++e)
                    {
                        if (!marker.contains(mesh.GetAttribute(e))) continue;
                        mesh.GetElementTransformation(e, &T);
                        int const p = space.GetFE(e)->GetOrder();
                        auto const& rule = mfem::IntRules.Get(mesh.GetElementBaseGeometry(e), p + 2 * p);
                        for (int k = 0; k < rule.GetNPoints(); ++k)
                        {
                            auto const& ip = rule.IntPoint(k);
                            T.SetIntPoint(&ip);
                            kernel(*engines, T, ip, values);
                            double const w = ip.weight * T.Weight();
                            for (std::size_t s = 0; s < Count; ++s) sum[s] += w * values[s];
                        }
                    }
                }
                catch (...)
                {
                    pending = std::current_exception();
                }
            }
            for (auto const& sum : sums)
                for (std::size_t s = 0; s < Count; ++s) total[s] += sum[s];
        }
    }
    catch (...)
    {
        pending = std::current_exception();
    }
    Parallel::agreeOnFailure(pending, "coil_cell_sums failed on another process.");
    return total;
}

// b_i = scale * (J, N_i) over the marker's cells, on the true dofs. Collective.
mfem::Vector couplingVector(mfem::ParFiniteElementSpace& space, mfem::VectorCoefficient const& J, Marker const& marker,
                            double scale)
{
    // Boundary attributes taken as cell attributes would integrate over the wrong cells.
    requireVolumeMarker(marker);
    mfem::ParLinearForm form(&space);
    mfem::Array<int> attributes(marker.getMarker());
    form.AddDomainIntegrator(new mfem::VectorFEDomainLFIntegrator(const_cast<mfem::VectorCoefficient&>(J)), attributes);
    Parallel::agreeOnFailure("The coil coupling vector failed on another process.", [&] { form.Assemble(); });
    std::unique_ptr<mfem::HypreParVector> assembled(form.ParallelAssemble());
    mfem::Vector b(*assembled);
    b *= scale;
    return b;
}

void zeroConstrained(mfem::Vector& b, mfem::Array<int> const& constrained)
{
    for (int i : constrained) b(i) = 0.0;
}

// Every nonzero of b (NaN included) in column `column` of an N x `columns` matrix.
void fillColumn(mfem::SparseMatrix& B, mfem::Vector const& b, int columns, int column)
{
    B = mfem::SparseMatrix(b.Size(), columns);
    for (int i = 0; i < b.Size(); ++i)
        if (!(b(i) == 0.0)) B.Add(i, column, b(i));
    B.Finalize();
}

// The coupling rows must match the field block the model set; a model that reduced its
// block (tied dofs) leaves no place for them.
void requireFieldBlock(BlockSystemView const& view, int fieldBlock, int size, CoilSpecification const& coil)
{
    auto const& offsets = view.op.RowOffsets();
    if (offsets[fieldBlock + 1] - offsets[fieldBlock] != size)
        throw std::runtime_error(std::format("Coil '{}': its circuit cannot couple to a field block whose degrees of "
                                             "freedom are reduced by tied constraints.",
                                             coil.getName()));
}

template <typename Excitation>
Excitation const& excitationOf(CoilSpecification const& coil, std::string_view kind)
{
    auto const* excitation = dynamic_cast<Excitation const*>(&coil.getExcitation());
    if (!excitation)
        throw std::runtime_error(std::format("Coil '{}': its circuit block needs a {} excitation.", coil.getName(), kind));
    return *excitation;
}

// A time-domain circuit integrates its flux linkage over a time step.
double timeStepOf(CoilSpecification const& coil)
{
    auto const* runner = dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance().getRunner().get());
    if (!runner)
        throw std::runtime_error(std::format("Coil '{}': its time-domain circuit needs an unsteady runner; the present "
                                             "run is steady. Drive the coil by a current, or run it transient.",
                                             coil.getName()));
    return runner->getTimeStepSize();
}

struct CircuitModels
{
    std::shared_ptr<ExcitationCoilModel> coils;
    std::shared_ptr<TimeDomainMagneticModel> timeDomain;
    std::shared_ptr<TimeHarmonicMagneticModel> harmonic;
};

CircuitModels timeDomainModels()
{
    auto const& manager = *Simulation::getInstance().getModelManager();
    return {manager.has<ExcitationCoilModel>(true), manager.has<TimeDomainMagneticModel>(true), nullptr};
}

CircuitModels harmonicModels()
{
    auto const& manager = *Simulation::getInstance().getModelManager();
    return {manager.has<ExcitationCoilModel>(true), nullptr, manager.has<TimeHarmonicMagneticModel>(true)};
}

mfem::Array<int> constrainedDofs(TimeDomainMagneticModel const& model)
{
    TimeDomainMagnetic::GfMagneticVectorPotentialCorrection scratch(model.getFeSpace());
    scratch.getGridFunction() = 0.0;
    return handle_constraints(model.getConditions(), scratch, model);
}

mfem::Array<int> constrainedDofs(TimeHarmonicMagneticModel const& model)
{
    TimeHarmonicMagnetic::GfMagneticVectorPotentialResidual scratch(
        const_cast<FeSpaceHCurl&>(model.getFeSpace()));
    scratch.getGridFunction() = 0.0;
    return handle_constraints(model.getConditions(), scratch);
}

mfem::ParFiniteElementSpace& spaceOf(TimeHarmonicMagneticModel const& model)
{
    return const_cast<FeSpaceHCurl&>(model.getFeSpace());
}

// Engines of one cell-sum call.
struct UnitAndPotentials
{
    CffCoilUnitCurrentDensity::CffEngine unit;
    TimeDomainMagnetic::CffMagneticVectorPotential::CffEngine potential;
    TimeDomainMagnetic::CffMagneticVectorPotentialOld::CffEngine old;
};

struct UnitVoltageAndPotentials
{
    FastGradientGridFunctionCoefficient gradient;
    std::shared_ptr<mfem::VectorCoefficient const> unitVoltage;
    TimeDomainMagnetic::CffMagneticVectorPotential::CffEngine potential;
    TimeDomainMagnetic::CffMagneticVectorPotentialOld::CffEngine old;
};

struct UnitAndPhasor
{
    CffCoilUnitCurrentDensity::CffEngine unit;
    TimeHarmonicMagnetic::CffMagneticVectorPotential::CffEngine potential;
};

struct UnitVoltageAndPhasor
{
    FastGradientGridFunctionCoefficient gradient;
    std::shared_ptr<mfem::VectorCoefficient const> unitVoltage;
    TimeHarmonicMagnetic::CffMagneticVectorPotential::CffEngine potential;
};

std::mutex strandedLock;
std::mutex solidLock;
std::mutex harmonicStrandedLock;
std::mutex harmonicSolidLock;

} // namespace

std::shared_ptr<BlockSubMatrix> contributeStrandedVoltageCoil(CoilSpecification const& coil,
                                                              BlockSystemView const& view, int blockIndex)
{
    auto const models = timeDomainModels();
    double const dt = timeStepOf(coil);
    // Read on every process, so that a value of the wrong kind fails everywhere alike.
    auto const& excitation = excitationOf<CoilExcitationVoltage>(coil, "voltage");
    double const V = excitation.getVoltage().Scalar();
    double const R = excitation.getResistance();
    double const I = excitation.getCurrent().Scalar();

    auto& space = models.timeDomain->getFeSpace();
    requireFieldBlock(view, 0, space.GetTrueVSize(), coil);
    CffCoilUnitCurrentDensity::CffEngine unit(*models.coils);
    mfem::Vector b = couplingVector(space, unit, coil.getMarker(), -1.0);

    auto const sums = coil_cell_sums<1>(
        space, coil.getMarker(), strandedLock,
        [&] {
            return std::unique_ptr<UnitAndPotentials>(new UnitAndPotentials{
                CffCoilUnitCurrentDensity::CffEngine(*models.coils),
                TimeDomainMagnetic::CffMagneticVectorPotential::CffEngine(*models.timeDomain),
                TimeDomainMagnetic::CffMagneticVectorPotentialOld::CffEngine(*models.timeDomain)});
        },
        [](UnitAndPotentials& e, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip,
           std::array<double, 1>& out) {
            FixedVector J, A, A0;
            e.unit.evaluate(J, T, ip);
            e.potential.Eval(A, T, ip);
            e.old.Eval(A0, T, ip);
            A -= A0;
            out[0] = J * A;
        });

    // The backward-difference circuit V = R I + (Psi - Psi_old)/dt as the residual
    // dPsi + dt (R I - V); the rows are its negated derivatives.
    double r = sums[0];
    if (Parallel::isMain()) r -= dt * (V - R * I);

    auto result = std::make_shared<Contribution>();
    result->circuit.SetSize(1);
    result->circuit(0, 0) = -dt * R;
    zeroConstrained(b, constrainedDofs(*models.timeDomain));
    fillColumn(result->coupling, b, 1, 0);
    view.op.SetBlock(0, blockIndex, &result->coupling, 1.0);
    view.op.SetBlock(blockIndex, blockIndex, &result->circuit, 1.0);
    view.rhs.GetBlock(blockIndex)(0) = r;
    result->preconditioner = std::make_shared<IdentityPreconditioner>(1);
    return result;
}

std::shared_ptr<BlockSubMatrix> contributeSolidCurrentCoil(CoilSpecification const& coil, BlockSystemView const& view,
                                                           int blockIndex)
{
    auto const models = timeDomainModels();
    double const dt = timeStepOf(coil);
    auto const& excitation = excitationOf<CoilExcitationCurrent>(coil, "current");
    double const V = excitation.getVoltage().Scalar();

    auto& space = models.timeDomain->getFeSpace();
    requireFieldBlock(view, 0, space.GetTrueVSize(), coil);
    auto const unitVoltage = CffCoilUnitPotentialElectricCurrent(*models.coils).getEngine();
    Marker const conducting = coil.getMarker() & models.timeDomain->getMarkerWithEddyCurrents();
    mfem::Vector b = couplingVector(space, *unitVoltage, conducting, -1.0);

    auto const* phi = &models.coils->getUnitSourcePotential().getGridFunction();
    auto sums = coil_cell_sums<2>(
        space, coil.getMarker(), solidLock,
        [&] {
            return std::unique_ptr<UnitVoltageAndPotentials>(new UnitVoltageAndPotentials{
                FastGradientGridFunctionCoefficient(phi), CffCoilUnitPotentialElectricCurrent(*models.coils).getEngine(),
                TimeDomainMagnetic::CffMagneticVectorPotential::CffEngine(*models.timeDomain),
                TimeDomainMagnetic::CffMagneticVectorPotentialOld::CffEngine(*models.timeDomain)});
        },
        [](UnitVoltageAndPotentials& e, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip,
           std::array<double, 2>& out) {
            FixedVector Jp, A, A0, g;
            const_cast<mfem::VectorCoefficient&>(*e.unitVoltage).Eval(Jp, T, ip);
            e.potential.Eval(A, T, ip);
            e.old.Eval(A0, T, ip);
            e.gradient.Eval(g, T, ip);
            A -= A0;
            out[0] = Jp * A;
            out[1] = -(Jp * g);
        });
    double const conductance = Parallel::GetSum(sums[1]);

    double r = sums[0];
    if (Parallel::isMain()) r -= dt * V * conductance;

    auto result = std::make_shared<Contribution>();
    result->circuit.SetSize(1);
    result->circuit(0, 0) = dt * conductance;
    zeroConstrained(b, constrainedDofs(*models.timeDomain));
    fillColumn(result->coupling, b, 1, 0);
    view.op.SetBlock(0, blockIndex, &result->coupling, 1.0);
    view.op.SetBlock(blockIndex, blockIndex, &result->circuit, 1.0);
    view.rhs.GetBlock(blockIndex)(0) = r;
    result->preconditioner = std::make_shared<IdentityPreconditioner>(1);
    return result;
}

namespace {

// The field's real rows take b times the real circuit entry and its negated imaginary rows
// -b times the imaginary one: b times the complex increment in the complex field equation.
std::shared_ptr<Contribution> setHarmonicBlocks(BlockSystemView const& view, int blockIndex, mfem::Vector const& b,
                                                double d, double r0, double r1)
{
    auto result = std::make_shared<Contribution>();
    result->circuit.SetSize(2);
    result->circuit = 0.0;
    result->circuit(0, 1) = d;
    result->circuit(1, 0) = d;
    fillColumn(result->coupling, b, 2, 0);
    fillColumn(result->coupling_imag, b, 2, 1);
    view.op.SetBlock(0, blockIndex, &result->coupling, 1.0);
    view.op.SetBlock(1, blockIndex, &result->coupling_imag, -1.0);
    view.op.SetBlock(blockIndex, blockIndex, &result->circuit, 1.0);
    view.rhs.GetBlock(blockIndex)(0) = r0;
    view.rhs.GetBlock(blockIndex)(1) = r1;
    return result;
}

void phasorParts(TimeHarmonicMagnetic::CffMagneticVectorPotential::CffEngine const& potential, FixedVector& real,
                 FixedVector& imag, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    const_cast<mfem::VectorCoefficient&>(potential.real()).Eval(real, T, ip);
    const_cast<mfem::VectorCoefficient&>(potential.imag()).Eval(imag, T, ip);
}

} // namespace

std::shared_ptr<BlockSubMatrix> contributeHarmonicStrandedVoltageCoil(CoilSpecification const& coil,
                                                                      BlockSystemView const& view, int blockIndex)
{
    auto const models = harmonicModels();
    double const omega = twoPi * models.harmonic->getFrequency();
    auto const& excitation = excitationOf<CoilExcitationVoltage>(coil, "voltage");
    std::complex<double> const V = excitation.getVoltage().Complex();
    double const R = excitation.getResistance();
    std::complex<double> const I = excitation.getCurrent().Complex();

    auto& space = spaceOf(*models.harmonic);
    requireFieldBlock(view, 0, space.GetTrueVSize(), coil);
    CffCoilUnitCurrentDensity::CffEngine unit(*models.coils);
    mfem::Vector b = couplingVector(space, unit, coil.getMarker(), -1.0);

    auto const psi = coil_cell_sums<2>(
        space, coil.getMarker(), harmonicStrandedLock,
        [&] {
            return std::unique_ptr<UnitAndPhasor>(
                new UnitAndPhasor{CffCoilUnitCurrentDensity::CffEngine(*models.coils),
                              TimeHarmonicMagnetic::CffMagneticVectorPotential::CffEngine(*models.harmonic)});
        },
        [](UnitAndPhasor& e, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip,
           std::array<double, 2>& out) {
            FixedVector J, Are, Aim;
            e.unit.evaluate(J, T, ip);
            phasorParts(e.potential, Are, Aim, T, ip);
            out[0] = J * Aim;
            out[1] = J * Are;
        });

    // F/omega = (R I - V)/omega + j Psi: entry 0 its imaginary part, entry 1 its real part,
    // so that the circuit rows are their negated derivatives.
    double r0 = psi[1];
    double r1 = -psi[0];
    if (Parallel::isMain())
    {
        r0 += (R * I.imag() - V.imag()) / omega;
        r1 += (R * I.real() - V.real()) / omega;
    }
    zeroConstrained(b, constrainedDofs(*models.harmonic));
    return setHarmonicBlocks(view, blockIndex, b, -R / omega, r0, r1);
}

std::shared_ptr<BlockSubMatrix> contributeHarmonicSolidCurrentCoil(CoilSpecification const& coil,
                                                                   BlockSystemView const& view, int blockIndex)
{
    auto const models = harmonicModels();
    double const omega = twoPi * models.harmonic->getFrequency();
    auto const& excitation = excitationOf<CoilExcitationCurrent>(coil, "current");
    std::complex<double> const V = excitation.getVoltage().Complex();

    auto& space = spaceOf(*models.harmonic);
    requireFieldBlock(view, 0, space.GetTrueVSize(), coil);
    auto const unitVoltage = CffCoilUnitPotentialElectricCurrent(*models.coils).getEngine();
    mfem::Vector b = couplingVector(space, *unitVoltage, coil.getMarker(), omega);

    auto const* phi = &models.coils->getUnitSourcePotential().getGridFunction();
    auto const sums = coil_cell_sums<3>(
        space, coil.getMarker(), harmonicSolidLock,
        [&] {
            return std::unique_ptr<UnitVoltageAndPhasor>(new UnitVoltageAndPhasor{
                FastGradientGridFunctionCoefficient(phi), CffCoilUnitPotentialElectricCurrent(*models.coils).getEngine(),
                TimeHarmonicMagnetic::CffMagneticVectorPotential::CffEngine(*models.harmonic)});
        },
        [](UnitVoltageAndPhasor& e, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip,
           std::array<double, 3>& out) {
            FixedVector Jp, Are, Aim, g;
            const_cast<mfem::VectorCoefficient&>(*e.unitVoltage).Eval(Jp, T, ip);
            phasorParts(e.potential, Are, Aim, T, ip);
            e.gradient.Eval(g, T, ip);
            out[0] = Jp * Aim;
            out[1] = Jp * Are;
            out[2] = -(Jp * g);
        });
    double const conductance = Parallel::GetSum(sums[2]);

    // j omega Psi_u - G V = 0, imaginary part first; the circuit entries are dV / omega.
    double r0 = omega * sums[1];
    double r1 = -omega * sums[0];
    if (Parallel::isMain())
    {
        r0 -= conductance * V.imag();
        r1 -= conductance * V.real();
    }
    zeroConstrained(b, constrainedDofs(*models.harmonic));
    b.Neg();
    return setHarmonicBlocks(view, blockIndex, b, omega * conductance, r0, r1);
}

} // namespace vornel::Electromagnetics::ExcitationCoil::LinearSystemContributions
