// A straight WR-90 section at 10 GHz between an input and an output waveguide port: the
// TE10 wave passes unreflected and turns by -beta L; the S-parameter report reads both.
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Types/ComplexMatrix.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/WaveguidePortConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellMaterials.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/reports/SParametersReport.hpp"

#include "Core/Mesh/MeshTestUtils.hpp"
#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mfem.hpp>

#include <complex>
#include <format>
#include <functional>
#include <numbers>
#include <string_view>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeHarmonicMaxwell;

namespace thmaxwell_ports {

constexpr double mu0 = 1.25663706212e-6;
constexpr double eps0 = 8.8541878128e-12;
constexpr double a = 22.86e-3;
constexpr double b = 10.16e-3;
constexpr double length = 50e-3;
constexpr double frequency = 10e9;

double beta10(double f)
{
    double const k = 2.0 * std::numbers::pi * f * std::sqrt(mu0 * eps0);
    return std::sqrt(k * k - std::pow(std::numbers::pi / a, 2));
}

// Box attributes: 1 z=0, 2 y=0, 3 x=L, 4 y=a, 5 x=0, 6 z=b.
// With `filled`, the half x > L/2 has volume attribute 5, the number of the input port's
// boundary attribute.
std::string guideMesh(bool filled = false, double sectionLength = length)
{
    return vornel::test::writeSharedMesh(
        std::format("thmaxwell-wr90-{}-{:.0f}mm-np{}.mesh", filled ? "filled" : "empty", sectionLength * 1e3,
                    vornel::test::worldSize()),
        [filled, sectionLength]() -> mfem::Mesh const& {
            static mfem::Mesh mesh;
            mesh = mfem::Mesh::MakeCartesian3D(8, 4, 2, mfem::Element::HEXAHEDRON, sectionLength, a, b);
            if (filled)
            {
                for (int e = 0; e < mesh.GetNE(); ++e)
                {
                    mfem::Vector centre;
                    mesh.GetElementCenter(e, centre);
                    if (centre(0) > 0.5 * length) mesh.SetAttribute(e, 5);
                }
                mesh.SetAttributes();
            }
            return mesh;
        });
}

std::shared_ptr<TimeHarmonicMaxwellGeneralMaterial> medium(Marker const& marker, double relativePermittivity,
                                                            double conductivity = 0.0)
{
    std::shared_ptr<ComplexElectricConductivityPropertyTrait> sigma;
    if (conductivity > 0.0)
        sigma = std::make_shared<ComplexElectricConductivityMethodLinearIsotropic>(conductivity);
    else
        sigma = std::make_shared<ComplexElectricConductivityMethodInsulating>();
    return std::make_shared<TimeHarmonicMaxwellGeneralMaterial>(
        "medium", marker, std::make_shared<ComplexMagneticPermeabilityMethodLinearIsotropic>(1.0 / mu0),
        std::make_shared<ComplexElectricPermittivityMethodLinearIsotropic>(relativePermittivity * eps0),
        std::move(sigma));
}

struct Guide
{
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMaxwellModel> model;
    std::shared_ptr<WaveguideInputPortCondition> input;
    std::shared_ptr<WaveguideOutputPortCondition> output;

    explicit Guide(int modes = 0, bool filled = false, double f = frequency, double sectionLength = length,
                   double conductivity = 0.0, int order = 2)
    {
        simulation = Simulation::New("thmaxwell-wr90", guideMesh(filled, sectionLength));
        model = std::make_shared<TimeHarmonicMaxwellModel>(f, Marker(Where::Volume, true), order);
        if (filled)
        {
            model->addMaterial(medium(Marker(Where::Volume, {1}), 1.0));
            model->addMaterial(medium(Marker(Where::Volume, {5}), 4.0));
        }
        else
            model->addMaterial(medium(Marker(Where::Volume, true), 1.0, conductivity));
        model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {1, 2, 4, 6})));
        input = std::make_shared<WaveguideInputPortCondition>("in", Marker(Where::Boundary, {5}), modes);
        output = std::make_shared<WaveguideOutputPortCondition>("out", Marker(Where::Boundary, {3}), modes);
        model->addCondition(input);
        model->addCondition(output);
        simulation->getModelManager()->addModel(model);
    }
    ~Guide()
    {
        model.reset();
        simulation.reset();
    }
    void solve()
    {
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        testing::internal::CaptureStdout();
        simulation->run();
        testing::internal::GetCapturedStdout();
    }
};

std::complex<double> entry(Value const& value, int column)
{
    auto const& m = value.ComplexTensor();
    return {m.real()(0, column), m.imag()(0, column)};
}


