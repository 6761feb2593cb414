#pragma once
// Rigid transforms and the motions a script attaches to a marked volume part: a prescribed
// oscillation, a rotation at a constant rate, and a one-degree-of-freedom translation
// driven by a force report. `step` answers the increment of one time step, `pose` the
// transform from the configuration at t = 0.
#include "Core/Support/SimulationBound.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Types/FixedVector.hpp"

#include <cstdint>
#include <format>
#include <string>
#include <string_view>

namespace vornel::Models::RigidBodyMotion {

// x ↦ R·x + t. Nothing checks that R is orthogonal; `inverse` relies on it.
struct RigidTransform
{
    FixedMatrix rotation;
    FixedVector translation;

    static RigidTransform Identity();
    FixedVector apply(FixedVector const& x) const;
};

// (Rᵀ, −Rᵀ·t).
RigidTransform inverse(RigidTransform const& transform);
// b first, then a.
RigidTransform compose(RigidTransform const& a, RigidTransform const& b);

// A motion saves its parameters and its state, so that a saved simulation moves again.
class MotionTrait : public MarkerTrait, public SerializationTrait, public SimulationBound
{
  public:
    virtual RigidTransform step(double t, double dt) const = 0;
    virtual RigidTransform pose(double t) const;
    virtual std::string_view getName() const = 0;
    // Where the part stands at t relative to t = 0: its pose, or the sum of its steps for a
    // motion without one. A simulation loaded in the middle of a run puts the part there.
    virtual RigidTransform travel(double t) const { return pose(t); }
    // Back to the state of t = 0, for a run that starts again.
    virtual void restart() {}

    void load(Properties const&) override {}
};

class OscillatingMotion : public MotionTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("vornel.Models.OscillatingMotion")
    // The numbers are saved with the motion, and a record cannot hold one that is not finite;
    // a zero direction, a frequency of zero or less and a damping factor of zero or less all
    // leave a motion that is defined.
    static constexpr auto Admits =
        admits(Range::finite("direction", "Direction"), Range::finite("amplitude", "Amplitude"),
               Range::finite("frequency", "Frequency"), Range::finite("phase_angle", "PhaseAngle"),
               Range::finite("damping_factor", "DampingFactor"));

    enum class Profile : std::uint8_t
    {
        Sinusoidal = 0,
        Triangular = 1,
    };

    struct Waveform
    {
        static double sinusoidal(double amplitude, double frequency, double phase_angle, double time);
        static double triangular(double amplitude, double frequency, double phase_angle, double time);
    };

    // The direction is used as given: its length scales the displacement.
    OscillatingMotion(std::string name, Marker marker, FixedVector const& direction, double amplitude,
                      double frequency, double phase_angle, double damping_factor, Profile profile);

    explicit OscillatingMotion(Properties const& properties);

    double displacement_scalar(double t) const;

    Marker const& getMarker() const override { return marker; }
    RigidTransform step(double t, double dt) const override;
    RigidTransform travel(double t) const override { return step(0.0, t); }
    std::string_view getName() const override { return name; }
    void save(Properties& properties) const override;

  private:
    std::string name;
    Marker marker;
    FixedVector direction;
    Profile profile;
    double amplitude;      // m
    double frequency;      // Hz
    double phase_angle;    // degrees
    double damping_factor; // 1/s, decay rate of the amplitude

  private:
    // Every number against the class's ranges; `record` names the record keys.
    void admit(bool record) const;
};

class RotatingMotion : public MotionTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("vornel.Models.RotatingMotion")
    static constexpr auto Admits = admits(Range::finite("origin", "Origin"), Range::finite("axis", "Axis"),
                                          Range::finite("rotation_rate", "RotationRate"));

    RotatingMotion(std::string name, Marker marker, FixedVector const& origin, FixedVector const& axis,
                   double rotation_rate);
    explicit RotatingMotion(Properties const& properties);

    void set_rotation_rate(double rate) { rotation_rate = admitted(Admits, "RotatingMotion", "rotation_rate", rate); }
    double angular_speed() const;
    // R = c·I + s·[k]× + (1 − c)·k·kᵀ for a unit axis k; a positive angle turns right-handed.
    static FixedMatrix rotation_matrix_axis_angle(FixedVector const& axis, double angle);

    Marker const& getMarker() const override { return marker; }
    RigidTransform step(double t, double dt) const override;
    RigidTransform pose(double t) const override;
    std::string_view getName() const override { return name; }
    void save(Properties& properties) const override;

  private:
    // Scales the axis to unit length; refuses a zero one.
    void normalizeAxis();
    RigidTransform aboutAxis(double angle) const;

    std::string name;
    Marker marker;
    FixedVector origin; // a point on the axis
    FixedVector axis;   // unit length
    double rotation_rate; // revolutions per second

  private:
    // Every number against the class's ranges; `record` names the record keys.
    void admit(bool record) const;
};

class DynamicMotion : public MotionTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("vornel.Models.DynamicMotion")
    static constexpr auto Admits =
        admits(Range::finite("direction", "Direction"), Range::finite("mass", "Mass"),
               Range::finite("gravity", "Gravity"), Range::finite("initial_velocity", "InitialVelocity"),
               Range::finite("damping", "Damping"),
               Range::whole("freeze_steps", "FreezeSteps", -2147483648.0, 2147483647.0));

    DynamicMotion(std::string name, Marker marker, FixedVector const& direction, double mass,
                  std::string force_report_name, double gravity, double initial_velocity, double damping,
                  int freeze_steps);
    // With the integrator's state as it was saved.
    explicit DynamicMotion(Properties const& properties);

    double getVelocity() const { return velocity; }
    double getDisplacement() const { return displacement; }

    Marker const& getMarker() const override { return marker; }
    // One explicit step of m·s'' = F·d − m·g − c·s', at most once per start time.
    RigidTransform step(double t, double dt) const override;
    RigidTransform pose(double t) const override;
    std::string_view getName() const override { return name; }
    void restart() override;
    void save(Properties& properties) const override;

  private:
    // Refuses a mass that is not positive, then scales the direction to unit length.
    void checkAndNormalize();

    std::string name;
    Marker marker;
    FixedVector direction; // unit length, the "up" of gravity
    double mass;
    std::string force_report_name;
    double gravity;
    double damping; // N·s/m
    int freeze_steps;
    double initial_velocity; // what `restart` gives the velocity back
    // Integrator state; `step` is const in the interface.
    mutable double velocity;
    mutable double displacement = 0.0;
    mutable double last_step_time;
    mutable int step_count = 0;

  private:
    // Every number against the class's ranges; `record` names the record keys.
    void admit(bool record) const;
};

} // namespace vornel::Models::RigidBodyMotion

// The homogeneous 4×4 matrix, row by row.
template <>
struct std::formatter<vornel::Models::RigidBodyMotion::RigidTransform> : std::formatter<std::string_view>
{
    auto format(vornel::Models::RigidBodyMotion::RigidTransform const& T, std::format_context& context) const
    {
        auto const& R = T.rotation;
        auto const& t = T.translation;
        return std::format_to(context.out(), "[{} {} {} {}\n {} {} {} {}\n {} {} {} {}\n {} {} {} {}]", R(0, 0),
                              R(0, 1), R(0, 2), t(0), R(1, 0), R(1, 1), R(1, 2), t(1), R(2, 0), R(2, 1), R(2, 2),
                              t(2), 0.0, 0.0, 0.0, 1.0);
    }
};
