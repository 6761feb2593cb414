/*
 * Finds how one part of a mesh boundary maps onto another, and which vertices become one under
 * such maps. For the translation, both sides are reduced to sorted vertex lists and points, paired
 * through a nearest-point search, and handed to a least-squares fit whose translation part is
 * returned. For the vertex map, given transforms carry one side onto the other, and near matches
 * are merged in a union-find structure. The first path throws when a vertex finds no partner,
 * while the second leaves such a vertex unmerged.
 */
#include "Core/Mesh/PeriodicityMapping.hpp"

#include "Core/Mesh/ConnectedComponents.hpp"
#include "Core/Support/LapackPrototypes.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_set>


namespace vornel::Core::Mesh {

namespace {

FixedVector vertexPosition(mfem::Mesh const& mesh, int v)
{
    // Vertices always store three coordinates, also in lower-dimensional meshes.
    double const* x = mesh.GetVertex(v);
    return FixedVector(x[0], x[1], x[2]);
}

// Rotates first and translates afterwards, the same convention in which compute_rigid_transform
// builds its translation.
FixedVector apply(Types::RigidTransform const& t, FixedVector const& x)
{
    FixedVector y;
    for (int i = 0; i < 3; ++i)
        y(i) = t.rotation(i, 0) * x(0) + t.rotation(i, 1) * x(1) + t.rotation(i, 2) * x(2) + t.translation(i);
    return y;
}

double distance(FixedVector const& a, FixedVector const& b)
{
    double const dx = a(0) - b(0), dy = a(1) - b(1), dz = a(2) - b(2);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Expansion along the first row. For an orthogonal matrix the sign tells a rotation (+1) from a
// reflection (-1).
double determinant(FixedMatrix const& m)
{
    return m(0, 0) * (m(1, 1) * m(2, 2) - m(2, 1) * m(1, 2)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
           m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

// The list must not be empty, since the sum is divided by its size; the callers check that first.
// The sum relies on a default-constructed FixedVector being zero.
FixedVector centroid(std::vector<FixedVector> const& points)
{
    FixedVector c;
    for (auto const& p : points)
        for (int i = 0; i < 3; ++i) c(i) += p(i);
    double const inv = 1.0 / static_cast<double>(points.size());
    for (int i = 0; i < 3; ++i) c(i) *= inv;
    return c;
}

// Length of the diagonal of the box around all given points.
double boxDiagonal(std::vector<FixedVector> const& a, std::vector<FixedVector> const& b)
{
    // Starting from inverted infinite bounds lets the first point set both ends. Points (0,0,0)
    // and (3,4,0) give a diagonal of 5.
    double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity()};
    double hi[3] = {-lo[0], -lo[1], -lo[2]};
    for (auto const* list : {&a, &b})
        for (auto const& p : *list)
            for (int i = 0; i < 3; ++i)
            {
                lo[i] = std::min(lo[i], p(i));
                hi[i] = std::max(hi[i], p(i));
            }
    double d2 = 0.0;
    for (int i = 0; i < 3; ++i) d2 += (hi[i] - lo[i]) * (hi[i] - lo[i]);
    return std::sqrt(d2);
}

// Relative to the size of the two sides. The mesh feeds the translation to the library's
// periodic vertex mapping with 1e-3 relative to the whole mesh, which is at least as large:
// every pair accepted here is identified there, and a side that is a copy only up to the
// precision of its file is not refused here while it would merge there.
constexpr double pairingTolerance = 1e-3;

// The diagonal of the box around the boundary vertices, which no distance between two of them
// exceeds. Interior vertices are not looked at.
double estimate_mesh_diameter(mfem::Mesh const& mesh)
{
    std::unordered_set<int> seen;
    double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity()};
    double hi[3] = {-lo[0], -lo[1], -lo[2]};
    mfem::Array<int> vertices;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        mesh.GetBdrElementVertices(b, vertices);
        for (int v : vertices)
        {
            // Neighbouring boundary elements share vertices; each one is measured once.
            if (!seen.insert(v).second) continue;
            double const* x = mesh.GetVertex(v);
            for (int i = 0; i < 3; ++i)
            {
                lo[i] = std::min(lo[i], x[i]);
                hi[i] = std::max(hi[i], x[i]);
            }
        }
    }
    MFEM_VERIFY(!seen.empty(), "estimate_mesh_diameter: mesh has no boundary vertices");
    double d2 = 0.0;
    for (int i = 0; i < 3; ++i) d2 += (hi[i] - lo[i]) * (hi[i] - lo[i]);
    return std::sqrt(d2);
}

} // namespace

std::vector<int> PeriodicityMapping::collect_bdr_vertices(mfem::Mesh const& mesh, Marker const& marker)
{
    std::unordered_set<int> set;
    set.reserve(static_cast<std::size_t>(4 * mesh.GetNBE()));
    mfem::Array<int> vertices;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        if (!marker.contains(mesh.GetBdrAttribute(b), mesh)) continue;
        mesh.GetBdrElementVertices(b, vertices);
        for (int v : vertices) set.insert(v);
    }
    // The set drops repeated vertices but has no useful order. Sorting makes the result
    // repeatable, and the overlap test in compute_translation_from_bdr_attrs depends on it.
    std::vector<int> result(set.begin(), set.end());
    std::sort(result.begin(), result.end());
    return result;
}

