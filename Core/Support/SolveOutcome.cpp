#include "Core/Support/SolveOutcome.hpp"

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

} // namespace vornel::SolveOutcome
