// The simulation file: the whole simulation as one JSON document, written atomically and
// read back into fresh members that replace the running ones only when all of them load.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/GlobalCellOffsets.hpp"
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

// The record's reader names itself in what it raises; a script is told of the record it gave.
std::string inRecordWords(std::string text)
{
    using Words = std::pair<std::string_view, std::string_view>;
    for (auto const& [from, to] : {Words{"Properties::load: key ", "record key "},
                                   Words{"Properties::load: unknown ", "the record holds an unknown "}})
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}

// The offset of the first byte of `text` that is not part of a well-formed UTF-8 sequence.
std::optional<std::size_t> firstNonUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        auto const byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return i;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return i;
        // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8 either.
        auto const next = static_cast<unsigned char>(text[i + 1 < text.size() ? i + 1 : i]);
        if ((length == 2 && byte < 0xC2) || (length == 3 && byte == 0xE0 && next < 0xA0) ||
            (length == 3 && byte == 0xED && next >= 0xA0) || (length == 4 && byte == 0xF0 && next < 0x90) ||
            (length == 4 && (byte > 0xF4 || (byte == 0xF4 && next >= 0x90))))
            return i;
        i += length;
    }
    return std::nullopt;
}

// A message that Python can hold: a byte that is not UTF-8 is written as \xNN.
std::string asUtf8(std::string text)
{
    std::string shown;
    std::string_view rest = text;
    while (auto const bad = firstNonUtf8(rest))
    {
        shown += rest.substr(0, *bad);
        shown += std::format("\\x{:02X}", static_cast<unsigned char>(rest[*bad]));
        rest.remove_prefix(*bad + 1);
    }
    return shown + std::string(rest);
}

// Rethrows the failure under way naming the file it came from, in the same family: a record
// the load refuses (a key missing, of the wrong type or out of range, an object the
// registry cannot build) or any other failure.
[[noreturn]] void rethrowNamingFile(std::filesystem::path const& path, char const* operation)
{
    std::string const head = std::format("{}: '{}'", operation, path.string());
    auto const named = [&](char const* what) {
        std::string text = inRecordWords(what);
        return asUtf8(text.starts_with(head) ? text : head + ": " + text);
    };
    try
    {
        throw;
    }
    catch (RecordError const& error)
    {
        throw RecordError(named(error.what()));
    }
    catch (nlohmann::json::exception const& error)
    {
        throw RecordError(named(error.what()));
    }
    catch (std::invalid_argument const& error)
    {
        throw RecordError(named(error.what()));
    }
    catch (std::exception const& error)
    {
        throw std::runtime_error(named(error.what()));
    }
}

// Records are copied recursively, so a document nested tens of thousands of levels deep
// would overflow the stack later on; real simulations stay within a few dozen levels.
constexpr int maxRecordDepth = 256;

// "line L, column C" of a byte offset into `text`.
std::string placeOf(std::string const& text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i)
    {
        if (text[i] == '\n')
        {
            ++line;
            column = 1;
        }
        else
        {
            ++column;
        }
    }
    return std::format("line {}, column {}", line, column);
}

// Where the parser stands in the document, to refuse a key given twice in one record: JSON
// keeps the later silently, so a record edited by hand could hold a value nobody sees.
class KeyTrail
{
  public:
    void event(nlohmann::json::parse_event_t event, nlohmann::json const& parsed, std::filesystem::path const& path)
    {
        using Event = nlohmann::json::parse_event_t;
        switch (event)
        {
        case Event::object_start:
        case Event::array_start:
            countElement();
            frames_.emplace_back().array = event == Event::array_start;
            break;
        case Event::object_end:
        case Event::array_end:
            if (!frames_.empty()) frames_.pop_back();
            break;
        case Event::key:
        {
            if (frames_.empty()) break;
            auto& frame = frames_.back();
            std::string const key = parsed.get<std::string>();
            frame.key = key;
            if (!frame.keys.insert(key).second)
                throw RecordError(std::format("Simulation._load: '{}': {}: the key \"{}\" is given twice in "
                                              "one record, and only one value can stand.",
                                              path.string(), trail(), key));
            break;
        }
        case Event::value: countElement(); break;
        }
    }

