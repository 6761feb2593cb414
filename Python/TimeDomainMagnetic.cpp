// Bindings of the transient magnetic area, `vornel.electromagnetics.timedomainmagnetic`: the
// materials with their property methods, the boundary and interface conditions, the solver
// with its line search, the refinement, the model and the force and torque reports.
#include "Core/Mesh/Marker.hpp"
#include "Core/Types/RigidTransform.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticForceReports.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethodBHCurve.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Nonlinear/LineSearch.hpp"
#include "Python/Coercion.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/vector.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

// The length of a value that supports the sequence protocol; a failed query raises its error.
Py_ssize_t sequenceLength(nb::handle value)
{
    Py_ssize_t const size = PyObject_Size(value.ptr());
    // A size of -1 means that the query failed and left an exception pending. nb::python_error
    // takes over that exception, so no other Python call may come in between. An empty sequence
    // gives 0, which is a valid answer and passes.
    if (size < 0) throw nb::python_error();
    return size;
}

} // namespace

// Turns a script's permeability value into a method object. The tests go from exact to loose:
// None, a finished method, a pair of curves, a number, and then an error. The pair is recognised
// by its shape rather than by a type. The material factory below calls this inside givenAs, which
// supplies the material's name and the argument's name.
std::shared_ptr<MagneticPermeabilityMethodTrait> to_magnetic_permeability_method(nb::handle value)
{
    // None means a non-magnetic material, not a missing value, so the caller gets a usable object
    // instead of an empty pointer.
    if (value.is_none()) return std::make_shared<MagneticPermeabilityMethodNonMagnetic>();
    if (nb::isinstance<MagneticPermeabilityMethodTrait>(value))
        return shared_ptr_from_python<MagneticPermeabilityMethodTrait>(value);
    // The order of the two tests matters: a float has no length, and asking for one would raise
    // instead of falling through to the number test. Just a length of 2 counts as a curve, so a
    // list of three values drops through to the error at the end.
    if (PySequence_Check(value.ptr()) && sequenceLength(value) == 2)
    {
        // nb::borrow adds a reference but does not check the type, so it is the PySequence_Check
        // above that justifies the indexing below.
        auto const pair = nb::borrow<nb::sequence>(value);
        // Field strength comes first and flux density second, the order of the curve class's own
        // keywords. The pair ([0, 100, 300], [0, 0.6, 1.1]) gives strength {0, 100, 300} and
        // density {0, 0.6, 1.1}. Both are copies, so editing the Python lists later does not
        // change the curve.
        auto const strength = cast_handle<std::vector<double>>(pair[0]);
        auto const density = cast_handle<std::vector<double>>(pair[1]);
        return std::make_shared<MagneticPermeabilityMethodBHCurve>(strength, density);
    }
    // A plain number is read as a relative permeability: 4000 gives a linear isotropic method with
    // the value 4000.
    if (is_python_number(value))
        return std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(property_number(value));
    throw make_type_error("Expected MagneticPermeabilityMethodTrait | float | int | None");
}

// Turns a script's conductivity value into a method object. Apart from None, the choice is made by
// type through the template list, as for the thermal properties, so no sequence is interpreted by
// its length here.
std::shared_ptr<ElectricConductivityMethodTrait> to_electric_conductivity_method(nb::handle value)
{
    using vornel::Common::LinearTemperatureCoefficient;
    using vornel::Common::TemperatureTable;
    // Settled ahead of the general dispatch, whose template list has no entry for None. A material
    // given no conductivity is therefore insulating.
    if (value.is_none()) return std::make_shared<ElectricConductivityPropertyMethodInsulating>();
    // Next to the number, the linear coefficient and the table, this list has a matrix entry for
    // anisotropic conduction: 5.8e7 becomes the constant method and a FixedMatrix the constant
    // tensor method. The message is a separate literal, so a new pair needs a new word there too.
    return to_property_method<
        ElectricConductivityMethodTrait, ElectricConductivityPropertyMethodConstant,
        PropertyMethodFrom<LinearTemperatureCoefficient, ElectricConductivityMethodLinearTemperatureCoefficient>,
        PropertyMethodFrom<TemperatureTable, ElectricConductivityMethodTemperatureTable>,
        PropertyMethodFrom<FixedMatrix, ElectricConductivityPropertyMethodConstantTensor>>(
        value, "Expected ElectricConductivityMethodTrait | TemperatureTable | LinearTemperatureCoefficient | "
               "FixedMatrix | float | int | None");
}

