#pragma once
// The movable part of the mesh boundary: the vertices of the boundary faces a marker
// selects, each moved along one fixed direction by J_k . c, with c the control values of a
// B-spline surface and J_k the basis row at the vertex's (u, v). Only the design vertices
// are written; carrying the motion into the interior and refreshing the mesh's derived
// geometry is the mesh morpher's work.
#include "Core/Serialization/Admitted.hpp"
#include "Core/Mesh/Marker.hpp"

#include <array>
#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Numerics::Optimization {

class BSplineSurface;

class DesignSurface
{
  public:
    static constexpr auto Admits = admits(Range::finite("design_direction"), Range::finite("control_displacements"),
                                          Range::whole("vid", {}, 0, 2147483647.0));

    // Collective: the design vertices are counted and their plane bounded over all processes.
    DesignSurface(mfem::ParMesh& mesh, Marker const& marker, std::shared_ptr<BSplineSurface> spline,
                  std::array<double, 3> design_direction);

    void collectVerticesOnBoundaryMarker(mfem::ParMesh& mesh, Marker const& marker);
    void parameterizeVertices();
    void buildJacobian();

    // Moves every design vertex to its reference position plus (J_k . c) d and returns the
    // displacements, three per design vertex. Positions are always taken from the
    // reference, so repeated calls do not accumulate.
    std::vector<double> applyControlDisplacements(std::vector<double> const& control_displacements);
    void resetToReference();
    std::vector<double> currentPositions() const;
    // A diagnostic: the position of one of the mesh's local vertices.
    std::array<double, 3> readMeshVertex(int vertex) const;

    int numberOfDesignVertices() const { return static_cast<int>(vertex_ids_.size()); }
    int numberOfDesignVariables() const;
    std::vector<int> const& vertexIds() const { return vertex_ids_; }
    std::vector<std::vector<double>> const& jacobian() const { return jacobian_; }
    std::vector<std::array<double, 2>> const& parameters() const { return parameters_; }
    std::array<double, 3> const& direction() const { return direction_; }
    mfem::ParMesh& getMesh() const { return mesh_; }
    BSplineSurface const& getSpline() const { return *spline_; }

  private:
    mfem::ParMesh& mesh_;
    Marker marker_;
    std::shared_ptr<BSplineSurface> spline_;
    std::array<double, 3> direction_;
    std::vector<int> vertex_ids_;
    std::vector<std::array<double, 3>> reference_;
    std::vector<std::array<double, 2>> parameters_;
    std::vector<std::vector<double>> jacobian_;
};

} // namespace vornel::Numerics::Optimization
