// A WR-90 guide along x closed by two waveguide ports: the one at x = 0 launches a broadband
// TE10 pulse, the one at x = L only terminates. A termination by the free-space impedance
// mismatches the TE10 wave impedance eta0 k / beta, so the far port reflects
// (eta0 - Z_TE) / (eta0 + Z_TE); two probes separate the forward and the backward wave.
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffTimeSignals.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/WaveguidePortCondition.hpp"

#include "Core/Mesh/MeshTestUtils.hpp"
#include "TimeDomainMaxwellSupport.hpp"

#include <array>
#include <cstdio>
#include <complex>
#include <optional>
#include <numbers>

using namespace vornel;
using namespace vornel::test::tdmaxwell;

namespace {

constexpr double a = 22.86e-3;
constexpr double b = 10.16e-3;
constexpr double length = 40e-3;
constexpr double eta0 = 376.730313412;

// Box attributes: 1 z=0, 2 y=0, 3 x=L, 4 y=a, 5 x=0, 6 z=b. With `loaded`, the half x > L/2
// is a second material (volume attribute 2).
std::string guideMesh(bool loaded)
{
    return vornel::test::writeSharedMesh(
        std::format("tdmaxwell-wr90-{}-np{}.mesh", loaded ? "loaded" : "empty", vornel::test::worldSize()),
        [loaded]() -> mfem::Mesh const& {
            static mfem::Mesh mesh;
            mesh = mfem::Mesh::MakeCartesian3D(5, 2, 1, mfem::Element::HEXAHEDRON, length, a, b);
            if (loaded)
            {
                for (int e = 0; e < mesh.GetNE(); ++e)
                {
                    mfem::Vector centre;
                    mesh.GetElementCenter(e, centre);
                    mesh.SetAttribute(e, centre(0) > 0.5 * length ? 2 : 1);
                }
                mesh.SetAttributes();
            }
            return mesh;
        });
}

std::shared_ptr<TimeDomainMaxwellGeneralMaterial> dielectric(std::string const& name, Marker const& marker,
                                                             double relative)
{
    return std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        name, marker, std::make_shared<ElectricPermittivityMethodLinearIsotropic>(relative), nullptr);
}


// What two probes see of a broadband TE10 pulse launched at x = 0 towards the far port at x =
// L: the forward and the backward wave at each frequency, E = A exp(-i beta x) + B exp(i beta
// x) (exp(-gamma x) and exp(gamma x) in a lossy fill), and the waveform's own spectrum at the
// same frequencies.
struct Waves
{
    std::vector<std::complex<double>> forward, backward, waveform;
};

// The TE10 propagation constant gamma = sqrt((pi / a)^2 - omega^2 mu (eps0 - i sigma / omega)),
// with a positive real part: exp(-gamma x) travels along x and decays.
std::complex<double> gammaTE10(double f, double sigma = 0.0)
{
    double const omega = 2.0 * std::numbers::pi * f;
    auto const k2 = omega * omega * vacuumPermeability * std::complex<double>(vacuumPermittivity, -sigma / omega);
    auto const gamma = std::sqrt(std::pow(std::numbers::pi / a, 2) - k2);
    return gamma.real() < 0.0 ? -gamma : gamma;
}

// The guide's 5 x 2 x 1 cells with those at y < a/2 refined once: the faces between the
// refinement levels cross both port faces, and the refined cells lie on the first processes,
// the others on the last.
void refineHalfGuide(Simulation& simulation)
{
    auto serial = mfem::Mesh::MakeCartesian3D(5, 2, 1, mfem::Element::HEXAHEDRON, length, a, b);
    auto partition = vornel::test::refineOnceAndSplitByLevel(
        serial, [](mfem::Vector const& centre) { return centre(1) < 0.5 * a; }, vornel::test::worldSize());
    simulation.getDomain()->getMesh()->swap(serial, {}, {}, Mesh::NonConformingOption::defaultOption(), &partition,
                                            MeshOrdering::NONE);
}

