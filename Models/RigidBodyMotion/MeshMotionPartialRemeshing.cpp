/*
 * Replaces the mesh of one volume region by a newly generated one and carries over the elements
 * outside it. apply gathers the mesh on the main process, which checks the boundaries, orders the
 * region's surface, meshes its volume, joins it to the rest and picks an owner for each element;
 * install then broadcasts the result and hands it to the domain. A map from old to new element
 * numbers links the two meshes. One remesh can be kept so that restart brings that mesh back.
 * Processes must enter apply and restart together, as both communicate.
 */
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshBroadcast.hpp"
#include "Core/Mesh/PartialRemeshing/Mesher.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <format>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace vornel::Models::RigidBodyMotion {

MeshMotionPartialRemeshing::MeshMotionPartialRemeshing(Marker const& marker, Marker const& remesh_boundary_,
                                                       double grading_, int volume_optimization_steps_)
    : region_marker(marker), remesh_boundary(remesh_boundary_), grading(grading_),
      volume_optimization_steps(volume_optimization_steps_)
{
    Admission(Admits, "MeshMotionPartialRemeshing")
        .number("grading", grading)
        .whole("volume_optimization_steps", volume_optimization_steps);
}

MeshMotionPartialRemeshing::MeshMotionPartialRemeshing(Properties const& properties) : SerializableObject(properties)
{
    properties.load(region_marker, "Marker");
    properties.load(remesh_boundary, "RemeshBoundary");
    properties.load(grading, "Grading");
    properties.load(volume_optimization_steps, "VolumeOptimizationSteps");
}

MeshMotionPartialRemeshing::~MeshMotionPartialRemeshing() = default;

void MeshMotionPartialRemeshing::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Marker", region_marker);
    properties.save("RemeshBoundary", remesh_boundary);
    properties.save("Grading", grading);
    properties.save("VolumeOptimizationSteps", volume_optimization_steps);
}

// Orders the surface by its geometry instead of by the numbering it came with, so the later steps
// depend less on that numbering. Vertices are sorted by x, then y, then z, and the indices in the
// triangles and in vertexMap follow. Vertices with equal coordinates are not merged and keep their
// relative order.
void MeshMotionPartialRemeshing::canonicalizeSurface(PartialRemeshing::SurfaceMeshData& surface)
{
    using Triangle = PartialRemeshing::SurfaceMeshData::Triangle;
    auto sortedCorners = [](Triangle const& t) {
        std::array<int, 3> key = t.corners;
        std::sort(key.begin(), key.end());
        return key;
    };
    std::set<std::tuple<int, int, int, int>> seen;
    std::vector<Triangle> unique;
    for (auto const& t : surface.triangles)
    {
        auto const k = sortedCorners(t);
        // Corners are compared as a set: (4, 7, 2) and (2, 4, 7) with attribute 5 share the key
        // (2, 4, 7, 5), and the first one stays, with its winding. The same corners under another
        // attribute remain a separate triangle.
        if (seen.emplace(k[0], k[1], k[2], t.attribute).second) unique.push_back(t);
    }

    std::vector<int> order(surface.vertices.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        auto const& p = surface.vertices[a];
        auto const& q = surface.vertices[b];
        return std::tie(p.x, p.y, p.z) < std::tie(q.x, q.y, q.z);
    });
    std::vector<int> position(order.size());
    std::vector<PartialRemeshing::SurfaceMeshData::Vertex> vertices(order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
    {
        // position is the inverse of order: with order {2, 0, 1}, old vertex 2 becomes 0, vertex 0
        // becomes 1 and vertex 1 becomes 2.
        position[order[i]] = static_cast<int>(i);
        vertices[i] = surface.vertices[order[i]];
    }
    surface.vertices = std::move(vertices);
    for (auto& t : unique)
        for (int& c : t.corners) c = position[c];
    for (auto& [meshVertex, surfaceVertex] : surface.vertexMap) surfaceVertex = position[surfaceVertex];

    // Has to follow the renumbering, because the keys use the new indices. Only the list is
    // reordered; the corners within a triangle keep their sequence and so its orientation.
    std::stable_sort(unique.begin(), unique.end(), [&](Triangle const& a, Triangle const& b) {
        auto const ka = sortedCorners(a);
        auto const kb = sortedCorners(b);
        return std::tie(ka, a.attribute) < std::tie(kb, b.attribute);
    });
    surface.triangles = std::move(unique);
}

