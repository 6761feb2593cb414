#pragma once
// Objects that are not models but must hear of every new time step, such as the coils of
// the excitation-coil model. Every live one is reachable through one process-wide set.
#include "Core/Support/NonCopyableTrait.hpp"

#include <unordered_set>

namespace vornel {

class TimeStepUpdateTrait : public NonCopyableTrait
{
  public:
    TimeStepUpdateTrait() { instances.insert(this); }
    virtual ~TimeStepUpdateTrait() { instances.erase(this); }

    virtual void updateTimeStep() = 0;

    // Each live object once, in no particular order.
    static void callAll();

    static std::unordered_set<TimeStepUpdateTrait*> instances;
};

} // namespace vornel
