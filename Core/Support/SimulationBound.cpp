/*
 * Numbers simulations from a counter that only grows, and stamps an object with the number live
 * when it was tied. Zero means no simulation in both places, so a nonzero stamp that differs from
 * a nonzero live number marks an object of an ended simulation. Caller scopes record per thread
 * which object a call is made on, so that a lookup further down can be checked against it.
 */
#include "Core/Support/SimulationBound.hpp"

#include <format>
#include <stdexcept>
#include <string>

namespace vornel {

namespace {

std::uint64_t counter = 0;
std::uint64_t live = 0;
// The script's call under way on an object of an ended simulation; the control server's
// thread makes calls of its own.
thread_local SimulationBound const* caller = nullptr;

} // namespace

void SimulationBound::bindToSimulation(std::string_view what) const
{
    if (live == 0) return;
    // An object tied to 1 is refused while 2 is live; one already tied to 2 passes and only takes
    // the new name.
    if (simulation_ != 0 && simulation_ != live)
        throw std::runtime_error(std::format(
            "{} was given to an earlier simulation and keeps what it built there (its spaces, subscriptions or "
            "counters); make a new one for this simulation.",
            what));
    simulation_ = live;
    what_ = what;
}

void SimulationBound::bindWith(SimulationBound const& holder, std::string_view what) const
{
    if (simulation_ != 0 || holder.simulation_ == 0) return;
    simulation_ = holder.simulation_;
    what_ = what;
}

bool SimulationBound::ofEndedSimulation() const
{
    return simulation_ != 0 && live != 0 && simulation_ != live;
}

void SimulationBound::requireOwnSimulation() const
{
    if (ofEndedSimulation())
        throw std::runtime_error(std::format(
            "{} belongs to a simulation that has ended: what it would read or change now is another "
            "simulation's. Make a new one for this simulation.",
            what_));
}

SimulationBound::Caller::Caller(SimulationBound const* object) : before_(caller)
{
    caller = object;
}

SimulationBound::Caller::~Caller()
{
    // Putting back the previous object rather than null lets calls nest.
    caller = before_;
}

void SimulationBound::requireCallerOfLiveSimulation()
{
    if (caller != nullptr) caller->requireOwnSimulation();
}

std::uint64_t SimulationBound::liveSimulation()
{
    return live;
}

std::uint64_t SimulationBound::beginSimulation()
{
    live = ++counter;
    return live;
}

void SimulationBound::endSimulation(std::uint64_t simulation)
{
    // Ending simulation 1 after 2 has begun leaves 2 live.
    if (live == simulation) live = 0;
}

} // namespace vornel
