// Bindings of the coefficient functions: the interfaces every coefficient class derives
// from, the registry of named functions, the concrete functions a script builds by hand,
// the initial condition and the temperature-law records of `vornel.methods`.
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffCylindricalCoordinate.hpp"
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Base/Coefficients/CffTimeSignals.hpp"
#include "Base/Coefficients/CffVectorComponent.hpp"
#include "Base/Initialization/InitialCondition.hpp"
#include "Base/Methods/MaterialLaw.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Types/RigidTransform.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <format>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

// Lets std::format print a coefficient record directly. Parsing is inherited from the string
// formatter, so string options such as width or alignment are accepted and apply to the whole
// assembled text. The specialization belongs to std and has to be visible before the first
// std::format call on the type, which is why it stands ahead of the vornel namespace.
template <>
struct std::formatter<vornel::CoefficientProperty> : std::formatter<std::string>
{
    auto format(vornel::CoefficientProperty const& p, std::format_context& context) const
    {
        // Joins the fields into one string first, then hands it to the base formatter. A record
        // named "Speed" with dimension "m/s" gives "Speed [m/s] ", with the trailing space as part
        // of the text; an empty dimension still leaves its brackets, as in "Speed [] ".
        return std::formatter<std::string>::format(p.name + " [" + p.dimension + "] ", context);
    }
};

namespace vornel {

constexpr char const* coefficientFunctionManagerDoc = R"(CoefficientFunctionManager

Manages scalar, vector, and matrix coefficient functions. Users can register
their own coefficient functions and retrieve them by name.)";

constexpr char const* coefficientFunctionManagerRegisterUserDoc = R"(Register a user-defined coefficient function.

This method is overloaded to support scalar, vector, and matrix coefficient functions.

Parameters
----------
name : str
    Name of the coefficient function.
cff : Union[CffScalarVariableTrait, CffVectorVariableTrait, CffMatrixVariableTrait]
    The coefficient function to register.)";

constexpr char const* coefficientFunctionManagerListFunctionsDoc = R"(List all registered coefficient function names.

Returns
-------
list of str
    Names of registered scalar, vector, and matrix coefficient functions.)";

