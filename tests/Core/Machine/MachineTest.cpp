/*
 * Checks the machine object, the startup banner, the hardware report, device selection, thread
 * slots and the contract checks by what they print, return or throw. For the report, HardwareTree
 * writes a fake tree of system files, getInfo reads it through its root, and expectedReport builds
 * the text to compare with. The log level and DeviceInfo::host() are state shared by the whole
 * process, so a test that changes one sets it back before it ends. Cases that would reconfigure or
 * end the process run in a forked child, and its exit status and captured output carry the verdict
 * back.
 */
#include "Core/Machine/Machine.hpp"
#include "Core/Support/Assert.hpp"
#include "MachineTestSupport.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using namespace vornel;
namespace fs = std::filesystem;

TEST(Machine, ProcessQueriesAndAlreadyRunningMpi)
{
    // Built before the first capture starts, so that nothing the shared machine prints on
    // construction lands in the text compared below.
    test::sharedMachine();
    // The notice that MPI runs already (a second simulation, or a script that imported mpi4py)
    // is written at every level, as the exporter's file lines are.
    for (auto level : {Verbosity::ERROR, Verbosity::WARNING})
    {
        test::OutputCapture notice;
        Machine machine(true, level);
        EXPECT_EQ(notice.text(), test::worldRank() == 0 ? "MPI is already initialized.\n" : "")
            << static_cast<int>(level);
    }
    test::OutputCapture capture;
    // Built last with DEFAULT, which replaces the WARNING left by the loop; the log level check at
    // the end depends on this order.
    Machine machine(true, Verbosity::DEFAULT);
    std::string const out = capture.text();
    // The test driver started MPI, so the machine finds it running.
    EXPECT_EQ(out, test::worldRank() == 0 ? "MPI is already initialized.\n" : "");
    EXPECT_EQ(Machine::isMainProcess(), test::worldRank() == 0);
    EXPECT_TRUE(Machine::isMpiBuild());
    EXPECT_EQ(machine.numberOfProcesses(), test::worldSize());
    EXPECT_EQ(Machine::getProcessId(), test::worldRank());
    EXPECT_FALSE(machine.useGPU());
    ASSERT_NE(Logger::getInstance(), nullptr);
    EXPECT_EQ(Logger::getLogLevel(), Verbosity::DEFAULT);
}

TEST(Machine, LibraryErrorsBecomeExceptions)
{
    test::sharedMachine();
    // MFEM can abort or throw on an error. Under the abort action this line would take the whole
    // test binary down, so it passes only while the throwing action is in force.
    EXPECT_THROW(mfem::mfem_error("deliberate failure"), mfem::ErrorException);
}

TEST(Machine, PrintInfoHonoursTheThreshold)
{
    auto& machine = test::sharedMachine();
    // The two lines expected after the banner. With four processes they read "Total processes: 4"
    // and "Threads per process: 1".
    std::string const tail = std::format("Total processes: {}\nThreads per process: 1\n", test::worldSize());
    Logger::setLogLevel(Verbosity::WARNING);
    test::OutputCapture capture;
    machine.printInfo();
    EXPECT_EQ(capture.text(), "");
    // Puts back the level that the second half needs in order to print and that later tests start
    // from.
    Logger::setLogLevel(Verbosity::DEFAULT);
    capture.restart();
    machine.printInfo();
    EXPECT_EQ(capture.text(), test::worldRank() == 0 ? Banner::text() + tail : "");
}

