#include "Numerics/Solvers/PairedAmsPcg.hpp"

#include "Numerics/Solvers/HypreCodes.hpp"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vornel {

namespace {

hypre_AMSData* amsData(HYPRE_Solver ams)
{
    return reinterpret_cast<hypre_AMSData*>(ams);
}

hypre_ParAMGData* amgData(HYPRE_Solver amg)
{
    return reinterpret_cast<hypre_ParAMGData*>(amg);
}

// The products of a row with both interleaved vectors, each summed in two alternating parts:
// one chain of additions per vector would make a long row wait on the adder's latency rather
// than on memory.
// Inlined at every call: most rows are short, and the call would cost as much as the row.
template <typename Index>
[[gnu::always_inline]] inline void rowProducts(Index begin, Index end, Index const* column, double const* value, double const* u,
                        double& sum0, double& sum1)
{
    double a0 = 0.0, a1 = 0.0, b0 = 0.0, b1 = 0.0;
    Index jj = begin;
    for (; jj + 1 < end; jj += 2)
    {
        double const x = value[jj], y = value[jj + 1];
        double const* ux = u + 2 * column[jj];
        double const* uy = u + 2 * column[jj + 1];
        a0 += x * ux[0];
        a1 += x * ux[1];
        b0 += y * uy[0];
        b1 += y * uy[1];
    }
    if (jj < end)
    {
        double const x = value[jj];
        double const* ux = u + 2 * column[jj];
        a0 += x * ux[0];
        a1 += x * ux[1];
    }
    sum0 = a0 + b0;
    sum1 = a1 + b1;
}

// A BoomerAMG hierarchy that one V-cycle with one symmetric l1 Gauss-Seidel sweep on every
// level (the coarsest too), restriction by the transposed interpolation, and no other
// feature solves: what the AMS asks of its auxiliary multigrids.
bool isPlainVCycle(HYPRE_Solver amg)
{
    hypre_ParAMGData const* a = amgData(amg);
    if (a == nullptr || a->num_levels < 1 || a->A_array == nullptr || a->l1_norms == nullptr) return false;
    if (a->cycle_type != HypreCodes::amgVCycle || a->fcycle != 0 || a->relax_order != 0 || a->max_iter != 1 ||
        a->min_iter > 1 || a->additive >= 0 || a->mult_additive >= 0 || a->simple >= 0 || a->restr_par != 0 ||
        a->smooth_num_levels > 0 || a->block_mode != 0 || a->partial_cycle_coarsest_level >= 0)
        return false;
    if (a->num_grid_sweeps == nullptr || a->grid_relax_type == nullptr || a->relax_weight == nullptr ||
        a->omega == nullptr)
        return false;
    for (int cycleParameter = 1; cycleParameter <= 3; ++cycleParameter)
        if (a->num_grid_sweeps[cycleParameter] != 1 ||
            a->grid_relax_type[cycleParameter] != HypreCodes::amgRelaxL1SymmetricGaussSeidel)
            return false;
    for (int l = 0; l < a->num_levels; ++l)
    {
        // A process without rows on a level has no l1 norms there.
        if (a->A_array[l] == nullptr || a->relax_weight[l] != 1.0 || a->omega[l] != 1.0) return false;
        if (a->l1_norms[l] == nullptr && hypre_CSRMatrixNumRows(hypre_ParCSRMatrixDiag(a->A_array[l])) > 0)
            return false;
        if (l + 1 < a->num_levels && (a->P_array[l] == nullptr || a->R_array[l] == nullptr)) return false;
    }
    return true;
}

} // namespace

// A ParCSR matrix applied to interleaved pairs, exchanging the off-process values of its
// columns as HYPRE does.
class PairedMatrix
{
  public:
    explicit PairedMatrix(hypre_ParCSRMatrix* M) : M_(M)
    {
        int size = 1;
        MPI_Comm_size(hypre_ParCSRMatrixComm(M), &size);
        hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(M);
        rows_ = static_cast<int>(hypre_CSRMatrixNumRows(diag));
        columns_ = static_cast<int>(hypre_CSRMatrixNumCols(diag));
        I = hypre_CSRMatrixI(diag);
        J = hypre_CSRMatrixJ(diag);
        D = hypre_CSRMatrixData(diag);
        if (size == 1) return;
        hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(M);
        oI = hypre_CSRMatrixI(offd);
        oJ = hypre_CSRMatrixJ(offd);
        oD = hypre_CSRMatrixData(offd);
        if (hypre_ParCSRMatrixCommPkg(M) == nullptr) hypre_MatvecCommPkgCreate(M);
        hypre_ParCSRCommPkg* pkg = hypre_ParCSRMatrixCommPkg(M);
        auto const sends =
            static_cast<std::size_t>(hypre_ParCSRCommPkgSendMapStart(pkg, hypre_ParCSRCommPkgNumSends(pkg)));
        auto const received = static_cast<std::size_t>(hypre_CSRMatrixNumCols(offd));
        for (int k = 0; k < 2; ++k)
        {
            send_[k].resize(sends);
            receive_[k].resize(received);
        }
        external_.resize(2 * received);
    }

