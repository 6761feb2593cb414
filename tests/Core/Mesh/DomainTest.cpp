/*
 * Exercises the life cycle of a domain's mesh: first load, reload, partial replacement after
 * remeshing, refusal, and saving and restoring. Meshes are built in memory, written to temporary
 * files and loaded by path, while partial replacements hand over a serial mesh directly. An
 * observer registered on the domain carries a space and two fields along, so a test can tell from
 * its recorded events and field values whether a change reached the models. Refused requests are
 * checked from the other side: the time stamp stays equal and the observer hears nothing. Expected
 * sizes are mostly global counts worked out by hand, so they do not depend on the number of
 * processes.
 */
#include "Core/Mesh/Domain.hpp"

#include "Core/Mesh/DomainTestFields.hpp"
#include "Core/Mesh/DomainTestMeshes.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Mesh/MeshTestUtils.hpp"

#include <gtest/gtest.h>

namespace vornel {
namespace {

// A model as far as mesh changes go: one space, a field with the default policy and one
// that asks to be carried over a partial replacement.
class FollowingModel : public MeshChangeObserver
{
  public:
    // Both fields are built on the address of `space`, so `space` has to stay declared before
    // them: members are initialised in declaration order and destroyed in reverse.
    explicit FollowingModel(Mesh const& mesh)
        : space(mesh.getParMesh(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0), plain(&space), transferred(&space)
    {
        // The linear function is 1 at the origin and grows with each coordinate, so it is at least
        // 1 where no coordinate is negative. A later maximum of zero therefore means that the
        // values were reset, not left over.
        plain.project(test::linear);
        transferred.project(test::linear);
        // The policy is set for this one event only, so a reload treats this field like `plain`.
        transferred.policy.set(MeshChangeEvent::PartialReplace, MeshChangeAction::SubdomainTransfer);
    }

    void onMeshChange(MeshChangeEvent event, MeshChangeContext const& context) override
    {
        // The event is recorded before it is applied, so an empty list proves that the observer
        // was not called at all.
        events.push_back(event);
        meshes.push_back(context.mesh);
        // Only the fields are listed here, yet the tests expect `space` to have the new mesh's
        // size afterwards as well.
        applyMeshChange(event, context, {&plain, &transferred});
    }

    FeSpaceHOne space;
    test::TestField plain;
    test::TestField transferred;
    std::vector<MeshChangeEvent> events;
    std::vector<Mesh*> meshes;
};

// This type and the next differ only in name, which is what the store's "not found" message
// quotes. The returned view points into the object's own `name`, so it must not outlive the
// object.
struct VarSecondRun : MeshField
{
    std::string name = "VarSecondRun";
    std::string_view getName() const override { return name; }
};

struct VarFirstRun : MeshField
{
    std::string name = "VarFirstRun";
    std::string_view getName() const override { return name; }
};

auto const conforming = Mesh::NonConformingOption::defaultOption();

// Loads with no interface declarations and with ordering NONE, the value that the saved record is
// later compared with.
void load(Domain& domain, std::string const& path)
{
    domain.loadMesh(path, {}, {}, conforming, MeshOrdering::NONE, Partitioning::Balanced);
}

TEST(Domain, NewDomainHasNoMesh)
{
    Domain domain;
    EXPECT_FALSE(domain.hasMesh());
    EXPECT_EQ(domain.getMesh(), nullptr);
    test::OutputCapture capture;
    Domain::printInfo(domain);
    EXPECT_EQ(capture.text(), "Mesh Path: \n");
}

TEST(Domain, ReloadKeepsTheMeshAndMovesTheModels)
{
    auto small = test::makeCube(2);
    auto large = test::makeCube(3);
    test::TempMeshFile first(small, "domain_first"), second(large, "domain_second");

    Domain domain;
    load(domain, first.path());
    ASSERT_TRUE(domain.hasMesh());
    Mesh* mesh = domain.getMesh().get();
    mfem::ParMesh* pmesh = mesh->getParMesh();
    FollowingModel model(*mesh);
    domain.setMeshChangeObserver(&model);
    auto turns = MeshFieldManager::create<VarFirstRun>(*mesh, 3.0);
    // Two cells per side give 3 x 3 x 3 = 27 vertices, one dof each at order 1. After the reload,
    // three cells per side give 4 x 4 x 4 = 64.
    ASSERT_EQ(model.space.GlobalTrueVSize(), 27);

    load(domain, second.path());

    EXPECT_EQ(domain.getMesh().get(), mesh);
    // Both the wrapper and the ParMesh inside it keep their addresses, so pointers taken before
    // the reload still refer to the current mesh.
    EXPECT_EQ(mesh->getParMesh(), pmesh);
    EXPECT_EQ(domain.getMeshPath(), second.path());
    EXPECT_EQ(model.events, std::vector<MeshChangeEvent>{MeshChangeEvent::Reload});
    EXPECT_EQ(model.meshes, std::vector<Mesh*>{mesh});
    EXPECT_EQ(model.space.GlobalTrueVSize(), 64);
    for (auto* field : {&model.plain, &model.transferred})
    {
        EXPECT_EQ(field->gf->Size(), model.space.GetVSize());
        // The field with the transfer policy is zero too, because that policy covers partial
        // replacement and not a reload.
        EXPECT_EQ(test::maxAbs(*field->gf), 0.0);
    }

    // The mesh-field store sees the reload by itself on the next create.
    auto again = MeshFieldManager::create<VarFirstRun>(*mesh, 1.0);
    EXPECT_EQ(again.gf->Size(), pmesh->GetNE());
    // The store hands out the same grid function again, resized to one value per local element, so
    // a handle from before the reload sees the new field.
    EXPECT_EQ(turns.gf, again.gf);
}

TEST(Domain, RefusedReloadKeepsEverything)
{
    auto good = test::makeCube(2);
    auto inverted = test::invertHexahedra(good, {0});
    test::TempMeshFile first(good, "domain_good"), bad(inverted, "domain_inverted");

    Domain domain;
    load(domain, first.path());
    FollowingModel model(*domain.getMesh());
    domain.setMeshChangeObserver(&model);
    auto const stamp = domain.getMesh()->getTimeStamp();

    // The message has to name both files, the refused one and the one still in use.
    EXPECT_THROW_MSG(load(domain, bad.path()), std::runtime_error,
                     std::format("Domain: the mesh '{}' was refused (wrongly oriented elements); the mesh '{}' is "
                                 "kept.",
                                 bad.path(), first.path()));
    EXPECT_EQ(domain.getMeshPath(), first.path());
    EXPECT_EQ(domain.getMesh()->getTimeStamp(), stamp);
    EXPECT_EQ(domain.getMesh()->GetTotalNumberCells(), 8);
    // The refusal comes before the observer is told, so the model's space and fields stay matched
    // to the kept mesh.
    EXPECT_TRUE(model.events.empty());
}

// Starts each test from a loaded 4 x 2 x 2 box with an observer attached. Volume 1 (8 cells)
// survives and volume 2 (8 cells) is replaced.
class DomainPartialRemesh : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        file = std::make_unique<test::TempMeshFile>(setup.oldSerial, "domain_partial");
        load(domain, file->path());
        model = std::make_unique<FollowingModel>(*domain.getMesh());
        domain.setMeshChangeObserver(model.get());
    }

