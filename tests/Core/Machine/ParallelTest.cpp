#include "Core/Machine/Parallel.hpp"
#include "TestUtils.hpp"

#include <complex>
#include <cstdlib>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vornel;
using vornel::test::worldRank;
using vornel::test::worldSize;

TEST(Parallel, RankAndSizeMatchMpi)
{
    EXPECT_EQ(Parallel::GetRank(), worldRank());
    EXPECT_EQ(Parallel::GetNumProcesses(), worldSize());
    EXPECT_EQ(Parallel::isMain(), worldRank() == 0);
    Parallel::Barrier();
}

TEST(Parallel, ScalarAndArrayReductions)
{
    int const r = worldRank(), n = worldSize();
    double lo = 10.0 + r, hi = 10.0 + r;
    Parallel::GlobalMin(lo);
    Parallel::GlobalMax(hi);
    EXPECT_EQ(lo, 10.0);
    EXPECT_EQ(hi, 10.0 + n - 1);
    int ihi = -r;
    Parallel::GlobalMax(ihi);
    EXPECT_EQ(ihi, 0);

    EXPECT_EQ(Parallel::GetSum(1.5), 1.5 * n);
    EXPECT_EQ(Parallel::GetSum(r + 1), n * (n + 1) / 2);

    std::vector<int> mins{r, 5 - r, 7};
    Parallel::MinInPlace(mins);
    EXPECT_EQ(mins, (std::vector<int>{0, 5 - (n - 1), 7}));
    std::vector<int> none;
    Parallel::MinInPlace(none);
    EXPECT_TRUE(none.empty());

    double d[2] = {1.0, double(r)};
    Parallel::AllReduce(d, 2);
    EXPECT_EQ(d[0], n);
    EXPECT_EQ(d[1], n * (n - 1) / 2.0);
    int i[2] = {1, r};
    Parallel::AllReduce(i, 2);
    EXPECT_EQ(i[0], n);
    EXPECT_EQ(i[1], n * (n - 1) / 2);
    std::complex<double> c[1] = {{1.0, double(r)}};
    Parallel::AllReduce(c, 1);
    EXPECT_EQ(c[0], std::complex<double>(n, n * (n - 1) / 2.0));
    double mn[2] = {double(r), -double(r)}, mx[2] = {double(r), -double(r)};
    Parallel::AllReduceMin(mn, 2);
    Parallel::AllReduceMax(mx, 2);
    EXPECT_EQ(mn[0], 0.0);
    EXPECT_EQ(mn[1], -(n - 1.0));
    EXPECT_EQ(mx[0], n - 1.0);
    EXPECT_EQ(mx[1], 0.0);
}

TEST(Parallel, SumToAllOrToMainOnly)
{
    int const r = worldRank(), n = worldSize();
    double all = r + 1.0;
    Parallel::Sum(all, false);
    EXPECT_EQ(all, n * (n + 1) / 2.0);

    double toMain = r + 1.0;
    int itoMain = r + 1;
    Parallel::Sum(toMain, true);
    Parallel::Sum(itoMain, true);
    if (r == 0)
    {
        EXPECT_EQ(toMain, n * (n + 1) / 2.0);
        EXPECT_EQ(itoMain, n * (n + 1) / 2);
    }
    else
    {
        EXPECT_EQ(toMain, r + 1.0);
        EXPECT_EQ(itoMain, r + 1);
    }
}

