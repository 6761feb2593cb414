#pragma once
// The fixed order of the models: validation, initialisation, solves, time-step and
// mesh-change notifications and coupling providers all follow it, not the order in
// which a script adds the models.
#include <string_view>

namespace vornel {

class ModelPriority
{
  public:
    // Lower numbers come first. A key outside the table is an ApplicationException, so a
    // model without a place in the order can never be added.
    static int getPriority(std::string_view key);
};

} // namespace vornel
