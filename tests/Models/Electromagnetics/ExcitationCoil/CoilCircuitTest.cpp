// Coils whose current or voltage is solved with the magnetic field: which coils get a
// circuit, the write-back of the solved value, the circuit equations each converged run
// satisfies (checked with integrals computed here, not by the blocks), the fill-ratio
// correction of the ohmic heating, and the terminal current of a voltage-driven bar.
#include "Base/Coefficients/CffTimeSignals.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOhmicHeating.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilSources.hpp"
#include "Models/Electromagnetics/ExcitationCoil/reports/CoilReports.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"

#include "CoilSupport.hpp"
#include "SerializationTestUtils.hpp"

#include <complex>
#include <numbers>

using namespace vornel;
using namespace vornel::test::coil;
using vornel::test::worldSize;
namespace TH = vornel::Electromagnetics::TimeHarmonicMagnetic;
namespace TD = vornel::Electromagnetics::TimeDomainMagnetic;

namespace {

std::shared_ptr<CoilTypeStranded> stranded(double fillRatio = 1.0)
{
    return std::make_shared<CoilTypeStranded>(100, std::make_shared<StrandedWireSpecificationFillRatio>(fillRatio));
}

std::shared_ptr<CoilExcitationVoltage> voltage(double volts, double ohms)
{
    return std::make_shared<CoilExcitationVoltage>(std::make_shared<CffConstantScalar>(volts),
                                                   std::make_shared<CffConstantScalar>(ohms));
}

std::shared_ptr<CoilExcitationVoltage> phasorVoltage(double volts, double ohms)
{
    return std::make_shared<CoilExcitationVoltage>(std::make_shared<CffConstantScalar>(volts),
                                                   std::make_shared<CffConstantScalar>(0.0),
                                                   std::make_shared<CffConstantScalar>(ohms));
}

void tangentialFluxOnTheEnds(CoilRun& run)
{
    run.harmonic->addCondition(
        std::make_shared<TH::TangentialMagneticFluxBoundaryCondition>("ends", Marker(Where::Boundary, {1, 6})));
}

// Adds the coil model and runs the simulation with the runner set before the coil was built.
void runWith(CoilRun& run)
{
    test::OutputCapture quiet;
    run.simulation->getModelManager()->addModel(run.model);
    run.simulation->run();
}

auto const everywhere = [](int) { return true; };

// Of the copper bar, 1 cm^2 and 0.1 m long.
double const conductance = 5.8e7 * 1e-4 / 0.1;

FixedVector at(mfem::VectorCoefficient const& c, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    FixedVector v;
    const_cast<mfem::VectorCoefficient&>(c).Eval(v, T, ip);
    return v;
}

// The flux linkage Psi = (Ju, A) of the first coil, real and imaginary part.
std::complex<double> fluxLinkage(CoilRun& run, mfem::VectorCoefficient const& real, mfem::VectorCoefficient const* imag)
{
    CffCoilUnitCurrentDensity::CffEngine unit(*run.model);
    auto& mesh = run.pmesh();
    double const re = integrate(mesh, everywhere, [&](auto& T, auto const& ip) { return at(unit, T, ip) * at(real, T, ip); });
    double const im = imag ? integrate(mesh, everywhere, [&](auto& T, auto const& ip) {
        return at(unit, T, ip) * at(*imag, T, ip);
    })
                           : 0.0;
    return {re, im};
}

// (J, grad phi_u): the net current of J through the bar, since the unit potential rises
// by 1 from In to Out.
std::complex<double> netCurrent(CoilRun& run, mfem::VectorCoefficient const& real, mfem::VectorCoefficient const* imag)
{
    FastGradientGridFunctionCoefficient gradient(&run.model->getUnitSourcePotential().getGridFunction());
    auto& mesh = run.pmesh();
    double const re =
        integrate(mesh, everywhere, [&](auto& T, auto const& ip) { return at(gradient, T, ip) * at(real, T, ip); });
    double const im = imag ? integrate(mesh, everywhere, [&](auto& T, auto const& ip) {
        return at(gradient, T, ip) * at(*imag, T, ip);
    })
                           : 0.0;
    return {re, im};
}

} // namespace

TEST(CoilCircuit, TheCircuitFollowsTheCoilTheModelsAndTheRunner)
{
    enum Kind
    {
        StrandedVoltage,
        StrandedCurrent,
        SolidCircuitCurrent,
        SolidSourceCurrent,
        SolidVoltage,
    };
    struct Case
    {
        Kind kind;
        bool timeDomain, harmonic, unsteady;
        char const* block; // none: no circuit
        int size;
        // The circuit holds the pieces of a solid coil in series: possible until the pieces are
        // counted, none for a coil of one piece.
        bool series = false;
        // Kept for the field's coupling, but idle in a steady run, where the coil is at DC.
        bool idle = false;
    };
    Case const cases[] = {
        {StrandedVoltage, true, false, false, "Stranded Voltage Coil (bar)", 1, false, true},
        {StrandedVoltage, false, true, false, "Harmonic Stranded Voltage Coil - Real and Imag (bar)", 2},
        {StrandedVoltage, true, true, true, "Stranded Voltage Coil (bar)", 1},
        {StrandedCurrent, true, true, true, nullptr, 0},
        {SolidCircuitCurrent, true, false, true, "Solid Current Coil (bar)", 1},
        {SolidCircuitCurrent, true, false, false, nullptr, 0},
        {SolidCircuitCurrent, true, true, true, "Harmonic Solid Current Coil - Real and Imag (bar)", 2},
        {SolidCircuitCurrent, false, true, false, "Harmonic Solid Current Coil - Real and Imag (bar)", 2},
        {SolidSourceCurrent, true, false, true, nullptr, 0},
        {SolidSourceCurrent, false, true, false, nullptr, 0},
        {SolidVoltage, false, true, false, "Harmonic Solid Voltage Coil - Real and Imag (bar)", 4, true},
        {SolidVoltage, true, false, true, "Solid Voltage Coil (bar)", 2, true},
        {SolidVoltage, true, false, false, nullptr, 0},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::format("kind {} time domain {} harmonic {} unsteady {}", static_cast<int>(c.kind), c.timeDomain,
                                 c.harmonic, c.unsteady));
        CoilRun run("coil-circuit-choice", writeBar(), c.timeDomain, c.harmonic);
        if (c.unsteady) run.simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1.0, 1));
        std::shared_ptr<CoilType> type;
        std::shared_ptr<CoilExcitation> excitation = current(1.0);
        switch (c.kind)
        {
        case StrandedVoltage: type = stranded(), excitation = voltage(1.0, 1.0); break;
        case StrandedCurrent: type = stranded(); break;
        case SolidCircuitCurrent: type = std::make_shared<CoilTypeSolid>(); break;
        case SolidSourceCurrent: type = std::make_shared<CoilTypeSolid>(CoilTypeSolid::DriveMethod::Source); break;
        case SolidVoltage: type = std::make_shared<CoilTypeSolid>(), excitation = voltage(1.0, 0.0); break;
        }
        auto coil = bar(type, excitation);
        run.add(coil);
        EXPECT_EQ(coil->isActive(), c.block != nullptr && !c.idle);
        EXPECT_EQ(coil->providesCircuitCoupling(), c.block != nullptr);
        EXPECT_EQ(run.model->providesCircuitCoupling(), c.block != nullptr);
        if (!c.block) continue;
        auto const infos = coil->getBlockInfos();
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0].name, c.block);
        EXPECT_EQ(infos[0].size, c.size);
        EXPECT_EQ(infos[0].kind, BlockInfo::Circuit);
        if (!c.series) continue;
        coil->setGroupIds({4, 5});
        EXPECT_TRUE(coil->isActive());
        EXPECT_TRUE(run.model->providesCircuitCoupling());
        coil->setGroupIds({4});
        EXPECT_FALSE(coil->isActive());
        EXPECT_FALSE(run.model->providesCircuitCoupling());
    }
}

