/*
 * Turns prescribed and force-driven motions of marked parts into rigid transforms, and gives the
 * small algebra to invert and chain them. A motion is built from arguments or from a saved record;
 * both ways end in the same range check, and a rotation axis or force-driven direction is then
 * scaled to unit length. The oscillation and the rotation are functions of time without state, so
 * their steps can be asked for again in any order. The force-driven motion integrates velocity and
 * displacement inside its const step, so its steps must come in time order and its pose reflects
 * the steps taken so far.
 */
#include "Models/RigidBodyMotion/Motions.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/Value.hpp"
#include "Core/Simulation/ReportTrait.hpp"

#include <array>
#include <cmath>
#include <format>
#include <limits>
#include <string>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace vornel::Models::RigidBodyMotion {

namespace {

constexpr double radiansPerTurn = 2.0 * std::numbers::pi;

// Scales v to unit length; a zero (or not finite) vector has no direction to keep.
void normalize(FixedVector& v, char const* zeroLength)
{
    double const length = std::sqrt(v(0) * v(0) + v(1) * v(1) + v(2) * v(2));
    // Written as a negated comparison so that a NaN length is refused along with zero; a plain
    // test for zero would let NaN through.
    if (!(length > 0.0)) throw std::runtime_error(zeroLength);
    for (int i = 0; i < 3; ++i) v(i) /= length;
}

RigidTransform translationAlong(FixedVector const& direction, double distance)
{
    RigidTransform result = RigidTransform::Identity();
    for (int i = 0; i < 3; ++i) result.translation(i) = distance * direction(i);
    return result;
}

} // namespace

RigidTransform RigidTransform::Identity()
{
    // Just the diagonal is written, so this relies on a default-constructed matrix and vector
    // being all zeros.
    RigidTransform result;
    result.rotation(0, 0) = result.rotation(1, 1) = result.rotation(2, 2) = 1.0;
    return result;
}

FixedVector RigidTransform::apply(FixedVector const& x) const
{
    // Rotation comes first and the translation is added unrotated; inverse and compose are built
    // on this order.
    FixedVector y = dot(rotation, x);
    for (int i = 0; i < 3; ++i) y(i) += translation(i);
    return y;
}

// Solves y = R·x + t for x, which gives x = Rᵀ·y − Rᵀ·t.
RigidTransform inverse(RigidTransform const& transform)
{
    RigidTransform result;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) result.rotation(i, j) = transform.rotation(j, i);
    // Uses the transposed rotation filled in just above, so the loop has to run first.
    FixedVector const rt = dot(result.rotation, transform.translation);
    for (int i = 0; i < 3; ++i) result.translation(i) = -rt(i);
    return result;
}

RigidTransform compose(RigidTransform const& a, RigidTransform const& b)
{
    RigidTransform result;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
        {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) sum += a.rotation(i, k) * b.rotation(k, j);
            result.rotation(i, j) = sum;
        }
    // a(b(x)) = Ra·Rb·x + (Ra·tb + ta), and applying a to b's translation yields the whole bracket
    // at once.
    result.translation = a.apply(b.translation);
    return result;
}

// The default travel calls pose, so a motion that does not override pose must override travel
// instead, as the oscillation does, or asking where it stands throws.
RigidTransform MotionTrait::pose(double) const
{
    throw std::runtime_error(
        "MotionTrait::pose(t): not implemented for this motion type. Override in the concrete subclass.");
}

// ---- oscillation

OscillatingMotion::OscillatingMotion(std::string name_, Marker marker_, FixedVector const& direction_,
                                     double amplitude_, double frequency_, double phase_angle_,
                                     double damping_factor_, Profile profile_)
    : name(std::move(name_)), marker(std::move(marker_)), direction(direction_), profile(profile_),
      amplitude(amplitude_), frequency(frequency_), phase_angle(phase_angle_), damping_factor(damping_factor_)
{
    admit(false);
}

void OscillatingMotion::admit(bool record) const
{
    // The name goes into the label of the check, so it has to be set before this runs; both
    // constructors call it last for that reason.
    Admission(Admits, std::format("OscillatingMotion '{}'", name))
        .fromRecord(record)
        .vector("direction", std::array{direction(0), direction(1), direction(2)})
        .number("amplitude", amplitude)
        .number("frequency", frequency)
        .number("phase_angle", phase_angle)
        .number("damping_factor", damping_factor);
}

