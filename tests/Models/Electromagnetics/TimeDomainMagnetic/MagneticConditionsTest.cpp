// The boundary conditions of the time-domain magnetic model: what each one fixes in which
// formulation, the scalar potential of a uniform tangential field, and their records.
// (The tangential field and flux conditions of the vector-potential formulation are
// checked against the diffusion series in the slab test.)
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "MeshFileUtils.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <format>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;
using vornel::test::worldSize;

namespace {

// A 2 cm cube of air in 3 x 3 x 3 hexahedra whose magnetic model is initialised but carries no
// condition and no runner. A test builds its conditions itself and hands them the model's
// potential, so what changes in the potential comes from the one call under test.
struct Cube
{
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;

    explicit Cube(MagneticFormulation formulation)
    {
        // startingMessage writes its mesh under the same file name, so the two lambdas must go on
        // describing the same cube. The process count in the name keeps runs of different sizes
        // apart.
        auto const file = vornel::test::writeSharedMesh(std::format("tdmag-bc-cube-np{}.mesh", worldSize()), [] {
            return mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::HEXAHEDRON, 0.02, 0.02, 0.02);
        });
        simulation = Simulation::New("tdmag-conditions", file);
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true, formulation);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, true),
                                                                               nullptr, nullptr, nullptr, false));
        simulation->getModelManager()->addModel(model);
        // Initialised last, once the material and the manager are in place, and directly on the
        // domain: no time step is solved. The tests take the potentials, the spaces and the weak
        // form manager from the model after this.
        model->initialize(*simulation->getDomain());
    }
    // Members are destroyed in reverse order, so left alone the cube would drop its own hold on
    // the model first. Here the simulation is let go while the cube still holds the model.
    ~Cube() { simulation.reset(); }
};

// Sums the lengths of the processes' lists of held degrees of freedom. The lists hold true degrees
// of freedom, each owned by one process, so a vertex or edge shared between processes counts once
// and the sum does not depend on the partition. Collective: every process must call it, also one
// whose list is empty. No list and an empty list both count 0, so tests that need the difference
// look at the optional itself.
int globalCount(std::optional<mfem::Array<int>> const& dofs)
{
    int local = dofs ? dofs->Size() : 0;
    int sum = 0;
    MPI_Allreduce(&local, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    return sum;
}

// What starting a transient run of the air-filled cube under the conditions throws, "" if nothing.
std::string startingMessage(MagneticFormulation formulation,
                            std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>> const& conditions)
{
    auto const file = vornel::test::writeSharedMesh(std::format("tdmag-bc-cube-np{}.mesh", worldSize()), [] {
        return mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::HEXAHEDRON, 0.02, 0.02, 0.02);
    });
    auto simulation = Simulation::New("tdmag-starting", file);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true, formulation);
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, true), nullptr,
                                                                           nullptr, nullptr, false));
    // Added in the order given, which the case "listed the other way round" below relies on.
    for (auto const& condition : conditions) model->addCondition(condition);
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1.0, 1));
    std::string message;
    try
    {
        test::OutputCapture quiet;
        // Only the initialisation runs. A refusal has to come from here, before any step is
        // solved, or the message stays empty.
        simulation->getModelManager()->initialize();
    }
    catch (std::exception const& e)
    {
        // The text is copied because the exception is gone once the handler ends.
        message = e.what();
    }
    simulation.reset();
    return message;
}

} // namespace

