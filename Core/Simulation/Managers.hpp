#pragma once
// The simulation's reports, monitors and materials, kept by name and saved with the
// simulation file.
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/MonitorTrait.hpp"
#include "Core/Simulation/ReportTrait.hpp"
#include "Core/Support/SimulationBound.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vornel {

class MonitorManager : public SerializableObject, public SerializationTrait, public SimulationBound
{
  public:
    VORNEL_CLASS_KEY("MonitorManager")

    MonitorManager();
    explicit MonitorManager(Properties const& properties);

    // Refuses a second monitor of the same name; subscribes the monitor's events.
    void addMonitor(std::shared_ptr<MonitorTrait> const& monitor);
    std::shared_ptr<MonitorTrait> getMonitor(std::string_view name) const;
    std::unordered_map<std::string, std::shared_ptr<MonitorTrait>> const& getMonitors() const { return monitors_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    std::unordered_map<std::string, std::shared_ptr<MonitorTrait>> monitors_;
};

class ReportManager : public SerializableObject, public SerializationTrait, public SimulationBound
{
  public:
    VORNEL_CLASS_KEY("ReportManager")

    using ReportMap = std::map<std::string, std::shared_ptr<ReportTrait>, std::less<>>;

    ReportManager();
    explicit ReportManager(Properties const& properties);

    // Refuses a report without a name or with the name of another one held.
    void addReport(std::shared_ptr<ReportTrait> const& report);
    void addReports(std::vector<std::shared_ptr<ReportTrait>> const& reports);
    void clearReports();
    std::shared_ptr<ReportTrait> getReport(std::string_view name) const;
    ReportMap const& getReports() const { return reports_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    ReportMap reports_;
};

// Holds no state of its own; kept for the saved file's layout.
class MaterialManager : public SerializableObject, public SerializationTrait
{
  public:
    VORNEL_CLASS_KEY("MaterialManager")

    MaterialManager();
    explicit MaterialManager(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
};

} // namespace vornel
