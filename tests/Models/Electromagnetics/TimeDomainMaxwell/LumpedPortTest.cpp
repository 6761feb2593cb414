// Lumped ports: their checks, the unit-power normalisation with the material next to the
// port, and the resistive sheet, which drains a cavity mode that crosses it.
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffTimeSignals.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/WaveguidePortCondition.hpp"

#include "TimeDomainMaxwellSupport.hpp"

#include <cstdio>
#include <limits>
#include <numbers>

using namespace vornel;
using namespace vornel::test::tdmaxwell;

namespace {

std::shared_ptr<CffScalarVariableTrait> one()
{
    return std::make_shared<CffConstantScalar>(1.0);
}

} // namespace

TEST(TimeDomainMaxwellLumpedPort, DirectionsAreCheckedNamingThePort)
{
    Marker const faces(Where::Boundary, {2});
    EXPECT_THROW_MSG(LumpedPortCondition("p", faces, 50.0, FixedVector(0, 0, 1), std::nullopt, one()),
                     ApplicationException,
                     "LumpedPortCondition 'p': a driven port needs field_direction and propagation_direction");
    EXPECT_THROW_MSG(LumpedPortCondition("p", faces, 50.0, FixedVector(1, 0, 0), FixedVector(1, 1, 0), one()),
                     ApplicationException,
                     "LumpedPortCondition 'p': field_direction must be orthogonal to propagation_direction");
    EXPECT_THROW_MSG(LumpedPortCondition("p", faces, 50.0, FixedVector(0, 0, 0), FixedVector(1, 0, 0), one()),
                     ApplicationException, "LumpedPortCondition 'p': field_direction must be a non-zero finite vector");
    // Any finite impedance is taken; one the saved record would hold as null is refused.
    for (double R : {0.0, -50.0})
    {
        Properties saved;
        LumpedPortCondition("p", faces, R).save(saved);
        EXPECT_EQ(saved.getJson().at("SurfaceImpedance").get<double>(), R);
    }
    EXPECT_THROW_MSG(LumpedPortCondition("p", faces, std::numeric_limits<double>::infinity()), ApplicationException,
                     "LumpedPortCondition 'p': the surface impedance must be finite, got inf");
    LumpedPortCondition driven("p", faces, 50.0, FixedVector(0, 0, 2), FixedVector(3, 0, 0), one());
    EXPECT_TRUE(driven.isDriven());
    EXPECT_EQ(driven.injectionAmplitude(), 0.0) << "no source before attachment";
    // A restored port has no waveform: it is a passive sheet, not a null access.
    Properties record;
    record.save("Name", nlohmann::json{{"Name", "r"}});
    record.save("Marker", faces);
    record.save("SurfaceImpedance", 50.0);
    LumpedPortCondition restored(record);
    EXPECT_FALSE(restored.isDriven());
    EXPECT_EQ(restored.injectionAmplitude(), 0.0);
}

// The port on the face x = 0 (boundary attribute 5) sits on elements of a dielectric with
// eps_r = 4 (volume attribute 1); the rest of the box is vacuum under volume attribute 5,
// the number the boundary carries. Unit power through the unit face: 1/2 Y |E0|^2 = 1.
TEST(TimeDomainMaxwellLumpedPort, UnitPowerUsesTheMaterialNextToThePort)
{
    auto const file = vornel::test::writeSharedMesh(
        std::format("tdmaxwell-port-np{}.mesh", vornel::test::worldSize()), []() -> mfem::Mesh const& {
            static mfem::Mesh mesh;
            mesh = mfem::Mesh::MakeCartesian3D(4, 2, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
            for (int e = 0; e < mesh.GetNE(); ++e)
            {
                mfem::Vector centre(3);
                mesh.GetElementCenter(e, centre);
                mesh.SetAttribute(e, centre(0) < 0.5 ? 1 : 5);
            }
            mesh.SetAttributes();
            return mesh;
        });
    auto simulation = Simulation::New("tdmaxwell-port", file);
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 1, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "dielectric", Marker(Where::Volume, {1}), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(4.0),
        nullptr));
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", Marker(Where::Volume, {5}), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        nullptr));
    auto port = std::make_shared<LumpedPortCondition>("feed", Marker(Where::Boundary, {5}), 50.0,
                                                      FixedVector(0, 1, 0), FixedVector(1, 0, 0), one());
    model->addCondition(port);
    auto nowhere = std::make_shared<LumpedPortCondition>("nowhere", Marker(Where::Boundary, {7}), 50.0,
                                                         FixedVector(0, 1, 0), FixedVector(1, 0, 0), one());
    simulation->getModelManager()->addModel(model);
    model->initialize(*simulation->getDomain());
    double const Y = 2.0 * std::sqrt(vacuumPermittivity / vacuumPermeability);
    EXPECT_NEAR(port->getIncidentAmplitude()(1), std::sqrt(2.0 / Y), 1e-12 * std::sqrt(2.0 / Y));
    EXPECT_EQ(port->getIncidentAmplitude()(0), 0.0);
    // A driven port whose marker selects no face on any process.
    EXPECT_THROW_MSG(nowhere->initialize(*model), ApplicationException,
                     "LumpedPortCondition 'nowhere': non-positive port power.");
    // On the outer boundary the port has its source but no sheet.
    ASSERT_NE(port->getPortMatrix(), nullptr);
    EXPECT_EQ(port->getPortMatrix()->getMatrix().NumNonZeroElems(), 0);
    ASSERT_NE(port->getPortSource(), nullptr);
    EXPECT_NEAR(port->injectionAmplitude(), 1.0, 0.0);
    model.reset();
    simulation.reset();
}

