#pragma once
// V-cycles over the polynomial orders of an H(curl) space: Hiptmair smoothing on every
// level above order 1, a caller-supplied solver on the assembled order-1 operator. Pre-
// smoothing uses the smoother and post-smoothing its transpose, so one cycle is a
// symmetric operator fit to precondition conjugate gradients.
#include "Numerics/Multigrid/HCurlHierarchy.hpp"

#include <linalg/operator.hpp>
#include <linalg/vector.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace vornel::Multigrid {

class HiptmairSmoother;

class PMultigridSolver : public mfem::Solver
{
  public:
    using Hierarchy = PMultigridHierarchy;
    using CoarseFactory = std::function<std::shared_ptr<mfem::Solver>(mfem::HypreParMatrix&)>;

    PMultigridSolver(FeSpaceHCurlHierarchy const& hierarchy, CoarseFactory coarse_factory, int cheby_order,
                     int cycle_iter);
    ~PMultigridSolver() override;

    // Installs a new build of the operators, replacing the previous one with its smoothers
    // and coarse solver. Collective.
    void setHierarchy(Hierarchy hierarchy);
    void finalizeSetup(mfem::HypreParMatrix& coarse);
    // Drops the installed build with its smoothers and coarse solver, so that the next build
    // need not live beside it; Mult is refused until a hierarchy is installed again.
    void releaseHierarchy();
    // Refused: the solver is defined by a whole hierarchy, not one operator.
    void SetOperator(mfem::Operator const&) override;

    mfem::Operator const* auxiliaryOperator(int level) const;

    void Mult(mfem::Vector const& b, mfem::Vector& x) const override;
    // One V-cycle from `level` down to 0; x is read as the initial guess.
    void vCycle(int level, mfem::Vector const& b, mfem::Vector& x) const;

  private:
    FeSpaceHCurlHierarchy const& hierarchy_;
    CoarseFactory coarse_factory_;
    int cheby_order_;
    int cycle_iter_;
    std::vector<std::unique_ptr<HiptmairSmoother>> smoothers_;
    std::shared_ptr<mfem::Solver> coarse_solver_;
    mutable std::vector<mfem::Vector> residuals_;
    mutable std::vector<mfem::Vector> corrections_;
    mutable std::vector<mfem::Vector> coarse_rhs_;
    mutable std::vector<mfem::Vector> coarse_solutions_;
    Hierarchy installed_;
};

} // namespace vornel::Multigrid
