// The thermal conditions and records: matched interfaces, latent heat, the refusals of
// missing inputs and step sizes, and what saved models restore to.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/conditions/ThermalConditions.hpp"
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <fstream>
#include <map>
#include <typeinfo>

using namespace vornel;
using namespace vornel::Models::Thermal;
using vornel::test::worldRank;
using vornel::test::worldSize;

namespace {

// Makes a new object on each call, so two conditions given the same value still hold separate
// functions.
std::shared_ptr<CffConstantScalar> fixed(double value)
{
    return std::make_shared<CffConstantScalar>(value);
}

// Specific heat and density are both 1, so in the transient tests an insulated body warms by
// exactly Q Δt: 100 W/m³ for 0.5 s gives 50 K. Changing either value shifts the expected
// temperatures worked out by hand below.
std::shared_ptr<SolidTemperatureMaterial> solidIn(std::string const& name, Marker const& marker, double kappa)
{
    return std::make_shared<SolidTemperatureMaterial>(name, marker,
                                                      std::make_shared<ThermalConductivityMethodConstant>(kappa),
                                                      std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(1.0),
                                                      std::make_shared<DensityMethodConstant>(1.0));
}

// Two unit cubes side by side along x, meshed apart (no shared vertex): attribute 1 on the
// left, 2 on the right; boundary 1 at x = 0, 2 at x = 2, 4 and 5 the two sides of x = 1
// (sets "cut0" and "cut1"), 3 elsewhere.
std::string writeTwoCubes()
{
    // The process count in the file name keeps runs on different numbers of processes from using
    // one file.
    return vornel::test::writeSharedMesh(std::format("thermal-two-cubes-np{}.mesh", worldSize()), [&] {
        int const n = 2;
        // With n = 2 this reserves 2 · 27 = 54 vertices and 2 · 8 = 16 hexahedra. No boundary
        // elements are announced; they are generated when the mesh is finalized.
        mfem::Mesh mesh(3, 2 * (n + 1) * (n + 1) * (n + 1), 2 * n * n * n, 0);
        // Numbers a vertex with k running fastest and the cube h slowest, which must match the
        // nesting of the loop that adds them. The point (1, 0, 0) exists twice: as 18 = vertex(0,
        // 2, 0, 0) on the left cube and as 27 = vertex(1, 0, 0, 0) on the right one, which is what
        // keeps the cubes unconnected.
        auto vertex = [&](int h, int i, int j, int k) { return ((h * (n + 1) + i) * (n + 1) + j) * (n + 1) + k; };
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i <= n; ++i)
                for (int j = 0; j <= n; ++j)
                    for (int k = 0; k <= n; ++k) mesh.AddVertex(h + double(i) / n, double(j) / n, double(k) / n);
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    for (int k = 0; k < n; ++k)
                    {
                        // MFEM's corner order for a hexahedron: round the face at k, then round
                        // the face at k + 1 in the same sense. Another order would give inverted
                        // or twisted elements.
                        int v[8] = {vertex(h, i, j, k),         vertex(h, i + 1, j, k),
                                    vertex(h, i + 1, j + 1, k), vertex(h, i, j + 1, k),
                                    vertex(h, i, j, k + 1),     vertex(h, i + 1, j, k + 1),
                                    vertex(h, i + 1, j + 1, k + 1), vertex(h, i, j + 1, k + 1)};
                        mesh.AddHex(v, h + 1);
                    }
        // With no boundary elements added, MFEM creates one for each face that has a single
        // neighbour. The cubes share no vertices, so both sides of x = 1 count as outer faces and
        // each gets its own boundary elements.
        mesh.FinalizeHexMesh(1, 1, true);
        mfem::Vector centre(3);
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            mfem::Array<int> vertices;
            mesh.GetBdrElementVertices(b, vertices);
            // The mean x of a face's vertices tells the planes apart: it is 0, 1 or 2 on the faces
            // normal to x, while the side faces lie at 0.25, 0.75, 1.25 or 1.75 and so keep
            // attribute 3.
            double x = 0.0;
            for (int v : vertices) x += mesh.GetVertex(v)[0] / vertices.Size();
            int attribute = 3;
            if (x < 1e-9)
                attribute = 1;
            else if (x > 2 - 1e-9)
                attribute = 2;
            else if (std::abs(x - 1) < 1e-9)
            {
                // The two sides of x = 1 have the same coordinates, so position cannot separate
                // them and the neighbouring element has to. A boundary face has one neighbour,
                // returned in e1; its centre lies at x = 0.75 on the left, giving 4, and at 1.25
                // on the right, giving 5.
                int e1 = -1, e2 = -1;
                mesh.GetFaceElements(mesh.GetBdrElementFaceIndex(b), &e1, &e2);
                mesh.GetElementCenter(e1, centre);
                attribute = centre(0) < 1 ? 4 : 5;
            }
            mesh.SetBdrAttribute(b, attribute);
        }
        mesh.SetAttributes();
        // The mesh-level interface finds its two sides by these set names, whereas the thermal tie
        // is given the attributes 4 and 5. Names and numbers must therefore keep describing the
        // same faces.
        mesh.bdr_attribute_sets.CreateAttributeSet("cut0");
        mesh.bdr_attribute_sets.AddToAttributeSet("cut0", 4);
        mesh.bdr_attribute_sets.CreateAttributeSet("cut1");
        mesh.bdr_attribute_sets.AddToAttributeSet("cut1", 5);
        return mesh;
    });
}

