// The coil reports against answers that follow from the geometry: the DC resistance of a
// copper bar, the flux linkage and induced voltage of a prescribed vector potential, the
// inductance of a parallel-slab line and its impedance at 50 Hz, and the failures that
// must reach every process or name the report.
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Types/ComplexMatrix.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"
#include "Models/Electromagnetics/ExcitationCoil/reports/CoilIntegration.hpp"
#include "Models/Electromagnetics/ExcitationCoil/reports/CoilMatrixReports.hpp"
#include "Models/Electromagnetics/ExcitationCoil/reports/CoilReports.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"

#include "CoilSupport.hpp"

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <tuple>

using namespace vornel;
using namespace vornel::test::coil;
using vornel::test::worldRank;
using vornel::test::worldSize;

namespace {

constexpr double copperConductivity = 5.8e7;
constexpr double mu0 = 1.25663706212e-6;

std::shared_ptr<CoilTypeStranded> stranded(unsigned turns, double fill)
{
    return std::make_shared<CoilTypeStranded>(turns, std::make_shared<StrandedWireSpecificationFillRatio>(fill));
}

template <typename F>
std::string messageOf(F&& step)
{
    try
    {
        step();
    }
    catch (std::exception const& e)
    {
        return e.what();
    }
    return "no error";
}

// A = (0, 0, 1) everywhere: its flux linkage with one ampere along the 0.1 m bar is 0.1 Wb.
void projectAxialPotential(mfem::ParGridFunction& A)
{
    mfem::VectorConstantCoefficient axial(mfem::Vector({0.0, 0.0, 1.0}));
    A.ProjectCoefficient(axial);
}

// Two copper slabs 2s x 2s x 4s along z with a gap of s between them (attribute 2); the
// slabs' ends are 7, 9 (first) and 8, 10 (second), the gap's 1 and 6. With tangential flux
// on the end caps and natural conditions elsewhere, one ampere down one slab and back the
// other fills the slabs and the gap with B along y, and
//   L = mu0 (length / width) (gap + 2 thickness / 3) = 14 mu0 s / 3.
// Lengths of centimetres keep the models' regularisation out of the figures.
constexpr double slabScale = 0.01;

std::string writeSlabLine()
{
    return vornel::test::writeSharedMesh(std::format("coil-slab-line-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(5, 2, 4, mfem::Element::HEXAHEDRON, 5.0, 2.0, 4.0);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto c = cellCentre(mesh, e);
            mesh.SetAttribute(e, c(0) < 2.0 ? 1 : (c(0) > 3.0 ? 3 : 2));
        }
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            auto const c = vornel::test::boundaryElementCentre(mesh, b);
            bool const bottom = c[2] < 1e-9, top = c[2] > 4.0 - 1e-9;
            if ((bottom || top) && c[0] < 2.0) mesh.SetBdrAttribute(b, bottom ? 7 : 9);
            if ((bottom || top) && c[0] > 3.0) mesh.SetBdrAttribute(b, bottom ? 8 : 10);
        }
        for (int v = 0; v < mesh.GetNV(); ++v)
            for (int k = 0; k < 3; ++k) mesh.GetVertex(v)[k] *= slabScale;
        mesh.SetAttributes();
        return mesh;
    });
}

std::shared_ptr<CoilSpecification> slabPair(std::shared_ptr<CoilType> type, std::shared_ptr<CoilExcitation> excitation)
{
    return std::make_shared<CoilSpecification>(
        "pair", Marker(Where::Volume, {1, 3}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {7, 8}), Marker(Where::Boundary, {9, 10})),
        std::move(type), std::move(excitation), Marker(Where::Volume, {3}));
}

// Tangential flux on the end caps (the bar's terminals by default) in both models.
void addEndCaps(CoilRun& run, std::vector<int> const& attributes = {1, 6})
{
    Marker const caps(Where::Boundary, attributes);
    run.magnetic->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>("caps", caps));
    if (run.harmonic)
        run.harmonic->addCondition(
            std::make_shared<Electromagnetics::TimeHarmonicMagnetic::TangentialMagneticFluxBoundaryCondition>("caps",
                                                                                                                caps));
}

double inductanceOf(Value const& value)
{
    auto const& L = std::get<mfem::DenseMatrix>(value.getValue());
    EXPECT_EQ(L.Height(), 1);
    EXPECT_EQ(L.Width(), 1);
    return L(0, 0);
}

} // namespace

TEST(CoilReports, CopperBarDCResistance)
{
    double const solid = 0.1 / (copperConductivity * 1e-4);
    {
        CoilRun run("coil-report-solid-bar", writeBar());
        addEndCaps(run);
        run.add(bar(std::make_shared<CoilTypeSolid>(), current(1.0)));
        run.initialize();
        double const R = ResistanceReport("R", 0).evaluate().Scalar();
        EXPECT_NEAR(R, 1.72414e-5, 1e-10);
        EXPECT_NEAR(R / solid, 1.0, 1e-10);
    }
    {
        // N turns of fill f: N^2 L / (sigma f A). Stranded coils need the time-harmonic
        // model, whose materials and order the resistance then follows.
        CoilRun run("coil-report-stranded-bar", writeBar(), true, true);
        addEndCaps(run);
        run.add(bar(stranded(100, 0.5), current(1.0)));
        run.initialize();
        double const R = ResistanceReport("R", 0).evaluate().Scalar();
        EXPECT_NEAR(R, 0.344828, 1e-6);
        EXPECT_NEAR(R / (1e4 * solid / 0.5), 1.0, 1e-10);
    }
}

TEST(CoilReports, ErrorsNameTheirCause)
{
    CoilRun run("coil-report-errors", writeBar());
    run.add(bar(std::make_shared<CoilTypeSolid>(), current(1.0)));
    test::OutputCapture quiet;
    EXPECT_EQ(messageOf([] { ResistanceReport("R", 0).evaluate(); }), "ExcitationCoilModel not found in ModelManager.");
    EXPECT_EQ(messageOf([] { MagneticFluxLinkageReport("psi", 0).evaluate(); }), "ExcitationCoilModel not found.");
    EXPECT_EQ(messageOf([] { BackElectromotiveForceReport("emf", 0).evaluate(); }), "ExcitationCoilModel not found.");
    EXPECT_EQ(messageOf([] { ExcitationCoilCurrentReport("I", 0).evaluate(); }),
              "ModelManager: No model of type ExcitationCoilModel found.");

    run.simulation->getModelManager()->addModel(run.model);
    EXPECT_EQ(messageOf([] { ResistanceReport("R", 0).evaluate(); }), "ExcitationCoilModel is not initialized.");
    EXPECT_EQ(messageOf([] { MagneticInductanceReport("L").evaluate(); }),
              "MagneticInductanceReport 'L': the magnetic model and the coil model must be initialised before it is "
              "evaluated.");

    run.simulation->getModelManager()->initialize();
    // An index outside the model's coils is known only once the model is there.
    std::string const expected = "Invalid coil index: 1 for 1 coils.";
    EXPECT_EQ(messageOf([&] { ResistanceReport("R", 1).evaluate(); }), expected);
    EXPECT_EQ(messageOf([&] { MagneticFluxLinkageReport("psi", 1).evaluate(); }), expected);
    EXPECT_EQ(messageOf([&] { BackElectromotiveForceReport("emf", 1).evaluate(); }), expected);
    EXPECT_THROW(ExcitationCoilCurrentReport("I", 1).evaluate(), ApplicationException);
    EXPECT_EQ(messageOf([&] { ExcitationCoilVoltageReport("V", 1).evaluate(); }), expected);
    EXPECT_EQ(messageOf([&] { ResistanceReport("R", -1).evaluate(); }), "Invalid coil index: -1 for 1 coils.");
    EXPECT_EQ(messageOf([&] { MagneticFluxLinkageReport("psi", -1).evaluate(); }),
              "Invalid coil index: -1 for 1 coils.");
    // The time-harmonic model the impedance needs is missing.
    EXPECT_EQ(messageOf([] { MagneticImpedanceReport("Z").evaluate(); }),
              "ModelManager: No model of type TimeHarmonicMagneticModel found.");
}

