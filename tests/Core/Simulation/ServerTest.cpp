#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Control.hpp"
#include "Core/Simulation/ObjectLock.hpp"
#include "Core/Simulation/Server.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"

#include "Core/Simulation/InterpreterStandIn.hpp"
#include "Core/Simulation/SimulationFixtures.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

using namespace vornel;
using namespace vornel::test;
using nlohmann::json;

namespace {

// A model with two settings, "Tag" and "Gain". Its load reads its whole record, as a
// model's does, and sets the gain before it checks it, so a refused load leaves a
// half-changed object unless the server undoes it. A gain above 100 is a refused value; a
// negative one fails the model itself.
class TunableModel : public ModelA
{
  public:
    using ModelA::ModelA;

    PropertiesPanel getPropertiesPanel() const override
    {
        PropertiesPanel panel("Tunable");
        panel.addWidget(NumberWidgetElement().setLabel("Gain", "Gain"));
        panel.addWidget(TextWidgetElement().setLabel("Tag", "Tag"));
        return panel;
    }
    void load(Properties const& properties) override
    {
        if (duringLoad) duringLoad();
        properties.load(tag_, "Tag");
        properties.load(gain, "Gain");
        if (gain > 100) throw std::invalid_argument(std::format("Tunable: \"Gain\" {} is above 100.", gain));
        if (gain < 0) throw std::runtime_error("Tunable: the gain cannot be applied.");
    }
    void save(Properties& properties) const override
    {
        ModelA::save(properties);
        properties.save("Gain", gain);
        ClientServerObject::save(properties);
    }
    std::optional<double> solve() override
    {
        seen.push_back(gain);
        ++iterations;
        if (duringSolve) duringSolve();
        // Slow only until the update arrives, so a run waits for it without lasting long.
        if (gain == 1.0 || slow) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 1e-3;
    }