namespace {

// A record's Profile, by the enumerator's name.
OscillatingMotion::Profile profileNamed(std::string const& text)
{
    if (text == "Sinusoidal") return OscillatingMotion::Profile::Sinusoidal;
    if (text == "Triangular") return OscillatingMotion::Profile::Triangular;
    throw std::runtime_error(
        std::format("OscillatingMotion: unknown profile '{}'; the profiles are Sinusoidal and Triangular.", text));
}

} // namespace

OscillatingMotion::OscillatingMotion(Properties const& properties) : SerializableObject(properties)
{
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    properties.load(direction, "Direction");
    properties.load(amplitude, "Amplitude");
    properties.load(frequency, "Frequency");
    properties.load(phase_angle, "PhaseAngle");
    properties.load(damping_factor, "DampingFactor");
    std::string text;
    properties.load(text, "Profile");
    profile = profileNamed(text);
    admit(true);
}

void OscillatingMotion::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("Direction", direction);
    properties.save("Amplitude", amplitude);
    properties.save("Frequency", frequency);
    properties.save("PhaseAngle", phase_angle);
    properties.save("DampingFactor", damping_factor);
    // Anything but Triangular is written as Sinusoidal, so a further enumerator would be saved
    // under the wrong name until it is added here.
    properties.save("Profile", profile == Profile::Triangular ? "Triangular" : "Sinusoidal");
}

double OscillatingMotion::Waveform::sinusoidal(double A, double f, double phi, double t)
{
    // The frequency counts cycles per second and the phase is in degrees, so each gets its own
    // factor to radians.
    return A * std::sin(radiansPerTurn * f * t + phi * std::numbers::pi / 180.0);
}

double OscillatingMotion::Waveform::triangular(double A, double f, double phi, double t)
{
    // Position within the cycle as a fraction: a phase of 90 degrees at t = 0 gives 0.25, the
    // positive peak. Taking off the floor also wraps negative times, so −0.25 becomes 0.75.
    double p = f * t + phi / 360.0;
    p -= std::floor(p);
    if (p < 0.0) p += 1.0;
    // Three straight pieces that meet at the peaks: p = 0.25 gives 2A − A = A, and p = 0.75 gives
    // −A from both the second and the third piece. The wave starts at zero and rises, like the
    // sine.
    if (p < 0.25) return 4.0 * A * p;
    if (p < 0.75) return 2.0 * A - 4.0 * A * p;
    return 4.0 * A * p - 4.0 * A;
}

double OscillatingMotion::displacement_scalar(double t) const
{
    // Without amplitude or with a frequency of zero or less the part rests at zero, whatever the
    // phase, instead of being held at a constant offset.
    if (amplitude == 0.0 || frequency <= 0.0) return 0.0;
    double s = 0.0;
    switch (profile)
    {
    case Profile::Sinusoidal: s = Waveform::sinusoidal(amplitude, frequency, phase_angle, t); break;
    case Profile::Triangular: s = Waveform::triangular(amplitude, frequency, phase_angle, t); break;
    }
    // The decay is measured from t = 0, not from the start of a step. A factor of zero or less
    // leaves the amplitude constant.
    if (damping_factor > 0.0) s *= std::exp(-damping_factor * t);
    return s;
}

RigidTransform OscillatingMotion::step(double t, double dt) const
{
    // Taking the difference removes the offset a phase gives at t = 0 and makes consecutive steps
    // add up to one long step, which travel relies on. With A = 1, f = 1, a phase of 90 degrees
    // and no damping, the sine goes from 1 to 0 to −1 at t = 0, 0.25 and 0.5: two steps of −1, or
    // −2 in one.
    double const ds = displacement_scalar(t + dt) - displacement_scalar(t);
    return translationAlong(direction, ds);
}

// ---- rotation

RotatingMotion::RotatingMotion(std::string name_, Marker marker_, FixedVector const& origin_,
                               FixedVector const& axis_, double rotation_rate_)
    : name(std::move(name_)), marker(std::move(marker_)), origin(origin_), axis(axis_), rotation_rate(rotation_rate_)
{
    admit(false);
    // Runs after the range check so that the check sees the axis as it was given; the rotation
    // matrix needs it at unit length.
    normalizeAxis();
}

void RotatingMotion::admit(bool record) const
{
    Admission(Admits, std::format("RotatingMotion '{}'", name))
        .fromRecord(record)
        .vector("origin", std::array{origin(0), origin(1), origin(2)})
        .vector("axis", std::array{axis(0), axis(1), axis(2)})
        .number("rotation_rate", rotation_rate);
}

RotatingMotion::RotatingMotion(Properties const& properties) : SerializableObject(properties)
{
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    properties.load(origin, "Origin");
    properties.load(axis, "Axis");
    properties.load(rotation_rate, "RotationRate");
    admit(true);
    normalizeAxis();
}

