#include "Core/Mesh/MeshQuery.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/CurrentMesh.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace vornel {

namespace {

// Position of a vertex as a three-vector (components beyond the space dimension 0).
FixedVector vertexPoint(mfem::Mesh const& mesh, int vertex)
{
    FixedVector x;
    double const* v = mesh.GetVertex(vertex);
    for (int i = 0; i < mesh.SpaceDimension(); ++i) x(i) = v[i];
    return x;
}

// The box of the element's nodes (its vertices on a mesh without nodes).
void elementBox(mfem::ParMesh& mesh, int element, mfem::Vector& lo, mfem::Vector& hi)
{
    int const dim = mesh.SpaceDimension();
    lo.SetSize(dim);
    hi.SetSize(dim);
    lo = std::numeric_limits<double>::infinity();
    hi = -std::numeric_limits<double>::infinity();
    auto widen = [&](int i, double x) {
        lo(i) = std::min(lo(i), x);
        hi(i) = std::max(hi(i), x);
    };
    if (auto const* nodes = mesh.GetNodes())
    {
        mfem::Array<int> vdofs;
        nodes->FESpace()->GetElementVDofs(element, vdofs);
        int const count = vdofs.Size() / dim;
        // Element vdofs list every node's first component, then every node's second.
        for (int i = 0; i < dim; ++i)
            for (int k = 0; k < count; ++k) widen(i, (*nodes)(vdofs[i * count + k]));
        return;
    }
    mfem::Array<int> vertices;
    mesh.GetElementVertices(element, vertices);
    for (int v : vertices)
        for (int i = 0; i < dim; ++i) widen(i, mesh.GetVertex(v)[i]);
}

double dotPlane(FixedVector const& p, FixedVector const& origin, FixedVector const& normal)
{
    return (p(0) - origin(0)) * normal(0) + (p(1) - origin(1)) * normal(1) + (p(2) - origin(2)) * normal(2);
}

// Faces on the outer surface of the whole domain. The library files a face shared with
// another process under boundary until face-neighbour data have been exchanged, a
// collective step these local queries must not take, so shared faces are excluded here.
class OuterFaces
{
  public:
    explicit OuterFaces(mfem::ParMesh const& mesh) : mesh_(const_cast<mfem::ParMesh&>(mesh))
    {
        for (int s = 0; s < mesh_.GetNSharedFaces(); ++s) shared_.insert(mesh_.GetSharedFace(s));
    }
    bool contains(int face) const { return !shared_.contains(face) && mesh_.GetFaceInformation(face).IsBoundary(); }

  private:
    mfem::ParMesh& mesh_;
    std::unordered_set<int> shared_;
};

} // namespace

double MeshProperties::boundaryElementArea(mfem::ParMesh& mesh, int b)
{
    auto* T = mesh.GetBdrElementTransformation(b);
    auto const& rule = mfem::IntRules.Get(mesh.GetBdrElementGeometry(b), T->OrderJ());
    double area = 0.0;
    for (int q = 0; q < rule.GetNPoints(); ++q)
    {
        auto const& ip = rule.IntPoint(q);
        T->SetIntPoint(&ip);
        area += ip.weight * T->Weight();
    }
    return area;
}

std::unordered_map<int, double> MeshProperties::calculateSurfaceArea()
{
    auto& mesh = *getCurrentMesh().getParMesh();
    // Every process starts from every boundary attribute, so the keyed sum lines up.
    std::map<int, double> areas;
    for (int a : mesh.bdr_attributes) areas[a] = 0.0;
    for (int b = 0; b < mesh.GetNBE(); ++b) areas[mesh.GetBdrAttribute(b)] += boundaryElementArea(mesh, b);
    Parallel::AllReduce(areas);
    return {areas.begin(), areas.end()};
}

double MeshProperties::getBoundaryArea(Marker const& marker)
{
    auto const areas = calculateSurfaceArea();
    double total = 0.0;
    for (int a : marker.getAssociatedAttributes())
        if (auto it = areas.find(a); it != areas.end()) total += it->second;
    return total;
}

double MeshQuery::distanceToPlane(FixedVector const& p, FixedVector const& origin, FixedVector const& normal)
{
    return dotPlane(p, origin, normal);
}

mfem::Vector MeshQuery::calculateAverage(mfem::Vector const& a, mfem::Vector const& b, mfem::Vector const& c)
{
    mfem::Vector average(3);
    average = 0.0;
    average += a;
    average += b;
    average += c;
    average /= 3.0;
    return average;
}

