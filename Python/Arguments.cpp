// What a script is told when a call fits none of a bound function's signatures. The binding
// library says only "incompatible function arguments" and lists the signatures; after that list
// a script that passed None, a negative count or a string for a number is told which argument
// it was, what it held and what the argument takes: the class's declared range when it has
// one. The error stays the TypeError of a call that matched no signature. A value
// that the body's own conversion refuses (a string for a material property, two numbers for a
// vector) is told of in the same words: the conversion notes the value, and the call finds the
// argument that held it.
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Core/Serialization/Admitted.hpp"
#include "Core/Serialization/EnumNames.hpp"
#include "Python/Bindings.hpp"
#include "Python/Conversions.hpp"


#include <algorithm>
#include <format>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
    // A length no list parameter can hold is why it was refused; reading items that may never
    // run out would not end.
    if (static_cast<std::size_t>(size) > std::vector<double>().max_size()) return Fit::Misfit;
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
    if (value.is_none()) return Fit::Misfit;
    if (annotation.empty() || annotation == "object") return Fit::Fits;
    if (annotation == "float") return fitIf(isNumber(value));
    if (annotation == "int") return fitIf(PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr()));
    if (annotation == "complex") return fitIf(isNumber(value) || PyComplex_Check(value.ptr()));
    // The binding library takes True and False (and NumPy's booleans), not whatever has a truth value.
    if (annotation == "bool")
    {
        nb::handle const type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
        return fitIf(PyBool_Check(value.ptr()) || nb::cast<std::string>(type.attr("__name__")).starts_with("bool"));
    }
    if (annotation == "collections.abc.Sequence")
        return fitIf(PySequence_Check(value.ptr()) && !PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()));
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

