// The rigid-body motion model, its motions, the body-frame vector and the mesh-motion
// strategies (submodule "motion"; the model itself in the top-level module).
#include "Core/Mesh/Marker.hpp"
#include "Models/RigidBodyMotion/CffBodyFrameVector.hpp"
#include "Models/RigidBodyMotion/MeshMotionClockedSlidingInterface.hpp"
#include "Models/RigidBodyMotion/MeshMotionMorphing.hpp"
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"
#include "Python/Bindings.hpp"
#include "Python/Conversions.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel {

namespace {

using namespace Models::RigidBodyMotion;

constexpr char const* motionDoc = "Base class for rigid-body motions applied to a marked part of the mesh.";

// The binding passes phase_angle on in degrees as given, so 90 means a quarter cycle; a value in
// radians would be taken as a far smaller shift.
constexpr char const* oscillatingDoc = R"(Rigid-body oscillation along a fixed direction.

Parameters
----------
name : str
    Name of the motion.
marker : Marker
    Marker of the part of the mesh to which the motion is applied.
direction : FixedVector
    Direction of the oscillation.
amplitude : float
    Peak displacement (in m).
frequency : float
    Oscillation frequency (in Hz).
phase_angle : float, optional
    Phase angle in degrees, where 360 degrees is one full cycle. Default 0.
damping_factor : float, optional
    Exponential decay rate of the amplitude (in 1/s). Default 0 (undamped).
profile : Profile, optional
    Waveform: Profile.Sinusoidal (default) or Profile.Triangular.)";

// In this equation the body rests where the force along the direction equals m * g: a mass of 2 kg
// at the default gravity needs 19.62 N. Damping does not move that balance, as its term vanishes
// at zero velocity; it only decides how the body gets there.
constexpr char const* dynamicDoc = R"(1-DOF rigid motion driven by a computed force (Newton's second law).

The moving part translates along one fixed direction (the "up" direction). Its position is
integrated in time from m * s'' = F_ext . d_hat - m * g - c * s', where F_ext is a force vector
read each time step from a named report, g the gravitational acceleration acting opposite to
the direction and c an optional viscous damping coefficient. The field is solved at a frozen
position each step, so no motional eddy-current damping is captured: give a nonzero damping
so that the body settles at the force balance instead of oscillating about it.

Parameters
----------
name : str
    Name of the motion.
marker : Marker
    Marker of the part of the mesh to which the motion is applied.
direction : FixedVector
    Direction along which the body may translate (normalized internally, gravity acts opposite to it).
mass : float
    Mass of the body (in kg).
force_report_name : str
    Name of the report supplying the driving force vector (in N).
gravity : float, optional
    Gravitational acceleration (in m/s^2). Default 9.81.
initial_velocity : float, optional
    Initial velocity along the direction (in m/s). Default 0.
damping : float, optional
    Viscous damping coefficient c (in N s/m). Default 0.
freeze_steps : int, optional
    Number of initial time steps for which the body is held fixed, so that the field can
    establish a physical driving force before the body moves (this avoids a spurious
    first-step fall under gravity). Default 1.)";

// The rate counts turns, not radians or revolutions per minute: 1500 rpm is 1500 / 60 = 25.
constexpr char const* rotatingDoc = R"(Rigid-body rotation about a fixed axis.

Parameters
----------
name : str
    Name of the motion.
marker : Marker
    Marker of the part of the mesh to which the motion is applied.
origin : FixedVector
    Origin point about which the rotation occurs.
axis : FixedVector
    Axis of rotation (normalized internally).
rotation_rate : float
    Rotation rate in cycles per second (Hz); can be negative.)";

// Only the rotation of the pose enters, so a translation leaves the vector unchanged. After a
// quarter turn about z, a body_vector of (1, 0, 0) reads (0, 1, 0). The components are therefore
// given once, for t=0, and not updated by the caller.
constexpr char const* bodyFrameDoc = R"(Vector coefficient co-rotating with a rigid-body motion.

