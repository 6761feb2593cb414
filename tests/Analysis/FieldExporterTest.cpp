/*
 * Runs the field exporter of a simulation under MPI and compares what it writes with known
 * answers. The usual path is to select fields, give the runner a value, save a cycle and read the
 * cycle index back through readBack, then compare cell counts, cell types and point values with
 * closed formulas. Saving involves every process, while the file contents are checked on process
 * 0, so tests call save and readBack before the other processes leave. Barriers separate one
 * process's file changes from another's use of them. Other tests pin down failures: which message
 * is thrown, whether the cycle counts and which files exist afterwards.
 */
#include "ExportFixtures.hpp"

#include "Analysis/FieldOutputFiles.hpp"
#include "Analysis/FieldProjection.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Simulation/ReportTrait.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Types/Value.hpp"

#include <pugixml.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

using namespace vornel;
using namespace vornel::test;
namespace fs = std::filesystem;

namespace {

constexpr int vtkHexahedron = 12;
constexpr int vtkLagrangeHexahedron = 72;

// Compares one point's tuple with the expected components to an absolute tolerance of 1e-9. The
// size is asserted first because the loop indexes both sequences; a scalar is passed as a list of
// one value.
void expectNear(nlohmann::json const& actual, std::vector<double> const& expected, std::string const& what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(actual[i].get<double>(), expected[i], 1e-9) << what << " component " << i;
}

// Every point of every piece of the partition, with its coordinates and its tuple of the
// named array.
template <typename Check>
void forEachPoint(nlohmann::json const& partition, std::string const& array, Check&& check)
{
    for (auto const& piece : partition["pieces"])
    {
        // A process may own no cell of a body and still contribute a piece. Such a piece has
        // nothing to compare, so it is passed over before its arrays are looked up.
        if (piece["points"].get<int>() == 0) continue;
        ASSERT_TRUE(piece["arrays"].contains(array)) << array;
        auto const& values = piece["arrays"][array];
        auto const& coords = piece["coords"];
        // One tuple per point is required before values[k] is paired with coords[k].
        ASSERT_EQ(values.size(), coords.size());
        for (std::size_t k = 0; k < coords.size(); ++k)
        {
            mfem::Vector x(3);
            for (int i = 0; i < 3; ++i) x(i) = coords[k][i].get<double>();
            check(x, values[k]);
        }
    }
}

// Adds up the cells over the pieces of one body. Comparing the sum with the global cell count
// catches both a lost cell and one written by two processes: a body of 4 cells with one written
// twice would give 5.
int totalCells(nlohmann::json const& partition)
{
    int cells = 0;
    for (auto const& piece : partition["pieces"]) cells += piece["cells"].get<int>();
    return cells;
}

// A model that stays uninitialised until the model manager initialises it.
class PendingModel : public ModelTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("flow.PassiveScalarModel")

    PendingModel() {}
    std::string_view getName() const override { return "flow.PassiveScalarModel"; }
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    bool initialize(Domain const&) override { return true; }
    std::optional<double> solve() override { return std::nullopt; }
};

// A report whose restored copy fails to configure, to make a file load fail late.
class FailingReport : public ReportTrait, public SerializableObject, public ConfigureAfterRestoreTrait
{
  public:
    VORNEL_CLASS_KEY("test.FailingReport")

    FailingReport() {}
    // The flag is read here and not in load(), which is empty, so an object has it as soon as it
    // is built from properties.
    explicit FailingReport(Properties const& properties) : SerializableObject(properties)
    {
        properties.load(fail_, "Fail");
    }
    std::string_view getName() const override { return "failing"; }
    Value evaluate() const override { return Value(0.0); }
    void load(Properties const&) override {}
    void save(Properties& properties) const override
    {
        saveClassName(properties);
        // Writes true whatever fail_ holds. The object that is saved keeps fail_ false and
        // configures normally, while the copy built from the file reads true and throws.
        properties.save("Fail", true);
    }
    // Throwing at this point lets the load read its properties first and fail only once the
    // restored objects are configured.
    void configureAfterRestore() override
    {
        if (fail_) throw std::runtime_error("configure failed");
    }

  private:
    // Stays false for a default-constructed report; only the properties constructor can change it.
    bool fail_ = false;
};

// Fixture for tests that need their own mesh. SetUp is emptied so that nothing is started
// beforehand, and each test calls start with the mesh it wants. A test that starts several
// simulations calls TearDown between them.
class BodyNaming : public ExportFixture
{
  protected:
    void SetUp() override {}
    void exportNonconforming(bool rebalance);
};

} // namespace

// Lets a load construct the report from the class name that save() wrote; the failing load in the
// exporter replacement test depends on it.
VORNEL_REGISTER_CLASS(FailingReport)

TEST_F(BodyNaming, SingleAttributeSetsNameBodiesInAttributeOrder)
{
    // The slabs give the attribute of each slab along the bar. A slab has four cells, so slabs {7,
    // 5, 7} make body 5 with 4 cells and body 7 with 8, listed by attribute although 7 comes first
    // in the bar.
    struct Case
    {
        std::vector<std::pair<std::string, std::vector<int>>> sets;
        std::vector<int> slabs;
        std::vector<std::pair<int, std::string>> bodies;
        std::vector<int> elements;
    };
    // In the first case "iron" covers attributes 1 and 3, so it names neither of them and both
    // fall back to Body_1 and Body_3, while "coil" covers just attribute 2 and names it.
    std::vector<Case> const cases = {
        {{{"coil", {2}}, {"iron", {1, 3}}}, {1, 2, 3}, {{1, "Body_1"}, {2, "coil"}, {3, "Body_3"}}, {4, 4, 4}},
        // Of two single-attribute sets of one attribute, the name that sorts last wins.
        {{{"beta", {4}}, {"alpha", {4}}, {"both", {1, 4}}}, {1, 4, 4}, {{1, "Body_1"}, {4, "beta"}}, {4, 8}},
        {{}, {7, 5, 7}, {{5, "Body_5"}, {7, "Body_7"}}, {4, 8}},
    };
    for (auto const& c : cases)
    {
        start(makeBar(c.sets, c.slabs));
        auto const& bodies = exporter().getBodies();
        ASSERT_EQ(bodies.size(), c.bodies.size());
        for (std::size_t i = 0; i < bodies.size(); ++i)
        {
            EXPECT_EQ(bodies[i]->attribute, c.bodies[i].first);
            EXPECT_EQ(bodies[i]->name, c.bodies[i].second);
            // The element count is global, so the expected number holds however the cells are
            // spread over the processes.
            EXPECT_EQ(bodies[i]->subMesh->GetGlobalNE(), c.elements[i]);
        }
        // Ends this case's simulation before the next start. The framework calls TearDown once
        // more after the test body, so it has to accept a call with nothing left running.
        TearDown();
    }
}