TEST(CoilReports, TerminalValuesOfACurrentDrivenBarInASteadyRun)
{
    CoilRun run("coil-report-terminals", writeBar());
    addEndCaps(run);
    run.add(bar(std::make_shared<CoilTypeSolid>(), current(2.0)));
    run.initialize();
    double const R = ResistanceReport("R", 0).evaluate().Scalar();
    using Contribution = ExcitationCoilVoltageReport::Contribution;
    EXPECT_EQ(ExcitationCoilCurrentReport("I", 0).evaluate().Scalar(), 2.0);
    EXPECT_DOUBLE_EQ(ExcitationCoilVoltageReport("V", 0, Contribution::Ohmic).evaluate().Scalar(), 2.0 * R);
    // No circuit and no change in time: nothing is induced.
    EXPECT_EQ(ExcitationCoilVoltageReport("V", 0, Contribution::Induced).evaluate().Scalar(), 0.0);
    EXPECT_DOUBLE_EQ(ExcitationCoilVoltageReport("V", 0).evaluate().Scalar(), 2.0 * R);
    EXPECT_EQ(BackElectromotiveForceReport("emf", 0).evaluate().Scalar(), 0.0);

    projectAxialPotential(run.magnetic->getMagneticVectorPotential().getGridFunction());
    EXPECT_NEAR(MagneticFluxLinkageReport("psi", 0).evaluate().Scalar(), 0.1, 1e-12);
}

// A current-driven coil without a circuit block gets no voltage written back; in a
// transient or a time-harmonic run what the field induces in it is its back
// electromotive force.
TEST(CoilReports, InducedVoltageOfACoilWithoutACircuit)
{
    using Contribution = ExcitationCoilVoltageReport::Contribution;
    {
        CoilRun run("coil-report-transient", writeBar());
        addEndCaps(run);
        run.add(bar(std::make_shared<CoilTypeSolid>(CoilTypeSolid::DriveMethod::Source), current(2.0)));
        run.initialize();
        auto runner = std::make_shared<UnsteadyRunner>(1.0, 0.5, 1);
        run.simulation->setRunner(runner);
        // From A_old = 0 to A = (0, 0, 1) in half a second: 0.1 Wb / 0.5 s.
        projectAxialPotential(run.magnetic->getMagneticVectorPotential().getGridFunction());
        double const R = ResistanceReport("R", 0).evaluate().Scalar();
        EXPECT_NEAR(BackElectromotiveForceReport("emf", 0).evaluate().Scalar(), 0.2, 1e-12);
        EXPECT_NEAR(ExcitationCoilVoltageReport("V", 0, Contribution::Induced).evaluate().Scalar(), 0.2, 1e-12);
        EXPECT_NEAR(ExcitationCoilVoltageReport("V", 0).evaluate().Scalar(), 0.2 + 2.0 * R, 1e-12);
        // The published density, built once as an exporter or a probe holds it, divides by
        // the step the runner takes now: the same change of flux over a quarter second.
        auto const density = CffCoilElectromotiveForce(*run.model).getEngine();
        auto const emf = [&] {
            return integrate(run.pmesh(), [](int) { return true; }, [&](auto& T, auto const& ip) {
                return const_cast<mfem::Coefficient&>(*density).Eval(T, ip);
            });
        };
        EXPECT_NEAR(emf(), 0.2, 1e-12);
        runner->setTimeStepSize(0.25);
        EXPECT_NEAR(emf(), 0.4, 1e-12);
        EXPECT_NEAR(BackElectromotiveForceReport("emf", 0).evaluate().Scalar(), 0.4, 1e-12);
    }
    {
        CoilRun run("coil-report-harmonic", writeBar(), true, true);
        addEndCaps(run);
        run.add(bar(std::make_shared<CoilTypeSolid>(CoilTypeSolid::DriveMethod::Source), current(2.0)));
        run.initialize();
        auto& A = run.harmonic->getMagneticVectorPotential().getGridFunction();
        projectAxialPotential(A.real());
        A.imag() = 0.0;
        // j omega Psi with Psi = 0.1 Wb at 50 Hz.
        double const omega = 2.0 * std::numbers::pi * 50.0;
        auto const emf = BackElectromotiveForceReport("emf", 0).evaluate().Complex();
        EXPECT_NEAR(emf.real(), 0.0, 1e-12);
        EXPECT_NEAR(emf.imag(), 0.1 * omega, 1e-10);
        double const R = ResistanceReport("R", 0).evaluate().Scalar();
        auto const total = ExcitationCoilVoltageReport("V", 0).evaluate().Complex();
        EXPECT_NEAR(total.real(), 2.0 * R, 1e-12);
        EXPECT_NEAR(total.imag(), 0.1 * omega, 1e-10);
        // The flux linkage is the time-domain model's, which is zero here.
        EXPECT_EQ(MagneticFluxLinkageReport("psi", 0).evaluate().Scalar(), 0.0);
    }
}

TEST(CoilReports, VoltageReportRoundTrip)
{
    using Contribution = ExcitationCoilVoltageReport::Contribution;
    Properties saved;
    ExcitationCoilVoltageReport("V", 2, Contribution::Ohmic).save(saved);
    EXPECT_EQ(saved.getJson()["Contribution"], "Ohmic");
    EXPECT_EQ(saved.getJson()["ClassName"], "electromagnetic.ExcitationCoilVoltageReport");
    auto restored = std::dynamic_pointer_cast<ExcitationCoilVoltageReport>(
        Serialization::getInstance().create("electromagnetic.ExcitationCoilVoltageReport", saved));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getContribution(), Contribution::Ohmic);
    EXPECT_EQ(restored->getCoilIndex(), 2);
    EXPECT_EQ(restored->getName(), "V");

    Properties bogus(saved.getJson());
    bogus.getJson()["Contribution"] = "Bogus";
    EXPECT_EQ(messageOf([&] { ExcitationCoilVoltageReport report(bogus); }),
              "Properties::load: unknown Contribution value 'Bogus' for key 'Contribution'.");
}

