// A TEM pulse in a channel with perfectly conducting y-walls and perfectly magnetic
// z-walls: injected at x = 0, it travels at c and leaves through the absorbing far end. The
// probe near the inlet sees the incident pulse and, later, whatever the far end reflects.
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffTimeSignals.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PortConditionBase.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"

#include "TimeDomainMaxwellSupport.hpp"

#include <algorithm>
#include <limits>
#include <cmath>

using namespace vornel;
using namespace vornel::test::tdmaxwell;

namespace {

// Channel length in metres, shared by the mesh, the run time and the window for the echo. The
// windows also rely on the probes standing at x = 1 and x = 3, so a change here must keep both
// inside the channel.
constexpr double L = 4.0;

// A port with a uniform profile along y, the smallest concrete port.
class UniformPort : public PortConditionBase, public SerializableObject
{
  public:
    // A waveform of std::nullopt makes the port passive. The impedance is stored unchecked, so a
    // bad value shows up only when absorbingCoefficients is called.
    UniformPort(std::string name, Marker const& marker, double Z,
                std::optional<std::shared_ptr<CffScalarVariableTrait>> waveform)
        : name_(std::move(name)), marker_(marker), Z_(Z), waveform_(std::move(waveform))
    {
    }
    std::string_view getClassName() const override { return "UniformPort"; }
    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    double terminationImpedance() const override { return Z_; }
    std::shared_ptr<mfem::VectorCoefficient> incidentProfile() const override
    {
        // Unit vector along y, the direction of the electric field that the inlet injects.
        return std::make_shared<CffConstantVector::CffEngine>(FixedVector(0.0, 1.0, 0.0));
    }
    std::optional<std::shared_ptr<CffScalarVariableTrait>> const& portWaveform() const override { return waveform_; }
    std::unique_ptr<CompactVector>& cachedSource() const override { return source_; }