TEST(CoilCircuit, RecoveryAddsTheRelaxedIncrementToTheStoredValue)
{
    {
        CoilRun run("coil-circuit-recover", writeBar());
        auto excitation = voltage(1.0, 1.0);
        excitation->setCurrent(Value(1.0));
        auto coil = bar(stranded(), excitation);
        mfem::Array<int> offsets({0, 1});
        mfem::BlockVector x(offsets);
        x = 2.0;
        auto const [change, value] = coil->recover(x, {0}, 0.5);
        EXPECT_EQ(change, 4.0);
        EXPECT_EQ(value, 4.0);
        EXPECT_EQ(excitation->getCurrent().Scalar(), 2.0);
    }
    {
        // A time-harmonic circuit on an excitation built without an imaginary part: its real
        // stored voltage does not take the complex increment, and keeps its value.
        CoilRun run("coil-circuit-recover-kind", writeBar(), false, true);
        auto excitation = current(1.0);
        auto coil = bar(std::make_shared<CoilTypeSolid>(), excitation);
        ASSERT_TRUE(coil->isActive());
        mfem::Array<int> offsets({0, 2});
        mfem::BlockVector x(offsets);
        x = 1.0;
        EXPECT_THROW_MSG(coil->recover(x, {0}, 1.0), std::runtime_error,
                         "Value::operator+=: operand types do not match.");
        ASSERT_EQ(excitation->getVoltage().getType(), ValueType::Scalar);
        EXPECT_EQ(excitation->getVoltage().Scalar(), 0.0);
    }
}

// The circuit value is saved with the excitation; the circuit itself is chosen again once
// the whole simulation is back.
TEST(CoilCircuit, ARestoredCoilChoosesItsCircuitAgain)
{
    CoilRun run("coil-circuit-restore", writeBar());
    run.simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1.0, 1));
    auto excitation = voltage(1.0, 1.0);
    excitation->setCurrent(Value(3.0));
    run.add(bar(stranded(), excitation));
    auto restored = test::roundTrip<ModelTrait>(*run.model);
    auto const& coil = *dynamic_cast<ExcitationCoilModel const&>(*restored).getCoilSpecifications().front();
    EXPECT_FALSE(coil.isActive());
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
    ASSERT_TRUE(coil.isActive());
    EXPECT_EQ(coil.getBlockInfos().front().name, "Stranded Voltage Coil (bar)");
    EXPECT_EQ(coil.getExcitation().getCurrent().Scalar(), 3.0);
}

// The circuit is chosen when a coil is built and registered when it is added: a magnetic
// model or a runner that comes later would leave it without its block or with another one.
TEST(CoilCircuit, ACoilBuiltBeforeItsModelOrRunnerIsRefusedAtInitialisation)
{
    std::string const expected = "Coil 'bar' was built or added before the simulation held its magnetic model and "
                                 "runner, so its circuit does not match the run; add the magnetic model and set the "
                                 "runner before the coil.";
    auto addTimeDomainModel = [](CoilRun& run) {
        run.magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                                 Electromagnetics::Common::Formulation::A);
        run.magnetic->addMaterial(copper());
        run.magnetic->addCondition(
            std::make_shared<TD::TangentialMagneticFluxBoundaryCondition>("ends", Marker(Where::Boundary, {1, 6})));
        run.simulation->getModelManager()->addModel(run.magnetic);
    };
    {
        SCOPED_TRACE("a current coil added before the magnetic model");
        CoilRun run("coil-circuit-late-model", writeBar(), false);
        run.simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-3, 1e-3, 1));
        run.add(bar(std::make_shared<CoilTypeSolid>(), current(1.0)));
        addTimeDomainModel(run);
        EXPECT_THROW_MSG(run.initialize(), std::runtime_error, expected);
    }
    {
        SCOPED_TRACE("a stranded voltage coil built before the time-domain model");
        CoilRun run("coil-circuit-late-stranded", writeBar(), false);
        run.simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-3, 1e-3, 1));
        auto coil = bar(stranded(), voltage(1.0, 1.0));
        addTimeDomainModel(run);
        run.add(coil);
        EXPECT_THROW_MSG(run.initialize(), std::runtime_error, expected);
    }
    {
        SCOPED_TRACE("a solid current coil added before the unsteady runner");
        CoilRun run("coil-circuit-late-runner", writeBar());
        run.add(bar(std::make_shared<CoilTypeSolid>(), current(1.0)));
        run.simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-3, 1e-3, 1));
        EXPECT_THROW_MSG(run.initialize(), std::runtime_error, expected);
    }
    {
        SCOPED_TRACE("in order");
        CoilRun run("coil-circuit-in-order", writeBar());
        run.simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-3, 1e-3, 1));
        run.add(bar(std::make_shared<CoilTypeSolid>(), current(1.0)));
        EXPECT_NO_THROW(run.initialize());
    }
}

// The field of a run without circuits is condensed to the dofs on element boundaries (second
// order: hexahedra have interior dofs); a circuit block is set up against every dof of A, so a
// coil whose circuit comes after that choice cannot enter the system: the library's block
// operator refuses it.
TEST(CoilCircuit, ACircuitAddedAfterTheFieldWasCondensedIsRefusedAtTheSolve)
{
    CoilRun run("coil-circuit-after-condensing", writeBar(), true, false, 2);
    run.simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-3, 1e-3, 1));
    run.initialize();
    ASSERT_TRUE(run.magnetic->getWeakFormManager().field(0).usesStaticCondensation());
    run.add(bar(stranded(), voltage(1.0, 1.0)));
    test::OutputCapture quiet;
    try
    {
        run.simulation->run();
        ADD_FAILURE() << "the circuit entered the condensed system";
    }
    catch (std::exception const& e)
    {
        EXPECT_NE(std::string(e.what()).find("incompatible Operator dimensions"), std::string::npos) << e.what();
    }
}

