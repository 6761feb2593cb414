// Bindings of the solid thermal area, `vornel.thermal`: the conditions, the material with
// its property methods, the solver and the model.
#include "Core/Mesh/Marker.hpp"
#include "Base/Initialization/InitialCondition.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/SolidTemperatureSolver.hpp"
#include "Models/Thermal/conditions/ThermalConditions.hpp"
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"
#include "Python/Coercion.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/vector.h>

#include <format>
#include <memory>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel::Models::Thermal {

// Turns what a script gave for the conductivity into a method object. The template arguments set
// the choice: the trait for a value that already is a method, the constant class for a plain
// number, then one pair for each helper type with the class that wraps it. So 45.0 becomes a
// constant method and a TemperatureTable a table method, while a value of an unlisted kind is an
// error.
std::shared_ptr<ThermalConductivityMethodTrait> to_thermal_conductivity_method(nb::handle value)
{
    return to_property_method<
        ThermalConductivityMethodTrait, ThermalConductivityMethodConstant,
        PropertyMethodFrom<LinearTemperatureCoefficient, ThermalConductivityMethodLinearTemperatureCoefficient>,
        PropertyMethodFrom<TemperatureTable, ThermalConductivityMethodTemperatureTable>>(
        value, "Expected ThermalConductivityMethodTrait | TemperatureTable | LinearTemperatureCoefficient | float | int");
}

// Follows the conductivity converter with the heat capacity classes put in: 460.0 gives
// SpecificHeatCapacityPropertyMethodConstant and a TemperatureTable gives the table method. It
// stands outside the unnamed namespace, so other translation units can call it as well as the
// material factory below.
std::shared_ptr<SpecificHeatCapacityMethodTrait> to_specific_heat_capacity_method(nb::handle value)
{
    return to_property_method<
        SpecificHeatCapacityMethodTrait, SpecificHeatCapacityPropertyMethodConstant,
        PropertyMethodFrom<LinearTemperatureCoefficient, SpecificHeatCapacityMethodLinearTemperatureCoefficient>,
        PropertyMethodFrom<TemperatureTable, SpecificHeatCapacityPropertyMethodTemperatureTable>>(
        value, "Expected SpecificHeatCapacityMethodTrait | TemperatureTable | float | int");
}

// Density has no PropertyMethodFrom pair, so just a finished method or a plain number is taken:
// 7850 becomes a DensityMethodConstant, whereas a TemperatureTable is refused. Accepting one would
// need a pair in the template list and a matching word in the message.
std::shared_ptr<DensityMethodTrait> to_density_method(nb::handle value)
{
    return to_property_method<DensityMethodTrait, DensityMethodConstant>(value, "Expected DensityMethodTrait | float | int");
}

namespace {

constexpr char const* temperatureDoc = R"(Temperature condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary or volume
temperature : CffScalarVariableTrait or float
    Temperature coefficient)";

constexpr char const* adiabaticDoc = R"(Adiabatic boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary)";

constexpr char const* convectionDoc = R"(Convection boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
convection_efficiency : CffScalarVariableTrait or float
    Convection efficiency (h)
temperature_medium : CffScalarVariableTrait or float
    Temperature of contacting medium (T_amb))";

constexpr char const* heatFluxDoc = R"(Heat flux boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
normal_heat_flux : CffScalarVariableTrait or float
    Normal heat flux coefficient q_n
normal_heat_flux_linearization : CffScalarVariableTrait or float, optional
    Optional Jacobian coefficient dq_n/dT for Newton linearization)";

constexpr char const* radiationDoc = R"(Radiation boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
emissivity : CffScalarVariableTrait or float
    Emissivity
ambient_temperature : CffScalarVariableTrait or float
    Ambient temperature)";

constexpr char const* thermalSourceDoc = R"(Volumetric heat source condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the volume
heat_power_density : CffScalarVariableTrait or float
    Heat power density coefficient)";

