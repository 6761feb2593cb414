// A value that the body's own conversion of a bound function refuses (a string for a material
// property, two numbers for a vector) is told of the argument that held it: the conversion
// notes the value, and the call finds the argument. A call that fits none of the signatures
// keeps the binding library's own TypeError.
#include "Core/Serialization/Admitted.hpp"
#include "Core/Serialization/EnumNames.hpp"
#include "Python/Bindings.hpp"
#include "Python/Conversions.hpp"
#include "Python/Signatures.hpp"


#include <algorithm>
#include <cstdlib>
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

} // namespace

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
        if (auto const value = parameter.hasDefault ? trim(part.substr(equals + 3)) : std::string_view();
            value.size() > 1 && value.front() == '\\')
            parameter.defaultIndex = std::atoi(std::string(value.substr(1)).c_str());
        auto declaration = parameter.hasDefault ? part.substr(0, equals) : part;
        auto const colon = declaration.find(':');
        parameter.name = std::string(trim(declaration.substr(0, colon)));
        if (colon != std::string_view::npos) parameter.annotation = std::string(trim(declaration.substr(colon + 1)));
        (keywordOnly ? signature.keywordOnly : signature.positional).push_back(std::move(parameter));
    }
    return signature;
}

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
    // Telling the refusal shows the value, whose repr may call into the module and be refused
    // through this again: that inner call is left as it is.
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
}

} // namespace vornel
