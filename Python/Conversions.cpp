/*
 * Carries ownership, texts, numbers and number sequences across the Python boundary, for the
 * casters and for code in binding bodies alike. The load functions report a mismatch as false and
 * clear the Python error they caused, so overload resolution can try the next candidate;
 * python_str_to_std_string, path_in_utf8 and python_to_double raise instead. The text functions
 * build on load_std_string, and the vector and array loaders on loadSequence. The conversions
 * expect the caller to hold the interpreter lock, while python_owner_release takes it itself.
 */
#include "Python/Conversions.hpp"


#include <cstddef>
#include <format>
#include <stdexcept>

namespace nb = nanobind;

namespace vornel {

void python_owner_release(PyObject* owner) noexcept
{
    // Tested before the lock is requested, since a finalized interpreter has no lock to give.
    if (!nb::is_alive()) return;
    nb::gil_scoped_acquire lock;
    Py_DECREF(owner);
}

void shared_ptr_keep_alive(std::shared_ptr<void> pointer, nb::handle wrapper) noexcept
{
    // The void pointer shares the original control block, so deleting this copy still runs the
    // deleter of the real type.
    nb::detail::keep_alive(wrapper.ptr(), new std::shared_ptr<void>(std::move(pointer)),
                           [](void* p) noexcept { delete static_cast<std::shared_ptr<void>*>(p); });
}

void check_zero_arg_new(nb::handle cls, bool takes_arguments)
{
    // An inherited built-in `__new__` is a PyCFunction and a bound one is not, so this tells
    // whether a factory was added before.
    if (PyCFunction_Check(cls.attr("__new__").ptr())) {
        if (!takes_arguments) return;
        nb::cpp_function_def(
            [](nb::handle type) {
                if (!nb::type_check(type)) throw nb::cast_error();
                return nb::inst_alloc(type);
            },
            nb::scope(cls), nb::name("__new__"));
    } else if (!takes_arguments) {
        throw std::runtime_error(
            std::format("nanobind: {} must define its zero-argument __new__ before any other overloads",
                        nb::type_name(cls).c_str()));
    }
}

bool load_std_string(nb::handle value, std::string& target)
{
    if (!PyUnicode_Check(value.ptr())) return false;
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, hence the copy below; the explicit size keeps embedded
    // null characters.
    char const* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    target.assign(text, static_cast<std::size_t>(size));
    return true;
}

std::string python_str_to_std_string(nb::handle value)
{
    std::string text;
    if (load_std_string(value, text)) return text;
    if (PyErr_Occurred()) throw nb::python_error();
    throw CastRefused(value, kind_in_words<std::string>());
}

std::string shown_value(nb::handle value, std::size_t longest)
{
    std::string text;
    if (nb::object const shown = nb::steal(PyObject_ASCII(value.ptr())); shown.is_valid())
        load_std_string(shown, text);
    else
        PyErr_Clear();
    if (text.empty()) text = std::format("a {}", nb::inst_name(value).c_str());
    // The text is ASCII, so the cut cannot split a character: with a limit of 60, 70 characters
    // become 60 plus the dots. A limit of npos cuts nothing.
    if (text.size() > longest) text = text.substr(0, longest) + "...";
    return text;
}

std::string path_in_utf8(nb::str const& path, std::string_view call, std::string_view argument)
{
    std::string text;
    if (!load_std_string(path, text))
        throw nb::type_error(std::format("{}: {} {} is not a text in UTF-8 (the name of a file holds bytes that are "
                                         "not UTF-8); rename the file to a name in UTF-8.",
                                         call, argument, shown_value(path, std::string::npos))
                                 .c_str());
    return text;
}

CastRefused::CastRefused(nb::handle value, std::string_view expected)
    : std::runtime_error(std::format("{} is not {}.", shown_value(value), expected))
{
}

CastRefused CastRefused::within(std::string_view owner, std::string_view argument) const
{
    return CastRefused(std::format("{}: {} {}", owner, argument, what()));
}

double python_to_double(nb::handle value)
{
    double const number = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a legal number, so the pending error is what marks a failure.
    if (number == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return number;
}

namespace {

// Each item under the rule of a parameter of type V: nanobind's own scalar conversion.
template <typename V>
bool loadSequence(nb::handle value, std::vector<V>& target, bool convert)
{
    // Bytes would otherwise pass as ints: b"12" would load as 49 and 50.
    if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return false;
    Py_ssize_t const size = PySequence_Size(value.ptr());
    if (size < 0) {
        PyErr_Clear();
        return false;
    }
    target.clear();
    // A huge claimed length makes this throw; the casters turn that into no match, a direct caller
    // sees the exception.
    target.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        // Fetching an item can run Python code that shrinks the sequence; the index then fails and
        // the load returns false, leaving the target partly filled.
        nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
        V converted{};
        if (!item.is_valid()) {
            PyErr_Clear();
            return false;
        }
        if (!nb::try_cast<V>(item, converted, convert)) return false;
        target.push_back(converted);
    }
    return true;
}

} // namespace

bool load_vector_double(nb::handle value, std::vector<double>& target, bool convert)
{
    return loadSequence(value, target, convert);
}

bool load_vector_int(nb::handle value, std::vector<int>& target, bool convert)
{
    return loadSequence(value, target, convert);
}

bool load_array3_double(nb::handle value, std::array<double, 3>& target, bool convert)
{
    std::vector<double> numbers;
    // The length is checked before any item is read, so a long sequence costs nothing.
    if (!PySequence_Check(value.ptr()) || PySequence_Size(value.ptr()) != 3) {
        PyErr_Clear();
        return false;
    }
    // The length is asked for again inside the load and may differ by then, so the count is
    // checked before indexing. The target is untouched on failure.
    if (!load_vector_double(value, numbers, convert) || numbers.size() != 3) return false;
    target = {numbers[0], numbers[1], numbers[2]};
    return true;
}

nb::object vector_double_to_list(std::vector<double> const& values)
{
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list.is_valid()) return {};
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) return {};
        // The list takes over the reference to the item, so none is dropped here.
        PyList_SetItem(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

} // namespace vornel
