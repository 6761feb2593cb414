/*
 * These tests cover two sides of the platform layer: describing the processor and ending the
 * process on a signal. The descriptions are compared with fixed tables and, on x86-64, with what
 * the kernel reports. The signal tests run each case in a child process, because the expected
 * outcome is the end of that process; the parent then checks its exit status and standard error.
 * Each child first resets its signal dispositions and environment, then installs the handlers, and
 * only then raises or provokes the signal.
 */
#include "Core/Machine/Platform.hpp"
#include "MachineTestSupport.hpp"
#include "TestUtils.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

using namespace vornel;
using namespace vornel::Core::Platform;

TEST(Platform, OperatingSystemAndArchitecture)
{
    EXPECT_EQ(operatingSystemName(), "Linux");
    // The value 7 stands for no named system and must give a fallback name, whereas an unset
    // architecture, below, throws.
    EXPECT_EQ(operatingSystemName(static_cast<OperatingSystem>(7)), "Unknown");
    EXPECT_EQ((CpuInfo{CpuArch::x86_64, CpuFeature::none}.archName()), "x86-64");
    EXPECT_EQ((CpuInfo{CpuArch::arm64, CpuFeature::none}.archName()), "arm64");
    EXPECT_THROW(CpuInfo{}.archName(), std::out_of_range);
    EXPECT_EQ(&cpuInfo(), &cpuInfo());
    EXPECT_EQ(stackTrace(), "");
#if defined(__x86_64__)
    auto const& info = cpuInfo();
    EXPECT_EQ(info.arch, CpuArch::x86_64);
    EXPECT_EQ(info.features & (CpuFeature::neon | CpuFeature::sve), CpuFeature::none);
    // The kernel's own account of the processor is the independent witness.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    // If no flags line exists, the loop ends with an empty line; find then gives npos, npos + 1
    // wraps to 0, and the empty set fails the assertion below.
    while (std::getline(cpuinfo, line) && !line.starts_with("flags")) {}
    std::istringstream flags(line.substr(line.find(':') + 1));
    std::set<std::string> const listed{std::istream_iterator<std::string>(flags), {}};
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ((info.features & CpuFeature::avx2) != CpuFeature::none, listed.contains("avx2"));
    EXPECT_EQ((info.features & CpuFeature::fma) != CpuFeature::none, listed.contains("fma"));
#endif
}

TEST(Platform, SimdSummaryFollowsTableOrder)
{
    struct Case
    {
        CpuFeature features;
        std::string expected;
    };
    Case const cases[] = {
        {CpuFeature::none, "n/a"},
        {CpuFeature::sse4_2 | CpuFeature::avx | CpuFeature::avx2 | CpuFeature::fma, "avx2 avx fma sse4_2"},
        {CpuFeature::avx2 | CpuFeature::avx512f, "avx512f avx2"},
        {CpuFeature::neon | CpuFeature::sve, "sve neon"},
    };
    // The architecture stays x86-64 even for the neon and sve row, so the summary must depend on
    // the feature bits alone.
    for (auto const& c : cases)
        EXPECT_EQ((CpuInfo{CpuArch::x86_64, c.features}.simdSummary()), c.expected);
}

TEST(Platform, BitfieldNamesNeedAllBitsOfAnEntry)
{
    enum class F : unsigned
    {
        A = 1,
        B = 2,
        AB = 3
    };
    std::array<std::pair<F, std::string_view>, 3> table{{{F::AB, "ab"}, {F::B, "b"}, {F::A, "a"}}};
    // B is 2 and AB is 3: 2 & 3 gives 2, not 3, so the "ab" entry is left out. With AB set, each
    // entry matches, and a combined name does not suppress its parts.
    EXPECT_EQ(Core::bitfield_as_string(F::B, table, ", ", "-"), "b");
    EXPECT_EQ(Core::bitfield_as_string(F::AB, table, ", ", "-"), "ab, b, a");
    EXPECT_EQ(Core::bitfield_as_string(static_cast<F>(0), table, ", ", "-"), "-");
}

namespace {

// A fresh process's dispositions, then the handlers as the machine installs them.
void installFresh(bool disableFatal)
{
    for (int s : {SIGABRT, SIGSEGV, SIGINT, SIGTERM})
        std::signal(s, SIG_DFL);
    // The variable is settled before the handlers are installed, because it decides whether the
    // fatal signals get one.
    if (disableFatal) setenv("VORNEL_NO_SIGNAL_HANDLER", "", 1);
    else unsetenv("VORNEL_NO_SIGNAL_HANDLER");
    installSignalHandlers();
}

} // namespace

TEST(Platform, SignalsEndTheProcessWithTheirStatus)
{
    VORNEL_SERIAL_ONLY();
    struct Case
    {
        int signal;
        bool disableFatal;
        int exitCode;     // -1: killed by the signal itself
        std::string err;  // expected prefix of standard error
    };
    // A handled signal ends the process with 128 plus its number: SIGSEGV is 11 and gives 139,
    // SIGINT is 2 and gives 130. Turning the fatal handlers off affects SIGSEGV and SIGABRT but
    // leaves the interrupt handled, as the last row shows.
    Case const cases[] = {
        {SIGSEGV, false, 139, "Error: fatal signal\n"},
        {SIGABRT, false, 134, "Error: fatal signal\n"},
        {SIGINT, false, 130, "\nCaught signal. Bye.\n"},
        {SIGTERM, false, 143, "\nCaught signal. Bye.\n"},
        {SIGSEGV, true, -1, ""},
        {SIGABRT, true, -1, ""},
        {SIGINT, true, 130, "\nCaught signal. Bye.\n"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::format("signal {}, handlers for fatal signals {}", c.signal,
                                 c.disableFatal ? "off" : "on"));
        auto r = vornel::test::runInChild([&] {
            installFresh(c.disableFatal);
            std::raise(c.signal);
            // Reached only if the signal did not end the child; 99 matches no expected status, so
            // the case then fails.
            _exit(99);
        });
        if (c.exitCode < 0)
        {
            ASSERT_TRUE(r.signalled());
            EXPECT_EQ(r.signal(), c.signal);
            EXPECT_EQ(r.err, "");
        }
        else
        {
            ASSERT_TRUE(r.exited());
            EXPECT_EQ(r.exitCode(), c.exitCode);
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST(Platform, RealFaultsEndTheProcess)
{
    VORNEL_SERIAL_ONLY();
#ifdef VORNEL_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime owns fatal signals, and its allocator reports a double free itself";
#endif
    auto segmentationFault = [] {
        // The volatile target keeps the compiler from dropping a store whose result is not used.
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    };
    // The C library aborts on a corrupted heap; the handler must not need that heap.
    auto doubleFree = [] {
        // The pointer itself is volatile, so the compiler cannot pair the allocation with its
        // release and remove both.
        void* volatile block = std::malloc(64);
        std::free(block);
        std::free(block);
    };
    for (auto const& [fault, status] : {std::pair<std::function<void()>, int>{segmentationFault, 139},
                                        std::pair<std::function<void()>, int>{doubleFree, 134}})
    {
        auto r = vornel::test::runInChild([&] {
            installFresh(false);
            fault();
        });
        ASSERT_TRUE(r.exited());
        EXPECT_EQ(r.exitCode(), status);
        // Only the end is compared, since the C library may write its own message about the heap
        // before it aborts.
        EXPECT_TRUE(r.err.ends_with("Error: fatal signal\n")) << r.err;
    }
}
