// Conditions on faces inside the mesh: a TEM pulse runs down a channel with perfectly
// conducting y-walls and perfectly magnetic z-walls and meets a sheet across it. What the
// sheet reflects and passes is the transmission-line answer for what it is. On more than one
// process the sheet is put on a face the partition cuts, so that the block path's two sides
// of it lie on two processes; one process takes the fused path.
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffTimeSignals.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/WaveguidePortCondition.hpp"

#include "TimeDomainMaxwellSupport.hpp"

#include <cmath>
#include <functional>
#include <optional>

using namespace vornel;
using namespace vornel::test::tdmaxwell;

namespace interior_sheet {

constexpr double L = 4.0;
constexpr int nx = 16;
constexpr double h = L / nx;
constexpr int firstSheet = 10; // boundary attribute of the face at x = h; x = k h carries firstSheet + k - 1

// The channel [0, L] x [0, 1/2]^2 of nx cells, its outer faces numbered as MakeCartesian3D
// numbers them (1 z=0, 2 y=0, 3 x=L, 4 y=max, 5 x=0, 6 z=max), and each face across it
// inside the mesh carrying an attribute of its own, so that a test picks its sheet once the
// partition is known.
std::string channelWithSheets()
{
    return vornel::test::writeSharedMesh(std::format("tdmaxwell-sheets-np{}.mesh", vornel::test::worldSize()),
                                         []() -> mfem::Mesh const& {
                                             static mfem::Mesh mesh;
                                             auto box = mfem::Mesh::MakeCartesian3D(nx, 1, 1, mfem::Element::HEXAHEDRON,
                                                                                    L, 0.5, 0.5);
                                             auto across = [&](int f, mfem::Array<int>&) {
                                                 mfem::Vector centre(3);
                                                 box.GetFaceTransformation(f)->Transform(
                                                     mfem::Geometries.GetCenter(mfem::Geometry::SQUARE), centre);
                                                 int const k = static_cast<int>(std::lround(centre(0) / h));
                                                 return std::abs(centre(0) - k * h) > 1e-9 * L ? 0 : firstSheet + k - 1;
                                             };
                                             mesh = vornel::test::withInteriorSheets(
                                                 box, [&](int b) { return box.GetBdrAttribute(b); }, across);
                                             mesh.FinalizeTopology();
                                             mesh.Finalize(true, true);
                                             return mesh;
                                         });
}

// The sheet's position: the middle of the channel on one process; on more, the face across
// the channel nearest the middle that the partition cuts. Collective.
double sheetPosition(mfem::ParMesh& mesh)
{
    double best = mesh.GetNRanks() == 1 ? L / 2 : 2 * L;
    for (int i = 0; i < mesh.GetNSharedFaces(); ++i)
    {
        mfem::Vector centre(3);
        mesh.GetFaceTransformation(mesh.GetSharedFace(i))
            ->Transform(mfem::Geometries.GetCenter(mfem::Geometry::SQUARE), centre);
        if (std::abs(centre(0) - L / 2) < std::abs(best - L / 2)) best = centre(0);
    }
    double distance = std::abs(best - L / 2);
    MPI_Allreduce(MPI_IN_PLACE, &distance, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
    // Both candidates at this distance lie on the partition; the lower one on every process.
    double chosen = std::abs(std::abs(best - L / 2) - distance) < 1e-9 ? best : 2 * L;
    MPI_Allreduce(MPI_IN_PLACE, &chosen, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
    return chosen;
}

// The pulse at its peak, the value a probe sees there, signed.
double signedPeak(std::vector<double> const& t, std::vector<double> const& v, double from, double to)
{
    double best = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i] >= from && t[i] < to && std::abs(v[i]) > std::abs(best)) best = v[i];
    return best;
}

double const eta0 = std::sqrt(vacuumPermeability / vacuumPermittivity);
double const width = 0.4 / c0, delay = 4.0 * width;

std::shared_ptr<CffScalarVariableTrait> pulse()
{
    return std::make_shared<CffGaussianPulse>(1.0, 0.0, width, delay, 0.0);
}

// The channel with the cells beside its middle face on one side refined once, and a partition
// that puts the refined cells on the first processes and the coarse ones on the last: on more
// than one process the middle face is a face between refinement levels that the partition
// cuts, whose finer pieces the coarse side knows only as shared faces.
struct RefinedChannel
{
    bool finerBefore; // the refined cells lie before the middle face (x < L/2), else after it
};

void refineHalfChannel(Simulation& simulation, RefinedChannel refined)
{
    auto box = mfem::Mesh::MakeCartesian3D(nx, 1, 1, mfem::Element::HEXAHEDRON, L, 0.5, 0.5);
    auto across = [&](int f, mfem::Array<int>&) {
        mfem::Vector centre(3);
        box.GetFaceTransformation(f)->Transform(mfem::Geometries.GetCenter(mfem::Geometry::SQUARE), centre);
        int const k = static_cast<int>(std::lround(centre(0) / h));
        return std::abs(centre(0) - k * h) > 1e-9 * L ? 0 : firstSheet + k - 1;
    };
    auto serial = vornel::test::withInteriorSheets(box, [&](int b) { return box.GetBdrAttribute(b); }, across);
    serial.FinalizeTopology();
    serial.Finalize(true, true);
    serial.EnsureNCMesh();
    // The two cells on the finer side next to the middle face are refined; that side's half
    // of the channel is shared among the first processes.
    auto centreOf = [](mfem::Mesh& mesh, int e) {
        mfem::Vector centre(3);
        mesh.GetElementCenter(e, centre);
        return centre(0);
    };
    auto finerSide = [&](double x) { return (x < L / 2) == refined.finerBefore; };
    mfem::Array<int> marked;
    for (int e = 0; e < serial.GetNE(); ++e)
        if (double const x = centreOf(serial, e); finerSide(x) && std::abs(x - L / 2) < 2 * h) marked.Append(e);
    serial.GeneralRefinement(marked, 1);
    int const ranks = vornel::test::worldSize();
    std::vector<int> partition(static_cast<std::size_t>(serial.GetNE()), ranks - 1);
    for (int e = 0; e < serial.GetNE(); ++e)
    {
        double const x = centreOf(serial, e);
        if (!finerSide(x) || ranks == 1) continue;
        double const from = refined.finerBefore ? x : x - L / 2; // in [0, L/2)
        partition[static_cast<std::size_t>(e)] = std::min(ranks - 2, static_cast<int>(from / (L / 2) * (ranks - 1)));
    }
    simulation.getDomain()->getMesh()->swap(serial, {}, {}, Mesh::NonConformingOption::defaultOption(), &partition,
                                            MeshOrdering::NONE);
}

// What the run of one sheet saw: the incident, reflected and passed peaks of E_y, 1.4 before
// and after the sheet.
struct Seen
{
    double incident, reflected, passed;
};

// A channel with `sheet(attribute)` as its sheet and, with `inlet`, the pulse injected at
// x = 0; the far end absorbs. Runs until the pulse has passed both probes.
Seen runSheet(std::function<std::shared_ptr<TimeDomainMaxwellConditionTrait>(int attribute)> const& sheet, bool inlet,
              std::optional<RefinedChannel> refined = std::nullopt)
{
    auto simulation = Simulation::New("tdmaxwell-sheets", channelWithSheets());
    if (refined) refineHalfChannel(*simulation, *refined);
    double const xs = refined ? L / 2 : sheetPosition(*simulation->getDomain()->getMesh()->getParMesh());
    EXPECT_LT(xs, L) << "no face across the channel lies on the partition";
    int const attribute = firstSheet + static_cast<int>(std::lround(xs / h)) - 1;
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 2, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        nullptr));
    model->addCondition(std::make_shared<PerfectElectricConductorCondition>("y walls", Marker(Where::Boundary, {2, 4})));
    model->addCondition(std::make_shared<PerfectMagneticConductorCondition>("z walls", Marker(Where::Boundary, {1, 6})));
    if (inlet)
        model->addCondition(std::make_shared<SurfaceFieldInjectionCondition>(
            "inlet", Marker(Where::Boundary, {5}), FixedVector(0.0, 1.0, 0.0), FixedVector(1.0, 0.0, 0.0), pulse()));
    model->addCondition(sheet(attribute));
    simulation->getModelManager()->addModel(model);
    double const dt = 0.02 / c0;
    auto runner = std::make_shared<UnsteadyRunner>(1.0, dt, 1);
    simulation->setRunner(runner);
    testing::internal::CaptureStdout();
    runner->advance(0);
    EXPECT_EQ(model->getOperator().isFused(), vornel::test::worldSize() == 1 && !refined);
    double const before = xs - 1.4, after = xs + 1.4;
    Probe const near(*model, 1, {before, 0.25, 0.25}), far(*model, 1, {after, 0.25, 0.25});
    std::vector<double> t, nearValues, farValues;
    for (int step = 1; step * dt <= delay + (2.0 * xs - before + 1.0) / c0; ++step)
    {
        runner->advance(1);
        t.push_back(step * dt);
        nearValues.push_back(near());
        farValues.push_back(far());
    }
    testing::internal::GetCapturedStdout();
    // The incident pulse passes the near probe at delay + before/c, its reflection at
    // delay + (2 xs - before)/c, what passes the sheet reaches the far probe at delay + after/c.
    double const half = 1.5 / c0;
    Seen const seen{signedPeak(t, nearValues, delay + before / c0 - half, delay + before / c0 + half),
                    signedPeak(t, nearValues, delay + (2.0 * xs - before) / c0 - half, 1.0),
                    signedPeak(t, farValues, 0.0, 1.0)};
    model.reset();
    simulation.reset();
    return seen;
}

