/*
 * Solves the implicit transport step by restarted GMRES on a matrix combined from the mass and
 * transport operators. The constructor ties the preconditioner to GMRES, SetTimeStep builds the
 * matrix and hands it to both, and Mult then solves with it. SetTimeStep must therefore come
 * before the first Mult, and repeated solves with one step size share the same set-up.
 */
#include "Numerics/Solvers/SolverFlow.hpp"

#include "Numerics/Solvers/PreconditionerAIR.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel::Numerics::Solvers {

namespace {

constexpr int flowGmresRestart = 50;

// Adds `source` into `target`, whose pattern must hold every stored entry of `source`;
// returns the number of entries that found no place.
int addIntoPattern(mfem::SparseMatrix const& source, mfem::SparseMatrix& target)
{
    int missing = 0;
    int const* I = source.GetI();
    int const* J = source.GetJ();
    double const* V = source.GetData();
    int const* TI = target.GetI();
    int const* TJ = target.GetJ();
    double* TV = target.GetData();
    for (int i = 0; i < source.Height(); ++i)
    {
        for (int k = I[i]; k < I[i + 1]; ++k)
        {
            // A linear search is used because hypre puts the diagonal entry first in a row, so the
            // columns are not sorted.
            int t = TI[i];
            while (t < TI[i + 1] && TJ[t] != J[k]) ++t;
            if (t == TI[i + 1])
                ++missing;
            else
                TV[t] += V[k];
        }
    }
    return missing;
}

} // namespace

SolverFlow::SolverFlow(mfem::HypreParMatrix& M, mfem::HypreParMatrix& K, mfem::FiniteElementSpace const& fes,
                       PrecType type)
    : M_(M), K_(K), diag_m_(std::make_unique<mfem::SparseMatrix>()), gmres_(std::make_unique<mfem::GMRESSolver>(MPI_COMM_WORLD))
{
    gmres_->SetKDim(flowGmresRestart);
    gmres_->SetRelTol(1e-9);
    gmres_->SetAbsTol(0.0);
    gmres_->SetMaxIter(100);
    gmres_->SetPrintLevel(2);
    gmres_->iterative_mode = false;

    // One block spans all unknowns of an element, taken from element 0, so elements must share one
    // size: 9 nodes and 2 components give 18. A process without elements has no element 0 and uses
    // 1.
    int const blockSize = fes.GetNE() > 0 ? fes.GetFE(0)->GetDof() * fes.GetVDim() : 1;
    if (type == PrecType::Air)
        preconditioner_ = std::make_unique<PreconditionerAIR>(blockSize);
    else
        preconditioner_ = std::make_unique<mfem::BlockILU>(blockSize, mfem::BlockILU::Reordering::MINIMUM_DISCARDED_FILL, 0);
    gmres_->SetPreconditioner(*preconditioner_);
    M_.GetDiag(*diag_m_);
}

SolverFlow::~SolverFlow() = default;

void SolverFlow::SetTimeStep(double dt)
{
    // The comparison is exact, so 0.1 + 0.2 after 0.3 rebuilds. All processes must pass the same
    // dt, or some would return here while others wait in the reduction.
    if (dt_ == dt) return;
    auto system = std::make_unique<mfem::HypreParMatrix>(K_);
    *system *= -dt;
    mfem::SparseMatrix diag;
    // The view shares the storage of the new matrix, so adding M here changes the system itself:
    // with dt = 0.1, M = 2 and K = 5 an entry becomes -0.5 + 2 = 1.5.
    system->GetDiag(diag);
    int missing = addIntoPattern(*diag_m_, diag);
    // The build is collective: a pattern fault on one process must stop every one.
    MPI_Allreduce(MPI_IN_PLACE, &missing, 1, MPI_INT, MPI_SUM, M_.GetComm());
    if (missing != 0)
    {
        throw std::runtime_error(std::format(
            "SolverFlow: {} entries of the mass matrix lie outside the transport operator's pattern; the time-step "
            "system cannot hold them.",
            missing));
    }
    // Members change only after the pattern check, so a throw leaves the previous system and its
    // step in use.
    system_ = std::move(system);
    dt_ = dt;
    gmres_->SetOperator(*system_);
}

bool SolverFlow::converged() const
{
    return gmres_->GetConverged();
}

int SolverFlow::iterations() const
{
    return gmres_->GetNumIterations();
}

void SolverFlow::Mult(mfem::Vector const& r, mfem::Vector& k) const
{
    if (!system_) throw std::logic_error("SolverFlow: SetTimeStep must be called before the first solve.");
    gmres_->Mult(r, k);
}

void SolverFlow::SetOperator(mfem::Operator const& op)
{
    gmres_->SetOperator(op);
}

} // namespace vornel::Numerics::Solvers