    int rows() const { return rows_; }
    int columns() const { return columns_; }
    bool parallel() const { return oI != nullptr; }
    MPI_Comm comm() const { return hypre_ParCSRMatrixComm(M_); }

    // The off-process column values of `u` into the external values.
    void exchange(double const* u)
    {
        if (!parallel()) return;
        HYPRE_Int const* elements = hypre_ParCSRCommPkgSendMapElmts(hypre_ParCSRMatrixCommPkg(M_));
        for (int k = 0; k < 2; ++k)
            for (std::size_t j = 0; j < send_[k].size(); ++j) send_[k][j] = u[2 * elements[j] + k];
        communicate(forward, send_, receive_);
        for (std::size_t j = 0; j < receive_[0].size(); ++j)
        {
            external_[2 * j] = receive_[0][j];
            external_[2 * j + 1] = receive_[1][j];
        }
    }

    // Zero off-process values, as they are for a vector that is zero everywhere.
    void clearExternal() { std::fill(external_.begin(), external_.end(), 0.0); }

    // Row i with `u` on this process's columns and the external values on the others'.
    void products(int i, double const* u, double& sum0, double& sum1) const
    {
        rowProducts(I[i], I[i + 1], J, D, u, sum0, sum1);
        if (oI == nullptr) return;
        double e0, e1;
        externalProducts(i, e0, e1);
        sum0 += e0;
        sum1 += e1;
    }

    // Row i with the external values only.
    void externalProducts(int i, double& sum0, double& sum1) const
    {
        rowProducts(oI[i], oI[i + 1], oJ, oD, external_.data(), sum0, sum1);
    }

    // y = M u, or y += M u.
    void multiply(double const* u, double* y, bool add)
    {
        exchange(u);
        for (int i = 0; i < rows_; ++i)
        {
            double s0, s1;
            products(i, u, s0, s1);
            y[2 * i] = add ? y[2 * i] + s0 : s0;
            y[2 * i + 1] = add ? y[2 * i + 1] + s1 : s1;
        }
    }

    // r = f - M u.
    void residual(double const* f, double const* u, double* r)
    {
        exchange(u);
        for (int i = 0; i < rows_; ++i)
        {
            double s0, s1;
            products(i, u, s0, s1);
            r[2 * i] = f[2 * i] - s0;
            r[2 * i + 1] = f[2 * i + 1] - s1;
        }
    }

    // y = M^T x: this process's part directly, the other processes' parts sent back to them.
    void transposeMultiply(double const* x, double* y)
    {
        std::fill(y, y + 2 * columns_, 0.0);
        if (parallel()) std::fill(external_.begin(), external_.end(), 0.0);
        for (int i = 0; i < rows_; ++i)
        {
            double const x0 = x[2 * i], x1 = x[2 * i + 1];
            for (HYPRE_Int jj = I[i]; jj < I[i + 1]; ++jj)
            {
                y[2 * J[jj]] += D[jj] * x0;
                y[2 * J[jj] + 1] += D[jj] * x1;
            }
            if (oI == nullptr) continue;
            for (HYPRE_Int jj = oI[i]; jj < oI[i + 1]; ++jj)
            {
                external_[2 * oJ[jj]] += oD[jj] * x0;
                external_[2 * oJ[jj] + 1] += oD[jj] * x1;
            }
        }
        if (!parallel()) return;
        for (int k = 0; k < 2; ++k)
            for (std::size_t j = 0; j < receive_[k].size(); ++j) receive_[k][j] = external_[2 * j + k];
        communicate(backward, receive_, send_);
        HYPRE_Int const* elements = hypre_ParCSRCommPkgSendMapElmts(hypre_ParCSRMatrixCommPkg(M_));
        for (int k = 0; k < 2; ++k)
            for (std::size_t j = 0; j < send_[k].size(); ++j) y[2 * elements[j] + k] += send_[k][j];
    }

