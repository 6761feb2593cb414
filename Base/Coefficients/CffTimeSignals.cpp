/*
 * Turns simulation time into a scalar value, as a windowed cosine, a sinusoid or a linearly
 * interpolated table. Parameters are checked on each path that sets them, and getEngine() then
 * builds an engine that holds its own parameters or interpolation together with the engine of the
 * "Time" function, so a later load() does not reach engines already handed out. At a point, the
 * engine first evaluates the time engine and then applies the signal to the result. The two
 * closed-form signals go through a small memo on the way, the table does not. getValue() applies
 * the same formula or interpolation to the runner's time instead.
 */
#include "Base/Coefficients/CffTimeSignals.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Support/Assert.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <mfem.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace vornel {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double twoPi = 6.283185307179586;

using TimeEngine = std::shared_ptr<mfem::Coefficient const>;

// The lookup by name happens once, while a signal's engine is being built. The engine then keeps
// the shared pointer, which keeps the time engine alive and spares a lookup per point.
TimeEngine timeEngine(std::string const& name)
{
    return Simulation::getInstance().getCoefficientManager()->getCffScalar(name)->getEngine();
}

double runnerTime(std::string const& message)
{
    return NeedsA<UnsteadyRunner>(Simulation::getInstance().getRunner(), message).getTime();
}

// Eval is a non-const member in MFEM, so the cast is needed to call it through the pointer to
// const that the engines hold.
double timeAt(TimeEngine const& time, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    return const_cast<mfem::Coefficient&>(*time).Eval(T, ip);
}

// Within one assembly every point asks for the same time; the thread of slot 0 keeps the
// last answer. A line fills its own cache line so that it shares one with nothing else.
struct alignas(64) MemoLine
{
    // NaN compares unequal to every number, so the first call misses whatever its time is. A start
    // value of 0.0 would make a first call at t = 0 return the 0.0 below instead of the signal.
    double time = std::numeric_limits<double>::quiet_NaN();
    double value = 0.0;
};
// The two doubles take 16 bytes and alignas pads them to 64. The assertion stops the build if
// added fields push the struct into a second line.
static_assert(sizeof(MemoLine) == 64);

// The time and parameters of a signal engine, with the memo of thread slot 0.
template <typename Function>
class MemoSignal
{
  public:
    using Parameters = typename Function::Parameters;

    MemoSignal(Parameters const& parameters, TimeEngine time)
        : parameters_(parameters), time_(std::move(time)), memo_(std::make_unique<MemoLine[]>(lines))
    {
    }

    // Only slot 0 reads or writes the memo, without a lock, which relies on no two threads holding
    // slot 0 at once. Other slots compute the value afresh at each point and get the same result.
    double operator()(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double const t = timeAt(time_, T, ip);
        int const slot = Core::Machine::thread_slot();
        if (slot < lines)
        {
            MemoLine& line = memo_[static_cast<std::size_t>(slot)];
            // The comparison is exact on purpose: a time that differs in the last bit is computed
            // again, so the memo never returns the value of a nearby time.
            if (line.time == t) return line.value;
            double const value = Function::evaluate(parameters_, t);
            line.time = t;
            line.value = value;
            return value;
        }
        return Function::evaluate(parameters_, t);
    }

  private:
    // Sets both the array size and the slot test above, so the two cannot drift apart. With 1,
    // slot 0 uses the memo and slot 1 goes straight to Function::evaluate.
    static constexpr int lines = 1;
    Parameters parameters_;
    TimeEngine time_;
    // Constness does not pass through the pointer, which is what lets the const call operator
    // update the line.
    std::unique_ptr<MemoLine[]> memo_;
};

class CffXYTable
{
  public:
    class CffEngine final : public ScalarEngine<CffEngine>
    {
      public:
        CffEngine(TimeEngine abscissa, LinearInterpolation interpolation)
            : abscissa_(std::move(abscissa)), interpolation_(std::move(interpolation))
        {
        }
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            // The point matters only through the abscissa engine: its value there is the position
            // looked up in the table.
            return interpolation_.evaluate(timeAt(abscissa_, T, ip));
        }