TEST(Banner, LayoutAndVersion)
{
    test::sharedMachine();
    EXPECT_EQ(Banner::getVersionString(), "0.7.1");
    std::string const text = Banner::text();
    // Checked on the whole text because getline drops line ends: a missing final newline would not
    // show in the split lines.
    ASSERT_TRUE(text.ends_with("\n"));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // An ASSERT, since the checks below index up to lines[14] and must not run on a shorter list.
    ASSERT_EQ(lines.size(), 15u);
    std::string const rule(78, '~');
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], rule);
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "Welcome to vornel (0.7.1)");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], std::string(13, ' ') + "vornel - a finite element application framework");
    for (int i = 6; i < 11; ++i)
        EXPECT_NE(lines[i].find_first_not_of(' '), std::string::npos) << "art line " << i + 1;
    EXPECT_EQ(lines[11], "");
    EXPECT_EQ(lines[12], "");
    EXPECT_EQ(lines[13], "");
    EXPECT_EQ(lines[14], rule);

    test::OutputCapture capture;
    Banner::print();
    EXPECT_EQ(capture.text(), test::worldRank() == 0 ? text : "");
}

namespace {

// A throw-away /proc and /sys tree.
class HardwareTree
{
  public:
    // The process id keeps ranks on one host apart, and the counter keeps apart the trees of one
    // process: the second tree of process 4242 ends in "4242-1".
    HardwareTree() : root_(fs::temp_directory_path() / std::format("vornel-hw-{}-{}", getpid(), counter()++))
    {
        fs::create_directories(root_);
    }
    ~HardwareTree() { fs::remove_all(root_); }

