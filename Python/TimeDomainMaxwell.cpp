// Bindings of time-domain Maxwell: the model, its perfect-conductor conditions, its general
// material with the two property methods, in `vornel.electromagnetics.timedomainmaxwell`.
#include "Core/Mesh/Marker.hpp"
#include "Core/Simulation/MonitorTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/WaveguidePortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellPmlMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/reports/FarFieldRadiationSensor.hpp"
#include "Python/Coercion.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <complex>
#include <format>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel::Electromagnetics::Common {
// Declared here because the sensor getters further down call both overloads before their
// definitions at the end of the file. Neither is static nor in an anonymous namespace, so a
// definition whose signature drifts from these lines becomes a separate overload, and the calls
// then compile but fail to link.
PyAngularGrid to_array(AngularGrid<ComplexFixedVector> const& grid);
// The overload is picked by the grid's element type: scalar grids become a two-dimensional array,
// complex vector grids get a third axis for the components.
PyAngularGrid to_array(AngularGrid<double> const& grid);
} // namespace vornel::Electromagnetics::Common

namespace vornel::Electromagnetics::TimeDomainMaxwell {

namespace {

constexpr char const* pecDoc = R"(Perfect electric conductor condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary)";

constexpr char const* pmcDoc = R"(Perfect magnetic conductor condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary)";

// The binding forwards `frequency` and `waveform` as two independent optionals. The pairing
// described here, a frequency required only with a waveform, is not checked at this level.
constexpr char const* waveguideDoc = R"(Waveguide-port condition - launches an eigensolver-computed port mode.

The propagating mode of the port cross-section is computed by the eigensolver, normalised to
unit time-averaged power and launched with the given waveform. The port is matched to its mode,
with the medium wave impedance as termination impedance.

Parameters
----------
name : str
    Name of the condition.
marker : Marker
    Port boundary marker.
mode_index : int, optional
    Index of the launched mode, ordered from the fundamental (0). Default 0.
frequency : float, optional
    Mode frequency (Hz). Required for a driven port (waveform given); unused for a passive (absorbing) port.
waveform : CffScalarVariableTrait, optional
    Optional incident-field waveform w(t) in sqrt(W). If given, the port drives the mode (active);
    if omitted, the port is a passive matched termination (no mode solve, no frequency needed).)";

constexpr char const* timeDomainMaxwellMaterialDoc = R"(Time-domain Maxwell general material.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
electric_permittivity : ElectricPermittivityMethodTrait or float, optional
    Electric permittivity property
electric_conductivity : ElectricConductivityMethodTrait or float, optional
    Electric conductivity property)";

constexpr char const* permittivityDoc = R"(Electric Permittivity Method for Linear Isotropic Materials.

Parameters
----------
electric_permittivity_value : float
    Electric permittivity value.)";

constexpr char const* conductivityDoc = R"(Electric Conductivity Method for Linear Isotropic Materials.

Parameters
----------
electric_conductivity_value : float
    Electric conductivity value (S/m).)";

constexpr char const* pmlDoc = R"(Perfectly matched layer (PML): an absorbing layer that damps outgoing waves without
reflection, for open-domain and radiation problems.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the PML volume)";

constexpr char const* timeDomainMaxwellModelDoc = R"(Time-domain Maxwell model.

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Order of the polynomial functions used to approximate the solution within each finite element.
time_stepping_scheme : TimeSteppingScheme, optional
    Time stepping scheme (default: RK4).)";

// Ordinary adjacent literals rather than a raw string, so the pieces are joined into one line and
// each needs its own trailing space. The text is attached to `set_lumped_mass` only; the getter
// has its own.
constexpr char const* lumpedDoc =
    "Use the GLL-lumped diagonal inverse mass instead of the default exact consistent mass (CG). Much faster and "
    "raises the CFL (fewer substeps) but shifts the discrete dispersion slightly and requires a tensor-product "
    "(quad/hex) GaussLobatto mesh. Off by default.";

constexpr char const* timeDomainMaxwellSourceDoc = R"(Set sources for the electromagnetic field.

Parameters
----------
cff_electric_field : CffVectorVariableTrait or sequence of float, optional
    Electric field source. Sequences must have length 3.
cff_magnetic_field : CffVectorVariableTrait or sequence of float, optional
    Magnetic field source. Sequences must have length 3.)";

constexpr char const* initialDoc = R"(Set initial conditions for the electromagnetic field.

Parameters
----------
cff_electric_field : CffVectorVariableTrait or sequence of float, optional
    Initial electric field. Sequences must have length 3.
