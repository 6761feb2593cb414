#include "Numerics/Solvers/PairedAmsPcg.hpp"

#include <mpi.h>

#include <algorithm>
#include <stdexcept>

namespace vornel {

namespace {

// HYPRE_AMSSetCycleType's "0(1+2)0" and HYPRE's hybrid (l1) Gauss-Seidel relaxation.
constexpr int sideBySideCycle = 8;
constexpr int hybridGaussSeidel = 2;

hypre_AMSData* amsData(HYPRE_Solver ams)
{
    return reinterpret_cast<hypre_AMSData*>(ams);
}

// The products of a row with both interleaved vectors, each summed in two alternating parts:
// one chain of additions per vector would make a long row wait on the adder's latency rather
// than on memory.
template <typename Index>
inline void rowProducts(Index begin, Index end, Index const* column, double const* value, double const* u,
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

// This process's rows of a ParCSR matrix: the block of its own columns and, with more than
// one process, the block of the others'.
struct LocalRows
{
    LocalRows(hypre_ParCSRMatrix* A, bool parallel)
    {
        hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(A);
        I = hypre_CSRMatrixI(diag);
        J = hypre_CSRMatrixJ(diag);
        D = hypre_CSRMatrixData(diag);
        if (!parallel) return;
        hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(A);
        oI = hypre_CSRMatrixI(offd);
        oJ = hypre_CSRMatrixJ(offd);
        oD = hypre_CSRMatrixData(offd);
    }

    // Row i with the interleaved pair: `u` on this process's columns, `ext` on the others'.
    void products(int i, double const* u, double const* ext, double& sum0, double& sum1) const
    {
        rowProducts(I[i], I[i + 1], J, D, u, sum0, sum1);
        if (oI == nullptr) return;
        double e0, e1;
        rowProducts(oI[i], oI[i + 1], oJ, oD, ext, e0, e1);
        sum0 += e0;
        sum1 += e1;
    }

    HYPRE_Int const* I;
    HYPRE_Int const* J;
    double const* D;
    HYPRE_Int const* oI = nullptr;
    HYPRE_Int const* oJ = nullptr;
    double const* oD = nullptr;
};

} // namespace

bool PairedAmsPcg::supports(HYPRE_Solver ams)
{
    hypre_AMSData const* d = amsData(ams);
    return d != nullptr && d->cycle_type == sideBySideCycle && d->A_relax_type == hybridGaussSeidel &&
           d->A_relax_times == 1 && d->A_relax_weight == 1.0 && d->A_omega == 1.0 && d->A_l1_norms != nullptr &&
           d->beta_is_zero == 0 && d->interior_nodes == nullptr && d->G != nullptr && d->A_G != nullptr &&
           d->B_G != nullptr && d->Pi != nullptr && d->A_Pi != nullptr && d->B_Pi != nullptr && d->Pix == nullptr;
}

PairedAmsPcg::PairedAmsPcg(mfem::HypreParMatrix const& A, HYPRE_Solver ams)
    : A_(static_cast<hypre_ParCSRMatrix*>(const_cast<mfem::HypreParMatrix&>(A))), ams_(ams)
{
    if (!supports(ams)) throw std::logic_error("PairedAmsPcg: the AMS object is not of the supported form.");
    hypre_AMSData* d = amsData(ams);
    rows_ = static_cast<int>(hypre_CSRMatrixNumRows(hypre_ParCSRMatrixDiag(A_)));
    l1_ = hypre_VectorData(d->A_l1_norms);
    int size = 1;
    MPI_Comm_size(hypre_ParCSRMatrixComm(A_), &size);
    parallel_ = size > 1;
    if (parallel_)
    {
        if (hypre_ParCSRMatrixCommPkg(A_) == nullptr) hypre_MatvecCommPkgCreate(A_);
        hypre_ParCSRCommPkg* pkg = hypre_ParCSRMatrixCommPkg(A_);
        auto const sends = static_cast<std::size_t>(
            hypre_ParCSRCommPkgSendMapStart(pkg, hypre_ParCSRCommPkgNumSends(pkg)));
        auto const received = static_cast<std::size_t>(hypre_CSRMatrixNumCols(hypre_ParCSRMatrixOffd(A_)));
        for (int k = 0; k < 2; ++k)
        {
            send_[k].resize(sends);
            receive_[k].resize(received);
        }
        external_.resize(2 * received);
    }
    splitLower();
    fine_ = hypre_ParVectorInRangeOf(A_);
    fineCorrection_ = hypre_ParVectorInRangeOf(A_);
    gradientResidual_ = hypre_ParVectorInDomainOf(d->G);
    gradientCorrection_ = hypre_ParVectorInDomainOf(d->G);
    vectorResidual_ = hypre_ParVectorInDomainOf(d->Pi);
    vectorCorrection_ = hypre_ParVectorInDomainOf(d->Pi);
    auto const pair = static_cast<std::size_t>(2 * rows_);
    for (auto* v : {&f_, &x_, &r_, &p_, &s_, &z_, &w_, &change_}) v->assign(pair, 0.0);
}

PairedAmsPcg::~PairedAmsPcg()
{
    for (hypre_ParVector* v :
         {fine_, fineCorrection_, gradientResidual_, gradientCorrection_, vectorResidual_, vectorCorrection_})
        if (v != nullptr) hypre_ParVectorDestroy(v);
}

void PairedAmsPcg::exchange(double const* u)
{
    if (!parallel_) return;
    hypre_ParCSRCommPkg* pkg = hypre_ParCSRMatrixCommPkg(A_);
    HYPRE_Int const* elements = hypre_ParCSRCommPkgSendMapElmts(pkg);
    hypre_ParCSRCommHandle* handles[2];
    for (int k = 0; k < 2; ++k)
    {
        for (std::size_t j = 0; j < send_[k].size(); ++j) send_[k][j] = u[2 * elements[j] + k];
        handles[k] = hypre_ParCSRCommHandleCreate(1, pkg, send_[k].data(), receive_[k].data());
    }
    for (auto* handle : handles) hypre_ParCSRCommHandleDestroy(handle);
    for (std::size_t j = 0; j < receive_[0].size(); ++j)
    {
        external_[2 * j] = receive_[0][j];
        external_[2 * j + 1] = receive_[1][j];
    }
}

// HYPRE's hybrid Gauss-Seidel: rows in order with the latest local values, the off-process
// values of the last exchange, each row scaled by its l1 norm.
void PairedAmsPcg::sweep(double const* f, double* u, bool forward, double* change) const
{
    LocalRows const local(A_, parallel_);
    double const* ext = external_.data();
    int const n = rows_;
    for (int t = 0; t < n; ++t)
    {
        int const i = forward ? t : n - 1 - t;
        double const l1 = l1_[i];
        if (l1 == 0.0) continue;
        double s0, s1;
        local.products(i, u, ext, s0, s1);
        double const d0 = (f[2 * i] - s0) / l1, d1 = (f[2 * i + 1] - s1) / l1;
        u[2 * i] += d0;
        u[2 * i + 1] += d1;
        if (change != nullptr)
        {
            change[2 * i] = d0;
            change[2 * i + 1] = d1;
        }
    }
}

void PairedAmsPcg::splitLower()
{
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(A_);
    HYPRE_Int const* I = hypre_CSRMatrixI(diag);
    HYPRE_Int const* J = hypre_CSRMatrixJ(diag);
    double const* D = hypre_CSRMatrixData(diag);
    lowerStart_.assign(static_cast<std::size_t>(rows_) + 1, 0);
    diagonal_.assign(static_cast<std::size_t>(rows_), 0.0);
    lowerColumn_.clear();
    lowerValue_.clear();
    unscaledRows_.clear();
    for (int i = 0; i < rows_; ++i)
    {
        for (HYPRE_Int jj = I[i]; jj < I[i + 1]; ++jj)
        {
            if (J[jj] < i)
            {
                lowerColumn_.push_back(J[jj]);
                lowerValue_.push_back(D[jj]);
            }
            else if (J[jj] == i)
                diagonal_[static_cast<std::size_t>(i)] += D[jj];
        }
        lowerStart_[static_cast<std::size_t>(i) + 1] = static_cast<int>(lowerColumn_.size());
        if (l1_[i] == 0.0) unscaledRows_.push_back(i);
    }
}

// The first forward sweep from zero: the entries above the diagonal and the off-process ones
// meet zeros, so only the lower part is read; the values are those of the full sweep.
void PairedAmsPcg::forwardFromZero(double const* f, double* u) const
{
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
        u[2 * i] = (f[2 * i] - s0) / l1;
        u[2 * i + 1] = (f[2 * i + 1] - s1) / l1;
    }
}

// The residual after a forward sweep from zero and a backward sweep that changed u by
// `change`: row i of the backward sweep made f_i - sum_j a_ij u_j equal to
// (l1_i - a_ii) change_i - sum_{j<i} a_ij change_j on this process, so again only the lower
// part is read. The off-process part and the rows the sweeps skip are taken directly.
void PairedAmsPcg::residualAfterPresmoothing(double const* f, double const* u, double const* change, double* r)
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
    exchange(u);
    LocalRows const local(A_, parallel_);
    double const* ext = external_.data();
    if (parallel_)
    {
        for (int i = 0; i < rows_; ++i)
        {
            double e0, e1;
            rowProducts(local.oI[i], local.oI[i + 1], local.oJ, local.oD, ext, e0, e1);
            r[2 * i] -= e0;
            r[2 * i + 1] -= e1;
        }
    }
    for (int const i : unscaledRows_)
    {
        double s0, s1;
        local.products(i, u, ext, s0, s1);
        r[2 * i] = f[2 * i] - s0;
        r[2 * i + 1] = f[2 * i + 1] - s1;
    }
}