// Has to run before register_Base_Coefficients, because the concrete classes there name these
// interfaces as their bases and nanobind needs a base type to be registered before a class
// deriving from it.
void register_Core_Coefficients(nb::module_& m)
{
    // Complex-vector functions are listed by the registry too, so their kind needs a member:
    // without it, reading the type of such a record would fail.
    exportEnum<CffEngineValueType>(m, "CffEngineValueType",
                                   {{"Scalar", CffEngineValueType::Scalar},
                                    {"Vector", CffEngineValueType::Vector},
                                    {"Matrix", CffEngineValueType::Matrix},
                                    {"SymmetricTensor", CffEngineValueType::SymmetricTensor},
                                    {"ComplexVector", CffEngineValueType::ComplexVector}});

    // One captureless lambda serves both __str__ and __repr__, so a record looks the same whether
    // it is printed alone or shown inside a list.
    auto const display = [](CoefficientProperty const& p) { return std::format("{}", p); };
    // A script can create an empty record but can't fill it, since the three properties have
    // getters only. Each getter lambda returns by value, so what Python receives is a copy,
    // independent of the record's lifetime.
    nb::class_<CoefficientProperty>(m, "CoefficientProperty")
        .def(nb::init<>())
        .def_prop_ro("name", [](CoefficientProperty const& p) { return p.name; })
        .def_prop_ro("type", [](CoefficientProperty const& p) { return p.type; })
        .def_prop_ro("dimension", [](CoefficientProperty const& p) { return p.dimension; })
        .def("__str__", display)
        .def("__repr__", display);

    // The three root interfaces come first because the input variants below use them as bases;
    // moving a derived line above its root would break the registration when the module loads.
    exportView<CffScalarVariableTrait>(m, "CffScalarVariableTrait");
    exportView<CffVectorVariableTrait>(m, "CffVectorVariableTrait");
    exportView<CffMatrixVariableTrait>(m, "CffMatrixVariableTrait");
    // An input variant is also an instance of its root interface. A function deriving from the
    // scalar input variant is therefore accepted wherever the plain scalar interface is asked for,
    // as in register_user, while a parameter typed as the input variant refuses an object that has
    // only the root interface.
    exportView<CffScalarVariableInputTrait, CffScalarVariableTrait>(m, "CffScalarVariableInputTrait");
    exportView<CffVectorVariableInputTrait, CffVectorVariableTrait>(m, "CffVectorVariableInputTrait");
    exportView<CffMatrixVariableInputTrait, CffMatrixVariableTrait>(m, "CffMatrixVariableInputTrait");

    using Manager = CoefficientFunctionManager;
    using ScalarPtr = std::shared_ptr<CffScalarVariableTrait>;
    using VectorPtr = std::shared_ptr<CffVectorVariableTrait>;
    using MatrixPtr = std::shared_ptr<CffMatrixVariableTrait>;
    // The three register_user overloads share a name and nanobind picks one by the interface of
    // the `cff` argument. Each lambda spells out its pointer type, which in turn selects the
    // matching C++ registerUserCff overload. Functions arrive as shared pointers, so the C++ side
    // can hold one after the script drops its own reference. The docstring sits on the first
    // overload and speaks for all three.
    exportView<Manager>(m, "CoefficientFunctionManager", coefficientFunctionManagerDoc)
        .def(
            "register_user",
            [](Manager& manager, std::string const& name, ScalarPtr const& cff) { manager.registerUserCff(name, cff); },
            "name"_a, "cff"_a, coefficientFunctionManagerRegisterUserDoc)
        .def(
            "register_user",
            [](Manager& manager, std::string const& name, VectorPtr const& cff) { manager.registerUserCff(name, cff); },
            "name"_a, "cff"_a)
        .def(
            "register_user",
            [](Manager& manager, std::string const& name, MatrixPtr const& cff) { manager.registerUserCff(name, cff); },
            "name"_a, "cff"_a)
        .def("list_functions", &Manager::listFunctions, coefficientFunctionManagerListFunctionsDoc);
}

namespace {

// A raw string literal is needed here: in an ordinary literal the backslashes of the formula would
// be read as escape sequences and damage the text.
constexpr char const* sinusoidalDoc = R"(CffSinusoidal(amplitude, frequency=50.0, phase=0.0)

Create a sinusoidal scalar coefficient.

$$f(t) = A \sin(2\pi f t + \phi)$$

Parameters
----------
amplitude : float
    Amplitude A, in the unit of the quantity it stands for.
frequency : float, optional
    Frequency in Hz. Default is 50.0.
phase : float, optional
    Phase shift in degrees. Default is 0.0.)";

constexpr char const* gaussianPulseDoc = R"(CffGaussianPulse(amplitude, frequency, pulse_width, delay=4*pulse_width, phase=0.0)

Create a Gaussian-windowed cosine pulse scalar coefficient.

$$f(t) = A \exp\!\left(-\frac{(t - t_d)^2}{\tau^2}\right) \cos\!\left(2\pi f (t - t_d) + \phi\right)$$

Parameters
----------
amplitude : float
    Amplitude A, in the unit of the quantity it stands for.
frequency : float
    Carrier frequency $f$ in Hz.
pulse_width : float
    Gaussian half-width $\tau$ in seconds.
delay : float, optional
    Time delay $t_d$ of the pulse peak in seconds. Default is
    $4 \tau$ so the pulse is essentially zero at $t = 0$.
phase : float, optional
    Phase shift $\phi$ in degrees. Default is 0.0.)";

constexpr char const* expressionScalarDoc = R"(CffExpressionScalar(expression)

Create a scalar coefficient from a mathematical expression string.