TEST(CoilReports, SlabLineInductanceAndImpedance)
{
    double const closedForm = 14.0 * mu0 * slabScale / 3.0;
    double solidInductance = 0.0;
    {
        // Without eddy currents the time-harmonic system is real.
        CoilRun run("coil-report-slab-line", writeSlabLine(), true, true, 2, false, false);
        addEndCaps(run, {1, 6, 7, 8, 9, 10});
        run.add(slabPair(std::make_shared<CoilTypeSolid>(),
                         std::make_shared<CoilExcitationVoltage>(std::make_shared<CffConstantScalar>(1e-3),
                                                                 std::make_shared<CffConstantScalar>(0.0))));
        run.initialize();
        test::OutputCapture printed;
        solidInductance = inductanceOf(MagneticInductanceReport("L").evaluate());
        EXPECT_NEAR(solidInductance / closedForm, 1.0, 1e-6);
        // A second evaluation starts from an empty right-hand side again.
        EXPECT_EQ(inductanceOf(MagneticInductanceReport("L").evaluate()), solidInductance);

        EXPECT_EQ(messageOf([] { MagneticImpedanceReport("Z").evaluate(); }),
                  "MagneticImpedanceReport 'Z': coil 'pair' is solid, whose impedance this report does not give (it "
                  "injects a unit current density, which leaves out the conductor's own resistance and eddy "
                  "currents); divide its ExcitationCoilVoltageReport by its ExcitationCoilCurrentReport instead.");
        EXPECT_EQ(printed.text().find("failed to converge"), std::string::npos) << printed.text();
    }
    {
        // The slabs as two coils, both carrying their ampere up: the pair's inductance is
        // L11 + L22 - L12 - L21, and the mutual entries nearly agree.
        CoilRun run("coil-report-slab-line-two", writeSlabLine(), true, true, 2, false, false);
        addEndCaps(run, {1, 6, 7, 8, 9, 10});
        for (auto [name, slab, in, out] : {std::tuple{"up", 1, 7, 9}, std::tuple{"down", 3, 8, 10}})
            run.add(std::make_shared<CoilSpecification>(
                name, Marker(Where::Volume, {slab}),
                std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {in}), Marker(Where::Boundary, {out})),
                std::make_shared<CoilTypeSolid>(), phasorCurrent(1.0)));
        run.initialize();
        auto const value = MagneticInductanceReport("L").evaluate();
        auto const& L = std::get<mfem::DenseMatrix>(value.getValue());
        ASSERT_EQ(L.Height(), 2);
        EXPECT_NEAR((L(0, 0) + L(1, 1) - L(0, 1) - L(1, 0)) / solidInductance, 1.0, 1e-6);
        EXPECT_NEAR(L(0, 1) / L(1, 0), 1.0, 1e-6);
    }
    {
        // N turns link N times the flux of N times the current. The impedance's in-phase
        // part is the excitation's series resistance alone.
        CoilRun run("coil-report-slab-line-stranded", writeSlabLine(), true, true, 2, false, false);
        addEndCaps(run, {1, 6, 7, 8, 9, 10});
        run.add(slabPair(stranded(3, 1.0),
                         std::make_shared<CoilExcitationVoltage>(std::make_shared<CffConstantScalar>(1e-3),
                                                                 std::make_shared<CffConstantScalar>(2.0))));
        run.initialize();
        test::OutputCapture printed;
        EXPECT_NEAR(inductanceOf(MagneticInductanceReport("L").evaluate()) / solidInductance, 9.0, 1e-8);
        auto const impedance = MagneticImpedanceReport("Z").evaluate();
        auto const& Z = std::get<ComplexMatrix>(impedance.getValue());
        double const omega = 2.0 * std::numbers::pi * 50.0;
        EXPECT_NEAR(Z.real()(0, 0), 2.0, 1e-12);
        EXPECT_NEAR(Z.imag()(0, 0) / omega / solidInductance, 9.0, 9e-6);
    }
}

// The unit-current solve of the inductance report takes about as many iterations on finer
// meshes: a bar of n x n x 4n cubes with tangential flux on its whole surface.
TEST(CoilReports, InductanceIterationsStayLevelUnderRefinement)
{
    int previous = 0;
    for (int n : {4, 8, 12})
    {
        auto const path = vornel::test::writeSharedMesh(std::format("coil-refined-bar-{}-np{}.mesh", n, worldSize()),
                                                        [n] {
                                                            return mfem::Mesh::MakeCartesian3D(
                                                                n, n, 4 * n, mfem::Element::HEXAHEDRON, 0.01, 0.01,
                                                                0.04);
                                                        });
        CoilRun run("coil-report-refined-bar", path);
        run.magnetic->addCondition(
            std::make_shared<TangentialMagneticFluxBoundaryCondition>("outer", Marker(Where::Boundary, true)));
        run.add(bar(std::make_shared<CoilTypeSolid>(), current(1.0)));
        run.initialize();
        MagneticInductanceReport report("L");
        report.evaluate();
        int const iterations = report.getLastIterations();
        EXPECT_GT(iterations, 0) << "n = " << n;
        if (previous > 0)
        {
            EXPECT_LE(iterations, previous + 1) << "n = " << n;
        }
        previous = iterations;
    }
}

// An incompatible load (one ampere along a bar with no return, in a system without a gauge)
// keeps the solver from converging: the report says so and still answers.
TEST(CoilReports, InductanceOfAnUnconvergedSolveIsReportedWithTheSolversLine)
{
    // Without regularisation: the run's own regularised model is not made.
    CoilRun run("coil-report-unconverged", writeBar(), false);
    run.magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, false,
                                                             Electromagnetics::Common::Formulation::A);
    run.magnetic->addMaterial(copper());
    run.simulation->getModelManager()->addModel(run.magnetic);
    addEndCaps(run);
    run.add(bar(std::make_shared<CoilTypeSolid>(), current(1.0)));
    run.initialize();
    ASSERT_TRUE(run.magnetic->isSingular());
    test::OutputCapture printed;
    auto const L = MagneticInductanceReport("L").evaluate();
    EXPECT_EQ(L.getType(), ValueType::Tensor);
    if (worldRank() == 0)
    {
        EXPECT_NE(printed.text().find("'MagneticInductanceReport' solver failed to converge."), std::string::npos);
    }
}