constexpr char const* mushyDoc = R"(Mushy zone latent heat storage condition (enthalpy form).

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the volume
latent_heat : float
    Latent heat L
temperature_solidus : float
    Solidus temperature
temperature_liquidus : float
    Liquidus temperature)";

constexpr char const* thermalMatchingDoc = R"(Thermal matching interface condition.

Stitches the temperature degrees of freedom of two geometrically coincident boundaries so
that the temperature is continuous across the interface. Both markers must be boundary
markers (not interior interfaces), each a boundary of its own body, so that the two sides
carry independent degrees of freedom that can be matched.

Parameters
----------
name : str
    Name of the condition
marker0 : Marker
    Boundary marker on the first body's side of the interface
marker1 : Marker
    Boundary marker on the second body's side of the interface, geometrically coincident with marker0)";

constexpr char const* thermalConductivityConstantDoc = R"(Constant thermal conductivity method.

Parameters
----------
conductivity_value : float
    Thermal conductivity value.)";

constexpr char const* thermalConductivityLinearDoc = R"(Thermal conductivity method using a linear temperature coefficient.

Parameters
----------
linear_temperature_coefficient : LinearTemperatureCoefficient
    Linear temperature coefficient.)";

constexpr char const* thermalConductivityTableDoc = R"(Thermal conductivity method from a temperature/conductivity table.

Parameters
----------
temperature_table : TemperatureTable
    Temperature and thermal conductivity values.)";

constexpr char const* capacityConstantDoc = R"(Constant specific heat capacity method.

Parameters
----------
heat_capacity : float
    Heat capacity value.)";

constexpr char const* capacityTableDoc = R"(Specific heat capacity method from a temperature/capacity table.

Parameters
----------
temperature_table : TemperatureTable
    Temperature and heat capacity values.)";

constexpr char const* densityDoc = R"(Constant density method.

Parameters
----------
density : float
    Density value.)";

constexpr char const* thermalMaterialDoc = R"(Solid temperature material.

Parameters
----------
name : str
    Name of the material.
marker : Marker
    Marker of the volume.
thermal_conductivity : ThermalConductivityMethodTrait or float
    Thermal conductivity method or constant value.
specific_heat_capacity : SpecificHeatCapacityMethodTrait or float
    Specific heat capacity method or constant value.
density : DensityMethodTrait or float
    Density method or constant value.)";

constexpr char const* solidTemperatureModelDoc = R"(Solid temperature model.

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Order of the polynomial functions used to approximate the solution within each finite element.)";

} // namespace

// Binds a condition whose arguments after name and marker are scalar coefficients. Each element of
// the pack is one keyword argument, so the number passed fixes the number of coefficients: one for
// TemperatureCondition, two for ConvectionBoundaryCondition. Conditions with no coefficient, with
// plain doubles or with two markers do not fit this shape and call exportCondition with an
// nb::init of their own.
template <typename Condition, typename... Coefficients>
void exportCoefficientCondition(nb::module_ const& m, char const* name, char const* doc, char const* nameReturn,
                                Coefficients const&... coefficients)
{
    // The class object gets a name so that the second helper can go on adding to the same Python
    // class. The coefficients are handed on in the order in which the caller listed them.
    auto cls = exportCondition<Condition, TemperatureConditionTrait>(m, name, doc, nameReturn);
    withScalarCoefficients(cls, coefficients...);
}

