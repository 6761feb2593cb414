#pragma once
// The root object of a run: the one live simulation of the process, which owns the
// domain, the managers, the runner and the machine, runs the runner and saves and
// restores the whole simulation as one JSON file.
#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/RunnerTrait.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"

#include <cstdint>
#include <filesystem>
#include <format>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornel {

class CoefficientFunctionManager;
class Domain;
class EventManager;
class FieldExporter;
class MaterialManager;
class ModelManager;
class MonitorManager;
class PerformanceTracker;
class ReportManager;
class RunnerTrait;
class Server;
namespace Core {
class Machine;
}

class Simulation : public SerializableObject, public SerializationTrait, public NameTrait
{
  public:
    VORNEL_CLASS_KEY("Simulation")

    static std::shared_ptr<Simulation> New(std::string const& name,
                                           std::optional<std::string> const& meshPath = std::nullopt,
                                           bool enableServer = false, Verbosity verbosity = Verbosity::DEFAULT,
                                           MeshOrdering meshOrdering = MeshOrdering::HILBERT);

    explicit Simulation(std::string const& name);
    // The registry's factory: restores the members without re-linking them.
    explicit Simulation(Properties const& properties);
    ~Simulation() override;

    Simulation(Simulation const&) = delete;
    Simulation& operator=(Simulation const&) = delete;

    static Simulation& getInstance();
    static bool hasInstance();

    void initialize() const;
    void run() const;
    // Where a run lets the control server's requests in: waiting handlers take their
    // turn, then updates posted to the main process are applied on every process.
    // Collective when a server was asked for and more than one process runs; the
    // runners call it before every iteration and once more when a run or an advance ends,
    // so that an update posted during the last iteration reaches every process before the
    // call returns instead of waiting for a run that may never come.
    void checkControlRequests() const;
    void reset() const;
    void finalize() const;

    void setRunner(std::shared_ptr<RunnerTrait> runner);

    std::shared_ptr<RunnerTrait> const& getRunner() const { return runner_; }
    // The runner; a runtime error when none is set.
    RunnerTrait& requireRunner() const;
    std::shared_ptr<ModelManager> const& getModelManager() const { return model_manager_; }
    std::shared_ptr<Domain> const& getDomain() const { return domain_; }
    std::shared_ptr<MaterialManager> const& getMaterialManager() const { return material_manager_; }
    std::shared_ptr<ReportManager> const& getReportManager() const { return report_manager_; }
    std::shared_ptr<MonitorManager> const& getMonitorManager() const { return monitor_manager_; }
    std::shared_ptr<CoefficientFunctionManager> const& getCoefficientManager() const { return functions_; }
    std::shared_ptr<EventManager> const& getEventManager() const { return event_manager_; }
    std::shared_ptr<PerformanceTracker> const& getPerformanceTracker() const { return tracker_; }
    std::shared_ptr<Core::Machine> const& getMachine() const { return machine_; }
    // The control server; none unless `New` was asked for one, and none off the main process.
    std::shared_ptr<Server> const& getServer() const { return server_; }
    std::string_view getName() const override { return name_.getName(); }
    // The domain's mesh; empty until a mesh is loaded.
    std::shared_ptr<Mesh> getMesh() const;
    // Built on the first call over the domain's mesh (collective: every process makes
    // that call) and kept; a file load drops it, so the next call builds it over the
    // loaded mesh.
    FieldExporter& getFieldExporter() const;
    // The same exporter under a shared pointer that also holds the mesh and the function
    // registry it refers to, for a holder that may outlive the simulation.
    std::shared_ptr<FieldExporter> shareFieldExporter() const;
    // Whether the field exporter holds a set-up (fields, events), which no record holds.
    bool hasFieldOutputSetUp() const;

    void save(Properties& properties) const override;
    void load(Properties const& properties) override;
    void saveProperties(std::filesystem::path const& path) const;
    void loadFromFile(std::filesystem::path const& path);
    void postRestore();

    // "{}d:{:02}h:{:02}m:{:02}s" of whole days, hours, minutes and seconds.
    static std::string formatRuntime(double seconds);

  private:
    // Collective: refuses, on every process alike, a set-up that differs between processes.
    void requireSameSetUp() const;
    void initializeAgreed() const;

    // The members that a file load replaces, built aside so that a failed load changes nothing.
    struct Members
    {
        std::shared_ptr<Domain> domain;
        std::shared_ptr<RunnerTrait> runner;
        std::shared_ptr<CoefficientFunctionManager> functions;
        std::shared_ptr<MaterialManager> materialManager;
        std::shared_ptr<ModelManager> modelManager;
        std::shared_ptr<ReportManager> reportManager;
        std::shared_ptr<MonitorManager> monitorManager;
        std::shared_ptr<EventManager> eventManager;
    };
    Members restoreMembers(Properties const& properties) const;
    void restartLoadedClock() const;
    void restartMonitoring() const;
    void setUpForRunnerKind() const;
    void install(Members&& members);
    Members takeMembers();

    Name name_;
    std::shared_ptr<Domain> domain_;
    std::shared_ptr<ModelManager> model_manager_;
    std::shared_ptr<MaterialManager> material_manager_;
    std::shared_ptr<ReportManager> report_manager_;
    std::shared_ptr<RunnerTrait> runner_;
    std::shared_ptr<CoefficientFunctionManager> functions_;
    std::shared_ptr<MonitorManager> monitor_manager_;
    std::shared_ptr<Core::Machine> machine_;
    std::shared_ptr<Server> server_;
    std::shared_ptr<PerformanceTracker> tracker_;
    mutable std::shared_ptr<FieldExporter> field_exporter_;
    std::shared_ptr<EventManager> event_manager_;
    mutable bool initialized_ = false;
    // Whether the models were last set up under a runner that steps in time; a runner of the
    // other kind installed since sets them up again (see initialize).
    mutable std::optional<bool> models_unsteady_;
    // Set by a file load: the loaded models have their initial fields, so the loaded runner's
    // clock starts again at the next run (see restartLoadedClock).
    mutable bool restart_clock_ = false;
    // Set while the runner runs: the set-ups were compared at the start of the run.
    mutable bool in_run_ = false;
    // Asked for on every process, while the server itself runs on the main process only.
    bool server_requested_ = false;
    // This simulation's number among those of the process (SimulationBound).
    std::uint64_t number_ = 0;
};

namespace detail {

// A manager that a loaded file may have left absent (null in the file); using it then is
// a clear error instead of a null dereference.
template <typename T>
std::shared_ptr<T> requireMember(std::shared_ptr<T> const& member, std::string_view name)
{
    if (!member) throw std::runtime_error(std::format("Simulation: no {} is set.", name));
    return member;
}

} // namespace detail

} // namespace vornel