TEST(Parallel, KeyedSumOverTheUnionOfKeys)
{
    int const r = worldRank(), n = worldSize();
    // A shared key, a key of this rank alone, and (on the last rank) no private key at all
    // except for a single process.
    std::map<int, double> values{{100, 1.0}};
    if (r != n - 1 || n == 1) values[r] = 10.0 * (r + 1);
    Parallel::AllReduce(values);

    std::map<int, double> expected{{100, double(n)}};
    for (int k = 0; k < n; ++k)
        if (k != n - 1 || n == 1) expected[k] = 10.0 * (k + 1);
    EXPECT_EQ(values, expected);

    // A process with an empty map still receives every key.
    std::map<int, double> sparse;
    if (r == 0) sparse = {{3, 1.0}, {-2, 2.0}};
    Parallel::AllReduce(sparse);
    EXPECT_EQ(sparse, (std::map<int, double>{{-2, 2.0}, {3, 1.0}}));

    std::map<int, double> empty;
    Parallel::AllReduce(empty);
    EXPECT_TRUE(empty.empty());

    // Key sets of one size that differ only in their keys must not pass for the same set.
    std::map<int, double> shifted{{r, 1.0}, {r + 1, 2.0}};
    Parallel::AllReduce(shifted);
    std::map<int, double> expectedShifted;
    for (int k = 0; k < n; ++k)
    {
        expectedShifted[k] += 1.0;
        expectedShifted[k + 1] += 2.0;
    }
    EXPECT_EQ(shifted, expectedShifted);

    // Identical key sets everywhere.
    std::map<int, double> shared{{-7, 0.5}, {0, r + 1.0}, {1 << 30, 2.0}};
    Parallel::AllReduce(shared);
    EXPECT_EQ(shared, (std::map<int, double>{{-7, 0.5 * n}, {0, n * (n + 1) / 2.0}, {1 << 30, 2.0 * n}}));
}

