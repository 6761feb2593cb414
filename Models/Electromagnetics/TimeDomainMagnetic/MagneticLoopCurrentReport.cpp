/*
 * Looks up one conductor loop's current in the running simulation's time-domain magnetic model and
 * returns it as a report value. The name and loop index are the whole state and go through the
 * same two keys when saved and restored; the current itself is never stored, so each evaluation
 * reads the model as it then stands.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticLoopCurrentReport.hpp"

#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

MagneticLoopCurrentReport::MagneticLoopCurrentReport(std::string name, int loopIndex)
    : name_(std::move(name)), loop_index_(loopIndex)
{
}

MagneticLoopCurrentReport::MagneticLoopCurrentReport(Properties const& properties) : SerializableObject(properties)
{
    // Name and index are read here alone: load() does nothing, so later property changes leave
    // both as they are.
    properties.load(name_, "Name");
    properties.load(loop_index_, "LoopIndex");
}

Value MagneticLoopCurrentReport::evaluate() const
{
    auto const& models = *Simulation::getInstance().getModelManager();
    models.requireInitializationSucceeded(std::format("MagneticLoopCurrentReport '{}'", getName()));
    return Value(models.has<TimeDomainMagneticModel>(true)->getLoopCurrent(loop_index_));
}

void MagneticLoopCurrentReport::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("LoopIndex", loop_index_);
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::MagneticLoopCurrentReport)
