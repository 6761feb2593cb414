// Bindings of time-harmonic Maxwell: the model, its conditions, its general material with the
// coercion of constant properties, the far-field sensor and the S-parameter report, in
// `vornel.electromagnetics.timeharmonicmaxwell`.
#include "Core/Mesh/Marker.hpp"
#include "Core/Simulation/ReportTrait.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/WaveguidePortConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellMaterials.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/reports/FarFieldRadiationSensor.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/reports/SParametersReport.hpp"
#include "Python/Coercion.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/complex.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <format>
#include <memory>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel::Electromagnetics::Common {
// Declared directly so that the sensor getters below can call it. The parameter type must match
// the definition exactly, otherwise the link fails. This overload serves the complex electric
// field, whose array has a third axis of length 3 for the vector components.
PyAngularGrid to_array(AngularGrid<ComplexFixedVector> const& grid);
// Overload for real-valued grids, chosen by the element type. The radiation pattern and the
// radiation intensity go through it and give two-dimensional arrays.
PyAngularGrid to_array(AngularGrid<double> const& grid);
} // namespace vornel::Electromagnetics::Common

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

namespace {

// In H/m. It turns relative permeabilities into absolute ones. Together with the permittivity
// below it fixes the vacuum wave speed, 1/sqrt(mu0*eps0), about 2.998e8 m/s, so the two values
// belong together and should not be changed separately.
constexpr double vacuumPermeability = 1.25663706212e-6;
// In F/m. Used to turn relative permittivities into absolute ones.
constexpr double vacuumPermittivity = 8.8541878128e-12;

// A number or a bound FixedMatrix, nothing else: complex values and nested lists are
// refused with `expected`.
template <typename Isotropic, typename Tensor, typename Trait, typename Scale>
std::shared_ptr<Trait> to_constant_method(nb::handle value, char const* expected, Scale&& scale)
{
    // The scale callable is applied to a double here and to a FixedMatrix on the next line, so it
    // must compile for both. That is why the callers pass generic lambdas.
    if (is_python_number(value)) return std::make_shared<Isotropic>(scale(number_as_double(value)));
    // The matrix is cast to a value, so the scaling works on a copy and the script's own matrix
    // keeps its relative entries.
    if (nb::isinstance<FixedMatrix>(value)) return std::make_shared<Tensor>(scale(nb::cast<FixedMatrix>(value)));
    // None ends up here as well, along with any other type that is neither a number nor a
    // FixedMatrix. The caller supplies the text, since only it knows which quantity was asked for.
    throw make_type_error(expected);
}

// A number or a tensor as a script gives it, before it is turned into absolute values: the
// tensor's entries finite and its diagonal in the argument's range.
void admitConstantValue(Admission& admission, char const* argument, nb::handle value)
{
    // A plain number needs a single check. The same is_python_number test decides the branch in
    // to_constant_method, so both functions agree on what counts as a scalar.
    if (is_python_number(value))
    {
        admission.number(argument, nb::cast<double>(value));
        return;
    }
    // Other types are passed over without a message on purpose of order: the conversion that
    // follows in Constant meets the same value and raises the type error. This check therefore
    // never replaces the conversion.
    if (!nb::isinstance<FixedMatrix>(value)) return;
    auto const matrix = nb::cast<FixedMatrix>(value);
    // Collects the nine entries row by row, because the finiteness check covers the whole tensor.
    std::vector<double> held;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) held.push_back(matrix(i, j));
    // The diagonal is passed separately because only it is held to the argument's range. For a
    // diagonal tensor with 2, 2 and 5 the first list is 2,0,0,0,2,0,0,0,5 and the second is 2,2,5,
    // so the zeros off the diagonal are not measured against that range.
    admission.constant(argument, held, std::array{matrix(0, 0), matrix(1, 1), matrix(2, 2)});
}

} // namespace

