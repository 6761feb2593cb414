/*
 * Turns a set of control values into vertex motion that is linear in them. Construction runs in a
 * fixed order: collect the marked vertices, map them to (u, v), then store one basis row per
 * vertex. The ids, reference positions, parameters and rows are parallel arrays indexed by the
 * same k, so collecting again requires the other two steps to be repeated. Later moves write mesh
 * coordinates only and leave these arrays alone.
 */
#include "Numerics/Optimization/DesignSurface.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Numerics/Optimization/BSplineSurface.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <set>
#include <stdexcept>

namespace vornel::Numerics::Optimization {

namespace {

using Vec3 = std::array<double, 3>;

// The bounding-box pass and the parameter pass both use this, so a vertex gets exactly the
// coordinate that entered the box.
double planeCoordinate(Vec3 const& P, Vec3 const& e)
{
    return P[1] * e[1] + P[0] * e[0] + P[2] * e[2];
}

} // namespace

// The mesh is held by reference and has to outlive this object, while the spline's ownership is
// shared.
DesignSurface::DesignSurface(mfem::ParMesh& mesh, Marker const& marker, std::shared_ptr<BSplineSurface> spline,
                             std::array<double, 3> design_direction)
    : mesh_(mesh), marker_(marker), spline_(std::move(spline)), direction_(design_direction)
{
    if (!spline_) throw std::invalid_argument("DesignSurface: no B-spline surface given");
    Admission(Admits, "DesignSurface").vector("design_direction", direction_);
    double const norm = std::sqrt(direction_[0] * direction_[0] + direction_[1] * direction_[1] +
                                  direction_[2] * direction_[2]);
    // A unit direction makes J_k . c a distance in mesh units. A zero direction is left as it is,
    // which avoids NaN and yields zero displacements.
    if (norm > 0.0)
        for (double& c : direction_) c /= norm;
    collectVerticesOnBoundaryMarker(mesh_, marker_);
    parameterizeVertices();
    buildJacobian();
}

int DesignSurface::numberOfDesignVariables() const
{
    return spline_->numControlPoints();
}

// Stores the coordinates the mesh has at the moment of the call as the reference. Run after a
// displacement, it would make the displaced shape the new reference.
void DesignSurface::collectVerticesOnBoundaryMarker(mfem::ParMesh& mesh, Marker const& marker)
{
    auto const& attributes = marker.getAssociatedAttributes(mesh);
    // Neighbouring faces share vertices; the set keeps each id once and in ascending order, which
    // fixes the meaning of k.
    std::set<int> vertices;
    mfem::Array<int> elementVertices;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        if (attributes.Find(mesh.GetBdrAttribute(b)) < 0) continue;
        mesh.GetBdrElementVertices(b, elementVertices);
        for (int v : elementVertices) vertices.insert(v);
    }
    vertex_ids_.assign(vertices.begin(), vertices.end());
    reference_.clear();
    for (int v : vertex_ids_)
    {
        double const* x = mesh.GetVertex(v);
        reference_.push_back({x[0], x[1], x[2]});
    }
}

void DesignSurface::parameterizeVertices()
{
    // The count is global, so a process without marked vertices carries on and all processes
    // decide alike. Every process therefore has to make this call.
    if (Parallel::GetSum(static_cast<int>(vertex_ids_.size())) == 0)
        throw std::runtime_error("DesignSurface: no vertices found on the supplied marker");
    Vec3 const& d = direction_;
    // Picks an axis well away from d, so the projection below keeps a usable length: at |d[0]| =
    // 0.9 it is still sqrt(1 - 0.81), about 0.44.
    Vec3 const t0 = std::abs(d[0]) > 0.9 ? Vec3{0.0, 1.0, 0.0} : Vec3{1.0, 0.0, 0.0};
    double const t0d = t0[0] * d[0] + t0[1] * d[1] + t0[2] * d[2];
    Vec3 e1{t0[0] - t0d * d[0], t0[1] - t0d * d[1], t0[2] - t0d * d[2]};
    double const length = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
    if (length > 0.0)
        for (double& c : e1) c /= length;
    // e1 and e2 span the plane normal to d. For d = (0, 0, 1) they are the x and y axes, so u
    // follows x and v follows y.
    Vec3 const e2{d[1] * e1[2] - d[2] * e1[1], d[2] * e1[0] - d[0] * e1[2], d[0] * e1[1] - d[1] * e1[0]};

    // A process without vertices passes these extremes on unchanged, and the reduction drops them
    // in favour of real coordinates.
    double lows[2] = {1e30, 1e30};
    double highs[2] = {-1e30, -1e30};
    for (auto const& P : reference_)
    {
        double const s = planeCoordinate(P, e1);
        double const t = planeCoordinate(P, e2);
        lows[0] = std::min(lows[0], s);
        lows[1] = std::min(lows[1], t);
        highs[0] = std::max(highs[0], s);
        highs[1] = std::max(highs[1], t);
    }
    Parallel::AllReduceMin(lows, 2);
    Parallel::AllReduceMax(highs, 2);
    // The box has to be the global one, or the same point would get different parameters on
    // different processes. The floor avoids 0 / 0 when all points share a coordinate, which then
    // maps to 0. With s from 2 to 6, a vertex at 3 gets u = 0.25.
    double const extentS = std::max(highs[0] - lows[0], 1e-15);
    double const extentT = std::max(highs[1] - lows[1], 1e-15);
    parameters_.clear();
    for (auto const& P : reference_)
    {
        double const u = std::clamp((planeCoordinate(P, e1) - lows[0]) / extentS, 0.0, 1.0);
        double const v = std::clamp((planeCoordinate(P, e2) - lows[1]) / extentT, 0.0, 1.0);
        parameters_.push_back({u, v});
    }
}