TEST(TimeHarmonicMaxwellWaveguidePorts, MatchedSectionTransmitsWithThePhaseOfItsLength)
{
    Guide guide;
    guide.solve();
    double const beta = beta10(frequency);
    EXPECT_NEAR(beta, 158.2383, 1e-3);
    EXPECT_NEAR(guide.input->getPropagationConstant().real(), beta, 5e-3 * beta);
    ASSERT_NE(guide.input->getIncidentField(), nullptr);

    testing::internal::CaptureStdout();
    SParametersReport const s11("S11", *guide.input, 1, 0.0);
    SParametersReport const s21("S21", *guide.output, 1, 0.0);
    auto const reflected = entry(s11.evaluate(), 0);
    auto const transmitted = entry(s21.evaluate(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(std::abs(reflected), 0.02);
    EXPECT_NEAR(std::abs(transmitted), 1.0, 0.01);
    double const phase = std::arg(transmitted) * 180.0 / std::numbers::pi;
    EXPECT_NEAR(std::remainder(-beta * length * 180.0 / std::numbers::pi, 360.0), -93.32, 0.01);
    EXPECT_NEAR(phase, -93.32, 1.0);

    // A shifted reference plane turns the amplitude by exp(-2 i gamma d).
    double const d = 7e-3;
    testing::internal::CaptureStdout();
    auto const shifted = entry(SParametersReport("S11", *guide.input, 1, d).evaluate(), 0);
    testing::internal::GetCapturedStdout();
    auto const gamma = guide.input->getPropagationConstant();
    auto const expected = reflected * std::exp(std::complex<double>(0.0, -2.0) * gamma * d);
    EXPECT_LT(std::abs(shifted - expected), 1e-12 + 1e-9 * std::abs(reflected));
}

// A frequency sweep: a changed frequency zeroes the field, a run of the spent runner solves
// nothing and says so, and a report on the zeroed field is refused until reset() and run()
// solve it at the new frequency.
TEST(TimeHarmonicMaxwellWaveguidePorts, AFrequencySweepSolvesEachFrequencyOrSaysWhyNot)
{
    Guide guide;
    auto const s21 = [&] {
        vornel::test::OutputCapture capture;
        return entry(SParametersReport("S21", *guide.output, 1, 0.0).evaluate(), 0);
    };
    guide.solve();
    EXPECT_NEAR(std::abs(s21()), 1.0, 0.01);

    guide.model->setFrequency(8e9);
    std::string const refusal = "SParametersReport 'S21': the field of the Time-Harmonic Maxwell model has not been "
                                "solved at 8e+09 Hz since it was initialised, reset or given that frequency; call "
                                "Simulation.reset() and run() before evaluating.";
    EXPECT_THROW_MSG(s21(), ApplicationException, refusal);
    {
        // The finished runner solves nothing more.
        vornel::test::OutputCapture capture;
        guide.simulation->run();
    }
    EXPECT_THROW_MSG(s21(), ApplicationException, refusal);
    {
        vornel::test::OutputCapture capture;
        guide.simulation->reset();
        guide.simulation->run();
    }
    auto const transmitted = s21();
    EXPECT_NEAR(std::abs(transmitted), 1.0, 0.01);
    // The phase of the 8 GHz wave over the section, -beta L, against that of the 10 GHz one.
    EXPECT_NEAR(std::arg(transmitted), std::remainder(-beta10(8e9) * length, 2.0 * std::numbers::pi), 0.02);
}

// Below the TE10 cut-off of 6.557 GHz the mode decays as exp(-alpha x) from the input port, in
// a lossless guide as in one with a little loss: |S21| = exp(-alpha L), never its inverse.
TEST(TimeHarmonicMaxwellWaveguidePorts, SectionBelowCutOffAttenuatesTheDecayingMode)
{
    double const f = 5e9, sectionLength = 20e-3;
    double const omega = 2.0 * std::numbers::pi * f;
    for (double const sigma : {0.0, 1e-3})
    {
        SCOPED_TRACE(sigma);
        // gamma^2 = (pi/a)^2 - k^2 + i omega mu sigma; the field decays with Re gamma.
        std::complex<double> const squared(std::pow(std::numbers::pi / a, 2) - omega * omega * mu0 * eps0,
                                           omega * mu0 * sigma);
        double const alpha = std::sqrt(squared).real();
        Guide guide(0, false, f, sectionLength, sigma);
        guide.solve();
        EXPECT_NEAR(guide.input->getPropagationConstant().imag(), -alpha, 5e-3 * alpha);
        testing::internal::CaptureStdout();
        auto const transmitted = entry(SParametersReport("S21", *guide.output, 1, 0.0).evaluate(), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_NEAR(std::exp(-alpha * sectionLength), 0.169, 1e-3);
        EXPECT_NEAR(std::abs(transmitted), std::exp(-alpha * sectionLength), 0.01 * std::exp(-alpha * sectionLength));
    }
}

// Each port's mode is that of the medium behind it, also when the port's boundary attribute
// numbers a volume of another material; a report on a marker without faces is refused.
TEST(TimeHarmonicMaxwellWaveguidePorts, PortsReadTheMediumBehindThem)
{
    Guide guide(0, true);
    testing::internal::CaptureStdout();
    guide.model->initialize(*guide.simulation->getDomain());
    guide.input->initialize(*guide.model);
    testing::internal::GetCapturedStdout();
    EXPECT_NEAR(guide.input->getPropagationConstant().real(), beta10(frequency), 5e-3 * beta10(frequency));
    // The output port's face, read as a port of its own: the mode of the filled half.
    double const filled = beta10(2.0 * frequency);
    WaveguideInputPortCondition probe("probe", guide.output->getMarker(), 0);
    testing::internal::CaptureStdout();
    probe.initialize(*guide.model);
    testing::internal::GetCapturedStdout();
    EXPECT_NEAR(probe.getPropagationConstant().real(), filled, 5e-3 * filled);

    WaveguideOutputPortCondition const nowhere("nowhere", Marker(Where::Boundary, {42}), 0);
    EXPECT_THROW_MSG(SParametersReport("S", nowhere, 1, 0.0).evaluate(), std::runtime_error,
                     "Report 'S' marker (42) matches no mesh entities. The mesh has boundary attributes 1 to 6.");
}

// A square guide's fundamental pair is degenerate: launching either member warns, naming
// the port and the mode, and the run goes on.
TEST(TimeHarmonicMaxwellWaveguidePorts, DegenerateLaunchedModeWarns)
{
    auto const path = vornel::test::writeSharedMesh(
        std::format("thmaxwell-square-np{}.mesh", vornel::test::worldSize()), []() -> mfem::Mesh const& {
            static mfem::Mesh mesh;
            mesh = mfem::Mesh::MakeCartesian3D(2, 4, 4, mfem::Element::HEXAHEDRON, 10e-3, 20e-3, 20e-3);
            return mesh;
        });
    auto simulation = Simulation::New("thmaxwell-square", path);
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(frequency, Marker(Where::Volume, true), 2);
    model->addMaterial(medium(Marker(Where::Volume, true), 1.0));
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {1, 2, 4, 6})));
    auto const port = std::make_shared<WaveguideInputPortCondition>("square", Marker(Where::Boundary, {5}), 0);
    model->addCondition(port);
    simulation->getModelManager()->addModel(model);
    testing::internal::CaptureStdout();
    model->initialize(*simulation->getDomain());
    port->initialize(*model);
    auto const out = testing::internal::GetCapturedStdout();
    if (vornel::test::worldRank() == 0)
    {
        EXPECT_NE(out.find("[WaveguideInputPort 'square'] launched mode 0 is (near-)degenerate; the chosen member of "
                           "the degenerate set is arbitrary, so mode-specific field results may be non-reproducible."),
                  std::string::npos)
            << out;
    }
    EXPECT_NE(port->getIncidentField(), nullptr);
    model.reset();
    simulation.reset();
}

