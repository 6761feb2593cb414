#include "Core/Machine/FailureReport.hpp"

#include "Core/Machine/Parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <format>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace vornel::Parallel {

namespace {

MPI_Comm failureChannel = MPI_COMM_NULL;

// One number per process that the others may read without its help: twice the script's
// calls into the library begun, plus one while one runs. None where MPI cannot expose it.
MPI_Win scriptCalls = MPI_WIN_NULL;
std::uint64_t* scriptCallCount = nullptr;

constexpr int reportTag = 32001;
constexpr int answerTag = 32002;
constexpr auto pollInterval = std::chrono::milliseconds(5);

MPI_Comm channel()
{
    return failureChannel != MPI_COMM_NULL ? failureChannel : MPI_COMM_WORLD;
}

std::string gatherOnMain(std::string const& text, int size, std::chrono::milliseconds wait)
{
    std::map<int, std::string> reports;
    auto const deadline = std::chrono::steady_clock::now() + wait;
    while (static_cast<int>(reports.size()) < size - 1 && std::chrono::steady_clock::now() < deadline)
    {
        int arrived = 0;
        MPI_Status status;
        MPI_Iprobe(MPI_ANY_SOURCE, reportTag, channel(), &arrived, &status);
        if (arrived == 0)
        {
            std::this_thread::sleep_for(pollInterval);
            continue;
        }
        int length = 0;
        MPI_Get_count(&status, MPI_CHAR, &length);
        std::string report(static_cast<std::size_t>(length), '\0');
        MPI_Recv(report.data(), length, MPI_CHAR, status.MPI_SOURCE, reportTag, channel(), MPI_STATUS_IGNORE);
        reports[status.MPI_SOURCE] = std::move(report);
    }
    for (auto const& [rank, report] : reports)
    {
        char printed = 1;
        MPI_Send(&printed, 1, MPI_CHAR, rank, answerTag, channel());
    }
    bool const allSame = static_cast<int>(reports.size()) == size - 1 &&
                         std::ranges::all_of(reports, [&](auto const& entry) { return entry.second == text; });
    if (allSame) return std::format("All {} processes raised this error:\n{}", size, text);
    std::string out = withRank(text, 0);
    for (auto const& [rank, report] : reports) out += withRank(report, rank);
    return out;
}

// Whether `request` completes within `wait`, polled so that a process waiting on one that
// never answers can go on.
bool completesWithin(MPI_Request& request, std::chrono::milliseconds wait)
{
    auto const deadline = std::chrono::steady_clock::now() + wait;
    int done = 0;
    while (true)
    {
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        if (done != 0 || std::chrono::steady_clock::now() >= deadline) return done != 0;
        std::this_thread::sleep_for(pollInterval);
    }
}

std::string reportToMain(std::string const& text, int rank, std::chrono::milliseconds wait)
{
    MPI_Request sent = MPI_REQUEST_NULL;
    MPI_Isend(text.data(), static_cast<int>(text.size()), MPI_CHAR, 0, reportTag, channel(), &sent);
    char printed = 0;
    MPI_Request answer = MPI_REQUEST_NULL;
    MPI_Irecv(&printed, 1, MPI_CHAR, 0, answerTag, channel(), &answer);
    bool const done = completesWithin(answer, wait);
    if (!done)
    {
        // The main process is busy elsewhere; the job ends soon after, so the report still
        // on its way may stay unread.
        MPI_Cancel(&answer);
        MPI_Request_free(&answer);
    }
    MPI_Request_free(&sent);
    return done && printed != 0 ? std::string() : withRank(text, rank);
}

} // namespace