    double gain = 1.0;
    // Slow whatever the gain, for a run that takes several updates.
    bool slow = false;
    std::function<void()> duringSolve;
    std::function<void()> duringLoad;
    std::vector<double> seen;
    std::atomic<int> iterations = 0;
};

// Waits (bounded) until `done` holds.
template <typename Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(20))
{
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A simulation with a model, a server and its clients (the server on the main process only).
class ServerFixture : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // The token lands in a private scratch directory instead of the user's.
        auto runtime = std::filesystem::absolute(std::format("runtime-{}", worldRank()));
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        if (char const* previous = std::getenv("XDG_RUNTIME_DIR")) previousRuntime() = previous;
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        if (previousRuntime())
            setenv("XDG_RUNTIME_DIR", previousRuntime()->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    static std::optional<std::string>& previousRuntime()
    {
        static std::optional<std::string> value;
        return value;
    }

    void build(bool withServer)
    {
        simulation = Simulation::New("server-test", cubeMeshPath(), withServer, Verbosity::WARNING);
        model = std::make_shared<TunableModel>("tuned");
        simulation->getModelManager()->addModel(model);
    }

    virtual Server& server() const = 0;
    std::string host() const { return std::format("127.0.0.1:{}", server().getPort()); }

    httplib::Client client() const
    {
        httplib::Client c("127.0.0.1", server().getPort());
        c.set_connection_timeout(5);
        c.set_read_timeout(30);
        return c;
    }
    httplib::Headers authorized(httplib::Headers extra = {}) const
    {
        extra.emplace("Authorization", "Bearer " + server().getToken());
        return extra;
    }
    httplib::Result get(std::string const& path) const { return client().Get(path, authorized()); }
    httplib::Result post(std::string const& body) const
    {
        return client().Post("/update", authorized(), body, "application/json");
    }
    // The model's whole record, as an update must be.
    std::string update(double gain) const
    {
        return json{{"ID", model->getUniqueId()}, {"Tag", model->tag_}, {"Gain", gain}}.dump();
    }

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TunableModel> model;
};

// A server of the test's own on any free port, so that the suite's runs at several process
// counts at once never collide.
class ServerTest : public ServerFixture
{
  protected:
    void SetUp() override
    {
        build(false);
        if (worldRank() != 0) return;
        own = std::make_unique<Server>(*simulation, 0);
        ASSERT_TRUE(own->start());
    }
    void TearDown() override
    {
        own.reset();
        simulation.reset();
        model.reset();
    }
    Server& server() const override { return *own; }

    std::unique_ptr<Server> own;
};

// The server that Simulation::New starts, which a run serves and the simulation's
// destruction stops. It listens on the fixed port, so these tests run apart from the others,
// one process count at a time (tests/CMakeLists.txt), and are skipped where another program
// holds the port.
class ServedSimulation : public ServerFixture
{
  protected:
    void SetUp() override
    {
        build(true);
        ASSERT_EQ(static_cast<bool>(simulation->getServer()), worldRank() == 0);
        int listening = worldRank() != 0 || server().isListening() ? 1 : 0;
        MPI_Allreduce(MPI_IN_PLACE, &listening, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
        if (!listening)
            GTEST_SKIP() << std::format("port {} is held by another program", Server::defaultPort);
    }
    void TearDown() override
    {
        simulation.reset();
        model.reset();
    }
    Server& server() const override { return *simulation->getServer(); }
};

// A record as the server serves it, each client-server object in it with its "ID".
json saved(SerializationTrait const& object)
{
    IdentifiedRecords identified;
    auto record = Properties::empty();
    Properties::saveChild(object, record);
    return record.getJson();
}

} // namespace

TEST_F(ServerTest, RoutesServeTheLiveObjects)
{
    if (worldRank() != 0) return;
    auto const id = model->getUniqueId();
    auto const panel = model->getPropertiesPanel().getProperties().getJson();

    auto config = get("/config");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->status, 200);
    EXPECT_EQ(config->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(config->body, saved(*simulation).dump());

    // Only the exact text "true" asks for the record.
    struct Query
    {
        std::string parameters;
        json expected;
    };
    for (auto const& [parameters, expected] : std::vector<Query>{{std::format("ID={}&data=true", id), saved(*model)},
                                                                 {std::format("ID={}&data=TRUE", id), panel},
                                                                 {std::format("ID={}&data=1", id), panel}})
    {
        auto reply = get("/query?" + parameters);
        ASSERT_TRUE(reply) << parameters;
        EXPECT_EQ(reply->status, 200) << parameters;
        EXPECT_EQ(reply->body, expected.dump()) << parameters;
    }
    // A query the handler cannot serve is the HTTP library's 500. An identifier is read from
    // its leading digits, as the standard conversion reads it: "12abc" is object 12.
    for (auto const& parameters :
         {"data=true", "ID=abc", "ID=99999999999999999999999", "ID=999999999junk", "ID=-1"})
    {
        auto reply = get(std::string("/query?") + parameters);
        ASSERT_TRUE(reply) << parameters;
        EXPECT_EQ(reply->status, 500) << parameters;
    }
    auto trailing = get(std::format("/query?ID={}abc&data=true", model->getUniqueId()));
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->status, 200);
    EXPECT_EQ(trailing->body, get(std::format("/query?ID={}&data=true", model->getUniqueId()))->body);

    auto create = get("/create");
    ASSERT_TRUE(create);
    EXPECT_EQ(create->status, 200);
    EXPECT_EQ(create->body, "");
    EXPECT_EQ(get("/config")->body, config->body);
    EXPECT_EQ(get("/elsewhere")->status, 404);

    // The token file is the user's alone and holds the printed token.
    auto const file = server().getTokenFile();
    ASSERT_FALSE(file.empty());
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, server().getToken());
}