namespace {

// One backward-Euler step from rest of a stranded bar driven by 1 V through 1 Ohm, checked
// against its circuit V = R I + Psi / dt, Psi = (Ju, A); returns the current.
double strandedVoltageCoilOverAStep(CoilRun& run)
{
    double const dt = 1e-3, V = 1.0, R = 1.0;
    run.simulation->setRunner(std::make_shared<UnsteadyRunner>(dt, dt, 2));
    auto excitation = voltage(V, R);
    run.add(bar(stranded(), excitation));
    runWith(run);
    double const I = excitation->getCurrent().Scalar();
    TD::CffMagneticVectorPotential::CffEngine A(*run.magnetic);
    double const psi = fluxLinkage(run, A, nullptr).real();
    EXPECT_GT(I, 0.0);
    EXPECT_LT(I, V / R);
    EXPECT_GT(psi, 0.0);
    EXPECT_NEAR(R * I + psi / dt, V, 1e-6 * V);
    return I;
}

} // namespace

TEST(CoilCircuit, AStrandedVoltageCoilSatisfiesItsCircuitOverATimeStep)
{
    CoilRun run("coil-circuit-stranded-td", writeBar());
    double const I = strandedVoltageCoilOverAStep(run);
    // The source the field saw is the written-back current.
    CffCoilElectricCurrentDensity::CffEngine source(*run.model, *run.model->getCoilSpecifications().front(), false);
    double const flowing = integrate(run.pmesh(), everywhere, [&](auto& T, auto const& ip) { return at(source, T, ip)(2); });
    EXPECT_NEAR(flowing / 0.1, 100.0 * I, 1e-9 * 100.0 * I);
}

// The same on tetrahedra of order 2, whose face dofs the elements reorient: the circuit's
// coupling rows and its flux linkage must both take the cells' dofs in the element's basis.
TEST(CoilCircuit, AStrandedVoltageCoilOnSecondOrderTetrahedraSatisfiesItsCircuit)
{
    auto const path = test::writeSharedMesh(std::format("coil-tet-bar-np{}.mesh", worldSize()), [] {
        return mfem::Mesh::MakeCartesian3D(2, 2, 7, mfem::Element::TETRAHEDRON, 0.01, 0.01, 0.1);
    });
    CoilRun run("coil-circuit-stranded-tet", path, true, false, 2);
    strandedVoltageCoilOverAStep(run);
}

// The compensation voltage cancels the net induced current: the net current through the
// bar is the prescribed one. A gradient added to A induces a net current that a change of
// the voltage cancels exactly, and only the regularisation weighs that pair, so the two
// may be large; they cancel to the rounding of the compensation current V G, G = sigma A / L.
TEST(CoilCircuit, ASolidCurrentCoilCarriesItsPrescribedNetCurrent)
{
    CoilRun run("coil-circuit-solid-td", writeBar());
    double const dt = 1e-4, I = 2.0;
    run.simulation->setRunner(std::make_shared<UnsteadyRunner>(dt, dt, 2));
    auto excitation = current(I);
    run.add(bar(std::make_shared<CoilTypeSolid>(), excitation));
    runWith(run);
    TD::CffElectricCurrentDensity::CffEngine J(*run.magnetic);
    TD::CffEddyElectricCurrentDensity::CffEngine eddy(*run.magnetic);
    // Without the compensation the eddy current alone would change the net current.
    EXPECT_GT(std::abs(netCurrent(run, eddy, nullptr).real()), 1e-3 * I);
    EXPECT_NE(excitation->getVoltage().Scalar(), 0.0);
    double const V = excitation->getVoltage().Scalar();
    EXPECT_NEAR(netCurrent(run, J, nullptr).real(), I, 1e-6 * I + 1e-14 * std::abs(V) * conductance);
}

// The circuit entry of a solid current coil is its conductance G = sigma A / L times dt
// (time domain) or omega (time harmonic); the unit potential is linear along the bar, so
// the cell sums hold G to rounding.
TEST(CoilCircuit, ASolidCircuitBlockHoldsTheBarsConductance)
{
    double const dt = 1e-3;
    for (bool harmonic : {false, true})
    {
        SCOPED_TRACE(harmonic ? "time harmonic" : "time domain");
        CoilRun run("coil-circuit-conductance", writeBar(), !harmonic, harmonic);
        if (harmonic)
            tangentialFluxOnTheEnds(run);
        else
            run.simulation->setRunner(std::make_shared<UnsteadyRunner>(dt, dt, 1));
        auto coil = bar(std::make_shared<CoilTypeSolid>(), harmonic ? phasorCurrent(2.0) : current(2.0));
        run.add(coil);
        run.initialize();
        int const n = harmonic ? run.harmonic->getFeSpace().GetTrueVSize() : run.magnetic->getFeSpace().GetTrueVSize();
        auto const circuit = coil->getBlockInfos().front();
        mfem::Array<int> offsets({0, n});
        std::vector<BlockInfo> infos{BlockInfo{"field", n, BlockInfo::Field}};
        if (harmonic)
        {
            offsets.Append(2 * n);
            infos.push_back(BlockInfo{"field imag", n, BlockInfo::Field});
        }
        offsets.Append(offsets.Last() + circuit.size);
        infos.push_back(circuit);
        BlockSystem system(offsets, infos);
        int const block = harmonic ? 2 : 1;
        auto const kept = coil->setSubMatrices(BlockSystemView{*system.op, *system.rhs, *system.solution}, {block});
        auto const& C = dynamic_cast<mfem::DenseMatrix const&>(system.op->GetBlock(block, block));
        double const factor = harmonic ? 2.0 * std::numbers::pi * 50.0 : dt;
        double const expected = factor * conductance;
        if (harmonic)
        {
            ASSERT_EQ(C.Height(), 2);
            EXPECT_NEAR(C(0, 1), expected, 1e-12 * expected);
            EXPECT_NEAR(C(1, 0), expected, 1e-12 * expected);
            EXPECT_EQ(C(0, 0), 0.0);
            EXPECT_EQ(C(1, 1), 0.0);
        }
        else
        {
            ASSERT_EQ(C.Height(), 1);
            EXPECT_NEAR(C(0, 0), expected, 1e-12 * expected);
        }
    }
}

TEST(CoilCircuit, AStrandedPhasorCoilSatisfiesItsCircuit)
{
    CoilRun run("coil-circuit-stranded-th", writeBar(), false, true);
    tangentialFluxOnTheEnds(run);
    double const V = 1.0, R = 1.0;
    run.simulation->setRunner(std::make_shared<SteadyRunner>(2));
    auto excitation = phasorVoltage(V, R);
    run.add(bar(stranded(), excitation));
    runWith(run);
    std::complex<double> const I = excitation->getCurrent().Complex();
    TH::CffMagneticVectorPotential::CffEngine A(*run.harmonic);
    std::complex<double> const psi = fluxLinkage(run, A.real(), &A.imag());
    double const omega = 2.0 * std::numbers::pi * run.harmonic->getFrequency();
    EXPECT_GT(std::abs(psi), 0.0);
    EXPECT_LT(std::abs(R * I + std::complex<double>(0.0, omega) * psi - V), 1e-6 * V);
}