// T-Omega: a uniform tangential H gives Omega = -H.x on the marker (0 at the origin, which
// lies on it), H = 0 gives what the normal condition gives, and the flux condition fixes
// nothing. The vector-potential formulation is the other way round.
TEST(TimeDomainMagneticConditions, WhatEachConditionFixes)
{
    Marker const faces(Where::Boundary, {1, 2, 5}); // z = 0, y = 0, x = 0
    {
        Cube cube(MagneticFormulation::TOmega);
        auto& omega = cube.model->getMagneticScalarPotential();
        auto& gf = omega.getGridFunction();
        // A value that the conditions under test do not produce, so that a vertex left alone can
        // be told from one that was set.
        gf = 7.0;
        auto tangential = TangentialMagneticFieldBoundaryCondition::Constant("H", faces, 100.0, -200.0, 300.0);
        // The call does two things: it writes the held values into the potential's grid function
        // and returns the degrees of freedom it holds, or no list when the condition fixes nothing
        // in this formulation.
        auto dofs = tangential->setConstraint(omega, *cube.model);
        // Each pair of faces shares an edge of 4 vertices and all three share the origin: 48 - 12
        // + 1 = 37, which is also the cube's 64 vertices less the 27 on none of the three faces.
        EXPECT_EQ(globalCount(dofs), 3 * 16 - 3 * 4 + 1); // three faces of 4 x 4 vertices
        auto& mesh = cube.model->getMesh();
        auto& space = cube.model->getOmegaFeSpace();
        // Goes over the boundary elements this process holds and checks each of their vertices, so
        // a vertex is looked at once for each element that touches it. Vertices inside the cube
        // are not visited.
        for (int be = 0; be < mesh.GetNBE(); ++be)
        {
            mfem::Array<int> vertices;
            mesh.GetBdrElementVertices(be, vertices);
            for (int v : vertices)
            {
                mfem::Array<int> vdofs;
                space.GetVertexDofs(v, vdofs);
                double const* x = mesh.GetVertex(v);
                // At the vertex (0.02, 0, 0.02), on the face y = 0, this is -(2 - 0 + 6) = -8; on
                // a face outside the marker the 7 must still stand.
                double const expected = faces.contains(mesh.GetBdrAttribute(be))
                                            ? -(100.0 * x[0] - 200.0 * x[1] + 300.0 * x[2])
                                            : 7.0;
                // An element outside the marker can have vertices on the rim of a marked face.
                // Those rightly hold -H.x and not 7, so they are left to the marked elements that
                // share them.
                if (!faces.contains(mesh.GetBdrAttribute(be)) && (x[0] == 0 || x[1] == 0 || x[2] == 0)) continue;
                EXPECT_NEAR(gf(vdofs[0]), expected, 1e-12) << x[0] << " " << x[1] << " " << x[2];
            }
        }
        // Set back to 7 before each of the two calls, so the comparison below covers the whole
        // potential: both conditions must write the same values and leave the same vertices alone.
        gf = 7.0;
        auto zero = TangentialMagneticFieldBoundaryCondition::Constant("zero", faces, 0.0, 0.0, 0.0);
        zero->setConstraint(omega, *cube.model);
        // A copy, since the grid function is overwritten next for the normal condition.
        mfem::Vector viaTangential(gf);
        gf = 7.0;
        NormalMagneticFieldBoundaryCondition normal("normal", faces);
        EXPECT_EQ(globalCount(normal.setConstraint(omega, *cube.model)), globalCount(dofs));
        viaTangential -= gf;
        // Exact equality is fair here, as both conditions write plain zeros and the rest is the
        // untouched 7.
        EXPECT_EQ(viaTangential.Normlinf(), 0.0);
        EXPECT_FALSE(TangentialMagneticFluxBoundaryCondition("flux", faces).setConstraint(omega, *cube.model));
    }
    {
        Cube cube(MagneticFormulation::A);
        auto& A = cube.model->getMagneticVectorPotential();
        // Not zero, so that the zeros found below must have been written by the flux condition.
        A.getGridFunction() = 1.0;
        EXPECT_FALSE(NormalMagneticFieldBoundaryCondition("normal", faces).setConstraint(A, *cube.model));
        EXPECT_FALSE(TangentialMagneticFieldBoundaryCondition::Constant("H", faces, 1, 2, 3)->setConstraint(A, *cube.model));
        auto dofs = TangentialMagneticFluxBoundaryCondition("flux", faces).setConstraint(A, *cube.model);
        // Stops the test here, because the list is dereferenced below.
        ASSERT_TRUE(dofs);
        // A face of 3 x 3 squares has 2 * 4 * 3 = 24 edges and each pair of faces shares a line of
        // 3: 72 - 9 = 63. Nothing is added back as at the vertices, since no edge lies on all
        // three faces.
        EXPECT_EQ(globalCount(dofs), 3 * 24 - 3 * 3); // the edges of three 3 x 3 faces
        mfem::Vector trueValues;
        // The returned indices number true degrees of freedom, which on several processes differ
        // from the grid function's local numbering, so the values are read in the true numbering
        // as well. A zero circulation of A along every edge of a face leaves no flux through it.
        A.getGridFunction().GetTrueDofs(trueValues);
        for (int d : *dofs) EXPECT_EQ(trueValues(d), 0.0);
    }
}