Returns R(t) * body_vector at the current simulation time, R(t) being the rotation of the
motion's pose. Use it for vector material properties that follow a moving body, such as the
remanent flux density of a rotating permanent magnet.

Parameters
----------
body_vector : FixedVector
    Components (v_x, v_y, v_z) in the body's reference (t=0) frame.
motion : Motion
    The rigid-body motion the body undergoes.)";

constexpr char const* meshMotionStrategyDoc = "Base class for strategies that adapt the mesh to a rigid-body motion.";

constexpr char const* partialRemeshingDoc = R"(Mesh-motion strategy that re-meshes the marked region after each motion step.

Parameters
----------
marker : Marker
    Marker of the region to re-mesh.
remesh_boundary : Marker, optional
    Boundary marker naming planar external surfaces of the region that must themselves be
    re-triangulated each step (for example "Air::Symmetry::TangentialFlux"). Needed when a
    moving body slides along an external boundary of the region: the rim of each such surface
    stays fixed and its interior is re-triangulated, which prevents the shear that would
    otherwise accumulate and make the mesher fail.
grading : float, optional
    Netgen volume-mesh grading, 0..1 (uniform..aggressive); default 0.7. Use a smaller value
    (for example 0.3) when an eggshell force is integrated over the re-meshed air around a
    moving body.
volume_optimization_steps : int, optional
    Number of Netgen volume-optimisation passes; default 1.)";

constexpr char const* morphingDoc = R"(Mesh-motion strategy that morphs (Laplacian-smooths) a deformable region
instead of re-meshing it.

After the rigid bodies have moved, the interior nodes of the marked region (typically the air)
are relocated by harmonic smoothing, while every node shared with another body or lying on an
external boundary is held fixed. Topology and all boundary attributes are preserved, which
avoids the boundary-attribute loss and self-intersecting surface extraction of re-meshing when
a moving body touches an external boundary. Best for translational motion into a large region;
it cannot recover from element inversion under very large displacement. Serial only.

Parameters
----------
marker : Marker
    The deformable region to morph (for example the volume marker of the region "Air").
iterations : int, optional
    Number of Gauss-Seidel smoothing sweeps per step. Default 50.)";

// One clock step is 360 / n_circle degrees. With n_circle = 120 that is 3 degrees, so a turn of 21
// degrees is 7 whole steps and the sides match again, while 20 degrees falls between columns.
constexpr char const* clockedDoc = R"(One-shot mesh-motion strategy for a clocked rotational sliding interface.

Both sides of a cylindrical sliding interface are re-triangulated into a clocked (evenly
spaced angular) grid, so that rotation by whole clock steps keeps the two sides
position-matched without re-meshing.

Parameters
----------
rotating_boundary : Marker
    Boundary marker on the rotating side of the sliding cylinder.
static_boundary : Marker
    Boundary marker on the static side; coincident in position with the rotating side but
    topologically distinct.
n_circle : int
    Number of evenly spaced angular columns of the clocked grid (each side's existing rim at
    z_min and z_max must already have n_circle vertices).
n_z : int, optional
    Number of z-strips of the clocked grid; the default -1 derives it automatically.)";

constexpr char const* rigidBodyModelDoc = R"(Rigid body motion model.

Moves marked parts of the mesh according to the added motions at each time step.

Parameters
----------
mesh_motion_strategy : MeshMotionStrategy, optional
    Strategy used to adapt the mesh to the motion. When omitted, the mesh is moved without
    adaptation.)";

// The empty marker that names no surface, made once at import.
Marker const& noBoundary()
{
    // A function-local static is built on the first call, here while the remeshing strategy is
    // being registered, and not during static initialisation, whose order across source files is
    // not fixed.
    static Marker const empty;
    return empty;
}

} // namespace

