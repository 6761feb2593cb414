/*
 * Pairs the dofs of two boundary elements by position after carrying side 1 over with a rigid
 * transform. Side-1 points are transformed, then greedily matched to side-0 points under a
 * squared-distance threshold, and the resulting permutation drives everything else. matchDofs
 * applies it to the element nodes directly, or to the vertices, from which edge order and signs
 * follow. matchFaceDofBlock turns the vertex permutation into a face orientation and builds a
 * matrix for the interior dofs. No state is kept between calls, and a failed geometric match
 * throws.
 */
#include "Core/Mesh/MatchDofs.hpp"

#include <mfem.hpp>

#include <array>
#include <limits>
#include <stdexcept>

namespace vornel {

namespace {

using Point3 = std::array<double, 3>;

// Rotation first, then translation: y = R·x + t. It maps side 1 onto side 0, so callers apply it
// to side-1 points and leave side-0 points alone.
Point3 applyTransform(Types::RigidTransform const& t, Point3 const& x)
{
    Point3 y{};
    for (int i = 0; i < 3; ++i)
        y[i] = t.rotation(i, 0) * x[0] + t.rotation(i, 1) * x[1] + t.rotation(i, 2) * x[2] + t.translation(i);
    return y;
}

// Left squared so that no root is needed; whatever it is compared with must be squared too.
double distance2(Point3 const& a, Point3 const& b)
{
    double s = 0.0;
    for (int i = 0; i < 3; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return s;
}

// Squared diameter of the point set, from comparing each pair once. Zero or one point gives 0,
// which relativeThreshold handles separately.
double largestSpread2(std::vector<Point3> const& points)
{
    double w = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i)
        for (std::size_t j = i + 1; j < points.size(); ++j) w = std::max(w, distance2(points[i], points[j]));
    return w;
}

// Each side-0 point takes the nearest untaken side-1 point (lowest index on ties); empty
// when some point has none within the squared threshold.
std::vector<int> greedyMatch(std::vector<Point3> const& p, std::vector<Point3> const& q, double threshold2)
{
    // perm[i] is the index in q matched to p[i]. An empty p also yields an empty result, which the
    // callers treat as a failed match.
    std::vector<int> perm(p.size(), -1);
    std::vector<char> taken(q.size(), 0);
    for (std::size_t i = 0; i < p.size(); ++i)
    {
        int best = -1;
        double bestDistance = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < q.size(); ++j)
        {
            if (taken[j]) continue;
            double const d = distance2(p[i], q[j]);
            // The strict comparison keeps the lowest index on ties, and a NaN distance never wins,
            // so best stays -1 if nothing is comparable.
            if (d < bestDistance)
            {
                bestDistance = d;
                best = static_cast<int>(j);
            }
        }
        if (best < 0 || bestDistance > threshold2) return {};
        perm[i] = best;
        // A taken point is not offered again, so two side-0 points cannot share a partner; with
        // equal sizes the result is a true permutation.
        taken[best] = 1;
    }
    return perm;
}

// Relative to the side-0 element's size, never below tol itself.
double relativeThreshold(std::vector<Point3> const& side0, double tol)
{
    // w is already squared, so tol is squared to match. With tol 1e-6 and a diameter of 4, w is 16
    // and the threshold 1.6e-11, a distance of 4e-6; with a diameter of 0.1 the floor of 1e-12
    // applies, a distance of 1e-6.
    double const w = largestSpread2(side0);
    double const threshold = w > 0 ? tol * tol * w : tol * tol;
    return std::max(threshold, tol * tol);
}

// Coordinates the mesh does not have stay 0, so the three-dimensional transform also works on
// points of a planar mesh.
Point3 vertexPoint(mfem::Mesh const& mesh, int v)
{
    Point3 x{0.0, 0.0, 0.0};
    double const* c = mesh.GetVertex(v);
    for (int i = 0; i < mesh.SpaceDimension(); ++i) x[i] = c[i];
    return x;
}

// Physical positions of the element's nodes, in the element's own dof order, so that position k
// belongs to entry k of the dof list. The count must equal the number of nodes, or that link is
// lost and it throws.
std::vector<Point3> nodePositions(mfem::FiniteElementSpace const& fes, int be, int count)
{
    auto const* fe = fes.GetBE(be);
    if (!fe) throw std::runtime_error("matchDofs: fes.GetBE(bdr_el) returned nullptr");
    // The mesh owns this transformation and reuses it for the next boundary element asked for, so
    // the points are copied out before returning.
    auto* T = fes.GetMesh()->GetBdrElementTransformation(be);
    if (!T) throw std::runtime_error("matchDofs: fes.GetBdrElementTransformation(bdr_el) returned nullptr");
    auto const& nodes = fe->GetNodes();
    if (nodes.GetNPoints() != count)
        throw std::runtime_error("matchDofs: FE has no nodes or node count != vdof count (non-nodal FE?)");
    std::vector<Point3> positions;
    mfem::Vector x;
    for (int k = 0; k < count; ++k)
    {
        T->SetIntPoint(&nodes.IntPoint(k));
        T->Transform(nodes.IntPoint(k), x);
        Point3 p{0.0, 0.0, 0.0};
        for (int i = 0; i < x.Size() && i < 3; ++i) p[i] = x(i);
        positions.push_back(p);
    }
    return positions;
}

bool isBoundaryElement(mfem::Mesh const& mesh, int be)
{
    return be >= 0 && be < mesh.GetNBE();
}

// Reverses the orientation sign of an encoded dof and is its own inverse: 5 becomes -6, and -6
// becomes 5 again.
int flip(int dof)
{
    return -1 - dof;
}

// Local vertex pairs of each edge, in the direction the edge runs: row 0 for triangles, whose
// fourth pair is filler, and row 1 for quadrilaterals.
constexpr int edgeEnds[2][4][2] = {{{0, 1}, {1, 2}, {2, 0}, {0, 0}}, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}};

