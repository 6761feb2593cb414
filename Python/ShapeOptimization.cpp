// Bindings of adjoint shape optimisation, `vornel.electromagnetics.module.optimization`:
// the B-spline design surface, the mesh morpher, the uniform-field objective, its adjoint
// solver and the L-BFGS-B driver, whose `optimize` is where the library calls back into
// the script. The interpreter lock stays held for the whole run; each callback re-enters
// the interpreter through the function wrapper, and a Python exception crosses the library
// inside it and reaches the script unchanged.
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Simulation/ReportTrait.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/Modules/Adjoint/AdjointSolver.hpp"
#include "Models/Electromagnetics/Modules/Adjoint/UniformFieldObjective.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Numerics/Optimization/BSplineSurface.hpp"
#include "Numerics/Optimization/DesignSurface.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"
#include "Numerics/Optimization/ShapeOptimizationDriver.hpp"
#include "Numerics/Optimization/ShapeSensitivity.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/array.h>
#include <nanobind/stl/function.h>
#include <nanobind/stl/vector.h>

#include <mfem.hpp>

#include <format>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel {

namespace {

// The module's stable-ABI build has no Py_IsFinalizing; sys.is_finalizing answers the same,
// read from the interpreter's own sys dictionary, since imports fail at that stage.
bool interpreterFinalizing()
{
    // PySys_GetObject returns a borrowed reference and sets no exception when the name is absent,
    // so `check` must not be released. The caller has to hold the interpreter lock.
    PyObject* check = PySys_GetObject("is_finalizing");
    // A missing entry counts as shutting down, since the sys dictionary may already have been
    // emptied by then.
    if (check == nullptr) return true;
    PyObject* answer = PyObject_CallObject(check, nullptr);
    if (answer == nullptr)
    {
        // The failed call left a Python error pending. Unless it is cleared, it would surface
        // later in some unrelated call; the answer stays on the cautious side.
        PyErr_Clear();
        return true;
    }
    // True is a singleton, so comparing pointers is enough. The comparison comes before the
    // release because `answer` is a new reference owned here.
    bool const finalizing = answer == Py_True;
    Py_DECREF(answer);
    return finalizing;
}

// A Python callable that the library calls back: the one place where the library enters the
// interpreter. Its reference count changes under the interpreter lock, and nothing is
// dropped once the interpreter is gone; a call while the interpreter shuts down (a
// destructor run at exit, say) is refused rather than run half-torn-down.
class PythonCallback
{
  public:
    // `name` says in a refusal which callback gave what ("ShapeOptimizationDriver.optimize: forward_solve").
    PythonCallback(nb::callable function, char const* name) : function_(function.release().ptr()), name_(name) {}
    // Each copy owns one reference of its own. The lambdas in optimize capture the callback by
    // value, and since no move constructor is declared, moving such an object copies it too:
    // `solve` holds one reference, its capture a second, and each destructor gives one back.
    PythonCallback(PythonCallback const& other) : function_(other.function_), name_(other.name_)
    {
        // The count may be changed only under the interpreter lock, and a copy can be made by
        // library code that does not say whether it holds it.
        nb::gil_scoped_acquire gil;
        Py_XINCREF(function_);
    }
    // The default assignment would overwrite the pointer without touching either count, so one
    // callable would leak and the other would be released twice.
    PythonCallback& operator=(PythonCallback const&) = delete;
    ~PythonCallback()
    {
        // This test has to come before the lock is taken, because acquiring it needs an
        // initialised interpreter. In that case the reference is deliberately left alone.
        if (function_ == nullptr || !Py_IsInitialized()) return;
        nb::gil_scoped_acquire gil;
        // Dropping the last reference can run arbitrary Python code, such as a finaliser, which is
        // one more reason to hold the lock here.
        Py_DECREF(function_);
    }