TEST_F(ServerTest, BadUpdatesAnswerTheCaughtErrorAndChangeNothing)
{
    if (worldRank() != 0) return;
    auto const id = model->getUniqueId();
    struct Case
    {
        std::string body;
        std::string message;
    };
    std::vector<Case> const cases{
        {R"({"Gain": 2})", "[json.exception.out_of_range.403] key 'ID' not found"},
        {json{{"ID", std::to_string(id)}, {"Tag", "x"}, {"Gain", 2}}.dump(),
         "[json.exception.type_error.302] type must be number, but is string"},
        {json{{"ID", true}, {"Tag", "x"}, {"Gain", 2}}.dump(),
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {json::array({id}).dump(), "[json.exception.type_error.304] cannot use at() with array"},
        // The registry's own words for an identifier it does not hold; -3 reads as 2^64 - 3,
        // and a number no identifier holds names no object either.
        {R"({"ID": 999999999, "Gain": 2})", "unordered_map::at"},
        {R"({"ID": -3, "Gain": 2})", "unordered_map::at"},
        {R"({"ID": 1e300, "Gain": 2})", "unordered_map::at"},
        {R"({"ID": -1e300, "Gain": 2})", "unordered_map::at"},
    };
    for (auto const& [body, message] : cases)
    {
        auto reply = post(body);
        ASSERT_TRUE(reply) << body;
        EXPECT_EQ(reply->status, 500) << body;
        EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain") << body;
        EXPECT_EQ(reply->body, "Exception caught: " + message) << body;
    }
    auto unparsable = post("{\"ID\": 1, /* no comments */}");
    ASSERT_TRUE(unparsable);
    EXPECT_EQ(unparsable->status, 500);
    EXPECT_TRUE(unparsable->body.starts_with("Exception caught: [json.exception.parse_error.101]"))
        << unparsable->body;

    EXPECT_EQ(model->gain, 1.0);
    EXPECT_EQ(model->tag_, "tuned");
}

// A tunable model of a class that declares the range of its gain, as a class whose record
// builds it declares it to the registry.
class RangedModel : public TunableModel
{
  public:
    static constexpr std::string_view ClassKey = "test.RangedTunableModel";
    static constexpr auto Admits = admits(Range::positive("gain", "Gain"));
    using TunableModel::TunableModel;
    std::string_view getClassName() const override { return ClassKey; }
};

// An update builds the object again: a number its class's declared range refuses is refused
// as in a record that builds the object, and nothing changes, though the object's own load
// would take it.
TEST_F(ServerTest, AnUpdateIsHeldToTheRangesItsClassDeclares)
{
    if (worldRank() != 0 || worldSize() > 1) return;
    static bool const registered = Serialization::getInstance().registerClass(
        RangedModel::ClassKey, [](Properties const&) -> std::shared_ptr<SerializableObject> { return nullptr; },
        RangedModel::Admits);
    ASSERT_TRUE(registered);
    auto ranged = std::make_shared<RangedModel>("ranged");
    simulation->getModelManager()->addModel(ranged);
    auto const body = [&](double gain) {
        return json{{"ID", ranged->getUniqueId()}, {"Tag", "x"}, {"Gain", gain}}.dump();
    };
    auto refused = post(body(0.0));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    EXPECT_EQ(refused->body, "Exception caught: RangedTunableModel: gain (record key \"Gain\") is 0; it must be a "
                             "finite number above zero.");
    EXPECT_EQ(ranged->gain, 1.0);
    EXPECT_EQ(ranged->tag_, "ranged");
    auto taken = post(body(2.0));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->body, "OK");
    EXPECT_EQ(ranged->gain, 2.0);
}

// The model manager's `load` reads nothing: its record is read when it is built. An update
// of it would change nothing, so it is refused naming the manager and the keys it sent. With
// more processes an update waits for a run: DISABLED_AnUpdateDuringARun... covers that path.
TEST_F(ServerTest, AnUpdateItsObjectReadsNoKeyOfIsRefused)
{
    if (worldRank() != 0 || worldSize() > 1) return;
    auto const& manager = *simulation->getModelManager();
    auto record = saved(manager);
    auto const before = record.dump();
    auto const named = std::format("{} (ID {})", record.at("ClassName").get<std::string>(), manager.getUniqueId());
    record["Models"] = json::array();
    struct Case
    {
        std::string body;
        std::string message;
    };
    for (auto const& [body, message] : std::vector<Case>{
             {record.dump(), named + " does not take the keys \"ClassName\", \"Models\" from an update: its load "
                                     "reads none of them, so nothing was changed."},
             {json{{"ID", manager.getUniqueId()}, {"Models", 3}}.dump(),
              named + " does not take the keys \"Models\" from an update: its load reads none of them, so nothing "
                      "was changed."},
             {json{{"ID", manager.getUniqueId()}}.dump(),
              named + " takes no update: its load reads no key, and the update holds none but \"ID\"."}})
    {
        auto reply = post(body);
        ASSERT_TRUE(reply) << body;
        EXPECT_EQ(reply->status, 500) << body;
        EXPECT_EQ(reply->body, "Exception caught: " + message) << body;
    }
    EXPECT_EQ(saved(manager).dump(), before);
    ASSERT_EQ(simulation->getModelManager()->listModels().size(), 1u);
    // An object that reads its keys takes the update as before.
    auto accepted = post(update(5));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->body, "OK");
    EXPECT_EQ(model->gain, 5.0);
}

