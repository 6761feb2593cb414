#pragma once
// What depends on the operating system and the processor: processor description,
// signal handlers and the start-up banner.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vornel::Core {

// Names of the entries of `table` (walked in table order) whose bits are all set in
// `value`, joined by `separator`; `empty` when none is set.
template <typename Flags, std::size_t N>
std::string bitfield_as_string(Flags value, std::array<std::pair<Flags, std::string_view>, N> const& table,
                               std::string_view separator, std::string_view empty)
{
    using U = std::underlying_type_t<Flags>;
    auto const bits = static_cast<U>(value);
    std::string result;
    bool any = false;
    for (auto const& [flag, name] : table)
    {
        auto const f = static_cast<U>(flag);
        if ((bits & f) != f) continue;
        if (any) result += separator;
        result += name;
        any = true;
    }
    return any ? result : std::string(empty);
}

} // namespace vornel::Core

namespace vornel::Core::Platform {

enum class CpuArch : std::uint8_t
{
    x86_64 = 1,
    arm64 = 2,
};

enum class CpuFeature : std::uint64_t
{
    none = 0,
    sse4_2 = 1,
    avx = 2,
    avx2 = 4,
    fma = 8,
    avx512f = 16,
    avx512dq = 32,
    neon = 64,
    sve = 128,
};

constexpr CpuFeature operator|(CpuFeature a, CpuFeature b)
{
    return static_cast<CpuFeature>(std::to_underlying(a) | std::to_underlying(b));
}
constexpr CpuFeature operator&(CpuFeature a, CpuFeature b)
{
    return static_cast<CpuFeature>(std::to_underlying(a) & std::to_underlying(b));
}
constexpr CpuFeature& operator|=(CpuFeature& a, CpuFeature b)
{
    return a = a | b;
}

struct CpuInfo
{
    CpuArch arch{};
    CpuFeature features = CpuFeature::none;

    // Fails with std::out_of_range for an architecture without a name.
    std::string_view archName() const;
    // Vector instruction sets in a fixed order ("avx2 avx fma sse4_2"), "n/a" for none.
    std::string simdSummary() const;
};

enum class OperatingSystem
{
    Linux = 0,
    Windows = 1,
    macOS = 2,
};

OperatingSystem operatingSystem();
std::string_view operatingSystemName();
std::string_view operatingSystemName(OperatingSystem os);

// The process-wide processor description, detected on first use.
CpuInfo const& cpuInfo();
CpuInfo detectCpuInfo();

// Fatal-signal handlers (SIGABRT, SIGSEGV) unless VORNEL_NO_SIGNAL_HANDLER is set, and
// the termination handlers (SIGINT, SIGTERM) always.
void installSignalHandlers();

// Once this process has reported the failure that ends the job: the files to remove at
// termination go at once, since the job may end it without a signal it handles.
void expectTermination();

// A file that must not outlive this process (the control server's access token): the signal
// handlers and `expectTermination` remove it, as the owner does when it ends normally. The
// path is copied; `keepAtTermination` forgets it again. A few such files at a time.
void removeAtTermination(std::string const& path);
void keepAtTermination(std::string const& path);

std::string stackTrace();

namespace detail {
// Whether the handlers abort the MPI job when MPI is running. Only a process that was
// forked from an MPI process (and so is no MPI process itself) turns this off.
void setJobAbortOnSignal(bool enabled);
} // namespace detail

} // namespace vornel::Core::Platform

namespace vornel {

class Banner
{
  public:
    // The start-up banner, on the main process only.
    static void print();
    static std::string getVersionString();
    // The banner block as print writes it.
    static std::string text();
};

} // namespace vornel