std::vector<FixedVector> PeriodicityMapping::extract_points(mfem::Mesh const& mesh, std::vector<int> const& ids)
{
    // Point i belongs to ids[i]; callers use this to get from a point back to its vertex number.
    std::vector<FixedVector> points;
    points.reserve(ids.size());
    for (int v : ids) points.push_back(vertexPosition(mesh, v));
    return points;
}

Types::RigidTransform PeriodicityMapping::compute_rigid_transform(std::vector<FixedVector> const& a,
                                                                  std::vector<FixedVector> const& b, int min_points)
{
    if (a.size() != b.size()) throw std::runtime_error("compute_rigid_transform: point sets must have equal size");
    // A negative min_points would turn into a huge unsigned number, so it is raised to 0 first. An
    // empty set is refused even then, as it has no centroid.
    if (a.size() < static_cast<std::size_t>(std::max(min_points, 0)) || a.empty())
        throw std::runtime_error("compute_rigid_transform: not enough points");

    // Taking out the centroids separates the two unknowns: the rotation is fitted to the centred
    // points alone, and the translation follows from it at the end.
    FixedVector const ca = centroid(a);
    FixedVector const cb = centroid(b);

    FixedMatrix h;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        FixedVector da, db;
        for (int k = 0; k < 3; ++k)
        {
            da(k) = a[i](k) - ca(k);
            db(k) = b[i](k) - cb(k);
        }
        // Sums da·dbᵀ over the pairs, so a[i] and b[i] must be partners. With H = U·S·Vᵀ, the
        // orthogonal matrix that fits best is V·Uᵀ.
        h += outer(da, db);
    }

    // Column-major, as LAPACK and the fixed matrix both store it.
    double work_a[9], s[3], u[9], vt[9], work[64];
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) work_a[i + 3 * j] = h(i, j);
    int const three = 3, lwork = 64;
    int info = 0;
    // dgesvd overwrites work_a and returns the singular values in descending order, which is why
    // the last row of VT belongs to the smallest one.
    dgesvd_("A", "A", &three, &three, work_a, &three, s, u, &three, vt, &three, work, &lwork, &info);
    if (info != 0) throw std::runtime_error("compute_rigid_transform: dgesvd failed");

    // R = V·Uᵀ with V = VTᵀ: R(i,j) = Σ_k VT(k,i)·U(j,k).
    auto rotation = [&] {
        FixedMatrix r;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
            {
                double sum = 0.0;
                for (int k = 0; k < 3; ++k) sum += vt[k + 3 * i] * u[j + 3 * k];
                r(i, j) = sum;
            }
        return r;
    };
    FixedMatrix r = rotation();
    double const det = determinant(r);
    // A negative determinant means the best fit is a reflection, which is no rigid motion. Turning
    // the direction of the smallest singular value costs the least accuracy, and for points in one
    // plane nothing, since that value is zero.
    if (det < 0.0 || std::isnan(det))
    {
        // Negate the column of V that belongs to the smallest singular value (a row of VT).
        for (int i = 0; i < 3; ++i) vt[2 + 3 * i] = -vt[2 + 3 * i];
        r = rotation();
    }

    Types::RigidTransform result;
    result.rotation = r;
    // Chosen so that the centroid of a lands on the centroid of b. With no rotation, ca =
    // (0,0.5,0.5) and cb = (1,0.5,0.5) give (1,0,0).
    for (int i = 0; i < 3; ++i) result.translation(i) = cb(i) - (r(i, 0) * ca(0) + r(i, 1) * ca(1) + r(i, 2) * ca(2));
    return result;
}