    // HYPRE's hybrid Gauss-Seidel: rows in order with the latest local values, the external
    // values of the last exchange, each row scaled by its l1 norm; `change`, when given,
    // receives what each row added.
    void sweep(double const* f, double* u, double const* l1, bool forward, double* change) const
    {
        for (int t = 0; t < rows_; ++t)
        {
            int const i = forward ? t : rows_ - 1 - t;
            if (l1[i] == 0.0) continue;
            double s0, s1;
            products(i, u, s0, s1);
            double const d0 = (f[2 * i] - s0) / l1[i], d1 = (f[2 * i + 1] - s1) / l1[i];
            u[2 * i] += d0;
            u[2 * i + 1] += d1;
            if (change != nullptr)
            {
                change[2 * i] = d0;
                change[2 * i + 1] = d1;
            }
        }
    }

    // One symmetric sweep after one exchange, as HYPRE relaxes.
    void relax(double const* f, double* u, double const* l1)
    {
        exchange(u);
        sweep(f, u, l1, true, nullptr);
        sweep(f, u, l1, false, nullptr);
    }

    HYPRE_Int const* I = nullptr;
    HYPRE_Int const* J = nullptr;
    double const* D = nullptr;
    HYPRE_Int const* oI = nullptr;
    HYPRE_Int const* oJ = nullptr;
    double const* oD = nullptr;

  private:
    // hypre_ParCSRCommHandleCreate's jobs: values of owned columns to the processes that
    // read them, and contributions to other processes' columns back to their owners.
    static constexpr int forward = 1, backward = 2;

    // Both vectors' buffers through the matrix's communication package at once.
    void communicate(int job, std::vector<double> (&from)[2], std::vector<double> (&to)[2])
    {
        hypre_ParCSRCommPkg* pkg = hypre_ParCSRMatrixCommPkg(M_);
        hypre_ParCSRCommHandle* handles[2];
        for (int k = 0; k < 2; ++k) handles[k] = hypre_ParCSRCommHandleCreate(job, pkg, from[k].data(), to[k].data());
        for (auto* handle : handles) hypre_ParCSRCommHandleDestroy(handle);
    }

    hypre_ParCSRMatrix* M_;
    int rows_ = 0, columns_ = 0;
    std::vector<double> external_; // interleaved off-process values
    std::vector<double> send_[2], receive_[2];
};

// The l1 Gauss-Seidel sweeps of one matrix on interleaved pairs, as HYPRE relaxes, with what
// a symmetric matrix allows: it is read through the part below its diagonal wherever a sweep
// or a product allows (the backward sweeps gather the sum above the diagonal from the rows
// swept before, the products mirror each entry), and the sweeps from zero leave their
// residual with one pass over it; the same terms are added in another order.
class PairedSmoother
{
  public:
    // `l1` holds the l1 norms of the rows of `A`; both must outlive this object. Collective.
    PairedSmoother(PairedMatrix& A, double const* l1) : A_(&A), l1_(l1), rows_(A.rows())
    {
        splitLower();
        auto const pair = static_cast<std::size_t>(2 * rows_);
        for (auto* v : {&change_, &below_, &above_, &outside_}) v->assign(pair, 0.0);
        symmetric_ = probeSymmetry();
        if (!symmetric_)
        {
            // Only the forward sweep of a symmetric block reads the part above the diagonal apart.
            std::vector<int>().swap(upperColumn_);
            std::vector<double>().swap(upperValue_);
        }
    }

    // One symmetric sweep from u = 0, and the residual f - A u it leaves in `r`.
    void presmoothFromZero(double const* f, double* u, double* r)
    {
        // From zero the off-process values are zero; no exchange is needed before the sweeps.
        A_->clearExternal();
        forwardFromZero(f, u);
        if (symmetric_)
            backwardWithResidual(f, u, r);
        else
        {
            A_->sweep(f, u, l1_, false, change_.data());
            residualAfterPresmoothing(f, u, change_.data(), r);
        }
    }

    // One symmetric sweep from u = 0.
    void smoothFromZero(double const* f, double* u)
    {
        A_->clearExternal();
        forwardFromZero(f, u);
        if (symmetric_)
            backwardAfterForward(f, u, false);
        else
            A_->sweep(f, u, l1_, false, nullptr);
    }

    // One symmetric sweep from u.
    void relax(double const* f, double* u)
    {
        if (symmetric_)
            symmetricRelax(f, u);
        else
            A_->relax(f, u, l1_);
    }

    // y = A p.
    void multiply(double const* p, double* y)
    {
        if (symmetric_)
            symmetricMultiply(p, y);
        else
            A_->multiply(p, y, false);
    }

  private:
    void splitLower();
    bool probeSymmetry();
    void symmetricMultiply(double const* p, double* y);
    void forwardFromZero(double const* f, double* u);
    void backwardAfterForward(double const* f, double* u, bool external);
    void backwardWithResidual(double const* f, double* u, double* r);
    void symmetricRelax(double const* f, double* u);
    void residualAfterPresmoothing(double const* f, double const* u, double const* change, double* r);
    void residualOutside(double const* f, double const* u, double* r);