// Turns a script's remanence into a method object. There is no number branch, because a single
// value would say nothing about direction: 1.2 ends in the type error, while (0, 0, 1.2) is
// accepted.
std::shared_ptr<MagnetizationPropertyTrait> to_magnetization_method(nb::handle value)
{
    // None means no remanence and yields the zero method, so the material built from it still has
    // a magnetization object to work with.
    if (value.is_none()) return std::make_shared<MagnetizationPropertyMethodZero>();
    if (nb::isinstance<MagnetizationPropertyTrait>(value))
        return nb::cast<std::shared_ptr<MagnetizationPropertyTrait>>(value);
    // A FixedVector has no branch of its own, so it can come in just through this test, by acting
    // as a sequence of three. A sequence of another length drops through to the error. As above,
    // the length is asked for after the sequence check, since a number would raise.
    if (PySequence_Check(value.ptr()) && sequenceLength(value) == 3)
    {
        auto const items = nb::borrow<nb::sequence>(value);
        // The components are read by position, so (0, 0, 1.2) becomes x = 0, y = 0 and z = 1.2.
        // They are copied as doubles, and changing the sequence afterwards does not affect the
        // method.
        double const x = cast_handle<double>(items[0]);
        double const y = cast_handle<double>(items[1]);
        double const z = cast_handle<double>(items[2]);
        return std::make_shared<MagnetizationPropertyMethodConstant>(x, y, z);
    }
    throw make_type_error("Expected MagnetizationPropertyTrait | FixedVector | (x,y,z) sequence | None");
}

namespace {

constexpr char const* bhCurveDoc = R"(Magnetic Permeability Method for Nonlinear Isotropic Materials.

Parameters
----------
magnetic_field_strength : list of float
    Magnetic field strength
magnetic_flux_density : list of float
    Magnetic flux density)";

constexpr char const* linearIsotropicDoc = R"(Magnetic Permeability Method for Linear Isotropic Materials.

Parameters
----------
relative_permeability_value : float
    Relative permeability)";

constexpr char const* linearAnisotropicDoc = R"(Linear anisotropic magnetic permeability method.

Parameters
----------
permeability_tensor : FixedMatrix
    Permeability tensor)";

constexpr char const* timeDomainMagneticConductivityConstantDoc = R"(Linear isotropic electric conductivity method.

Parameters
----------
conductivity_value : float
    Electric conductivity value)";

constexpr char const* timeDomainMagneticConductivityLinearDoc = R"(Electric conductivity method using a linear temperature coefficient.)";

constexpr char const* timeDomainMagneticConductivityTableDoc = R"(Electric conductivity method from a temperature/conductivity table.

Parameters
----------
temperature_table : TemperatureTable
    Temperature and electric conductivity values)";

constexpr char const* conductivityTensorDoc = R"(Linear anisotropic electric conductivity method.

Parameters
----------
conductivity_tensor : FixedMatrix
    Electric conductivity tensor)";

constexpr char const* magnetizationDirectionDoc = R"(Magnetization method for constant magnetization and direction.

Parameters
----------
x : float
    X component of the magnetization
y : float
    Y component of the magnetization
z : float
    Z component of the magnetization)";

constexpr char const* magnetizationVariableDoc = R"(Magnetization method driven by a user-provided vector coefficient.

Accepts any vector coefficient function (CffExpressionVector, CffCylindricalCoordinate,
CffVectorComponent, ...), so that the remanent flux density can vary in space, for example
in poloidal or cylindrical magnetisation patterns.

Parameters
----------
magnetization : CffVectorVariableInputTrait
    The remanent flux density at each point)";

constexpr char const* generalMaterialDoc = R"(Time-domain magnetic general material.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
magnetic_permeability : MagneticPermeabilityMethodTrait, optional
    Magnetic permeability method (None -> non-magnetic)
electric_conductivity : ElectricConductivityMethodTrait, optional
    Electric conductivity method (None -> insulating)
remanent_flux_density : MagnetizationPropertyTrait, optional
    Magnetization method (None -> no remanence)
has_eddy_currents : bool, optional
    True if the material has eddy currents)";

constexpr char const* eddyDoc = R"(Set whether the material has eddy currents.

Parameters
----------
has_eddy_currents : bool
    True if the material has eddy currents)";

constexpr char const* timeDomainMagneticMaterialNameDoc = R"(Return the name of the material.

Returns
-------
str
    Name of the material.)";

constexpr char const* tangentialFieldDoc = R"(Tangential magnetic field boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
tangential_magnetic_field : CffVectorVariableInputTrait or sequence of 3 floats
    Tangential magnetic field coefficient; may be a time-varying CffExpressionVector, for
    example "[0, H0*exp(-{Time}/tau), 0]". In the T-Omega formulation it must be spatially
    uniform.)";

constexpr char const* tangentialFluxDoc = R"(Tangential magnetic flux boundary condition for simulations where the tangential
component of the magnetic flux is of interest.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary)";

constexpr char const* normalFieldDoc = R"(Normal magnetic field boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary)";

// Adjacent literals are joined without a separator, so the blank before the closing quote is what
// keeps the words apart. The same holds for the other docstrings written in pieces.
constexpr char const* symmetryDoc = "Whether matched DOFs are stitched continuously (PERIODIC) or with a sign flip "
                                    "(ANTI_PERIODIC) across the interface.";

constexpr char const* timeDomainMagneticMatchingDoc = R"(Matching interface condition for the time-domain magnetic field.