mfem::Vector PeriodicityMapping::compute_translation_from_bdr_attrs(mfem::Mesh const& mesh, Marker const& bdr_attrs0,
                                                                    Marker const& bdr_attrs1, Options const& options)
{
    MFEM_VERIFY(bdr_attrs0.getWhere() == Where::Boundary, "bdr_attrs0 must be boundary marker");
    MFEM_VERIFY(bdr_attrs1.getWhere() == Where::Boundary, "bdr_attrs1 must be boundary marker");
    if (bdr_attrs0.isEmpty() || bdr_attrs1.isEmpty())
        throw std::runtime_error("compute_translation_from_bdr_attrs: empty attribute list");
    if (!(bdr_attrs0 & bdr_attrs1).isEmpty())
        throw std::runtime_error("compute_translation_from_bdr_attrs: attribute lists overlap");

    auto const v0 = collect_bdr_vertices(mesh, bdr_attrs0);
    auto const v1 = collect_bdr_vertices(mesh, bdr_attrs1);
    if (v0.empty() || v1.empty())
        throw std::runtime_error("compute_translation_from_bdr_attrs: empty boundary vertex set");
    {
        // Walks both ascending lists in step. For {1,4,7} and {2,4,9} it advances past 1, then
        // past 2, and counts 4 as shared. A vertex on both sides would have to be its own image,
        // so one is enough to refuse.
        std::size_t i = 0, j = 0, shared = 0;
        while (i < v0.size() && j < v1.size())
        {
            if (v0[i] < v1[j])
                ++i;
            else if (v1[j] < v0[i])
                ++j;
            else
            {
                ++shared;
                ++i;
                ++j;
            }
        }
        if (shared > 0) throw std::runtime_error("compute_translation_from_bdr_attrs: vertex sets overlap");
    }
    // Equal counts, together with the takenBy check below, make the pairing one to one in both
    // directions.
    if (v0.size() != v1.size())
        throw std::runtime_error("compute_translation_from_bdr_attrs: boundary vertex counts differ");

    auto const p0 = extract_points(mesh, v0);
    auto const p1 = extract_points(mesh, v1);

    // Pair by position, not by numbering: the centroid difference is a first guess of the
    // translation, and every side-0 vertex takes the side-1 vertex nearest to its image.
    FixedVector const c0 = centroid(p0);
    FixedVector const c1 = centroid(p1);
    double const tolerance = pairingTolerance * boxDiagonal(p0, p1);

    mfem::KDTree3D tree;
    // The tree stores the position in p1, not the vertex number, so a search result indexes p1, v1
    // and takenBy directly. All points have to be added before the sort, and the sort has to
    // precede the searches.
    for (std::size_t j = 0; j < p1.size(); ++j) tree.AddPoint(p1[j].GetData(), static_cast<int>(j));
    tree.Sort();

    std::vector<FixedVector> partners(p0.size());
    std::vector<int> takenBy(p1.size(), -1);
    for (std::size_t i = 0; i < p0.size(); ++i)
    {
        FixedVector image;
        for (int k = 0; k < 3; ++k) image(k) = p0[i](k) + (c1(k) - c0(k));
        int const j = tree.FindClosestPoint(image.GetData());
        if (distance(p1[j], image) > tolerance)
            throw std::runtime_error(std::format(
                "compute_translation_from_bdr_attrs: vertex {} has no partner on the other side (nearest image "
                "distance {:.3e}); the two sides are not translated copies of each other",
                v0[i], distance(p1[j], image)));
        // Two vertices with the same nearest partner would leave another side-1 vertex unpaired,
        // and the fit would count one point twice.
        if (takenBy[j] >= 0)
            throw std::runtime_error(std::format(
                "compute_translation_from_bdr_attrs: vertices {} and {} both pair with vertex {}", v0[takenBy[j]], v0[i],
                v1[j]));
        takenBy[j] = static_cast<int>(i);
        partners[i] = p1[j];
    }

    // The partners stand in the order of p0, as the fit requires. For exact translated copies that
    // do not all lie on one line, the fitted rotation is the identity up to rounding, and the
    // translation equals c1 - c0.
    auto const transform = compute_rigid_transform(p0, partners, options.min_points);
    mfem::Vector translation(3);
    for (int k = 0; k < 3; ++k) translation(k) = transform.translation(k);
    return translation;
}

