#include "Core/Machine/Agreement.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <format>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace vornel {

namespace {

using Json = nlohmann::json;

constexpr std::string_view identityKey = "ID";

// The text a value is compared by. A string that is not UTF-8 must not make the comparison
// itself fail: it is written with replacement characters, on every process alike.
std::string textOf(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json withoutIdentities(Json const& value)
{
    if (value.is_object())
    {
        Json kept = Json::object();
        for (auto const& [key, nested] : value.items())
            if (key != identityKey) kept[key] = withoutIdentities(nested);
        return kept;
    }
    if (value.is_array())
    {
        Json kept = Json::array();
        for (auto const& nested : value) kept.push_back(withoutIdentities(nested));
        return kept;
    }
    return value;
}

// FNV-1a: the same text gives the same digest on every process of the run; a text read in
// parts continues from the digest of those before.
constexpr std::uint64_t fnvBasis = 14695981039346656037ULL;

std::uint64_t digestOf(std::string_view text, std::uint64_t digest = fnvBasis)
{
    for (char const c : text)
    {
        digest ^= static_cast<unsigned char>(c);
        digest *= 1099511628211ULL;
    }
    return digest;
}

struct Difference
{
    std::string path;
    // The values at the path, absent where a record lacks the key.
    Json const* one = nullptr;
    Json const* other = nullptr;
};

std::string joined(std::string const& path, std::string_view key)
{
    return path.empty() ? std::string(key) : path + "/" + std::string(key);
}

std::optional<Difference> firstDifference(Json const& one, Json const& other, std::string const& path)
{
    if (one.is_object() && other.is_object())
    {
        // Both hold their keys in byte order, so one pass over both finds the first
        // key that only one of them holds.
        auto a = one.begin();
        auto b = other.begin();
        while (true)
        {
            while (a != one.end() && a.key() == identityKey) ++a;
            while (b != other.end() && b.key() == identityKey) ++b;
            if (a == one.end() && b == other.end()) return std::nullopt;
            if (b == other.end() || (a != one.end() && a.key() < b.key()))
                return Difference{joined(path, a.key()), &a.value(), nullptr};
            if (a == one.end() || b.key() < a.key()) return Difference{joined(path, b.key()), nullptr, &b.value()};
            if (auto found = firstDifference(a.value(), b.value(), joined(path, a.key()))) return found;
            ++a;
            ++b;
        }
    }
    if (one.is_array() && other.is_array())
    {
        std::size_t const common = std::min(one.size(), other.size());
        for (std::size_t i = 0; i < common; ++i)
            if (auto found = firstDifference(one[i], other[i], joined(path, std::to_string(i)))) return found;
        if (one.size() == other.size()) return std::nullopt;
        std::string const at = joined(path, std::to_string(common));
        return one.size() > common ? Difference{at, &one[common], nullptr} : Difference{at, nullptr, &other[common]};
    }
    if (textOf(one) == textOf(other)) return std::nullopt;
    return Difference{path, &one, &other};
}

// A value short enough to be read in a message; an object or a long text is not shown.
std::optional<std::string> shown(Json const* value)
{
    if (value == nullptr) return std::string("absent");
    if (value->is_structured()) return std::nullopt;
    // A record writes a number that is not finite as null; the message says what it was.
    if (value->is_number_float())
        if (double const number = value->get<double>(); !std::isfinite(number))
            return std::string(std::isnan(number) ? "nan" : number > 0 ? "inf" : "-inf");
    std::string text = textOf(*value);
    if (text.size() > 60) return std::nullopt;
    return text;
}

// The keys of what is compared: the call first, so that two different calls are named as such
// rather than by the first of their arguments that differ.
constexpr char const* callKey = "Call";
constexpr char const* givenKey = "Given";
constexpr char const* verbosityKey = "Verbosity";

// What the process `rank` holds unlike the main process, in the words of the error.
std::string describe(Difference const& difference, int rank)
{
    if (difference.path == callKey && difference.one != nullptr && difference.other != nullptr &&
        difference.one->is_string() && difference.other->is_string())
        return std::format("The calls differ between processes ({} on the main process, {} on process {})",
                           difference.one->get<std::string>(), difference.other->get<std::string>(), rank);
    std::string text = std::format("\"{}\"", difference.path);
    auto const onMain = shown(difference.one);
    auto const here = shown(difference.other);
    if (onMain && here) text += std::format(" ({} on the main process, {} on process {})", *onMain, *here, rank);
    return text;
}

// The one way every comparison goes: the same collective steps whatever is compared, so that
// processes in different comparisons meet in them. `subject` opens the error ("The set-up").
void agree(std::string_view call, std::string_view subject, Json const& given, std::exception_ptr failure)
{
    if (!Parallel::isRunning() || Parallel::GetNumProcesses() == 1)
    {
        if (failure) std::rethrow_exception(failure);
        return;
    }
    std::string text;
    std::uint64_t digest = 0;
    if (!failure)
    {
        try
        {
            Json compared = Json::object();
            compared[callKey] = std::string(call);
            compared[givenKey] = withoutIdentities(given);
            compared[verbosityKey] = verbosityName();
            text = textOf(compared);
            digest = digestOf(text);
        }
        catch (...)
        {
            failure = std::current_exception();
        }
    }
    // One reduction in the common case: the largest digest, the complement of the smallest,
    // and whether any process failed to make its record.
    std::array<std::uint64_t, 3> agreed{digest, ~digest, failure ? 1U : 0U};
    Parallel::AllReduce(agreed.data(), static_cast<int>(agreed.size()), Parallel::Reduction::Max);
    if (agreed[2] != 0)
    {
        Parallel::agreeOnFailure(failure, "");
        return;
    }
    if (agreed[0] == ~agreed[1]) return;

    // Each process compares what it holds with the main process's; the lowest process that
    // differs names the first key, so that every process raises the same error.
    std::string mainText = Parallel::isMain() ? text : std::string();
    Parallel::Broadcast(mainText, 0);
    int const rank = Parallel::GetRank();
    std::string found;
    if (rank != 0)
    {
        try
        {
            Json const onMain = Json::parse(mainText);
            Json const here = Json::parse(text);
            if (auto difference = firstDifference(onMain, here, ""))
            {
                // The path inside what was given, as the script names it.
                std::string_view const prefix = "Given/";
                if (difference->path.starts_with(prefix)) difference->path.erase(0, prefix.size());
                found = describe(*difference, rank);
            }
        }
        catch (...)
        {
            found = "\"\"";
        }
    }
    int const root = Parallel::GetRankOfMin(found.empty() ? 1e300 : static_cast<double>(rank));
    Parallel::Broadcast(found, root);
    constexpr char const* ending = ": every process must run the same script.";
    if (found.starts_with("The calls differ")) throw std::runtime_error(found + ending);
    std::string const where = found.empty() || found == "\"\"" ? std::string() : " at " + found;
    throw std::runtime_error(std::format("{} differs between processes{}{}", subject, where, ending));
}

} // namespace

std::string firstDifferingKey(Json const& one, Json const& other)
{
    auto const found = firstDifference(one, other, "");
    return found ? found->path : std::string();
}

std::string verbosityName()
{
    switch (Logger::getLogLevel())
    {
    case Verbosity::DEBUG: return "DEBUG";
    case Verbosity::INFO: return "INFO";
    case Verbosity::DEFAULT: return "DEFAULT";
    case Verbosity::WARNING: return "WARNING";
    case Verbosity::ERROR: return "ERROR";
    }
    return std::to_string(static_cast<int>(Logger::getLogLevel()));
}

void requireSameOnEveryProcess(Json const& record, std::exception_ptr failure, std::string_view call)
{
    agree(call, "The set-up", record, failure);
}

void requireSameCall(std::string_view call, Json const& arguments, std::exception_ptr failure)
{
    agree(call, std::format("The call {}", call), arguments, failure);
}

namespace {

// What a regular file holds, as the processes compare it: its size and a digest of its bytes;
// null for a path that is no regular file this process can read.
Json fileContent(std::filesystem::path const& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::uint64_t digest = fnvBasis;
    std::uint64_t size = 0;
    std::vector<char> block(std::size_t{1} << 20);
    while (in)
    {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        auto const count = static_cast<std::size_t>(in.gcount());
        digest = digestOf(std::string_view(block.data(), count), digest);
        size += count;
    }
    if (in.bad()) return nullptr;
    return {{"bytes", size}, {"digest", std::format("{:016x}", digest)}};
}

} // namespace

void requireSameFileContent(std::string_view call, std::string_view argument, std::filesystem::path const& path)
{
    if (!Parallel::isRunning() || Parallel::GetNumProcesses() == 1) return;
    std::string onMain = Parallel::isMain() ? fileContent(path).dump() : std::string();
    Parallel::Broadcast(onMain, 0);
    Json const mainContent = Json::parse(onMain);
    if (mainContent.is_null()) return;
    Json own = Parallel::isMain() ? mainContent : fileContent(path);
    if (own.is_null()) own = mainContent;
    requireSameCall(call, {{std::string(argument), std::move(own)}});
}

} // namespace vornel
