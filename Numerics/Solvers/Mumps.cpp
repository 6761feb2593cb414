/*
 * Solves distributed real or complex systems by a MUMPS factorisation. SetOperator turns the local
 * rows of the matrix into triplets and builds an Instance from them, whose constructor initialises
 * MUMPS, analyses and factorises. Mult passes its vectors to that Instance, which gathers the
 * right-hand side on rank 0, lets MUMPS overwrite it with the solution and scatters the result.
 * These steps are collective, so statuses and size checks are reduced over the communicator to
 * make the processes continue or throw together.
 */
#include "Numerics/Solvers/Mumps.hpp"

#include "Core/Support/SingleThreadedBlas.hpp"

#include <mfem.hpp>

#include <dmumps_c.h>
#include <zmumps_c.h>

#include <algorithm>
#include <complex>
#include <format>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vornel::Numerics {

namespace {

// MUMPS job codes.
constexpr int jobInitialise = -1;
constexpr int jobTerminate = -2;
constexpr int jobSolve = 3;
constexpr int jobAnalyseAndFactorise = 4;

// Maps a scalar type to the matching MUMPS structure, entry type and entry point, so that Instance
// is written once for both arithmetics.
template <typename Scalar>
struct Arithmetic;

template <>
struct Arithmetic<double>
{
    using Struct = DMUMPS_STRUC_C;
    using Entry = double;
    static void call(Struct* s)
    {
        SingleThreadedBlas blas;
        dmumps_c(s);
    }
    // Triplets carry complex values in both arithmetics. Those of a real matrix were scaled by 1.0
    // and have no imaginary part, so dropping it loses nothing.
    static Entry entry(std::complex<double> v) { return v.real(); }
    static std::complex<double> value(Entry e) { return e; }
};

template <>
struct Arithmetic<std::complex<double>>
{
    using Struct = ZMUMPS_STRUC_C;
    using Entry = mumps_double_complex;
    static void call(Struct* s)
    {
        SingleThreadedBlas blas;
        zmumps_c(s);
    }
    static Entry entry(std::complex<double> v) { return {v.real(), v.imag()}; }
    static std::complex<double> value(Entry e) { return {e.r, e.i}; }
};

// One triplet of the distributed matrix, with 1-based global indices as MUMPS reads them.
struct Triplet
{
    int row;
    int column;
    std::complex<double> value;
};

// Appends the stored entries of the local rows of A, scaled by `factor`, with global
// indices.
void appendRows(mfem::HypreParMatrix const& A, std::complex<double> factor, std::vector<Triplet>& out)
{
    // Brings the matrix data up to date in host memory before the raw HYPRE arrays are read below.
    A.HostRead();
    hypre_ParCSRMatrix* parcsr = A;
    HYPRE_BigInt const firstRow = hypre_ParCSRMatrixFirstRowIndex(parcsr);
    HYPRE_BigInt const firstColumn = hypre_ParCSRMatrixFirstColDiag(parcsr);
    HYPRE_BigInt const* columnMap = hypre_ParCSRMatrixColMapOffd(parcsr);
    // The diagonal block numbers its columns from the first owned column, while the off-diagonal
    // block numbers them compactly and needs the column map. With firstRow and firstColumn both
    // 10, local row 2 and diagonal column 0 give the triplet position (13, 11); off-diagonal
    // column 0 with columnMap[0] = 4 gives (13, 5).
    auto appendBlock = [&](hypre_CSRMatrix* block, bool offDiagonal) {
        HYPRE_Int const* I = hypre_CSRMatrixI(block);
        HYPRE_Int const* J = hypre_CSRMatrixJ(block);
        HYPRE_Complex const* data = hypre_CSRMatrixData(block);
        int const rows = hypre_CSRMatrixNumRows(block);
        if (I == nullptr) return;
        for (int i = 0; i < rows; ++i)
        {
            for (HYPRE_Int k = I[i]; k < I[i + 1]; ++k)
            {
                HYPRE_BigInt const column = offDiagonal ? columnMap[J[k]] : firstColumn + J[k];
                // The narrowing to int relies on the row count check in Instance, which throws
                // before it uses any triplet if the global size exceeds the int range.
                out.push_back({static_cast<int>(firstRow + i + 1), static_cast<int>(column + 1),
                               factor * static_cast<double>(data[k])});
            }
        }
    };
    appendBlock(hypre_ParCSRMatrixDiag(parcsr), false);
    if (hypre_CSRMatrixNumCols(hypre_ParCSRMatrixOffd(parcsr)) > 0)
    {
        appendBlock(hypre_ParCSRMatrixOffd(parcsr), true);
    }
}

std::string jobName(int job)
{
    switch (job)
    {
    case jobInitialise:
        return "initialisation";
    case jobTerminate:
        return "termination";
    case jobSolve:
        return "solve";
    default:
        return "analysis and factorisation";
    }
}

} // namespace