void RotatingMotion::normalizeAxis()
{
    normalize(axis, "RotatingMotion: rotation axis vector has zero length.");
}

void RotatingMotion::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("Origin", origin);
    // The axis is written at unit length, so the one given at construction is not kept; loading
    // scales it again, which changes it by rounding at most.
    properties.save("Axis", axis);
    properties.save("RotationRate", rotation_rate);
}

double RotatingMotion::angular_speed() const
{
    return radiansPerTurn * rotation_rate;
}

// The axis must already have unit length, or the result is no rotation. For k = (0, 0, 1) and a
// quarter turn, c = 0 and s = v = 1, so R(1, 0) = 1 and R(0, 1) = −1: the x axis turns onto the y
// axis.
FixedMatrix RotatingMotion::rotation_matrix_axis_angle(FixedVector const& k, double angle)
{
    double const c = std::cos(angle);
    double const s = std::sin(angle);
    double const v = 1.0 - c;
    double const x = k(0), y = k(1), z = k(2);
    FixedMatrix R;
    R(0, 0) = v * x * x + c;
    R(0, 1) = v * x * y - s * z;
    R(0, 2) = v * x * z + s * y;
    R(1, 0) = v * x * y + s * z;
    R(1, 1) = v * y * y + c;
    R(1, 2) = v * y * z - s * x;
    R(2, 0) = v * x * z - s * y;
    R(2, 1) = v * y * z + s * x;
    R(2, 2) = v * z * z + c;
    return R;
}

RigidTransform RotatingMotion::aboutAxis(double angle) const
{
    RigidTransform result;
    result.rotation = rotation_matrix_axis_angle(axis, angle);
    FixedVector const turned = dot(result.rotation, origin);
    // The shift o − R·o keeps the origin in place. With origin (1, 0, 0) and a quarter turn about
    // z, R·o is (0, 1, 0) and the shift is (1, −1, 0), which brings the origin back to (1, 0, 0).
    for (int i = 0; i < 3; ++i) result.translation(i) = origin(i) - turned(i);
    return result;
}

RigidTransform RotatingMotion::pose(double t) const
{
    double const angle = radiansPerTurn * rotation_rate * t;
    if (angle == 0.0) return RigidTransform::Identity();
    return aboutAxis(angle);
}

RigidTransform RotatingMotion::step(double, double dt) const
{
    // The start time plays no part because the rate is constant: equal time steps give equal turns
    // about the same fixed axis.
    if (dt == 0.0 || rotation_rate == 0.0) return RigidTransform::Identity();
    return aboutAxis(radiansPerTurn * rotation_rate * dt);
}

// ---- force-driven translation

DynamicMotion::DynamicMotion(std::string name_, Marker marker_, FixedVector const& direction_, double mass_,
                             std::string force_report_name_, double gravity_, double initial_velocity_,
                             double damping_, int freeze_steps_)
    : name(std::move(name_)), marker(std::move(marker_)), direction(direction_), mass(mass_),
      force_report_name(std::move(force_report_name_)), gravity(gravity_), damping(damping_),
      freeze_steps(freeze_steps_), initial_velocity(initial_velocity_), velocity(initial_velocity_),
      last_step_time(std::numeric_limits<double>::quiet_NaN())
{
    // The NaN start time set above stands for no step yet. It compares unequal to every time, so
    // the first step cannot be taken for a repeat.
    admit(false);
    checkAndNormalize();
}

void DynamicMotion::admit(bool record) const
{
    Admission(Admits, std::format("DynamicMotion '{}'", name))
        .fromRecord(record)
        .vector("direction", std::array{direction(0), direction(1), direction(2)})
        .number("mass", mass)
        .number("gravity", gravity)
        .number("initial_velocity", initial_velocity)
        .number("damping", damping)
        .whole("freeze_steps", freeze_steps);
}

DynamicMotion::DynamicMotion(Properties const& properties)
    : SerializableObject(properties), last_step_time(std::numeric_limits<double>::quiet_NaN())
{
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    properties.load(direction, "Direction");
    properties.load(mass, "Mass");
    properties.load(force_report_name, "ForceReportName");
    properties.load(gravity, "Gravity");
    properties.load(damping, "Damping");
    properties.load(freeze_steps, "FreezeSteps");
    properties.load(velocity, "Velocity");
    // Records written before the initial velocity was kept: the saved velocity is the best
    // guess a restarted run has.
    initial_velocity = velocity;
    if (properties.hasKey("InitialVelocity")) properties.load(initial_velocity, "InitialVelocity");
    // Displacement and step count go on from the record, so a resumed motion keeps its pose and
    // does not go through its frozen steps again.
    properties.load(displacement, "Displacement");
    properties.load(step_count, "StepCount");
    // No step yet is saved as null: a record holds no NaN.
    if (auto const& last = properties.load("LastStepTime"); !last.is_null())
        properties.load(last_step_time, "LastStepTime");
    admit(true);
    checkAndNormalize();
}

