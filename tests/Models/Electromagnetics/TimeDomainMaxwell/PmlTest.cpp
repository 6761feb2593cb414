// Perfectly matched layers: which stretch directions a layer gets, the checks that refuse a
// layer that cannot work, and pulses that enter a slab and do not come back.
#include "Base/Coefficients/CffTimeSignals.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellPmlMaterial.hpp"

#include "TimeDomainMaxwellSupport.hpp"

#include <cmath>
#include <cstdio>
#include <string>

using namespace vornel;
using namespace vornel::test::tdmaxwell;

namespace {

constexpr double channelLength = 4.0; // physical channel length
constexpr double h = 0.25;             // element size along the channel
constexpr double freeSpaceImpedance = 376.730313461770;

// The mean of an element's vertices (the library's box meshes are not numbered row by row).
std::array<double, 3> centreOf(mfem::Mesh const& mesh, int e)
{
    mfem::Array<int> vertices;
    mesh.GetElementVertices(e, vertices);
    std::array<double, 3> c{0.0, 0.0, 0.0};
    for (int v : vertices)
        for (int i = 0; i < 3; ++i) c[static_cast<std::size_t>(i)] += mesh.GetVertex(v)[i] / vertices.Size();
    return c;
}

// The channel [0, channelLength] x [0, 1/2] x [0, 1/2] continued by `layers` PML elements (attribute 2)
// beyond x = channelLength. Boundary attributes: 1 z=0, 2 y=0, 3 x=max, 4 y=max, 5 x=0, 6 z=max.
std::string slabChannelMesh(int physical, int layers, double length = channelLength)
{
    return vornel::test::writeSharedMesh(
        std::format("tdmaxwell-pml-{}-{}-np{}.mesh", physical, layers, vornel::test::worldSize()),
        [=]() -> mfem::Mesh const& {
            static mfem::Mesh mesh;
            double const step = length / physical;
            mesh = mfem::Mesh::MakeCartesian3D(physical + layers, 1, 1, mfem::Element::HEXAHEDRON,
                                               step * (physical + layers), 0.5, 0.5);
            for (int e = 0; e < mesh.GetNE(); ++e) mesh.SetAttribute(e, centreOf(mesh, e)[0] < length ? 1 : 2);
            mesh.SetAttributes();
            return mesh;
        });
}

// A box of 3^3 unit cubes: the middle one vacuum, the 26 around it a PML (or the reverse).
std::string enclosureMesh(bool pmlInside)
{
    return vornel::test::writeSharedMesh(
        std::format("tdmaxwell-pml-box-{}-np{}.mesh", pmlInside, vornel::test::worldSize()),
        [=]() -> mfem::Mesh const& {
            static mfem::Mesh mesh;
            mesh = mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::HEXAHEDRON, 3.0, 3.0, 3.0);
            for (int e = 0; e < mesh.GetNE(); ++e)
            {
                auto const c = centreOf(mesh, e);
                bool const middle = std::abs(c[0] - 1.5) + std::abs(c[1] - 1.5) + std::abs(c[2] - 1.5) < 0.1;
                mesh.SetAttribute(e, middle == pmlInside ? 2 : 1);
            }
            mesh.SetAttributes();
            return mesh;
        });
}

std::string ballMesh(int curvature = 3)
{
    return vornel::test::writeSharedMesh(
        std::format("tdmaxwell-pml-ball-{}-np{}.mesh", curvature, vornel::test::worldSize()),
        vornel::test::cubedBall(4, 2.0, 3.0, curvature));
}

std::shared_ptr<TimeDomainMaxwellGeneralMaterial> vacuum()
{
    return std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", Marker(Where::Volume, {1}), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        nullptr);
}

struct Layered
{
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMaxwellModel> model;
    std::shared_ptr<TimeDomainMaxwellPmlMaterial> pml;
    std::shared_ptr<UnsteadyRunner> runner;

