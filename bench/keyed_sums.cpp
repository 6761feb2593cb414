// Keyed sums over processes against what one would write by hand with MPI: a map whose
// keys every process shares, summed through Parallel::AllReduce, against copying its
// values into a vector for one MPI_Allreduce; and Value::collect of a scalar against one
// all-reduce of a double.
#include "BenchSupport.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Types/Value.hpp"

#include <map>
#include <vector>

using namespace vornel;

int main(int argc, char** argv)
{
    bench::Session session(argc, argv);
    int const keys = 1000;
    int const calls = 2000;
    session.problem(std::format("{} keys shared by every process, {} reductions per timing", keys, calls));

    std::map<int, double> values;
    for (int k = 0; k < keys; ++k)
        values[3 * k + 1] = 1e-3 * k + session.rank();

    std::map<int, double> ours = values;
    double const oursSeconds = bench::bestSeconds(5, [&] {
        for (int c = 0; c < calls; ++c)
            Parallel::AllReduce(ours);
    });

    std::map<int, double> byHand = values;
    std::vector<double> buffer;
    double const handSeconds = bench::bestSeconds(5, [&] {
        for (int c = 0; c < calls; ++c)
        {
            buffer.clear();
            for (auto const& [key, value] : byHand)
                buffer.push_back(value);
            MPI_Allreduce(MPI_IN_PLACE, buffer.data(), keys, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
            auto it = buffer.begin();
            for (auto& [key, value] : byHand)
                value = *it++;
        }
    });

    std::vector<double> plain(keys);
    double const plainSeconds = bench::bestSeconds(5, [&] {
        for (int c = 0; c < calls; ++c)
            MPI_Allreduce(MPI_IN_PLACE, plain.data(), keys, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    });

    // Same sums in the same order: the results must match bit for bit.
    if (ours != byHand)
    {
        std::fprintf(stderr, "keyed_sums: the keyed sum differs from the hand-written one\n");
        return 1;
    }

    double scalar = 0.0;
    double const valueSeconds = bench::bestSeconds(5, [&] {
        for (int c = 0; c < calls; ++c)
        {
            Value v(1.0);
            v.collect();
            scalar += v.Scalar();
        }
    });
    double const doubleSeconds = bench::bestSeconds(5, [&] {
        for (int c = 0; c < calls; ++c)
        {
            double d = 1.0;
            MPI_Allreduce(MPI_IN_PLACE, &d, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
            scalar += d;
        }
    });

    session.figure("keyed_sum_per_call", 1e6 * oursSeconds / calls, "us");
    session.figure("hand_written_keyed_sum_per_call", 1e6 * handSeconds / calls, "us");
    session.figure("plain_allreduce_per_call", 1e6 * plainSeconds / calls, "us");
    session.figure("keyed_sum_over_hand_written", oursSeconds / handSeconds, "ratio");
    session.figure("keyed_sum_over_plain_allreduce", oursSeconds / plainSeconds, "ratio");
    session.figure("value_collect_over_double_allreduce", valueSeconds / doubleSeconds, "ratio");
    return scalar > 0.0 ? 0 : 1;
}