The geometric matching maps side 1 (marker1) onto side 0 (marker0) by the rigid transform
T(x) = R*x + t. The orientation-aware H(curl) DOF sign relation holds for any orthogonal R,
reflections included, so 2-pole, 4-pole and other rotational sectors are expressed directly.

Parameters
----------
name : str
    Name of the condition
marker0 : Marker
    Side-0 marker
marker1 : Marker
    Side-1 marker
symmetry : InterfaceSymmetry, optional
    PERIODIC (default, continuous matching) or ANTI_PERIODIC (sign-flipped matching, for
    example one pole pitch of an electrical machine)
translation : tuple of 3 floats, optional
    (tx, ty, tz) added to the side-1 face and DOF positions after the rotation, or None for
    no translation (touching interfaces). For faces apart in space it is the periodicity
    vector pointing from marker1 to marker0, for example (-L/2, 0, 0) for a half-period
    condition between x = 0 and x = L/2.
rotation : 3x3 nested sequence, optional
    Row-major rotation matrix, or None for the identity, for example
    [[-1,0,0],[0,-1,0],[0,0,1]] for a 180 degree rotation about z (2-pole half-cylinder
    model). The matrix must be orthogonal, because the H(curl) edge-sign rule relies on
    (R u).(R v) = u.v.)";

constexpr char const* lineSearchDoc = R"(Newton line-search controller.

Inactive by default, in which case the solver just applies the configured under-relaxation
factor at each outer iteration.)";

constexpr char const* lineSearchStrategyDoc = R"(Pick the extrapolation fit: TwoPointLinear (default), ThreePointQuadratic or
ResidualMinimization. ThreePointQuadratic adds the free g(0) anchor taken from the just-solved
Newton system to capture the leading anharmonic correction along the Newton ray.)";

constexpr char const* skipDoc = "Skip the line search when the norm of the right-hand side b is below the "
                                "threshold. Default 0 = never skip.";

constexpr char const* maxAlphaDoc = R"(Set the upper clamp on the extrapolated alpha. Default 2.0.

1.0 forbids over-relaxation, which suits stiff power-law constitutive laws (high-temperature
superconductors) where stepping past the Newton prediction destabilises the iteration.)";

constexpr char const* accelerationDoc = R"(Switch on a p-multigrid preconditioner of the linear solve.

It lowers the iteration count at high polynomial order and requires model order 2 or more. It
supports volume source terms (coil currents, magnet remanence) and field-dependent conductivity
(frozen per material region); matching-interface conditions and nonlinear (B-H curve) or
anisotropic permeability are not supported and raise an error.)";

constexpr char const* cgCountsDoc = "Return the inner conjugate-gradient iteration count of every outer linear solve, "
                                    "in order: a quality measure of the p-multigrid preconditioner.";

constexpr char const* timeDomainMagneticErrorEstimateDoc =
    "Return the relative Zienkiewicz-Zhu (recovery) a-posteriori energy-error estimate of the magnetic flux density "
    "- asymptotically exact (dimensionless; multiply by 100 for percent).";
constexpr char const* timeDomainMagneticResidualDoc =
    "Return the residual-based, coefficient-robust a-posteriori error indicator (energy norm) of the magnetic flux "
    "density, sharp at interfaces. Drives adaptive refinement.";
constexpr char const* timeDomainMagneticCompleteResidualDoc =
    "Return the interface indicator plus the interior source-residual term h_K*||J_s|| (non-zero in the coil; "
    "excluded from the interface indicator and from marking, exposed for completeness).";
// With the fraction at 0.3 and a largest indicator of 0.02, the threshold is 0.006: an element at
// 0.007 is refined and one at 0.005 is not.
constexpr char const* timeDomainMagneticMarkingDoc =
    "Set the fixed-fraction-of-maximum marking threshold (default 0.3): an element is refined when its indicator "
    "exceeds fraction times the largest indicator.";

constexpr char const* timeDomainMagneticModelDoc = R"(Time-domain magnetic model.

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Order of the polynomial functions used to approximate the solution within each finite element.
magnetostatic_initialization : bool, optional
    Whether to perform the magnetostatic initialization.
formulation : Formulation, optional
    Electric (A, the default) or magnetic (TOmega, for magnetostatics only) formulation.)";

constexpr char const* forceDoc = R"(MagneticForceReport returns the force acting on a body.

Parameters
----------
name : str
    Name of the report
marker : Marker
    Marker of the body)";

constexpr char const* torqueDoc = R"(Magnetic force report that computes the magnetic torque on a marker.

Parameters
----------
name : str
    Name of the report
marker : Marker
    Marker of the body for which the report is generated)";

constexpr char const* forceEvaluateDoc = R"(Evaluate the report and return the magnetic force acting on the body.

Returns
-------
FixedVector
    The calculated force vector.)";

constexpr char const* torqueEvaluateDoc = R"(Evaluate the report and return the magnetic torque on the body.

Returns
-------
FixedVector
    The calculated torque vector about the origin.)";