    // Creates missing parent directories and replaces a file that exists already. The stream is a
    // temporary, closed at the end of its statement, so the text can be read back as soon as this
    // returns.
    void write(std::string const& relative, std::string const& text)
    {
        fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    void mkdir(std::string const& relative) { fs::create_directories(root_ / relative); }
    // Fills one index directory of cpu0. An empty level or size leaves that file out altogether
    // instead of writing an empty one, which is how a test presents an incomplete cache entry.
    void cache(int index, std::string const& level, std::string const& type, std::string const& size)
    {
        std::string dir = std::format("sys/devices/system/cpu/cpu0/cache/index{}/", index);
        if (!level.empty()) write(dir + "level", level + "\n");
        write(dir + "type", type + "\n");
        if (!size.empty()) write(dir + "size", size + "\n");
    }
    fs::path const& root() const { return root_; }

  private:
    static int& counter()
    {
        static int n = 0;
        return n;
    }
    fs::path root_;
};

// Four logical processors on three physical cores: the (physical id, core id) pairs are (0,0),
// (0,1), (0,0) again and (1,0). The two spaces after the model name are deliberate, as the report
// is expected to keep them.
constexpr char const* kCpuinfo = "processor\t: 0\n"
                                 "model name\t: Test CPU @ 2.00GHz  \n"
                                 "physical id\t: 0\n"
                                 "core id\t\t: 0\n"
                                 "cpu MHz\t\t: 1996.250\n"
                                 "\n"
                                 "processor\t: 1\n"
                                 "model name\t: Test CPU @ 2.00GHz  \n"
                                 "physical id\t: 0\n"
                                 "core id\t\t: 1\n"
                                 "\n"
                                 "processor\t: 2\n"
                                 "physical id\t: 0\n"
                                 "core id\t\t: 0\n"
                                 "\n"
                                 "processor\t: 3\n"
                                 "physical id\t: 1\n"
                                 "core id\t\t: 0\n"
                                 "\n";

// Architecture, logical core count and SIMD come from the real host, because the fake tree does
// not govern them; the parameters carry what the tree decides. An empty cache or device drops its
// part of the report instead of leaving a blank line.
std::string expectedReport(std::string const& cpu, int physical, std::string const& clock,
                           std::string const& cache, std::string const& memory, int nodes,
                           std::string const& device = "")
{
    auto const& info = Core::Platform::cpuInfo();
    std::string out = std::string(33, '=') + " Machine Info " + std::string(33, '=') + "\n";
    out += "  CPU                : " + cpu + "\n";
    out += std::format("  Architecture       : {}\n", info.archName());
    out += std::format("  Cores              : {} physical / {} logical\n", physical,
                       std::thread::hardware_concurrency());
    out += "  Max clock          : " + clock + "\n";
    out += "  SIMD               : " + info.simdSummary() + "\n";
    if (!cache.empty()) out += "  Cache              : " + cache + "\n";
    out += "  Memory             : " + memory + " GiB\n";
    out += std::format("  NUMA nodes         : {}\n", nodes);
    out += std::format("  MPI processes      : {}\n", test::worldSize());
    // The title is 13 characters, one fewer than " Machine Info ", so the right side takes 34
    // dashes to keep the width: 33 + 13 + 34 = 80.
    if (!device.empty()) out += std::string(33, '-') + " Device Info " + std::string(34, '-') + "\n" + device;
    out += std::string(80, '=') + "\n";
    return out;
}

} // namespace

TEST(Machine, HardwareReportFromAFullTree)
{
    auto& machine = test::sharedMachine();
    HardwareTree hw;
    hw.write("proc/cpuinfo", kCpuinfo);
    // 16777216 kB divided by 1024 twice gives the 16.0 GiB expected below.
    hw.write("proc/meminfo", "MemTotal:       16777216 kB\nMemFree:        1 kB\n");
    // In kHz, so 3500000 becomes 3.50 GHz. It takes precedence over the 1996.250 MHz in cpuinfo,
    // and the report marks it "(max)".
    hw.write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
    hw.cache(0, "1", "Data", "48K");
    hw.cache(1, "1", "Instruction", "32K");
    hw.cache(2, "2", "Data", "2048K");     // no suffix above level 1
    hw.cache(3, "3", "Instruction", "36864K");
    hw.cache(4, "", "Unified", "1K");      // no level: skipped
    hw.cache(6, "4", "Unified", "9K");     // after the gap at index5: never read
    // All six are directories, so the name alone decides: only "node" followed by digits counts,
    // which leaves node0, node1 and node12.
    for (auto d : {"node0", "node1", "node12", "nodeX", "node", "possible"})
        hw.mkdir(std::string("sys/devices/system/node/") + d);

    EXPECT_EQ(machine.getInfo(hw.root()),
              expectedReport("Test CPU @ 2.00GHz  ", 3, "3.50 GHz (max)", "L1d 48K, L1i 32K, L2 2048K, L3 36864K",
                             "16.0", 3));
}

TEST(Machine, HardwareReportFallbacks)
{
    auto& machine = test::sharedMachine();
    {
        HardwareTree hw; // cpu MHz without cpufreq, no caches, no node directory, no meminfo
        hw.write("proc/cpuinfo", kCpuinfo);
        // 1996.250 MHz rounds to 2.00 GHz and carries no "(max)", since it is not the cpufreq
        // limit. Without a node directory the count is still 1.
        EXPECT_EQ(machine.getInfo(hw.root()), expectedReport("Test CPU @ 2.00GHz  ", 3, "2.00 GHz", "", "0.0", 1));
    }
    {
        HardwareTree hw; // nothing at all
        // The directory exists but is empty, unlike the missing one above; both must give one
        // node.
        hw.mkdir("sys/devices/system/node");
        EXPECT_EQ(machine.getInfo(hw.root()), expectedReport("unknown", 0, "unknown", "", "0.0", 1));
    }
    {
        HardwareTree hw; // an empty model name and an unparsable clock
        // The first model name decides even when it is empty, so the report says "unknown" and not
        // "second". With no core ids the physical count is 0.
        hw.write("proc/cpuinfo", "model name\t:\nmodel name : second\n");
        EXPECT_EQ(machine.getInfo(hw.root()), expectedReport("unknown", 0, "unknown", "", "0.0", 1));
        // Added to the same tree, so getInfo has to read the files anew on each call. A clock file
        // that is present but not numeric raises an error, whereas a missing one falls back.
        hw.write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "fast\n");
        EXPECT_THROW(machine.getInfo(hw.root()), std::invalid_argument);
    }
}

