#include "Core/Machine/Parallel.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"

#include "Core/Simulation/SimulationFixtures.hpp"

#include <mfem.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using namespace vornel;
using namespace vornel::test;

namespace {

// Restored objects get fresh identifiers by design; everything else must match.
std::string withoutIdentifiers(std::string text)
{
    return std::regex_replace(text, std::regex("\"ID\": [0-9]+"), "\"ID\": 0");
}

std::vector<std::string> identifiers(std::string const& text)
{
    std::vector<std::string> ids;
    std::regex const id("\"ID\": ([0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
        ids.push_back((*it)[1]);
    return ids;
}

void writeFile(std::string const& path, std::string const& text)
{
    // Every process has read what it still reads of the old file before the main process
    // truncates it.
    MPI_Barrier(MPI_COMM_WORLD);
    if (worldRank() == 0) std::ofstream(path, std::ios::binary) << text;
    MPI_Barrier(MPI_COMM_WORLD);
}

// The name a save of `file` writes its text under before renaming it over the record.
std::string temporaryOf(std::string const& file)
{
    return "." + file + ".saving";
}

// The entries of the working directory whose names begin with `prefix`.
std::vector<std::string> entriesStartingWith(std::string const& prefix)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator("."))
        if (auto name = entry.path().filename().string(); name.starts_with(prefix)) names.push_back(name);
    std::ranges::sort(names);
    return names;
}

class SimulationFileTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        journal().clear();
        mesh = cubeMeshPath();
        simulation = Simulation::New("file-test", mesh);
        file = std::format("simulation-test-np{}.json", worldSize());
    }
    void TearDown() override
    {
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }

    std::string mesh;
    std::string file;
    std::shared_ptr<Simulation> simulation;
};

} // namespace

TEST_F(SimulationFileTest, SaveLoadSaveGivesTheSameDocument)
{
    simulation->getModelManager()->addModel(std::make_shared<ModelA>("a"));
    simulation->getModelManager()->addModel(std::make_shared<ModelB>("b"));
    simulation->setRunner(std::make_shared<SteadyRunner>(4));
    test::OutputCapture capture;
    simulation->run();
    capture.text();

    simulation->saveProperties(file);
    std::string first = test::readFile(file);
    auto document = nlohmann::json::parse(first);
    std::vector<std::string> keys;
    for (auto const& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"CoefficientFunctionManager", "Domain", "EventManager",
                                              "MaterialManager", "ModelManager", "MonitorManager", "Name",
                                              "ReportManager", "Runner"}));
    EXPECT_EQ(document["Name"], nlohmann::json({{"Name", "file-test"}}));
    EXPECT_EQ(document["Runner"], nlohmann::json({{"ClassName", "SteadyRunner"}, {"CurrentIteration", 4},
                                                  {"TotalIterations", 4}}));
    EXPECT_FALSE(first.ends_with("\n"));

    auto previousModels = simulation->getModelManager();
    simulation->loadFromFile(file);
    EXPECT_NE(simulation->getModelManager(), previousModels);
    EXPECT_EQ(simulation->getName(), "file-test");
    simulation->saveProperties(file);
    EXPECT_EQ(withoutIdentifiers(test::readFile(file)), withoutIdentifiers(first));

    // The restored models are placed again, in priority order, and find each other.
    auto restored = simulation->getModelManager()->has<ModelA>(true);
    EXPECT_EQ(restored->tag_, "a");
    EXPECT_EQ(simulation->getModelManager()->listModels().size(), 2u);
}

