#pragma once
// Helpers for the machine tests: one machine for the whole binary, and a forked child
// for what would end or reconfigure the test process.
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/Platform.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace vornel::test {

inline Machine& sharedMachine()
{
    static Machine machine(true, Verbosity::DEFAULT);
    return machine;
}

struct ChildResult
{
    int status = 0;
    std::string out;
    std::string err;

    bool exited() const { return WIFEXITED(status); }
    int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    bool signalled() const { return WIFSIGNALED(status); }
    int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

// Runs `body` in a forked child with its standard output and error captured. The child is
// no MPI process of its own, so its signal handlers must not abort the parent's job, and
// it leaves with _exit so that nothing of the parent's MPI state is torn down. A body
// that returns normally ends the child with status 0.
inline ChildResult runInChild(std::function<void()> const& body)
{
    char outPath[] = "/tmp/vornel-child-out-XXXXXX";
    char errPath[] = "/tmp/vornel-child-err-XXXXXX";
    int outFd = mkstemp(outPath);
    int errFd = mkstemp(errPath);
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        Core::Platform::detail::setJobAbortOnSignal(false);
        // An exception must end the child here: caught by the test framework instead, the
        // child would go on running the rest of the suite beside its parent.
        try
        {
            body();
        }
        catch (std::exception const& e)
        {
            std::cerr << "child: " << e.what() << std::endl;
            std::fflush(nullptr);
            _exit(125);
        }
        catch (...)
        {
            std::fflush(nullptr);
            _exit(125);
        }
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        _exit(0);
    }
    ChildResult result;
    waitpid(pid, &result.status, 0);
    close(outFd);
    close(errFd);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    unlink(outPath);
    unlink(errPath);
    return result;
}

} // namespace vornel::test
