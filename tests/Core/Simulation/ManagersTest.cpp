/*
 * Checks the monitors and reports that a simulation's managers hold by name, both in use and
 * through a save and restore. A monitor carries its events, and stride and time events carry their
 * progress, so the tests save to Properties, build a new object from that record and compare the
 * two. Some edit the JSON in between to see what loading rejects and what it takes as it stands.
 */
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Types/Value.hpp"

#include "Core/Simulation/SimulationFixtures.hpp"

#include <stdexcept>

using namespace vornel;
using namespace vornel::test;

TEST(Monitors, DefaultEventsSampleAtStartAndEachStep)
{
    // An end time of 0.5 with steps of 0.25 gives two steps. The sample at 0.0 comes from the
    // Initialization event and those at 0.25 and 0.5 from the TimeStep event.
    auto simulation = Simulation::New("monitors");
    simulation->setRunner(std::make_shared<UnsteadyRunner>(0.5, 0.25, 1));
    auto monitor = std::make_shared<SampleMonitor>("probe");

    Properties fresh;
    monitor->save(fresh);
    EXPECT_EQ(fresh.getJson()["Events"].dump(),
              R"([{"Kind":"Initialization","Type":"Every"},{"Kind":"TimeStep","Type":"Every"}])");
    EXPECT_EQ(fresh.getJson()["InitializationSampled"], false);

    simulation->getMonitorManager()->addMonitor(monitor);
    // The name decides, not the object: a different monitor called "probe" is refused. Reports
    // behave otherwise, as the later of one name replaces the earlier.
    EXPECT_THROW_MSG(simulation->getMonitorManager()->addMonitor(std::make_shared<SampleMonitor>("probe")),
                     std::runtime_error, "Monitor with name 'probe' already exists.");
    EXPECT_THROW_MSG(monitor->setEvents({}), std::runtime_error,
                     "MonitorTrait::setEvents must be called before the monitor is added to MonitorManager.");
    test::OutputCapture capture;
    simulation->run();
    capture.text();
    EXPECT_EQ(monitor->samples, (std::vector<double>{0.0, 0.25, 0.5}));
    EXPECT_TRUE(monitor->isInitializationSampled());

    // Restored after the initial sample, the monitor keeps its events and knows that it took
    // the sample, so that a continued run does not take it again.
    Properties sampled;
    monitor->save(sampled);
    SampleMonitor restored(sampled);
    // Events come back in the order they were saved, which the index checks below rely on.
    ASSERT_EQ(restored.getEvents().size(), 2u);
    EXPECT_EQ(restored.getEvents()[0]->getKind(), Event::Kind::Initialization);
    EXPECT_EQ(restored.getEvents()[1]->getKind(), Event::Kind::TimeStep);
    EXPECT_TRUE(restored.isInitializationSampled());
    EXPECT_THROW_MSG(simulation->getMonitorManager()->getMonitor("nothing"), std::runtime_error,
                     "Monitor with name 'nothing' not found.");
}