cff_magnetic_field : CffVectorVariableTrait or sequence of float, optional
    Initial magnetic field. Sequences must have length 3.)";

// Lets Python callers pass either a ready permittivity method or a bare number. The handle is
// borrowed, so the caller must keep the Python object alive during the call; the returned shared
// pointer owns the C++ result.
std::shared_ptr<ElectricPermittivityMethodTrait> to_permittivity(nb::handle value)
{
    // The first template argument is the interface accepted as is, the second the concrete method
    // built from a number, so passing 2.5 amounts to passing
    // `ElectricPermittivityMethodLinearIsotropic(2.5)`. The message lists the accepted types, so
    // update it together with them.
    return to_property_method<ElectricPermittivityMethodTrait, ElectricPermittivityMethodLinearIsotropic>(
        value, "Expected ElectricPermittivityMethodTrait | float | int |");
}

// Conductivity counterpart of `to_permittivity`, kept separate because the trait, the concrete
// class and the message all differ.
std::shared_ptr<ElectricConductivityMethodTrait> to_conductivity(nb::handle value)
{
    return to_property_method<ElectricConductivityMethodTrait, ElectricConductivityMethodLinearIsotropic>(
        value, "Expected ElectricConductivityMethodTrait | float | int |");
}

} // namespace

// The trait is bound before the three conditions because nanobind must know a base type before a
// class deriving from it is registered. Moving a condition above the `exportView` call would make
// the module fail while loading.
void register_TimeDomainMaxwell_Conditions(nb::module_ const& m)
{
    // The conditions hand out copies of their markers: a marker changed through Python must
    // not move a condition the model holds.
    exportView<TimeDomainMaxwellConditionTrait>(m, "TimeDomainMaxwellConditionTrait");
    exportCondition<PerfectElectricConductorCondition, TimeDomainMaxwellConditionTrait>(
        m, "PerfectElectricConductorCondition", pecDoc, "", MarkerResult::Copy)
        .def(nb::init<std::string const&, Marker const&>(), "name"_a, "marker"_a);
    exportCondition<PerfectMagneticConductorCondition, TimeDomainMaxwellConditionTrait>(
        m, "PerfectMagneticConductorCondition", pmcDoc, "", MarkerResult::Copy)
        .def(nb::init<std::string const&, Marker const&>(), "name"_a, "marker"_a);
    // With only a name and a marker, the call yields mode 0 and two empty optionals, which is the
    // passive termination. Wrapping the waveform pointer in an optional turns Python's None into
    // "no value" rather than a null pointer. These conversions depend on the included nanobind
    // header for `std::optional`.
    exportCondition<WaveguidePortCondition, TimeDomainMaxwellConditionTrait>(
        m, "WaveguidePortCondition", waveguideDoc, "", MarkerResult::Copy)
        .def(nb::init<std::string const&, Marker const&, int, std::optional<double>,
                      std::optional<std::shared_ptr<CffScalarVariableTrait>>>(),
             "name"_a, "marker"_a, "mode_index"_a = 0, "frequency"_a = nb::none(), "waveform"_a = nb::none());
}

