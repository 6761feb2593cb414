#pragma once
// How library objects and values cross between the library and Python: shared ownership,
// `__new__` factories, and the conversions of strings, numbers and number sequences. The
// casters at the end send every bound parameter and result of those types through them, and
// the coercions in function bodies call them directly, so a value coerced by hand is taken or
// refused exactly as the same value given to a declared parameter.
#include <nanobind/nanobind.h>

#include <array>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vornel {

// The deleter of a shared pointer made from a Python object: drops the reference it held,
// taking the interpreter lock first, since the library may let go on any thread. Once the
// interpreter has shut down the reference is left as it is.
void python_owner_release(PyObject* owner) noexcept;

// A shared pointer to `instance` that holds a strong reference to its Python object `owner`,
// so the object (and the instance inside it) lives until the library drops its last copy.
// A null instance gives an empty pointer.
template <typename T>
std::shared_ptr<T> shared_ptr_from_python(T* instance, nanobind::handle owner)
{
    if (instance == nullptr) return {};
    owner.inc_ref();
    PyObject* const held = owner.ptr();
    // Should the control block fail to allocate, the deleter runs at once and the reference goes.
    return std::shared_ptr<T>(instance, [held](T*) noexcept { python_owner_release(held); });
}

// The same for a Python object that is an instance of T's bound class or of a class derived
// from it, looked up as a bound parameter would; any other object raises a cast error.
template <typename T>
std::shared_ptr<T> shared_ptr_from_python(nanobind::handle owner)
{
    if (!nanobind::isinstance<T>(owner)) throw nanobind::cast_error();
    return shared_ptr_from_python(nanobind::cast<T*>(owner), owner);
}

// Ties a heap copy of `pointer` to the new Python wrapper `wrapper`: the library object lives
// at least as long as the wrapper, and the copy goes when the wrapper does.
void shared_ptr_keep_alive(std::shared_ptr<void> pointer, nanobind::handle wrapper) noexcept;

// Before a `__new__` factory is added to `cls`: when the class still has the built-in
// `__new__` and the factory takes arguments, an argument-free `__new__` that only allocates
// is installed first (unpickling and copying need it); a factory without arguments added
// after another one would never be reached, so that raises while the class is bound.
void check_zero_arg_new(nanobind::handle cls, bool takes_arguments);

// A factory's result for the class `requested` that `__new__` was called on. For a Python
// subclass of the result's bound class (both standing for one library type) the result
// becomes an instance of that subclass referring to the same library object, and it is the
// object's only wrapper: a wrapper of the bound class made first would be what the library's
// later hand-backs (a model's conditions, say) find, instead of the script's own object.
// Otherwise the result crosses as any returned shared pointer does.
template <typename T>
nanobind::object new_result_to_subclass(nanobind::handle requested, std::shared_ptr<T> result)
{
    if (!result) return nanobind::none();
    void* raw = result.get();
    PyObject* bound = nullptr;
    if constexpr (std::is_polymorphic_v<T>) {
        bound = nanobind::detail::nb_type_lookup(&typeid(*result));
        if (bound != nullptr) raw = dynamic_cast<void*>(result.get());
    }
    if (bound == nullptr) {
        bound = nanobind::type<T>().ptr();
        raw = result.get();
    }
    bool const subclass = bound != nullptr && !requested.is(bound) && nanobind::type_check(requested) &&
                          PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(requested.ptr()),
                                           reinterpret_cast<PyTypeObject*>(bound)) &&
                          nanobind::type_info(requested) == nanobind::type_info(bound);
    if (!subclass) return nanobind::cast(std::move(result));
    nanobind::object instance = nanobind::inst_reference(requested, raw);
    shared_ptr_keep_alive(std::const_pointer_cast<std::remove_const_t<T>>(std::move(result)), instance);
    return instance;
}

// What a `__new__` factory of T hands back: an instance of T's bound class or of a Python
// subclass of it. Its signature names the class, as a returned T would.
template <typename T>
struct NewInstance
{
    nanobind::object object;
};

// `__new__` from a factory returning a std::shared_ptr, with an `__init__` that takes the same
// arguments and does nothing; a Python subclass gets an instance of itself.
template <typename Func, typename Sig = nanobind::detail::function_signature_t<Func>>
struct shared_new;