// Hides the scalar type behind one virtual call, so that MumpsSolver can own a real or a complex
// instance through the same pointer.
struct MumpsSolver::Factorisation
{
    virtual ~Factorisation() = default;
    virtual void solve(mfem::Vector const& b, mfem::Vector& x) = 0;
};

namespace {

template <typename Scalar>
class Instance final : public MumpsSolver::Factorisation
{
    using A = Arithmetic<Scalar>;

  public:
    // Initialises MUMPS and factorises the triplets of this process's rows, which are the
    // global rows starting at `firstRow`. `negateImaginary` undoes the sign of the
    // imaginary half of right-hand sides written in MFEM's block-symmetric convention.
    Instance(MPI_Comm comm, int symmetry, std::vector<Triplet> triplets, int localRows, long long firstRow,
             bool negateImaginary)
        : comm_(comm), local_rows_(localRows), imaginary_sign_(negateImaginary ? -1.0 : 1.0)
    {
        MPI_Comm_rank(comm_, &rank_);
        int processes = 1;
        MPI_Comm_size(comm_, &processes);
        counts_.resize(processes);
        MPI_Allgather(&local_rows_, 1, MPI_INT, counts_.data(), 1, MPI_INT, comm_);
        displacements_.assign(processes, 0);
        // Running sums of the row counts: counts of 4, 3 and 5 give displacements 0, 4 and 7. They
        // serve both the rank order check and the gather and scatter calls.
        for (int p = 1; p < processes; ++p) displacements_[p] = displacements_[p - 1] + counts_[p - 1];
        // Summed in 64 bits so that an excessive total is detected instead of overflowing. Each
        // process has the same counts, so all throw alike without a further reduction.
        long long total = 0;
        for (int c : counts_) total += c;
        if (total > std::numeric_limits<int>::max())
        {
            throw std::runtime_error("MUMPS: the matrix has more rows than 32-bit indices can address.");
        }
        global_rows_ = static_cast<int>(total);
        // MUMPS gathers and scatters vectors in rank order, so the parallel matrix must
        // number its rows the same way.
        int misordered = displacements_[rank_] != firstRow ? 1 : 0;
        // A mismatch may show on some processes only; the maximum makes all of them throw rather
        // than leave the others waiting in MUMPS.
        MPI_Allreduce(MPI_IN_PLACE, &misordered, 1, MPI_INT, MPI_MAX, comm_);
        if (misordered != 0)
        {
            throw std::invalid_argument("MumpsSolver: the rows of the parallel matrix are not numbered in rank order.");
        }

        // The symmetric factorisations read one triangle; MUMPS would add mirrored pairs.
        if (symmetry != 0)
        {
            // Keeps the diagonal and the upper triangle: of the positions (1, 2) and (2, 1) only
            // the first stays. The symmetry of the values is not checked, so the lower triangle is
            // silently ignored.
            std::erase_if(triplets, [](Triplet const& t) { return t.column < t.row; });
        }
        rows_.reserve(triplets.size());
        columns_.reserve(triplets.size());
        values_.reserve(triplets.size());
        for (auto const& t : triplets)
        {
            rows_.push_back(t.row);
            columns_.push_back(t.column);
            values_.push_back(A::entry(t.value));
        }

        data_ = {};
        // The first process takes part in the factorisation and the solve as well as coordinating
        // them.
        data_.par = 1;
        data_.sym = symmetry;
        data_.comm_fortran = static_cast<MUMPS_INT>(MPI_Comm_c2f(comm_));
        run(jobInitialise);
        // From here on the instance has to be terminated. The control parameters are set after the
        // initialisation job because that job fills ICNTL with defaults and would overwrite them.
        alive_ = true;
        // Silence: failures are reported through exceptions with MUMPS's own codes.
        icntl(1) = -1;
        icntl(2) = -1;
        icntl(3) = -1;
        icntl(4) = 0;
        icntl(5) = 0;  // assembled matrix
        icntl(18) = 3; // distributed by the caller's rows
        icntl(20) = 0; // dense right-hand side
        icntl(21) = 0; // solution gathered on the first process
        data_.n = global_rows_;
        data_.nnz_loc = static_cast<MUMPS_INT8>(values_.size());
        // The older 32-bit count is clamped to the int range; nnz_loc above carries the full
        // number of entries.
        data_.nz_loc = static_cast<MUMPS_INT>(std::min<std::size_t>(values_.size(), std::numeric_limits<int>::max()));
        // MUMPS receives raw pointers into the member vectors, which therefore stay unchanged once
        // filled.
        data_.irn_loc = rows_.data();
        data_.jcn_loc = columns_.data();
        data_.a_loc = values_.data();
        // MUMPS sizes its working space from the analysis's estimate, which numerical pivoting
        // can exceed (INFOG(1) -8 or -9); a larger relaxation lets the factorisation go through.
        for (int attempt = 0;; ++attempt)
        {
            // The returned status is the same on every process, so all of them leave, repeat or
            // fail this loop in step.
            auto const [status, detail] = tryJob(jobAnalyseAndFactorise);
            if (status >= 0) break;
            if ((status == -8 || status == -9) && attempt < 3)
            {
                // ICNTL(14) is the percentage added to the estimated working space. Starting from
                // 20 or less, the three retries use 40, 80 and 160; a fourth failure is reported.
                icntl(14) = std::max(icntl(14), 20) * 2;
                continue;
            }
            fail(jobAnalyseAndFactorise, status, detail);
        }
    }

