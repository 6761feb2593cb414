#include "Core/Mesh/Mesh.hpp"

#include "Core/Machine/Agreement.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Machine/SharedFile.hpp"
#include "Core/Mesh/AdjacentElement.hpp"
#include "Core/Mesh/CheckMesh.hpp"
#include "Core/Mesh/LoadingAgreement.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Mesh/PeriodicityMapping.hpp"
#include "Core/Mesh/PointLocator.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <format>
#include <fstream>
#include <memory>
#include <spanstream>
#include <stdexcept>
#include <system_error>

namespace vornel {

namespace {

// Every local step of the pipeline agrees on its outcome before the next collective call;
// the processes that did not fail report the lowest failing rank's message.
template <typename F>
void agreeOnFailure(F&& step)
{
    Parallel::agreeOnFailure({}, std::forward<F>(step));
}

// The library's reader without the finalisation that closes it. A straight-sided mesh that
// is reordered right after reading is finalised once, after the reordering; of the reader's
// finalisation only what it does to the elements themselves is done before (orientation, and
// the refinement marking of simplices, which rotates their vertices): the reordering numbers
// the vertices in the order the elements then list them. The topology that finalisation
// builds, the reordering builds again.
struct UnfinalizedMesh : mfem::Mesh
{
    void load(std::istream& in) { Loader(in, 0); }

    static void orientAndMark(mfem::Mesh& mesh)
    {
        mesh.CheckElementOrientation(true);
        (mesh.*(&UnfinalizedMesh::MarkForRefinement))();
    }