// The integration of a coil report that fails on one process fails on every process, before
// the sum that would wait for it.
TEST(CoilReports, AnIntegrationFailingOnOneProcessFailsOnAll)
{
    CoilRun run("coil-report-failure", writeBar());
    run.add(bar(std::make_shared<CoilTypeSolid>(), current(1.0)));
    run.initialize();
    struct Failing : ScalarEngine<Failing>, CoefficientOrderTrait
    {
        double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
        {
            if (worldRank() == 1) throw std::runtime_error("broken engine");
            return 1.0;
        }
        int coefficientOrder() const override { return 0; }
    };
    struct Site;
    auto& mesh = run.pmesh();
    Marker const all(Where::Volume, true);
    std::string const message = messageOf([&] {
        globalIntegral("Coil test", [&] {
            return integrateOverMarker<Site>(mesh, all, [] { return std::make_unique<Failing>(); });
        });
    });
    if (worldSize() == 1)
        EXPECT_EQ(message, "no error");
    else if (worldRank() == 1)
        EXPECT_EQ(message, "broken engine");
    else
        EXPECT_EQ(message, "Coil test: the integration failed on another process.");

    // Without a failure the volume of the bar comes back, and an engine without an order is
    // refused before any cell is visited.
    struct Unit : ScalarEngine<Unit>
    {
        double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const { return 1.0; }
    };
    EXPECT_NEAR(globalIntegral("Coil test", [&] {
                    return integrateOverMarker<Site>(mesh, all, [] { return std::make_unique<Unit>(); }, 0);
                }),
                1e-5, 1e-17);
    EXPECT_EQ(messageOf([&] { integrateOverMarker<Site>(mesh, all, [] { return std::make_unique<Unit>(); }); }),
              "Coefficient does not report a polynomial order for quadrature sizing.");
}

// One millivolt across the copper bar drives V / R = 58.0 A through it, in a steady run of
// the time-domain model and at 1 Hz in the time-harmonic one (where no eddy currents flow).
TEST(CoilReports, CurrentOfAVoltageDrivenSolidBar)
{
    for (bool harmonic : {false, true})
    {
        CoilRun run("coil-report-voltage-bar", writeBar(), true, harmonic, 1, false);
        if (harmonic) run.harmonic->setFrequency(1.0);
        addEndCaps(run);
        run.add(bar(std::make_shared<CoilTypeSolid>(),
                    std::make_shared<CoilExcitationVoltage>(std::make_shared<CffConstantScalar>(1e-3),
                                                            std::make_shared<CffConstantScalar>(0.0))));
        run.initialize();
        double const expected = 1e-3 * copperConductivity * 1e-4 / 0.1;
        auto const I = ExcitationCoilCurrentReport("I", 0).evaluate();
        // The prescribed voltage is the total; all of it drops across the bar's resistance,
        // which the current that flows through it measures.
        using Contribution = ExcitationCoilVoltageReport::Contribution;
        auto const ohmic = ExcitationCoilVoltageReport("V", 0, Contribution::Ohmic).evaluate();
        auto const induced = ExcitationCoilVoltageReport("V", 0, Contribution::Induced).evaluate();
        if (harmonic)
        {
            EXPECT_NEAR(I.Complex().real(), expected, 1e-8);
            EXPECT_NEAR(I.Complex().imag(), 0.0, 1e-8);
            EXPECT_NEAR(ohmic.Complex().real(), 1e-3, 1e-12);
            EXPECT_NEAR(std::abs(induced.Complex()), 0.0, 1e-12);
        }
        else
        {
            EXPECT_NEAR(I.Scalar(), expected, 1e-8);
            EXPECT_EQ(ExcitationCoilVoltageReport("V", 0).evaluate().Scalar(), 1e-3);
            EXPECT_NEAR(ohmic.Scalar(), 1e-3, 1e-12);
            EXPECT_DOUBLE_EQ(induced.Scalar() + ohmic.Scalar(), 1e-3);
        }
    }
}

TEST(CoilReports, ImpedanceNeedsTheVectorPotentialFormulation)
{
    namespace TH = Electromagnetics::TimeHarmonicMagnetic;
    CoilRun run("coil-report-tomega", writeBar(), false, false);
    run.harmonic = std::make_shared<TH::TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 1,
                                                                   Electromagnetics::Common::Formulation::TOmega);
    run.harmonic->addMaterial(harmonicCopper());
    run.harmonic->addCondition(
        std::make_shared<TH::TangentialMagneticFluxBoundaryCondition>("caps", Marker(Where::Boundary, {1, 6})));
    run.simulation->getModelManager()->addModel(run.harmonic);
    run.add(bar(std::make_shared<CoilTypeStranded>(1, nullptr), current(1.0)));
    run.initialize();
    EXPECT_EQ(messageOf([] { MagneticImpedanceReport("Z").evaluate(); }),
              "MagneticImpedanceReport 'Z': the time-harmonic magnetic model must use the vector-potential "
              "formulation.");
}

// The coil model added after the magnetic model was set up has no coil fields yet: the
// evaluation stops where it first reads one.
TEST(CoilReports, ImpedanceNeedsTheCoilModelSetUp)
{
    CoilRun run("coil-report-late-coil-model", writeBar(), false, true);
    run.harmonic->addCondition(std::make_shared<Electromagnetics::TimeHarmonicMagnetic::TangentialMagneticFluxBoundaryCondition>(
        "caps", Marker(Where::Boundary, {1, 6})));
    run.add(bar(std::make_shared<CoilTypeStranded>(1, nullptr), current(1.0)));
    {
        test::OutputCapture quiet;
        run.simulation->getModelManager()->initialize();
    }
    run.simulation->getModelManager()->addModel(run.model);
    EXPECT_THROW(MagneticImpedanceReport("Z").evaluate(), std::runtime_error);
}

