// Conversions shared by every binding file: arrays, report values and enumeration reprs.
#include "Core/Types/Value.hpp"
#include "Python/Bindings.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>

#include <cstring>
#include <stdexcept>

namespace nb = nanobind;

namespace vornel {

namespace {

template <typename V>
nb::object wrapOwned(std::vector<V> values, std::initializer_list<std::size_t> shape)
{
    // The capsule owns the buffer, so the array outlives this call and shares nothing.
    auto* owned = new std::vector<V>(std::move(values));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<V>*>(p); });
    return nb::cast(nb::ndarray<nb::numpy, V>(owned->data(), shape.size(), shape.begin(), owner));
}

} // namespace

nb::object to_numpy(std::vector<double> values, std::initializer_list<std::size_t> shape)
{
    return wrapOwned(std::move(values), shape);
}

nb::object to_numpy(std::vector<std::complex<double>> values, std::initializer_list<std::size_t> shape)
{
    return wrapOwned(std::move(values), shape);
}

nb::object value_to_python(Value const& value)
{
    if (value.getStatus() != ValueStatus::Valid) return nb::none();
    try
    {
        switch (value.getType())
        {
        case ValueType::Scalar: return nb::cast(value.Scalar());
        case ValueType::Vector: return nb::cast(FixedVector(value.Vector()));
        case ValueType::Tensor: return nb::cast(mfem::DenseMatrix(value.Tensor()));
        case ValueType::Complex: return nb::cast(value.Complex());
        case ValueType::ComplexTensor: return nb::cast(ComplexMatrix(value.ComplexTensor()));
        case ValueType::ComplexVector: return nb::cast(ComplexFixedVector(value.ComplexVector()));
        default: break;
        }
    }
    catch (nb::python_error&)
    {
        // A Python error raised while wrapping passes through as it is.
        throw;
    }
    catch (std::exception const& e)
    {
        throw std::runtime_error(e.what());
    }
    throw std::runtime_error("Unknown ValueType");
}

void set_python_error(PyObject* type, char const* text)
{
    PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    if (decoded == nullptr) return; // the decoding's own error (no memory) is raised instead
    PyErr_SetObject(type, decoded);
    Py_DECREF(decoded);
}

void set_enum_repr(nb::handle enumeration)
{
    enumeration.attr("__repr__") = nb::cpp_function(
        [](nb::handle member) {
            return nb::str("{}.{}").format(member.type().attr("__qualname__"), member.attr("name"));
        },
        nb::is_method());
}

} // namespace vornel
