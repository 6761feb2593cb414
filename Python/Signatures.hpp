#pragma once
// The parameters of a bound function as the binding library writes its signatures
// (`__nb_signature__`), and a call's arguments bound to them by name.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornel {

struct Parameter
{
    std::string name;
    std::string annotation;
    bool hasDefault = false;
    int defaultIndex = -1; // into the signature's tuple of default values, where it has one
};

struct Signature
{
    std::string name;
    std::vector<Parameter> positional; // those a positional argument may fill, in order
    std::vector<Parameter> keywordOnly;
    bool varArgs = false;
    bool varKeywords = false;
};

// "def name(a: float, b: int = \0, *, c: str = \1) -> None"
std::optional<Signature> parseSignature(std::string_view text);

// The arguments of a call by the parameter names of `signature`, as far as they bind.
std::vector<std::pair<std::string, nanobind::handle>> bindArguments(Signature const& signature, PyObject* const* args,
                                                                    std::size_t nargs, PyObject* kwnames);

} // namespace vornel
