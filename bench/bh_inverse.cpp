// B(H) of a measured curve against a linear-interpolation inverse of the same table, for
// field strengths inside the table and beyond its last point.
#include "BenchSupport.hpp"

#include "Base/Methods/BHTableEvaluation.hpp"

#include <cmath>
#include <random>
#include <vector>

using namespace vornel;

namespace {

// Compares the table class with a plain interpolating inverse in speed and checks its consistency.
// Main samples a smooth curve into a table, then draws random fields from a range inside it and
// one beyond it. For each range it first measures the round-trip error, untimed, and then times
// both inverses on the same fields. The plain inverse returns the first B at or below the first H
// and interpolates elsewhere.
double linearInverse(std::vector<double> const& H, std::vector<double> const& B, double h)
{
    if (h <= H.front()) return B.front();
    // Picks the upper end of the segment. Beyond the table upper_bound gives 40 for 40 points,
    // clamped to 39, so the last segment's slope is extended. The table needs at least two points.
    auto const k = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::upper_bound(H.begin(), H.end(), h) - H.begin()), 1, H.size() - 1);
    return B[k - 1] + (h - H[k - 1]) / (H[k] - H[k - 1]) * (B[k] - B[k - 1]);
}

} // namespace

int main(int argc, char** argv)
{
    bench::Session session(argc, argv);
    int const points = 40;
    int const queries = 200000;
    // A soft magnetic material saturating at about 1.5 T.
    std::vector<double> H, B;
    for (int i = 0; i < points; ++i)
    {
        double const h = 5000.0 * i / (points - 1);
        H.push_back(h);
        // The linear term keeps B rising where tanh has flattened out, near h = 5000.
        B.push_back(1.25663706212e-6 * h + 1.5 * std::tanh(h / 300.0));
    }
    BHTableEvaluation const table(H, B);
    session.problem(std::format("{}-point B-H table, {} random field strengths per timing", points, queries));

    std::mt19937 random(7);
    for (auto const& [name, low, high] : {std::tuple{"inside", 1.0, 4999.0}, std::tuple{"beyond", 5001.0, 5e5}})
    {
        std::uniform_real_distribution<double> draw(low, high);
        std::vector<double> fields(queries);
        for (double& h : fields)
            h = draw(random);

        double worst = 0.0;
        // Goes from H to B and back; the ranges start at 1 or higher, so the division by h is well
        // defined.
        for (double h : fields)
            worst = std::max(worst, std::abs(table.getMagneticField(table.getBFromH(h)) - h) / h);

        double sink = 0.0;
        double const oursSeconds = bench::bestSeconds(7, [&] {
            for (double h : fields)
                sink += table.getBFromH(h);
        });
        double const linearSeconds = bench::bestSeconds(7, [&] {
            for (double h : fields)
                sink += linearInverse(H, B, h);
        });
        // Using the sum here keeps the compiler from dropping the timed calls as unused; a NaN or
        // infinity from either inverse ends the program with status 1.
        if (!std::isfinite(sink)) return 1;
        // Nanoseconds per call: 1 ms for 200000 queries gives 5 ns.
        session.figure(std::format("getBFromH_{}_per_call", name), 1e9 * oursSeconds / queries, "ns");
        session.figure(std::format("linear_inverse_{}_per_call", name), 1e9 * linearSeconds / queries, "ns");
        session.figure(std::format("getBFromH_over_linear_inverse_{}", name), oursSeconds / linearSeconds, "ratio");
        session.figure(std::format("getBFromH_relative_residual_{}", name), worst, "1");
    }
    return 0;
}