namespace {

// A coaxial line 0.1 m long along z: inner conductor r < a (attribute 1), air up to b (2),
// outer conductor from b to c (3). Its bottom and top faces are 7 and 9 on the inner
// conductor, 8 and 10 on the outer one, 1 and 6 on the air; the mantle r = c is 11. The
// cross-section is an O-grid: a square core of 4 x 4 cells and rings of 16 cells along the
// rays through the core's edge, built at max-norm levels 1..6 whose vertices are mapped
// onto circles from the inner conductor's surface on; no cell straddles a diagonal, so none
// degenerates at a corner. The cells stay straight-sided: every report then integrates the
// same polynomials, and the 16-sided rings change the line's inductance by well under 1%.
constexpr double coaxInner = 1e-3, coaxOuterIn = 3.5e-3, coaxOuterOut = 4e-3, coaxLength = 0.1;

// DC inductance of the line with uniform current in both conductors.
double coaxInductance()
{
    double const b2 = coaxOuterIn * coaxOuterIn, c2 = coaxOuterOut * coaxOuterOut;
    double const outer = (c2 * c2 * std::log(coaxOuterOut / coaxOuterIn) - (3.0 * c2 - b2) * (c2 - b2) / 4.0) /
                         ((c2 - b2) * (c2 - b2));
    return mu0 * coaxLength / (2.0 * std::numbers::pi) * (std::log(coaxOuterIn / coaxInner) + 0.25 + outer);
}

std::string writeCoax()
{
    return vornel::test::writeSharedMesh(std::format("coil-coax-np{}.mesh", worldSize()), [] {
        constexpr int m = 4, levels = 6;
        double const radius[levels + 1] = {0.0, 0.5e-3, coaxInner, 1.52e-3, 2.3e-3, coaxOuterIn, coaxOuterOut};
        auto ring = [](double x, double y) { return std::max(std::abs(x), std::abs(y)); };
        auto regionOf = [](double t) { return t < 2.0 ? 1 : (t < 5.0 ? 2 : 3); };
        int const perRing = 4 * m;
        mfem::Mesh plane(2, (m + 1) * (m + 1) + perRing * (levels - 1), m * m + perRing * (levels - 1), perRing);
        for (int j = 0; j <= m; ++j)
            for (int i = 0; i <= m; ++i) plane.AddVertex(-1.0 + 2.0 * i / m, -1.0 + 2.0 * j / m);
        auto core = [&](int i, int j) { return j * (m + 1) + i; };
        // The core's edge counter-clockwise from (-1, -1).
        std::vector<int> edge;
        for (int i = 0; i < m; ++i) edge.push_back(core(i, 0));
        for (int j = 0; j < m; ++j) edge.push_back(core(m, j));
        for (int i = m; i > 0; --i) edge.push_back(core(i, m));
        for (int j = m; j > 0; --j) edge.push_back(core(0, j));
        for (int t = 2; t <= levels; ++t)
            for (int k = 0; k < perRing; ++k)
            {
                double const* v = plane.GetVertex(edge[static_cast<std::size_t>(k)]);
                plane.AddVertex(t * v[0], t * v[1]);
            }
        auto at = [&](int t, int k) {
            k %= perRing;
            return t == 1 ? edge[static_cast<std::size_t>(k)] : (m + 1) * (m + 1) + (t - 2) * perRing + k;
        };
        for (int j = 0; j < m; ++j)
            for (int i = 0; i < m; ++i)
                plane.AddQuad(core(i, j), core(i + 1, j), core(i + 1, j + 1), core(i, j + 1), 1);
        for (int t = 1; t < levels; ++t)
            for (int k = 0; k < perRing; ++k)
                plane.AddQuad(at(t, k), at(t + 1, k), at(t + 1, k + 1), at(t, k + 1), regionOf(t + 0.5));
        for (int k = 0; k < perRing; ++k) plane.AddBdrSegment(at(levels, k), at(levels, k + 1), 11);
        plane.FinalizeQuadMesh(1, 1, true);
        std::unique_ptr<mfem::Mesh> mesh(mfem::Extrude2D(&plane, 2, coaxLength));
        for (int b = 0; b < mesh->GetNBE(); ++b)
        {
            auto const c = vornel::test::boundaryElementCentre(*mesh, b);
            bool const bottom = c[2] < 1e-9, top = c[2] > coaxLength - 1e-9;
            int const ends[4][2] = {{0, 0}, {7, 9}, {1, 6}, {8, 10}};
            int const region = regionOf(ring(c[0], c[1]));
            mesh->SetBdrAttribute(b, bottom ? ends[region][0] : top ? ends[region][1] : 11);
        }
        mesh->SetAttributes();
        mfem::VectorFunctionCoefficient map(3, [&](mfem::Vector const& p, mfem::Vector& q) {
            double const x = p(0), y = p(1), t = ring(x, y);
            q = p;
            if (t < 1e-12) return;
            int const j = std::min(static_cast<int>(t), levels - 1);
            double const r = radius[j] + (t - j) * (radius[j + 1] - radius[j]);
            // Squares in the core, circles from the inner conductor's surface on.
            double const w = std::clamp(t - 1.0, 0.0, 1.0), n = std::hypot(x, y);
            q(0) = r * ((1.0 - w) * x / t + w * x / n);
            q(1) = r * ((1.0 - w) * y / t + w * y / n);
        });
        mesh->Transform(map);
        return std::move(*mesh);
    });
}

// Both conductors as one coil, the outer one carrying the current back.
std::shared_ptr<CoilSpecification> coax(std::shared_ptr<CoilType> type, std::shared_ptr<CoilExcitation> excitation)
{
    return std::make_shared<CoilSpecification>(
        "coax", Marker(Where::Volume, {1, 3}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {7, 8}), Marker(Where::Boundary, {9, 10})),
        std::move(type), std::move(excitation), Marker(Where::Volume, {3}));
}

std::vector<int> const coaxCaps = {1, 6, 7, 8, 9, 10, 11};

} // namespace

// The line's inductance, the inductance of the two conductors as separate coils, and the
// N^2 of a winding with the impedance of its voltage circuit, at every process count alike.
TEST(CoilReports, CoaxInductanceAndImpedance)
{
    ASSERT_NEAR(coaxInductance(), 3.1006e-8, 1e-12);
    double solid = 0.0;
    {
        CoilRun run("coil-report-coax", writeCoax(), true, true, 2, false);
        addEndCaps(run, coaxCaps);
        run.add(coax(std::make_shared<CoilTypeSolid>(),
                     std::make_shared<CoilExcitationVoltage>(std::make_shared<CffConstantScalar>(1.0),
                                                             std::make_shared<CffConstantScalar>(0.0))));
        run.initialize();
        test::OutputCapture printed;
        solid = inductanceOf(MagneticInductanceReport("L").evaluate());
        EXPECT_NEAR(solid / coaxInductance(), 1.0, 1e-2);
        EXPECT_EQ(printed.text().find("failed to converge"), std::string::npos) << printed.text();
    }
    {
        CoilRun run("coil-report-coax-two", writeCoax(), true, false, 2);
        addEndCaps(run, coaxCaps);
        for (auto [name, conductor, in, out] : {std::tuple{"inner", 1, 7, 9}, std::tuple{"outer", 3, 8, 10}})
            run.add(std::make_shared<CoilSpecification>(
                name, Marker(Where::Volume, {conductor}),
                std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {in}), Marker(Where::Boundary, {out})),
                std::make_shared<CoilTypeSolid>(), phasorCurrent(1.0)));
        run.initialize();
        auto const value = MagneticInductanceReport("L").evaluate();
        auto const& L = std::get<mfem::DenseMatrix>(value.getValue());
        ASSERT_EQ(L.Height(), 2);
        EXPECT_NEAR((L(0, 0) + L(1, 1) - 2.0 * L(0, 1)) / solid, 1.0, 1e-6);
        EXPECT_NEAR(L(0, 1) / L(1, 0), 1.0, 1e-6);
    }
    {
        CoilRun run("coil-report-coax-stranded", writeCoax(), true, true, 2, false);
        addEndCaps(run, coaxCaps);
        run.add(coax(stranded(7, 1.0),
                     std::make_shared<CoilExcitationVoltage>(std::make_shared<CffConstantScalar>(1.0),
                                                             std::make_shared<CffConstantScalar>(2.0))));
        run.initialize();
        EXPECT_NEAR(inductanceOf(MagneticInductanceReport("L").evaluate()) / solid, 49.0, 1e-6 * 49.0);
        auto const impedance = MagneticImpedanceReport("Z").evaluate();
        auto const& Z = std::get<ComplexMatrix>(impedance.getValue());
        double const omega = 2.0 * std::numbers::pi * run.harmonic->getFrequency();
        EXPECT_EQ(Z.real()(0, 0), 2.0);
        EXPECT_NEAR(Z.imag()(0, 0) / omega / solid, 49.0, 1e-6 * 49.0);
    }
}

