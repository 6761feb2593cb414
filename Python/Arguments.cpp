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

// The class each bound function was found in, for its name and its declared ranges, and the
// property a setter sets. The entry holds the function itself, so that its address, the key,
// cannot pass to another object while the entry lives; the entries go at interpreter exit.
struct Owner
{
    nb::object function;
    nb::object type;
    std::string property;
};

std::unordered_map<PyObject*, Owner>& owners()
{
    static auto* map = new std::unordered_map<PyObject*, Owner>;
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

nb::object typeNamed(std::string_view dotted)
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
    return PyType_Check(current.ptr()) ? current : nb::object();
}

bool isNumber(nb::handle value)
{
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyComplex_Check(value.ptr())) return false;
    return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
           nb::hasattr(value, "__float__");
}

// What a value is to an annotation: of a kind it takes, not, or of its kind but refused by the
// conversion to it (three numbers that a vector type's constructor refuses).
enum class Fit
{
    Fits,
    Misfit,
    Refused,
};

Fit fits(std::string_view annotation, nb::handle value);

Fit fitsEach(std::string_view element, nb::handle value)
{
    if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
        return Fit::Misfit;
    Py_ssize_t const size = PySequence_Size(value.ptr());
    if (size < 0)
    {
        PyErr_Clear();
        return Fit::Misfit;
    }
    for (Py_ssize_t i = 0; i < size; ++i)
    {
        nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
        if (!item.is_valid())
        {
            PyErr_Clear();
            return Fit::Misfit;
        }
        if (auto const fit = fits(element, item); fit != Fit::Fits) return fit;
    }
    return Fit::Fits;
}

Fit fitIf(bool condition)
{
    return condition ? Fit::Fits : Fit::Misfit;
}

// An annotation not understood here takes anything, so that only a clear misfit is blamed.
Fit fits(std::string_view annotation, nb::handle value)
{
    annotation = trim(annotation);
    if (annotation.ends_with(" | None"))
    {
        if (value.is_none()) return Fit::Fits;
        annotation.remove_suffix(7);
    }
    if (annotation.empty() || annotation == "object") return Fit::Fits;
    if (value.is_none()) return Fit::Misfit;
    if (annotation == "float") return fitIf(isNumber(value));
    if (annotation == "int") return fitIf(PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr()));
    if (annotation == "complex") return fitIf(isNumber(value) || PyComplex_Check(value.ptr()));
    if (annotation == "bool") return fitIf(PyBool_Check(value.ptr()) || nb::hasattr(value, "__bool__"));
    if (annotation == "str") return fitIf(PyUnicode_Check(value.ptr()));
    for (std::string_view sequence : {"collections.abc.Sequence[", "list[", "collections.abc.Iterable["})
        if (annotation.starts_with(sequence) && annotation.ends_with("]"))
            return fitsEach(annotation.substr(sequence.size(), annotation.size() - sequence.size() - 1), value);
    if (annotation.starts_with("collections.abc.Callable")) return fitIf(PyCallable_Check(value.ptr()) != 0);
    nb::object const type = typeNamed(annotation);
    if (!type.is_valid()) return Fit::Fits;
    if (PyObject_IsInstance(value.ptr(), type.ptr()) == 1) return Fit::Fits;
    PyErr_Clear();
    if (!nb::detail::nb_type_check(type.ptr())) return Fit::Misfit;
    // What the binding library would take through an implicit conversion, which builds the
    // type from the value: a refusal of its constructor is a refusal of the value.
    nb::detail::cleanup_list cleanup(nullptr);
    void* converted = nullptr;
    bool const ok = nb::detail::nb_type_get(&nb::type_info(type), value.ptr(),
                                            static_cast<uint8_t>(nb::detail::cast_flags::convert), &cleanup,
                                            &converted);
    cleanup.release();
    PyErr_Clear();
    if (ok) return Fit::Fits;
    try
    {
        type(value);
    }
    catch (nb::python_error& error)
    {
        bool const refused = error.matches(PyExc_ValueError);
        return refused ? Fit::Refused : Fit::Misfit;
    }
    return Fit::Misfit;
}