// A guide one linear cell across: its port faces hold no unknown inside their walls, so no
// mode, and no iteration to warn of. Each reader of the modes refuses, naming itself, before
// it reads one.
TEST(TimeHarmonicMaxwellWaveguidePorts, AFaceWithoutModesIsRefusedByEachReader)
{
    auto const path = vornel::test::writeSharedMesh(
        std::format("thmaxwell-one-cell-np{}.mesh", vornel::test::worldSize()), []() -> mfem::Mesh const& {
            static mfem::Mesh mesh;
            mesh = mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::HEXAHEDRON, length, a, b);
            return mesh;
        });
    auto simulation = Simulation::New("thmaxwell-one-cell", path);
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(frequency, Marker(Where::Volume, true), 1);
    model->addMaterial(medium(Marker(Where::Volume, true), 1.0));
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {1, 2, 4, 6})));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    testing::internal::CaptureStdout();
    simulation->run();
    WaveguideInputPortCondition input("in", Marker(Where::Boundary, {5}), 0);
    WaveguideOutputPortCondition output("out", Marker(Where::Boundary, {3}), 0);
    auto const refusal = [](std::string_view owner) {
        return std::format("{}: the port face holds only 0 mode(s) at its mesh and element order 1, and 1 were asked "
                           "for; refine the port face or raise the element order.",
                           owner);
    };
    EXPECT_THROW_MSG(input.initialize(*model), ApplicationException, refusal("Waveguide port 'in'"));
    EXPECT_THROW_MSG(output.initialize(*model), ApplicationException, refusal("Waveguide port 'out'"));
    EXPECT_THROW_MSG(SParametersReport("S", input, 1, 0.0).evaluate(), ApplicationException,
                     refusal("SParametersReport 'S'"));
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("did not fully converge"), std::string::npos);
    model.reset();
    simulation.reset();
}