// Saves each kind of condition and restores it through the common base type, then looks at what
// must survive: name, marker attributes in their order, and the field's value.
TEST(TimeDomainMagneticConditions, RecordsRoundTrip)
{
    Marker const marker(Where::Boundary, {3, 5});
    auto tangential = TangentialMagneticFieldBoundaryCondition::Constant("drive", marker, 0.0, 0.0, 5.0);
    Properties record;
    tangential->save(record);
    auto const& json = record.getJson();
    // This record's class name is bare while the flux condition's below has a prefix. Both
    // spellings are part of the record format that the test holds fixed.
    EXPECT_EQ(json["ClassName"], "TangentialMagneticFieldBoundaryCondition");
    EXPECT_EQ(json["Name"], nlohmann::json({{"Name", "drive"}}));
    auto back = test::roundTrip<TimeDomainMagneticConditionTrait>(*tangential);
    // A cast to a reference throws if the record came back as another type, so it checks the
    // restored class too.
    auto const& restored = dynamic_cast<TangentialMagneticFieldBoundaryCondition const&>(*back);
    EXPECT_EQ(restored.getName(), "drive");
    EXPECT_EQ(restored.getMarker().getAssociatedAttributes()[1], 5);
    auto const& value = dynamic_cast<CffConstantVector const&>(*restored.getTangentialField());
    EXPECT_EQ(value.getValue()(2), 5.0);

    // Without a field it restores, and validation names what is missing.
    record.getJson()["CffVector"] = nullptr;
    TangentialMagneticFieldBoundaryCondition empty(record);
    Cube cube(MagneticFormulation::A);
    MeshTopology topology(*cube.simulation->getDomain()->getMesh()->getParMesh());
    auto const issues = empty.validate(ValidationContext(topology, *cube.simulation->getModelManager()));
    // Must hold before front() is read, which is undefined on an empty list.
    ASSERT_EQ(issues.getIssues().size(), 1u);
    EXPECT_EQ(issues.getIssues().front().message,
              "TangentialMagneticFieldBoundaryCondition 'drive': no tangential magnetic field is set.");
    // The same message comes from registering the weak forms, so a missing field is also reported
    // when validation has not been run first.
    EXPECT_THROW_MSG(empty.registerWeakForms(cube.model->getWeakFormManager(), *cube.model), std::runtime_error,
                     "TangentialMagneticFieldBoundaryCondition 'drive': no tangential magnetic field is set.");

    TangentialMagneticFluxBoundaryCondition flux("walls", marker);
    Properties fluxRecord;
    flux.save(fluxRecord);
    EXPECT_EQ(fluxRecord.getJson()["ClassName"], "electromagnetics.TangentialMagneticFluxBoundaryCondition");
    EXPECT_TRUE(fluxRecord.getJson().contains("ID"));
    EXPECT_EQ(test::roundTrip<TimeDomainMagneticConditionTrait>(flux)->getName(), "walls");
    EXPECT_TRUE(flux.isPropertiesPanelVisible());
    // The panel is shown although the condition has no property to edit: its list is empty, not
    // null.
    EXPECT_EQ(flux.getPropertiesPanel().getProperties().getJson(), nlohmann::json::array());
    NormalMagneticFieldBoundaryCondition normal("n", marker);
    EXPECT_EQ(dynamic_cast<NormalMagneticFieldBoundaryCondition const&>(
                  *test::roundTrip<TimeDomainMagneticConditionTrait>(normal))
                  .getMarker()
                  .getAssociatedAttributes()[0],
              3);
}

