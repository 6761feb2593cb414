// The coil model end to end on small meshes, against answers that follow from the geometry:
// one ampere through a straight bar and its cross-section, the circulation of a ring, the
// pieces and reversed pieces of a coil, the equilibrated current of a stranded ring, and the
// set-up errors that only some processes see reaching all of them.
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ClosedCoilCalculations.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilHelper.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilSources.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CrossSectionHelper.hpp"
#include "Models/Electromagnetics/ExcitationCoil/StrandedCoilHelper.hpp"
#include "Models/Electromagnetics/ExcitationCoil/reports/CoilReports.hpp"

#include "CoilSupport.hpp"
#include "SerializationTestUtils.hpp"

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>
#include <map>
#include <numbers>
#include <tuple>

using namespace vornel;
using namespace vornel::test::coil;
using vornel::test::worldSize;

namespace {

std::shared_ptr<CoilSpecification> openBar(std::shared_ptr<CoilType> type)
{
    return std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {6})),
        std::move(type), current(1.0));
}

// Solid closed coils have no unit potential: the rings are stranded.
std::shared_ptr<CoilSpecification> ring(std::string name, FixedVector const& centre, FixedVector const& direction,
                                        unsigned turns = 1)
{
    return std::make_shared<CoilSpecification>(
        std::move(name), Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyClosed>(centre(0), centre(1), centre(2), direction(0), direction(1), direction(2)),
        std::make_shared<CoilTypeStranded>(turns, nullptr), current(1.0));
}

FixedVector unitCurrent(CffCoilUnitCurrentDensity::CffEngine const& engine, mfem::ElementTransformation& T,
                        mfem::IntegrationPoint const& ip)
{
    FixedVector J;
    engine.evaluate(J, T, ip);
    return J;
}

// The current through the horizontal sections of the ring's right leg (x > 6, 3 < y < 6),
// from the volume integral of J_y over that stretch of height 3.
double rightLegCurrent(CoilRun& run)
{
    CffCoilUnitCurrentDensity::CffEngine unit(*run.model);
    auto& mesh = run.pmesh();
    auto inStrip = [&](int e) {
        auto c = cellCentre(mesh, e);
        return c(0) > 6.0 && c(1) > 3.0 && c(1) < 6.0;
    };
    return integrate(mesh, inStrip, [&](auto& T, auto const& ip) { return unitCurrent(unit, T, ip)(1); }) / 3.0;
}

// Every solve of the pre-solves reported convergence.
void expectQuiet(std::string const& printed)
{
    EXPECT_EQ(printed.find("failed to converge"), std::string::npos) << printed;
}

// Every process must end with this exception, whichever saw the fault.
template <typename F>
std::string failureOnEveryProcess(F&& step)
{
    std::string message;
    {
        test::OutputCapture quiet;
        try
        {
            step();
        }
        catch (std::exception const& e)
        {
            message = e.what();
        }
    }
    int failed = message.empty() ? 0 : 1;
    MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    EXPECT_EQ(failed, 1) << "a process went on without the failure";
    return message;
}

} // namespace

TEST(ExcitationCoilModel, OneAmpereFlowsThroughAStraightBar)
{
    CoilRun run("coil-bar", writeBar());
    run.add(openBar(std::make_shared<CoilTypeSolid>()));
    expectQuiet(run.initialize());
    auto& mesh = run.pmesh();
    auto all = [](int) { return true; };
    CffCoilUnitCurrentDensity::CffEngine unit(*run.model);
    // One ampere along the 0.1 m bar: the integral of J_z is I L.
    double const flowing = integrate(mesh, all, [&](auto& T, auto const& ip) { return unitCurrent(unit, T, ip)(2); });
    EXPECT_NEAR(flowing / 0.1, 1.0, 1e-8);
    double const across =
        integrate(mesh, all, [&](auto& T, auto const& ip) { return std::abs(unitCurrent(unit, T, ip)(0)); });
    EXPECT_LT(across, 1e-8 * 0.1);

    auto section = MeshFieldManager::get<VarCoilCrossSection>(&mesh);
    double low = 1.0, high = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        low = std::min(low, (*section.gf)(e));
        high = std::max(high, (*section.gf)(e));
    }
    EXPECT_NEAR(globalMin(low), 1e-4, 1e-12);
    EXPECT_NEAR(globalMax(high), 1e-4, 1e-12);

    auto const& unitPotential = run.model->getUnitSourcePotential().getGridFunction();
    EXPECT_EQ(globalMin(unitPotential.Size() ? unitPotential.Min() : 1.0), 0.0);
    EXPECT_NEAR(globalMax(unitPotential.Size() ? unitPotential.Max() : 0.0), 1.0, 1e-14);

    // The coil's source: two amperes prescribed give 2 Ju, since no circuit voltage is written.
    CffCoilElectricCurrentDensity::CffEngine source(*run.model, *run.model->getCoilSpecifications().front(), false);
    double const driven = integrate(mesh, all, [&](auto& T, auto const& ip) {
        FixedVector J;
        source.Eval(J, T, ip);
        return J(2);
    });
    EXPECT_NEAR(driven / 0.1, 1.0, 1e-8);

    // One source for the coil in the magnetic model.
    int sources = 0;
    for (auto const& form : run.magnetic->getWeakFormManager().field(0).getLinearForms())
        if (std::string(form->getName()).find("CurrentSourceTerm::bar") != std::string::npos) ++sources;
    EXPECT_EQ(sources, 1);
}