template <typename Func, typename Return, typename... Args>
struct shared_new<Func, Return(Args...)> : nanobind::def_visitor<shared_new<Func, Return(Args...)>>
{
    std::remove_reference_t<Func> func;

    shared_new(Func&& f) : func(std::forward<Func>(f)) {}

    template <typename Class, typename... Extra>
    void execute(Class& cl, Extra const&... extra)
    {
        constexpr std::size_t defaults =
            ((std::is_same_v<Extra, nanobind::arg_v> || std::is_same_v<Extra, nanobind::arg_locked_v>) + ... + 0);
        check_zero_arg_new(cl, sizeof...(Args) > defaults);
        using Made = std::remove_const_t<typename std::remove_cvref_t<Return>::element_type>;
        cl.def_static(
            "__new__",
            [make = func](nanobind::handle type, Args... args) -> NewInstance<Made> {
                return {new_result_to_subclass(type, make(std::forward<Args>(args)...))};
            },
            nanobind::arg("cls"), extra...);
        cl.def("__init__", [](nanobind::handle, Args...) {}, extra...);
    }
};
template <typename Func>
shared_new(Func&& f) -> shared_new<Func>;

// A `str` (or subclass) as its UTF-8 bytes; false for anything else, and for a string that
// has no UTF-8 form (the Python error is cleared).
bool load_std_string(nanobind::handle value, std::string& target);
// The same, raising for a value that does not convert: the pending Python error, or a cast error.
std::string python_str_to_std_string(nanobind::handle value);

// A number as a `float` parameter takes it with conversion allowed (a float, an int, or an
// object with __float__ or __index__); otherwise the pending Python error, or a cast error.
double python_to_double(nanobind::handle value);

// A sequence other than `str` and `bytes` as numbers, item by item under the rule of a `float`
// (or `int`) parameter, first with conversion only when `convert`. The target is cleared and
// sized from the sequence's length; any item that does not convert makes it no match.
bool load_vector_double(nanobind::handle value, std::vector<double>& target, bool convert = true);
bool load_vector_int(nanobind::handle value, std::vector<int>& target, bool convert = true);
// A sequence of exactly three numbers, in order.
bool load_array3_double(nanobind::handle value, std::array<double, 3>& target, bool convert = true);

// A new list of floats; an invalid object, with the Python error set, when one fails.
nanobind::object vector_double_to_list(std::vector<double> const& values);

// The cast error of a value a conversion in a binding's body cannot take: a RuntimeError, as
// the binding library's bare cast error is, whose text shows the value and says what it is
// not ("1099511627776 is not an int of 32 bits (-2147483648 to 2147483647)."). Whoever knows
// the object and the argument the value was given for puts them in front (`within`).
class CastRefused : public std::runtime_error
{
  public:
    CastRefused(nanobind::handle value, std::string_view expected);
    explicit CastRefused(std::string const& text) : std::runtime_error(text) {}
    // "SolidTemperatureMaterial 'steel': density <the text above>"
    CastRefused within(std::string_view owner, std::string_view argument) const;
};

// The value as a message shows it: its ascii(), shortened to `longest` characters.
std::string shown_value(nanobind::handle value, std::size_t longest = 60);

// A file's path given as a str, in UTF-8. A name os.fsdecode made of bytes that are not UTF-8
// holds lone surrogates, which no UTF-8 text does: refused as a TypeError, as a str parameter
// refuses it, but naming the call, the argument and the path.
std::string path_in_utf8(nanobind::str const& path, std::string_view call, std::string_view argument);

// What a T is, in the words of a refusal.
template <typename T>
constexpr std::string_view kind_in_words()
{
    if constexpr (std::is_same_v<T, double>)
        return "a number";
    else if constexpr (std::is_same_v<T, int>)
        return "an int of 32 bits (-2147483648 to 2147483647)";
    else if constexpr (std::is_same_v<T, std::string>)
        return "a text in UTF-8";
    else if constexpr (std::is_same_v<T, std::vector<double>>)
        return "a sequence of numbers";
    else if constexpr (std::is_same_v<T, std::vector<int>>)
        return "a sequence of ints of 32 bits (-2147483648 to 2147483647)";
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
        return "a sequence of texts in UTF-8";
    else
        return "of the kind wanted here";
}