void PairedAmsPcg::multiply(double const* u, double* y)
{
    exchange(u);
    LocalRows const local(A_, parallel_);
    for (int i = 0; i < rows_; ++i) local.products(i, u, external_.data(), y[2 * i], y[2 * i + 1]);
}

// The gradient and interpolation corrections of the residual `r`, both added to `u`; the
// auxiliary multigrids take one vector at a time, and none for a solve that has ended.
void PairedAmsPcg::correct(double const* r, double* u)
{
    hypre_AMSData* d = amsData(static_cast<HYPRE_Solver>(ams_));
    double* fine = hypre_VectorData(hypre_ParVectorLocalVector(fine_));
    double const* correction = hypre_VectorData(hypre_ParVectorLocalVector(fineCorrection_));
    for (int k = 0; k < 2; ++k)
    {
        if (!active_[k]) continue;
        for (int i = 0; i < rows_; ++i) fine[i] = r[2 * i + k];
        hypre_ParCSRMatrixMatvecT(1.0, d->G, fine_, 0.0, gradientResidual_);
        hypre_ParVectorSetConstantValues(gradientCorrection_, 0.0);
        hypre_BoomerAMGSolve(d->B_G, d->A_G, gradientResidual_, gradientCorrection_);
        hypre_ParCSRMatrixMatvecT(1.0, d->Pi, fine_, 0.0, vectorResidual_);
        hypre_ParVectorSetConstantValues(vectorCorrection_, 0.0);
        hypre_BoomerAMGSolve(d->B_Pi, d->A_Pi, vectorResidual_, vectorCorrection_);
        hypre_ParCSRMatrixMatvec(1.0, d->G, gradientCorrection_, 0.0, fineCorrection_);
        hypre_ParCSRMatrixMatvec(1.0, d->Pi, vectorCorrection_, 1.0, fineCorrection_);
        for (int i = 0; i < rows_; ++i) u[2 * i + k] += correction[i];
    }
}