Waves launchPulse(double centre, std::optional<double> farFrequency, std::vector<double> const& frequencies,
                  double sigma = 0.0)
{
    auto simulation = Simulation::New("tdmaxwell-wr90", guideMesh(false));
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 2, TimeSteppingScheme::RK4);
    if (sigma > 0.0)
        model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
            "lossy air", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
            std::make_shared<ElectricConductivityMethodLinearIsotropic>(sigma)));
    else
        model->addMaterial(dielectric("air", Marker(Where::Volume, true), 1.0));
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {1, 2, 4, 6})));
    // Narrow enough that nothing reaches the 6.56 GHz cut-off, where energy would linger.
    double const width = 0.35e-9, delay = 4.0 * width;
    auto pulse = std::make_shared<CffGaussianPulse>(1.0, centre, width, delay, 0.0);
    model->addCondition(
        std::make_shared<WaveguidePortCondition>("in", Marker(Where::Boundary, {5}), 0, farFrequency ? *farFrequency : centre, pulse));
    model->addCondition(std::make_shared<WaveguidePortCondition>("out", Marker(Where::Boundary, {3}), 0, farFrequency));
    simulation->getModelManager()->addModel(model);
    double const dt = 1.0 / (20.0 * 12e9);
    auto runner = std::make_shared<UnsteadyRunner>(1.0, dt, 1);
    simulation->setRunner(runner);

    std::vector<double> const xs{12e-3, 20e-3};
    std::size_t const nf = frequencies.size();
    std::vector<std::array<std::complex<double>, 2>> phasor(nf);
    std::vector<std::complex<double>> spectrum(nf);
    testing::internal::CaptureStdout();
    runner->advance(0);
    Probe const first(*model, 2, {xs[0], 0.5 * a, 0.5 * b}), second(*model, 2, {xs[1], 0.5 * a, 0.5 * b});
    double const end = delay + 3e-9;
    for (int step = 1; step * dt <= end; ++step)
    {
        runner->advance(1);
        double const t = step * dt;
        double const e[2] = {first(), second()};
        for (std::size_t f = 0; f < nf; ++f)
        {
            auto const turn = std::exp(std::complex<double>(0.0, -2.0 * std::numbers::pi * frequencies[f] * t));
            for (std::size_t p = 0; p < 2; ++p) phasor[f][p] += e[p] * turn;
            double const s = (t - delay) / width;
            spectrum[f] += std::exp(-s * s) * std::cos(2.0 * std::numbers::pi * centre * (t - delay)) * turn;
        }
    }
    testing::internal::GetCapturedStdout();
    model.reset();
    simulation.reset();

    Waves waves;
    for (std::size_t f = 0; f < nf; ++f)
    {
        auto const gamma = gammaTE10(frequencies[f], sigma);
        auto const m00 = std::exp(-gamma * xs[0]), m01 = std::exp(gamma * xs[0]);
        auto const m10 = std::exp(-gamma * xs[1]), m11 = std::exp(gamma * xs[1]);
        auto const det = m00 * m11 - m01 * m10;
        waves.forward.push_back((phasor[f][0] * m11 - m01 * phasor[f][1]) / det);
        waves.backward.push_back((m00 * phasor[f][1] - m10 * phasor[f][0]) / det);
        waves.waveform.push_back(spectrum[f]);
    }
    return waves;
}

double impedanceTE10(double f)
{
    double const k = 2.0 * std::numbers::pi * f / c0;
    return eta0 * k / std::sqrt(k * k - std::pow(std::numbers::pi / a, 2));
}

} // namespace

