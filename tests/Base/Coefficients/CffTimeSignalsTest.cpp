#include "Core/Simulation/DefaultRunner.hpp"
#include "Base/Coefficients/CffTimeSignals.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/CoefficientTestUtils.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vornel;

namespace {

struct TimeSignalFixture : ::testing::Test
{
    // Quiet: the runner's steps below would print progress lines.
    std::shared_ptr<Simulation> simulation = Simulation::New("time-signals", std::nullopt, false, Verbosity::WARNING);
    std::shared_ptr<UnsteadyRunner> runner = std::make_shared<UnsteadyRunner>(0.0, 1.0, 1);
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);

    TimeSignalFixture() { simulation->setRunner(runner); }

    // Brings the runner to time t the way a run gets there: from the start, one step of
    // length t, which lands on t exactly. A run never goes before its start, so a time
    // below 0 comes from a runner restored at that time.
    void moveTo(double t)
    {
        if (t < 0.0)
        {
            runner = std::make_shared<UnsteadyRunner>(
                Properties(nlohmann::json{{"TotalTime", 0.0}, {"TimeStepSize", 1.0}, {"TotalInnerIterations", 1},
                                          {"CurrentTime", t}, {"CurrentTimeStep", 1}, {"IterationCount", 0}}));
            simulation->setRunner(runner);
            return;
        }
        runner->reset();
        if (t > 0.0) runner->setTimeStepSize(t);
        runner->advance(t > 0.0 ? 1 : 0);
    }

    double at(CffScalarVariableTrait const& f, double t)
    {
        moveTo(t);
        return test::evalScalar(*f.getEngine(), mesh, 0);
    }
};

} // namespace

TEST_F(TimeSignalFixture, GaussianPulseClosedForms)
{
    CffGaussianPulse unit(1, 0, 1, 0, 0);
    EXPECT_EQ(at(unit, 0.0), 1.0);
    EXPECT_EQ(at(unit, 1.0), 0.36787944117144233);
    EXPECT_EQ(at(unit, -1.0), 0.36787944117144233);

    EXPECT_DOUBLE_EQ(at(CffGaussianPulse(2, 1, 1, 3, 0), 3.0), 2.0);
    EXPECT_EQ(at(CffGaussianPulse(5, 0, 1, 2, 90), 2.0), 5 * 6.123233995736766e-17);
}

