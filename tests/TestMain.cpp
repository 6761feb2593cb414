// Test driver shared by every GoogleTest binary: starts MPI, lets only the main process
// print the progress, has the other processes print their failures, and makes the exit
// status agree on every process.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Tests write mesh and simulation files by relative path; they all land in one scratch
// directory that the processes share and that is removed afterwards.
std::string enterScratchDirectory(int rank)
{
    char path[4096] = {};
    if (rank == 0)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vornel-test-XXXXXX").string();
        pattern.copy(path, sizeof(path) - 1);
        if (mkdtemp(path) == nullptr) path[0] = '\0';
    }
    MPI_Bcast(path, sizeof(path), MPI_CHAR, 0, MPI_COMM_WORLD);
    if (path[0] != '\0') std::filesystem::current_path(path);
    return path;
}

// A failure on another process alone would otherwise show only as an exit code: print
// each failed check there, marked with its rank.
class RankFailurePrinter : public ::testing::EmptyTestEventListener
{
  public:
    explicit RankFailurePrinter(int rank) : rank_(rank) {}

    // Noted here because asking the test framework for the current test while it reports a
    // result would wait on its own lock.
    void OnTestStart(::testing::TestInfo const& test) override
    {
        test_ = std::string(test.test_suite_name()) + "." + test.name();
    }

    void OnTestPartResult(::testing::TestPartResult const& result) override
    {
        if (!result.failed()) return;
        // One line per failure: the launcher forwards the processes' streams line by line, so
        // the lines of a longer report would interleave with other ranks' output.
        std::string message = result.message();
        while (!message.empty() && message.back() == '\n') message.pop_back();
        for (std::size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', at))
            message.replace(at, 1, " | ");
        std::fprintf(stderr, "[rank %d] %s: %s:%d: Failure: %s\n", rank_, test_.c_str(),
                     result.file_name() ? result.file_name() : "unknown file", result.line_number(), message.c_str());
        std::fflush(stderr);
    }

  private:
    int rank_;
    std::string test_;
};

// CTest runs the long binaries in shards through GoogleTest's environment variables. They
// have chosen the shard's tests by the time the program starts; a test that starts this binary
// again with a filter of its own (a helper job) would otherwise shard that run as well and
// find its one test in another shard.
class ShardChoiceStaysWithThisRun : public ::testing::EmptyTestEventListener
{
  public:
    void OnTestProgramStart(::testing::UnitTest const&) override
    {
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
    }
};

} // namespace

int main(int argc, char** argv)
{
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    ::testing::InitGoogleTest(&argc, argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    std::string const scratch = enterScratchDirectory(rank);
    if (rank != 0)
    {
        auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
        delete listeners.Release(listeners.default_result_printer());
        listeners.Append(new RankFailurePrinter(rank));
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new ShardChoiceStaysWithThisRun);
    int failed = RUN_ALL_TESTS() != 0 ? 1 : 0;
    int anyFailed = 0;
    MPI_Allreduce(&failed, &anyFailed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0 && !scratch.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }
    MPI_Finalize();
    return anyFailed;
}