// The type the docstring gives `argument` ("temperature : CffScalarVariableTrait or float"),
// for a parameter whose annotation says only `object`: the function's own docstring first,
// then its class's.
std::optional<std::string> documentedType(nb::handle function, nb::handle owner, std::string_view argument)
{
    for (nb::handle source : {function, owner})
    {
        if (!source.is_valid() || !nb::hasattr(source, "__doc__")) continue;
        nb::object doc = source.attr("__doc__");
        if (!nb::isinstance<nb::str>(doc)) continue;
        auto const text = nb::cast<std::string>(doc);
        std::string_view rest(text);
        while (!rest.empty())
        {
            auto const end = rest.find('\n');
            auto const line = trim(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (!line.starts_with(argument) || !line.substr(argument.size()).starts_with(" : ")) continue;
            auto type = trim(line.substr(argument.size() + 3));
            if (type.ends_with(", optional")) type.remove_suffix(10);
            if (!type.empty()) return std::string(type);
        }
    }
    return std::nullopt;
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
std::optional<Diagnosis> diagnose(Signature const& signature, std::string_view where, nb::handle function,
                                  nb::handle owner, std::string_view property, PyObject* const* args,
                                  std::size_t nargs, PyObject* kwnames)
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
            // Such a parameter is converted in the function's body, which its docstring describes.
            if (!range && (parameter->annotation == "object" || parameter->annotation.empty()))
            {
                auto const documented = documentedType(function, owner, name);
                wanted = documented ? "of type " + *documented : std::string("a value, not None");
            }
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
    // holds (a negative count), or a sequence of numbers of another length than a fixed-size
    // one takes, is what remains. The module's fixed-size sequences are points and directions
    // of three numbers, and (row, column) index pairs. Neither converts to the parameter, so
    // the call fits no signature: a TypeError, as for any argument no overload takes.
    for (auto const& [parameter, value] : bound)
    {
        if (value.is_none()) continue;
        auto const name = nameOf(*parameter);
        auto const range = declaredRange(owner, name);
        if (parameter->annotation == "int" || parameter->annotation == "int | None")
        {
            if (auto const words = outsideInteger(value, range))
                return Diagnosis{true, reached, signature.positional.size(), PyExc_TypeError,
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
                    return Diagnosis{true, reached, signature.positional.size(), PyExc_TypeError,
                                     std::format("{}: {}[{}] is {}; it must be {}.", where, name, i, reprOf(item),
                                                 *words)};
            }
            PyErr_Clear();
        }
    }
    for (auto const& [parameter, value] : bound)
    {
        if (value.is_none() || (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))) continue;
        Py_ssize_t const size = PySequence_Size(value.ptr());
        auto const shown = [&](std::string_view words) {
            return Diagnosis{true, reached, signature.positional.size(), PyExc_TypeError,
                             std::format("{}: {} is {}; it must be {}.", where, nameOf(*parameter), reprOf(value),
                                         words)};
        };
        if (parameter->annotation == "collections.abc.Sequence[float]" && size != 3)
            return shown("a sequence of 3 numbers");
        if (parameter->annotation == "collections.abc.Sequence[int]" && size != 2 && signature.name == "__getitem__")
            return shown("a (row, column) pair of whole numbers");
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

namespace {

// The value a conversion in a bound function's body last refused, until the call it was
// given to explains the refusal.
struct PendingRefusal
{
    PyObject* value = nullptr; // a reference held while pending
    std::string takes;
    std::string text;
    std::string detail;
};

PendingRefusal& pendingRefusal()
{
    static auto* pending = new PendingRefusal;
    return *pending;
}

// The arguments of a call by the parameter names of `signature`, as far as they bind.
std::vector<std::pair<std::string, nb::handle>> bindArguments(Signature const& signature, PyObject* const* args,
                                                              std::size_t nargs, PyObject* kwnames)
{
    std::vector<std::pair<std::string, nb::handle>> bound;
    for (std::size_t i = 0; i < nargs && i < signature.positional.size(); ++i)
        bound.emplace_back(signature.positional[i].name, nb::handle(args[i]));
    Py_ssize_t const keywords = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k)
        bound.emplace_back(nb::cast<std::string>(nb::handle(PyTuple_GetItem(kwnames, k))),
                           nb::handle(args[nargs + static_cast<std::size_t>(k)]));
    return bound;
}

// Where a refusal of a call is told: the class (with the object's name when a construction is
// given one, as the range checks name it) and the method or property.
std::string whereOf(nb::handle owner, std::string const& property, Signature const& signature,
                    std::vector<std::pair<std::string, nb::handle>> const& bound)
{
    std::string where = owner.is_valid() ? nb::cast<std::string>(owner.attr("__name__")) : signature.name;
    std::string const callable = property.empty() ? signature.name : property;
    bool const construction = callable == "__init__" || callable == "__new__";
    if (owner.is_valid() && !construction && !callable.empty()) where += "." + callable;
    if (construction)
        for (auto const& [name, value] : bound)
            if (name == "name" && PyUnicode_Check(value.ptr()))
                where += std::format(" '{}'", nb::cast<std::string>(value));
    return where;
}

// The argument that holds `value`, itself or as an item of a sequence it was given
// ("windings[2]"); nothing when none does.
std::optional<std::string> argumentHolding(std::vector<std::pair<std::string, nb::handle>> const& bound,
                                           nb::handle value)
{
    for (auto const& [name, given] : bound)
        if (given.is(value)) return name;
    for (auto const& [name, given] : bound)
    {
        if (!PyList_Check(given.ptr()) && !PyTuple_Check(given.ptr())) continue;
        Py_ssize_t const size = PySequence_Size(given.ptr());
        for (Py_ssize_t i = 0; i < size; ++i)
        {
            nb::object item = nb::steal(PySequence_GetItem(given.ptr(), i));
            if (!item.is_valid())
            {
                PyErr_Clear();
                break;
            }
            if (item.is(value)) return std::format("{}[{}]", name, i);
        }
    }
    return std::nullopt;
}

// The refusal of a conversion in the body, told of the argument that held the value. False
// when the error raised is not that refusal.
bool readdressRefusal(PyObject* function, PyObject* raised, PendingRefusal const& pending, PyObject* const* args,
                      std::size_t nargs, PyObject* kwnames)
{
    if (!PyErr_GivenExceptionMatches(raised, PyExc_TypeError) && !PyErr_GivenExceptionMatches(raised, PyExc_ValueError))
        return false;
    if (nb::cast<std::string>(nb::str(nb::handle(raised))) != pending.text) return false;
    auto const found = owners().find(function);
    nb::handle owner = found == owners().end() ? nb::handle() : found->second.type;
    std::string const property = found == owners().end() ? std::string() : found->second.property;
    nb::object signatures = nb::getattr(nb::handle(function), "__nb_signature__", nb::none());
    if (signatures.is_none()) return false;
    std::optional<std::string> message;
    for (nb::handle entry : signatures)
    {
        auto const signature = parseSignature(nb::cast<std::string>(nb::borrow<nb::tuple>(entry)[0]));
        if (!signature) continue;
        auto const bound = bindArguments(*signature, args, nargs, kwnames);
        // Only a signature the call fits in shape ran the body; another may share a keyword.
        bool shaped = nargs <= signature->positional.size() || signature->varArgs;
        for (auto const& parameter : signature->positional)
        {
            auto const given = [&](auto const& entry) { return entry.first == parameter.name; };
            shaped = shaped && (parameter.hasDefault || std::ranges::any_of(bound, given));
        }
        for (auto const& [name, value] : bound)
        {
            auto const named = [&](Parameter const& parameter) { return parameter.name == name; };
            shaped = shaped && (signature->varKeywords || std::ranges::any_of(signature->positional, named) ||
                                std::ranges::any_of(signature->keywordOnly, named));
        }
        if (!shaped) continue;
        auto const where = whereOf(owner, property, *signature, bound);
        auto argument = argumentHolding(bound, pending.value);
        if (argument && !property.empty()) argument = property;
        if (argument)
        {
            message = std::format("{}: {} is {}; it must be {}.{}", where, *argument, reprOf(pending.value),
                                  pending.takes, pending.detail);
            break;
        }
        if (!message) message = std::format("{}: {}", where, pending.text);
    }
    if (!message) return false;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised)), nb::str(message->c_str()).ptr());
    return true;
}

} // namespace

