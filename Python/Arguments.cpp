// What a script is told when a call fits none of a bound function's signatures. The binding
// library says only "incompatible function arguments" and lists the signatures; a script that
// passed None, a negative count or a string for a number is told which argument it was, what
// it held and what the argument takes: the class's declared range when it has one.
#include "Core/Serialization/Admitted.hpp"
#include "Core/Serialization/EnumNames.hpp"
#include "Python/Bindings.hpp"

#include <nanobind/stl/string.h>

#include <format>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;

namespace vornel {

nb::object admitted_to_python(std::span<Range const> ranges)
{
    nb::list rows;
    for (auto const& range : ranges)
        rows.append(nb::make_tuple(std::string(range.argument), std::string(range.key),
                                   std::string(enums::name(range.admitted)), range.lower, range.upper,
                                   std::string(range.other), range.words()));
    return nb::tuple(rows);
}

namespace {

// The class each bound function was found in, for its name and its declared ranges.
std::unordered_map<PyObject*, PyObject*>& owners()
{
    static auto* map = new std::unordered_map<PyObject*, PyObject*>;
    return *map;
}

struct Parameter
{
    std::string name;
    std::string annotation;
    bool hasDefault = false;
};

struct Signature
{
    std::string name;
    std::vector<Parameter> positional; // those a positional argument may fill, in order
    std::vector<Parameter> keywordOnly;
    bool varArgs = false;
    bool varKeywords = false;
};

std::string_view trim(std::string_view text)
{
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// Splits at the commas outside brackets and quotes.
std::vector<std::string_view> splitTopLevel(std::string_view text)
{
    std::vector<std::string_view> parts;
    int depth = 0;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char const c = text[i];
        if (quote)
        {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '[' || c == '(' || c == '{') ++depth;
        else if (c == ']' || c == ')' || c == '}') --depth;
        else if (c == ',' && depth == 0)
        {
            parts.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (auto last = trim(text.substr(start)); !last.empty()) parts.push_back(last);
    return parts;
}

// "def name(a: float, b: int = \0, *, c: str = \1) -> None"
std::optional<Signature> parseSignature(std::string_view text)
{
    auto const open = text.find('(');
    auto const arrow = text.rfind(") ->");
    auto const close = arrow == std::string_view::npos ? text.rfind(')') : arrow;
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    Signature signature;
    auto head = trim(text.substr(0, open));
    if (head.starts_with("def ")) head.remove_prefix(4);
    signature.name = std::string(head);
    bool keywordOnly = false;
    for (auto part : splitTopLevel(text.substr(open + 1, close - open - 1)))
    {
        if (part == "/") continue;
        if (part == "*")
        {
            keywordOnly = true;
            continue;
        }
        if (part.starts_with("**"))
        {
            signature.varKeywords = true;
            continue;
        }
        if (part.starts_with("*"))
        {
            signature.varArgs = true;
            keywordOnly = true;
            continue;
        }
        Parameter parameter;
        auto const equals = part.find(" = ");
        parameter.hasDefault = equals != std::string_view::npos;
        auto declaration = parameter.hasDefault ? part.substr(0, equals) : part;
        auto const colon = declaration.find(':');
        parameter.name = std::string(trim(declaration.substr(0, colon)));
        if (colon != std::string_view::npos) parameter.annotation = std::string(trim(declaration.substr(colon + 1)));
        (keywordOnly ? signature.keywordOnly : signature.positional).push_back(std::move(parameter));
    }
    return signature;
}

std::string reprOf(nb::handle value)
{
    try
    {
        auto text = nb::cast<std::string>(nb::repr(value));
        if (text.size() > 80) text = text.substr(0, 77) + "...";
        return text;
    }
    catch (...)
    {
        PyErr_Clear();
        return "an object";
    }
}

nb::handle typeNamed(std::string_view dotted)
{
    if (!dotted.starts_with("vornel")) return {};
    nb::object current = nb::module_::import_("vornel");
    std::size_t start = std::string_view("vornel").size();
    while (start < dotted.size() && dotted[start] == '.')
    {
        auto const end = dotted.find('.', start + 1);
        auto const part = std::string(dotted.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
        if (!nb::hasattr(current, part.c_str())) return {};
        current = current.attr(part.c_str());
        if (end == std::string_view::npos) break;
        start = end;
    }
    return PyType_Check(current.ptr()) ? current.release() : nb::handle();
}

bool isNumber(nb::handle value)
{
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyComplex_Check(value.ptr())) return false;
    return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
           nb::hasattr(value, "__float__");
}

bool fits(std::string_view annotation, nb::handle value);

bool fitsEach(std::string_view element, nb::handle value)
{
    if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return false;
    Py_ssize_t const size = PySequence_Size(value.ptr());
    if (size < 0)
    {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < size; ++i)
    {
        nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
        if (!item.is_valid())
        {
            PyErr_Clear();
            return false;
        }
        if (!fits(element, item)) return false;
    }
    return true;
}

// Whether `value` is of a kind the annotation takes; an annotation not understood here takes
// anything, so that only a clear misfit is blamed.
bool fits(std::string_view annotation, nb::handle value)
{
    annotation = trim(annotation);
    if (annotation.ends_with(" | None"))
    {
        if (value.is_none()) return true;
        annotation.remove_suffix(7);
    }
    if (annotation.empty() || annotation == "object") return true;
    if (value.is_none()) return false;
    if (annotation == "float") return isNumber(value);
    if (annotation == "int") return PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr());
    if (annotation == "complex") return isNumber(value) || PyComplex_Check(value.ptr());
    if (annotation == "bool") return PyBool_Check(value.ptr()) || nb::hasattr(value, "__bool__");
    if (annotation == "str") return PyUnicode_Check(value.ptr());
    for (std::string_view sequence : {"collections.abc.Sequence[", "list[", "collections.abc.Iterable["})
        if (annotation.starts_with(sequence) && annotation.ends_with("]"))
            return fitsEach(annotation.substr(sequence.size(), annotation.size() - sequence.size() - 1), value);
    if (annotation.starts_with("collections.abc.Callable")) return PyCallable_Check(value.ptr()) != 0;
    nb::handle type = typeNamed(annotation);
    if (!type.is_valid()) return true;
    if (PyObject_IsInstance(value.ptr(), type.ptr()) == 1) return true;
    PyErr_Clear();
    if (!nb::detail::nb_type_check(type.ptr())) return false;
    // What the binding library would take through an implicit conversion.
    nb::detail::cleanup_list cleanup(nullptr);
    void* converted = nullptr;
    bool const ok = nb::detail::nb_type_get(&nb::type_info(type), value.ptr(),
                                            static_cast<uint8_t>(nb::detail::cast_flags::convert), &cleanup,
                                            &converted);
    cleanup.release();
    PyErr_Clear();
    return ok;
}

struct DeclaredRange
{
    std::string words;
    std::string kind;
    double lower = 0.0;
    double upper = 0.0;
};

std::optional<DeclaredRange> declaredRange(nb::handle owner, std::string_view argument)
{
    if (!owner.is_valid() || !nb::hasattr(owner, "_admitted")) return std::nullopt;
    try
    {
        for (nb::handle row : owner.attr("_admitted"))
        {
            nb::tuple entry = nb::borrow<nb::tuple>(row);
            if (nb::cast<std::string>(entry[0]) != argument) continue;
            return DeclaredRange{nb::cast<std::string>(entry[6]), nb::cast<std::string>(entry[2]),
                                 nb::cast<double>(entry[3]), nb::cast<double>(entry[4])};
        }
    }
    catch (...)
    {
        PyErr_Clear();
    }
    return std::nullopt;
}

std::string plain(std::string_view annotation)
{
    std::string text(annotation);
    for (std::string_view prefix : {"collections.abc."})
        for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix))
            text.erase(at, prefix.size());
    return text;
}

struct Diagnosis
{
    std::size_t reached = 0; // how many arguments fitted before the fault: the deepest wins
    PyObject* kind = PyExc_TypeError;
    std::string message;
};

// Why this signature does not take the call, or nothing when it might.
std::optional<Diagnosis> diagnose(Signature const& signature, std::string_view where, nb::handle owner,
                                  PyObject* const* args, std::size_t nargs, PyObject* kwnames)
{
    std::vector<std::pair<Parameter const*, nb::handle>> bound;
    std::vector<bool> filled(signature.positional.size(), false);
    if (nargs > signature.positional.size() && !signature.varArgs)
    {
        std::size_t const implicit =
            !signature.positional.empty() &&
            (signature.positional.front().name == "self" || signature.positional.front().name == "cls");
        return Diagnosis{0, PyExc_TypeError,
                         std::format("{}: takes {} positional argument(s), but {} were given.", where,
                                     signature.positional.size() - implicit, nargs - implicit)};
    }
    for (std::size_t i = 0; i < nargs && i < signature.positional.size(); ++i)
    {
        bound.emplace_back(&signature.positional[i], nb::handle(args[i]));
        filled[i] = true;
    }
    std::vector<bool> keywordFilled(signature.keywordOnly.size(), false);
    Py_ssize_t const keywords = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k)
    {
        auto const name = nb::cast<std::string>(nb::handle(PyTuple_GetItem(kwnames, k)));
        nb::handle value(args[nargs + static_cast<std::size_t>(k)]);
        bool found = false;
        for (std::size_t i = 0; i < signature.positional.size() && !found; ++i)
            if (signature.positional[i].name == name)
            {
                if (filled[i])
                    return Diagnosis{0, PyExc_TypeError,
                                     std::format("{}: {} is given twice, by position and by keyword.", where, name)};
                filled[i] = found = true;
                bound.emplace_back(&signature.positional[i], value);
            }
        for (std::size_t i = 0; i < signature.keywordOnly.size() && !found; ++i)
            if (signature.keywordOnly[i].name == name)
            {
                keywordFilled[i] = found = true;
                bound.emplace_back(&signature.keywordOnly[i], value);
            }
        if (!found && !signature.varKeywords)
            return Diagnosis{0, PyExc_TypeError, std::format("{}: there is no argument named {}.", where, name)};
    }
    for (std::size_t i = 0; i < signature.positional.size(); ++i)
        if (!filled[i] && !signature.positional[i].hasDefault)
            return Diagnosis{0, PyExc_TypeError,
                             std::format("{}: the argument {} is missing.", where, signature.positional[i].name)};
    for (std::size_t i = 0; i < signature.keywordOnly.size(); ++i)
        if (!keywordFilled[i] && !signature.keywordOnly[i].hasDefault)
            return Diagnosis{0, PyExc_TypeError,
                             std::format("{}: the argument {} is missing.", where, signature.keywordOnly[i].name)};
    std::size_t reached = 1;
    for (auto const& [parameter, value] : bound)
    {
        ++reached;
        if (parameter->name == "self" || parameter->name == "cls") continue;
        auto const range = declaredRange(owner, parameter->name);
        if (!fits(parameter->annotation, value))
        {
            bool const numeric = parameter->annotation.starts_with("float") || parameter->annotation.starts_with("int");
            std::string const wanted = range && numeric ? range->words : "of type " + plain(parameter->annotation);
            return Diagnosis{reached, PyExc_TypeError,
                             std::format("{}: {} is {}; it must be {}.", where, parameter->name, reprOf(value), wanted)};
        }
    }
    // Every argument is of a kind its annotation takes: an integer beyond what the C++ type
    // holds (a negative count) is what remains.
    for (auto const& [parameter, value] : bound)
    {
        if (parameter->annotation != "int" && parameter->annotation != "int | None") continue;
        if (value.is_none()) continue;
        nb::object number = nb::steal(PyNumber_Index(value.ptr()));
        if (!number.is_valid())
        {
            PyErr_Clear();
            continue;
        }
        int overflow = 0;
        long long const whole = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        auto const range = declaredRange(owner, parameter->name);
        bool const outside = overflow != 0 || whole < 0 ||
                             (range && (static_cast<double>(whole) < range->lower ||
                                        static_cast<double>(whole) > range->upper));
        if (outside)
            return Diagnosis{reached, PyExc_ValueError,
                             std::format("{}: {} is {}; it must be {}.", where, parameter->name, reprOf(value),
                                         range ? range->words : std::string("a whole number of zero or more"))};
    }
    return std::nullopt;
}

} // namespace

