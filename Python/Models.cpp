// Bindings of the model interface and its manager, and of what the electromagnetic areas
// share: the formulation choice and the far-field grid.
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Models/Electromagnetics/Common/MagneticFormulation.hpp"
#include "Models/Partition/PartitionModel.hpp"
#include "Models/Refinement/RefinementModel.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel {

namespace {

// Publishes the model classes, the formulation enum and the far-field grid to Python through a set
// of register functions, each of which fills the module it is given. The doc constants hold the
// text that Python's help shows, and the functions pass them on beside the bound members. Model
// calls go straight to the C++ member functions, while small lambdas step in where a result must
// first be turned into a string, a dict or a plain attribute. The base class has to be registered
// before the models derived from it.
constexpr char const* modelTraitDoc = R"(A base class representing a generic simulation model.

Models represent physical or algorithmic components of a simulation. They typically solve
an equation, register coefficient functions and take part in time stepping. The class is
abstract and is subclassed for specific models.)";

constexpr char const* modelManagerDoc = R"(ModelManager

Manages all models used in the simulation lifecycle, including initialization,
iteration, finalization, and residual tracking.)";

constexpr char const* partitionModelDoc = R"(PartitionModel()

Model responsible for domain partitioning and rebalancing in parallel simulations.

It redistributes the mesh among the MPI processes to improve load balance and registers the partition index
as a coefficient function for visualisation and diagnostics. It applies only in parallel runs and is
useful after refinement or large mesh changes.)";

constexpr char const* refinementModelDoc = R"(RefinementModel()

Refinement model that handles mesh refinement within the simulation.

It registers mesh coefficient functions such as the refinement level and the cell volume, and coordinates
refinement by querying the models that implement the refinement interface. Use refine_mesh() for
model-based refinement and uniform_refinement() for global refinement.)";

// The compiler joins the two literals with nothing between them, so the space that ends the first
// one keeps "vector" and "potential" apart. The text holds a non-ASCII Ω, so the file must stay
// encoded as UTF-8 for Python to decode it.
constexpr char const* magneticFormulationDoc = "Which primary unknown a magnetic model solves for. A = magnetic vector "
                                               "potential A on H(curl); TOmega = T-Ω method (H = T_s + T - grad Omega).";

} // namespace

// From here on the doc constants stand outside the unnamed namespace, next to the functions that
// use them. A constexpr variable at namespace scope has internal linkage anyway, so these names
// cannot clash with those of another source file.
constexpr char const* modelTraitGetModelNameDoc = R"(Get the user-facing name of the model.

Returns
-------
str
    The model name used in the UI/log.)";

constexpr char const* modelManagerAddModelDoc = R"(Add a model to the ModelManager.

Parameters
----------
model : ModelTrait
    The model to add.)";

constexpr char const* modelManagerGetModelResidualsDoc = R"(Get the residuals associated with a model.

Parameters
----------
model_name : str
    Name of the model.

Returns
-------
list of float or None
    The residuals of the model, if available.)";

constexpr char const* modelManagerGetResidualsDoc = R"(Get the residuals associated with all simulation models.

Returns
-------
dict
    The residual lists by model name.)";

constexpr char const* modelManagerListModelsDoc = R"(List all registered model names.

Returns
-------
list of str
    The names, in the manager's order.)";

constexpr char const* modelManagerGetModelDoc = R"(Get a model by name.

Parameters
----------
model_name : str
    Name of the model.

Returns
-------
ModelTrait
    The model instance (actual derived type is preserved).)";