void openFailureChannel()
{
    if (failureChannel != MPI_COMM_NULL) return;
    MPI_Comm_dup(MPI_COMM_WORLD, &failureChannel);
    // The count is a help, not a need: a window MPI cannot give leaves the exit without it.
    MPI_Comm_set_errhandler(failureChannel, MPI_ERRORS_RETURN);
    void* memory = nullptr;
    if (MPI_Win_allocate(sizeof(std::uint64_t), sizeof(std::uint64_t), MPI_INFO_NULL, failureChannel, &memory,
                         &scriptCalls) != MPI_SUCCESS)
    {
        scriptCalls = MPI_WIN_NULL;
        return;
    }
    MPI_Win_set_errhandler(scriptCalls, MPI_ERRORS_RETURN);
    // This process writes its count as plain memory, which a remote read sees only when
    // the window's public and private copies are one.
    int* model = nullptr;
    int found = 0;
    MPI_Win_get_attr(scriptCalls, MPI_WIN_MODEL, &model, &found);
    bool const unified = found != 0 && model != nullptr && *model == MPI_WIN_UNIFIED;
    int usable = unified ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &usable, 1, MPI_INT, MPI_MIN, failureChannel);
    if (usable == 0)
    {
        MPI_Win_free(&scriptCalls);
        scriptCalls = MPI_WIN_NULL;
        return;
    }
    scriptCallCount = static_cast<std::uint64_t*>(memory);
    std::atomic_ref<std::uint64_t>(*scriptCallCount).store(0);
}

void noteScriptCall(bool entering)
{
    if (scriptCallCount == nullptr) return;
    std::atomic_ref<std::uint64_t> count(*scriptCallCount);
    std::uint64_t const value = count.load(std::memory_order_relaxed);
    // Odd while a call runs.
    if (entering == (value % 2 == 0)) count.store(value + 1, std::memory_order_release);
}

std::string withRank(std::string const& text, int rank)
{
    std::string const prefix = std::format("[rank {}] ", rank);
    std::string out;
    std::size_t start = 0;
    while (start < text.size())
    {
        auto end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        out += prefix;
        out.append(text, start, end - start);
        start = end;
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

namespace {

// The count of process `rank`, read without its help; nothing when it cannot be read.
std::optional<std::uint64_t> scriptCallsOf(int rank)
{
    std::uint64_t value = 0;
    if (MPI_Win_lock(MPI_LOCK_SHARED, rank, 0, scriptCalls) != MPI_SUCCESS) return std::nullopt;
    int const got = MPI_Get(&value, 1, MPI_UINT64_T, rank, 0, 1, MPI_UINT64_T, scriptCalls);
    if (MPI_Win_unlock(rank, scriptCalls) != MPI_SUCCESS || got != MPI_SUCCESS) return std::nullopt;
    return value;
}

} // namespace

ExitMeeting meetAtExit(std::chrono::milliseconds const* wait, std::chrono::milliseconds stuckAfter)
{
    if (!isRunning() || GetNumProcesses() == 1) return {};
    MPI_Request met = MPI_REQUEST_NULL;
    MPI_Ibarrier(channel(), &met);
    // A barrier cannot be cancelled; the job is ended by the caller when it was not met.
    if (wait != nullptr) return {completesWithin(met, *wait)};
    if (scriptCalls == MPI_WIN_NULL)
    {
        MPI_Wait(&met, MPI_STATUS_IGNORE);
        return {};
    }
    // A process still in its script is waited for as long as it takes, unless it stays in
    // one call: a call of the script needs every process (this one too, which has ended)
    // but for the short tail of one that every process made, so one that lasts has gone
    // where this process never will.
    int const size = GetNumProcesses();
    int const rank = GetRank();
    struct Seen
    {
        std::uint64_t count = 0;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<Seen> seen(static_cast<std::size_t>(size));
    constexpr auto readInterval = std::chrono::milliseconds(100);
    auto nextRead = std::chrono::steady_clock::now();
    while (true)
    {
        int done = 0;
        MPI_Test(&met, &done, MPI_STATUS_IGNORE);
        if (done != 0) return {};
        auto const now = std::chrono::steady_clock::now();
        if (now >= nextRead)
        {
            nextRead = now + readInterval;
            for (int other = 0; other < size; ++other)
            {
                if (other == rank) continue;
                auto const count = scriptCallsOf(other);
                if (!count) continue;
                auto& last = seen[static_cast<std::size_t>(other)];
                if (*count != last.count || last.since == std::chrono::steady_clock::time_point{})
                    last = {*count, now};
                else if (*count % 2 == 1 && now - last.since >= stuckAfter)
                    return {false, other};
            }
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

std::string reportFailure(std::string const& text, FailureWait wait)
{
    if (!isRunning()) return text;
    int const size = GetNumProcesses();
    if (size == 1) return text;
    int const rank = GetRank();
    return rank == 0 ? gatherOnMain(text, size, wait.gather) : reportToMain(text, rank, wait.answer);
}

} // namespace vornel::Parallel
