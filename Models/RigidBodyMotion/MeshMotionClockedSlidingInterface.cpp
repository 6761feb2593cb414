/*
 * Lets a rotating region slide along a cylinder against a fixed one by keeping the vertices of
 * both sides on the same evenly spaced columns. The first apply() rebuilds the mesh with a
 * matching grid on both sides and stores the axis, radius and rotating volume that later calls
 * depend on. After that, apply() puts the moved rotating side back on the exact column positions
 * before models are told of the change. checkStep() rejects steps for which that would not work:
 * anything but a turn about the axis by whole columns. Build and snap communicate, so all
 * processes must call them together.
 */
#include "Models/RigidBodyMotion/MeshMotionClockedSlidingInterface.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshBroadcast.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Mesh/PartialRemeshing/Mesher.hpp"
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <cmath>
#include <format>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

namespace vornel::Models::RigidBodyMotion {

// n_z is taken as given: a value below 1 makes build() choose the number of strips. The column
// count is checked only after the members are set, as checkCircle() reads the member.
MeshMotionClockedSlidingInterface::MeshMotionClockedSlidingInterface(Marker const& rotating, Marker const& fixed,
                                                                     int n_circle_, int n_z_)
    : rotating_boundary(rotating), static_boundary(fixed), n_circle(n_circle_), n_z(n_z_)
{
    checkCircle();
}

// Fewer than three columns enclose no area, and n_circle is a divisor in the build, the snap and
// checkStep(). Both constructors call this, so restored settings are held to the same limit.
void MeshMotionClockedSlidingInterface::checkCircle() const
{
    if (n_circle < 3)
        throw std::runtime_error(
            std::format("MeshMotionClockedSlidingInterface: n_circle must be >= 3 (got {}).", n_circle));
}

MeshMotionClockedSlidingInterface::MeshMotionClockedSlidingInterface(Properties const& properties)
    : SerializableObject(properties)
{
    properties.load(rotating_boundary, "RotatingBoundary");
    properties.load(static_boundary, "StaticBoundary");
    properties.load(n_circle, "NCircle");
    properties.load(n_z, "NZ");
    checkCircle();
}

// Stores the settings alone. Axis, radius and rotating volume are not written, since build()
// infers them from the mesh.
void MeshMotionClockedSlidingInterface::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("RotatingBoundary", rotating_boundary);
    properties.save("StaticBoundary", static_boundary);
    properties.save("NCircle", n_circle);
    properties.save("NZ", n_z);
}

namespace {

// The local vertices of the boundary elements with attribute `a`, in ascending order.
std::set<int> boundaryAttributeVertices(mfem::Mesh const& mesh, int a)
{
    std::set<int> vertices;
    mfem::Array<int> list;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        if (mesh.GetBdrAttribute(b) != a) continue;
        mesh.GetBdrElementVertices(b, list);
        vertices.insert(list.begin(), list.end());
    }
    return vertices;
}

// The volume attributes of the elements that touch each side by a face, an edge or a
// corner, the same on every process: a process may hold an element at a side's vertex
// without the side's boundary element there.
std::array<std::set<int>, 2> attributesTouching(mfem::ParMesh& mesh, std::array<int, 2> const& sides)
{
    // First-order H1 has one unknown per vertex, so the space serves only as a numbering of
    // vertices that knows which are shared between processes.
    mfem::H1_FECollection collection(1, mesh.Dimension());
    mfem::ParFiniteElementSpace space(&mesh, &collection);
    mfem::Array<int> marks(space.GetVSize());
    marks = 0;
    mfem::Array<int> dofs;
    for (int b = 0; b < mesh.GetNBE(); ++b)
        for (int s = 0; s < 2; ++s)
            if (mesh.GetBdrAttribute(b) == sides[s])
            {
                space.GetBdrElementDofs(b, dofs);
                // One bit per side: 1 for the first, 2 for the second, 3 at a vertex on both.
                for (int d : dofs) marks[d] |= 1 << s;
            }
    // Combines the marks of shared vertices by bitwise OR across processes, so an element also
    // sees a side whose boundary triangle another process holds. It must run before the elements
    // are examined.
    space.Synchronize(marks);
    std::array<std::map<int, double>, 2> counts;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        space.GetElementDofs(e, dofs);
        int touched = 0;
        for (int d : dofs) touched |= marks[d];
        for (int s = 0; s < 2; ++s)
            if (touched & (1 << s)) counts[s][mesh.GetAttribute(e)] += 1.0;
    }
    std::array<std::set<int>, 2> attributes;
    for (int s = 0; s < 2; ++s)
    {
        // Only the keys are used afterwards; the counts merely give the reduction a value to work
        // on.
        Parallel::AllReduce(counts[s]);
        for (auto const& entry : counts[s]) attributes[s].insert(entry.first);
    }
    return attributes;
}

} // namespace

