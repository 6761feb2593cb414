#pragma once
// What the A solve keeps between solves: the constraint projection of tied dofs, the
// auxiliary-space preconditioner with its mesh-only operators and the discrete curl that
// measures a correction. A mesh change empties them.
#include "Core/Mesh/ConstraintProjection.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"

#include <functional>
#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class ProjectionCache
{
  public:
    // None when no condition ties a dof on any process; then the conditions are asked again
    // next time. Collective while nothing is cached.
    template <typename Conditions>
    ConstraintProjection const* getOrBuild(Conditions const& conditions, mfem::ParFiniteElementSpace const& space) const
    {
        if (projection_) return projection_.get();
        std::vector<DofPair> pairs;
        for (auto const& condition : conditions)
        {
            auto part = condition->dofPairs(space);
            pairs.insert(pairs.end(), part.begin(), part.end());
        }
        if (Parallel::GetSum(static_cast<int>(pairs.size())) == 0) return nullptr;
        projection_ = std::make_shared<ConstraintProjection>(std::move(pairs), space);
        return projection_.get();
    }
    void clear() { projection_.reset(); }

  private:
    mutable std::shared_ptr<ConstraintProjection> projection_;
};

class AmsPreconditionerCacheBase
{
  public:
    // With `reuse` the cached preconditioner only takes the new operator; otherwise the
    // builder's result is returned and not kept.
    std::shared_ptr<mfem::Solver> reuseOrBuild(bool forceRebuild, bool reuse, mfem::Operator& A,
                                               std::function<std::shared_ptr<mfem::Solver>()> const& builder);
    void clear() { cached_.reset(); }
    bool hasCached() const { return cached_ != nullptr; }

  protected:
    std::shared_ptr<mfem::Solver> cached_;
};

class AmsPreconditionerCache : public AmsPreconditionerCacheBase
{
  public:
    template <typename Conditions>
    std::shared_ptr<mfem::Solver> get(mfem::ParFiniteElementSpace const& space, int order, bool staticCondensation,
                                      bool reuseGeometry, mfem::HypreParMatrix& A, mfem::HypreParMatrix const& fullA,
                                      ConstraintProjection const* projection, Conditions const& conditions,
                                      bool zeroMass)
    {
        if (staticCondensation || !solver_)
        {
            solver_ = std::make_unique<ConstraintAmsSolver>(space, order);
            cached_.reset();
        }
        return reuseOrBuild(false, reuseGeometry, A, [&]() -> std::shared_ptr<mfem::Solver> {
            if (projection)
                return solver_->buildReducedAms(A, fullA, *projection, *solver_->getOrBuildH1Partner(conditions));
            return solver_->buildUnconstrainedAms(A, zeroMass);
        });
    }
    void invalidate()
    {
        cached_.reset();
        if (solver_) solver_->invalidate();
    }
    // Until the next mesh change.
    void drop()
    {
        cached_.reset();
        solver_.reset();
    }

  private:
    std::unique_ptr<ConstraintAmsSolver> solver_;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