// A parameter whose annotation is one of the module's classes.
bool takesAnObject(std::string_view annotation)
{
    annotation = trim(annotation);
    if (annotation.ends_with(" | None")) annotation.remove_suffix(7);
    return typeNamed(annotation).is_valid();
}

// A number, or a sequence of numbers (a vector given as a tuple).
bool holdsNumbers(nb::handle value)
{
    if (isNumber(value)) return true;
    return fitsEach("float", value) == Fit::Fits && PySequence_Size(value.ptr()) > 0;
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
    bool shaped = false;     // the call has this signature's shape: names and count fit
    std::size_t reached = 0; // how many arguments fitted before the fault: the deepest wins
    std::size_t room = 0;    // how many positional arguments the signature takes
    PyObject* kind = PyExc_TypeError;
    std::string message;
};

// An integer outside what the C++ parameter holds (a negative count), or outside the
// argument's declared range; `shown` names it.
std::optional<std::string> outsideInteger(nb::handle value, std::optional<DeclaredRange> const& range)
{
    nb::object number = nb::steal(PyNumber_Index(value.ptr()));
    if (!number.is_valid())
    {
        PyErr_Clear();
        return std::nullopt;
    }
    int overflow = 0;
    long long const whole = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    bool const outside = overflow != 0 || whole < 0 ||
                         (range && (static_cast<double>(whole) < range->lower ||
                                    static_cast<double>(whole) > range->upper));
    if (!outside) return std::nullopt;
    return range ? range->words : std::string("a whole number of zero or more");
}

// Why this signature does not take the call, or nothing when it might. `property` is the
// property a setter sets, whose one parameter is unnamed.
std::optional<Diagnosis> diagnose(Signature const& signature, std::string_view where, nb::handle owner,
                                  std::string_view property, PyObject* const* args, std::size_t nargs,
                                  PyObject* kwnames)
{
    std::vector<std::pair<Parameter const*, nb::handle>> bound;
    std::vector<bool> filled(signature.positional.size(), false);
    if (nargs > signature.positional.size() && !signature.varArgs)
    {
        std::size_t const implicit =
            !signature.positional.empty() &&
            (signature.positional.front().name == "self" || signature.positional.front().name == "cls");
        return Diagnosis{false, 0, signature.positional.size(), PyExc_TypeError,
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
                    return Diagnosis{false, 0, signature.positional.size(), PyExc_TypeError,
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
            return Diagnosis{false, 0, signature.positional.size(), PyExc_TypeError,
                             std::format("{}: there is no argument named {}.", where, name)};
    }
    for (std::size_t i = 0; i < signature.positional.size(); ++i)
        if (!filled[i] && !signature.positional[i].hasDefault)
            return Diagnosis{false, 0, signature.positional.size(), PyExc_TypeError,
                             std::format("{}: the argument {} is missing.", where, signature.positional[i].name)};
    for (std::size_t i = 0; i < signature.keywordOnly.size(); ++i)
        if (!keywordFilled[i] && !signature.keywordOnly[i].hasDefault)
            return Diagnosis{false, 0, signature.positional.size(), PyExc_TypeError,
                             std::format("{}: the argument {} is missing.", where, signature.keywordOnly[i].name)};
    auto const nameOf = [&](Parameter const& parameter) {
        return property.empty() ? parameter.name : std::string(property);
    };
    std::size_t reached = 1;
    for (auto const& [parameter, value] : bound)
    {
        ++reached;
        if (parameter->name == "self" || parameter->name == "cls") continue;
        auto const name = nameOf(*parameter);
        auto const range = declaredRange(owner, name);
        if (auto const fit = fits(parameter->annotation, value); fit != Fit::Fits)
        {
            std::string wanted = range ? range->words : "of type " + plain(parameter->annotation);
            // Numbers given where an object goes: the range's words would ask for what was given.
            if (fit == Fit::Misfit && range && takesAnObject(parameter->annotation) && holdsNumbers(value))
            {
                wanted = "of type " + plain(parameter->annotation) + ", not a number";
                if (owner.is_valid() && nb::hasattr(owner, "Constant"))
                    wanted += std::format(": {}.Constant takes numbers", nb::cast<std::string>(owner.attr("__name__")));
            }
            return Diagnosis{true, reached, signature.positional.size(),
                             fit == Fit::Refused ? PyExc_ValueError : PyExc_TypeError,
                             std::format("{}: {} is {}; it must be {}.", where, name, reprOf(value), wanted)};
        }
    }
    // Every argument is of a kind its annotation takes: an integer beyond what the C++ type
    // holds (a negative count) is what remains.
    for (auto const& [parameter, value] : bound)
    {
        if (value.is_none()) continue;
        auto const name = nameOf(*parameter);
        auto const range = declaredRange(owner, name);
        if (parameter->annotation == "int" || parameter->annotation == "int | None")
        {
            if (auto const words = outsideInteger(value, range))
                return Diagnosis{true, reached, signature.positional.size(), PyExc_ValueError,
                                 std::format("{}: {} is {}; it must be {}.", where, name, reprOf(value), *words)};
        }
        else if (parameter->annotation == "collections.abc.Sequence[int]")
        {
            Py_ssize_t const size = PySequence_Size(value.ptr());
            for (Py_ssize_t i = 0; i < size; ++i)
            {
                nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
                if (!item.is_valid()) break;
                if (auto const words = outsideInteger(item, range))
                    return Diagnosis{true, reached, signature.positional.size(), PyExc_ValueError,
                                     std::format("{}: {}[{}] is {}; it must be {}.", where, name, i, reprOf(item),
                                                 *words)};
            }
            PyErr_Clear();
        }
    }
    return std::nullopt;
}

} // namespace

void remember_owner(PyObject* function, PyObject* owner, std::string_view property)
{
    if (owners().empty())
        nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { owners().clear(); }));
    owners().emplace(function, Owner{nb::borrow(function), nb::borrow(owner), std::string(property)});
}