TEST_F(ExportFixture, OneCycleWritesPiecesIndexSeriesAndCompletionLine)
{
    fs::path const dir = outputName();
    auto& output = exporter();
    output.setOutputDirectory(dir);
    // Eight names are added but "f" comes twice, and the second one changes nothing: seven names
    // remain selected.
    for (auto const* name : {"f", "attr", "seven", "disc", "pos", "tensor", "wave", "f"}) output.addFieldOutput(name);
    EXPECT_EQ(output.getFieldNames().size(), 7u);
    runner->value = 0.001;

    // The capture has to exist before save so that it receives the completion line. Only process
    // 0's output is compared.
    test::OutputCapture capture(worldRank() == 0);
    output.save();
    if (worldRank() == 0)
    {
        EXPECT_EQ(capture.text(),
                  "FieldExporter: saved cycle 0 (t = 0.001) to " + fs::absolute(dir / "Output.vtpc.series").string() +
                      "\n");
    }
    EXPECT_EQ(output.getCycle(), 1);
    EXPECT_EQ(output.getCycleValues(), std::vector<double>{0.001});

    // Called on every process, ahead of the early return for processes other than 0. The result is
    // tested for null further down, before anything is looked up in it.
    auto const result = readBack(dir / "Output_0.vtpc");
    if (worldRank() != 0) return;

    // The cycle index, node by node.
    pugi::xml_document index;
    ASSERT_TRUE(index.load_file((dir / "Output_0.vtpc").c_str(), pugi::parse_default | pugi::parse_declaration));
    auto declaration = index.first_child();
    EXPECT_EQ(declaration.type(), pugi::node_declaration);
    EXPECT_STREQ(declaration.attribute("version").value(), "1.0");
    auto root = declaration.next_sibling();
    EXPECT_STREQ(root.name(), "VTKFile");
    // Collected as an ordered list, so the comparison fails for a changed order of the root
    // attributes as well as for a changed value.
    std::vector<std::pair<std::string, std::string>> rootAttributes;
    for (auto attribute : root.attributes()) rootAttributes.emplace_back(attribute.name(), attribute.value());
    EXPECT_EQ(rootAttributes, (std::vector<std::pair<std::string, std::string>>{
                                  {"type", "vtkPartitionedDataSetCollection"},
                                  {"version", "1.0"},
                                  {"byte_order", "LittleEndian"},
                                  {"header_type", "UInt32"},
                                  {"compressor", "vtkZLibDataCompressor"}}));
    // Flattens the index into one text line per node, for example "Partitions index=0 name=Body_1"
    // followed by "  DataSet index=0 file=...". The attribute names are taken by position and the
    // second value by name, so swapped attributes also show up as a difference.
    std::vector<std::string> lines;
    for (auto partitions : root.child("vtkPartitionedDataSetCollection").children())
    {
        lines.push_back(std::format("{} {}={} {}={}", partitions.name(), partitions.first_attribute().name(),
                                    partitions.first_attribute().value(),
                                    partitions.first_attribute().next_attribute().name(),
                                    partitions.attribute("name").value()));
        for (auto dataSet : partitions.children())
            lines.push_back(std::format("  {} {}={} {}={}", dataSet.name(), dataSet.first_attribute().name(),
                                        dataSet.first_attribute().value(),
                                        dataSet.first_attribute().next_attribute().name(),
                                        dataSet.attribute("file").value()));
    }
    std::vector<std::string> expected;
    int const processes = worldSize();
    // The index counts bodies from 0 while the directory carries the mesh attribute, so body 0
    // lies in field_1.
    for (auto const& [i, attribute, name] : {std::tuple{0, 1, "Body_1"}, {1, 2, "coil"}, {2, 3, "Body_3"}})
    {
        expected.push_back(std::format("Partitions index={} name={}", i, name));
        // Each process has a DataSet entry and a file for each body, including a process that
        // holds none of the body's cells.
        for (int r = 0; r < processes; ++r)
        {
            auto const file = std::format("field_{}/Cycle000000/proc{:06}.vtu", attribute, r);
            expected.push_back(std::format("  DataSet index={} file={}", r, file));
            EXPECT_TRUE(fs::exists(dir / file)) << file;
        }
    }
    EXPECT_EQ(lines, expected);

    // Compared as exact text: indentation, key order and the end without a newline are part of the
    // expectation.
    EXPECT_EQ(test::readFile(dir / "Output.vtpc.series"), R"({
  "file-series-version": "1.0",
  "files": [
    {
      "name": "Output_0.vtpc",
      "time": 0.001
    }
  ]
})");

    // What ParaView's readers see: every element once, straight cells, and the values of
    // the functions at the points.
    ASSERT_FALSE(result.is_null());
    auto const& partitions = result["partitions"];
    ASSERT_EQ(partitions.size(), 3u);
    for (int b = 0; b < 3; ++b)
    {
        auto const& partition = partitions[b];
        double const attribute = b + 1;
        EXPECT_EQ(partition["name"], (std::vector<std::string>{"Body_1", "coil", "Body_3"}[b]));
        ASSERT_EQ(partition["pieces"].size(), static_cast<std::size_t>(processes));
        EXPECT_EQ(totalCells(partition), 4);
        for (auto const& piece : partition["pieces"])
        {
            // Cells do not share points, which lets a discontinuous field have its own value on
            // each side of a face. A body of 2 x 2 cells therefore has 4 * 8 = 32 points, where a
            // mesh with shared vertices would have 18.
            EXPECT_EQ(piece["points"].get<int>(), 8 * piece["cells"].get<int>());
            if (piece["cells"].get<int>() > 0)
            {
                EXPECT_EQ(piece["cellTypes"], std::vector<int>{vtkHexahedron});
            }
        }
        // The points of this export are cell corners. Interpolation at the corners reproduces even
        // the quadratic there, so one tolerance serves for all the fields.
        forEachPoint(partition, "f", [](mfem::Vector const& x, auto const& v) { expectNear(v, {quadratic(x)}, "f"); });
        forEachPoint(partition, "attr", [&](auto const&, auto const& v) { expectNear(v, {attribute}, "attr"); });
        forEachPoint(partition, "seven", [](auto const&, auto const& v) { expectNear(v, {7.0}, "seven"); });
        forEachPoint(partition, "disc", [](mfem::Vector const& x, auto const& v) { expectNear(v, {x(0)}, "disc"); });
        forEachPoint(partition, "pos",
                     [](mfem::Vector const& x, auto const& v) { expectNear(v, {x(0), x(1), x(2)}, "pos"); });
        forEachPoint(partition, "tensor", [](auto const&, auto const& v) {
            // Each expected number spells its row and column, so 23 in fourth place shows that yz
            // is written ahead of xz and xy. A different component order would change the list.
            expectNear(v, {11, 22, 33, 23, 13, 12}, "tensor xx yy zz yz xz xy");
        });
        // A complex vector function selected as "wave" reaches the files as two real arrays, named
        // with the suffixes -Real and -Imag.
        forEachPoint(partition, "wave-Real",
                     [](mfem::Vector const& x, auto const& v) { expectNear(v, {x(0), x(1), x(2)}, "wave-Real"); });
        forEachPoint(partition, "wave-Imag", [](auto const&, auto const& v) { expectNear(v, {1, 2, 3}, "wave-Imag"); });
    }
}