    PairedMatrix* A_;
    double const* l1_;
    int rows_;
    // The parts of this process's block below and above the diagonal, in the rows' order,
    // and the diagonal; rows whose l1 norm is zero, which the sweeps leave alone.
    std::vector<int> lowerStart_, lowerColumn_, upperStart_, upperColumn_;
    std::vector<double> lowerValue_, upperValue_, diagonal_;
    // The rows' reciprocal l1 norms: a sweep's every row waits on the one before it, and a
    // product is some four times quicker than a division.
    std::vector<double> inverse_;
    bool symmetric_ = false;
    // Per row, interleaved: the forward sweep's sum over the columns below the diagonal and
    // over the off-process ones, and the backward sweep's gathered sum over those above.
    std::vector<double> below_, outside_, above_;
    std::vector<double> change_;
    std::vector<int> unscaledRows_;
};

void PairedSmoother::splitLower()
{
    lowerStart_.assign(static_cast<std::size_t>(rows_) + 1, 0);
    diagonal_.assign(static_cast<std::size_t>(rows_), 0.0);
    inverse_.assign(static_cast<std::size_t>(rows_), 0.0);
    upperStart_.assign(static_cast<std::size_t>(rows_) + 1, 0);
    lowerColumn_.clear();
    lowerValue_.clear();
    upperColumn_.clear();
    upperValue_.clear();
    unscaledRows_.clear();
    // Each part holds about half of the entries off the diagonal: room for them from the
    // start spares the copies of growing the arrays step by step.
    auto const half = static_cast<std::size_t>(A_->I[rows_] - A_->I[0]) / 2 + 1;
    for (auto* v : {&lowerColumn_, &upperColumn_}) v->reserve(half);
    for (auto* v : {&lowerValue_, &upperValue_}) v->reserve(half);
    for (int i = 0; i < rows_; ++i)
    {
        for (HYPRE_Int jj = A_->I[i]; jj < A_->I[i + 1]; ++jj)
        {
            if (A_->J[jj] < i)
            {
                lowerColumn_.push_back(A_->J[jj]);
                lowerValue_.push_back(A_->D[jj]);
            }
            else if (A_->J[jj] == i)
                diagonal_[static_cast<std::size_t>(i)] += A_->D[jj];
            else
            {
                upperColumn_.push_back(A_->J[jj]);
                upperValue_.push_back(A_->D[jj]);
            }
        }
        lowerStart_[static_cast<std::size_t>(i) + 1] = static_cast<int>(lowerColumn_.size());
        upperStart_[static_cast<std::size_t>(i) + 1] = static_cast<int>(upperColumn_.size());
        if (l1_[i] == 0.0) unscaledRows_.push_back(i);
        inverse_[static_cast<std::size_t>(i)] = l1_[i] != 0.0 ? 1.0 / l1_[i] : 0.0;
    }
}

// Whether this process's block is symmetric to round-off, tried on one vector: the product
// through the lower part alone must be the full product. Collective.
bool PairedSmoother::probeSymmetry()
{
    int const n2 = 2 * rows_;
    std::vector<double> probe(static_cast<std::size_t>(n2)), full(probe.size()), mirrored(probe.size());
    for (int i = 0; i < n2; ++i) probe[static_cast<std::size_t>(i)] = 1.0 + 0.5 * std::sin(1.7 * i + 0.3);
    A_->multiply(probe.data(), full.data(), false);
    symmetricMultiply(probe.data(), mirrored.data());
    double largest = 0.0, difference = 0.0;
    for (int i = 0; i < n2; ++i)
    {
        largest = std::max(largest, std::abs(full[static_cast<std::size_t>(i)]));
        difference = std::max(difference,
                              std::abs(full[static_cast<std::size_t>(i)] - mirrored[static_cast<std::size_t>(i)]));
    }
    int local = difference <= 1e-12 * largest ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_INT, MPI_MIN, A_->comm());
    return local == 1;
}

// y = A p through the lower part: each stored entry a_ij serves row i and, mirrored, row j.
void PairedSmoother::symmetricMultiply(double const* p, double* y)
{
    A_->exchange(p);
    std::fill(y, y + 2 * rows_, 0.0);
    int const* start = lowerStart_.data();
    int const* column = lowerColumn_.data();
    double const* value = lowerValue_.data();
    for (int i = 0; i < rows_; ++i)
    {
        double const p0 = p[2 * i], p1 = p[2 * i + 1];
        double s0 = 0.0, s1 = 0.0;
        for (int jj = start[i]; jj < start[i + 1]; ++jj)
        {
            double const a = value[jj];
            int const j = column[jj];
            s0 += a * p[2 * j];
            s1 += a * p[2 * j + 1];
            y[2 * j] += a * p0;
            y[2 * j + 1] += a * p1;
        }
        double const d = diagonal_[static_cast<std::size_t>(i)];
        y[2 * i] += s0 + d * p0;
        y[2 * i + 1] += s1 + d * p1;
        if (A_->parallel())
        {
            double e0, e1;
            A_->externalProducts(i, e0, e1);
            y[2 * i] += e0;
            y[2 * i + 1] += e1;
        }
    }
}