void register_SolidThermal_Conditions(nb::module_ const& m)
{
    // All the conditions below name this trait as their base, so it has to exist as a Python type
    // before the first of them is bound.
    exportView<TemperatureConditionTrait>(m, "TemperatureConditionTrait");
    // With none(false), nanobind refuses None at the argument check, so the coefficient conversion
    // does not have to give it a meaning.
    exportCoefficientCondition<TemperatureCondition>(m, "TemperatureCondition", temperatureDoc,
                                                     "Name of the TemperatureCondition.", "temperature"_a.none(false));
    // Nothing is coerced here, so the C++ constructor is bound directly and nanobind checks the
    // two argument types itself.
    exportCondition<AdiabaticBoundaryCondition, TemperatureConditionTrait>(m, "AdiabaticBoundaryCondition",
                                                                           adiabaticDoc, "")
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a);
    exportCoefficientCondition<ConvectionBoundaryCondition>(m, "ConvectionBoundaryCondition", convectionDoc, "",
                                                            "convection_efficiency"_a.none(false),
                                                            "temperature_medium"_a.none(false));
    // The linearization is the one optional coefficient in this group. It defaults to None and
    // does not carry none(false), so a script may pass normal_heat_flux=500.0 alone. None is thus
    // a legal value for it, unlike for the flux beside it.
    exportCoefficientCondition<HeatFluxBoundaryCondition>(m, "HeatFluxBoundaryCondition", heatFluxDoc, "",
                                                          "normal_heat_flux"_a.none(false),
                                                          "normal_heat_flux_linearization"_a = nb::none());
    exportCoefficientCondition<RadiationBoundaryCondition>(m, "RadiationBoundaryCondition", radiationDoc, "",
                                                           "emissivity"_a.none(false),
                                                           "ambient_temperature"_a.none(false));
    exportCoefficientCondition<VolumetricHeatSourceCondition>(m, "VolumetricHeatSourceCondition", thermalSourceDoc,
                                                              "Name of the VolumetricHeatSourceCondition.",
                                                              "heat_power_density"_a.none(false));
    // The three trailing doubles share a type, so just their order ties them to their keywords. In
    // MushyZoneCondition("melt", marker, 2.7e5, 1700.0, 1750.0) the latent heat is 2.7e5, the
    // solidus 1700 and the liquidus 1750. Reordering either the keywords or the constructor
    // parameters alone would still compile and mix the values up.
    exportCondition<MushyZoneCondition, TemperatureConditionTrait>(m, "MushyZoneCondition", mushyDoc, "")
        .def(nb::init<std::string, Marker const&, double, double, double>(), "name"_a, "marker"_a, "latent_heat"_a,
             "temperature_solidus"_a, "temperature_liquidus"_a);
    // This is the one condition in the group with two markers, and the one that passes false as
    // the last argument of exportCondition. The markers reach the constructor in keyword order, so
    // marker0 stays the first body's side.
    exportCondition<MatchingInterfaceCondition, TemperatureConditionTrait>(m, "MatchingInterfaceCondition",
                                                                           thermalMatchingDoc, "", false)
        .def(nb::init<std::string, Marker const&, Marker const&>(), "name"_a, "marker0"_a, "marker1"_a);
}