// One ampere at 50 Hz through the line as one solid coil, its conductors in series: the
// terminal voltage is R I + j omega L I, whatever voltage its circuit writes back.
TEST(CoilReports, TerminalVoltageOfACurrentDrivenSolidCoaxIsItsImpedanceTimesItsCurrent)
{
    CoilRun run("coil-report-coax-terminal", writeCoax(), false, true, 2, false);
    using Flux = Electromagnetics::TimeHarmonicMagnetic::TangentialMagneticFluxBoundaryCondition;
    run.harmonic->addCondition(std::make_shared<Flux>("caps", Marker(Where::Boundary, coaxCaps)));
    run.simulation->setRunner(std::make_shared<SteadyRunner>(2));
    auto excitation = std::make_shared<CoilExcitationCurrent>(std::make_shared<CffConstantScalar>(1.0),
                                                              std::make_shared<CffConstantScalar>(0.0));
    run.add(coax(std::make_shared<CoilTypeSolid>(), excitation));
    {
        test::OutputCapture quiet;
        run.simulation->getModelManager()->addModel(run.model);
        run.simulation->run();
    }
    ASSERT_TRUE(run.model->getCoilSpecifications()[0]->isActive());
    using Contribution = ExcitationCoilVoltageReport::Contribution;
    double const R = ResistanceReport("R", 0).evaluate().Scalar();
    double const omega = 2.0 * std::numbers::pi * 50.0;
    auto const total = ExcitationCoilVoltageReport("V", 0).evaluate().Complex();
    EXPECT_NEAR(total.real() / R, 1.0, 1e-3);
    EXPECT_NEAR(total.imag() / (omega * coaxInductance()), 1.0, 1e-2);
    auto const induced = ExcitationCoilVoltageReport("V", 0, Contribution::Induced).evaluate().Complex();
    EXPECT_NEAR(std::abs(total - induced - R), 0.0, 1e-12);
}

// A 1 V step on the stranded line behind 1 ohm: each backward-Euler step of the field is the
// RL circuit's step with the reported inductance, and at tau / 100 that recursion follows
// the exponential rise to within 1% of the final current.
TEST(CoilReports, CoaxRLStep)
{
    double const V0 = 1.0, R = 1.0;
    CoilRun run("coil-report-coax-rl", writeCoax(), false);
    // Without eddy currents anywhere: the current flows in the winding alone.
    run.magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                             Electromagnetics::Common::Formulation::A);
    run.magnetic->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "insulated copper", Marker(Where::Volume, true), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(copperConductivity),
        std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, 0.0), false));
    run.simulation->getModelManager()->addModel(run.magnetic);
    addEndCaps(run, coaxCaps);
    auto runner = std::make_shared<UnsteadyRunner>(1.0, 1.0, 2);
    run.simulation->setRunner(runner);
    auto excitation = std::make_shared<CoilExcitationVoltage>(std::make_shared<CffConstantScalar>(V0),
                                                              std::make_shared<CffConstantScalar>(R));
    run.add(coax(stranded(100, 0.5), excitation));
    test::OutputCapture quiet;
    run.initialize();
    double const L = inductanceOf(MagneticInductanceReport("L").evaluate());
    EXPECT_NEAR(L / (1e4 * coaxInductance()), 1.0, 0.05);
    double const tau = L / R, dt = tau / 100.0;
    runner->setTimeStepSize(dt);
    double expected = 0.0;
    for (int n = 1; n <= 3; ++n)
    {
        runner->advance(1);
        expected = (L * expected / dt + V0) / (L / dt + R);
        EXPECT_NEAR(excitation->getCurrent().Scalar(), expected, 1e-6 * expected) << "step " << n;
    }
    // The recursion against the exponential over five time constants.
    double worst = 0.0, i = 0.0;
    for (int n = 1; n <= 500; ++n)
    {
        i = (L * i / dt + V0) / (L / dt + R);
        worst = std::max(worst, std::abs(i - V0 / R * (1.0 - std::exp(-n * dt / tau))));
    }
    EXPECT_LT(worst, 0.01 * V0 / R);
}