int MeshMotionClockedSlidingInterface::findAdjacentVolumeAttribute(mfem::Mesh const& mesh, int a)
{
    // The first boundary element with a neighbour decides. That is enough in build(), which has
    // already made sure that no side touches more than one volume attribute.
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        if (mesh.GetBdrAttribute(b) != a) continue;
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(mesh.GetBdrElementFaceIndex(b), &e1, &e2);
        int const candidate = e1 >= 0 ? e1 : e2;
        if (candidate >= 0) return mesh.GetAttribute(candidate);
    }
    throw std::runtime_error(
        std::format("findAdjacentVolumeAttribute: no adjacent volume element found for boundary attribute {}", a));
}

// Takes the cylinder from the bounding box of the boundary's vertices, which needs an axis
// parallel to z. n_circle and n_z stay 0 and are filled in by build().
ClockedCylinder MeshMotionClockedSlidingInterface::inferClockedCylinder(mfem::Mesh const& mesh, int a)
{
    std::set<int> const vertices = boundaryAttributeVertices(mesh, a);
    if (vertices.empty())
        throw std::runtime_error(std::format("inferClockedCylinder: boundary attribute {} has no vertices.", a));
    mfem::GridFunction const* nodes = mesh.GetNodes();
    if (nodes != nullptr && nodes->FESpace() != nullptr && nodes->FESpace()->GetVDim() != 3)
        throw std::runtime_error("inferClockedCylinder: expected VDim==3 for node coordinates.");
    double constexpr inf = std::numeric_limits<double>::infinity();
    double low[3] = {inf, inf, inf}, high[3] = {-inf, -inf, -inf};
    mfem::Array<int> vdofs;
    for (int v : vertices)
    {
        double x[3];
        if (nodes != nullptr && nodes->FESpace() != nullptr)
        {
            nodes->FESpace()->GetVertexVDofs(v, vdofs);
            for (int c = 0; c < 3; ++c) x[c] = (*nodes)(vdofs[c]);
        }
        else
            for (int c = 0; c < 3; ++c) x[c] = mesh.GetVertex(v)[c];
        for (int c = 0; c < 3; ++c)
        {
            low[c] = std::min(low[c], x[c]);
            high[c] = std::max(high[c], x[c]);
        }
    }
    ClockedCylinder cylinder;
    cylinder.axis_x = (low[0] + high[0]) / 2;
    cylinder.axis_y = (low[1] + high[1]) / 2;
    cylinder.z_min = low[2];
    cylinder.z_max = high[2];
    // The larger half-extent is used because a polygon need not reach the circle in both
    // directions: six vertices at 0, 60, ... 300 degrees span R in x but only 0.866 R in y.
    cylinder.radius = std::max((high[0] - low[0]) / 2, (high[1] - low[1]) / 2);
    return cylinder;
}

