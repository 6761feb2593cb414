#pragma once
// The implicit time step (M − dt K) k = r of discontinuous-Galerkin transport, solved by
// GMRES with AIR or block ILU. The system and its preconditioner are rebuilt only when the
// step size changes.
#include <linalg/operator.hpp>

#include <cstdint>
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Numerics::Solvers {

class SolverFlow : public mfem::Solver
{
  public:
    enum class PrecType : std::uint8_t
    {
        BlockIlu = 0,
        Air = 1,
    };

    // M (element-block mass, no couplings between processes) and K must outlive the
    // solver, and M's local pattern must lie inside K's.
    SolverFlow(mfem::HypreParMatrix& M, mfem::HypreParMatrix& K, mfem::FiniteElementSpace const& fes, PrecType type);
    ~SolverFlow() override;
    SolverFlow(SolverFlow const&) = delete;
    SolverFlow& operator=(SolverFlow const&) = delete;

    // Builds M − dt K and its preconditioner unless dt is the step of the current system (-1
    // before the first).
    // Collective; an entry of M outside K's pattern raises on every process.
    void SetTimeStep(double dt);
    // k = (M − dt K)⁻¹ r. Collective.
    void Mult(mfem::Vector const& r, mfem::Vector& k) const override;
    void SetOperator(mfem::Operator const& op) override;

    double getTimeStep() const { return dt_; }
    // Of the last Mult: whether GMRES reached its tolerance, and in how many iterations.
    bool converged() const;
    int iterations() const;
    mfem::HypreParMatrix const* getSystem() const { return system_.get(); }

  private:
    mfem::HypreParMatrix& M_;
    mfem::HypreParMatrix& K_;
    std::unique_ptr<mfem::SparseMatrix> diag_m_;
    std::unique_ptr<mfem::HypreParMatrix> system_;
    std::unique_ptr<mfem::GMRESSolver> gmres_;
    std::unique_ptr<mfem::Solver> preconditioner_;
    // Step of `system_`; -1 until the first SetTimeStep, so that a first step of -1 builds nothing.
    double dt_ = -1.0;
};

} // namespace vornel::Numerics::Solvers