struct SheetCase
{
    char const* name;
    std::function<std::shared_ptr<TimeDomainMaxwellConditionTrait>(int attribute)> make;
    double reflection, transmission; // of the incident amplitude
};


TEST(TimeDomainMaxwellInteriorSheet, ReflectsAndPassesWhatTheTransmissionLineSays)
{
    // A shunt sheet of resistance R across a line of impedance eta: the load eta || R gives
    // r = -eta / (eta + 2R) and t = 1 + r.
    auto resistive = [](double R) {
        return SheetCase{"", [R](int a) {
                             return std::make_shared<LumpedPortCondition>("sheet", Marker(Where::Boundary, {a}), R);
                         },
                         -eta0 / (eta0 + 2.0 * R), 2.0 * R / (eta0 + 2.0 * R)};
    };
    std::vector<SheetCase> cases{
        {"perfect electric conductor",
         [](int a) { return std::make_shared<PerfectElectricConductorCondition>("sheet", Marker(Where::Boundary, {a})); },
         -1.0, 0.0},
        {"perfect magnetic conductor",
         [](int a) { return std::make_shared<PerfectMagneticConductorCondition>("sheet", Marker(Where::Boundary, {a})); },
         1.0, 0.0},
    };
    for (double const R : {0.5 * eta0, 2.0 * eta0})
    {
        auto sheet = resistive(R);
        sheet.name = R < eta0 ? "resistive sheet of eta/2" : "resistive sheet of 2 eta";
        cases.push_back(sheet);
    }
    for (auto const& sheet : cases)
    {
        SCOPED_TRACE(sheet.name);
        auto const seen = runSheet(sheet.make, true);
        std::printf("%s: incident %.6f, reflected %.6f (%.6f), passed %.6f (%.6f)\n", sheet.name, seen.incident,
                    seen.reflected / seen.incident, sheet.reflection, seen.passed / seen.incident, sheet.transmission);
        EXPECT_GT(seen.incident, 0.9);
        EXPECT_NEAR(seen.reflected / seen.incident, sheet.reflection, 0.02);
        EXPECT_NEAR(seen.passed / seen.incident, sheet.transmission, 0.02);
    }
}