    // Termination is a collective MUMPS job, so the processes must destroy their instances
    // together and before MPI is finalised.
    ~Instance() override { terminate(); }

    void solve(mfem::Vector const& b, mfem::Vector& x) override
    {
        constexpr bool isComplex = !std::is_same_v<Scalar, double>;
        // A complex vector stores the real parts of the local rows and then the imaginary parts,
        // so 5 local rows need 10 values.
        int const width = isComplex ? 2 * local_rows_ : local_rows_;
        // The gather below waits for every process, so a wrong size on one of them must
        // stop all of them first.
        int wrongSize = b.Size() != width || x.Size() != width ? 1 : 0;
        MPI_Allreduce(MPI_IN_PLACE, &wrongSize, 1, MPI_INT, MPI_MAX, comm_);
        // A process with wrong sizes reports its own numbers; the others, whose vectors fit, fall
        // through to the general message below.
        if (b.Size() != width || x.Size() != width)
        {
            throw std::invalid_argument(std::format(
                "MumpsSolver::Mult: vectors of sizes {} and {} given for an operator of local size {}.", b.Size(),
                x.Size(), width));
        }
        if (wrongSize != 0)
        {
            throw std::runtime_error("MumpsSolver::Mult: vectors of the wrong size were given on another process.");
        }
        std::vector<typename A::Entry> rhs;
        gather(b, rhs);
        if (rank_ == 0)
        {
            // The right-hand side is only needed on the first process, where MUMPS replaces it in
            // place by the solution that scatter then reads.
            data_.rhs = rhs.data();
            data_.nrhs = 1;
            data_.lrhs = global_rows_;
        }
        run(jobSolve);
        // The buffer is local to this call, so the structure must not keep its address.
        data_.rhs = nullptr;
        scatter(rhs, x);
    }

  private:
    // Takes the 1-based index of the MUMPS manual: icntl(18) is element 17 of the C array.
    MUMPS_INT& icntl(int index) { return data_.icntl[index - 1]; }

    // Collects the local parts of b in the first process's buffer.
    void gather(mfem::Vector const& b, std::vector<typename A::Entry>& rhs) const
    {
        double const* in = b.HostRead();
        if (rank_ == 0) rhs.resize(global_rows_);
        std::vector<double> parts(rank_ == 0 ? global_rows_ : 0);
        int const halves = std::is_same_v<Scalar, double> ? 1 : 2;
        for (int half = 0; half < halves; ++half)
        {
            // Each half goes separately, because the local vectors hold the two parts one after
            // the other while MUMPS wants them interleaved. With 5 local rows, the imaginary half
            // starts at offset 5.
            MPI_Gatherv(in + half * local_rows_, local_rows_, MPI_DOUBLE, parts.data(), counts_.data(),
                        displacements_.data(), MPI_DOUBLE, 0, comm_);
            if (rank_ != 0) continue;
            for (int i = 0; i < global_rows_; ++i)
            {
                if constexpr (std::is_same_v<Scalar, double>)
                    rhs[i] = parts[i];
                else if (half == 0)
                    rhs[i].r = parts[i];
                else
                    rhs[i].i = imaginary_sign_ * parts[i];
            }
        }
    }

