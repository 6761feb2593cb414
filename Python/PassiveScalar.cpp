// The passive-scalar model, its conditions, diffusivity method and material (submodule
// "models.passive_scalar").
#include "Models/PassiveScalar/PassiveScalarMaterial.hpp"
#include "Models/PassiveScalar/PassiveScalarModel.hpp"
#include "Models/PassiveScalar/conditions/PassiveScalarConditions.hpp"
#include "Python/Bindings.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/vector.h>

#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel {

namespace {

using Models::PassiveScalar::DiffusivityPropertyMethodConstant;
using Models::PassiveScalar::DiffusivityPropertyMethodTrait;
using Models::PassiveScalar::PassiveScalarAdvectionCondition;
using Models::PassiveScalar::PassiveScalarConditionTrait;
using Models::PassiveScalar::PassiveScalarMaterial;
using Models::PassiveScalar::PassiveScalarMaterialTrait;
using Models::PassiveScalar::PassiveScalarModel;
using Models::PassiveScalar::PassiveScalarSourceCondition;
using Models::PassiveScalar::PassiveScalarValueCondition;
using Models::PassiveScalar::TimeIntegrationType;

// The parameter names in this text are the keywords Python callers use, so they must match the
// "_a" names given to nb::init in register_PassiveScalar_Conditions. The constructor has no
// docstring of its own there, which leaves this class text to describe its arguments.
constexpr char const* valueConditionDoc = R"(Passive scalar value condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
boundary_value : CffScalarVariableTrait
    Boundary value coefficient)";

constexpr char const* sourceConditionDoc = R"(Passive scalar source condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the volume
source_value : CffScalarVariableTrait
    Source value coefficient)";

// Unlike the value and source conditions, this one takes a vector coefficient, so its Constant
// factory needs three floats where theirs need one.
constexpr char const* advectionConditionDoc = R"(Passive scalar advection condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the volume
advection_vector : CffVectorVariableTrait
    Advection vector coefficient)";

constexpr char const* valueConstantDoc = R"(Create a passive scalar value condition with constant parameters

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
boundary_value : float
    Boundary value

Returns
-------
PassiveScalarValueCondition
    The constructed condition.)";

constexpr char const* sourceConstantDoc = R"(Create a passive scalar source condition with constant parameters

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the volume
source_value : float
    Source value

Returns
-------
PassiveScalarSourceCondition
    The constructed condition.)";

constexpr char const* advectionConstantDoc = R"(Create a passive scalar advection condition with constant parameters

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the volume
advection_vector_x : float
    X-component of the advection vector
advection_vector_y : float
    Y-component of the advection vector
advection_vector_z : float
    Z-component of the advection vector

Returns
-------
PassiveScalarAdvectionCondition
    The constructed condition.)";

constexpr char const* diffusivityConstantDoc = R"(Constant diffusivity property method.

Parameters
----------
diffusivity : float
    Diffusivity value.)";

constexpr char const* scalarMaterialDoc = R"(Passive scalar material.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
diffusivity : DiffusivityPropertyMethodTrait
    Diffusivity method)";

constexpr char const* scalarMaterialConstantDoc = R"(Create a passive scalar material with constant properties

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
diffusivity : float
    Diffusivity

Returns
-------
PassiveScalarMaterial
    The constructed material.)";

constexpr char const* scalarModelDoc = R"(Passive scalar model.

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Order of the polynomial functions used to approximate the solution within each finite element.
time_integration_type : TimeIntegrationType, optional
    Time integration type.)";

// Has to run before register_PassiveScalar_Model, whose constructor uses
// TimeIntegrationType::Implicit as a default. nanobind converts a default into a Python object
// while the binding is being defined, so an unregistered enum would make the import fail.
void register_PassiveScalar_TimeIntegrationType(nb::module_ const& m)
{
    // is_arithmetic lets the members take part in integer arithmetic and comparisons with plain
    // ints.
    nb::enum_<TimeIntegrationType> type(m, "TimeIntegrationType", nb::is_arithmetic());
    type.value("Explicit", TimeIntegrationType::Explicit).value("Implicit", TimeIntegrationType::Implicit);
    // Copies the members into the submodule as well, so passive_scalar.Implicit and
    // passive_scalar.TimeIntegrationType.Implicit name the same member. It follows the value calls
    // because it can only copy entries that already exist.
    type.export_values();
    set_enum_repr(type);
}