void explain_refused_call(PyObject* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    // Explaining tries the value on a parameter's type by calling it, and a type that takes
    // itself (a copy) refuses the value through this again: the tried call is left unexplained,
    // or the explanations would nest until the stack ran out.
    static bool explaining = false;
    if (explaining || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
    explaining = true;
    struct Done
    {
        ~Done() { explaining = false; }
    } done;
    PyObject* raised = PyErr_GetRaisedException();
    auto restore = [&] { PyErr_SetRaisedException(raised); };
    try
    {
        auto const text = nb::cast<std::string>(nb::str(nb::handle(raised)));
        if (text.find("incompatible function arguments") == std::string::npos) return restore();
        auto const found = owners().find(function);
        nb::handle owner = found == owners().end() ? nb::handle() : found->second.type;
        std::string const property = found == owners().end() ? std::string() : found->second.property;
        nb::object signatures = nb::getattr(nb::handle(function), "__nb_signature__", nb::none());
        if (signatures.is_none()) return restore();
        std::optional<Diagnosis> best;
        bool shaped = false;
        std::size_t const nargs = PyVectorcall_NARGS(nargsf);
        for (nb::handle entry : signatures)
        {
            auto const signature = parseSignature(nb::cast<std::string>(nb::borrow<nb::tuple>(entry)[0]));
            if (!signature) continue;
            std::string where = owner.is_valid() ? nb::cast<std::string>(owner.attr("__name__")) : signature->name;
            std::string const callable = property.empty() ? signature->name : property;
            if (owner.is_valid() && callable != "__init__" && callable != "__new__" && !callable.empty())
                where += "." + callable;
            auto diagnosis = diagnose(*signature, where, owner, property, args, nargs, kwnames);
            // A call shaped like a signature is explained by it, or not at all, never by the
            // shape of another.
            shaped = shaped || !diagnosis || diagnosis->shaped;
            if (!diagnosis) continue;
            // Of the signatures the call is not shaped like, the one taking the most arguments
            // explains it: a class's one-argument overloads (a copy, the binding library's own
            // `__new__(arg)`) would tell a call that lacks an argument that it has too many.
            bool const better = !best || (diagnosis->shaped && !best->shaped) ||
                                (diagnosis->shaped == best->shaped && diagnosis->reached > best->reached) ||
                                (!diagnosis->shaped && !best->shaped && diagnosis->room > best->room);
            if (better) best = std::move(diagnosis);
        }
        if (!best || (shaped && !best->shaped)) return restore();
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
