/*
 * Covers markers, which select mesh attributes of one location either by a list of numbers or as
 * everywhere. Plain lists can be printed, combined and saved without a mesh, while names, patterns
 * and membership arrays need one, passed as an argument or found through the current mesh provider
 * or the live simulation. The provider is global state, so tests that set it clear it again. The
 * later tests change the mesh under existing markers to check that derived results follow it.
 */
#include "Core/Mesh/CurrentMesh.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "MeshTestUtils.hpp"

#include <regex>
#include <sstream>

using namespace vornel;
using vornel::test::TempMeshFile;

namespace {

// Copies into a standard vector so that expected values can be written as literals and order and
// repeats are both compared.
std::vector<int> listOf(mfem::Array<int> const& array)
{
    return std::vector<int>(array.begin(), array.end());
}

// The cube of the test utilities, loaded once for the whole suite.
class MarkerOnMesh : public testing::Test
{
  protected:
    // The suite owns this mesh through a raw pointer, freed in TearDownTestSuite. Its tests share
    // it and must leave it unchanged.
    static void SetUpTestSuite()
    {
        auto cube = vornel::test::makeCube(4);
        TempMeshFile file(cube, "marker");
        mesh_ = new Mesh(file.path(), {}, {});
    }
    static void TearDownTestSuite()
    {
        // The provider may still return mesh_, so it is dropped before the mesh is deleted.
        setCurrentMeshProvider({});
        delete mesh_;
        mesh_ = nullptr;
    }
    // A provider left behind by one test would let the next one resolve names it expects to fail.
    void TearDown() override { setCurrentMeshProvider({}); }

    static Mesh* mesh_;
};

Mesh* MarkerOnMesh::mesh_ = nullptr;

} // namespace

TEST(Marker, PrintedForms)
{
    struct Case
    {
        Marker marker;
        char const* text;
    };
    // The last case uses a location value without a printed suffix: the marker then ends at the @
    // sign, whereas converting the location alone gives Unknown.
    std::vector<Case> const cases{
        {Marker(), "[] @Undefined"},
        {Marker(Where::Volume, {1, 2}), "[1, 2] @Vol"},
        {Marker(Where::Boundary, true), "Everywhere@Bnd"},
        {Marker(Where::Volume, true), "Everywhere@Vol"},
        {Marker(Where::Interface, std::vector<int>{7}), "[7] @IFace"},
        {Marker(static_cast<Where>(3), {4}), "[4] @"},
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(to_string(c.marker), c.text);
        std::ostringstream os;
        os << c.marker;
        EXPECT_EQ(os.str(), c.text);
        EXPECT_EQ(std::format("<{}>", c.marker), std::format("<{}>", c.text));
    }
    // The width applies to the whole text: the 8 characters of the marker are padded with 4 spaces
    // to reach 12.
    EXPECT_EQ(std::format("{:>12}", Marker(Where::Volume, {1})), "    [1] @Vol");
    EXPECT_EQ(to_string(Where::None), "Undefined");
    EXPECT_EQ(to_string(static_cast<Where>(3)), "Unknown");
}

TEST(Marker, QueriesWithoutMesh)
{
    Marker empty;
    EXPECT_EQ(empty.getWhere(), Where::None);
    EXPECT_TRUE(empty.isEmpty());

    // An everywhere marker stores no numbers, so its size is 0 although it is not empty. It also
    // covers the full mesh by definition, which is why no mesh is needed to answer.
    Marker everywhere(Where::Boundary, true);
    EXPECT_FALSE(everywhere.isEmpty());
    EXPECT_EQ(everywhere.size(), 0);
    EXPECT_TRUE(everywhere.coversFullMesh());

    // The size counts stored entries, not distinct attributes: 4, 1, 4 gives 3.
    Marker repeated(Where::Volume, std::vector<int>{4, 1, 4});
    EXPECT_EQ(repeated.size(), 3);
    EXPECT_TRUE(repeated.contains(4));
    EXPECT_FALSE(repeated.contains(2));
}