// Picks owners in three passes: copied elements stay with their old process, new elements sharing
// a face with a copied one join it, and the rest take the owner of the old region element with the
// nearest centre. elementMap must still hold serial numbers here, so this runs before
// renumberByOwner.
std::vector<int> MeshMotionPartialRemeshing::assignNewPartition(mfem::Mesh& mesh, mfem::Mesh& old,
                                                                std::vector<int> const& oldOwner,
                                                                IndexMap const& elementMap,
                                                                std::vector<int> const& regionAttributes)
{
    std::vector<int> owner(mesh.GetNE(), -1);
    // Kept apart from owner so that the face pass spreads by one layer only: an element it has
    // just assigned is not in this set and passes nothing on.
    std::unordered_set<int> kept;
    for (auto const& [o, n] : elementMap)
    {
        owner[n] = oldOwner[o];
        kept.insert(n);
    }
    mfem::Array<int> faces, orientations;
    for (int k = 0; k < mesh.GetNE(); ++k)
    {
        if (!kept.contains(k)) continue;
        mesh.GetElementFaces(k, faces, orientations);
        for (int f : faces)
        {
            int e1 = -1, e2 = -1;
            mesh.GetFaceElements(f, &e1, &e2);
            int const neighbour = e1 == k ? e2 : e1;
            // The neighbour is -1 on an outer face. A new element touching copied elements of two
            // processes follows the lowest-numbered of them, as later ones find it taken.
            if (neighbour >= 0 && owner[neighbour] < 0) owner[neighbour] = owner[k];
        }
    }
    std::vector<int> regionOwner;
    mfem::KDTree3D tree;
    mfem::Vector centre(3);
    for (int e = 0; e < old.GetNE(); ++e)
    {
        if (std::find(regionAttributes.begin(), regionAttributes.end(), old.GetAttribute(e)) == regionAttributes.end())
            continue;
        old.GetElementCenter(e, centre);
        tree.AddPoint(centre.GetData(), static_cast<int>(regionOwner.size()));
        regionOwner.push_back(oldOwner[e]);
    }
    if (!regionOwner.empty())
    {
        // The tree has to be sorted after the last AddPoint and before the first query.
        tree.Sort();
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            if (owner[e] >= 0) continue;
            mesh.GetElementCenter(e, centre);
            owner[e] = regionOwner[tree.FindClosestPoint(centre.GetData())];
        }
    }
    // An owner is still -1 here only if the old mesh had no element in the region; process 0 takes
    // those.
    for (int& o : owner) o = std::max(o, 0);
    return owner;
}