TEST_F(ExportFixture, HigherOrdersCurveTheSubMeshesAndOrderOneLeavesThemStraight)
{
    fs::path const dir = outputName();
    auto& output = exporter();
    output.setOutputDirectory(dir);
    output.addFieldOutput("f");

    struct Case
    {
        int order;
        int cellType;
        // An order p hexahedron has (p + 1)^3 points: 64 for order 3, 8 for order 1 and 1000 for
        // order 9.
        int pointsPerCell;
    };
    int cycle = 0;
    // No order of one is too high to export.
    for (auto const& c : {Case{3, vtkLagrangeHexahedron, 64}, Case{1, vtkHexahedron, 8},
                          Case{9, vtkLagrangeHexahedron, 1000}})
    {
        output.setOrder(c.order);
        output.save();
        for (auto const& body : output.getBodies())
        {
            // Order 1 keeps a nodal grid function too, of order 1, so the sub-mesh has nodes after
            // each of the three saves.
            ASSERT_NE(body->subMesh->GetNodes(), nullptr);
            EXPECT_EQ(body->subMesh->GetNodalFESpace()->FEColl()->GetOrder(), c.order);
        }
        // The counter advances as part of this call, before processes other than 0 skip the rest,
        // so that it stays the same everywhere. These processes continue instead of returning
        // because they must join the next save.
        auto const result = readBack(dir / std::format("Output_{}.vtpc", cycle++));
        if (worldRank() != 0) continue;
        ASSERT_FALSE(result.is_null());
        for (auto const& partition : result["partitions"])
        {
            EXPECT_EQ(totalCells(partition), 4);
            for (auto const& piece : partition["pieces"])
            {
                EXPECT_EQ(piece["points"].get<int>(), c.pointsPerCell * piece["cells"].get<int>());
                if (piece["cells"].get<int>() > 0)
                {
                    EXPECT_EQ(piece["cellTypes"], std::vector<int>{c.cellType});
                }
            }
            // The quadratic is exact in the higher-order spaces at every Lagrange point.
            forEachPoint(partition, "f",
                         [](mfem::Vector const& x, auto const& v) { expectNear(v, {quadratic(x)}, "f"); });
        }
    }
}

TEST_F(ExportFixture, EventsSaveOnlyWhileActiveAndEverySubscriptionCounts)
{
    fs::path const dir = outputName();
    auto& output = exporter();
    output.setOutputDirectory(dir);
    // The exporter subscribes with an Event object, but the firings below name only the kind; the
    // match is by kind and not by object.
    auto const step = std::make_shared<Event>(Event::Kind::TimeStep);
    output.setEvents({step});
    auto const& events = *simulation->getEventManager();

    runner->value = 1.0;
    events.fire(Event::Kind::TimeStep);
    EXPECT_EQ(output.getCycle(), 1);

    // Being inactive blocks only saves triggered by events. The firing adds neither a cycle nor a
    // value, while the direct save at 1.5 below still counts.
    output.setActive(false);
    events.fire(Event::Kind::TimeStep);
    EXPECT_EQ(output.getCycle(), 1);
    EXPECT_EQ(output.getCycleValues(), std::vector<double>{1.0});

    runner->value = 1.5;
    output.save();
    EXPECT_EQ(output.getCycle(), 2);

    // A second subscription of the same event: one firing, two cycles.
    output.setActive(true);
    // Adds to the existing subscription and does not replace it, so the next firing saves at 2.0
    // twice and takes the count from 2 to 4.
    output.setEvents({step});
    runner->value = 2.0;
    events.fire(Event::Kind::TimeStep);
    EXPECT_EQ(output.getCycle(), 4);
    EXPECT_EQ(output.getCycleValues(), (std::vector<double>{1.0, 1.5, 2.0, 2.0}));

    // The last of four cycles, as numbering starts at 0.
    auto const result = readBack(dir / "Output_3.vtpc");
    if (worldRank() != 0) return;
    auto const series = nlohmann::json::parse(test::readFile(dir / "Output.vtpc.series"));
    ASSERT_EQ(series["files"].size(), 4u);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(series["files"][i]["name"], std::format("Output_{}.vtpc", i));
        EXPECT_EQ(series["files"][i]["time"], output.getCycleValues()[i]);
    }
    // No fields selected: the pieces hold the sub-meshes alone.
    ASSERT_FALSE(result.is_null());
    ASSERT_EQ(result["partitions"].size(), 3u);
    for (auto const& partition : result["partitions"])
    {
        EXPECT_EQ(totalCells(partition), 4);
        for (auto const& piece : partition["pieces"]) EXPECT_TRUE(piece["arrays"].empty());
    }
}