// Every condition of the model is on the control server, which answers for it by its
// identifier, whether or not its record names that identifier.
TEST(TimeDomainMagneticConditions, EveryConditionIsOnTheControlServer)
{
    // No simulation or model is made here: constructing a condition is enough for the registry to
    // find it.
    Marker const marker(Where::Boundary, {3, 5});
    NormalMagneticFieldBoundaryCondition normal("n", marker);
    auto tangential = TangentialMagneticFieldBoundaryCondition::Constant("drive", marker, 0.0, 0.0, 5.0);
    TangentialMagneticFluxBoundaryCondition flux("walls", marker);
    // The list's type is spelled out because the three pointers have different types. The
    // comparison casts to ClientServerObject, the type the registry returns, so both sides point
    // to the same base part of the object.
    for (TimeDomainMagneticConditionTrait* condition :
         std::initializer_list<TimeDomainMagneticConditionTrait*>{&normal, tangential.get(), &flux})
        EXPECT_EQ(ClientServerObjectRegistry::getObject(UniqueObjectIdentifier(condition->getUniqueId())),
                  static_cast<ClientServerObject*>(condition))
            << condition->getName();
}

// T-Omega imposes a tangential field as the potential -H.x of a uniform one: a field that
// varies over the faces is refused there, naming the condition, while one that only changes
// in time is taken, and the A formulation, whose load takes any field, takes both.
TEST(TimeDomainMagneticConditions, TOmegaTakesAUniformTangentialFieldOnly)
{
    std::string const refusal =
        "TangentialMagneticFieldBoundaryCondition 'applied': the field varies over the condition's faces, but the "
        "T-Omega formulation of model 'Time-Domain Magnetic' imposes it as the scalar potential -H.x of a uniform "
        "field, which would hold another field there. Give a field that is the same on all of its faces (it may "
        "change in time), or use Formulation.A.";
    struct Case
    {
        MagneticFormulation formulation;
        char const* field;
        bool refused;
    };
    // The third field runs from 1000 at x = 0 to 1020 at x = 0.02, so no single -H.x stands for
    // it. The second has one value over all faces at any given time. The fourth repeats the third
    // field and changes only the formulation.
    for (auto const& c : {Case{MagneticFormulation::TOmega, "[0, 0, 1000]", false},
                          Case{MagneticFormulation::TOmega, "[0, 0, 1000 + {Time}]", false},
                          Case{MagneticFormulation::TOmega, "[0, 0, 1000 * (1 + {Position}.X)]", true},
                          Case{MagneticFormulation::A, "[0, 0, 1000 * (1 + {Position}.X)]", false}})
    {
        SCOPED_TRACE(c.field);
        std::string const message =
            startingMessage(c.formulation, {std::make_shared<TangentialMagneticFieldBoundaryCondition>(
                                               "applied", Marker(Where::Boundary, true),
                                               std::make_shared<CffExpressionVector>(c.field))});
        // Searched for within the message, so text around the refusal does no harm; a case that is
        // taken must give no message at all.
        if (c.refused)
            EXPECT_NE(message.find(refusal), std::string::npos) << message;
        else
            EXPECT_EQ(message, "");
    }
}