TEST(TimeDomainMaxwellWaveguidePort, FreeSpaceTerminationReflectsTE10AsItsImpedanceMismatch)
{
    // A far port without a frequency terminates with the medium's impedance.
    std::vector<double> const frequencies{8e9, 10e9};
    auto const waves = launchPulse(9e9, std::nullopt, frequencies);
    for (std::size_t f = 0; f < 2; ++f)
    {
        double const zTE = impedanceTE10(frequencies[f]);
        double const expected = (eta0 - zTE) / (eta0 + zTE);
        auto const ratio = waves.backward[f] / waves.forward[f];
        EXPECT_GT(std::abs(waves.forward[f]), 0.0);
        EXPECT_NEAR(std::abs(ratio), std::abs(expected), 0.01) << frequencies[f] << " Hz";
        // The reflected wave has the sign of eta0 - Z_TE at x = L.
        double const beta = eta0 * 2.0 * std::numbers::pi * frequencies[f] / c0 / zTE;
        EXPECT_LT((ratio * std::exp(std::complex<double>(0.0, 2.0 * beta * length))).real(), 0.0)
            << frequencies[f] << " Hz";
    }
    EXPECT_NEAR((eta0 - eta0 * 209.5845 / 158.2383) / (eta0 + eta0 * 209.5845 / 158.2383), -0.1396, 1e-4);
}

// With a frequency, the port terminates with its mode's wave impedance there, Z_TE = omega mu
// / beta: at 10 GHz the TE10 wave leaves without reflection, at 8 GHz the guide's Z_TE(8) meets
// the termination Z_TE(10) and reflects (Z_TE(10) - Z_TE(8)) / (Z_TE(10) + Z_TE(8)) = -0.1372,
// load minus line as for any line; and the driven port's waveform of 1 sqrt(W)
// launches the wave that carries 1 W, E0 = sqrt(4 omega mu / (beta a b)) at the centre.
TEST(TimeDomainMaxwellWaveguidePort, PortWithAFrequencyIsMatchedToItsMode)
{
    std::vector<double> const frequencies{8e9, 10e9};
    auto const waves = launchPulse(10e9, 10e9, frequencies);
    double const z8 = impedanceTE10(8e9), z10 = impedanceTE10(10e9);
    EXPECT_NEAR(z10, 498.974, 1e-3);
    double const expected = (z10 - z8) / (z10 + z8);
    EXPECT_NEAR(expected, -0.1372, 1e-4);
    EXPECT_LT(std::abs(waves.backward[1] / waves.forward[1]), 0.01);
    auto const ratio = waves.backward[0] / waves.forward[0];
    EXPECT_NEAR(std::abs(ratio), std::abs(expected), 0.01);
    // The reflection at x = L has the sign of Z_TE(10) - Z_TE(8).
    double const beta8 = eta0 * 2.0 * std::numbers::pi * 8e9 / c0 / z8;
    EXPECT_LT((ratio * std::exp(std::complex<double>(0.0, 2.0 * beta8 * length))).real(), 0.0);

    double const omega = 2.0 * std::numbers::pi * 10e9;
    double const beta = omega / c0 * eta0 / z10;
    double const E0 = std::sqrt(4.0 * omega * vacuumPermeability / (beta * a * b));
    double const launched = std::abs(waves.forward[1]) / (E0 * std::abs(waves.waveform[1]));
    std::printf("matched port: |S11| at 10 GHz %.4f, at 8 GHz %.4f; launched amplitude / 1 W amplitude %.4f\n",
                std::abs(waves.backward[1] / waves.forward[1]), std::abs(waves.backward[0] / waves.forward[0]),
                launched);
    EXPECT_NEAR(launched, 1.0, 0.03);
}