// The series is written from every cycle value of the exporter, entry i naming the index of
// save i, whichever directory the earlier saves went to.
TEST_F(ExportFixture, TheSeriesListsEverySaveOfTheExporterInEachDirectoryItWritesTo)
{
    // One directory is relative and the other absolute, so both forms of path are exercised.
    fs::path const first = outputName() + "-first";
    fs::path const second = fs::absolute(outputName() + "-second");
    auto& output = exporter();
    // Save numbers run on across directories: saves 0 and 2 go to the first and save 1 to the
    // second.
    std::vector<std::tuple<fs::path, double>> const saves = {{first, 0.5}, {second, 1.5}, {first, 2.5}};
    for (auto const& [directory, time] : saves)
    {
        output.setOutputDirectory(directory);
        runner->value = time;
        output.save();
    }
    // Process 0 reads the series files only after the other processes have finished their saves
    // too.
    MPI_Barrier(MPI_COMM_WORLD);
    if (worldRank() != 0) return;
    // The second directory lists {0.5, 1.5} because its series was last written at save 1. It
    // names Output_0.vtpc even though that file went to the first directory, and the third save
    // does not touch it.
    std::vector<std::pair<fs::path, std::vector<double>>> const expected = {{first, {0.5, 1.5, 2.5}},
                                                                            {second, {0.5, 1.5}}};
    for (auto const& [directory, times] : expected)
    {
        auto const files = nlohmann::json::parse(test::readFile(directory / "Output.vtpc.series"))["files"];
        ASSERT_EQ(files.size(), times.size()) << directory;
        for (std::size_t i = 0; i < times.size(); ++i)
        {
            EXPECT_EQ(files[i]["name"], std::format("Output_{}.vtpc", i));
            EXPECT_EQ(files[i]["time"], times[i]);
        }
    }
    EXPECT_TRUE(fs::exists(second / "Output_1.vtpc"));
}

TEST_F(ExportFixture, UninitialisedModelsBlockTheSaveUntilInitialised)
{
    fs::path const dir = outputName();
    auto& output = exporter();
    output.setOutputDirectory(dir);
    // Added directly to the manager and left uninitialised, which is what the next save has to
    // notice.
    simulation->getModelManager()->addModel(std::make_shared<PendingModel>());

    EXPECT_THROW_MSG(output.save(), std::runtime_error, "FieldExporter: Initialize Simulation before saving fields.");
    EXPECT_EQ(output.getCycle(), 0);
    EXPECT_TRUE(output.getCycleValues().empty());
    // The refusal comes before any output is made: no directory appears, and no cycle or value is
    // recorded.
    EXPECT_FALSE(fs::exists(dir));

    simulation->getModelManager()->initialize();
    output.save();
    EXPECT_EQ(output.getCycle(), 1);
}

TEST_F(BodyNaming, OnlyThreeDimensionalMeshesAreExported)
{
    start(mfem::Mesh::MakeCartesian2D(2, 2, mfem::Element::QUADRILATERAL));
    // The exporter itself cannot be obtained for such a mesh; the error comes ahead of any save.
    EXPECT_THROW_MSG(exporter(), std::invalid_argument,
                     "FieldExporter: the mesh is 2-dimensional; field export needs a three-dimensional mesh.");
}

TEST_F(ExportFixture, UnexportableFunctionsFailTheSaveWithoutCountingIt)
{
    auto& functions = *simulation->getCoefficientManager();
    functions.registerCff(std::make_shared<PositionFunction>("cellvec", FieldSupport::PerCell));
    functions.registerCff(std::make_shared<PositionFunction>("flat", FieldSupport::Continuous, 2));
    functions.registerCff(std::make_shared<WaveFunction>("cellwave", FieldSupport::Uniform));
    functions.registerCff(std::make_shared<IndexMatrixFunction>("small", 2));

    // The unsuitable functions are accepted by registerCff and by addFieldOutput and are rejected
    // only when the save projects them. For "cellwave" the message names "cellwave-Real", since a
    // complex vector is handled as two real halves and the real one is reached first.
    std::vector<std::pair<std::string, std::string>> const cases = {
        {"cellvec", "Local function only supported for scalar values: cellvec"},
        {"cellwave", "ComplexVector field support not supported: cellwave-Real"},
        {"flat", "FieldExporter: vector function \"flat\" has 2 components; only three-component vectors can be "
                 "exported."},
        {"small", "FieldExporter: matrix function \"small\" is 2 x 2; only matrices of at least 3 x 3 can be "
                  "exported."},
    };
    {
        FieldExporter output(*simulation->getMesh(), functions);
        output.setOutputDirectory(outputName());
        // An order passed to save is checked before the output directory is created, so the path
        // still does not exist afterwards.
        EXPECT_THROW_MSG(output.save(0), std::invalid_argument, "FieldExporter: order is 0; it must be a whole number of at least 1.");
        EXPECT_FALSE(fs::exists(outputName()));
    }
    for (auto const& [name, message] : cases)
    {
        // A new exporter per case keeps one bad name from failing the next case, and makes a cycle
        // count of 0 a statement about this save alone.
        FieldExporter output(*simulation->getMesh(), functions);
        output.setOutputDirectory(outputName());
        // A field that can be exported comes first, to show that it does not let the save count
        // when a later one fails.
        output.addFieldOutput("f");
        output.addFieldOutput(name);
        EXPECT_THROW_MSG(output.save(), std::runtime_error, message);
        EXPECT_EQ(output.getCycle(), 0) << name;
        EXPECT_TRUE(output.getCycleValues().empty()) << name;
    }
    // A name nothing answers to fails the save in the function manager's words when the first
    // body is projected, after the output directory was made.
    if (worldRank() == 0) fs::remove_all(outputName() + "-unknown");
    MPI_Barrier(MPI_COMM_WORLD);
    FieldExporter output(*simulation->getMesh(), functions);
    output.setOutputDirectory(outputName() + "-unknown");
    output.addFieldOutput("f");
    output.addFieldOutput("nope");
    EXPECT_THROW_MSG(output.save(), std::runtime_error, "Cff: \"nope\" not found in CffManager.");
    EXPECT_EQ(output.getCycle(), 0);
    EXPECT_TRUE(fs::is_directory(outputName() + "-unknown"));
    EXPECT_FALSE(fs::exists(outputName() + "-unknown/Output.vtpc.series"));
}

