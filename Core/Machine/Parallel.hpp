#pragma once
// Thin layer over MPI on the world communicator. Every function that communicates is a
// collective: all processes call it at the same point, in the same order, with
// matching arguments.
#include <mpi.h>

#include <complex>
#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornel::Parallel {

using MpiDatatype = MPI_Datatype;

// Signature of a user reduction over MPI buffers (invec, inoutvec, len, datatype).
using PairOperation = void (*)(void* in, void* inout, int* len, MpiDatatype* type);

// Whether MPI has been started and not yet finalised.
bool isRunning();
bool isMain();
int GetRank();
int GetNumProcesses();
void Barrier();

// The MPI type of each value type the reductions below accept.
template <typename T>
MPI_Datatype mpiType() = delete;
template <>
inline MPI_Datatype mpiType<int>()
{
    return MPI_INT;
}
template <>
inline MPI_Datatype mpiType<double>()
{
    return MPI_DOUBLE;
}
template <>
inline MPI_Datatype mpiType<std::uint64_t>()
{
    return MPI_UINT64_T;
}
template <>
inline MPI_Datatype mpiType<std::complex<double>>()
{
    return MPI_C_DOUBLE_COMPLEX;
}

enum class Reduction
{
    Sum,
    Min,
    Max,
};

// Element-wise reduction of `count` values in place on every process.
template <typename T>
void AllReduce(T* values, int count, Reduction reduction = Reduction::Sum)
{
    MPI_Op const op = reduction == Reduction::Sum ? MPI_SUM : reduction == Reduction::Min ? MPI_MIN : MPI_MAX;
    MPI_Allreduce(MPI_IN_PLACE, values, count, mpiType<T>(), op, MPI_COMM_WORLD);
}

inline void AllReduceMin(double* values, int count) { AllReduce(values, count, Reduction::Min); }
inline void AllReduceMax(double* values, int count) { AllReduce(values, count, Reduction::Max); }
inline void GlobalMin(double& value) { AllReduce(&value, 1, Reduction::Min); }
inline void GlobalMax(double& value) { AllReduce(&value, 1, Reduction::Max); }
inline void GlobalMax(int& value) { AllReduce(&value, 1, Reduction::Max); }

// Element-wise minimum in place; an empty vector does not communicate.
inline void MinInPlace(std::vector<int>& values)
{
    if (!values.empty()) AllReduce(values.data(), static_cast<int>(values.size()), Reduction::Min);
}

template <typename T>
T GetSum(T value)
{
    AllReduce(&value, 1);
    return value;
}

// Sum over all processes. With `toMainOnly` only rank 0 receives the total and every
// other process keeps its own value. Instantiated for int and double.
template <typename T>
void Sum(T& value, bool toMainOnly);

// Keyed sum: afterwards every process holds, for every key that any process had, the
// sum of the values that the processes hold under it (a process without the key
// contributes 0). Processes may hold different key sets.
void AllReduce(std::map<int, double>& values);

// Replaces `values` by the concatenation of all processes' vectors in rank order.
void AllGather(std::vector<double>& values);

// Rank holding the largest (smallest) value; ties go to the lowest rank.
int GetRankOfMax(double value);
int GetRankOfMin(double value);

// All-reduce of a pair of ints with a commutative operation of the caller's; every
// process receives the combined pair.
void AllReduce(std::pair<int, int>& pair, PairOperation operation);

// Broadcasts the root's string to every process.
void Broadcast(std::string& value, int root);

// Where this process's part of a count begins when the parts of all processes of `comm` are
// numbered one after another in rank order, and the count over all of them. Collective over
// `comm`.
struct CountOffset
{
    long long first = 0;
    long long total = 0;
};
CountOffset countOffset(long long local, MPI_Comm comm);

// A failure whose cause is the set-up, not the process that met it (a field read while it is
// set from itself): a process that had nothing to evaluate would have met it all the same.
class SetUpFailure : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// Makes a failure of a step that may fail on some processes only reach every process
// before the collective work that follows, so nobody is left waiting: the failing process
// rethrows its own error, the others raise a runtime error with `elsewhere`, or with an
// empty `elsewhere` (or where the lowest failing rank's error is a SetUpFailure) the message
// of the lowest failing rank. Without MPI the step's own error passes through unchanged.
void agreeOnFailure(std::exception_ptr failure, std::string_view elsewhere);

template <typename Step>
void agreeOnFailure(std::string_view elsewhere, Step&& step)
{
    std::exception_ptr failure;
    try
    {
        step();
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    agreeOnFailure(failure, elsewhere);
}

} // namespace vornel::Parallel

namespace vornel {

// Combination rule of the rank-index election: a valid index beats -1, the smaller
// valid index wins, and ties (including two invalid pairs) go to the lower rank, so the
// result does not depend on the order in which MPI combines the pairs.
void find_rank_min_index(void* in, void* inout, int* len, Parallel::MpiDatatype* type);

// Elects, among all processes, the one holding the smallest valid local index so that
// exactly one process acts on it. -1 stands for "no valid index here".
class RankIndex
{
  public:
    explicit RankIndex(int index);

    // Constructs and reduces at once (collective).
    static RankIndex New(int index);
    // An unreduced index -1; does not communicate.
    static RankIndex Empty();

    // Offers a new local index; every query fails again until the next reduce.
    void setIndex(int index);
    // The election (collective).
    void reduce();

    // The elected index, on the owner only.
    int getIndex() const;
    // Whether the elected index is valid.
    bool isValid() const;
    // Whether this process was elected.
    bool isOwner() const;
    // Whether some process offered a valid index.
    bool hasOwner() const;

  private:
    void requireReduced() const;

    int rank_;
    int owner_rank_;
    int index_;
    bool owned_;
    bool reduced_;
};

} // namespace vornel
