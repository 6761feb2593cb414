/*
 * Keeps one process-wide table from class key to text compiler, which registerTextCompiler fills,
 * a repeated key taking the later compiler, and textCompilerFor reads.
 */
#include "Core/Coefficients/CompiledText.hpp"

#include <map>
#include <string>

namespace vornel {

namespace {

std::map<std::string, TextCompiler, std::less<>>& compilers()
{
    // Built on first use, so a registration made during static initialisation already finds the
    // map constructed.
    static std::map<std::string, TextCompiler, std::less<>> registered;
    return registered;
}

} // namespace

bool registerTextCompiler(std::string_view key, TextCompiler compiler)
{
    compilers()[std::string(key)] = compiler;
    return true;
}

TextCompiler textCompilerFor(std::string_view key)
{
    auto const found = compilers().find(key);
    return found == compilers().end() ? nullptr : found->second;
}

} // namespace vornel
