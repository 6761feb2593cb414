// Bindings of the excitation coils, `vornel.electromagnetics.coil`: topologies, wire
// specifications, coil types, excitations, the coil specification, the coil model and the
// coil reports.
#include "Core/Mesh/Marker.hpp"
#include "Core/Simulation/ReportTrait.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilSpecification.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilTopology.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/ExcitationCoil/StrandedWireSpecification.hpp"
#include "Models/Electromagnetics/ExcitationCoil/reports/CoilMatrixReports.hpp"
#include "Models/Electromagnetics/ExcitationCoil/reports/CoilReports.hpp"
#include "Python/Coercion.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/complex.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel::Electromagnetics::ExcitationCoil {

using ScalarInput = std::shared_ptr<CffScalarVariableInputTrait>;

// A current or voltage as (real part, imaginary part); the imaginary part is empty for a
// real (DC or coefficient) value and present, possibly zero, for a phasor. `argument` names
// the value in the error.
std::pair<ScalarInput, ScalarInput> to_cff_phasor(nb::handle value, char const* argument)
{
    // A coefficient is real-only, so the imaginary part is null. The factories below test that
    // null to choose a constructor.
    if (nb::isinstance<CffScalarVariableInputTrait>(value)) return {cast_to_shared_scalar_input(value), nullptr};
    if (PyComplex_Check(value.ptr()))
    {
        // Both parts are filled even when the imaginary one is zero: 3+0j gives (3, 0) and remains
        // a phasor, while the plain number 3 gives (3, null).
        auto const z = nb::cast<std::complex<double>>(value);
        return {std::make_shared<CffConstantScalar>(z.real()), std::make_shared<CffConstantScalar>(z.imag())};
    }
    // A plain number means a direct value: 5 becomes the constant 5 with no imaginary part.
    if (is_python_number(value)) return {std::make_shared<CffConstantScalar>(number_as_double(value)), nullptr};
    // The test is for a sequence, not strictly a tuple, so the list [10, 90] is read like (10,
    // 90).
    if (PySequence_Check(value.ptr()))
    {
        // PyObject_Size returns -1 with a Python exception already set. It is passed on as it is,
        // so the script sees the original error rather than the type error below.
        Py_ssize_t const size = PyObject_Size(value.ptr());
        if (size < 0) throw nb::python_error();
        // A sequence of another length, such as (1, 2, 3), falls through to the type error.
        if (size == 2)
        {
            auto const pair = nb::borrow<nb::sequence>(value);
            double const magnitude = cast_handle<double>(pair[0]);
            // The phase is given in degrees and converted to radians. The pair (2, 30) yields a
            // real part of 2*cos(30°) = 1.732 and an imaginary part of 2*sin(30°) = 1.0. A pair
            // with phase 0 still counts as a phasor, with a constant zero as its imaginary part.
            double const angle = cast_handle<double>(pair[1]) * 3.141592653589793 / 180.0;
            return {std::make_shared<CffConstantScalar>(magnitude * std::cos(angle)),
                    std::make_shared<CffConstantScalar>(magnitude * std::sin(angle))};
        }
    }
    // None ends here too, since the bindings let it through; the message then opens with the
    // argument's name, as in "current must be ...".
    throw make_type_error(
        (std::string(argument) + " must be CffScalarVariableInputTrait | float | int | complex | (magnitude, phase) tuple")
            .c_str());
}

namespace {

// Unlike to_cff_phasor this returns one real value: there is no branch for a complex number or a
// (magnitude, phase) pair.
ScalarInput to_resistance(nb::handle value)
{
    if (nb::isinstance<CffScalarVariableInputTrait>(value)) return cast_to_shared_scalar_input(value);
    if (is_python_number(value)) return std::make_shared<CffConstantScalar>(number_as_double(value));
    throw make_type_error("resistance must be CffScalarVariableInputTrait | float | int");
}

constexpr char const* openDoc = R"(Open coil topology with an in port and an out port.

Parameters
----------
in_marker : Marker
    Marker of the inlet port
out_marker : Marker
    Marker of the outlet port)";

// The six numbers are positional, point first and direction second. For a loop around the z axis,
// (0.05, 0, 0, 0, 1, 0) says that the current runs towards +y at x = 0.05; by the right-hand rule
// the field inside the loop then points towards +z.
constexpr char const* closedDoc = R"(Closed coil topology with center and direction coordinates.

