#pragma once
// The simulation's field output for ParaView. The mesh is split into bodies, one per
// element attribute, each with its own sub-mesh; one save is one output cycle in which
// every body's sub-mesh is rebuilt from the current mesh, the selected coefficient
// functions are projected onto it and every process writes its piece of every body.
#include "Analysis/FieldProjection.hpp"
#include "Core/Serialization/Admitted.hpp"
#include "Core/Support/SimulationBound.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class CoefficientFunctionManager;
class Event;
class Mesh;

// One body: the elements of one attribute.
class FieldExportData
{
  public:
    // Collective: builds the sub-mesh.
    FieldExportData(Mesh const& mesh, int attribute, std::string const& name);
    ~FieldExportData();

    FieldExportData(FieldExportData const&) = delete;
    FieldExportData& operator=(FieldExportData const&) = delete;

    // Collective: a new sub-mesh from the mesh's current distributed mesh.
    void updateSubMesh(Mesh const& mesh);

    // The mesh the body's fields are written on, with the parent element of each of its elements.
    BodyMesh bodyMesh() const;

    int attribute;
    // The name of the mesh's one named set of this attribute alone, else "Body_<a>".
    std::string name;
    // Empty on a nonconforming mesh, which the library's sub-meshes cannot take apart.
    std::shared_ptr<mfem::ParSubMesh> subMesh;
    // On a nonconforming mesh: this process's elements of the body as a mesh of one process,
    // and the parent element of each. The pieces are written per process all the same, and
    // the projection is element by element, so nothing is lost by not joining them.
    std::shared_ptr<mfem::ParMesh> localPiece;
    std::shared_ptr<mfem::Array<int>> localParents;

  private:
    mfem::ParMesh const* local_parent_ = nullptr;
};

class FieldExporter : public SimulationBound
{
  public:
    // The continuous spaces of the export exist only from order 1 on.
    static constexpr auto Admits = admits(Range::whole("order", {}, 1));

    // Collective: every process builds the exporter. Refers to both arguments without
    // owning them.
    FieldExporter(Mesh const& mesh, CoefficientFunctionManager const& manager);
    ~FieldExporter();

    FieldExporter(FieldExporter const&) = delete;
    FieldExporter& operator=(FieldExporter const&) = delete;

    // The name is looked up only when saving; one holding a double quote, '<', '>' or '&' is
    // refused here, since it would break the XML of the output files.
    void addFieldOutput(std::string const& name);
    void setOrder(int order);
    void setOutputDirectory(std::filesystem::path const& directory) { output_directory_ = directory; }
    void setActive(bool active) { active_ = active; }

    // Subscribes one callback per event with the running simulation's event manager;
    // earlier subscriptions stay.
    void setEvents(std::vector<std::shared_ptr<Event>> const& events);

    // What a subscribed event does: a save at the exporter's order while it is active.
    void onEvent();
    // One output cycle, active or not. Collective.
    void save();
    void save(int order);

    int getCycle() const { return cycle_; }
    int getOrder() const { return order_; }
    bool isActive() const { return active_; }
    std::filesystem::path const& getOutputDirectory() const { return output_directory_; }
    std::vector<double> const& getCycleValues() const { return cycle_values_; }
    std::unordered_set<std::string> const& getFieldNames() const { return field_names_; }
    std::vector<std::shared_ptr<FieldExportData>> const& getBodies() const { return bodies_; }
    // Whether a script set up output: fields to write or events to write them on.
    bool isSetUp() const { return !field_names_.empty() || subscribed_; }
    // What decides the output of a save, which every process must hold alike.
    nlohmann::json settings() const;

  private:
    int cycle_ = 0;
    int order_ = 1;
    bool active_ = true;
    bool subscribed_ = false; // some event writes a cycle
    std::vector<std::shared_ptr<Event>> events_; // the events that write a cycle, in the order they were set
    std::filesystem::path output_directory_ = "VisualizationOutput";
    std::vector<double> cycle_values_;
    std::unordered_set<std::string> field_names_;
    Mesh const& mesh_;
    CoefficientFunctionManager const& manager_;
    std::vector<std::shared_ptr<FieldExportData>> bodies_;
    // Event callbacks refer to the exporter through this token without owning it; once
    // the exporter is gone, a callback that is still fired does nothing.
    std::shared_ptr<FieldExporter*> self_;
};

} // namespace vornel