// A unit cube of n³ hexahedra. The name carries n because the tests ask for different sizes, which
// would otherwise meet in one file.
std::string writeCube(int n)
{
    return vornel::test::writeSharedMesh(std::format("thermal-conditions-cube{}-np{}.mesh", n, worldSize()), [&] {
        return mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON);
    });
}

// Saves into an empty Properties, so a comparison of the result sees exactly what save() wrote and
// no leftovers.
Properties record(SerializationTrait const& object)
{
    Properties properties;
    object.save(properties);
    return properties;
}

class ThermalConditionsTest : public ::testing::Test
{
  protected:
    // The barrier is collective, so each process has to come through here, which GoogleTest
    // ensures even after a fatal failure in the test body. The simulation is released first, so no
    // process starts the next test while another still holds this one's.
    void TearDown() override
    {
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }
    std::shared_ptr<Simulation> simulation;
};

// The parameter is the polynomial order of the temperature space.
class MatchedCubes : public ThermalConditionsTest, public ::testing::WithParamInterface<int>
{
};

} // namespace

// 300 K at x = 0, 400 K at x = 2, conductivities 10 and 30 in series: the heat flow is
// 100/(1/10 + 1/30) = 750 W/m² and the interface sits at 375 K. Each side is linear, so
// both orders hold the profile exactly, and the tied sides agree to rounding.
TEST_P(MatchedCubes, SeriesResistanceProfile)
{
    int const order = GetParam();
    simulation = Simulation::New("thermal-conditions-test");
    // Two classes share the name MatchingInterfaceCondition: this one describes the pairing to the
    // mesh, the one in Models::Thermal ties the temperatures. Both namespaces are opened above, so
    // the bare name would be ambiguous and each use is qualified. The sides already coincide, so
    // the transform is left at its default.
    SharedList<vornel::MatchingInterfaceCondition> matching{
        std::make_shared<vornel::MatchingInterfaceCondition>("cut", "cut0", "cut1", Types::RigidTransform())};
    // The simulation was made without a mesh so that the interface can be handed over together
    // with the mesh file here.
    simulation->getDomain()->loadMesh(writeTwoCubes(), matching, {}, Mesh::NonConformingOption::defaultOption(),
                                      MeshOrdering::HILBERT, Partitioning::Balanced);
    auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), order);
    model->addMaterial(solidIn("left", Marker(Where::Volume, {1}), 10.0));
    model->addMaterial(solidIn("right", Marker(Where::Volume, {2}), 30.0));
    model->addCondition(std::make_shared<TemperatureCondition>("cold", Marker(Where::Boundary, {1}), fixed(300.0)));
    model->addCondition(std::make_shared<TemperatureCondition>("hot", Marker(Where::Boundary, {2}), fixed(400.0)));
    model->addCondition(std::make_shared<AdiabaticBoundaryCondition>("sides", Marker(Where::Boundary, {3})));
    // Without this tie the two cubes would be separate bodies, each settling at the temperature of
    // its own held face, 300 K and 400 K.
    model->addCondition(std::make_shared<Models::Thermal::MatchingInterfaceCondition>("tie", Marker(Where::Boundary, {4}),
                                                                     Marker(Where::Boundary, {5})));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(2));
    simulation->run();
    // The tie was added before the run, so the system was set up with it in view: the solver has a
    // projection and the interior dofs stay in the system. The next test takes the opposite order.
    EXPECT_TRUE(model->getSolver()->hasProjection());
    EXPECT_FALSE(model->getWeakFormManager().field(0).usesStaticCondensation());

    // The slopes are the heat flow over each conductivity: 750/10 = 75 K/m on the left and 750/30
    // = 25 K/m on the right, which gives 375 K at x = 1 and 400 K at x = 2.
    auto profile = [](double x) { return x <= 1.0 ? 300.0 + 75.0 * x : 375.0 + 25.0 * (x - 1.0); };
    auto const& T = model->getTemperature().getGridFunction();
    auto& mesh = *model->getFeSpace().GetParMesh();
    double worst = 0.0, jump = 0.0;
    // Temperatures on the left side of x = 1, looked up by their (y, z) position. Neighbouring
    // elements visit the same vertex again and overwrite its entry, which is harmless because a
    // continuous H1 field has one value there.
    std::map<std::pair<long, long>, double> left;
    // The right side is kept as a list and compared after the loop, since its elements may be
    // visited before the left ones that fill the map.
    std::vector<std::pair<std::pair<long, long>, double>> right;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto const& corners = *mfem::Geometries.GetVertices(mesh.GetElementGeometry(e));
        auto* transformation = mesh.GetElementTransformation(e);
        for (int k = 0; k < corners.GetNPoints(); ++k)
        {
            mfem::Vector x(3);
            transformation->Transform(corners.IntPoint(k), x);
            double const value = T.GetValue(e, corners.IntPoint(k));
            worst = std::max(worst, std::abs(value - profile(x(0))));
            if (std::abs(x(0) - 1.0) > 1e-9) continue;
            // Coordinates become whole millionths, so 0.5 is the key 500000 on both sides. Raw
            // doubles from two different element transformations could differ in the last digit
            // and miss each other in the map.
            std::pair<long, long> at{std::lround(x(1) * 1e6), std::lround(x(2) * 1e6)};
            if (mesh.GetAttribute(e) == 1)
                left[at] = value;
            else
                right.emplace_back(at, value);
        }
    }
    // Counts the pairs compared on this process. A vertex whose two sides lie on different
    // processes is not found in the local map and is skipped.
    int compared = 0;
    for (auto const& [at, value] : right)
        if (auto found = left.find(at); found != left.end())
        {
            jump = std::max(jump, std::abs(found->second - value));
            ++compared;
        }
    // The sum over all processes must be above zero: with no pair compared, the jump would stay 0
    // and its check would pass without having tested anything.
    int const total = Parallel::GetSum(compared);
    // Both maxima are reduced in a single collective call, so each process judges the same global
    // values.
    double maxima[2] = {worst, jump};
    Parallel::AllReduceMax(maxima, 2);
    EXPECT_GT(total, 0);
    EXPECT_LT(maxima[0], 1e-9);
    EXPECT_LT(maxima[1], 1e-12);
}