// Converts a relative permeability into the constant method object. Despite the function's name,
// the stored number is the reluctivity, the inverse of the absolute permeability. A relative value
// of 1000 is stored as 1/(1000 * 1.25663706212e-6), about 795.77, and 1.0 as about 795774.7.
std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> to_permeability_method(nb::handle value)
{
    // The argument is taken by value and its type picks the branch at compile time. An ordinary if
    // would not do, because both branches would then have to compile for double and for
    // FixedMatrix. The value must be nonzero, and a tensor invertible, for the inverse to exist.
    auto reluctivity = [](auto relative) {
        if constexpr (std::is_same_v<decltype(relative), double>)
            return 1.0 / (relative * vacuumPermeability);
        else
        {
            FixedMatrix m(relative);
            // Scaling comes before the inversion, so the result is the inverse of the absolute
            // tensor. Swapping the two steps would leave the vacuum factor on the wrong side and
            // require a division instead.
            m *= vacuumPermeability;
            // Works in place on the local matrix. A diagonal tensor of 1, 1 and 2 becomes about
            // 795774.7, 795774.7 and 397887.4.
            invert(m);
            return m;
        }
    };
    // The template arguments name the scalar class, the tensor class and the trait both are
    // returned as, in that order.
    return to_constant_method<ComplexMagneticPermeabilityMethodLinearIsotropic,
                              ComplexMagneticPermeabilityMethodConstantTensor, ComplexMagneticPermeabilityPropertyTrait>(
        value, "Expected relative magnetic permeability as float | FixedMatrix", reluctivity);
}

// Converts a relative permittivity into an absolute one. Unlike the permeability it is stored
// directly and not inverted: a relative value of 4 becomes 4 * 8.8541878128e-12, about 3.5417e-11
// F/m.
std::shared_ptr<ComplexElectricPermittivityPropertyTrait> to_permittivity_method(nb::handle value)
{
    // Same compile-time split as for the reluctivity. The tensor branch scales a local matrix in
    // place and returns it.
    auto absolute = [](auto relative) {
        if constexpr (std::is_same_v<decltype(relative), double>)
            return relative * vacuumPermittivity;
        else
        {
            FixedMatrix m(relative);
            m *= vacuumPermittivity;
            return m;
        }
    };
    return to_constant_method<ComplexElectricPermittivityMethodLinearIsotropic,
                              ComplexElectricPermittivityMethodConstantTensor, ComplexElectricPermittivityPropertyTrait>(
        value, "Expected relative electric permittivity as float | FixedMatrix", absolute);
}

// The conductivity is already an absolute quantity, so 5.8e7 from the script is stored as 5.8e7.
// Zero is harmless here, as nothing is divided by it.
std::shared_ptr<ComplexElectricConductivityPropertyTrait> to_conductivity_method(nb::handle value)
{
    // The shared conversion calls its scale argument in both branches, so an identity function is
    // passed where no scaling is wanted.
    auto same = [](auto v) { return v; };
    return to_constant_method<ComplexElectricConductivityMethodLinearIsotropic,
                              ComplexElectricConductivityMethodConstantTensor, ComplexElectricConductivityPropertyTrait>(
        value, "Expected electric conductivity as float | FixedMatrix", same);
}

namespace {

// Describes the plain constructor, which expects ready property objects. Bare numbers and tensors
// belong to the static Constant, whose permeability and permittivity are relative.
constexpr char const* timeHarmonicMaxwellMaterialDoc = R"(
Time-harmonic Maxwell general material.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
magnetic_permeability : ComplexMagneticPermeabilityPropertyTrait
    Magnetic permeability property
electric_permittivity : ComplexElectricPermittivityPropertyTrait
    Electric permittivity property
electric_conductivity : ComplexElectricConductivityPropertyTrait
    Electric conductivity property)";

// Leaving out all three optional values describes vacuum: the defaults set in the binding are 1.0,
// 1.0 and 0.0.
constexpr char const* constantMaterialDoc = R"(Create time-harmonic Maxwell general material with constant properties

Each property accepts either a scalar (isotropic) or a 3x3 FixedMatrix
(anisotropic) value.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
relative_magnetic_permeability : float | FixedMatrix, optional
    Relative magnetic permeability (scalar or 3x3 tensor)