TEST(ExcitationCoilModel, FunctionsByNameAndTheCombinedSource)
{
    CoilRun run("coil-ring-functions", writeRing(), true, true);
    run.add(ring("loop", {1.5, 4.5, 1.0}, {0.0, 1.0, 0.0}));
    expectQuiet(run.initialize());
    auto const& functions = *run.simulation->getCoefficientManager();
    for (char const* name : {"Coil Cross Section", "Coil Group", "Coil Index", "Coil Electromotive Force"})
        EXPECT_TRUE(functions.hasCffScalar(name)) << name;
    EXPECT_TRUE(functions.hasCffVector("Coil Direction"));
    for (char const* name : {"CoilPotential", "Coil Conductivity", "CoilHatFunction", "MagneticFluxLinkage"})
        EXPECT_FALSE(functions.hasCffScalar(name)) << name;
    EXPECT_FALSE(functions.hasCffVector("Coil Combined Electric Current Density"));
    // One source per coil and model.
    EXPECT_EQ(run.harmonic->getSources().size(), 1u);
    int sources = 0;
    for (auto const& form : run.magnetic->getWeakFormManager().field(0).getLinearForms())
        if (std::string(form->getName()).find("CurrentSourceTerm::loop") != std::string::npos) ++sources;
    EXPECT_EQ(sources, 1);

    auto& mesh = run.pmesh();
    auto index = functions.getCffScalar("Coil Index")->getEngine();
    auto group = functions.getCffScalar("Coil Group")->getEngine();
    auto direction = functions.getCffVector("Coil Direction")->getEngine();
    CffCoilCombinedElectricCurrentDensity::CffEngine combined(*run.model, false);
    int checked = 0;
    atCentres(mesh, [&](int e) { return mesh.GetAttribute(e) == 2; },
              [&](int, auto& T, auto const& ip) {
                  EXPECT_TRUE(std::isnan(const_cast<mfem::Coefficient&>(*index).Eval(T, ip)));
                  EXPECT_TRUE(std::isnan(const_cast<mfem::Coefficient&>(*group).Eval(T, ip)));
                  mfem::Vector V;
                  const_cast<mfem::VectorCoefficient&>(*direction).Eval(V, T, ip);
                  EXPECT_TRUE(std::isnan(V(0)) && std::isnan(V(1)) && std::isnan(V(2)));
                  // Sized before it is zeroed.
                  mfem::Vector J;
                  combined.Eval(J, T, ip);
                  ASSERT_EQ(J.Size(), 3);
                  EXPECT_EQ(J.Norml2(), 0.0);
                  ++checked;
              });
    MPI_Allreduce(MPI_IN_PLACE, &checked, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_EQ(checked, 18);
    atCentres(mesh, [&](int e) { return mesh.GetAttribute(e) == 1; },
              [&](int, auto& T, auto const& ip) {
                  EXPECT_EQ(const_cast<mfem::Coefficient&>(*index).Eval(T, ip), 0.0);
                  EXPECT_EQ(const_cast<mfem::Coefficient&>(*group).Eval(T, ip), 0.0);
              });
}

TEST(ExcitationCoilModel, ARingCarriesOneAmpereRoundItsLoop)
{
    for (double sense : {1.0, -1.0})
    {
        CoilRun run("coil-ring", writeRing(), false, true);
        run.add(ring("circulation", {1.5, 4.5, 1.0}, {0.0, sense, 0.0}));
        std::string const printed = run.initialize();
        expectQuiet(printed);
        // The seed's nudge is reported once per name and centre in the process, however
        // often the coil is cut; the cross-section's second cut has a centre of its own.
        std::string const own = std::format(
            "ClosedCoilCalculations: nudging closed-coil seed for 'circulation' by 1e-06 m: (1.500000e+00, "
            "4.500000e+00, 1.000000e+00) -> (1.500000e+00, {}, 1.000000e+00).",
            sense > 0 ? "4.500001e+00" : "4.499999e+00");
        std::size_t reports = 0;
        for (auto at = printed.find(own); at != std::string::npos; at = printed.find(own, at + 1)) ++reports;
        if (test::worldRank() == 0)
        {
            EXPECT_EQ(reports, sense > 0 ? 1u : 0u) << printed;
        }
        // Going +y on the left leg, the current comes back down the right leg.
        EXPECT_NEAR(rightLegCurrent(run), -sense, 1e-6);
        auto& mesh = run.pmesh();
        CffCoilDirection::CffEngine direction(*run.model);
        double along = 1.0;
        atCentres(mesh,
                  [&](int e) {
                      auto c = cellCentre(mesh, e);
                      return c(0) > 7.0 && c(0) < 8.0 && c(1) > 4.0 && c(1) < 5.0;
                  },
                  [&](int, auto& T, auto const& ip) {
                      mfem::Vector V;
                      direction.Eval(V, T, ip);
                      along = std::min(along, -sense * V(1));
                  });
        EXPECT_GT(globalMin(along), 0.95);
    }
}

TEST(ExcitationCoilModel, AStrandedRingIsEquilibrated)
{
    CoilRun run("coil-stranded-ring", writeRing(), false, true);
    constexpr unsigned turns = 10;
    run.add(ring("winding", {1.5, 4.5, 1.0}, {0.0, 1.0, 0.0}, turns));
    expectQuiet(run.initialize());
    auto& mesh = run.pmesh();
    auto conductivity = MeshFieldManager::get<VarCoilConductivity>(&mesh);
    auto section = MeshFieldManager::get<VarCoilCrossSection>(&mesh);
    double low = 1.0, high = 0.0;
    atCentres(mesh, [&](int e) { return mesh.GetAttribute(e) == 1; },
              [&](int e, auto&, auto const&) {
                  low = std::min(low, (*conductivity.gf)(e));
                  high = std::max(high, (*conductivity.gf)(e));
              });
    EXPECT_GE(globalMin(low), 1e-6);
    EXPECT_LE(globalMax(high), 1.0);
    // In the straight legs the winding's section is 3 x 2 and the turns carry one ampere
    // each: |Ju| A / N is 1 at every cell centre.
    CffCoilUnitCurrentDensity::CffEngine unit(*run.model);
    double worst = 0.0;
    atCentres(mesh,
              [&](int e) {
                  auto c = cellCentre(mesh, e);
                  bool const leg = (c(0) > 6.0 || c(0) < 3.0) && c(1) > 3.0 && c(1) < 6.0;
                  return leg && (*MeshFieldManager::get<VarClosedCoilCutMarker>(&mesh).gf)(e) == 0.0;
              },
              [&](int e, auto& T, auto const& ip) {
                  double const ratio = unitCurrent(unit, T, ip).Norml2() * (*section.gf)(e) / turns;
                  worst = std::max(worst, std::abs(ratio - 1.0));
              });
    EXPECT_LT(globalMax(worst), 0.05);
    EXPECT_NEAR(globalMax(high), 1.0, 1e-12);
}

TEST(ExcitationCoilModel, PiecesAreNumberedAndReversedAsAWhole)
{
    CoilRun run("coil-two-bars", writeTwoBars(1));
    auto coil = std::make_shared<CoilSpecification>(
        "pair", Marker(Where::Volume, {1, 3}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {7, 8}), Marker(Where::Boundary, {9, 10})),
        std::make_shared<CoilTypeSolid>(), current(1.0), Marker(Where::Volume, {3}));
    run.add(coil);
    expectQuiet(run.initialize());
    EXPECT_EQ(coil->getGroupIds(), (std::vector<int>{0, 1}));
    auto& mesh = run.pmesh();
    auto signs = MeshFieldManager::get<VarCoilDirectionSign>(&mesh);
    for (int e = 0; e < mesh.GetNE(); ++e)
        EXPECT_EQ((*signs.gf)(e), mesh.GetAttribute(e) == 3 ? -1.0 : 1.0) << "element " << e;
    CffCoilUnitCurrentDensity::CffEngine unit(*run.model);
    for (int attribute : {1, 3})
    {
        double const flowing = integrate(mesh, [&](int e) { return mesh.GetAttribute(e) == attribute; },
                                         [&](auto& T, auto const& ip) { return unitCurrent(unit, T, ip)(2); });
        // Each piece carries one ampere over its length of 4; the reversed one backwards.
        EXPECT_NEAR(flowing / 4.0, attribute == 3 ? -1.0 : 1.0, 1e-8);
    }
}

TEST(ExcitationCoilModel, FaultsSeenOnSomeProcessesReachAll)
{
    constexpr char const* split =
        "Coil 'pair': reverse_direction marker splits coil group {} between reversed and non-reversed cells. The "
        "flag must be uniform inside each disjoint piece — either include the whole piece in the marker or none of it.";
    {
        // The first bar is attribute 1 below z = 2 and 4 above; only 4 is reversed.
        CoilRun run("coil-split", writeTwoBars(4));
        run.add(std::make_shared<CoilSpecification>(
            "pair", Marker(Where::Volume, {1, 3, 4}),
            std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {7, 8}), Marker(Where::Boundary, {9, 10})),
            std::make_shared<CoilTypeSolid>(), current(1.0), Marker(Where::Volume, {4})));
        auto const message = failureOnEveryProcess([&] { run.initialize(); });
        int const zero = 0, one = 1;
        bool const known = message == std::vformat(split, std::make_format_args(zero)) || message == std::vformat(split, std::make_format_args(one)) ||
                           message == "Coil 'pair': reverse_direction marker disagrees across MPI ranks for coil group 0." ||
                           message == "Coil 'pair': reverse_direction marker disagrees across MPI ranks for coil group 1.";
        EXPECT_TRUE(known) << message;
    }
    {
        // The seed lands on the mesh plane y = 4, which cuts no cell.
        double const y = 4.0 - 1e-6;
        ASSERT_EQ(y + 1e-6, 4.0);
        CoilRun run("coil-anchor", writeRing(), false, true);
        run.add(ring("flat", {1.5, y, 1.5}, {0.0, 1.0, 0.0}));
        EXPECT_EQ(failureOnEveryProcess([&] { run.initialize(); }), "The anchor point cell is not cut by the plane");
    }
    {
        // A cut across the ring's axis severs nothing: no net current passes it.
        CoilRun run("coil-uncut", writeRing(), false, true);
        run.add(ring("axial", {1.5, 4.5, 1.0}, {0.0, 0.0, 1.0}));
        auto const message = failureOnEveryProcess([&] { run.initialize(); });
        EXPECT_EQ(message.rfind("Closed coil 'axial' carries a current of ", 0), 0u) << message;
        EXPECT_NE(message.find("which cannot be normalised"), std::string::npos) << message;
    }
}

TEST(ExcitationCoilModel, EquilibrationLeavesCellsWithoutATargetAlone)
{
    CoilRun run("coil-stranded-bar", writeBar(), false, true);
    using Flux = Electromagnetics::TimeHarmonicMagnetic::TangentialMagneticFluxBoundaryCondition;
    run.harmonic->addCondition(std::make_shared<Flux>("ends", Marker(Where::Boundary, {1, 6})));
    run.add(openBar(std::make_shared<CoilTypeStranded>(5, nullptr)));
    expectQuiet(run.initialize());
    auto& mesh = run.pmesh();
    auto section = MeshFieldManager::get<VarCoilCrossSection>(&mesh);
    auto conductivity = MeshFieldManager::get<VarCoilConductivity>(&mesh);
    // A uniform bar needs no adjustment.
    double low = 1.0;
    for (int e = 0; e < mesh.GetNE(); ++e) low = std::min(low, (*conductivity.gf)(e));
    EXPECT_NEAR(globalMin(low), 1.0, 1e-5);
    // A cell without an area keeps its conductivity and does not drag the others down.
    if (mesh.GetNE() > 0) (*section.gf)(0) = 0.0;
    StrandedCoilHelper::adjustCoilConductivity(*run.model, *run.model->getCoilSpecifications().front());
    low = 1.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        EXPECT_TRUE(std::isfinite((*conductivity.gf)(e)));
        low = std::min(low, (*conductivity.gf)(e));
    }
    EXPECT_GT(globalMin(low), 0.99);
}