// Each trait is bound before the classes that derive from it, as nanobind requires. The property
// methods may come after the general material because that material's defaults are the plain
// numbers 1.0 and 0.0. A default holding a property object would be converted to Python at
// registration and would need its class bound first.
void register_TimeDomainMaxwell_Material(nb::module_ const& m)
{
    exportView<TimeDomainMaxwellMaterialTrait>(m, "TimeDomainMaxwellMaterialTrait");
    // Construction goes through a factory, not `nb::init`, because the two properties arrive as
    // untyped handles and must be converted first. In the argument list, `.none()` lets an
    // explicit None past nanobind's argument check, so it reaches the converters instead of being
    // rejected during overload matching.
    auto material = exportShared<TimeDomainMaxwellGeneralMaterial, TimeDomainMaxwellMaterialTrait>(
        m, "TimeDomainMaxwellGeneralMaterial", timeDomainMaxwellMaterialDoc,
        [](std::string const& name, Marker const& marker, nb::handle permittivity, nb::handle conductivity) {
            using Material = TimeDomainMaxwellGeneralMaterial;
            // Labels the conversions with this particular material: for the name "air" it reads
            // `TimeDomainMaxwellGeneralMaterial 'air'`. Together with the argument name it tells
            // which value of which material is being handled.
            auto const owner = std::format("TimeDomainMaxwellGeneralMaterial '{}'", name);
            // The conversion is handed over as a lambda, so it does not start before `givenAs` has
            // the owner and argument name. It captures by reference, which is valid only while
            // this factory call is running. The argument string has to match the Python keyword
            // below.
            auto epsilon = givenAs(owner, "electric_permittivity", [&] { return to_permittivity(permittivity); },
                                   Material::Admits);
            // Converted after the permittivity, so if that conversion throws, this one never runs
            // and no material is created.
            auto sigma = givenAs(owner, "electric_conductivity", [&] { return to_conductivity(conductivity); },
                                 Material::Admits);
            // Both pointers are moved because the locals are not needed again; this hands over
            // their ownership without touching the reference counts.
            return std::make_shared<TimeDomainMaxwellGeneralMaterial>(name, marker, std::move(epsilon),
                                                                      std::move(sigma));
        },
        "name"_a, "marker"_a, "electric_permittivity"_a.none() = 1.0, "electric_conductivity"_a.none() = 0.0);
    withNameAndMarker(material);
    exportView<ElectricPermittivityMethodTrait>(m, "ElectricPermittivityMethodTrait");
    exportDerived<ElectricPermittivityMethodLinearIsotropic, ElectricPermittivityMethodTrait>(
        m, "ElectricPermittivityMethodLinearIsotropic", permittivityDoc)
        .def(nb::init<double>(), "electric_permittivity_value"_a);
    exportView<ElectricConductivityMethodTrait>(m, "ElectricConductivityMethodTrait");
    exportDerived<ElectricConductivityMethodLinearIsotropic, ElectricConductivityMethodTrait>(
        m, "ElectricConductivityMethodLinearIsotropic", conductivityDoc)
        .def(nb::init<double>(), "electric_conductivity_value"_a);
    // The layer takes no property arguments, so its factory has nothing to convert and passes the
    // name and marker straight to the constructor.
    exportShared<TimeDomainMaxwellPmlMaterial, TimeDomainMaxwellMaterialTrait>(
        m, "TimeDomainMaxwellPmlMaterial", pmlDoc,
        [](std::string const& name, Marker const& marker) {
            return std::make_shared<TimeDomainMaxwellPmlMaterial>(name, marker);
        },
        "name"_a, "marker"_a);
}

constexpr char const* timeDomainMaxwellSensorDoc = R"(Far-field radiation sensor.

Integrates the Stratton-Chu representation over a closed Huygens surface to obtain the
radiated electric field in the far zone, in the engineering time convention exp(+i w t) with
an outgoing exp(-i k r) propagator. Register it with the monitor manager: as the run
proceeds it accumulates a running Fourier transform of the tangential traces at every
requested frequency, and once the run is over the pattern getters return the far field of
those phasors. The accumulation is a rectangle rule over the monitor's events, so sampling
must be fine enough for the highest frequency. The getters take a `frequency_index` into
`get_frequencies()`.

Collective. The pattern getters reduce across MPI ranks, so all ranks must call them
together; calling one inside an `if is_main_process:` guard hangs the run with no error:

    pattern = sensor.get_radiation_pattern(0)   # on all ranks
    if is_main_process:
        print(pattern.get_values())

Parameters
----------
name : str
    Name of the sensor.
marker : Marker
    Marker of the Huygens surface to integrate over. It must be star-shaped about its own
    centroid (any convex surface qualifies) and closed unless `image_plane` closes it; both
    are checked when the surface is first walked.
frequency_start : float
    First frequency at which the far field is evaluated [Hz].
frequency_stop : float
    Last frequency at which the far field is evaluated [Hz].
frequency_step : float
    Spacing between frequencies [Hz]. Pass 0.0 with start == stop for a single one.
polar_start, polar_stop, polar_step : float
    Start, end and step of the polar angle (theta) in degrees.
azimuthal_start, azimuthal_stop, azimuthal_step : float
    Start, end and step of the azimuthal angle (phi) in degrees.
image_plane : Marker, optional
    Marker of a perfect electric conductor bounding the modelled half-space, which closes `marker` by image
    theory. Do NOT include the conductor in `marker` - its own image cancels it. Below the plane the reported
    pattern is the mirror of the one above, so only the modelled half-space should be swept.)";