relative_electric_permittivity : float | FixedMatrix, optional
    Relative electric permittivity (scalar or 3x3 tensor)
electric_conductivity : float | FixedMatrix, optional
    Electric conductivity (scalar or 3x3 tensor)

Returns
-------
TimeHarmonicMaxwellGeneralMaterial
    The constructed material.)";

// Assembles a condition docstring from a summary line and the shared name and marker entries. The
// shared text ends without a line break, so a non-empty extra must start with one; otherwise its
// first parameter would run on after "boundary".
std::string conditionDoc(char const* summary, char const* extra = "")
{
    // The chain has to start from a std::string: adding a literal and a char pointer directly does
    // not compile.
    return std::string("\n") + summary +
           "\n\nParameters\n----------\nname : str\n    Name of the condition\nmarker : Marker\n    Marker of the "
           "boundary" +
           extra;
}

// Documents the factory that takes relative permeability and permittivity. The class constructor
// takes absolute coefficients instead, so the two texts must not be merged.
constexpr char const* surfaceConstantDoc = R"(Create a surface impedance boundary condition with constant parameters

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
relative_magnetic_permeability : float
    Relative magnetic permeability
relative_electric_permittivity : float
    Relative electric permittivity
electric_conductivity : float
    Electric conductivity

Returns
-------
SurfaceImpedanceCondition
    The constructed condition.)";

constexpr char const* timeHarmonicMaxwellModelDoc = R"(Time-harmonic Maxwell model.

Parameters
----------
frequency : float
    Frequency of the electric field [Hz].
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Order of the polynomial functions used to approximate the solution within each finite element.)";

// The sweep limits go in as degrees, while the angular grids returned by the pattern getters are
// in radians: a polar angle entered as 90 comes back as about 1.5708.
constexpr char const* timeHarmonicMaxwellSensorDoc = R"(Far-field radiation sensor.

Parameters
----------
name : str
    Name of the report.
polar_start, polar_stop, polar_step : float
    Start, end and step of the polar angle (theta) in degrees.
azimuthal_start, azimuthal_stop, azimuthal_step : float
    Start, end and step of the azimuthal angle (phi) in degrees.

Collective. The pattern getters reduce across MPI ranks, so all ranks must call them
together; calling one inside an `if is_main_process:` guard hangs the run with no error:

    pattern = sensor.get_radiation_pattern()   # on all ranks
    if is_main_process:
        print(pattern.get_values()))";

constexpr char const* reportDoc = R"(Scattering-parameters report for a waveguide port.

Parameters
----------
name : str
    Name of the report.
condition : WaveguideInputPortCondition or WaveguideOutputPortCondition
    Waveguide port condition for which S-parameters are computed.
nmodes : int
    Number of guided modes to track.
shift_distance : float, optional
    Reference-plane shift distance (default 0).)";

// The complex property traits belong to the time-harmonic magnetic area; bound here when
// that area has not bound them.
template <typename Trait>
void bindMagneticTrait(char const* name)
{
    // A C++ type may be bound only once, so an existing registration is kept. This lets the
    // Maxwell area be set up with or without the magnetic area before it.
    if (nb::type<Trait>().is_valid()) return;
    // PyImport_AddModule returns the module from sys.modules, or creates an empty one under that
    // name, without running an import. The trait thus gets the same Python home whichever area is
    // registered first.
    PyObject* scope = PyImport_AddModule("vornel.electromagnetics.timeharmonicmagnetic");
    // A null result means Python has already set an error; python_error picks it up and carries it
    // to the caller.
    if (scope == nullptr) throw nb::python_error();
    // The module reference is borrowed, so it is wrapped in a plain handle that neither takes nor
    // drops a reference count.
    exportView<Trait>(nb::handle(scope), name);
}