TEST(CrossSectionHelper, LevelSectionsOfACell)
{
    auto cube = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);
    mfem::Vector sum(cube.GetNV()), height(cube.GetNV());
    for (int v = 0; v < cube.GetNV(); ++v)
    {
        double const* x = cube.GetVertex(v);
        sum(v) = x[0] + x[1] + x[2];
        height(v) = x[2];
    }
    std::vector<FixedVector> points;
    // The plane x + y + z = 1.5 cuts the unit cube in a regular hexagon of side sqrt(2)/2.
    EXPECT_NEAR(CrossSectionHelper::cellSectionArea(cube, 0, sum, 1.5, points), 3.0 * std::sqrt(3.0) / 4.0, 1e-14);
    EXPECT_NEAR(CrossSectionHelper::calculate_area2(points), 3.0 * std::sqrt(3.0) / 4.0, 1e-14);
    EXPECT_EQ(CrossSectionHelper::cellSectionArea(cube, 0, sum, 3.5, points), 0.0);
    // A level through the top face: its edges lie in the level and are not crossings.
    EXPECT_DOUBLE_EQ(CrossSectionHelper::cellSectionArea(cube, 0, height, 1.0, points), 1.0);
    // A single vertex on the level makes no area.
    EXPECT_EQ(CrossSectionHelper::cellSectionArea(cube, 0, sum, 0.0, points), 0.0);
}

TEST(ExcitationCoilModel, AClosedCoilWithoutCellsBeyondItsCutIsRefused)
{
    std::string const path = test::writeSharedMesh(std::format("coil-slab-np{}.mesh", worldSize()), [] {
        return mfem::Mesh::MakeCartesian3D(2, 2, 1, mfem::Element::HEXAHEDRON);
    });
    CoilRun run("coil-slab", path, false, true);
    run.add(std::make_shared<CoilSpecification>("slab", Marker(Where::Volume, {1}),
                                                std::make_shared<CoilTopologyClosed>(0.5, 0.5, 0.5, 0.0, 0.0, 1.0),
                                                std::make_shared<CoilTypeStranded>(1, nullptr), current(1.0)));
    EXPECT_EQ(failureOnEveryProcess([&] { run.initialize(); }),
              "Closed coil 'slab': every cell lies in its cut layer, so no second cut plane can be placed for its "
              "cross-section; refine the coil's mesh.");
}

TEST(ExcitationCoilModel, EnginesBuiltBeforeTheMeshFieldsNameTheMissingField)
{
    CoilRun run("coil-engines-early", writeBar());
    run.add(openBar(std::make_shared<CoilTypeSolid>()));
    auto missing = [](std::string const& field) {
        return std::format("MeshFieldManager: MeshField named \"{}\" not found.", field);
    };
    EXPECT_THROW_MSG(CffCoilGroup::CffEngine{*run.model}, std::runtime_error, missing("VarCoilGroup"));
    EXPECT_THROW_MSG(CffCoilDirection(*run.model).getEngine(), std::runtime_error, missing("CoilConductivity"));
    EXPECT_THROW_MSG(CffCoilUnitPotentialElectricCurrent(*run.model).getEngine(), std::runtime_error,
                     missing("VarCoilDirectionSign"));
}

TEST(ExcitationCoilModel, ATerminalGoesToThePieceBesideItsFacesWhicheverSideItLies)
{
    // Validation refuses a terminal between the coil and another volume of the magnetic
    // domain; driven past it, the faces of 7 have the air on their first side, the bar on
    // their second, and still go to the bar. Faces beside no piece (1, the air's far end)
    // go nowhere.
    CoilRun run("coil-bar-on-air", writeBarOnAir());
    auto coil = std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {7}), Marker(Where::Boundary, {6})),
        std::make_shared<CoilTypeSolid>(), current(1.0));
    run.add(coil);
    run.simulation->getModelManager()->addModel(run.model);
    auto const& domain = *run.simulation->getDomain();
    for (ModelTrait* model : {static_cast<ModelTrait*>(run.magnetic.get()), static_cast<ModelTrait*>(run.model.get())})
    {
        test::OutputCapture quiet;
        ASSERT_TRUE(model->initialize(domain));
        model->setInitialized(true);
    }
    auto& mesh = run.pmesh();
    int airFirst = 0;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        if (mesh.GetBdrAttribute(b) != 7) continue;
        int first = -1, second = -1;
        mesh.GetFaceElements(mesh.GetBdrElementFaceIndex(b), &first, &second);
        airFirst += mesh.GetAttribute(first) != 1;
    }
    ASSERT_GT(globalMax(airFirst), 0);
    {
        test::OutputCapture quiet;
        EXPECT_NO_THROW(run.model->initializeSolution());
    }
    auto const groups = MeshFieldManager::get<VarCoilGroup>(&mesh);
    ASSERT_EQ(coil->getGroupIds().size(), 1u);
    using Map = std::unordered_map<int, std::vector<int>>;
    auto const& whole = *domain.getMesh();
    EXPECT_EQ(CoilHelper::getBoundaryAttributesByGroup(whole, Marker(Where::Boundary, {7}), groups),
              (Map{{coil->getGroupIds()[0], {7}}}));
    EXPECT_EQ(CoilHelper::getBoundaryAttributesByGroup(whole, Marker(Where::Boundary, {1}), groups), Map{});
}

TEST(ExcitationCoilModel, ValidationNamesTheCoilAndItsTerminal)
{
    namespace TH = Electromagnetics::TimeHarmonicMagnetic;
    auto check = [](std::string const& mesh, Marker const& domain, Marker const& in, std::vector<int> const& covered,
                    std::vector<std::string> const& expected) {
        CoilRun run("coil-validation", mesh, false, false);
        run.harmonic = std::make_shared<TH::TimeHarmonicMagneticModel>(50.0, domain, 1,
                                                                       Electromagnetics::Common::Formulation::A);
        if (!covered.empty())
            run.harmonic->addCondition(
                std::make_shared<TH::TangentialMagneticFluxBoundaryCondition>("flux", Marker(Where::Boundary, covered)));
        run.simulation->getModelManager()->addModel(run.harmonic);
        run.add(std::make_shared<CoilSpecification>(
            "bar", Marker(Where::Volume, {1}), std::make_shared<CoilTopologyOpen>(in, Marker(Where::Boundary, {6})),
            std::make_shared<CoilTypeSolid>(), phasorCurrent(1.0)));
        MeshTopology topology(run.pmesh());
        auto const result =
            run.model->validate(ValidationContext(topology, *run.simulation->getModelManager()));
        std::vector<std::string> found;
        for (auto const& issue : result.getIssues()) found.push_back(issue.message);
        // What the mesh has closes a marker's refusal; the rest of the sentence is checked here.
        for (auto& text : found)
            if (auto at = text.find(". The mesh has "); at != std::string::npos) text.resize(at + 1);
        EXPECT_EQ(found, expected);
    };
    std::string const prefix = "ExcitationCoilModel: open coil 'bar' ";
    check(writeBar(), Marker(Where::Volume, true), Marker(Where::Boundary, {1}), {1, 6}, {});
    // A terminal marker built from numbers has no attribute-set names to show.
    check(writeBar(), Marker(Where::Volume, true), Marker(Where::Boundary, {1}), {1},
          {prefix + "Out terminal () requires a TangentialMagneticFluxBoundaryCondition that covers this boundary."});
    // A terminal that selects no face: exactly one error for it, the coil's own.
    check(writeBar(), Marker(Where::Volume, true), Marker(Where::Boundary, {9, 10}), {6},
          {prefix + "In terminal () references no boundary faces."});
    // Faces that exist, but none on the coil (the far end of the air block): one error for In,
    // and Out is still checked.
    check(writeBarOnAir(), Marker(Where::Volume, true), Marker(Where::Boundary, {1}), {1},
          {prefix + "In terminal () references no boundary faces.",
           prefix + "Out terminal () requires a TangentialMagneticFluxBoundaryCondition that covers this boundary."});
    // An interface between two volumes of the magnetic domain is not its outer boundary; an
    // interface with a volume outside the domain is.
    check(writeBarOnAir(), Marker(Where::Volume, true), Marker(Where::Boundary, {7}), {6, 7},
          {prefix + "In terminal () must lie on the outer boundary of the magnetic domain."});
    check(writeBarOnAir(), Marker(Where::Volume, {1}), Marker(Where::Boundary, {7}), {6, 7},
          {"ExcitationCoilModel: coil 'bar' borders a volume outside the magnetic domain."});
    // At most three errors for a coil: its neighbours, and one for each terminal.
    check(writeBarOnAir(), Marker(Where::Volume, {1}), Marker(Where::Boundary, {1}), {},
          {"ExcitationCoilModel: coil 'bar' borders a volume outside the magnetic domain.",
           prefix + "In terminal () references no boundary faces.",
           prefix + "Out terminal () requires a TangentialMagneticFluxBoundaryCondition that covers this boundary."});
}

