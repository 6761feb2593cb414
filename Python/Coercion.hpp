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

// The TypeError of a conversion that tries the forms an argument takes in turn; `message`
// ("Expected ... | ...") lists them, and reaches the script as it stands.
inline nanobind::builtin_exception make_type_error(char const* message)
{
    return nanobind::type_error(message != nullptr ? message : "");
}

// The library object of a bound scalar input coefficient, shared with its Python object.
inline std::shared_ptr<CffScalarVariableInputTrait> cast_to_shared_scalar_input(nanobind::handle value)
{
    return cast_handle<std::shared_ptr<CffScalarVariableInputTrait>>(value);
}

// A float or an int, subclasses (bool) included. The type is tested, not convertibility: a
// decimal, a fraction or a complex is refused rather than silently rounded.
inline bool is_python_number(nanobind::handle value)
{
    return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr());
}

// The double of a float or an int; an int beyond the range of a double is a failed cast
// rather than an infinity.
inline double number_as_double(nanobind::handle value)
{
    double const number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred())
    {
        PyErr_Clear();
        throw CastRefused(value, "a number a double holds");
    }
    return number;
}

// A text is stored unparsed: one that does not compile, or names a function that does not
// exist, fails when the run builds its evaluator.
inline std::shared_ptr<CffScalarVariableInputTrait> to_cff_scalar(nanobind::handle value, bool allow_none)
{
    if (value.is_none() && allow_none) return {};
    if (nanobind::isinstance<CffScalarVariableInputTrait>(value)) return cast_to_shared_scalar_input(value);
    if (is_python_number(value)) return std::make_shared<CffConstantScalar>(number_as_double(value));
    if (PyUnicode_Check(value.ptr()))
    {
        std::string expression;
        if (!load_std_string(value, expression)) throw CastRefused(value, kind_in_words<std::string>());
        return std::make_shared<CffExpressionScalar>(std::move(expression));
    }
    throw make_type_error(allow_none ? "Expected CffScalarVariableInputTrait | float | int | str | None"
                                     : "Expected CffScalarVariableInputTrait | float | int | str");
}

// A vector input coefficient is shared; any sequence but a string of three items that convert
// to numbers becomes a constant vector (a FixedVector and a numpy array are such sequences).
inline std::shared_ptr<CffVectorVariableInputTrait> to_cff_vector(nanobind::handle value, bool allow_none)
{
    if (value.is_none() && allow_none) return {};
    if (nanobind::isinstance<CffVectorVariableInputTrait>(value))
        return shared_ptr_from_python<CffVectorVariableInputTrait>(value);
    if (PySequence_Check(value.ptr()) && !PyUnicode_Check(value.ptr()))
    {
        Py_ssize_t const size = PySequence_Size(value.ptr());
        if (size < 0) throw nanobind::python_error();
        if (size != 3) throw make_type_error("Expected vector sequence of length 3");
        std::array<double, 3> xyz{};
        for (Py_ssize_t i = 0; i < 3; ++i)
        {
            nanobind::object item = nanobind::steal(PySequence_GetItem(value.ptr(), i));
            if (!item.is_valid()) throw nanobind::python_error();
            if (!nanobind::try_cast(item, xyz[static_cast<std::size_t>(i)], true))
                throw CastRefused(item, kind_in_words<double>());
        }
        return std::make_shared<CffConstantVector>(xyz[0], xyz[1], xyz[2]);
    }
    throw make_type_error(allow_none ? "Expected CffVectorVariableInputTrait | sequence(len=3) | None"
                                     : "Expected CffVectorVariableInputTrait | sequence(len=3)");
}

// What `convert` makes of a value a script gave for `argument` of `owner` ("SolidTemperatureMaterial
// 'steel'"): a number it holds that the made object refuses is refused under that argument, as
// the script wrote it, rather than under the inner object's own; a value, or a part of it, that
// does not convert is refused naming the object and the argument too.
template <typename Convert>
auto givenAs(std::string const& owner, char const* argument, Convert&& convert, Ranges ranges = {})
{
    try
    {
        return convert();
    }
    catch (CastRefused const& refused)
    {
        throw refused.within(owner, argument);
    }
    catch (nanobind::cast_error const&)
    {
        throw CastRefused(std::format("{}: {} is given a value of a kind it does not take.", owner, argument));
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

// A material property given as a Python float or int (bool and subclasses included).
inline double property_number(nanobind::handle value)
{
    return number_as_double(value);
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
// each of `Forms` is tried in its order; anything else is refused with `expected`.
template <typename Trait, typename Constant, typename... Forms>
std::shared_ptr<Trait> to_property_method(nanobind::handle value, char const* expected)
{
    if (nanobind::isinstance<Trait>(value)) return nanobind::cast<std::shared_ptr<Trait>>(value);
    if (is_python_number(value)) return std::make_shared<Constant>(property_number(value));
    std::shared_ptr<Trait> method;
    if ((Forms::make(value, method) || ...)) return method;
    throw make_type_error(expected);
}

} // namespace vornel