void register_SolidThermal_Materials(nb::module_ const& m)
{
    // Each of the three properties follows the same pattern: the trait first, then the concrete
    // methods derived from it. The concrete methods get their constructors here, the trait gets
    // none.
    exportView<ThermalConductivityMethodTrait>(m, "ThermalConductivityMethodTrait");
    exportDerived<ThermalConductivityMethodConstant, ThermalConductivityMethodTrait>(
        m, "ThermalConductivityMethodConstant", thermalConductivityConstantDoc)
        .def(nb::init<double>(), "conductivity_value"_a);
    // The argument must already be a LinearTemperatureCoefficient, since nanobind matches it by
    // type. The looser forms are taken where a handle goes through the converters above, as in
    // SolidTemperatureMaterial.
    exportDerived<ThermalConductivityMethodLinearTemperatureCoefficient, ThermalConductivityMethodTrait>(
        m, "ThermalConductivityMethodLinearTemperatureCoefficient", thermalConductivityLinearDoc)
        .def(nb::init<LinearTemperatureCoefficient const&>(), "linear_temperature_coefficient"_a);
    exportDerived<ThermalConductivityMethodTemperatureTable, ThermalConductivityMethodTrait>(
        m, "ThermalConductivityMethodTemperatureTable", thermalConductivityTableDoc)
        .def(nb::init<TemperatureTable const&>(), "temperature_table"_a);
    exportView<SpecificHeatCapacityMethodTrait>(m, "SpecificHeatCapacityMethodTrait");
    // The quoted names are what scripts see. Renaming a C++ class leaves scripts alone, while
    // editing the string breaks the ones that use it.
    exportDerived<SpecificHeatCapacityPropertyMethodConstant, SpecificHeatCapacityMethodTrait>(
        m, "SpecificHeatCapacityPropertyMethodConstant", capacityConstantDoc)
        .def(nb::init<double>(), "heat_capacity"_a);
    exportDerived<SpecificHeatCapacityPropertyMethodTemperatureTable, SpecificHeatCapacityMethodTrait>(
        m, "SpecificHeatCapacityPropertyMethodTemperatureTable", capacityTableDoc)
        .def(nb::init<TemperatureTable const&>(), "temperature_table"_a);
    exportView<DensityMethodTrait>(m, "DensityMethodTrait");
    exportDerived<DensityMethodConstant, DensityMethodTrait>(m, "DensityMethodConstant", densityDoc)
        .def(nb::init<double>(), "density"_a);
    exportView<TemperatureMaterialTrait>(m, "TemperatureMaterialTrait");
    using H = nb::handle;
    // The three properties arrive as handles so that a number, a helper object or a finished
    // method can be passed. A parameter typed as a shared_ptr to the trait would make nanobind
    // reject 45.0 before the factory ran. Name and marker stay typed, as they allow no such
    // choice. The get_name lambda wraps the name in a std::string, so Python receives its own copy
    // of the text.
    exportShared<SolidTemperatureMaterial, TemperatureMaterialTrait>(
        m, "SolidTemperatureMaterial", thermalMaterialDoc,
        [](std::string const& name, Marker const& marker, H kappa, H capacity, H density) {
            // Built once and used by the three conversions: for a material named "steel" it reads
            // "SolidTemperatureMaterial 'steel'", whichever argument is being converted.
            auto const owner = std::format("SolidTemperatureMaterial '{}'", name);
            // The conversions run one after the other, and the first to throw ends the call. With
            // both conductivity and density unusable, a script therefore hears about the
            // conductivity first. The quoted argument name repeats the keyword given further down
            // and has to change with it.
            auto conductivity = givenAs(owner, "thermal_conductivity", [&] { return to_thermal_conductivity_method(kappa); });
            auto heatCapacity =
                givenAs(owner, "specific_heat_capacity", [&] { return to_specific_heat_capacity_method(capacity); });
            auto rho = givenAs(owner, "density", [&] { return to_density_method(density); });
            // Reached just when the three conversions have succeeded, so an error in one of them
            // leaves no half-made material behind.
            return std::make_shared<SolidTemperatureMaterial>(name, marker, conductivity, heatCapacity, rho);
        },
        "name"_a, "marker"_a, "thermal_conductivity"_a.none(false), "specific_heat_capacity"_a.none(false),
        "density"_a.none(false))
        .def(
            "get_name", [](SolidTemperatureMaterial const& material) { return std::string(material.getName()); },
            "Return the name of the SolidTemperatureMaterial.")
        .def(
            "get_marker", [](SolidTemperatureMaterial const& material) { return material.getMarker(); },
            "Return the marker of the SolidTemperatureMaterial.");
}

