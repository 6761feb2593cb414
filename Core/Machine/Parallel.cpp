#include "Core/Machine/Parallel.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <stdexcept>

namespace vornel::Parallel {

bool isRunning()
{
    int initialized = 0, finalized = 0;
    MPI_Initialized(&initialized);
    MPI_Finalized(&finalized);
    return initialized != 0 && finalized == 0;
}

namespace {

std::string describe(std::exception_ptr const& failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (std::exception const& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "unknown error";
    }
}

} // namespace

void agreeOnFailure(std::exception_ptr failure, std::string_view elsewhere)
{
    if (isRunning())
    {
        int anyFailed = failure ? 1 : 0;
        GlobalMax(anyFailed);
        if (anyFailed != 0)
        {
            // The lowest failing rank tells the others what went wrong, where its words hold
            // for them too.
            int const root = GetRankOfMin(failure ? static_cast<double>(GetRank()) : 1e300);
            int setUp = 0;
            if (GetRank() == root)
            {
                try
                {
                    std::rethrow_exception(failure);
                }
                catch (SetUpFailure const&)
                {
                    setUp = 1;
                }
                catch (...)
                {
                }
            }
            MPI_Bcast(&setUp, 1, MPI_INT, root, MPI_COMM_WORLD);
            if (elsewhere.empty() || setUp != 0)
            {
                std::string shared = failure ? describe(failure) : std::string();
                Broadcast(shared, root);
                if (!failure)
                {
                    if (setUp != 0) throw SetUpFailure(shared);
                    throw std::runtime_error(shared);
                }
            }
            else if (!failure)
            {
                throw std::runtime_error(std::string(elsewhere));
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

bool isMain()
{
    return GetRank() == 0;
}

CountOffset countOffset(long long local, MPI_Comm comm)
{
    CountOffset offset;
    MPI_Exscan(&local, &offset.first, 1, MPI_LONG_LONG, MPI_SUM, comm);
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    if (rank == 0) offset.first = 0; // MPI leaves the first process's result undefined
    MPI_Allreduce(&local, &offset.total, 1, MPI_LONG_LONG, MPI_SUM, comm);
    return offset;
}

int GetRank()
{
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int GetNumProcesses()
{
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

void Barrier()
{
    MPI_Barrier(MPI_COMM_WORLD);
}

template <typename T>
void Sum(T& value, bool toMainOnly)
{
    if (!toMainOnly)
    {
        MPI_Allreduce(MPI_IN_PLACE, &value, 1, mpiType<T>(), MPI_SUM, MPI_COMM_WORLD);
    }
    else if (GetRank() == 0)
    {
        MPI_Reduce(MPI_IN_PLACE, &value, 1, mpiType<T>(), MPI_SUM, 0, MPI_COMM_WORLD);
    }
    else
    {
        // The receive buffer is ignored off the root; the value stays as it was.
        MPI_Reduce(&value, nullptr, 1, mpiType<T>(), MPI_SUM, 0, MPI_COMM_WORLD);
    }
}

template void Sum<double>(double&, bool);
template void Sum<int>(int&, bool);

namespace {

// Concatenation of every process's ints in rank order.
std::vector<int> allGatherInts(std::vector<int> const& local)
{
    int const n = GetNumProcesses();
    int const count = static_cast<int>(local.size());
    std::vector<int> counts(n), offsets(n);
    MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    std::exclusive_scan(counts.begin(), counts.end(), offsets.begin(), 0);
    std::vector<int> all(static_cast<std::size_t>(offsets.back() + counts.back()));
    MPI_Allgatherv(local.data(), count, MPI_INT, all.data(), counts.data(), offsets.data(), MPI_INT,
                   MPI_COMM_WORLD);
    return all;
}

} // namespace

namespace {

// A 64-bit digest of the ordered key set; the count enters first, so sets that are a
// prefix of one another still differ.
std::uint64_t keySetDigest(std::map<int, double> const& values)
{
    auto mix = [](std::uint64_t h, std::uint64_t v) {
        h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= h >> 31;
        h *= 0xbf58476d1ce4e5b9ULL;
        return h ^ (h >> 29);
    };
    std::uint64_t h = mix(0x243f6a8885a308d3ULL, values.size());
    for (auto const& [key, value] : values)
        h = mix(h, static_cast<std::uint32_t>(key));
    return h;
}

// Whether every process holds the same key set, settled in one small reduction: the
// minimum of the digest and the minimum of its complement give back the same digest
// exactly when all processes agree.
bool sameKeysEverywhere(std::map<int, double> const& values)
{
    std::uint64_t const digest = keySetDigest(values);
    std::uint64_t both[2] = {digest, ~digest};
    MPI_Allreduce(MPI_IN_PLACE, both, 2, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
    return both[0] == digest && ~both[1] == digest;
}

} // namespace

void AllReduce(std::map<int, double>& values)
{
    // The usual case, every process holding the same keys, sums the values in key order
    // directly; only processes that differ pay for gathering and sorting the union.
    if (sameKeysEverywhere(values))
    {
        if (values.empty()) return;
        std::vector<double> sums;
        sums.reserve(values.size());
        for (auto const& [key, value] : values)
            sums.push_back(value);
        AllReduce(sums.data(), static_cast<int>(sums.size()));
        auto it = sums.begin();
        for (auto& [key, value] : values)
            value = *it++;
        return;
    }

    // Summing over the union of the keys keeps the layout identical on every process even
    // when the key sets differ; laying out only the local keys would pair unrelated values
    // or leave the processes with mismatched counts.
    std::vector<int> keys;
    keys.reserve(values.size());
    for (auto const& [key, value] : values)
        keys.push_back(key);
    std::vector<int> all = allGatherInts(keys);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());

    std::vector<double> sums(all.size(), 0.0);
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        auto it = values.find(all[i]);
        if (it != values.end()) sums[i] = it->second;
    }
    if (!sums.empty()) AllReduce(sums.data(), static_cast<int>(sums.size()));
    for (std::size_t i = 0; i < all.size(); ++i)
        values[all[i]] = sums[i];
}

void AllGather(std::vector<double>& values)
{
    int const n = GetNumProcesses();
    int const count = static_cast<int>(values.size());
    std::vector<int> counts(n), offsets(n);
    MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    std::exclusive_scan(counts.begin(), counts.end(), offsets.begin(), 0);
    std::vector<double> all(static_cast<std::size_t>(offsets.back() + counts.back()));
    MPI_Allgatherv(values.data(), count, MPI_DOUBLE, all.data(), counts.data(), offsets.data(),
                   MPI_DOUBLE, MPI_COMM_WORLD);
    values = std::move(all);
}

namespace {

int rankOfExtreme(double value, MPI_Op op)
{
    struct
    {
        double value;
        int rank;
    } in{value, GetRank()}, out{};
    MPI_Allreduce(&in, &out, 1, MPI_DOUBLE_INT, op, MPI_COMM_WORLD);
    return out.rank;
}

} // namespace

int GetRankOfMax(double value)
{
    return rankOfExtreme(value, MPI_MAXLOC);
}

int GetRankOfMin(double value)
{
    return rankOfExtreme(value, MPI_MINLOC);
}

void AllReduce(std::pair<int, int>& pair, PairOperation operation)
{
    MPI_Op op;
    MPI_Op_create(operation, /*commute=*/1, &op);
    MPI_Datatype type;
    MPI_Type_contiguous(2, MPI_INT, &type);
    MPI_Type_commit(&type);
    int in[2] = {pair.first, pair.second};
    int out[2] = {0, 0};
    MPI_Allreduce(in, out, 1, type, op, MPI_COMM_WORLD);
    pair = {out[0], out[1]};
    MPI_Type_free(&type);
    MPI_Op_free(&op);
}

void Broadcast(std::string& value, int root)
{
    int length = static_cast<int>(value.size());
    MPI_Bcast(&length, 1, MPI_INT, root, MPI_COMM_WORLD);
    value.resize(static_cast<std::size_t>(length));
    if (length > 0) MPI_Bcast(value.data(), length, MPI_CHAR, root, MPI_COMM_WORLD);
}

} // namespace vornel::Parallel

namespace vornel {

namespace {

constexpr int kNoOwner = INT_MAX;

// True when pair a = (rank, index) wins over pair b.
bool beats(int const* a, int const* b)
{
    bool const aValid = a[1] != -1;
    bool const bValid = b[1] != -1;
    if (aValid != bValid) return aValid;
    if (aValid && a[1] != b[1]) return a[1] < b[1];
    return a[0] < b[0];
}

} // namespace

void find_rank_min_index(void* in, void* inout, int* len, Parallel::MpiDatatype*)
{
    if (in == nullptr || inout == nullptr)
    {
        std::fputs("Assertion failed: find_rank_min_index called without buffers\n", stderr);
        std::abort();
    }
    auto const* a = static_cast<int const*>(in);
    auto* b = static_cast<int*>(inout);
    int const n = len ? *len : 1;
    for (int i = 0; i < n; ++i, a += 2, b += 2)
    {
        if (beats(a, b))
        {
            b[0] = a[0];
            b[1] = a[1];
        }
    }
}

RankIndex::RankIndex(int index)
    : rank_(Parallel::GetRank()), owner_rank_(kNoOwner), index_(index), owned_(false), reduced_(false)
{
}

RankIndex RankIndex::New(int index)
{
    RankIndex result(index);
    result.reduce();
    return result;
}

RankIndex RankIndex::Empty()
{
    return RankIndex(-1);
}

void RankIndex::setIndex(int index)
{
    index_ = index;
    owner_rank_ = kNoOwner;
    owned_ = false;
    reduced_ = false;
}

void RankIndex::reduce()
{
    std::pair<int, int> pair{rank_, index_};
    Parallel::AllReduce(pair, &find_rank_min_index);
    owner_rank_ = pair.first;
    index_ = pair.second;
    owned_ = owner_rank_ == rank_;
    reduced_ = true;
}

void RankIndex::requireReduced() const
{
    if (!reduced_) throw std::runtime_error("RankIndex::getIndex() called before reduction!");
}

int RankIndex::getIndex() const
{
    requireReduced();
    if (!owned_) throw std::runtime_error("RankIndex::getIndex() called on a RankIndex not owned by this rank!");
    if (index_ == -1) throw std::runtime_error("RankIndex::getIndex() called on a RankIndex with invalid index!");
    return index_;
}

bool RankIndex::isValid() const
{
    requireReduced();
    return index_ != -1;
}

bool RankIndex::isOwner() const
{
    requireReduced();
    return owned_;
}

bool RankIndex::hasOwner() const
{
    requireReduced();
    // The election always names a rank, even when nobody offered an index; only a valid
    // elected index means that some process actually owns something.
    return owner_rank_ != kNoOwner && index_ != -1;
}

} // namespace vornel