namespace {

// A circular loop of round wire, radius R and wire radius a, in the plane z = 0 round the
// z axis, inside a cylinder of air of radius and half-height 7 R (attribute 2; its surface
// is the boundary 1). The meridian half-plane holds a tensor grid of cells graded away
// from the wire, whose square block round the wire is an O-grid: a core square, rings to
// the wire's circle (attribute 1) and rings from there to the block's edge. Revolved in
// `sectors` steps it gives hexahedra and, on the axis, wedges, which are split into
// tetrahedra; their second-order nodes then follow the exact revolution, with the
// midpoints of edges on the wire's surface on its circle, so the wire's surface is curved
// and every cell is bent round the axis.
constexpr double loopRadius = 0.05, loopWireRadius = 0.005;

mfem::Mesh curvedLoop(int sectors)
{
    double const R = loopRadius, a = loopWireRadius, w = 2.0 * a, outer = 7.0 * R;
    int const m = 2, inner = 2, between = 2;
    // Lines from `from` to `to`, the first step `first`, each next one `ratio` times longer.
    auto graded = [](double from, double to, double first, double ratio) {
        std::vector<double> lines;
        double const sense = to > from ? 1.0 : -1.0;
        double x = from, step = first;
        while (sense * (to - x) > 1.5 * step)
        {
            x += sense * step;
            lines.push_back(x);
            step *= ratio;
        }
        lines.push_back(to);
        return lines;
    };
    double const cell = 2.0 * w / m;
    std::vector<double> rho = graded(R - w, 0.0, cell, 2.0), z = graded(-w, -outer, cell, 2.0);
    std::reverse(rho.begin(), rho.end());
    std::reverse(z.begin(), z.end());
    rho.push_back(R - w);
    z.push_back(-w);
    int const i0 = static_cast<int>(rho.size()) - 1, j0 = static_cast<int>(z.size()) - 1;
    for (int k = 1; k <= m; ++k)
    {
        rho.push_back(R - w + k * cell);
        z.push_back(-w + k * cell);
    }
    for (double x : graded(R + w, outer, cell, 2.0)) rho.push_back(x);
    for (double x : graded(w, outer, cell, 2.0)) z.push_back(x);
    int const nr = static_cast<int>(rho.size()), nz = static_cast<int>(z.size());

    // The meridian: points (rho, z) and counter-clockwise quadrilaterals with attributes.
    std::vector<std::array<double, 2>> points;
    std::vector<std::pair<std::array<int, 4>, int>> quads;
    auto tensor = [&](int i, int j) { return j * nr + i; };
    for (int j = 0; j < nz; ++j)
        for (int i = 0; i < nr; ++i) points.push_back({rho[i], z[j]});
    auto inBlock = [&](int i, int j) { return i >= i0 && i < i0 + m && j >= j0 && j < j0 + m; };
    for (int j = 0; j + 1 < nz; ++j)
        for (int i = 0; i + 1 < nr; ++i)
            if (!inBlock(i, j))
                quads.push_back({{tensor(i, j), tensor(i + 1, j), tensor(i + 1, j + 1), tensor(i, j + 1)}, 2});
    // The block's edge counter-clockwise, and each of its points as a point of the square
    // [-1, 1]^2 round the wire's centre.
    std::vector<int> edge;
    for (int i = 0; i < m; ++i) edge.push_back(tensor(i0 + i, j0));
    for (int j = 0; j < m; ++j) edge.push_back(tensor(i0 + m, j0 + j));
    for (int i = m; i > 0; --i) edge.push_back(tensor(i0 + i, j0 + m));
    for (int j = m; j > 0; --j) edge.push_back(tensor(i0, j0 + j));
    int const around = 4 * m, levels = inner + between;
    double const core = 0.4 * a;
    auto atLevel = [&](int level, std::size_t k) -> std::array<double, 2> {
        auto const& b = points[static_cast<std::size_t>(edge[k])];
        double const s[2] = {(b[0] - R) / w, b[1] / w}, n = std::hypot(s[0], s[1]);
        std::array<double, 2> p{};
        for (int c = 0; c < 2; ++c)
        {
            double const onCircle = a * s[c] / n;
            p[c] = level <= inner ? (1.0 - double(level) / inner) * core * s[c] + double(level) / inner * onCircle
                                  : (1.0 - double(level - inner) / between) * onCircle +
                                        double(level - inner) / between * w * s[c];
        }
        p[0] += R;
        return p;
    };
    std::vector<std::vector<int>> ring(static_cast<std::size_t>(levels + 1));
    ring[static_cast<std::size_t>(levels)] = edge;
    for (int level = 1; level < levels; ++level)
        for (std::size_t k = 0; k < edge.size(); ++k)
        {
            ring[static_cast<std::size_t>(level)].push_back(static_cast<int>(points.size()));
            points.push_back(atLevel(level, k));
        }
    int const coreStart = static_cast<int>(points.size());
    auto corePoint = [&](int i, int j) { return coreStart + j * (m + 1) + i; };
    for (int j = 0; j <= m; ++j)
        for (int i = 0; i <= m; ++i) points.push_back({R + core * (2.0 * i / m - 1.0), core * (2.0 * j / m - 1.0)});
    for (int i = 0; i < m; ++i) ring[0].push_back(corePoint(i, 0));
    for (int j = 0; j < m; ++j) ring[0].push_back(corePoint(m, j));
    for (int i = m; i > 0; --i) ring[0].push_back(corePoint(i, m));
    for (int j = m; j > 0; --j) ring[0].push_back(corePoint(0, j));
    for (int j = 0; j < m; ++j)
        for (int i = 0; i < m; ++i)
            quads.push_back({{corePoint(i, j), corePoint(i + 1, j), corePoint(i + 1, j + 1), corePoint(i, j + 1)}, 1});
    for (int level = 0; level < levels; ++level)
        for (int k = 0; k < around; ++k)
        {
            auto const& in = ring[static_cast<std::size_t>(level)];
            auto const& out = ring[static_cast<std::size_t>(level + 1)];
            std::size_t const k0 = static_cast<std::size_t>(k), k1 = static_cast<std::size_t>((k + 1) % around);
            quads.push_back({{in[k0], out[k0], out[k1], in[k1]}, level < inner ? 1 : 2});
        }

    // The revolution: a point off the axis once per sector, a point on it once.
    std::vector<int> first(points.size());
    int count = 0;
    auto onAxis = [&](int p) { return points[static_cast<std::size_t>(p)][0] == 0.0; };
    for (std::size_t p = 0; p < points.size(); ++p)
    {
        first[p] = count;
        count += onAxis(static_cast<int>(p)) ? 1 : sectors;
    }
    auto id = [&](int p, int k) { return first[static_cast<std::size_t>(p)] + (onAxis(p) ? 0 : k % sectors); };
    int const boundaryCount = 2 * (nr - 1) * sectors + (nz - 1) * sectors;
    mfem::Mesh mesh(3, count, static_cast<int>(quads.size()) * sectors, boundaryCount);
    for (std::size_t p = 0; p < points.size(); ++p)
        for (int k = 0; k < (onAxis(static_cast<int>(p)) ? 1 : sectors); ++k)
        {
            double const theta = 2.0 * std::numbers::pi * k / sectors;
            auto const& q = points[p];
            mesh.AddVertex(q[0] * std::cos(theta), q[0] * std::sin(theta), q[1]);
        }
    for (int k = 0; k < sectors; ++k)
        for (auto const& [q, attribute] : quads)
        {
            // A counter-clockwise meridian face faces the direction of decreasing angle.
            if (onAxis(q[0]))
            {
                int const wedge[6] = {id(q[0], 0), id(q[1], k), id(q[1], k + 1), id(q[3], 0), id(q[2], k), id(q[2], k + 1)};
                mesh.AddWedge(wedge, attribute);
                continue;
            }
            int const hex[8] = {id(q[0], k + 1), id(q[1], k + 1), id(q[2], k + 1), id(q[3], k + 1),
                                id(q[0], k),     id(q[1], k),     id(q[2], k),     id(q[3], k)};
            mesh.AddHex(hex, attribute);
        }
    for (int k = 0; k < sectors; ++k)
    {
        for (int j = 0; j + 1 < nz; ++j)
        {
            int const side[4] = {id(tensor(nr - 1, j), k), id(tensor(nr - 1, j), k + 1), id(tensor(nr - 1, j + 1), k + 1),
                                 id(tensor(nr - 1, j + 1), k)};
            mesh.AddBdrQuad(side, 1);
        }
        for (int i = 0; i + 1 < nr; ++i)
            for (int j : {0, nz - 1})
            {
                int const p = tensor(i, j), q = tensor(i + 1, j);
                bool const top = j > 0;
                if (i == 0)
                {
                    int const t[3] = {id(p, 0), id(q, top ? k : k + 1), id(q, top ? k + 1 : k)};
                    mesh.AddBdrTriangle(t, 1);
                    continue;
                }
                int const face[4] = {id(p, k), id(top ? q : p, top ? k : k + 1), id(q, k + 1),
                                      id(top ? p : q, top ? k + 1 : k)};
                mesh.AddBdrQuad(face, 1);
            }
    }
    mesh.FinalizeTopology();
    mesh.Finalize(false, false);
    mfem::Mesh tetrahedra = mfem::Mesh::MakeSimplicial(mesh);
    // The tensor points inside the block belong to no cell.
    tetrahedra.RemoveUnusedVertices();
    tetrahedra.Finalize(false, true);
    tetrahedra.SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
    // Each edge's midpoint from its ends' cylindrical coordinates: the mean radius, height
    // and angle (an end on the axis takes the other's angle), on the wire's circle when both
    // ends are.
    auto& nodes = *tetrahedra.GetNodes();
    auto const* space = nodes.FESpace();
    mfem::Array<int> ends, vdofs;
    for (int e = 0; e < tetrahedra.GetNEdges(); ++e)
    {
        tetrahedra.GetEdgeVertices(e, ends);
        double r[2], h[2], theta[2];
        bool surface = true;
        for (int c = 0; c < 2; ++c)
        {
            double const* x = tetrahedra.GetVertex(ends[c]);
            r[c] = std::hypot(x[0], x[1]);
            h[c] = x[2];
            theta[c] = std::atan2(x[1], x[0]);
            surface = surface && std::abs(std::hypot(r[c] - R, h[c]) - a) < 1e-9 * a;
        }
        if (r[0] < 1e-12 * R) theta[0] = theta[1];
        if (r[1] < 1e-12 * R) theta[1] = theta[0];
        double const angle = theta[0] + 0.5 * std::remainder(theta[1] - theta[0], 2.0 * std::numbers::pi);
        double mr = 0.5 * (r[0] + r[1]), mh = 0.5 * (h[0] + h[1]);
        if (surface)
        {
            double const n = std::hypot(mr - R, mh);
            mr = R + a * (mr - R) / n;
            mh = a * mh / n;
        }
        space->GetEdgeInteriorVDofs(e, vdofs);
        nodes(vdofs[0]) = mr * std::cos(angle);
        nodes(vdofs[1]) = mr * std::sin(angle);
        nodes(vdofs[2]) = mh;
    }
    return tetrahedra;
}

} // namespace