nb::builtin_exception refuse_value(nb::handle value, std::string const& takes, bool wrongType, std::string const& detail)
{
    // The text is made before the refusal is noted: the value's repr may call into the module.
    auto const shown = detail.empty() ? std::string() : "\n" + detail;
    auto const text = std::format("{} is refused; it must be {}.{}", reprOf(value), takes, shown);
    forget_refused_value();
    auto& pending = pendingRefusal();
    pending.value = Py_NewRef(value.ptr());
    pending.takes = takes;
    pending.text = text;
    pending.detail = shown;
    return wrongType ? nb::type_error(text.c_str()) : nb::value_error(text.c_str());
}

void forget_refused_value()
{
    auto& pending = pendingRefusal();
    if (pending.value == nullptr) return;
    Py_CLEAR(pending.value);
    pending.takes.clear();
    pending.text.clear();
    pending.detail.clear();
}

void explain_refused_call(PyObject* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    // Explaining tries the value on a parameter's type by calling it, and a type that takes
    // itself (a copy) refuses the value through this again: the tried call is left unexplained,
    // or the explanations would nest until the stack ran out.
    static bool explaining = false;
    if (explaining) return;
    std::size_t const nargs = PyVectorcall_NARGS(nargsf);
    auto& noted = pendingRefusal();
    if (noted.value != nullptr)
    {
        PendingRefusal pending{std::exchange(noted.value, nullptr), std::move(noted.takes), std::move(noted.text),
                               std::move(noted.detail)};
        nb::object held = nb::steal(pending.value);
        explaining = true;
        struct Done
        {
            ~Done() { explaining = false; }
        } done;
        PyObject* raised = PyErr_GetRaisedException();
        bool told = false;
        try
        {
            told = readdressRefusal(function, raised, pending, args, nargs, kwnames);
        }
        catch (...)
        {
            PyErr_Clear();
        }
        if (told)
        {
            Py_DECREF(raised);
            return;
        }
        PyErr_SetRaisedException(raised);
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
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
        for (nb::handle entry : signatures)
        {
            auto const signature = parseSignature(nb::cast<std::string>(nb::borrow<nb::tuple>(entry)[0]));
            if (!signature) continue;
            auto const where = whereOf(owner, property, *signature, bindArguments(*signature, args, nargs, kwnames));
            auto diagnosis = diagnose(*signature, where, nb::handle(function), owner, property, args, nargs, kwnames);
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
        // Still the binding library's TypeError, with its list of the signatures: the argument
        // at fault is told after it.
        PyErr_SetString(PyExc_TypeError, (text + "\n\n" + best->message).c_str());
    }
    catch (...)
    {
        PyErr_Clear();
        restore();
    }
}

namespace {

// An expression made from text in a call's body, until the call returns.
struct CoercedExpression
{
    nb::object text;
    std::shared_ptr<ExpressionOwner> expression;
};

// An object made by a call with no name to give (a property method, a coil's excitation) and
// the expressions it took: the call that takes the object in turn names them. Held strongly
// (a bound object's shared pointer lives only as long as its copies), and let go once nothing
// but this holds the object, as nothing can pass it on then.
struct ExpressionHolder
{
    nb::object object;
    std::vector<std::shared_ptr<ExpressionOwner>> expressions;
};

struct ExpressionOwning
{
    std::vector<CoercedExpression> coerced;
    std::vector<ExpressionHolder> holders;
};

ExpressionOwning*& owningState()
{
    static ExpressionOwning* owning = nullptr;
    return owning;
}

// Made by the first expression noted, in a call that succeeded: a call that failed must not
// reach into the interpreter with its error pending.
ExpressionOwning& expressionOwning()
{
    auto*& owning = owningState();
    if (owning == nullptr)
    {
        owning = new ExpressionOwning;
        nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
            owningState()->coerced.clear();
            owningState()->holders.clear();
        }));
    }
    return *owning;
}

std::shared_ptr<ExpressionOwner> expressionOf(nb::handle value)
{
    if (nb::isinstance<CffExpressionScalar>(value)) return shared_ptr_from_python<CffExpressionScalar>(value);
    if (nb::isinstance<CffExpressionVector>(value)) return shared_ptr_from_python<CffExpressionVector>(value);
    return nullptr;
}

