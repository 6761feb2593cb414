#pragma once
// The motions that drive a mesh-motion strategy and the step they are in, as a strategy
// names them when it cannot follow: found through the model that holds the strategy and
// through the runner, since a strategy is handed neither.
#include "Models/RigidBodyMotion/Motions.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vornel::Models::RigidBodyMotion {

class MeshMotionStrategy;

struct StrategyStep
{
    std::vector<std::shared_ptr<MotionTrait>> motions; // of the model holding the strategy
    // "in step 8, from t = 0.027 s to t = 0.031 s, of the motion 'rotor'", or "as the run
    // began (t = 0 s), before the motion 'rotor' moved the mesh"; no motion clause when no
    // model holds the strategy.
    std::string text;
};

StrategyStep stepOf(MeshMotionStrategy const& strategy);

// The first line of an error's text, ending in a full stop: the library's own errors go
// on with where in its sources they were raised.
std::string asSentence(std::string_view text);

} // namespace vornel::Models::RigidBodyMotion
