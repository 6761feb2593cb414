#pragma once
// What every benchmark program shares: MPI start-up, the best-of-N timer, and the two
// kinds of line that scripts/bench collects ("problem: ..." and "figure: name value unit").
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstddef>
#include <cstdio>
#include <format>
#include <limits>
#include <string>
#include <vector>

namespace vornel::bench {

// Meshes a benchmark writes for itself live beside the program in the build directory:
// the working directory is the checkout, which must not collect them.
inline std::string besideProgram(char const* argv0, std::string const& name)
{
    return (std::filesystem::absolute(argv0).parent_path() / name).string();
}

// Seconds on a steady clock, read once every process has arrived: the difference of two
// readings times the same stretch of work on all of them.
inline double barrierClock()
{
    MPI_Barrier(MPI_COMM_WORLD);
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class Session
{
  public:
    Session(int& argc, char**& argv)
    {
        int provided = 0;
        MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
        MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
        MPI_Comm_size(MPI_COMM_WORLD, &size_);
        argv0_ = argv[0];
    }
    ~Session() { MPI_Finalize(); }
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    int rank() const { return rank_; }
    int size() const { return size_; }

    void problem(std::string const& text) const
    {
        if (rank_ == 0) std::printf("problem: %s (%d processes)\n", text.c_str(), size_);
    }
    void figure(std::string const& name, double value, std::string const& unit) const
    {
        if (rank_ == 0) std::printf("figure: %s %.6g %s\n", name.c_str(), value, unit.c_str());
    }

    std::string scratchFile(std::string const& name) const { return besideProgram(argv0_.c_str(), name); }

  private:
    int rank_ = 0;
    int size_ = 1;
    std::string argv0_;
};

// The fastest of `repeats` runs in seconds, agreed as the slowest process's time: timings
// on a shared machine are noisy upwards, never downwards.
template <typename Work>
double bestSeconds(int repeats, Work&& work)
{
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeats; ++r)
    {
        MPI_Barrier(MPI_COMM_WORLD);
        auto const start = std::chrono::steady_clock::now();
        work();
        double local = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double slowest = 0.0;
        MPI_Allreduce(&local, &slowest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        best = std::min(best, slowest);
    }
    return best;
}

// Seconds one run of `work` takes between two barriers: a step of a run, which cannot be
// repeated as `bestSeconds` repeats its work.
template <typename Work>
double timed(Work&& work)
{
    double const start = barrierClock();
    work();
    return barrierClock() - start;
}

// The middle of a run's step times: one step slowed by a shared machine does not move it.
inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What two programs stepping the same problem in turn measured: each one's median step, how
// many of the first's steps kept their system, and the most iterations a step of the second
// took (where it counts them).
struct SteppedInTurn
{
    double first = 0.0, second = 0.0;
    int kept = 0, iterations = 0;
};

// One untimed step of each, then `steps` timed steps in turn, so that a load that comes and
// goes on a shared machine falls on both alike.
template <typename First, typename Second>
SteppedInTurn stepInTurn(First& first, Second& second, int steps)
{
    first.step();
    second.step();
    std::vector<double> firstSteps, secondSteps;
    SteppedInTurn measured;
    for (int s = 0; s < steps; ++s)
    {
        firstSteps.push_back(timed([&] { first.step(); }));
        secondSteps.push_back(timed([&] { second.step(); }));
        if (first.kept()) ++measured.kept;
        if constexpr (requires { second.iterations(); })
            measured.iterations = std::max(measured.iterations, second.iterations());
    }
    measured.first = median(firstSteps);
    measured.second = median(secondSteps);
    return measured;
}

// One untimed step, then the median of `steps` timed ones; with `kept`, also how many of them
// kept the system of the step before.
template <typename Program>
double medianStep(Program& program, int steps, int* kept = nullptr)
{
    program.step();
    std::vector<double> times;
    for (int s = 0; s < steps; ++s)
    {
        times.push_back(timed([&] { program.step(); }));
        if constexpr (requires { program.kept(); })
            if (kept && program.kept()) ++*kept;
    }
    return median(times);
}

// Bytes per second of a = b + s c over arrays far larger than the caches, per process: the
// bound that a bandwidth-limited kernel's figures are measured against.
inline double triadBandwidth()
{
    std::size_t const n = std::size_t(1) << 23;
    std::vector<double> a(n, 0.0), b(n, 1.0), c(n, 2.0);
    double const s = 3.0;
    double const t = bestSeconds(10, [&] {
        for (std::size_t i = 0; i < n; ++i) a[i] = b[i] + s * c[i];
    });
    double sink = a[n / 2];
    MPI_Allreduce(MPI_IN_PLACE, &sink, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return sink > 0.0 ? 3.0 * sizeof(double) * n / t : 0.0;
}

} // namespace vornel::bench