// The ports of a locally refined guide end on their TE10 mode's wave impedance, omega mu /
// beta, as those of the uniform one, however the refinement levels and the partition cut
// their faces.
TEST(TimeDomainMaxwellWaveguidePort, PortsOnALocallyRefinedGuideAreMatchedToTheirMode)
{
    auto simulation = Simulation::New("tdmaxwell-wr90", guideMesh(false));
    refineHalfGuide(*simulation);
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 2, TimeSteppingScheme::RK4);
    model->addMaterial(dielectric("air", Marker(Where::Volume, true), 1.0));
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {1, 2, 4, 6})));
    auto pulse = std::make_shared<CffGaussianPulse>(1.0, 10e9, 0.35e-9, 1.4e-9, 0.0);
    auto in = std::make_shared<WaveguidePortCondition>("in", Marker(Where::Boundary, {5}), 0, 10e9, pulse);
    auto out = std::make_shared<WaveguidePortCondition>("out", Marker(Where::Boundary, {3}), 0, 10e9);
    model->addCondition(in);
    model->addCondition(out);
    {
        vornel::test::OutputCapture capture;
        model->initialize(*simulation->getDomain());
    }
    ASSERT_TRUE(model->getFESpace()->GetParMesh()->Nonconforming());
    EXPECT_NEAR(in->terminationImpedance(), impedanceTE10(10e9), 5e-3 * impedanceTE10(10e9));
    EXPECT_NEAR(out->terminationImpedance(), impedanceTE10(10e9), 5e-3 * impedanceTE10(10e9));
    model.reset();
    simulation.reset();
}

// In a lossy fill the mode's impedance Z = i omega mu / gamma is complex, while the port ends
// on a resistance: the one, |Z|^2 / Re Z, into which the mode's unit-power field delivers
// 1 W. At f0 the port then reflects (Z_T - Z) / (Z_T + Z) of the mode, 0.0767 at 0.1 S/m.
TEST(TimeDomainMaxwellWaveguidePort, PortInALossyFillEndsOnAResistance)
{
    double const f0 = 10e9, sigma = 0.1;
    auto const waves = launchPulse(f0, f0, {f0}, sigma);
    auto const gamma = gammaTE10(f0, sigma);
    auto const Z = std::complex<double>(0.0, 2.0 * std::numbers::pi * f0 * vacuumPermeability) / gamma;
    double const ZT = std::norm(Z) / Z.real();
    double const expected = std::abs((ZT - Z) / (ZT + Z));
    EXPECT_NEAR(expected, 0.0767, 5e-4);
    // Referred from the probes' origin to the port at x = L.
    double const measured = std::abs(waves.backward[0] / waves.forward[0] * std::exp(2.0 * gamma * length));
    std::printf("lossy fill: |S11| at f0 %.4f, for a resistance |Z|^2 / Re Z %.4f\n", measured, expected);
    EXPECT_NEAR(measured, expected, 0.01);
}

// Passivity of the ports: a pulse launched through a guide between two matched ports. A
// carrier w = cos(omega t) of the driven port carries 1 W over a period, so the port's wave
// carries 2 w^2 W at every instant, and by any time the ports have injected the integral of
// 2 w^2 at most; what the guide holds never exceeds it (it comes close before the pulse
// reaches the far port), and once the pulse has left through that port and nothing came
// back, the guide holds next to nothing.
TEST(TimeDomainMaxwellWaveguidePort, MatchedGuideNeverHoldsMoreThanThePortsInjected)
{
    auto simulation = Simulation::New("tdmaxwell-wr90", guideMesh(false));
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 2, TimeSteppingScheme::RK4);
    model->addMaterial(dielectric("air", Marker(Where::Volume, true), 1.0));
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {1, 2, 4, 6})));
    double const centre = 10e9, width = 0.35e-9, delay = 4.0 * width;
    auto pulse = std::make_shared<CffGaussianPulse>(1.0, centre, width, delay, 0.0);
    model->addCondition(std::make_shared<WaveguidePortCondition>("in", Marker(Where::Boundary, {5}), 0, centre, pulse));
    model->addCondition(std::make_shared<WaveguidePortCondition>("out", Marker(Where::Boundary, {3}), 0, centre));
    simulation->getModelManager()->addModel(model);
    double const dt = 1.0 / (20.0 * 12e9);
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
    for (int step = 1; step * dt <= 2.0 * delay + 2e-9; ++step)
    {
        runner->advance(1);
        injected += 0.5 * dt * (power((step - 1) * dt) + power(step * dt));
        double const stored = model->fieldEnergy();
        most = std::max(most, stored);
        // Before the pulse rises both are rounding errors.
        if (injected > 1e-6 * std::sqrt(0.5 * std::numbers::pi) * width) worst = std::max(worst, stored / injected);
    }
    double const left = model->fieldEnergy();
    testing::internal::GetCapturedStdout();
    std::printf("matched guide: injected %.4e J, most held %.4e J, held at most %.4f of the injected, %.2e of it at "
                "the end\n",
                injected, most, worst, left / injected);
    EXPECT_LE(worst, 1.01);
    EXPECT_GT(most, 0.2 * injected);
    EXPECT_LT(left, 1e-3 * injected);
    model.reset();
    simulation.reset();
}