// `value` as a T through T's own conversion with conversion allowed, raising when it does not
// convert: the pending Python error, or the cast error in words.
template <typename T>
T cast_handle(nanobind::handle value)
{
    T result{};
    if (!nanobind::try_cast<T>(value, result, true)) {
        if (PyErr_Occurred()) throw nanobind::python_error();
        throw CastRefused(value, kind_in_words<T>());
    }
    return result;
}

} // namespace vornel

namespace nanobind::detail {

// A conversion tried during overload resolution only matches or not: a sequence whose claimed
// length no vector can reserve is no match, where the failure would otherwise end the process.
template <typename Load>
bool loads_without_throwing(Load&& load) noexcept
{
    try {
        return load();
    } catch (...) {
        PyErr_Clear();
        return false;
    }
}

// A whole number as a parameter of integer type takes: an `int` in the type's range; in the
// second pass also a subclass of `int` (a bool) and an object with `__index__` (a NumPy
// integer), never a float, nor a `str`, which the binding library's own conversion would read
// as a number.
template <typename T>
bool load_whole_number(handle src, uint8_t flags, T& value) noexcept
{
    PyObject* const o = src.ptr();
    if (!PyLong_CheckExact(o)) {
        bool const convert = (flags & static_cast<uint8_t>(cast_flags::convert)) != 0;
        if (!convert || PyFloat_Check(o) || (!PyLong_Check(o) && !PyIndex_Check(o))) return false;
    }
    object number = steal(PyNumber_Index(o));
    if (!number.is_valid()) {
        PyErr_Clear();
        return false;
    }
    if constexpr (std::is_signed_v<T>) {
        int overflow = 0;
        long long const whole = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow != 0 || (whole == -1 && PyErr_Occurred()) || whole < std::numeric_limits<T>::min() ||
            whole > std::numeric_limits<T>::max()) {
            PyErr_Clear();
            return false;
        }
        value = static_cast<T>(whole);
    } else {
        unsigned long long const whole = PyLong_AsUnsignedLongLong(number.ptr());
        if ((whole == static_cast<unsigned long long>(-1) && PyErr_Occurred()) ||
            whole > std::numeric_limits<T>::max()) {
            PyErr_Clear();
            return false;
        }
        value = static_cast<T>(whole);
    }
    return true;
}

template <typename T>
struct whole_number_caster
{
    NB_TYPE_CASTER(T, const_name("int"))

    bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept { return load_whole_number(src, flags, value); }

    static handle from_cpp(T number, rv_policy, cleanup_list*) noexcept
    {
        if constexpr (std::is_signed_v<T>)
            return PyLong_FromLongLong(static_cast<long long>(number));
        else
            return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(number));
    }
};

template <> struct type_caster<short> : whole_number_caster<short> {};
template <> struct type_caster<unsigned short> : whole_number_caster<unsigned short> {};
template <> struct type_caster<int> : whole_number_caster<int> {};
template <> struct type_caster<unsigned int> : whole_number_caster<unsigned int> {};
template <> struct type_caster<long> : whole_number_caster<long> {};
template <> struct type_caster<unsigned long> : whole_number_caster<unsigned long> {};
template <> struct type_caster<long long> : whole_number_caster<long long> {};
template <> struct type_caster<unsigned long long> : whole_number_caster<unsigned long long> {};

// Every std::shared_ptr<T> parameter and result of a bound class T crosses through the
// ownership functions above; this takes the place of the binding library's own caster, so
// no binding source may include that one.
template <typename T>
struct type_caster<std::shared_ptr<T>>
{
    static constexpr bool IsClass = true;
    using Caster = make_caster<T>;
    using Td = std::decay_t<T>;

    NB_TYPE_CASTER(std::shared_ptr<T>, Caster::Name)

    static_assert(is_base_caster_v<Caster>, "a shared pointer crosses only to a class bound as such");

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept
    {
        Caster caster;
        if (!caster.from_python(src, flags, cleanup)) return false;
        Td* ptr = caster.operator Td*();
        if constexpr (has_shared_from_this_v<T>) {
            // An object the library already shares keeps its own count.
            if (ptr != nullptr)
                if (auto shared = ptr->weak_from_this().lock()) {
                    value = std::static_pointer_cast<T>(std::move(shared));
                    return true;
                }
        }
        value = ::vornel::shared_ptr_from_python(ptr, src);
        return true;
    }

