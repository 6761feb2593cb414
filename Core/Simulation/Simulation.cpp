#include "Core/Simulation/Simulation.hpp"

#include "Analysis/FieldExporter.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/GlobalCellOffsets.hpp"
#include "Core/Machine/Agreement.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/CurrentMesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/SettingsBeyondRecord.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Serialization/EnumNames.hpp"
#include "Core/Simulation/DefaultRunner.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Simulation/ObjectLock.hpp"
#include "Core/Simulation/RunnerTrait.hpp"
#include "Core/Simulation/Server.hpp"
#include "Core/Support/SimulationBound.hpp"

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace vornel {

namespace {

constexpr char const* noRunnerText = "No runner (SteadyRunner, UnsteadyRunner, ...) is set.";
constexpr char const* alreadyLiveText =
    "Simulation already initialized. One can only use one instance during a python runtime.";

Simulation* liveInstance = nullptr;
bool constructedBefore = false;

bool isMainProcess()
{
    return !Parallel::isRunning() || Parallel::isMain();
}

// Markers resolve attribute names against the live simulation's mesh.
void provideCurrentMesh()
{
    setCurrentMeshProvider([]() -> Mesh const* {
        if (liveInstance == nullptr) return nullptr;
        return liveInstance->getMesh().get();
    });
    setCurrentDomainProvider(
        []() -> std::shared_ptr<Domain> const& { return Simulation::getInstance().getDomain(); });
}

// The call that compares the set-up, named in the error of a process that makes another one
// meanwhile: a run, unless an initialisation is under way.
std::string_view setUpCall = "Simulation.run";

struct SetUpCall
{
    std::string_view before = setUpCall;
    explicit SetUpCall(std::string_view call) { setUpCall = call; }
    ~SetUpCall() { setUpCall = before; }
    SetUpCall(SetUpCall const&) = delete;
    SetUpCall& operator=(SetUpCall const&) = delete;
};

// What the script set on objects that a record does not keep, and which leads into collective
// steps all the same: a frozen solver skips its solve, an exporter's order and fields choose
// what it writes.
nlohmann::json settingsBeyondRecord(ModelManager const* modelManager, FieldExporter const* exporter)
{
    nlohmann::json settings = nlohmann::json::object();
    if (modelManager)
    {
        nlohmann::json models = nlohmann::json::object();
        for (auto const& model : modelManager->getModelsInOrder())
            if (auto const* held = dynamic_cast<SettingsBeyondRecordTrait const*>(model.get()))
                if (auto own = held->settingsBeyondRecord(); !own.is_null())
                    models[std::string(model->getModelName())] = std::move(own);
        settings["Models"] = std::move(models);
    }
    if (exporter) settings["FieldExporter"] = exporter->settings();
    return settings;
}

} // namespace

std::shared_ptr<Simulation> Simulation::New(std::string const& name, std::optional<std::string> const& meshPath,
                                            bool enableServer, Verbosity verbosity, MeshOrdering meshOrdering)
{
    auto machine = std::make_shared<Core::Machine>(true, verbosity);
    // What follows is collective, and the verbosity chooses some of its steps. The arguments are
    // named as the script names them; the mesh file is compared by what it holds as it loads.
    requireSameCall("Simulation.New", {{"name", name},
                                       {"mesh_path", meshPath ? "given" : "none"},
                                       {"enable_server_mode", enableServer},
                                       {"verbosity_level", verbosityName()},
                                       {"mesh_ordering", std::string(enums::name(meshOrdering))}});
    machine->printInfo();
    auto simulation = std::make_shared<Simulation>(name);
    simulation->machine_ = std::move(machine);
    if (meshPath)
    {
        simulation->domain_->loadMesh(*meshPath, {}, {}, Mesh::NonConformingOption::defaultOption(), meshOrdering,
                                      Partitioning::Balanced, "Simulation.New");
        computeGlobalCellOffsets(*simulation->getMesh()->getParMesh());
    }
    if (enableServer)
    {
        simulation->server_requested_ = true;
        // Only the main process serves: one answer per request, and updates reach the
        // other processes through the simulation's own checks.
        Parallel::agreeOnFailure("Simulation: the control server failed to start on the main process.", [&] {
            if (!isMainProcess()) return;
            simulation->server_ = std::make_shared<Server>(*simulation, Server::defaultPort);
            simulation->server_->start();
        });
    }
    return simulation;
}

Simulation::Simulation(std::string const& name) : name_(name)
{
    if (liveInstance != nullptr) throw std::runtime_error(alreadyLiveText);
    if (constructedBefore && isMainProcess())
        std::cout << "It is not recommended to have multiple instances of vornel." << std::endl;
    constructedBefore = true;
    liveInstance = this;
    number_ = SimulationBound::beginSimulation();
    provideCurrentMesh();
    try
    {
        domain_ = std::make_shared<Domain>();
        functions_ = std::make_shared<CoefficientFunctionManager>();
        model_manager_ = std::make_shared<ModelManager>(functions_, domain_);
        report_manager_ = std::make_shared<ReportManager>();
        monitor_manager_ = std::make_shared<MonitorManager>();
        material_manager_ = std::make_shared<MaterialManager>();
        runner_ = std::make_shared<DefaultRunner>();
        event_manager_ = std::make_shared<EventManager>();
        tracker_ = std::make_shared<PerformanceTracker>("Simulation");
    }
    catch (...)
    {
        if (liveInstance == this) liveInstance = nullptr;
        SimulationBound::endSimulation(number_);
        throw;
    }
}

Simulation::Simulation(Properties const& properties) : SerializableObject(properties)
{
    // A restored simulation is a simulation like any other: only one may be live.
    if (liveInstance != nullptr) throw std::runtime_error(alreadyLiveText);
    liveInstance = this;
    number_ = SimulationBound::beginSimulation();
    provideCurrentMesh();
    try
    {
        install(restoreMembers(properties));
    }
    catch (...)
    {
        if (liveInstance == this) liveInstance = nullptr;
        SimulationBound::endSimulation(number_);
        throw;
    }
}

Simulation::~Simulation()
{
    Logger::log(Verbosity::DEFAULT, "Finishing. Thank you for using the software.");
    // Stopped here even if someone else still holds the server: its handlers must be done
    // before any member is released.
    if (server_) server_->stop();
    server_.reset();
    if (liveInstance == this) liveInstance = nullptr;
    SimulationBound::endSimulation(number_);
    // The exporter's sub-meshes refer to the domain's mesh without owning it.
    field_exporter_.reset();
    model_manager_.reset();
    domain_.reset();
    machine_.reset();
}

Simulation& Simulation::getInstance()
{
    SimulationBound::requireCallerOfLiveSimulation();
    if (liveInstance == nullptr)
        throw std::runtime_error(noSimulationMessage);
    return *liveInstance;
}

bool Simulation::hasInstance()
{
    return liveInstance != nullptr;
}

RunnerTrait& Simulation::requireRunner() const
{
    if (!runner_) throw std::runtime_error(noRunnerText);
    return *runner_;
}

void Simulation::checkControlRequests() const
{
    if (!server_requested_) return;
    ObjectLock::Scope objects;
    ObjectLock::instance().yieldToWaiting();
    Server::applyQueuedUpdates(server_.get());
}

// A record keeps the models' settings but none of their solved fields, so loaded models
// start from their initial conditions; a loaded runner that had got on restarts with them,
// rather than continue the saved run's clock from fields it no longer has. Where every
// model's record is whole (none, or only moving parts) the run continues. The record itself
// keeps the saved counters, so saving a loaded simulation writes what was loaded.
void Simulation::restartLoadedClock() const
{
    if (!restart_clock_) return;
    restart_clock_ = false;
    if (!runner_ || !model_manager_) return;
    auto const& models = model_manager_->getModelsInOrder();
    if (std::ranges::all_of(models, [](auto const& model) { return model->recordKeepsState(); })) return;
    double const cycle = runner_->getCycleValue();
    if (cycle == 0.0) return;
    char const* const counter = dynamic_cast<UnsteadyRunner const*>(runner_.get()) ? "time" : "iteration";
    Logger::log(Verbosity::WARNING,
                "Simulation: a saved simulation keeps no solved fields, so the loaded run starts again from the "
                "initial conditions at {} 0 (it was saved at {} {}).",
                counter, counter, cycle);
    runner_->reset();
    // The run published the saved clock before it came here, and the models read it next.
    if (auto* unsteady = dynamic_cast<UnsteadyRunner*>(runner_.get())) unsteady->publishCounters();
    // Every model goes back to the start with them: a moved part that came back where it
    // stood, and a value a model solved and its record carries (a coil's circuit voltage or
    // current), which the first step would otherwise read as the state the run starts from.
    for (auto const& model : models) model->reset();
    restartMonitoring();
}

// What the monitors saw of the saved run, and where its events stood, belong to that run: a
// loaded run that starts again samples as the saved one did, rather than adding to its samples.
void Simulation::restartMonitoring() const
{
    if (event_manager_) event_manager_->restart();
    if (!monitor_manager_) return;
    for (auto const& [name, monitor] : monitor_manager_->getMonitors()) monitor->restart();
}

// A model chooses what it assembles by the kind of run when it is set up: a model set up for a
// steady run and then stepped in time would leave out its storage and eddy-current terms, and
// one set up for time steps would keep them in a steady run. The runner is the same on every
// process, so all take the same path into the collective set-up.
void Simulation::setUpForRunnerKind() const
{
    bool const unsteady = dynamic_cast<UnsteadyRunner const*>(runner_.get()) != nullptr;
    bool const changed = models_unsteady_.has_value() && *models_unsteady_ != unsteady;
    models_unsteady_ = unsteady;
    if (!changed || !model_manager_ || !model_manager_->anyInitialized()) return;
    Logger::log(Verbosity::WARNING,
                "Simulation: the models were set up for a {} run and the runner installed since {}; the models are "
                "set up again for it and start from their initial conditions.",
                unsteady ? "steady" : "time-stepping", unsteady ? "steps in time" : "runs steady iterations");
    model_manager_->setUpAgain();
    initialized_ = false;
}

void Simulation::initialize() const
{
    ObjectLock::Scope objects;
    // The runners initialise from inside a run, which has compared the set-ups already.
    if (!in_run_)
    {
        SetUpCall const call("Simulation.initialize");
        requireSameSetUp();
    }
    initializeAgreed();
}

// Everything from here on is collective and follows the set-up: it runs only once every
// process is known to hold the same one.
void Simulation::initializeAgreed() const
{
    restartLoadedClock();
    requireRunner();
    setUpForRunnerKind();
    if (initialized_) return;
    Logger::log(Verbosity::DEBUG, "Initializing.");
    auto events = detail::requireMember(event_manager_, "EventManager");
    runner_->initialize();
    events->fire(Event::Kind::Initialization);
    initialized_ = true;
}

// The record that a save would write holds the whole set-up; it is made here in memory only.
void Simulation::requireSameSetUp() const
{
    if (!Parallel::isRunning() || Parallel::GetNumProcesses() == 1) return;
    // What a save says of what it cannot hold is said when the script saves, not at each run.
    struct QuietLog
    {
        Verbosity before = Logger::getLogLevel();
        QuietLog() { Logger::setLogLevel(Verbosity::ERROR); }
        ~QuietLog() { Logger::setLogLevel(before); }
        QuietLog(QuietLog const&) = delete;
        QuietLog& operator=(QuietLog const&) = delete;
    } quiet;
    nlohmann::json record;
    std::exception_ptr failure;
    // Member by member: an object that no record can hold (a function of the script's own)
    // refuses to be saved, on every process alike; the others are still compared.
    auto const compare = [&record](std::string const& key, auto const& member) {
        if (!member)
        {
            record[key] = nullptr;
            return;
        }
        try
        {
            Properties saved;
            saved.save(key, static_cast<SerializationTrait const&>(*member));
            record[key] = std::move(saved.getJson()[key]);
        }
        catch (std::exception const& error)
        {
            record[key] = std::string("not comparable: ") + error.what();
        }
    };
    try
    {
        compare("Domain", domain_);
        compare("Runner", runner_);
        compare("CoefficientFunctionManager", functions_);
        compare("MaterialManager", material_manager_);
        compare("ModelManager", model_manager_);
        compare("ReportManager", report_manager_);
        compare("MonitorManager", monitor_manager_);
        compare("EventManager", event_manager_);
        record["Settings"] = settingsBeyondRecord(model_manager_.get(), field_exporter_.get());
        // The main process reads the mesh file for all (SharedFile), so the path the others
        // name is never used and may differ (a temporary directory of each process's own).
        if (auto domain = record.find("Domain"); domain != record.end() && domain->is_object())
            domain->erase("MeshPath");
        // The models are held once per kind and set up and solved in the order of their kinds;
        // the order they were added in (a script's loop over a set of names, which Python orders
        // differently on each process) changes nothing of the run.
        if (auto models = record.find("ModelManager"); models != record.end() && models->is_object())
            if (auto list = models->find("Models"); list != models->end() && list->is_array())
                std::stable_sort(list->begin(), list->end(), [](nlohmann::json const& one, nlohmann::json const& other) {
                    auto const name = [](nlohmann::json const& model) {
                        auto const found = model.find("Name");
                        return found != model.end() ? found->dump() : std::string();
                    };
                    return name(one) < name(other);
                });
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    requireSameOnEveryProcess(record, failure, setUpCall);
}


void Simulation::run() const
{
    ObjectLock::Scope objects;
    Logger::log(Verbosity::DEFAULT, "Starting.");
    requireSameSetUp();
    requireRunner();
    initializeAgreed();
    auto const start = std::chrono::steady_clock::now();
    in_run_ = true;
    try
    {
        runner_->run();
    }
    catch (...)
    {
        in_run_ = false;
        throw;
    }
    in_run_ = false;
    // A run that ends on a solve its solver gave up on has no answer to report.
    if (model_manager_) model_manager_->requireConverged();
    auto const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Logger::log(Verbosity::DEFAULT, "Simulation done. Total runtime: {}", formatRuntime(elapsed));
}

std::string Simulation::formatRuntime(double seconds)
{
    auto total = static_cast<std::uint64_t>(std::max(0.0, std::floor(seconds)));
    return std::format("{}d:{:02}h:{:02}m:{:02}s", total / 86400, (total % 86400) / 3600, (total % 3600) / 60,
                       total % 60);
}

void Simulation::reset() const
{
    ObjectLock::Scope objects;
    Logger::log(Verbosity::DEFAULT, "Resetting simulation.");
    // The models go back to their start together.
    requireSameCall("Simulation.reset", nlohmann::json::object());
    requireRunner();
    runner_->reset();
    restart_clock_ = false;
    if (model_manager_) model_manager_->reset();
    initialized_ = false;
}

void Simulation::finalize() const
{
    Logger::log(Verbosity::DEFAULT, "Simulation finalize ...");
}

void Simulation::setRunner(std::shared_ptr<RunnerTrait> runner)
{
    // The new runner is used at once, so an empty one would only fail later, elsewhere.
    if (!runner) throw std::invalid_argument("Simulation::setRunner: the runner must not be empty.");
    ObjectLock::Scope objects;
    auto const* serializable = dynamic_cast<SerializableObject const*>(runner.get());
    runner->bindToSimulation(serializable ? std::format("The {}", serializable->getClassName()) : "The runner");
    runner_ = std::move(runner);
    if (functions_) runner_->registerCoefficientFunctions(*functions_);
    // A failure in the new runner's first solve comes from no step of the one before.
    if (model_manager_) model_manager_->startRunner();
}

std::shared_ptr<Mesh> Simulation::getMesh() const
{
    if (domain_ && domain_->hasMesh()) return domain_->getMesh();
    return nullptr;
}

FieldExporter& Simulation::getFieldExporter() const
{
    if (!field_exporter_)
    {
        auto mesh = getMesh();
        if (!mesh)
            throw std::runtime_error("Simulation.get_field_exporter: no mesh is loaded; give Simulation.New a mesh "
                                     "file, or load one with sim.get_domain().load_mesh(...), first.");
        auto functions = detail::requireMember(functions_, "CoefficientFunctionManager");
        field_exporter_ = std::make_shared<FieldExporter>(*mesh, *functions);
    }
    return *field_exporter_;
}

std::shared_ptr<FieldExporter> Simulation::shareFieldExporter() const
{
    getFieldExporter();
    struct Held
    {
        std::shared_ptr<FieldExporter> exporter;
        std::shared_ptr<Mesh> mesh;
        std::shared_ptr<CoefficientFunctionManager> functions;
    };
    auto held = std::make_shared<Held>(Held{field_exporter_, getMesh(), functions_});
    return {held, held->exporter.get()};
}

bool Simulation::hasFieldOutputSetUp() const
{
    return field_exporter_ && field_exporter_->isSetUp();
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::Simulation)