constexpr char const* reportNameDoc = R"(Return the name of the report.

Returns
-------
str
    Name of the report.)";

// A copy: the conditions have no setters, and changing what a script got back must not
// change the condition.
template <typename Condition>
Marker copyMarker(Condition const& condition)
{
    // The declared return type makes the copy: whatever getMarker yields initialises a new Marker,
    // which Python then owns. Changing the return type to a reference would undo this for the four
    // conditions that use the function.
    return condition.getMarker();
}

// Binds one kind of report on a body. The force and torque reports share the constructor and the
// three methods, and differ in the C++ type, the Python name and the texts. A report type used
// here needs evaluate, getMarker and getName, all callable on a const object.
template <typename Report>
void exportBodyReport(nb::module_ const& m, char const* name, char const* doc, char const* evaluateDoc)
{
    // The signature of evaluate is written by hand, so its documentation says typing.Any whatever
    // value_to_python returns. Unlike copyMarker, get_marker hands out the report's own marker:
    // the lambda's reference return type avoids a copy, and reference_internal keeps the report
    // alive while the marker is in use. The docstring of get_marker is put together in a
    // temporary, which is enough because it lives until the statement ends and nanobind keeps its
    // own copy of the text.
    exportDerived<Report, ReportTrait>(m, name, doc)
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a)
        .def(
            "evaluate", [](Report const& report) { return value_to_python(report.evaluate()); },
            nb::sig("def evaluate(self) -> typing.Any"), evaluateDoc)
        .def(
            "get_marker", [](Report const& report) -> Marker const& { return report.getMarker(); },
            nb::rv_policy::reference_internal, (std::string("Return the marker of the ") + name + ".").c_str())
        .def(
            "get_name", [](Report const& report) { return std::string(report.getName()); }, reportNameDoc);
}

} // namespace