// T-Omega holds Omega on the faces of both field conditions. Where they meet, a normal
// field's faces take the tangential field's -H.x along the edges they share, so that must be
// one value there, and two tangential fields must give their shared vertices one potential.
// Otherwise the run is refused naming both; the A formulation holds neither.
TEST(TimeDomainMagneticConditions, TOmegaRefusesConditionsHoldingTwoPotentialsWhereTheyMeet)
{
    // A null `refusal` means that the run must start. Otherwise it points into one of the strings
    // declared before the table, which have to outlive it.
    struct Case
    {
        char const* what;
        MagneticFormulation formulation;
        std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>> conditions;
        char const* refusal;
    };
    auto const normal = [](char const* name, std::vector<int> faces) {
        return std::make_shared<NormalMagneticFieldBoundaryCondition>(name, Marker(Where::Boundary, faces));
    };
    auto const tangential = [](char const* name, std::vector<int> faces, double hy, double hz) {
        return TangentialMagneticFieldBoundaryCondition::Constant(name, Marker(Where::Boundary, faces), 0.0, hy, hz);
    };
    // The cube's faces: 1 z = 0, 6 z = top, 3 and 5 the x faces, 2 and 4 the y faces.
    std::string const meet = "NormalMagneticFieldBoundaryCondition 'ends' and TangentialMagneticFieldBoundaryCondition "
                             "'sides' hold the scalar potential of the T-Omega formulation of model 'Time-Domain "
                             "Magnetic' at different values where their faces meet";
    // Only the start of the message, with the two conditions in the order they are added. The
    // message for a normal and a tangential field names the normal one first, whichever was added
    // first.
    std::string const twoFields = "TangentialMagneticFieldBoundaryCondition 'a' and "
                                  "TangentialMagneticFieldBoundaryCondition 'b' hold the scalar potential";
    // With H = (0, 0, 1000) the potential is 0 all round the bottom face and -20 all round the top
    // one, so each normal face can take one value. Adding 1000 along y makes it fall from 0 to -20
    // along the bottom edges that run in y, and no single value fits. Of the two tangential
    // fields, faces 3 and 6 share the edge at z = 0.02, where one gives -20 and the other -40;
    // faces 3 and 5 lie opposite each other and share no vertex.
    std::vector<Case> const cases{
        {"a field across the normal faces", MagneticFormulation::TOmega,
         {normal("ends", {1, 6}), tangential("sides", {2, 3, 4, 5}, 0.0, 1000.0)}, nullptr},
        {"a field along the normal faces' edges", MagneticFormulation::TOmega,
         {normal("ends", {1, 6}), tangential("sides", {2, 3, 4, 5}, 1000.0, 1000.0)}, meet.c_str()},
        {"listed the other way round", MagneticFormulation::TOmega,
         {tangential("sides", {3, 5}, 1000.0, 0.0), normal("ends", {1, 6})}, meet.c_str()},
        {"the same in the A formulation", MagneticFormulation::A,
         {normal("ends", {1, 6}), tangential("sides", {2, 3, 4, 5}, 1000.0, 1000.0)}, nullptr},
        {"one field in two conditions", MagneticFormulation::TOmega,
         {tangential("a", {3, 5}, 0.0, 1000.0), tangential("b", {1, 6}, 0.0, 1000.0)}, nullptr},
        {"two fields meeting", MagneticFormulation::TOmega,
         {tangential("a", {3}, 0.0, 1000.0), tangential("b", {6}, 0.0, 2000.0)}, twoFields.c_str()},
        {"two fields apart", MagneticFormulation::TOmega,
         {tangential("a", {3}, 0.0, 1000.0), tangential("b", {5}, 0.0, 2000.0)}, nullptr},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case builds and releases its own simulation, so a refused one leaves no conditions
        // behind for the next.
        std::string const message = startingMessage(c.formulation, c.conditions);
        if (c.refusal)
            EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
        else
            EXPECT_EQ(message, "");
    }
}