// The time-domain model's tangential-flux condition covers a terminal as the time-harmonic
// model's does, alone or beside the other model.
TEST(ExcitationCoilModel, ValidationCountsTheTimeDomainTangentialFlux)
{
    namespace TH = Electromagnetics::TimeHarmonicMagnetic;
    std::string const uncovered = "ExcitationCoilModel: open coil 'bar' Out terminal () requires a "
                                  "TangentialMagneticFluxBoundaryCondition that covers this boundary.";
    struct Case
    {
        bool harmonic;
        std::vector<int> covered;
        std::vector<std::string> expected;
    };
    for (auto const& c : {Case{false, {1}, {uncovered}}, Case{false, {1, 6}, {}}, Case{true, {1, 6}, {}}})
    {
        CoilRun run("coil-validation-time-domain", writeBar(), false, c.harmonic, 1, true, false);
        run.magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                                 Electromagnetics::Common::Formulation::A);
        run.magnetic->addMaterial(copper());
        run.magnetic->addCondition(
            std::make_shared<TangentialMagneticFluxBoundaryCondition>("flux", Marker(Where::Boundary, c.covered)));
        run.simulation->getModelManager()->addModel(run.magnetic);
        run.add(bar(std::make_shared<CoilTypeSolid>(), c.harmonic ? phasorCurrent(1.0) : current(1.0)));
        MeshTopology topology(run.pmesh());
        auto const result = run.model->validate(ValidationContext(topology, *run.simulation->getModelManager()));
        std::vector<std::string> found;
        for (auto const& issue : result.getIssues()) found.push_back(issue.message);
        EXPECT_EQ(found, c.expected) << "time-harmonic model " << c.harmonic << ", covered " << c.covered.size();
    }
    // A run is refused before any model initialises.
    CoilRun run("coil-validation-time-domain-run", writeBar(), false);
    run.magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                             Electromagnetics::Common::Formulation::A);
    run.magnetic->addMaterial(copper());
    run.simulation->getModelManager()->addModel(run.magnetic);
    run.add(bar(std::make_shared<CoilTypeSolid>(), current(1.0)));
    EXPECT_EQ(failureOnEveryProcess([&] { run.initialize(); }),
              "ModelManager: validation errors\n[error] ExcitationCoilModel: open coil 'bar' In terminal () requires "
              "a TangentialMagneticFluxBoundaryCondition that covers this boundary.\n[error] " + uncovered);
    EXPECT_FALSE(run.magnetic->isInitialized());
}

// The open solid coil's forms, sigma grad u . grad v = (J_u . grad v) with J_u the unit
// potential's current density -sigma grad(phi_u), hold for u = -phi_u away from the
// terminals where phi_u is prescribed; without a time-domain model there are none.
TEST(ExcitationCoilModel, TheUnitPotentialOfEveryPieceRisesEvenlyFromInToOut)
{
    // Uniform bars between their terminals: the potential is z / 4 exactly, which the first
    // order space holds. A dof pinned inside a piece would bend it.
    CoilRun run("coil-two-bars-unit", writeTwoBars(1));
    run.add(std::make_shared<CoilSpecification>(
        "pair", Marker(Where::Volume, {1, 3}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {7, 8}), Marker(Where::Boundary, {9, 10})),
        std::make_shared<CoilTypeSolid>(), current(1.0)));
    expectQuiet(run.initialize());
    auto& mesh = run.pmesh();
    auto& u = run.model->getUnitSourcePotential().getGridFunction();
    double const deviation = integrate(
        mesh, [&](int e) { return mesh.GetAttribute(e) != 2; },
        [&](auto& T, auto const& ip) {
            mfem::Vector x(3);
            T.Transform(ip, x);
            double const d = u.GetValue(T, ip) - x(2) / 4.0;
            return d * d;
        });
    EXPECT_LT(std::sqrt(deviation), 1e-8);
}

TEST(ExcitationCoilModel, TheSkinLayerTakesEveryCellTouchingTheInTerminal)
{
    // Tetrahedra touch the In face by a vertex or an edge too, whose face may lie on another
    // process.
    auto const path = test::writeSharedMesh(std::format("coil-tet-bar-np{}.mesh", worldSize()), [] {
        return mfem::Mesh::MakeCartesian3D(2, 2, 7, mfem::Element::TETRAHEDRON, 0.01, 0.01, 0.1);
    });
    CoilRun run("coil-tet-bar-layer", path, false, true, 1, true, false);
    using Flux = Electromagnetics::TimeHarmonicMagnetic::TangentialMagneticFluxBoundaryCondition;
    run.harmonic->addCondition(std::make_shared<Flux>("ends", Marker(Where::Boundary, {1, 6})));
    run.add(openBar(std::make_shared<CoilTypeSolid>(CoilTypeSolid::DriveMethod::Source)));
    expectQuiet(run.initialize());
    auto& mesh = run.pmesh();
    auto suppressed = MeshFieldManager::get<Electromagnetics::Common::VarEddyCurrentSuppression>(&mesh);
    int wrong = 0, layer = 0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mfem::Array<int> vertices;
        mesh.GetElementVertices(e, vertices);
        bool const touches = std::ranges::any_of(vertices, [&](int v) { return mesh.GetVertex(v)[2] < 1e-12; });
        layer += touches ? 1 : 0;
        wrong += (*suppressed.gf)(e) == (touches ? 1.0 : 0.0) ? 0 : 1;
    }
    MPI_Allreduce(MPI_IN_PLACE, &wrong, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Allreduce(MPI_IN_PLACE, &layer, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_GT(layer, 0);
    EXPECT_EQ(wrong, 0);
}

TEST(ExcitationCoilModel, TheOpenSolidCoilFormsHoldForTheUnitPotential)
{
    {
        CoilRun run("coil-open-solid-forms", writeBar());
        auto coil = bar(std::make_shared<CoilTypeSolid>(), phasorCurrent(1.0));
        run.add(coil);
        {
            test::OutputCapture quiet;
            run.initialize();
        }
        auto& space = run.model->getFeSpace();
        WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::General, false);
        CoilHelper::attachFormsOpenSolidCoil(*run.model, manager, *coil);
        auto& field = manager.field(0);
        ASSERT_EQ(field.getBilinearForms().size(), 1u);
        ASSERT_EQ(field.getLinearForms().size(), 1u);
        EXPECT_NE(std::string(field.getBilinearForms()[0]->getName()).find("CoilHelper::OpenSolidCoilGradGammaGrad"),
                  std::string::npos);
        EXPECT_NE(std::string(field.getLinearForms()[0]->getName()).find("CoilHelper::OpenSolidCoilUnitCurrent"),
                  std::string::npos);
        field.assembleAndFinalize();
        std::unique_ptr<mfem::HypreParMatrix> K(field.getBilinearForm().ParallelAssemble());
        std::unique_ptr<mfem::HypreParVector> b(field.getLinearForm().ParallelAssemble());
        std::unique_ptr<mfem::HypreParVector> phi(run.model->getUnitSourcePotential().getGridFunction().ParallelProject());
        mfem::Vector residual(b->Size());
        K->Mult(*phi, residual);
        residual += *b;
        mfem::Array<int> terminals, ends(space.GetParMesh()->bdr_attributes.Max());
        ends = 0;
        ends[0] = ends[5] = 1;
        space.GetEssentialTrueDofs(ends, terminals);
        for (int dof : terminals) residual(dof) = 0.0;
        double const load = mfem::InnerProduct(MPI_COMM_WORLD, *b, *b);
        EXPECT_GT(load, 0.0);
        EXPECT_LT(std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, residual, residual) / load), 1e-8);
    }
    {
        CoilRun harmonicOnly("coil-open-solid-forms-harmonic", writeBar(), false, true);
        using Flux = Electromagnetics::TimeHarmonicMagnetic::TangentialMagneticFluxBoundaryCondition;
        harmonicOnly.harmonic->addCondition(std::make_shared<Flux>("ends", Marker(Where::Boundary, {1, 6})));
        auto other = bar(std::make_shared<CoilTypeSolid>(), phasorCurrent(1.0));
        harmonicOnly.add(other);
        {
            test::OutputCapture quiet;
            harmonicOnly.initialize();
        }
        WeakFormManager none(harmonicOnly.model->getFeSpace(), AssemblyType::Legacy, false, MatrixType::General, false);
        CoilHelper::attachFormsOpenSolidCoil(*harmonicOnly.model, none, *other);
        EXPECT_TRUE(none.field(0).getBilinearForms().empty());
        EXPECT_TRUE(none.field(0).getLinearForms().empty());
    }
}