// The rows depend on the parameters and the spline, not on current positions, so they stay valid
// while the vertices move.
void DesignSurface::buildJacobian()
{
    jacobian_.assign(parameters_.size(), {});
    for (std::size_t k = 0; k < parameters_.size(); ++k)
        spline_->sampleJacobianRow(parameters_[k][0], parameters_[k][1], jacobian_[k]);
}

// Both checks come before the first write, so a refused c leaves the mesh as it was. No
// communication happens here: c has to be equal on all processes, or copies of a shared vertex
// would drift apart.
std::vector<double> DesignSurface::applyControlDisplacements(std::vector<double> const& c)
{
    Admission(Admits, "DesignSurface.apply_control_displacements").numbers("control_displacements", c);
    if (static_cast<int>(c.size()) != numberOfDesignVariables())
        throw std::invalid_argument("DesignSurface::applyControlDisplacements: size mismatch");
    std::vector<double> displacements(3 * vertex_ids_.size());
    for (std::size_t k = 0; k < vertex_ids_.size(); ++k)
    {
        double s = 0.0;
        // The basis sums to one, so equal control values of 0.1 move every design vertex by 0.1
        // along the direction.
        for (std::size_t m = 0; m < c.size(); ++m) s += jacobian_[k][m] * c[m];
        double* x = mesh_.GetVertex(vertex_ids_[k]);
        for (int i = 0; i < 3; ++i)
        {
            double const delta = s * direction_[static_cast<std::size_t>(i)];
            x[i] = reference_[k][static_cast<std::size_t>(i)] + delta;
            displacements[3 * k + static_cast<std::size_t>(i)] = delta;
        }
    }
    return displacements;
}

void DesignSurface::resetToReference()
{
    for (std::size_t k = 0; k < vertex_ids_.size(); ++k)
    {
        double* x = mesh_.GetVertex(vertex_ids_[k]);
        // Copies the stored coordinates instead of subtracting a displacement, so the reference
        // returns without rounding error.
        for (int i = 0; i < 3; ++i) x[i] = reference_[k][static_cast<std::size_t>(i)];
    }
}

// Reads the mesh, not the reference, so it also shows moves made elsewhere. Three values per
// vertex, in the order of vertexIds().
std::vector<double> DesignSurface::currentPositions() const
{
    std::vector<double> positions;
    positions.reserve(3 * vertex_ids_.size());
    for (int v : vertex_ids_)
    {
        double const* x = mesh_.GetVertex(v);
        positions.insert(positions.end(), {x[0], x[1], x[2]});
    }
    return positions;
}

// Takes a local mesh vertex number, not an index k into the design vertices, and accepts vertices
// off the design surface too.
std::array<double, 3> DesignSurface::readMeshVertex(int vertex) const
{
    Admission(Admits, "DesignSurface.read_mesh_vertex").whole("vid", vertex);
    // The vertex array ends at the local count; reading past it reads another object's memory.
    if (vertex >= mesh_.GetNV())
        throw std::out_of_range(std::format("DesignSurface.read_mesh_vertex: vertex {} is not a vertex of the mesh (0..{})",
                                            vertex, mesh_.GetNV() - 1));
    double const* x = mesh_.GetVertex(vertex);
    return {x[0], x[1], x[2]};
}

} // namespace vornel::Numerics::Optimization