TEST(Marker, SetOperators)
{
    // Union drops repeats, so {1, 2, 3} with {3, 4, 3} gives 1, 2, 3, 4. Intersection instead
    // filters the right operand and keeps its order and repeats, which gives 3, 3 here and 9, 1
    // further down.
    Marker a(Where::Volume, {1, 2, 3});
    Marker b(Where::Volume, {3, 4, 3});
    EXPECT_EQ(listOf((a | b).getAssociatedAttributes()), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(listOf((a + b).getAssociatedAttributes()), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(listOf((a & b).getAssociatedAttributes()), (std::vector<int>{3, 3}));

    // Everywhere absorbs the other operand in a union and is neutral in an intersection, where the
    // listed side comes back unchanged, repeats included.
    Marker all(Where::Volume, true);
    EXPECT_TRUE((all | b).isEverywhere());
    EXPECT_TRUE((a | all).isEverywhere());
    EXPECT_EQ(listOf((all & b).getAssociatedAttributes()), (std::vector<int>{3, 4, 3}));
    EXPECT_EQ(listOf((a & all).getAssociatedAttributes()), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE((all & all).isEverywhere());

    Marker c = a;
    c |= Marker(Where::Volume, {9});
    EXPECT_TRUE(c.contains(9));
    c &= Marker(Where::Volume, {9, 1});
    EXPECT_EQ(listOf(c.getAssociatedAttributes()), (std::vector<int>{9, 1}));

    Marker boundary(Where::Boundary, {1});
    char const* message =
        "Markers must be defined on the same Where. Marker A is defined on Volume and Marker B is defined on Boundary.";
    EXPECT_THROW_MSG(a | boundary, std::invalid_argument, message);
    EXPECT_THROW_MSG(a & boundary, std::invalid_argument, message);
    EXPECT_THROW_MSG(a |= boundary, std::invalid_argument, message);
    // The refused in-place union must not have altered its left operand.
    EXPECT_EQ(listOf(a.getAssociatedAttributes()), (std::vector<int>{1, 2, 3}));
}

TEST(Marker, SavedRecordRoundTrip)
{
    Marker original(Where::Boundary, std::vector<int>{5, 4, 4});
    Properties record;
    // Records spell the location out as Boundary, unlike the printed form, which shortens it to
    // Bnd.
    record.save("Marker", original);
    auto const& json = record.getJson()["Marker"];
    EXPECT_EQ(json["Attributes"], nlohmann::json({5, 4, 4}));
    EXPECT_EQ(json["Where"], "Boundary");
    EXPECT_EQ(json["Everywhere"], false);

    Marker loaded;
    record.load(loaded, "Marker");
    EXPECT_EQ(loaded.getWhere(), Where::Boundary);
    EXPECT_EQ(listOf(loaded.getAssociatedAttributes()), (std::vector<int>{5, 4, 4}));
    EXPECT_TRUE(loaded.contains(4));
    EXPECT_FALSE(loaded.isEverywhere());

    Properties everywhere;
    everywhere.save("M", Marker(Where::Volume, true));
    // The target starts with another location and a number of its own. Loading must replace both,
    // so the old 1 may not survive beside the everywhere flag.
    Marker restored(Where::Boundary, {1});
    everywhere.load(restored, "M");
    EXPECT_TRUE(restored.isEverywhere());
    EXPECT_EQ(restored.getWhere(), Where::Volume);
    EXPECT_EQ(restored.size(), 0);
}

TEST(Marker, MalformedRecordsFailAndKeepTheMarker)
{
    // Each load below fails for a different reason, and the target must keep its old location and
    // list every time. A load that assigned fields as it read them would leave a mixture behind.
    Marker target(Where::Volume, {1, 2});
    nlohmann::json json = {{"Attributes", {3}}, {"Where", "Vol"}, {"Everywhere", false}};
    EXPECT_THROW_MSG(target.load(Properties(json)), std::runtime_error,
                     "Properties::load: unknown Where value 'Vol' for key 'Where'.");
    EXPECT_EQ(listOf(target.getAssociatedAttributes()), (std::vector<int>{1, 2}));
    EXPECT_EQ(target.getWhere(), Where::Volume);

    // The location is now valid, so the following failures can only come from the attributes.
    json["Where"] = "Boundary";
    json["Attributes"] = 3;
    EXPECT_THROW_MSG(target.load(Properties(json)), std::runtime_error,
                     "The record key \"Attributes\" holds a JSON number; it must be a list (a JSON array).");
    json.erase("Attributes");
    EXPECT_THROW_MSG(target.load(Properties(json)), std::runtime_error,
                     "Unknown key \"Attributes\" encountered during deserialization.");
    EXPECT_EQ(target.getWhere(), Where::Volume);

    // Wrapped to 32 bits, 4294967297 would select attribute 1.
    json["Attributes"] = {2, 4294967297};
    EXPECT_THROW_MSG(target.load(Properties(json)), std::runtime_error,
                     "Properties::load: key 'Attributes' must be an integer between -2147483648 and 2147483647, not "
                     "4294967297.");
    // The first entry of the rejected list was valid, yet nothing of that list may reach the
    // target.
    EXPECT_EQ(listOf(target.getAssociatedAttributes()), (std::vector<int>{1, 2}));
}

TEST(Marker, NeedsTheSimulationForNamesAndEverywhere)
{
    // Without this, a provider still in place could supply a mesh and the calls below would not
    // fail.
    setCurrentMeshProvider({});
    char const* message = "Simulation instance not initialized. Call initInstance() first.";
    EXPECT_THROW_MSG(Marker(Where::Boundary, "inlet"), std::runtime_error, message);
    EXPECT_THROW_MSG(Marker::fromPattern(Where::Boundary, ".*"), std::runtime_error, message);
    EXPECT_THROW_MSG(Marker(Where::Volume, true).contains(1), std::runtime_error, message);
    // Even a plain list needs the mesh here: the membership array is sized by the mesh's
    // attributes, and coverage is judged against them.
    EXPECT_THROW_MSG(Marker(Where::Volume, {1}).getMarker(), std::runtime_error, message);
    EXPECT_THROW_MSG(Marker(Where::Volume, {1}).coversFullMesh(), std::runtime_error, message);
    EXPECT_THROW_MSG(Marker(Where::Volume, {1}).getDomain(), std::runtime_error, message);
}

TEST(Marker, ResolvesAgainstTheLiveSimulation)
{
    auto cube = vornel::test::makeCube(4);
    TempMeshFile file(cube, "simulation");
    test::OutputCapture capture;
    auto simulation = Simulation::New("marker-test", file.path());
    capture.text();

    Marker const inlet(Where::Boundary, "inlet");
    EXPECT_EQ(to_string(inlet), "[1 (inlet )] @Bnd");
    EXPECT_EQ(to_string(Marker::fromPattern(Where::Volume, "r.*")), "[2 (right )] @Vol");
    // The array has one slot for each boundary attribute from 1 to 6, and attribute n sits at
    // index n - 1.
    EXPECT_EQ(listOf(inlet.getMarker()), (std::vector<int>{1, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(inlet.coversFullMesh());
    EXPECT_TRUE(Marker(Where::Volume, {1, 2}).coversFullMesh());
    Marker const all(Where::Boundary, true);
    EXPECT_TRUE(all.contains(6));
    EXPECT_FALSE(all.contains(7));
    EXPECT_EQ(to_string(all), "Everywhere@Bnd");
    EXPECT_EQ(inlet.getDomain(), simulation->getDomain());
    EXPECT_EQ(inlet.getDomain()->getMesh(), simulation->getMesh());

    capture.restart();
    // Once the simulation is gone, names can no longer be resolved, and the message is the same as
    // if none had ever been created.
    simulation.reset();
    capture.text();
    EXPECT_THROW_MSG(Marker(Where::Boundary, "inlet"), std::runtime_error,
                     "Simulation instance not initialized. Call initInstance() first.");

    // A simulation without a mesh yet.
    capture.restart();
    auto empty = Simulation::New("marker-test-empty");
    capture.text();
    // A simulation that exists but has no mesh gives a different message from a missing
    // simulation. The domain can still be reached.
    EXPECT_THROW_MSG(Marker(Where::Volume, true).contains(1), std::runtime_error,
                     "No mesh is loaded: markers built from attribute-set names, patterns or everywhere need the "
                     "simulation's mesh.");
    EXPECT_EQ(Marker(Where::Volume, {1}).getDomain(), empty->getDomain());
    capture.restart();
    empty.reset();
    capture.text();
}

TEST_F(MarkerOnMesh, NamesResolveAgainstTheMesh)
{
    Marker left(Where::Volume, "left", *mesh_);
    EXPECT_EQ(to_string(left), "[1 (left )] @Vol");
    EXPECT_EQ(join_attribute_names(left, ", "), "left");

    // The numbers of the sets are joined in the order the names are given, without merging.
    // Attribute 2 belongs to more than one of them and so appears twice, making the size 4, while
    // the membership array simply marks 1, 2 and 4.
    Marker sides(Where::Boundary, std::vector<std::string>{"walls", "front", "inlet"}, *mesh_);
    EXPECT_EQ(listOf(sides.getAssociatedAttributes()), (std::vector<int>{2, 4, 2, 1}));
    EXPECT_EQ(sides.size(), 4);
    EXPECT_EQ(join_attribute_names(sides, "+"), "walls+front+inlet");
    EXPECT_EQ(listOf(sides.getMarker(*mesh_)), (std::vector<int>{1, 1, 0, 1, 0, 0}));

    // A names marker is saved by its numbers and comes back without its names.
    Properties record;
    record.save("Marker", sides);
    Marker loaded;
    record.load(loaded, "Marker");
    EXPECT_EQ(listOf(loaded.getAssociatedAttributes()), (std::vector<int>{2, 4, 2, 1}));
    EXPECT_EQ(join_attribute_names(loaded, ","), "");

    // Loading into a marker already in use replaces what was derived from its old list.
    Properties other;
    other.save("Marker", Marker(Where::Boundary, {6}));
    other.load(sides, "Marker");
    EXPECT_EQ(listOf(sides.getMarker(*mesh_)), (std::vector<int>{0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(to_string(sides), "[6] @Bnd");

    // Names are looked up case-sensitively among the sets of the marker's own kind.
    EXPECT_THROW_MSG(Marker(Where::Boundary, "Inlet", *mesh_), std::invalid_argument,
                     "Marker: Boundary attribute set 'Inlet' does not exist on the mesh.");
    EXPECT_THROW_MSG(Marker(Where::Volume, "inlet", *mesh_), std::invalid_argument,
                     "Marker: Volume attribute set 'inlet' does not exist on the mesh.");
    // The location is checked even when there is no name to look up.
    EXPECT_THROW_MSG(Marker(Where::Face, std::vector<std::string>{}, *mesh_), std::invalid_argument,
                     "Marker: location 'Face' is not supported (only Volume and Boundary are).");
}

TEST_F(MarkerOnMesh, PatternsMatchWholeNames)
{
    // The pattern must match a whole name, so "in" does not find inlet. Unlike an unknown name, a
    // pattern without a match is no error: it gives an empty marker that keeps its location.
    EXPECT_TRUE(Marker::fromPattern(Where::Boundary, "in", *mesh_).isEmpty());
    auto const inlet = Marker::fromPattern(Where::Boundary, "in.*", *mesh_);
    EXPECT_EQ(to_string(inlet), "[1 (inlet )] @Bnd");
    // The matched names come out in alphabetical order.
    auto const every = Marker::fromPattern(Where::Boundary, ".*", *mesh_);
    EXPECT_EQ(join_attribute_names(every, " "), "front inlet outlet walls xmax xmin");
    auto const none = Marker::fromPattern(Where::Volume, "nothing", *mesh_);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(none.getWhere(), Where::Volume);
    EXPECT_THROW_MSG(Marker::fromPattern(Where::Face, ".*", *mesh_), std::invalid_argument,
                     "Marker::fromPattern: location 'Face' is not supported (only Volume and Boundary are).");
    // A malformed pattern surfaces as the standard library's own exception.
    EXPECT_THROW(Marker::fromPattern(Where::Boundary, "(", *mesh_), std::regex_error);
}

TEST_F(MarkerOnMesh, CurrentMeshHookServesNameFreeCalls)
{
    setCurrentMeshProvider([] { return static_cast<Mesh const*>(mesh_); });
    EXPECT_EQ(to_string(Marker(Where::Boundary, "outlet")), "[6 (outlet )] @Bnd");
    EXPECT_EQ(to_string(Marker::fromPattern(Where::Volume, "l.*")), "[1 (left )] @Vol");

    // With a mesh at hand, everywhere turns into the mesh's actual attributes, 1 and 2, so 3 is
    // not contained.
    Marker everywhere(Where::Volume, true);
    EXPECT_TRUE(everywhere.contains(2));
    EXPECT_FALSE(everywhere.contains(3));
    EXPECT_EQ(listOf(everywhere.getAssociatedAttributes()), (std::vector<int>{1, 2}));
    EXPECT_EQ(listOf(everywhere.getMarker()), (std::vector<int>{1, 1}));
    EXPECT_EQ(listOf(Marker(Where::Boundary, true).getMarker()), (std::vector<int>(6, 1)));

    Marker empty(Where::Volume, std::vector<int>{});
    EXPECT_EQ(listOf(empty.getMarker()), (std::vector<int>{0, 0}));
    EXPECT_FALSE(empty.coversFullMesh());
    EXPECT_TRUE(Marker(Where::Volume, {2, 1}).coversFullMesh());
    // This list has as many entries as the mesh has volume attributes but lacks 1, so comparing
    // counts alone would wrongly report full coverage.
    EXPECT_FALSE(Marker(Where::Volume, {2, 2}).coversFullMesh());

    // The message names getAssociatedAttributes because contains resolves an everywhere marker
    // through it.
    EXPECT_THROW_MSG(Marker(Where::Edge, true).contains(1), std::invalid_argument,
                     "Marker::getAssociatedAttributes: location 'Edge' is not supported (only Volume and Boundary are).");
    EXPECT_THROW_MSG(Marker(Where::Point, {1}).getMarker(), std::invalid_argument,
                     "Marker::getMarker: location 'Point' is not supported (only Volume and Boundary are).");
}

TEST_F(MarkerOnMesh, MembershipIgnoresNumbersTheMeshDoesNotHave)
{
    // Only 2 lies within the mesh's range of 1 to 6 and sets index 1. Attributes start at 1, so 0
    // and -3 have no slot, and neither do 7 and 600. The marker itself still keeps all five
    // numbers.
    Marker marker(Where::Boundary, {0, -3, 2, 7, 600});
    EXPECT_EQ(listOf(marker.getMarker(*mesh_)), (std::vector<int>{0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(marker.size(), 5);
}

TEST_F(MarkerOnMesh, Complement)
{
    auto const& pmesh = *mesh_->getParMesh();
    // Of the boundary attributes 1 to 6, those not listed remain. The complement of everywhere is
    // therefore empty.
    auto const rest = Marker(Where::Boundary, {1, 3}).complement(pmesh);
    EXPECT_EQ(to_string(rest), "[2, 4, 5, 6] @Bnd");
    EXPECT_TRUE(Marker(Where::Volume, true).complement(pmesh).isEmpty());
    EXPECT_THROW_MSG(Marker(Where::Face, {1}).complement(pmesh), std::invalid_argument,
                     "Marker::complement supports only volume and boundary markers.");
}

TEST(Marker, MembershipFollowsTheMeshAfterItChanges)
{
    auto cube = vornel::test::makeCube(2);
    TempMeshFile file(cube, "rebuild");
    Mesh mesh(file.path(), {}, {});

    Marker third(Where::Volume, {3});
    // Attribute 3 does not exist yet, so both slots stay 0. This call also makes the marker derive
    // its array from the old mesh, which the check after the swap depends on.
    EXPECT_EQ(listOf(third.getMarker(mesh)), (std::vector<int>{0, 0}));

    // The replacement has three volume attributes; the cached array was built for two.
    auto replacement = vornel::test::makeCube(2);
    replacement.SetAttribute(0, 3);
    // Changing an element's attribute does not update the mesh's list of attributes, so the list
    // is rebuilt here.
    replacement.SetAttributes();
    auto old = mesh.swap(replacement, {}, {}, Mesh::NonConformingOption::defaultOption(), nullptr,
                         MeshOrdering::NONE);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(listOf(third.getMarker(mesh)), (std::vector<int>{0, 0, 1}));

    // A marker that covered the old mesh no longer covers the new one.
    setCurrentMeshProvider([&mesh] { return static_cast<Mesh const*>(&mesh); });
    Marker both(Where::Volume, {1, 2});
    auto restored = mesh.swap(cube, {}, {}, Mesh::NonConformingOption::defaultOption(), nullptr, MeshOrdering::NONE);
    ASSERT_NE(restored, nullptr);
    // Asking before the swap matters: an answer remembered from the two-attribute mesh would be
    // wrong for the one with three.
    EXPECT_TRUE(both.coversFullMesh());
    old = mesh.swap(replacement, {}, {}, Mesh::NonConformingOption::defaultOption(), nullptr, MeshOrdering::NONE);
    ASSERT_NE(old, nullptr);
    EXPECT_FALSE(both.coversFullMesh());
    // The provider refers to the local mesh, so it must be removed before that mesh goes out of
    // scope.
    setCurrentMeshProvider({});
}

// Volume attributes 1 and 3: an everywhere marker marks every number up to the largest, the
// absent 2 too; a marker of the numbers the mesh has leaves it out.
TEST(Marker, AnEverywhereMarkerMarksEveryNumberUpToTheLargest)
{
    auto gapped = vornel::test::makeCube(2);
    // Moving every 2 to 3 leaves a hole in the numbering, so the largest attribute is 3 although
    // only two are in use. Arrays are sized by the largest and thus have three slots.
    for (int e = 0; e < gapped.GetNE(); ++e)
        if (gapped.GetAttribute(e) == 2) gapped.SetAttribute(e, 3);
    gapped.SetAttributes();
    TempMeshFile file(gapped, "gapped");
    Mesh mesh(file.path(), {}, {});
    EXPECT_EQ(listOf(Marker(Where::Volume, true).getMarker(mesh)), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(listOf(Marker(Where::Volume, {1, 3}).getMarker(mesh)), (std::vector<int>{1, 0, 1}));
}