  private:
    struct Frame
    {
        bool array = false;
        long index = -1;
        std::string key;
        std::set<std::string> keys;
    };

    void countElement()
    {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    }

    std::string trail() const
    {
        std::string text;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i)
        {
            auto const& frame = frames_[i];
            if (frame.array)
                text += std::format("[{}]", frame.index);
            else
                text += (text.empty() ? "" : ".") + frame.key;
        }
        return text.empty() ? std::string("the top record") : text;
    }

    std::vector<Frame> frames_;
};

nlohmann::json parseRecord(std::string const& text, std::filesystem::path const& path)
{
    KeyTrail trail;
    auto const bounded = [&path, &trail](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth > maxRecordDepth)
            throw std::runtime_error(std::format("Simulation._load: '{}' nests its records deeper than {} levels.",
                                                 path.string(), maxRecordDepth));
        trail.event(event, parsed, path);
        return true;
    };
    auto const reason = [](std::string_view what) {
        if (auto const end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
        return std::string(what);
    };
    // The JSON reader says only that a byte is ill-formed, and echoes the byte itself.
    if (auto const bad = firstNonUtf8(text))
        throw RecordError(std::format("Simulation._load: '{}' is not a readable record: the byte 0x{:02X} at {} is "
                                      "not UTF-8 text, which a record is written in.",
                                      path.string(), static_cast<unsigned char>(text[*bad]), placeOf(text, *bad)));
    try
    {
        return nlohmann::json::parse(text, bounded, true, false);
    }
    catch (nlohmann::json::parse_error const& error)
    {
        // An empty or truncated file (a save cut short, a copy not finished) says where it ends.
        // The library's text names the line and column.
        std::string const where = text.find_first_not_of(" \t\r\n") == std::string::npos
                                      ? std::string(", it is empty")
                                      : ": " + reason(error.what());
        throw RecordError(std::format("Simulation._load: '{}' is not a readable record{}.", path.string(),
                                      where));
    }
    catch (nlohmann::json::out_of_range const& error)
    {
        // A number beyond a double's range (1e999); the library does not say where it lies.
        std::string text_ = reason(error.what());
        std::string where;
        if (auto const open = text_.find('\''), close = text_.rfind('\'');
            open != std::string::npos && close > open)
            if (auto const at = text.find(text_.substr(open + 1, close - open - 1)); at != std::string::npos)
                where = " at " + placeOf(text, at);
        throw RecordError(std::format("Simulation._load: '{}' is not a readable record{}: {}.", path.string(),
                                      where, text_));
    }
}

// The members a saved simulation's record holds, each a record of its own or null.
constexpr std::string_view memberKeys[] = {"Domain",        "Runner",         "CoefficientFunctionManager",
                                           "MaterialManager", "ModelManager", "ReportManager",
                                           "MonitorManager",  "EventManager"};

// A document that is not a saved simulation (another JSON file, one edited by hand) is named
// as such before its parts are read, which would only say that some key is unknown.
void requireSimulationRecord(nlohmann::json const& record, std::filesystem::path const& path)
{
    // A document that is no object holds none of the keys; the first one read is named.
    if (!record.is_object())
        throw RecordError(std::format("Simulation._load: '{}' is not the record of a saved simulation: Unknown "
                                      "key \"{}\" encountered during deserialization.",
                                      path.string(), memberKeys[0]));
    for (std::string_view const key : memberKeys)
        if (!record.contains(key))
            throw RecordError(std::format("Simulation._load: '{}' is not the record of a saved simulation: Unknown "
                                          "key \"{}\" encountered during deserialization.",
                                          path.string(), key));
}


// A load step whose failure on any process fails the load on every process, each saying what
// the first failing process found, naming the file.
template <typename Step>
void agree(std::filesystem::path const& path, Step&& step)
{
    Parallel::agreeOnFailure("", [&] {
        try
        {
            step();
        }
        catch (...)
        {
            rethrowNamingFile(path, "Simulation._load");
        }
    });
}

