#pragma once
// Conversions from what a script writes for a scalar quantity (a number, an expression
// text or a coefficient object) to the library's coefficient functions, shared by every
// binding file that takes such a quantity, so all areas accept and refuse the same values.
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Base/Coefficients/ExpressionProgram.hpp"
#include "Base/Coefficients/ExpressionReferences.hpp"
#include "Base/Coefficients/ExpressionText.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Admitted.hpp"
#include "Python/Bindings.hpp"
#include "Python/Conversions.hpp"
#include "Python/Export.hpp"

#include <nanobind/nanobind.h>

#include <array>
#include <format>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>

namespace vornel {

// The TypeError for a value of a kind the argument does not take; `takes` says in words what
// it takes, and the call names the argument (refuse_value).
inline nanobind::builtin_exception make_type_error(nanobind::handle value, std::string const& takes)
{
    return refuse_value(value, takes);
}

// The library object of a bound scalar input coefficient, shared with its Python object.
inline std::shared_ptr<CffScalarVariableInputTrait> cast_to_shared_scalar_input(nanobind::handle value)
{
    return cast_handle<std::shared_ptr<CffScalarVariableInputTrait>>(value);
}

// The type is tested, not convertibility: a decimal or a complex is refused rather than
// silently rounded, while bool, other int and float subclasses and exact integers of other
// kinds (a numpy integer, through its __index__) count.
inline bool is_python_number(nanobind::handle value)
{
    return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr());
}

// What the compiler finds wrong with an expression text, in words and pointing at the place,
// or nothing when it compiles. A text that names functions ({Time}) is left to the
// simulation's registry, which alone knows whether each is a number or a vector, and checks it
// when built.
inline std::optional<std::string> expression_fault(std::string const& text)
{
    if (!expression_text::listReferences(text).empty()) return std::nullopt;
    try
    {
        auto const bindings = CffExpression::resolveBraces(text, nullptr);
        ExpressionProgram program;
        program.addConstant("pi", 3.141592653589793);
        program.compile(bindings.text, "Failed to compile scalar expression", text);
    }
    catch (ExpressionCompileError const& error)
    {
        // A sentence of its own, under the refusal.
        std::string fault = error.fault();
        if (!fault.empty() && fault[0] >= 'a' && fault[0] <= 'z') fault[0] = static_cast<char>(fault[0] - 'a' + 'A');
        return fault;
    }
    catch (std::exception const& error)
    {
        return std::string(error.what());
    }
    return std::nullopt;
}

inline std::shared_ptr<CffScalarVariableInputTrait> to_cff_scalar(nanobind::handle value, bool allow_none)
{
    if (value.is_none() && allow_none) return {};
    if (nanobind::isinstance<CffScalarVariableInputTrait>(value)) return cast_to_shared_scalar_input(value);
    if (is_python_number(value))
    {
        double const number = PyFloat_AsDouble(value.ptr());
        if (number == -1.0 && PyErr_Occurred())
        {
            PyErr_Clear();
            throw refuse_value(value, "a number that a float holds", false);
        }
        return std::make_shared<CffConstantScalar>(number);
    }
    if (PyUnicode_Check(value.ptr()))
    {
        std::string expression;
        if (!load_std_string(value, expression))
            throw refuse_value(value, "a number, or an expression in characters that UTF-8 encodes", false);
        // A typed number with a unit ("300K") would otherwise be taken as an expression and
        // fail only when the run compiles it, far from the argument.
        if (auto const fault = expression_fault(expression))
            throw refuse_value(value, "a number, or an expression that compiles", false, *fault);
        auto made = std::make_shared<CffExpressionScalar>(std::move(expression));
        // A text naming functions compiles when the run starts: its errors then name the call's owner.
        note_coerced_expression(value, made);
        return made;
    }
    throw make_type_error(value, allow_none ? "a number, an expression (str), a CffScalarVariableInputTrait or None"
                                            : "a number, an expression (str) or a CffScalarVariableInputTrait");
}

// The three numbers of a sequence (not a string) of exactly three numbers; nothing for any
// other value.
inline std::optional<std::array<double, 3>> three_numbers(nanobind::handle value)
{
    std::array<double, 3> numbers{};
    if (!load_array3_double(value, numbers)) return std::nullopt;
    // The conversion takes whatever float() takes; a decimal or a fraction would be rounded silently.
    for (Py_ssize_t i = 0; i < 3; ++i)
    {
        nanobind::object item = nanobind::steal(PySequence_GetItem(value.ptr(), i));
        if (!item.is_valid())
        {
            PyErr_Clear();
            return std::nullopt;
        }
        if (!is_python_number(item)) return std::nullopt;
    }
    return numbers;
}