std::vector<int> PeriodicityMapping::create_vertex_mapping_from_marker_transforms(
    mfem::Mesh const& mesh, std::vector<MarkerTransform> const& map, double tol)
{
    MFEM_VERIFY(mesh.SpaceDimension() == 3, "create_vertex_mapping_from_marker_transforms: expects 3D mesh");
    MFEM_VERIFY(tol >= 0.0, "create_vertex_mapping_from_marker_transforms: tol must be non-negative");
    // The tolerance is relative to the boundary's box: tol = 0.001 with a diagonal of 5 accepts
    // matches up to 0.005 apart.
    double const absolute = tol * estimate_mesh_diameter(mesh);

    int const nv = mesh.GetNV();
    // Shared by all entries, so identifications chain: if one entry joins 0 with 1 and another
    // joins 0 with 3, then 0, 1 and 3 form one class.
    UnionFind sets(nv);
    for (auto const& entry : map)
    {
        MFEM_VERIFY(entry.marker0.getWhere() == Where::Boundary, "marker0 must be boundary marker");
        MFEM_VERIFY(entry.marker1.getWhere() == Where::Boundary, "marker1 must be boundary marker");
        auto const v0 = collect_bdr_vertices(mesh, entry.marker0);
        auto const v1 = collect_bdr_vertices(mesh, entry.marker1);
        // A marker without vertices on this mesh makes the entry a no-op; searching an empty tree
        // would give no partner.
        if (v0.empty() || v1.empty()) continue;

        mfem::KDTree3D tree;
        // Unlike the tree above, this one stores mesh vertex numbers, so the search result can be
        // merged directly.
        for (int v : v1) tree.AddPoint(mesh.GetVertex(v), v);
        tree.Sort();
        for (int a : v0)
        {
            FixedVector const q = apply(entry.transform, vertexPosition(mesh, a));
            int const b = tree.FindClosestPoint(q.GetData());
            // The nearest vertex always exists, so the distance decides whether it is a partner.
            // Several side-0 vertices may reach the same one, and then all of them join its class.
            if (distance(vertexPosition(mesh, b), q) <= absolute) sets.unite(a, b);
        }
    }

    // The root of a class can be any of its members, so the smallest number is gathered per root
    // first and handed out in a second pass. For the class {2,4,9} entries 2, 4 and 9 all become
    // 2; an unmerged vertex maps to itself.
    std::vector<int> smallest(static_cast<std::size_t>(nv));
    for (int v = 0; v < nv; ++v) smallest[v] = v;
    for (int v = 0; v < nv; ++v)
    {
        int const root = sets.find(v);
        smallest[root] = std::min(smallest[root], v);
    }
    std::vector<int> result(static_cast<std::size_t>(nv));
    for (int v = 0; v < nv; ++v) result[v] = smallest[sets.find(v)];
    return result;
}

} // namespace vornel::Core::Mesh
