#include "Analysis/FieldExporter.hpp"

#include "Analysis/FieldOutputFiles.hpp"
#include "Analysis/FieldProjection.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Agreement.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/RunnerTrait.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/MemoryRefusal.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <filesystem>
#include <format>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

namespace vornel {

namespace {

// A save step whose failure on any process fails the save on every process.
template <typename Step>
void agreeOnExport(Step&& step)
{
    Parallel::agreeOnFailure("FieldExporter: the save failed on another process.", std::forward<Step>(step));
}

mfem::ParMesh& requireParMesh(Mesh const& mesh)
{
    auto* pmesh = mesh.getParMesh();
    if (pmesh == nullptr) throw std::runtime_error("FieldExporter: the mesh holds no distributed mesh.");
    return *pmesh;
}

// Body names: a named element attribute set with exactly one attribute names that body
// (of several such sets the name that sorts last wins); every other body is "Body_<a>".
std::map<int, std::string> bodyNames(mfem::ParMesh& pmesh)
{
    std::map<int, std::string> names;
    for (auto const& setName : pmesh.attribute_sets.GetAttributeSetNames())
    {
        auto const& set = pmesh.attribute_sets.GetAttributeSet(setName);
        std::set<int> const distinct(set.begin(), set.end());
        if (distinct.size() == 1) names[*distinct.begin()] = setName;
    }
    for (int attribute : pmesh.attributes)
        if (!names.contains(attribute)) names[attribute] = std::format("Body_{}", attribute);
    return names;
}

} // namespace

FieldExportData::FieldExportData(Mesh const& mesh, int attribute, std::string const& name)
    : attribute(attribute), name(name)
{
    updateSubMesh(mesh);
}

FieldExportData::~FieldExportData() = default;

namespace {

// The parent's position at a point of a piece element, through the parent element's map.
class ParentPosition : public mfem::VectorCoefficient
{
  public:
    ParentPosition(mfem::ParMesh const& parent, mfem::Array<int> const& parents)
        : mfem::VectorCoefficient(parent.SpaceDimension()), parent_(parent), parents_(parents)
    {
    }
    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        parent_.GetElementTransformation(parents_[T.ElementNo], &transformation_);
        transformation_.SetIntPoint(&ip);
        transformation_.Transform(ip, V);
    }

  private:
    mfem::ParMesh const& parent_;
    mfem::Array<int> const& parents_;
    mfem::IsoparametricTransformation transformation_;
};

// This process's elements of the attribute as a mesh of their own, each with its parent's
// vertices in the parent's order: the library derives the orientation of edges and faces from
// vertex numbers, so keeping their order keeps every element's reference frame its parent's.
// Its nodes, of the parent's nodal order, are placed through the parent elements' maps, so a
// curved or moved parent is followed exactly.
std::shared_ptr<mfem::ParMesh> localPieceOf(mfem::ParMesh& parent, int attribute, mfem::Array<int>& parents)
{
    parents.SetSize(0);
    for (int e = 0; e < parent.GetNE(); ++e)
        if (parent.GetAttribute(e) == attribute) parents.Append(e);
    std::vector<int> renumbered(static_cast<std::size_t>(parent.GetNV()), -1);
    mfem::Array<int> vertices;
    for (int e : parents)
    {
        parent.GetElementVertices(e, vertices);
        for (int v : vertices) renumbered[static_cast<std::size_t>(v)] = 0;
    }
    int used = 0;
    for (auto& v : renumbered)
        if (v == 0) v = used++;
    mfem::Mesh serial(parent.Dimension(), used, parents.Size(), 0, parent.SpaceDimension());
    for (int v = 0; v < parent.GetNV(); ++v)
        if (renumbered[static_cast<std::size_t>(v)] >= 0) serial.AddVertex(parent.GetVertex(v));
    for (int e : parents)
    {
        parent.GetElementVertices(e, vertices);
        for (int& v : vertices) v = renumbered[static_cast<std::size_t>(v)];
        auto* element = serial.NewElement(parent.GetElementGeometry(e));
        element->SetVertices(vertices);
        element->SetAttribute(attribute);
        serial.AddElement(element);
    }
    serial.FinalizeTopology();
    serial.Finalize(false, false);
    auto piece = std::make_shared<mfem::ParMesh>(MPI_COMM_SELF, serial);

    auto const* parentNodes = parent.GetNodalFESpace();
    int const nodeOrder = parentNodes ? std::max(1, parentNodes->GetMaxElementOrder()) : 1;
    piece->SetCurvature(nodeOrder, false, -1, mfem::Ordering::byVDIM);
    auto& nodes = *piece->GetNodes();
    auto const& space = *nodes.FESpace();
    ParentPosition position(parent, parents);
    mfem::IsoparametricTransformation T;
    mfem::Array<int> vdofs;
    mfem::Vector values;
    for (int e = 0; e < piece->GetNE(); ++e)
    {
        space.GetElementVDofs(e, vdofs);
        values.SetSize(vdofs.Size());
        piece->GetElementTransformation(e, &T);
        space.GetFE(e)->Project(position, T, values);
        nodes.SetSubVector(vdofs, values);
    }
    piece->NodesUpdated();
    return piece;
}

} // namespace

