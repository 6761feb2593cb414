/*
 * Finds which elements of a distributed mesh hold given points, and at which reference
 * coordinates. update() caches a tolerance, optional face planes and a box tree for one state of
 * the mesh; locate() reads them, so update() has to run first and again after the mesh moves. A
 * point passes from the tree through the plane test to a Newton inversion, each step dearer and
 * sharper than the one before. Two reductions then turn local hits into counts over all processes.
 * The mesh is kept by pointer, so it must still exist when locate() runs.
 */
#include "Core/Mesh/PointLocator.hpp"

#include "Core/Machine/Parallel.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <stdexcept>

namespace vornel {

std::uint64_t PointLocator::update(mfem::ParMesh& mesh, TimeStamp const& stamp)
{
    // Version 0 means nothing was built yet. The address alone is not enough, since a mesh can
    // move in place; the stamp tells those states apart.
    if (version_ != 0 && mesh_ == &mesh && stamp_ == stamp) return version_;

    // No margin here, so that the diagonal measures the element alone. A 3 by 4 by 0 box has
    // diagonal 5 and gets the tolerance 5e-6.
    auto boxes = SpatialSearch::elementBoxes(mesh, 0.0);
    tolerances_.resize(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i)
    {
        double diagonal = 0.0;
        for (int a = 0; a < 3; ++a)
        {
            double const extent = boxes[i].max[a] - boxes[i].min[a];
            diagonal += extent * extent;
        }
        // Scaled by the element so that a point rounded off a face still finds it.
        tolerances_[i] = 1e-6 * std::sqrt(diagonal);
        boxes[i].enlarge(tolerances_[i]);
    }
    // An empty entry means that locate() skips the plane test, so every element starts that way
    // and only a usable tetrahedron gets its 16 numbers.
    planes_.assign(boxes.size(), {});
    if (mesh.SpaceDimension() == 3)
    {
        mfem::Vector x;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            if (mesh.GetElementBaseGeometry(e) != mfem::Geometry::TETRAHEDRON) continue;
            auto* T = mesh.GetElementTransformation(e);
            // A curved face can bulge beyond the plane through its corners, so planes would
            // wrongly rule out points.
            if (T->Order() >= 2) continue;
            mfem::IntegrationRule const& reference = *mfem::Geometries.GetVertices(mfem::Geometry::TETRAHEDRON);
            double X[4][3];
            for (int k = 0; k < 4; ++k)
            {
                T->Transform(reference.IntPoint(k), x);
                for (int c = 0; c < 3; ++c) X[k][c] = x(c);
            }
            std::vector<double> planes(16);
            bool usable = true;
            for (int k = 0; k < 4 && usable; ++k)
            {
                // Face k is the one opposite corner k: for k = 1 it runs through corners 2, 3 and
                // 0.
                double const* p = X[(k + 1) % 4];
                double const* q = X[(k + 2) % 4];
                double const* r = X[(k + 3) % 4];
                double const a[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
                double const b[3] = {r[0] - p[0], r[1] - p[1], r[2] - p[2]};
                double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
                double const length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                // Written as a negation so that a NaN length ends here too, before the division.
                if (!(length > 0.0))
                {
                    usable = false;
                    break;
                }
                for (double& c : n) c /= length;
                double offset = n[0] * p[0] + n[1] * p[1] + n[2] * p[2];
                // Signed distance of the corner off this face. On the unit tetrahedron, face 1
                // first gets the normal (1, 0, 0) with offset 0, and corner 1 lies at +1, so the
                // normal points inwards and is turned to (-1, 0, 0).
                double const opposite = n[0] * X[k][0] + n[1] * X[k][1] + n[2] * X[k][2] - offset;
                // A flat element has no outside to speak of: Newton alone decides there.
                if (!(std::abs(opposite) > 1e-3 * tolerances_[e]))
                {
                    usable = false;
                    break;
                }
                if (opposite > 0.0)
                {
                    // Normal and offset change sign together, which leaves the plane where it is
                    // and only swaps its sides.
                    for (double& c : n) c = -c;
                    offset = -offset;
                }
                for (int c = 0; c < 3; ++c) planes[4 * k + c] = n[c];
                planes[4 * k + 3] = offset;
            }
            // All four faces or none: locate() reads 16 values from any entry that is not empty.
            if (usable) planes_[e] = std::move(planes);
        }
    }
    // Built from the enlarged boxes, so a point within tolerance of an element still meets it as a
    // candidate.
    tree_ = SpatialSearch::BoxTree(boxes);
    mesh_ = &mesh;
    stamp_ = stamp;
    version_ = TimeStamp::next().value();
    return version_;
}

namespace {

// Outside on a straight-sided simplex is exact; anywhere else Newton may have stopped in
// a corner of the reference element, so a second start is worth it.
bool outsideIsFinal(mfem::ElementTransformation& T, mfem::Geometry::Type geometry)
{
    // Simplices of order one have an affine map with a single solution. Quadrilaterals and the
    // like are not affine even at order one, so they are left out.
    return T.Order() < 2 && (geometry == mfem::Geometry::SEGMENT || geometry == mfem::Geometry::TRIANGLE ||
                             geometry == mfem::Geometry::TETRAHEDRON);
}

// Runs one inversion from the start that `guess` selects and returns Inside, Outside or Unknown,
// the last when Newton does not settle. Callers repeat it with another guess instead of raising
// the iteration limit.
int inverseMap(mfem::ElementTransformation& T, mfem::Vector const& point, mfem::IntegrationPoint& ip,
               mfem::InverseElementTransformation::InitGuessType guess)
{
    mfem::InverseElementTransformation inverse(&T);
    inverse.SetSolverType(mfem::InverseElementTransformation::NewtonElementProject);
    inverse.SetMaxIter(16);
    inverse.SetReferenceTol(1e-15);
    inverse.SetPhysicalRelTol(4e-15);
    inverse.SetElementTol(1e-8);
    inverse.SetInitialGuessType(guess);
    return inverse.Transform(point, ip);
}

// Measured in physical space, which makes the result comparable with the element tolerances. It
// moves the integration point of T as a side effect.
double distanceTo(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, mfem::Vector const& point)
{
    mfem::Vector mapped(point.Size());
    T.SetIntPoint(&ip);
    T.Transform(ip, mapped);
    mapped -= point;
    return mapped.Norml2();
}

// Distance from `point` to the element, with `ip` moved to the nearest reference point
// found. The projected Newton iteration stops where its path first leaves the reference
// element, which for a point just beyond a face can be its start on that very face, far
// from the point; the unconstrained solution clamped to the element is much closer then.
double nearestOnElement(mfem::ElementTransformation& T, mfem::Geometry::Type geometry, mfem::Vector const& point,
                        mfem::IntegrationPoint& ip)
{
    double distance = distanceTo(T, ip, point);
    mfem::InverseElementTransformation inverse(&T);
    inverse.SetSolverType(mfem::InverseElementTransformation::Newton);
    inverse.SetPhysicalRelTol(4e-15);
    inverse.SetInitialGuess(ip);
    mfem::IntegrationPoint free;
    // Without a converged free solution the constrained point and its distance stand.
    if (inverse.Transform(point, free) == mfem::InverseElementTransformation::Unknown) return distance;
    // The free solution may lie outside the reference element; on a segment, 1.2 is brought back
    // to 1.
    mfem::Geometry::ProjectPoint(geometry, free);
    double const clamped = distanceTo(T, free, point);
    // `ip` changes only for a strictly closer point, so the outcome is no worse than the one
    // passed in. A NaN fails the test and changes nothing.
    if (clamped < distance)
    {
        distance = clamped;
        ip = free;
    }
    return distance;
}

} // namespace

std::vector<PointLocator::Location> PointLocator::locate(mfem::DenseMatrix const& points) const
{
    if (version_ == 0) throw std::logic_error("PointLocator::locate(): update() must be called first.");
    using Inverse = mfem::InverseElementTransformation;

    int const n = points.Width();
    int const dim = mesh_->SpaceDimension();
    std::vector<Location> result(n);
    std::vector<std::vector<Sample>> near(n);

    mfem::Vector point(dim);
    std::array<double, 3> query{};
    std::vector<int> candidates;
    for (int i = 0; i < n; ++i)
    {
        // Axes beyond the mesh dimension stay 0, as they do in the boxes, because the tree
        // compares all three.
        query = {0.0, 0.0, 0.0};
        for (int c = 0; c < dim; ++c) point(c) = query[c] = points(c, i);
        tree_.query(query, candidates);
        for (int e : candidates)
        {
            if (auto const& planes = planes_[e]; !planes.empty())
            {
                // Lying beyond one face is enough to rule the element out. With a tolerance of
                // 1e-6, a point 3e-6 out is dropped here, while one 1.5e-6 out goes on to Newton
                // and fails the distance test below.
                bool far = false;
                for (int k = 0; k < 4 && !far; ++k)
                    far = planes[4 * k] * query[0] + planes[4 * k + 1] * query[1] + planes[4 * k + 2] * query[2] -
                              planes[4 * k + 3] >
                          2.0 * tolerances_[e];
                if (far) continue;
            }
            // The transformation belongs to the mesh and is overwritten by the next request, so it
            // is used up within this pass.
            auto* T = mesh_->GetElementTransformation(e);
            mfem::IntegrationPoint ip;
            int status = inverseMap(*T, point, ip, Inverse::ClosestRefNode);
            bool const retry = status == Inverse::Unknown ||
                               (status == Inverse::Outside && !outsideIsFinal(*T, mesh_->GetElementBaseGeometry(e)));
            if (retry)
            {
                mfem::IntegrationPoint second;
                second.Set3(0.0, 0.0, 0.0);
                int const again = inverseMap(*T, point, second, Inverse::ClosestPhysNode);
                // The second try replaces the first only if the first had no answer or the second
                // lands inside. An Outside followed by Unknown keeps its status and its point.
                if (status == Inverse::Unknown || again == Inverse::Inside)
                {
                    status = again;
                    ip = second;
                }
            }
            if (status == Inverse::Inside)
            {
                result[i].samples.push_back({e, ip});
            }
            else if (status == Inverse::Outside)
            {
                // Near hits are set aside, because whether they count depends on what the other
                // processes find.
                double const distance = nearestOnElement(*T, mesh_->GetElementBaseGeometry(e), point, ip);
                // A NaN distance fails the comparison and is rejected with it.
                if (distance <= tolerances_[e]) near[i].push_back({e, ip});
            }
        }
    }

    // Both reductions run even for no points, so every process meets the same calls.
    std::vector<int> inside(n), nearby(n);
    // Entry i is summed over all processes, so column i must be the same point everywhere.
    for (int i = 0; i < n; ++i) inside[i] = static_cast<int>(result[i].samples.size());
    Parallel::AllReduce(inside.data(), n);
    // Near hits matter only if no process holds the point inside. If one process has it inside and
    // another merely near, the count is 1 and the second process returns no sample.
    for (int i = 0; i < n; ++i) nearby[i] = inside[i] == 0 ? static_cast<int>(near[i].size()) : 0;
    Parallel::AllReduce(nearby.data(), n);
    for (int i = 0; i < n; ++i)
    {
        if (inside[i] > 0)
        {
            // The count is global and the samples are local, so a process can see a positive count
            // with an empty list.
            result[i].count = inside[i];
        }
        else
        {
            result[i].count = nearby[i];
            result[i].samples = std::move(near[i]);
        }
    }
    return result;
}

} // namespace vornel