    // Result is named by the caller, while Args are deduced and converted to Python objects. An
    // exception raised by the callable leaves as a C++ exception, after the lock state has been
    // restored.
    template <typename Result, typename... Args>
    Result call(Args const&... args) const
    {
        // Ensure may be nested: in optimize the thread already holds the lock, and the matching
        // release then merely returns to that state.
        PyGILState_STATE const state = PyGILState_Ensure();
        // The guard releases on every way out, exceptions included. It is declared before
        // `result`, so it is destroyed after it, and the returned object's reference is still
        // dropped under the lock.
        struct Release
        {
            PyGILState_STATE state;
            ~Release() { PyGILState_Release(state); }
        } release{state};
        // The check calls into Python itself, so it must follow the Ensure. The refusal is a plain
        // C++ exception, which needs no Python object to be created.
        if (interpreterFinalizing())
            throw std::runtime_error("nanobind: cannot invoke a Python callable, the interpreter is shutting down!");
        // The handle merely borrows function_, so the call leaves this object's own reference
        // untouched.
        nb::object result = nb::handle(function_)(args...);
        // With a void Result this block is compiled out: whatever the callable returned is
        // accepted and dropped.
        if constexpr (!std::is_void_v<Result>)
        {
            Result value{};
            // try_cast reports failure instead of throwing, so the message can name the callback.
            // A forward_solve without a return statement gives "ShapeOptimizationDriver.optimize:
            // forward_solve returned None; it must return a number."
            if (!nb::try_cast(result, value))
                throw nb::type_error(std::format("{} returned {}; it must return a number.", name_,
                                                 nb::cast<std::string>(nb::repr(result)))
                                         .c_str());
            return value;
        }
    }

  private:
    // An owned reference, kept as a raw pointer because nb::object would release it
    // unconditionally, whereas the destructor here must be able to skip that.
    PyObject* function_;
    // Not copied, so the text must outlive every copy of the callback; optimize passes string
    // literals.
    char const* name_;
};

using namespace Numerics::Optimization;
using Electromagnetics::Optimization::AdjointSolver;
using Electromagnetics::Optimization::UniformFieldObjective;
using Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel;

constexpr char const* shapeBSplineDoc = R"(Tensor-product, non-rational B-spline surface with clamped uniform knots.

Parameters
----------
n_u, n_v : int
    Numbers of control points along the two parametric directions.
degree_u, degree_v : int
    Polynomial degrees (default 3, cubic).)";

constexpr char const* shapeDesignDoc = R"(Design surface parameterised by a B-spline.

Collects the mesh vertices on a boundary marker, parametrises them on the spline's [0, 1]^2
plane and applies control-point displacements along a fixed design direction.)";

constexpr char const* shapeMorpherDoc = R"(Propagates prescribed surface displacements into the mesh interior by
solving the discrete vertex Laplacian.)";

constexpr char const* shapeObjectiveDoc = R"(Field-uniformity objective: the volume-integral form of a published
field-uniformity objective, the spatial average of (d̂·B − B_t)² over a target marker.

Being a ReportTrait, an instance can also be added to the report manager like any report.)";

constexpr char const* shapeSensitivityDoc =
    "Physics-agnostic shape-sensitivity provider (discrete-adjoint shape-stress) for the ShapeOptimizationDriver.";

constexpr char const* shapeAdjointDoc = R"(Discrete-adjoint solver for the magnetostatic shape-optimisation problem.

Solves K^T λ = ∂F/∂A on the current mesh, using the model's converged forward solution to
define the objective gradient, where K is the curl-curl operator with the material reluctivity
plus the small κν regularisation mass term (the forward problem's tangent in the linear
isotropic case).

Usage: construct with the model and the objective; run the forward solve to convergence;
snapshot_forward_solution(); solve(); assemble_shape_gradient() (the curl-curl configurational
force); then the morph adjoint of w·design_dir and −Jᵀ give ∂F/∂C.)";

constexpr char const* shapeDriverDoc = R"(Outer shape-optimisation loop: step limiter, morph, adjoint gradient,
Sobolev smoothing and bound-constrained L-BFGS-B.

The forward nonlinear-iron Newton solve stays a Python callback: optimize morphs the mesh, then
calls forward_solve, which runs the warm-started Newton solve on the deformed mesh and returns
the converged objective F; on_iterate is invoked per accepted L-BFGS-B iterate.)";