// `MonitorTrait` is not bound here, yet it is the sensor's base, so it must already be registered
// with nanobind when this function runs.
void register_TimeDomainMaxwell_Reports(nb::module_ const& m)
{
    using Sensor = FarFieldRadiationSensor;
    auto sensor = nb::class_<Sensor, MonitorTrait>(m, "FarFieldRadiationSensor", timeDomainMaxwellSensorDoc);
    // Nine consecutive doubles form three start, stop, step triples in the order frequency, polar,
    // azimuthal. The compiler cannot detect a swap among them, so the keyword names must stay in
    // the same order as the constructor parameters. An `image_plane` of None becomes an empty
    // optional.
    withAdmitted(sensor)
        .def(nb::init<std::string, Marker const&, double, double, double, double, double, double, double, double,
                      double, std::optional<Marker>>(),
             "name"_a, "marker"_a, "frequency_start"_a, "frequency_stop"_a, "frequency_step"_a, "polar_start"_a,
             "polar_stop"_a, "polar_step"_a, "azimuthal_start"_a, "azimuthal_stop"_a, "azimuthal_step"_a,
             "image_plane"_a.none() = nb::none())
        .def("get_frequencies", &Sensor::getFrequencies, "Get the frequencies the sensor transforms at [Hz]")
        .def(
            "get_name", [](Sensor const& sensor) { return std::string(sensor.getName()); },
            "Return the name of the sensor.")
        .def("evaluate", &Sensor::evaluate, "event_value"_a,
             "Accumulate one sample of the running Fourier transform at the given time [s]. Collective - call on "
             "every rank.")
        .def("get_polar_angles", &Sensor::getPolarAngles, "Get polar angles theta")
        .def("get_azimuthal_angles", &Sensor::getAzimuthalAngles, "Get azimuthal angles phi")
        .def(
            "get_electric_field",
            [](Sensor const& sensor, std::uint64_t index) { return Common::to_array(sensor.getEfar(index)); },
            "frequency_index"_a,
            "Get the complex far-field electric field as an AngularGrid over the polar and azimuthal sweeps [rad]; "
            "its values are a (polar, azimuthal, 3) complex128 array. Collective - call on every rank.")
        .def(
            "get_radiation_pattern",
            [](Sensor const& sensor, std::uint64_t index) {
                // The scalar grid selects the two-dimensional `to_array` overload, while
                // `get_electric_field` goes through the complex vector one. Communication between
                // ranks belongs to the sensor's getter; `to_array` only copies values already held
                // locally. The index is unsigned, so nanobind rejects a negative Python integer
                // before the lambda runs.
                return Common::to_array(sensor.getRadiationPattern(index));
            },
            "frequency_index"_a,
            "Get the far-field radiation pattern as an AngularGrid over the polar and azimuthal sweeps [rad]; its "
            "values are a (polar, azimuthal) float64 array. Collective - call on every rank.");
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell

namespace vornel::Electromagnetics::Common {

// Flattens the grid with the component varying fastest, then azimuth, then polar angle. The value
// for (i, j, k) lands at 3 * (i * azimuthalCount + j) + k. On a 2 by 4 grid that gives 24 values,
// and (1, 2, 1) sits at 3 * (4 + 2) + 1 = 19.
PyAngularGrid to_array(AngularGrid<ComplexFixedVector> const& grid)
{
    std::vector<std::complex<double>> values;
    // Reserves the exact final size, so the `push_back` calls below never reallocate.
    values.reserve(3 * grid.polarCount() * grid.azimuthalCount());
    // The nesting order must agree with the shape given to `to_numpy`. Swapping the two outer
    // loops alone would keep the element count right but attach values to the wrong angles.
    for (std::size_t i = 0; i < grid.polarCount(); ++i)
        for (std::size_t j = 0; j < grid.azimuthalCount(); ++j)
            for (int k = 0; k < 3; ++k) values.push_back(grid(i, j)[k]);
    // The shape repeats the loop order: polar, azimuthal, component. `values` is moved and must
    // not be used afterwards. If either sweep is empty, the loops add nothing and the shape has a
    // zero in that dimension.
    return {grid.getX(), grid.getY(), to_numpy(std::move(values), {grid.polarCount(), grid.azimuthalCount(), 3})};
}

// Same layout without the component axis: (i, j) lands at i * azimuthalCount + j. On a 2 by 4
// grid, (1, 2) is element 6 of 8.
PyAngularGrid to_array(AngularGrid<double> const& grid)
{
    std::vector<double> values;
    values.reserve(grid.polarCount() * grid.azimuthalCount());
    for (std::size_t i = 0; i < grid.polarCount(); ++i)
        for (std::size_t j = 0; j < grid.azimuthalCount(); ++j) values.push_back(grid(i, j));
    // The axes travel with the values, so Python code can relate an array index to its angle
    // without rebuilding the sweep.
    return {grid.getX(), grid.getY(), to_numpy(std::move(values), {grid.polarCount(), grid.azimuthalCount()})};
}

} // namespace vornel::Electromagnetics::Common

namespace vornel {

// Requires `em` to hold `AngularGrid` and `top` to hold `FixedVector` already, and nanobind to
// know `ModelTrait` and `MonitorTrait`, since they serve as base classes here. Call it after the
// registrations that provide them.
void register_Electromagnetics_TimeDomainMaxwell(nb::module_& em, nb::module_ const& top)
{
    using namespace Electromagnetics::TimeDomainMaxwell;
    auto m = defineSubmodule(em, "timedomainmaxwell");
    // Re-exports the existing class object instead of binding the type again, so `isinstance`
    // gives the same answer through either module. If the attribute is missing, the lookup raises
    // and the module does not load.
    m.attr("AngularGrid") = em.attr("AngularGrid");
    m.attr("FixedVector") = top.attr("FixedVector");
    register_TimeDomainMaxwell_Conditions(m);
    register_TimeDomainMaxwell_Material(m);

    using Model = TimeDomainMaxwellModel;
    // Only `ModelTrait` is named as the base, so Python sees the model as a subclass of that
    // binding.
    nb::class_<Model, ModelTrait> model(m, "TimeDomainMaxwellModel", timeDomainMaxwellModelDoc);
    withAdmitted(model);
    // Default arguments are converted to Python objects when `def` runs, not at each call.
    // `Marker` and `TimeSteppingScheme` must therefore be bound by now, and all calls that omit
    // the marker receive the same marker object. `TimeDomainMaxwellModel()` means the volume
    // marker, order 1 and RK4.
    model.def(nb::init<Marker const&, int, TimeSteppingScheme>(), "marker"_a = Marker(Where::Volume, true),
              "order"_a = 1, "time_stepping_scheme"_a = TimeSteppingScheme::RK4);
    // The inner call runs first and returns the class binding, which the outer call then extends,
    // so condition methods are added before material methods.
    withMaterialList<TimeDomainMaxwellMaterialTrait>(withConditionList<TimeDomainMaxwellConditionTrait>(model, "Maxwell"),
                                                     "Maxwell");
    withMarkerOf(model)
        .def("set_lumped_mass", &Model::setLumpedMass, "value"_a, lumpedDoc)
        .def("get_lumped_mass", &Model::getLumpedMass,
             "Whether the GLL-lumped diagonal inverse is used instead of the consistent-mass CG.")
        .def(
            "set_source_field",
            [](Model& self, nb::handle electric, nb::handle magnetic) {
                // Small helper so both fields follow the same path and differ only in the argument
                // name they are labelled with.
                auto const vector = [](char const* argument, nb::handle value) {
                    return givenAs("TimeDomainMaxwellModel", argument, [&] { return to_cff_vector(value, true); },
                                   Model::Admits);
                };
                // Both setters run on every call, including for an argument left out, which is
                // converted from None. Two calls naming one field each are therefore not the same
                // as one call naming both. The electric field is converted and stored before the
                // magnetic one is looked at.
                self.setSourceElectricField(vector("cff_electric_field", electric));
                self.setSourceMagneticField(vector("cff_magnetic_field", magnetic));
            },
            "cff_electric_field"_a = nb::none(), "cff_magnetic_field"_a = nb::none(), timeDomainMaxwellSourceDoc)
        .def(
            "set_initial_field",
            [](Model& self, nb::handle electric, nb::handle magnetic) {
                // Mirrors the helper in `set_source_field`. It is local to each lambda, so a
                // change in how vectors are converted has to be made in both places.
                auto const vector = [](char const* argument, nb::handle value) {
                    return givenAs("TimeDomainMaxwellModel", argument, [&] { return to_cff_vector(value, true); },
                                   Model::Admits);
                };
                // As with the sources, one call addresses both fields, electric first, and an
                // omitted one still reaches its setter.
                self.setInitialElectricField(vector("cff_electric_field", electric));
                self.setInitialMagneticField(vector("cff_magnetic_field", magnetic));
            },
            "cff_electric_field"_a = nb::none(), "cff_magnetic_field"_a = nb::none(), initialDoc);
    // The sensor derives from `MonitorTrait` and its binding names no model, condition or material
    // class, so it does not depend on the registrations above.
    register_TimeDomainMaxwell_Reports(m);
}

} // namespace vornel
