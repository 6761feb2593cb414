#pragma once
// Where the T-Omega formulation holds the scalar potential by more than one condition: the
// faces of a normal field keep Omega constant, and where they touch faces of a tangential
// field the constant must be that field's -H.x along the edges they share.
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticTraits.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

struct MeetingPotentials
{
    // Per vertex of the local mesh: the Omega a normal-field face holds there, NaN off them.
    std::vector<double> normal;
    // One refusal for each pair of conditions that hold Omega at different values where
    // their faces meet, the same on every process.
    std::vector<std::string> clashes;
};

// Collective. A tangential field that cannot be evaluated yet leaves the clashes empty and
// the normal faces at 0.
MeetingPotentials meetingPotentials(mfem::ParMesh& mesh,
                                    std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>> const& conditions,
                                    std::string_view modelName);

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