TEST(Machine, DeviceSectionOnlyForAPresentDevice)
{
    test::sharedMachine();
    DeviceInfo empty = DeviceInfo::detect();
    EXPECT_FALSE(empty.present);
    EXPECT_EQ(empty.format(), "");
    synchronizeDevice();

    // The values are positional: 8 and 6 print as capability 8.6, and 1.695 prints as 1.70 GHz.
    DeviceInfo gpu{true, "CUDA", "Test GPU", 8, 6, 23.65, 82, 32, 1.695};
    std::string const lines = "  Backend            : CUDA\n"
                              "  Name               : Test GPU\n"
                              "  Compute capability : 8.6\n"
                              "  Global memory      : 23.65 GiB\n"
                              "  Multiprocessors    : 82\n"
                              "  Warp size          : 32\n"
                              "  Clock rate         : 1.70 GHz\n";
    EXPECT_EQ(gpu.format(), lines);

    HardwareTree hw;
    DeviceInfo::host() = gpu;
    test::OutputCapture capture;
    Machine withDevice(true, Verbosity::DEFAULT);
    capture.text();
    // Reset before the reports are read. withDevice must still show the device it found when it
    // was built, and the shared machine, built earlier, must show none.
    DeviceInfo::host() = DeviceInfo{};
    EXPECT_EQ(withDevice.getInfo(hw.root()), expectedReport("unknown", 0, "unknown", "", "0.0", 1, lines));
    EXPECT_EQ(test::sharedMachine().getInfo(hw.root()), expectedReport("unknown", 0, "unknown", "", "0.0", 1));
}