    Layered(std::string const& mesh, int order)
    {
        simulation = Simulation::New("tdmaxwell-pml", mesh);
        model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), order, TimeSteppingScheme::RK4);
        model->addMaterial(vacuum());
        pml = std::make_shared<TimeDomainMaxwellPmlMaterial>("layer", Marker(Where::Volume, {2}));
        model->addMaterial(pml);
        simulation->getModelManager()->addModel(model);
        runner = std::make_shared<UnsteadyRunner>(1.0, 0.01 / c0, 1);
        simulation->setRunner(runner);
    }
    ~Layered()
    {
        pml.reset();
        model.reset();
        simulation.reset();
    }
    template <typename Condition>
    void add(std::string const& name, std::initializer_list<int> attributes)
    {
        model->addCondition(std::make_shared<Condition>(name, Marker(Where::Boundary, attributes)));
    }
    void advance(unsigned steps)
    {
        testing::internal::CaptureStdout();
        runner->advance(steps);
        testing::internal::GetCapturedStdout();
    }
    // 1/2 (eps0 |E|^2 + mu0 |H|^2) over the whole mesh, layer included.
    double energy() const
    {
        auto const& fields = model->getFields();
        mfem::ConstantCoefficient zero(0.0);
        double e2 = 0.0, h2 = 0.0;
        for (int k = 0; k < 3; ++k)
        {
            e2 += std::pow(fields.electric(k).ComputeL2Error(zero), 2);
            h2 += std::pow(fields.magnetic(k).ComputeL2Error(zero), 2);
        }
        return 0.5 * (vacuumPermittivity * e2 + vacuumPermeability * h2);
    }
    // The sum of every auxiliary field's largest value anywhere.
    double largestAuxiliaryValues() const
    {
        double sum = 0.0;
        for (auto const& q : pml->getAuxiliaryFields())
        {
            double largest = q.Size() ? q.Normlinf() : 0.0;
            MPI_Allreduce(MPI_IN_PLACE, &largest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
            sum += largest;
        }
        return sum;
    }
};

// The enclosure's first field: a bump near the middle of the box.
std::shared_ptr<CffLambdaVector> enclosureBump()
{
    return std::make_shared<CffLambdaVector>([](mfem::Vector const& x, mfem::Vector& E) {
        double const r2 = std::pow(x(0) - 1.4, 2) + std::pow(x(1) - 1.5, 2) + std::pow(x(2) - 1.6, 2);
        E = 0.0, E(1) = std::exp(-r2 / 0.1), E(2) = 0.5 * std::exp(-r2 / 0.2);
    });
}

// A TEM pulse injected at x = 0 runs down the channel (PEC y-walls, PMC z-walls) into a
// slab of `layers` elements backed by a conductor. Reflected over incident peak at x = 1.
double slabReflection(int layers, int order)
{
    // A channel of length 3 m keeps the incident and the reflected pulse apart at the probe.
    double const length = 3.0;
    Layered channel(slabChannelMesh(12, layers, length), order);
    double const width = 0.4 / c0, delay = 4.0 * width;
    channel.add<PerfectElectricConductorCondition>("y walls", {2, 4});
    channel.add<PerfectMagneticConductorCondition>("z walls", {1, 6});
    channel.add<PerfectElectricConductorCondition>("backing", {3});
    channel.model->addCondition(std::make_shared<SurfaceFieldInjectionCondition>(
        "inlet", Marker(Where::Boundary, {5}), FixedVector(0.0, 1.0, 0.0), FixedVector(1.0, 0.0, 0.0),
        std::make_shared<CffGaussianPulse>(1.0, 0.0, width, delay, 0.0)));
    double const dt = 0.02 / c0;
    channel.runner->setTimeStepSize(dt);
    channel.advance(0);
    Probe const near(*channel.model, 1, {1.0, 0.25, 0.25});
    double incident = 0.0, reflected = 0.0;
    for (int step = 1; step * dt <= delay + 2.0 * length / c0; ++step)
    {
        channel.advance(1);
        double const t = step * dt, value = std::abs(near());
        // The incident pulse passes x = 1 around delay + 1/c, a reflection from the layer
        // around delay + (2 length - 1)/c.
        if (t < delay + 2.0 / c0) incident = std::max(incident, value);
        if (t > delay + (2.0 * length - 2.0) / c0) reflected = std::max(reflected, value);
    }
    EXPECT_GT(incident, 0.1);
    return reflected / incident;
}

} // namespace

