/*
 * Keeps up to four paths that must vanish with the process, handles fatal and termination signals,
 * describes the processor and system, and builds the start-up banner. Normal code arms and
 * releases path slots through an atomic state; the signal handlers claim armed slots through that
 * same state, unlink the files, write a short message and leave by `_exit`. A termination request
 * may first abort the MPI job, depending on a process-wide flag, while a fatal signal makes no MPI
 * call. Processor detection is separate from this: it runs once behind `cpuInfo`, and its feature
 * bits become text through a name table.
 */
#include "Core/Machine/Platform.hpp"

#include "Core/Machine/Machine.hpp"

#include <mpi.h>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <format>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vornel::Core::Platform {

namespace {

// The order here is the order of the summary, not that of the enum values: bits 1, 2 and 4
// together print as "avx2 avx sse4_2". A feature without an entry would be left out of the text.
constexpr std::array<std::pair<CpuFeature, std::string_view>, 8> kFeatureNames{{
    {CpuFeature::avx512f, "avx512f"},
    {CpuFeature::avx512dq, "avx512dq"},
    {CpuFeature::avx2, "avx2"},
    {CpuFeature::avx, "avx"},
    {CpuFeature::fma, "fma"},
    {CpuFeature::sse4_2, "sse4_2"},
    {CpuFeature::sve, "sve"},
    {CpuFeature::neon, "neon"},
}};

std::map<CpuArch, std::string_view> const& archNames()
{
    static std::map<CpuArch, std::string_view> const names{
        {CpuArch::x86_64, "x86-64"},
        {CpuArch::arm64, "arm64"},
    };
    return names;
}

// Relaxed access is enough for this flag, since no other data is published through it.
std::atomic<bool> g_abortJob{true};

// The files to remove at termination, in fixed slots the signal handlers read without
// allocating: a slot's path is complete whenever its state says it is armed.
struct TerminationFile
{
    // A slot goes from free through writing to armed. `keepAtTermination` takes it back to free,
    // whereas removal leaves it in writing for good.
    static constexpr int free = 0, writing = 1, armed = 2;
    std::atomic<int> state{free};
    char path[4096] = {};
};
std::array<TerminationFile, 4> g_terminationFiles;

// Async-signal-safe: only unlink.
void removeTerminationFiles()
{
    for (auto& file : g_terminationFiles)
    {
        // Set anew for each slot, because a failed exchange overwrites it with the state it found.
        int expected = TerminationFile::armed;
        // Winning the exchange claims the slot, so a handler and `expectTermination` running at
        // once cannot both unlink the same path.
        if (file.state.compare_exchange_strong(expected, TerminationFile::writing)) ::unlink(file.path);
        // The slot stays taken: a file removed once is not removed again.
    }
}

void writeAll(int fd, char const* text, std::size_t length)
{
    while (length > 0)
    {
        ssize_t n = ::write(fd, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Ends the job from inside the handler of a termination request. Nothing here allocates,
// and the MPI calls are made only when MPI is actually running.
[[noreturn]] void endJob(int code)
{
    if (g_abortJob.load(std::memory_order_relaxed))
    {
        int initialized = 0, finalized = 0;
        MPI_Initialized(&initialized);
        if (initialized) MPI_Finalized(&finalized);
        // MPI_Abort may only be called between initialization and finalization; outside that span
        // the process just exits.
        if (initialized && !finalized) MPI_Abort(MPI_COMM_WORLD, code);
    }
    ::_exit(code);
}

// A fatal signal often comes from a corrupted heap (the C library aborts on a double free)
// with the allocator's lock held: a backtrace or MPI's abort could then wait forever on
// it, and the other processes with it. Only async-signal-safe calls happen here; the
// launcher ends the rest of the job when this process exits with a failure status.
extern "C" void fatalSignalHandler(int signal)
{
    // Removal comes before the message, so a blocked stderr cannot keep the files alive.
    removeTerminationFiles();
    static constexpr char message[] = "Error: fatal signal\n";
    writeAll(STDERR_FILENO, message, sizeof(message) - 1);
    ::_exit(128 + signal);
}

extern "C" void terminationSignalHandler(int signal)
{
    removeTerminationFiles();
    static constexpr char message[] = "\nCaught signal. Bye.\n";
    writeAll(STDERR_FILENO, message, sizeof(message) - 1);
    // The status follows the shell convention: SIGINT (2) gives 130, SIGTERM (15) gives 143.
    endJob(128 + signal);
}

void install(int signal, void (*handler)(int), int flags)
{
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    ::sigaction(signal, &action, nullptr);
}

} // namespace

std::string_view CpuInfo::archName() const
{
    return archNames().at(arch);
}

std::string CpuInfo::simdSummary() const
{
    return bitfield_as_string(features, kFeatureNames, " ", "n/a");
}

OperatingSystem operatingSystem()
{
#if defined(_WIN32)
    return OperatingSystem::Windows;
#elif defined(__APPLE__)
    return OperatingSystem::macOS;
#else
    return OperatingSystem::Linux;
#endif
}

std::string_view operatingSystemName(OperatingSystem os)
{
    switch (os)
    {
    case OperatingSystem::Linux:
        return "Linux";
    case OperatingSystem::Windows:
        return "Windows";
    case OperatingSystem::macOS:
        return "macOS";
    }
    return "Unknown";
}

std::string_view operatingSystemName()
{
    return operatingSystemName(operatingSystem());
}

CpuInfo detectCpuInfo()
{
    CpuInfo info;
#if defined(__x86_64__) || defined(_M_X64)
    info.arch = CpuArch::x86_64;
    // Needed before the feature queries in case detection runs from a static initializer, ahead of
    // the runtime's own set-up.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.2")) info.features |= CpuFeature::sse4_2;
    if (__builtin_cpu_supports("avx")) info.features |= CpuFeature::avx;
    if (__builtin_cpu_supports("avx2")) info.features |= CpuFeature::avx2;
    if (__builtin_cpu_supports("fma")) info.features |= CpuFeature::fma;
    if (__builtin_cpu_supports("avx512f")) info.features |= CpuFeature::avx512f;
    if (__builtin_cpu_supports("avx512dq")) info.features |= CpuFeature::avx512dq;
#elif defined(__aarch64__)
    info.arch = CpuArch::arm64;
    // Set without a query, since Advanced SIMD is a standard part of AArch64.
    info.features |= CpuFeature::neon;
#endif
    // On another processor family `arch` is still zero here, and `archName` throws for it.
    return info;
}

CpuInfo const& cpuInfo()
{
    static CpuInfo const info = detectCpuInfo();
    return info;
}

void installSignalHandlers()
{
    // Only the presence of the variable counts, so an empty value also leaves the fatal signals
    // alone.
    if (std::getenv("VORNEL_NO_SIGNAL_HANDLER") == nullptr)
    {
        // SA_RESETHAND restores the default action on entry, so the same signal raised again
        // inside the handler does not re-enter it.
        install(SIGABRT, &fatalSignalHandler, SA_RESETHAND);
        install(SIGSEGV, &fatalSignalHandler, SA_RESETHAND);
    }
    install(SIGINT, &terminationSignalHandler, 0);
    install(SIGTERM, &terminationSignalHandler, 0);
}

std::string stackTrace()
{
    return {};
}

void expectTermination()
{
    removeTerminationFiles();
}

void removeAtTermination(std::string const& path)
{
    // One byte is reserved for the terminator: 4095 characters fit, 4096 are refused.
    if (path.empty() || path.size() >= sizeof(TerminationFile::path))
        throw std::invalid_argument(std::format("Platform: the path '{}' cannot be kept for removal at termination.", path));
    for (auto& file : g_terminationFiles)
    {
        int expected = TerminationFile::free;
        if (!file.state.compare_exchange_strong(expected, TerminationFile::writing)) continue;
        std::memcpy(file.path, path.c_str(), path.size() + 1);
        // Armed is stored last, so a handler that sees it also sees the complete path with its
        // terminator.
        file.state.store(TerminationFile::armed);
        return;
    }
    // Slots whose file was removed count as occupied too, because they never return to free.
    throw std::runtime_error(std::format("Platform: no room is left to remove '{}' at termination.", path));
}

void keepAtTermination(std::string const& path)
{
    for (auto& file : g_terminationFiles)
    {
        int expected = TerminationFile::armed;
        if (!file.state.compare_exchange_strong(expected, TerminationFile::writing)) continue;
        // Only the first match is released; a path registered twice needs two calls. An unknown
        // path changes nothing.
        if (path == file.path)
        {
            file.path[0] = '\0';
            file.state.store(TerminationFile::free);
            return;
        }
        file.state.store(TerminationFile::armed);
    }
}

namespace detail {

void setJobAbortOnSignal(bool enabled)
{
    g_abortJob.store(enabled, std::memory_order_relaxed);
}

} // namespace detail

} // namespace vornel::Core::Platform

namespace vornel {

std::string Banner::getVersionString()
{
    std::ostringstream out;
    out << 0 << "." << 7 << "." << 1;
    return out.str();
}

std::string Banner::text()
{
    std::string const rule(78, '~');
    std::string const indent(13, ' ');
    std::string out;
    out += "\n";
    out += rule + "\n";
    out += "\n";
    out += std::format("Welcome to vornel ({})\n", getVersionString());
    out += "\n";
    out += indent + "vornel - a finite element application framework\n";
    out += indent + "                                  _\n";
    out += indent + " __   __  ___   _ __  _ __    ___| |\n";
    // Each doubled backslash prints as one character, so the columns line up in the output and not
    // in the source.
    out += indent + " \\ \\ / / / _ \\ | '__|| '_ \\  / _ \\ |\n";
    out += indent + "  \\ V / | (_) || |   | | | ||  __/ |\n";
    out += indent + "   \\_/   \\___/ |_|   |_| |_| \\___|_|\n";
    out += "\n";
    out += "\n";
    out += "\n";
    out += rule + "\n";
    return out;
}

void Banner::print()
{
    if (!Machine::isMainProcess()) return;
    std::cout << text();
    std::cout.flush();
}

} // namespace vornel