// A vector input coefficient is shared; any sequence but a string of three numbers becomes a
// constant vector (a FixedVector is such a sequence).
inline std::shared_ptr<CffVectorVariableInputTrait> to_cff_vector(nanobind::handle value, bool allow_none)
{
    if (value.is_none() && allow_none) return {};
    if (nanobind::isinstance<CffVectorVariableInputTrait>(value))
        return shared_ptr_from_python<CffVectorVariableInputTrait>(value);
    if (nanobind::isinstance<FixedVector>(value))
        return std::make_shared<CffConstantVector>(nanobind::cast<FixedVector>(value));
    char const* const takes = allow_none ? "a sequence of 3 numbers, a CffVectorVariableInputTrait or None"
                                         : "a sequence of 3 numbers or a CffVectorVariableInputTrait";
    if (auto const numbers = three_numbers(value))
        return std::make_shared<CffConstantVector>((*numbers)[0], (*numbers)[1], (*numbers)[2]);
    throw make_type_error(value, takes);
}

// What `convert` makes of a value a script gave for `argument` of `owner` ("SolidTemperatureMaterial
// 'steel'"): a number it holds that the made object refuses is refused under that argument, as
// the script wrote it, rather than under the inner object's own.
template <typename Convert>
auto givenAs(std::string const& owner, char const* argument, Convert&& convert, Ranges ranges = {})
{
    try
    {
        return convert();
    }
    catch (ValueRefused const& refused)
    {
        std::string words;
        for (auto const& range : ranges)
            if (range.argument == argument) words = range.words();
        throw refused.readdressed(owner, argument, words);
    }
}

// The ranges `T` declares, or none.
template <typename T>
constexpr Ranges declaredRanges()
{
    if constexpr (requires { T::Admits; })
        return T::Admits;
    else
        return {};
}

// What a coerced parameter arrives as, whatever its annotation: the body does the converting.
template <typename>
using PythonValue = nanobind::handle;

// The constructor of a condition whose scalar coefficients a script writes as above, named by
// `coefficients` after the name and the marker. A coefficient given a default (None) may be
// left out; the values are coerced in their order, so the first refused one is the one reported.
template <typename Condition, typename... Bases, typename... Coefficients>
nanobind::class_<Condition, Bases...>& withScalarCoefficients(nanobind::class_<Condition, Bases...>& cls,
                                                              Coefficients const&... coefficients)
{
    using namespace nanobind::literals;
    std::array<char const*, sizeof...(Coefficients)> const arguments{coefficients.name_...};
    cls.def(shared_new([className = pythonNameOf(cls), arguments](std::string const& name, Marker const& marker,
                                                                  PythonValue<Coefficients>... values) {
                auto const owner = std::format("{} '{}'", className, name);
                std::size_t index = 0;
                // A number is refused under the condition's argument, not the constant's own.
                auto const coerce = [&](nanobind::handle value, bool allowNone) {
                    return givenAs(
                        owner, arguments[index++], [&] { return to_cff_scalar(value, allowNone); },
                        declaredRanges<Condition>());
                };
                std::array const coerced{coerce(values, std::is_same_v<Coefficients, nanobind::arg_v>)...};
                auto const make = [&](auto const&... coefficient) {
                    return std::make_shared<Condition>(name, marker, coefficient...);
                };
                return std::apply(make, coerced);
            }),
            "name"_a, "marker"_a, coefficients...);
    return cls;
}

// A material property given as a Python float or int (bool and subclasses included); an int
// beyond the range of a double is refused rather than rounded to infinity.
inline double property_number(nanobind::handle value)
{
    double const number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred())
    {
        PyErr_Clear();
        throw refuse_value(value, "a number that a float holds", false);
    }
    return number;
}

// One more form a property method may be given in: a bound `Input` value, from which a new
// `Method` is built.
template <typename Input, typename Method>
struct PropertyMethodFrom
{
    template <typename Trait>
    static bool make(nanobind::handle value, std::shared_ptr<Trait>& method)
    {
        if (!nanobind::isinstance<Input>(value)) return false;
        method = std::make_shared<Method>(nanobind::cast<Input>(value));
        return true;
    }
};

// A material property method: a method object is shared, a number becomes a `Constant`, and
// each of `Forms` is tried in its order; anything else is refused, `takes` saying what is taken.
template <typename Trait, typename Constant, typename... Forms>
std::shared_ptr<Trait> to_property_method(nanobind::handle value, char const* takes)
{
    if (nanobind::isinstance<Trait>(value)) return nanobind::cast<std::shared_ptr<Trait>>(value);
    if (is_python_number(value)) return std::make_shared<Constant>(property_number(value));
    std::shared_ptr<Trait> method;
    if ((Forms::make(value, method) || ...)) return method;
    throw make_type_error(value, takes);
}

} // namespace vornel