// Refuses both a missing mesh and a mesh without a ParMesh, so the constructors below can
// dereference the result unchecked. `owner` is the Python class name that opens the message.
std::shared_ptr<Mesh> shapeSimulationMesh(char const* owner)
{
    auto mesh = Simulation::getInstance().getMesh();
    if (!mesh || mesh->getParMesh() == nullptr)
        throw std::runtime_error(
            std::format("{}: the simulation has no mesh; create it with a mesh file before building one.", owner));
    return mesh;
}

std::vector<double> shapeStressList(mfem::Vector const& v)
{
    // Copies the entries, so the list handed to Python does not depend on `v`, which is a local in
    // the caller. The braces select the iterator-range constructor, as pointers cannot form a list
    // of doubles; a vector of size 0 gives an empty list.
    return {v.GetData(), v.GetData() + v.Size()};
}

// The three classes follow the path of a shape change: the spline supplies the basis, the design
// surface turns control displacements into vertex displacements, and the morpher carries these
// into the interior.
void registerShapeSurfaces(nb::module_& m)
{
    exportValue<BSplineSurface>(m, "BSplineSurface", shapeBSplineDoc)
        .def(nb::init<int, int, int, int>(), "n_u"_a, "n_v"_a, "degree_u"_a = 3, "degree_v"_a = 3)
        .def("num_control_points", &BSplineSurface::numControlPoints)
        .def("num_control_points_u", &BSplineSurface::numControlPointsU)
        .def("num_control_points_v", &BSplineSurface::numControlPointsV)
        .def(
            "basis",
            [](BSplineSurface const& spline, int i, int j, double u, double v) {
                Admission(BSplineSurface::Admits, "BSplineSurface.basis").whole("i", i).whole("j", j);
                // The indices are signed, so both ends are tested. On a 4 x 3 net, (3, 2) is the
                // last control point accepted, while (4, 0) and (-1, 0) raise IndexError.
                if (i < 0 || i >= spline.numControlPointsU() || j < 0 || j >= spline.numControlPointsV())
                    throw nb::index_error(std::format("BSplineSurface.basis: ({}, {}) is not a control point of the "
                                                      "{} x {} net",
                                                      i, j, spline.numControlPointsU(), spline.numControlPointsV())
                                              .c_str());
                return spline.basis(i, j, u, v);
            },
            "i"_a, "j"_a, "u"_a, "v"_a, "Evaluate the tensor-product basis $N_{i,p_u}(u) \\cdot N_{j,p_v}(v)$.")
        .def("evaluate", &BSplineSurface::evaluate, "u"_a, "v"_a, "control_points"_a)
        .def("sobolev_smooth", &BSplineSurface::sobolevSmooth, "g"_a, "length"_a,
             "H1 (Sobolev) smoothing of a control-net field: (I + length^2 L_ctrl)^{-1} g.");

    nb::class_<DesignSurface> design(m, "DesignSurface", shapeDesignDoc);
    // nb::new_ binds a factory rather than a constructor, which leaves room for the checks before
    // anything is built. The mesh is taken from the live simulation, not from an argument, so the
    // simulation must have its mesh first.
    withAdmitted(design)
        .def(nb::new_([](Marker const& marker, std::shared_ptr<BSplineSurface> spline,
                         std::array<double, 3> direction) {
                 auto mesh = shapeSimulationMesh("DesignSurface");
                 // The marker has to be a boundary one, because the design surface gathers its
                 // vertices from boundary parts. This runs before construction, with the class
                 // name supplied for the message.
                 Validators::requireMarkedParts(
                     {Validators::markedPart("The DesignSurface", marker, MarkerNeed{Where::Boundary})});
                 // getParMesh is known to be non-null here, as shapeSimulationMesh has already
                 // tested it. The spline's shared pointer is moved in, passing this call's share
                 // of the ownership on.
                 return std::make_shared<DesignSurface>(*mesh->getParMesh(), marker, std::move(spline), direction);
             }),
             "marker"_a, "spline"_a, "design_direction"_a = std::array<double, 3>{0.0, 0.0, 1.0})
        .def("number_of_design_vertices", &DesignSurface::numberOfDesignVertices)
        .def("number_of_design_variables", &DesignSurface::numberOfDesignVariables)
        .def("apply_control_displacements", &DesignSurface::applyControlDisplacements, "control_displacements"_a,
             "Move design vertices according to spline control-point displacements; return the per-vertex 3D "
             "displacements (length 3 * n_vertices, xyz-interleaved).")
        .def("reset_to_reference", &DesignSurface::resetToReference)
        .def("vertex_ids", &DesignSurface::vertexIds)
        .def("jacobian", &DesignSurface::jacobian,
             "Design Jacobian J: rows over design vertices, cols over control DOFs (scalar disp = J\u00b7C).")
        .def(
            "read_mesh_vertex",
            [](DesignSurface const& design, int vertex) {
                Admission(DesignSurface::Admits, "DesignSurface.read_mesh_vertex").whole("vid", vertex);
                int const n = design.getMesh().GetNV();
                // The limit is read at each call from the design's own mesh. With 100 vertices, 99
                // is accepted, while 100 and -1 raise IndexError with the range shown as 0..99.
                if (vertex < 0 || vertex >= n)
                    throw nb::index_error(
                        std::format("DesignSurface.read_mesh_vertex: vertex {} is not a vertex of the mesh (0..{})",
                                    vertex, n - 1)
                            .c_str());
                return design.readMeshVertex(vertex);
            },
            "vid"_a, "Diagnostic: read mesh-vertex (x, y, z) for the given global vertex id.");

    nb::class_<MeshMorpher> morpher(m, "MeshMorpher", shapeMorpherDoc);
    // Leaving out outer_vertex_ids passes an empty list. With the default j_min_fraction of 0.1, a
    // J_ref of 2 asks for a minimum Jacobian of 0.2. As max_feasible_scale leaves the reference
    // mesh behind, a script must call morph with the scaled displacements to obtain that shape.
    withAdmitted(morpher)
        .def(nb::new_([](std::vector<int> const& design, std::vector<int> const& outer) {
                 auto mesh = shapeSimulationMesh("MeshMorpher");
                 return std::make_shared<MeshMorpher>(*mesh, design, outer);
             }),
             "design_vertex_ids"_a, "outer_vertex_ids"_a = std::vector<int>{})
        .def("set_max_iterations", &MeshMorpher::setMaxIterations, "iter"_a)
        .def("set_tolerance", &MeshMorpher::setTolerance, "tol"_a)
        .def("morph", &MeshMorpher::morph, "design_displacements"_a)
        .def("morph_adjoint", &MeshMorpher::morphAdjoint, "w_hat"_a,
             "Transpose of the Laplacian morph: per-vertex scalar sensitivity \u2192 reaction at design vertices.")
        .def("reset", &MeshMorpher::reset)
        .def("min_jacobian", &MeshMorpher::minJacobian,
             "Minimum signed element Jacobian determinant recorded by the last morph()/reset(). > 0 \u21d2 "
             "untangled.")
        .def("max_feasible_scale", &MeshMorpher::maxFeasibleScale, "design_displacements"_a,
             "j_min_fraction"_a = 0.1, "iters"_a = 24,
             "Largest fraction s in [0,1] of the displacement that keeps the mesh valid (min Jacobian >= "
             "j_min_fraction * J_ref). Step limiter; restores the reference mesh.")
        .def("write_mesh", &MeshMorpher::writeMesh, "path"_a,
             "Diagnostic: write the current mesh (MFEM format) for inspection.");
}

