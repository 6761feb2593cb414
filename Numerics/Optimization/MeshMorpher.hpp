#pragma once
// Carries prescribed displacements of the design vertices into the mesh by a discrete
// harmonic extension on the vertex graph: every interior vertex moves by the mean of its
// neighbours' displacements (uniform weights, all vertices of shared elements). The
// forward map, its transpose and a bisection step limiter are built on one interior
// Laplacian, assembled at construction. Serial only.
#include "Core/Serialization/Admitted.hpp"
#include <memory>
#include <string>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class Mesh;
}

namespace vornel::Numerics::Optimization {

class MeshMorpher
{
  public:
    static constexpr auto Admits =
        admits(Range::whole("design_vertex_ids", {}, 0, 2147483647.0), Range::whole("outer_vertex_ids", {}, 0, 2147483647.0),
               Range::whole("iter", {}, -2147483648.0, 2147483647.0),
               Range::whole("iters", {}, -2147483648.0, 2147483647.0));

    // Design vertices move as prescribed, outer vertices stay; a vertex in both lists is a
    // design vertex, and boundary vertices in neither move freely.
    MeshMorpher(Mesh const& mesh, std::vector<int> const& design_vertex_ids, std::vector<int> const& outer_vertex_ids);
    ~MeshMorpher();
    MeshMorpher(MeshMorpher const&) = delete;
    MeshMorpher& operator=(MeshMorpher const&) = delete;

    void buildAdjacency();
    void assembleInteriorLaplacian();
    std::vector<double> solveInterior(std::vector<double> const& rhs) const;

    // Three values per design vertex, in design-list order; moves and refreshes the mesh.
    void morph(std::vector<double> const& design_displacements);
    // One value per mesh vertex in, one per design vertex out: the transpose of the map from
    // one component of the design displacements to all vertex displacements.
    std::vector<double> morphAdjoint(std::vector<double> const& w_hat) const;
    // Node field, geometric caches and time stamp follow the vertices; returns and records
    // the minimum element Jacobian determinant.
    double applyVertexPositions();
    void reset();
    double computeMinJacobian() const;
    // The largest fraction of the displacement (by bisection) whose morph keeps the minimum
    // Jacobian at or above j_min_fraction times the reference one. Ends at the reference.
    double maxFeasibleScale(std::vector<double> const& design_displacements, double j_min_fraction, int iterations);
    void writeMesh(std::string const& path) const;

    void setMaxIterations(int iterations)
    {
        Admission(Admits, "MeshMorpher.set_max_iterations").whole("iter", iterations);
        max_iterations_ = iterations;
    }
    // Tighter than 1e-12 only: a looser tolerance has no effect.
    void setTolerance(double tolerance) { tolerance_ = tolerance; }
    double minJacobian() const { return min_jacobian_; }

    int numberOfVertices() const { return n_; }
    int numberOfInteriorVertices() const { return n_interior_; }
    std::vector<int> const& designVertexIds() const { return design_ids_; }
    std::vector<int> const& outerVertexIds() const { return outer_ids_; }
    Mesh const& getMesh() const { return mesh_; }

  private:
    // Coordinates of the reference plus the given per-vertex displacements (three each).
    void writePositions(std::vector<double> const& displacements);

    Mesh const& mesh_;
    mfem::ParMesh& pmesh_;
    std::vector<int> design_ids_;
    std::vector<int> outer_ids_;
    std::vector<std::vector<int>> adjacency_;
    int n_ = 0;
    std::vector<char> boundary_;
    std::vector<int> design_index_;
    std::vector<int> interior_index_;
    int n_interior_ = 0;
    std::unique_ptr<mfem::SparseMatrix> laplacian_;
    std::vector<double> reference_;
    double min_jacobian_ = 0.0;
    bool tangle_check_ = true;
    int max_iterations_ = 5000;
    double tolerance_ = 1e-12;
};

} // namespace vornel::Numerics::Optimization