// The backward sweep that follows a forward one, reading the lower part only: the sum of row
// i over the columns below it is the forward sweep's (those values have not moved since),
// the sum over the columns above it gathers as each later row is swept, from the mirrored
// entries; the off-process part is the forward sweep's too (one exchange serves both).
void PairedSmoother::backwardAfterForward(double const* f, double* u, bool external)
{
    double const* inverse = inverse_.data();
    std::fill(above_.begin(), above_.end(), 0.0);
    int const* start = lowerStart_.data();
    int const* column = lowerColumn_.data();
    double const* value = lowerValue_.data();
    for (int i = rows_ - 1; i >= 0; --i)
    {
        double const l1 = l1_[i];
        if (l1 != 0.0)
        {
            double const d = diagonal_[static_cast<std::size_t>(i)];
            double s0 = below_[2 * i] + d * u[2 * i] + above_[2 * i];
            double s1 = below_[2 * i + 1] + d * u[2 * i + 1] + above_[2 * i + 1];
            if (external)
            {
                s0 += outside_[2 * i];
                s1 += outside_[2 * i + 1];
            }
            double const d0 = (f[2 * i] - s0) * inverse[i], d1 = (f[2 * i + 1] - s1) * inverse[i];
            u[2 * i] += d0;
            u[2 * i + 1] += d1;
        }
        double const u0 = u[2 * i], u1 = u[2 * i + 1];
        for (int jj = start[i]; jj < start[i + 1]; ++jj)
        {
            double const a = value[jj];
            int const j = column[jj];
            above_[2 * j] += a * u0;
            above_[2 * j + 1] += a * u1;
        }
    }
}

// One symmetric sweep after one exchange, as PairedMatrix::relax, whose backward half reads
// the lower part only.
void PairedSmoother::symmetricRelax(double const* f, double* u)
{
    double const* inverse = inverse_.data();
    A_->exchange(u);
    bool const external = A_->parallel();
    int const* lowerStart = lowerStart_.data();
    int const* lowerColumn = lowerColumn_.data();
    double const* lowerValue = lowerValue_.data();
    int const* upperStart = upperStart_.data();
    int const* upperColumn = upperColumn_.data();
    double const* upperValue = upperValue_.data();
    for (int i = 0; i < rows_; ++i)
    {
        double b0, b1, a0, a1;
        rowProducts(lowerStart[i], lowerStart[i + 1], lowerColumn, lowerValue, u, b0, b1);
        rowProducts(upperStart[i], upperStart[i + 1], upperColumn, upperValue, u, a0, a1);
        below_[2 * i] = b0;
        below_[2 * i + 1] = b1;
        double e0 = 0.0, e1 = 0.0;
        if (external)
        {
            A_->externalProducts(i, e0, e1);
            outside_[2 * i] = e0;
            outside_[2 * i + 1] = e1;
        }
        double const l1 = l1_[i];
        if (l1 == 0.0) continue;
        double const d = diagonal_[static_cast<std::size_t>(i)];
        double const s0 = b0 + d * u[2 * i] + a0 + e0, s1 = b1 + d * u[2 * i + 1] + a1 + e1;
        u[2 * i] += (f[2 * i] - s0) * inverse[i];
        u[2 * i + 1] += (f[2 * i + 1] - s1) * inverse[i];
    }
    backwardAfterForward(f, u, external);
}

// The first forward sweep from zero: the entries above the diagonal and the off-process ones
// meet zeros, so only the lower part is read; the values are those of the full sweep.
void PairedSmoother::forwardFromZero(double const* f, double* u)
{
    double const* inverse = inverse_.data();
    double* below = below_.data();
    int const* start = lowerStart_.data();
    int const* column = lowerColumn_.data();
    double const* value = lowerValue_.data();
    for (int i = 0; i < rows_; ++i)
    {
        double const l1 = l1_[i];
        if (l1 == 0.0)
        {
            u[2 * i] = u[2 * i + 1] = 0.0;
            continue;
        }
        double s0, s1;
        rowProducts(start[i], start[i + 1], column, value, u, s0, s1);
        below[2 * i] = s0;
        below[2 * i + 1] = s1;
        u[2 * i] = (f[2 * i] - s0) * inverse[i];
        u[2 * i + 1] = (f[2 * i + 1] - s1) * inverse[i];
    }
}

