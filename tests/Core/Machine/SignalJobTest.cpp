// A signal to one process of a three-process job must end the whole job with 128 + the
// signal number. The job is this test binary itself, started by a nested launcher and
// narrowed to the helper test below.
#include "Core/Machine/Machine.hpp"
#include "MachineTestSupport.hpp"
#include "TestUtils.hpp"

#include <mpi.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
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
    fs::path const dir = fs::temp_directory_path() / std::format("vornel-signal-job-{}-{}", getpid(), signal);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string const errPath = (dir / "stderr").string();
    std::string const self = fs::read_symlink("/proc/self/exe").string();

    std::fflush(nullptr);
    pid_t const launcher = fork();
    if (launcher == 0)
    {
        setpgid(0, 0);
        int const err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int const out = open("/dev/null", O_WRONLY);
        dup2(err, STDERR_FILENO);
        dup2(out, STDOUT_FILENO);
        forgetOuterLauncher();
        setenv(kJobDirVariable, dir.c_str(), 1);
        if (noFatalHandlers) setenv("VORNEL_NO_SIGNAL_HANDLER", "1", 1);
        else unsetenv("VORNEL_NO_SIGNAL_HANDLER");
        execlp("mpirun", "mpirun", "-np", "3", "--oversubscribe", self.c_str(),
               "--gtest_filter=SignalJob.HelperProcess", static_cast<char*>(nullptr));
        _exit(127);
    }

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
    int status = 0;
    waitpid(launcher, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = test::slurp(errPath);
    fs::remove_all(dir);
    return result;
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