  private:
    std::string name_;
    Marker marker_;
    double Z_;
    std::optional<std::shared_ptr<CffScalarVariableTrait>> waveform_;
    // Mutable because cachedSource() is const yet hands out a reference through which the source
    // is stored. It stays null for a port without a waveform.
    mutable std::unique_ptr<CompactVector> source_;
};

// The file name carries the cell count and the number of processes, so meshes that differ in
// either do not overwrite each other. There is one cell across y and z, enough for a wave that is
// uniform over the cross-section.
std::string channelMesh(int nx)
{
    return vornel::test::writeSharedMesh(std::format("tdmaxwell-channel-{}-np{}.mesh", nx, vornel::test::worldSize()),
                                         [nx]() -> mfem::Mesh const& {
                                             // Static because the lambda returns a reference,
                                             // which must outlive the call. The next call
                                             // overwrites the mesh.
                                             static mfem::Mesh mesh;
                                             mesh = mfem::Mesh::MakeCartesian3D(nx, 1, 1, mfem::Element::HEXAHEDRON,
                                                                                L, 0.5, 0.5);
                                             return mesh;
                                         });
}

// Parallel arrays, one entry per time step: index i holds the time (i + 1) dt, since the state at
// t = 0 is not recorded.
struct Trace
{
    std::vector<double> t, near, far;
};

// The far end is the absorbing flux of a surface injection without a signal, a port
// terminated by the free-space impedance, matched to the TEM wave, or a face without any
// condition, which ends in the medium's impedance as well.
enum class Outlet
{
    Absorbing,
    MatchedPort,
    Bare,
};

// Builds the channel, steps it past the time at which an echo would reach the near probe, and
// returns what both probes saw. All times scale with 1/c0, so they read as distances: the delay of
// 1.6/c0 is 1.6 m of travel.
Trace runChannel(int nx, int order, Outlet outlet = Outlet::Absorbing)
{
    auto simulation = Simulation::New("tdmaxwell-channel", channelMesh(nx));
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), order, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        nullptr));
    // Boundary attributes of the box: 1 z=0, 2 y=0, 3 x=L, 4 y=max, 5 x=0, 6 z=max.
    double const width = 0.4 / c0, delay = 4.0 * width;
    // The peak comes four widths after t = 0, so the signal starts close to zero instead of with a
    // jump. One width is 0.4 m of travel, against cells of 0.25 m when nx is 16.
    auto pulse = std::make_shared<CffGaussianPulse>(1.0, 0.0, width, delay, 0.0);
    // The wave has E along y and H along z. Conducting walls normal to y and magnetic walls normal
    // to z leave both untouched, so the plane wave fits the channel without distortion.
    model->addCondition(std::make_shared<PerfectElectricConductorCondition>("y walls", Marker(Where::Boundary, {2, 4})));
    model->addCondition(std::make_shared<PerfectMagneticConductorCondition>("z walls", Marker(Where::Boundary, {1, 6})));
    model->addCondition(std::make_shared<SurfaceFieldInjectionCondition>(
        "inlet", Marker(Where::Boundary, {5}), FixedVector(0.0, 1.0, 0.0), FixedVector(1.0, 0.0, 0.0), pulse));
    // Bare matches neither branch and adds nothing to face 3. The absorbing outlet points along
    // -x, into the domain, as the inlet's +x does at the other end.
    if (outlet == Outlet::MatchedPort)
        model->addCondition(std::make_shared<UniformPort>("outlet", Marker(Where::Boundary, {3}),
                                                          std::sqrt(vacuumPermeability / vacuumPermittivity),
                                                          std::nullopt));
    else if (outlet == Outlet::Absorbing)
        model->addCondition(std::make_shared<SurfaceFieldInjectionCondition>(
            "outlet", Marker(Where::Boundary, {3}), FixedVector(0.0, 1.0, 0.0), FixedVector(-1.0, 0.0, 0.0),
            std::make_shared<CffConstantScalar>(0.0)));
    simulation->getModelManager()->addModel(model);
    // The wave covers 0.02 m per step, so it needs 100 steps between the two probes.
    double const dt = 0.02 / c0;
    auto runner = std::make_shared<UnsteadyRunner>(1.0, dt, 1);
    simulation->setRunner(runner);
    Trace trace;
    // An echo from x = L is looked for until delay + 2L/c0. One more metre of travel keeps that
    // window inside the record: 1.6 + 9 = 10.6, about 530 steps.
    double const end = delay + (2.0 * L + 1.0) / c0;
    // Keeps the runner's output out of the test log. GoogleTest allows one capture at a time, so
    // the matching GetCapturedStdout must follow before another run starts.
    testing::internal::CaptureStdout();
    // Takes no step, but comes before the probes because the model is not initialized explicitly
    // here and they are built on it.
    runner->advance(0);
    // Component 1 is Ey. Both probes sit on the axis of the 0.5 m by 0.5 m cross-section.
    Probe const near(*model, 1, {1.0, 0.25, 0.25}), far(*model, 1, {3.0, 0.25, 0.25});
    for (int step = 1; step * dt <= end; ++step)
    {
        runner->advance(1);
        trace.t.push_back(step * dt);
        trace.near.push_back(near());
        trace.far.push_back(far());
    }
    testing::internal::GetCapturedStdout();
    model.reset();
    simulation.reset();
    return trace;
}

// The time of the largest value in [from, to), refined by a parabola through its neighbours.
double peakTime(std::vector<double> const& t, std::vector<double> const& v, double from, double to)
{
    // The search skips the first and last samples so that the peak has a neighbour on each side.
    // The window must contain at least one of the remaining samples.
    std::size_t best = 0;
    // Below any absolute value, so the first sample in the window is taken even if it is zero.
    double top = -1.0;
    for (std::size_t i = 1; i + 1 < t.size(); ++i)
        if (t[i] >= from && t[i] < to && std::abs(v[i]) > top) top = std::abs(v[i]), best = i;
    double const a = v[best - 1], b = v[best], c = v[best + 1];
    // Vertex of the parabola, in steps from the largest sample. With a = 0.8, b = 1.0, c = 0.9 it
    // is 0.5 * (-0.1) / (-0.3), a sixth of a step later. The signed values are used, and a
    // negative peak gives the same shift.
    double const shift = 0.5 * (a - c) / (a - 2.0 * b + c);
    // Assumes evenly spaced samples.
    return t[best] + shift * (t[1] - t[0]);
}