TEST(ExcitationCoilModel, ANullCoilIsRefusedBeforeAnythingReadsIt)
{
    ExcitationCoilModel model;
    EXPECT_THROW_MSG(model.addCoilSpecification(nullptr), std::invalid_argument,
                     "ExcitationCoilModel::addCoilSpecification: the coil is null.");
    EXPECT_TRUE(model.getCoilSpecifications().empty());
}

TEST(ExcitationCoilModel, SavedCoilsComeBackInOrder)
{
    auto simulation = Simulation::New("coil-records");
    ExcitationCoilModel model;
    for (char const* name : {"first", "second"})
        model.addCoilSpecification(std::make_shared<CoilSpecification>(
            name, Marker(Where::Volume, {1}), std::make_shared<CoilTopologyClosed>(0, 0, 0, 1, 0, 0),
            std::make_shared<CoilTypeStranded>(3, nullptr), current(1.0)));
    auto restored = test::roundTrip<ModelTrait>(model);
    auto const& back = dynamic_cast<ExcitationCoilModel const&>(*restored).getCoilSpecifications();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->getName(), "first");
    EXPECT_EQ(back[1]->getName(), "second");
    Properties record;
    model.save(record);
    record.getJson().erase("Coils");
    EXPECT_THROW_MSG(ExcitationCoilModel{record}, std::runtime_error,
                     "Unknown key \"Coils\" encountered during deserialization.");
    simulation.reset();
}

TEST(ExcitationCoilModel, PreSolvesRunAgainAfterARefinement)
{
    CoilRun run("coil-bar-refined", writeBar());
    run.add(openBar(std::make_shared<CoilTypeSolid>()));
    expectQuiet(run.initialize());
    test::OutputCapture quiet;
    ASSERT_TRUE(run.model->isSolutionInitialized());
    auto& mesh = run.pmesh();
    mesh.UniformRefinement();
    signalMeshChange(MeshChangeEvent::Refinement, *run.simulation->getModelManager(),
                     MeshChangeContext(run.simulation->getDomain()->getMesh().get()));
    EXPECT_FALSE(run.model->isSolutionInitialized());
    run.model->solve();
    EXPECT_TRUE(run.model->isSolutionInitialized());
    EXPECT_EQ(run.model->getFeSpace().GlobalTrueVSize(), 5 * 5 * 15);
    auto all = [](int) { return true; };
    CffCoilUnitCurrentDensity::CffEngine unit(*run.model);
    double const flowing = integrate(mesh, all, [&](auto& T, auto const& ip) { return unitCurrent(unit, T, ip)(2); });
    EXPECT_NEAR(flowing / 0.1, 1.0, 1e-8);
    auto section = MeshFieldManager::get<VarCoilCrossSection>(&mesh);
    double worst = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e) worst = std::max(worst, std::abs((*section.gf)(e) - 1e-4));
    EXPECT_LT(globalMax(worst), 1e-12);
    // The unit potential runs from 0 at In to 1 at Out, not on top of the one carried over.
    auto const& unitPotential = run.model->getUnitSourcePotential().getGridFunction();
    EXPECT_NEAR(globalMax(unitPotential.Max()), 1.0, 1e-9);
}

TEST(ExcitationCoilModel, TheMagneticModelSeesThePrescribedCurrent)
{
    CoilRun run("coil-bar-source", writeBar());
    run.add(std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {6})),
        std::make_shared<CoilTypeSolid>(), current(2.0)));
    expectQuiet(run.initialize());
    // The gradient of z lies in the edge space exactly, so the load the magnetic model
    // assembles, tested with it, is the integral of J_z: the current times the bar's length.
    auto& field = run.magnetic->getWeakFormManager().field(0);
    field.assembleLinearForm();
    auto& space = run.magnetic->getFeSpace();
    std::unique_ptr<mfem::HypreParVector> load(field.getLinearForm().ParallelAssemble());
    mfem::ParGridFunction ez(&space);
    mfem::VectorConstantCoefficient unitZ(mfem::Vector({0.0, 0.0, 1.0}));
    ez.ProjectCoefficient(unitZ);
    std::unique_ptr<mfem::HypreParVector> tested(ez.GetTrueDofs());
    EXPECT_NEAR(mfem::InnerProduct(*load, *tested), 2.0 * 0.1, 1e-10);
}

TEST(ExcitationCoilModel, TheTimeHarmonicModelSeesBothPartsOfThePhasor)
{
    namespace TH = Electromagnetics::TimeHarmonicMagnetic;
    CoilRun run("coil-bar-phasor", writeBar(), false, true);
    run.harmonic->addCondition(
        std::make_shared<TH::TangentialMagneticFluxBoundaryCondition>("ends", Marker(Where::Boundary, {1, 6})));
    run.add(std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {6})),
        std::make_shared<CoilTypeSolid>(),
        std::make_shared<CoilExcitationCurrent>(std::make_shared<CffConstantScalar>(2.0),
                                                std::make_shared<CffConstantScalar>(-0.5))));
    expectQuiet(run.initialize());
    EXPECT_EQ(run.harmonic->getSources().size(), 1u);
    // Without a time-domain model there is no electromotive force to report.
    auto const& functions = *run.simulation->getCoefficientManager();
    try
    {
        functions.getCffScalar("Coil Electromotive Force")->getEngine();
        ADD_FAILURE() << "an engine without a time-domain model";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "ModelManager: No model of type TimeDomainMagneticModel found.");
    }
    auto& manager = run.harmonic->getWeakFormManager();
    manager.assembleLinearForm();
    mfem::ParGridFunction ez(const_cast<mfem::ParFiniteElementSpace*>(
        static_cast<mfem::ParFiniteElementSpace const*>(&run.harmonic->getFeSpace())));
    mfem::VectorConstantCoefficient unitZ(mfem::Vector({0.0, 0.0, 1.0}));
    ez.ProjectCoefficient(unitZ);
    std::unique_ptr<mfem::HypreParVector> tested(ez.GetTrueDofs());
    auto& load = manager.getLinearForm();
    std::unique_ptr<mfem::HypreParVector> real(load.real().ParallelAssemble());
    std::unique_ptr<mfem::HypreParVector> imag(load.imag().ParallelAssemble());
    EXPECT_NEAR(mfem::InnerProduct(*real, *tested), 2.0 * 0.1, 1e-10);
    EXPECT_NEAR(mfem::InnerProduct(*imag, *tested), -0.5 * 0.1, 1e-10);
}