// Binds the permeability, conductivity and magnetization methods and then the material that
// combines them. Each family starts with its trait, since nanobind has to know a base before a
// class derived from it is added. The method classes serve scripts that want to name a method
// explicitly; shorter forms such as a number or None are handled by the converters in the
// material's factory.
void register_TimeDomainMagnetic_Material(nb::module_ const& m)
{
    using vornel::Common::LinearTemperatureCoefficient;
    using vornel::Common::TemperatureTable;
    exportView<TimeDomainMagneticMaterialTrait>(m, "TimeDomainMagneticMaterialTrait");
    exportView<MagneticPermeabilityMethodTrait>(m, "MagneticPermeabilityMethodTrait");
    // The class can be created without arguments and is also what the permeability converter makes
    // from None, so passing it explicitly and leaving the argument out lead to the same kind of
    // method.
    exportDerived<MagneticPermeabilityMethodNonMagnetic, MagneticPermeabilityMethodTrait>(
        m, "MagneticPermeabilityMethodNonMagnetic")
        .def(nb::init<>());
    // The two lists are copied into vectors. Giving the material a pair of lists instead builds
    // this same class, with the same order of strength before density.
    exportDerived<MagneticPermeabilityMethodBHCurve, MagneticPermeabilityMethodTrait>(
        m, "MagneticPermeabilityMethodBHCurve", bhCurveDoc)
        .def(nb::init<std::vector<double>, std::vector<double>>(), "magnetic_field_strength"_a,
             "magnetic_flux_density"_a);
    exportDerived<MagneticPermeabilityMethodLinearIsotropic, MagneticPermeabilityMethodTrait>(
        m, "MagneticPermeabilityMethodLinearIsotropic", linearIsotropicDoc)
        .def(nb::init<double>(), "relative_permeability_value"_a);
    // The Python name differs from the C++ class name here, and does so again for several
    // conductivity and magnetization classes below. Scripts depend on the quoted name, so a search
    // for a name seen in a script has to start from these strings.
    exportDerived<MagneticPermeabilityPropertyMethodConstantTensor, MagneticPermeabilityMethodTrait>(
        m, "MagneticPermeabilityMethodLinearAnisotropic", linearAnisotropicDoc)
        .def(nb::init<FixedMatrix const&>(), "permeability_tensor"_a);

    exportView<ElectricConductivityMethodTrait>(m, "ElectricConductivityMethodTrait");
    exportDerived<ElectricConductivityPropertyMethodInsulating, ElectricConductivityMethodTrait>(
        m, "ElectricConductivityMethodInsulating")
        .def(nb::init<>());
    exportDerived<ElectricConductivityPropertyMethodConstant, ElectricConductivityMethodTrait>(
        m, "ElectricConductivityMethodLinearIsotropic", timeDomainMagneticConductivityConstantDoc)
        .def(nb::init<double>(), "conductivity_value"_a);
    // The coefficient must be a finished LinearTemperatureCoefficient object. nanobind looks its
    // type up when a script makes the call, so that type must have been bound by then.
    exportDerived<ElectricConductivityMethodLinearTemperatureCoefficient, ElectricConductivityMethodTrait>(
        m, "ElectricConductivityMethodLinearTemperatureCoefficient", timeDomainMagneticConductivityLinearDoc)
        .def(nb::init<LinearTemperatureCoefficient const&>(), "linear_temperature_coefficient"_a);
    exportDerived<ElectricConductivityMethodTemperatureTable, ElectricConductivityMethodTrait>(
        m, "ElectricConductivityMethodTemperatureTable", timeDomainMagneticConductivityTableDoc)
        .def(nb::init<TemperatureTable const&>(), "temperature_table"_a);
    // Takes the matrix as a FixedMatrix, the same type that the conductivity converter recognises,
    // so a material accepts either the bare matrix or this method object.
    exportDerived<ElectricConductivityPropertyMethodConstantTensor, ElectricConductivityMethodTrait>(
        m, "ElectricConductivityMethodLinearAnisotropic", conductivityTensorDoc)
        .def(nb::init<FixedMatrix const&>(), "conductivity_tensor"_a);

    exportView<MagnetizationPropertyTrait>(m, "MagnetizationPropertyTrait");
    // This is what the magnetization converter makes from None; MagnetizationMethodDirection below
    // is what it makes from three numbers.
    exportDerived<MagnetizationPropertyMethodZero, MagnetizationPropertyTrait>(m, "MagnetizationMethodNoMagnetization")
        .def(nb::init<>());
    exportDerived<MagnetizationPropertyMethodConstant, MagnetizationPropertyTrait>(m, "MagnetizationMethodDirection",
                                                                                   magnetizationDirectionDoc)
        .def(nb::init<double, double, double>(), "x"_a, "y"_a, "z"_a);
    // The coefficient is passed as a shared_ptr, so the method can hold on to it after the script
    // has dropped its own reference. With none(false), None is refused instead of arriving as an
    // empty pointer.
    exportDerived<MagnetizationPropertyMethodVariable, MagnetizationPropertyTrait>(m, "MagnetizationMethodVariable",
                                                                                   magnetizationVariableDoc)
        .def(nb::init<std::shared_ptr<CffVectorVariableInputTrait>>(), "magnetization"_a.none(false));

    using H = nb::handle;
    using Material = TimeDomainMagneticGeneralMaterial;
    // The three properties arrive as handles and default to None, and each converter turns None
    // into a real method. A material given just a name and a marker is thus non-magnetic,
    // insulating and without remanence, with has_eddy_currents true. The explicit none() allows a
    // script to pass None itself as well as leave the argument out.
    auto material = exportShared<Material, TimeDomainMagneticMaterialTrait>(
        m, "TimeDomainMagneticGeneralMaterial", generalMaterialDoc,
        [](std::string const& name, Marker const& marker, H permeability, H conductivity, H remanence, bool eddy) {
            // For a material named "core" this reads "TimeDomainMagneticGeneralMaterial 'core'".
            // The three conversions share the text, and each adds the name of its own argument.
            auto const owner = std::format("TimeDomainMagneticGeneralMaterial '{}'", name);
            // The conversions run in the order of the arguments, and the first to throw ends the
            // call, so one bad argument is reported at a time. The quoted name repeats the keyword
            // further down and must change with it. Material::Admits goes along in all three calls
            // and has to be given to a fourth one as well.
            auto mu = givenAs(owner, "magnetic_permeability", [&] { return to_magnetic_permeability_method(permeability); },
                              Material::Admits);
            auto sigma = givenAs(owner, "electric_conductivity",
                                 [&] { return to_electric_conductivity_method(conductivity); }, Material::Admits);
            auto remanent = givenAs(owner, "remanent_flux_density", [&] { return to_magnetization_method(remanence); },
                                    Material::Admits);
            // The three pointers are moved because the factory has no further use for them. The
            // constructor takes the methods in the order permeability, conductivity, remanence,
            // followed by the eddy current flag.
            return std::make_shared<Material>(name, marker, std::move(mu), std::move(sigma), std::move(remanent), eddy);
        },
        "name"_a, "marker"_a, "magnetic_permeability"_a.none() = nb::none(),
        "electric_conductivity"_a.none() = nb::none(), "remanent_flux_density"_a.none() = nb::none(),
        "has_eddy_currents"_a = true);
    // The flag is the one property of the material that this binding lets a script change after
    // construction; the three methods are fixed by the constructor call.
    material.def("set_eddy_currents", &Material::setEddyCurrents, "has_eddy_currents"_a, eddyDoc);
    withMarkerOf(material).def(
        "get_name", [](Material const& self) { return std::string(self.getName()); },
        timeDomainMagneticMaterialNameDoc);
}