    static void setMeshGenerator(mfem::Mesh& mesh) { (mesh.*(&UnfinalizedMesh::SetMeshGen))(); }
};

// The mesh the library's reader builds from the text the check has read: vertices,
// elements and boundary elements in file order, the topology without generated boundary,
// then (with `finalize`) the reader's finalisation. `topology` false: a reordering and the
// finalisation follow, so a mesh whose finalisation builds the topology anew gets none here.
std::unique_ptr<mfem::Mesh> buildSerial(CheckMesh::MeshText const& text, bool finalize, bool topology)
{
    auto mesh = std::make_unique<mfem::Mesh>(text.dimension, text.vertexCount, text.elementCount,
                                             text.boundaryCount, text.spaceDimension);
    auto const sdim = static_cast<std::size_t>(text.spaceDimension);
    for (int v = 0; v < text.vertexCount; ++v) mesh->AddVertex(&text.coordinates[static_cast<std::size_t>(v) * sdim]);
    auto add = [&](std::vector<int> const& data, int count, auto&& append) {
        int const* entry = data.data();
        for (int i = 0; i < count; ++i)
        {
            mfem::Element* element = mesh->NewElement(entry[1]);
            element->SetAttribute(entry[0]);
            element->SetVertices(entry + 2);
            entry += 2 + element->GetNVertices();
            append(element);
        }
    };
    add(text.elements, text.elementCount, [&](mfem::Element* element) { mesh->AddElement(element); });
    add(text.boundary, text.boundaryCount, [&](mfem::Element* element) { mesh->AddBdrElement(element); });
    // Names of groups of the cells' dimension become sets of attributes, those of one dimension
    // below sets of boundary attributes, each filled number by number as the reader fills it.
    for (auto const& [key, name] : text.physicalNames)
    {
        auto const [dimension, number] = key;
        if (dimension != text.dimension && dimension != text.dimension - 1) continue;
        auto& sets = dimension == text.dimension ? mesh->attribute_sets : mesh->bdr_attribute_sets;
        if (!sets.AttributeSetExists(name)) sets.CreateAttributeSet(name);
        sets.AddToAttributeSet(name, number);
    }
    // The finalisation of a solid mesh with simplices orients and marks its elements from
    // their vertices alone and then builds the whole topology anew (attribute lists
    // included), so the topology is built there only: built before, it would be thrown away
    // unread. Other meshes keep the topology the reader builds.
    UnfinalizedMesh::setMeshGenerator(*mesh);
    if (mesh->Dimension() == 3 && (mesh->MeshGenerator() & 1) != 0)
    {
        if (finalize) mesh->Finalize(true, true);
        if (finalize || !topology) return mesh;
    }
    mesh->FinalizeTopology(false);
    if (finalize) mesh->Finalize(true, true);
    return mesh;
}

// Collective: the main process reads the file and every process parses its bytes, so
// all of them build the same mesh. What the library's reader would turn into zeros, a heap
// corruption or a hang further on is refused here, before any parallel mesh exists.
// `finalize` false leaves the mesh as the reader has it before its finalisation; with
// `topology` false too, the mesh built from the check's text has no topology yet either.
// The reader looks each boundary element up among the faces of the cells, by its three lowest
// vertex numbers, and aborts naming only those numbers where none of the cells has such a face:
// a boundary element whose corners are wrong, or a line of the file read as another element.
// Where the mesh read so far is at hand (`mesh`), the boundary element of those vertices is
// named; its order is the file's, while its vertices may have been numbered anew with the cells'
// ordering.
[[noreturn]] void refuseFaceOfNoCell(std::exception const& error, std::string const& path,
                                     mfem::Mesh const* mesh = nullptr)
{
    std::string_view const text = error.what();
    int vertices[3] = {0, 0, 0};
    constexpr std::string_view lookup = "MFEM abort: (r,c,f) = (";
    if (!text.starts_with(lookup) ||
        std::sscanf(text.data() + lookup.size(), "%d,%d,%d)", &vertices[0], &vertices[1], &vertices[2]) != 3)
        throw;
    for (int b = 0; mesh != nullptr && b < mesh->GetNBE(); ++b)
    {
        mfem::Array<int> corners;
        mesh->GetBdrElementVertices(b, corners);
        corners.Sort();
        if (corners.Size() >= 3 && corners[0] == vertices[0] && corners[1] == vertices[1] && corners[2] == vertices[2])
            throw std::runtime_error(
                std::format("Mesh: cannot read mesh file '{}': {}", path, CheckMesh::faceOfNoCell(b)));
    }
    throw std::runtime_error(std::format("Mesh: cannot read mesh file '{}': a boundary element on the vertices {}, {} "
                                         "and {} (counted from 0 in the file's order of vertices or nodes; of a "
                                         "quadrilateral, its three lowest) is no face of any cell: its corners are "
                                         "wrong, or a line of the file is broken; correct it, or write the file again.",
                                         path, vertices[0], vertices[1], vertices[2]));
}

std::unique_ptr<mfem::Mesh> readSerial(std::string const& path, bool finalize = true, bool topology = true)
{
    std::string text;
    {
        PerformanceTracker timer("Mesh::read");
        // What the library's own reader says of a file it cannot open; it would open a
        // directory and fail on reading it in the stream library's words.
        text = SharedFile::read(path, std::function<std::string()>([&]() -> std::string {
            std::error_code error;
            if (std::filesystem::is_directory(path, error))
                return std::format("Mesh: cannot read mesh file '{}': it is a directory; give the path of a mesh file.",
                                   path);
            try
            {
                mfem::Mesh unread(path, 0, 1, true);
            }
            catch (std::exception const& error)
            {
                return error.what();
            }
            return std::format("Mesh file not found: {}", path);
        }));
    }
    CheckMesh::TextSummary summary;
    {
        PerformanceTracker timer("Mesh::textCheck");
        summary = CheckMesh::checkMeshText(text, path);
    }
    std::unique_ptr<mfem::Mesh> serial;
    try
    {
        PerformanceTracker timer("Mesh::read");
        if (summary.mesh)
        {
            // What the check has read is not read again.
            std::string().swap(text);
            serial = buildSerial(*summary.mesh, finalize, topology);
            summary.mesh.reset();
        }
        else
        {
            std::ispanstream in(std::span<char const>(text.data(), text.size()));
            if (finalize)
            {
                serial = std::make_unique<mfem::Mesh>(in, 0, 1, true);
            }
            else
            {
                auto unfinalized = std::make_unique<UnfinalizedMesh>();
                unfinalized->load(in);
                serial = std::move(unfinalized);
            }
        }
    }
    catch (std::exception const& error)
    {
        refuseFaceOfNoCell(error, path);
    }
    PerformanceTracker timer("Mesh::textCheck");
    if (finalize) CheckMesh::requireBoundaryOnFaces(*serial, path);
    CheckMesh::checkNodeCount(summary, *serial, path);
    CheckMesh::checkSerialMesh(*serial, std::format("mesh file '{}'", path));
    return serial;
}

bool reorders(mfem::Mesh const& serial, MeshOrdering ordering)
{
    return ordering != MeshOrdering::NONE && serial.Conforming() && !serial.NURBSext;
}

void applyOrdering(mfem::Mesh& serial, MeshOrdering ordering)
{
    if (!reorders(serial, ordering)) return;
    mfem::Array<int> order;
    if (ordering == MeshOrdering::HILBERT)
        serial.GetHilbertElementOrdering(order);
    else
        serial.GetGeckoElementOrdering(order, 4, 4, 2, 0, false, 0.0);
    serial.ReorderElements(order, true);
}

// Whether conversion, non-conformity or reordering leave the mesh to be finalised again.
// A reordering rebuilds the element, edge and face tables itself; only a mesh with
// simplices is finalised after it, since their refinement marking follows the new vertex
// numbers.
bool preparationChanges(mfem::Mesh const& serial, Mesh::NonConformingOption nonconforming, MeshOrdering ordering)
{
    bool const simplices = (serial.MeshGenerator() & 1) != 0;
    return serial.NURBSext || nonconforming.is_nonconforming || (simplices && reorders(serial, ordering));
}

// A conforming mesh keeps the orientation of its sheets; the conversion drops it, so it is
// recorded from the mesh about to be converted.
// A hexahedral mesh loaded conforming turns nonconforming at its first local refinement.
void keepSheetOrientation(mfem::Mesh const& serial)
{
    if (!serial.Nonconforming())
        recordSheets(serial);
    else
        clearSheets();
}

// Conversion, non-conformity and reordering, the part shared by construction and swap.
void prepareSerial(mfem::Mesh& serial, Mesh::NonConformingOption nonconforming, MeshOrdering ordering)
{
    if (serial.NURBSext) serial.SetCurvature(5, false, -1, mfem::Ordering::byVDIM);
    if (nonconforming.is_nonconforming) serial.EnsureNCMesh(nonconforming.simplicies_nonconforming);
    applyOrdering(serial, ordering);
}

int worldSize()
{
    int n = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &n);
    return n < 1 ? 1 : n;
}

void requireNodesByVDim(mfem::ParMesh const& mesh)
{
    auto const* nodes = mesh.GetNodes();
    if (nodes && nodes->FESpace()->GetOrdering() != mfem::Ordering::byVDIM)
        throw std::runtime_error(
            "Mesh: the nodal finite-element space must be ordered by vector dimension (byVDIM); the mesh file "
            "stores its high-order nodes in the other ordering.");
}

// First-order nodes for a straight-sided mesh, as the library's EnsureNodes makes them but
// copied from the vertices instead of projected element by element: first-order nodes sit
// on the vertices, so the values are the same, at a fraction of the cost.
void ensureNodes(mfem::ParMesh& mesh)
{
    if (mesh.GetNodes()) return;
    int const sdim = mesh.SpaceDimension();
    auto collection = std::make_unique<mfem::H1_FECollection>(1, mesh.Dimension());
    auto space = std::make_unique<mfem::ParFiniteElementSpace>(&mesh, collection.get(), sdim, mfem::Ordering::byVDIM);
    auto nodes = std::make_unique<mfem::ParGridFunction>(space.get());
    mfem::Array<int> vdofs;
    for (int v = 0; v < mesh.GetNV(); ++v)
    {
        space->GetVertexVDofs(v, vdofs);
        double const* x = mesh.GetVertex(v);
        for (int d = 0; d < sdim; ++d) (*nodes)(vdofs[d]) = x[d];
    }
    // The nodes own their space and collection, and the mesh owns the nodes.
    nodes->MakeOwner(collection.release());
    space.release();
    mesh.NewNodes(*nodes.release(), true);
}

} // namespace

