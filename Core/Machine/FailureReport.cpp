#include "Core/Machine/FailureReport.hpp"

#include "Core/Machine/Parallel.hpp"

#include <algorithm>
#include <format>
#include <map>
#include <thread>

namespace vornel::Parallel {

namespace {

MPI_Comm failureChannel = MPI_COMM_NULL;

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
    if (failureChannel == MPI_COMM_NULL) MPI_Comm_dup(MPI_COMM_WORLD, &failureChannel);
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

bool meetAtExit(std::chrono::milliseconds const* wait)
{
    if (!isRunning() || GetNumProcesses() == 1) return true;
    MPI_Request met = MPI_REQUEST_NULL;
    MPI_Ibarrier(channel(), &met);
    if (wait == nullptr)
    {
        MPI_Wait(&met, MPI_STATUS_IGNORE);
        return true;
    }
    // A barrier cannot be cancelled; the job is ended by the caller when it was not met.
    return completesWithin(met, *wait);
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