// A directory in the way of either index file: the cycle still completes and counts; only the
// series file's failure is reported on standard error, the cycle index's is silent.
TEST_F(ExportFixture, IndexFilesThatCannotBeWrittenAreReportedAndTheCycleCompletes)
{
    // A directory that already bears the file's name makes opening that file for writing fail.
    // Each pass blocks one of the two index files and then looks at the other, which must be
    // complete.
    for (std::string const blocked : {"Output.vtpc.series", "Output_0.vtpc"})
    {
        // An absolute directory: the index still refers to the pieces relative to it.
        fs::path const dir = fs::absolute(outputName() + "-" + blocked);
        if (worldRank() == 0) fs::create_directories(dir / blocked);
        MPI_Barrier(MPI_COMM_WORLD);
        FieldExporter output(*simulation->getMesh(), *simulation->getCoefficientManager());
        output.setOutputDirectory(dir);

        {
            // The inner scope ends the capture before the later checks, so that their own messages
            // go to the usual error stream.
            test::OutputCapture errors(worldRank() == 0, STDERR_FILENO);
            output.save();
            if (worldRank() == 0)
            {
                EXPECT_EQ(errors.text(), blocked == "Output_0.vtpc"
                                             ? std::string()
                                             : "Failed to open file: " + (dir / blocked).string() + "\n");
            }
        }
        EXPECT_EQ(output.getCycle(), 1);
        EXPECT_EQ(output.getCycleValues().size(), 1u);
        if (worldRank() != 0) continue;
        pugi::xml_document index;
        if (blocked == "Output_0.vtpc")
        {
            // With the cycle index blocked, the series still gets its one entry.
            EXPECT_EQ(nlohmann::json::parse(test::readFile(dir / "Output.vtpc.series"))["files"].size(), 1u);
            continue;
        }
        ASSERT_TRUE(index.load_file((dir / "Output_0.vtpc").c_str()));
        EXPECT_STREQ(index.child("VTKFile")
                         .child("vtkPartitionedDataSetCollection")
                         .child("Partitions")
                         .child("DataSet")
                         .attribute("file")
                         .value(),
                     "field_1/Cycle000000/proc000000.vtu");
    }
}

// A directory in the way of one process's piece: the save fails on every process, the
// cycle does not count and no index names it; with the way clear the same cycle is written.
TEST_F(ExportFixture, APieceThatCannotBeWrittenFailsTheSaveOnEveryProcess)
{
    fs::path const dir = fs::absolute(outputName());
    // The last process fails. With a single process that is process 0, which then expects the
    // message about its own piece and not the one about another process.
    bool const failingHere = worldRank() == worldSize() - 1;
    // The path of this process's piece of body 1 in cycle 0, so it differs from process to
    // process.
    fs::path const piece = dir / FieldOutput::piecePath(1, 0, worldRank());
    if (worldRank() == 0) fs::remove_all(dir);
    MPI_Barrier(MPI_COMM_WORLD);
    // Makes the piece path a directory with something in it, which can be neither opened as a file
    // nor removed like an empty directory. The barrier before it ensures that the clean-up by
    // process 0 does not delete the obstacle.
    if (failingHere) fs::create_directories(piece / "in-the-way");
    MPI_Barrier(MPI_COMM_WORLD);
    FieldExporter output(*simulation->getMesh(), *simulation->getCoefficientManager());
    output.setOutputDirectory(dir);
    output.addFieldOutput("f");
    // The processes that wrote their piece must throw as well. If they returned normally, their
    // cycle counts would drift apart from that of the failing process.
    EXPECT_THROW_MSG(output.save(), std::runtime_error,
                     failingHere ? "FieldExporter: the piece " + piece.string() + " of body 'Body_1' could not be "
                                                                                  "written."
                                 : std::string("FieldExporter: the save failed on another process."));
    EXPECT_EQ(output.getCycle(), 0);
    EXPECT_TRUE(output.getCycleValues().empty());
    EXPECT_FALSE(fs::exists(dir / "Output.vtpc.series"));
    EXPECT_FALSE(fs::exists(dir / "Output_0.vtpc"));

    // The first barrier lets the other processes finish their checks before the obstacle goes; the
    // second makes sure it is gone before anyone saves again.
    MPI_Barrier(MPI_COMM_WORLD);
    if (failingHere) fs::remove_all(piece);
    MPI_Barrier(MPI_COMM_WORLD);
    output.save();
    EXPECT_EQ(output.getCycle(), 1);
    // The path contains cycle 0, so finding a regular file there proves that the failed save did
    // not use up its number.
    EXPECT_TRUE(fs::is_regular_file(piece));
}

// A field name becomes a double-quoted attribute value in the XML of every piece, which the
// library writes unescaped: a name that would end it or start markup is refused, so that the
// save's pieces stay readable; the other names reach the readers as they are.
TEST_F(ExportFixture, FieldNamesThatWouldBreakTheXmlAreRefused)
{
    auto& functions = *simulation->getCoefficientManager();
    auto const addFunction = [&](std::string const& name) {
        functions.registerCff(std::make_shared<ScalarFunction>(name, FieldSupport::Continuous,
                                                               [](auto const& x, auto const&) { return x(0); }));
    };
    for (std::string const name : {"a\"b", "<E", "x > 0", "B & H"})
    {
        // Registering such a function works; the refusal is made by addFieldOutput, well before a
        // save.
        addFunction(name);
        EXPECT_THROW_MSG(exporter().addFieldOutput(name), std::invalid_argument,
                         "FieldExporter: field name '" + name +
                             "' cannot be exported: a double quote, '<', '>' or '&' would break the XML of the "
                             "output files.");
    }
    // Spaces, parentheses, a slash, an apostrophe and an equals sign are harmless inside a
    // double-quoted attribute value, so these names must come back unchanged as array names.
    std::vector<std::string> const kept = {"Electric Field (V/m)", "it's", "x = 1/2"};
    for (auto const& name : kept)
    {
        addFunction(name);
        exporter().addFieldOutput(name);
    }
    fs::path const dir = outputName();
    exporter().setOutputDirectory(dir);
    // Uses the same exporter that refused the names above, so a refused name left in its selection
    // would end up in these pieces.
    exporter().save();
    auto const result = readBack(dir / "Output_0.vtpc");
    if (worldRank() != 0) return;
    ASSERT_FALSE(result.is_null());
    for (auto const& partition : result["partitions"])
    {
        EXPECT_EQ(totalCells(partition), 4);
        for (auto const& name : kept)
            forEachPoint(partition, name, [&](mfem::Vector const& x, auto const& v) { expectNear(v, {x(0)}, name); });
    }
}