TEST(TimeDomainMaxwellPml, SlabReflectsLittleAndLessWhenThicker)
{
    double const thin = slabReflection(2, 3);
    double const thick = slabReflection(4, 3);
    std::printf("slab reflection at p = 3: 2 layers %.3e, 4 layers %.3e\n", thin, thick);
    EXPECT_LT(thick, 1e-3);
    EXPECT_LT(thick, thin);
}

// The state after 150 fixed steps, measured on one process. One fixed step far below the
// stable one, so that every process count integrates the same discrete system: the fused
// path (one process) and the block path (more) must agree however the partition cuts the
// layer.
constexpr double kSlabFingerprintEnergy = 1.107314460620846e-12;
constexpr double kSlabFingerprintAuxiliary = 2.093035667606810e-02;

TEST(TimeDomainMaxwellPml, PulseEntersTheSlabAndTheEnergyDecaysAtEveryProcessCount)
{
    Layered channel(slabChannelMesh(16, 4), 2);
    channel.add<PerfectElectricConductorCondition>("walls", {2, 3, 4, 5});
    channel.add<PerfectMagneticConductorCondition>("z walls", {1, 6});
    // A right-going pulse: E_y = g(x), H_z = g(x) / freeSpaceImpedance.
    auto g = [](double x) { return std::exp(-std::pow((x - 2.0) / 0.4, 2)); };
    channel.model->setInitialElectricField(
        std::make_shared<CffLambdaVector>([g](mfem::Vector const& x, mfem::Vector& E) { E = 0.0, E(1) = g(x(0)); }));
    channel.model->setInitialMagneticField(std::make_shared<CffLambdaVector>(
        [g](mfem::Vector const& x, mfem::Vector& H) { H = 0.0, H(2) = g(x(0)) / freeSpaceImpedance; }));
    channel.advance(0);
    EXPECT_EQ(channel.model->getOperator().isFused(), vornel::test::worldSize() == 1);
    ASSERT_LT(0.01 / c0, 0.9 * channel.model->getStableTimeStep());
    double const initial = channel.energy();
    channel.advance(150);
    // Half a pulse inside the layer: its auxiliary fields are awake.
    double auxiliary = 0.0;
    for (auto const& q : channel.pml->getAuxiliaryFields()) auxiliary += q.Normlinf();
    MPI_Allreduce(MPI_IN_PLACE, &auxiliary, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    double const energy = channel.energy();
    // The model's own energy, from the point weights it kept at its first step.
    EXPECT_NEAR(channel.model->fieldEnergy(), energy, 1e-10 * energy);
    std::printf("slab fingerprint: energy %.15e auxiliary %.15e\n", energy, auxiliary);
    EXPECT_NEAR(energy, kSlabFingerprintEnergy, 1e-10 * kSlabFingerprintEnergy);
    EXPECT_NEAR(auxiliary, kSlabFingerprintAuxiliary, 1e-10 * kSlabFingerprintAuxiliary);
    // Through the layer, off the conductor and back out through it: nothing much is left.
    channel.advance(350);
    EXPECT_LT(channel.energy(), 1e-4 * initial);
}

// The state after 60 fixed steps of a bump in the middle cube of the enclosure, measured on
// one process. Six directions whose corners stretch two and three axes: on the block path each
// direction's auxiliary fields and forms act only where its drive reaches, as on the fused path.
constexpr double kEnclosureFingerprintEnergy = 3.430266490475847e-13;
constexpr double kEnclosureFingerprintAuxiliary = 3.968049722321885e+00;

TEST(TimeDomainMaxwellPml, EnclosureDampsAlikeAtEveryProcessCount)
{
    Layered box(enclosureMesh(false), 2);
    box.add<PerfectElectricConductorCondition>("walls", {1, 2, 3, 4, 5, 6});
    box.model->setInitialElectricField(enclosureBump());
    box.runner->setTimeStepSize(0.02 / c0);
    box.advance(0);
    EXPECT_EQ(box.model->getOperator().isFused(), vornel::test::worldSize() == 1);
    ASSERT_LT(0.02 / c0, 0.9 * box.model->getStableTimeStep());
    box.advance(60);
    double const auxiliary = box.largestAuxiliaryValues();
    double const energy = box.energy();
    std::printf("enclosure fingerprint: energy %.15e auxiliary %.15e\n", energy, auxiliary);
    EXPECT_NEAR(energy, kEnclosureFingerprintEnergy, 1e-10 * kEnclosureFingerprintEnergy);
    EXPECT_NEAR(auxiliary, kEnclosureFingerprintAuxiliary, 1e-10 * kEnclosureFingerprintAuxiliary);
}

// The states after a few fixed steps on locally refined meshes, measured on one process: the
// hanging faces lie inside the layer and on its interface, and a partition makes ghost faces
// of some of them. Every process count must integrate the same system.
struct RefinedCase
{
    char const* name;
    bool channel;
    bool lumped;
    unsigned steps;
    double energy;
    double auxiliary;
};

void runRefined(RefinedCase const& c)
{
    SCOPED_TRACE(c.name);
    Layered model(c.channel ? slabChannelMesh(16, 4) : enclosureMesh(false), 1);
    // The same cells as the shared mesh, refined once where they meet the layer's near side.
    auto serial = c.channel ? mfem::Mesh::MakeCartesian3D(20, 1, 1, mfem::Element::HEXAHEDRON, 5.0, 0.5, 0.5)
                            : mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::HEXAHEDRON, 3.0, 3.0, 3.0);
    mfem::Array<int> marked;
    for (int e = 0; e < serial.GetNE(); ++e)
    {
        auto const x = centreOf(serial, e);
        bool const layer = c.channel ? x[0] > channelLength
                                     : std::abs(x[0] - 1.5) + std::abs(x[1] - 1.5) + std::abs(x[2] - 1.5) > 0.1;
        serial.SetAttribute(e, layer ? 2 : 1);
        if (c.channel ? std::abs(x[0] - channelLength) < 0.5 : x[0] < 1.0) marked.Append(e);
    }
    serial.SetAttributes();
    serial.EnsureNCMesh();
    serial.GeneralRefinement(marked, 1);
    model.simulation->getDomain()->getMesh()->swap(serial, {}, {}, Mesh::NonConformingOption::defaultOption(), nullptr,
                                                   MeshOrdering::NONE);
    model.model->setLumpedMass(c.lumped);
    if (c.channel)
    {
        model.add<PerfectElectricConductorCondition>("walls", {2, 3, 4, 5});
        model.add<PerfectMagneticConductorCondition>("z walls", {1, 6});
        auto g = [](double x) { return std::exp(-std::pow((x - 3.2) / 0.3, 2)); };
        model.model->setInitialElectricField(std::make_shared<CffLambdaVector>(
            [g](mfem::Vector const& x, mfem::Vector& E) { E = 0.0, E(1) = g(x(0)); }));
        model.model->setInitialMagneticField(std::make_shared<CffLambdaVector>(
            [g](mfem::Vector const& x, mfem::Vector& H) { H = 0.0, H(2) = g(x(0)) / freeSpaceImpedance; }));
    }
    else
    {
        model.add<PerfectElectricConductorCondition>("walls", {1, 2, 3, 4, 5, 6});
        model.model->setInitialElectricField(enclosureBump());
    }
    model.runner->setTimeStepSize(0.02 / c0);
    model.advance(0);
    ASSERT_LT(0.02 / c0, 0.9 * model.model->getStableTimeStep());
    double const initial = model.energy();
    model.advance(c.steps);
    double const auxiliary = model.largestAuxiliaryValues();
    double const energy = model.energy();
    std::printf("%s: initial %.15e energy %.15e auxiliary %.15e\n", c.name, initial, energy, auxiliary);
    EXPECT_NEAR(energy, c.energy, 1e-10 * c.energy);
    EXPECT_NEAR(auxiliary, c.auxiliary, 1e-10 * c.auxiliary);
    // The layer has taken energy out of the pulse.
    EXPECT_LT(energy, 0.9 * initial);
}