Mesh::Mesh(std::string const& path, SharedList<MatchingInterfaceCondition> const& matching,
           SharedList<MergedInterfaceCondition> const& merged, NonConformingOption nonconforming,
           MeshOrdering ordering, Partitioning partitioning)
    : time_stamp_(TimeStamp::next())
{
    // Every step below is collective; before the simulation exists there is nobody to talk to.
    if (!Parallel::isRunning())
        throw std::runtime_error(std::format(
            "Mesh: cannot load mesh file '{}' before the simulation is created (Simulation.New starts the processes).",
            path));
    int const nranks = worldSize();
    std::unique_ptr<mfem::Mesh> serial;
    std::vector<int> partition;
    agreeOnFailure([&] {
        // The topology may be built only after the reading (with the reordering), where a
        // boundary element that is no face of a cell is found.
        try
        {
            // Reordering comes straight after reading unless merging or non-conformity
            // comes between; the mesh is then finalised once, after it.
            bool const deferred = merged.empty() && !nonconforming.is_nonconforming && ordering != MeshOrdering::NONE;
            // The space-filling curve reads only the element centres, and the reordering along it
            // builds the topology itself.
            serial = readSerial(path, !deferred, !(deferred && ordering == MeshOrdering::HILBERT));
            PerformanceTracker timer("Mesh::ordering");
            // Cells are named in the file's order, so they are checked before any reordering, once
            // the reader has turned those it can.
            std::string const source = std::format("mesh file '{}'", path);
            if (deferred && reorders(*serial, ordering) && !serial->GetNodes())
            {
                UnfinalizedMesh::orientAndMark(*serial);
                CheckMesh::requireOrientedCells(*serial, source);
                applyOrdering(*serial, ordering);
                // Simplices are marked again along the new numbering, which builds the topology
                // anew; of the finalisation only the boundary's orientation is left for others.
                bool const simplices = (serial->MeshGenerator() & 1) != 0;
                if (simplices)
                    serial->Finalize(true, true);
                else
                    serial->CheckBdrElementOrientation(true);
                CheckMesh::requireBoundaryOnFaces(*serial, path);
                keepSheetOrientation(*serial);
                return;
            }
            if (deferred)
            {
                serial->Finalize(true, true);
                CheckMesh::requireBoundaryOnFaces(*serial, path);
            }
            CheckMesh::requireOrientedCells(*serial, source);
            // The reader leaves the mesh finalised; only a changed mesh is finalised again.
            bool const changed = !merged.empty() || preparationChanges(*serial, nonconforming, ordering);
            applyMerging(*serial, merged);
            keepSheetOrientation(*serial);
            prepareSerial(*serial, nonconforming, ordering);
            if (changed)
            {
                serial->FinalizeTopology(true);
                serial->Finalize(true, true);
            }
        }
        catch (std::exception const& error)
        {
            refuseFaceOfNoCell(error, path, serial.get());
        }
    });

    {
        PerformanceTracker timer("Mesh::partition");
        agreeOnFailure([&] { partition = computeMatchingPartition(*serial, matching, nranks); });
        if (!partition.empty())
        {
            pmesh_ = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, *serial, partition.data(), 1);
        }
        else if (partitioning == Partitioning::Balanced)
        {
            // Owned, so that it is freed when the parallel mesh constructor throws.
            std::unique_ptr<int[]> const p(serial->GeneratePartitioning(nranks, 1));
            pmesh_ = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, *serial, p.get(), 1);
        }
        else
        {
            pmesh_ = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, *serial, nullptr, 1);
        }
        MeshShapeKey::forgetAll();
        // The parallel constructor leaves its mesh finalised. The serial copy goes before the
        // nodes are made, so that they reuse its memory.
        serial.reset();
        agreeOnFailure([&] { canonicalizeMatchingFaces(*pmesh_, matching); });
    }

    // Checked before straight-sided meshes get their first-order nodes: those nodes are
    // the vertices, which the checks read directly.
    {
        PerformanceTracker timer("Mesh::geometryCheck");
        CheckMesh::checkGeometry(*pmesh_, true);
    }
    {
        PerformanceTracker timer("Mesh::nodes");
        ensureNodes(*pmesh_);
    }
    if (Logger::getLogLevel() == Verbosity::DEBUG)
    {
        int n = pmesh_->CheckElementOrientation(false);
        if (n > 0) Logger::log(Verbosity::DEBUG, "Mesh has wrong element orientation in {} elements.", n);
        n = pmesh_->CheckBdrElementOrientation(false);
        if (n > 0) Logger::log(Verbosity::DEBUG, "Mesh has wrong boundary element orientation in {} elements.", n);
    }

    agreeOnFailure([&] { requireNodesByVDim(*pmesh_); });
    cells_in_file_ = pmesh_->GetGlobalNE();
    PerformanceTracker timer("Mesh::summary");
    printMeshInformation(*pmesh_);
}

