#pragma once
// Conversions from what a script writes for a scalar quantity (a number, an expression
// text or a coefficient object) to the library's coefficient functions, shared by every
// binding file that takes such a quantity, so all areas accept and refuse the same values.
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Admitted.hpp"
#include "Python/Bindings.hpp"
#include "Python/Export.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <array>
#include <format>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>

namespace vornel {

// Python sees TypeError with exactly this text.
inline nanobind::builtin_exception make_type_error(char const* message)
{
    return nanobind::type_error(message == nullptr ? "" : message);
}

// The library object of a bound scalar input coefficient, shared with its Python object.
inline std::shared_ptr<CffScalarVariableInputTrait> cast_to_shared_scalar_input(nanobind::handle value)
{
    std::shared_ptr<CffScalarVariableInputTrait> result;
    if (!nanobind::try_cast(value, result))
    {
        if (PyErr_Occurred()) throw nanobind::python_error();
        throw nanobind::cast_error();
    }
    return result;
}

// The type is tested, not convertibility: a decimal or a complex is refused rather than
// silently rounded, while bool, other int and float subclasses and exact integers of other
// kinds (a numpy integer, through its __index__) count.
inline bool is_python_number(nanobind::handle value)
{
    return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr());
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
            throw nanobind::cast_error();
        }
        return std::make_shared<CffConstantScalar>(number);
    }
    if (PyUnicode_Check(value.ptr()))
    {
        Py_ssize_t size = 0;
        char const* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (text == nullptr)
        {
            PyErr_Clear();
            throw nanobind::cast_error();
        }
        return std::make_shared<CffExpressionScalar>(std::string(text, static_cast<std::size_t>(size)));
    }
    throw make_type_error(allow_none ? "Expected CffScalarVariableInputTrait | float | int | str | None"
                                     : "Expected CffScalarVariableInputTrait | float | int | str");
}

// A vector input coefficient is shared; any sequence but a string of three numbers becomes a
// constant vector (a FixedVector is such a sequence).
inline std::shared_ptr<CffVectorVariableInputTrait> to_cff_vector(nanobind::handle value, bool allow_none)
{
    if (value.is_none() && allow_none) return {};
    if (nanobind::isinstance<CffVectorVariableInputTrait>(value))
        return nanobind::cast<std::shared_ptr<CffVectorVariableInputTrait>>(value);
    if (nanobind::isinstance<FixedVector>(value))
        return std::make_shared<CffConstantVector>(nanobind::cast<FixedVector>(value));
    if (PySequence_Check(value.ptr()) && !PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()))
    {
        auto const items = nanobind::borrow<nanobind::sequence>(value);
        if (nanobind::len(items) != 3) throw make_type_error("Expected vector sequence of length 3");
        return std::make_shared<CffConstantVector>(nanobind::cast<double>(items[0]), nanobind::cast<double>(items[1]),
                                                   nanobind::cast<double>(items[2]));
    }
    throw make_type_error(allow_none ? "Expected CffVectorVariableInputTrait | sequence(len=3) | None"
                                     : "Expected CffVectorVariableInputTrait | sequence(len=3)");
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
        throw std::runtime_error("The property value cannot be represented as a float.");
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