// The backward sweep that follows the first forward one from zero, with the residual it
// leaves, in one pass over the part above the diagonal. Row i of the sweep meets final values
// above it; it made f_i - sum_j a_ij u_j equal to (l1_i - a_ii) change_i - sum_{j<i} a_ij
// change_j on this process, whose last terms the rows below hand on as they are swept, each
// from its own entries above the diagonal (a_ji = a_ij). The sum of row i over the columns
// below it is the forward sweep's; the off-process values are zero from zero.
void PairedSmoother::backwardWithResidual(double const* f, double* u, double* r)
{
    double const* inverse = inverse_.data();
    int const* start = upperStart_.data();
    int const* column = upperColumn_.data();
    double const* value = upperValue_.data();
    for (int i = rows_ - 1; i >= 0; --i)
    {
        double const l1 = l1_[i];
        if (l1 == 0.0)
        {
            // Its residual is taken whole afterwards; its change is none.
            r[2 * i] = r[2 * i + 1] = 0.0;
            continue;
        }
        double a0, a1;
        rowProducts(start[i], start[i + 1], column, value, u, a0, a1);
        double const d = diagonal_[static_cast<std::size_t>(i)];
        double const d0 = (f[2 * i] - (below_[2 * i] + d * u[2 * i] + a0)) * inverse[i];
        double const d1 = (f[2 * i + 1] - (below_[2 * i + 1] + d * u[2 * i + 1] + a1)) * inverse[i];
        u[2 * i] += d0;
        u[2 * i + 1] += d1;
        double const scale = l1 - d;
        r[2 * i] = scale * d0;
        r[2 * i + 1] = scale * d1;
        for (int jj = start[i]; jj < start[i + 1]; ++jj)
        {
            double const a = value[jj];
            int const j = column[jj];
            r[2 * j] -= a * d0;
            r[2 * j + 1] -= a * d1;
        }
    }
    residualOutside(f, u, r);
}

// The residual after a forward sweep from zero and a backward sweep that changed u by
// `change`: row i of the backward sweep made f_i - sum_j a_ij u_j equal to
// (l1_i - a_ii) change_i - sum_{j<i} a_ij change_j on this process, so again only the lower
// part is read.
void PairedSmoother::residualAfterPresmoothing(double const* f, double const* u, double const* change, double* r)
{
    int const* start = lowerStart_.data();
    int const* column = lowerColumn_.data();
    double const* value = lowerValue_.data();
    for (int i = 0; i < rows_; ++i)
    {
        double const scale = l1_[i] - diagonal_[static_cast<std::size_t>(i)];
        double s0, s1;
        rowProducts(start[i], start[i + 1], column, value, change, s0, s1);
        r[2 * i] = scale * change[2 * i] - s0;
        r[2 * i + 1] = scale * change[2 * i + 1] - s1;
    }
    residualOutside(f, u, r);
}

// The residual's off-process part, and the rows the sweeps skip, taken directly.
void PairedSmoother::residualOutside(double const* f, double const* u, double* r)
{
    A_->exchange(u);
    if (A_->parallel())
    {
        for (int i = 0; i < rows_; ++i)
        {
            double e0, e1;
            A_->externalProducts(i, e0, e1);
            r[2 * i] -= e0;
            r[2 * i + 1] -= e1;
        }
    }
    for (int const i : unscaledRows_)
    {
        double s0, s1;
        A_->products(i, u, s0, s1);
        r[2 * i] = f[2 * i] - s0;
        r[2 * i + 1] = f[2 * i + 1] - s1;
    }
}

// One V-cycle of a set-up BoomerAMG hierarchy for both vectors of a pair, as
// hypre_BoomerAMGSolve runs it for one from zero.
class PairedMultigrid
{
  public:
    explicit PairedMultigrid(HYPRE_Solver amg)
    {
        hypre_ParAMGData* a = amgData(amg);
        int const levels = a->num_levels;
        for (int l = 0; l < levels; ++l)
        {
            A_.push_back(std::make_unique<PairedMatrix>(a->A_array[l]));
            S_.push_back(std::make_unique<PairedSmoother>(
                *A_.back(), a->l1_norms[l] != nullptr ? hypre_VectorData(a->l1_norms[l]) : nullptr));
            // The finest level works in the caller's vectors, the coarsest needs no residual.
            auto const size = static_cast<std::size_t>(2 * A_.back()->rows());
            F_.emplace_back(l == 0 ? 0 : size, 0.0);
            U_.emplace_back(l == 0 ? 0 : size, 0.0);
            V_.emplace_back(l + 1 < levels ? size : 0, 0.0);
            if (l + 1 < levels)
            {
                P_.push_back(std::make_unique<PairedMatrix>(a->P_array[l]));
                R_.push_back(a->R_array[l] == a->P_array[l] ? nullptr
                                                            : std::make_unique<PairedMatrix>(a->R_array[l]));
            }
        }
    }