void requireSameLoading(std::string_view call, std::string const& path,
                        SharedList<MatchingInterfaceCondition> const& matching,
                        SharedList<MergedInterfaceCondition> const& merged, Mesh::NonConformingOption nonconforming,
                        MeshOrdering ordering, Partitioning partitioning)
{
    nlohmann::json arguments;
    std::exception_ptr failure;
    try
    {
        Properties interfaces;
        interfaces.save("matching", matching);
        interfaces.save("merging", merged);
        arguments = std::move(interfaces.getJson());
        arguments["nonconforming"] = {{"is_nonconforming", nonconforming.is_nonconforming},
                                      {"simplicies_nonconforming", nonconforming.simplicies_nonconforming}};
        arguments["ordering"] = ordering == MeshOrdering::HILBERT ? "HILBERT"
                                : ordering == MeshOrdering::GECKO ? "GECKO"
                                                                  : "NONE";
        arguments["partitioning"] = partitioning == Partitioning::Contiguous ? "Contiguous" : "Balanced";
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    requireSameCall(call, arguments, failure);
    requireSameFileContent(call, "mesh_path", path);
}

Mesh::~Mesh()
{
    MeshShapeKey::forgetAll();
}

void Mesh::noteChangeSinceLoad(std::string what)
{
    if (std::ranges::find(changes_since_load_, what) == changes_since_load_.end())
        changes_since_load_.push_back(std::move(what));
}

void Mesh::markModified() const
{
    time_stamp_ = TimeStamp::next();
    if (!pmesh_) return;
    pmesh_->NodesUpdated();
    // The faces on a process boundary read the neighbouring process's elements through
    // copies of its nodes, taken when they were first exchanged: moved nodes must be sent
    // again, or those faces join this process's moved elements to the neighbour's old ones.
    // Collective, as every mover is.
    if (pmesh_->have_face_nbr_data) pmesh_->ExchangeFaceNbrNodes();
}

PointLocator& Mesh::getPointLocator() const
{
    if (!point_locator_) point_locator_ = std::make_unique<PointLocator>();
    return *point_locator_;
}

MeshTopology const& Mesh::getTopology() const
{
    // Building is collective, so the processes rebuild when any of them finds its copy stale.
    int stale = (topology_ && topology_stamp_ == time_stamp_) ? 0 : 1;
    if (Parallel::isRunning()) Parallel::GlobalMax(stale);
    if (stale != 0)
    {
        topology_ = std::make_unique<MeshTopology>(*pmesh_);
        topology_stamp_ = time_stamp_;
    }
    return *topology_;
}

std::unique_ptr<mfem::ParMesh> Mesh::swap(std::string const& path,
                                          SharedList<MatchingInterfaceCondition> const& matching,
                                          SharedList<MergedInterfaceCondition> const& merged,
                                          NonConformingOption nonconforming, std::vector<int>* partition,
                                          MeshOrdering ordering)
{
    std::unique_ptr<mfem::Mesh> serial;
    agreeOnFailure([&] { serial = readSerial(path); });
    auto previous = swap(*serial, matching, merged, nonconforming, partition, ordering);
    if (previous)
    {
        changes_since_load_.clear();
        cells_in_file_ = pmesh_->GetGlobalNE();
    }
    return previous;
}

std::unique_ptr<mfem::ParMesh> Mesh::swap(mfem::Mesh& serial, SharedList<MatchingInterfaceCondition> const& matching,
                                          SharedList<MergedInterfaceCondition> const& merged,
                                          NonConformingOption nonconforming, std::vector<int>* partition,
                                          MeshOrdering ordering)
{
    int const nranks = worldSize();
    int wrongElements = 0, wrongBoundary = 0;
    std::vector<int> used;
    agreeOnFailure([&] {
        CheckMesh::checkSerialMesh(serial, "the replacement mesh");
        applyMerging(serial, merged);
        if (!serial.bdr_attribute_sets.SetsExist())
            for (auto const& name : pmesh_->bdr_attribute_sets.GetAttributeSetNames())
                serial.bdr_attribute_sets.SetAttributeSet(name, pmesh_->bdr_attribute_sets.GetAttributeSet(name));
        keepSheetOrientation(serial);
        prepareSerial(serial, nonconforming, ordering);
        serial.FinalizeTopology(true);
        serial.Finalize(true, true);
        wrongElements = serial.CheckElementOrientation(true);
        if (wrongElements == 0) wrongBoundary = serial.CheckBdrElementOrientation(true);
        if (wrongElements == 0 && wrongBoundary == 0)
        {
            if (partition && !partition->empty())
                used = *partition;
            else
                used = computeMatchingPartition(serial, matching, nranks);
            if (used.empty())
            {
                std::unique_ptr<int[]> const p(serial.GeneratePartitioning(nranks, 1));
                used.assign(p.get(), p.get() + serial.GetNE());
            }
            if (static_cast<int>(used.size()) != serial.GetNE())
                throw std::runtime_error(std::format(
                    "Mesh::swap: the partition has {} entries for a mesh of {} elements.", used.size(), serial.GetNE()));
        }
    });
    if (wrongElements > 0)
    {
        Logger::log(Verbosity::ERROR, "Mesh has {} elements with wrong orientation.", wrongElements);
        return nullptr;
    }
    if (wrongBoundary > 0)
    {
        Logger::log(Verbosity::ERROR, "Mesh has {} boundary elements with wrong orientation.", wrongBoundary);
        return nullptr;
    }

    // The parallel constructor leaves its mesh finalised. Finalising it again would take each
    // process's path from its own cells: a process without any takes none of the simplices'
    // collective steps, and the others wait for it.
    auto fresh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial, used.data(), 1);
    if (partition) *partition = used;
    agreeOnFailure([&] { canonicalizeMatchingFaces(*fresh, matching); });
    CheckMesh::checkGeometry(*fresh, false);
    printMeshInformation(*fresh);

    pmesh_->Swap(*fresh);
    MeshShapeKey::forgetAll();
    // The library's swap leaves the attribute-set tables behind; they belong to the contents.
    std::swap(pmesh_->attribute_sets.attr_sets, fresh->attribute_sets.attr_sets);
    std::swap(pmesh_->bdr_attribute_sets.attr_sets, fresh->bdr_attribute_sets.attr_sets);
    ensureNodes(*pmesh_);
    point_locator_.reset();
    time_stamp_ = TimeStamp::next();
    return fresh;
}

