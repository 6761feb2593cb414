#pragma once
// How an error that ends a script reaches the user once: the processes that raised it tell
// the main process, which prints one copy when every process raised the same error; an error
// of some processes only is printed by each with its rank.
#include <chrono>
#include <string>

namespace vornel::Parallel {

// A duplicate of the world communicator that carries only failure reports, so no message of
// the script or the library can take one. Collective; made once, at the machine's start.
void openFailureChannel();

struct FailureWait
{
    // How long the main process waits for the reports of the others.
    std::chrono::milliseconds gather{2000};
    // How long another process waits for the main process to say it printed its report;
    // longer than `gather`, so an answer that comes is not missed.
    std::chrono::milliseconds answer{4000};
};

// The text this process prints of its failure `text` (a whole traceback): on the main process
// one copy under a line saying that all processes raised it when all sent the same, else each
// report it holds with its rank; on another process nothing when the main process printed its
// report, else its own with its rank. Without MPI, or on one process, `text` itself.
std::string reportFailure(std::string const& text, FailureWait wait = {});

// Counts the calls a script makes into the library (only the outermost ones, on the
// script's thread): `entering` as one begins, not as it returns. Other processes read the
// count of this one as they wait for it at their exit (meetAtExit).
void noteScriptCall(bool entering);

struct ExitMeeting
{
    bool met = true;
    // A process that was found inside one call of its script for `stuckAfter` while this one
    // waited at its exit, -1 for none: the call needs every process, this one among them, so
    // that process would never come.
    int stuck = -1;
};

// Whether every process reached the end of its script within `wait` (without it, however
// long that takes, unless a process is found stuck in a call). Collective over the failure
// channel: every process calls it once, as it finalises MPI, so a process that ends early
// can tell that the others never will.
ExitMeeting meetAtExit(std::chrono::milliseconds const* wait,
                       std::chrono::milliseconds stuckAfter = std::chrono::seconds(10));

// `text` with "[rank r] " before each of its lines.
std::string withRank(std::string const& text, int rank);

} // namespace vornel::Parallel
