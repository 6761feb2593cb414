#pragma once
// What an input given as a formula of the position (and the time) tells the validation: its
// values can be read at the mesh's points before the run, as a constant's numbers are, so a
// formula that leaves its admitted range somewhere in the domain is refused before the run
// rather than giving a meaningless answer there.
#include "Core/MFEM/Forward.hpp"

#include <memory>

namespace vornel {

class PositionalNumbersTrait
{
  public:
    virtual ~PositionalNumbersTrait() = default;
    // An engine of the input's values when they depend on the position and the time alone
    // (the time as it stands at validation: the run's start); null when they read anything
    // else (a field not solved yet), which is left to the checks where it is evaluated.
    virtual std::shared_ptr<mfem::Coefficient const> positionalEngine() const = 0;
};

} // namespace vornel
