/*
 * Works out in which directions an absorbing layer must stretch and supplies the damping
 * coefficients for each. The constructor finds the outer walls of the layer, gathers their faces
 * from all processes and groups them into walls; a nearly flat wall becomes a planar slab, another
 * a curved direction with a potential, a normal and a shape operator. The getters then wrap the
 * stored depth and normal of direction i into coefficients, and the conformal tensor exists for
 * curved directions only. All processes build the same directions in the same order, so an index
 * means the same everywhere. Before construction ends, the curved tensors are checked at the
 * element centres of the layer.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/PmlStretchProfile.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/ConnectedComponents.hpp"
#include "Core/Mesh/GlobalEntityNumbers.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellTraits.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <format>
#include <limits>
#include <set>
#include <unordered_map>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

namespace {

constexpr double eps0 = vacuumPermittivity;

// The vector only wraps the array on the stack, which avoids an allocation at every evaluation
// point. The mesh must have three space dimensions.
double pointDot(FixedVector const& n, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    double xs[3] = {0.0, 0.0, 0.0};
    mfem::Vector x(xs, 3);
    T.Transform(ip, x);
    return n(0) * xs[0] + n(1) * xs[1] + n(2) * xs[2];
}

class PlanarDepth : public ScalarEngine<PlanarDepth>
{
  public:
    PlanarDepth(FixedVector const& n, double offset, double thickness) : n_(n), offset_(offset), thickness_(thickness)
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // Depth runs from 0 at the interface to 1 at the outer wall. With offset 2 and thickness
        // 0.5, a point at n.x = 2.25 has depth 0.5; one at 1.0 lies in front of the layer and is
        // clamped to 0.
        return std::clamp((pointDot(n_, T, ip) - offset_) / thickness_, 0.0, 1.0);
    }

  private:
    FixedVector n_;
    double offset_;
    double thickness_;
};

class ConformalDecayRate : public ScalarEngine<ConformalDecayRate>
{
  public:
    ConformalDecayRate(std::shared_ptr<mfem::Coefficient> depth, double A, double B)
        : depth_(std::move(depth)), A_(A), B_(B)
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double const s = depth_->Eval(T, ip);
        // The first term grows towards the wall while the second fades out: the rate is B_/eps0 at
        // depth 0, (0.25 A_ + 0.5 B_)/eps0 at depth 0.5 and A_/eps0 at depth 1.
        return (A_ * s * s + B_ * (1.0 - s)) / eps0;
    }

  private:
    std::shared_ptr<mfem::Coefficient> depth_;
    double A_;
    double B_;
};

class ConformalDriveVelocity : public VectorEngine<ConformalDriveVelocity>
{
  public:
    ConformalDriveVelocity(std::shared_ptr<mfem::Coefficient> depth, std::shared_ptr<mfem::VectorCoefficient> normal,
                           double X)
        : VectorEngine(3), depth_(std::move(depth)), normal_(std::move(normal)), X_(X)
    {
    }
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double const s = depth_->Eval(T, ip);
        normal_->Eval(V, T, ip);
        // Zero at the interface and growing with the square of the depth. For a positive X_ the
        // result points against the normal.
        V *= -X_ * s * s / eps0;
    }

  private:
    std::shared_ptr<mfem::Coefficient> depth_;
    std::shared_ptr<mfem::VectorCoefficient> normal_;
    double X_;
};

class NormalComponent : public ScalarEngine<NormalComponent>
{
  public:
    NormalComponent(std::shared_ptr<mfem::VectorCoefficient> normal, int component)
        : normal_(std::move(normal)), component_(component)
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // The whole normal is evaluated to return one entry of it; component_ indexes the array
        // directly and must be 0, 1 or 2.
        double vs[3] = {0.0, 0.0, 0.0};
        mfem::Vector v(vs, 3);
        normal_->Eval(v, T, ip);
        return vs[component_];
    }

  private:
    std::shared_ptr<mfem::VectorCoefficient> normal_;
    int component_;
};

// The damping at one point in its own axes: sigma acts along the two tangential directions,
// sigmaBar along the normal. ConformalSources::sample fills it and leaves it untouched when it
// returns false.
struct ConformalFrameSample
{
    double sigma = 0.0;
    double sigmaBar = 0.0;
    FixedVector direction1;
    FixedVector direction2;
    FixedVector normal;
};

// The coefficients of a curved direction that the damping tensor reads.
struct ConformalSources
{
    std::shared_ptr<mfem::Coefficient> potential;
    std::shared_ptr<mfem::VectorCoefficient> normal;
    std::shared_ptr<mfem::VectorCoefficient> shapeOperator;
    std::shared_ptr<mfem::VectorCoefficient> gradient;

    // sigma grows with the square of the depth; sigma_bar is the largest curvature times the
    // integral of that profile from the interface, which keeps the normal stretch matched
    // to the growing tangential one on a curved wall.
    bool sample(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, double amplitude,
                ConformalFrameSample& out) const
    {
        FixedVector n;
        normal->Eval(n, T, ip);
        // A usable normal has a length near 1. A much shorter one means the point has no defined
        // stretch direction, and callers then treat the damping as absent.
        if (n.Norml2() < 0.5) return false;
        double ss[9];
        mfem::Vector s(ss, 9);
        shapeOperator->Eval(s, T, ip);
        mfem::DenseMatrix S(3, 3);
        // The nine values are stored row by row: k = 5 goes to row 1, column 2.
        for (int k = 0; k < 9; ++k) S(k / 3, k % 3) = ss[k];
        PrincipalFrame frame;
        decompose_shape_operator(n, S, frame);
        double const u = potential->Eval(T, ip);
        FixedVector g;
        gradient->Eval(g, T, ip);
        // The gradient's length stands for one over the local layer thickness, so this matches the
        // amplitude / thickness scaling of a planar slab.
        out.sigma = amplitude * u * u * g.Norml2() / eps0;
        // A step along the normal is du / |g|, so |g| cancels in the integral of sigma and u cubed
        // over 3 remains. At u = 0.5 and amplitude 1 the integral is 0.125 / 3 = 0.0417, divided
        // by eps0.
        out.sigmaBar = frame.kappa1 * amplitude * u * u * u / (3.0 * eps0);
        out.direction1 = frame.direction1;
        out.direction2 = frame.direction2;
        out.normal = n;
        return true;
    }
};

class ConformalTensorEntry : public ScalarEngine<ConformalTensorEntry>
{
  public:
    ConformalTensorEntry(ConformalSources sources, int row, int col, double amplitude)
        : sources_(std::move(sources)), row_(row), col_(col), amplitude_(amplitude)
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        ConformalFrameSample f;
        if (!sources_.sample(T, ip, amplitude_, f)) return 0.0;
        // One entry of sigma (d1 d1^T + d2 d2^T) + sigma_bar n n^T. With the normal along z the
        // full tensor is diag(sigma, sigma, sigma_bar). Each entry samples the whole frame again,
        // so filling a tensor repeats that work for every entry.
        return f.sigma * (f.direction1(row_) * f.direction1(col_) + f.direction2(row_) * f.direction2(col_)) +
               f.sigmaBar * f.normal(row_) * f.normal(col_);
    }

  private:
    ConformalSources sources_;
    int row_;
    int col_;
    double amplitude_;
};

// One outer face in a form that any process can use: face and edges by global number, vertices by
// coordinates, since a process does not store the vertices of remote faces.
struct TerminationFace
{
    std::int64_t globalFace = 0;
    FixedVector normal;
    std::vector<std::int64_t> edges;
    std::vector<FixedVector> vertices;
};

int elementOfBoundary(mfem::ParMesh const& mesh, int be)
{
    int e1 = -1, e2 = -1;
    mesh.GetFaceElements(mesh.GetBdrElementFaceIndex(be), &e1, &e2);
    // A missing side is reported as a negative number, so the second element is used only when
    // there is no first.
    return e1 >= 0 ? e1 : e2;
}

} // namespace

PmlStretchProfile::PmlStretchProfile(std::string_view name, Marker const& marker, mfem::ParMesh& mesh, int order)
    : name_(name), marker_(marker), order_(order)
{
    // Must come first: both calls after it read directions_.
    buildStretchDirections(mesh);
    validateConformalTensors(mesh);
    warnUnsupportedMixture();
}

PmlStretchProfile::~PmlStretchProfile() = default;

// Returns the boundary attributes whose faces all have the layer behind them. An attribute shared
// by faces of the layer and faces of the physical region is left out, so outer walls of the layer
// need attributes of their own.
std::vector<int> PmlStretchProfile::findTerminationAttributes(mfem::ParMesh& mesh) const
{
    int top = mesh.bdr_attributes.Size() ? mesh.bdr_attributes.Max() : 0;
    // Processes may hold different boundary attributes, or none. The common maximum gives the
    // arrays the same length everywhere, as the reductions below require.
    Parallel::GlobalMax(top);
    std::vector<int> layer(static_cast<std::size_t>(top), 0), other(static_cast<std::size_t>(top), 0);
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        int const e = elementOfBoundary(mesh, be);
        if (e < 0) continue;
        // Attributes count from 1, slots from 0.
        auto const slot = static_cast<std::size_t>(mesh.GetBdrAttribute(be) - 1);
        (marker_.contains(mesh.GetAttribute(e), mesh) ? layer : other)[slot] = 1;
    }
    if (top > 0)
    {
        Parallel::AllReduce(layer.data(), top);
        Parallel::AllReduce(other.data(), top);
    }
    std::vector<int> result;
    for (int a = 1; a <= top; ++a)
        if (layer[static_cast<std::size_t>(a - 1)] != 0 && other[static_cast<std::size_t>(a - 1)] == 0)
            result.push_back(a);
    return result;
}

// The complement of the layer among the mesh's volume attributes; it can be empty.
Marker PmlStretchProfile::findPhysicalRegions(mfem::ParMesh& mesh) const
{
    std::vector<int> outside;
    for (int a : mesh.attributes)
        if (!marker_.contains(a, mesh)) outside.push_back(a);
    return Marker(Where::Volume, outside);
}

// Every process ends up with the full list of outer faces and takes the same decisions from it, so
// the reductions inside the loop over walls are met by all processes in the same order.
void PmlStretchProfile::buildStretchDirections(mfem::ParMesh& mesh)
{
    auto const termination = findTerminationAttributes(mesh);
    std::set<int> const terminating(termination.begin(), termination.end());
    mfem::Array<HYPRE_BigInt> globalFaces, globalEdges;
    // Local numbers differ between processes. Only global ones let faces be sorted, and edges be
    // matched, across process borders.
    GlobalEntityNumbers::faces(mesh, globalFaces);
    GlobalEntityNumbers::edges(mesh, globalEdges);

    // Step 1 and 2: every process's termination faces, flattened and gathered.
    std::vector<double> flat;
    std::unordered_map<std::int64_t, int> localBoundary;
    mfem::Array<int> edges, orientations, vertices;
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        if (!terminating.contains(mesh.GetBdrAttribute(be))) continue;
        int const f = mesh.GetBdrElementFaceIndex(be);
        auto* T = mesh.GetFaceElementTransformations(f, 31);
        mfem::IntegrationPoint const& centre = mfem::Geometries.GetCenter(mesh.GetFaceGeometry(f));
        // The integration point has to be set before the Jacobian is read. Each face is
        // represented by its normal at the centre, even if it is curved.
        T->SetAllIntPoints(&centre);
        double ns[3] = {0.0, 0.0, 0.0};
        mfem::Vector n(ns, 3);
        mfem::CalcOrtho(T->Jacobian(), n);
        n /= n.Norml2();
        // The face's own orientation need not point out of the domain: turn it away from the
        // element behind it.
        double cs[3], es[3];
        mfem::Vector faceCentre(cs, 3), elementCentre(es, 3);
        T->Transform(centre, faceCentre);
        int const e = elementOfBoundary(mesh, be);
        mesh.GetElementTransformation(e)->Transform(mfem::Geometries.GetCenter(mesh.GetElementGeometry(e)),
                                                    elementCentre);
        faceCentre -= elementCentre;
        if (faceCentre * n < 0.0) n.Neg();
        std::int64_t const global = globalFaces[f];
        // Remembers which faces this process owns, so that a curved wall can be turned back into
        // local boundary elements later.
        localBoundary[global] = be;
        // Each face is written as number, normal, edge count, edges, vertex count, coordinates: 1
        // + 3 + 1 + 3 + 1 + 9 = 18 values for a triangle. The reading loop below must follow this
        // layout exactly. Whole numbers pass through double unchanged up to 2^53.
        flat.push_back(static_cast<double>(global));
        // n wraps ns, so the scaling and the change of sign above are already in these values.
        flat.insert(flat.end(), {ns[0], ns[1], ns[2]});
        mesh.GetBdrElementEdges(be, edges, orientations);
        flat.push_back(edges.Size());
        for (int edge : edges) flat.push_back(static_cast<double>(globalEdges[edge]));
        mesh.GetBdrElementVertices(be, vertices);
        flat.push_back(vertices.Size());
        for (int v : vertices)
        {
            double const* x = mesh.GetVertex(v);
            flat.insert(flat.end(), {x[0], x[1], x[2]});
        }
    }
    // From here on flat holds the records of all processes, not only the local ones.
    Parallel::AllGather(flat);
    std::vector<TerminationFace> faces;
    for (std::size_t k = 0; k < flat.size();)
    {
        TerminationFace face;
        face.globalFace = static_cast<std::int64_t>(flat[k++]);
        face.normal = FixedVector(flat[k], flat[k + 1], flat[k + 2]);
        k += 3;
        auto const ne = static_cast<std::size_t>(flat[k++]);
        for (std::size_t i = 0; i < ne; ++i) face.edges.push_back(static_cast<std::int64_t>(flat[k++]));
        auto const nv = static_cast<std::size_t>(flat[k++]);
        for (std::size_t i = 0; i < nv; ++i, k += 3) face.vertices.emplace_back(flat[k], flat[k + 1], flat[k + 2]);
        faces.push_back(std::move(face));
    }
    // Sorting by global number removes the order in which processes contributed, which fixes the
    // order of the walls below.
    std::sort(faces.begin(), faces.end(), [](auto const& a, auto const& b) { return a.globalFace < b.globalFace; });

    // Step 3: vertices of the physical region.
    std::vector<char> physicalMark(static_cast<std::size_t>(mesh.GetNV()), 0);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (marker_.contains(mesh.GetAttribute(e), mesh)) continue;
        mesh.GetElementVertices(e, vertices);
        // A vertex on the interface also belongs to a physical element and is marked, so the
        // furthest marked vertex along a wall's normal lies on the interface.
        for (int v : vertices) physicalMark[static_cast<std::size_t>(v)] = 1;
    }

    // Steps 4 and 5: walls of faces joined across edges where they turn by less than 45 degrees.
    int const count = static_cast<int>(faces.size());
    UnionFind walls(count);
    std::unordered_map<std::int64_t, std::vector<int>> facesOfEdge;
    for (int i = 0; i < count; ++i)
        for (auto edge : faces[static_cast<std::size_t>(i)].edges) facesOfEdge[edge].push_back(i);
    auto normalOf = [&faces](int i) -> FixedVector const& { return faces[static_cast<std::size_t>(i)].normal; };
    // Only an edge shared by exactly two faces can join them. On a box the sides meet at a product
    // of 0 and stay six separate walls, while on a finely meshed sphere neighbours turn little and
    // chain into one.
    for (auto const& [edge, list] : facesOfEdge)
        if (list.size() == 2 && normalOf(list[0]) * normalOf(list[1]) > 0.7071) walls.unite(list[0], list[1]);
    std::unordered_map<int, std::size_t> groupOfRoot;
    std::vector<std::vector<int>> groups;
    for (int i = 0; i < count; ++i)
    {
        // Walls are numbered by their first face in sorted order. Which face the union picked as
        // root does not affect the numbering, and neither does the unordered walk over the edges.
        auto [at, fresh] = groupOfRoot.try_emplace(walls.find(i), groups.size());
        if (fresh) groups.emplace_back();
        groups[at->second].push_back(i);
    }

    for (auto const& group : groups)
    {
        FixedVector n;
        for (int i : group) n += faces[static_cast<std::size_t>(i)].normal;
        // The normals of a closed shell nearly cancel, and the sum can even be zero. The guard
        // avoids dividing by zero; the test below then sends such a wall to the curved branch,
        // since some face is far from the mean direction.
        double const length2 = n * n;
        if (length2 > 0.0) n /= std::sqrt(length2);
        double minDot = 1.0;
        for (int i : group) minDot = std::min(minDot, faces[static_cast<std::size_t>(i)].normal * n);
        // Flat means that each face lies within about ten degrees of the mean normal, as 0.985 is
        // the cosine of 9.9 degrees.
        if (minDot >= 0.985)
        {
            // No reduction is needed for the outer bound, because the gathered faces already carry
            // the vertices of all processes.
            double outer = -std::numeric_limits<double>::infinity();
            for (int i : group)
                for (auto const& v : faces[static_cast<std::size_t>(i)].vertices) outer = std::max(outer, n * v);
            double innerMax = -std::numeric_limits<double>::infinity();
            double innerMin = std::numeric_limits<double>::infinity();
            for (int v = 0; v < mesh.GetNV(); ++v)
                if (physicalMark[static_cast<std::size_t>(v)])
                {
                    double const* x = mesh.GetVertex(v);
                    double const d = n(0) * x[0] + n(1) * x[1] + n(2) * x[2];
                    innerMax = std::max(innerMax, d);
                    innerMin = std::min(innerMin, d);
                }
            // Each process has seen only its own vertices, so the interface position has to be
            // reduced before it is used.
            Parallel::GlobalMax(innerMax);
            Parallel::GlobalMin(innerMin);
            // Without a physical region there is no interface to measure the slab from.
            if (!std::isfinite(innerMax) || (innerMax - innerMin) * 1e-6 >= outer - innerMax) continue;
            // Only slabs thicker than a millionth of the physical extent along n get this far.
            // With marked vertices between -1 and 1 and the wall at 1.25, the thickness is 0.25
            // against a limit of 2e-6; a wall touched by the physical region has thickness 0 and
            // is skipped.
            StretchDirection direction;
            direction.thickness = outer - innerMax;
            direction.depth = std::make_shared<PlanarDepth>(n, innerMax, direction.thickness);
            direction.normal = std::make_shared<CffConstantVector::CffEngine>(n);
            direction.planeNormal = n;
            directions_.push_back(std::move(direction));
        }
        else
        {
            // Holds only the faces this process owns and may be empty. The direction is created
            // all the same, which keeps the indices equal on every process.
            std::vector<int> wall;
            for (int i : group)
            {
                auto const it = localBoundary.find(faces[static_cast<std::size_t>(i)].globalFace);
                if (it != localBoundary.end()) wall.push_back(it->second);
            }
            StretchDirection direction;
            direction.potential = std::make_unique<SmoothHatFunction>(
                mesh, marker_, findPhysicalRegions(mesh), wall, std::format("PML '{}' conformal potential", name_),
                order_);
            direction.depth = direction.potential->getPotentialCoefficient();
            direction.normal = direction.potential->getNormalCoefficient();
            // Built from the gradient field inside the potential. Moving the direction into the
            // list moves only the pointer to the potential, so the field stays where it is.
            direction.shapeOperator = std::make_unique<ShapeOperatorField>(direction.potential->getGradient());
            directions_.push_back(std::move(direction));
        }
    }
    if (directions_.empty())
        throw ApplicationException("PML material '{}': no stretch direction could be built - the PML region must be "
                                   "a shell terminating on the domain boundary.",
                                   name_);
}

void PmlStretchProfile::warnUnsupportedMixture() const
{
    int curved = 0, planar = 0;
    for (int i = 0; i < getNumberDirections(); ++i) (isCurved(i) ? curved : planar) += 1;
    if (curved > 0 && planar > 0)
        Logger::log(Verbosity::WARNING,
                    "PML '{}' combines {} curved and {} planar stretch direction(s). Only two configurations are "
                    "supported: an enclosure of planar slabs, or a fully closed conformal shell. Where a curved "
                    "direction adjoins a planar one, the solution grows at late time.",
                    name_, curved, planar);
}

// Counts planar directions up to sign: the slabs at +x and -x share one axis, so a box enclosed on
// six sides gives 3. Curved directions have no fixed axis and are skipped, so a closed conformal
// shell gives 0.
int PmlStretchProfile::getNumberStretchedAxes() const
{
    std::vector<FixedVector> axes;
    for (auto const& direction : directions_)
    {
        if (direction.potential) continue;
        bool const known = std::any_of(axes.begin(), axes.end(), [&](FixedVector const& kept) {
            return std::abs(direction.planeNormal * kept) > 0.985;
        });
        if (!known) axes.push_back(direction.planeNormal);
    }
    return static_cast<int>(axes.size());
}

std::shared_ptr<mfem::Coefficient> PmlStretchProfile::getDecayRate(int i, double amplitude, double secondRate) const
{
    auto const& direction = directions_.at(static_cast<std::size_t>(i));
    // Dividing by the thickness makes the rate per unit length of the slab: amplitude 3 over a
    // thickness of 0.25 puts 12 in front of the squared depth.
    return std::make_shared<ConformalDecayRate>(direction.depth, amplitude / direction.thickness,
                                                secondRate / direction.thickness);
}

std::shared_ptr<mfem::VectorCoefficient> PmlStretchProfile::getDriveVelocity(int i, double amplitude) const
{
    auto const& direction = directions_.at(static_cast<std::size_t>(i));
    // Uses the same scaling as getDecayRate, so for equal amplitudes the length of this vector
    // equals the quadratic part of the decay rate at each depth.
    return std::make_shared<ConformalDriveVelocity>(direction.depth, direction.normal, amplitude / direction.thickness);
}

std::shared_ptr<mfem::Coefficient> PmlStretchProfile::getNormalComponent(int i, int component) const
{
    return std::make_shared<NormalComponent>(directions_.at(static_cast<std::size_t>(i)).normal, component);
}

namespace {

ConformalSources sourcesOf(PmlStretchProfile::StretchDirection const& direction)
{
    // A planar direction has neither a potential nor a shape operator, and both are dereferenced
    // below.
    MFEM_VERIFY(direction.potential, "PmlStretchProfile: the conformal damping of a planar direction was asked for.");
    // The gradient coefficient points into the field owned by the direction's potential, so this
    // profile must outlive the coefficients made from it.
    return {direction.depth, direction.normal, direction.shapeOperator->getCoefficient(),
            std::make_shared<FastVectorGridFunctionCoefficient>(&direction.potential->getGradient())};
}

} // namespace

std::shared_ptr<mfem::Coefficient> PmlStretchProfile::getConformalMetricDamping(int i, int row, int col,
                                                                               double amplitude) const
{
    return std::make_shared<ConformalTensorEntry>(sourcesOf(directions_.at(static_cast<std::size_t>(i))), row, col,
                                                  amplitude);
}

// Compares the tensor as its entries deliver it with one rebuilt from the geometry, and keeps the
// worst deviation over all processes. Amplitude 1 is enough, because both rates are proportional
// to it.
void PmlStretchProfile::validateConformalTensors(mfem::ParMesh& mesh) const
{
    for (int i = 0; i < getNumberDirections(); ++i)
    {
        if (!isCurved(i)) continue;
        std::shared_ptr<mfem::Coefficient> entries[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) entries[r][c] = getConformalMetricDamping(i, r, c, 1.0);
        ConformalSources const sources = sourcesOf(directions_[static_cast<std::size_t>(i)]);
        // asymmetry, misalignment, mismatch, excess, trace
        double worst[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            if (!marker_.contains(mesh.GetAttribute(e), mesh)) continue;
            auto* T = mesh.GetElementTransformation(e);
            mfem::IntegrationPoint const& ip = mfem::Geometries.GetCenter(mesh.GetElementGeometry(e));
            T->SetIntPoint(&ip);
            ConformalFrameSample f;
            // Without a normal the tensor entries are zero by definition, so there is nothing to
            // compare.
            if (!sources.sample(*T, ip, 1.0, f)) continue;
            mfem::DenseMatrix D(3, 3), expected(3, 3);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                {
                    D(r, c) = entries[r][c]->Eval(*T, ip);
                    // The tangent plane is written as I - n n^T, without direction1 and
                    // direction2. The two forms agree only if those directions and the normal are
                    // orthonormal, so a bad frame shows up as a mismatch.
                    expected(r, c) = f.sigma * ((r == c ? 1.0 : 0.0) - f.normal(r) * f.normal(c)) +
                                     f.sigmaBar * f.normal(r) * f.normal(c);
                }
            double asymmetry = 0.0;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) asymmetry = std::max(asymmetry, std::abs(D(r, c) - D(c, r)));
            FixedVector w;
            D.Mult(f.normal, w);
            // Taking away the part of D n along n leaves what points sideways, which vanishes when
            // n is an eigenvector.
            w.Add(-(w * f.normal), f.normal);
            expected -= D;
            // The fourth value is kappa1 u / (3 |g|) - 1. At the wall, with u = 1, a thickness of
            // 4 and a radius of 1, it is 4/3 - 1 = 0.33, so it turns positive once the layer is
            // thicker than three radii.
            double const values[5] = {asymmetry, w.Norml2(), expected.FNorm(),
                                      f.sigma > 0.0 ? f.sigmaBar / f.sigma - 1.0 : 0.0, D.Trace()};
            // max() keeps a NaN out, so a NaN is carried on explicitly to fail the checks.
            for (int k = 0; k < 5; ++k)
                worst[k] = std::isnan(values[k]) || std::isnan(worst[k]) ? std::nan("") : std::max(worst[k], values[k]);
        }
        // A process without elements in the layer contributes zeros, which do not change the
        // maxima.
        Parallel::AllReduceMax(worst, 5);
        // The trace sets the scale, so the tolerance follows the size of the damping. The fallback
        // of 1 keeps the tolerance above zero where no damping was found.
        double const scale = worst[4] > 0.0 ? worst[4] : 1.0;
        double const tolerance = 1e-3 * scale;
        // Written as a negated comparison so that a NaN fails it; the two tests below do the same.
        if (!(worst[0] <= tolerance))
            throw ApplicationException("PML '{}' direction {}: the assembled damping is not symmetric (max |D(i,j) - "
                                       "D(j,i)| = {:.4g} against a tr(D) scale of {:.4g}).",
                                       name_, i, worst[0], scale);
        if (!(worst[1] <= tolerance))
            throw ApplicationException("PML '{}' direction {}: n_hat is not an eigenvector of the assembled damping "
                                       "(|(I - n n^T) D n| = {:.4g} against a tr(D) scale of {:.4g}) - the stretch is "
                                       "not aligned with the wall normal.",
                                       name_, i, worst[1], scale);
        if (!(worst[2] <= tolerance))
            throw ApplicationException(
                "PML '{}' direction {}: the assembled damping does not match the rates the geometry calls for "
                "(||D - [sigma (I - n n^T) + sigma_bar n n^T]||_F = {:.4g} against a tr(D) scale of {:.4g}, with sigma "
                "and sigma_bar recomputed from the depth field and the shape operator) - either a rate reached the "
                "wrong axis, or the tangent plane is not isotropic.",
                name_, i, worst[2], scale);
        if (worst[3] > 0.0)
            Logger::log(
                Verbosity::WARNING,
                "PML '{}' direction {}: at the most strongly curved point of the enclosing wall, the layer thickness "
                "exceeds three local radii of curvature by {:.0f}%. The curvature correction assumes a layer thin "
                "relative to that radius; beyond this limit it exceeds the term it corrects, the normal direction is "
                "damped more strongly than the tangential plane, and the absorption is no longer that for which the "
                "layer was configured. The damping remains dissipative, so the solution does not diverge on this "
                "account. Remedy: increase the radius of curvature, by placing the wall further from the model or "
                "giving it a less elongated shape. Reducing the layer thickness is also effective, provided it "
                "retains enough elements to resolve the damping profile.",
                name_, i, 100.0 * worst[3]);
    }
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell

