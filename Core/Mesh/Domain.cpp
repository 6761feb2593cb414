/*
 * Owns the simulation's mesh through its loads, reloads and partial replacements. The first load
 * creates the Mesh object; later ones swap new contents into it, so holders of the shared pointer
 * stay valid. A swap hands back the previous mesh, or null when it refused the new one, and after
 * a success the observer is told. The stored path, ordering and interface settings describe the
 * last successful load and are what save() writes and the Properties constructor reads back.
 */
#include "Core/Mesh/Domain.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Mesh/LoadingAgreement.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Mesh/SubDomainTransfer.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <mfem.hpp>

#include <format>
#include <iostream>
#include <stdexcept>

namespace vornel {

Domain::Domain() {}

Domain::Domain(Properties const& properties) : SerializableObject(properties)
{
    std::string path;
    MeshOrdering ordering = MeshOrdering::HILBERT;
    properties.load(path, "MeshPath");
    properties.load(ordering, "MeshOrdering");
    // Stored here, like the nonconforming option below, because a record without a path returns
    // before loadMesh() could set it.
    mesh_ordering_ = ordering;
    SharedList<MatchingInterfaceCondition> matching;
    SharedList<MergedInterfaceCondition> merged;
    if (properties.hasKey("MatchingInterfaces")) Serialization::restore(properties, matching, "MatchingInterfaces");
    if (properties.hasKey("MergedInterfaces")) Serialization::restore(properties, merged, "MergedInterfaces");
    // Starts from the defaults, which remain in force when the record has no such key.
    auto option = Mesh::NonConformingOption::defaultOption();
    if (properties.hasKey("NonConforming"))
        properties.loadRecord("NonConforming", [&](Properties const& record) {
            record.load(option.is_nonconforming, "IsNonconforming");
            record.load(option.simplicies_nonconforming, "SimpliciesNonconforming");
        });
    nonconforming_ = option;
    if (path.empty()) return;
    loadMesh(path, matching, merged, option, ordering, Partitioning::Balanced);
}

Domain::~Domain()
{
    // The process-wide mesh-field store must not keep spaces on a mesh that goes away.
    if (mesh_) MeshFieldManager::release(mesh_->getParMesh());
}

void Domain::loadMesh(std::string const& path, SharedList<MatchingInterfaceCondition> const& matching,
                      SharedList<MergedInterfaceCondition> const& merged, Mesh::NonConformingOption option,
                      MeshOrdering ordering, Partitioning partitioning, std::string_view call)
{
    // A simulation made by its constructor alone has not started the processes.
    if (!Parallel::isRunning())
        throw std::runtime_error(std::format(
            "Domain: cannot load mesh file '{}' before the simulation is created (Simulation.New starts the processes).",
            path));
    // Precedes every change of state: if this throws, the domain is as it was.
    requireSameLoading(call, path, matching, merged, option, ordering, partitioning);
    if (!mesh_)
    {
        // The settings are stored after construction, so a constructor that throws leaves the
        // domain without a mesh and without a path. A first load returns without notifying the
        // observer.
        mesh_ = std::make_shared<Mesh>(path, matching, merged, option, ordering, partitioning);
        mesh_path_ = path;
        mesh_ordering_ = ordering;
        matching_ = matching;
        merged_ = merged;
        nonconforming_ = option;
        return;
    }

    // The mesh refuses a file on every process alike, so all of them raise here together.
    auto previous = mesh_->swap(path, matching, merged, option, nullptr, ordering);
    // Thrown before the members below are written, so they go on describing the mesh that is kept.
    if (!previous)
        throw std::runtime_error(std::format(
            "Domain: the mesh '{}' was refused (wrongly oriented elements); the mesh '{}' is kept.", path,
            mesh_path_));
    // The old mesh is freed before the observer runs: a Reload context carries the new mesh alone,
    // and nothing from the old one can be read in the callback.
    previous.reset();
    mesh_path_ = path;
    mesh_ordering_ = ordering;
    matching_ = matching;
    merged_ = merged;
    nonconforming_ = option;

    if (observer_)
    {
        // Lives on the stack, so the observer must not keep a reference to it after the call.
        MeshChangeContext context(mesh_.get());
        observer_->onMeshChange(MeshChangeEvent::Reload, context);
    }
}

void Domain::loadMeshAfterPartialRemesh(std::unique_ptr<mfem::Mesh> serialMesh, Marker const& replaced,
                                        std::unordered_map<int, int> const& elementMap, std::vector<int> partition,
                                        SharedList<MatchingInterfaceCondition> const& matching,
                                        SharedList<MergedInterfaceCondition> const& merged,
                                        Mesh::NonConformingOption option)
{
    Parallel::Barrier();
    if (!mesh_) throw std::runtime_error("loadMeshAfterPartialRemesh: mesh_ is null, cannot partial remesh.");
    if (replaced.getWhere() != Where::Volume)
        throw std::runtime_error("Partial Replace: Only volume markers are supported.");
    // The processes agree on a missing mesh before anyone dereferences the pointer. With flags 0,
    // 0, 1, 0 on four processes the maximum is 1 and all four throw, instead of three waiting in
    // the swap.
    int missing = serialMesh ? 0 : 1;
    Parallel::GlobalMax(missing);
    if (missing) throw std::runtime_error("loadMeshAfterPartialRemesh: a process was given no remeshed mesh.");

    // Given lists serve this swap but are not stored; the members keep the values of the last
    // loadMesh(). No reordering is asked for, since the partition refers to the elements as the
    // serial mesh numbers them.
    auto previous = mesh_->swap(*serialMesh, matching.empty() ? matching_ : matching,
                                merged.empty() ? merged_ : merged, option, &partition, MeshOrdering::NONE);
    serialMesh.reset();
    if (!previous)
        throw std::runtime_error(
            "Domain: the partially remeshed mesh was refused (wrongly oriented elements); the previous mesh is kept.");

    // Built after the swap, as it needs both meshes. It is declared after the previous mesh and so
    // destroyed before it; the observer must finish all carrying over of fields within the
    // callback.
    SubDomainTransfer transfer(*previous, *mesh_->getParMesh(), replaced, elementMap);
    if (observer_)
    {
        MeshChangePartialReplaceContext context(mesh_.get(), previous.get(), &transfer);
        observer_->onMeshChange(MeshChangeEvent::PartialReplace, context);
    }
}

void Domain::printInfo(Domain const& domain)
{
    std::cout << "Mesh Path: " << domain.mesh_path_ << '\n' << std::flush;
}

// Keys and nesting have to agree with what the Properties constructor reads.
void Domain::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("MeshPath", nlohmann::json(mesh_path_));
    properties.save("MeshOrdering", mesh_ordering_);
    // A reloaded periodic or matched mesh must couple the same faces again; records of
    // meshes without interfaces keep their three keys.
    if (!matching_.empty()) properties.save("MatchingInterfaces", matching_);
    if (!merged_.empty()) properties.save("MergedInterfaces", merged_);
    // A mesh loaded nonconforming takes local refinement; reloaded conforming it would refuse it.
    if (nonconforming_.is_nonconforming || nonconforming_.simplicies_nonconforming)
    {
        // Written when either flag is set; without the key the constructor falls back to the
        // default option.
        Properties option;
        option.save("IsNonconforming", nonconforming_.is_nonconforming);
        option.save("SimpliciesNonconforming", nonconforming_.simplicies_nonconforming);
        properties.save("NonConforming", option.getJson());
    }
}

// Restoring is done by the Properties constructor; this override changes nothing.
void Domain::load(Properties const&) {}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::Domain)