void register_TimeDomainMagnetic_Conditions(nb::module_ const& m)
{
    // The base of the four conditions below, so it has to be bound before them.
    exportView<TimeDomainMagneticConditionTrait>(m, "TimeDomainMagneticConditionTrait");

    using Tangential = TangentialMagneticFieldBoundaryCondition;
    // A handle is used for the field because the argument may be a coefficient object or a plain
    // sequence of three numbers. The factory settles which, so the C++ constructor sees just the
    // converted vector.
    exportShared<Tangential, TimeDomainMagneticConditionTrait>(
        m, "TangentialMagneticFieldBoundaryCondition", tangentialFieldDoc,
        [](std::string const& name, Marker const& marker, nb::handle field) {
            // Converted before the condition is created, so a field that cannot be used leaves
            // nothing behind. The quoted argument name has to match the keyword below, or the
            // error would point to an argument that the script does not know.
            auto vector = givenAs(std::format("TangentialMagneticFieldBoundaryCondition '{}'", name),
                                  "tangential_magnetic_field", [&] { return to_cff_vector(field, false); },
                                  Tangential::Admits);
            return std::make_shared<Tangential>(name, marker, std::move(vector));
        },
        "name"_a, "marker"_a, "tangential_magnetic_field"_a.none(false))
        .def("get_marker", &copyMarker<Tangential>, "Return the marker of the TangentialMagneticFieldBoundaryCondition.")
        .def(
            "get_name", [](Tangential const& self) { return std::string(self.getName()); },
            "Return the name of the TangentialMagneticFieldBoundaryCondition.\n\nReturns\n-------\nstr\n    Name of "
            "the TangentialMagneticFieldBoundaryCondition.");

    using Flux = TangentialMagneticFluxBoundaryCondition;
    // The condition carries no value, so there is nothing to convert and the constructor is bound
    // as it is. get_marker returns a copy here too, through the shared template.
    exportDerived<Flux, TimeDomainMagneticConditionTrait>(m, "TangentialMagneticFluxBoundaryCondition",
                                                          tangentialFluxDoc)
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a)
        .def("get_marker", &copyMarker<Flux>, "Return the marker of the TangentialMagneticFluxBoundaryCondition.")
        .def(
            "get_name", [](Flux const& self) { return std::string(self.getName()); },
            "Return the name of the TangentialMagneticFluxBoundaryCondition.\n\nReturns\n-------\nstr\n    Name of "
            "the TangentialMagneticFluxBoundaryCondition.");

    using Normal = NormalMagneticFieldBoundaryCondition;
    // Bound like the flux condition above. The two share argument types and differ in the C++
    // class alone, so the template argument and the quoted name have to be kept in step.
    exportDerived<Normal, TimeDomainMagneticConditionTrait>(m, "NormalMagneticFieldBoundaryCondition", normalFieldDoc)
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a)
        .def("get_marker", &copyMarker<Normal>, "Return the marker of the NormalMagneticFieldBoundaryCondition.")
        .def(
            "get_name", [](Normal const& self) { return std::string(self.getName()); },
            "Return the name of the NormalMagneticFieldBoundaryCondition.");

    // Bound with nb::enum_ directly, so that each value can carry its own docstring. It has to
    // come before MatchingInterfaceCondition, whose default PERIODIC is converted to a Python
    // object during registration; with the enum still unknown that conversion would fail.
    // export_values also places both names in the module itself, so PERIODIC can be reached with
    // or without the InterfaceSymmetry prefix.
    nb::enum_<InterfaceSymmetry> symmetry(m, "InterfaceSymmetry", symmetryDoc);
    symmetry
        .value("PERIODIC", InterfaceSymmetry::PERIODIC,
               "Field is identical on both sides. For full-period sectors (one pole pair of a motor, a full lattice "
               "cell).")
        .value("ANTI_PERIODIC", InterfaceSymmetry::ANTI_PERIODIC,
               "Field reverses sign across the interface. For half-period sectors with alternating polarity (one "
               "pole pitch of a motor, a magnet slab with alternating magnetization).")
        .export_values();
    set_enum_repr(symmetry);

    using Matching = MatchingInterfaceCondition;
    // The translation and rotation stay handles because each may be None or a nested Python
    // sequence. The symmetry is typed, so nanobind itself rejects a value that is not an
    // InterfaceSymmetry.
    exportShared<Matching, TimeDomainMagneticConditionTrait>(
        m, "MatchingInterfaceCondition", timeDomainMagneticMatchingDoc,
        [](std::string const& name, Marker const& marker0, Marker const& marker1, InterfaceSymmetry symmetry,
           nb::handle translation, nb::handle rotation) {
            // Both handles are passed on as they came, None included, and the transform is built
            // before the condition, so an error here leaves no condition behind. By the formula in
            // the docstring, a translation of (-0.1, 0, 0) without rotation takes a side-1 point
            // at x = 0.1 to x = 0 on side 0.
            auto const transform = Types::build_rigid_transform(translation, rotation);
            // The order of the two markers gives the transform its direction: it maps marker1 onto
            // marker0. Exchanging them would call for the inverse transform.
            return std::make_shared<Matching>(name, marker0, marker1, symmetry, transform);
        },
        "name"_a, "marker0"_a, "marker1"_a, "symmetry"_a = InterfaceSymmetry::PERIODIC,
        "translation"_a.none() = nb::none(), "rotation"_a.none() = nb::none())
        .def("get_marker", &copyMarker<Matching>, "Return the marker of the MatchingInterfaceCondition.")
        .def(
            "get_name", [](Matching const& self) { return std::string(self.getName()); },
            "Return the name of the MatchingInterfaceCondition.");
}

