/*
 * Exercises the events that decide when subscribed callbacks run. Counting events are driven by
 * calling fire on a bare EventManager, while time events need a Simulation with an UnsteadyRunner,
 * whose clock they compare with their targets. A subscription pairs a shared event with a
 * callback, and the event keeps its own progress (a counter or a next index), which the tests read
 * back after firing.
 */
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"

#include "TestUtils.hpp"

#include <stdexcept>

using namespace vornel;

TEST(Events, StrideCountsAnnouncementsNotCallbacks)
{
    EventManager manager;
    auto everySecond = std::make_shared<StrideEvent>(Event::Kind::Iteration, 2);
    auto separate = std::make_shared<StrideEvent>(Event::Kind::Iteration, 2);
    std::vector<std::string> calls;
    // Two subscriptions around "c" share one event object, so their callbacks run together: "b"
    // comes before "c" although it was subscribed after it.
    manager.subscribe(everySecond, [&] { calls.push_back("a"); });
    manager.subscribe(separate, [&] { calls.push_back("c"); });
    manager.subscribe(everySecond, [&] { calls.push_back("b"); });
    manager.subscribe(everySecond, nullptr);
    for (int i = 0; i < 4; ++i) manager.fire(Event::Kind::Iteration);
    manager.fire(Event::Kind::TimeStep); // nobody listens
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
    // The counter moves once per announcement: 4 after four fires, although three subscriptions
    // share this event, one of them with no callback. The stride of 2 lets two of the four
    // through.
    EXPECT_EQ(everySecond->getCounter(), 4);
    EXPECT_EQ(separate->getCounter(), 4);
}

TEST(Events, StrideBelowOneIsRefused)
{
    EXPECT_THROW_MSG(StrideEvent(Event::Kind::TimeStep, 0), std::invalid_argument, "StrideEvent stride must be >= 1");
}

TEST(Events, SubscribingWhileFiringIsSafe)
{
    EventManager manager;
    int fired = 0;
    int added = 0;
    std::function<void()> spawn = [&] {
        ++fired;
        // Enough new subscriptions to grow the list past its capacity several times.
        for (int i = 0; i < 64; ++i, ++added) manager.subscribe(std::make_shared<Event>(Event::Kind::Iteration), [&] {
            ++fired;
        });
    };
    auto event = std::make_shared<Event>(Event::Kind::Iteration);
    manager.subscribe(event, spawn);
    manager.fire(Event::Kind::Iteration);
    EXPECT_EQ(fired, 1); // the new subscriptions wait for the next announcement
    manager.fire(Event::Kind::Iteration);
    // The second announcement runs `spawn` again and the 64 callbacks added by the first. The 64
    // that `spawn` adds this time wait in turn, so the total is 66 and not 130.
    EXPECT_EQ(fired, 1 + 1 + 64);
}

TEST(Events, TimeEventSortsAndFiresOncePerTarget)
{
    auto simulation = Simulation::New("events");
    auto runner = std::make_shared<UnsteadyRunner>(0.45, 0.15, 0);
    simulation->setRunner(runner);
    auto targets = std::make_shared<TimeEvent>(std::vector<double>{0.3, 0.1, 0.2});
    EXPECT_EQ(targets->getTimes(), (std::vector<double>{0.1, 0.2, 0.3}));
    std::vector<double> firedAt;
    simulation->getEventManager()->subscribe(targets, [&] { firedAt.push_back(runner->getCycleValue()); });
    simulation->run();
    // The clock reaches 0.15, 0.30 and 0.45. The first step passes the target 0.1, the second
    // passes 0.2 and 0.3 together and gives a single call, and the third finds no target left, so
    // the index ends at 3.
    ASSERT_EQ(firedAt.size(), 2u);
    EXPECT_NEAR(firedAt[0], 0.15, 1e-12);
    EXPECT_NEAR(firedAt[1], 0.30, 1e-12);
    EXPECT_EQ(targets->getNextIndex(), 3u);

    auto never = std::make_shared<TimeEvent>(std::vector<double>{});
    EXPECT_FALSE(never->shouldFire());
}

TEST(Events, TimeEventComparesTheClockExactly)
{
    // 8 x 0.1 sums to just below 0.8, so the target is first reached at step 9.
    auto simulation = Simulation::New("events");
    auto runner = std::make_shared<UnsteadyRunner>(1.0, 0.1, 0);
    simulation->setRunner(runner);
    unsigned firedAt = 0;
    simulation->getEventManager()->subscribe(std::make_shared<TimeEvent>(std::vector<double>{0.8}),
                                             [&] { firedAt = runner->getCurrentTimeStep(); });
    simulation->run();
    EXPECT_EQ(firedAt, 9u);
}

TEST(Events, ManagerSavesOnlyItsClassName)
{
    EventManager manager;
    // A live subscription is needed here to show that the record leaves subscriptions out; they
    // have to be made again after a restore.
    manager.subscribe(std::make_shared<Event>(Event::Kind::TimeStep), [] {});
    Properties record;
    manager.save(record);
    EXPECT_EQ(record.getJson().dump(), R"({"ClassName":"EventManager"})");
    EXPECT_EQ(to_string(static_cast<Event::Kind>(9)), "Unknown");
}
