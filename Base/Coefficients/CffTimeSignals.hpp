#pragma once
// Scalar input functions of the simulation time only. Their engines read the time from
// the registered function "Time" at every evaluation, so a form built once follows the
// run; getValue() answers for the unsteady runner's current time outside assembly.
#include "Core/Types/Interpolation.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Types/Table.hpp"

#include <string>
#include <vector>

namespace vornel {

class CffGaussianPulse : public CffScalarVariableInputTrait
{
  public:
    VORNEL_CLASS_KEY("CffGaussianPulse")
    // The envelope divides by the width.
    static constexpr auto Admits =
        admits(Range::finite("amplitude", "Amplitude"), Range::finite("frequency", "Frequency"),
               Range::finite("pulse_width", "PulseWidth"), Range::finite("delay", "Delay"),
               Range::finite("phase", "Phase"));

    class CffEngine;

    struct Parameters
    {
        double amplitude = 0.0;
        double frequency = 0.0;
        double pulse_width = 0.0;
        double delay = 0.0;
        double phase = 0.0;
    };

    explicit CffGaussianPulse(Parameters const& parameters);
    CffGaussianPulse(double amplitude, double frequency, double pulse_width, double delay, double phase);
    explicit CffGaussianPulse(Properties const& properties);

    // A Gaussian-windowed cosine: A exp(-(t - t_d)^2 / tau^2) cos(2 pi f (t - t_d) + phase).
    static double evaluate(Parameters const& p, double t);

    std::string_view getName() const override;
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
    double getValue() const;
    Parameters const& getParameters() const { return parameters_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    void admit() const;

    Parameters parameters_;
};

class CffSinusoidal : public CffScalarVariableInputTrait
{
  public:
    VORNEL_CLASS_KEY("CffSinusoidal")
    static constexpr auto Admits = admits(Range::finite("amplitude", "Amplitude"), Range::finite("frequency", "Frequency"),
                                          Range::finite("phase", "Phase"));

    class CffEngine;

    struct Parameters
    {
        double amplitude = 0.0;
        double frequency = 0.0;
        double phase = 0.0;
    };

    explicit CffSinusoidal(Parameters const& parameters);
    CffSinusoidal(double amplitude, double frequency, double phase);
    explicit CffSinusoidal(Properties const& properties);

    // A sin(2 pi f t + phase), the phase in degrees.
    static double evaluate(Parameters const& p, double t);

    std::string_view getName() const override;
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
    double getValue() const;
    Parameters const& getParameters() const { return parameters_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    void admit() const;

    Parameters parameters_;
};

// A tabulated signal, interpolated linearly and held at its end values.
class CffTimeTable : public CffScalarVariableInputTrait
{
  public:
    VORNEL_CLASS_KEY("CffTimeTable")
    static constexpr auto Admits = admits(Range::finite("time"), Range::finite("value"));

    CffTimeTable(std::vector<double> const& time, std::vector<double> const& value);
    explicit CffTimeTable(Properties const& properties);

    std::string_view getName() const override;
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
    double getValue() const;
    Table const& getTable() const { return table_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    void setTable(Table table);

    std::string abscissa_name_ = "Time";
    Table table_;
    LinearInterpolation interpolation_;
};

} // namespace vornel