// FixedVector, Marker and CffVectorVariableInputTrait are used here but not registered here, so
// their bindings have to exist before this runs.
void register_RigidBodyMotion_Motions(nb::module_& top)
{
    // register_RigidBodyMotion_MeshMotion asks for the same submodule name, so motions and
    // mesh-motion strategies both appear under "motion".
    auto m = defineSubmodule(top, "motion");
    // Publishes the existing class under a second name and registers nothing new.
    // motion.FixedVector and the top-level FixedVector are one type, so isinstance agrees for
    // both. Reading the attribute raises an error if the top-level module does not have it yet.
    m.attr("FixedVector") = top.attr("FixedVector");

    // The base of the three motion classes below goes first. They inherit get_name and get_marker
    // from it and need not bind them again. For a marker returned by reference, reference_internal
    // keeps the motion alive as long as Python holds the marker.
    exportView<MotionTrait>(m, "Motion", motionDoc)
        .def(
            "get_name", [](MotionTrait const& motion) { return std::string(motion.getName()); },
            "Return the name of the motion.")
        .def("get_marker", &MotionTrait::getMarker, nb::rv_policy::reference_internal,
             "Return the marker of the motion.");

    nb::class_<OscillatingMotion, MotionTrait> oscillating(m, "OscillatingMotion", oscillatingDoc);
    withAdmitted(oscillating);
    // Nested in the class, so Python sees OscillatingMotion.Profile. It has to come before the
    // constructor below, whose default Profile::Sinusoidal is converted to a Python object at once
    // and needs the enum registered.
    exportEnum<OscillatingMotion::Profile>(
        oscillating, "Profile",
        {{"Sinusoidal", OscillatingMotion::Profile::Sinusoidal}, {"Triangular", OscillatingMotion::Profile::Triangular}},
        true);
    // The four doubles in a row are amplitude, frequency, phase_angle and damping_factor. The
    // compiler cannot tell them apart, so a change to the C++ parameter order must be repeated in
    // the names and defaults here.
    oscillating
        .def(nb::init<std::string, Marker, FixedVector const&, double, double, double, double,
                      OscillatingMotion::Profile>(),
             "name"_a, "marker"_a, "direction"_a, "amplitude"_a, "frequency"_a, "phase_angle"_a = 0.0,
             "damping_factor"_a = 0.0, "profile"_a = OscillatingMotion::Profile::Sinusoidal)
        .def("displacement_scalar", &OscillatingMotion::displacement_scalar, "time"_a,
             "Return the scalar displacement along the oscillation direction at the given time.");

    nb::class_<DynamicMotion, MotionTrait> dynamic(m, "DynamicMotion", dynamicDoc);
    // force_report_name is a plain string, so binding the constructor does not tie the motion to a
    // report object. The three doubles after it are gravity, initial_velocity and damping, in that
    // order.
    withAdmitted(dynamic)
        .def(nb::init<std::string, Marker, FixedVector const&, double, std::string, double, double, double, int>(),
             "name"_a, "marker"_a, "direction"_a, "mass"_a, "force_report_name"_a, "gravity"_a = 9.81,
             "initial_velocity"_a = 0.0, "damping"_a = 0.0, "freeze_steps"_a = 1)
        .def("get_velocity", &DynamicMotion::getVelocity,
             "Return the current velocity along the motion direction (in m/s).")
        .def("get_displacement", &DynamicMotion::getDisplacement,
             "Return the accumulated displacement along the motion direction (in m).");

    nb::class_<RotatingMotion, MotionTrait> rotating(m, "RotatingMotion", rotatingDoc);
    // The rate can be changed after construction through set_rotation_rate; origin and axis get no
    // setter here.
    withAdmitted(rotating)
        .def(nb::init<std::string, Marker, FixedVector const&, FixedVector const&, double>(), "name"_a, "marker"_a,
             "origin"_a, "axis"_a, "rotation_rate"_a)
        .def("set_rotation_rate", &RotatingMotion::set_rotation_rate, "rotation_rate"_a,
             "Set the rotation rate in cycles per second (Hz); can be negative.");

    exportDerived<CffBodyFrameVector, CffVectorVariableInputTrait>(m, "CffBodyFrameVector", bodyFrameDoc)
        .def(
            "__init__",
            [](CffBodyFrameVector* self, FixedVector const& body, std::shared_ptr<MotionTrait> const& motion) {
                // Builds the object in the raw storage nanobind provides. The constructor receives
                // a shared_ptr to the very motion Python holds, not a copy of it.
                new (self) CffBodyFrameVector(body, motion);
            },
            "body_vector"_a, "motion"_a);
}

