#include "Core/Machine/SharedFile.hpp"

#include "Core/Machine/Parallel.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <format>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace vornel::SharedFile {

namespace {

// The text, or the reason it could not be read: `cannotOpen`, or the cap for a stream.
struct LocalRead
{
    std::optional<std::string> text;
    std::string error;
};

LocalRead readLocally(std::filesystem::path const& path, std::function<std::string()> const& cannotOpen,
                      std::size_t streamLimit)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {std::nullopt, cannotOpen()};
    // Read in large blocks: a mesh file may hold hundreds of megabytes. A regular file is
    // read in one block of its size (and one more byte, to meet its end); a pipe or a
    // special file has no size and starts with a small block, and has a cap: a device such
    // as /dev/zero never ends, and would fill the memory.
    std::size_t first = std::size_t{1} << 20;
    std::error_code error;
    bool const regular = std::filesystem::is_regular_file(path, error);
    if (regular)
        if (auto const size = std::filesystem::file_size(path, error); !error) first = static_cast<std::size_t>(size) + 1;
    std::string text;
    std::size_t used = 0;
    for (std::size_t block = first;; block = std::min(2 * block, std::size_t{1} << 28))
    {
        if (!regular)
        {
            if (used > streamLimit)
                return {std::nullopt,
                        std::format("Cannot read '{}': it is no regular file and holds more than {} bytes.",
                                    path.string(), streamLimit)};
            block = std::min(block, streamLimit + 1 - used);
        }
        text.resize(used + block);
        in.read(text.data() + used, static_cast<std::streamsize>(block));
        used += static_cast<std::size_t>(in.gcount());
        if (!in) break;
    }
    // A directory opens but cannot be read; that sets the bad bit.
    if (in.bad()) return {std::nullopt, cannotOpen()};
    if (!regular && used > streamLimit)
        return {std::nullopt, std::format("Cannot read '{}': it is no regular file and holds more than {} bytes.",
                                          path.string(), streamLimit)};
    text.resize(used);
    return {std::move(text), {}};
}

} // namespace

std::string read(std::filesystem::path const& path, std::string const& cannotOpen, std::size_t streamLimit)
{
    return read(path, std::function<std::string()>([&] { return cannotOpen; }), streamLimit);
}

std::string read(std::filesystem::path const& path, std::function<std::string()> const& cannotOpen,
                 std::size_t streamLimit)
{
    if (!Parallel::isRunning())
    {
        auto local = readLocally(path, cannotOpen, streamLimit);
        if (!local.text) throw std::runtime_error(local.error);
        return std::move(*local.text);
    }

    LocalRead local;
    if (Parallel::isMain()) local = readLocally(path, cannotOpen, streamLimit);
    auto& text = local.text;
    // The length travels first, -1 for a file the main process could not read, and as a
    // 64-bit number, so a file beyond 2 GiB is neither refused nor truncated.
    std::int64_t length = text ? static_cast<std::int64_t>(text->size()) : -1;
    MPI_Bcast(&length, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
    if (length < 0)
    {
        // The main process's text, so that all report the path that was actually tried.
        std::string message = local.error;
        Parallel::Broadcast(message, 0);
        throw std::runtime_error(message);
    }
    if (!text) text.emplace(static_cast<std::size_t>(length), '\0');
    constexpr std::int64_t chunk = INT_MAX / 2;
    for (std::int64_t offset = 0; offset < length; offset += chunk)
    {
        int const count = static_cast<int>(std::min(chunk, length - offset));
        MPI_Bcast(text->data() + offset, count, MPI_CHAR, 0, MPI_COMM_WORLD);
    }
    return std::move(*text);
}

} // namespace vornel::SharedFile