TEST_F(ExportFixture, CycleNumbersBeyondSixDigitsKeepAllDigits)
{
    // Six digits are a minimum width and not a limit: process 3 is padded to 000003, while the
    // seven digits of 1234567 are kept whole.
    EXPECT_EQ(FieldOutput::piecePath(2, 1234567, 3), "field_2/Cycle1234567/proc000003.vtu");
    EXPECT_EQ(FieldOutput::cycleIndexName(1234567), "Output_1234567.vtpc");
    // The data collection names its piece the same way.
    fs::path const dir = outputName();
    auto const& body = exporter().getBodies().front();
    // Writes one piece directly, without a save of the exporter. The path that piecePath predicts
    // must then exist, which ties the two ways of forming the name together.
    FieldOutput::makeDataCollection(dir, body->attribute, *body->subMesh, 1, 1234567)->Save();
    MPI_Barrier(MPI_COMM_WORLD);
    EXPECT_TRUE(fs::exists(dir / FieldOutput::piecePath(body->attribute, 1234567, worldRank())));
}

TEST_F(ExportFixture, ProjectionChoosesTheSpaceAndEvaluatesOnParentElements)
{
    auto& functions = *simulation->getCoefficientManager();
    // Returns the element number of the transformation it is handed, which reveals whether the
    // projection passes elements of the parent mesh or of the sub-mesh.
    functions.registerCff(std::make_shared<ScalarFunction>(
        "parent", FieldSupport::Continuous, [](auto const&, mfem::ElementTransformation const& T) {
            return double(T.ElementNo);
        }));
    functions.registerCff(std::make_shared<PositionFunction>("dpos", FieldSupport::Discontinuous));
    // The second body is used so that sub-mesh element numbers need not coincide with parent
    // numbers.
    auto const& body = exporter().getBodies()[1];
    auto& subMesh = *body->subMesh;
    BodySpaces spaces(subMesh, 2);

    // Pairs each function with the arrays it must yield and the space they must live on. The
    // complex function gives two fields on one space, while asking for "wave-Imag" alone gives
    // only that half.
    std::vector<std::tuple<std::string, std::vector<std::string>, mfem::ParFiniteElementSpace*>> const cases = {
        {"seven", {"seven"}, spaces.cellConstantScalar.get()},
        {"attr", {"attr"}, spaces.cellConstantScalar.get()},
        {"f", {"f"}, spaces.continuousScalar.get()},
        {"disc", {"disc"}, spaces.discontinuousScalar.get()},
        {"pos", {"pos"}, spaces.continuousVector.get()},
        {"dpos", {"dpos"}, spaces.discontinuousVector.get()},
        {"tensor", {"tensor"}, spaces.continuousTensor.get()},
        {"wave", {"wave-Real", "wave-Imag"}, spaces.continuousVector.get()},
        {"wave-Imag", {"wave-Imag"}, spaces.continuousVector.get()},
    };
    for (auto const& [name, fieldNames, space] : cases)
    {
        auto const fields = projectField(name, subMesh, spaces, functions);
        ASSERT_EQ(fields.size(), fieldNames.size()) << name;
        for (std::size_t i = 0; i < fields.size(); ++i)
        {
            EXPECT_EQ(fields[i].name, fieldNames[i]);
            // Compares pointers: the field has to use one of the spaces handed in, not an equal
            // one of its own. The grid functions refer to these spaces, so spaces must outlive the
            // fields.
            EXPECT_EQ(fields[i].field->ParFESpace(), space) << name;
            EXPECT_EQ(fields[i].field->Size(), space->GetVSize()) << name;
        }
    }
    EXPECT_EQ(spaces.continuousVector->GetVDim(), 3);
    EXPECT_EQ(spaces.continuousVector->FEColl()->GetOrder(), 2);
    EXPECT_EQ(spaces.continuousTensor->GetVDim(), 6);

    // The function sees the parent element, and a degree of freedom shared by several
    // elements keeps the value of the element that comes last.
    auto const fields = projectField("parent", subMesh, spaces, functions);
    auto const& field = *fields.front().field;
    auto const& parentOf = subMesh.GetParentElementIDMap();
    // Rebuilds the projection by hand: elements are visited in sub-mesh order and each overwrites
    // the degrees of freedom it shares. If elements 0 and 3 share one and have parents 4 and 7,
    // the entry ends as 7. Only local elements take part, so no value comes from a neighbouring
    // process.
    std::vector<double> expected(static_cast<std::size_t>(field.Size()), 0.0);
    mfem::Array<int> vdofs;
    for (int e = 0; e < subMesh.GetNE(); ++e)
    {
        spaces.continuousScalar->GetElementVDofs(e, vdofs);
        for (int dof : vdofs) expected[static_cast<std::size_t>(dof)] = parentOf[e];
    }
    for (int i = 0; i < field.Size(); ++i) EXPECT_EQ(field(i), expected[static_cast<std::size_t>(i)]) << i;
}

TEST_F(ExportFixture, SimulationKeepsOneExporterAndReplacesItOnlyWithASuccessfulLoad)
{
    auto& first = exporter();
    // Repeated calls return the same object, so settings and cycle count carry over between calls.
    EXPECT_EQ(&first, &exporter());
    first.setOutputDirectory(outputName());
    first.setEvents({std::make_shared<Event>(Event::Kind::TimeStep)});
    first.save();
    EXPECT_EQ(first.getCycle(), 1);

    simulation->setRunner(std::make_shared<SteadyRunner>(2));
    simulation->getReportManager()->addReport(std::make_shared<FailingReport>());
    // The main process writes the file; every process reads it.
    std::string const file = outputName() + ".json";
    simulation->saveProperties(file);
    MPI_Barrier(MPI_COMM_WORLD);

    // A load that fails at its last step puts the previous members back, and with them
    // the exporter that their event manager still calls.
    auto const previousEvents = simulation->getEventManager();
    EXPECT_THROW_MSG(simulation->loadFromFile(file), std::runtime_error,
                     "configure failed");
    EXPECT_EQ(simulation->getEventManager(), previousEvents);
    EXPECT_EQ(&exporter(), &first);
    // The subscription made before the load has to work still: the firing takes the cycle count of
    // the same exporter from 1 to 2.
    previousEvents->fire(Event::Kind::TimeStep);
    EXPECT_EQ(first.getCycle(), 2);

    // A successful load drops the exporter; the next call builds one over the loaded mesh.
    MPI_Barrier(MPI_COMM_WORLD);
    if (worldRank() == 0)
    {
        auto record = nlohmann::json::parse(test::readFile(file));
        // Takes the failing report out of the record, so that the second load gets past the step
        // that threw. The stream closes at the end of this block, before the barrier, so the whole
        // text is on disk for the readers.
        record["ReportManager"] = nullptr;
        std::ofstream out(file);
        out << record.dump();
    }
    MPI_Barrier(MPI_COMM_WORLD);
    // From here on the reference named first must not be used, because a successful load drops the
    // exporter it refers to.
    simulation->loadFromFile(file);
    auto& rebuilt = exporter();
    // The rebuilt exporter starts at cycle 0 and does not inherit the count of 2 or the output
    // directory, which is why the directory is set again.
    EXPECT_EQ(rebuilt.getCycle(), 0);
    ASSERT_EQ(rebuilt.getBodies().size(), 3u);
    rebuilt.setOutputDirectory(outputName());
    rebuilt.save();
    EXPECT_EQ(rebuilt.getCycle(), 1);
}