TEST(CoilCircuit, ASolidPhasorCoilCarriesItsPrescribedNetCurrent)
{
    CoilRun run("coil-circuit-solid-th", writeBar(), false, true);
    tangentialFluxOnTheEnds(run);
    double const I = 2.0;
    run.simulation->setRunner(std::make_shared<SteadyRunner>(2));
    auto excitation = phasorCurrent(I);
    run.add(bar(std::make_shared<CoilTypeSolid>(), excitation));
    runWith(run);
    TH::CffElectricCurrentDensity::CffEngine J(*run.harmonic);
    double const V = std::abs(excitation->getVoltage().Complex());
    EXPECT_GT(V, 0.0);
    EXPECT_LT(std::abs(netCurrent(run, J.real(), &J.imag()) - I), 1e-6 * I + 1e-14 * V * conductance);
}

// Two copper bars of one coil in air, the second reversed, each with its own ends: nothing but
// the circuit ties their currents, and each carries the coil's, its net current through it
// the integral of J_z over its cells divided by its length 4.
TEST(CoilCircuit, EachPieceOfASolidPhasorCoilCarriesItsCurrent)
{
    CoilRun run("coil-circuit-solid-pieces-th", writeTwoBars(1), false, false);
    run.harmonic = std::make_shared<TH::TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 1,
                                                                   Electromagnetics::Common::Formulation::A);
    auto material = [](char const* name, std::vector<int> const& attributes, double sigma) {
        return std::make_shared<TH::TimeHarmonicMagneticGeneralMaterial>(
            name, Marker(Where::Volume, attributes), std::make_shared<TH::MagneticPermeabilityPropertyMethodConstant>(1.0),
            std::make_shared<TH::ElectricConductivityPropertyMethodConstant>(sigma), sigma > 0.0);
    };
    run.harmonic->addMaterial(material("copper", {1, 3}, 5.8e7));
    run.harmonic->addMaterial(material("air", {2}, 0.0));
    run.harmonic->addCondition(
        std::make_shared<TH::TangentialMagneticFluxBoundaryCondition>("surface", Marker(Where::Boundary, true)));
    run.simulation->getModelManager()->addModel(run.harmonic);
    run.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    std::complex<double> const I(2.0, 0.0);
    run.add(std::make_shared<CoilSpecification>(
        "pair", Marker(Where::Volume, {1, 3}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {7, 8}), Marker(Where::Boundary, {9, 10})),
        std::make_shared<CoilTypeSolid>(), phasorCurrent(I.real()), Marker(Where::Volume, {3})));
    runWith(run);
    TH::CffElectricCurrentDensity::CffEngine J(*run.harmonic);
    auto& mesh = run.pmesh();
    for (auto const& [attribute, sign] : {std::pair{1, 1.0}, std::pair{3, -1.0}})
    {
        auto inBar = [&](int e) { return mesh.GetAttribute(e) == attribute; };
        std::complex<double> const net(
            integrate(mesh, inBar, [&](auto& T, auto const& ip) { return at(J.real(), T, ip)(2); }) / 4.0,
            integrate(mesh, inBar, [&](auto& T, auto const& ip) { return at(J.imag(), T, ip)(2); }) / 4.0);
        EXPECT_LT(std::abs(net - sign * I), 1e-6 * std::abs(I)) << "bar " << attribute << ": " << net;
    }
}

namespace {

// The magnetic model of one regime round the two bars of writeTwoBars: copper on the
// attributes of each entry of `copper`, with eddy currents or without, air (2), and the
// flux tangential on the whole surface. A transient run takes two steps of 1 ms.
void twoBarModel(CoilRun& run, bool harmonic, std::vector<std::pair<std::vector<int>, bool>> const& copper)
{
    auto const models = run.simulation->getModelManager();
    if (harmonic)
    {
        run.harmonic = std::make_shared<TH::TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 1,
                                                                       Electromagnetics::Common::Formulation::A);
        auto material = [](char const* name, std::vector<int> const& attributes, double sigma, bool eddy) {
            return std::make_shared<TH::TimeHarmonicMagneticGeneralMaterial>(
                name, Marker(Where::Volume, attributes),
                std::make_shared<TH::MagneticPermeabilityPropertyMethodConstant>(1.0),
                std::make_shared<TH::ElectricConductivityPropertyMethodConstant>(sigma), eddy);
        };
        for (auto const& [attributes, eddy] : copper) run.harmonic->addMaterial(material("copper", attributes, 5.8e7, eddy));
        run.harmonic->addMaterial(material("air", {2}, 0.0, false));
        run.harmonic->addCondition(
            std::make_shared<TH::TangentialMagneticFluxBoundaryCondition>("surface", Marker(Where::Boundary, true)));
        models->addModel(run.harmonic);
        run.simulation->setRunner(std::make_shared<SteadyRunner>(1));
        return;
    }
    run.magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                             Electromagnetics::Common::Formulation::A);
    auto material = [](char const* name, std::vector<int> const& attributes, double sigma, bool eddy) {
        return std::make_shared<TimeDomainMagneticGeneralMaterial>(
            name, Marker(Where::Volume, attributes), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma),
            std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, 0.0), eddy);
    };
    for (auto const& [attributes, eddy] : copper) run.magnetic->addMaterial(material("copper", attributes, 5.8e7, eddy));
    run.magnetic->addMaterial(material("air", {2}, 0.0, false));
    run.magnetic->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("surface", Marker(Where::Boundary, true)));
    models->addModel(run.magnetic);
    run.simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-3, 1e-3, 2));
}

// The net current along z through the bar of the attributes: J_z over its cells divided by
// its length 4.
std::complex<double> netCurrentAlong(CoilRun& run, std::vector<int> const& attributes)
{
    auto& mesh = run.pmesh();
    auto inBar = [&](int e) { return std::ranges::find(attributes, mesh.GetAttribute(e)) != attributes.end(); };
    auto along = [&](mfem::VectorCoefficient const& J) {
        return integrate(mesh, inBar, [&](auto& T, auto const& ip) { return at(J, T, ip)(2); }) / 4.0;
    };
    if (run.harmonic)
    {
        TH::CffElectricCurrentDensity::CffEngine J(*run.harmonic);
        return {along(J.real()), along(J.imag())};
    }
    TD::CffElectricCurrentDensity::CffEngine J(*run.magnetic);
    return along(J);
}

