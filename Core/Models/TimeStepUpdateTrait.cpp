#include "Core/Models/TimeStepUpdateTrait.hpp"

#include <vector>

namespace vornel {

std::unordered_set<TimeStepUpdateTrait*> TimeStepUpdateTrait::instances;

void TimeStepUpdateTrait::callAll()
{
    // A listener may create or destroy listeners while it is told; walk a snapshot and
    // skip any that has gone since.
    std::vector<TimeStepUpdateTrait*> snapshot(instances.begin(), instances.end());
    for (auto* listener : snapshot)
        if (instances.contains(listener)) listener->updateTimeStep();
}

} // namespace vornel
