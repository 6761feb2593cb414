#pragma once
// A monitor samples on events and keeps a history; this base owns its events and their
// subscription, and saves and restores them.
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Support/SimulationBound.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vornel {

class Event;
class EventManager;

class MonitorTrait : public NameTrait, public SerializationTrait, public SimulationBound
{
  public:
    // Samples once at initialisation and after every time step unless told otherwise.
    MonitorTrait();
    ~MonitorTrait() override = default;

    std::string_view getName() const override = 0;
    virtual void evaluate(double time) const = 0;
    void load(Properties const& properties) override = 0;
    void save(Properties& properties) const override = 0;

    void setEvents(std::vector<std::shared_ptr<Event>> events);
    std::vector<std::shared_ptr<Event>> const& getEvents() const { return events_; }
    void subscribeEvents();
    bool isSubscribed() const { return subscribed_; }
    bool isInitializationSampled() const { return initialization_sampled_; }

    void saveEvents(Properties& properties) const;
    void loadEvents(Properties const& properties);

    // Forgets what the monitor saw, for a run that starts again from its beginning: it then
    // samples as in the first run, its initialisation included. Its events are restarted
    // with every other by the event manager.
    void restart();

    // A loaded monitor against the loaded runner's clock (`stepsInTime`: a time, else an
    // iteration): a sample it holds, or a time event that fired, past the clock is refused,
    // since the run that continues from the clock would sample those cycles again.
    void checkLoadedClock(double clock, bool stepsInTime) const;

  protected:
    virtual void clearSamples() = 0;
    // The cycle value of the latest sample the monitor holds and the record key holding it;
    // none for a monitor without samples or without their cycles.
    virtual std::optional<std::pair<double, std::string_view>> latestSample() const { return std::nullopt; }

  private:
    std::vector<std::shared_ptr<Event>> events_;
    bool subscribed_ = false;
    // The event manager the callbacks were given to. A file load replaces the simulation's
    // manager, and a monitor added again afterwards must follow the new one; the callbacks
    // left in a replaced manager answer only while `subscription_` is the one they hold,
    // and never once the monitor is gone.
    std::weak_ptr<EventManager> subscribed_manager_;
    std::shared_ptr<int> subscription_;
    bool initialization_sampled_ = false;
    // A monitor loaded after it sampled the saved run's initialisation does not sample the
    // continued run's again.
    bool skip_initialization_ = false;
};

} // namespace vornel