// Lists the owner of each element of the gathered serial mesh on the main process; the others get
// an empty list but must still join the gather. It relies on GetSerialMesh placing the elements of
// process 0 first, then those of process 1 and so on: counts {3, 2} give {0, 0, 0, 1, 1}.
std::vector<int> MeshMotionPartialRemeshing::collectOldPartition(int localElements)
{
    int const ranks = Parallel::GetNumProcesses();
    std::vector<int> counts(Parallel::isMain() ? ranks : 0);
    MPI_Gather(&localElements, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> owners;
    if (!Parallel::isMain()) return owners;
    std::int64_t total = 0;
    for (int c : counts) total += c;
    if (total > std::numeric_limits<int>::max())
        throw std::runtime_error("collectOldPartition: global element count exceeds int range.");
    owners.reserve(static_cast<std::size_t>(total));
    for (int r = 0; r < ranks; ++r) owners.insert(owners.end(), counts[r], r);
    return owners;
}

// Changes the map's values from serial numbers to the numbers after distribution, which run
// process by process and in serial order within each. Owners {1, 0, 1, 0} give the starts 0 and 2,
// so elements 0 to 3 become 2, 0, 3 and 1. owners itself stays in serial order.
void MeshMotionPartialRemeshing::renumberByOwner(IndexMap& elementMap, std::vector<int> const& owners)
{
    int const ranks = Parallel::GetNumProcesses();
    std::vector<int> offset(ranks + 1, 0);
    for (int o : owners) ++offset[o + 1];
    std::partial_sum(offset.begin(), offset.end(), offset.begin());
    std::vector<int> globalNumber(owners.size());
    for (std::size_t e = 0; e < owners.size(); ++e) globalNumber[e] = offset[owners[e]]++;
    for (auto& [o, n] : elementMap) n = globalNumber[n];
}

// Looks only at boundary elements with the region on both sides of their face, or on one side with
// nothing beyond. Those between the region and another volume pass both tests.
void MeshMotionPartialRemeshing::refuseBoundariesARemeshWouldLose(mfem::Mesh& serial, int regionAttribute)
{
    auto listed = [](std::set<int> const& attributes) {
        std::string list;
        for (int a : attributes) list += std::format("{}{}", list.empty() ? "" : ", ", a);
        return std::format("boundary attribute{} {}", attributes.size() == 1 ? "" : "s", list);
    };
    std::set<int> inside;
    std::map<int, std::set<int>> outer; // face → attributes, on the region's outer faces
    std::set<int> stacked;
    for (int b = 0; b < serial.GetNBE(); ++b)
    {
        int const face = serial.GetBdrElementFaceIndex(b);
        int e1 = -1, e2 = -1;
        serial.GetFaceElements(face, &e1, &e2);
        bool const in1 = e1 >= 0 && serial.GetAttribute(e1) == regionAttribute;
        bool const in2 = e2 >= 0 && serial.GetAttribute(e2) == regionAttribute;
        if (in1 && in2) inside.insert(serial.GetBdrAttribute(b));
        if (in1 && e2 < 0)
        {
            auto& here = outer[face];
            // A second boundary element on a face marks it as stacked even when both carry the
            // same attribute.
            if (!here.empty())
            {
                stacked.insert(here.begin(), here.end());
                stacked.insert(serial.GetBdrAttribute(b));
            }
            here.insert(serial.GetBdrAttribute(b));
        }
    }
    if (!inside.empty())
        throw std::runtime_error(std::format(
            "MeshMotionPartialRemeshing: {} {} faces inside the remeshed region (volume attribute {}), which is "
            "meshed anew without them: a remesh would lose {}. Give the volumes on the two sides of such faces "
            "different attributes, or remesh a region they do not cross.",
            listed(inside), inside.size() == 1 ? "lies on" : "lie on", regionAttribute,
            inside.size() == 1 ? "it" : "them"));
    if (!stacked.empty())
        throw std::runtime_error(std::format(
            "MeshMotionPartialRemeshing: {} lie on the same outer faces of the remeshed region (volume attribute "
            "{}), which a remesh gives one boundary element each: it would keep only one of them. Give each such "
            "face one boundary attribute.",
            listed(stacked), regionAttribute));
}

void MeshMotionPartialRemeshing::apply()
{
    auto& simulation = Simulation::getInstance();
    auto const mesh = simulation.getMesh();
    mfem::Array<int> const& attributes = region_marker.getAssociatedAttributes();
    // restart relies on this check too when it reads entry 0 of the marker.
    if (attributes.Size() != 1)
        throw std::runtime_error(std::format(
            "MeshMotionPartialRemeshing: the remeshed region must be exactly one volume attribute, got {}.",
            attributes.Size()));
    int const regionAttribute = attributes[0];
    std::unordered_set<int> remeshAttributes;
    for (int a : remesh_boundary.getAssociatedAttributes()) remeshAttributes.insert(a);

    Logger::log(Verbosity::DEBUG, "Meshing start");
    PerformanceTracker timer("MeshMotionPartialRemeshing::apply");
    mfem::ParMesh& pmesh = *mesh->getParMesh();
    mfem::Mesh serial;
    {
        PerformanceTracker gather("MeshMotionPartialRemeshing::apply::gather");
        // Collective. The numbering of this mesh on process 0 is the one that oldOwners and the
        // keys of elementMap refer to.
        serial = pmesh.GetSerialMesh(0);
    }

    std::unique_ptr<mfem::Mesh> remeshed;
    IndexMap elementMap;
    std::vector<int> owners;
    // The serial work happens on the main process alone; its failure reaches every process
    // before the broadcasts, so all of them raise the same error instead of waiting.
    std::vector<int> const oldOwners = [&] {
        std::vector<int> list;
        Parallel::agreeOnFailure({}, [&] { list = collectOldPartition(pmesh.GetNE()); });
        return list;
    }();
    Parallel::agreeOnFailure({}, [&] {
        if (!Parallel::isMain()) return;
        refuseBoundariesARemeshWouldLose(serial, regionAttribute);
        auto surface = PartialRemeshing::extractSurface(serial, regionAttribute);
        // Done before and after the retriangulation: it starts from a surface in geometric order,
        // and its output is ordered again for the volume mesher. Both calls keep vertexMap in step
        // with the vertices, which create_new_mesh needs to tie the region to the old mesh.
        canonicalizeSurface(surface);
        {
            PerformanceTracker retriangulate("MeshMotionPartialRemeshing::apply::retriangulate");
            PartialRemeshing::retriangulatePlanarSurfaces(surface, remeshAttributes);
        }
        canonicalizeSurface(surface);
        std::optional<PartialRemeshing::NewMeshWithMapping> result;
        {
            mfem::Mesh region;
            {
                PerformanceTracker netgen("MeshMotionPartialRemeshing::apply::netgen");
                region = Mesher::GenerateVolumeMesh(surface, true, grading, volume_optimization_steps);
            }
            result.emplace(PartialRemeshing::create_new_mesh(serial, regionAttribute, region, surface.vertexMap));
        }
        owners = assignNewPartition(*result->mesh, serial, oldOwners, result->elementMap, {regionAttribute});
        // Comes after assignNewPartition, which looks elements up by serial number; from here on
        // the map's values are numbers in the distributed mesh.
        renumberByOwner(result->elementMap, owners);
        elementMap = std::move(result->elementMap);
        remeshed = std::move(result->mesh);
    });

    if (keep_next)
    {
        if (Parallel::isMain())
        {
            // Copied before install, which takes the mesh away. Only the main process holds the
            // copy and its owners, while kept is set on all of them, so that they take the same
            // branch in restart. Clearing keep_next lets later remeshes leave this copy alone.
            kept_mesh = std::make_unique<mfem::Mesh>(*remeshed);
            kept_owners = owners;
        }
        keep_next = false;
        kept = true;
    }
    install(std::move(remeshed), std::move(elementMap), std::move(owners));
    Logger::log(Verbosity::DEBUG, "Meshing end");
}

// Takes its input from the main process; the others pass in empty values, which the broadcasts
// fill. The length of owners goes ahead of the data so that receivers can size their vector.
void MeshMotionPartialRemeshing::install(std::unique_ptr<mfem::Mesh> mesh, IndexMap elementMap,
                                         std::vector<int> owners) const
{
    {
        PerformanceTracker broadcast("MeshMotionPartialRemeshing::apply::broadcast");
        MeshBroadcast::broadcast(mesh, 0);
        MeshBroadcast::broadcast(elementMap, 0);
        int length = static_cast<int>(owners.size());
        MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
        owners.resize(length, 0);
        if (length >= 1) MPI_Bcast(owners.data(), length, MPI_INT, 0, MPI_COMM_WORLD);
    }
    PerformanceTracker transfer("MeshMotionPartialRemeshing::apply::transfer");
    Simulation::getInstance().getDomain()->loadMeshAfterPartialRemesh(
        std::move(mesh), region_marker, elementMap, std::move(owners), {}, {},
        Mesh::NonConformingOption::defaultOption());
}

// Loads the kept mesh again, because later remeshes may have replaced the region's elements and
// moving nodes could not bring them back. The element map is rebuilt by pairing the elements
// outside the region, in order, between the current and the kept mesh.
void MeshMotionPartialRemeshing::restart(MeshPositions const& start)
{
    // Nothing was kept (no run began since the strategy was made): the nodes are all there is.
    if (!kept) return restartNodes(start);
    auto const mesh = Simulation::getInstance().getMesh();
    mfem::Mesh current = mesh->getParMesh()->GetSerialMesh(0);
    std::unique_ptr<mfem::Mesh> again;
    IndexMap elementMap;
    std::vector<int> owners;
    Parallel::agreeOnFailure({}, [&] {
        if (!Parallel::isMain()) return;
        int const region = region_marker.getAssociatedAttributes()[0];
        // Every remesh keeps the elements outside the region on their processes, in their
        // order among the elements of each: the k-th of them in the current global
        // numbering is the k-th in the kept mesh's, which numbers its elements process by
        // process.
        std::vector<int> offset(Parallel::GetNumProcesses() + 1, 0);
        for (int o : kept_owners) ++offset[o + 1];
        std::partial_sum(offset.begin(), offset.end(), offset.begin());
        std::vector<int> keptOutside;
        for (int e = 0; e < kept_mesh->GetNE(); ++e)
        {
            // Numbers the elements as renumberByOwner does. Owners {1, 0, 0} give 2, 0 and 1; if
            // the last element lies in the region, keptOutside is {2, 0}. Sorting turns it into
            // {0, 2}, ascending like currentOutside, so equal positions mean the same element.
            int const number = offset[kept_owners[e]]++;
            if (kept_mesh->GetAttribute(e) != region) keptOutside.push_back(number);
        }
        std::sort(keptOutside.begin(), keptOutside.end());
        std::vector<int> currentOutside;
        for (int e = 0; e < current.GetNE(); ++e)
            if (current.GetAttribute(e) != region) currentOutside.push_back(e);
        // Pairing by position has no meaning with unequal counts. Thrown inside agreeOnFailure,
        // the error stops all processes before the broadcasts.
        if (currentOutside.size() != keptOutside.size())
            throw std::logic_error("MeshMotionPartialRemeshing::restart: the elements outside the region changed.");
        for (std::size_t k = 0; k < keptOutside.size(); ++k) elementMap.emplace(currentOutside[k], keptOutside[k]);
        // Copied once more, since install consumes its argument and a further restart needs the
        // kept mesh.
        again = std::make_unique<mfem::Mesh>(*kept_mesh);
        owners = kept_owners;
    });
    install(std::move(again), std::move(elementMap), std::move(owners));
}

// From here restart works on the nodes alone, until apply keeps another mesh. A pending keep_next
// is left as it is.
void MeshMotionPartialRemeshing::forgetMesh()
{
    kept = false;
    kept_mesh.reset();
    kept_owners.clear();
}

} // namespace vornel::Models::RigidBodyMotion

VORNEL_REGISTER_CLASS(vornel::Models::RigidBodyMotion::MeshMotionPartialRemeshing)
