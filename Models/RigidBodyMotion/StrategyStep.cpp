/*
 * Builds the phrase a mesh-motion strategy puts into its error messages. The live simulation is
 * searched for the rigid-body model that holds the strategy, and that model's motions are joined
 * with the runner's clock. Without a simulation both the motions and the text stay empty.
 */
#include "Models/RigidBodyMotion/StrategyStep.hpp"

#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include <format>

namespace vornel::Models::RigidBodyMotion {

StrategyStep stepOf(MeshMotionStrategy const& strategy)
{
    StrategyStep step;
    if (!Simulation::hasInstance()) return step;
    auto& simulation = Simulation::getInstance();
    // The strategy is matched by address, so another strategy of the same class held by a second
    // model is not mistaken for it.
    if (auto const& models = simulation.getModelManager())
        for (auto const& model : models->getModelsInOrder())
            if (auto const* motion = dynamic_cast<RigidBodyMotionModel const*>(model.get());
                motion != nullptr && motion->getStrategy().get() == &strategy)
            {
                step.motions = motion->getMotions();
                break;
            }
    std::string names;
    for (auto const& motion : step.motions)
        names += std::format("{}'{}'", names.empty() ? "" : ", ", motion->getName());
    std::string const motions =
        names.empty() ? "" : std::format("the motion{} {}", step.motions.size() == 1 ? "" : "s", names);
    auto const* runner = dynamic_cast<UnsteadyRunner const*>(simulation.getRunner().get());
    if (runner != nullptr && runner->getCurrentTimeStep() > 0)
    {
        double const t = runner->getCycleValue();
        // The runner's clock is read as the end of the step: 0.031 with a step size of 0.004 gives
        // from 0.027 to 0.031.
        step.text = std::format("in step {}, from t = {} s to t = {} s{}", runner->getCurrentTimeStep(),
                                t - runner->getTimeStepSize(), t, motions.empty() ? "" : ", of " + motions);
    }
    else
        step.text = std::format("as the run began (t = {} s){}", runner != nullptr ? runner->getCycleValue() : 0.0,
                                motions.empty() ? "" : ", before " + motions + " moved the mesh");
    return step;
}

std::string asSentence(std::string_view text)
{
    std::string line(text.substr(0, text.find('\n')));
    // The empty test must come first, since back() is undefined on an empty string; an empty text
    // becomes a lone full stop.
    if (line.empty() || line.back() != '.') line += '.';
    return line;
}

} // namespace vornel::Models::RigidBodyMotion