TEST(Parallel, AllGatherConcatenatesInRankOrder)
{
    int const r = worldRank(), n = worldSize();
    // Rank r holds r copies of r, so rank 0 contributes nothing.
    std::vector<double> values(static_cast<std::size_t>(r), double(r));
    Parallel::AllGather(values);
    std::vector<double> expected;
    for (int k = 0; k < n; ++k)
        expected.insert(expected.end(), static_cast<std::size_t>(k), double(k));
    EXPECT_EQ(values, expected);

    std::vector<double> empty;
    Parallel::AllGather(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(Parallel, CountOffsetsNumberThePartsInRankOrder)
{
    int const r = worldRank(), n = worldSize();
    // Rank r holds r + 2 items on the world, and rank 0 the first of them: its offset is set
    // although MPI leaves the first process's scan undefined. A count of zero everywhere is
    // numbered too.
    auto const offset = Parallel::countOffset(r + 2, MPI_COMM_WORLD);
    EXPECT_EQ(offset.first, static_cast<long long>(r) * (r + 3) / 2);
    EXPECT_EQ(offset.total, static_cast<long long>(n) * (n + 3) / 2);
    auto const none = Parallel::countOffset(0, MPI_COMM_WORLD);
    EXPECT_EQ(none.first, 0);
    EXPECT_EQ(none.total, 0);
    // Over a communicator of its own each process numbers alone.
    auto const alone = Parallel::countOffset(5, MPI_COMM_SELF);
    EXPECT_EQ(alone.first, 0);
    EXPECT_EQ(alone.total, 5);
}

TEST(Parallel, RankOfExtremes)
{
    int const r = worldRank(), n = worldSize();
    EXPECT_EQ(Parallel::GetRankOfMax(double(r)), n - 1);
    EXPECT_EQ(Parallel::GetRankOfMin(double(r)), 0);
    EXPECT_EQ(Parallel::GetRankOfMax(-double(r)), 0);
    EXPECT_EQ(Parallel::GetRankOfMin(-double(r)), n - 1);
    EXPECT_EQ(Parallel::GetRankOfMax(2.5), 0);
    EXPECT_EQ(Parallel::GetRankOfMin(2.5), 0);
}

TEST(Parallel, BroadcastString)
{
    int const r = worldRank(), n = worldSize();
    std::string text = r == n - 1 ? std::string("from the last rank\0with a zero", 30) : "a longer local string here";
    Parallel::Broadcast(text, n - 1);
    EXPECT_EQ(text, std::string("from the last rank\0with a zero", 30));

    std::string empty = r == 0 ? "" : "stale";
    Parallel::Broadcast(empty, 0);
    EXPECT_EQ(empty, "");
}

namespace {

struct Election
{
    bool owner;
    bool valid;
    bool hasOwner;
};

Election query(RankIndex const& index)
{
    return {index.isOwner(), index.isValid(), index.hasOwner()};
}

} // namespace

TEST(RankIndex, OnlyTheLastRankOffers)
{
    int const r = worldRank(), n = worldSize();
    auto index = RankIndex::New(r == n - 1 ? 42 : -1);
    auto e = query(index);
    EXPECT_EQ(e.owner, r == n - 1);
    EXPECT_TRUE(e.valid);
    EXPECT_TRUE(e.hasOwner);
    if (r == n - 1)
    {
        EXPECT_EQ(index.getIndex(), 42);
    }
    else
        EXPECT_THROW_MSG(index.getIndex(), std::runtime_error,
                         "RankIndex::getIndex() called on a RankIndex not owned by this rank!");
}

TEST(RankIndex, SmallestValidIndexWins)
{
    int const r = worldRank(), n = worldSize();
    // Offers 7 on rank 0, 3 on rank 1 and 3 again on rank 2: the lowest rank with 3 wins.
    int const offers[] = {7, 3, 3};
    RankIndex index(offers[r % 3]);
    index.reduce();
    int const winner = n == 1 ? 0 : 1;
    EXPECT_EQ(index.isOwner(), r == winner);
    EXPECT_TRUE(index.isValid());
    EXPECT_TRUE(index.hasOwner());
    if (r == winner)
    {
        EXPECT_EQ(index.getIndex(), n == 1 ? 7 : 3);
    }
}

TEST(RankIndex, NobodyOffers)
{
    int const r = worldRank(), n = worldSize();
    auto index = RankIndex::New(-1);
    // Exactly one process is the owner of nothing; nobody owns a valid index.
    int owners = index.isOwner() ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &owners, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_EQ(owners, 1);
    EXPECT_FALSE(index.isValid());
    EXPECT_FALSE(index.hasOwner());
    if (index.isOwner())
    {
        EXPECT_THROW_MSG(index.getIndex(), std::runtime_error,
                         "RankIndex::getIndex() called on a RankIndex with invalid index!");
    }
    else
        EXPECT_THROW_MSG(index.getIndex(), std::runtime_error,
                         "RankIndex::getIndex() called on a RankIndex not owned by this rank!");
    (void)r;
    (void)n;
}

TEST(RankIndex, QueriesFailUntilReduced)
{
    constexpr char const* before = "RankIndex::getIndex() called before reduction!";
    auto check = [&](RankIndex const& index) {
        EXPECT_THROW_MSG(index.getIndex(), std::runtime_error, before);
        EXPECT_THROW_MSG(index.isValid(), std::runtime_error, before);
        EXPECT_THROW_MSG(index.isOwner(), std::runtime_error, before);
        EXPECT_THROW_MSG(index.hasOwner(), std::runtime_error, before);
    };
    check(RankIndex::Empty());
    check(RankIndex(5));

    auto index = RankIndex::New(worldRank());
    EXPECT_TRUE(index.isValid());
    index.setIndex(3);
    check(index);
    index.reduce();
    EXPECT_EQ(index.isOwner(), worldRank() == 0);
    if (worldRank() == 0)
    {
        EXPECT_EQ(index.getIndex(), 3);
    }
}

TEST(RankIndex, CombinationIsOrderIndependent)
{
    // (rank, index) pairs combined in both orders must agree.
    std::vector<std::pair<int, int>> pairs{{0, -1}, {1, 7}, {2, 3}, {3, 3}, {4, -1}};
    for (auto a : pairs)
        for (auto b : pairs)
        {
            int ab[2] = {b.first, b.second}, ba[2] = {a.first, a.second};
            int inA[2] = {a.first, a.second}, inB[2] = {b.first, b.second};
            int len = 1;
            find_rank_min_index(inA, ab, &len, nullptr);
            find_rank_min_index(inB, ba, &len, nullptr);
            EXPECT_EQ(ab[0], ba[0]);
            EXPECT_EQ(ab[1], ba[1]);
        }
}

// A program a test starts from this binary, helper jobs among them, runs every test its own
// filter names, whichever shard of the suite started it.
TEST(TestDriver, ProgramsStartedByATestAreNotSharded)
{
    EXPECT_EQ(std::getenv("GTEST_TOTAL_SHARDS"), nullptr);
    EXPECT_EQ(std::getenv("GTEST_SHARD_INDEX"), nullptr);
}

// Run on purpose by CTest at three processes, which expects the failure on rank 2 alone to
// be printed with its rank and message.
TEST(TestDriver, DISABLED_PlantedFailureOnRankTwo)
{
    if (test::worldRank() == 2) ADD_FAILURE() << "planted failure on rank 2";
}