// The termination impedance is that of the medium behind the port faces, not of an element
// elsewhere; a passive port needs no frequency and solves no modes.
TEST(TimeDomainMaxwellWaveguidePort, PassivePortTerminatesWithTheMediumBehindIt)
{
    auto simulation = Simulation::New("tdmaxwell-wr90-loaded", guideMesh(true));
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 1, TimeSteppingScheme::RK4);
    model->addMaterial(dielectric("air", Marker(Where::Volume, {1}), 1.0));
    model->addMaterial(dielectric("filled", Marker(Where::Volume, {2}), 4.0));
    auto far = std::make_shared<WaveguidePortCondition>("far", Marker(Where::Boundary, {3}));
    auto near = std::make_shared<WaveguidePortCondition>("near", Marker(Where::Boundary, {5}));
    model->addCondition(far);
    model->addCondition(near);
    testing::internal::CaptureStdout();
    model->initialize(*simulation->getDomain());
    testing::internal::GetCapturedStdout();
    EXPECT_NEAR(far->terminationImpedance(), 0.5 * eta0, 1e-6 * eta0);
    EXPECT_NEAR(near->terminationImpedance(), eta0, 1e-6 * eta0);
    EXPECT_EQ(far->incidentProfile(), nullptr);
    EXPECT_EQ(far->getProfileField(), nullptr);

    // A port on no face terminates nothing, which is no error: the first element's medium
    // stands in.
    WaveguidePortCondition nowhere("nowhere", Marker(Where::Boundary, {42}));
    nowhere.initialize(*model);
    double const Z = nowhere.terminationImpedance();
    EXPECT_TRUE(std::abs(Z - eta0) < 1e-6 * eta0 || std::abs(Z - 0.5 * eta0) < 1e-6 * eta0) << Z;
    model.reset();
    simulation.reset();
}

// The launched source reads the medium behind the port faces: with the same medium there,
// the source does not depend on what fills the rest of the guide.
TEST(TimeDomainMaxwellWaveguidePort, DrivenSourceReadsTheMediumBehindThePort)
{
    auto source = [](double front) {
        auto simulation = Simulation::New("tdmaxwell-wr90-source", guideMesh(true));
        auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 1, TimeSteppingScheme::RK4);
        model->addMaterial(dielectric("front", Marker(Where::Volume, {1}), front));
        model->addMaterial(dielectric("filled", Marker(Where::Volume, {2}), 4.0));
        auto port = std::make_shared<WaveguidePortCondition>("p", Marker(Where::Boundary, {3}), 0, 10e9,
                                                             std::make_shared<CffConstantScalar>(1.0));
        model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {1, 2, 4, 6})));
        model->addCondition(port);
        testing::internal::CaptureStdout();
        model->initialize(*simulation->getDomain());
        testing::internal::GetCapturedStdout();
        port->initialize(*model);
        port->attachSource(*model);
        EXPECT_NE(port->getProfileField(), nullptr);
        mfem::Vector rate(model->getFESpace()->GetVSize()), state(rate.Size());
        rate = 0.0;
        port->addSource(rate, state);
        model.reset();
        simulation.reset();
        return rate;
    };
    auto const filled = source(4.0);
    auto const mixed = source(1.0);
    double const size = std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, filled, filled));
    EXPECT_GT(size, 0.0);
    mfem::Vector difference(filled);
    difference -= mixed;
    EXPECT_LT(std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, difference, difference)), 1e-12 * size);
}