// Replies are strict JSON: a record whose text is not UTF-8 cannot be written as such, and the
// request fails as the HTTP library answers a handler's error.
TEST_F(ServerTest, ARecordThatIsNotUtf8IsNotServed)
{
    if (worldRank() != 0) return;
    model->tag_ = "bad\xff";
    for (auto const& path : {std::string("/config"), std::format("/query?ID={}&data=true", model->getUniqueId())})
    {
        auto reply = get(path);
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 500) << path;
        EXPECT_EQ(reply->body.find('\xff'), std::string::npos) << path;
    }
}

TEST_F(ServedSimulation, DISABLED_AnUpdateLoadsItsBodyAsTheWholeRecord)
{
    // With more processes an update is applied at the next iteration of a run.
    simulation->setRunner(std::make_shared<SteadyRunner>(400));
    model->slow = true;
    httplib::Result named, echoed, refused, failed, partial, mistyped;
    json record;
    std::thread outside;
    if (worldRank() == 0)
        outside = std::thread([&] {
            if (!eventually([&] { return model->iterations >= 3; })) return;
            named = post(update(3));
            // A record read with /query and sent back with changed settings.
            record = json::parse(get(std::format("/query?ID={}&data=true", model->getUniqueId()))->body);
            record["Gain"] = 4.0;
            record["Tag"] = "retuned";
            echoed = post(record.dump());
            refused = post(update(500));
            // The model has set the gain and the tag when it fails: both are undone.
            failed = post(json{{"ID", model->getUniqueId()}, {"Tag", "x"}, {"Gain", -1}}.dump());
            // The body is the whole record: a key the model reads is missing.
            partial = post(json{{"ID", model->getUniqueId()}, {"Gain", 2}}.dump());
            mistyped = post(json{{"ID", model->getUniqueId()}, {"Tag", "x"}, {"Gain", "loud"}}.dump());
        });
    simulation->run();
    if (outside.joinable()) outside.join();
    EXPECT_EQ(model->gain, 4.0);
    EXPECT_EQ(model->tag_, "retuned");

    if (worldRank() != 0) return;
    struct Reply
    {
        httplib::Result const& result;
        int status;
        std::string body;
    };
    for (auto const& [result, status, body] :
         std::vector<Reply>{{named, 200, "OK"},
                            {echoed, 200, "OK"},
                            {refused, 500, "Exception caught: Tunable: \"Gain\" 500 is above 100."},
                            {failed, 500, "Exception caught: Tunable: the gain cannot be applied."},
                            {partial, 500, "Exception caught: Unknown key \"Tag\" encountered during deserialization."},
                            {mistyped, 500,
                             "Exception caught: [json.exception.type_error.302] type must be number, but is string"}})
    {
        ASSERT_TRUE(result) << body;
        EXPECT_EQ(result->status, status) << body;
        EXPECT_EQ(result->body, body);
    }
    EXPECT_EQ(saved(*model), record);
}

TEST_F(ServerTest, RefusedRequestsChangeNothing)
{
    if (worldRank() != 0) return;
    auto const port = server().getPort();
    auto wrongToken = server().getToken();
    wrongToken.back() = wrongToken.back() == '0' ? '1' : '0';
    struct Case
    {
        std::string what;
        httplib::Headers headers;
        std::string contentType;
        int status;
    };
    std::vector<Case> const cases{
        {"no token", {}, "application/json", 401},
        {"wrong token", {{"Authorization", "Bearer " + wrongToken}}, "application/json", 401},
        {"foreign host", authorized({{"Host", std::format("attacker.example:{}", port)}}), "application/json", 403},
        {"host without port", authorized({{"Host", "localhost"}}), "application/json", 403},
        {"foreign origin", authorized({{"Origin", "http://attacker.example"}}), "application/json", 403},
        {"form post", authorized(), "text/plain", 415},
    };
    for (auto const& [what, headers, contentType, status] : cases)
    {
        auto reply = client().Post("/update", headers, update(9), contentType);
        ASSERT_TRUE(reply) << what;
        EXPECT_EQ(reply->status, status) << what;
        if (status == 415) continue;
        auto read = client().Get("/config", headers);
        ASSERT_TRUE(read) << what;
        EXPECT_EQ(read->status, status) << what;
    }
    std::string large(Server::maximumBodySize + 1, ' ');
    auto tooLarge = client().Post("/update", authorized(), large, "application/json");
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->status, 413);

    // The same host with its own origin and port is served.
    auto own = client().Get("/config", authorized({{"Host", std::format("localhost:{}", port)},
                                                   {"Origin", std::format("http://localhost:{}", port)}}));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
    EXPECT_EQ(model->gain, 1.0);
}