// Moves the vertices of boundary attribute a to the nearest of n columns on radius R, leaving z
// alone, and returns the largest horizontal move over all processes. Every process has to call it,
// even one without such vertices, because the exchange of node values and the final maximum are
// collective.
double MeshMotionClockedSlidingInterface::snapBoundaryVerticesToCylinder(mfem::ParMesh& mesh, int a, int n,
                                                                         std::array<double, 2> const& axis,
                                                                         std::string_view tag, double R)
{
    std::set<int> const vertices = boundaryAttributeVertices(mesh, a);
    mfem::GridFunction* nodes = mesh.GetNodes();
    auto* space = nodes != nullptr ? dynamic_cast<mfem::ParFiniteElementSpace*>(nodes->FESpace()) : nullptr;
    bool const useNodes = space != nullptr && space->GetVDim() == 3;
    // The snapped node values, -inf where this process snapped nothing.
    double constexpr none = -std::numeric_limits<double>::infinity();
    // -inf never wins the maximum taken later, so it doubles as the mark for an untouched value.
    mfem::Vector snapped(useNodes ? space->GetVSize() : 0);
    snapped = none;

    int count = 0, skipped = 0;
    double largest = 0.0;
    double const twoPi = 2.0 * std::numbers::pi;
    mfem::Array<int> vdofs;
    for (int v : vertices)
    {
        double* x = mesh.GetVertex(v);
        double const dx = x[0] - axis[0], dy = x[1] - axis[1];
        // Vertices more than 5 % of R from the cylinder stay put: with R = 0.05 the limit is
        // 0.0025.
        if (std::abs(std::hypot(dx, dy) - R) > 0.05 * R)
        {
            ++skipped;
            continue;
        }
        // With n = 36 a vertex at 43 degrees gives k = 4 and moves to 40. k may be negative; sine
        // and cosine take it without wrapping.
        int const k = static_cast<int>(std::llround(std::atan2(dy, dx) * n / twoPi));
        double const theta = k * twoPi / n;
        double const xs = std::fma(R, std::cos(theta), axis[0]);
        double const ys = std::fma(R, std::sin(theta), axis[1]);
        largest = std::max(largest, std::hypot(xs - x[0], ys - x[1]));
        x[0] = xs;
        x[1] = ys;
        if (useNodes)
        {
            // Nodes and vertex array must agree. The z written to the nodes is read from the
            // vertex array, which is why apply() refreshes that array first.
            space->GetVertexVDofs(v, vdofs);
            if (vdofs.Size() == 3)
            {
                (*nodes)(vdofs[0]) = snapped(vdofs[0]) = xs;
                (*nodes)(vdofs[1]) = snapped(vdofs[1]) = ys;
                (*nodes)(vdofs[2]) = snapped(vdofs[2]) = x[2];
            }
        }
        ++count;
    }
    if (vertices.empty())
        Logger::log(Verbosity::DEBUG, "  snap-to-grid [{}]: no bdr verts on attr={} (rank has none)", tag, a);

    // A process may hold an interface vertex only through an edge or corner of an element,
    // without a boundary element at it: it takes the position that a process with one gave
    // it (all of those computed the same from the same coordinates).
    if (useNodes)
    {
        mfem::GroupCommunicator& communicator = space->GroupComm();
        // Reduce gathers the maximum of each shared value and Bcast hands it back to all sharers,
        // so one process that snapped a vertex is enough; where none did, -inf remains and the
        // vertex is skipped below.
        communicator.Reduce(snapped.GetData(), &mfem::GroupCommunicator::Max<double>);
        communicator.Bcast(snapped.GetData());
        for (int v = 0; v < mesh.GetNV(); ++v)
        {
            space->GetVertexVDofs(v, vdofs);
            if (vdofs.Size() != 3 || snapped(vdofs[0]) == none) continue;
            double* x = mesh.GetVertex(v);
            for (int c = 0; c < 3; ++c) x[c] = (*nodes)(vdofs[c]) = snapped(vdofs[c]);
        }
    }
    if (!vertices.empty())
        Logger::log(Verbosity::DEBUG,
                    "  snap-to-grid [{}]: snapped {} verts (skipped {} off-shell) on attr={} using "
                    "axis=({:.10e},{:.10e}), R={:.10e}, n_circle={}; max displacement={:.3e}",
                    tag, count, skipped, a, axis[0], axis[1], R, n, largest);
    Parallel::GlobalMax(largest);
    return largest;
}

std::vector<int> MeshMotionClockedSlidingInterface::clockedPartition(mfem::Mesh& mesh, mfem::Mesh& old,
                                                                    std::vector<int> const& oldOwners,
                                                                    std::unordered_map<int, int> const& elementMap,
                                                                    std::vector<int> const& regions,
                                                                    std::array<int, 2> const& sides)
{
    // The general assignment comes first; the loop at the end overrides it for the elements at the
    // interface.
    auto owners = MeshMotionPartialRemeshing::assignNewPartition(mesh, old, oldOwners, elementMap, regions);
    // A face of one side pairs with a different face of the other after every turn, and
    // the interface's dofs are tied face pair by face pair: every element with a vertex on
    // the interface lives on the first process, so that the pairs and their dofs are there
    // at every angle and no other process holds a copy of them.
    std::vector<char> onInterface(mesh.GetNV(), 0);
    mfem::Array<int> vertices;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        if (mesh.GetBdrAttribute(b) != sides[0] && mesh.GetBdrAttribute(b) != sides[1]) continue;
        mesh.GetBdrElementVertices(b, vertices);
        for (int v : vertices) onInterface[v] = 1;
    }
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementVertices(e, vertices);
        for (int v : vertices)
            if (onInterface[v]) owners[e] = 0;
    }
    return owners;
}