    static handle from_cpp(Value const& value, rv_policy, cleanup_list* cleanup) noexcept
    {
        bool is_new = false;
        handle result;
        Td* ptr = const_cast<Td*>(value.get());
        std::type_info const* type = &typeid(Td);
        constexpr bool has_type_hook = !std::is_base_of_v<std::false_type, type_hook<Td>>;
        if constexpr (has_type_hook) type = type_hook<Td>::get(ptr);
        if constexpr (!std::is_polymorphic_v<Td>)
            result = nb_type_put(type, ptr, rv_policy::reference, cleanup, &is_new);
        else {
            std::type_info const* type_p = (!has_type_hook && ptr) ? &typeid(*ptr) : nullptr;
            result = nb_type_put_p(type, type_p, ptr, rv_policy::reference, cleanup, &is_new);
        }
        // A live wrapper of the object is returned as it is; a new one holds a share.
        if (is_new) ::vornel::shared_ptr_keep_alive(std::const_pointer_cast<Td>(value), result);
        return result;
    }
};

template <typename T>
struct type_caster<::vornel::NewInstance<T>>
{
    NB_TYPE_CASTER(::vornel::NewInstance<T>, make_caster<T>::Name)

    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }

    static handle from_cpp(Value const& made, rv_policy, cleanup_list*) noexcept
    {
        return made.object.inc_ref();
    }
};

// Strings, number sequences and three-number arrays cross through the conversions above, in
// place of the binding library's own casters: `str` only, as UTF-8; any sequence but `str` and
// `bytes`, item by item; a new list of numbers back.
template <>
struct type_caster<std::string>
{
    NB_TYPE_CASTER(std::string, const_name("str"))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept
    {
        return loads_without_throwing([&] { return ::vornel::load_std_string(src, value); });
    }

    static handle from_cpp(std::string const& text, rv_policy, cleanup_list*) noexcept
    {
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
};

template <>
struct type_caster<std::vector<double>>
{
    NB_TYPE_CASTER(std::vector<double>, io_name(NB_TYPING_SEQUENCE, NB_TYPING_LIST) + const_name("[") +
                                            make_caster<double>::Name + const_name("]"))

    bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept
    {
        bool const convert = (flags & static_cast<uint8_t>(cast_flags::convert)) != 0;
        return loads_without_throwing([&] { return ::vornel::load_vector_double(src, value, convert); });
    }

    static handle from_cpp(std::vector<double> const& numbers, rv_policy, cleanup_list*) noexcept
    {
        return ::vornel::vector_double_to_list(numbers).release();
    }
};

template <>
struct type_caster<std::vector<int>>
{
    NB_TYPE_CASTER(std::vector<int>, io_name(NB_TYPING_SEQUENCE, NB_TYPING_LIST) + const_name("[") +
                                         make_caster<int>::Name + const_name("]"))

    bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept
    {
        bool const convert = (flags & static_cast<uint8_t>(cast_flags::convert)) != 0;
        return loads_without_throwing([&] { return ::vornel::load_vector_int(src, value, convert); });
    }

    static handle from_cpp(std::vector<int> const& numbers, rv_policy, cleanup_list*) noexcept
    {
        object list = steal(PyList_New(static_cast<Py_ssize_t>(numbers.size())));
        if (!list.is_valid()) return {};
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            PyObject* item = PyLong_FromLong(numbers[i]);
            if (item == nullptr) return {};
            PyList_SetItem(list.ptr(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    }
};

template <>
struct type_caster<std::array<double, 3>>
{
    using Array3 = std::array<double, 3>;
    NB_TYPE_CASTER(Array3, io_name(NB_TYPING_SEQUENCE, NB_TYPING_LIST) + const_name("[") +
                                              make_caster<double>::Name + const_name("]"))

    bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept
    {
        bool const convert = (flags & static_cast<uint8_t>(cast_flags::convert)) != 0;
        return loads_without_throwing([&] { return ::vornel::load_array3_double(src, value, convert); });
    }

    static handle from_cpp(std::array<double, 3> const& numbers, rv_policy, cleanup_list*) noexcept
    {
        return ::vornel::vector_double_to_list({numbers.begin(), numbers.end()}).release();
    }
};

} // namespace nanobind::detail