Coefficient references use brace syntax `{Name}`. Spaces inside braces are
allowed and required for multi-word names, e.g. `{Magnetic Flux Density}`.
Pure constants such as `pi` are bare identifiers without braces. Only the
referenced names are bound, so a large coefficient registry costs nothing.
Every scalar user CFF is reachable; vector user CFFs may also be referenced, in
which case a component is taken with the `.X` / `.Y` / `.Z` accessor (sugar
for `[0]` / `[1]` / `[2]`), e.g. `2 * {Position}.X + {Position}.Y`.

Parameters
----------
expression : str
    The expression text.)";

constexpr char const* expressionVectorDoc = R"(CffExpressionVector(expression)

Create a 3-component vector coefficient from a single mathematical expression
string.

Coefficient references use brace syntax `{Name}`. Spaces inside braces are
allowed and required for multi-word names. Pure constants such as `pi` are bare
identifiers without braces. Only the referenced names are bound, so a large
coefficient registry costs nothing. The expression may use inline vector
literals `[a, b, c]`, vector arithmetic and the cross product `cross(A, B)`.
An expression that gives one number ("1.0") is refused: write `[1.0, 1.0, 1.0]`.

Parameters
----------
expression : str
    The expression text.)";

constexpr char const* cylindricalDoc = R"(CffCylindricalCoordinate(vec, translation=None, rotation=None)

Convert a vector expressed in a local cylindrical basis into a Cartesian
world vector.

v_world = R · ( v_r · ê_r(φ) + v_phi · ê_φ(φ) + v_z · ê_z )

Parameters
----------
vec : CffVectorVariableInputTrait
    The components (v_r, v_phi, v_z) in the local cylindrical basis, in the unit of the quantity it stands for.
translation : sequence of 3 float, optional
    Origin of the cylindrical frame in world space. Defaults to zero.
rotation : 3x3 nested sequence of float, optional
    Rotation aligning the local cylindrical axes with the world axes.
    Defaults to the identity (local z-axis = world z-axis).)";

using ScalarInput = std::shared_ptr<CffScalarVariableInputTrait>;
using VectorInput = std::shared_ptr<CffVectorVariableInputTrait>;

// The default delay depends on another argument, so it can't be written as a fixed default in the
// binding. None arrives as an empty optional and becomes four pulse widths: a width of 2e-9 s
// gives a delay of 8e-9 s, where the documented envelope at t = 0 is exp(-16), about 1.1e-7. An
// explicit 0.0 is a present value and is kept, which puts the peak at t = 0.
std::shared_ptr<CffGaussianPulse> makeGaussianPulse(double amplitude, double frequency, double pulseWidth,
                                                    std::optional<double> delay, double phase)
{
    return std::make_shared<CffGaussianPulse>(amplitude, frequency, pulseWidth, delay.value_or(4.0 * pulseWidth),
                                              phase);
}

// Both placement arguments stay raw Python handles so that a script may leave either one as None;
// what None means is settled in build_rigid_transform, not here. The handles own no reference and
// are used only during the call.
std::shared_ptr<CffCylindricalCoordinate> makeCylindrical(VectorInput const& vec, nb::handle translation,
                                                          nb::handle rotation)
{
    // The constructor takes the frame first and the vector second, the reverse of the Python
    // signature, where `vec` leads because it is the one required argument.
    return std::make_shared<CffCylindricalCoordinate>(Types::build_rigid_transform(translation, rotation), vec);
}

} // namespace

constexpr char const* cffConstantScalarDoc = R"(CffConstantScalar(value)

Create a scalar coefficient that always returns a constant value.

Parameters
----------
value : float
    The constant value, in the unit of the quantity it stands for.)";

constexpr char const* cffConstantVectorDoc = R"(Create a three-dimensional vector coefficient with constant components.

Either pass the three components individually, CffConstantVector(x, y, z), or pass a length-3 sequence
(tuple, list, numpy array, ...), CffConstantVector(vec).

