#pragma once
// The system's one computational mesh: read from a file, with merged (periodic) and
// matching interfaces applied, optionally made non-conforming, reordered, partitioned
// over the processes and checked. It is replaced in place by `swap`, so pointers to
// the distributed mesh stay valid; its stamp tells caches that it changed.
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Support/SimulationBound.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class MatchingInterfaceCondition;
class MergedInterfaceCondition;
class MeshTopology;
class PointLocator;

template <typename T>
using SharedList = std::vector<std::shared_ptr<T>>;

enum class MeshOrdering : std::uint8_t
{
    NONE = 0,
    HILBERT = 1,
    GECKO = 2,
};

enum class Partitioning : std::uint8_t
{
    Balanced = 0,
    Contiguous = 1,
};

// A simulation's mesh belongs to that simulation (SimulationBound), as the domain holding it does.
class Mesh : public SimulationBound
{
  public:
    struct NonConformingOption
    {
        bool simplicies_nonconforming = false;
        bool is_nonconforming = false;

        static NonConformingOption defaultOption() { return {false, false}; }
    };

    // Collective over MPI_COMM_WORLD; the main process reads the file and shares its bytes.
    Mesh(std::string const& path, SharedList<MatchingInterfaceCondition> const& matching,
         SharedList<MergedInterfaceCondition> const& merged,
         NonConformingOption nonconforming = NonConformingOption::defaultOption(),
         MeshOrdering ordering = MeshOrdering::NONE, Partitioning partitioning = Partitioning::Balanced);
    ~Mesh();

    Mesh(Mesh const&) = delete;
    Mesh& operator=(Mesh const&) = delete;

    // Replace the contents from a file or a serial mesh; returns the previous contents,
    // or null (mesh unchanged) when the new mesh has wrongly oriented elements.
    std::unique_ptr<mfem::ParMesh> swap(std::string const& path,
                                        SharedList<MatchingInterfaceCondition> const& matching,
                                        SharedList<MergedInterfaceCondition> const& merged,
                                        NonConformingOption nonconforming, std::vector<int>* partition,
                                        MeshOrdering ordering);
    std::unique_ptr<mfem::ParMesh> swap(mfem::Mesh& serial, SharedList<MatchingInterfaceCondition> const& matching,
                                        SharedList<MergedInterfaceCondition> const& merged,
                                        NonConformingOption nonconforming, std::vector<int>* partition,
                                        MeshOrdering ordering);

    mfem::ParMesh* getParMesh() const { return pmesh_.get(); }
    TimeStamp const& getTimeStamp() const { return time_stamp_; }
    // Also tells the library, whose own node counter is what caches of element shape key on:
    // the movers here write into the nodes in place, which the library cannot see.
    void markModified() const;
    // What changed the mesh since it was loaded from its file ("refined", "scaled by 2"),
    // which a saved simulation, naming only the file, does not hold; cleared by a load.
    void noteChangeSinceLoad(std::string what);
    std::vector<std::string> const& changesSinceLoad() const { return changes_since_load_; }
    // The number of cells of the file, over all processes.
    long long cellsInFile() const { return cells_in_file_; }
    // Created empty on first use; it rebuilds itself against the mesh and its stamp.
    PointLocator& getPointLocator() const;
    // How the attributes touch each other, built on first use and again after the mesh
    // changed. Collective: every process asks at the same point.
    MeshTopology const& getTopology() const;

    int GetNumberVertices() const;
    int GetNumberCells() const;
    int GetTotalNumberCells() const; // collective
    int GetNumberBoundaryFaces() const;
    int GetNumberEdges() const;
    int GetNumberFaces() const;

    void scale(double factor);

    static void applyMerging(mfem::Mesh& serial, SharedList<MergedInterfaceCondition> const& merged);
    static std::vector<int> computeMatchingPartition(mfem::Mesh& serial,
                                                     SharedList<MatchingInterfaceCondition> const& matching,
                                                     int nranks);
    // Where a rebalance moves each local cell so that the cells of the faces of declared
    // matching interfaces stay together on the first process, as loading put them; empty
    // where nothing is declared or one process runs. Collective.
    static std::vector<int> keepMatchingTogether(mfem::ParMesh& mesh,
                                                 SharedList<MatchingInterfaceCondition> const& matching);
    static void canonicalizeMatchingFaces(mfem::Mesh& mesh, SharedList<MatchingInterfaceCondition> const& matching);
    static void printMeshInformation(mfem::Mesh const& mesh);
    static void logPartitionDuplicationRatio(mfem::FiniteElementSpace const* space);

  private:
    std::unique_ptr<mfem::ParMesh> pmesh_;
    // Declared after the mesh so that it is destroyed first.
    mutable std::unique_ptr<PointLocator> point_locator_;
    mutable std::unique_ptr<MeshTopology> topology_;
    mutable TimeStamp topology_stamp_;
    mutable TimeStamp time_stamp_;
    std::vector<std::string> changes_since_load_;
    long long cells_in_file_ = 0;
};

} // namespace vornel