TEST(TimeDomainMaxwellPml, RefinedMeshesDampAlikeAtEveryProcessCount)
{
    RefinedCase const cases[] = {
        {"enclosure", false, false, 30, 6.899270837694965e-15, 6.484705822986989e-01},
        {"enclosure, lumped mass", false, true, 30, 8.338487934269856e-15, 5.023861758346457e-01},
        {"channel refined across the layer's face", true, false, 60, 3.857172111661588e-13, 1.705668246922207e+00},
    };
    for (auto const& c : cases) runRefined(c);
}

// The lumped mass inverts the auxiliary fields' mass too, on the elements where the layer
// acts, and the forms assembled after it see the cells' own geometry: the layer absorbs the
// pulse as with the consistent mass.
TEST(TimeDomainMaxwellPml, LayerAbsorbsWithTheLumpedMassToo)
{
    Layered channel(slabChannelMesh(16, 4), 2);
    channel.model->setLumpedMass(true);
    channel.add<PerfectElectricConductorCondition>("walls", {2, 3, 4, 5});
    channel.add<PerfectMagneticConductorCondition>("z walls", {1, 6});
    auto g = [](double x) { return std::exp(-std::pow((x - 2.0) / 0.4, 2)); };
    channel.model->setInitialElectricField(
        std::make_shared<CffLambdaVector>([g](mfem::Vector const& x, mfem::Vector& E) { E = 0.0, E(1) = g(x(0)); }));
    channel.model->setInitialMagneticField(std::make_shared<CffLambdaVector>(
        [g](mfem::Vector const& x, mfem::Vector& H) { H = 0.0, H(2) = g(x(0)) / freeSpaceImpedance; }));
    channel.advance(0);
    EXPECT_EQ(channel.model->getOperator().isFused(), vornel::test::worldSize() == 1);
    double const initial = channel.energy();
    channel.advance(500);
    EXPECT_LT(channel.energy(), 1e-4 * initial);
}