// Common part of the input and output port bindings. It exports the class and adds the marker
// getter, but leaves the constructor to the caller, because the input port requires a mode index
// and the output port has a default for it.
template <typename Port>
nb::class_<Port, TimeHarmonicMaxwellConditionTrait> exportPort(nb::module_ const& m, char const* name,
                                                                std::string const& doc)
{
    auto cls = exportCondition<Port, TimeHarmonicMaxwellConditionTrait>(m, name, doc.c_str(), "", false);
    // A copy: the port's marker does not keep the port alive.
    cls.def("get_marker", [](Port const& port) { return Marker(port.getMarker()); },
            ("Return the marker of the " + std::string(name) + ".").c_str());
    // Handing back the class object lets the callers chain their own constructor and methods onto
    // it.
    return cls;
}

} // namespace

// Binds the traits before the material, whose constructor signature names three of them. The two
// traits shared with the magnetic area go through bindMagneticTrait, the others are exported
// directly.
void register_TimeHarmonicMaxwell_Material(nb::module_ const& m)
{
    exportView<TimeHarmonicMaxwellMaterialTrait>(m, "TimeHarmonicMaxwellMaterialTrait");
    // The name given here must equal the one used in register_TimeHarmonicMagnetic_Material, so
    // that scripts find the trait under one name in either case.
    bindMagneticTrait<ComplexMagneticPermeabilityPropertyTrait>("ComplexMagneticPermeabilityPropertyTrait");
    bindMagneticTrait<ComplexElectricConductivityPropertyTrait>("ComplexElectricConductivityPropertyTrait");
    // Exported without a prior check, unlike the two shared traits, so this function must run only
    // once per process.
    exportView<ComplexElectricPermittivityPropertyTrait>(m, "ComplexElectricPermittivityPropertyTrait");
    using Material = TimeHarmonicMaxwellGeneralMaterial;
    auto material = exportDerived<Material, TimeHarmonicMaxwellMaterialTrait>(m, "TimeHarmonicMaxwellGeneralMaterial",
                                                                              timeHarmonicMaxwellMaterialDoc);
    // There are two ways to build a material. The constructor takes property objects and refuses
    // None for them. The static Constant takes numbers or tensors, checks them, converts them to
    // absolute values and then calls the same constructor.
    material
        .def(nb::init<std::string const&, Marker const&, std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait>,
                      std::shared_ptr<ComplexElectricPermittivityPropertyTrait>,
                      std::shared_ptr<ComplexElectricConductivityPropertyTrait>>(),
             "name"_a, "marker"_a, "magnetic_permeability"_a.none(false), "electric_permittivity"_a.none(false),
             "electric_conductivity"_a.none(false))
        .def_static(
            "Constant",
            [](std::string const& name, Marker const& marker, nb::handle permeability, nb::handle permittivity,
               nb::handle conductivity) {
                // One admission object serves all three arguments, labelled with the material's
                // name, for example "TimeHarmonicMaxwellGeneralMaterial 'air'".
                Admission admission(Material::Admits, std::format("TimeHarmonicMaxwellGeneralMaterial '{}'", name));
                // The checks need the values as the script wrote them. After conversion a relative
                // permeability of 1.0 has become about 795774.7, and a range meant for the
                // relative value would no longer fit. The strings repeat the "_a" names below.
                admitConstantValue(admission, "relative_magnetic_permeability", permeability);
                admitConstantValue(admission, "relative_electric_permittivity", permittivity);
                admitConstantValue(admission, "electric_conductivity", conductivity);
                // From here on the values are absolute, and mu holds the reluctivity that
                // to_permeability_method produces, not the permeability its name suggests.
                auto mu = to_permeability_method(permeability);
                auto epsilon = to_permittivity_method(permittivity);
                auto sigma = to_conductivity_method(conductivity);
                // The three pointers have different trait types, so passing them in the wrong
                // order does not compile.
                return std::make_shared<Material>(name, marker, std::move(mu), std::move(epsilon), std::move(sigma));
            },
            "name"_a, "marker"_a, "relative_magnetic_permeability"_a.none(false) = nb::float_(1.0),
            "relative_electric_permittivity"_a.none(false) = nb::float_(1.0),
            "electric_conductivity"_a.none(false) = nb::float_(0.0), constantMaterialDoc);
    // Called as a separate statement on the stored class object, which the name getter then
    // extends.
    withMarkerOf(material);
    material.def(
        "get_name", [](Material const& self) { return std::string(self.getName()); },
        "Return the name of the TimeHarmonicMaxwellGeneralMaterial.");
}