void registerShapeAdjoint(nb::module_& m)
{
    // ReportTrait is not bound in this module, so its binding must have run earlier; nanobind
    // needs the base type when it binds the derived class.
    exportDerived<UniformFieldObjective, ReportTrait>(m, "UniformFieldObjective", shapeObjectiveDoc)
        .def(nb::init<std::string, Marker const&, double, std::array<double, 3>>(), "name"_a, "target_marker"_a,
             "target_value"_a, "sampling_direction"_a = std::array<double, 3>{0.0, 0.0, 1.0})
        .def(
            "evaluate", [](UniformFieldObjective const& objective) { return objective.evaluate().Scalar(); },
            "Evaluate the uniformity objective F and return it as a scalar.")
        .def("get_name", [](UniformFieldObjective const& objective) { return std::string(objective.getName()); });

    // Bound ahead of AdjointSolver, which names it as its base, and given no constructor here.
    exportView<ShapeSensitivity>(m, "ShapeSensitivity", shapeSensitivityDoc);

    // The library solver refers to its model and objective; the Python object keeps both.
    nb::class_<AdjointSolver, ShapeSensitivity> adjoint(m, "AdjointSolver", shapeAdjointDoc);
    // In the keep_alive pairs, 1 is the object being built, 2 the model and 3 the objective. If
    // the argument order changes, these numbers must change with it.
    withAdmitted(adjoint)
        .def(
            "__init__",
            [](AdjointSolver* self, std::shared_ptr<ModelTrait> const& model, UniformFieldObjective const& objective) {
                // A dynamic_cast of a null pointer gives null, so an empty model and one of
                // another type end in the same TypeError; the message then says 'None' or gives
                // the model's name.
                auto const* magnetic = dynamic_cast<TimeDomainMagneticModel const*>(model.get());
                if (magnetic == nullptr)
                    throw nb::type_error(std::format("AdjointSolver: the model must be a TimeDomainMagneticModel, "
                                                     "not '{}'.",
                                                     model ? std::string(model->getModelName()) : "None")
                                             .c_str());
                // nanobind passes `self` as raw storage, so the object is built in place. The type
                // check has to come first, so that a refusal leaves nothing half-built.
                new (self) AdjointSolver(*magnetic, objective);
            },
            "model"_a, "objective"_a, nb::keep_alive<1, 2>(), nb::keep_alive<1, 3>())
        .def("snapshot_forward_solution", &AdjointSolver::snapshotForwardSolution,
             "Capture the current converged forward A* before perturbing the mesh.")
        .def("solve", &AdjointSolver::solve, "Solve K \u03bb = \u2202F/\u2202A on the current mesh state.")
        .def(
            "assemble_shape_gradient",
            [](AdjointSolver const& adjoint) {
                // Passed empty as an output argument. The result interleaves the axes, so vertex k
                // occupies entries 3k to 3k + 2: vertex 2 is found at 6, 7 and 8.
                mfem::Vector w;
                adjoint.assembleShapeGradient(w);
                return shapeStressList(w);
            },
            "Analytic curl-curl shape gradient w = d(\u03bb^T K A*)/dx over mesh vertices (length 3*NV, "
            "interleaved x,y,z). One-pass configurational-force assembly.")
        .def("node_fd_check", &AdjointSolver::nodeFDCheck, "vertex_id"_a, "eps"_a = 1e-6,
             "Debug: {wx_a,wy_a,wz_a,wx_fd,wy_fd,wz_fd} for one vertex \u2014 analytic w vs node FD of \u03bb^T R.")
        .def("set_relative_tolerance", &AdjointSolver::setRelativeTolerance, "tol"_a)
        .def("set_absolute_tolerance", &AdjointSolver::setAbsoluteTolerance, "tol"_a)
        .def("set_max_iterations", &AdjointSolver::setMaxIterations, "n"_a)
        .def("set_verbose", &AdjointSolver::setVerbose, "verbose"_a);
}