TEST(TimeDomainMaxwellPml, DirectionsOfAnEnclosureAndOfASlab)
{
    {
        Layered box(enclosureMesh(false), 1);
        box.add<PerfectElectricConductorCondition>("walls", {1, 2, 3});
        box.add<PerfectMagneticConductorCondition>("magnetic walls", {4, 5, 6});
        box.model->initialize(*box.simulation->getDomain());
        auto const& profile = *box.pml->getProfile();
        ASSERT_EQ(profile.getNumberDirections(), 6);
        EXPECT_EQ(profile.getNumberStretchedAxes(), 3);
        EXPECT_EQ(profile.getOrder(), 3);
        EXPECT_EQ(box.pml->getSecondRate(), 0.018336074980922788);
        EXPECT_EQ(box.pml->getAuxiliaryStateSize(), 36);
        auto const fused = box.pml->getFusedVolumeDirections();
        ASSERT_EQ(fused.size(), 6u);
        for (int i = 0; i < 6; ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_FALSE(profile.isCurved(i));
            EXPECT_DOUBLE_EQ(profile.getThickness(i), 1.0);
            EXPECT_EQ(fused[static_cast<std::size_t>(i)].auxiliaryBlock, 6 + 6 * i);
            FixedVector const& n = profile.getPlaneNormal(i);
            EXPECT_DOUBLE_EQ(std::abs(n(0)) + std::abs(n(1)) + std::abs(n(2)), 1.0);
            auto const& normal = fused[static_cast<std::size_t>(i)].normal;
            EXPECT_EQ(normal, (std::array<double, 3>{n(0), n(1), n(2)}));
        }
        EXPECT_EQ(box.pml->getAuxiliaryFields().size(), 36u);
        EXPECT_THROW(static_cast<void>(profile.getNormalComponent(6, 0)), std::out_of_range);
        // A flat wall has no curvature field to read: its conformal damping is refused, not
        // read through a missing potential.
        EXPECT_THROW(static_cast<void>(profile.getConformalMetricDamping(0, 0, 0, 1.0)), std::exception);
    }
    {
        // The slab's side faces, flush with the channel's, make no direction.
        Layered slab(slabChannelMesh(16, 4), 1);
        slab.add<PerfectElectricConductorCondition>("walls", {2, 3, 4, 5});
        slab.add<PerfectMagneticConductorCondition>("z walls", {1, 6});
        slab.model->initialize(*slab.simulation->getDomain());
        auto const& profile = *slab.pml->getProfile();
        ASSERT_EQ(profile.getNumberDirections(), 1);
        EXPECT_EQ(profile.getNumberStretchedAxes(), 1);
        EXPECT_EQ(slab.pml->getSecondRate(), 0.0);
        EXPECT_EQ(profile.getPlaneNormal(0)(0), 1.0);
        EXPECT_DOUBLE_EQ(profile.getThickness(0), 1.0);
        // Depth 0 on the interface and on its physical side, 1 on the wall.
        auto& mesh = *slab.model->getFESpace()->GetParMesh();
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto* T = mesh.GetElementTransformation(e);
            for (double xi : {0.0, 1.0})
            {
                mfem::IntegrationPoint ip;
                ip.Set3(xi, 0.5, 0.5);
                T->SetIntPoint(&ip);
                mfem::Vector x(3);
                T->Transform(ip, x);
                double const depth = profile.getDepth(0)->Eval(*T, ip);
                if (x(0) <= channelLength + 1e-12)
                {
                    EXPECT_EQ(depth, 0.0) << x(0);
                }
                if (x(0) >= channelLength + 1.0 - 1e-12)
                {
                    EXPECT_EQ(depth, 1.0) << x(0);
                }
            }
        }
    }
}