// Injected through a sheet inside the mesh, the plane wave enters the side it travels to, at
// its own amplitude, and nothing goes back: the sources are the equivalent currents of a field
// that lives on that side alone.
TEST(TimeDomainMaxwellInteriorSheet, InjectionThroughASheetLaunchesTheWaveOnTheSideItTravelsTo)
{
    auto const seen = runSheet(
        [](int a) {
            return std::make_shared<SurfaceFieldInjectionCondition>("sheet", Marker(Where::Boundary, {a}),
                                                                    FixedVector(0.0, 1.0, 0.0),
                                                                    FixedVector(1.0, 0.0, 0.0), pulse());
        },
        false);
    std::printf("injection through a sheet: behind %.3e, ahead %.6f\n", seen.incident + seen.reflected, seen.passed);
    EXPECT_LT(std::abs(seen.incident) + std::abs(seen.reflected), 1e-3);
    EXPECT_NEAR(seen.passed, 1.0, 0.02);
}

// The sheets, the injection through one and the conditions on the outer faces on a mesh
// refined on one side of the sheet: what passes and what comes back is what it is on the
// conforming channel, at every process count. Each kind of sheet builds its face terms its own
// way; the finer cells lie before or after the sheet, so that the boundary elements lie on
// the finer cells' faces or on the coarse face.
TEST(TimeDomainMaxwellInteriorSheet, ActsOnFacesBetweenRefinementLevelsThatThePartitionCuts)
{
    double const R = 0.5 * eta0;
    auto const injection = [](int a) {
        return std::make_shared<SurfaceFieldInjectionCondition>("sheet", Marker(Where::Boundary, {a}),
                                                                FixedVector(0.0, 1.0, 0.0), FixedVector(1.0, 0.0, 0.0),
                                                                pulse());
    };
    struct Case
    {
        SheetCase sheet;
        bool finerBefore;
        bool inlet;
    };
    std::vector<Case> const cases{
        {{"perfect electric conductor",
          [](int a) { return std::make_shared<PerfectElectricConductorCondition>("sheet", Marker(Where::Boundary, {a})); },
          -1.0, 0.0},
         true, true},
        {{"perfect electric conductor",
          [](int a) { return std::make_shared<PerfectElectricConductorCondition>("sheet", Marker(Where::Boundary, {a})); },
          -1.0, 0.0},
         false, true},
        {{"resistive sheet of eta/2",
          [R](int a) { return std::make_shared<LumpedPortCondition>("sheet", Marker(Where::Boundary, {a}), R); },
          -eta0 / (eta0 + 2.0 * R), 2.0 * R / (eta0 + 2.0 * R)},
         false, true},
        // Launched ahead alone: nothing behind, the unit pulse ahead.
        {{"injection", injection, 0.0, 1.0}, true, false},
    };
    for (auto const& [sheet, finerBefore, inlet] : cases)
    {
        SCOPED_TRACE(std::format("{}, finer cells {} the sheet", sheet.name, finerBefore ? "before" : "after"));
        auto const seen = runSheet(sheet.make, inlet, RefinedChannel{finerBefore});
        std::printf("refined %s, %s: incident %.6f, reflected %.6f, passed %.6f\n", finerBefore ? "before" : "after",
                    sheet.name, seen.incident, seen.reflected, seen.passed);
        if (!inlet)
        {
            EXPECT_LT(std::abs(seen.incident) + std::abs(seen.reflected), 1e-3);
            EXPECT_NEAR(seen.passed, sheet.transmission, 0.02);
            continue;
        }
        EXPECT_GT(seen.incident, 0.9);
        EXPECT_NEAR(seen.reflected / seen.incident, sheet.reflection, 0.02);
        EXPECT_NEAR(seen.passed / seen.incident, sheet.transmission, 0.02);
    }
}

// A port terminates the domain: on a sheet inside it, the field would go on past the
// termination. It is refused before the run, by name.
TEST(TimeDomainMaxwellInteriorSheet, APortOnASheetIsRefusedNamingIt)
{
    auto simulation = Simulation::New("tdmaxwell-sheets", channelWithSheets());
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 1, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        nullptr));
    model->addCondition(std::make_shared<WaveguidePortCondition>("port", Marker(Where::Boundary, {firstSheet + 7})));
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(1.0, 1e-12, 1);
    simulation->setRunner(runner);
    testing::internal::CaptureStdout();
    try
    {
        runner->advance(0);
        testing::internal::GetCapturedStdout();
        ADD_FAILURE() << "a port on a sheet was accepted";
    }
    catch (std::exception const& error)
    {
        testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string(error.what())
                      .find("Condition 'port' lies on boundary attribute(s) 17 with faces inside the mesh; it needs "
                            "faces on the mesh's outer boundary."),
                  std::string::npos)
            << error.what();
    }
    model.reset();
    simulation.reset();
}

} // namespace interior_sheet