// With second-order tetrahedra the wire's surface is curved; the closed loop's seed cell is
// found, its cut layer placed and its current normalised on them, and its inductance is
//   L = mu0 R (ln(8 R / a) - 7 / 4)
// for a uniform current in a thin ring.
TEST(CoilReports, ALoopOfWireOnCurvedTetrahedraHasTheInductanceOfARing)
{
    std::string const path =
        vornel::test::writeSharedMesh(std::format("coil-curved-loop-np{}.mesh", worldSize()), [] { return curvedLoop(8); });
    CoilRun run("coil-report-curved-loop", path, false);
    run.magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 2, false, true,
                                                             Electromagnetics::Common::Formulation::A);
    run.magnetic->addMaterial(copper(Marker(Where::Volume, {1})));
    run.magnetic->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "air", Marker(Where::Volume, {2}), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(0.0),
        std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, 0.0), false));
    run.magnetic->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("far", Marker(Where::Boundary, {1})));
    run.simulation->getModelManager()->addModel(run.magnetic);
    // Half-way between the wire's axis and its surface, in the middle of a sector: there the
    // wire bulges well beyond the straight chords between its cells' corners.
    double const angle = 3.0 * std::numbers::pi / 8.0, at = loopRadius + 0.5 * loopWireRadius;
    run.add(std::make_shared<CoilSpecification>(
        "loop", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyClosed>(at * std::cos(angle), at * std::sin(angle), 0.0,
                                             -std::sin(angle), std::cos(angle), 0.0),
        stranded(1, 1.0), current(1.0)));
    test::OutputCapture quiet;
    run.initialize();
    double const L = inductanceOf(MagneticInductanceReport("L").evaluate());
    double const ring = mu0 * loopRadius * (std::log(8.0 * loopRadius / loopWireRadius) - 1.75);
    EXPECT_NEAR(L / ring, 1.0, 0.01);
}

// Run only by the suite's pair of agreement runs (see tests/CMakeLists.txt): on one process
// it writes the bar's resistance and the current a millivolt drives through it, and the
// coax's inductance, to the file VORNEL_COIL_FIGURES names; on more processes it computes
// them again and compares with what the one process wrote.
TEST(CoilReports, DISABLED_FiguresAgreeAcrossProcessCounts)
{
    char const* file = std::getenv("VORNEL_COIL_FIGURES");
    ASSERT_NE(file, nullptr) << "VORNEL_COIL_FIGURES must name the file of the one-process figures";
    // A run that fails before writing must not leave an earlier run's figures to compare with.
    if (worldSize() == 1) std::remove(file);
    std::vector<std::pair<std::string, double>> figures;
    {
        CoilRun run("coil-agreement-bar", writeBar());
        addEndCaps(run);
        run.add(bar(std::make_shared<CoilTypeSolid>(), current(1.0)));
        run.initialize();
        figures.emplace_back("resistance", ResistanceReport("R", 0).evaluate().Scalar());
    }
    {
        CoilRun run("coil-agreement-voltage-bar", writeBar(), true, false, 1, false);
        addEndCaps(run);
        run.add(bar(std::make_shared<CoilTypeSolid>(),
                    std::make_shared<CoilExcitationVoltage>(std::make_shared<CffConstantScalar>(1e-3),
                                                            std::make_shared<CffConstantScalar>(0.0))));
        run.initialize();
        figures.emplace_back("current", ExcitationCoilCurrentReport("I", 0).evaluate().Scalar());
    }
    {
        CoilRun run("coil-agreement-coax", writeCoax());
        addEndCaps(run, coaxCaps);
        run.add(coax(std::make_shared<CoilTypeSolid>(), current(1.0)));
        run.initialize();
        figures.emplace_back("inductance", inductanceOf(MagneticInductanceReport("L").evaluate()));
    }
    if (worldSize() == 1)
    {
        std::ofstream out(file);
        out.precision(17);
        for (auto const& [name, value] : figures) out << name << ' ' << value << '\n';
        ASSERT_TRUE(out.good()) << "cannot write " << file;
        return;
    }
    std::ifstream in(file);
    ASSERT_TRUE(in.good()) << "no one-process figures in " << file;
    for (auto const& [name, value] : figures)
    {
        std::string reference;
        double one = 0.0;
        ASSERT_TRUE(in >> reference >> one) << name << " missing from " << file;
        ASSERT_EQ(reference, name);
        EXPECT_NEAR(value / one, 1.0, 1e-10) << name << ": " << value << " against " << one << " on one process";
    }
}