    test::PartialReplacement setup;
    std::unique_ptr<test::TempMeshFile> file;
    Domain domain;
    std::unique_ptr<FollowingModel> model;
    Marker const replaced{Where::Volume, {2}};
};

TEST_F(DomainPartialRemesh, SurvivorsKeepTheirValues)
{
    // The domain chose its own partition on loading, so the map stored in `setup`, which assumes
    // contiguous blocks, need not fit. The numbering is derived from the actual distribution
    // instead, and before the swap, while the old elements can still be read.
    auto numbering = test::numberSuccessor(*domain.getMesh()->getParMesh(), setup.newSerial, 1);
    Mesh* mesh = domain.getMesh().get();
    domain.loadMeshAfterPartialRemesh(std::make_unique<mfem::Mesh>(setup.newSerial), replaced, numbering.elementMap,
                                      numbering.parts, {}, {}, conforming);

    EXPECT_EQ(domain.getMesh().get(), mesh);
    // The path still names the file first loaded, although the mesh no longer matches its content.
    EXPECT_EQ(domain.getMeshPath(), file->path());
    EXPECT_EQ(model->events, std::vector<MeshChangeEvent>{MeshChangeEvent::PartialReplace});
    // The size must be right before values are read, since the check below indexes the field with
    // the new mesh's dofs.
    ASSERT_EQ(model->transferred.gf->Size(), model->space.GetVSize());
    // The moved vertex tells interpolation from copying: at (3.2, 1.1, 0.9) the linear field is 1
    // + 3.2 + 2.2 + 2.7 = 9.1, whereas the old vertex at (3, 1, 1) held 9.
    test::expectVertexValues(*model->transferred.gf, test::PartialReplacement::expectedAfterTransfer);
    // A field whose model did not ask for the transfer starts again.
    ASSERT_EQ(model->plain.gf->Size(), model->space.GetVSize());
    EXPECT_EQ(test::maxAbs(*model->plain.gf), 0.0);
}

TEST_F(DomainPartialRemesh, BadRequestsChangeNothing)
{
    auto const stamp = domain.getMesh()->getTimeStamp();
    EXPECT_THROW_MSG(domain.loadMeshAfterPartialRemesh(std::make_unique<mfem::Mesh>(setup.newSerial),
                                                       Marker(Where::Boundary, {1}), {}, {}, {}, {}, conforming),
                     std::runtime_error, "Partial Replace: Only volume markers are supported.");

    auto inverted = std::make_unique<mfem::Mesh>(test::invertHexahedra(setup.newSerial, {3}));
    EXPECT_THROW_MSG(domain.loadMeshAfterPartialRemesh(std::move(inverted), replaced, {}, {}, {}, {}, conforming),
                     std::runtime_error,
                     "Domain: the partially remeshed mesh was refused (wrongly oriented elements); the previous mesh "
                     "is kept.");
    // One comparison covers both refusals above, as either of them could have changed the stamp.
    EXPECT_EQ(domain.getMesh()->getTimeStamp(), stamp);
    EXPECT_TRUE(model->events.empty());

    Domain empty;
    EXPECT_THROW_MSG(empty.loadMeshAfterPartialRemesh(std::make_unique<mfem::Mesh>(setup.newSerial), replaced, {}, {},
                                                      {}, {}, conforming),
                     std::runtime_error, "loadMeshAfterPartialRemesh: mesh_ is null, cannot partial remesh.");
}

// The remeshed mesh is made on one process and handed to the others; one that did not get it
// stops every process before the swap, whose collective steps the others would wait in.
TEST_F(DomainPartialRemesh, AProcessWithoutTheRemeshedMeshStopsEveryProcess)
{
    auto const stamp = domain.getMesh()->getTimeStamp();
    // This gathers element data from all processes, so the one that will hold no mesh must call it
    // too.
    auto numbering = test::numberSuccessor(*domain.getMesh()->getParMesh(), setup.newSerial, 1);
    std::unique_ptr<mfem::Mesh> given;
    // The last process goes without. In a run with a single process that is the only one, so the
    // error is still expected.
    if (test::worldRank() != test::worldSize() - 1) given = std::make_unique<mfem::Mesh>(setup.newSerial);
    EXPECT_THROW_MSG(domain.loadMeshAfterPartialRemesh(std::move(given), replaced, numbering.elementMap,
                                                       numbering.parts, {}, {}, conforming),
                     std::runtime_error, "loadMeshAfterPartialRemesh: a process was given no remeshed mesh.");
    EXPECT_EQ(domain.getMesh()->getTimeStamp(), stamp);
    EXPECT_TRUE(model->events.empty());
}

// The interface declarations of the last load stay in force for a partial remesh that
// names none: here the box stays periodic in x (4 vertex layers in x instead of 5).
TEST(DomainPartialRemeshInterfaces, EmptyListsReuseTheLoadedOnes)
{
    test::PartialReplacement setup;
    test::TempMeshFile file(setup.oldSerial, "domain_periodic");
    // The box has 5 x 3 x 3 = 45 vertices. Merging the two end faces in x removes one layer of 9
    // and leaves 36.
    SharedList<MergedInterfaceCondition> merged{std::make_shared<MergedInterfaceCondition>(
        "periodic-x", Marker(Where::Boundary, {5}), Marker(Where::Boundary, {3}))};
    Domain domain;
    domain.loadMesh(file.path(), {}, merged, conforming, MeshOrdering::NONE, Partitioning::Balanced);
    // Builds a new space at each call, so the count reflects the domain's mesh at that moment,
    // before or after the remesh.
    auto trueDofs = [&] {
        FeSpaceHOne space(domain.getMesh()->getParMesh(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
        return space.GlobalTrueVSize();
    };
    ASSERT_EQ(trueDofs(), 4 * 3 * 3);
    {
        // A saved and restored domain is periodic again.
        Properties record;
        domain.save(record);
        Domain restored(record);
        ASSERT_EQ(restored.getMergedInterfaceConditions().size(), 1u);
        EXPECT_EQ(restored.getMergedInterfaceConditions()[0]->getName(), "periodic-x");
        FeSpaceHOne space(restored.getMesh()->getParMesh(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
        EXPECT_EQ(space.GlobalTrueVSize(), 4 * 3 * 3);
    }

    auto numbering = test::numberSuccessor(*domain.getMesh()->getParMesh(), setup.newSerial, 1);
    // The successor copies the boundary attributes of the old box, so the markers 5 and 3 still
    // name the same two faces.
    domain.loadMeshAfterPartialRemesh(std::make_unique<mfem::Mesh>(setup.newSerial), Marker(Where::Volume, {2}),
                                      numbering.elementMap, numbering.parts, {}, {}, conforming);
    EXPECT_EQ(trueDofs(), 4 * 3 * 3);
    EXPECT_EQ(domain.getMergedInterfaceConditions(), merged);

}

TEST(Domain, SavedRecordRestoresTheMesh)
{
    auto cube = test::makeCube(2);
    test::TempMeshFile file(cube, "domain_saved");
    Domain domain;
    load(domain, file.path());

    Properties record;
    domain.save(record);
    // The whole record is compared, so the unused interface lists must add no keys. It holds the
    // path and not the mesh, so restoring needs the file to exist still.
    EXPECT_EQ(record.getJson(), (nlohmann::json{{"ClassName", "Domain"}, {"MeshOrdering", "NONE"}, {"MeshPath", file.path()}}));

    // The factory finds the class by its registered name, and the cast gives null if it built some
    // other type.
    auto restored = std::dynamic_pointer_cast<Domain>(Serialization::getInstance().create("Domain", record));
    ASSERT_NE(restored, nullptr);
    ASSERT_TRUE(restored->hasMesh());
    EXPECT_EQ(restored->getMeshPath(), file.path());
    EXPECT_EQ(restored->getMeshOrdering(), MeshOrdering::NONE);
    EXPECT_EQ(restored->getMesh()->GetTotalNumberCells(), 8);
    EXPECT_TRUE(restored->getMatchingInterfaceConditions().empty());
    Properties again;
    restored->save(again);
    EXPECT_EQ(again.getJson(), record.getJson());

    Properties withoutMesh;
    Domain().save(withoutMesh);
    // HILBERT is the ordering of a domain that was never loaded; the NONE above came from `load`.
    EXPECT_EQ(withoutMesh.getJson().at("MeshOrdering"), "HILBERT");
    EXPECT_FALSE(Domain(withoutMesh).hasMesh());

    Properties badOrdering(nlohmann::json{{"ClassName", "Domain"}, {"MeshOrdering", "SPIRAL"}, {"MeshPath", ""}});
    EXPECT_THROW(Domain{badOrdering}, std::runtime_error);
    // The ordering is valid here, so the missing path is the only thing left to refuse.
    Properties noPath(nlohmann::json{{"ClassName", "Domain"}, {"MeshOrdering", "NONE"}});
    EXPECT_THROW_MSG(Domain{noPath}, std::runtime_error, "Unknown key \"MeshPath\" encountered during deserialization.");
}

// A second simulation in the same process: the mesh-field store must serve the new mesh,
// not the destroyed one, and must not hand out the fields of the first run.
TEST(Domain, MeshFieldStoreFollowsTheNextDomain)
{
    auto first = test::makeCube(3);
    auto second = test::makeCube(2);
    test::TempMeshFile firstFile(first, "domain_run1"), secondFile(second, "domain_run2");
    {
        // The inner scope destroys the first domain before the second loads. The new ParMesh may
        // then get the old one's address, so a pointer alone cannot tell the store that the mesh
        // changed.
        Domain run;
        load(run, firstFile.path());
        MeshFieldManager::create<VarFirstRun>(*run.getMesh(), 1.0);
    }
    Domain run;
    load(run, secondFile.path());
    auto& mesh = *run.getMesh();
    // A different type is created in this run, so finding VarFirstRun below could only mean a
    // leftover.
    auto field = MeshFieldManager::create<VarSecondRun>(mesh, 2.0);
    EXPECT_EQ(field.gf->Size(), mesh.getParMesh()->GetNE());
    auto* store = MeshFieldManager::getInstance(mesh.getParMesh());
    EXPECT_EQ(store->getScalarSpace()->GetMesh(), mesh.getParMesh());
    // One value per cell gives 8 scalar and 8 x 3 = 24 vector dofs; spaces left from the first run
    // would have 27 and 81.
    EXPECT_EQ(store->getScalarSpace()->GlobalTrueVSize(), 8);
    EXPECT_EQ(store->getVectorSpace()->GlobalTrueVSize(), 24);
    EXPECT_THROW_MSG(MeshFieldManager::get<VarFirstRun>(mesh.getParMesh()), std::runtime_error,
                     "MeshFieldManager: MeshField named \"VarFirstRun\" not found.");
}

} // namespace
} // namespace vornel