// Called from register_Core, which execModule runs before register_Models. That order matters:
// PartitionModel and RefinementModel name ModelTrait as their base, and nanobind needs a base type
// to be known when a derived one is bound.
void register_Core_Models(nb::module_& m)
{
    // Both name getters build a std::string of their own, so the Python str does not depend on how
    // long the model keeps its text. No constructor is bound in this chain; the concrete models
    // add theirs with nb::init.
    exportView<ModelTrait>(m, "ModelTrait", modelTraitDoc)
        .def(
            "get_name", [](ModelTrait const& model) { return std::string(model.getName()); },
            "Get the internal name of the model.")
        .def(
            "get_model_name", [](ModelTrait const& model) { return std::string(model.getModelName()); },
            modelTraitGetModelNameDoc)
        .def("is_initialized", &ModelTrait::isInitialized, "Check whether the model is initialized.");

    // The names given with _a are the keywords scripts may use, as in get_model(model_name="x"),
    // so renaming one breaks such scripts even though the C++ side still compiles.
    exportView<ModelManager>(m, "ModelManager", modelManagerDoc)
        .def("add_model", &ModelManager::addModel, "model"_a, modelManagerAddModelDoc)
        .def("get_model_residuals", &ModelManager::getModelResiduals, "model_name"_a, modelManagerGetModelResidualsDoc)
        .def(
            "get_residuals",
            [](ModelManager const& manager) {
                // A new dict is built on each call, so adding or removing keys in a script does
                // not reach the manager. With no entries the result is an empty dict, not None. A
                // call from the script thread runs under the object lock taken in guardedCall,
                // which keeps the control server's handlers from changing objects during the loop.
                nb::dict residuals;
                // The key is made from a C string, so it would end at the first null character in
                // a name. The dict keeps the order in which the manager's entries are visited.
                for (auto const& [name, values] : manager.getResiduals()) residuals[name.c_str()] = nb::cast(values);
                return residuals;
            }, modelManagerGetResidualsDoc)
        .def("list_models", &ModelManager::listModels, modelManagerListModelsDoc)
        .def("get_model", &ModelManager::getModel, "model_name"_a, modelManagerGetModelDoc);
}

constexpr char const* partitionModelRebalanceDoc = R"(Rebalance the mesh across processors to improve parallel performance.

The mesh is redistributed to even out the workload after refinement or non-uniform operations.)";

void register_Partition(nb::module_& m)
{
    using Models::Partition::PartitionModel;
    // The default constructor is bound here, so a script can create the model itself and then hand
    // it to ModelManager.add_model as a ModelTrait.
    exportDerived<PartitionModel, ModelTrait>(m, "PartitionModel", partitionModelDoc)
        .def(nb::init<>())
        .def("rebalance", &PartitionModel::rebalance, partitionModelRebalanceDoc);
}

constexpr char const* refinementModelUniformRefinementDoc = R"(Perform uniform refinement of the mesh.

Every cell is subdivided without consulting refinement criteria, mainly for mesh initialisation or testing.)";

constexpr char const* refinementModelRefineMeshDoc = R"(Perform refinement based on model-specific criteria.

All models that implement the refinement interface mark cells and only the marked cells are refined.

Parameters
----------
max_relative_increase : float, optional
    Cap on the number of cells marked, as a fraction of the current cell count per rank (0.5 marks at
    most half of them); None, the default, is unlimited. The marks are ordered best-first, so the cap
    retains the cells of highest priority (the time-harmonic magnetic criterion orders by material-contrast
    ratio). Because the conforming closure on tetrahedral meshes subdivides neighbours, the increase
    realised exceeds the fraction, and it is logged.)";

constexpr char const* refinementModelRefineOrderDoc = R"(Perform p-refinement based on model-specific criteria.

The polynomial order is raised only on the cells that the models mark.)";

constexpr char const* refinementModelRefineAlongInterfaceDoc = R"(Refine the mesh along an interface defined by a level set function.

Parameters
----------
phi : CffScalarVariableTrait
    Level set function defining the interface.
sample_ir_order : int, optional
    Integration rule order used to sample phi inside each element for cut and band detection.
max_refinement_contrast : int, optional
    Maximum allowed difference in refinement levels between neighboring cells.)";

constexpr char const* refinementModelEquilibrateRefinementDoc = R"(Equilibrate the refinement levels of neighboring cells.