// The trait goes first because nanobind can only attach a derived class to a base it already
// knows. Each condition then gets two ways in: a constructor taking a coefficient object and a
// static Constant taking plain numbers.
void register_PassiveScalar_Conditions(nb::module_ const& m)
{
    exportView<PassiveScalarConditionTrait>(m, "PassiveScalarConditionTrait");
    // none(false) refuses None for the coefficient while the arguments are being converted. The
    // call ends in a TypeError, and the constructor never gets an empty shared_ptr from Python.
    // The source and advection conditions below follow the same rule.
    exportCondition<PassiveScalarValueCondition, PassiveScalarConditionTrait>(
        m, "PassiveScalarValueCondition", valueConditionDoc, "Name of the PassiveScalarValueCondition.")
        .def(nb::init<std::string, Marker const&, std::shared_ptr<CffScalarVariableTrait>>(), "name"_a, "marker"_a,
             "boundary_value"_a.none(false))
        .def_static("Constant", &PassiveScalarValueCondition::Constant, "name"_a, "marker"_a, "boundary_value"_a,
                    valueConstantDoc);
    exportCondition<PassiveScalarSourceCondition, PassiveScalarConditionTrait>(
        m, "PassiveScalarSourceCondition", sourceConditionDoc, "Name of the PassiveScalarSourceCondition.")
        .def(nb::init<std::string, Marker const&, std::shared_ptr<CffScalarVariableTrait>>(), "name"_a, "marker"_a,
             "source_value"_a.none(false))
        .def_static("Constant", &PassiveScalarSourceCondition::Constant, "name"_a, "marker"_a, "source_value"_a,
                    sourceConstantDoc);
    // Constant gets five names, as the vector arrives in three separate arguments. nanobind checks
    // at compile time that the number of names equals the number of parameters, but not their
    // order: swapping the x and y names would turn (1, 0, 0) into (0, 1, 0) for keyword callers.
    exportCondition<PassiveScalarAdvectionCondition, PassiveScalarConditionTrait>(
        m, "PassiveScalarAdvectionCondition", advectionConditionDoc, "Name of the condition.")
        .def(nb::init<std::string, Marker const&, std::shared_ptr<CffVectorVariableTrait>>(), "name"_a, "marker"_a,
             "advection_vector"_a.none(false))
        .def_static("Constant", &PassiveScalarAdvectionCondition::Constant, "name"_a, "marker"_a,
                    "advection_vector_x"_a, "advection_vector_y"_a, "advection_vector_z"_a, advectionConstantDoc);
}

// Registers the method trait and its constant form ahead of the material, whose constructor takes
// the method by the trait's type and so accepts other registered classes derived from it.
void register_PassiveScalar_Materials(nb::module_ const& m)
{
    exportView<DiffusivityPropertyMethodTrait>(m, "DiffusivityPropertyMethodTrait");
    exportDerived<DiffusivityPropertyMethodConstant, DiffusivityPropertyMethodTrait>(
        m, "DiffusivityPropertyMethodConstant", diffusivityConstantDoc)
        .def(nb::init<double>(), "diffusivity"_a);
    exportView<PassiveScalarMaterialTrait>(m, "PassiveScalarMaterialTrait");
    auto materialClass =
        exportDerived<PassiveScalarMaterial, PassiveScalarMaterialTrait>(m, "PassiveScalarMaterial", scalarMaterialDoc);
    // The keyword diffusivity means a method object in the constructor but a bare number in
    // Constant: PassiveScalarMaterial(name, marker, DiffusivityPropertyMethodConstant(0.5))
    // against PassiveScalarMaterial.Constant(name, marker, 0.5).
    withNameAndMarker(materialClass)
        .def(nb::init<std::string const&, Marker const&, std::shared_ptr<DiffusivityPropertyMethodTrait>>(), "name"_a,
             "marker"_a, "diffusivity"_a.none(false))
        .def_static("Constant", &PassiveScalarMaterial::Constant, "name"_a, "marker"_a, "diffusivity"_a,
                    scalarMaterialConstantDoc);
}

void register_PassiveScalar_Model(nb::module_ const& m)
{
    auto modelClass = exportDerived<PassiveScalarModel, ModelTrait>(m, "PassiveScalarModel", scalarModelDoc);
    auto& lists = withConditionList<PassiveScalarConditionTrait>(modelClass, "passive scalar");
    // Every constructor argument has a default, so PassiveScalarModel() gives an implicit model of
    // order 1 on the whole volume. The default Marker becomes a Python object here, during import,
    // which requires the Marker class to be bound by then.
    withMarkerOf(withMaterialList<PassiveScalarMaterialTrait>(lists, "passive scalar"))
        .def(nb::init<Marker const&, int, TimeIntegrationType>(), "marker"_a = Marker(Where::Volume, true),
             "order"_a = 1, "time_integration_type"_a = TimeIntegrationType::Implicit)
        .def(
            "get_initial_condition",
            [](PassiveScalarModel& model) -> Base::Initialization::InitialCondition& {
                // The lambda spells out a reference return type; a deduced one would return a
                // copy, and changes made in Python would miss the model. reference_internal makes
                // the result point into the model and keeps the model alive while Python holds it.
                return model.getInitialCondition();
            },
            nb::rv_policy::reference_internal, "Return the initial condition of the passive scalar model");
}

} // namespace

// The enum must precede the model, which uses it as a default. Conditions and materials could
// trade places, since neither uses the other's types.
void register_PassiveScalar(nb::module_& models)
{
    auto m = defineSubmodule(models, "passive_scalar");
    register_PassiveScalar_TimeIntegrationType(m);
    register_PassiveScalar_Conditions(m);
    register_PassiveScalar_Materials(m);
    register_PassiveScalar_Model(m);
}

} // namespace vornel