TEST(TimeHarmonicMaxwellWaveguidePorts, ClosingAttributesLeaveThePortOut)
{
    Guide guide;
    guide.model->addCondition(
        std::make_shared<WaveguideOutputPortCondition>("shares", Marker(Where::Boundary, {3, 6}), 0));
    mfem::Array<int> own;
    own.Append(3);
    auto const list = get_condition_attributes(*guide.model, own);
    EXPECT_EQ(std::vector<int>(list.begin(), list.end()), (std::vector<int>{1, 2, 4, 5, 6}));
}

// The guide's 8 x 4 x 2 cells with those `refined` picks refined once, so that faces between
// refinement levels cross the port faces. The refined cells lie on the first processes and
// the others on the last: the level boundary is also a partition boundary on the ports.
void refineGuide(Guide& guide, std::function<bool(mfem::Vector const&)> const& refined)
{
    auto serial = mfem::Mesh::MakeCartesian3D(8, 4, 2, mfem::Element::HEXAHEDRON, length, a, b);
    auto partition = vornel::test::refineOnceAndSplitByLevel(serial, refined, vornel::test::worldSize());
    guide.simulation->getDomain()->getMesh()->swap(serial, {}, {}, Mesh::NonConformingOption::defaultOption(),
                                                   &partition, MeshOrdering::NONE);
}

// A locally refined guide is the same guide: its port faces hold coarse and fine cells side
// by side, and each port's mode, and the wave it launches and takes, are those of the
// uniform section. TE10 at 10 GHz and TE20, mode 1, at 15 GHz.
TEST(TimeHarmonicMaxwellWaveguidePorts, ALocallyRefinedGuideTransmitsAsTheUniformOne)
{
    struct Case
    {
        char const* name;
        std::function<bool(mfem::Vector const&)> refined;
        int order;
        int mode;
        double f;
        double beta;
    };
    double const k15 = 2.0 * std::numbers::pi * 15e9 * std::sqrt(mu0 * eps0);
    double const beta20 = std::sqrt(k15 * k15 - std::pow(2.0 * std::numbers::pi / a, 2));
    auto const band = [](mfem::Vector const& x) { return x(1) > 0.25 * a && x(1) < 0.5 * a; };
    auto const corner = [](mfem::Vector const& x) { return x(1) < 0.5 * a && x(2) < 0.5 * b && x(0) < 0.2 * length; };
    auto const outputHalf = [](mfem::Vector const& x) { return x(1) > 0.5 * a && x(0) > 0.5 * length; };
    for (Case const& c : {Case{"band across both ports", band, 2, 0, frequency, beta10(frequency)},
                          Case{"band, order 3", band, 3, 0, frequency, beta10(frequency)},
                          Case{"corner at the input", corner, 2, 0, frequency, beta10(frequency)},
                          Case{"half of the output", outputHalf, 2, 0, frequency, beta10(frequency)},
                          Case{"band, TE20", band, 3, 1, 15e9, beta20}})
    {
        SCOPED_TRACE(c.name);
        Guide guide(c.mode, false, c.f, length, 0.0, c.order);
        refineGuide(guide, c.refined);
        guide.solve();
        ASSERT_TRUE(guide.model->getFeSpace().GetParMesh()->Nonconforming());
        EXPECT_NEAR(guide.input->getPropagationConstant().real(), c.beta, 5e-3 * c.beta);
        vornel::test::OutputCapture capture;
        auto const reflected = entry(SParametersReport("S11", *guide.input, c.mode + 1, 0.0).evaluate(), c.mode);
        auto const transmitted = entry(SParametersReport("S21", *guide.output, c.mode + 1, 0.0).evaluate(), c.mode);
        EXPECT_LT(std::abs(reflected), 0.02);
        EXPECT_NEAR(std::abs(transmitted), 1.0, 0.01);
        EXPECT_NEAR(std::arg(transmitted), std::remainder(-c.beta * length, 2.0 * std::numbers::pi), 0.02);
    }
}