void register_SolidThermal_Solver(nb::module_ const& m)
{
    // nanobind cannot convert an enum it has not been told of, so both enums must be bound before
    // a script uses the solver's setters and getters for them. Each row pairs the Python spelling
    // with a C++ value, and an enumerator added in C++ stays out of Python until it gets a row.
    exportEnum<LinearizationType>(m, "LinearizationType",
                                  {{"Symmetric", LinearizationType::Symmetric},
                                   {"Unsymmetric", LinearizationType::Unsymmetric}},
                                  true);
    exportEnum<RelaxationType>(m, "RelaxationType",
                               {{"Constant", RelaxationType::Constant}, {"Aitken", RelaxationType::Aitken}}, true);
    // The class has no Python base and gets an empty constructor, so a script can create a solver
    // itself. The settings are bound as member pointers: a value goes to the C++ setter after
    // nanobind's type check, with no coercion by this code. The defaults quoted in the docstrings
    // are plain text and are not read from the solver, so changing the default of 500 iterations
    // in C++ means editing the sentence here as well.
    nb::class_<SolidTemperatureSolver> solver(m, "SolidTemperatureSolver");
    withAdmitted(solver)
        .def(nb::init<>())
        .def("set_iteration_number", &SolidTemperatureSolver::setIterationNumber, "iteration_number"_a,
             "Set the maximum number of iterations of the linear solver. Default 500.")
        .def("set_relative_tolerance", &SolidTemperatureSolver::setRelativeTolerance, "relative_tolerance"_a,
             "Set the relative tolerance of the linear solver. Default 1e-10.")
        .def("set_absolute_tolerance", &SolidTemperatureSolver::setAbsoluteTolerance, "absolute_tolerance"_a,
             "Set the absolute tolerance of the linear solver. Default 1e-12.")
        .def("set_verbose", &SolidTemperatureSolver::setVerbose, "verbose"_a, "Set the verbosity level")
        .def("set_under_relaxation_factor", &SolidTemperatureSolver::setUnderrelaxationFactor,
             "under_relaxation_factor"_a, "Set the under relaxation factor. Default 1.0 (no under-relaxation).")
        .def("set_frozen", &SolidTemperatureSolver::setFrozen, "is_frozen"_a, "Set the solver to frozen state")
        .def("set_linearization_type", &SolidTemperatureSolver::setLinearizationType, "linearization_type"_a,
             "Set the conductivity linearization: Symmetric (default, SPD/PCG) or Unsymmetric (consistent tangent).")
        .def("get_linearization_type", &SolidTemperatureSolver::getLinearizationType)
        .def("set_relaxation_type", &SolidTemperatureSolver::setRelaxationType, "relaxation_type"_a,
             "Set the coupling under-relaxation: Constant (default, fixed factor) or Aitken (adaptive).")
        .def("get_relaxation_type", &SolidTemperatureSolver::getRelaxationType);
}

void register_SolidThermal_Model(nb::module_ const& m)
{
    // The material and condition traits are template arguments, which is why this step runs after
    // both have been registered. The constructor's default marker is turned into a Python object
    // during registration, so Marker must be bound by then. A call without arguments gives a model
    // of order 1 on Marker(Where::Volume, true).
    exportModel<SolidTemperatureModel, TemperatureMaterialTrait, TemperatureConditionTrait>(
        m, "SolidTemperatureModel", solidTemperatureModelDoc, "temperature", false)
        .def(nb::init<Marker const&, int>(), "marker"_a = Marker(Where::Volume, true), "order"_a = 1)
        .def(
            "get_initial_condition",
            [](SolidTemperatureModel& model) -> Base::Initialization::InitialCondition& {
                // The lambda spells out a reference as its return type; plain deduction would
                // return a copy, and changes made from Python would not reach the model. The
                // reference_internal policy wraps the model's own object and keeps the model alive
                // as long as a script holds the initial condition.
                return model.getInitialCondition();
            },
            nb::rv_policy::reference_internal, "Return the initial condition of the temperature model");
}

} // namespace vornel::Models::Thermal

namespace vornel {

// Entry point for the area. It stands in the outer namespace and reaches the four steps through
// the using directive, passing each the submodule so that no class lands in the top module.
void register_SolidThermal(nb::module_& top)
{
    using namespace Models::Thermal;
    auto m = defineSubmodule(top, "thermal");
    // Within each step a base is bound before its derived classes. Across the steps the model
    // comes last, as it refers to the condition and material traits.
    register_SolidThermal_Conditions(m);
    register_SolidThermal_Materials(m);
    register_SolidThermal_Solver(m);
    register_SolidThermal_Model(m);
}

} // namespace vornel
