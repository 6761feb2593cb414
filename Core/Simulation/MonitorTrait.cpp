/*
 * Connects a monitor's events to the simulation's event manager and carries their progress through
 * a save and load. Subscribing gives the manager one callback per event, and each callback
 * evaluates the monitor at the runner's current cycle value. Events can be replaced or loaded only
 * before subscribing. Two flags record whether the initialisation was sampled and whether the next
 * one is to be skipped, so a continued run does not sample it twice.
 */
#include "Core/Simulation/MonitorTrait.hpp"

#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/RunnerTrait.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <format>
#include <stdexcept>
#include <string>
#include <utility>

namespace vornel {

namespace {

std::shared_ptr<Event> loadEvent(Properties const& record)
{
    std::string name;
    record.load(name, "Kind");
    auto const kind = enums::fromName<Event::Kind>(name);
    if (!kind) throw std::runtime_error(std::format("MonitorTrait::loadEvents: unknown event kind '{}'.", name));
    std::string type;
    record.load(type, "Type");
    if (type == "Time")
    {
        std::vector<double> times;
        record.load(times, "Times");
        std::uint64_t next = 0;
        record.load(next, "NextIndex");
        auto event = std::make_shared<TimeEvent>(std::move(times));
        // The index counts into the sorted times: with times 1, 2 and 5 and an index of 2, the
        // event next waits for 5.
        event->setNextIndex(next);
        return event;
    }
    if (type == "Stride")
    {
        int stride = 0;
        record.load(stride, "Stride");
        int counter = 0;
        record.load(counter, "Counter");
        auto event = std::make_shared<StrideEvent>(*kind, stride);
        // A stride of 10 with a counter of 7 fires on the third announcement after loading.
        event->setCounter(counter);
        return event;
    }
    // "Every", and any type this build does not know, fires at every announcement of its kind.
    return std::make_shared<Event>(*kind);
}

} // namespace

MonitorTrait::MonitorTrait()
    : events_{std::make_shared<Event>(Event::Kind::Initialization), std::make_shared<Event>(Event::Kind::TimeStep)}
{
}

void MonitorTrait::setEvents(std::vector<std::shared_ptr<Event>> events)
{
    // The manager holds the old event objects once subscribed, so a new list would never be
    // announced to.
    if (subscribed_)
        throw std::runtime_error("MonitorTrait::setEvents must be called before the monitor is added to "
                                 "MonitorManager.");
    events_ = std::move(events);
}

void MonitorTrait::subscribeEvents()
{
    auto const& manager = Simulation::getInstance().getEventManager();
    // Subscribing again to the same manager would add a second callback per event and double the
    // samples.
    if (subscribed_ && manager && subscribed_manager_.lock() == manager) return;
    if (!manager)
        throw std::runtime_error(
            std::format("Simulation: no EventManager is set, so monitor '{}' has no events to follow.", getName()));
    // Replacing the token drops the old one, which silences callbacks given out by an earlier
    // subscription.
    subscription_ = std::make_shared<int>(0);
    std::weak_ptr<int> const token = subscription_;
    for (auto const& event : events_)
    {
        if (!event) continue;
        bool const initialization = event->getKind() == Event::Kind::Initialization;
        manager->subscribe(event, [this, token, initialization] {
            // This check must come before any member is used, since `this` may no longer exist.
            if (token.expired()) return;
            // The exchange clears the flag, so one skip is spent and a later initialisation is
            // sampled.
            if (initialization && std::exchange(skip_initialization_, false)) return;
            evaluate(Simulation::getInstance().requireRunner().getCycleValue());
            // Set after evaluate, so a sample that throws is not recorded as taken.
            if (initialization) initialization_sampled_ = true;
        });
    }
    subscribed_ = true;
    subscribed_manager_ = manager;
}

void MonitorTrait::saveEvents(Properties& properties) const
{
    auto array = nlohmann::json::array();
    for (auto const& event : events_)
    {
        if (!event) continue;
        Properties record;
        saveEvent(record, *event);
        array.push_back(std::move(record.getJson()));
    }
    properties.save("Events", std::move(array));
    properties.save("InitializationSampled", initialization_sampled_);
}

void MonitorTrait::loadEvents(Properties const& properties)
{
    // A record without events leaves the monitor its present ones.
    if (!properties.hasKey("Events")) return;
    bool sampled = initialization_sampled_;
    if (properties.hasKey("InitializationSampled")) properties.load(sampled, "InitializationSampled");
    std::vector<std::shared_ptr<Event>> events;
    properties.loadEach("Events", [&events](Properties const& record) { events.push_back(loadEvent(record)); });
    // Nothing changes unless the whole list could be read.
    setEvents(std::move(events));
    initialization_sampled_ = sampled;
    skip_initialization_ = sampled;
}

void MonitorTrait::checkLoadedClock(double clock, bool stepsInTime) const
{
    char const* const counter = stepsInTime ? "time" : "iteration";
    // A time event fires a little before its time, within rounding of the step.
    double const slack = 1e-6 * std::abs(clock);
    // At a clock of 200 the slack is 0.0002: a sample at 200.0001 passes, one at 200.001 is
    // refused.
    if (auto const sample = latestSample(); sample && sample->first > clock + slack)
        throw RecordError(std::format("Monitor '{}': record key \"{}\" holds a sample at {} {:g}, past the runner's "
                                      "clock at {} {:g}; the run continued from the clock would sample that {} again.",
                                      getName(), sample->second, counter, sample->first, counter, clock, counter));
    for (auto const& event : events_)
    {
        // The cast also gives null for an empty entry, so that is passed over along with the other
        // event types.
        auto const* time = dynamic_cast<TimeEvent const*>(event.get());
        if (!time) continue;
        // A record's next index may pass its times (all of them have fired then): the last
        // one fired is read, never one past the end.
        auto const fired = std::min<std::uint64_t>(time->getNextIndex(), time->getTimes().size());
        // Times are sorted, so the last one fired is the latest: with times 1, 2 and 5, an index
        // of 2 and a clock of 1.5, the 2 is refused.
        if (fired > 0 && time->getTimes()[fired - 1] > clock + slack)
            throw RecordError(std::format("Monitor '{}': the time event of its record key \"Events\" has fired at "
                                          "time {:g} (\"NextIndex\" {}), past the runner's clock at {} {:g}.",
                                          getName(), time->getTimes()[fired - 1], time->getNextIndex(), counter,
                                          clock));
    }
}

void MonitorTrait::restart()
{
    // The subscription stays in place, so the monitor need not be added again.
    clearSamples();
    initialization_sampled_ = false;
    skip_initialization_ = false;
}

} // namespace vornel