// The manager asks every model for its forms again after a magnetostatic start or a
// rebuild, and a reset run initialises everything again: each time both magnetic models
// hold the coil's source once, so their loads stay I L.
TEST(ExcitationCoilModel, SourcesComeOnceAfterASecondFormPassAndAfterAReset)
{
    namespace TH = Electromagnetics::TimeHarmonicMagnetic;
    CoilRun run("coil-bar-passes", writeBar(), true, true);
    run.harmonic->addCondition(
        std::make_shared<TH::TangentialMagneticFluxBoundaryCondition>("ends", Marker(Where::Boundary, {1, 6})));
    run.add(std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {6})),
        std::make_shared<CoilTypeSolid>(), phasorCurrent(2.0)));
    expectQuiet(run.initialize());
    auto tested = [](mfem::ParFiniteElementSpace const& space, mfem::ParLinearForm& load) {
        mfem::ParGridFunction ez(const_cast<mfem::ParFiniteElementSpace*>(&space));
        mfem::VectorConstantCoefficient unitZ(mfem::Vector({0.0, 0.0, 1.0}));
        ez.ProjectCoefficient(unitZ);
        std::unique_ptr<mfem::HypreParVector> z(ez.GetTrueDofs());
        std::unique_ptr<mfem::HypreParVector> b(load.ParallelAssemble());
        return mfem::InnerProduct(*b, *z);
    };
    auto expectOneSource = [&](std::string const& when) {
        auto& timeDomain = run.magnetic->getWeakFormManager().field(0);
        timeDomain.assembleLinearForm();
        EXPECT_NEAR(tested(run.magnetic->getFeSpace(), timeDomain.getLinearForm()), 2.0 * 0.1, 1e-10) << when;
        auto& harmonic = run.harmonic->getWeakFormManager();
        harmonic.assembleLinearForm();
        EXPECT_EQ(run.harmonic->getSources().size(), 1u) << when;
        auto const& space = static_cast<mfem::ParFiniteElementSpace const&>(run.harmonic->getFeSpace());
        EXPECT_NEAR(tested(space, harmonic.getLinearForm().real()), 2.0 * 0.1, 1e-10) << when;
    };
    expectOneSource("first pass");
    auto& models = *run.simulation->getModelManager();
    for (auto const& model : {std::shared_ptr<ModelTrait>(run.magnetic), std::shared_ptr<ModelTrait>(run.harmonic),
                              std::shared_ptr<ModelTrait>(run.model)})
        model->clearForms();
    for (auto const& model : {std::shared_ptr<ModelTrait>(run.magnetic), std::shared_ptr<ModelTrait>(run.harmonic),
                              std::shared_ptr<ModelTrait>(run.model)})
        model->registerForms(models, true);
    expectOneSource("second pass");
    models.reset();
    {
        test::OutputCapture quiet;
        models.initialize();
    }
    expectOneSource("after a reset");
}

TEST(ExcitationCoilModel, AVoltageDrivesItsOhmicCurrentThroughASolidBar)
{
    CoilRun run("coil-bar-voltage", writeBar());
    constexpr double volts = 1e-3;
    run.add(std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {6})),
        std::make_shared<CoilTypeSolid>(),
        std::make_shared<CoilExcitationVoltage>(std::make_shared<CffConstantScalar>(volts),
                                                std::make_shared<CffConstantScalar>(0.0))));
    expectQuiet(run.initialize());
    // I = U / R with R = L / (sigma A): 58 A from the In to the Out terminal.
    CffCoilElectricCurrentDensity::CffEngine source(*run.model, *run.model->getCoilSpecifications().front(), false);
    auto& mesh = run.pmesh();
    double const flowing = integrate(mesh, [](int) { return true; }, [&](auto& T, auto const& ip) {
        FixedVector J;
        source.Eval(J, T, ip);
        return J(2);
    });
    EXPECT_NEAR(flowing / 0.1, 5.8e7 * 1e-4 * volts / 0.1, 1e-8 * 58.0);
}

// The layer next to the In terminal takes the current; where the magnetic model computes eddy
// currents they carry it on through the rest of the bar, and where it computes none the rest
// carries it itself: at DC, at frequency 0, in a material without eddy currents.
TEST(ExcitationCoilModel, ASourceDrivenSolidCoilImpressesItsCurrentWhereNoEddyCurrentCarriesIt)
{
    namespace TH = Electromagnetics::TimeHarmonicMagnetic;
    struct Case
    {
        char const* name;
        bool timeDomain;
        bool unsteady;
        double frequency;
        bool eddyCurrents;
        bool layerAlone;
    };
    for (auto const& c : {Case{"harmonic", false, false, 50.0, true, true},
                          Case{"frequency 0", false, false, 0.0, true, false},
                          Case{"harmonic, no eddy currents", false, false, 50.0, false, false},
                          Case{"transient", true, true, 0.0, true, true},
                          Case{"steady", true, false, 0.0, true, false}})
    {
        SCOPED_TRACE(c.name);
        CoilRun run("coil-bar-generator", writeBar(), c.timeDomain, !c.timeDomain, 1, c.eddyCurrents, false);
        Marker const ends(Where::Boundary, {1, 6});
        if (c.timeDomain)
            run.magnetic->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>("ends", ends));
        else
        {
            run.harmonic->addCondition(std::make_shared<TH::TangentialMagneticFluxBoundaryCondition>("ends", ends));
            run.harmonic->setFrequency(c.frequency);
        }
        if (c.unsteady) run.simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 0.5, 1));
        run.add(openBar(std::make_shared<CoilTypeSolid>(CoilTypeSolid::DriveMethod::Source)));
        expectQuiet(run.initialize());
        auto& mesh = run.pmesh();
        // The cells that share a vertex with the In face: the first of the seven layers.
        auto suppressed = MeshFieldManager::get<Electromagnetics::Common::VarEddyCurrentSuppression>(&mesh);
        auto firstLayer = [&](int e) { return cellCentre(mesh, e)(2) < 0.1 / 7.0; };
        for (int e = 0; e < mesh.GetNE(); ++e)
            EXPECT_EQ((*suppressed.gf)(e), firstLayer(e) ? 1.0 : 0.0) << "element " << e;
        CffCoilElectricCurrentDensity::CffEngine source(*run.model, *run.model->getCoilSpecifications().front(), false);
        auto along = [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
            FixedVector J;
            source.Eval(J, T, ip);
            return J(2);
        };
        EXPECT_NEAR(integrate(mesh, firstLayer, along) / (0.1 / 7.0), 1.0, 1e-8);
        double const rest = integrate(mesh, [&](int e) { return !firstLayer(e); }, along) / (0.6 / 7.0);
        if (c.layerAlone)
            EXPECT_EQ(rest, 0.0);
        else
            EXPECT_NEAR(rest, 1.0, 1e-8);
    }
}