    void solve(double const* f, double* u)
    {
        int const levels = static_cast<int>(A_.size());
        auto rhs = [&](int l) { return l == 0 ? f : F_[static_cast<std::size_t>(l)].data(); };
        auto solution = [&](int l) { return l == 0 ? u : U_[static_cast<std::size_t>(l)].data(); };
        // Every level's first sweep starts from zero, which it writes whole.
        for (int l = 0; l + 1 < levels; ++l)
        {
            auto const k = static_cast<std::size_t>(l);
            S_[k]->presmoothFromZero(rhs(l), solution(l), V_[k].data());
            (R_[k] ? *R_[k] : *P_[k]).transposeMultiply(V_[k].data(), F_[k + 1].data());
        }
        S_.back()->smoothFromZero(rhs(levels - 1), solution(levels - 1));
        for (int l = levels - 2; l >= 0; --l)
        {
            auto const k = static_cast<std::size_t>(l);
            P_[k]->multiply(solution(l + 1), solution(l), true);
            S_[k]->relax(rhs(l), solution(l));
        }
    }

  private:
    std::vector<std::unique_ptr<PairedMatrix>> A_, P_, R_;
    std::vector<std::unique_ptr<PairedSmoother>> S_;
    std::vector<std::vector<double>> F_, U_, V_;
};

bool PairedAmsPcg::supports(HYPRE_Solver ams)
{
    hypre_AMSData const* d = amsData(ams);
    if (d == nullptr || d->A == nullptr) return false;
    // What a process holds of the hierarchies differs between processes; all must choose alike.
    int local = supportedHere(d) ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_INT, MPI_MIN, hypre_ParCSRMatrixComm(d->A));
    return local == 1;
}

bool PairedAmsPcg::supportedHere(hypre_AMSData const* d)
{
    return d->cycle_type == HypreCodes::amsCycleSideBySide && d->A_relax_type == HypreCodes::amsRelaxL1GaussSeidel &&
           d->A_relax_times == 1 && d->A_relax_weight == 1.0 && d->A_omega == 1.0 && d->A_l1_norms != nullptr &&
           d->beta_is_zero == 0 && d->interior_nodes == nullptr && d->G != nullptr && d->A_G != nullptr &&
           d->B_G != nullptr && d->Pi != nullptr && d->A_Pi != nullptr && d->B_Pi != nullptr && d->Pix == nullptr &&
           isPlainVCycle(d->B_G) && isPlainVCycle(d->B_Pi) && amgData(d->B_G)->A_array[0] == d->A_G &&
           amgData(d->B_Pi)->A_array[0] == d->A_Pi;
}

PairedAmsPcg::PairedAmsPcg(mfem::HypreParMatrix const& A, HYPRE_Solver ams)
{
    if (!supports(ams)) throw std::logic_error("PairedAmsPcg: the AMS object is not of the supported form.");
    hypre_AMSData* d = amsData(ams);
    A_ = std::make_unique<PairedMatrix>(static_cast<hypre_ParCSRMatrix*>(const_cast<mfem::HypreParMatrix&>(A)));
    G_ = std::make_unique<PairedMatrix>(d->G);
    Pi_ = std::make_unique<PairedMatrix>(d->Pi);
    gradient_ = std::make_unique<PairedMultigrid>(d->B_G);
    vector_ = std::make_unique<PairedMultigrid>(d->B_Pi);
    comm_ = A.GetComm();
    rows_ = A_->rows();
    smoother_ = std::make_unique<PairedSmoother>(*A_, hypre_VectorData(d->A_l1_norms));
    auto const pair = static_cast<std::size_t>(2 * rows_);
    for (auto* v : {&f_, &x_, &r_, &p_, &s_, &z_, &w_}) v->assign(pair, 0.0);
    gradientResidual_.assign(static_cast<std::size_t>(2 * G_->columns()), 0.0);
    gradientCorrection_ = gradientResidual_;
    vectorResidual_.assign(static_cast<std::size_t>(2 * Pi_->columns()), 0.0);
    vectorCorrection_ = vectorResidual_;
}

PairedAmsPcg::~PairedAmsPcg() = default;