TEST(TimeDomainMaxwellWaveguidePort, DrivenPortNeedsAFrequencyAndSensibleArguments)
{
    auto simulation = Simulation::New("tdmaxwell-wr90-args", guideMesh(false));
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 1, TimeSteppingScheme::RK4);
    model->addMaterial(dielectric("air", Marker(Where::Volume, true), 1.0));
    testing::internal::CaptureStdout();
    model->initialize(*simulation->getDomain());
    testing::internal::GetCapturedStdout();
    Marker const faces(Where::Boundary, {5});
    auto const one = std::make_shared<CffConstantScalar>(1.0);
    // Refused by initialise, after the impedance is known.
    WaveguidePortCondition unfrequent("p", faces, 0, std::nullopt, one);
    EXPECT_THROW_MSG(unfrequent.initialize(*model), ApplicationException,
                     "Waveguide port [p]: a driven port (waveform supplied) requires a frequency.");
    EXPECT_NEAR(unfrequent.terminationImpedance(), eta0, 1e-6 * eta0);
    EXPECT_THROW_MSG(WaveguidePortCondition("p", faces, -1, 1e10, one), ValueRefused,
                     "WaveguidePortCondition 'p': mode_index is -1; it must be a whole number from 0 to 2147483647.");
    for (double bad : {0.0, -1e9, std::numeric_limits<double>::infinity()})
        EXPECT_THROW_MSG(WaveguidePortCondition("p", faces, 0, bad, one), ValueRefused,
                         std::format("WaveguidePortCondition 'p': frequency is {}; it must be a finite number above "
                                     "zero.",
                                     bad));

    // A mode cut off at the port's frequency carries no wave to match.
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {1, 2, 4, 6})));
    WaveguidePortCondition low("low", faces, 0, 5e9);
    testing::internal::CaptureStdout();
    EXPECT_THROW_MSG(low.initialize(*model), ApplicationException,
                     "Waveguide port [low]: mode 0 is cut off at 5e+09 Hz, so no wave of it can enter or leave; "
                     "give a frequency above its cut-off.");
    // The face, two linear cells across, holds one mode: there is no second one to carry.
    WaveguidePortCondition second("second", faces, 1, 1e10);
    EXPECT_THROW_MSG(second.initialize(*model), ApplicationException,
                     "Waveguide port [second]: the port face holds only 1 mode(s) at its mesh and element order 1, "
                     "and 2 were asked for; refine the port face or raise the element order.");
    testing::internal::GetCapturedStdout();

    // A driven port whose profile was never built is refused, not dereferenced.
    WaveguidePortCondition uninitialised("p", faces, 0, 1e10, one);
    try
    {
        uninitialised.attachSource(*model);
        ADD_FAILURE() << "a driven port without a profile was attached";
    }
    catch (std::exception const& error)
    {
        EXPECT_NE(std::string(error.what()).find("CffComposite: child coefficient is null."), std::string::npos)
            << error.what();
    }

    // A record restores a passive port, whatever else it holds.
    Properties record;
    record.save("Name", nlohmann::json{{"Name", "restored"}});
    record.save("Marker", faces);
    record.save("Frequency", 1e10);
    WaveguidePortCondition restored(record);
    EXPECT_EQ(restored.getName(), "restored");
    EXPECT_FALSE(restored.portWaveform().has_value());
    restored.initialize(*model);
    EXPECT_EQ(restored.incidentProfile(), nullptr);
    model.reset();
    simulation.reset();
}
