#include "Core/Support/SolveOutcome.hpp"

#include <algorithm>

namespace vornel::SolveOutcome {

namespace {
thread_local Watch* current = nullptr;
thread_local bool* currentFlag = nullptr;
} // namespace

Watch::Watch() : outer_(current)
{
    current = this;
    currentFlag = &failed_;
}

Watch::~Watch()
{
    current = outer_;
    currentFlag = outer_ != nullptr ? &outer_->failed_ : nullptr;
}

void noteFailure()
{
    if (currentFlag != nullptr) *currentFlag = true;
}

void CorrectionFloor::observe(double initialResidual)
{
    if (initialResidual > scale_) scale_ = initialResidual;
}

bool CorrectionFloor::accepts(double keptResidual, double relativeTolerance, double absoluteTolerance) const
{
    // A negative norm is how a Krylov method reports a preconditioner that is not definite.
    return keptResidual >= 0.0 && keptResidual <= std::max(absoluteTolerance, relativeTolerance * scale_);
}

} // namespace vornel::SolveOutcome