bool MeshQuery::isPointInsideElement(mfem::ParMesh& mesh, int element, FixedVector const& p)
{
    int const dim = mesh.SpaceDimension();
    // A cheap rejection first: the element lies within the box of its nodes, widened by half
    // its size for the bulge of curved sides between them.
    mfem::Vector lo, hi;
    elementBox(mesh, element, lo, hi);
    for (int i = 0; i < dim; ++i)
    {
        double const margin = 0.5 * (hi(i) - lo(i));
        if (p(i) < lo(i) - margin || p(i) > hi(i) + margin) return false;
    }
    // Face planes are no bound of a curved element, and a thin one tilts them far enough to
    // take in points well away from it: the map of the element itself is inverted instead.
    auto* T = mesh.GetElementTransformation(element);
    mfem::InverseElementTransformation inverse(T);
    inverse.SetInitialGuessType(mfem::InverseElementTransformation::ClosestRefNode);
    inverse.SetSolverType(mfem::InverseElementTransformation::NewtonElementProject);
    inverse.SetMaxIter(32);
    mfem::Vector x(dim);
    for (int i = 0; i < dim; ++i) x(i) = p(i);
    mfem::IntegrationPoint ip;
    return inverse.Transform(x, ip) == mfem::InverseElementTransformation::Inside;
}

bool MeshQuery::isElementCutByPlane(mfem::ParMesh const& mesh, int element, FixedVector const& origin,
                                    FixedVector const& normal)
{
    mfem::Array<int> edges, orientations, ends;
    mesh.GetElementEdges(element, edges, orientations);
    double lowest = 0.0, highest = 0.0;
    for (int e : edges)
    {
        mesh.GetEdgeVertices(e, ends);
        double const d0 = dotPlane(vertexPoint(mesh, ends[0]), origin, normal);
        double const d1 = dotPlane(vertexPoint(mesh, ends[1]), origin, normal);
        if (d0 * d1 < 0) return true;
        lowest = std::min({lowest, d0, d1});
        highest = std::max({highest, d0, d1});
    }
    // On a straight-sided element the distance is linear along its edges, or multilinear
    // over a hexahedron, so its corners bound it. A curved element can cross the plane
    // between corners that lie on one side: its points are sampled through its map.
    auto const* nodes = mesh.GetNodes();
    if (!nodes || nodes->FESpace()->GetElementOrder(element) <= 1) return false;
    int const order = nodes->FESpace()->GetElementOrder(element);
    auto* T = const_cast<mfem::ParMesh&>(mesh).GetElementTransformation(element);
    mfem::RefinedGeometry const* lattice =
        mfem::GlobGeometryRefiner.Refine(mesh.GetElementBaseGeometry(element), 2 * order);
    mfem::Vector x(mesh.SpaceDimension());
    for (int k = 0; k < lattice->RefPts.GetNPoints(); ++k)
    {
        T->Transform(lattice->RefPts.IntPoint(k), x);
        FixedVector point;
        for (int i = 0; i < x.Size(); ++i) point(i) = x(i);
        double const d = dotPlane(point, origin, normal);
        lowest = std::min(lowest, d);
        highest = std::max(highest, d);
        if (lowest < 0.0 && highest > 0.0) return true;
    }
    return false;
}

std::unordered_set<int> MeshQuery::boundaryEdgesWithAttributes(mfem::ParMesh const& mesh,
                                                               mfem::Array<int> const& attributes)
{
    std::set<int> const wanted(attributes.begin(), attributes.end());
    std::unordered_set<int> result;
    mfem::Array<int> edges, orientations;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        if (!wanted.contains(mesh.GetBdrAttribute(b))) continue;
        mesh.GetBdrElementEdges(b, edges, orientations);
        result.insert(edges.begin(), edges.end());
    }
    return result;
}

std::pair<mfem::Vector, mfem::Vector> MeshQuery::boundingBox(mfem::ParMesh const& mesh)
{
    mfem::Vector lo, hi;
    const_cast<mfem::ParMesh&>(mesh).GetBoundingBox(lo, hi, 2);
    Parallel::AllReduceMin(lo.GetData(), lo.Size());
    Parallel::AllReduceMax(hi.GetData(), hi.Size());
    return {lo, hi};
}

std::vector<int> compute_outer_faces(mfem::ParMesh const& mesh, std::function<bool(int)> const& accept)
{
    if (!accept) throw std::bad_function_call();
    OuterFaces const outer(mesh);
    std::vector<int> faces;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        int const f = mesh.GetBdrElementFaceIndex(b);
        if (!outer.contains(f)) continue;
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        if (accept(mesh.GetAttribute(e1))) faces.push_back(f);
    }
    return faces;
}

bool does_every_face_have_attribute(mfem::ParMesh const& mesh, std::vector<int> const& faces,
                                    std::set<int> const& attributes)
{
    std::unordered_set<int> carrying;
    for (int b = 0; b < mesh.GetNBE() && !attributes.empty(); ++b)
        if (attributes.contains(mesh.GetBdrAttribute(b))) carrying.insert(mesh.GetBdrElementFaceIndex(b));
    for (int f : faces)
        if (!carrying.contains(f)) return false;
    return true;
}

mfem::FaceElementTransformations& piece_transformation(mfem::ParMesh& mesh, InteriorFacePiece const& piece)
{
    auto* T = piece.shared ? mesh.GetSharedFaceTransformations(piece.face) : mesh.GetFaceElementTransformations(piece.face);
    if (T == nullptr) throw std::logic_error("interior_boundary_pieces: a piece without a face transformation.");
    return *T;
}