// Matches scalar dofs by node position. Since these have no direction, entries are moved with
// their sign untouched, and dofs0 is only read for its size.
void matchNodal(mfem::Array<int>& dofs0, mfem::Array<int>& dofs1, mfem::FiniteElementSpace const& fes, int be0,
                int be1, Types::RigidTransform const& T, double tol)
{
    auto const p = nodePositions(fes, be0, dofs0.Size());
    auto q = nodePositions(fes, be1, dofs1.Size());
    for (auto& x : q) x = applyTransform(T, x);
    auto const perm = greedyMatch(p, q, relativeThreshold(p, tol));
    if (perm.empty()) throw std::runtime_error("matchDofs: could not find a unique geometric match within tolerance");
    // Built separately because the permutation reads entries of dofs1 that an in-place write could
    // already have replaced.
    mfem::Array<int> reordered(dofs1.Size());
    for (int i = 0; i < dofs1.Size(); ++i) reordered[i] = dofs1[perm[i]];
    dofs1 = reordered;
}

// Matches edge dofs of vector elements by way of the vertices: each side-0 edge is followed to its
// side-1 image, then that edge's p dofs are copied over, reversed and negated if it runs the other
// way. dofs1 is assigned last, so an exception leaves it unchanged.
void matchTangential(mfem::Array<int>& dofs0, mfem::Array<int>& dofs1, mfem::FiniteElementSpace const& fes, int be0,
                     int be1, Types::RigidTransform const& T, double tol)
{
    auto const* mesh = fes.GetMesh();
    if (!mesh) throw std::runtime_error("matchDofs: fes.GetMesh() returned nullptr");
    auto const* element0 = mesh->GetBdrElement(be0);
    auto const* element1 = mesh->GetBdrElement(be1);
    if (!element0 || !element1) throw std::runtime_error("matchDofs: mesh.GetBdrElement returned nullptr");
    auto const geometry = element0->GetGeometryType();
    if (geometry != element1->GetGeometryType()) throw std::runtime_error("matchDofs: boundary geometry mismatch");
    if (geometry != mfem::Geometry::TRIANGLE && geometry != mfem::Geometry::SQUARE)
        throw std::runtime_error("matchDofs: unsupported boundary geometry (only tri/quad)");
    int const nEdges = geometry == mfem::Geometry::TRIANGLE ? 3 : 4;

    auto const* fe0 = fes.GetBE(be0);
    auto const* fe1 = fes.GetBE(be1);
    if (!fe0 || !fe1) throw std::runtime_error("matchDofs: fes.GetBE returned nullptr");
    // Each edge is taken to hold p consecutive dofs at the front of the list, so edge n owns
    // entries n·p to n·p + p - 1.
    int const p = fe0->GetOrder();
    if (fe1->GetOrder() != p || dofs0.Size() < p * nEdges)
        throw std::runtime_error("matchDofs: unexpected vdof count for ND boundary element");

    mfem::Array<int> v0, v1;
    element0->GetVertices(v0);
    element1->GetVertices(v1);
    if (v0.Size() != v1.Size()) throw std::runtime_error("matchDofs: boundary vertex count mismatch");
    if (mesh->GetNV() > 0 && !mesh->GetVertex(0)) throw std::runtime_error("matchDofs: mesh.GetVertex returned nullptr");
    std::vector<Point3> p0, p1;
    for (int v : v0) p0.push_back(vertexPoint(*mesh, v));
    for (int v : v1) p1.push_back(applyTransform(T, vertexPoint(*mesh, v)));
    // vmap[i] is the local side-1 vertex that lands on local side-0 vertex i.
    auto const vmap = greedyMatch(p0, p1, relativeThreshold(p0, tol));
    if (vmap.empty()) throw std::runtime_error("matchDofs: could not match boundary vertices within tolerance");

    mfem::Array<int> edges0, orientations0, edges1, orientations1;
    mesh->GetBdrElementEdges(be0, edges0, orientations0);
    mesh->GetBdrElementEdges(be1, edges1, orientations1);
    if (edges0.Size() != nEdges || edges1.Size() != nEdges)
        throw std::runtime_error("matchDofs: unexpected boundary edge count");

    auto const& ends = edgeEnds[nEdges == 3 ? 0 : 1];
    // Starting from a copy keeps entries beyond the edge dofs, the interior ones, in their old
    // order; matchFaceDofBlock relates those.
    mfem::Array<int> reordered(dofs1);
    for (int n = 0; n < nEdges; ++n)
    {
        // Ends of the side-1 image of edge n, in side-0 direction. On a triangle with vmap {1, 0,
        // 2}, edge 0 runs from v1[1] to v1[0], so the search finds local edge 0 with same false.
        int const e = v1[vmap[ends[n][0]]];
        int const d = v1[vmap[ends[n][1]]];
        int found = -1;
        bool same = true;
        for (int c = 0; c < nEdges && found < 0; ++c)
        {
            int const a = v1[c], b = v1[(c + 1) % nEdges];
            if (e == a && d == b)
                found = c;
            else if (e == b && d == a)
            {
                found = c;
                same = false;
            }
        }
        if (found < 0) throw std::runtime_error("matchDofs: could not find matching local edge on side1");
        // A reversed edge counts its dofs from the other end and points the opposite way, so both
        // order and sign change. With p = 2, found = 0 and dofs1 starting 10, 11, entries 0 and 1
        // become -12 and -11.
        for (int k = 0; k < p; ++k)
            reordered[n * p + k] = same ? dofs1[found * p + k] : flip(dofs1[found * p + (p - 1 - k)]);
    }
    dofs1 = reordered;
}

} // namespace