// Condensed, the system has no interior dofs, while a tie's projection works on every true
// dof: a tie added once the condensed system exists is refused when the model solves, on
// every process alike, rather than applied to a system of another size.
TEST_P(MatchedCubes, ATieAddedToACondensedSystemIsRefusedWhenSolved)
{
    // A hexahedron of order p has (p − 1)³ interior dofs: none at order 1 and one at order 2.
    if (GetParam() < 2) GTEST_SKIP() << "the first order has no interior dofs to condense";
    simulation = Simulation::New("thermal-conditions-test");
    SharedList<vornel::MatchingInterfaceCondition> matching{
        std::make_shared<vornel::MatchingInterfaceCondition>("cut", "cut0", "cut1", Types::RigidTransform())};
    simulation->getDomain()->loadMesh(writeTwoCubes(), matching, {}, Mesh::NonConformingOption::defaultOption(),
                                      MeshOrdering::HILBERT, Partitioning::Balanced);
    auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), GetParam());
    model->addMaterial(solidIn("left", Marker(Where::Volume, {1}), 10.0));
    model->addMaterial(solidIn("right", Marker(Where::Volume, {2}), 30.0));
    model->addCondition(std::make_shared<TemperatureCondition>("cold", Marker(Where::Boundary, {1}), fixed(300.0)));
    model->addCondition(std::make_shared<TemperatureCondition>("hot", Marker(Where::Boundary, {2}), fixed(400.0)));
    // Without a tie the cubes are solved apart. Each has one face at a prescribed temperature, so
    // the steady system still has a unique solution and the run completes with a condensed system.
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    simulation->run();
    ASSERT_TRUE(model->getWeakFormManager().field(0).usesStaticCondensation());
    // Adding the tie late is accepted here; the refusal comes from the solve that follows, which
    // is where the test expects the message.
    model->addCondition(std::make_shared<Models::Thermal::MatchingInterfaceCondition>(
        "tie", Marker(Where::Boundary, {4}), Marker(Where::Boundary, {5})));
    EXPECT_THROW_MSG(model->solve(), std::runtime_error,
                     "Condition 'tie' needs the full system of the solid temperature model, which was condensed when "
                     "it was initialised; add it before the model is initialised.");
}

// Order 1 has no interior dofs and order 2 has some, so the profile is checked both without and
// with dofs that condensation could remove.
INSTANTIATE_TEST_SUITE_P(Orders, MatchedCubes, ::testing::Values(1, 2));

TEST(MushyZone, LiquidFractionAndSlope)
{
    struct Point
    {
        double t, fraction, slope;
    };
    // Between 1000 and 1100 the fraction is (T − 1000)/100, so 1050 gives 0.5, and the slope is
    // 1/100 = 0.01. Both end points count as inside the range for the slope; just outside, at
    // 999.9 and 1100.1, it is 0.
    for (Point p : {Point{900, 0, 0}, Point{999.9, 0, 0}, Point{1000, 0, 0.01}, Point{1050, 0.5, 0.01},
                    Point{1100, 1, 0.01}, Point{1100.1, 1, 0}, Point{1200, 1, 0}})
    {
        EXPECT_DOUBLE_EQ(MushyZoneCondition::liquidFraction(p.t, 1000, 1100), p.fraction) << p.t;
        EXPECT_DOUBLE_EQ(MushyZoneCondition::liquidFractionSlope(p.t, 1000, 1100), p.slope) << p.t;
    }
    // A melting point without a range is a step in the fraction with no slope anywhere,
    // at the melting point too (where the range's slope would be 1/0).
    for (double t : {999.0, 1000.0, 1001.0})
    {
        EXPECT_EQ(MushyZoneCondition::liquidFraction(t, 1000, 1000), t >= 1000 ? 1.0 : 0.0);
        EXPECT_EQ(MushyZoneCondition::liquidFractionSlope(t, 1000, 1000), 0.0);
    }
    // Liquidus below solidus: the same step at the liquidus.
    EXPECT_EQ(MushyZoneCondition::liquidFraction(950, 1000, 900), 1.0);
    // The formula for a proper range would give (950 − 1000)/(900 − 1000) = 0.5 for the fraction
    // and −0.01 for the slope, so a reversed pair has to be caught before that formula is used.
    EXPECT_EQ(MushyZoneCondition::liquidFractionSlope(950, 1000, 900), 0.0);
}