void FieldExportData::updateSubMesh(Mesh const& mesh)
{
    auto& parent = requireParMesh(mesh);
    // The library's sub-mesh of a nonconforming parent refuses its fields ("not implemented
    // for NC meshes") when they are written, so no save of such a mesh would complete.
    if (!parent.Conforming())
    {
        subMesh.reset();
        localParents = std::make_shared<mfem::Array<int>>();
        localPiece = localPieceOf(parent, attribute, *localParents);
        local_parent_ = &parent;
        return;
    }
    localPiece.reset();
    localParents.reset();
    local_parent_ = nullptr;
    mfem::Array<int> attributes(1);
    attributes[0] = attribute;
    // The sub-mesh is returned by value; building it in place avoids copying a mesh.
    subMesh = std::shared_ptr<mfem::ParSubMesh>(
        new mfem::ParSubMesh(mfem::ParSubMesh::CreateFromDomain(parent, attributes)));
}

BodyMesh FieldExportData::bodyMesh() const
{
    if (subMesh) return BodyMesh(*subMesh);
    return BodyMesh(*localPiece, *local_parent_, *localParents);
}

FieldExporter::FieldExporter(Mesh const& mesh, CoefficientFunctionManager const& manager)
    : mesh_(mesh), manager_(manager), self_(std::make_shared<FieldExporter*>(this))
{
    auto& pmesh = requireParMesh(mesh);
    // Every space of the export is built for three dimensions.
    if (pmesh.Dimension() != 3)
        throw std::invalid_argument(std::format(
            "FieldExporter: the mesh is {}-dimensional; field export needs a three-dimensional mesh.",
            pmesh.Dimension()));
    auto const names = bodyNames(pmesh);
    for (int attribute : pmesh.attributes)
        bodies_.push_back(std::make_shared<FieldExportData>(mesh, attribute, names.at(attribute)));
}

FieldExporter::~FieldExporter() = default;

void FieldExporter::addFieldOutput(std::string const& name)
{
    // The name becomes a double-quoted attribute value in the XML of every piece, which the
    // library writes without escaping: a double quote, '<' and '&' break the XML, and a '>'
    // ends the element where the readers look for the start of its inline data.
    if (name.find_first_of("\"<>&") != std::string::npos)
        throw std::invalid_argument(std::format(
            "FieldExporter: field name '{}' cannot be exported: a double quote, '<', '>' or '&' would break the "
            "XML of the output files.",
            name));
    field_names_.insert(name);
}

void FieldExporter::setEvents(std::vector<std::shared_ptr<Event>> const& events)
{
    auto const& eventManager = Simulation::getInstance().getEventManager();
    if (!eventManager) throw std::runtime_error("FieldExporter::setEvents: the simulation has no event manager.");
    for (std::size_t i = 0; i < events.size(); ++i)
        if (!events[i]) throw std::invalid_argument(std::format("FieldExporter::setEvents: event {} is empty.", i));
    std::weak_ptr<FieldExporter*> token = self_;
    for (auto const& event : events)
    {
        eventManager->subscribe(event, [token] {
            if (auto self = token.lock()) (*self)->onEvent();
        });
        events_.push_back(event);
    }
    if (!events.empty()) subscribed_ = true;
}

void FieldExporter::onEvent()
{
    if (active_) save(order_);
}

void FieldExporter::save()
{
    save(order_);
}

void FieldExporter::setOrder(int order)
{
    Admission(Admits, "FieldExporter").whole("order", order);
    order_ = order;
}

nlohmann::json FieldExporter::settings() const
{
    // In name order: the set holds them in an order of each process's own.
    std::set<std::string> const fields(field_names_.begin(), field_names_.end());
    // The events decide which steps write a cycle, each a collective save.
    auto events = nlohmann::json::array();
    for (auto const& event : events_)
    {
        Properties record;
        saveEvent(record, *event);
        events.push_back(std::move(record.getJson()));
    }
    return {{"Order", order_},
            {"Active", active_},
            {"Fields", fields},
            {"Events", std::move(events)},
            {"OutputDirectory", output_directory_.generic_string()}};
}