    // Reverses gather, splitting the solution into its real and imaginary halves. No sign is
    // undone here: the block-symmetric convention negates the second block of equations, which
    // affects the right-hand side but not the unknowns.
    void scatter(std::vector<typename A::Entry> const& solution, mfem::Vector& x) const
    {
        double* out = x.HostWrite();
        std::vector<double> parts(rank_ == 0 ? global_rows_ : 0);
        int const halves = std::is_same_v<Scalar, double> ? 1 : 2;
        for (int half = 0; half < halves; ++half)
        {
            if (rank_ == 0)
            {
                for (int i = 0; i < global_rows_; ++i)
                {
                    std::complex<double> const v = A::value(solution[i]);
                    parts[i] = half == 0 ? v.real() : v.imag();
                }
            }
            MPI_Scatterv(parts.data(), counts_.data(), displacements_.data(), MPI_DOUBLE, out + half * local_rows_,
                         local_rows_, MPI_DOUBLE, 0, comm_);
        }
    }

    // Runs a MUMPS job; on failure every process frees MUMPS's storage and raises.
    void run(int job)
    {
        auto const [status, detail] = tryJob(job);
        if (status < 0) fail(job, status, detail);
    }

    // Runs a MUMPS job and returns its status, the same on every process, and its detail.
    std::pair<int, int> tryJob(int job)
    {
        data_.job = job;
        A::call(&data_);
        int status = data_.infog[0];
        int detail = data_.infog[1];
        // INFOG is meant to be global already; the reduction makes sure no process
        // carries on into a collective call that the others have left.
        int statuses[2] = {status, -status};
        MPI_Allreduce(MPI_IN_PLACE, statuses, 2, MPI_INT, MPI_MIN, comm_);
        // Zero and positive values, which MUMPS uses for warnings, count as success. The minimum
        // picks the most negative status if any process failed.
        if (statuses[0] >= 0) return {statuses[0], detail};
        status = statuses[0];
        // INFOG(2) only has a meaning together with its own INFOG(1). A process that saw 0 while
        // another saw -9 therefore returns -9 with detail 0.
        if (data_.infog[0] != status) detail = 0;
        return {status, detail};
    }

    [[noreturn]] void fail(int job, int status, int detail)
    {
        // An exception from the constructor skips the destructor, so MUMPS's storage has to be
        // released here. After a failed initialisation there is no instance to terminate.
        if (job != jobInitialise && job != jobTerminate) terminate();
        else alive_ = false;
        throw std::runtime_error(std::format("MUMPS failed in {} with INFOG(1) = {}, INFOG(2) = {}.", jobName(job),
                                             status, detail));
    }

    void terminate() noexcept
    {
        if (!alive_) return;
        // Cleared before the call so that the destructor, running after a failed job has already
        // terminated the instance, does nothing.
        alive_ = false;
        data_.job = jobTerminate;
        A::call(&data_);
    }

    MPI_Comm comm_;
    int rank_ = 0;
    int local_rows_;
    // Multiplies the imaginary half of each gathered right-hand side: -1 for the block-symmetric
    // convention, otherwise 1.
    double imaginary_sign_;
    int global_rows_ = 0;
    // Rows per process and the global offset of each process's first row, both indexed by rank.
    std::vector<int> counts_;
    std::vector<int> displacements_;
    std::vector<MUMPS_INT> rows_;
    std::vector<MUMPS_INT> columns_;
    std::vector<typename A::Entry> values_;
    typename A::Struct data_;
    bool alive_ = false;
};

// The results are the values of MUMPS's SYM parameter.
int mumpsSymmetry(DirectMatrixType type)
{
    switch (type)
    {
    case DirectMatrixType::SymmetricPositiveDefinite:
        return 1;
    case DirectMatrixType::SymmetricIndefinite:
        return 2;
    default:
        return 0;
    }
}

// Compares global sizes, which are equal on all processes, so they throw together without a
// reduction.
void requireSquare(mfem::HypreParMatrix const& A)
{
    if (A.GetGlobalNumRows() != A.GetGlobalNumCols())
    {
        throw std::invalid_argument(std::format("MumpsSolver: the matrix is not square ({} x {}).",
                                                A.GetGlobalNumRows(), A.GetGlobalNumCols()));
    }
}

} // namespace

