#include "Core/Simulation/MonitorTrait.hpp"

#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/RunnerTrait.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <format>
#include <stdexcept>
#include <utility>

namespace vornel {

namespace {

std::shared_ptr<Event> loadEvent(nlohmann::json const& element)
{
    Properties record(element);
    std::string kindName;
    record.load(kindName, "Kind");
    auto kind = enums::fromName<Event::Kind>(kindName);
    if (!kind) throw std::runtime_error("MonitorTrait::loadEvents: unknown event kind '" + kindName + "'.");
    std::string type;
    record.load(type, "Type");
    if (type == "Time")
    {
        std::vector<double> times;
        record.load(times, "Times");
        std::uint64_t next = 0;
        record.load(next, "NextIndex");
        auto event = std::make_shared<TimeEvent>(std::move(times));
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
        event->setCounter(counter);
        return event;
    }
    return std::make_shared<Event>(*kind);
}

} // namespace

MonitorTrait::MonitorTrait()
    : events_{std::make_shared<Event>(Event::Kind::Initialization), std::make_shared<Event>(Event::Kind::TimeStep)}
{
}

void MonitorTrait::setEvents(std::vector<std::shared_ptr<Event>> events)
{
    if (subscribed_)
        throw std::runtime_error(std::format("Monitor '{}': its events are set before it is added to the monitor "
                                             "manager; make a new monitor with the events wanted.",
                                             getName()));
    events_ = std::move(events);
}

void MonitorTrait::subscribeEvents()
{
    if (subscribed_) return;
    auto const& manager = Simulation::getInstance().getEventManager();
    if (!manager) throw std::runtime_error("MonitorTrait::subscribeEvents: the simulation has no event manager.");
    for (auto const& event : events_)
    {
        if (!event) continue;
        bool const initialization = event->getKind() == Event::Kind::Initialization;
        manager->subscribe(event, [this, initialization] {
            if (initialization && std::exchange(skip_initialization_, false)) return;
            evaluate(Simulation::getInstance().requireRunner().getCycleValue());
            if (initialization) initialization_sampled_ = true;
        });
    }
    subscribed_ = true;
}

void MonitorTrait::saveEvents(Properties& properties) const
{
    auto array = nlohmann::json::array();
    for (auto const& event : events_)
    {
        if (!event) continue;
        Properties record;
        record.save("Kind", event->getKind());
        if (auto const* stride = dynamic_cast<StrideEvent const*>(event.get()))
        {
            record.save("Type", "Stride");
            record.save("Stride", stride->getStride());
            record.save("Counter", stride->getCounter());
        }
        else if (auto const* time = dynamic_cast<TimeEvent const*>(event.get()))
        {
            record.save("Type", "Time");
            record.save("Times", time->getTimes());
            record.save("NextIndex", time->getNextIndex());
        }
        else
        {
            record.save("Type", "Every");
        }
        array.push_back(std::move(record.getJson()));
    }
    properties.save("Events", std::move(array));
    properties.save("InitializationSampled", initialization_sampled_);
}

void MonitorTrait::loadEvents(Properties const& properties)
{
    if (!properties.hasKey("Events")) return;
    bool sampled = initialization_sampled_;
    if (properties.hasKey("InitializationSampled")) properties.load(sampled, "InitializationSampled");
    std::vector<std::shared_ptr<Event>> events;
    for (auto const& element : properties.load("Events")) events.push_back(loadEvent(element));
    // Nothing changes unless the whole list could be read.
    setEvents(std::move(events));
    initialization_sampled_ = sampled;
    skip_initialization_ = sampled;
}

void MonitorTrait::restart()
{
    clearSamples();
    initialization_sampled_ = false;
    skip_initialization_ = false;
}

} // namespace vornel