// A resistive sheet across the middle of the cavity drains the TE101 mode, whose E_y is
// tangential to it; the drained energy does not depend on the partition.
TEST(TimeDomainMaxwellLumpedPort, ResistiveSheetDrainsTheCavity)
{
    auto const file = boxWithInteriorFaces("tdmaxwell-resistor", 4, 0.0, 1.0, [](int axis, double coordinate, double const*) {
        return axis == 0 && std::abs(coordinate - 0.5) < 1e-12 ? 2 : 0;
    });
    auto simulation = Simulation::New("tdmaxwell-resistor", file);
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 2, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        nullptr));
    model->addCondition(std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {1})));
    auto sheet = std::make_shared<LumpedPortCondition>("sheet", Marker(Where::Boundary, {2}), 377.0);
    model->addCondition(sheet);
    model->setInitialElectricField(
        std::make_shared<CffLambdaVector>([](mfem::Vector const& x, mfem::Vector& E) { cavityE(x, E, 0.0); }));
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(1.0, 0.25 * 2.0 * std::numbers::pi / cavityOmega(), 1);
    simulation->setRunner(runner);
    testing::internal::CaptureStdout();
    runner->advance(0);
    auto energy = [&] {
        mfem::ConstantCoefficient zero(0.0);
        double e2 = 0.0, h2 = 0.0;
        for (int k = 0; k < 3; ++k)
        {
            e2 += std::pow(model->getFields().electric(k).ComputeL2Error(zero), 2);
            h2 += std::pow(model->getFields().magnetic(k).ComputeL2Error(zero), 2);
        }
        return 0.5 * (vacuumPermittivity * e2 + vacuumPermeability * h2);
    };
    double const before = energy();
    runner->advance(4);
    double const after = energy();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(sheet->isDriven());
    EXPECT_EQ(sheet->getPortSource(), nullptr);
    EXPECT_LT(after, 0.9 * before);
    // Measured on one process; on more the sheet is cut by the partition.
    EXPECT_NEAR(after / before, 6.065060197304192e-02, 1e-10 * 6.065060197304192e-02);
    model.reset();
    simulation.reset();
}

// Passivity of a driven lumped port: a sheet across the middle of a box whose outer faces
// all terminate with the impedance of the vacuum behind them launches a plane-wave pulse.
// Its unit-power normalisation makes a carrier w = cos(omega t) carry 1 W over a period, so
// 2 w^2 W at every instant; the box never holds more than the integral of that, and holds
// next to nothing once the pulse has left through its faces.
TEST(TimeDomainMaxwellLumpedPort, DrivenSheetNeverLeavesMoreEnergyThanItInjected)
{
    auto const file = boxWithInteriorFaces("tdmaxwell-driven-sheet", 4, 0.0, 1.0, [](int axis, double coordinate, double const*) {
        return axis == 0 && std::abs(coordinate - 0.5) < 1e-12 ? 2 : 0;
    });
    auto simulation = Simulation::New("tdmaxwell-driven-sheet", file);
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 2, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        nullptr));
    model->addCondition(std::make_shared<WaveguidePortCondition>("faces", Marker(Where::Boundary, {1}), 0, std::nullopt));
    double const centre = 0.3e9, width = 2e-9, delay = 4.0 * width;
    auto pulse = std::make_shared<CffGaussianPulse>(1.0, centre, width, delay, 0.0);
    model->addCondition(std::make_shared<LumpedPortCondition>("sheet", Marker(Where::Boundary, {2}), 377.0,
                                                              FixedVector(0, 0, 1), FixedVector(1, 0, 0), pulse));
    simulation->getModelManager()->addModel(model);
    double const dt = 0.05 / c0;
    auto runner = std::make_shared<UnsteadyRunner>(1.0, dt, 1);
    simulation->setRunner(runner);
    testing::internal::CaptureStdout();
    runner->advance(0);
    auto power = [&](double t) {
        double const s = (t - delay) / width;
        double const w = std::exp(-s * s) * std::cos(2.0 * std::numbers::pi * centre * (t - delay));
        return 2.0 * w * w;
    };
    double injected = 0.0, worst = 0.0, most = 0.0;
    for (int step = 1; step * dt <= 2.0 * delay + 20.0 / c0; ++step)
    {
        runner->advance(1);
        injected += 0.5 * dt * (power((step - 1) * dt) + power(step * dt));
        double const stored = model->fieldEnergy();
        most = std::max(most, stored);
        if (injected > 1e-6 * std::sqrt(0.5 * std::numbers::pi) * width) worst = std::max(worst, stored / injected);
    }
    double const left = model->fieldEnergy();
    testing::internal::GetCapturedStdout();
    std::printf("driven sheet: injected %.4e J, most held %.4e J, held at most %.4f of the injected, %.2e of it at "
                "the end\n",
                injected, most, worst, left / injected);
    EXPECT_LE(worst, 1.01);
    EXPECT_GT(most, 0.0);
    EXPECT_LT(left, 1e-3 * injected);
    model.reset();
    simulation.reset();
}