// Latent heat over a melting range that the step crosses entirely: the heat Q Δt goes
// into sensible heat ρ c_p ΔT and latent heat ρ L Δf, and Newton finds the split.
TEST_F(ThermalConditionsTest, MushyZoneTakesTheLatentHeat)
{
    simulation = Simulation::New("thermal-conditions-test", writeCube(1));
    auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 1);
    model->addMaterial(solidIn("metal", Marker(Where::Volume, true), 1.0));
    model->getInitialCondition().setConstant(990.0);
    // With these numbers the step ends at 1060 K: 70 of the 100 units of heat warm the metal from
    // 990 K, and 50 · 0.6 = 30 melt 60 percent of it.
    double const L = 50.0, Q = 100.0, dt = 1.0;
    model->addCondition(std::make_shared<MushyZoneCondition>("melt", Marker(Where::Volume, true), L, 1000.0, 1100.0));
    model->addCondition(
        std::make_shared<VolumetricHeatSourceCondition>("heat", Marker(Where::Volume, true), fixed(Q)));
    simulation->getModelManager()->addModel(model);
    // Worked by hand, Newton starts at 990 K, below the range, where the slope is 0: the first
    // update ignores the latent heat and lands on 1090 K. There the excess is 100 + 45 − 100 = 45
    // and the tangent 1.5, so the second update takes off 30 K and reaches 1060 K, well within the
    // six iterations allowed.
    simulation->setRunner(std::make_shared<UnsteadyRunner>(dt, dt, 6));
    // Keeps the run's printed progress out of the test log. GoogleTest allows one capture of
    // stdout at a time, so each capture has to be closed by GetCapturedStdout, whose text is
    // dropped here.
    testing::internal::CaptureStdout();
    simulation->run();
    testing::internal::GetCapturedStdout();
    // ρ = c_p = 1: (T − 990) + L (T − 1000)/100 = Q Δt, with T inside the range.
    double const exact = (Q * dt + 990.0 + L * 10.0) / (1.0 + L / 100.0);
    mfem::Vector values;
    model->getTemperature().getGridFunction().GetTrueDofs(values);
    // Each process checks its own true dofs against the same value, so no reduction is needed; a
    // process that owns none has nothing to check.
    for (int i = 0; i < values.Size(); ++i) EXPECT_NEAR(values(i), exact, 1e-9);
}

// The storage forms and the latent heat divide by the step: the runner refuses a step of
// no length before any form could see one, and a steady run never asks for it.
TEST_F(ThermalConditionsTest, TransientFormsNeverSeeAStepOfNoLength)
{
    simulation = Simulation::New("thermal-conditions-test", writeCube(1));
    auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 1);
    model->addMaterial(solidIn("metal", Marker(Where::Volume, true), 1.0));
    simulation->getModelManager()->addModel(model);
    // Initialized by hand instead of through a run, so that the weak form manager has its field 0
    // while no solve takes place.
    model->initialize(*simulation->getDomain());
    auto runner = std::make_shared<UnsteadyRunner>(1.0, 1.0, 1);
    EXPECT_THROW_MSG(runner->setTimeStepSize(0.0), std::invalid_argument,
                     "UnsteadyRunner: time_step_size is 0; it must be a finite number above zero.");
    // From here the simulation is steady, which is the state in which the zone is asked for its
    // forms below.
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    auto& manager = model->getWeakFormManager();
    MushyZoneCondition zone("melt", Marker(Where::Volume, true), 1.0, 1.0, 2.0);
    // Registered directly and not added to the model, so whatever appears in the two lists
    // afterwards could be traced to this call.
    zone.registerWeakForms(manager, *model);
    // Both lists are expected empty although the model has a material: initializing alone leaves
    // no forms behind, and in a steady run the zone contributes none.
    EXPECT_TRUE(manager.field(0).getLinearForms().empty());
    EXPECT_TRUE(manager.field(0).getBilinearForms().empty());
}