// The gradient and interpolation corrections of the residual `r`, both added to `u`.
void PairedAmsPcg::correct(double const* r, double* u)
{
    G_->transposeMultiply(r, gradientResidual_.data());
    gradient_->solve(gradientResidual_.data(), gradientCorrection_.data());
    Pi_->transposeMultiply(r, vectorResidual_.data());
    vector_->solve(vectorResidual_.data(), vectorCorrection_.data());
    G_->multiply(gradientCorrection_.data(), u, true);
    Pi_->multiply(vectorCorrection_.data(), u, true);
}

void PairedAmsPcg::cycle(double const* f, double* u)
{
    smoother_->presmoothFromZero(f, u, w_.data());
    correct(w_.data(), u);
    smoother_->relax(f, u);
}

// The two vectors into one interleaved pair, and back.
void PairedAmsPcg::interleave(mfem::Vector const& v0, mfem::Vector const& v1, std::vector<double>& pair) const
{
    for (int i = 0; i < rows_; ++i)
    {
        pair[2 * i] = v0(i);
        pair[2 * i + 1] = v1(i);
    }
}

void PairedAmsPcg::split(std::vector<double> const& pair, mfem::Vector& v0, mfem::Vector& v1) const
{
    for (int i = 0; i < rows_; ++i)
    {
        v0(i) = pair[2 * i];
        v1(i) = pair[2 * i + 1];
    }
}

std::array<double, 2> PairedAmsPcg::dot(double const* a, double const* b) const
{
    std::array<double, 2> sums{0.0, 0.0};
    for (int i = 0; i < rows_; ++i)
    {
        sums[0] += a[2 * i] * b[2 * i];
        sums[1] += a[2 * i + 1] * b[2 * i + 1];
    }
    MPI_Allreduce(MPI_IN_PLACE, sums.data(), 2, MPI_DOUBLE, MPI_SUM, comm_);
    return sums;
}

void PairedAmsPcg::applyCycle(mfem::Vector const& b0, mfem::Vector const& b1, mfem::Vector& x0, mfem::Vector& x1)
{
    interleave(b0, b1, f_);
    cycle(f_.data(), x_.data());
    split(x_, x0, x1);
}

std::array<int, 2> PairedAmsPcg::solve(double tol, int maxIter, mfem::Vector const& b0, mfem::Vector const& b1,
                                       mfem::Vector& x0, mfem::Vector& x1)
{
    int const n2 = 2 * rows_;
    interleave(b0, b1, f_);
    // From x = 0 the residual is b, so C b serves both as the measure of b and as the first
    // search direction.
    cycle(f_.data(), z_.data());
    std::array<double, 2> const bi = dot(z_.data(), f_.data());
    std::array<double, 2> gamma = bi;
    std::array<int, 2> iterations{0, 0};
    std::array<bool, 2> done{false, false};
    std::fill(x_.begin(), x_.end(), 0.0);
    r_ = f_;
    p_ = z_;
    double const eps = tol * tol;
    for (int k = 0; k < 2; ++k)
    {
        if (bi[k] == 0.0)
        {
            // As HYPRE: a right-hand side of zero C-norm is its own answer.
            for (int i = 0; i < rows_; ++i) x_[2 * i + k] = f_[2 * i + k];
            done[k] = true;
        }
        if (maxIter <= 0) done[k] = true;
    }
    while (!done[0] || !done[1])
    {
        smoother_->multiply(p_.data(), s_.data());
        std::array<double, 2> const sp = dot(s_.data(), p_.data());
        std::array<double, 2> alpha{0.0, 0.0};
        for (int k = 0; k < 2; ++k)
        {
            if (done[k]) continue;
            ++iterations[k];
            if (sp[k] == 0.0)
                done[k] = true;
            else
                alpha[k] = gamma[k] / sp[k];
        }
        for (int i = 0; i < n2; ++i)
        {
            double const a = alpha[i & 1];
            x_[i] += a * p_[i];
            r_[i] -= a * s_[i];
        }
        if (done[0] && done[1]) break;
        cycle(r_.data(), z_.data());
        std::array<double, 2> const next = dot(r_.data(), z_.data());
        std::array<double, 2> beta{0.0, 0.0};
        std::array<bool, 2> advance{false, false};
        for (int k = 0; k < 2; ++k)
        {
            if (done[k]) continue;
            if (next[k] / bi[k] < eps || (next[k] < 1.0e-292 && -next[k] < 1.0e-292) || iterations[k] >= maxIter)
            {
                done[k] = true;
                continue;
            }
            beta[k] = next[k] / gamma[k];
            gamma[k] = next[k];
            advance[k] = true;
        }
        for (int i = 0; i < n2; ++i)
            if (advance[i & 1]) p_[i] = z_[i] + beta[i & 1] * p_[i];
    }
    split(x_, x0, x1);
    return iterations;
}

} // namespace vornel