// The expressions `value` stands for: itself, what it was made from, what it holds.
void expressionsIn(nb::handle value, std::vector<std::shared_ptr<ExpressionOwner>>& found)
{
    if (auto expression = expressionOf(value)) found.push_back(std::move(expression));
    auto const* owning = owningState();
    if (owning == nullptr) return;
    for (auto const& coerced : owning->coerced)
        if (coerced.text.is(value)) found.push_back(coerced.expression);
    for (auto const& holder : owning->holders)
        if (holder.object.is(value))
            found.insert(found.end(), holder.expressions.begin(), holder.expressions.end());
}

} // namespace

void note_coerced_expression(nb::handle text, std::shared_ptr<ExpressionOwner> const& expression)
{
    expressionOwning().coerced.push_back({nb::borrow(text), expression});
}

void forget_coerced_expressions()
{
    if (auto* owning = owningState()) owning->coerced.clear();
}

namespace {

void ownExpressions(PyObject* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames, PyObject* result)
{
    if (auto* owning = owningState())
        std::erase_if(owning->holders,
                      [](ExpressionHolder const& holder) { return Py_REFCNT(holder.object.ptr()) <= 1; });
    std::size_t const nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t const keywords = kwnames ? PyTuple_Size(kwnames) : 0;
    // Most calls take no expression: they are told apart before any signature is read.
    bool any = false;
    for (std::size_t i = 0; i < nargs + static_cast<std::size_t>(keywords) && !any; ++i)
    {
        nb::handle value(args[i]);
        std::vector<std::shared_ptr<ExpressionOwner>> found;
        expressionsIn(value, found);
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
            for (nb::handle item : nb::borrow<nb::sequence>(value)) expressionsIn(item, found);
        any = !found.empty();
    }
    if (!any) return;
    auto const registered = owners().find(function);
    if (registered == owners().end()) return;
    nb::handle const type = registered->second.type;
    std::string const& property = registered->second.property;
    nb::object signatures = nb::getattr(nb::handle(function), "__nb_signature__", nb::none());
    if (signatures.is_none()) return;
    for (nb::handle entry : signatures)
    {
        auto const signature = parseSignature(nb::cast<std::string>(nb::borrow<nb::tuple>(entry)[0]));
        if (!signature || nargs > signature->positional.size()) continue;
        bool const construction = signature->name == "__init__" || signature->name == "__new__";
        // Only what an object keeps is its own: a construction's arguments, a property or a
        // setting made by a set method.
        bool const setting = signature->name == "set" || signature->name.starts_with("set_");
        if (!construction && property.empty() && !setting) return;
        auto const bound = bindArguments(*signature, args, nargs, kwnames);
        nb::handle self = signature->name == "__new__" ? nb::handle(result) : nb::handle(args[0]);
        std::string owner = nb::cast<std::string>(type.attr("__name__"));
        bool named = false;
        for (auto const& [name, value] : bound)
            if (construction && name == "name" && PyUnicode_Check(value.ptr()))
            {
                owner += std::format(" '{}'", nb::cast<std::string>(value));
                named = true;
            }
        // An object set up after its making keeps what it is given, named as a refused call
        // to it is ("TimeDomainMaxwellModel.set_source_field").
        if (!construction)
        {
            named = true;
            owner += "." + (property.empty() ? signature->name : property);
        }
        ExpressionHolder holder{nb::borrow(self), {}};
        auto own = [&](nb::handle value, std::string const& argument) {
            std::vector<std::shared_ptr<ExpressionOwner>> found;
            expressionsIn(value, found);
            for (auto const& expression : found)
            {
                expression->setOwner(argument.empty() ? owner : std::format("{}: {}", owner, argument), named);
                holder.expressions.push_back(expression);
            }
        };
        for (auto const& [name, value] : bound)
        {
            if (name == "self" || name == "cls") continue;
            // A property set is named by the property alone.
            std::string const argument = property.empty() ? name : std::string();
            own(value, argument);
            if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) continue;
            Py_ssize_t index = 0;
            for (nb::handle item : nb::borrow<nb::sequence>(value)) own(item, std::format("{}[{}]", argument, index++));
        }
        if (!named && !holder.expressions.empty() && self.is_valid() && !self.is_none())
            expressionOwning().holders.push_back(std::move(holder));
        return;
    }
}

} // namespace

void own_expressions(PyObject* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames, PyObject* result)
{
    // Naming is a courtesy to a later error: it never fails the call that succeeded.
    PyObject* raised = PyErr_GetRaisedException();
    try
    {
        ownExpressions(function, args, nargsf, kwnames, result);
    }
    catch (...)
    {
    }
    PyErr_Clear();
    if (raised != nullptr) PyErr_SetRaisedException(raised);
}

} // namespace vornel
