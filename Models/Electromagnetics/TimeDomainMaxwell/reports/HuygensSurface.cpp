/*
 * Collects the quadrature points of a marked surface, each with an outward normal, a weight and
 * the element to evaluate in, and checks that the surface encloses a volume, alone or with its
 * mirror in a conducting plane. walk gathers points from the marked faces, finds their common
 * centroid, uses it to pick one side of each face, and then tests closure, orientation and contact
 * with the plane. The constructor sizes the transforms and sample arrays to the points this
 * process kept. Building is collective, and the geometric tests use reduced values so that the
 * processes agree on the outcome.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/reports/HuygensSurface.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MarkedFaces.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

namespace {

// What walk remembers of a face between gathering and choosing a side. Its points are the
// half-open range first to last of the collected list, so two faces of four points hold 0 to 4 and
// 4 to 8. element2 stays -1 unless this process holds both sides; kept marks the faces that the
// rim check looks at later.
struct FaceRecord
{
    std::size_t first, last;
    int element1, element2;
    bool shared, boundary;
    int index = -1;
    bool kept = false;
    int neighbourRank = -1; // the process across a shared face
};

// The process that holds the face-neighbour element `index` of a shared face.
int faceNeighbourRank(mfem::ParMesh& mesh, int index)
{
    // The offsets are running totals, so the first group whose end lies beyond the index holds the
    // element. With offsets 0, 3, 7, index 4 belongs to group 1.
    for (int group = 0; group < mesh.GetNFaceNeighbors(); ++group)
        if (index < mesh.face_nbr_elements_offset[group + 1]) return mesh.GetFaceNbrRank(group);
    return -1;
}

// A plane conductor that bounds the modelled half-space, found from its boundary faces.
HuygensSurface::ImagePlane buildImagePlane(std::string_view name, Marker const& marker, FixedVector const& centroid,
                                           TimeDomainMaxwellModel const& model, mfem::ParMesh& mesh, int order)
{
    require_boundary_marker(marker);
    mfem::Array<int> conductors;
    for (auto const& condition : model.getConditions())
        if (dynamic_cast<PerfectElectricConductorCondition const*>(condition.get()))
            conductors.Append(condition->getMarker().getAssociatedAttributes(mesh));
    // Every attribute of the marker has to carry a PEC condition: the image currents in the
    // far-field integral have the signs of an electric conductor and would be wrong for other
    // boundaries.
    for (int attribute : marker.getAssociatedAttributes(mesh))
        if (conductors.Find(attribute) < 0)
        {
            std::ostringstream text;
            text << marker;
            throw ApplicationException("HuygensSurface \"{}\": the image plane marker {} covers boundary attribute {}, "
                                       "which carries no PerfectElectricConductorCondition. Only a perfect electric "
                                       "conductor has an image.",
                                       name, text.str(), attribute);
        }
    // area, weighted position, weighted normal, interior faces
    double sums[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::vector<FixedVector> positions;
    auto const& flags = marker.getMarker();
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        int const attribute = mesh.GetBdrAttribute(be);
        // Attributes count from 1 and the flags from 0, so attribute 3 is read at flags[2]. An
        // attribute past the end of the array is not marked.
        if (attribute > flags.Size() || !flags[attribute - 1]) continue;
        int const face = mesh.GetBdrElementFaceIndex(be);
        auto* T = mesh.GetFaceElementTransformations(face);
        if (T == nullptr) continue;
        // Counts faces with a domain on both sides; a face between two processes counts too, as it
        // is not on the boundary. The count is only judged after the reduction.
        if (!mesh.GetFaceInformation(face).IsBoundary()) sums[7] += 1.0;
        auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), order);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            T->SetAllIntPoints(&ip);
            FixedVector x;
            T->Transform(ip, x);
            FixedVector n;
            // The normal from CalcOrtho has the length of the surface element, so the weight has
            // to be taken before n is normalised.
            mfem::CalcOrtho(T->Jacobian(), n);
            double const w = ip.weight * n.Norml2();
            n /= n.Norml2();
            sums[0] += w;
            for (int k = 0; k < 3; ++k) sums[1 + k] += w * x(k), sums[4 + k] += w * n(k);
            positions.push_back(x);
        }
    }
    // From here on area, position and normal are global, and the checks below come out the same on
    // every process.
    Parallel::AllReduce(sums, 8);
    double const area = sums[0];
    if (!(area > 0.0))
        throw ApplicationException("HuygensSurface \"{}\": the image plane marker selects no boundary faces.", name);
    if (sums[7] > 0.0)
        throw ApplicationException("HuygensSurface \"{}\": the image plane marker covers {} face(s) interior to the "
                                   "mesh. An infinite conductor bounding the modelled half-space terminates the "
                                   "domain; an embedded sheet has a domain on both sides and so no half-space to image "
                                   "into.",
                                   name, static_cast<long>(sums[7]));
    // The sum of the weighted unit normals is as long as the area only if all faces point the same
    // way. Two equal halves at a right angle reach about 0.71 of it and are refused.
    FixedVector N(sums[4], sums[5], sums[6]);
    double const length = N.Norml2();
    if (0.999999 * area > length)
        throw ApplicationException("HuygensSurface \"{}\": the image plane marker's faces are not all parallel - their "
                                   "normals sum to {:.6g} m^2 against a total area of {:.6g} m^2, where parallel faces "
                                   "make the two equal. A curved or stepped conductor has no image; enclose it with "
                                   "the Huygens surface instead of closing against it.",
                                   name, length, area);
    HuygensSurface::ImagePlane plane;
    // The area-weighted mean position lies on the plane if the faces are flat and level, which the
    // stray check below confirms.
    plane.origin = FixedVector(sums[1] / area, sums[2] / area, sums[3] / area);
    plane.normal = N;
    plane.normal /= length;
    // Turns the normal towards the Huygens surface, so that signed distances are positive on the
    // modelled side. The crossing test in walk relies on this sign.
    if (plane.signedDistance(centroid) < 0.0) plane.normal *= -1.0;
    // Parallel faces at different heights pass the normal test but not this one: two equal patches
    // 0.2 m apart each lie 0.1 m from the mean plane. The tolerance scales with size, 2e-6 m for
    // an area of 4 square metres.
    double stray = 0.0;
    for (auto const& x : positions) stray = std::max(stray, std::abs(plane.signedDistance(x)));
    Parallel::GlobalMax(stray);
    if (stray > 1e-6 * std::sqrt(area))
        throw ApplicationException("HuygensSurface \"{}\": the image plane marker's faces are parallel but do not form "
                                   "ONE plane - they stray {:.3g} m from the plane through them, against an extent of "
                                   "{:.3g} m. Patches stacked at different heights have no common image.",
                                   name, stray, std::sqrt(area));
    return plane;
}

} // namespace

// A length in metres only because the normal has unit length; zero on the plane, positive on the
// side the normal points to.
double HuygensSurface::ImagePlane::signedDistance(FixedVector const& x) const
{
    return (x(0) - origin(0)) * normal(0) + (x(1) - origin(1)) * normal(1) + (x(2) - origin(2)) * normal(2);
}

// Moves the point twice its distance along the normal: for the plane z = 0, (1, 2, 3) gives d = 6
// and lands on (1, 2, -3). Applying it twice returns the point.
FixedVector HuygensSurface::ImagePlane::imageOfPosition(FixedVector const& x) const
{
    double const d = 2.0 * signedDistance(x);
    return FixedVector(x(0) - d * normal(0), x(1) - d * normal(1), x(2) - d * normal(2));
}

// Reflects a direction, not a place, so the plane's origin plays no part: the component along the
// normal changes sign and the tangential part stays.
FixedVector HuygensSurface::ImagePlane::mirror(FixedVector const& v) const
{
    double const d = 2.0 * (v * normal);
    return FixedVector(v(0) - d * normal(0), v(1) - d * normal(1), v(2) - d * normal(2));
}

// The reflection is linear with real coefficients, so the real and imaginary parts can be mirrored
// separately.
ComplexFixedVector HuygensSurface::ImagePlane::mirror(ComplexFixedVector const& v) const
{
    FixedVector const re = mirror(FixedVector(v(0).real(), v(1).real(), v(2).real()));
    FixedVector const im = mirror(FixedVector(v(0).imag(), v(1).imag(), v(2).imag()));
    return ComplexFixedVector({re(0), im(0)}, {re(1), im(1)}, {re(2), im(2)});
}

// The walk runs first, since the number of points it keeps on this process sets the size of
// everything else.
HuygensSurface::HuygensSurface(std::string_view name, Marker const& marker, std::vector<double> const& frequencies,
                               std::optional<Marker> const& image_plane)
    : HuygensSurface(walk(name, marker, image_plane), frequencies)
{
}

// The sizes are read from the member points after the move, not from the emptied argument. Members
// initialise in declaration order, so points has to be declared ahead of the members sized by it.
HuygensSurface::HuygensSurface(Geometry geometry, std::vector<double> const& frequencies)
    : points(std::move(geometry.points)), image_plane(std::move(geometry.image_plane)),
      electric(frequencies, points.size()), magnetic(frequencies, points.size()), electric_samples(points.size()),
      magnetic_samples(points.size())
{
}

HuygensSurface::Geometry HuygensSurface::walk(std::string_view name, Marker const& marker,
                                              std::optional<Marker> const& image_plane)
{
    auto const model = Simulation::getInstance().getModelManager()->has<TimeDomainMaxwellModel>(true);
    auto& space = *model->getFESpaceComponent();
    auto& mesh = *space.GetParMesh();
    // Fetches the elements across the partition, without which the transformations of shared faces
    // cannot be built.
    mesh.ExchangeFaceNbrData();
    int const order = space.GetMaxElementOrder() + 4;

    std::vector<SurfacePoint> collected;
    std::vector<mfem::IntegrationPoint> second;
    std::vector<FaceRecord> faces;
    // Summed over all processes, these give the centroid that every process compares its faces
    // with.
    double sums[4] = {0.0, 0.0, 0.0, 0.0}; // area, weighted position
    // Every process sees every marked face it has an element at, shared ones included, and
    // keeps each from the inner side only: the surface does not depend on the partition.
    auto const selected = marked_faces(mesh, marker);

    for (int const face : selected)
    {
        auto const info = mesh.GetFaceInformation(face);
        auto* T = info.IsShared() ? mesh.GetSharedFaceTransformationsByLocalIndex(face, true)
                                  : mesh.GetFaceElementTransformations(face);
        if (T == nullptr) continue;
        FaceRecord record{collected.size(), 0, T->Elem1No, -1, info.IsShared(), info.IsBoundary()};
        record.index = face;
        // Set only where both elements are local. Across a partition the other element cannot be
        // evaluated here, so it is left at -1.
        if (!info.IsShared() && !info.IsBoundary()) record.element2 = T->Elem2No;
        // Neighbour elements are numbered after the local ones: with 100 local elements, number
        // 104 is entry 4 of the neighbour list.
        if (info.IsShared()) record.neighbourRank = faceNeighbourRank(mesh, T->Elem2No - mesh.GetNE());
        auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), order);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            T->SetAllIntPoints(&ip);
            SurfacePoint point;
            T->Transform(ip, point.position);
            mfem::Vector n(3);
            mfem::CalcOrtho(T->Jacobian(), n);
            // The length of the unnormalised normal is the area factor of the face at this point;
            // times the rule's weight it gives the point's share of the area.
            double const area = n.Norml2();
            for (int k = 0; k < 3; ++k) point.normal(k) = n(k) / area;
            point.weight = ip.weight * area;
            // The first element's side is only provisional. The choice below may switch both the
            // element and the reference point.
            point.element = T->Elem1No;
            point.reference = T->GetElement1IntPoint();
            // Filled for every point, with a blank one where there is no second element, so that
            // second and collected share one index.
            second.push_back(record.element2 >= 0 ? T->GetElement2IntPoint() : mfem::IntegrationPoint());
            // Both processes of a shared face collect it.
            double const share = info.IsShared() ? 0.5 : 1.0;
            sums[0] += share * point.weight;
            for (int k = 0; k < 3; ++k) sums[1 + k] += share * point.weight * point.position(k);
            collected.push_back(point);
        }
        record.last = collected.size();
        faces.push_back(record);
    }
    Parallel::AllReduce(sums, 4);
    // Also keeps the division by the area below from running on zero; NaN fails the test too.
    if (!(sums[0] > 0.0))
        throw ApplicationException("HuygensSurface \"{}\": the marker selects no surface faces.", name);
    FixedVector const centroid(sums[1] / sums[0], sums[2] / sums[0], sums[3] / sums[0]);

    int const rank = mesh.GetMyRank();
    std::vector<SurfacePoint> kept;
    kept.reserve(collected.size());
    int fallbacks = 0;
    for (auto& face : faces)
    {
        // The normal points out of the first element. On a domain boundary that element is the
        // only one, so such a face is kept as it is, without a test.
        bool flip = false;
        int element = face.element1;
        if (!face.boundary)
        {
            // Area-weighted middle of the face, taken over all its points so that one corner does
            // not decide the side.
            double w = 0.0;
            FixedVector mid;
            for (std::size_t i = face.first; i < face.last; ++i)
            {
                w += collected[i].weight;
                for (int k = 0; k < 3; ++k) mid(k) += collected[i].weight * collected[i].position(k);
            }
            // d is positive if the normal points away from the centroid, which makes the first
            // element the inner one. For a square face of a unit cube the offset is 0.5 along the
            // normal, so d is 0.5, or -0.5 seen from the other side. The two processes of a shared
            // face see opposite normals, so exactly one keeps it.
            double d = 0.0, reach = 0.0;
            for (int k = 0; k < 3; ++k)
            {
                double const offset = mid(k) / w - centroid(k);
                d += offset * collected[face.first].normal(k);
                reach += offset * offset;
            }
            // A face whose plane holds the centroid (an open sheet through it) faces neither
            // way: each side of a shared one would drop it, and its area would be lost. The
            // side on the lower rank takes it, as it stands.
            bool const undecided = !(std::abs(d) > 1e-9 * std::max(std::sqrt(reach), std::sqrt(w)));
            // Both processes come to the same verdict, since only the size of d counts and that
            // does not depend on the direction of the normal.
            if (undecided && face.shared)
            {
                if (rank > face.neighbourRank) continue;
            }
            else if (!(d > 0.0))
            {
                // The inner element lies on another process, which takes the face.
                if (face.shared) continue;
                // The inner side is the second element, so the normal is turned and the values are
                // taken from there. If no second element is known, the first one's values are used
                // with the turned normal, and the face is counted for the warning at the end.
                flip = true;
                if (face.element2 >= 0)
                    element = face.element2;
                else
                    ++fallbacks;
            }
        }
        face.kept = true;
        for (std::size_t i = face.first; i < face.last; ++i)
        {
            SurfacePoint point = collected[i];
            if (flip) point.normal *= -1.0;
            // Reference coordinates belong to one element. Keeping the first element's point while
            // reading from the second would sample another place in space.
            if (element != face.element1) point.reference = second[i];
            point.element = element;
            kept.push_back(point);
        }
    }

    std::optional<ImagePlane> plane;
    // Needs the centroid to turn the plane's normal, hence its place after the side choice. It
    // holds reductions, so every process has to enter it, even one that kept no faces.
    if (image_plane) plane = buildImagePlane(name, *image_plane, centroid, *model, mesh, order);

    double closure[5] = {0.0, 0.0, 0.0, 0.0, 0.0}; // area, volume, vector area
    // Adds one point to the enclosed volume, a third of the integral of (x - centroid) . n, and to
    // the vector area, the integral of n. For a unit cube each of the six faces gives 0.5 / 3, in
    // total 1, and the normals cancel to zero.
    auto enclose = [&](FixedVector const& x, FixedVector const& n, double weight) {
        double along = 0.0;
        for (int k = 0; k < 3; ++k) along += (x(k) - centroid(k)) * n(k);
        closure[1] += weight * along / 3.0;
        for (int k = 0; k < 3; ++k) closure[2 + k] += weight * n(k);
    };
    for (auto const& point : kept)
    {
        closure[0] += point.weight;
        enclose(point.position, point.normal, point.weight);
        // The mirror closes the surface but adds no area of its own.
        if (plane) enclose(plane->imageOfPosition(point.position), plane->mirror(point.normal), point.weight);
    }
    Parallel::AllReduce(closure, 5);
    double const vectorArea = std::sqrt(closure[2] * closure[2] + closure[3] * closure[3] + closure[4] * closure[4]);
    // The allowed gap is a thousandth of the area. A unit cube without its bottom has a vector
    // area of 1 against an area of 5 and would fail alone; mirrored in the plane of the missing
    // face, the two tops cancel and it passes.
    if (plane && vectorArea > 0.001 * closure[0])
        throw ApplicationException("HuygensSurface \"{}\": the marked surface does not close against its image plane - "
                                   "the vector area of the surface and its mirror is {:.3g} m^2 against a surface "
                                   "area of {:.6g} m^2, where a closing pair gives zero. The surface is left open in "
                                   "some direction other than the plane's.",
                                   name, vectorArea, closure[0]);
    if (vectorArea > 0.001 * closure[0])
        throw ApplicationException("HuygensSurface \"{}\": the marked surface is not closed - its vector area is "
                                   "{:.3g} m^2 against a total area of {:.6g} m^2, where a closed surface would give "
                                   "zero.",
                                   name, vectorArea, closure[0]);
    // Interior faces were turned away from the centroid one by one, but boundary faces keep the
    // normal out of the domain, which can point inward around a hole. The sign of the volume shows
    // whether the whole came out right.
    if (!(closure[1] > 0.0))
        throw ApplicationException("HuygensSurface \"{}\": the marked surface is closed but its normals came out inward "
                                   "(enclosed volume {:.6g} m^3). The surface must be star-shaped about its own "
                                   "centroid; a convex one always is.",
                                   name, closure[1]);
    // The closure test cannot see the distance to the plane: a cube without its bottom, lifted off
    // the plane, still cancels with its mirror. Hence this separate look at the vertices.
    if (plane)
    {
        // The open rim has to sit on the plane: the nearest vertex of the kept faces.
        double nearest = std::numeric_limits<double>::infinity();
        mfem::Array<int> vertices;
        for (auto const& face : faces)
        {
            if (!face.kept) continue;
            // Such an index lies beyond the faces stored in the mesh, so asking for its vertices
            // would fail.
            if (face.index >= mesh.GetNumFaces())
            {
                // A finer cell's face across the partition has no vertices here: its corners
                // are mapped from the reference face.
                auto& T = *mesh.GetSharedFaceTransformationsByLocalIndex(face.index, true);
                mfem::IntegrationRule const& corners = *mfem::Geometries.GetVertices(T.GetGeometryType());
                mfem::Vector x(3);
                for (int c = 0; c < corners.GetNPoints(); ++c)
                {
                    T.SetAllIntPoints(&corners.IntPoint(c));
                    T.Transform(corners.IntPoint(c), x);
                    nearest = std::min(nearest, plane->signedDistance(FixedVector(x(0), x(1), x(2))));
                }
                continue;
            }
            mesh.GetFaceVertices(face.index, vertices);
            for (int v : vertices)
            {
                double const* x = mesh.GetVertex(v);
                nearest = std::min(nearest, plane->signedDistance(FixedVector(x[0], x[1], x[2])));
            }
        }
        // A process that kept no faces passes infinity, which leaves the minimum to the others.
        Parallel::GlobalMin(nearest);
        double const extent = std::sqrt(closure[0]);
        // The sign separates the two faults: below zero the surface reaches through the plane,
        // above zero it stops short of it. For an area of 4 square metres the extent is 2 m and
        // both tolerances are 2e-6 m.
        if (nearest < -1e-6 * extent)
            throw ApplicationException("HuygensSurface \"{}\": the marked surface crosses its image plane - it reaches "
                                       "{:.3g} m past it, where the whole surface has to lie on the modelled side.",
                                       name, -nearest);
        if (nearest > 1e-6 * extent)
            throw ApplicationException("HuygensSurface \"{}\": the marked surface does not reach its image plane - its "
                                       "nearest vertex stands off {:.3g} m, against an extent of {:.3g} m. The open "
                                       "rim has to sit on the plane, or the surface and its mirror leave a gap between "
                                       "them.",
                                       name, nearest, extent);
    }
    // Summed ahead of the log level test, so every process takes part whatever its own level is.
    Parallel::Sum(fallbacks, false);
    if (fallbacks > 0 && Logger::getLogLevel() <= Verbosity::WARNING)
        Logger::log(Verbosity::WARNING, "HuygensSurface \"{}\": {} face(s) fall back to the Elem1 trace.", name,
                    fallbacks);
    // Only the kept points and the plane leave the walk; the face records and provisional points
    // are dropped.
    return {std::move(kept), std::move(plane)};
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