// What a record cannot hold of this simulation, so that a loaded run differs from it.
std::vector<std::string> unsavedState(Simulation const& simulation)
{
    std::vector<std::string> unsaved;
    auto const& domain = simulation.getDomain();
    if (domain && domain->hasMesh())
    {
        auto const& mesh = *domain->getMesh();
        auto const& changes = mesh.changesSinceLoad();
        if (!changes.empty())
        {
            std::string what;
            for (std::size_t i = 0; i < changes.size(); ++i)
                what += (i == 0 ? "" : i + 1 == changes.size() ? " and " : ", ") + changes[i];
            long long const cells = mesh.GetTotalNumberCells();
            unsaved.push_back(std::format(
                "the mesh was {} after it was loaded from '{}' ({} cells there, {} now); a record names the mesh "
                "file only, so a loaded run solves on the file's mesh and its answer differs from this run's: "
                "change the mesh again after loading",
                what, domain->getMeshPath(), mesh.cellsInFile(), cells));
        }
    }
    auto const* unsteady = dynamic_cast<UnsteadyRunner const*>(simulation.getRunner().get());
    auto const& models = simulation.getModelManager();
    // A loaded run whose models keep their state in the record continues from the clock.
    bool const restarts =
        models && !std::ranges::all_of(models->getModelsInOrder(), [](auto const& model) { return model->recordKeepsState(); });
    if (unsteady && restarts)
        if (auto difference = unsteady->replayDifference(); !difference.empty()) unsaved.push_back(std::move(difference));
    if (simulation.hasFieldOutputSetUp())
        unsaved.push_back("the field output set-up (get_field_exporter: its fields, events, order and output "
                          "directory) is not saved in a record: a loaded run writes no field output; set it up again "
                          "after loading");
    return unsaved;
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
    ObjectLock::Scope objects;
    // Serialize before touching the file, so that an object that cannot be written (for
    // example a string that is not UTF-8) leaves the previous file as it was. A failure on
    // one process must reach every process before anything else is shared.
    std::string text;
    std::vector<std::string> notes;
    (void)Properties::takeNotes();
    Parallel::agreeOnFailure("Simulation._save: the record could not be written on another process.", [&] {
        try
        {
            Properties record;
            save(record);
            text = record.getJson().dump(4, ' ', false);
            notes = Properties::takeNotes();
            for (auto& unsaved : unsavedState(*this)) notes.push_back(std::move(unsaved));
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
    for (auto const& note : notes) Logger::log(Verbosity::WARNING, "Simulation._save: '{}': {}.", path.string(), note);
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
    ObjectLock::Scope objects;
    // The main process reads the file for all, so every process restores the same record.
    // Loading the file's mesh and what follows are collective, so a process that fails
    // first stops the others before they go on.
    std::optional<Properties> record;
    (void)Properties::takeNotes();
    Parallel::agreeOnFailure("", [&] {
        std::string const text = SharedFile::read(path, "Unable to open file: " + path.string());
        record.emplace(parseRecord(text, path));
        requireSimulationRecord(record->getJson(), path);
    });

    Logger::log(Verbosity::INFO, "Loading file!");
    // Everything the simulation held gives way to the record: objects the script still holds
    // (a model it adds conditions to, a report it evaluates) no longer take part.
    if (model_manager_ && !model_manager_->listModels().empty())
    {
        std::string names;
        for (auto const& name : model_manager_->listModels()) names += (names.empty() ? "'" : ", '") + name + "'";
        Logger::log(Verbosity::WARNING,
                    "Simulation._load: the model(s) {} this simulation held are replaced by those of '{}'; "
                    "the objects the script made before no longer take part in the run.",
                    names, path.string());
    }
    Members restored;
    agree(path, [&] { restored = restoreMembers(*record); });
    if (restored.domain && restored.domain->hasMesh())
        computeGlobalCellOffsets(*restored.domain->getMesh()->getParMesh());
    // Link the new members among themselves before they replace anything, as building them
    // does: the runner's and the models' functions after the user's, and everything that
    // holds a clock against the runner's.
    agree(path, [&] {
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
        agree(path, [&] {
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
    for (auto const& note : Properties::takeNotes())
        Logger::log(Verbosity::WARNING, "Simulation._load: '{}': {}.", path.string(), note);
}

void Simulation::postRestore()
{
    if (runner_ && functions_) runner_->registerCoefficientFunctions(*functions_);
    if (model_manager_) model_manager_->postRestore(functions_, domain_);
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
}

} // namespace vornel