TEST_F(SimulationFileTest, LoadedRunnerRestartsWithTheInitialFields)
{
    // A record keeps no solved fields, so the loaded models start from their initial
    // conditions: a loaded run that kept the saved clock would continue from the wrong fields.
    auto model = std::make_shared<ModelA>("m");
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(0.5, 0.25, 1));
    test::OutputCapture capture;
    simulation->run();
    capture.text();
    simulation->saveProperties(file);
    EXPECT_EQ(nlohmann::json::parse(test::readFile(file))["Runner"]["CurrentTimeStep"], 2);

    // The loaded record is the saved one; the clock restarts when the loaded run begins.
    simulation->loadFromFile(file);
    auto runner = std::dynamic_pointer_cast<UnsteadyRunner>(simulation->getRunner());
    ASSERT_TRUE(runner);
    EXPECT_EQ(runner->getCurrentTimeStep(), 2u);
    runner->setTotalTime(1.0);
    journal().clear();
    std::vector<double> stepTimes;
    simulation->getEventManager()->subscribe(std::make_shared<Event>(Event::Kind::TimeStep),
                                             [&] { stepTimes.push_back(runner->getCycleValue()); });
    capture.restart();
    simulation->run();
    std::string const log = capture.text();
    if (worldRank() == 0)
    {
        EXPECT_NE(log.find("[WARNING] Simulation: a saved simulation keeps no solved fields, so the loaded run "
                           "starts again from the initial conditions at time 0 (it was saved at time 0.5)."),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(stepTimes, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(runner->getCurrentTimeStep(), 4u);
    EXPECT_EQ(std::ranges::count(journal(), std::string("m:solve")), 4);
    // "Time" is the loaded runner's function, not the one of the runner before the load.
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;
    auto time = simulation->getCoefficientManager()->getCffScalar("Time")->getEngine();
    EXPECT_DOUBLE_EQ(const_cast<mfem::Coefficient&>(*time).Eval(T, ip), 1.0);

    // A steady runner that had done its iterations does them again.
    simulation->setRunner(std::make_shared<SteadyRunner>(3));
    capture.restart();
    simulation->run();
    simulation->saveProperties(file);
    simulation->loadFromFile(file);
    journal().clear();
    simulation->run();
    capture.text();
    EXPECT_EQ(std::ranges::count(journal(), std::string("m:solve")), 3);
}

TEST_F(SimulationFileTest, FailedLoadChangesNothing)
{
    simulation->setRunner(std::make_shared<SteadyRunner>(2));
    simulation->saveProperties(file);
    auto document = nlohmann::json::parse(test::readFile(file));

    auto runner = simulation->getRunner();
    auto domain = simulation->getDomain();
    auto models = simulation->getModelManager();
    auto expectUnchanged = [&] {
        EXPECT_EQ(simulation->getRunner(), runner);
        EXPECT_EQ(simulation->getDomain(), domain);
        EXPECT_EQ(simulation->getModelManager(), models);
    };

    auto missingRunner = document;
    missingRunner.erase("Runner");
    std::string broken = std::format("simulation-test-broken-np{}.json", worldSize());
    writeFile(broken, missingRunner.dump(4));
    EXPECT_THROW_MSG(simulation->loadFromFile(broken), std::runtime_error,
                     "Unknown key \"Runner\" encountered during deserialization.");
    expectUnchanged();

    auto wrongClass = document;
    wrongClass["EventManager"]["ClassName"] = "MaterialManager";
    writeFile(broken, wrongClass.dump(4));
    EXPECT_THROW_MSG(simulation->loadFromFile(broken), std::runtime_error,
                     "Could not restore object of type \"MaterialManager\".");
    expectUnchanged();


    EXPECT_THROW_MSG(simulation->loadFromFile("no/such/file.json"), std::runtime_error,
                     "Unable to open file: no/such/file.json");
}

TEST_F(SimulationFileTest, NullAndDefaultRunners)
{
    simulation->saveProperties(file);
    auto document = nlohmann::json::parse(test::readFile(file));
    EXPECT_EQ(document["Runner"], nlohmann::json({{"ClassName", "DefaultRunner"}}));
    document["Name"]["Name"] = "elsewhere";
    std::string other = std::format("simulation-test-null-np{}.json", worldSize());
    writeFile(other, document.dump(4));
    simulation->loadFromFile(other);
    EXPECT_EQ(simulation->getName(), "file-test");
    EXPECT_THROW_MSG(simulation->run(), std::runtime_error, "No runner specified.");

    document["Runner"] = nullptr;
    writeFile(other, document.dump(4));
    simulation->loadFromFile(other);
    EXPECT_EQ(simulation->getRunner(), nullptr);
    EXPECT_THROW_MSG(simulation->run(), std::runtime_error, "No runner (SteadyRunner, UnsteadyRunner, ...) is set.");
    EXPECT_THROW_MSG(simulation->reset(), std::runtime_error, "No runner (SteadyRunner, UnsteadyRunner, ...) is set.");
    simulation->saveProperties(other);
    EXPECT_TRUE(nlohmann::json::parse(test::readFile(other))["Runner"].is_null());
}

TEST_F(SimulationFileTest, FailedSaveKeepsThePreviousFile)
{
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    simulation->saveProperties(file);
    std::string good = test::readFile(file);

    std::string missingDirectory = "no/such/directory/simulation.json";
    EXPECT_THROW_MSG(simulation->saveProperties(missingDirectory), std::runtime_error,
                     "Unable to open file: no/such/directory/simulation.json");
    EXPECT_FALSE(std::filesystem::exists("no"));

    // A string that is not UTF-8 cannot be written as JSON.
    simulation->getModelManager()->addModel(std::make_shared<ModelC>("\xff\xfe"));
    EXPECT_THROW(simulation->saveProperties(file), std::exception);
    EXPECT_EQ(test::readFile(file), good);
    EXPECT_FALSE(std::filesystem::exists(temporaryOf(file)));
}

TEST_F(SimulationFileTest, OnlyOneLiveSimulation)
{
    Properties record;
    simulation->save(record);
    EXPECT_THROW_MSG(Serialization::getInstance().create("Simulation", record), std::runtime_error,
                     "Simulation already initialized. One can only use one instance during a python runtime.");
    EXPECT_EQ(&Simulation::getInstance(), simulation.get());

    simulation.reset();
    EXPECT_FALSE(Simulation::hasInstance());
    EXPECT_THROW_MSG(Simulation::getInstance(), std::runtime_error,
                     "Simulation instance not initialized. Call initInstance() first.");
    auto restored = Serialization::getInstance().create("Simulation", record);
    EXPECT_TRUE(Simulation::hasInstance());
    EXPECT_EQ(Simulation::getInstance().getName(), "");
    restored.reset();
    EXPECT_FALSE(Simulation::hasInstance());
}

TEST_F(SimulationFileTest, WholeSimulationRoundTripsExceptFreshIdentifiers)
{
    simulation->getModelManager()->addModel(std::make_shared<ModelC>("c"));
    simulation->getModelManager()->addModel(std::make_shared<ModelA>("a"));
    auto const& monitors = simulation->getMonitorManager();
    // Monitors without an Initialization event: a monitor that took its initial sample
    // is restored without that event (so it is not taken twice) and saves without it.
    for (std::string name : {"zeta", "alpha", "mid", "beta"})
    {
        auto monitor = std::make_shared<SampleMonitor>(name);
        monitor->setEvents({std::make_shared<Event>(Event::Kind::TimeStep),
                            std::make_shared<StrideEvent>(Event::Kind::Iteration, 3),
                            std::make_shared<TimeEvent>(std::vector<double>{0.9, 0.25})});
        monitors->addMonitor(monitor);
    }
    simulation->getReportManager()->addReports(
        {std::make_shared<ConstantReport>("r2", 2.0), std::make_shared<ConstantReport>("r1", 0.1)});
    simulation->setRunner(std::make_shared<UnsteadyRunner>(0.5, 0.375, 2));
    test::OutputCapture capture;
    simulation->run();
    capture.text();
    // Added after the run, with the default events: it has not sampled yet.
    monitors->addMonitor(std::make_shared<SampleMonitor>("omega"));

    simulation->saveProperties(file);
    std::string const first = test::readFile(file);
    auto document = nlohmann::json::parse(first);
    std::vector<std::string> names;
    for (auto const& monitor : document["MonitorManager"]["Monitors"]) names.push_back(monitor["Name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "mid", "omega", "zeta"}));
    EXPECT_EQ(document["MonitorManager"]["Monitors"][0]["Events"][1]["Counter"], 4); // two steps of two iterations
    EXPECT_EQ(document["MonitorManager"]["Monitors"][0]["Events"][2]["NextIndex"], 1);

    simulation->loadFromFile(file);
    simulation->saveProperties(file);
    std::string const second = test::readFile(file);

    // Every "ID" is new after the load; with the identifiers set aside the two documents
    // are the same byte for byte.
    auto const before = identifiers(first);
    auto const after = identifiers(second);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NE(after[i], before[i]);
    EXPECT_EQ(withoutIdentifiers(second), withoutIdentifiers(first));
}

TEST_F(SimulationFileTest, AMonitorAddedAgainAfterALoadFollowsTheLoadedEvents)
{
    // A monitor that sampled the run before a load, added again to the loaded simulation,
    // samples the loaded run as it sampled the first one, and no longer answers the
    // replaced event manager.
    struct Case
    {
        std::string name;
        std::vector<std::shared_ptr<Event>> events;
    };
    std::vector<Case> const cases{
        {"default", {}},
        {"stride-and-times",
         {std::make_shared<StrideEvent>(Event::Kind::Iteration, 3),
          std::make_shared<TimeEvent>(std::vector<double>{0.3, 0.1})}},
    };
    // A model whose record keeps no solved field: the loaded run starts again from time 0.
    simulation->getModelManager()->addModel(std::make_shared<ModelA>("m"));
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(0.5, 0.25, 2));
        auto monitor = std::make_shared<SampleMonitor>("monitor-" + c.name);
        if (!c.events.empty()) monitor->setEvents(c.events);
        simulation->getMonitorManager()->addMonitor(monitor);
        test::OutputCapture capture;
        simulation->run();
        auto const firstRun = monitor->samples;
        ASSERT_FALSE(firstRun.empty());

        // The record without the monitor, so that the same one can be added to the loaded run.
        simulation->saveProperties(file);
        auto document = nlohmann::json::parse(test::readFile(file));
        document["MonitorManager"]["Monitors"] = nlohmann::json::array();
        writeFile(file, document.dump(4));
        auto const replaced = simulation->getEventManager();
        simulation->loadFromFile(file);
        simulation->getMonitorManager()->addMonitor(monitor);
        simulation->run();
        capture.text();
        EXPECT_EQ(monitor->samples, firstRun);

        replaced->fire(Event::Kind::TimeStep);
        replaced->fire(Event::Kind::Iteration);
        EXPECT_EQ(monitor->samples, firstRun);
    }
}

TEST_F(SimulationFileTest, AbsentManagersFailClearly)
{
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    simulation->saveProperties(file);
    auto document = nlohmann::json::parse(test::readFile(file));
    document["ModelManager"] = nullptr;
    document["EventManager"] = nullptr;
    std::string const other = std::format("simulation-test-absent-np{}.json", worldSize());
    writeFile(other, document.dump(4));
    simulation->loadFromFile(other);
    EXPECT_EQ(simulation->getModelManager(), nullptr);
    EXPECT_EQ(simulation->getEventManager(), nullptr);

    EXPECT_THROW_MSG(simulation->run(), std::runtime_error, "Simulation: no EventManager is set.");
    EXPECT_THROW_MSG(simulation->getRunner()->initialize(), std::runtime_error, "Simulation: no ModelManager is set.");
    EXPECT_THROW_MSG(Coupling::registry(), std::runtime_error, "Simulation: no ModelManager is set.");
    EXPECT_THROW_MSG(simulation->getMonitorManager()->addMonitor(std::make_shared<SampleMonitor>("m")),
                     std::runtime_error, "Simulation: no EventManager is set, so monitor 'm' has no events to follow.");
    simulation->saveProperties(other);
    auto saved = nlohmann::json::parse(test::readFile(other));
    EXPECT_TRUE(saved["ModelManager"].is_null());
    EXPECT_TRUE(saved["EventManager"].is_null());
}

TEST_F(SimulationFileTest, EveryProcessLoadsTheMainProcessesFile)
{
    if (worldSize() == 1) GTEST_SKIP() << "needs two processes";
    simulation->setRunner(std::make_shared<SteadyRunner>(3));
    simulation->saveProperties(file);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    auto runner = simulation->getRunner();
    auto domain = simulation->getDomain();

    // A copy of another process's own that differs is refused on every process alike, before
    // anything is replaced, rather than dropped without a word for the main process's record.
    std::string const stale = std::format("simulation-test-stale-{}.json", worldRank());
    if (worldRank() != 0) std::ofstream(stale) << R"({"Runner": {"ClassName": "SteadyRunner", "TotalIterations": 5}})";
    MPI_Barrier(MPI_COMM_WORLD);
    std::string refused;
    try
    {
        simulation->loadFromFile(worldRank() == 0 ? file : stale);
    }
    catch (std::runtime_error const& error)
    {
        refused = error.what();
    }
    std::string onMain = refused;
    Parallel::Broadcast(onMain, 0);
    EXPECT_EQ(refused, onMain);
    EXPECT_TRUE(refused.starts_with("The call Simulation._load differs between processes at \"record/")) << refused;
    EXPECT_EQ(simulation->getRunner(), runner);
    EXPECT_EQ(simulation->getDomain(), domain);

    // Copies the other processes cannot read: the main process's record counts everywhere.
    simulation->loadFromFile(worldRank() == 0 ? file : std::format("no/such/file-{}.json", worldRank()));
    auto const* loaded = dynamic_cast<SteadyRunner const*>(simulation->getRunner().get());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getTotalIterations(), 3u);

    // A file missing on the main process fails everywhere, naming the main process's path.
    runner = simulation->getRunner();
    domain = simulation->getDomain();
    std::string const missing = std::format("no/such/file-{}.json", worldRank());
    EXPECT_THROW_MSG(simulation->loadFromFile(worldRank() == 0 ? missing : file), std::runtime_error,
                     "Unable to open file: no/such/file-0.json");
    EXPECT_EQ(simulation->getRunner(), runner);
    EXPECT_EQ(simulation->getDomain(), domain);
}

TEST_F(SimulationFileTest, ValuesARecordCannotHoldFailTheLoad)
{
    simulation->setRunner(std::make_shared<SteadyRunner>(2));
    simulation->saveProperties(file);
    auto const document = nlohmann::json::parse(readFile(file));
    auto runner = simulation->getRunner();
    auto domain = simulation->getDomain();
    std::string const bad = std::format("simulation-test-values-np{}.json", worldSize());

    // Each would load as another valid-looking count, wrapped: the runner's declared range
    // refuses them, as it refuses the same arguments of a script.
    std::pair<nlohmann::json, std::string> const values[]{
        {-1, "-1"}, {4294967297, "4294967297"}, {1e10, "10000000000"}};
    for (auto const& [value, shown] : values)
    {
        auto changed = document;
        changed["Runner"]["TotalIterations"] = value;
        writeFile(bad, changed.dump());
        EXPECT_THROW_MSG(simulation->loadFromFile(bad), std::invalid_argument,
                         "SteadyRunner: total_iterations (record key \"TotalIterations\") is " + shown +
                             "; it must be a whole number from 0 to 4294967295.");
        EXPECT_EQ(simulation->getRunner(), runner);
        EXPECT_EQ(simulation->getDomain(), domain);
    }
    // An integer key reads a fraction truncated toward zero and a boolean as 0 or 1.
    for (auto const& [value, read] : {std::pair<nlohmann::json, unsigned>{true, 1u}, {2.9, 2u}})
    {
        auto changed = document;
        changed["Runner"]["TotalIterations"] = value;
        writeFile(bad, changed.dump());
        simulation->loadFromFile(bad);
        EXPECT_EQ(std::dynamic_pointer_cast<SteadyRunner>(simulation->getRunner())->getTotalIterations(), read);
    }
    runner = simulation->getRunner();

    // Nested tens of thousands of levels deep, a record would overflow the stack when copied.
    std::string const depth(100000, '[');
    writeFile(bad, R"({"Name": )" + depth + std::string(depth.size(), ']') + "}");
    EXPECT_THROW_MSG(simulation->loadFromFile(bad), std::runtime_error,
                     "Simulation._load: '" + bad + "' nests its records deeper than 256 levels.");
    EXPECT_EQ(simulation->getRunner(), runner);
}

TEST_F(SimulationFileTest, SavesNeverWriteThroughPlantedFiles)
{
    bool const main = worldRank() == 0;
    std::string const victim = std::format("simulation-test-victim-np{}.txt", worldSize());
    std::string const real = std::format("simulation-test-real-np{}.json", worldSize());
    std::string const alias = std::format("simulation-test-alias-np{}.json", worldSize());
    if (main)
    {
        // A link planted where the temporary file is made, and a link as the target.
        std::ofstream(victim) << "keep";
        std::filesystem::create_symlink(victim, temporaryOf(file));
        std::filesystem::create_symlink(real, alias);
    }
    MPI_Barrier(MPI_COMM_WORLD);

    simulation->saveProperties(file);
    simulation->saveProperties(alias);
    MPI_Barrier(MPI_COMM_WORLD);
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(alias));
    EXPECT_EQ(readFile(real), readFile(file));
    // No temporary file is left behind, the planted link included.
    EXPECT_EQ(entriesStartingWith("." + file), std::vector<std::string>{});
    EXPECT_EQ(entriesStartingWith("." + real), std::vector<std::string>{});
    MPI_Barrier(MPI_COMM_WORLD);
    if (main)
        for (auto const& path : {victim, real, alias}) std::filesystem::remove(path);
}