// A guide turned about its own axis is the same guide: each port's mode keeps one sign,
// also where the turn makes the components of its field cancel in pairs (45 degrees), so the
// wave arrives at the far port with the phase of the section's length.
TEST(TimeHarmonicMaxwellWaveguidePorts, AGuideTurnedAboutItsAxisTransmitsWithThePhaseOfItsLength)
{
    for (double const degrees : {45.0, -45.0, 135.0, -135.0, 225.0, 30.0})
    {
        SCOPED_TRACE(degrees);
        Guide guide;
        auto serial = mfem::Mesh::MakeCartesian3D(8, 4, 2, mfem::Element::HEXAHEDRON, length, a, b);
        double const c = std::cos(degrees * std::numbers::pi / 180.0), s = std::sin(degrees * std::numbers::pi / 180.0);
        for (int v = 0; v < serial.GetNV(); ++v)
        {
            double* x = serial.GetVertex(v);
            double const y = x[1], z = x[2];
            x[1] = c * y - s * z;
            x[2] = s * y + c * z;
        }
        guide.simulation->getDomain()->getMesh()->swap(serial, {}, {}, Mesh::NonConformingOption::defaultOption(),
                                                       nullptr, MeshOrdering::NONE);
        guide.solve();
        vornel::test::OutputCapture capture;
        auto const transmitted = entry(SParametersReport("S21", *guide.output, 1, 0.0).evaluate(), 0);
        EXPECT_NEAR(std::abs(transmitted), 1.0, 0.01);
        EXPECT_NEAR(std::arg(transmitted), std::remainder(-beta10(frequency) * length, 2.0 * std::numbers::pi), 0.02);
    }
}

TEST(TimeHarmonicMaxwellWaveguidePorts, ArgumentsAndRecords)
{
    Marker const faces(Where::Boundary, {5});
    // A negative mode index is taken as given and refused where the port would read its mode.
    EXPECT_EQ(WaveguideInputPortCondition("in", faces, -2).getModeIndex(), -2);
    {
        Guide guide(-1);
        testing::internal::CaptureStdout();
        EXPECT_THROW_MSG(guide.input->initialize(*guide.model), ValueRefused,
                         "WaveguideInputPortCondition 'in': mode_index is -1; it must be a whole number from 0 to "
                         "2147483647.");
        EXPECT_THROW_MSG(guide.output->initialize(*guide.model), ValueRefused,
                         "WaveguideOutputPortCondition 'out': mode_index is -1; it must be a whole number from 0 to "
                         "2147483647.");
        testing::internal::GetCapturedStdout();
    }
    WaveguideInputPortCondition const input("in", faces, 1);
    EXPECT_THROW_MSG(SParametersReport("S", input, 0, 0.0), ValueRefused,
                     "SParametersReport 'S': nmodes is 0; it must be a whole number from 1 to 2147483647.");
    // A record holds numbers only: a NaN shift would be saved as null, which no load reads back.
    EXPECT_THROW_MSG(SParametersReport("S", input, 1, std::nan("")), ValueRefused,
                     "SParametersReport 'S': shift_distance is nan; it must be a finite number.");

    // Each saves what its restore reads.
    for (auto const& saved : std::vector<std::shared_ptr<SerializationTrait>>{
             std::make_shared<WaveguideInputPortCondition>("in", faces, 1),
             std::make_shared<WaveguideOutputPortCondition>("out", faces, 2)})
    {
        Properties record;
        saved->save(record);
        auto const restored = std::dynamic_pointer_cast<WaveguidePortConditionBase>(
            Serialization::getInstance().create(record.load("ClassName").get<std::string>(), record));
        ASSERT_NE(restored, nullptr);
        auto const& original = dynamic_cast<WaveguidePortConditionBase const&>(*saved);
        EXPECT_EQ(restored->getName(), original.getName());
        Properties again;
        restored->save(again);
        EXPECT_EQ(again.getJson(), record.getJson());
        EXPECT_EQ(restored->getMarker().getAssociatedAttributes()[0], 5);
    }
    SParametersReport const report("S", input, 3, 0.25);
    Properties record;
    report.save(record);
    auto const restored = std::dynamic_pointer_cast<SParametersReport>(
        Serialization::getInstance().create(record.load("ClassName").get<std::string>(), record));
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->getName(), "S");
    EXPECT_EQ(restored->getNumberOfModes(), 3);
    EXPECT_EQ(restored->getInputModeIndex(), 1);
    EXPECT_EQ(restored->getShiftDistance(), 0.25);
}

} // namespace thmaxwell_ports
