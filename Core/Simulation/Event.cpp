#include "Core/Simulation/Event.hpp"

#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Simulation/RunnerTrait.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <algorithm>
#include <cmath>
#include <format>
#include <stdexcept>
#include <string>

namespace vornel {

std::string_view to_string(Event::Kind kind)
{
    switch (kind)
    {
    case Event::Kind::Initialization: return "Initialization";
    case Event::Kind::RunCompletion: return "RunCompletion";
    case Event::Kind::TimeStep: return "TimeStep";
    case Event::Kind::Iteration: return "Iteration";
    }
    return "Unknown";
}

StrideEvent::StrideEvent(Kind kind, int stride) : Event(kind), stride_(stride)
{
    if (stride < 1) throw std::invalid_argument("StrideEvent stride must be >= 1");
}

bool StrideEvent::shouldFire()
{
    ++counter_;
    return counter_ % stride_ == 0;
}

TimeEvent::TimeEvent(std::vector<double> times) : Event(Kind::TimeStep), times_(std::move(times))
{
    // NaN has no place in the order: sorting with it is undefined, and a NaN target, never
    // reached, would hold back every target after it. An infinite one has no place in the
    // record, which would write it as null.
    for (std::size_t i = 0; i < times_.size(); ++i)
        if (!std::isfinite(times_[i]))
            throw ValueRefused("AtTimesEvent", std::format("times[{}]", i), std::format("{}", times_[i]),
                               "a finite number");
    std::ranges::sort(times_);
}

bool TimeEvent::shouldFire()
{
    if (next_ >= times_.size()) return false;
    double const cycle = Simulation::getInstance().requireRunner().getCycleValue();
    if (!(cycle >= times_[next_])) return false;
    while (next_ < times_.size() && times_[next_] <= cycle) ++next_;
    return true;
}

EventManager::EventManager() {}

void saveEvent(Properties& record, Event const& event)
{
    record.save("Kind", event.getKind());
    if (auto const* stride = dynamic_cast<StrideEvent const*>(&event))
    {
        record.save("Type", "Stride");
        record.save("Stride", stride->getStride());
        record.save("Counter", stride->getCounter());
    }
    else if (auto const* time = dynamic_cast<TimeEvent const*>(&event))
    {
        record.save("Type", "Time");
        record.save("Times", time->getTimes());
        record.save("NextIndex", time->getNextIndex());
    }
    else
    {
        record.save("Type", "Every");
    }
}

EventManager::EventManager(Properties const& properties) : SerializableObject(properties) {}

void EventManager::subscribe(std::shared_ptr<Event> const& event, Callback callback)
{
    if (!event) throw std::invalid_argument("EventManager::subscribe: the event is empty.");
    auto& list = subscriptions_[event->getKind()];
    auto it = std::ranges::find_if(list, [&](Subscription const& s) { return s.event == event; });
    if (it != list.end())
        it->callbacks.push_back(std::move(callback));
    else
        list.push_back(Subscription{event, {std::move(callback)}});
}

void EventManager::restart() const
{
    for (auto const& [kind, subscriptions] : subscriptions_)
        for (auto const& subscription : subscriptions) subscription.event->restart();
}

void EventManager::fire(Event::Kind kind) const
{
    auto found = subscriptions_.find(kind);
    if (found == subscriptions_.end()) return;
    PerformanceTracker tracker(std::format("EventManager::fire({})", to_string(kind)));
    // A callback may subscribe while we dispatch, which can grow (and move) the lists we
    // walk: visit only what existed when the announcement began, by index, and hold our
    // own copies of the event and of each callback while they run.
    std::size_t const count = found->second.size();
    for (std::size_t i = 0; i < count; ++i)
    {
        auto event = subscriptions_.at(kind)[i].event;
        std::size_t const callbacks = subscriptions_.at(kind)[i].callbacks.size();
        if (!event->shouldFire()) continue;
        for (std::size_t j = 0; j < callbacks; ++j)
        {
            Callback callback = subscriptions_.at(kind)[i].callbacks[j];
            if (callback) callback();
        }
    }
}

void EventManager::load(Properties const&) {}

void EventManager::save(Properties& properties) const
{
    saveClassName(properties);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::EventManager)