The point (x, y, z) lies inside the coil conductor and (dx, dy, dz) is the direction of the
current flow there; the magnetic field follows the right-hand rule with respect to it.

Parameters
----------
x, y, z : float
    Center coordinates
dx, dy, dz : float
    Direction components)";

// These forms mirror the branches of to_cff_phasor, so a form added there belongs here and in
// voltageDoc as well. The complex value 3+4j and the pair (5, 53.13) describe the same phasor.
constexpr char const* currentDoc = R"(Current used to excite a coil.

Parameters
----------
current : float, int, complex, tuple of (float, float), or CffScalarVariableInputTrait
    Real (float/int) for DC current, complex for (Re, Im), (magnitude, phase) tuple for harmonic
    current with the phase in degrees, or a coefficient for a real-only excitation.)";

// The phasor forms apply to the voltage only; the resistance goes through to_resistance and stays
// real.
constexpr char const* voltageDoc = R"(Voltage source used to excite a coil.

Parameters
----------
voltage : float, int, complex, tuple of (float, float), or CffScalarVariableInputTrait
    The same forms as current: real (float/int) for DC, complex for (Re, Im), (magnitude, phase)
    tuple with the phase in degrees, or a coefficient for a real-only excitation.
resistance : float, int, or CffScalarVariableInputTrait
    Series resistance)";

constexpr char const* getCurrentDoc = R"(Retrieve the electric current.

Returns
-------
Value
    The value of the electric current.)";

constexpr char const* getVoltageDoc = R"(Retrieve the voltage.

Returns
-------
Value
    The value of the voltage.)";

constexpr char const* wireDoc = R"(Abstract base for stranded coil wire specifications.

The bundle-vs-conductor geometric correction is supplied as a constant copper fill ratio
(StrandedWireSpecificationFillRatio), as a physical wire cross-section area
(StrandedWireSpecificationWireCrossSection) or as a physical wire diameter
(StrandedWireSpecificationWireDiameter).)";

constexpr char const* fillRatioDoc = R"(Wire specification by a constant copper fill ratio.

Parameters
----------
fill_ratio : float, optional
    Copper fill ratio of the bundle cross-section (0 < f <= 1). Defaults to 1.0 (no
    homogenisation correction).)";

// With N = 100 turns of 1e-6 square metres each in a bundle of 2e-4 square metres, f = 100 * 1e-6
// / 2e-4 = 0.5. Where the bundle narrows, f rises.
constexpr char const* crossSectionDoc = R"(Wire specification by the physical wire cross-section area.

The effective fill ratio becomes position-dependent, f(x) = N * area_wire / area_bundle(x),
with area_bundle(x) the local bundle cross-section.

Parameters
----------
wire_cross_section : float
    Conductor cross-section area in square metres)";

// This is the cross-section formula with the area taken from the diameter. For d = 1e-3 the area
// is 7.85e-7 square metres, so 100 turns in a bundle of 2e-4 square metres give f of about 0.39.
constexpr char const* diameterDoc = R"(Wire specification by the physical wire diameter.

The effective fill ratio is f(x) = N * pi * (d/2)**2 / area_bundle(x).

Parameters
----------
wire_diameter : float
    Conductor diameter in metres)";

// Because the correction is applied as a factor in the integrals, the material has to carry the
// conductivity of the bare metal. A value already scaled by the fill ratio would have the
// correction counted twice.
constexpr char const* strandedDoc = R"(Stranded coil type.

Characterised by its number of turns and a wire specification carrying the bundle-vs-conductor
correction. The material conductivity assigned to the coil region is the raw conductor
conductivity; the correction enters the resistance and Joule-heating integrals as the geometric
bundle-vs-conductor factor.

Parameters
----------
number_of_turns : int
    Number of turns
wire_specification : StrandedWireSpecification, optional
    Wire specification; defaults to a unit fill ratio (no correction).)";

constexpr char const* solidDoc = R"(Solid coil type.

A solid coil type has specific serialization properties for handling data.)";

constexpr char const* wireSpecificationDoc = R"(Retrieve the wire specification.

Returns
-------
StrandedWireSpecification
    The wire specification (subclass instance).)";