// Binds the trait and then the boundary conditions derived from it. The docstrings are temporaries
// built by conditionDoc and are read while the export call runs. This function must precede the
// reports, whose constructors take the port classes.
void register_TimeHarmonicMaxwell_Conditions(nb::module_ const& m)
{
    using Trait = TimeHarmonicMaxwellConditionTrait;
    exportView<Trait>(m, "TimeHarmonicMaxwellConditionTrait");
    exportCondition<AbsorbingBoundaryCondition, Trait>(m, "AbsorbingBoundaryCondition",
                                                       conditionDoc("Absorbing boundary condition.").c_str(), "")
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a);
    // The mode index is required here, because the injected mode has to be chosen explicitly. The
    // getter for the propagation constant is bound for the input port and not for the output port.
    exportPort<WaveguideInputPortCondition>(
        m, "WaveguideInputPortCondition",
        conditionDoc("Waveguide input port condition.", "\nmode_index : int\n    Index of the injected mode"))
        .def(nb::init<std::string, Marker const&, int>(), "name"_a, "marker"_a, "mode_index"_a)
        .def(
            "get_propagation_constant",
            [](WaveguideInputPortCondition const& port) { return port.getPropagationConstant(); },
            "Get the modal propagation constant beta");
    // The default index 0 terminates the fundamental mode. If the input port launches mode 1, pass
    // mode_index=1 here as well, since nothing in this binding compares the two ports.
    exportPort<WaveguideOutputPortCondition>(
        m, "WaveguideOutputPortCondition",
        conditionDoc("Waveguide output port condition.",
                     "\nmode_index : int\n    Index of the mode to terminate (default 0, the fundamental); should "
                     "match the launched mode"))
        .def(nb::init<std::string, Marker const&, int>(), "name"_a, "marker"_a, "mode_index"_a = 0);
    exportCondition<PerfectElectricConductorCondition, Trait>(
        m, "PerfectElectricConductorCondition", conditionDoc("Perfect electric conductor condition.").c_str(), "")
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a);
    exportCondition<PerfectMagneticConductorCondition, Trait>(
        m, "PerfectMagneticConductorCondition", conditionDoc("Perfect magnetic conductor condition.").c_str(), "")
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a);
    // The last three arguments are all FixedVector, so swapping them raises no type error; use the
    // keywords. For a plane wave travelling along z, kuv is (0, 0, 1) and a fitting polarization
    // is (1, 0, 0), which is perpendicular to it.
    exportCondition<RadiationBoundaryCondition, Trait>(
        m, "RadiationBoundaryCondition",
        conditionDoc("Radiation boundary condition for an incident plane wave.",
                     "\nkuv : FixedVector\n    Unit vector in the direction of the wave vector (defines the "
                     "propagation direction of the incident plane wave)\neuv : FixedVector\n    The polarization "
                     "vector of the incident plane wave\nzero_phase_point : FixedVector\n    The point where the "
                     "phase of the incident plane wave is zero")
            .c_str(),
        "")
        .def(nb::init<std::string, Marker const&, FixedVector const&, FixedVector const&, FixedVector const&>(),
             "name"_a, "marker"_a, "kuv"_a, "euv"_a, "zero_phase_point"_a);
    // The two ways in use different units. For a nonmagnetic metal the constructor needs an
    // absolute permeability coefficient of about 1.2566e-6 H/m, while Constant takes the relative
    // value 1.0. The constructor's coefficients must be variable objects, and None is refused for
    // them.
    exportCondition<SurfaceImpedanceCondition, Trait>(
        m, "SurfaceImpedanceCondition",
        conditionDoc("Surface impedance boundary condition.",
                     "\nmagnetic_permeability : CffScalarVariableTrait\n    Magnetic permeability coefficient "
                     "(absolute, H/m)\nelectric_permittivity : CffScalarVariableTrait\n    Electric permittivity "
                     "coefficient (absolute, F/m)\nelectric_conductivity : CffScalarVariableTrait\n    Electric "
                     "conductivity coefficient")
            .c_str(),
        "")
        .def(nb::init<std::string, Marker const&, std::shared_ptr<CffScalarVariableTrait>,
                      std::shared_ptr<CffScalarVariableTrait>, std::shared_ptr<CffScalarVariableTrait>>(),
             "name"_a, "marker"_a, "magnetic_permeability"_a.none(false), "electric_permittivity"_a.none(false),
             "electric_conductivity"_a.none(false))
        .def_static("Constant", &SurfaceImpedanceCondition::Constant, "name"_a, "marker"_a,
                    "relative_magnetic_permeability"_a, "relative_electric_permittivity"_a, "electric_conductivity"_a,
                    surfaceConstantDoc);
    // Both the impedance and the incident field are required. They are constants, a float and a
    // FixedVector, and not coefficient objects as in the surface impedance condition.
    exportCondition<LumpedPortCondition, Trait>(
        m, "LumpedPortCondition",
        conditionDoc("Lumped port condition.",
                     "\nsurface_impedance : float\n    Surface impedance Zs in ohms\nincident_electric_field_vector "
                     ": FixedVector\n    Incident electric field vector Ein in V/m")
            .c_str(),
        "")
        .def(nb::init<std::string, Marker const&, double, FixedVector const&>(), "name"_a, "marker"_a,
             "surface_impedance"_a, "incident_electric_field_vector"_a);
}