Keeps the difference of refinement levels between neighbouring cells within the given contrast.

Parameters
----------
max_refinement_contrast : int, optional
    Maximum allowed difference in refinement levels between neighboring cells.)";

void register_Refinement(nb::module_& m)
{
    using Models::Refinement::RefinementModel;
    // A pointer to a member function carries no C++ default arguments, so the defaults a script
    // gets are the ones written here. For example, refine_along_interface(phi) calls
    // refineAlongInterface(phi, 2, 1), and equilibrate_refinement() passes 1. The _a names are
    // matched to the parameters by position, so they must follow the order of the C++ signature.
    // The docstrings do not state the values 2 and 1.
    exportDerived<RefinementModel, ModelTrait>(m, "RefinementModel", refinementModelDoc)
        .def(nb::init<>())
        .def("uniform_refinement", &RefinementModel::uniformRefinement, refinementModelUniformRefinementDoc)
        .def("refine_mesh", &RefinementModel::refineMesh, "max_relative_increase"_a = nb::none(),
             refinementModelRefineMeshDoc)
        .def("refine_order", &RefinementModel::refineOrder, refinementModelRefineOrderDoc)
        .def("refine_along_interface", &RefinementModel::refineAlongInterface, "phi"_a, "sample_ir_order"_a = 2,
             "max_refinement_contrast"_a = 1, refinementModelRefineAlongInterfaceDoc)
        .def("equilibrate_refinement", &RefinementModel::equilibrateRefinement, "max_refinement_contrast"_a = 1,
             refinementModelEquilibrateRefinementDoc);
}

namespace Electromagnetics::Common {

void register_Formulation(nb::module_& em)
{
    // The strings are the names scripts see and are independent of the C++ enumerators: a new
    // formulation needs its own pair here and a mention in magneticFormulationDoc.
    exportEnum<Formulation>(em, "Formulation", {{"A", Formulation::A}, {"TOmega", Formulation::TOmega}}, false,
                            magneticFormulationDoc);
}

constexpr char const* angularGridDoc = R"(A far-field pattern over a polar and an azimuthal sweep.

The values are a numpy array: complex128 of shape (polar, azimuthal, 3) for the electric field, float64 of shape (polar, azimuthal) for a scalar pattern such as a magnitude or an intensity. numpy.asarray(grid) gives the same array.)";

void register_AngularGrid(nb::module_& em)
{
    // The angle getters return copies, whereas values is already a Python object, so get_values
    // hands out another reference to the same array and a write to it shows in the grid. The
    // nb::args and nb::kwargs of __array__ let it accept the optional arguments NumPy may pass,
    // such as a dtype, which would otherwise raise a TypeError. The length is that of the first
    // axis: 19 polar and 36 azimuthal angles give 19, not 684. Python also takes truth from
    // __len__, so a grid without polar angles counts as false.
    nb::class_<PyAngularGrid>(em, "AngularGrid", angularGridDoc)
        .def("get_polar_angles", [](PyAngularGrid const& grid) { return grid.polar; }, "The polar sweep [rad].")
        .def(
            "get_azimuthal_angles", [](PyAngularGrid const& grid) { return grid.azimuthal; },
            "The azimuthal sweep [rad].")
        .def(
            "get_values", [](PyAngularGrid const& grid) { return grid.values; },
            "The values as a numpy array, indexed [polar][azimuthal](, [component] for the field).")
        .def_prop_ro(
            "dtype", [](PyAngularGrid const& grid) { return grid.values.attr("dtype"); },
            "The numpy dtype of the values.")
        .def(
            "__array__", [](PyAngularGrid const& grid, nb::args, nb::kwargs) { return grid.values; },
            "The values, so numpy.array(grid) / numpy.asarray(grid) returns the pattern.")
        .def("__len__", [](PyAngularGrid const& grid) { return grid.polar.size(); });
}

} // namespace Electromagnetics::Common

} // namespace vornel