TEST(Monitors, StrideAndTimeEventsKeepTheirState)
{
    SampleMonitor monitor("m");
    auto stride = std::make_shared<StrideEvent>(Event::Kind::Iteration, 3);
    // Puts the event part way through its stride, with 2 of 3 announcements counted, so that a
    // restore which started again from 0 would show.
    stride->setCounter(2);
    auto times = std::make_shared<TimeEvent>(std::vector<double>{0.5, 0.1});
    // The constructor has already sorted the times to 0.1, 0.5, so index 1 means that 0.1 has
    // fired and 0.5 is next.
    times->setNextIndex(1);
    monitor.setEvents({stride, times});
    Properties saved;
    monitor.save(saved);
    SampleMonitor restored(saved);
    ASSERT_EQ(restored.getEvents().size(), 2u);
    // These point into the events `restored` owns a share of and are used only while it lives. The
    // casts also prove that the concrete event types came back, not just plain events.
    auto const* s = dynamic_cast<StrideEvent const*>(restored.getEvents()[0].get());
    auto const* t = dynamic_cast<TimeEvent const*>(restored.getEvents()[1].get());
    ASSERT_TRUE(s && t);
    EXPECT_EQ(s->getStride(), 3);
    EXPECT_EQ(s->getCounter(), 2);
    EXPECT_EQ(t->getTimes(), (std::vector<double>{0.1, 0.5}));
    EXPECT_EQ(t->getNextIndex(), 1u);

    auto broken = saved.getJson();
    broken["Events"][0]["Stride"] = 0;
    EXPECT_THROW_MSG(SampleMonitor{Properties(broken)}, std::invalid_argument, "StrideEvent stride must be >= 1");
    // The stride is still 0 from the edit above, yet the error names the kind: the kind is
    // resolved before the stride is checked.
    broken["Events"][0]["Kind"] = "Sometimes";
    EXPECT_THROW_MSG(SampleMonitor{Properties(broken)}, std::runtime_error,
                     "MonitorTrait::loadEvents: unknown event kind 'Sometimes'.");

    // A type of no known event fires at every announcement of its kind; a counter or next index
    // outside the usual range is taken as saved.
    auto other = saved.getJson();
    other["Events"][0]["Type"] = "Sometimes";
    other["Events"][1]["NextIndex"] = 7;
    SampleMonitor plain{Properties(other)};
    ASSERT_EQ(plain.getEvents().size(), 2u);
    EXPECT_EQ(plain.getEvents()[0]->getKind(), Event::Kind::Iteration);
    // The saved "Stride" and "Counter" play no part once the type is unknown: the cast fails, and
    // the event is ready at once instead of waiting out a stride of 3.
    EXPECT_EQ(dynamic_cast<StrideEvent const*>(plain.getEvents()[0].get()), nullptr);
    EXPECT_TRUE(plain.getEvents()[0]->shouldFire());
    auto* late = dynamic_cast<TimeEvent*>(plain.getEvents()[1].get());
    ASSERT_TRUE(late);
    EXPECT_EQ(late->getNextIndex(), 7u);
    // Index 7 lies past the two times, so there is no target left to reach and the event stays
    // silent.
    EXPECT_FALSE(late->shouldFire());
    // All its times have fired: the last one is held against the clock, none past it is read.
    EXPECT_THROW_MSG(plain.checkLoadedClock(0.2, true), RecordError,
                     "Monitor 'm': the time event of its record key \"Events\" has fired at time 0.5 (\"NextIndex\" "
                     "7), past the runner's clock at time 0.2.");
    // A clock equal to the last fired time is accepted; only an earlier one, such as 0.2 against
    // 0.5, is an error.
    EXPECT_NO_THROW(plain.checkLoadedClock(0.5, true));
}

TEST(Reports, ASecondReportOfOneNameReplacesTheFirst)
{
    ReportManager reports;
    auto const b = std::make_shared<ConstantReport>("b", 1.0);
    reports.addReports({b, std::make_shared<ConstantReport>("a", 2.0)});
    // Adding the very same object again is no error and leaves its entry usable.
    reports.addReport(b);
    EXPECT_EQ(reports.getReport("b")->evaluate().Scalar(), 1.0);
    reports.addReport(std::make_shared<ConstantReport>("b", 3.0));
    // Still "a" and "b": the new "b" took the place of the old one and did not add a third entry.
    EXPECT_EQ(reports.getReports().size(), 2u);
    EXPECT_EQ(reports.getReport("b")->evaluate().Scalar(), 3.0);
    // In one list, the later of one name is kept.
    reports.addReports({std::make_shared<ConstantReport>("c", 4.0), std::make_shared<ConstantReport>("c", 5.0)});
    EXPECT_EQ(reports.getReport("c")->evaluate().Scalar(), 5.0);
    reports.addReport(std::make_shared<ConstantReport>("", 6.0));
    EXPECT_EQ(reports.getReport("")->evaluate().Scalar(), 6.0);
    reports.clearReports();
    // Starts from a cleared manager so that the record saved below holds just these two. "b" is
    // given first, which makes the order in the record a real check.
    reports.addReports({b, std::make_shared<ConstantReport>("a", 2.0)});
    EXPECT_THROW_MSG(reports.getReport("x"), std::runtime_error, "Report named: \"x\" not found");

    Properties saved;
    reports.save(saved);
    EXPECT_EQ(saved.getJson()["Reports"][0]["Name"], "a"); // in name order
    ReportManager restored(saved);
    EXPECT_EQ(restored.getReport("a")->evaluate().Scalar(), 2.0);

    auto wrong = saved.getJson();
    wrong["Reports"][0]["ClassName"] = "EventManager";
    // An event manager's record holds no "Name", which is ignored; the object is refused for its kind.
    EXPECT_THROW_MSG(ReportManager{Properties(wrong)}, std::runtime_error,
                     "Could not restore object of type \"EventManager\".");
    reports.clearReports();
    EXPECT_TRUE(reports.getReports().empty());
}