// Each bar's voltage drives a current V G that cancels its induced one to the rounding of V G.
double compensationRounding(CoilExcitation const& excitation, bool harmonic)
{
    double largest = 0.0;
    for (std::size_t k = 0; k < 2; ++k)
    {
        auto const* drive = dynamic_cast<CoilExcitationCurrent const*>(&excitation);
        auto const V = drive ? drive->getPieceVoltage(k)
                             : dynamic_cast<CoilExcitationVoltage const&>(excitation).getPieceVoltage(k);
        largest = std::max(largest, harmonic ? std::abs(V.Complex()) : std::abs(V.Scalar()));
    }
    return 1e-14 * 5.8e7 * largest;
}

std::complex<double> storedCurrent(CoilExcitation const& excitation, bool harmonic)
{
    return harmonic ? excitation.getCurrent().Complex() : std::complex<double>(excitation.getCurrent().Scalar());
}

// The two bars as one solid coil, the second reversed, each bar with its own ends or, on
// writeTwoBars(1, true), both bars between the same two attributes.
std::shared_ptr<CoilSpecification> barPair(std::shared_ptr<CoilExcitation> excitation, bool sharedEnds = false,
                                           Marker const& reversed = Marker(Where::Volume, {3}),
                                           std::vector<int> const& bars = {1, 3})
{
    return std::make_shared<CoilSpecification>(
        "pair", Marker(Where::Volume, bars),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, sharedEnds ? std::vector<int>{7} : std::vector<int>{7, 8}),
                                           Marker(Where::Boundary, sharedEnds ? std::vector<int>{9} : std::vector<int>{9, 10})),
        std::make_shared<CoilTypeSolid>(), std::move(excitation), reversed);
}

} // namespace

// A solid coil whose material computes no eddy currents has no induced current for its
// circuit to cancel: each bar carries the current the coil holds, the prescribed one of a
// current drive and, for a voltage drive, that of the two bars' resistances in series,
// V / (2 L / (sigma S)) with S = 4 and L = 4, in either regime.
TEST(CoilCircuit, ASolidCoilWithoutEddyCurrentsCarriesTheCurrentItHolds)
{
    double const volts = 1e-7;
    for (bool harmonic : {true, false})
        for (bool driven : {false, true})
        {
            SCOPED_TRACE(std::format("{}, {} drive", harmonic ? "time harmonic" : "time domain",
                                     driven ? "voltage" : "current"));
            CoilRun run("coil-circuit-no-eddy", writeTwoBars(1), false, false);
            twoBarModel(run, harmonic, {{{1, 3}, false}});
            std::shared_ptr<CoilExcitation> excitation;
            if (driven)
                excitation = harmonic ? phasorVoltage(volts, 0.0) : voltage(volts, 0.0);
            else
                excitation = harmonic ? phasorCurrent(2.0) : current(2.0);
            run.add(barPair(excitation));
            runWith(run);
            std::complex<double> const I = storedCurrent(*excitation, harmonic);
            double const expected = driven ? volts * 5.8e7 / 2.0 : 2.0;
            EXPECT_LT(std::abs(I - expected), 1e-6 * expected) << I;
            for (auto const& [attribute, sign] : {std::pair{1, 1.0}, std::pair{3, -1.0}})
            {
                std::complex<double> const net = netCurrentAlong(run, {attribute});
                EXPECT_LT(std::abs(net - sign * I), 1e-6 * expected) << "bar " << attribute << ": " << net;
            }
        }
}

// In a piece that computes eddy currents in part, they cannot cross into the rest of it: the
// circuit would cancel a net current that does not flow. Refused, naming the coil and the
// attributes without them. Pieces that differ are each whole, and each carries the current.
// On writeTwoBars(4) the first bar is 1 below z = 2 and 4 above.
TEST(CoilCircuit, ASolidCircuitCoilWithEddyCurrentsInPartOfAPieceIsRefused)
{
    struct Case
    {
        std::vector<int> withEddyCurrents;
        std::vector<int> without;
        bool refused;
    };
    Case const cases[] = {{{1, 3}, {4}, true}, {{1, 4}, {3}, false}, {{3}, {1, 4}, false}};
    for (bool harmonic : {true, false})
        for (auto const& c : cases)
        {
            SCOPED_TRACE(std::format("{}, without eddy currents in {}", harmonic ? "time harmonic" : "time domain",
                                     c.without.front()));
            CoilRun run("coil-circuit-part-eddy", writeTwoBars(4), false, false);
            twoBarModel(run, harmonic, {{c.withEddyCurrents, true}, {c.without, false}});
            auto excitation = harmonic ? phasorCurrent(2.0) : current(2.0);
            run.add(barPair(excitation, false, Marker(Where::Volume, {3}), {1, 3, 4}));
            std::string message;
            try
            {
                runWith(run);
            }
            catch (std::exception const& e)
            {
                message = e.what();
            }
            if (c.refused)
            {
                EXPECT_NE(message.find("ExcitationCoilModel: solid coil 'pair' is driven through its circuit, which "
                                       "cancels the current induced through its conductor, but its volume attributes "
                                       "(4) compute no eddy currents while others of the same piece do"),
                          std::string::npos)
                    << message;
                continue;
            }
            ASSERT_EQ(message, "");
            for (auto const& [bar, sign] : {std::pair{std::vector<int>{1, 4}, 1.0}, std::pair{std::vector<int>{3}, -1.0}})
            {
                std::complex<double> const net = netCurrentAlong(run, bar);
                EXPECT_LT(std::abs(net - sign * 2.0), 1e-6 * 2.0 + compensationRounding(*excitation, harmonic))
                    << "bar " << bar.front() << ": " << net;
            }
        }
}

// One In attribute and one Out attribute that end both bars: each bar takes its own faces of
// them, and each carries the coil's current from In to Out, whether a current drives the coil
// or a voltage.
TEST(CoilCircuit, OneTerminalAttributeMayEndSeveralPieces)
{
    for (bool harmonic : {true, false})
        for (bool driven : {false, true})
        {
            SCOPED_TRACE(std::format("{}, {} drive", harmonic ? "time harmonic" : "time domain",
                                     driven ? "voltage" : "current"));
            CoilRun run("coil-circuit-shared-ends", writeTwoBars(1, true), false, false);
            twoBarModel(run, harmonic, {{{1, 3}, true}});
            std::shared_ptr<CoilExcitation> excitation;
            if (driven)
                excitation = harmonic ? phasorVoltage(1e-7, 0.0) : voltage(1e-7, 0.0);
            else
                excitation = harmonic ? phasorCurrent(2.0) : current(2.0);
            run.add(barPair(excitation, true, Marker(Where::Volume, std::vector<int>{})));
            ASSERT_NO_THROW(runWith(run));
            std::complex<double> const I = storedCurrent(*excitation, harmonic);
            ASSERT_GT(std::abs(I), 0.0);
            double const rounding = compensationRounding(*excitation, harmonic);
            for (int attribute : {1, 3})
            {
                std::complex<double> const net = netCurrentAlong(run, {attribute});
                EXPECT_LT(std::abs(net - I), 1e-6 * std::abs(I) + rounding) << "bar " << attribute << ": " << net;
            }
        }
}