// The bar with one face of its side, halfway along, numbered 9.
std::string writeBarWithASideFace()
{
    return test::writeSharedMesh(std::format("coil-bar-side-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(2, 2, 7, mfem::Element::HEXAHEDRON, 0.01, 0.01, 0.1);
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            mfem::Array<int> vertices;
            mesh.GetBdrElementVertices(b, vertices);
            double x = 0.0, y = 0.0, z = 0.0;
            for (int v : vertices)
            {
                x += mesh.GetVertex(v)[0] / vertices.Size();
                y += mesh.GetVertex(v)[1] / vertices.Size();
                z += mesh.GetVertex(v)[2] / vertices.Size();
            }
            if (y < 1e-9 && x < 0.005 && std::abs(z - 0.05) < 1e-9) mesh.SetBdrAttribute(b, 9);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

// A face that fixes n x A shorts the eddy currents that would carry a Source drive's current
// along the bar: such a coil is refused, on every process alike though the face lies on one or
// two of them. Without eddy currents, or driven through its circuit, the coil carries its
// current whatever the faces.
TEST(ExcitationCoilModel, ASourceDrivenCoilShortedByAFaceIsRefused)
{
    namespace TH = Electromagnetics::TimeHarmonicMagnetic;
    std::string const shorted =
        "ExcitationCoilModel: coil 'bar' is driven as a Source, which impresses its current next to its In terminal "
        "only and leaves the eddy currents to carry it through the rest of the conductor, but that rest touches faces "
        "of a TangentialMagneticFluxBoundaryCondition away from its terminals, which short it: the current would "
        "leave through them. Drive the coil through its circuit (CoilTypeSolid.Circuit), or keep its conductor off "
        "those faces but at its terminals.";
    struct Case
    {
        std::vector<int> fixed;
        CoilTypeSolid::DriveMethod drive;
        double frequency;
        bool refused;
    };
    using Drive = CoilTypeSolid::DriveMethod;
    for (auto const& c : {Case{{1, 6, 9}, Drive::Source, 50.0, true}, Case{{1, 6}, Drive::Source, 50.0, false},
                          Case{{1, 6, 9}, Drive::Circuit, 50.0, false}, Case{{1, 6, 9}, Drive::Source, 0.0, false}})
    {
        SCOPED_TRACE(std::format("fixed faces {} drive {} frequency {}", c.fixed.size(), static_cast<int>(c.drive),
                                 c.frequency));
        CoilRun run("coil-bar-shorted", writeBarWithASideFace(), false, true);
        run.harmonic->setFrequency(c.frequency);
        run.harmonic->addCondition(
            std::make_shared<TH::TangentialMagneticFluxBoundaryCondition>("flux", Marker(Where::Boundary, c.fixed)));
        run.add(std::make_shared<CoilSpecification>(
            "bar", Marker(Where::Volume, {1}),
            std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {6})),
            std::make_shared<CoilTypeSolid>(c.drive), phasorCurrent(1.0)));
        MeshTopology topology(run.pmesh());
        auto const result =
            run.model->validate(ValidationContext(topology, *run.simulation->getModelManager()));
        std::vector<std::string> found;
        for (auto const& issue : result.getIssues()) found.push_back(issue.message);
        EXPECT_EQ(found, c.refused ? std::vector<std::string>{shorted} : std::vector<std::string>{});
    }
}

TEST(ExcitationCoilModel, AStrandedStepIsEquilibratedToItsLocalSection)
{
    namespace TH = Electromagnetics::TimeHarmonicMagnetic;
    // A conductor 2 cm wide below z = 4 cm and 1 cm wide above (air, 2, beside it), 8 cm
    // tall and 1 cm deep; it is fed through the whole bottom (1) and leaves through the top
    // of its narrow part (9).
    std::string const path = test::writeSharedMesh(std::format("coil-step-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(4, 2, 8, mfem::Element::HEXAHEDRON, 0.02, 0.01, 0.08);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto c = cellCentre(mesh, e);
            mesh.SetAttribute(e, c(0) < 0.01 || c(2) < 0.04 ? 1 : 2);
        }
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            mfem::Array<int> vertices;
            mesh.GetBdrElementVertices(b, vertices);
            double x = 0.0, z = 0.0;
            for (int v : vertices)
            {
                x += mesh.GetVertex(v)[0] / vertices.Size();
                z += mesh.GetVertex(v)[2] / vertices.Size();
            }
            if (z > 0.08 - 1e-9 && x < 0.01) mesh.SetBdrAttribute(b, 9);
        }
        mesh.SetAttributes();
        return mesh;
    });
    CoilRun run("coil-step", path, false, true);
    run.harmonic->addCondition(
        std::make_shared<TH::TangentialMagneticFluxBoundaryCondition>("ends", Marker(Where::Boundary, {1, 9})));
    constexpr unsigned turns = 20;
    run.add(std::make_shared<CoilSpecification>(
        "step", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {9})),
        std::make_shared<CoilTypeStranded>(turns, nullptr), current(1.0)));
    expectQuiet(run.initialize());
    auto& mesh = run.pmesh();
    auto section = MeshFieldManager::get<VarCoilCrossSection>(&mesh);
    CffCoilUnitCurrentDensity::CffEngine unit(*run.model);
    // Away from the step the sections are 2e-4 below and 1e-4 above.
    double sectionError = 0.0, densityError = 0.0;
    atCentres(mesh,
              [&](int e) {
                  double const z = cellCentre(mesh, e)(2);
                  return mesh.GetAttribute(e) == 1 && (z < 0.015 || z > 0.065);
              },
              [&](int e, auto& T, auto const& ip) {
                  double const expected = cellCentre(mesh, e)(2) < 0.04 ? 2e-4 : 1e-4;
                  double const area = (*section.gf)(e);
                  sectionError = std::max(sectionError, std::abs(area / expected - 1.0));
                  double const ratio = unitCurrent(unit, T, ip).Norml2() * area / turns;
                  densityError = std::max(densityError, std::abs(ratio - 1.0));
              });
    EXPECT_LT(globalMax(sectionError), 0.03);
    EXPECT_LT(globalMax(densityError), 0.05);
}

namespace {

// One conductor of writeTouchingConductors as a coil: a ring is stranded and closed, cut in
// its left leg and running +y there; a bar runs from its lower end to its upper one.
struct Conductor
{
    char const* name;
    int attribute;
    bool solid;
    unsigned turns;
};

std::shared_ptr<CoilSpecification> coilOn(Conductor const& c)
{
    std::shared_ptr<CoilType> type;
    if (c.solid)
        type = std::make_shared<CoilTypeSolid>();
    else
        type = std::make_shared<CoilTypeStranded>(c.turns, nullptr);
    std::shared_ptr<CoilTopology> topology;
    if (c.attribute == 1 || c.attribute == 5)
        topology = std::make_shared<CoilTopologyClosed>(c.attribute == 1 ? 4.5 : 1.5, 7.5, 2.0, 0.0, 1.0, 0.0);
    else
        topology = std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {c.attribute == 3 ? 7 : 8}),
                                                      Marker(Where::Boundary, {c.attribute == 3 ? 9 : 10}));
    return std::make_shared<CoilSpecification>(c.name, Marker(Where::Volume, {c.attribute}), std::move(topology),
                                               std::move(type), phasorCurrent(1.0));
}

// The amp-turns of one ampere through a section: along the straight stretch of a ring's right
// leg beside its hole (where it comes back down), along the whole of a bar.
double ampereTurns(CoilRun& run, Conductor const& c)
{
    auto& mesh = run.pmesh();
    CffCoilUnitCurrentDensity::CffEngine unit(*run.model);
    auto const [low, high, x, component, length] =
        c.attribute == 1   ? std::tuple{6.0, 9.0, 9.0, 1, -3.0}
        : c.attribute == 5 ? std::tuple{3.0, 12.0, 12.0, 1, -9.0}
                           : std::tuple{-1.0, 16.0, -1.0, 2, 4.0};
    auto stretch = [&](int e) {
        auto const p = cellCentre(mesh, e);
        return mesh.GetAttribute(e) == c.attribute && p(0) > x && p(1) > low && p(1) < high;
    };
    return integrate(mesh, stretch, [&](auto& T, auto const& ip) { return unitCurrent(unit, T, ip)(component); }) /
           length;
}

// Per cell centre of the conductor, in local cell order: Ju, the current of the unit
// potential of a solid coil, and the cross-section.
std::vector<double> cellValues(CoilRun& run, Conductor const& c)
{
    auto& mesh = run.pmesh();
    CffCoilUnitCurrentDensity::CffEngine unit(*run.model);
    auto const voltage = CffCoilUnitPotentialElectricCurrent(*run.model).makeEngine();
    auto section = MeshFieldManager::get<VarCoilCrossSection>(&mesh);
    std::vector<double> values;
    atCentres(mesh, [&](int e) { return mesh.GetAttribute(e) == c.attribute; },
              [&](int e, auto& T, auto const& ip) {
                  FixedVector J = unitCurrent(unit, T, ip);
                  mfem::Vector P(3);
                  P = 0.0;
                  if (c.solid) voltage->evaluate(P, T, ip);
                  values.insert(values.end(), {J(0), J(1), J(2), P(0), P(1), P(2), (*section.gf)(e)});
              });
    return values;
}

std::unique_ptr<CoilRun> touchingRun(std::vector<Conductor> const& conductors)
{
    namespace TH = Electromagnetics::TimeHarmonicMagnetic;
    auto run = std::make_unique<CoilRun>("coil-touching", writeTouchingConductors(), false, true, 2);
    run->harmonic->addCondition(
        std::make_shared<TH::TangentialMagneticFluxBoundaryCondition>("surface", Marker(Where::Boundary, true)));
    for (auto const& c : conductors) run->add(coilOn(c));
    expectQuiet(run->initialize());
    return run;
}

} // namespace

// Coils whose conductors share faces, edges and vertices share those dofs of the continuous
// coil fields: each still carries one ampere-turn per turn through its sections, and in every
// one of its cells has the current, unit-voltage current and cross-section it has alone.
TEST(ExcitationCoilModel, TouchingCoilsEachCarryTheirOwnCurrent)
{
    Conductor const inner{"inner ring", 1, false, 3}, outer{"outer ring", 5, false, 2};
    Conductor const solidLeft{"left bar", 3, true, 1}, strandedLeft{"left winding", 3, false, 4};
    Conductor const solidRight{"right bar", 4, true, 1}, strandedRight{"right winding", 4, false, 5};
    std::vector<std::vector<Conductor>> const pairs = {
        {inner, outer},       {inner, solidRight},       {inner, strandedRight},        {solidLeft, solidRight},
        {solidLeft, strandedRight}, {strandedLeft, strandedRight}};
    std::map<std::string, std::vector<double>> alone;
    for (auto const& pair : pairs)
        for (auto const& c : pair)
        {
            if (alone.contains(c.name)) continue;
            alone[c.name] = cellValues(*touchingRun({c}), c);
        }
    for (auto const& pair : pairs)
        for (bool const reversed : {false, true})
        {
            auto const coils = reversed ? std::vector<Conductor>{pair[1], pair[0]} : pair;
            SCOPED_TRACE(std::format("{} then {}", coils[0].name, coils[1].name));
            auto const run = touchingRun(coils);
            for (auto const& c : coils)
            {
                SCOPED_TRACE(c.name);
                EXPECT_NEAR(ampereTurns(*run, c), c.turns, 1e-6 * c.turns);
                auto const values = cellValues(*run, c);
                auto const& own = alone[c.name];
                ASSERT_EQ(values.size(), own.size());
                double worst = 0.0, scale = 0.0;
                for (std::size_t k = 0; k < values.size(); ++k)
                {
                    worst = std::max(worst, std::abs(values[k] - own[k]));
                    scale = std::max(scale, std::abs(own[k]));
                }
                EXPECT_LE(globalMax(worst), 1e-8 * globalMax(scale));
            }
        }
}