TEST(ThermalInputs, EmptyArgumentsAreRefusedByName)
{
    Marker const face(Where::Boundary, {1});
    EXPECT_THROW_MSG(TemperatureCondition("wall", face, nullptr), std::invalid_argument,
                     "Thermal.TemperatureCondition 'wall': the \"CffScalar\" function is empty.");
    EXPECT_THROW_MSG(ConvectionBoundaryCondition("air", face, fixed(1.0), nullptr), std::invalid_argument,
                     "Thermal.ConvectionBoundaryCondition 'air': the \"ConvectionTemperature\" function is empty.");
    EXPECT_THROW_MSG(RadiationBoundaryCondition("sky", face, nullptr, fixed(1.0)), std::invalid_argument,
                     "Thermal.RadiationBoundaryCondition 'sky': the \"Emissivity\" function is empty.");
    EXPECT_THROW_MSG(VolumetricHeatSourceCondition("heat", Marker(Where::Volume, true), nullptr),
                     std::invalid_argument,
                     "Thermal.VolumetricHeatSourceCondition 'heat': the \"VolumetricHeatSource\" function is empty.");
    // The last argument, the derivative of the flux with respect to temperature, is optional, so
    // null is accepted there without a message.
    EXPECT_NO_THROW(HeatFluxBoundaryCondition("sun", face, fixed(1.0), nullptr));
    // A flux left absent, as a saved null is; the validation before a run asks for it.
    EXPECT_NO_THROW(HeatFluxBoundaryCondition("sun", face, nullptr, nullptr));
    EXPECT_THROW_MSG(
        SolidTemperatureMaterial("steel", Marker(Where::Volume, true),
                                 std::make_shared<ThermalConductivityMethodConstant>(1.0), nullptr,
                                 std::make_shared<DensityMethodConstant>(1.0)),
        std::invalid_argument, "SolidTemperatureMaterial 'steel': the \"SpecificHeatCapacityMethod\" is empty.");
    // The model needs no mesh or simulation for this check; the setter refuses the null itself.
    SolidTemperatureModel model(Marker(Where::Volume, true), 1);
    EXPECT_THROW_MSG(model.setSolver(nullptr), std::invalid_argument, "SolidTemperatureModel: the \"Solver\" is empty.");
}

// Records holding null stay loadable; what is missing is named when it is first needed.
TEST(ThermalInputs, NullEntriesOfOldRecordsFailWhenUsed)
{
    auto condition = TemperatureCondition("wall", Marker(Where::Boundary, {1}), fixed(300.0));
    auto saved = record(condition).getJson();
    // The constructor refuses a null function, so the only way to such an object is through a
    // record: a valid one is saved, its entry set to null and the result loaded again.
    saved["CffScalar"] = nullptr;
    // The braces matter: with parentheses the line would declare a function taking a Properties
    // named saved, not an object.
    TemperatureCondition restored{Properties(saved)};
    // A one-element space is enough to reach setConstraint. The space keeps pointers to the mesh
    // and the collection, so they are declared before it and thus destroyed after it.
    mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::H1_FECollection collection(1, 3);
    mfem::ParFiniteElementSpace space(&mesh, &collection);
    GfVariable temperature(space);
    EXPECT_THROW_MSG(restored.setConstraint(temperature), std::runtime_error,
                     "Thermal.TemperatureCondition 'wall': no \"CffScalar\" function is set.");

    auto material = solidIn("steel", Marker(Where::Volume, true), 1.0);
    auto stored = record(*material).getJson();
    stored["DensityMethod"] = nullptr;
    SolidTemperatureMaterial partial{Properties(stored)};
    // The gap survives another save as null; the record is neither filled with a default nor
    // stripped of its key.
    EXPECT_EQ(record(partial).getJson()["DensityMethod"], nullptr);
    EXPECT_THROW_MSG(partial.getDensity(), std::runtime_error,
                     "SolidTemperatureMaterial 'steel': no \"DensityMethod\" is set.");
    // A missing density does not disable the rest: the conductivity that the record did hold is
    // still available.
    EXPECT_NO_THROW(partial.getThermalConductivity());
}