void register_RigidBodyMotion_MeshMotion(nb::module_& top)
{
    auto m = defineSubmodule(top, "motion");
    // apply is bound once on the base, and the three strategies below inherit it. The base must
    // therefore be registered before them.
    exportView<MeshMotionStrategy>(m, "MeshMotionStrategy", meshMotionStrategyDoc)
        .def("apply", &MeshMotionStrategy::apply, "Apply the mesh-motion strategy to the current mesh.");
    nb::class_<MeshMotionPartialRemeshing, MeshMotionStrategy> remeshing(m, "MeshMotionPartialRemeshing",
                                                                         partialRemeshingDoc);
    // Two markers of the same type stand side by side, so only their position tells the region
    // from the boundary. Leaving out remesh_boundary passes the empty marker from noBoundary,
    // whose conversion to a Python default needs the Marker class bound already.
    withAdmitted(remeshing)
        .def(nb::init<Marker const&, Marker const&, double, int>(), "marker"_a, "remesh_boundary"_a = noBoundary(),
             "grading"_a = 0.7, "volume_optimization_steps"_a = 1);
    nb::class_<MeshMotionMorphing, MeshMotionStrategy> morphing(m, "MeshMotionMorphing", morphingDoc);
    withAdmitted(morphing)
        .def(nb::init<Marker const&, int>(), "marker"_a, "iterations"_a = 50);
    nb::class_<MeshMotionClockedSlidingInterface, MeshMotionStrategy> clocked(m, "MeshMotionClockedSlidingInterface",
                                                                              clockedDoc);
    // Both boundaries are plain Markers, so types do not catch a swap of the rotating and static
    // sides; keywords make the call clear. n_z = -1 is a sentinel for automatic choice, not a
    // count.
    withAdmitted(clocked)
        .def(nb::init<Marker const&, Marker const&, int, int>(), "rotating_boundary"_a, "static_boundary"_a,
             "n_circle"_a, "n_z"_a = -1);
}

// The motions and strategies come first because the model's methods refer to them: the constructor
// takes a MeshMotionStrategy and add_motion takes a motion. The model goes into the top-level
// module, the rest into "motion".
void register_RigidBodyMotion(nb::module_& top)
{
    register_RigidBodyMotion_Motions(top);
    register_RigidBodyMotion_MeshMotion(top);
    // none() is needed for None to be accepted at all, both when passed explicitly and as the
    // default. It reaches the constructor as an empty shared_ptr, which stands for moving the mesh
    // without adaptation.
    exportDerived<RigidBodyMotionModel, ModelTrait>(top, "RigidBodyMotionModel", rigidBodyModelDoc)
        .def(nb::init<std::shared_ptr<MeshMotionStrategy> const&>(), "mesh_motion_strategy"_a.none() = nb::none())
        .def("add_motion", &RigidBodyMotionModel::addMotion, "motion"_a)
        .def(
            "get_motions",
            [](RigidBodyMotionModel const& model) {
                // Each call makes a new list, in the order getMotions yields. Appending to it in
                // Python does not add a motion to the model; add_motion does that. A model without
                // motions gives an empty list.
                nb::list motions;
                for (auto const& motion : model.getMotions()) motions.append(nb::cast(motion));
                return motions;
            },
            "Return the list of motions added to the model.");
}

} // namespace vornel