// A save killed between creating its temporary file and renaming it leaves that file, empty
// or part-written. The next save of the record removes it; one that a live save still holds
// is left to that save.
TEST_F(SimulationFileTest, ASaveRemovesWhatAnInterruptedSaveLeft)
{
    bool const main = worldRank() == 0;
    std::string const directory = std::format("simulation-test-interrupted-np{}", worldSize());
    std::string const record = "record.json";
    auto const in = [&](std::string const& name) { return directory + "/" + name; };
    auto const listing = [&] {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(directory))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    };
    simulation->setRunner(std::make_shared<SteadyRunner>(2));
    struct Leftover
    {
        char const* what;
        std::string content;
    };
    for (auto const& leftover : {Leftover{"empty", ""}, Leftover{"part-written", "{\n    \"CoefficientFunctionMan"}})
    {
        SCOPED_TRACE(leftover.what);
        if (main)
        {
            std::filesystem::remove_all(directory);
            std::filesystem::create_directory(directory);
            std::ofstream(in(temporaryOf(record)), std::ios::binary) << leftover.content;
        }
        MPI_Barrier(MPI_COMM_WORLD);
        simulation->saveProperties(in(record));
        MPI_Barrier(MPI_COMM_WORLD);
        EXPECT_EQ(listing(), std::vector<std::string>{record});
        EXPECT_EQ(nlohmann::json::parse(readFile(in(record)))["Runner"]["TotalIterations"], 2);
        // A second save finds nothing to remove and leaves nothing either.
        simulation->saveProperties(in(record));
        MPI_Barrier(MPI_COMM_WORLD);
        EXPECT_EQ(listing(), std::vector<std::string>{record});
        // Every process has looked before the main one clears the directory again.
        MPI_Barrier(MPI_COMM_WORLD);
    }

    // A save under way holds its temporary file locked; another save of the record meanwhile
    // neither removes nor writes into it.
    int held = -1;
    if (main)
    {
        std::filesystem::remove_all(directory);
        std::filesystem::create_directory(directory);
        std::ofstream(in(temporaryOf(record)), std::ios::binary) << "in progress";
        held = ::open(in(temporaryOf(record)).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    simulation->saveProperties(in(record));
    MPI_Barrier(MPI_COMM_WORLD);
    EXPECT_EQ(listing(), (std::vector<std::string>{temporaryOf(record), record}));
    EXPECT_EQ(readFile(in(temporaryOf(record))), "in progress");
    EXPECT_EQ(nlohmann::json::parse(readFile(in(record)))["Runner"]["TotalIterations"], 2);
    MPI_Barrier(MPI_COMM_WORLD);
    if (main)
    {
        ::close(held);
        std::filesystem::remove_all(directory);
    }
}

// The new copy replaces the old file by rename, so without care it would take the default
// permissions and make a private file readable by everyone.
TEST_F(SimulationFileTest, SavingOverAFileKeepsItsPermissions)
{
    bool const main = worldRank() == 0;
    namespace fs = std::filesystem;
    simulation->saveProperties(file);
    MPI_Barrier(MPI_COMM_WORLD);
    for (auto const permissions : {fs::perms::owner_read | fs::perms::owner_write,
                                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read})
    {
        if (main) fs::permissions(file, permissions);
        MPI_Barrier(MPI_COMM_WORLD);
        simulation->saveProperties(file);
        MPI_Barrier(MPI_COMM_WORLD);
        if (main)
        {
            EXPECT_EQ(fs::status(file).permissions(), permissions);
        }
    }
    MPI_Barrier(MPI_COMM_WORLD);
    if (main) fs::remove(file);
}

// Text that is not JSON fails in the JSON library's own words, before anything changes. A key
// of no saved simulation, the "Version" that earlier builds wrote among them, is ignored.
TEST_F(SimulationFileTest, AFileThatIsNotJsonFailsInTheLibrarysWords)
{
    simulation->setRunner(std::make_shared<SteadyRunner>(2));
    simulation->saveProperties(file);
    std::string const text = readFile(file);
    auto const document = nlohmann::json::parse(text);
    EXPECT_FALSE(document.contains("Version"));
    auto runner = simulation->getRunner();
    std::string const bad = std::format("simulation-test-file-np{}.json", worldSize());
    auto refused = [&](std::string const& written) -> std::string {
        writeFile(bad, written);
        try
        {
            simulation->loadFromFile(bad);
        }
        catch (nlohmann::json::exception const& error)
        {
            EXPECT_EQ(simulation->getRunner(), runner);
            return error.what();
        }
        return "loaded";
    };
    auto library = [](std::string const& written) -> std::string {
        try
        {
            auto const parsed = nlohmann::json::parse(written, nullptr, true, false);
            return parsed.is_discarded() ? "discarded" : "parsed";
        }
        catch (nlohmann::json::exception const& error)
        {
            return error.what();
        }
    };
    for (std::string const& written : {std::string(), std::string("{\n  \"Name\": {\"Name\": \"x\"},\n  \"Runner\": {"),
                                      std::string("{\n\"Name\": 1e999}"), "{\"caf\xE9\": 1," + text.substr(1),
                                      std::string("{ \"Name\": // comments are not JSON\n }")})
    {
        SCOPED_TRACE(written.substr(0, 40));
        EXPECT_NE(library(written), "parsed");
        EXPECT_EQ(refused(written), library(written));
    }

    // A key of no saved simulation is ignored without a word, and so is a saved name of any
    // shape, since the simulation keeps its own; of a key given twice the JSON reader keeps one.
    auto changed = document;
    changed["Runers"] = nullptr;
    changed["Version"] = 99;
    changed["Name"] = 7;
    EXPECT_EQ(refused(changed.dump()), "loaded");
    std::string twice = text;
    twice.replace(twice.find("\"TotalIterations\""), 0, "\"TotalIterations\": 7,\n");
    EXPECT_EQ(refused(twice), "loaded");
    EXPECT_EQ(std::dynamic_pointer_cast<SteadyRunner>(simulation->getRunner())->getTotalIterations(),
              nlohmann::json::parse(twice)["Runner"]["TotalIterations"].get<unsigned>());
}