int Mesh::GetNumberVertices() const
{
    return pmesh_->GetNV();
}

int Mesh::GetNumberCells() const
{
    return pmesh_->GetNE();
}

int Mesh::GetTotalNumberCells() const
{
    return Parallel::GetSum(pmesh_->GetNE());
}

int Mesh::GetNumberBoundaryFaces() const
{
    return pmesh_->GetNBE();
}

int Mesh::GetNumberEdges() const
{
    return pmesh_->GetNEdges();
}

int Mesh::GetNumberFaces() const
{
    return pmesh_->GetNFaces();
}

void Mesh::scale(double factor)
{
    // Each process moves its own cells: a factor of one process's own tears the mesh apart.
    requireSameCall("Mesh.scale", {{"scale_factor", factor}});
    int const sdim = pmesh_->SpaceDimension();
    for (int v = 0; v < pmesh_->GetNV(); ++v)
    {
        double* x = pmesh_->GetVertex(v);
        for (int d = 0; d < sdim; ++d) x[d] *= factor;
    }
    if (auto* nodes = pmesh_->GetNodes()) *nodes *= factor;
    scaleSheets(factor);
    noteChangeSinceLoad(std::format("scaled by {:g}", factor));
    markModified();
}

void Mesh::applyMerging(mfem::Mesh& serial, SharedList<MergedInterfaceCondition> const& merged)
{
    if (merged.empty()) return;
    Core::Mesh::PeriodicityMapping::Options const options{1e-10, 3};
    std::vector<mfem::Vector> translations;
    translations.reserve(merged.size());
    for (auto const& condition : merged)
        translations.push_back(Core::Mesh::PeriodicityMapping::compute_translation_from_bdr_attrs(
            serial, condition->getMarker0(), condition->getMarker1(), options));
    auto const mapping = serial.CreatePeriodicVertexMapping(translations, 1e-3);
    serial = mfem::Mesh::MakePeriodic(serial, mapping);
}