      private:
        TimeEngine abscissa_;
        LinearInterpolation interpolation_;
    };
};

} // namespace

class CffGaussianPulse::CffEngine final : public ScalarEngine<CffGaussianPulse::CffEngine>
{
  public:
    CffEngine(Parameters const& parameters, TimeEngine time) : signal_(parameters, std::move(time)) {}
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const { return signal_(T, ip); }

  private:
    MemoSignal<CffGaussianPulse> signal_;
};

class CffSinusoidal::CffEngine final : public ScalarEngine<CffSinusoidal::CffEngine>
{
  public:
    CffEngine(Parameters const& parameters, TimeEngine time) : signal_(parameters, std::move(time)) {}
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const { return signal_(T, ip); }

  private:
    MemoSignal<CffSinusoidal> signal_;
};

// ---- Gaussian pulse
CffGaussianPulse::CffGaussianPulse(Parameters const& parameters)
    : parameters_(parameters)
{
    admit();
}

void CffGaussianPulse::admit() const
{
    // The names repeat the first names listed in Admits, so a new parameter has to be added in
    // both places.
    Admission(Admits, std::string(ClassKey))
        .number("amplitude", parameters_.amplitude)
        .number("frequency", parameters_.frequency)
        .number("pulse_width", parameters_.pulse_width)
        .number("delay", parameters_.delay)
        .number("phase", parameters_.phase);
}

// Five doubles in a row: swapped arguments still compile, so keep to the order of Parameters.
// Delegation leaves the check to one constructor.
CffGaussianPulse::CffGaussianPulse(double amplitude, double frequency, double pulse_width, double delay, double phase)
    : CffGaussianPulse(Parameters{amplitude, frequency, pulse_width, delay, phase})
{
}

CffGaussianPulse::CffGaussianPulse(Properties const& properties)
    : CffScalarVariableInputTrait(properties)
{
    load(properties);
}

// The envelope falls to 1/e at a distance of one pulse_width from the delay. With amplitude 2,
// frequency 1, width 1, delay 1 and phase 0, t = 1 gives 2, and t = 2 gives 2 * exp(-1) * cos(2
// pi), about 0.736.
double CffGaussianPulse::evaluate(Parameters const& p, double t)
{
    double const d = t - p.delay;
    double const envelope = std::exp((-d * d) / (p.pulse_width * p.pulse_width));
    // The phase is in degrees. The carrier runs on d, not t, so changing the delay shifts the
    // whole waveform without altering its shape.
    double const carrier = std::cos(std::fma(twoPi * p.frequency, d, (p.phase * pi) / 180.0));
    return (envelope * p.amplitude) * carrier;
}

std::string_view CffGaussianPulse::getName() const { return ClassKey; }

CffEnginePtr<CffEngineValueType::Scalar> CffGaussianPulse::getEngine() const
{
    return std::make_shared<CffEngine>(parameters_, timeEngine("Time"));
}

double CffGaussianPulse::getValue() const
{
    return evaluate(parameters_, runnerTime("CffGaussianPulse requires an unsteady simulation."));
}

void CffGaussianPulse::load(Properties const& properties)
{
    properties.load(parameters_.amplitude, "Amplitude");
    properties.load(parameters_.frequency, "Frequency");
    properties.load(parameters_.pulse_width, "PulseWidth");
    properties.load(parameters_.delay, "Delay");
    properties.load(parameters_.phase, "Phase");
    // Comes last because it looks at all five fields.
    admit();
}

void CffGaussianPulse::save(Properties& properties) const
{
    // The keys must stay equal to those in load(), or saved records can no longer be read back.
    saveClassName(properties);
    properties.save("Amplitude", parameters_.amplitude);
    properties.save("Frequency", parameters_.frequency);
    properties.save("PulseWidth", parameters_.pulse_width);
    properties.save("Delay", parameters_.delay);
    properties.save("Phase", parameters_.phase);
}