void remember_owner(PyObject* function, PyObject* owner)
{
    owners().emplace(function, owner);
}

void explain_refused_call(PyObject* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject* raised = PyErr_GetRaisedException();
    auto restore = [&] { PyErr_SetRaisedException(raised); };
    try
    {
        auto const text = nb::cast<std::string>(nb::str(nb::handle(raised)));
        if (text.find("incompatible function arguments") == std::string::npos) return restore();
        auto const found = owners().find(function);
        nb::handle owner = found == owners().end() ? nb::handle() : nb::handle(found->second);
        nb::object signatures = nb::getattr(nb::handle(function), "__nb_signature__", nb::none());
        if (signatures.is_none()) return restore();
        std::optional<Diagnosis> best;
        std::size_t const nargs = PyVectorcall_NARGS(nargsf);
        for (nb::handle entry : signatures)
        {
            auto const signature = parseSignature(nb::cast<std::string>(nb::borrow<nb::tuple>(entry)[0]));
            if (!signature) continue;
            std::string where = owner.is_valid() ? nb::cast<std::string>(owner.attr("__name__")) : signature->name;
            if (owner.is_valid() && signature->name != "__init__" && signature->name != "__new__")
                where += "." + signature->name;
            auto diagnosis = diagnose(*signature, where, owner, args, nargs, kwnames);
            if (diagnosis && (!best || diagnosis->reached > best->reached)) best = std::move(diagnosis);
        }
        if (!best) return restore();
        Py_DECREF(raised);
        PyErr_SetString(best->kind, best->message.c_str());
    }
    catch (...)
    {
        PyErr_Clear();
        restore();
    }
}

} // namespace vornel