TEST(FieldExporterWithoutMesh, IsRefused)
{
    // Created without a mesh file, so asking for the exporter must fail with advice on how to load
    // one.
    auto simulation = Simulation::New("no-mesh", std::nullopt, false, Verbosity::WARNING);
    EXPECT_THROW_MSG(simulation->getFieldExporter(), std::runtime_error,
                     "Simulation.get_field_exporter: no mesh is loaded; give Simulation.New a mesh file, or load one "
                     "with sim.get_domain().load_mesh(...), first.");
}

namespace {

// A function read from a grid function on the parent mesh, as the models publish their fields.
class GridScalar : public CffScalarVariableTrait
{
  public:
    GridScalar(std::string name, FieldSupport support, std::shared_ptr<mfem::ParGridFunction> field)
        : name_(std::move(name)), support_(support), field_(std::move(field))
    {
    }
    std::string_view getName() const override { return name_; }
    FieldSupport getFieldSupport() const override { return support_; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override { return std::make_shared<Engine>(field_); }

  private:
    class Engine : public ScalarEngine<Engine>
    {
      public:
        explicit Engine(std::shared_ptr<mfem::ParGridFunction> field) : field_(std::move(field)) {}
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            // GetValue uses the element number in T to find the element in the field's own space.
            // The field lives on the parent mesh, so T must describe a parent element; a sub-mesh
            // transformation would pick an unrelated one.
            return field_->GetValue(T, ip);
        }

      private:
        std::shared_ptr<mfem::ParGridFunction> field_;
    };
    std::string name_;
    FieldSupport support_;
    std::shared_ptr<mfem::ParGridFunction> field_;
};

class GridVector : public CffVectorVariableTrait
{
  public:
    GridVector(std::string name, std::shared_ptr<mfem::ParGridFunction> field)
        : name_(std::move(name)), field_(std::move(field))
    {
    }
    std::string_view getName() const override { return name_; }
    // Reported as continuous for H(curl) and H(div) fields as well, although such spaces only tie
    // the tangential or the normal component across faces. The fields used below are continuous in
    // every component, so a point shared by cells has one value.
    FieldSupport getFieldSupport() const override { return FieldSupport::Continuous; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override { return std::make_shared<Engine>(field_); }

  private:
    class Engine : public VectorEngine<Engine>
    {
      public:
        // The base class is given a fixed size of 3, the number of components of the fields
        // wrapped here.
        explicit Engine(std::shared_ptr<mfem::ParGridFunction> field) : VectorEngine<Engine>(3), field_(std::move(field))
        {
        }
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            field_->GetVectorValue(T, ip, V);
        }

      private:
        std::shared_ptr<mfem::ParGridFunction> field_;
    };
    std::string name_;
    std::shared_ptr<mfem::ParGridFunction> field_;
};

// Keeps a space together with the collection it points to. Members are destroyed in reverse order,
// so the space goes before its collection; swapping the two would leave the space with a dangling
// pointer.
struct SpaceOwner
{
    std::unique_ptr<mfem::FiniteElementCollection> collection;
    std::unique_ptr<mfem::ParFiniteElementSpace> space;
};

} // namespace

// A mesh loaded as nonconforming, refined in some cells and redistributed, carries hanging
// faces that the library's sub-meshes cannot take apart. Every kind of field (from continuous,
// discontinuous, H(curl) and H(div) spaces of the parent, per cell, complex halves) is still
// written, every cell once, and the readers see the fields' values at the points.
TEST_F(BodyNaming, NonconformingMeshesAfterLocalRefinementAndRebalanceExportEveryFieldKind)
{
    // The first pass refines only, which leaves new cells on the process of the cell they came
    // from. The second also redistributes them, so cells of one original cell can end up on
    // different processes.
    for (bool rebalance : {false, true})
    {
        start(makeBar({{"coil", {2}}}));
        exportNonconforming(rebalance);
        TearDown();
    }
}