TEST_F(TimeSignalFixture, SinusoidClosedForms)
{
    CffSinusoidal s(2, 50, 0);
    EXPECT_EQ(at(s, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(at(s, 0.005), 2.0);
    EXPECT_DOUBLE_EQ(at(CffSinusoidal(2, 50, 90), 0.0), 2.0);

    moveTo(0.25);
    EXPECT_DOUBLE_EQ(CffSinusoidal(1, 1, 0).getValue(), 1.0);
    EXPECT_EQ(CffGaussianPulse(1, 0, 1, 0, 0).getValue(), std::exp(-0.0625));
}

// Any finite parameter has a value: a negative frequency turns the carrier round, a negative
// width gives the same pulse, a zero width gives 0 away from the peak and zero over zero, not
// a number, at it. A number that is none makes every value none and is refused where given.
TEST_F(TimeSignalFixture, ParametersTheFormulasTake)
{
    EXPECT_DOUBLE_EQ(at(CffSinusoidal(2, -50, 0), 0.005), -2.0);
    EXPECT_EQ(at(CffGaussianPulse(2, 1, -1, 3, 0), 3.5), at(CffGaussianPulse(2, 1, 1, 3, 0), 3.5));
    EXPECT_DOUBLE_EQ(at(CffGaussianPulse(1, -1, 1, 0, 0), 0.25), at(CffGaussianPulse(1, 1, 1, 0, 0), 0.25));
    EXPECT_EQ(at(CffGaussianPulse(1, 0, 0, 2, 0), 2.5), 0.0);
    EXPECT_TRUE(std::isnan(at(CffGaussianPulse(1, 0, 0, 2, 0), 2.0)));
    EXPECT_THROW_MSG(CffSinusoidal(1, std::nan(""), 0), ValueRefused,
                     "CffSinusoidal: frequency is nan; it must be a finite number.");
    // Nor could a saved record hold such a number: JSON text writes it as null, which no load
    // reads back. Every parameter and table entry is refused, on both paths.
    for (double const bad : {std::nan(""), HUGE_VAL, -HUGE_VAL})
    {
        for (int k = 0; k < 5; ++k)
        {
            double p[5] = {1, 1, 1, 0, 0};
            p[k] = bad;
            EXPECT_THROW(CffGaussianPulse(p[0], p[1], p[2], p[3], p[4]), ValueRefused) << k << " " << bad;
            if (k < 3)
            {
                EXPECT_THROW(CffSinusoidal(p[0], p[1], p[2]), ValueRefused) << k << " " << bad;
            }
        }
        EXPECT_THROW(CffTimeTable({0, bad}, {1, 2}), ValueRefused) << bad;
        EXPECT_THROW(CffTimeTable({0, 1}, {bad, 2}), ValueRefused) << bad;
    }
    EXPECT_THROW(CffSinusoidal(Properties(nlohmann::json{{"Amplitude", 1.0}, {"Frequency", HUGE_VAL}, {"Phase", 0.0}})),
                 ValueRefused);
    EXPECT_THROW(CffTimeTable(Properties(nlohmann::json{{"Table", {{"X", {0.0, HUGE_VAL}}, {"Y", {1.0, 2.0}}}}})),
                 ValueRefused);
}

TEST_F(TimeSignalFixture, EnginesFollowTheRunnerAndRepeatBitwise)
{
    CffSinusoidal s(1.5, 3.0, 10.0);
    auto engine = s.getEngine();
    moveTo(0.1);
    double const first = test::evalScalar(*engine, mesh, 0);
    EXPECT_EQ(test::evalScalar(*engine, mesh, 0), first);
    EXPECT_EQ(first, CffSinusoidal::evaluate(s.getParameters(), 0.1));
    moveTo(0.2);
    EXPECT_EQ(test::evalScalar(*engine, mesh, 0), CffSinusoidal::evaluate(s.getParameters(), 0.2));
}

TEST_F(TimeSignalFixture, TimeTable)
{
    CffTimeTable table({0, 1}, {1, 2});
    EXPECT_EQ(at(table, 0.5), 1.5);
    EXPECT_EQ(at(table, -1), 1.0);
    EXPECT_EQ(at(table, 1), 2.0);
    EXPECT_EQ(at(table, 5), 2.0);
    moveTo(0.25);
    EXPECT_EQ(table.getValue(), 1.25);

    // The table and the interpolation refuse the shape, each in its words, on both paths.
    EXPECT_THROW_MSG(CffTimeTable({0, 1}, {1}), std::runtime_error, "Table::Table: x and y must have the same size");
    EXPECT_THROW_MSG(CffTimeTable({1, 0}, {1, 2}), std::invalid_argument, "X values must be strictly increasing.");
    EXPECT_THROW_MSG(CffTimeTable(Properties(nlohmann::json{{"Table", {{"X", {0.0, 1.0}}, {"Y", {1.0}}}}})),
                     std::invalid_argument, "X and Y must be the same size.");
    // A table without points is taken; it has no value to give.
    CffTimeTable empty(std::vector<double>{}, std::vector<double>{});
    EXPECT_THROW_MSG((void)empty.getValue(), std::runtime_error, "LinearInterpolation::evaluate: the table has no points.");
}

TEST_F(TimeSignalFixture, RecordsRoundTrip)
{
    CffGaussianPulse pulse(1, 2, 3, 4, 5);
    Properties record;
    pulse.save(record);
    EXPECT_EQ(record.getJson(), nlohmann::json({{"ClassName", "CffGaussianPulse"},
                                                {"Amplitude", 1.0},
                                                {"Frequency", 2.0},
                                                {"PulseWidth", 3.0},
                                                {"Delay", 4.0},
                                                {"Phase", 5.0}}));
    auto p = std::dynamic_pointer_cast<CffGaussianPulse>(test::roundTrip(pulse));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getParameters().pulse_width, 3.0);
    Properties again;
    p->save(again);
    EXPECT_EQ(again.getJson(), record.getJson());

    CffSinusoidal sinusoid(1, 2, 3);
    Properties srecord;
    sinusoid.save(srecord);
    EXPECT_EQ(srecord.getJson(),
              nlohmann::json({{"ClassName", "CffSinusoidal"}, {"Amplitude", 1.0}, {"Frequency", 2.0}, {"Phase", 3.0}}));
    auto s = std::dynamic_pointer_cast<CffSinusoidal>(test::roundTrip(sinusoid));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getParameters().phase, 3.0);
    Properties sagain;
    s->save(sagain);
    EXPECT_EQ(sagain.getJson(), srecord.getJson());
    srecord.getJson().erase("Frequency");
    EXPECT_ANY_THROW(CffSinusoidal{srecord});

    CffTimeTable table({0, 1, 3}, {5, 6, 7});
    Properties trecord;
    table.save(trecord);
    EXPECT_EQ(trecord.getJson(), nlohmann::json({{"ClassName", "CffTimeTable"},
                                                 {"Table", {{"X", {0.0, 1.0, 3.0}}, {"Y", {5.0, 6.0, 7.0}}}}}));
    auto t = test::roundTrip(table);
    ASSERT_TRUE(t);
    Properties tagain;
    t->save(tagain);
    EXPECT_EQ(tagain.getJson(), trecord.getJson());
    EXPECT_EQ(at(*t, 2.0), 6.5);
}

TEST_F(TimeSignalFixture, EightThreadsGiveTheSerialValues)
{
    moveTo(0.0123);
    for (auto const& f : std::vector<std::shared_ptr<CffScalarVariableTrait>>{
             std::make_shared<CffSinusoidal>(2, 50, 30), std::make_shared<CffGaussianPulse>(1, 10, 0.05, 0.01, 0),
             std::make_shared<CffTimeTable>(std::vector<double>{0, 1}, std::vector<double>{1, 3})})
        EXPECT_TRUE(test::threadedMatchesSerial(*f->getEngine(), mesh));
}

TEST(TimeSignals, RequireAnUnsteadySimulation)
{
    auto simulation = std::make_shared<Simulation>("");
    simulation->setRunner(std::make_shared<DefaultRunner>());
    EXPECT_THROW_MSG(CffSinusoidal(1, 1, 0).getValue(), ApplicationException,
                     "CffSinusoidal requires an unsteady simulation.");
    EXPECT_THROW_MSG(CffGaussianPulse(1, 1, 1, 0, 0).getValue(), ApplicationException,
                     "CffGaussianPulse requires an unsteady simulation.");
    EXPECT_THROW_MSG(CffTimeTable({0}, {1}).getValue(), ApplicationException,
                     "CffTimeTable requires an unsteady simulation.");
    // Without "Time" no engine can be made.
    EXPECT_THROW_MSG(CffSinusoidal(1, 1, 0).getEngine(), std::runtime_error,
                     "CffScalar: \"Time\" not found in CffManager.");
}