// Refused at assembly on every process alike, before any collective step of the block solve.
// (A steady run needs no circuit: the coil carries V / R there.)
TEST(CoilCircuit, ATimeDomainCircuitItCannotFormIsRefusedEverywhere)
{
    CoilRun run("coil-circuit-refused", writeBar());
    run.simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-3, 1e-3, 1));
    run.add(bar(stranded(), phasorVoltage(1.0, 1.0)));
    std::string message;
    try
    {
        runWith(run);
    }
    catch (std::exception const& e)
    {
        message = e.what();
    }
    EXPECT_EQ(message, "Value is not a scalar or represents an error.");
}

// A solid coil driven by a voltage takes it across its terminals: it has no circuit in which
// a series resistance could act, so one that is not the constant 0 is refused rather than
// left out of the answer, in either magnetic model. A stranded coil's circuit includes it.
TEST(CoilCircuit, ASolidVoltageCoilRefusesASeriesResistance)
{
    struct Case
    {
        bool solid;
        bool harmonic;
        std::shared_ptr<CffScalarVariableInputTrait> resistance;
        char const* message;
    };
    auto ohms = [](double r) { return std::make_shared<CffConstantScalar>(r); };
    auto varying = std::make_shared<CffTimeTable>(std::vector<double>{0.0, 1.0}, std::vector<double>{0.0, 1.0});
    std::string const fix = ", but a solid coil has no circuit for the resistance to act in: its voltage lies across "
                            "its terminals. Give the series resistance 0 and the voltage across the coil's terminals, "
                            "or drive the coil with a CoilExcitationCurrent.";
    std::string const small = "Coil 'bar' is solid and driven by a voltage behind a series resistance of 1e-06 ohm" + fix;
    std::string const changing = "Coil 'bar' is solid and driven by a voltage behind a series resistance that varies" + fix;
    Case const cases[] = {
        {true, false, ohms(1e-6), small.c_str()},
        {true, true, ohms(1e-6), small.c_str()},
        {true, false, varying, changing.c_str()},
        {true, false, ohms(0.0), ""},
        {false, false, ohms(1e-6), ""},
    };
    for (auto const& c : cases)
    {
        CoilRun run("coil-circuit-series-resistance", writeBar(), !c.harmonic, c.harmonic);
        if (c.harmonic) tangentialFluxOnTheEnds(run);
        run.simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-3, 1e-3, 1));
        auto excitation = c.harmonic ? std::make_shared<CoilExcitationVoltage>(ohms(1e-3), ohms(0.0), c.resistance)
                                     : std::make_shared<CoilExcitationVoltage>(ohms(1e-3), c.resistance);
        run.add(bar(c.solid ? std::static_pointer_cast<CoilType>(std::make_shared<CoilTypeSolid>()) : stranded(),
                    excitation));
        std::string message;
        try
        {
            run.initialize();
        }
        catch (std::exception const& e)
        {
            message = e.what();
        }
        if (*c.message == '\0')
            EXPECT_EQ(message, "");
        else
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST(CoilCircuit, ACircuitOnBoundaryFacesIsRefusedBeforeItSetsABlock)
{
    CoilRun run("coil-circuit-faces", writeBar());
    run.simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-3, 1e-3, 1));
    run.add(bar(stranded(), voltage(1.0, 1.0)));
    run.initialize();
    auto skin = std::make_shared<CoilSpecification>(
        "skin", Marker(Where::Boundary, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {6})), stranded(),
        voltage(1.0, 1.0));
    int const n = run.magnetic->getFeSpace().GetTrueVSize();
    mfem::Array<int> offsets({0, n, n + 1});
    BlockSystem system(offsets, {BlockInfo{"field", n, BlockInfo::Field}, skin->getBlockInfos().front()});
    *system.rhs = 7.0;
    EXPECT_THROW_MSG(skin->setSubMatrices(BlockSystemView{*system.op, *system.rhs, *system.solution}, {1}),
                     ApplicationException, "coil_cell_sums: Marker must be defined on volume elements.");
    EXPECT_TRUE(system.op->IsZeroBlock(0, 1));
    EXPECT_EQ(system.rhs->GetBlock(1)(0), 7.0);
}

// I^2 R of the winding, R = N^2 L / (sigma f A): the model's density over the fill ratio.
TEST(CoilCircuit, StrandedHeatingIsCorrectedByTheFillRatio)
{
    double const I = 10.0, N = 100.0, f = 0.5, sigma = 5.8e7, L = 0.1, area = 1e-4;
    double const R = N * N * L / (sigma * f * area);
    ASSERT_NEAR(R, 0.344828, 1e-6);
    for (bool harmonic : {false, true})
    {
        SCOPED_TRACE(harmonic ? "time harmonic" : "time domain");
        CoilRun run("coil-circuit-heating", writeBar(), !harmonic, harmonic);
        if (harmonic) tangentialFluxOnTheEnds(run);
        run.add(bar(stranded(f), harmonic ? phasorCurrent(I) : current(I)));
        run.initialize();
        CffStrandedCoilFillRatio::CffEngine fill(*run.model);
        atCentres(run.pmesh(), everywhere, [&](int, auto& T, auto const& ip) { EXPECT_EQ(fill.evaluate(T, ip), f); });
        auto heating = run.simulation->getCoefficientManager()->getCffScalar("Ohmic Heating")->getEngine();
        double const heat = integrate(run.pmesh(), everywhere, [&](auto& T, auto const& ip) {
            return const_cast<mfem::Coefficient&>(*heating).Eval(T, ip);
        });
        // Peak phasors: the mean power is half.
        EXPECT_NEAR(heat, (harmonic ? 0.5 : 1.0) * I * I * R, 1e-8 * I * I * R);
    }
}

// A winding restored without its wire data ("WireSpecification": null) counts as fully
// filled: its heating is I^2 R with f = 1, where reading the absent specification would fail.
TEST(CoilCircuit, AStrandedWindingRestoredWithoutWireDataHeatsAsFullyFilled)
{
    double const I = 10.0, N = 100.0, sigma = 5.8e7, L = 0.1, area = 1e-4;
    double const R = N * N * L / (sigma * area);
    Properties record;
    stranded(0.5)->save(record);
    record.getJson()["WireSpecification"] = nullptr;
    auto bare = std::make_shared<CoilTypeStranded>(record);
    ASSERT_EQ(bare->getWireSpecificationPtr(), nullptr);

    CoilRun run("coil-circuit-bare-winding", writeBar(), true, false);
    run.add(bar(bare, current(I)));
    run.initialize();
    CffStrandedCoilFillRatio::CffEngine fill(*run.model);
    atCentres(run.pmesh(), everywhere, [&](int, auto& T, auto const& ip) { EXPECT_EQ(fill.evaluate(T, ip), 1.0); });
    auto heating = run.simulation->getCoefficientManager()->getCffScalar("Ohmic Heating")->getEngine();
    double const heat = integrate(run.pmesh(), everywhere, [&](auto& T, auto const& ip) {
        return const_cast<mfem::Coefficient&>(*heating).Eval(T, ip);
    });
    EXPECT_NEAR(heat, I * I * R, 1e-8 * I * I * R);
}