TEST(ThermalRecords, ModelRestoresWithItsChildren)
{
    SolidTemperatureModel model(Marker(Where::Volume, true), 2);
    model.addMaterial(solidIn("steel", Marker(Where::Volume, {1}), 45.0));
    Marker const face(Where::Boundary, {1});
    // One condition of each of eight kinds, in an order the checks below rely on: the melting zone
    // is picked by its index 6, and the collected names are compared as a sequence.
    model.addCondition(std::make_shared<AdiabaticBoundaryCondition>("insulated", face));
    model.addCondition(std::make_shared<TemperatureCondition>("wall", face, fixed(300.0)));
    model.addCondition(std::make_shared<VolumetricHeatSourceCondition>("heat", Marker(Where::Volume, true), fixed(5.0)));
    model.addCondition(std::make_shared<HeatFluxBoundaryCondition>("sun", face, fixed(1.0), fixed(-2.0)));
    model.addCondition(std::make_shared<ConvectionBoundaryCondition>("air", face, fixed(10.0), fixed(350.0)));
    model.addCondition(std::make_shared<RadiationBoundaryCondition>("sky", face, fixed(0.8), fixed(280.0)));
    model.addCondition(std::make_shared<MushyZoneCondition>("melt", Marker(Where::Volume, true), 2e5, 900.0, 950.0));
    model.addCondition(
        std::make_shared<Models::Thermal::MatchingInterfaceCondition>("tie", face, Marker(Where::Boundary, {2})));
    // Differs from the default of 500, so finding 77 in the record shows that the setting itself
    // was written.
    model.getSolver()->setIterationNumber(77);
    // Set to something other than the default to show that the record does not carry it: the
    // solver's entry has no key for the relaxation type, and the restored solver is back at
    // Constant.
    model.getSolver()->setRelaxationType(RelaxationType::Aitken);

    auto const saved = record(model);
    EXPECT_EQ(saved.getJson()["Name"], "thermal.SolidTemperatureModel");
    // Compares the whole object, so a key added, dropped or renamed in the solver's record, its
    // class name included, fails here.
    EXPECT_EQ(saved.getJson()["Solver"],
              nlohmann::json({{"ClassName", "Structural.SolidCondition.SolidTemperatureSolver"},
                              {"IterationNumber", 77},
                              {"RelativeTolerance", 1e-10},
                              {"AbsoluteTolerance", 1e-12},
                              {"UnderrelaxationFactor", 1.0},
                              {"IsFrozen", false}}));
    SolidTemperatureModel restored(saved);
    // Saving the restored model must give the same JSON again, which covers the children and their
    // order at once.
    EXPECT_EQ(record(restored).getJson(), saved.getJson());
    EXPECT_EQ(restored.getSolver()->getRelaxationType(), RelaxationType::Constant);
    EXPECT_EQ(restored.getConditions().size(), 8u);
    EXPECT_EQ(record(dynamic_cast<SerializationTrait const&>(*restored.getConditions()[6])).getJson(),
              nlohmann::json({{"ClassName", "Thermal.MushyZoneCondition"},
                              {"Name", {{"Name", "melt"}}},
                              {"Marker", record(Marker(Where::Volume, true)).getJson()},
                              {"LatentHeat", 2e5},
                              {"TSolidus", 900.0},
                              {"TLiquidus", 950.0}}));

    // Every condition and the material save the Name record; a bare name in its place is no
    // Name record and is refused.
    auto bare = saved.getJson();
    // Conditions are walked before materials, so "steel" comes last in the expected list. Each
    // name is read out of its record before the bare string replaces that record.
    std::vector<std::string> names;
    for (auto* list : {&bare["Conditions"], &bare["Materials"]})
        for (auto& child : *list)
        {
            ASSERT_TRUE(child["Name"].is_object()) << child.dump();
            names.push_back(child["Name"]["Name"]);
            child["Name"] = names.back();
        }
    EXPECT_EQ(names, (std::vector<std::string>{"insulated", "wall", "heat", "sun", "air", "sky", "melt", "tie",
                                               "steel"}));
    EXPECT_ANY_THROW(SolidTemperatureModel{Properties(bare)});

    // A record without a solver still solves, with the default settings.
    auto json = saved.getJson();
    // Null stands for the missing solver here; the restored model must create one itself,
    // recognised by the default limit of 500 iterations.
    json["Solver"] = nullptr;
    SolidTemperatureModel defaulted{Properties(json)};
    ASSERT_NE(defaulted.getSolver(), nullptr);
    EXPECT_EQ(defaulted.getSolver()->getIterationNumber(), 500);
}

// The control server reaches a condition by its identifier; a record never carries it, so a
// restored condition is a new object with an identifier of its own.
TEST(ThermalRecords, ConditionsAreReachedByTheirIdentifierWhichNoRecordHolds)
{
    Marker const face(Where::Boundary, {1});
    auto const flux = std::make_shared<HeatFluxBoundaryCondition>("sun", face, fixed(1.0), nullptr);
    // The cast goes through the pointer so that a condition that is no ClientServerObject gives
    // null and stops the test at the assertion, before the registry is asked.
    auto const* object = dynamic_cast<ClientServerObject const*>(flux.get());
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(ClientServerObjectRegistry::getObject(*object), object);
    EXPECT_FALSE(object->isPropertiesPanelVisible());

    auto const saved = record(*flux).getJson();
    EXPECT_FALSE(saved.contains("ID")) << saved.dump();
    HeatFluxBoundaryCondition const restored{Properties(saved)};
    // The original is still alive here, so the two identifiers belong to two objects existing at
    // once and must differ, even though both save to the same record.
    EXPECT_NE(restored.getUniqueId(), object->getUniqueId());
    EXPECT_EQ(record(restored).getJson(), saved);
}

// "Materials" and "Conditions" hold arrays: an object there (a hand-edited record) is refused
// naming the key. Taken value by value, it ran with conditions that were not the record's.
TEST(ThermalRecords, AListHeldAsAnObjectIsRefusedNamingItsKey)
{
    SolidTemperatureModel model(Marker(Where::Volume, true), 1);
    model.addMaterial(solidIn("steel", Marker(Where::Volume, {1}), 45.0));
    Marker const face(Where::Boundary, {1});
    model.addCondition(std::make_shared<AdiabaticBoundaryCondition>("insulated", face));
    model.addCondition(std::make_shared<TemperatureCondition>("wall", face, fixed(300.0)));
    auto json = record(model).getJson();
    auto const conditions = json["Conditions"];
    // nlohmann::json keeps object keys sorted, so walking this object by value would visit "a"
    // first and yield "wall" before "insulated", the reverse of the original list.
    json["Conditions"] = nlohmann::json{{"b", conditions[0]}, {"a", conditions[1]}};
    EXPECT_THROW_MSG(SolidTemperatureModel{Properties(json)}, RecordError,
                     "The record key \"Conditions\" holds a JSON object; it must be a list of records (a JSON array).");
}