// ---- sinusoid
CffSinusoidal::CffSinusoidal(Parameters const& parameters)
    : parameters_(parameters)
{
    admit();
}

void CffSinusoidal::admit() const
{
    Admission(Admits, std::string(ClassKey))
        .number("amplitude", parameters_.amplitude)
        .number("frequency", parameters_.frequency)
        .number("phase", parameters_.phase);
}

CffSinusoidal::CffSinusoidal(double amplitude, double frequency, double phase)
    : CffSinusoidal(Parameters{amplitude, frequency, phase})
{
}

CffSinusoidal::CffSinusoidal(Properties const& properties)
    : CffScalarVariableInputTrait(properties)
{
    load(properties);
}

// With amplitude 3, frequency 0.5 and phase 90, t = 0 gives 3 * sin(pi / 2) = 3 and t = 1 gives 3
// * sin(3 pi / 2) = -3.
double CffSinusoidal::evaluate(Parameters const& p, double t)
{
    return p.amplitude * std::sin(std::fma(twoPi * p.frequency, t, (p.phase * pi) / 180.0));
}

std::string_view CffSinusoidal::getName() const { return ClassKey; }

CffEnginePtr<CffEngineValueType::Scalar> CffSinusoidal::getEngine() const
{
    return std::make_shared<CffEngine>(parameters_, timeEngine("Time"));
}

double CffSinusoidal::getValue() const
{
    return evaluate(parameters_, runnerTime("CffSinusoidal requires an unsteady simulation."));
}

void CffSinusoidal::load(Properties const& properties)
{
    properties.load(parameters_.frequency, "Frequency");
    properties.load(parameters_.amplitude, "Amplitude");
    properties.load(parameters_.phase, "Phase");
    admit();
}

void CffSinusoidal::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Amplitude", parameters_.amplitude);
    properties.save("Frequency", parameters_.frequency);
    properties.save("Phase", parameters_.phase);
}

// ---- time table
CffTimeTable::CffTimeTable(std::vector<double> const& time, std::vector<double> const& value)
{
    // Checks the raw vectors before a Table is made from them; setTable() checks again because
    // load() reaches it without passing here.
    Admission(Admits, std::string(ClassKey)).table("time", time, "value", value);
    setTable(Table(time, value));
}

CffTimeTable::CffTimeTable(Properties const& properties)
    : CffScalarVariableInputTrait(properties) { load(properties); }

// The one place that changes table_ and interpolation_, which must describe the same data. The
// interpolation is built from the table before the table is moved away, and before either member
// changes, so a failure in the check or the build leaves the old pair intact.
void CffTimeTable::setTable(Table table)
{
    Admission(Admits, std::string(ClassKey)).table("time", table.getX(), "value", table.getY());
    LinearInterpolation interpolation(table.getX(), table.getY());
    table_ = std::move(table);
    interpolation_ = std::move(interpolation);
}

std::string_view CffTimeTable::getName() const { return ClassKey; }

CffEnginePtr<CffEngineValueType::Scalar> CffTimeTable::getEngine() const
{
    return std::make_shared<CffXYTable::CffEngine>(timeEngine(abscissa_name_), interpolation_);
}

double CffTimeTable::getValue() const
{
    return interpolation_.evaluate(runnerTime("CffTimeTable requires an unsteady simulation."));
}

void CffTimeTable::load(Properties const& properties)
{
    Table table;
    properties.load(table, "Table");
    setTable(std::move(table));
}

void CffTimeTable::save(Properties& properties) const
{
    // The interpolation is not stored, since load() rebuilds it from the table through setTable().
    saveClassName(properties);
    properties.save("Table", table_);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::CffGaussianPulse)
VORNEL_REGISTER_CLASS(vornel::CffSinusoidal)
VORNEL_REGISTER_CLASS(vornel::CffTimeTable)
