// The simulation file: the whole simulation as one JSON document, written atomically and
// read back into fresh members that replace the running ones only when all of them load.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/GlobalCellOffsets.hpp"
#include "Core/Machine/Agreement.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/ReplacingFile.hpp"
#include "Core/Machine/SharedFile.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Simulation/ObjectLock.hpp"
#include "Core/Simulation/RunnerTrait.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <mpi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <vector>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vornel {

namespace {

template <typename T>
void saveMember(Properties& properties, std::string_view key, std::shared_ptr<T> const& member)
{
    if (member)
        properties.save(key, static_cast<SerializationTrait const&>(*member));
    else
        properties.save(key, nlohmann::json(nullptr));
}

// The file a chain of links ends at (which need not exist yet), or an empty path for a
// chain that is broken or loops.
std::filesystem::path followLinks(std::filesystem::path path)
{
    std::error_code error;
    for (int hops = 0; hops < 40; ++hops)
    {
        // A missing or unreadable entry is no link; opening the temporary file reports it.
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return path;
        auto const next = std::filesystem::read_symlink(path, error);
        if (error) return {};
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return {};
}

// Writes the text next to the target and renames it over the target, so that a failed
// write never leaves a truncated file in place of a good one. A target that is a link
// stays one: the file it points to is replaced. Returns the error text, empty on success.
std::string writeAtomically(std::filesystem::path const& path, std::string const& text)
{
    std::string const unableText = "Unable to open file: " + path.string();
    std::filesystem::path const target = followLinks(path);
    if (target.empty()) return unableText;
    // A file saved over keeps its permission bits: the new copy is made owner-only and
    // given the old file's bits before anything is written into it.
    struct stat existing{};
    bool const replaces = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    ReplacingFile::Temporary temporary(target, replaces ? 0600 : 0666);
    if (!temporary.isOpen()) return unableText;
    if (replaces && ::fchmod(temporary.descriptor(), existing.st_mode & 07777) != 0)
        return "Unable to write file: " + path.string() + " (its permissions cannot be kept)";
    if (!temporary.write(text)) return "Unable to write file: " + path.string();
    if (auto const reason = temporary.commit(); !reason.empty())
        return "Unable to write file: " + path.string() + " (" + reason + ")";
    return {};
}

// Records are copied recursively, so a document nested tens of thousands of levels deep
// would overflow the stack later on; real simulations stay within a few dozen levels.
constexpr int maxRecordDepth = 256;

nlohmann::json parseRecord(std::string const& text, std::filesystem::path const& path);

// Collective. The main process reads a record for all; a process that can read the file it
// was given itself compares that with the main process's, so that a record of one process's
// own is refused on every process rather than dropped without a word. A process that cannot
// read the file (it is on the main process's disk only) takes the main process's.
void requireSameRecord(std::filesystem::path const& path, nlohmann::json const& onMain)
{
    nlohmann::json own;
    std::exception_ptr failure;
    try
    {
        std::error_code error;
        if (!Parallel::isMain() && std::filesystem::is_regular_file(path, error))
        {
            std::ifstream in(path, std::ios::binary);
            std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            try
            {
                own = parseRecord(text, path);
            }
            catch (std::exception const&)
            {
                own = "not readable as a record";
            }
        }
        else
            own = onMain;
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    requireSameCall("Simulation._load", {{"record", std::move(own)}}, failure);
}

nlohmann::json parseRecord(std::string const& text, std::filesystem::path const& path)
{
    auto const bounded = [&path](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > maxRecordDepth)
            throw std::runtime_error(std::format("Simulation._load: '{}' nests its records deeper than {} levels.",
                                                 path.string(), maxRecordDepth));
        return true;
    };
    return nlohmann::json::parse(text, bounded, true, false);
}

} // namespace

void Simulation::save(Properties& properties) const
{
    properties.save("Name", name_);
    saveMember(properties, "Domain", domain_);
    saveMember(properties, "Runner", runner_);
    saveMember(properties, "CoefficientFunctionManager", functions_);
    saveMember(properties, "MaterialManager", material_manager_);
    saveMember(properties, "ModelManager", model_manager_);
    saveMember(properties, "ReportManager", report_manager_);
    saveMember(properties, "MonitorManager", monitor_manager_);
    saveMember(properties, "EventManager", event_manager_);
}

void Simulation::load(Properties const&) {}

void Simulation::saveProperties(std::filesystem::path const& path) const
{
    // Collective: a process that saves while another goes on to its next call must meet that
    // call's refusal here, not a different exchange in the middle of the save.
    requireSameCall("Simulation._save", nlohmann::json::object());
    ObjectLock::Scope objects;
    // Serialize before touching the file, so that an object that cannot be written (for
    // example a string that is not UTF-8) leaves the previous file as it was. A failure on
    // one process must reach every process before anything else is shared.
    std::string text;
    Parallel::agreeOnFailure("Simulation._save: the record could not be written on another process.", [&] {
        try
        {
            Properties record;
            save(record);
            text = record.getJson().dump(4, ' ', false);
        }
        catch (std::exception const& e)
        {
            throw std::runtime_error(e.what());
        }
    });
    bool const parallel = Parallel::isRunning();
    std::string error;
    // The processes hold the same document; one writer avoids several writing one path.
    if (!parallel || Parallel::isMain()) error = writeAtomically(path, text);
    if (parallel) Parallel::Broadcast(error, 0);
    if (!error.empty()) throw std::runtime_error(error);
}

Simulation::Members Simulation::restoreMembers(Properties const& properties) const
{
    Members members;
    Serialization::restore(properties, members.domain, "Domain");
    Serialization::restore(properties, members.runner, "Runner");
    Serialization::restore(properties, members.functions, "CoefficientFunctionManager");
    Serialization::restore(properties, members.materialManager, "MaterialManager");
    Serialization::restore(properties, members.modelManager, "ModelManager");
    Serialization::restore(properties, members.reportManager, "ReportManager");
    Serialization::restore(properties, members.monitorManager, "MonitorManager");
    Serialization::restore(properties, members.eventManager, "EventManager");
    return members;
}

Simulation::Members Simulation::takeMembers()
{
    Members members;
    members.domain = std::move(domain_);
    members.runner = std::move(runner_);
    members.functions = std::move(functions_);
    members.materialManager = std::move(material_manager_);
    members.modelManager = std::move(model_manager_);
    members.reportManager = std::move(report_manager_);
    members.monitorManager = std::move(monitor_manager_);
    members.eventManager = std::move(event_manager_);
    return members;
}

void Simulation::install(Members&& members)
{
    domain_ = std::move(members.domain);
    runner_ = std::move(members.runner);
    functions_ = std::move(members.functions);
    material_manager_ = std::move(members.materialManager);
    model_manager_ = std::move(members.modelManager);
    report_manager_ = std::move(members.reportManager);
    monitor_manager_ = std::move(members.monitorManager);
    event_manager_ = std::move(members.eventManager);
}

void Simulation::loadFromFile(std::filesystem::path const& path)
{
    // The call first, alone: a process that loads while the others run meets their run's
    // agreement here instead of a different exchange of its own, where all would wait.
    requireSameCall("Simulation._load", nlohmann::json::object());
    ObjectLock::Scope objects;
    // The main process reads the file for all, so every process restores the same record.
    // Loading the file's mesh and what follows are collective, so a process that fails
    // first stops the others before they go on.
    std::optional<Properties> record;
    Parallel::agreeOnFailure("", [&] {
        std::string const text = SharedFile::read(path, "Unable to open file: " + path.string());
        record.emplace(parseRecord(text, path));
    });
    requireSameRecord(path, record->getJson());

    Logger::log(Verbosity::INFO, "Loading file!");
    Members restored;
    Parallel::agreeOnFailure("", [&] { restored = restoreMembers(*record); });
    if (restored.domain && restored.domain->hasMesh())
        computeGlobalCellOffsets(*restored.domain->getMesh()->getParMesh());
    // Link the new members among themselves before they replace anything, as building them
    // does: the runner's and the models' functions, and everything that holds a clock against
    // the runner's.
    Parallel::agreeOnFailure("", [&] {
        if (restored.runner && restored.functions) restored.runner->registerCoefficientFunctions(*restored.functions);
        if (restored.modelManager) restored.modelManager->postRestore(restored.functions, restored.domain);
        if (restored.runner)
        {
            bool const stepsInTime = dynamic_cast<UnsteadyRunner const*>(restored.runner.get()) != nullptr;
            double const clock = restored.runner->getCycleValue();
            if (restored.modelManager)
                for (auto const& model : restored.modelManager->getModelsInOrder())
                    model->checkLoadedClock(clock, stepsInTime);
            if (restored.monitorManager)
            {
                // In name order, so that every process meets the same first refusal.
                std::map<std::string, std::shared_ptr<MonitorTrait>> monitors(
                    restored.monitorManager->getMonitors().begin(), restored.monitorManager->getMonitors().end());
                for (auto const& [name, monitor] : monitors) monitor->checkLoadedClock(clock, stepsInTime);
            }
        }
    });

    Members previous = takeMembers();
    install(std::move(restored));
    bool const previousRestart = restart_clock_;
    bool const previousInitialized = initialized_;
    auto const previousUnsteady = models_unsteady_;
    restart_clock_ = true;
    // The loaded members have not been through a run: the next one initialises them as in a
    // fresh simulation, the monitors' initial sample included.
    initialized_ = false;
    models_unsteady_.reset();
    // The exporter refers to the previous mesh and functions; the next getFieldExporter
    // builds one over the loaded ones. It comes back with the previous members on failure,
    // since their event manager may still hold its callbacks.
    auto previousExporter = std::move(field_exporter_);
    field_exporter_.reset();
    try
    {
        // Monitors subscribe with the simulation's event manager, so this needs the new
        // members in place; on failure the previous ones come back.
        Parallel::agreeOnFailure("", [&] {
            load(*record);
            ConfigureAfterRestoreTrait::configureAllAfterRestore();
        });
    }
    catch (...)
    {
        takeMembers();
        install(std::move(previous));
        field_exporter_ = std::move(previousExporter);
        restart_clock_ = previousRestart;
        initialized_ = previousInitialized;
        models_unsteady_ = previousUnsteady;
        throw;
    }
}

void Simulation::postRestore()
{
    if (runner_ && functions_) runner_->registerCoefficientFunctions(*functions_);
    if (model_manager_) model_manager_->postRestore(functions_, domain_);
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
}

} // namespace vornel