void DynamicMotion::checkAndNormalize()
{
    // The step divides by the mass; the negated form refuses NaN as well as zero and negative
    // values.
    if (!(mass > 0.0)) throw std::runtime_error("DynamicMotion: mass must be positive.");
    normalize(direction, "DynamicMotion: direction must be a non-zero vector.");
}

void DynamicMotion::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("Direction", direction);
    properties.save("Mass", mass);
    properties.save("ForceReportName", force_report_name);
    properties.save("Gravity", gravity);
    properties.save("Damping", damping);
    properties.save("FreezeSteps", freeze_steps);
    // Both velocities are needed: the current one to continue the integration, the initial one for
    // a later restart.
    properties.save("InitialVelocity", initial_velocity);
    properties.save("Velocity", velocity);
    properties.save("Displacement", displacement);
    properties.save("StepCount", step_count);
    properties.save("LastStepTime",
                    std::isnan(last_step_time) ? nlohmann::json(nullptr) : nlohmann::json(last_step_time));
}

RigidTransform DynamicMotion::step(double t, double dt) const
{
    // A second call for the same start time moves nothing, since that increment is already part of
    // the displacement; the caller has to keep the transform from the first call.
    if (t == last_step_time) return RigidTransform::Identity();
    int const n = step_count;
    // With freeze_steps = 2, counts 0 and 1 are frozen and the third step is the first one
    // integrated; zero or less freezes none. A frozen step does not evaluate the force report, and
    // the velocity keeps its value.
    if (n < freeze_steps)
    {
        last_step_time = t;
        step_count = n + 1;
        Logger::log(Verbosity::DEBUG, "DynamicMotion '{}': freezing step {} of {}.", name, step_count, freeze_steps);
        return RigidTransform::Identity();
    }
    // The force is read before the step is counted: a failed report leaves the state as it
    // was, so a retry at the same start time integrates the step instead of skipping it.
    FixedVector const force =
        Simulation::getInstance().getReportManager()->getReport(force_report_name)->evaluate().Vector();
    last_step_time = t;
    step_count = n + 1;
    // The part can move along the direction alone, so force components across it are dropped.
    double const along = force(0) * direction(0) + force(1) * direction(1) + force(2) * direction(2);
    // Damping acts on the velocity from before this step. A force of 30 along the direction with
    // mass 2, gravity 10, damping 4 and velocity 1 gives 15 − 10 − 2 = 3.
    double const a = along / mass - gravity - (damping / mass) * velocity;
    // The velocity is advanced first and the displacement then uses the new value; swapping the
    // two changes the integration scheme. Continuing the numbers above with dt = 0.1, the velocity
    // becomes 1.3 and the part moves by 0.13.
    velocity += dt * a;
    double const ds = dt * velocity;
    displacement += ds;
    Logger::log(Verbosity::DEBUG, "DynamicMotion '{}': F_along={:.6e} N, a={:.6e} m/s^2, v={:.6e} m/s, s={:.6e} m.",
                name, along, a, velocity, displacement);
    return translationAlong(direction, ds);
}

// Clearing the last step time matters as much as the rest: a new run whose first step starts at
// the remembered time would otherwise have it skipped as a repeat. With the count at zero, the
// frozen steps apply again.
void DynamicMotion::restart()
{
    velocity = initial_velocity;
    displacement = 0.0;
    last_step_time = std::numeric_limits<double>::quiet_NaN();
    step_count = 0;
}

// The time argument is ignored, because the position comes from the integrated state: the result
// holds for the moment the last step reached, not for an arbitrary t.
RigidTransform DynamicMotion::pose(double) const
{
    return translationAlong(direction, displacement);
}

} // namespace vornel::Models::RigidBodyMotion

VORNEL_REGISTER_CLASS(vornel::Models::RigidBodyMotion::OscillatingMotion)
VORNEL_REGISTER_CLASS(vornel::Models::RigidBodyMotion::RotatingMotion)
VORNEL_REGISTER_CLASS(vornel::Models::RigidBodyMotion::DynamicMotion)
