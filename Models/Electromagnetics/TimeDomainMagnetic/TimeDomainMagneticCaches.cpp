/*
 * Chooses between giving a cached preconditioner the new operator and building another, and keeps
 * the result for the next call only when reuse is asked for.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticCaches.hpp"

#include "Core/Mesh/FeSpace.hpp"

#include <mfem.hpp>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

std::shared_ptr<mfem::Solver> AmsPreconditionerCacheBase::reuseOrBuild(
    bool forceRebuild, bool reuse, mfem::Operator& A, std::function<std::shared_ptr<mfem::Solver>()> const& builder)
{
    if (reuse && !forceRebuild && cached_)
        cached_->SetOperator(A);
    else
        cached_ = builder();
    // This second owner keeps the solver alive when the cache lets go.
    auto result = cached_;
    if (!reuse) cached_.reset();
    return result;
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
