// Bindings of the model interface and its manager, and of what the electromagnetic areas
// share: the formulation choice and the far-field grid.
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Models/Electromagnetics/Common/Formulation.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel {

namespace {

constexpr char const* modelTraitDoc = R"(A base class representing a generic simulation model.

Models represent physical or algorithmic components of a simulation. They typically solve
an equation, register coefficient functions and take part in time stepping. The class is
abstract and is subclassed for specific models.)";

} // namespace

void register_Core_Models(nb::module_& m)
{
    exportView<ModelTrait>(m, "ModelTrait", modelTraitDoc)
        .def(
            "get_name", [](ModelTrait const& model) { return std::string(model.getName()); },
            "Get the internal name of the model.")
        .def(
            "get_model_name", [](ModelTrait const& model) { return std::string(model.getModelName()); },
            "Get the user-facing name of the model.\n\nReturns\n-------\nstr\n    The model name used in the "
            "UI/log.")
        .def("is_initialized", &ModelTrait::isInitialized, "Check whether the model is initialized.");

    exportView<ModelManager>(m, "ModelManager",
                             "ModelManager\n\nManages all models used in the simulation lifecycle, including "
                             "initialization,\niteration, finalization, and residual tracking.")
        .def("add_model", &ModelManager::addModel, "model"_a,
             "Add a model to the ModelManager.\n\nParameters\n----------\nmodel : ModelTrait\n    The model to add.")
        .def("get_model_residuals", &ModelManager::getModelResiduals, "model_name"_a,
             "Get the residuals associated with a model.\n\nParameters\n----------\nmodel_name : str\n    Name of "
             "the model.\n\nReturns\n-------\nlist of float or None\n    The residuals of the model, if available.")
        .def(
            "get_residuals",
            [](ModelManager const& manager) {
                nb::dict residuals;
                for (auto const& [name, values] : manager.getResiduals()) residuals[name.c_str()] = nb::cast(values);
                return residuals;
            },
            "Get the residuals associated with all simulation models.\n\nReturns\n-------\ndict\n    The residual "
            "lists by model name.")
        .def("list_models", &ModelManager::listModels,
             "List all registered model names.\n\nReturns\n-------\nlist of str\n    The names, in the manager's "
             "order.")
        .def("get_model", &ModelManager::getModel, "model_name"_a,
             "Get a model by name.\n\nParameters\n----------\nmodel_name : str\n    Name of the model.\n\nReturns\n"
             "-------\nModelTrait\n    The model instance (actual derived type is preserved).");
}

void register_Partition(nb::module_&) {}
void register_Refinement(nb::module_&) {}

namespace Electromagnetics::Common {

void register_Formulation(nb::module_& em)
{
    exportEnum<Formulation>(em, "Formulation", {{"A", Formulation::A}, {"TOmega", Formulation::TOmega}}, false,
                            "Which primary unknown a magnetic model solves for. A = magnetic vector potential A on "
                            "H(curl); TOmega = T-Ω method (H = T_s + T - grad Omega).");
}

void register_AngularGrid(nb::module_& em)
{
    nb::class_<PyAngularGrid>(em, "AngularGrid",
                              "A far-field pattern over a polar and an azimuthal sweep.\n\nThe values are a numpy "
                              "array: complex128 of shape (polar, azimuthal, 3) for the electric field, float64 of "
                              "shape (polar, azimuthal) for a scalar pattern such as a magnitude or an intensity. "
                              "numpy.asarray(grid) gives the same array.")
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
