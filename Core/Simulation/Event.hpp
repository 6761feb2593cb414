#pragma once
// Moments of a run that output follows: the simulation and its runners announce them,
// and every subscribed event of the announced kind decides whether its callbacks run.
#include "Core/Serialization/Serialization.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vornel {

class Event
{
  public:
    // Times are sorted, which NaN would leave in no order; a time before the clock fires at the
    // next step.
    static constexpr auto Admits = admits(Range::whole("stride", "Stride", 1, 2147483647.0));

    enum class Kind : std::uint8_t
    {
        Initialization = 0,
        RunCompletion = 1,
        TimeStep = 2,
        Iteration = 3,
    };

    explicit Event(Kind kind) : kind_(kind) {}
    virtual ~Event() = default;

    // Stateful in the derived events, so it is asked once per announcement.
    virtual bool shouldFire() { return true; }
    // As before the first announcement, for a run that starts again.
    virtual void restart() {}

    Kind getKind() const { return kind_; }

  private:
    Kind kind_;
};

// "Initialization", ..., or "Unknown" for a value outside the enumeration.
std::string_view to_string(Event::Kind kind);

// An event's record: its "Kind", its "Type" ("Every", "Stride" or "Time") with what makes it
// fire, and how far it has counted.
void saveEvent(Properties& record, Event const& event);

// Fires on every stride-th announcement of its kind.
class StrideEvent : public Event
{
  public:
    StrideEvent(Kind kind, int stride);

    bool shouldFire() override;
    void restart() override { counter_ = 0; }

    int getStride() const { return stride_; }
    int getCounter() const { return counter_; }
    void setCounter(int counter) { counter_ = counter; }

  private:
    int stride_;
    int counter_ = 0;
};

// Fires on the first time step whose time reaches the next target; several targets
// passed in one step fire once together.
class TimeEvent : public Event
{
  public:
    explicit TimeEvent(std::vector<double> times);

    bool shouldFire() override;
    void restart() override { next_ = 0; }

    std::vector<double> const& getTimes() const { return times_; }
    std::uint64_t getNextIndex() const { return next_; }
    void setNextIndex(std::uint64_t next) { next_ = next; }

  private:
    std::vector<double> times_;
    std::uint64_t next_ = 0;
};

class EventManager : public SerializableObject, public SerializationTrait
{
  public:
    VORNEL_CLASS_KEY("EventManager")

    using Callback = std::function<void()>;

    struct Subscription
    {
        std::shared_ptr<Event> event;
        std::vector<Callback> callbacks;
    };

    EventManager();
    explicit EventManager(Properties const& properties);

    // One subscription per event object; a second callback for the same object joins it.
    void subscribe(std::shared_ptr<Event> const& event, Callback callback);
    void fire(Event::Kind kind) const;
    // Every subscribed event as before the first announcement: a run that starts again from
    // its beginning fires them where the first run did.
    void restart() const;

    // Subscriptions hold callbacks into live objects and are not saved.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    std::unordered_map<Event::Kind, std::vector<Subscription>> subscriptions_;
};

} // namespace vornel