void MatchDofsHelper::matchDofs(mfem::Array<int>& dofs0, mfem::Array<int>& dofs1,
                                mfem::FiniteElementSpace const& fes, int be0, int be1, RigidTransform const& T,
                                double tol)
{
    if (dofs0.Size() != dofs1.Size()) throw std::runtime_error("matchDofs: size mismatch");
    // Returns before the element indices are checked, so an empty pair of lists is accepted with
    // any indices.
    if (dofs0.Size() == 0) return;
    // The library reads a boundary element's index unchecked, already to find its finite
    // element: one outside the mesh would be read from outside its list.
    if (auto const* mesh = fes.GetMesh(); mesh && !(isBoundaryElement(*mesh, be0) && isBoundaryElement(*mesh, be1)))
        throw std::runtime_error("matchDofs: mesh.GetBdrElement returned nullptr");
    auto const* fe0 = fes.GetBE(be0);
    auto const* fe1 = fes.GetBE(be1);
    // The range test is needed beside the node count: a lowest-order edge element on a triangle
    // also has 3 nodes for 3 dofs, yet matching it by position would lose the edge signs.
    bool const nodal = fe0 && fe1 && fe0->GetRangeType() == mfem::FiniteElement::SCALAR &&
                       fe1->GetRangeType() == mfem::FiniteElement::SCALAR &&
                       fe0->GetNodes().GetNPoints() == dofs0.Size() && fe1->GetNodes().GetNPoints() == dofs1.Size();
    if (nodal)
        matchNodal(dofs0, dofs1, fes, be0, be1, T, tol);
    else
        matchTangential(dofs0, dofs1, fes, be0, be1, T, tol);
}

