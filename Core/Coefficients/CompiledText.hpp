#pragma once
// Inputs written as text are compiled where their engines are built, inside the collective
// set-up of a run. Compiling a text alone beforehand, from its saved record, lets the
// processes agree on one that compiles on some of them only.
#include <memory>
#include <string>
#include <string_view>

namespace vornel {

class CoefficientFunctionManager;

// Why `text` does not compile against the functions of `manager`; empty when it does.
using TextCompiler = std::string (*)(std::string const& text,
                                     std::shared_ptr<CoefficientFunctionManager const> const& manager);

// The compiler of the texts of records of the class `key` (its "ClassName"), registered at
// library load by the class; null for a class that holds no compiled text.
bool registerTextCompiler(std::string_view key, TextCompiler compiler);
TextCompiler textCompilerFor(std::string_view key);

} // namespace vornel