void PairedAmsPcg::cycle(double const* f, double* u)
{
    // From zero the off-process values are zero; no exchange is needed before the first sweeps.
    std::fill(external_.begin(), external_.end(), 0.0);
    forwardFromZero(f, u);
    sweep(f, u, false, change_.data());
    residualAfterPresmoothing(f, u, change_.data(), w_.data());
    correct(w_.data(), u);
    exchange(u);
    sweep(f, u, true, nullptr);
    sweep(f, u, false, nullptr);
}

std::array<double, 2> PairedAmsPcg::dot(double const* a, double const* b) const
{
    std::array<double, 2> sums{0.0, 0.0};
    for (int i = 0; i < rows_; ++i)
    {
        sums[0] += a[2 * i] * b[2 * i];
        sums[1] += a[2 * i + 1] * b[2 * i + 1];
    }
    MPI_Allreduce(MPI_IN_PLACE, sums.data(), 2, MPI_DOUBLE, MPI_SUM, hypre_ParCSRMatrixComm(A_));
    return sums;
}

void PairedAmsPcg::applyCycle(mfem::Vector const& b0, mfem::Vector const& b1, mfem::Vector& x0, mfem::Vector& x1)
{
    for (int i = 0; i < rows_; ++i)
    {
        f_[2 * i] = b0(i);
        f_[2 * i + 1] = b1(i);
    }
    active_ = {true, true};
    cycle(f_.data(), x_.data());
    for (int i = 0; i < rows_; ++i)
    {
        x0(i) = x_[2 * i];
        x1(i) = x_[2 * i + 1];
    }
}

std::array<int, 2> PairedAmsPcg::solve(double tol, int maxIter, mfem::Vector const& b0, mfem::Vector const& b1,
                                       mfem::Vector& x0, mfem::Vector& x1)
{
    int const n2 = 2 * rows_;
    for (int i = 0; i < rows_; ++i)
    {
        f_[2 * i] = b0(i);
        f_[2 * i + 1] = b1(i);
    }
    // From x = 0 the residual is b, so C b serves both as the measure of b and as the first
    // search direction.
    active_ = {true, true};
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
        multiply(p_.data(), s_.data());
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
        active_ = {!done[0], !done[1]};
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
    for (int i = 0; i < rows_; ++i)
    {
        x0(i) = x_[2 * i];
        x1(i) = x_[2 * i + 1];
    }
    return iterations;
}

} // namespace vornel