// Runs in a fixed order: check the markers and the volumes at each side, infer the cylinder,
// rebuild on the main process, distribute and load the mesh, then snap both sides. The members
// that later calls use are set only near the end.
void MeshMotionClockedSlidingInterface::build()
{
    Logger::log(Verbosity::DEBUG, "MeshMotionClockedSlidingInterface: initial clocked-mesh build");
    PerformanceTracker timer("MeshMotionClockedSlidingInterface::apply");
    auto const& rotating = rotating_boundary.getAssociatedAttributes();
    auto const& fixed = static_boundary.getAssociatedAttributes();
    if (rotating.Size() != 1 || fixed.Size() != 1)
        throw std::runtime_error(std::format("MeshMotionClockedSlidingInterface: each boundary marker must resolve to "
                                             "exactly one attribute (rotating size={}, static size={}).",
                                             rotating.Size(), fixed.Size()));
    int const rotatingAttribute = rotating[0];
    int const staticAttribute = fixed[0];
    auto& simulation = Simulation::getInstance();
    auto const mesh = simulation.getMesh();

    // The build meshes again the one volume next to each side, up to the cylinder; a part of
    // another attribute touching a side would keep faces or vertices on it that the new
    // grid does not have, and the mesher is handed a surface it cannot close.
    auto const touching = attributesTouching(*mesh->getParMesh(), {rotatingAttribute, staticAttribute});
    std::string mixed;
    for (auto const& [s, name, attribute] : {std::tuple{0, "rotating", rotatingAttribute},
                                             std::tuple{1, "static", staticAttribute}})
    {
        // Both sides are examined before the throw, so one message names every conflict. A side
        // that nothing touches passes here and fails below, when its cylinder or its neighbouring
        // volume is looked up.
        if (touching[s].size() < 2) continue;
        std::string list;
        for (int a : touching[s]) list += std::format("{}{}", list.empty() ? "" : ", ", a);
        mixed += std::format("{}the elements touching the {} side (boundary attribute {}) have the volume "
                             "attributes {}",
                             mixed.empty() ? "" : "; ", name, attribute, list);
    }
    if (!mixed.empty())
        throw std::runtime_error(std::format(
            "MeshMotionClockedSlidingInterface: {}. The interface meshes again the one volume next to each side, so "
            "every element touching a side must have that side's one attribute: put a thin band of one attribute "
            "(air, for instance) on each side of the sliding cylinder, between it and the magnets, teeth or other "
            "parts of their own attribute.",
            mixed));

    ClockedCylinder cylinder;
    int volumes[2] = {-1, -1};
    {
        // Gathering the mesh is collective, so it stands outside the part for the main process
        // alone. The block frees this copy before the mesh is gathered again for the build.
        mfem::Mesh serial = mesh->getParMesh()->GetSerialMesh(0);
        // The serial work runs on the main process alone; its failure reaches every process
        // before the broadcasts, which the others would otherwise wait in forever.
        Parallel::agreeOnFailure({}, [&] {
            if (!Parallel::isMain()) return;
            cylinder = inferClockedCylinder(serial, rotatingAttribute);
            volumes[0] = findAdjacentVolumeAttribute(serial, rotatingAttribute);
            volumes[1] = findAdjacentVolumeAttribute(serial, staticAttribute);
        });
    }
    double geometry[5] = {cylinder.axis_x, cylinder.axis_y, cylinder.z_min, cylinder.z_max, cylinder.radius};
    MPI_Bcast(geometry, 5, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    MPI_Bcast(volumes, 2, MPI_INT, 0, MPI_COMM_WORLD);
    // Without a given strip count there is one strip for every four columns, and a single one
    // below eight: 36 columns give 9 strips, 10 give 2, 7 give 1.
    cylinder = {geometry[0], geometry[1], geometry[2], geometry[3], geometry[4], n_circle,
                n_z >= 1 ? n_z : n_circle < 8 ? 1 : n_circle / 4};
    Logger::log(Verbosity::DEBUG,
                "MeshMotionClockedSlidingInterface: cylinder axis=({}, {}), z=[{}, {}], r={}, n_circle={}, n_z={}; "
                "rotating volume attr={}, static volume attr={}; rotating boundary attr={}, static boundary attr={}",
                cylinder.axis_x, cylinder.axis_y, cylinder.z_min, cylinder.z_max, cylinder.radius, cylinder.n_circle,
                cylinder.n_z, volumes[0], volumes[1], rotatingAttribute, staticAttribute);

    std::unique_ptr<mfem::Mesh> rebuilt;
    std::unordered_map<int, int> elementMap;
    std::vector<int> owners;
    {
        mfem::Mesh serial = mesh->getParMesh()->GetSerialMesh(0);
        std::vector<int> oldOwners;
        // Not limited to the main process: each one passes the number of elements it holds.
        Parallel::agreeOnFailure({}, [&] {
            oldOwners = MeshMotionPartialRemeshing::collectOldPartition(mesh->getParMesh()->GetNE());
        });
        Parallel::agreeOnFailure({}, [&] {
            if (!Parallel::isMain()) return;
            auto result =
                buildClockedMesh(serial, cylinder, volumes[0], volumes[1], rotatingAttribute, staticAttribute);
            // The partition reads the mesh and the element map, so it has to precede the
            // renumbering, which takes the owners as input, and the moves out of result.
            owners = clockedPartition(*result.mesh, serial, oldOwners, result.element_map, {volumes[0], volumes[1]},
                                      {rotatingAttribute, staticAttribute});
            MeshMotionPartialRemeshing::renumberByOwner(result.element_map, owners);
            rebuilt = std::move(result.mesh);
            elementMap = std::move(result.element_map);
        });
    }
    MeshBroadcast::broadcast(rebuilt, 0);
    MeshBroadcast::broadcast(elementMap, 0);
    // The vector is empty on the other processes, so its length goes first and gives them room for
    // the data.
    int length = static_cast<int>(owners.size());
    MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
    owners.resize(length, 0);
    if (length >= 1) MPI_Bcast(owners.data(), length, MPI_INT, 0, MPI_COMM_WORLD);
    simulation.getDomain()->loadMeshAfterPartialRemesh(std::move(rebuilt), Marker(Where::Volume, {volumes[0]}),
                                                       elementMap, std::move(owners), {}, {},
                                                       Mesh::NonConformingOption::defaultOption());
    // Kept for all later snaps and for checkStep(); set only once the new mesh has been loaded.
    axis = {cylinder.axis_x, cylinder.axis_y};
    radius = cylinder.radius;
    rotating_volume = volumes[0];
    mfem::ParMesh& pmesh = *simulation.getMesh()->getParMesh();
    // Both sides are snapped with the same axis, radius and column count, so that facing vertices
    // land on the same column positions. The static side needs this only here, since apply() later
    // snaps the rotating side alone.
    snapBoundaryVerticesToCylinder(pmesh, staticAttribute, n_circle, axis, "static-init", radius);
    snapBoundaryVerticesToCylinder(pmesh, rotatingAttribute, n_circle, axis, "rotor-init", radius);
    simulation.getMesh()->markModified();
    Logger::log(Verbosity::DEBUG, "MeshMotionClockedSlidingInterface: clocked-mesh build complete");
}

void MeshMotionClockedSlidingInterface::apply()
{
    if (!failure.empty()) throw std::runtime_error(failure);
    if (!built)
    {
        // Only a build that completed counts: after a failure every later call raises the
        // same error instead of snapping with a radius never inferred.
        try
        {
            build();
        }
        catch (std::exception const& e)
        {
            failure = e.what();
            // Rethrows the original exception with its type; the stored text serves the later
            // calls.
            throw;
        }
        built = true;
        return;
    }

    auto& simulation = Simulation::getInstance();
    auto const mesh = simulation.getMesh();
    mfem::ParMesh& pmesh = *mesh->getParMesh();
    // The motion moves only the nodes; the snap reads the vertex array.
    if (mfem::GridFunction const* nodes = pmesh.GetNodes(); nodes != nullptr && nodes->FESpace()->GetVDim() == 3)
    {
        mfem::Array<int> vdofs;
        for (int v = 0; v < pmesh.GetNV(); ++v)
        {
            nodes->FESpace()->GetVertexVDofs(v, vdofs);
            if (vdofs.Size() != 3) continue;
            double* x = pmesh.GetVertex(v);
            for (int c = 0; c < 3; ++c) x[c] = (*nodes)(vdofs[c]);
        }
    }
    // Takes out the rounding error that turning leaves: with n_circle = 36, a vertex that should
    // reach 20 degrees after two steps of 10 is put back on that column, where it meets a static
    // vertex.
    snapBoundaryVerticesToCylinder(pmesh, rotating_boundary.getAssociatedAttributes()[0], n_circle, axis,
                                   "rotor-step", radius);
    mesh->markModified();
    simulation.getModelManager()->onMeshChange(MeshChangeEvent::Rebalance, MeshChangeContext(mesh.get()));
}

void MeshMotionClockedSlidingInterface::restart(MeshPositions const& start)
{
    // The rebuilt mesh, axis and radius stay as they are; the rotating side is not snapped here
    // but in the next apply().
    restartNodes(start);
    auto& simulation = Simulation::getInstance();
    auto const mesh = simulation.getMesh();
    simulation.getModelManager()->onMeshChange(MeshChangeEvent::Rebalance, MeshChangeContext(mesh.get()));
}

void MeshMotionClockedSlidingInterface::checkStep(MotionTrait const& motion, RigidTransform const& step,
                                                  double t_old, double t) const
{
    // Before the build there is no axis to compare with. Motions that do not move the rotating
    // volume are not restricted either.
    if (!built || rotating_volume < 0) return;
    auto const& mesh = *Simulation::getInstance().getMesh();
    if (!motion.getMarker().contains(rotating_volume, mesh)) return;
    // A turn about the interface's axis leaves z and the axis in place.
    FixedMatrix const& R = step.rotation;
    FixedVector const centre(axis[0], axis[1], 0.0);
    // A point on the axis has to map to itself; any shift, sideways or along z, shows a
    // translation or another axis. The allowed shift is relative: 5e-11 for a radius of 0.05.
    FixedVector moved = step.apply(centre);
    double const shift = std::hypot(moved(0) - centre(0), moved(1) - centre(1), moved(2) - centre(2));
    double constexpr tight = 1e-12;
    // For a turn about z the third row and column of the matrix are those of the identity; R(2, 2)
    // near 1 also rules out a flip.
    bool const aboutAxis = std::abs(R(2, 2) - 1.0) <= tight && std::abs(R(0, 2)) <= tight &&
                           std::abs(R(1, 2)) <= tight && std::abs(R(2, 0)) <= tight && std::abs(R(2, 1)) <= tight &&
                           shift <= 1e-9 * radius;
    if (!aboutAxis)
        throw std::runtime_error(std::format(
            "MeshMotionClockedSlidingInterface: the motion '{}' moves the rotating side in the step from t = {} s to "
            "t = {} s other than by a turn about the interface's axis (through x = {}, y = {}, along z); the clocked "
            "interface follows such turns only.",
            motion.getName(), t_old, t, axis[0], axis[1]));
    double const clock = 360.0 / n_circle;
    // atan2 gives the turn between -180 and 180 degrees. A step of 350 degrees reads as -10, which
    // does not change the verdict, because a full turn is itself n_circle whole steps.
    double const degrees = std::atan2(R(1, 0), R(0, 0)) * 180.0 / std::numbers::pi;
    // With n_circle = 36 the clock step is 10 degrees: a turn of 20 gives 2 and passes, 15 gives
    // 1.5 and is refused. The tolerance is a millionth of a step, here 1e-5 degrees.
    double const steps = degrees / clock;
    // A turn off the clock leaves the rotating side's vertices between the static side's:
    // the snap would tear the elements next to the interface.
    if (std::abs(steps - std::round(steps)) > 1e-6)
        throw std::runtime_error(std::format(
            "MeshMotionClockedSlidingInterface: the motion '{}' turns by {:.10g} degrees in the step from t = {} s "
            "to t = {} s, which is not a whole number of clock steps of {:.10g} degrees (n_circle = {}); choose the "
            "rotation rate and the time step so that every step turns by a multiple of {:.10g} degrees.",
            motion.getName(), degrees, t_old, t, clock, n_circle, clock));
}

} // namespace vornel::Models::RigidBodyMotion

VORNEL_REGISTER_CLASS(vornel::Models::RigidBodyMotion::MeshMotionClockedSlidingInterface)
