// The simulation file: the whole simulation as one JSON document, written atomically and
// read back into fresh members that replace the running ones only when all of them load.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/GlobalCellOffsets.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Simulation/RunnerTrait.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <mpi.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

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

// Writes the text next to the target and renames it over the target, so that a failed
// write never leaves a truncated file in place of a good one. Returns the error text,
// empty on success.
std::string writeAtomically(std::filesystem::path const& path, std::string const& text)
{
    std::string const unableText = "Unable to open file: " + path.string();
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return unableText;
        out << text;
        out.flush();
        if (!out)
        {
            out.close();
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return "Unable to write file: " + path.string();
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error)
    {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return "Unable to write file: " + path.string() + " (" + error.message() + ")";
    }
    return {};
}

// A load step whose failure on any process fails the load on every process.
template <typename Step>
void agree(Step&& step)
{
    Parallel::agreeOnFailure("Simulation::loadFromFile: the load failed on another process.", std::forward<Step>(step));
}

} // namespace

void Simulation::save(Properties& properties) const
{
    properties.save("Name", name_);
    saveMember(properties, "Domain", domain_);
    saveMember(properties, "Runner", runner_);
    saveMember(properties, "CoefficientFunctionManager", functions_);
    saveMember(properties, "MaterialManager", materialManager_);
    saveMember(properties, "ModelManager", modelManager_);
    saveMember(properties, "ReportManager", reportManager_);
    saveMember(properties, "MonitorManager", monitorManager_);
    saveMember(properties, "EventManager", eventManager_);
}

void Simulation::load(Properties const&) {}

void Simulation::saveProperties(std::filesystem::path const& path) const
{
    // Serialize before touching the file, so that an object that cannot be written (for
    // example a string that is not UTF-8) leaves the previous file as it was. A failure on
    // one process must reach every process before anything else is shared.
    std::string text;
    Parallel::agreeOnFailure("Simulation::saveProperties: serialization failed on another process.", [&] {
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
    members.materialManager = std::move(materialManager_);
    members.modelManager = std::move(modelManager_);
    members.reportManager = std::move(reportManager_);
    members.monitorManager = std::move(monitorManager_);
    members.eventManager = std::move(eventManager_);
    return members;
}

void Simulation::install(Members&& members)
{
    domain_ = std::move(members.domain);
    runner_ = std::move(members.runner);
    functions_ = std::move(members.functions);
    materialManager_ = std::move(members.materialManager);
    modelManager_ = std::move(members.modelManager);
    reportManager_ = std::move(members.reportManager);
    monitorManager_ = std::move(members.monitorManager);
    eventManager_ = std::move(members.eventManager);
}

void Simulation::loadFromFile(std::filesystem::path const& path)
{
    // Every process reads the file itself. Loading the file's mesh and what follows are
    // collective, so a process that fails first stops the others before they go on.
    std::optional<Properties> record;
    agree([&] {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("Unable to open file: " + path.string());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        record.emplace(nlohmann::json::parse(text, nullptr, true, false));
    });

    Logger::log(Verbosity::INFO, "Loading file!");
    Members restored;
    agree([&] { restored = restoreMembers(*record); });
    if (restored.domain && restored.domain->hasMesh())
        computeGlobalCellOffsets(*restored.domain->getMesh()->getParMesh());
    // Link the new members among themselves before they replace anything.
    agree([&] {
        if (restored.runner && restored.functions) restored.runner->registerCoefficientFunctions(*restored.functions);
        if (restored.modelManager) restored.modelManager->postRestore(restored.functions, restored.domain);
    });

    Members previous = takeMembers();
    install(std::move(restored));
    // The exporter refers to the previous mesh and functions; the next getFieldExporter
    // builds one over the loaded ones. It comes back with the previous members on failure,
    // since their event manager may still hold its callbacks.
    auto previousExporter = std::move(fieldExporter_);
    fieldExporter_.reset();
    try
    {
        // Monitors subscribe with the simulation's event manager, so this needs the new
        // members in place; on failure the previous ones come back.
        agree([&] {
            load(*record);
            ConfigureAfterRestoreTrait::configureAllAfterRestore();
        });
    }
    catch (...)
    {
        takeMembers();
        install(std::move(previous));
        fieldExporter_ = std::move(previousExporter);
        throw;
    }
}

void Simulation::postRestore()
{
    if (runner_ && functions_) runner_->registerCoefficientFunctions(*functions_);
    if (modelManager_) modelManager_->postRestore(functions_, domain_);
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
}

} // namespace vornel