// Terminals whose boundary attribute also holds faces that are not the coil's end: faces
// between the coil and a neighbouring block, and outer faces of the block. A terminal is
// either refused or gives the bar's resistance L / (sigma A), on conforming and locally
// refined meshes alike.
namespace coil_terminals {

constexpr double sigma = 5.8e7;
constexpr double length = 0.1;
constexpr double section = 0.02 * 0.02;

// A bar (1) 0.02 x 0.02 x 0.1 along z beside a block (2) 0.01 thick at x > 0.02, in cells of
// 0.01 x 0.01 x 0.02. The bar's ends are 7 (z = 0) and 8; the block's ends 9 and 10, or 7 and
// 8 as well when `sharedEnds`. `spill` adds to 7 the faces between bar and block in the lowest
// layer.
std::string writeBarBesideBlock(bool spill, bool sharedEnds = false)
{
    std::string const name = std::format("coil-bar-beside-block-{}-{}-np{}.mesh", spill, sharedEnds, worldSize());
    return test::writeSharedMesh(name, [spill, sharedEnds] {
        auto mesh = mfem::Mesh::MakeCartesian3D(3, 2, 5, mfem::Element::HEXAHEDRON, 0.03, 0.02, length);
        for (int e = 0; e < mesh.GetNE(); ++e) mesh.SetAttribute(e, cellCentre(mesh, e)(0) < 0.02 ? 1 : 2);
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            auto const c = test::boundaryElementCentre(mesh, b);
            bool const bottom = c[2] < 1e-9, top = c[2] > length - 1e-9;
            if (bottom || top) mesh.SetBdrAttribute(b, (c[0] < 0.02 || sharedEnds ? 7 : 9) + (top ? 1 : 0));
        }
        if (spill)
            for (int f = 0; f < mesh.GetNumFaces(); ++f)
            {
                int first = -1, second = -1;
                mesh.GetFaceElements(f, &first, &second);
                if (second < 0 || mesh.GetAttribute(first) == mesh.GetAttribute(second)) continue;
                if (cellCentre(mesh, first)(2) > 0.02) continue;
                mfem::Array<int> vertices;
                mesh.GetFaceVertices(f, vertices);
                mesh.AddBdrElement(new mfem::Quadrilateral(vertices.GetData(), 7));
            }
        mesh.FinalizeTopology();
        mesh.SetAttributes();
        return mesh;
    });
}

struct Terminals
{
    std::vector<int> in;
    std::vector<int> out;
};

// Runs the magnetic model over bar and block with the bar as an open coil, solid or of 100
// turns filling half its section, the cells that `refine` accepts refined once (hanging
// faces), and returns the bar's resistance.
double resistance(std::string const& path, Terminals const& terminals, int order,
                  std::function<bool(FixedVector const&)> const& refine, bool stranded = false)
{
    auto simulation = Simulation::New("coil-terminals");
    simulation->getDomain()->loadMesh(path, {}, {}, Mesh::NonConformingOption{false, true}, MeshOrdering::NONE,
                                      Partitioning::Balanced);
    auto& mesh = *simulation->getDomain()->getMesh()->getParMesh();
    mfem::Array<mfem::Refinement> marks;
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (refine(cellCentre(mesh, e))) marks.Append(mfem::Refinement(e));
    mesh.GeneralRefinement(marks, -1, 0);
    auto magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true,
                                                              Electromagnetics::Common::Formulation::A);
    magnetic->addMaterial(copper());
    magnetic->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("surface", Marker(Where::Boundary, true)));
    simulation->getModelManager()->addModel(magnetic);
    // Stranded coils need the time-harmonic model, whose materials the resistance then follows.
    std::shared_ptr<Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticModel> harmonic;
    std::shared_ptr<CoilType> type = std::make_shared<CoilTypeSolid>();
    if (stranded)
    {
        harmonic = std::make_shared<Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(
            50.0, Marker(Where::Volume, true), order, Electromagnetics::Common::Formulation::A);
        harmonic->addMaterial(harmonicCopper());
        simulation->getModelManager()->addModel(harmonic);
        type = std::make_shared<CoilTypeStranded>(100, std::make_shared<StrandedWireSpecificationFillRatio>(0.5));
    }
    auto model = std::make_shared<ExcitationCoilModel>();
    model->addCoilSpecification(std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, terminals.in), Marker(Where::Boundary, terminals.out)),
        type, current(1.0)));
    simulation->getModelManager()->addModel(model);
    double R = 0.0;
    {
        test::OutputCapture quiet;
        simulation->getModelManager()->initialize();
        R = ResistanceReport("R", 0).evaluate().Scalar();
    }
    model.reset();
    harmonic.reset();
    magnetic.reset();
    simulation.reset();
    return R;
}

bool nowhere(FixedVector const&) { return false; }

// The lowest layer beside the face between bar and block, on the bar's side: the faces
// between them hang there.
bool besideTheBlock(FixedVector const& c) { return c(2) < 0.02 && c(0) > 0.01 && c(0) < 0.02; }

// The lowest layer of the block, so that its end faces under the bar's terminal are fine.
bool blockEnd(FixedVector const& c) { return c(2) < 0.02 && c(0) > 0.02; }

} // namespace coil_terminals

TEST(CoilTerminals, ATerminalThatAlsoCoversAFaceBetweenTheCoilAndABlockIsRefused)
{
    using namespace coil_terminals;
    struct Case
    {
        char const* name;
        std::function<bool(FixedVector const&)> refine;
    };
    for (auto const& [name, refine] : {Case{"conforming", nowhere}, Case{"refined beside the block", besideTheBlock},
                                       Case{"refined in the block", blockEnd}})
        for (int order : {1, 3})
        {
            SCOPED_TRACE(std::format("{}, order {}", name, order));
            EXPECT_EQ(failureOnEveryProcess([&] { resistance(writeBarBesideBlock(true), {{7}, {8}}, order, refine); }),
                      "ModelManager: validation errors\n[error] ExcitationCoilModel: open coil 'bar' In terminal () "
                      "must lie on the outer boundary of the magnetic domain.");
        }
}

TEST(CoilTerminals, ATerminalThatAlsoCoversTheOuterEndOfABlockCarriesTheCurrentThroughTheCoilAlone)
{
    using namespace coil_terminals;
    double const exact = length / (sigma * section);
    struct Case
    {
        char const* name;
        bool sharedEnds;
        Terminals terminals;
        std::function<bool(FixedVector const&)> refine;
    };
    for (auto const& [name, sharedEnds, terminals, refine] :
         {Case{"the coil's ends", false, {{7}, {8}}, nowhere},
          Case{"the block's ends beside them", false, {{9, 7}, {8, 10}}, blockEnd},
          Case{"ends shared with the block", true, {{7}, {8}}, nowhere},
          Case{"ends shared with the block, refined there", true, {{7}, {8}}, blockEnd},
          Case{"ends shared with the block, refined beside it", true, {{7}, {8}}, besideTheBlock}})
        for (int order : {1, 2, 3})
        {
            SCOPED_TRACE(std::format("{}, order {}", name, order));
            double R = 0.0;
            EXPECT_NO_THROW(R = resistance(writeBarBesideBlock(false, sharedEnds), terminals, order, refine));
            EXPECT_NEAR(R / exact, 1.0, 1e-8);
        }
    // A stranded coil reads its terminals as a solid one does: N^2 L / (sigma f A).
    for (auto refine : {nowhere, blockEnd})
    {
        double R = 0.0;
        EXPECT_NO_THROW(R = resistance(writeBarBesideBlock(false, true), {{7}, {8}}, 2, refine, true));
        EXPECT_NEAR(R / (1e4 * exact / 0.5), 1.0, 1e-8);
    }
}