std::unordered_map<int, std::vector<InteriorFacePiece>> interior_boundary_pieces(mfem::ParMesh& mesh, Marker const& marker)
{
    // Until the neighbours are exchanged a face on the partition reads as an outer one.
    mesh.ExchangeFaceNbrData();
    int const dim = mesh.SpaceDimension();
    std::unordered_map<int, std::vector<InteriorFacePiece>> pieces;
    mfem::Vector x(dim);
    mfem::Vector normal(dim);
    mfem::Vector own(dim);
    // The piece of `element`, turned against the normal of the boundary element it lies on.
    auto add = [&](int element, InteriorFacePiece piece, mfem::Vector const& sheetNormal) {
        auto& T = piece_transformation(mesh, piece);
        mfem::IntegrationPoint const& centre = mfem::Geometries.GetCenter(T.GetGeometryType());
        T.SetAllIntPoints(&centre);
        mfem::CalcOrtho(T.Jacobian(), own);
        piece.orientation = own * sheetNormal >= 0.0 ? 1.0 : -1.0;
        pieces[element].push_back(piece);
    };
    // A face of this process is a piece of its first cell and, where a cell of this process
    // lies across (the coarser cell, where the face is a finer cell's), of that one too.
    auto addFace = [&](int face, mfem::Vector const& sheetNormal) {
        auto const info = mesh.GetFaceInformation(face);
        add(info.element[0].index, {face, false, 1, 1.0}, sheetNormal);
        if (info.IsLocal()) add(info.element[1].index, {face, false, 2, 1.0}, sheetNormal);
    };
    std::unordered_set<int> found;
    std::vector<double> sharedHere; // centre, then normal, of each marked shared face held here
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        if (!marker.contains(mesh.GetBdrAttribute(b))) continue;
        int const face = mesh.GetBdrElementFaceIndex(b);
        auto const info = mesh.GetFaceInformation(face);
        if (!info.IsInterior() || !found.insert(face).second) continue;
        auto* T = mesh.GetBdrElementTransformation(b);
        mfem::IntegrationPoint const& centre = mfem::Geometries.GetCenter(mesh.GetBdrElementGeometry(b));
        T->SetIntPoint(&centre);
        T->Transform(centre, x);
        mfem::CalcOrtho(T->Jacobian(), normal);
        addFace(face, normal);
        if (info.IsShared())
        {
            sharedHere.insert(sharedHere.end(), x.GetData(), x.GetData() + dim);
            sharedHere.insert(sharedHere.end(), normal.GetData(), normal.GetData() + dim);
        }
    }
    Parallel::AllGather(sharedHere);
    if (sharedHere.empty()) return pieces;
    mfem::Vector low, high;
    mesh.GetBoundingBox(low, high, 0);
    double extent = 0.0;
    for (int i = 0; i < low.Size(); ++i) extent = std::max(extent, high(i) - low(i));
    Parallel::GlobalMax(extent);
    std::size_t const stride = 2 * static_cast<std::size_t>(dim);
    // The normal of the gathered face centred at x, if any.
    auto gathered = [&](mfem::Vector const& at) {
        for (std::size_t c = 0; c + stride <= sharedHere.size(); c += stride)
        {
            double distance = 0.0;
            for (int i = 0; i < dim; ++i) distance += std::abs(at(i) - sharedHere[c + static_cast<std::size_t>(i)]);
            if (distance > 1e-10 * extent) continue;
            for (int i = 0; i < dim; ++i) normal(i) = sharedHere[c + static_cast<std::size_t>(dim + i)];
            return true;
        }
        return false;
    };
    for (int s = 0; s < mesh.GetNSharedFaces(); ++s)
    {
        int const face = mesh.GetSharedFace(s);
        if (face >= 0 && face < mesh.GetNumFaces())
        {
            if (found.contains(face)) continue;
            mesh.GetFaceTransformation(face)->Transform(mfem::Geometries.GetCenter(mesh.GetFaceGeometry(face)), x);
            if (!gathered(x)) continue;
            found.insert(face);
            addFace(face, normal);
            continue;
        }
        // A finer cell's face across the partition from a coarser cell of this process: the
        // library numbers it beyond the local faces and reaches it through the shared face.
        auto& T = piece_transformation(mesh, {s, true, 1, 1.0});
        mfem::IntegrationPoint const& centre = mfem::Geometries.GetCenter(T.GetGeometryType());
        T.SetAllIntPoints(&centre);
        T.Transform(centre, x);
        if (gathered(x)) add(T.Elem1No, {s, true, 1, 1.0}, normal);
    }
    return pieces;
}

std::pair<std::unordered_set<int>, std::unordered_set<int>> split_boundary_faces(mfem::ParMesh const& mesh,
                                                                                 Marker const& marker)
{
    auto const& flags = marker.getMarker();
    OuterFaces const outer(mesh);
    std::pair<std::unordered_set<int>, std::unordered_set<int>> result;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        int const a = mesh.GetBdrAttribute(b);
        // The flags cover 1..max only; an attribute beyond them is simply not marked.
        if (a < 1 || a > flags.Size() || flags[a - 1] != 1) continue;
        int const f = mesh.GetBdrElementFaceIndex(b);
        (outer.contains(f) ? result.second : result.first).insert(f);
    }
    return result;
}

} // namespace vornel