// A stranded winding dissipates I^2 R / 2 of its peak phasor, R = N^2 L / (sigma f A), and hands
// that heat to a thermal model, in either formulation and whether or not any material has eddy
// currents: its own current heats it all the same, the T-Omega model without a conductor too,
// which has no current vector potential but the winding's impressed current.
TEST(CoilCircuit, AStrandedWindingHeatsAlikeInEveryFormulation)
{
    double const I = 10.0, N = 100.0, f = 0.5, sigma = 5.8e7, L = 0.1, area = 1e-4;
    double const loss = 0.5 * I * I * N * N * L / (sigma * f * area);
    using Electromagnetics::Common::Formulation;
    for (Formulation formulation : {Formulation::A, Formulation::TOmega})
        for (bool eddyCurrents : {true, false})
        {
            SCOPED_TRACE(std::string(formulation == Formulation::A ? "A" : "T-Omega") +
                         (eddyCurrents ? ", eddy currents" : ", no eddy currents"));
            CoilRun run("coil-circuit-formulation-heating", writeBar(), false, true, 1, eddyCurrents, true,
                        formulation);
            tangentialFluxOnTheEnds(run);
            run.add(bar(stranded(f), phasorCurrent(I)));
            run.simulation->setRunner(std::make_shared<SteadyRunner>(1));
            runWith(run);
            auto const ohmic = run.simulation->getCoefficientManager()->getCffScalar("Ohmic Heating");
            auto heating = ohmic->getEngine();
            auto const passed =
                run.simulation->getModelManager()->getCouplingRegistry().getAll<Coupling::VolumetricHeatSource>();
            ASSERT_EQ(passed.size(), 1u);
            for (auto const& source : {std::shared_ptr<mfem::Coefficient const>(heating), passed.front()})
            {
                double const heat = integrate(run.pmesh(), everywhere, [&](auto& T, auto const& ip) {
                    return const_cast<mfem::Coefficient&>(*source).Eval(T, ip);
                });
                EXPECT_NEAR(heat, loss, 1e-8 * loss);
            }
        }
}

// A solid coil's model still hands both magnetic models a fill-ratio correction: one that adds
// nothing anywhere.
TEST(CoilCircuit, WithoutStrandedCoilsTheHeatingCorrectionIsZero)
{
    for (bool harmonic : {false, true})
    {
        SCOPED_TRACE(harmonic ? "time harmonic" : "time domain");
        CoilRun run("coil-circuit-solid-heating", writeBar(), !harmonic, harmonic);
        if (harmonic) tangentialFluxOnTheEnds(run);
        run.add(bar(std::make_shared<CoilTypeSolid>(), harmonic ? phasorCurrent(10.0) : current(10.0)));
        run.initialize();
        auto const correction = harmonic ? run.model->getOhmicHeatingContribution(*run.harmonic)
                                         : run.model->getOhmicHeatingContribution(*run.magnetic);
        ASSERT_TRUE(correction);
        atCentres(run.pmesh(), everywhere, [&](int, auto& T, auto const& ip) {
            EXPECT_EQ(const_cast<mfem::Coefficient&>(*correction).Eval(T, ip), 0.0);
        });
    }
}

// Bar 1 has no conductor share at all, bar 2 two wires of diameter d in its 2 x 2 section:
// 2 pi d^2 / 4 / 4 = 0.5; air is not a winding.
TEST(CoilCircuit, TheFillRatioOfEachCell)
{
    CoilRun run("coil-circuit-fill", writeTwoBars(1));
    run.add(std::make_shared<CoilSpecification>(
        "empty", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {7}), Marker(Where::Boundary, {9})),
        std::make_shared<CoilTypeStranded>(100, std::make_shared<StrandedWireSpecificationFillRatio>(0.0)), current(1.0)));
    run.add(std::make_shared<CoilSpecification>(
        "wires", Marker(Where::Volume, {3}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {8}), Marker(Where::Boundary, {10})),
        std::make_shared<CoilTypeStranded>(
            2, std::make_shared<StrandedWireSpecificationWireDiameter>(2.0 / std::sqrt(std::numbers::pi))),
        current(1.0)));
    run.initialize();
    CffStrandedCoilFillRatio::CffEngine fill(*run.model);
    auto& mesh = run.pmesh();
    atCentres(mesh, everywhere, [&](int e, auto& T, auto const& ip) {
        int const a = mesh.GetAttribute(e);
        double const expected = a == 1 ? 1e-14 : a == 3 ? 0.5 : 1.0;
        EXPECT_NEAR(fill.evaluate(T, ip), expected, 1e-10 * expected) << "attribute " << a;
    });
}

// 1 mV across the bar drives U sigma A / L = 58 A from In to Out, in both models alike.
TEST(CoilCircuit, AVoltageDrivenBarReportsItsCurrentWithOneSign)
{
    for (bool harmonic : {false, true})
    {
        SCOPED_TRACE(harmonic ? "time harmonic" : "time domain");
        CoilRun run("coil-circuit-bar-current", writeBar(), !harmonic, harmonic);
        if (harmonic)
        {
            tangentialFluxOnTheEnds(run);
            run.harmonic->setFrequency(1.0);
        }
        auto excitation = harmonic ? phasorVoltage(1e-3, 0.0) : voltage(1e-3, 0.0);
        run.add(bar(std::make_shared<CoilTypeSolid>(), excitation));
        run.initialize();
        Value const current = ExcitationCoilCurrentReport("I", 0).evaluate();
        double const real = harmonic ? current.Complex().real() : current.Scalar();
        EXPECT_NEAR(real, 58.0, 1e-10 * 58.0);
        if (harmonic)
        {
            EXPECT_NEAR(current.Complex().imag(), 0.0, 1e-10 * 58.0);
        }
    }
}

namespace {

// A constant that cannot be evaluated in the cells of the second process.
class CffUnavailableOnSecondProcess : public CffConstantScalar
{
  public:
    class Engine : public ScalarEngine<Engine>
    {
      public:
        explicit Engine(double value) : value_(value) {}
        double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
        {
            if (Parallel::GetRank() == 1) throw std::runtime_error("the input is unavailable here");
            return value_;
        }

      private:
        double value_;
    };
    using CffConstantScalar::CffConstantScalar;
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override { return std::make_shared<Engine>(1e-3); }
};

} // namespace