// The rule for reverse_direction applies to each connected piece: the go side and the return side
// may differ if they are separate pieces, but one piece cannot be partly reversed.
constexpr char const* specificationDoc = R"(Specification of a coil.

Parameters
----------
name : str
    Name of the coil
marker : Marker
    Marker of the coil
topology : CoilTopology
    Topology of the coil (open or closed)
type : CoilType
    Type of the coil (stranded or solid)
excitation : CoilExcitation
    Excitation of the coil
reverse_direction : Marker, optional
    Volume marker selecting the cells whose local conductor direction is reversed (multiplied
    by -1). It lets one CoilSpecification span both the go-side and the return-side
    conductors of a series winding instead of two specifications with opposite-sign currents.
    The flag must be uniform inside every connected coil piece; a piece split between reversed
    and non-reversed cells is rejected when the coil groups are assigned. Default: an empty
    marker (no reversal).)";

constexpr char const* resistanceReportDoc = R"(Coil resistance report.

Parameters
----------
name : str
    Name of the report
coil_index : int
    Index of the coil)";

constexpr char const* inductanceReportDoc = R"(Computes the full magnetic inductance matrix for a system of coils.

The self-inductance of each coil is on the diagonal, the mutual inductance between different
coils off the diagonal.

Parameters
----------
name : str
    Name of the inductance report instance

Examples
--------
>>> report = MagneticInductanceReport("Coil Inductance")
>>> L = report.evaluate().to_numpy()
>>> numpy.allclose(L, [[0.03053, -0.03013], [-0.03013, 0.03052]], rtol=1e-2)
True)";

constexpr char const* inductanceEvaluateDoc = R"(Calculate and return the magnetic inductance matrix.

Returns
-------
Value
    A matrix containing self and mutual inductance values.)";

constexpr char const* inductanceNameDoc = R"(Return the name of the report.

Returns
-------
str
    The name assigned to the inductance report.)";

constexpr char const* currentReportDoc = R"(Report returning the current of an excitation coil.

Parameters
----------
name : str
    Name of the coil.
coil_index : int
    Index of the coil)";

constexpr char const* voltageReportDoc = R"(Report returning the voltage of an excitation coil.

Parameters
----------
name : str
    Name of the coil.
coil_index : int
    Index of the coil
contribution : ExcitationCoilVoltageReport.Contribution, optional
    Which contribution of the terminal voltage to report (default: Total))";

constexpr char const* contributionDoc = R"(Which contribution of the coil terminal voltage to report.

Total: Induced + Ohmic, the full physical terminal voltage.
Induced: the induced back-EMF only.
Ohmic: the DC ohmic drop R_dc * I only.)";

constexpr char const* fluxLinkageReportDoc = R"(Magnetic flux linkage report.

Parameters
----------
name : str
    Name of the report
coil_index : int
    Index of the coil)";

constexpr char const* backEmfReportDoc = R"(Back-electromotive force report.

Parameters
----------
name : str
    Name of the report
coil_index : int
    Index of the coil)";

constexpr char const* impedanceReportDoc = R"(Magnetic impedance report.

Parameters
----------
name : str
    Name of the report)";

// A coil report: Python base ReportTrait, its value and name through the interface's
// virtual members; the constructor is chained after.
template <typename Report>
nb::class_<Report, ReportTrait> exportCoilReport(nb::module_ const& m, char const* name, char const* doc,
                                                 char const* evaluateDoc, char const* nameDoc)
{
    // Takes the report by its base class and relies on virtual dispatch, so the same body serves
    // every report type bound through this template. value_to_python yields a general Python
    // object, which is why the signature is spelled out as typing.Any.
    auto const evaluate = [](ReportTrait const& report) { return value_to_python(report.evaluate()); };
    // The name is copied into a std::string, so the Python result does not depend on the report's
    // own storage.
    auto const getName = [](ReportTrait const& report) { return std::string(report.getName()); };
    // The class object is returned so that each caller can chain its own constructor. ReportTrait
    // has to be registered before this runs.
    return exportDerived<Report, ReportTrait>(m, name, doc)
        .def("evaluate", evaluate, nb::sig("def evaluate(self) -> typing.Any"), evaluateDoc)
        .def("get_name", getName, nameDoc);
}

} // namespace

} // namespace vornel::Electromagnetics::ExcitationCoil