Parameters
----------
x, y, z : float
    The components, in the unit of the quantity it stands for.)";

constexpr char const* cffConstantMatrixDoc = R"(CffConstantMatrix(xx, yy, zz, xy, xz, yz)

Create a 3x3 symmetric matrix coefficient with constant entries.

Parameters
----------
xx : float
    Diagonal entry (0,0)
yy : float
    Diagonal entry (1,1)
zz : float
    Diagonal entry (2,2)
xy : float
    Symmetric entry (0,1) and (1,0)
xz : float
    Symmetric entry (0,2) and (2,0)
yz : float
    Symmetric entry (1,2) and (2,1))";

constexpr char const* cffVectorComponentDoc = R"(CffVectorComponent(cff_x, cff_y, cff_z)

Create a vector coefficient from scalar component coefficients.

Parameters
----------
cff_x, cff_y, cff_z : CffScalarVariableInputTrait
    The x, y and z components, in the unit of the quantity it stands for.)";

constexpr char const* cffTimeTableDoc = R"(CffTimeTable(time, value)

Create a scalar coefficient from time-value pairs using linear interpolation.

Parameters
----------
time : list of float
    Strictly increasing time points [s].
value : list of float
    The values at those times, in the unit of the quantity it stands for.)";

// Apart from the constant matrix, the classes bound here derive from the scalar or vector input
// interface, which lets them be nested: scalar ones can feed CffVectorComponent, and vector ones
// can feed CffCylindricalCoordinate.
void register_Base_Coefficients(nb::module_& m)
{
    // set_value changes the existing object in place rather than making a new one, so code sharing
    // this object refers to the changed function without being given it again.
    exportDerived<CffConstantScalar, CffScalarVariableInputTrait>(
        m, "CffConstantScalar", cffConstantScalarDoc)
        .def(nb::init<double>(), "value"_a)
        .def("get_value", &CffConstantScalar::getValue, "Get the constant scalar value.")
        .def("set_value", &CffConstantScalar::setValue, "value"_a, "Set a new constant scalar value.");

    // Two constructors are offered and told apart by argument count: three numbers, or one
    // sequence. The four static methods are factories called on the class itself.
    exportDerived<CffConstantVector, CffVectorVariableInputTrait>(
        m, "CffConstantVector", cffConstantVectorDoc)
        .def(nb::init<double, double, double>(), "x"_a, "y"_a, "z"_a)
        .def(
            "__init__",
            [](CffConstantVector* self, nb::sequence vec) {
                // The length is checked before an element is read, so a wrong size is reported as
                // a ValueError. [1, 2] is refused instead of running past its end, and [1, 2, 3,
                // 4] is refused instead of silently losing its last entry.
                if (nb::len(vec) != 3) throw nb::value_error("CffConstantVector: sequence must have length 3");
                std::array<double, 3> xyz{};
                // All three elements are converted into a local array first; if one conversion
                // throws, no vector object has been constructed yet.
                for (std::size_t k = 0; k < 3; ++k) xyz[k] = python_to_double(vec[k]);
                // For a hand-written __init__, nanobind passes memory that is allocated but holds
                // no object. The object must be built there with placement new; an assignment to
                // *self would act on something that doesn't exist yet.
                new (self) CffConstantVector(FixedVector(xyz[0], xyz[1], xyz[2]));
            },
            "vec"_a)
        .def_static("Zero", &CffConstantVector::Zero, "Return a CffConstantVector with all components set to 0.")
        .def_static("X", &CffConstantVector::X, "Return a unit vector along the X axis.")
        .def_static("Y", &CffConstantVector::Y, "Return a unit vector along the Y axis.")
        .def_static("Z", &CffConstantVector::Z, "Return a unit vector along the Z axis.");

    // Derives from the plain matrix interface, not the matrix input variant, so a parameter typed
    // as the latter doesn't accept it. Arguments list the diagonal first, then xy, xz, yz; this is
    // not row order, and since all six are doubles a swapped pair would go unnoticed by the
    // compiler.
    exportDerived<CffConstantMatrix, CffMatrixVariableTrait>(
        m, "CffConstantMatrix", cffConstantMatrixDoc)
        .def(nb::init<double, double, double, double, double, double>(), "xx"_a, "yy"_a, "zz"_a, "xy"_a, "xz"_a,
             "yz"_a)
        .def_static(
            "Isotropic",
            [](double value) {
                // The value goes through the class's Admits rule under its Python name `value`,
                // before it is repeated as three diagonal entries. Isotropic(2.0) then yields xx =
                // yy = zz = 2.0 with zero off-diagonal entries.
                admitted(CffConstantMatrix::Admits, "CffConstantMatrix", "value", value);
                return CffConstantMatrix(value, value, value, 0.0, 0.0, 0.0);
            },
            "value"_a, "Create an isotropic matrix with the same value on the diagonal and zeros elsewhere.")
        .def_static(
            "Diagonal", [](double xx, double yy, double zz) { return CffConstantMatrix(xx, yy, zz, 0.0, 0.0, 0.0); },
            "xx"_a, "yy"_a, "zz"_a, "Create a diagonal matrix with specified diagonal entries.");

    // Each component is a separate scalar function, so kinds can be mixed, for example a sinusoid
    // in x and constants in y and z. The same object may also be passed for more than one
    // component.
    exportDerived<CffVectorComponent, CffVectorVariableInputTrait>(
        m, "CffVectorComponent", cffVectorComponentDoc)
        .def(nb::init<ScalarInput const&, ScalarInput const&, ScalarInput const&>(), "cff_x"_a, "cff_y"_a,
             "cff_z"_a);

    // With the default 50 Hz one period lasts 20 ms. The phase is given in degrees although the
    // documented formula works in radians: amplitude 2.0 and phase 90 start at 2.0 for t = 0.
    exportDerived<CffSinusoidal, CffScalarVariableInputTrait>(m, "CffSinusoidal", sinusoidalDoc)
        .def(nb::init<double, double, double>(), "amplitude"_a, "frequency"_a = 50.0, "phase"_a = 0.0);

    // Construction goes through the factory instead of a plain constructor binding, because only
    // the factory can turn a missing delay into a multiple of the pulse width.
    exportDerived<CffGaussianPulse, CffScalarVariableInputTrait>(m, "CffGaussianPulse", gaussianPulseDoc)
        .def(nb::new_(&makeGaussianPulse), "amplitude"_a, "frequency"_a, "pulse_width"_a,
             "delay"_a = nb::none(), "phase"_a = 0.0);

    // nanobind converts both Python lists into new vectors, so editing the lists afterwards leaves
    // the table unchanged. Entries pair up by index: times [0, 1] with values [0, 10] interpolate
    // to 5 at t = 0.5.
    exportDerived<CffTimeTable, CffScalarVariableInputTrait>(
        m, "CffTimeTable", cffTimeTableDoc)
        .def(nb::init<std::vector<double> const&, std::vector<double> const&>(), "time"_a, "value"_a);

    // The scalar and vector expression classes take the same kind of argument, a single string, so
    // the script's choice of class, not the text, decides which interface the object has and which
    // register_user overload takes it.
    exportDerived<CffExpressionScalar, CffScalarVariableInputTrait>(m, "CffExpressionScalar", expressionScalarDoc)
        .def(nb::init<std::string const&>(), "expression"_a);
    exportDerived<CffExpressionVector, CffVectorVariableInputTrait>(m, "CffExpressionVector", expressionVectorDoc)
        .def(nb::init<std::string const&>(), "expression"_a);

    // The factory is needed because translation and rotation arrive as Python objects and must be
    // combined into one rigid transform before the C++ constructor can be called.
    exportDerived<CffCylindricalCoordinate, CffVectorVariableInputTrait>(m, "CffCylindricalCoordinate",
                                                                        cylindricalDoc)
        .def(nb::new_(&makeCylindrical), "vec"_a, "translation"_a = nb::none(), "rotation"_a = nb::none());
}