// Binds the far-field sensor and the S-parameter report. It relies on the port conditions being
// registered already, because the report's two constructors take them as arguments.
void register_TimeHarmonicMaxwell_Reports(nb::module_ const& m)
{
    using Sensor = FarFieldRadiationSensor;
    // The sensor is bound without a base class, unlike the report below, which derives from
    // ReportTrait.
    auto sensor = nb::class_<Sensor>(m, "FarFieldRadiationSensor", timeHarmonicMaxwellSensorDoc);
    // The six sweep values are plain doubles, polar start, stop and step before the azimuthal
    // three, so a wrong order passes unnoticed unless keywords are used. The pattern getters reuse
    // a stored result while the frequency is unchanged: after altering a material and solving
    // again at the same 1e9 Hz, call evaluate first, or they return the earlier pattern.
    withAdmitted(sensor)
        .def(nb::init<std::string const&, double, double, double, double, double, double>(), "name"_a,
             "polar_start"_a, "polar_stop"_a, "polar_step"_a, "azimuthal_start"_a, "azimuthal_stop"_a,
             "azimuthal_step"_a)
        .def("get_name", &Sensor::getName, "Return the name of the report.")
        .def("get_polar_angles", &Sensor::getPolarAngles, "Get polar angles theta")
        .def("get_azimuthal_angles", &Sensor::getAzimuthalAngles, "Get azimuthal angles phi")
        .def(
            "get_electric_field", [](Sensor const& sensor) { return Common::to_array(sensor.getEfar()); },
            "Get the complex far-field electric field as an AngularGrid over the polar and azimuthal sweeps [rad]; "
            "its values are a (polar, azimuthal, 3) complex128 array. Collective - call on every rank.")
        .def(
            "get_radiation_pattern", [](Sensor const& sensor) { return Common::to_array(sensor.getRadiationPattern()); },
            "Get the far-field radiation pattern as an AngularGrid over the polar and azimuthal sweeps [rad]; its "
            "values are a (polar, azimuthal) float64 array. Collective - call on every rank.")
        .def(
            "get_radiation_intensity",
            [](Sensor const& sensor) { return Common::to_array(sensor.getRadiationIntensity()); },
            "Get the far-field radiation intensity as an AngularGrid over the polar and azimuthal sweeps [rad]; its "
            "values are a (polar, azimuthal) float64 array. Collective - call on every rank.")
        .def("evaluate", &Sensor::evaluate,
             "Recompute the pattern from the current solution. The getters reuse a stored pattern while the model "
             "frequency is unchanged, so this is only needed after a solve that kept the frequency. Collective - call "
             "on every rank.");

    // ReportTrait must be registered before this line, as it is the base class.
    auto report = exportDerived<SParametersReport, ReportTrait>(m, "SParametersReport", reportDoc);
    // Two constructors differ only in the port type, and nanobind selects the one whose port
    // matches the argument. The value returned by evaluate has no single Python type, so it passes
    // through value_to_python and the signature is written by hand as typing.Any.
    report
        .def(nb::init<std::string const&, WaveguideInputPortCondition const&, int, double>(), "name"_a,
             "condition"_a.none(false), "nmodes"_a, "shift_distance"_a = 0.0)
        .def(nb::init<std::string const&, WaveguideOutputPortCondition const&, int, double>(), "name"_a,
             "condition"_a.none(false), "nmodes"_a, "shift_distance"_a = 0.0)
        .def(
            "get_name", [](ReportTrait const& self) { return std::string(self.getName()); },
            "Return the name of the report.")
        .def(
            "evaluate", [](ReportTrait const& self) { return value_to_python(self.evaluate()); },
            nb::sig("def evaluate(self) -> typing.Any"), "Evaluate the report");
}

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell

namespace vornel {

// Sets up the submodule in the order its parts need: shared names, materials, conditions, model,
// reports. It takes two modules because AngularGrid is found on the electromagnetics module and
// FixedVector on the top one.
void register_Electromagnetics_TimeHarmonicMaxwell(nb::module_& em, nb::module_ const& top)
{
    using namespace Electromagnetics::TimeHarmonicMaxwell;
    auto m = defineSubmodule(em, "timeharmonicmaxwell");
    // This alias and the next make types bound elsewhere reachable from this submodule, without
    // binding them a second time. Both attributes must exist by now, or the lookup raises an
    // AttributeError.
    m.attr("AngularGrid") = em.attr("AngularGrid");
    m.attr("FixedVector") = top.attr("FixedVector");
    // Materials and conditions come before the model, whose lists are typed on the traits these
    // two calls register.
    register_TimeHarmonicMaxwell_Material(m);
    register_TimeHarmonicMaxwell_Conditions(m);

    using Model = TimeHarmonicMaxwellModel;
    // ModelTrait is the registered base, so it must be bound before this submodule is set up.
    nb::class_<Model, ModelTrait> model(m, "TimeHarmonicMaxwellModel", timeHarmonicMaxwellModelDoc);
    withAdmitted(model);
    // The default marker is converted to a Python object once, while def runs, so Marker has to be
    // bound by then. A call with only 1e9 gives a 1 GHz model over the whole volume with order 1.
    model.def(nb::init<double, Marker const&, int>(), "frequency"_a, "marker"_a = Marker(Where::Volume, true),
              "order"_a = 1);
    // The condition list is added first and its call returns the class, to which the outer call
    // adds the material list.
    withMaterialList<TimeHarmonicMaxwellMaterialTrait>(
        withConditionList<TimeHarmonicMaxwellConditionTrait>(model, "Maxwell"), "Maxwell");
    // Changing the frequency here also matters to the far-field sensor, whose getters reuse a
    // stored pattern only while the model frequency stays the same.
    withMarkerOf(model)
        .def("set_frequency", &Model::setFrequency, "frequency"_a,
             "Set the frequency of the time harmonic Maxwell model.\n\nParameters\n----------\nfrequency : float\n    "
             "The frequency of the time harmonic Maxwell model.")
        .def("get_frequency", &Model::getFrequency,
             "Get the frequency of the time harmonic Maxwell model.\n\nReturns\n-------\nfloat\n    The frequency "
             "of the time harmonic Maxwell model.");
    // Must stay after the conditions have been registered, so that the report constructors show
    // the port types by their Python names.
    register_TimeHarmonicMaxwell_Reports(m);
}

} // namespace vornel