void registerShapeDriver(nb::module_& m)
{
    using Options = ShapeOptimizationDriver::Options;
    using Result = ShapeOptimizationDriver::Result;
    nb::class_<Options> options(m, "ShapeOptimizationOptions", "Controls for the ShapeOptimizationDriver loop.");
    // Options start from their C++ defaults and are then changed field by field, since the
    // constructor takes no arguments.
    withAdmitted(options).def(nb::init<>());
    options.def_rw("displacement_bound", &Options::displacement_bound);
    // This field goes through withCheckedField; the other five are plain read-write attributes.
    withCheckedField<&Options::max_iterations>(options, "max_iterations");
    options.def_rw("sobolev_length", &Options::sobolev_length);
    options.def_rw("feasible_margin", &Options::feasible_margin);
    options.def_rw("penalty_value", &Options::penalty_value);
    options.def_rw("verbose", &Options::verbose);

    // The fields are read-only and no constructor is bound, so a script can inspect an outcome but
    // not make or edit one.
    nb::class_<Result>(m, "ShapeOptimizationResult", "Outcome of ShapeOptimizationDriver.optimize().")
        .def_ro("x", &Result::x)
        .def_ro("f", &Result::f)
        .def_ro("iterations", &Result::iterations)
        .def_ro("evaluations", &Result::evaluations)
        .def_ro("message", &Result::message);

    // The library driver holds plain references to the four objects: the Python driver keeps
    // them alive.
    nb::class_<ShapeOptimizationDriver> driver(m, "ShapeOptimizationDriver", shapeDriverDoc);
    // The keep_alive numbers 2 to 5 are the morpher, design surface, spline and adjoint. The
    // direction and options need none: the first arrives by value and the second is copied below.
    withAdmitted(driver)
        .def(
            "__init__",
            [](ShapeOptimizationDriver* self, MeshMorpher& morpher, DesignSurface& design, BSplineSurface& spline,
               AdjointSolver& adjoint, std::array<double, 3> direction, Options const& options) {
                // The driver is given this copy, so later changes to the script's options object
                // do not reach it, and the solver settings written below do not show up in the
                // script's object.
                Options settings = options;
                // The lbfgsb settings are not exposed on the options class, so they are fixed here
                // for every driver built from Python. The factr below comes to about 4.5e7, that
                // is 1e-8 / 2.2e-16.
                settings.lbfgsb.m = 10;
                // A relative decrease of 1e-8 per step, in units of the machine epsilon.
                settings.lbfgsb.factr = 1e-8 / std::numeric_limits<double>::epsilon();
                // L-BFGS-B stops once the largest component of the projected gradient falls to
                // this tolerance; a component that pushes against an active bound is projected out
                // and does not hold the run up.
                settings.lbfgsb.pgtol = 1e-7;
                new (self) ShapeOptimizationDriver(morpher, design, spline, adjoint, direction, settings);
            },
            "morpher"_a, "design_surface"_a, "spline"_a, "adjoint"_a, "design_direction"_a, "options"_a,
            nb::keep_alive<1, 2>(), nb::keep_alive<1, 3>(), nb::keep_alive<1, 4>(), nb::keep_alive<1, 5>())
        .def(
            "optimize",
            [](ShapeOptimizationDriver& driver, std::vector<double> const& x0, nb::callable forward,
               nb::callable onIterate) {
                // Moving the callable in hands its reference over without touching the count.
                // These two locals outlive the driver's run, so the functions stay alive
                // throughout.
                PythonCallback const solve(std::move(forward), "ShapeOptimizationDriver.optimize: forward_solve");
                // The argument is required and None is not callable, so a script with no interest
                // in the iterates passes a function that does nothing.
                PythonCallback const iterate(std::move(onIterate), "ShapeOptimizationDriver.optimize: on_iterate");
                // The lambdas give the driver plain C++ signatures. `x` reaches Python as a new
                // list, so a script that edits it does not disturb the optimiser's own vector.
                return driver.optimize(
                    x0, [solve] { return solve.call<double>(); },
                    [iterate](std::vector<double> const& x, double f) { iterate.call<void>(x, f); });
            },
            "x0"_a, "forward_solve"_a, "on_iterate"_a,
            "Run L-BFGS-B from x0. forward_solve() -> F on the morphed mesh; on_iterate(x, f) per accepted iterate.");

    // The steps undo the forward chain in reverse: displacements go from control points through J
    // and the morph to the mesh, and sensitivities come back through the transposes. With
    // design_dir (0, 0, 1), a vertex stress of (1, 2, 3) projects to 3.
    m.def("assemble_design_gradient", &assemble_design_gradient, "w"_a, "design_dir"_a, "morpher"_a,
          "design_surface"_a,
          "Assemble dF/dC from the per-vertex adjoint stress w (len 3*n_vertices): project onto design_dir -> morph "
          "adjoint -> -J^T react. Generic (no physics).");
}

} // namespace

// The parts share one submodule. The driver comes last because its constructor takes objects of
// classes bound by the two calls before it.
void register_Electromagnetics_Module_Optimization(nb::module_& module)
{
    auto m = defineSubmodule(module, "optimization");
    registerShapeSurfaces(m);
    registerShapeAdjoint(m);
    registerShapeDriver(m);
}

} // namespace vornel