constexpr char const* initialConditionDoc = R"(Initial condition.

Parameters
----------
uniform_value : float, optional
    Uniform initial value.)";

// A script without arguments gets a uniform value of 0.0. The condition can be altered later on
// the same object, with `set` taking a coefficient function and `set_constant` a plain number.
void register_Base_Initialization(nb::module_& m)
{
    using Base::Initialization::InitialCondition;
    nb::class_<InitialCondition> cls(m, "InitialCondition", initialConditionDoc);
    withAdmitted(cls)
        .def(nb::init<double>(), "uniform_value"_a = 0.0)
        .def("set", &InitialCondition::setInitialCondition, "cff_initial"_a,
             "Set the initial condition using a scalar variable trait.")
        .def("set_constant", &InitialCondition::setConstant, "value"_a,
             "Set a constant value for the initial condition.");
}

constexpr char const* linearTemperatureCoefficientDoc = R"(Parameters for a linear temperature law

Defines a scalar property as

  y(T) = y0 + alpha * (T - T_ref)

Parameters
----------
reference_value : float
    y0, value at reference temperature T_ref.
temperature_coefficient : float
    alpha, linear temperature coefficient.
reference_temperature : float
    T_ref, reference temperature.)";

constexpr char const* temperatureTableDoc = R"(Tabulated scalar property as a function of temperature.

