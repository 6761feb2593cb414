#include "Core/Mesh/MeshQuery.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/CurrentMesh.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"

#include <mfem.hpp>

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

std::unordered_map<int, double> MeshProperties::calculateSurfaceArea()
{
    auto& mesh = *getCurrentMesh().getParMesh();
    // Every process starts from every boundary attribute, so the keyed sum lines up.
    std::map<int, double> areas;
    for (int a : mesh.bdr_attributes) areas[a] = 0.0;
    for (int b = 0; b < mesh.GetNBE(); ++b)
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
        areas[mesh.GetBdrAttribute(b)] += area;
    }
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
    auto* T = mesh.GetElementTransformation(element);
    mfem::Vector centre(dim);
    T->Transform(mfem::Geometries.GetCenter(mesh.GetElementBaseGeometry(element)), centre);

    mfem::Array<int> faces, orientations;
    if (mesh.Dimension() == 3)
        mesh.GetElementFaces(element, faces, orientations);
    else if (mesh.Dimension() == 2)
        mesh.GetElementEdges(element, faces, orientations);
    else
        mesh.GetElementVertices(element, faces);

    mfem::Vector normal(dim), toCentre(dim), toPoint(dim);
    for (int f : faces)
    {
        auto* FT = mesh.GetFaceElementTransformations(f, 31);
        auto const& fcentre = mfem::Geometries.GetCenter(mesh.GetFaceGeometry(f));
        FT->SetAllIntPoints(&fcentre);
        if (dim == 1)
        {
            normal = 1.0;
        }
        else
        {
            mfem::CalcOrtho(FT->Jacobian(), normal);
            normal /= normal.Norml2();
        }
        mfem::Array<int> fv;
        if (mesh.Dimension() == 1)
            fv.Append(f);
        else
            mesh.GetFaceVertices(f, fv);
        double const* v = mesh.GetVertex(fv[0]);
        double sc = 0.0, sp = 0.0;
        for (int i = 0; i < dim; ++i)
        {
            sc += (centre(i) - v[i]) * normal(i);
            sp += (p(i) - v[i]) * normal(i);
        }
        if (sc > 0) sp = -sp;
        if (sp > 0) return false;
    }
    return true;
}

bool MeshQuery::isElementCutByPlane(mfem::ParMesh const& mesh, int element, FixedVector const& origin,
                                    FixedVector const& normal)
{
    mfem::Array<int> edges, orientations, ends;
    mesh.GetElementEdges(element, edges, orientations);
    for (int e : edges)
    {
        mesh.GetEdgeVertices(e, ends);
        double const d0 = dotPlane(vertexPoint(mesh, ends[0]), origin, normal);
        double const d1 = dotPlane(vertexPoint(mesh, ends[1]), origin, normal);
        if (d0 * d1 < 0) return true;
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