// Largest magnitude in [from, to), or zero if no sample falls inside. Unlike peakTime it also
// considers the first and last samples.
double peak(std::vector<double> const& t, std::vector<double> const& v, double from, double to)
{
    double top = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i] >= from && t[i] < to) top = std::max(top, std::abs(v[i]));
    return top;
}

} // namespace

// Holds no state; it only carries the outlet as the test parameter.
class TimeDomainMaxwellChannel : public testing::TestWithParam<Outlet>
{
};

INSTANTIATE_TEST_SUITE_P(Outlet, TimeDomainMaxwellChannel,
                         testing::Values(Outlet::Absorbing, Outlet::MatchedPort, Outlet::Bare),
                         [](auto const& info) -> std::string {
                             switch (info.param)
                             {
                             case Outlet::Absorbing: return "Absorbing";
                             case Outlet::MatchedPort: return "MatchedPort";
                             case Outlet::Bare: return "Bare";
                             }
                             // Reached only for a value outside the enumeration; the names above
                             // become the suffixes of the test names.
                             return "";
                         });

TEST_P(TimeDomainMaxwellChannel, PulseTravelsAtTheSpeedOfLightAndLeavesWithoutReflection)
{
    auto const trace = runChannel(16, 2, GetParam());
    // Must stay equal to the values in runChannel, because every window below is measured from
    // this delay.
    double const width = 0.4 / c0, delay = 4.0 * width;
    // The incident pulse passes x = 1 around delay + 1/c and x = 3 around delay + 3/c.
    double const tNear = peakTime(trace.t, trace.near, 0.0, delay + 2.0 / c0);
    // The window opens where the near one closes, 1 m of travel before the expected peak, and
    // closes 1 m after it.
    double const tFar = peakTime(trace.t, trace.far, delay + 2.0 / c0, delay + 4.0 / c0);
    // The probes are 2 m apart, or 100 steps of travel. An error of one whole step would already
    // be 1 %, which is why the 0.5 % tolerance needs the refined peak times.
    double const speed = 2.0 / (tFar - tNear);
    EXPECT_NEAR(speed / c0, 1.0, 5e-3);
    double const incident = peak(trace.t, trace.near, 0.0, delay + 2.0 / c0);
    // Makes sure a pulse arrived at all, so that the ratio below does not compare noise with
    // noise.
    EXPECT_GT(incident, 0.1);
    // A reflection from x = L would pass x = 1 again around delay + (2L - 1)/c.
    double const reflected = peak(trace.t, trace.near, delay + (2.0 * L - 2.0) / c0, delay + 2.0 * L / c0);
    EXPECT_LT(reflected / incident, 1e-3) << reflected << " / " << incident;
}