// The layer's faces and edges are matched across processes by their global numbers, which a
// mesh loaded nonconforming holds for shared entities on their owner only: the enclosure's
// directions are those of the conforming mesh at every process count.
TEST(TimeDomainMaxwellPml, DirectionsOfAnEnclosureLoadedNonconforming)
{
    Layered box(enclosureMesh(false), 1);
    box.simulation->getDomain()->loadMesh(enclosureMesh(false), {}, {}, Mesh::NonConformingOption{false, true},
                                          MeshOrdering::NONE, Partitioning::Balanced);
    ASSERT_TRUE(box.simulation->getDomain()->getMesh()->getParMesh()->Nonconforming());
    box.add<PerfectElectricConductorCondition>("walls", {1, 2, 3});
    box.add<PerfectMagneticConductorCondition>("magnetic walls", {4, 5, 6});
    box.model->initialize(*box.simulation->getDomain());
    auto const& profile = *box.pml->getProfile();
    ASSERT_EQ(profile.getNumberDirections(), 6);
    EXPECT_EQ(profile.getNumberStretchedAxes(), 3);
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(profile.getThickness(i), 1.0) << i;
}

// A layer that fills the model has no interface to measure a slab from: its walls make no
// direction, where one would have an infinite thickness and fill the layer with NaN damping.
TEST(TimeDomainMaxwellPml, ALayerWithoutAPhysicalRegionHasNoDirection)
{
    auto simulation = Simulation::New("tdmaxwell-pml", enclosureMesh(false));
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 1, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellPmlMaterial>("layer", Marker(Where::Volume, true)));
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {1, 2, 3, 4, 5, 6})));
    testing::internal::CaptureStdout();
    EXPECT_THROW_MSG(model->initialize(*simulation->getDomain()), ApplicationException,
                     "PML material 'layer': no stretch direction could be built - the PML region must be a shell "
                     "terminating on the domain boundary.");
    testing::internal::GetCapturedStdout();
    model.reset();
    simulation.reset();
}

