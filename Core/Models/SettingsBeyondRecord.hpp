#pragma once
// What a script sets on a model or its solver that the model's record does not keep, but that
// chooses the model's collective steps all the same (a frozen solver skips its solve, a time
// integration takes other steps). Every process must hold the same; the set-up comparison
// before a run reads them from the models that have any.
#include <nlohmann/json.hpp>

namespace vornel {

class SettingsBeyondRecordTrait
{
  public:
    virtual ~SettingsBeyondRecordTrait() = default;
    // An object of the settings, by the names they are shown by.
    virtual nlohmann::json settingsBeyondRecord() const = 0;
};

} // namespace vornel