TEST_F(ServedSimulation, DISABLED_AnUpdateDuringARunReachesEveryProcessAtTheNextIteration)
{
    constexpr unsigned iterations = 400;
    simulation->setRunner(std::make_shared<SteadyRunner>(iterations));
    int before = -1;
    int atReply = -1;
    httplib::Result refused;
    httplib::Result unread;
    httplib::Result accepted;
    std::thread outside;
    if (worldRank() == 0)
        outside = std::thread([&] {
            if (!eventually([&] { return model->iterations >= 3; })) return;
            refused = post(update(-1));
            unread = post(json{{"ID", simulation->getModelManager()->getUniqueId()}, {"Models", 1}}.dump());
            before = model->iterations;
            accepted = post(update(7));
            atReply = model->iterations;
        });
    simulation->run();
    if (outside.joinable()) outside.join();

    // The first iteration that saw the new gain; every one after it saw it too, and no
    // iteration saw the refused one.
    auto const& seen = model->seen;
    ASSERT_EQ(seen.size(), iterations);
    auto const first = std::ranges::find(seen, 7.0) - seen.begin();
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i < std::size_t(first) ? 1.0 : 7.0) << i;
    int low = static_cast<int>(first), high = low;
    MPI_Allreduce(MPI_IN_PLACE, &low, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    MPI_Allreduce(MPI_IN_PLACE, &high, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_EQ(low, high) << "the processes applied the update at different iterations";
    EXPECT_LT(first, static_cast<long>(iterations));

    if (worldRank() != 0) return;
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    EXPECT_EQ(refused->body, "Exception caught: Tunable: the gain cannot be applied.");
    // An object that reads none of the update's keys refuses it on every process.
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->status, 500);
    EXPECT_TRUE(unread->body.ends_with(
        "does not take the keys \"Models\" from an update: its load reads none of them, so nothing was changed."))
        << unread->body;
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(accepted->body, "OK");
    EXPECT_EQ(accepted->get_header_value("Content-Type"), "text/plain");
    EXPECT_LE(before, first);
    EXPECT_LE(first, atReply);
}

// An update that arrives while the last iteration is under way is taken where the run
// returns, on every process: the run ends at no later point where it could be taken, and the
// script may never run again.
TEST_F(ServedSimulation, DISABLED_AnUpdatePostedDuringTheLastIterationIsTakenBeforeTheRunReturns)
{
    constexpr unsigned iterations = 3;
    auto const runner = std::make_shared<SteadyRunner>(iterations);
    simulation->setRunner(runner);
    std::vector<std::pair<char const*, std::function<void()>>> const ways{
        {"run", [&] { simulation->run(); }},
        // As a script calls it: holding the objects throughout.
        {"advance", [&] {
             ObjectLock::Scope objects;
             runner->advance(iterations);
         }}};
    double gain = 1.0;
    // Checked once every way has run: a check that ends the test on the main process alone
    // would leave the others in the next run.
    std::vector<httplib::Result> replies(ways.size());
    for (std::size_t w = 0; w < ways.size(); ++w)
    {
        auto const& [way, call] = ways[w];
        model->seen.clear();
        model->iterations = 0;
        std::thread outside;
        if (worldRank() == 0)
            model->duringSolve = [&, next = gain + 1] {
                if (model->iterations != iterations) return;
                outside = std::thread([&, next] { replies[w] = post(update(next)); });
                // The request waits for the objects, which the run holds until it returns.
                EXPECT_TRUE(eventually([] { return ObjectLock::instance().waitingHandlers() > 0; })) << way;
            };
        call();
        EXPECT_EQ(model->gain, gain + 1) << way;
        EXPECT_EQ(model->seen, std::vector<double>(iterations, gain)) << way;
        if (outside.joinable()) outside.join();
        model->duringSolve = nullptr;
        gain += 1;
    }
    if (worldRank() != 0) return;
    for (std::size_t w = 0; w < ways.size(); ++w)
    {
        ASSERT_TRUE(replies[w]) << ways[w].first;
        EXPECT_EQ(replies[w]->status, 200) << ways[w].first;
        EXPECT_EQ(replies[w]->body, "OK") << ways[w].first;
    }
}

