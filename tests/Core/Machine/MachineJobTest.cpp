// Whole MPI jobs started by a nested launcher: a signal to one process of a three-process
// job must end the whole job with 128 + the signal number (the job is this test binary,
// narrowed to a helper test), and a program that has not started MPI gets MPI and HYPRE
// from its machine (the program is built here, since every test binary starts MPI itself;
// it also shows what a fresh process does before any machine or timer exists).
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/Parallel.hpp"
#include "MachineTestSupport.hpp"
#include "TestUtils.hpp"

#include <mpi.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace vornel;
namespace fs = std::filesystem;

namespace {

constexpr char const* kJobDirVariable = "VORNEL_TEST_SIGNAL_JOB_DIR";

// The launcher of the outer test run leaves its own process-manager settings in the
// environment; a nested launcher that saw them would try to join that job.
void forgetOuterLauncher()
{
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        std::string_view const text(*entry);
        std::string const name(text.substr(0, text.find('=')));
        bool const launcherState = name.starts_with("OMPI_") || name.starts_with("PMIX_") ||
                                   name.starts_with("PRTE_") || name.starts_with("OPAL_");
        bool const userSetting = name.starts_with("OMPI_ALLOW_RUN_AS_ROOT") || name == "OMPI_MCA_btl" ||
                                 name == "OMPI_MCA_pml" || name.starts_with("PRTE_MCA_");
        if (launcherState && !userSetting) names.push_back(name);
    }
    for (auto const& name : names)
        unsetenv(name.c_str());
}