void Mesh::printMeshInformation(mfem::Mesh const& mesh)
{
    double sums[4] = {static_cast<double>(mesh.GetNE()), static_cast<double>(mesh.GetNV()),
                      static_cast<double>(mesh.GetNEdges()), static_cast<double>(mesh.GetNFaces())};
    Parallel::AllReduce(sums, 4);

    int order = 1;
    std::string error;
    if (auto const* nodes = mesh.GetNodes())
    {
        auto const* space = nodes->FESpace();
        if (space->IsVariableOrder())
            error = "Mesh: variable-order geometry is not supported";
        else
            order = space->GetMaxElementOrder();
    }
    agreeOnFailure([&] {
        if (!error.empty()) throw std::runtime_error(error);
    });
    Parallel::GlobalMax(order);

    Logger::log(Verbosity::DEFAULT, "Mesh: Elements({}) Vertices({}) Edges({}) Faces({}) Order({}) {}",
                static_cast<long long>(sums[0]), static_cast<long long>(sums[1]), static_cast<long long>(sums[2]),
                static_cast<long long>(sums[3]), order, mesh.Conforming() ? "Conforming" : "Nonconforming");

    if (Logger::getLogLevel() == Verbosity::DEBUG && mesh.GetNodes())
        logPartitionDuplicationRatio(mesh.GetNodes()->FESpace());
}