TEST(TimeDomainMaxwellPml, FusedDirectionsFollowTheWallWhereverElementZeroLies)
{
    // One physical element, numbered first, and one layer element: the first local element
    // lies outside the layer, and at three processes one process holds no element at all.
    Layered slab(slabChannelMesh(1, 1, 1.0), 1);
    slab.add<PerfectElectricConductorCondition>("walls", {2, 3, 4, 5});
    slab.add<PerfectMagneticConductorCondition>("z walls", {1, 6});
    slab.model->initialize(*slab.simulation->getDomain());
    auto const& mesh = *slab.model->getFESpace()->GetParMesh();
    if (vornel::test::worldSize() == 1)
    {
        ASSERT_EQ(mesh.GetAttribute(0), 1);
    }
    ASSERT_EQ(slab.pml->getProfile()->getNumberDirections(), 1);
    auto const fused = slab.pml->getFusedVolumeDirections();
    ASSERT_EQ(fused.size(), 1u);
    EXPECT_EQ(fused[0].normal, (std::array<double, 3>{1.0, 0.0, 0.0})) << "elements here: " << mesh.GetNE();
}

TEST(TimeDomainMaxwellPml, LayerMustEndOnConductorBackedBoundary)
{
    auto const unbacked = "PML material 'layer': its outer boundary must be fully backed by a perfect conductor "
                          "(apply a PEC or PMC condition to every PML outer face).";
    {
        Layered inner(enclosureMesh(true), 1);
        inner.add<PerfectElectricConductorCondition>("walls", {1, 2, 3, 4, 5, 6});
        EXPECT_THROW_MSG(inner.model->initialize(*inner.simulation->getDomain()), ApplicationException,
                         "PML material 'layer' must be an outer layer, but none of its faces reach the computational "
                         "domain boundary.");
    }
    {
        // An absorbing end is no backing.
        Layered open(slabChannelMesh(16, 4), 1);
        open.add<PerfectElectricConductorCondition>("walls", {2, 4, 5});
        open.add<PerfectMagneticConductorCondition>("z walls", {1, 6});
        open.model->addCondition(std::make_shared<SurfaceFieldInjectionCondition>(
            "end", Marker(Where::Boundary, {3}), FixedVector(0.0, 1.0, 0.0), FixedVector(-1.0, 0.0, 0.0),
            std::make_shared<CffConstantScalar>(0.0)));
        EXPECT_THROW_MSG(open.model->initialize(*open.simulation->getDomain()), ApplicationException, unbacked);
    }
    {
        // A magnetic wall backs the layer as well as an electric one.
        Layered magnetic(slabChannelMesh(16, 4), 1);
        magnetic.add<PerfectElectricConductorCondition>("walls", {2, 4, 5});
        magnetic.add<PerfectMagneticConductorCondition>("z walls", {1, 3, 6});
        EXPECT_NO_THROW(magnetic.model->initialize(*magnetic.simulation->getDomain()));
    }
}

TEST(TimeDomainMaxwellPml, SphericalShellIsOneCurvedDirectionDampedByASymmetricTensor)
{
    Layered ball(ballMesh(), 1);
    ball.add<PerfectElectricConductorCondition>("walls", {1, 2, 3, 4, 5, 6});
    ball.model->initialize(*ball.simulation->getDomain());
    auto const& profile = *ball.pml->getProfile();
    ASSERT_EQ(profile.getNumberDirections(), 1);
    EXPECT_TRUE(profile.isCurved(0));
    EXPECT_EQ(profile.getNumberStretchedAxes(), 0);
    EXPECT_EQ(ball.pml->getAuxiliaryStateSize(), 0);
    EXPECT_TRUE(ball.pml->getFusedVolumeDirections().empty());
    // At the middle of each shell element: D = sigma (I - n n^T) + sigma_bar n n^T, the
    // normal radial, sigma_bar / sigma = kappa u / 3 with kappa = 1/r.
    auto& mesh = *ball.model->getFESpace()->GetParMesh();
    double const a = TimeDomainMaxwellPmlMaterial::strength;
    double worstAsymmetry = 0.0, worstRadial = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (mesh.GetAttribute(e) != 2) continue;
        auto* T = mesh.GetElementTransformation(e);
        mfem::IntegrationPoint const& ip = mfem::Geometries.GetCenter(mesh.GetElementGeometry(e));
        T->SetIntPoint(&ip);
        mfem::Vector x(3);
        T->Transform(ip, x);
        x /= x.Norml2();
        mfem::DenseMatrix D(3, 3);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) D(r, c) = profile.getConformalMetricDamping(0, r, c, a)->Eval(*T, ip);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                worstAsymmetry = std::max(worstAsymmetry, std::abs(D(r, c) - D(c, r)) / D.Trace());
        mfem::Vector Dx(3);
        D.Mult(x, Dx);
        Dx.Add(-(Dx * x), x);
        worstRadial = std::max(worstRadial, Dx.Norml2() / D.Trace());
    }
    EXPECT_LT(worstAsymmetry, 1e-12);
    EXPECT_LT(worstRadial, 1e-2);
}

