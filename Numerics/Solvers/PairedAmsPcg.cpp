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
    fine_ = hypre_ParVectorInRangeOf(A_);
    fineCorrection_ = hypre_ParVectorInRangeOf(A_);
    gradientResidual_ = hypre_ParVectorInDomainOf(d->G);
    gradientCorrection_ = hypre_ParVectorInDomainOf(d->G);
    vectorResidual_ = hypre_ParVectorInDomainOf(d->Pi);
    vectorCorrection_ = hypre_ParVectorInDomainOf(d->Pi);
    auto const pair = static_cast<std::size_t>(2 * rows_);
    for (auto* v : {&f_, &x_, &r_, &p_, &s_, &z_, &w_}) v->assign(pair, 0.0);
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
void PairedAmsPcg::sweep(double const* f, double* u, bool forward) const
{
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(A_);
    HYPRE_Int const* I = hypre_CSRMatrixI(diag);
    HYPRE_Int const* J = hypre_CSRMatrixJ(diag);
    double const* D = hypre_CSRMatrixData(diag);
    hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(A_);
    HYPRE_Int const* oI = parallel_ ? hypre_CSRMatrixI(offd) : nullptr;
    HYPRE_Int const* oJ = parallel_ ? hypre_CSRMatrixJ(offd) : nullptr;
    double const* oD = parallel_ ? hypre_CSRMatrixData(offd) : nullptr;
    double const* ext = external_.data();
    int const n = rows_;
    for (int t = 0; t < n; ++t)
    {
        int const i = forward ? t : n - 1 - t;
        double const l1 = l1_[i];
        if (l1 == 0.0) continue;
        double r0 = f[2 * i], r1 = f[2 * i + 1];
        for (HYPRE_Int jj = I[i]; jj < I[i + 1]; ++jj)
        {
            double const a = D[jj];
            HYPRE_Int const c = J[jj];
            r0 -= a * u[2 * c];
            r1 -= a * u[2 * c + 1];
        }
        if (oI != nullptr)
        {
            for (HYPRE_Int jj = oI[i]; jj < oI[i + 1]; ++jj)
            {
                double const a = oD[jj];
                HYPRE_Int const c = oJ[jj];
                r0 -= a * ext[2 * c];
                r1 -= a * ext[2 * c + 1];
            }
        }
        u[2 * i] += r0 / l1;
        u[2 * i + 1] += r1 / l1;
    }
}

void PairedAmsPcg::residual(double const* f, double const* u, double* r)
{
    multiply(u, r);
    for (int i = 0; i < 2 * rows_; ++i) r[i] = f[i] - r[i];
}

void PairedAmsPcg::multiply(double const* u, double* y)
{
    exchange(u);
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(A_);
    HYPRE_Int const* I = hypre_CSRMatrixI(diag);
    HYPRE_Int const* J = hypre_CSRMatrixJ(diag);
    double const* D = hypre_CSRMatrixData(diag);
    hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(A_);
    HYPRE_Int const* oI = parallel_ ? hypre_CSRMatrixI(offd) : nullptr;
    HYPRE_Int const* oJ = parallel_ ? hypre_CSRMatrixJ(offd) : nullptr;
    double const* oD = parallel_ ? hypre_CSRMatrixData(offd) : nullptr;
    double const* ext = external_.data();
    for (int i = 0; i < rows_; ++i)
    {
        double y0 = 0.0, y1 = 0.0;
        for (HYPRE_Int jj = I[i]; jj < I[i + 1]; ++jj)
        {
            double const a = D[jj];
            HYPRE_Int const c = J[jj];
            y0 += a * u[2 * c];
            y1 += a * u[2 * c + 1];
        }
        if (oI != nullptr)
        {
            for (HYPRE_Int jj = oI[i]; jj < oI[i + 1]; ++jj)
            {
                double const a = oD[jj];
                HYPRE_Int const c = oJ[jj];
                y0 += a * ext[2 * c];
                y1 += a * ext[2 * c + 1];
            }
        }
        y[2 * i] = y0;
        y[2 * i + 1] = y1;
    }
}

// The gradient and interpolation corrections of the residual `r`, both added to `u`; the
// auxiliary multigrids take one vector at a time.
void PairedAmsPcg::correct(double const* r, double* u)
{
    hypre_AMSData* d = amsData(static_cast<HYPRE_Solver>(ams_));
    double* fine = hypre_VectorData(hypre_ParVectorLocalVector(fine_));
    double const* correction = hypre_VectorData(hypre_ParVectorLocalVector(fineCorrection_));
    for (int k = 0; k < 2; ++k)
    {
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
    std::fill(u, u + 2 * rows_, 0.0);
    // From zero the off-process values are zero; no exchange is needed before the first sweeps.
    std::fill(external_.begin(), external_.end(), 0.0);
    sweep(f, u, true);
    sweep(f, u, false);
    residual(f, u, w_.data());
    correct(w_.data(), u);
    exchange(u);
    sweep(f, u, true);
    sweep(f, u, false);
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