namespace vornel {

// Each report gets evaluate and get_name from exportCoilReport and adds only its constructor here.
// The inductance and impedance reports take a name alone; the others also take the index of the
// coil they report on.
void register_Electromagnetics_ExcitationCoil_Reports(nb::module_ const& m)
{
    using namespace Electromagnetics::ExcitationCoil;
    exportCoilReport<ResistanceReport>(m, "ResistanceReport", resistanceReportDoc,
                                       "Evaluate the report and return the coil resistance.",
                                       "Return the name of the report.")
        .def(nb::init<std::string const&, int>(), "name"_a, "coil_index"_a);
    exportCoilReport<MagneticInductanceReport>(m, "MagneticInductanceReport", inductanceReportDoc,
                                               inductanceEvaluateDoc, inductanceNameDoc)
        .def(nb::init<std::string>(), "name"_a);
    exportCoilReport<ExcitationCoilCurrentReport>(m, "ExcitationCoilCurrentReport", currentReportDoc,
                                                  "Evaluate the report and return the coil current.",
                                                  "Return the name of the coil.")
        .def(nb::init<std::string, int>(), "name"_a, "coil_index"_a);

    using Contribution = ExcitationCoilVoltageReport::Contribution;
    // The class object is kept in a variable because the Contribution enum is nested in it and has
    // to be bound between the class and its constructor.
    auto voltage = exportCoilReport<ExcitationCoilVoltageReport>(
        m, "ExcitationCoilVoltageReport", voltageReportDoc, "Evaluate the report and return the coil voltage.",
        "Return the name of the coil.");
    // Bound before the constructor, whose default is a member of it.
    nb::enum_<Contribution> contribution(voltage, "Contribution", contributionDoc);
    // The values are not exported into the enclosing class, so a script writes
    // ExcitationCoilVoltageReport.Contribution.Ohmic in full.
    contribution.value("Total", Contribution::Total)
        .value("Induced", Contribution::Induced)
        .value("Ohmic", Contribution::Ohmic);
    set_enum_repr(contribution);
    // A call with just a name and an index reports the full terminal voltage, as Total is the
    // default.
    voltage.def(nb::init<std::string, int, Contribution>(), "name"_a, "coil_index"_a,
                "contribution"_a = Contribution::Total);

    exportCoilReport<MagneticFluxLinkageReport>(
        m, "MagneticFluxLinkageReport", fluxLinkageReportDoc,
        "Evaluate the report and return the magnetic flux linkage of the coil.",
        "Return the name of the MagneticFluxLinkageReport.")
        .def(nb::init<std::string, int const&>(), "name"_a, "coil_index"_a);
    exportCoilReport<BackElectromotiveForceReport>(
        m, "BackElectromotiveForceReport", backEmfReportDoc,
        "Evaluate the report and return the back-electromotive force of the coil.",
        "Return the name of the BackElectromotiveForceReport.")
        .def(nb::init<std::string const&, int>(), "name"_a, "coil_index"_a);
    exportCoilReport<MagneticImpedanceReport>(m, "MagneticImpedanceReport", impedanceReportDoc,
                                              "Evaluate the report and return the magnetic impedance of the coil.",
                                              "Return the name of the report.")
        .def(nb::init<std::string>(), "name"_a);
}

// Builds the submodule from the parts upwards: topologies, excitations, wire specifications and
// coil types come first, then the CoilSpecification that combines them, then the model that
// receives specifications, and finally the reports. Within each group the base class precedes its
// derived classes, because nanobind needs the base type when it creates a derived one.
void register_Electromagnetics_ExcitationCoil(nb::module_& em)
{
    using namespace Electromagnetics::ExcitationCoil;
    auto m = defineSubmodule(em, "coil");

    // The base is bound even though it gets no constructor here: CoilSpecification takes its
    // topology as a pointer to this type, which lets it accept an open or a closed one.
    exportView<CoilTopology>(m, "CoilTopology");
    exportDerived<CoilTopologyOpen, CoilTopology>(m, "CoilTopologyOpen", openDoc)
        .def(nb::init<Marker const&, Marker const&>(), "in_marker"_a, "out_marker"_a);
    exportDerived<CoilTopologyClosed, CoilTopology>(m, "CoilTopologyClosed", closedDoc)
        .def(nb::init<double, double, double, double, double, double>(), "x"_a, "y"_a, "z"_a, "dx"_a, "dy"_a,
             "dz"_a);

    exportView<CoilExcitation>(m, "CoilExcitation");
    // This getter and the next take the base class, so one pair of lambdas serves both the current
    // and the voltage excitation.
    auto const current = [](CoilExcitation const& self) { return value_to_python(self.getCurrent()); };
    auto const voltage = [](CoilExcitation const& self) { return value_to_python(self.getVoltage()); };
    // A factory replaces nb::init because the single argument may take several forms. The argument
    // allows None, so that to_cff_phasor answers it with the message listing the accepted forms.
    exportShared<CoilExcitationCurrent, CoilExcitation>(
        m, "CoilExcitationCurrent", currentDoc,
        [](nb::handle value) {
            // The conversion is wrapped in givenAs together with the class and argument names and
            // this class's Admits. The result unpacks into a real part and an imaginary part that
            // may be null.
            auto [re, im] = givenAs("CoilExcitationCurrent", "current", [&] { return to_cff_phasor(value, "current"); },
                                    CoilExcitationCurrent::Admits);
            // The null test on im picks the constructor: the number 3 uses the one-argument form,
            // 3+0j the two-argument form. Testing for a zero value instead would turn a phasor
            // with zero phase into a direct current.
            return im ? std::make_shared<CoilExcitationCurrent>(std::move(re), std::move(im))
                      : std::make_shared<CoilExcitationCurrent>(std::move(re));
        },
        "current"_a.none())
        .def("get_current", current, getCurrentDoc)
        .def("get_voltage", voltage, getVoltageDoc);
    // Follows the pattern of CoilExcitationCurrent with a second argument for the series
    // resistance, which has no default and so must be given.
    exportShared<CoilExcitationVoltage, CoilExcitation>(
        m, "CoilExcitationVoltage", voltageDoc,
        [](nb::handle value, nb::handle resistance) {
            // The voltage is converted before the resistance, so if both are wrong the script
            // hears about the voltage first.
            auto [re, im] = givenAs("CoilExcitationVoltage", "voltage", [&] { return to_cff_phasor(value, "voltage"); },
                                    CoilExcitationVoltage::Admits);
            auto r = givenAs("CoilExcitationVoltage", "resistance", [&] { return to_resistance(resistance); },
                             CoilExcitationVoltage::Admits);
            // All parts share one pointer type, so only count and position tell them apart: in the
            // two-argument form the second value is the resistance, whereas for
            // CoilExcitationCurrent it is the imaginary part. The compiler would not notice a
            // mix-up.
            return im ? std::make_shared<CoilExcitationVoltage>(std::move(re), std::move(im), std::move(r))
                      : std::make_shared<CoilExcitationVoltage>(std::move(re), std::move(r));
        },
        "voltage"_a.none(), "resistance"_a.none())
        .def("get_current", current, "Return the electric current.")
        .def("get_voltage", voltage, "Return the voltage.")
        .def("get_resistance", &CoilExcitationVoltage::getResistance, "Return the resistance.");

    exportView<CoilType>(m, "CoilType");
    // Bound ahead of CoilTypeStranded, whose constructor takes a wire specification and whose
    // getter returns one.
    exportView<StrandedWireSpecification>(m, "StrandedWireSpecification", wireDoc);
    // The default of 1.0 treats the whole bundle section as conductor, which is the uncorrected
    // case.
    exportDerived<StrandedWireSpecificationFillRatio, StrandedWireSpecification>(
        m, "StrandedWireSpecificationFillRatio", fillRatioDoc)
        .def(nb::init<double>(), "fill_ratio"_a = 1.0)
        .def(
            "get_fill_ratio", [](StrandedWireSpecificationFillRatio const& self) { return self.getFillRatio(); },
            "Retrieve the copper fill ratio (0 < f <= 1).");
    // The value is passed on in square metres without conversion, so a wire of 1 square millimetre
    // is given as 1e-6.
    exportDerived<StrandedWireSpecificationWireCrossSection, StrandedWireSpecification>(
        m, "StrandedWireSpecificationWireCrossSection", crossSectionDoc)
        .def(nb::init<double>(), "wire_cross_section"_a)
        .def("get_wire_cross_section", &StrandedWireSpecificationWireCrossSection::getWireCrossSection,
             "Retrieve the physical wire cross-section area, in square metres.");
    // The diameter is in metres, so a 1 mm wire is given as 1e-3 and not as 1.
    exportDerived<StrandedWireSpecificationWireDiameter, StrandedWireSpecification>(
        m, "StrandedWireSpecificationWireDiameter", diameterDoc)
        .def(nb::init<double>(), "wire_diameter"_a)
        .def("get_wire_diameter", &StrandedWireSpecificationWireDiameter::getWireDiameter,
             "Retrieve the physical wire diameter, in metres.");

    // The wire specification may be left out or given as None; either way the constructor receives
    // a null pointer, which the doc text defines as a unit fill ratio. The number of turns is
    // unsigned, so nanobind refuses a negative count with a TypeError.
    exportDerived<CoilTypeStranded, CoilType>(m, "CoilTypeStranded", strandedDoc)
        .def(nb::init<unsigned int, std::shared_ptr<StrandedWireSpecification>>(), "number_of_turns"_a,
             "wire_specification"_a.none() = nb::none())
        .def("get_number_of_turns", &CoilTypeStranded::getNumberOfTurns, "Retrieve the number of turns in the coil.")
        .def("get_wire_specification", &CoilTypeStranded::getWireSpecificationPtr, wireSpecificationDoc);

    using Drive = CoilTypeSolid::DriveMethod;
    // The class is created on its own first because DriveMethod is nested in it, and the
    // drive_method property below needs that enum registered to convert its value.
    nb::class_<CoilTypeSolid, CoilType> solid(m, "CoilTypeSolid", solidDoc);
    nb::enum_<Drive> drive(solid, "DriveMethod", "Drive method for a solid coil.");
    // export_values also places the names on the class itself, so CoilTypeSolid.Circuit and
    // CoilTypeSolid.DriveMethod.Circuit are the same value.
    drive.value("Circuit", Drive::Circuit).value("Source", Drive::Source).export_values();
    set_enum_repr(drive);
    // The constructor takes no arguments; a script selects the drive method afterwards by
    // assigning to the property.
    solid.def(nb::init<>())
        .def_prop_rw("drive_method", &CoilTypeSolid::getDriveMethod, &CoilTypeSolid::setDriveMethod,
                     "Get or set the drive method.");

    nb::class_<CoilSpecification> specification(m, "CoilSpecification", specificationDoc);
    // Has to run before any method is bound. note_method looks the owner up among the remembered
    // types when it files a method; a class not yet remembered would be filed as merely handed
    // out. A specification created by a script has no entry in that table, so its calls would no
    // longer be checked against an ended simulation.
    remember_simulation_bound<CoilSpecification>(specification);
    // The default Marker() is empty and reverses nothing; it is converted to a Python object while
    // binding, so Marker must already be registered. get_marker returns a reference into the
    // specification instead of a copy, and reference_internal keeps the specification alive while
    // the script holds that marker.
    specification.def(nb::init<std::string, Marker const&, std::shared_ptr<CoilTopology>, std::shared_ptr<CoilType>,
                      std::shared_ptr<CoilExcitation>, Marker const&>(),
             "name"_a, "marker"_a, "topology"_a, "type"_a, "excitation"_a, "reverse_direction"_a = Marker())
        .def(
            "get_marker", [](CoilSpecification const& self) -> Marker const& { return self.getMarker(); },
            nb::rv_policy::reference_internal, "Return the marker of the CoilSpecification.")
        .def(
            "get_name", [](CoilSpecification const& self) { return std::string(self.getName()); },
            "Return the name of the CoilSpecification.");

    // Starts without arguments and is filled by calling add_coil_specification once per coil.
    // ModelTrait is its Python base and must be registered beforehand.
    nb::class_<ExcitationCoilModel, ModelTrait>(
        m, "ExcitationCoilModel", "Class representing an Excitation Coil Model. Constructed with default properties.")
        .def(nb::init<>())
        .def("add_coil_specification", &ExcitationCoilModel::addCoilSpecification, "coil"_a,
             "Add a coil specification to the ExcitationCoilModel.");

    // The reports go into this same submodule, next to the coil classes, and not into one of their
    // own.
    register_Electromagnetics_ExcitationCoil_Reports(m);
}

} // namespace vornel