void register_TimeDomainMagnetic_Reports(nb::module_ const& m)
{
    // Both reports derive from ReportTrait, which is not bound in this area and must be known
    // before this step runs.
    exportBodyReport<MagneticForceReport>(m, "MagneticForceReport", forceDoc, forceEvaluateDoc);
    exportBodyReport<MagneticTorqueReport>(m, "MagneticTorqueReport", torqueDoc, torqueEvaluateDoc);
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

namespace vornel {

// Entry point for the area, called with the electromagnetics module rather than the top one.
// Materials and conditions are bound first, then the line search, the solver and the refinement,
// and then the model that hands the latter objects out. A script normally gets at them in the
// other direction: from the model to its solver, and from the solver to its line search.
void register_Electromagnetics_TimeDomainMagnetic(nb::module_& em)
{
    using namespace Electromagnetics::TimeDomainMagnetic;
    using Nonlinear::LineSearch;
    auto m = defineSubmodule(em, "timedomainmagnetic");
    // Formulation is already bound in the parent module, and this line adds a second name for the
    // same type instead of binding it again. The parent must have the attribute by now, otherwise
    // the lookup raises and the import fails. The model's default Formulation::A below also relies
    // on the enum being known.
    m.attr("Formulation") = em.attr("Formulation");
    register_TimeDomainMagnetic_Material(m);
    register_TimeDomainMagnetic_Conditions(m);

    using Strategy = LineSearch::Strategy;
    // Bound ahead of LineSearch, whose set_strategy and get_strategy exchange these values. A
    // strategy added in C++ stays out of reach from Python until it gets a row here.
    exportEnum<Strategy>(m, "LineSearchStrategy",
                         {{"TwoPointLinear", Strategy::TwoPointLinear},
                          {"ThreePointQuadratic", Strategy::ThreePointQuadratic},
                          {"ResidualMinimization", Strategy::ResidualMinimization}},
                         true);
    // No constructor is added here, as a line search belongs to a solver and is reached through
    // get_line_search. Since the window counts from 1 and includes both ends,
    // set_iteration_window(2, 5) covers the outer iterations 2, 3, 4 and 5.
    exportView<LineSearch>(m, "LineSearch", lineSearchDoc)
        .def("set_active", &LineSearch::setActive, "active"_a, "Turn the line search on or off.")
        .def("is_active", &LineSearch::isActive)
        .def("set_strategy", &LineSearch::setStrategy, "strategy"_a, lineSearchStrategyDoc)
        .def("get_strategy", &LineSearch::getStrategy)
        .def("set_iteration_window", &LineSearch::setIterationWindow, "min_iter"_a, "max_iter"_a,
             "Restrict the line search to outer iterations in [min_iter, max_iter] (1-indexed, inclusive).")
        .def("set_residual_skip_threshold", &LineSearch::setResidualSkipThreshold, "threshold"_a, skipDoc)
        .def("set_max_alpha", &LineSearch::setMaxAlpha, "max_alpha"_a, maxAlphaDoc)
        .def("get_max_alpha", &LineSearch::getMaxAlpha);

    // Has to be known before a script calls the solver's caching setter or getter. Just the two
    // listed values can be selected from Python.
    exportEnum<PreconditionerCaching>(
        m, "PreconditionerCaching",
        {{"Off", PreconditionerCaching::Off}, {"Geometry", PreconditionerCaching::Geometry}});

    using Solver = TimeDomainMagneticSolver;
    // No constructor is added here either: a script obtains the solver from a model.
    // get_line_search returns the solver's own object, so settings made on it take effect in that
    // solver, and its reference_internal policy keeps the solver alive while the line search is
    // held. As with the thermal solver, the defaults in the docstrings are plain text to be kept
    // in line with the C++ values by hand.
    exportView<Solver>(m, "TimeDomainMagneticSolver")
        .def("set_verbose", &Solver::setVerbose, "verbose"_a, "Set the verbosity level")
        .def("set_preconditioner_caching", &Solver::setPreconditionerCaching, "caching"_a,
             "Select what the AMS preconditioner caches across solves (default: Geometry — reuse the mesh-only "
             "discrete gradient / interpolation auxiliary).")
        .def("get_preconditioner_caching", &Solver::getPreconditionerCaching)
        .def("set_iteration_number", &Solver::setIterationNumber, "iteration_number"_a,
             "Set the maximum number of iterations of the linear solver. Default 250.")
        .def("set_relative_tolerance", &Solver::setRelativeTolerance, "relative_tolerance"_a,
             "Set the relative tolerance of the linear solver. Default 1e-6.")
        .def("set_absolute_tolerance", &Solver::setAbsoluteTolerance, "absolute_tolerance"_a,
             "Set the absolute tolerance of the linear solver. Default 0.")
        .def("set_under_relaxation_factor", &Solver::setUnderrelaxationFactor, "under_relaxation_factor"_a,
             "Set the under relaxation factor. Default 1.0 (no under-relaxation).")
        .def("set_frozen", &Solver::setFrozen, "is_frozen"_a, "Set the solver to frozen state")
        .def("set_use_high_order_acceleration", &Solver::setUseHighOrderAcceleration,
             "use_high_order_acceleration"_a, accelerationDoc)
        .def(
            "get_line_search", [](Solver& solver) -> LineSearch& { return solver.getLineSearch(); },
            nb::rv_policy::reference_internal,
            "Return the Newton line search attached to this solver. Default-constructed disabled.")
        .def(
            "get_cg_iteration_counts",
            [](Solver const& solver) {
                // The counts are copied into a vector that becomes a Python list. The list is a
                // snapshot: neither later solves nor clear_cg_iteration_counts change one that a
                // script already holds.
                auto const counts = solver.getCgIterationCounts();
                return std::vector<int>(counts.begin(), counts.end());
            },
            cgCountsDoc)
        .def("clear_cg_iteration_counts", &Solver::clearCgIterationCounts,
             "Reset the recorded inner-CG iteration counts.");

    using Refinement = TimeDomainMagneticRefinement;
    // Reached through the model's get_refinement, so no constructor is added. The methods are
    // bound as member pointers, and their results go to Python just as the C++ functions return
    // them.
    exportView<Refinement>(m, "TimeDomainMagneticRefinement")
        .def("compute_error_estimate", &Refinement::computeErrorEstimate, timeDomainMagneticErrorEstimateDoc)
        .def("compute_residual_error_indicator", &Refinement::computeResidualErrorIndicator,
             timeDomainMagneticResidualDoc)
        .def("compute_complete_residual_error_indicator", &Refinement::computeCompleteResidualErrorIndicator,
             timeDomainMagneticCompleteResidualDoc)
        .def("set_marking_fraction", &Refinement::setMarkingFraction, "fraction"_a, timeDomainMagneticMarkingDoc)
        .def("get_marking_fraction", &Refinement::getMarkingFraction);

    using Model = TimeDomainMagneticModel;
    // The class object is kept in a variable because several helpers add to it in turn. ModelTrait
    // is named as the base and must have been bound before.
    nb::class_<Model, ModelTrait> model(m, "TimeDomainMagneticModel", timeDomainMagneticModelDoc);
    withAdmitted(model);
    // nb::new_ turns the factory into the class's __new__, so the shared_ptr it returns becomes
    // the Python object. The default marker and formulation are converted during registration,
    // which requires Marker and Formulation to be bound by now. A call without arguments gives
    // order 1, no magnetostatic initialization and Formulation::A.
    model.def(nb::new_([](Marker const& marker, int order, bool magnetostatic, Formulation formulation) {
                  // The fourth constructor argument is fixed to true and cannot be set from
                  // Python. It sits next to another bool, so exchanging the two would compile and
                  // pass the script's choice to the wrong parameter.
                  return std::make_shared<Model>(marker, order, magnetostatic, true, formulation);
              }),
              "marker"_a = Marker(Where::Volume, true), "order"_a = 1, "magnetostatic_initialization"_a = false,
              "formulation"_a = Formulation::A);
    // The inner call runs first and adds the condition list, and its result is what the material
    // list is then added to. Both use the word "magnetic", which has to stay the same in the two
    // calls if it is changed.
    withMaterialList<TimeDomainMagneticMaterialTrait>(
        withConditionList<TimeDomainMagneticConditionTrait>(model, "magnetic"), "magnetic");
    // get_solver returns a raw pointer to an object the model owns. The reference_internal policy
    // is essential: by default nanobind takes ownership of a returned pointer and would delete the
    // solver together with its Python wrapper. The policy also keeps the model alive while the
    // solver is held. get_refinement spells out a reference return type for a similar reason,
    // since deduction would copy the refinement and a marking fraction set on the copy would not
    // reach the model.
    withMarkerOf(model)
        .def(
            "get_solver", [](Model const& self) { return self.getSolver().get(); }, nb::rv_policy::reference_internal)
        .def(
            "get_refinement", [](Model const& self) -> Refinement& { return self.getRefinement(); },
            nb::rv_policy::reference_internal,
            "Return the adaptive refinement (query the recovery/residual error estimates and configure marking "
            "through it).")
        .def(
            "number_of_dofs", [](Model const& self) { return self.numberOfDofs(); },
            "[dev only] Return the number of degrees of freedom in the H(curl) FE space.")
        .def("reset", &Model::reset, "Zero the magnetic vector potential and its previous-step history.");

    // The reports take just a name and a marker, so they do not depend on the model class bound
    // above, and this step could stand anywhere after the submodule is created.
    register_TimeDomainMagnetic_Reports(m);
}

} // namespace vornel