// Runs `argv` in a child with the outer launcher forgotten, `environment` added and
// `removed` taken away, its
// standard output and error sent to files. Returns the child's pid (leader of its own
// process group).
pid_t launch(std::vector<std::string> const& argv, std::vector<std::pair<std::string, std::string>> const& environment,
             std::string const& outPath, std::string const& errPath, std::vector<std::string> const& removed = {})
{
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    pid_t const child = fork();
    if (child == 0)
    {
        setpgid(0, 0);
        int const out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int const err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        forgetOuterLauncher();
        for (auto const& [name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
        for (auto const& name : removed)
            unsetenv(name.c_str());
        execvp(args[0], args.data());
        _exit(127);
    }
    return child;
}

int exitStatus(pid_t child)
{
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ScratchDirectory
{
  public:
    explicit ScratchDirectory(std::string const& tag)
        : path_(fs::temp_directory_path() / std::format("vornel-{}-{}", tag, getpid()))
    {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDirectory() { fs::remove_all(path_); }
    fs::path const& path() const { return path_; }

  private:
    fs::path path_;
};

struct JobResult
{
    bool started = false;
    int status = -1;
    std::string err;
};

// Starts the helper on three processes, sends `signal` to rank 1 once all three are
// waiting, and collects the launcher's exit status and standard error.
JobResult runSignalledJob(int signal, bool noFatalHandlers)
{
    ScratchDirectory scratch(std::format("signal-job-{}", signal));
    fs::path const& dir = scratch.path();
    std::string const errPath = (dir / "stderr").string();
    std::string const self = fs::read_symlink("/proc/self/exe").string();

    std::vector<std::pair<std::string, std::string>> environment{{kJobDirVariable, dir.string()}};
    std::vector<std::string> removed;
    if (noFatalHandlers) environment.emplace_back("VORNEL_NO_SIGNAL_HANDLER", "1");
    else removed.emplace_back("VORNEL_NO_SIGNAL_HANDLER");
    pid_t const launcher = launch({"mpirun", "-np", "3", "--oversubscribe", self, "--gtest_filter=SignalJob.HelperProcess"},
                                  environment, "/dev/null", errPath, removed);

    JobResult result;
    // Waiting for the helpers, not timing them: the bound only keeps a broken launcher
    // from stalling the test run.
    for (int attempt = 0; attempt < 1200 && !result.started; ++attempt)
    {
        int ready = 0;
        for (int rank = 0; rank < 3; ++rank)
            if (fs::exists(dir / std::format("ready.{}", rank))) ++ready;
        result.started = ready == 3;
        if (!result.started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (result.started)
    {
        pid_t target = 0;
        std::ifstream(dir / "pid.1") >> target;
        kill(target, signal);
    }
    else
    {
        kill(-launcher, SIGKILL);
    }
    result.status = exitStatus(launcher);
    result.err = test::readFile(errPath);
    return result;
}

// The source tree and build tree of the library this test runs against.
struct Trees
{
    fs::path source;
    fs::path library;
};

Trees findTrees()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Parallel::GetRank), &info) == 0 || info.dli_fname == nullptr) return {};
    fs::path const library = fs::canonical(info.dli_fname);
    std::ifstream cache(library.parent_path() / "CMakeCache.txt");
    std::string const key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
        if (line.starts_with(key)) return {line.substr(key.size()), library};
    return {};
}

} // namespace

// Runs only inside a job started by the test below: builds the machine (which installs
// the handlers), announces its pid and waits for the signal.
TEST(SignalJob, HelperProcess)
{
    char const* dir = std::getenv(kJobDirVariable);
    if (dir == nullptr) GTEST_SKIP() << "runs only inside a signalled job";
    Machine machine(true, Verbosity::WARNING);
    int const rank = Machine::getProcessId();
    std::ofstream(std::format("{}/pid.{}", dir, rank)) << getpid();
    MPI_Barrier(MPI_COMM_WORLD);
    // Written after the barrier, so that no process is signalled while another one is
    // still starting up.
    std::ofstream(std::format("{}/ready.{}", dir, rank)) << 1;
    for (;;)
        pause();
}

TEST(SignalJob, OneSignalledProcessEndsTheWholeJob)
{
    VORNEL_SERIAL_ONLY();
    struct Case
    {
        int signal;
        bool noFatalHandlers;
        int status;
        std::string message;
    };
    Case const cases[] = {
        {SIGINT, false, 130, "\nCaught signal. Bye.\n"},
        {SIGTERM, false, 143, "\nCaught signal. Bye.\n"},
        {SIGSEGV, false, 139, "Error: fatal signal\n"},
        {SIGABRT, false, 134, "Error: fatal signal\n"},
        // Without the fatal-signal handlers an interrupt is still handled.
        {SIGINT, true, 130, "\nCaught signal. Bye.\n"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::format("signal {}{}", c.signal, c.noFatalHandlers ? ", no fatal-signal handlers" : ""));
        auto const r = runSignalledJob(c.signal, c.noFatalHandlers);
        ASSERT_TRUE(r.started) << r.err;
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(MachineJob, StartsMpiAndHypreWhenNobodyHas)
{
    VORNEL_SERIAL_ONLY();
#ifdef VORNEL_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime owns fatal signals and the start-up of helper programs";
#endif
    Trees const trees = findTrees();
    ASSERT_FALSE(trees.source.empty()) << "no build tree found beside the library";
    ScratchDirectory scratch("machine-job");
    fs::path const program = scratch.path() / "start";
    std::ofstream(scratch.path() / "start.cpp") << R"(
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include <HYPRE_utilities.h>
#include <mpi.h>
#include <iostream>
#include <stdexcept>
int main()
{
    // A fresh process has timed nothing yet.
    vornel::PerformanceTracker::print();
    try
    {
        vornel::print("printed before the machine");
    }
    catch (std::runtime_error const& e)
    {
        std::cout << "before the machine: " << e.what() << std::endl;
    }
    int before = 0;
    MPI_Initialized(&before);
    vornel::Machine machine(true, vornel::Verbosity::DEFAULT);
    int after = 0;
    MPI_Initialized(&after);
    std::cout << "rank " << vornel::Machine::getProcessId() << " of " << machine.numberOfProcesses()
              << ", MPI " << before << after << ", HYPRE " << HYPRE_Initialized()
              << ", main " << vornel::Machine::isMainProcess() << std::endl;
}
)";
    std::string const out = (scratch.path() / "out").string();
    std::string const err = (scratch.path() / "err").string();
    pid_t const compiler =
        launch({"mpicxx", "-std=c++23", "-O0", "-I" + trees.source.string(), "-I/usr/include/hypre",
                (scratch.path() / "start.cpp").string(), "-o", program.string(), trees.library.string(),
                "-lHYPRE", "-Wl,-rpath," + trees.library.parent_path().string()},
               {}, out, err);
    ASSERT_EQ(exitStatus(compiler), 0) << test::readFile(err);

    pid_t const job = launch({"mpirun", "-np", "2", "--oversubscribe", program.string()}, {}, out, err);
    ASSERT_EQ(exitStatus(job), 0) << test::readFile(out) << test::readFile(err);
    std::vector<std::string> lines;
    std::istringstream in(test::readFile(out));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    // Nobody had started MPI, so nobody reports it as running already.
    std::string const early = "before the machine: isMainProcess() called before Machine object was created";
    std::string const untimed = "└─ 0 calls, 0.0 s : vornel";
    // Every process prints its own timing tree, even before the machine exists.
    EXPECT_EQ(lines, (std::vector<std::string>{early, early, "rank 0 of 2, MPI 01, HYPRE 1, main 1",
                                               "rank 1 of 2, MPI 01, HYPRE 1, main 0", untimed, untimed}));
}