TEST_F(ServedSimulation, DISABLED_AHandlerWaitingForTheSimulationDoesNotHoldItsShutdown)
{
    std::optional<ObjectLock::Scope> busy;
    busy.emplace();
    httplib::Result reply;
    std::thread outside;
    std::filesystem::path tokenFile;
    if (worldRank() == 0)
    {
        tokenFile = server().getTokenFile();
        outside = std::thread([&] { reply = get("/config"); });
        EXPECT_TRUE(eventually([] { return ObjectLock::instance().waitingHandlers() > 0; }));
    }
    // Destroyed while the simulation thread still holds the objects.
    simulation.reset();
    busy.reset();
    if (worldRank() != 0) return;
    outside.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_FALSE(std::filesystem::exists(tokenFile));
}

// A script that ends its simulation holds its interpreter's lock, and an update in progress may
// need it to finish (its load drops an object the script made): the shutdown waits for the
// update without holding the interpreter. With one process the handler loads the update itself.
TEST_F(ServerTest, AShutdownWaitsForAnUpdateInProgressWithoutHoldingTheInterpreter)
{
    if (worldRank() != 0 || worldSize() > 1) return;
    InterpreterStandIn interpreter;
    ASSERT_TRUE(interpreter.take());
    std::atomic<bool> loading{false};
    std::atomic<bool> tookInterpreter{false};
    model->duringLoad = [&] {
        if (loading.exchange(true)) return; // the record restored after a failed load
        tookInterpreter = interpreter.take();
        if (tookInterpreter) interpreter.give();
    };
    std::thread client([this] { post(update(2.0)); });
    ASSERT_TRUE(eventually([&] { return loading.load(); }));
    own.reset();
    client.join();
    EXPECT_TRUE(tookInterpreter);
    EXPECT_TRUE(interpreter.heldHere());
    EXPECT_EQ(model->gain, 2.0);
    interpreter.give();
}

TEST_F(ServedSimulation, DISABLED_ManyClientsDuringARunAndAShutdown)
{
    constexpr int clients = 8;
    constexpr int requests = 200;
    simulation->setRunner(std::make_shared<SteadyRunner>(50));
    std::atomic<int> answered = 0;
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    int port = 0;
    std::string token;
    if (worldRank() == 0)
    {
        port = server().getPort();
        token = server().getToken();
        auto const id = model->getUniqueId();
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c, id] {
                httplib::Client client("127.0.0.1", port);
                client.set_connection_timeout(2);
                client.set_read_timeout(30);
                httplib::Headers const headers{{"Authorization", "Bearer " + token}};
                for (int r = 0; r < requests; ++r)
                {
                    httplib::Result reply;
                    int expected = 200;
                    switch ((c + r) % 3)
                    {
                    case 0: reply = client.Get("/config", headers); break;
                    case 1: reply = client.Get(std::format("/query?ID={}&data=true", id), headers); break;
                    default:
                        // Answered at once on any number of processes: it names no object.
                        reply = client.Post("/update", headers, json{{"ID", 999999999}, {"Tag", "x"}}.dump(),
                                            "application/json");
                        expected = 500;
                    }
                    // After the shutdown a connection is refused; any reply that comes is whole.
                    if (!reply) continue;
                    bool const whole = reply->status == expected &&
                                       (expected == 500 ? reply->body.starts_with("Exception caught: ")
                                                        : json::accept(reply->body));
                    if (!whole && reply->status != 503)
                    {
                        ++wrong;
                        ADD_FAILURE() << reply->status << ": " << reply->body.substr(0, 200);
                    }
                    ++answered;
                }
            });
    }
    simulation->run();
    if (worldRank() == 0)
    {
        EXPECT_TRUE(eventually([&] { return answered >= clients * requests / 4; }));
    }
    simulation.reset();
    for (auto& thread : threads) thread.join();
    if (worldRank() != 0) return;
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(answered, clients * requests / 4);
    EXPECT_EQ(model->seen.size(), 50u);
    httplib::Client after("127.0.0.1", port);
    after.set_connection_timeout(2);
    EXPECT_FALSE(after.Get("/config", {{"Authorization", "Bearer " + token}}));
}

TEST_F(ServerTest, ABoundPortIsNotShared)
{
    if (worldRank() != 0) return;
    Server second(*simulation, server().getPort());
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.isListening());
    EXPECT_EQ(get("/create")->status, 200);
}

// A port beyond 16 bits would be bound as the port it wraps to, here the one already
// served; one that no socket can have is not bound.
TEST_F(ServerTest, APortNoSocketCanHaveIsNotBound)
{
    if (worldRank() != 0) return;
    int const wrapped = server().getPort() + 65536;
    EXPECT_THROW_MSG(Server(*simulation, wrapped), std::invalid_argument,
                     std::format("Server: the port {} is not between 0 and 65535.", wrapped));
    Server negative(*simulation, -1);
    EXPECT_FALSE(negative.start());
    EXPECT_FALSE(negative.isListening());
}