// Returns nullopt where there is nothing to relate: an index out of range, differing or
// unsupported face shapes, a non-vector element or no interior dofs. Once the faces qualify, a
// failed vertex match or an unencodable permutation throws instead.
std::optional<MatchDofsHelper::FaceBlock> MatchDofsHelper::matchFaceDofBlock(mfem::FiniteElementSpace const& fes,
                                                                             int be0, int be1,
                                                                             RigidTransform const& T)
{
    auto const* mesh = fes.GetMesh();
    if (!mesh || !isBoundaryElement(*mesh, be0) || !isBoundaryElement(*mesh, be1)) return std::nullopt;
    int const f0 = mesh->GetBdrElementFaceIndex(be0);
    int const f1 = mesh->GetBdrElementFaceIndex(be1);
    if (f0 < 0 || f1 < 0) return std::nullopt;
    auto const geometry = mesh->GetFaceGeometry(f0);
    if (geometry != mesh->GetFaceGeometry(f1)) return std::nullopt;
    if (geometry != mfem::Geometry::TRIANGLE && geometry != mfem::Geometry::SQUARE) return std::nullopt;
    int const nv = geometry == mfem::Geometry::TRIANGLE ? 3 : 4;

    auto const* fec = fes.FEColl();
    auto const* fe = fec->FiniteElementForGeometry(geometry);
    if (!fe || fe->GetRangeType() != mfem::FiniteElement::VECTOR) return std::nullopt;
    int const p = fe->GetOrder();
    int const D = fe->GetDof();
    // The first nv·p dofs belong to the edges. A triangle edge element of order 1 has 3 dofs and
    // stops here; order 2 has 8, of which 6 are on edges, leaving n = 2.
    if (D <= nv * p) return std::nullopt;
    int const n = D - nv * p;

    mfem::Array<int> v0, v1;
    mesh->GetFaceVertices(f0, v0);
    mesh->GetFaceVertices(f1, v1);
    if (v0.Size() != nv || v1.Size() != nv) return std::nullopt;
    std::vector<Point3> p0, p1;
    for (int v : v0) p0.push_back(vertexPoint(*mesh, v));
    for (int v : v1) p1.push_back(applyTransform(T, vertexPoint(*mesh, v)));
    // In squared terms, this allows 1e-5 of the face diameter, with an absolute floor of 1e-10.
    auto const perm = greedyMatch(p0, p1, std::max(1e-10 * largestSpread2(p0), 1e-20));
    if (perm.empty()) throw std::runtime_error("matchFaceDofBlock: could not match face vertex within tolerance");

    // The library names a face orientation by its row in this table, so the row equal to perm is
    // searched for. A triangle's 6 rows cover every permutation; a square's 8 cover just its
    // rotations and reflections, so a match that twists the corners throws below.
    int orientation = -1;
    int const rows = nv == 3 ? 6 : 8;
    for (int a = 0; a < rows && orientation < 0; ++a)
    {
        bool equal = true;
        for (int i = 0; i < nv; ++i)
        {
            int const entry = nv == 3 ? mfem::Geometry::Constants<mfem::Geometry::TRIANGLE>::Orient[a][i]
                                      : mfem::Geometry::Constants<mfem::Geometry::SQUARE>::Orient[a][i];
            equal = equal && entry == perm[i];
        }
        if (equal) orientation = a;
    }
    if (orientation < 0)
        throw std::runtime_error("matchFaceDofBlock: could not encode face permutation as MFEM orientation");

    auto const* transformation = fec->DofTransformationForGeometry(geometry);
    int const* order = fec->DofOrderForOrientation(geometry, orientation);
    FaceBlock block;
    block.matrix.SetSize(n);
    block.matrix = 0.0;
    mfem::Vector v(D);
    mfem::Array<int> single(1);
    single[0] = orientation;
    // Builds the matrix column by column: interior dof m is set to 1 with the rest 0, pushed
    // through the orientation's transformation if the element has one, and the interior part of
    // the result becomes column m.
    for (int m = 0; m < n; ++m)
    {
        v = 0.0;
        v(nv * p + m) = 1.0;
        if (transformation) transformation->TransformPrimal(single, v.GetData());
        for (int l = 0; l < n; ++l)
        {
            double const y = v(nv * p + l);
            if (y == 0.0) continue;
            // An order table moves result l to row order[l], with a negative entry also flipping
            // the sign: -3 means row 2 with sign -1. Adding lets several contributions meet in one
            // entry.
            if (order)
            {
                double sign = 1.0;
                int const row = mfem::FiniteElementSpace::DecodeDof(order[l], sign);
                block.matrix(row, m) += sign * y;
            }
            else
            {
                block.matrix(l, m) += y;
            }
        }
    }

    mfem::Array<int> d0, d1;
    fes.GetFaceVDofs(f0, d0);
    fes.GetFaceVDofs(f1, d1);
    if (d0.Size() < D || d1.Size() < D)
        throw std::runtime_error("matchFaceDofBlock: face VDof count smaller than fe.GetDof()");
    // Skips the edge dofs as the matrix does, so row l belongs to dofs0[l] and column m to
    // dofs1[m].
    for (int k = nv * p; k < D; ++k)
    {
        block.dofs0.push_back(d0[k]);
        block.dofs1.push_back(d1[k]);
    }
    return block;
}

// The sign is decoded first because the lookup needs a plain index: -6 is looked up as dof 5 and
// returned with sign -1.
std::pair<int, double> get_local_dof(mfem::ParFiniteElementSpace const& pfes, int dof)
{
    double sign = 1.0;
    int const decoded = mfem::FiniteElementSpace::DecodeDof(dof, sign);
    return {pfes.GetLocalTDofNumber(decoded), sign};
}

} // namespace vornel