MumpsSolver::MumpsSolver(MPI_Comm comm, DirectMatrixType type) : comm_(comm), type_(type) {}

// Defined here because the unique pointer can only delete Factorisation where that type is
// complete.
MumpsSolver::~MumpsSolver() = default;

bool MumpsSolver::hasOperator() const
{
    return factorisation_ != nullptr;
}

void MumpsSolver::SetOperator(mfem::Operator const& op)
{
    // The previous factorisation is released first so two never coexist in memory.
    factorisation_.reset();
    // The sizes stay zero until the new factorisation exists, so an exception below leaves the
    // solver empty and hasOperator false.
    height = width = 0;
    std::vector<Triplet> triplets;
    int localRows = 0;
    long long firstRow = 0;
    bool isComplex = false;
    bool negateImaginary = false;
    if (auto const* real = dynamic_cast<mfem::HypreParMatrix const*>(&op))
    {
        requireSquare(*real);
        appendRows(*real, 1.0, triplets);
        localRows = real->Height();
        firstRow = real->RowPart()[0];
    }
    else if (auto const* complexMatrix = dynamic_cast<mfem::ComplexHypreParMatrix const*>(&op))
    {
        isComplex = true;
        // The height of the complex operator counts the real and the imaginary half, twice the
        // number of local rows.
        localRows = complexMatrix->Height() / 2;
        negateImaginary = complexMatrix->GetConvention() == mfem::ComplexOperator::BLOCK_SYMMETRIC;
        // Either part may be absent, so the first row is taken from whichever is present. When
        // both are, the two parts must share one row partition, since the value from the imaginary
        // part replaces the other.
        if (complexMatrix->hasRealPart())
        {
            requireSquare(complexMatrix->real());
            appendRows(complexMatrix->real(), 1.0, triplets);
            firstRow = complexMatrix->real().RowPart()[0];
        }
        if (complexMatrix->hasImagPart())
        {
            requireSquare(complexMatrix->imag());
            // The factor i turns an entry 3 of the imaginary part into 3i.
            appendRows(complexMatrix->imag(), {0.0, 1.0}, triplets);
            firstRow = complexMatrix->imag().RowPart()[0];
        }
        // Real and imaginary parts of one position become one complex entry.
        std::sort(triplets.begin(), triplets.end(), [](Triplet const& a, Triplet const& b) {
            return a.row != b.row ? a.row < b.row : a.column < b.column;
        });
        // After sorting, triplets of the same position are neighbours, so comparing with the last
        // merged one is enough: 4 and 3i at (1, 2) become 4 + 3i. A position found in one part
        // only is kept as it is.
        std::vector<Triplet> merged;
        merged.reserve(triplets.size());
        for (auto const& t : triplets)
        {
            if (!merged.empty() && merged.back().row == t.row && merged.back().column == t.column)
                merged.back().value += t.value;
            else
                merged.push_back(t);
        }
        triplets = std::move(merged);
    }
    else
    {
        throw std::invalid_argument(
            "MumpsSolver::SetOperator: the operator must be an mfem::HypreParMatrix or an mfem::ComplexHypreParMatrix.");
    }

    int const symmetry = mumpsSymmetry(type_);
    if (isComplex)
        factorisation_ = std::make_unique<Instance<std::complex<double>>>(comm_, symmetry, std::move(triplets), localRows,
                                                                          firstRow, negateImaginary);
    else
        factorisation_ =
            std::make_unique<Instance<double>>(comm_, symmetry, std::move(triplets), localRows, firstRow, false);
    // Set only once the factorisation has succeeded; for a complex operator this counts both
    // halves, matching the vector size that solve expects.
    height = width = op.Height();
}

void MumpsSolver::Mult(mfem::Vector const& b, mfem::Vector& x) const
{
    if (!factorisation_) throw std::runtime_error("MumpsSolver::Mult called before SetOperator.");
    factorisation_->solve(b, x);
}

} // namespace vornel::Numerics