void Mesh::logPartitionDuplicationRatio(mfem::FiniteElementSpace const* space)
{
    auto const* parallel = dynamic_cast<mfem::ParFiniteElementSpace const*>(space);
    if (!parallel) return;
    double const sum = Parallel::GetSum(static_cast<double>(parallel->GetVSize()));
    auto* mutableSpace = const_cast<mfem::ParFiniteElementSpace*>(parallel);
    double const global = static_cast<double>(mutableSpace->Dof_TrueDof_Matrix()->GetGlobalNumCols());
    double const ratio = global > 0 ? sum / global : 1.0;
    if (Logger::getLogLevel() == Verbosity::DEBUG)
        Logger::log(Verbosity::DEBUG,
                    "Mesh: partition dof-duplication ratio = {:.2f} (sum local vsize {:.0f} / global true dofs {:.0f})",
                    ratio, sum, global);
    if (ratio > 1.2 && Logger::getLogLevel() <= Verbosity::WARNING)
        Logger::log(Verbosity::WARNING,
                    "Mesh: high dof-duplication ratio {:.2f} (> {:.1f}) -- the partition is ghost/halo heavy. "
                    "Nonconforming meshes default to a space-filling-curve partition (higher edge-cut than METIS); the "
                    "parallel solve will be communication-bound. Consider passing an explicit METIS partition.",
                    ratio, 1.2);
}

} // namespace vornel