TEST(Machine, DeviceFromTheEnvironment)
{
    VORNEL_SERIAL_ONLY();
    // Configuring a device changes the finite-element library for the whole process, so
    // each configuration happens in a child of its own.
    struct Case
    {
        std::string device;
        bool gpu;
    };
    for (auto const& c : {Case{"cpu", false}, Case{"debug", true}})
    {
        SCOPED_TRACE(c.device);
        auto r = test::runInChild([&] {
            // Set in the child only, before the machine is built, so the parent's environment
            // stays as it was.
            setenv("VORNEL_DEVICE", c.device.c_str(), 1);
            Machine machine(true, Verbosity::DEFAULT);
            // The verdict travels as the exit status, because a failed expectation in the child
            // would not reach the parent's test result. _exit flushes no stream buffers, so the
            // text searched for below must have been flushed by then.
            _exit(machine.useGPU() == c.gpu ? 0 : 1);
        });
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
        std::string const lines = std::format("============ Device Info ============\n"
                                              "IsAvailable : {}\n"
                                              "Enabled : {}\n"
                                              "NumMultiprocessors : 0\n"
                                              "WarpSize : 0\n"
                                              "====================================\n",
                                              c.gpu ? 1 : 0, c.gpu ? 1 : 0);
        EXPECT_NE(r.out.find(lines), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Device configuration: " + c.device), std::string::npos) << r.out;
    }
    auto r = test::runInChild([] {
        setenv("VORNEL_DEVICE", "no-such-device", 1);
        try
        {
            Machine machine(true, Verbosity::DEFAULT);
        }
        catch (std::exception const&)
        {
            // 3 differs from the 0 that runInChild gives a body that returns, here a machine that
            // accepted the name, and from the 125 it gives an exception that escapes.
            _exit(3);
        }
    });
    EXPECT_EQ(r.exitCode(), 3) << r.out << r.err;
}

TEST(Machine, ThreadSlotsAreDenseAndStable)
{
    // Claims this thread's slot before the others start; the comparison with the smallest new slot
    // relies on it.
    int const mine = Machine::thread_slot();
    EXPECT_EQ(Machine::thread_slot(), mine);
    std::vector<int> slots(4), again(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // Each thread writes only its own element of vectors sized beforehand, so no lock is
            // needed.
            slots[i] = Core::Machine::thread_slot();
            again[i] = Core::Machine::thread_slot();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(slots, again);
    std::set<int> distinct(slots.begin(), slots.end());
    // A thread may have ended before the next one starts, so four distinct values also mean that a
    // finished thread's slot is not handed out again.
    ASSERT_EQ(distinct.size(), 4u);
    EXPECT_GT(*distinct.begin(), mine);
    // Four distinct values spanning 3 leave no gap: if mine is 0 and no other thread has asked,
    // they are 1 to 4 in some order.
    EXPECT_EQ(*distinct.rbegin() - *distinct.begin(), 3);
    EXPECT_EQ(Machine::thread_slot(), mine);

    EXPECT_EQ(&per_thread_prepare_mutex(), &per_thread_prepare_mutex());
    std::lock_guard lock(per_thread_prepare_mutex());
}

namespace {
// The virtual destructor makes the type polymorphic, without which its derived type could not be
// checked at run time through a Base reference.
struct Base
{
    virtual ~Base() = default;
};
struct Derived : Base
{
    int value = 7;
};
struct Other : Base
{
};
} // namespace

TEST(Assert, NeedsAAndContractChecks)
{
    Derived d;
    Other o;
    Base& bd = d;
    Base const& bo = o;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((NeedsA<Derived, Base>(bd).value), 7);
    EXPECT_THROW_MSG((NeedsA<Derived, Base>(bo)), ApplicationException, "NeedsA failed.");
    EXPECT_THROW_MSG((NeedsA<Derived, Base>(bo, "Needs a derived.")), ApplicationException, "Needs a derived.");
    std::shared_ptr<Base> none;
    // A null pointer must fail with the same message as a wrong type, not be dereferenced.
    EXPECT_THROW_MSG((NeedsA<Derived, Base>(none)), ApplicationException, "NeedsA failed.");
    EXPECT_EQ((NeedsA<Derived, Base>(std::shared_ptr<Base>(std::make_shared<Derived>())).value), 7);
    int line = 0;
    try
    {
        // Holds the line of the call that follows, so the two must stay on adjacent lines. The
        // exception has to name the caller's line and not one inside NeedsA.
        line = __LINE__ + 1;
        NeedsA<Derived, Base>(bo);
    }
    catch (ApplicationException const& e)
    {
        EXPECT_EQ(static_cast<int>(e.where().line()), line);
    }

    assert_with_message(true, "never shown");
}

TEST(Assert, FailedContractThrowsWithItsMessage)
{
    VORNEL_SERIAL_ONLY();
    auto r = test::runInChild([] {
        try
        {
            assert_with_message(false, "the operator's size does not match");
        }
        catch (std::logic_error const& e)
        {
            // Returning makes the child exit with 0. The other endings stay distinguishable: 2 for
            // a wrong message, 3 when nothing was thrown, 125 for an exception of another type.
            if (std::string(e.what()) == "the operator's size does not match") return;
            _exit(2);
        }
        _exit(3);
    });
    EXPECT_FALSE(r.signalled());
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.err, "Assertion failed: the operator's size does not match\n");
}

TEST(Assert, DebugAssertionIsCheckedOnlyInDebugBuilds)
{
    VORNEL_SERIAL_ONLY();
    int evaluated = 0;
#ifdef NDEBUG
    // The increment is a side effect that reveals evaluation: the counter stays 0 only if the
    // macro drops its condition entirely.
    VORNEL_ASSERT(++evaluated < 0, "not checked in a release build");
    EXPECT_EQ(evaluated, 0);
#else
    auto r = test::runInChild([&] {
        // Signal handlers are inherited across fork; the default action makes the child die of
        // SIGABRT itself, which is what the parent checks.
        std::signal(SIGABRT, SIG_DFL);
        // The increment gives 1 < 0, which is false, so the assertion fails. It happens in the
        // child's copy of the counter, and the parent's stays 0.
        VORNEL_ASSERT(++evaluated < 0, "checked in a debug build");
    });
    EXPECT_EQ(r.signal(), SIGABRT);
    EXPECT_EQ(r.err, "Assertion failed: checked in a debug build\n");
#endif
}