namespace {

// A local client that connects and then sends its request one byte at a time, slower than
// any server would wait for a byte, until it is told to go or the server closes on it.
class TricklingClient
{
  public:
    TricklingClient(int port, std::atomic<bool> const& quit)
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        thread_ = std::thread([this, &quit] {
            std::string const request = "GET /config HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
            for (std::size_t sent = 0; connected_ && !quit; ++sent)
            {
                char const byte = sent < request.size() ? request[sent] : 'x';
                if (::send(socket_, &byte, 1, MSG_NOSIGNAL) != 1)
                {
                    closedByServer = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~TricklingClient()
    {
        thread_.join();
        ::close(socket_);
    }

    std::atomic<bool> closedByServer = false;

  private:
    int socket_ = -1;
    bool connected_ = false;
    std::thread thread_;
};

} // namespace

// Eight clients that trickle header bytes would otherwise hold every worker of the server
// for as long as they like, and the shutdown would wait for them.
TEST_F(ServerTest, SlowClientsHoldNeitherOtherRequestsNorTheShutdown)
{
    std::atomic<bool> quit = false;
    std::vector<std::unique_ptr<TricklingClient>> slow;
    // The clients give up on their own after a while, so a server that waits for them
    // makes this test fail instead of hang.
    std::thread watchdog([&quit] {
        for (int i = 0; i < 100 && !quit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        quit = true;
    });
    if (worldRank() == 0)
    {
        for (int c = 0; c < 8; ++c) slow.push_back(std::make_unique<TricklingClient>(server().getPort(), quit));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int r = 0; r < 3; ++r)
        {
            auto const start = std::chrono::steady_clock::now();
            auto reply = get("/config");
            EXPECT_TRUE(reply && reply->status == 200);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        }
    }
    auto const start = std::chrono::steady_clock::now();
    if (own) own->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    quit = true;
    watchdog.join();
    slow.clear();
}

namespace {

// A local connection that sends `opening` (perhaps nothing) and then waits, open, until it is
// destroyed: a client that never finishes its request.
class IdleConnection
{
  public:
    IdleConnection(int port, std::string_view opening)
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                    ::send(socket_, opening.data(), opening.size(), MSG_NOSIGNAL) == ssize_t(opening.size());
    }
    ~IdleConnection() { ::close(socket_); }

    bool connected = false;

  private:
    int socket_ = -1;
};

} // namespace

// More idle and half-sent connections than the server has workers and waiting places
// together, none of which needs a token: an authorised request is still answered while they
// all wait, long before their time to send their requests is up.
TEST_F(ServerTest, IdleConnectionsHoldNoRequestBack)
{
    if (worldRank() != 0) return;
    auto const port = server().getPort();
    std::vector<std::string> const openings{
        "", "GET /config HTTP/1.1\r\n",
        std::format("POST /update HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n", port,
                    server().getToken())};
    std::vector<std::unique_ptr<IdleConnection>> idle;
    for (int i = 0; i < 300; ++i)
    {
        idle.push_back(std::make_unique<IdleConnection>(port, openings[i % openings.size()]));
        ASSERT_TRUE(idle.back()->connected) << i;
    }
    for (int r = 0; r < 3; ++r)
    {
        // Less than the time the idle connections have, so a reply that waits for them fails.
        auto c = client();
        c.set_read_timeout(5);
        auto config = c.Get("/config", authorized());
        ASSERT_TRUE(config) << r << ": " << httplib::to_string(config.error());
        EXPECT_EQ(config->status, 200);
        auto query = c.Get(std::format("/query?ID={}&data=true", model->getUniqueId()), authorized());
        ASSERT_TRUE(query) << r << ": " << httplib::to_string(query.error());
        EXPECT_EQ(query->body, saved(*model).dump());
    }
}

// Two dozen clients posting updates at once during a run, each on connections of its own, all
// get their answers: none is refused, reset or left without a reply.
TEST_F(ServedSimulation, DISABLED_ConcurrentUpdatesAreAllAnswered)
{
    constexpr int clients = 24;
    constexpr int updates = 20;
    auto runner = std::make_shared<SteadyRunner>(0);
    simulation->setRunner(runner);
    model->slow = true;
    std::atomic<int> finished = 0;
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    if (worldRank() == 0)
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                for (int r = 0; r < updates; ++r)
                {
                    auto reply = post(update((c * updates + r) % 100));
                    if (reply && reply->status == 200 && reply->body == "OK") continue;
                    std::lock_guard lock(failuresMutex);
                    failures.push_back(reply ? std::format("{}: {}", reply->status, reply->body)
                                             : httplib::to_string(reply.error()));
                }
                ++finished;
            });
    // The run goes on, on every process alike, until every client has had its answers.
    for (int rounds = 0; rounds < 800; ++rounds)
    {
        runner->advance(5);
        int done = worldRank() == 0 && finished == clients ? 1 : 0;
        MPI_Bcast(&done, 1, MPI_INT, 0, MPI_COMM_WORLD);
        if (done) break;
    }
    for (auto& thread : threads) thread.join();
    if (worldRank() != 0) return;
    EXPECT_EQ(finished, clients);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
}

// The slow clients' connections close once their time to send the request is up.
// The main process alone serves, and the wait is the server's full deadline: more processes
// would only idle through it.
TEST_F(ServerTest, ARequestThatDoesNotArriveInTimeIsDropped)
{
    VORNEL_SERIAL_ONLY();
    std::atomic<bool> quit = false;
    TricklingClient slow(server().getPort(), quit);
    EXPECT_TRUE(eventually([&] { return slow.closedByServer.load(); }, std::chrono::seconds(20)));
    quit = true;
}

TEST_F(ServerTest, AnUpdateNestedTooDeeplyIsRefused)
{
    if (worldRank() != 0) return;
    std::string const deep = std::string(300, '[') + std::string(300, ']');
    auto reply = post(std::format(R"({{"ID": {}, "Gain": {}}})", model->getUniqueId(), deep));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "Exception caught: The update nests its values deeper than 256 levels.");
    EXPECT_EQ(model->gain, 1.0);
}

