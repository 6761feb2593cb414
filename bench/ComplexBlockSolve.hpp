#pragma once
// The plain solve of a complex H(curl) system that the time-harmonic benchmarks time as their
// reference: the real 2x2 block form [Ar -Ai; -Ai -Ar] under FGMRES, each diagonal block
// preconditioned by AMS of Ar + Ai, alone or inside a few PCG steps.
#include <mfem.hpp>

#include <memory>

namespace vornel::bench {

class ComplexBlockSolve
{
  public:
    // A, B as FormLinearSystem of a sesquilinear form leaves them; both must outlive the solve.
    ComplexBlockSolve(mfem::OperatorHandle& A, mfem::Vector& B, mfem::ParFiniteElementSpace& space)
        : complex_(*A.As<mfem::ComplexHypreParMatrix>()), n_(complex_.real().Height()), offsets_({0, n_, 2 * n_}),
          K_(offsets_), rhs_(offsets_), solution_(offsets_), P_(mfem::ParAdd(&complex_.real(), &complex_.imag())),
          ams_(*P_, &space)
    {
        mfem::HypreParMatrix& Ar = complex_.real();
        mfem::HypreParMatrix& Ai = complex_.imag();
        K_.SetBlock(0, 0, &Ar, 1.0);
        K_.SetBlock(0, 1, &Ai, -1.0);
        K_.SetBlock(1, 0, &Ai, -1.0);
        K_.SetBlock(1, 1, &Ar, -1.0);
        // Set, not assignment: assigning the temporary view would move it into the block.
        rhs_.GetBlock(0).Set(1.0, mfem::Vector(B, 0, n_));
        rhs_.GetBlock(1).Set(-1.0, mfem::Vector(B, n_, n_));
        solution_ = 0.0;
        ams_.SetPrintLevel(0);
    }

    mfem::HypreAMS& ams() { return ams_; }

    // PCG on Ar + Ai to `tolerance` in at most `iterations` steps, one AMS cycle a step.
    mfem::HyprePCG& innerPcg(double tolerance, int iterations)
    {
        pcg_ = std::make_unique<mfem::HyprePCG>(*P_);
        pcg_->SetTol(tolerance);
        pcg_->SetMaxIter(iterations);
        pcg_->SetPrintLevel(0);
        pcg_->SetPreconditioner(ams_);
        HYPRE_AMSSetTol(static_cast<HYPRE_Solver>(ams_), 0.1);
        HYPRE_AMSSetMaxIter(static_cast<HYPRE_Solver>(ams_), 1);
        return *pcg_;
    }

    // FGMRES to 1e-6 with `block` on both diagonal blocks; returns its iterations.
    int solve(mfem::Solver& block)
    {
        mfem::BlockDiagonalPreconditioner preconditioner(offsets_);
        preconditioner.SetDiagonalBlock(0, &block);
        preconditioner.SetDiagonalBlock(1, &block);
        mfem::FGMRESSolver gmres(MPI_COMM_WORLD);
        gmres.SetOperator(K_);
        gmres.SetRelTol(1e-6);
        gmres.SetMaxIter(250);
        gmres.SetKDim(250);
        gmres.SetPrintLevel(0);
        gmres.SetPreconditioner(preconditioner);
        gmres.Mult(rhs_, solution_);
        return gmres.GetNumIterations();
    }

    // The solution as the complex system's true vector (real part, then imaginary part).
    mfem::Vector stacked() const
    {
        mfem::Vector X(2 * n_);
        X.SetVector(solution_.GetBlock(0), 0);
        X.SetVector(solution_.GetBlock(1), n_);
        return X;
    }

  private:
    mfem::ComplexHypreParMatrix& complex_;
    int n_;
    mfem::Array<int> offsets_;
    mfem::BlockOperator K_;
    mfem::BlockVector rhs_, solution_;
    std::unique_ptr<mfem::HypreParMatrix> P_;
    mfem::HypreAMS ams_;
    std::unique_ptr<mfem::HyprePCG> pcg_;
};

} // namespace vornel::bench