TEST(CoilCircuit, AFaultInTheCurrentIntegralReachesEveryProcess)
{
    if (worldSize() < 2) GTEST_SKIP() << "needs a second process";
    CoilRun run("coil-circuit-integral-fault", writeBar());
    run.add(bar(std::make_shared<CoilTypeSolid>(),
                std::make_shared<CoilExcitationVoltage>(std::make_shared<CffUnavailableOnSecondProcess>(1e-3),
                                                        std::make_shared<CffConstantScalar>(0.0))));
    run.initialize();
    std::string message;
    try
    {
        ExcitationCoilCurrentReport("I", 0).evaluate();
    }
    catch (std::exception const& e)
    {
        message = e.what();
    }
    EXPECT_EQ(message, Parallel::GetRank() == 1 ? "the input is unavailable here"
                                             : "ExcitationCoilCurrentReport: the integration failed on another process.");
}

// A coil whose coil model was dropped before the run, and with it the coil, leaves the
// magnetic system: the run gives what a run that never had it gives, and says so once.
TEST(CoilCircuit, ACoilDestroyedBeforeTheSolveLeavesTheSystem)
{
    for (bool const harmonic : {false, true})
    {
        SCOPED_TRACE(harmonic ? "time harmonic" : "time domain");
        std::string const owner = harmonic ? "TimeHarmonicMagneticModel" : "TimeDomainMagneticModel";
        auto solve = [&](bool withStray) {
            CoilRun run("coil-circuit-destroyed", writeBar(), !harmonic, harmonic);
            if (harmonic)
            {
                tangentialFluxOnTheEnds(run);
                run.simulation->setRunner(std::make_shared<SteadyRunner>(1));
                run.add(bar(std::make_shared<CoilTypeSolid>(), phasorCurrent(2.0)));
            }
            else
            {
                run.simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-4, 1e-4, 1));
                run.add(bar(std::make_shared<CoilTypeSolid>(), current(2.0)));
            }
            if (withStray)
            {
                // A voltage-driven coil: a circuit block in either model.
                auto stray = std::make_shared<ExcitationCoilModel>();
                stray->addCoilSpecification(std::make_shared<CoilSpecification>(
                    "stray", Marker(Where::Volume, {1}),
                    std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {6})),
                    stranded(), harmonic ? phasorVoltage(1.0, 1.0) : voltage(1.0, 1.0)));
            }
            test::OutputCapture capture;
            run.simulation->getModelManager()->addModel(run.model);
            run.simulation->run();
            mfem::Vector A;
            if (harmonic)
                A = run.harmonic->getMagneticVectorPotential().getGridFunction();
            else
                A = run.magnetic->getMagneticVectorPotential().getGridFunction();
            return std::pair{A, capture.text()};
        };
        auto const [reference, quiet] = solve(false);
        auto const [A, printed] = solve(true);
        ASSERT_EQ(A.Size(), reference.Size());
        mfem::Vector difference(A);
        difference -= reference;
        EXPECT_GT(reference.Normlinf(), 0.0);
        EXPECT_LE(difference.Normlinf(), 1e-12 * reference.Normlinf());
        std::string const warning = std::format(
            "[WARNING] {}: the block-system contribution 'stray' no longer exists; the solve goes on without its blocks.",
            owner);
        EXPECT_EQ(quiet.find("no longer exists"), std::string::npos);
        if (vornel::test::worldRank() == 0)
        {
            auto const first = printed.find(warning);
            EXPECT_NE(first, std::string::npos) << printed;
            EXPECT_EQ(printed.find(warning, first + 1), std::string::npos);
        }
    }
}

// A copper bar 20 um square and 30 um long through a box of air 40 um wide, in cells of
// 10 um at second order: the bar's ends (7 below, 8 above) lie on the box's ends. On cells
// this small a regularisation fixed in 1/m^2 weighs some 1e-17 of the curl-curl term, so
// the gradients in the air are singular to round-off for the solver unless it is weighed
// by the cells' size.
TEST(CoilCircuit, AWireOfMicrometreCellsSolvesAtSecondOrder)
{
    std::string const path = test::writeSharedMesh(std::format("coil-micro-wire-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(4, 4, 3, mfem::Element::HEXAHEDRON, 40e-6, 40e-6, 30e-6);
        auto inBar = [](double x, double y) { return std::abs(x - 20e-6) < 10e-6 && std::abs(y - 20e-6) < 10e-6; };
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto const c = cellCentre(mesh, e);
            mesh.SetAttribute(e, inBar(c(0), c(1)) ? 1 : 2);
        }
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            auto const c = test::boundaryElementCentre(mesh, b);
            bool const end = c[2] < 1e-12 || c[2] > 30e-6 - 1e-12;
            if (end && inBar(c[0], c[1])) mesh.SetBdrAttribute(b, c[2] < 1e-12 ? 7 : 8);
        }
        mesh.SetAttributes();
        return mesh;
    });
    CoilRun run("coil-micro-wire", path, false);
    run.harmonic = std::make_shared<TH::TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 2,
                                                                   Electromagnetics::Common::Formulation::A);
    for (auto [name, attribute, sigma] : {std::tuple{"copper", 1, 5.8e7}, std::tuple{"air", 2, 0.0}})
        run.harmonic->addMaterial(std::make_shared<TH::TimeHarmonicMagneticGeneralMaterial>(
            name, Marker(Where::Volume, {attribute}),
            std::make_shared<TH::MagneticPermeabilityPropertyMethodConstant>(1.0),
            std::make_shared<TH::ElectricConductivityPropertyMethodConstant>(sigma), sigma > 0.0));
    run.harmonic->addCondition(
        std::make_shared<TH::TangentialMagneticFluxBoundaryCondition>("walls", Marker(Where::Boundary, true)));
    run.simulation->getModelManager()->addModel(run.harmonic);
    run.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    double const I = 1.0;
    auto excitation = phasorCurrent(I);
    run.add(std::make_shared<CoilSpecification>(
        "wire", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {7}), Marker(Where::Boundary, {8})),
        std::make_shared<CoilTypeSolid>(), excitation));
    runWith(run);
    TH::CffElectricCurrentDensity::CffEngine J(*run.harmonic);
    // At 50 Hz the skin depth is nine millimetres: the current fills the bar evenly, and it
    // dissipates what it would at DC, I^2 l / (sigma A).
    auto& mesh = run.pmesh();
    auto const inBar = [&](int e) { return mesh.GetAttribute(e) == 1; };
    double const dissipated = integrate(mesh, inBar, [&](auto& T, auto const& ip) {
        FixedVector const re = at(J.real(), T, ip), im = at(J.imag(), T, ip);
        return (re * re + im * im) / 5.8e7;
    });
    EXPECT_LT(std::abs(netCurrent(run, J.real(), &J.imag()) - I), 1e-6 * I);
    EXPECT_NEAR(dissipated / (I * I * 30e-6 / (5.8e7 * 400e-12)), 1.0, 1e-6);
}