// A token file of an earlier run on the same port never outlives this run's start, nor does
// the temporary file of a run killed while it wrote its token.
TEST_F(ServerTest, AStaleTokenFileIsReplacedAtStart)
{
    if (worldRank() != 0) return;
    int port = 0;
    {
        Server probe(*simulation, 0);
        ASSERT_TRUE(probe.start());
        port = probe.getPort();
    }
    auto const directory = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "vornel";
    auto const name = std::format("server-{}.token", port);
    auto const file = directory / name;
    std::ofstream(file) << "stale\n";
    std::ofstream(directory / ("." + name + ".saving")) << "";
    Server second(*simulation, port);
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.getTokenFile(), file);
    EXPECT_EQ(readFile(file), second.getToken() + "\n");
    std::vector<std::string> ofThisPort;
    for (auto const& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().filename().string().find(name) != std::string::npos)
            ofThisPort.push_back(entry.path().filename().string());
    EXPECT_EQ(ofThisPort, std::vector<std::string>{name});
}

TEST_F(ServedSimulation, DISABLED_ListensOnTheFixedPort)
{
    if (worldRank() != 0) return;
    EXPECT_EQ(server().getPort(), 18080);
    httplib::Client fixed("127.0.0.1", 18080);
    fixed.set_connection_timeout(5);
    auto reply = fixed.Get("/create", authorized());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST(Control, CommandsComeOutInOrderAndDequeueWaits)
{
    Control control;
    std::atomic<bool> taken = false;
    std::unique_ptr<Command> first;
    std::thread consumer([&] {
        first = control.dequeue();
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken);
    control.enqueue(std::make_unique<Commands::StepCommand>());
    control.enqueue(std::make_unique<Commands::StopCommand>());
    consumer.join();
    EXPECT_NE(dynamic_cast<Commands::StepCommand*>(first.get()), nullptr);
    EXPECT_NE(dynamic_cast<Commands::StopCommand*>(control.dequeue().get()), nullptr);

    auto simulation = Simulation::New("control", cubeMeshPath(), false, Verbosity::WARNING);
    EXPECT_THROW_MSG(first->execute(*simulation), std::logic_error, "The method or operation is not implemented.");
    auto model = std::make_shared<ModelA>("ran");
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(2));
    journal().clear();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Commands::RunCommand().execute(*simulation));
    auto const output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(output.starts_with("Command: Run\n")) << output;
    EXPECT_EQ(std::ranges::count(journal(), std::string("ran:solve")), 2);
}
