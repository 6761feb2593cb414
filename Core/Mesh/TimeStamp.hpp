#pragma once
// A mesh's modification stamp. Every stamp comes from one process-wide counter, so two
// meshes never share a value and a cache can tell "same mesh, unchanged" by equality.
#include <compare>
#include <cstdint>

namespace vornel {

class TimeStamp
{
  public:
    // 0 is never handed out by next(): a default stamp matches no mesh.
    constexpr TimeStamp() = default;
    constexpr explicit TimeStamp(std::uint64_t value) : value_(value) {}

    // Thread-safe: one atomic increment; the first stamp of a process is 1.
    static TimeStamp next();

    constexpr std::uint64_t value() const { return value_; }
    constexpr bool operator==(TimeStamp const&) const = default;

  private:
    std::uint64_t value_ = 0;
};

} // namespace vornel