void FieldExporter::save(int order)
{
    PerformanceTracker tracker("FieldExporter::save");
    // Every process writes its piece of each field, and the main process lists the pieces.
    auto arguments = settings();
    arguments["Order"] = order;
    requireSameCall("FieldExporter.save", arguments);
    Admission(Admits, "FieldExporter").whole("order", order);
    // The bodies' curved meshes and output spaces are of this order, continuous and not; an
    // order this machine cannot hold is refused before any of them is built.
    std::string const ordered = std::format("order {}", order);
    auto asExporter = [&](auto&& work) { namingAllocationFailure("FieldExporter", ordered, work); };
    if (auto const* pmesh = mesh_.getParMesh())
        asExporter([&] { refuseOrderBeyondMemory(ElementFamily::HOne, order, pmesh->Dimension(), *pmesh); });
    auto const& simulation = Simulation::getInstance();
    auto const& models = simulation.getModelManager();
    if (models && !models->isInitialized())
        throw std::runtime_error("FieldExporter: Initialize Simulation before saving fields.");
    auto const& runner = simulation.getRunner();
    if (!runner) throw std::runtime_error("FieldExporter: the simulation has no runner to give the cycle value.");

    agreeOnExport([&] { std::filesystem::create_directories(output_directory_); });

    double const time = runner->getCycleValue();
    for (auto const& body : bodies_)
    {
        {
            PerformanceTracker phase("FieldExporter::save::submesh");
            body->updateSubMesh(mesh_);
            auto& bodyMesh = body->bodyMesh().mesh;
            bodyMesh.EnsureNodes();
            if (order >= 2)
                asExporter([&] { bodyMesh.SetCurvature(order, false, -1, mfem::Ordering::byVDIM); });
        }
        auto const bodyMesh = body->bodyMesh();
        // Declared so that the collection goes first, then the fields, then their spaces.
        std::unique_ptr<BodySpaces> spaces;
        std::vector<ProjectedField> fields;
        auto collection =
            FieldOutput::makeDataCollection(output_directory_, body->attribute, bodyMesh.mesh, order, cycle_);
        {
            PerformanceTracker phase("FieldExporter::save::spaces");
            asExporter([&] { spaces = std::make_unique<BodySpaces>(bodyMesh.mesh, order); });
        }
        agreeOnExport([&] {
            for (auto const& name : field_names_)
            {
                for (auto& projected : projectField(name, bodyMesh, *spaces, manager_))
                {
                    collection->RegisterField(projected.name, projected.field.get());
                    fields.push_back(std::move(projected));
                }
            }
        });
        {
            PerformanceTracker phase("FieldExporter::save::write");
            // The collection flags a directory it could not make, but not a piece it could
            // not write: a piece left over from an earlier run must not pass for this one.
            auto const piece = output_directory_ / FieldOutput::piecePath(body->attribute, cycle_, Parallel::GetRank());
            std::error_code ignored;
            std::filesystem::remove(piece, ignored);
            agreeOnExport([&] {
                if (body->subMesh)
                    collection->Save();
                else
                    FieldOutput::writePiece(*collection, piece);
                if (collection->Error() != mfem::DataCollection::No_Error || !std::filesystem::is_regular_file(piece) ||
                    std::filesystem::file_size(piece) == 0)
                {
                    throw std::runtime_error(
                        std::format("FieldExporter: the piece {} of body '{}' could not be written.", piece.string(),
                                    body->name));
                }
            });
        }
    }
    // Only the time of a cycle whose pieces were all written is recorded, so that entry i of
    // the series is the cycle index of cycle i.
    cycle_values_.push_back(time);

    if (!bodies_.empty())
    {
        PerformanceTracker phase("FieldExporter::save::index");
        if (Parallel::isMain())
        {
            std::vector<FieldOutput::BodyEntry> entries;
            for (auto const& body : bodies_) entries.push_back({body->attribute, body->name});
            FieldOutput::writeCycleIndex(output_directory_, cycle_, entries, Parallel::GetNumProcesses());
            FieldOutput::writeSeriesFile(output_directory_, cycle_values_);
        }
    }
    if (Parallel::isMain()) std::cout << FieldOutput::completionLine(cycle_, time, output_directory_) << std::endl;
    ++cycle_;
}

} // namespace vornel
