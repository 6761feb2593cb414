#pragma once
// The simulation's owner of the mesh. It loads the mesh, remembers how (path, element
// ordering, interface declarations), reloads it in place or puts a partially remeshed
// mesh in place, and tells its observer (the model manager) about every replacement so
// that the models follow. The `Mesh` object stays the same for the life of the domain.
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Support/SimulationBound.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class Marker;

class Domain : public SerializableObject, public SerializationTrait, public SimulationBound
{
  public:
    VORNEL_CLASS_KEY("Domain")

    Domain();
    // Reads "MeshPath" and "MeshOrdering" and loads that mesh with the interfaces and the
    // nonconforming option the record holds (none, conforming, for a record without them),
    // balanced partitioning. A domain saved without a mesh is restored without one.
    explicit Domain(Properties const& properties);
    ~Domain() override;

    Domain(Domain const&) = delete;
    Domain& operator=(Domain const&) = delete;

    // Collective. Loads the mesh, or rebuilds the existing one in place from the file and
    // notifies the observer (Reload). A file the mesh refuses raises and keeps the
    // previous mesh, path and settings; nobody is notified then. `call` names the script's
    // call when the processes differ in what they load.
    void loadMesh(std::string const& path, SharedList<MatchingInterfaceCondition> const& matching,
                  SharedList<MergedInterfaceCondition> const& merged, Mesh::NonConformingOption option,
                  MeshOrdering ordering, Partitioning partitioning, std::string_view call = "Domain.load_mesh");

    // Collective. Swaps a partially remeshed mesh in (the serial mesh is consumed), carries the
    // models' fields over (PartialReplace: kept on survivors, interpolated on new elements), drops
    // the previous mesh. Empty interface lists reuse those of the last loadMesh.
    void loadMeshAfterPartialRemesh(std::unique_ptr<mfem::Mesh> serialMesh, Marker const& replaced,
                                    std::unordered_map<int, int> const& elementMap, std::vector<int> partition,
                                    SharedList<MatchingInterfaceCondition> const& matching,
                                    SharedList<MergedInterfaceCondition> const& merged,
                                    Mesh::NonConformingOption option);

    std::shared_ptr<Mesh> const& getMesh() { return mesh_; }
    std::shared_ptr<Mesh const> getMesh() const { return mesh_; }
    bool hasMesh() const { return mesh_ != nullptr; }

    void setMeshChangeObserver(MeshChangeObserver* observer) { observer_ = observer; }
    MeshChangeObserver* getMeshChangeObserver() const { return observer_; }

    std::string const& getMeshPath() const { return mesh_path_; }
    MeshOrdering getMeshOrdering() const { return mesh_ordering_; }
    SharedList<MatchingInterfaceCondition> const& getMatchingInterfaceConditions() const { return matching_; }
    SharedList<MergedInterfaceCondition> const& getMergedInterfaceConditions() const { return merged_; }
    Mesh::NonConformingOption getNonConformingOption() const { return nonconforming_; }

    // Writes "Mesh Path: " and the path; every process writes.
    static void printInfo(Domain const& domain);

    void save(Properties& properties) const override;
    void load(Properties const& properties) override;

  private:
    std::string mesh_path_;
    MeshChangeObserver* observer_ = nullptr;
    MeshOrdering mesh_ordering_ = MeshOrdering::HILBERT;
    SharedList<MatchingInterfaceCondition> matching_;
    SharedList<MergedInterfaceCondition> merged_;
    Mesh::NonConformingOption nonconforming_ = Mesh::NonConformingOption::defaultOption();
    std::shared_ptr<Mesh> mesh_;
};

} // namespace vornel