namespace {

// A material of a class that cannot write itself.
class UnsavedMaterial : public TemperatureMaterialTrait
{
  public:
    std::string_view getName() const override { return "unsaved"; }
    Marker const& getMarker() const override { return marker_; }
    mfem::Array<int> const& getAttributes() const override { return marker_.getAssociatedAttributes(); }
    // The null properties are never used: the test that holds this material saves the model
    // without initializing or solving it. The class overrides no save function and still compiles,
    // so the material interface itself does not demand one.
    std::shared_ptr<mfem::Coefficient const> getThermalConductivity() const override { return nullptr; }
    std::shared_ptr<mfem::Coefficient const> getHeatCapacity() const override { return nullptr; }
    std::shared_ptr<mfem::Coefficient const> getDensity() const override { return nullptr; }
    void registerWeakForms(WeakFormManager&, SolidTemperatureModel const&) const override {}

  private:
    Marker marker_{Where::Volume, {1}};
};

} // namespace

TEST(ThermalRecords, AMaterialThatCannotWriteItselfFailsTheSaveAsABadCast)
{
    SolidTemperatureModel model(Marker(Where::Volume, true), 1);
    // The first material can be saved, so the failure has to come from the second one.
    model.addMaterial(solidIn("steel", Marker(Where::Volume, {1}), 45.0));
    model.addMaterial(std::make_shared<UnsavedMaterial>());
    Properties properties;
    EXPECT_THROW(model.save(properties), std::bad_cast);
}

namespace {

// A prescribed temperature whose evaluation fails on process 0 only.
class FailsOnFirstProcess : public CffScalarVariableInputTrait
{
    class Engine : public ScalarEngine<Engine>
    {
      public:
        // The other processes get a valid 300 K, so they see no error of their own and depend on
        // being told about the failure on process 0.
        double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
        {
            if (worldRank() == 0) throw std::runtime_error("temperature failed on process 0");
            return 300.0;
        }
    };

  public:
    std::string_view getClassName() const override { return "Test.FailsOnFirstProcess"; }
    std::string_view getName() const override { return "FailsOnFirstProcess"; }
    // Hands out a new engine on each call; it holds no state, so sharing one would gain nothing.
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override { return std::make_shared<Engine>(); }
    void load(Properties const&) override {}
    void save(Properties&) const override {}
};

// Another model's losses, under the name of a model that provides them: a constant heat
// source through the coupling.
class LossModel : public ModelTrait
{
  public:
    // The name is kept as a view, not copied, so the characters passed in must outlive the model.
    // The tests pass string literals, which do.
    LossModel(std::string_view name, double watts) : name_(name), watts_(watts) {}
    std::string_view getName() const override { return name_; }
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    void provideCouplings(Coupling::CouplingRegistry& registry) const override
    {
        // Registers a function that makes the source when asked. It captures the number by value
        // and not this object, so the function itself does not depend on the model's lifetime.
        registry.provide<Coupling::VolumetricHeatSource>(
            *this, [watts = watts_] { return std::make_shared<CffConstantScalar::CffEngine const>(watts); });
    }
    bool initialize(Domain const&) override { return true; }
    // There is no equation to solve, so no update size is reported.
    std::optional<double> solve() override { return std::nullopt; }

  private:
    std::string_view name_;
    double watts_;
};

// Adds no condition, and a boundary without one lets no heat through. A steady run therefore needs
// a prescribed temperature from the caller, or its solution is fixed only up to a constant. The
// model is already registered on return, and the tests add their conditions before running.
std::shared_ptr<SolidTemperatureModel> insulatedCube(Simulation& simulation, double T0)
{
    auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 1);
    model->addMaterial(solidIn("block", Marker(Where::Volume, true), 1.0));
    model->getInitialCondition().setConstant(T0);
    simulation.getModelManager()->addModel(model);
    return model;
}

} // namespace

// A failure on one process reaches the others before the solve they would wait in.
TEST_F(ThermalConditionsTest, AFailingTemperatureStopsEveryProcess)
{
    simulation = Simulation::New("thermal-conditions-test", writeCube(3));
    auto model = insulatedCube(*simulation, 300.0);
    model->addCondition(std::make_shared<TemperatureCondition>("walls", Marker(Where::Boundary, true),
                                                               std::make_shared<FailsOnFirstProcess>()));
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    // Stays empty if the run does not throw, which matches neither expected text, so a run that
    // finishes normally fails the check too.
    std::string message;
    testing::internal::CaptureStdout();
    try
    {
        simulation->run();
    }
    catch (std::exception const& e)
    {
        message = e.what();
    }
    testing::internal::GetCapturedStdout();
    // Process 0 keeps its original error, while the others name the condition and say that the
    // cause lies elsewhere. A process that missed the failure would wait in the collective solve
    // and the test would hang.
    EXPECT_EQ(message, worldRank() == 0 ? "temperature failed on process 0"
                                        : "TemperatureCondition 'walls': the temperature could not be evaluated on "
                                          "another process.");
}

