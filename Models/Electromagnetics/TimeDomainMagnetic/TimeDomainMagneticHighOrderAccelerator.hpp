#pragma once
// The vector-potential solve at order 2 and above without a high-order matrix: the field
// operator and the Newton residual are applied through the fast integrators, and a
// p-multigrid V-cycle over the orders 1 .. p, with an auxiliary-space solve of the
// assembled order-1 level, preconditions the conjugate gradients.
#include "Core/Weakforms/WeakForm.hpp"
#include "Numerics/Multigrid/HCurlHierarchy.hpp"
#include "Numerics/Solvers/LinearSystemContribution.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class ConstraintAmsSolver;
namespace Multigrid {
class PMultigridSolver;
}
} // namespace vornel

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

class TimeDomainMagneticHighOrderAccelerator
{
  public:
    explicit TimeDomainMagneticHighOrderAccelerator(TimeDomainMagneticModel const& model);
    ~TimeDomainMagneticHighOrderAccelerator();

    // Fills the model's field block: the finest matrix-free operator, the Newton residual
    // as right-hand side, the p-multigrid as preconditioner. `essential` and
    // `essentialValues` (true dofs of the correction) come from the model's conditions.
    void apply(BlockSubMatrix& block, BlockSystemView const& view, int blockIndex, mfem::Array<int> const& essential,
               mfem::Vector const& essentialValues);
    // The field's right-hand side becomes the Newton residual at the current iterate.
    void refreshResidualRhs() const;

    // Whether some coefficient is not a constant per material region.
    bool useFieldDependentPath() const;
    // (curl-curl, mass) coefficient per attribute, attribute a at a - 1.
    std::pair<std::vector<double>, std::vector<double>> computeCoefficients() const;
    std::vector<Core::WeakForms::CeedFormSpec> operatorForms(mfem::Vector& weights, mfem::PWConstCoefficient& tikhonov) const;
    Multigrid::PMultigridHierarchy buildHierarchy(std::vector<Core::WeakForms::CeedFormSpec> const& forms);
    mfem::Array<int> essentialTdofs(int level) const;

    static int chebyshevOrder(int p) { return std::min(2 * std::max(p, 2), 5); }

  private:
    // b -= L A and, outside the magnetostatic pass, b += M A_old; returns the local
    // operator L of the finest level.
    std::unique_ptr<mfem::Operator> residual(mfem::Vector& b) const;

    TimeDomainMagneticModel const& model_;
    std::unique_ptr<Multigrid::FeSpaceHCurlHierarchy> hierarchy_;
    std::unique_ptr<ConstraintAmsSolver> coarse_solver_;
    std::unique_ptr<Multigrid::MatrixFreeHierarchyBuilder> builder_;
    std::shared_ptr<Multigrid::PMultigridSolver> multigrid_;
    // The finest level operator, set as the model's block; kept until the next apply.
    std::shared_ptr<mfem::Operator const> finest_;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
