#pragma once
// Input files read once for the whole job. Every process used to read its own copy, and
// copies that differ (a file replaced while the job starts, a stale copy on one node) made
// the processes disagree: a bad value on some of them left the others waiting forever, and
// different meshes were stitched into one. Here the main process reads and the others
// receive its bytes, so every process works on the same content and fails alike.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace vornel::SharedFile {

// Collective when MPI runs: the bytes of `path` as the main process reads them; the other
// processes' `path` is not used. When the main process cannot read the file, every process
// throws std::runtime_error with the main process's `cannotOpen`. Without MPI the file is
// simply read. A path that is no regular file (a pipe, a device) is refused once it has
// given more than `streamLimit` bytes.
constexpr std::size_t defaultStreamLimit = std::size_t{1} << 30;
std::string read(std::filesystem::path const& path, std::string const& cannotOpen,
                 std::size_t streamLimit = defaultStreamLimit);
// The same, with the message made by `cannotOpen` on the main process, only when it cannot
// read the file.
std::string read(std::filesystem::path const& path, std::function<std::string()> const& cannotOpen,
                 std::size_t streamLimit = defaultStreamLimit);

} // namespace vornel::SharedFile