// Heat that other models provide is summed into the right-hand side, one form per provider.
TEST_F(ThermalConditionsTest, CoupledSourcesHeatTheBody)
{
    simulation = Simulation::New("thermal-conditions-test", writeCube(2));
    auto model = insulatedCube(*simulation, 300.0);
    // The providers are added after the thermal model that consumes them, and must still be found
    // when the run starts.
    simulation->getModelManager()->addModel(std::make_shared<LossModel>("electromagnetic.TimeHarmonicMagneticModel", 30.0));
    simulation->getModelManager()->addModel(std::make_shared<LossModel>("electromagnetic.CoreLossModel", 70.0));
    simulation->setRunner(std::make_shared<UnsteadyRunner>(0.5, 0.5, 2));
    testing::internal::CaptureStdout();
    simulation->run();
    testing::internal::GetCapturedStdout();
    // The material's storage and conduction loads are in the same list, so the forms are picked by
    // the end of their name. Two matches show that 30 and 70 W/m³ stay separate forms, whose sum
    // of 100 over 0.5 s heats the body by 50 K.
    int named = 0;
    for (auto const& form : model->getWeakFormManager().field(0).getLinearForms())
        if (form->getName().ends_with("::SolidTemperatureModel::VolumetricHeatSource(Scalar)")) ++named;
    EXPECT_EQ(named, 2);
    // ρ = c_p = 1: one step of 0.5 s at 100 W/m³.
    mfem::Vector values;
    model->getTemperature().getGridFunction().GetTrueDofs(values);
    for (int i = 0; i < values.Size(); ++i) EXPECT_NEAR(values(i), 350.0, 1e-10);
}

// A frozen solver leaves the temperature as it is and reports no residual.
TEST_F(ThermalConditionsTest, FrozenSolverChangesNothing)
{
    simulation = Simulation::New("thermal-conditions-test", writeCube(2));
    auto model = insulatedCube(*simulation, 280.0);
    // One face held at the start temperature anchors the steady model; the source would
    // heat the rest of the cube.
    model->addCondition(std::make_shared<TemperatureCondition>("held", Marker(Where::Boundary, {1}), fixed(280.0)));
    model->addCondition(std::make_shared<VolumetricHeatSourceCondition>("heat", Marker(Where::Volume, true),
                                                                        fixed(1000.0)));
    model->getSolver()->setFrozen(true);
    simulation->setRunner(std::make_shared<SteadyRunner>(2));
    testing::internal::CaptureStdout();
    simulation->run();
    testing::internal::GetCapturedStdout();
    // Called once more directly, because the run does not hand back what its solves returned.
    EXPECT_FALSE(model->solve().has_value());
    mfem::Vector values;
    model->getTemperature().getGridFunction().GetTrueDofs(values);
    // Compared without a tolerance: the values must be the very ones set at the start, not the
    // result of a solve that happened to come close.
    for (int i = 0; i < values.Size(); ++i) EXPECT_EQ(values(i), 280.0);
}

// Refined in place, both temperatures are carried over; reloaded, both start again from
// the initial condition, and the storage forms registered anew read the new fields.
TEST_F(ThermalConditionsTest, MeshChangesCarryOrRestartBothTemperatures)
{
    simulation = Simulation::New("thermal-conditions-test", writeCube(2));
    auto model = insulatedCube(*simulation, 300.0);
    model->addCondition(
        std::make_shared<VolumetricHeatSourceCondition>("heat", Marker(Where::Volume, true), fixed(10.0)));
    // One step of 1 s with up to two iterations: 10 W/m³ raises the temperature from 300 to 310 K
    // while the previous temperature stays at 300 K. The two fields then differ, so a mix-up in
    // the transfer would show.
    auto runner = std::make_shared<UnsteadyRunner>(1.0, 1.0, 2);
    simulation->setRunner(runner);
    testing::internal::CaptureStdout();
    simulation->run();
    testing::internal::GetCapturedStdout();
    // Returns the largest deviation from the expected value over all processes. The reduction is
    // collective, so each process has to call it the same number of times.
    auto uniform = [](GfVariable const& field, double expected) {
        mfem::Vector values;
        field.getGridFunction().GetTrueDofs(values);
        double worst = 0.0;
        for (int i = 0; i < values.Size(); ++i) worst = std::max(worst, std::abs(values(i) - expected));
        Parallel::GlobalMax(worst);
        return worst;
    };
    EXPECT_LT(uniform(model->getTemperature(), 310.0), 1e-10);

    // Refines the mesh beneath the model, which learns of it only through the event sent next.
    // Until then its space and fields still describe the old elements, so they must not be read in
    // between.
    simulation->getMesh()->getParMesh()->UniformRefinement();
    MeshChangeContext context(simulation->getMesh().get());
    model->meshChange(MeshChangeEvent::Refinement, context);
    EXPECT_LT(uniform(model->getTemperature(), 310.0), 1e-10);
    EXPECT_LT(uniform(model->getTemperatureOld(), 300.0), 1e-10);

    // No other mesh is loaded: the event alone must make the model drop both fields and return to
    // the initial 300 K.
    model->meshChange(MeshChangeEvent::Reload, context);
    EXPECT_LT(uniform(model->getTemperature(), 300.0), 1e-12);
    EXPECT_LT(uniform(model->getTemperatureOld(), 300.0), 1e-12);
    // Takes the place of the runner, which is bypassed here. The expected 310 = 300 + 10 · 1 shows
    // that the second argument is the step length; a length of 2 would give 320 K.
    model->updateTimeStep(2.0, 1.0);
    model->solve();
    // One update, its linear solve converged to a relative 1e-10.
    EXPECT_LT(uniform(model->getTemperature(), 310.0), 1e-8);
}