Parameters
----------
temperature : list of float
    Temperature sample points.
values : list of float
    Property values at the corresponding temperatures.)";

// Both records are placed in the `methods` submodule, so scripts reach them through it and not at
// the top level of the module.
void register_Base_Methods(nb::module_& m)
{
    using Common::LinearTemperatureCoefficient;
    using Common::TemperatureTable;
    auto methods = defineSubmodule(m, "methods");
    auto law = exportValue<LinearTemperatureCoefficient>(methods, "LinearTemperatureCoefficient",
                                                         linearTemperatureCoefficientDoc);
    law.def(
           "__init__",
           [](LinearTemperatureCoefficient* self, double y0, double alpha, double referenceTemperature) {
               // The braces fill the record by position, so this order must follow that of its
               // members; all three are doubles and a mix-up would still compile. With y0 = 100,
               // alpha = 0.5 and T_ref = 20, the documented law gives 105 at T = 30.
               new (self) LinearTemperatureCoefficient{y0, alpha, referenceTemperature};
           },
           "reference_value"_a, "temperature_coefficient"_a, "reference_temperature"_a)
        .def_rw("reference_value", &LinearTemperatureCoefficient::reference_value, "y0: value at T_ref.")
        .def_rw("temperature_coefficient", &LinearTemperatureCoefficient::temperature_coefficient,
                "alpha: linear temperature coefficient.")
        .def_rw("reference_temperature", &LinearTemperatureCoefficient::reference_temperature,
                "T_ref: reference temperature.");
    // Reading `temperature` or `values` gives Python a new list converted from the vector.
    // Appending to that list doesn't change the table; a script has to assign a whole list back to
    // the property.
    auto table = exportValue<TemperatureTable>(methods, "TemperatureTable", temperatureTableDoc);
    table
        .def(
            "__init__",
            [](TemperatureTable* self, std::vector<double> temperature, std::vector<double> values) {
                // The vectors are taken by value and already belong to this call, so moving them
                // into the record avoids a second copy without touching the caller's lists.
                // Position matters here too, as both members have the same type.
                new (self) TemperatureTable{std::move(temperature), std::move(values)};
            },
            "temperature"_a, "values"_a)
        .def_rw("temperature", &TemperatureTable::temperature, "Temperature sample points.")
        .def_rw("values", &TemperatureTable::values, "Property values at the sample points.");
}

} // namespace vornel