TEST(TimeDomainMaxwellPort, ImpedanceAndSources)
{
    Marker const faces(Where::Boundary, {3});
    UniformPort matched("p", faces, 50.0, std::nullopt);
    auto const simulation = Simulation::New("tdmaxwell-port-base", channelMesh(4));
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 1, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        nullptr));
    // The model is not handed to a model manager or a runner here, so it is initialized directly,
    // before its space and coefficients are used.
    model->initialize(*simulation->getDomain());
    auto const [Y, Z] = matched.absorbingCoefficients(*model);
    // Left unset: the coefficients are expected to be uniform, 1/50 = 0.02 and 50, so evaluating
    // them needs no element or point.
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;
    EXPECT_DOUBLE_EQ(Y->Eval(T, ip), 0.02);
    EXPECT_DOUBLE_EQ(Z->Eval(T, ip), 50.0);
    // NaN has its own case because it compares false with everything, so a plain test for Z <= 0
    // would let it through.
    for (double bad : {0.0, -50.0, std::numeric_limits<double>::quiet_NaN()})
    {
        UniformPort port("bad", faces, bad, std::nullopt);
        EXPECT_THROW_MSG(port.absorbingCoefficients(*model), ApplicationException,
                         std::format("Port 'bad': the termination impedance must be positive and finite, got {}.", bad));
    }
    // Passive: no source, ever. Driven by a zero signal: a source that adds nothing.
    mfem::Vector rate(model->getFESpace()->GetVSize()), state(rate.Size());
    // A new mfem::Vector of a given size is not zeroed, and addSource adds onto what is there.
    rate = 0.0;
    matched.attachSource(*model);
    matched.attachSource(*model);
    EXPECT_EQ(matched.cachedSource(), nullptr);
    // A zero signal is still a waveform, so a source is built, unlike for the passive port.
    UniformPort silent("s", faces, 50.0, std::make_shared<CffConstantScalar>(0.0));
    silent.attachSource(*model);
    ASSERT_NE(silent.cachedSource(), nullptr);
    silent.addSource(rate, state);
    EXPECT_EQ(rate.Normlinf(), 0.0);
    // A second attachment replaces the source rather than adding to it.
    UniformPort driven("d", faces, 50.0, std::make_shared<CffConstantScalar>(1.0));
    driven.attachSource(*model);
    driven.addSource(rate, state);
    // The rate was still zero after the silent port, so this copy is the contribution of a single
    // attachment. If a second one accumulated, the difference below would not vanish.
    mfem::Vector once(rate);
    rate = 0.0;
    driven.attachSource(*model);
    driven.addSource(rate, state);
    once -= rate;
    EXPECT_EQ(once.Normlinf(), 0.0);
    model.reset();
}

TEST(TimeDomainMaxwellInjection, DirectionsAreCheckedNamingTheCondition)
{
    Marker const faces(Where::Boundary, {5});
    auto pulse = std::make_shared<CffConstantScalar>(1.0);
    // Lengths of 2 and 3 show that both directions are normalized.
    SurfaceFieldInjectionCondition ok("in", faces, FixedVector(0, 0, 2), FixedVector(3, 0, 0), pulse);
    EXPECT_EQ(ok.getPolarization()(2), 1.0);
    EXPECT_EQ(ok.getPropagation()(0), 1.0);
    // Normalized, (1, 0, 0) and (1, 1, 0) have a dot product of 1/sqrt(2) = 0.707107.
    EXPECT_THROW_MSG(SurfaceFieldInjectionCondition("in", faces, FixedVector(1, 0, 0), FixedVector(1, 1, 0), pulse),
                     ApplicationException,
                     "SurfaceFieldInjectionCondition 'in': polarization_vector must be orthogonal to "
                     "propagation_direction (got |cos(angle)| = 0.707107)");
    // With both vectors zero, the message shows that the polarization is checked first.
    EXPECT_THROW_MSG(SurfaceFieldInjectionCondition("in", faces, FixedVector(0, 0, 0), FixedVector(0, 0, 0), pulse),
                     ApplicationException,
                     "SurfaceFieldInjectionCondition 'in': polarization_vector must be non-zero");
    // A zero direction has no angle, so it must be reported as zero and not as a failure of
    // orthogonality.
    EXPECT_THROW_MSG(SurfaceFieldInjectionCondition("in", faces, FixedVector(0, 1, 0), FixedVector(0, 0, 0), pulse),
                     ApplicationException,
                     "SurfaceFieldInjectionCondition 'in': propagation_direction must be non-zero");
    // The record keeps the directions, and JSON holds no NaN: one would be saved as null, in a
    // record that cannot be read back.
    EXPECT_THROW_MSG(
        SurfaceFieldInjectionCondition("in", faces, FixedVector(std::nan(""), 0, 1), FixedVector(1, 0, 0), pulse),
        ApplicationException,
        "SurfaceFieldInjectionCondition 'in': polarization_vector must be orthogonal to propagation_direction (got "
        "|cos(angle)| = nan)");
}