// Reloads the mesh as nonconforming, refines and perhaps rebalances it, then saves the same fields
// at orders 1 and 2. An ASSERT that fails here returns to the calling loop, which still runs
// TearDown.
void BodyNaming::exportNonconforming(bool rebalance)
{
    {
        simulation->getDomain()->loadMesh(meshFile->path(), {}, {}, {false, true}, MeshOrdering::NONE,
                                          Partitioning::Balanced);
        auto& pmesh = *simulation->getMesh()->getParMesh();
        // Fetched before the mesh is refined, so the saves below must pick up the refined cells
        // and cannot rely on the state of the mesh at this point.
        auto& output = exporter();
        // Two cells of the middle body and one of the last, where a process holds them.
        mfem::Array<mfem::Refinement> marks;
        mfem::Vector centre(3);
        for (int e = 0; e < pmesh.GetNE(); ++e)
        {
            pmesh.GetElementCenter(e, centre);
            if ((centre(0) > 1.0 && centre(0) < 2.0 && centre(1) < 0.5) || (centre(0) > 2.0 && centre(1) > 0.5 && centre(2) > 0.5))
                marks.Append(mfem::Refinement(e));
        }
        // Splits each marked cell into eight. The -1 leaves the choice of nonconforming refinement
        // to the library, and the limit of 0 puts no bound on the level of hanging nodes.
        pmesh.GeneralRefinement(marks, -1, 0);
        if (rebalance) pmesh.Rebalance();
        ASSERT_FALSE(pmesh.Conforming());
        std::vector<int> bodyCells(3, 0);
        for (int e = 0; e < pmesh.GetNE(); ++e) ++bodyCells[static_cast<std::size_t>(pmesh.GetAttribute(e) - 1)];
        // Turns local counts into global ones; every process has to take part in the sum,
        // including those without cells of the body.
        for (auto& cells : bodyCells) cells = Parallel::GetSum(cells);
        // Each body starts with 4 cells. Two refined cells in the middle body give 2 + 2 * 8 = 18,
        // and one in the last gives 3 + 8 = 11, while the first stays at 4.
        EXPECT_EQ(bodyCells, (std::vector<int>{4, 18, 11}));

        std::vector<SpaceOwner> owners;
        // Builds a grid function on the refined mesh and stores its space in owners, which has to
        // live through both saves because the grid function only points to the space. Growth of
        // the vector moves the unique pointers but not the objects they own. Calling this before
        // the refinement would give spaces that no longer match the mesh.
        auto gridOn = [&](mfem::FiniteElementCollection* collection, int vdim) {
            owners.push_back({std::unique_ptr<mfem::FiniteElementCollection>(collection), nullptr});
            owners.back().space =
                std::make_unique<mfem::ParFiniteElementSpace>(&pmesh, owners.back().collection.get(), vdim);
            return std::make_shared<mfem::ParGridFunction>(owners.back().space.get());
        };
        auto h1 = gridOn(new mfem::H1_FECollection(2, 3), 1);
        mfem::FunctionCoefficient quadraticOf([](mfem::Vector const& x) { return quadratic(x); });
        h1->ProjectCoefficient(quadraticOf);
        auto l2 = gridOn(new mfem::L2_FECollection(1, 3), 1);
        // The product x * y minus z lies in the order 1 space on these axis-aligned cells, so its
        // projection is exact and can be compared with the formula at any point.
        mfem::FunctionCoefficient bilinear([](mfem::Vector const& x) { return x(0) * x(1) - x(2); });
        l2->ProjectCoefficient(bilinear);
        auto nd = gridOn(new mfem::ND_FECollection(1, 3), 1);
        // Each component leaves out its own coordinate, as in (y + z, x + z, x + y). That puts the
        // field in the lowest-order H(curl) space on these cells, so no projection error hides
        // behind the tolerance.
        auto swirl = [](mfem::Vector const& x, mfem::Vector& v) {
            v.SetSize(3);
            v(0) = x(1) + x(2);
            v(1) = x(0) + x(2);
            v(2) = x(0) + x(1);
        };
        mfem::VectorFunctionCoefficient swirlOf(3, swirl);
        nd->ProjectCoefficient(swirlOf);
        auto rt = gridOn(new mfem::RT_FECollection(0, 3), 1);
        // The position field varies in each component only along that component's axis, which the
        // lowest-order H(div) space represents exactly.
        mfem::VectorFunctionCoefficient positionOf(3, [](mfem::Vector const& x, mfem::Vector& v) { v = x; });
        rt->ProjectCoefficient(positionOf);
        auto& functions = *simulation->getCoefficientManager();
        functions.registerCff(std::make_shared<GridScalar>("h1", FieldSupport::Continuous, h1));
        functions.registerCff(std::make_shared<GridScalar>("l2", FieldSupport::Discontinuous, l2));
        functions.registerCff(std::make_shared<GridVector>("hcurl", nd));
        functions.registerCff(std::make_shared<GridVector>("hdiv", rt));

        fs::path const dir = outputName() + (rebalance ? "-rebalanced" : "-refined");
        output.setOutputDirectory(dir);
        for (auto const* name : {"h1", "l2", "hcurl", "hdiv", "attr", "wave"}) output.addFieldOutput(name);
        for (int order : {1, 2})
        {
            output.setOrder(order);
            output.save();
            // Orders 1 and 2 are saved as cycles 0 and 1, hence the index order - 1.
            auto const result = readBack(dir / FieldOutput::cycleIndexName(order - 1));
            // Continues and does not return, since the other processes are still needed for the
            // save at order 2.
            if (worldRank() != 0) continue;
            ASSERT_FALSE(result.is_null());
            auto const& partitions = result["partitions"];
            ASSERT_EQ(partitions.size(), 3u);
            for (std::size_t b = 0; b < 3; ++b)
            {
                auto const& partition = partitions[b];
                // Checked against the refined counts, so a cell dropped or doubled at a hanging
                // face or by the redistribution changes the sum.
                EXPECT_EQ(totalCells(partition), bodyCells[b]) << b;
                ASSERT_EQ(partition["pieces"].size(), static_cast<std::size_t>(worldSize()));
                for (auto const& piece : partition["pieces"])
                    if (piece["cells"].get<int>() > 0)
                    {
                        EXPECT_EQ(piece["cellTypes"],
                                  std::vector<int>{order == 1 ? vtkHexahedron : vtkLagrangeHexahedron});
                    }
                double const attribute = static_cast<double>(b + 1);
                // The parent space has order 2, so the quadratic is met at the corners in the
                // first save and also at the mid-points of edges, faces and cells in the second.
                forEachPoint(partition, "h1", [](mfem::Vector const& x, auto const& v) { expectNear(v, {quadratic(x)}, "h1"); });
                forEachPoint(partition, "l2", [](mfem::Vector const& x, auto const& v) {
                    expectNear(v, {x(0) * x(1) - x(2)}, "l2");
                });
                forEachPoint(partition, "hcurl", [](mfem::Vector const& x, auto const& v) {
                    expectNear(v, {x(1) + x(2), x(0) + x(2), x(0) + x(1)}, "hcurl");
                });
                forEachPoint(partition, "hdiv",
                             [](mfem::Vector const& x, auto const& v) { expectNear(v, {x(0), x(1), x(2)}, "hdiv"); });
                forEachPoint(partition, "attr", [&](auto const&, auto const& v) { expectNear(v, {attribute}, "attr"); });
                forEachPoint(partition, "wave-Real", [](mfem::Vector const& x, auto const& v) {
                    expectNear(v, {x(0), x(1), x(2)}, "wave-Real");
                });
                forEachPoint(partition, "wave-Imag",
                             [](auto const&, auto const& v) { expectNear(v, {1, 2, 3}, "wave-Imag"); });
            }
        }
    }
}