// The energy after 40 fixed steps, measured on one process; more must match. Straight-sided
// elements, whose rule the fused kernels of order 1 cover. A node shared by elements takes the
// curvature of one of them, which the partition picks: that moves the energy by about 1e-7.
constexpr double kShellFingerprintEnergy = 7.468583427466171e-12;

TEST(TimeDomainMaxwellPml, SphericalShellDampsAlikeAtEveryProcessCount)
{
    Layered ball(ballMesh(1), 1);
    ball.add<PerfectElectricConductorCondition>("walls", {1, 2, 3, 4, 5, 6});
    ball.model->setInitialElectricField(std::make_shared<CffLambdaVector>([](mfem::Vector const& x, mfem::Vector& E) {
        E = 0.0;
        E(1) = std::exp(-(x * x));
    }));
    ball.advance(0);
    double const dt = 0.02 / c0;
    ASSERT_LT(dt, 0.9 * ball.model->getStableTimeStep());
    ball.runner->setTimeStepSize(dt);
    double const initial = ball.energy();
    ball.advance(40);
    double const energy = ball.energy();
    std::printf("shell fingerprint: energy %.15e\n", energy);
    EXPECT_LT(energy, initial);
    EXPECT_NEAR(energy, kShellFingerprintEnergy, 1e-6 * kShellFingerprintEnergy);
}

// The curvature correction outgrows the rate it corrects once the layer is thicker than three
// radii of its wall's level sets; for the radial potential of a shell from a to R that is at
// R > 4 a. Such a layer still builds, and says by how much it is too thick.
TEST(TimeDomainMaxwellPml, ShellThickerThanThreeRadiiOfItsWallIsNamedByItsExcess)
{
    auto const warningOf = [](std::string const& mesh) {
        Layered ball(mesh, 1);
        ball.add<PerfectElectricConductorCondition>("walls", {1, 2, 3, 4, 5, 6});
        auto const previous = Logger::getLogLevel();
        Logger::setLogLevel(Verbosity::WARNING);
        testing::internal::CaptureStdout();
        ball.model->initialize(*ball.simulation->getDomain());
        std::string const log = testing::internal::GetCapturedStdout();
        Logger::setLogLevel(previous);
        return log;
    };
    std::string const thin = warningOf(ballMesh());
    std::string const thick = warningOf(vornel::test::writeSharedMesh(
        std::format("tdmaxwell-pml-thickball-np{}.mesh", vornel::test::worldSize()),
        vornel::test::cubedBall(2, 0.4, 4.0, 2, 4)));
    EXPECT_EQ(thin.find("exceeds three local radii"), std::string::npos) << thin;
    if (vornel::test::worldRank() != 0) return;
    std::string const lead = "PML 'layer' direction 0: at the most strongly curved point of the enclosing wall, the "
                             "layer thickness exceeds three local radii of curvature by ";
    auto const at = thick.find(lead);
    ASSERT_NE(at, std::string::npos) << thick;
    std::size_t digits = 0;
    int const percent = std::stoi(thick.substr(at + lead.size()), &digits);
    std::string const follows = "%. The curvature correction assumes a layer thin relative to that radius;";
    EXPECT_EQ(thick.substr(at + lead.size() + digits, follows.size()), follows);
    // Shells from 0.4 to 4: the radial potential gives (R / a - 1) / 3 - 1 = 200 % at the wall
    // and 127 % at the middle of the outermost shell, where the check samples.
    EXPECT_GT(percent, 100);
    EXPECT_LT(percent, 200);
}
