#include "Base/Methods/BHTableEvaluation.hpp"

#include <algorithm>
#include <cmath>
#include <format>
#include <iostream>
#include <numeric>
#include <stdexcept>

namespace vornel {

namespace {
constexpr double nu0 = BHTableEvaluation::vacuumReluctivity;
constexpr double smallestB = 1e-6;
constexpr double probe = 1e-9;
constexpr double continuityTolerance = 0.01;
constexpr double inversionTolerance = 1e-12;
constexpr int inversionIterations = 100;
// Relative gap between the end slope and H/B below which the end counts as straight.
constexpr double straightEndTolerance = 1e-9;

void requireIncreasing(std::vector<double> const& values)
{
    for (std::size_t i = 1; i < values.size(); ++i)
        if (!(values[i] > values[i - 1])) throw std::runtime_error("Container is not strictly monotonically increasing.");
}
} // namespace

BHTableEvaluation::BHTableEvaluation(std::vector<double> H, std::vector<double> B)
{
    setPoints(std::move(H), std::move(B));
}

void BHTableEvaluation::setPoints(std::vector<double> H, std::vector<double> B)
{
    // Built aside so that a refused table leaves the current one in place.
    BHTableEvaluation candidate;
    candidate.build(std::move(H), std::move(B));
    *this = std::move(candidate);
}

void BHTableEvaluation::build(std::vector<double> H, std::vector<double> B)
{
    if (H.size() != B.size()) throw std::runtime_error("All containers must have the same length.");
    if (H.size() < 2) throw std::runtime_error(std::format("All containers must have a minimum size of {}.", 2));
    requireIncreasing(H);
    requireIncreasing(B);
    if (B.back() < smallestB) throw std::runtime_error("The maximum magnetic flux density must be greater than zero");

    B_max_ = B.back();
    H_max_ = H.back();
    curve_.setPoints(B, H);
    H_ = std::move(H);
    B_ = std::move(B);
    auto const& m = curve_.getSlopes();
    cubics_.resize(B_.size() - 1);
    for (std::size_t k = 0; k + 1 < B_.size(); ++k)
    {
        double const h = B_[k + 1] - B_[k];
        double const y0 = H_[k], y1 = H_[k + 1], d0 = h * m[k], d1 = h * m[k + 1];
        cubics_[k] = {y0, d0, 3.0 * (y1 - y0) - 2.0 * d0 - d1, 2.0 * (y0 - y1) + d0 + d1};
    }

    double const s = curve_.evaluateDiff(B_max_);
    double const nu_max = H_max_ / B_max_;
    if (nu_max >= nu0)
    {
        tail_ = ExponentialExtrapolation(nu0, 0.0, 0.0);
    }
    else
    {
        double c = (1.0 - (s - nu0) / (nu_max - nu0)) / B_max_;
        // A straight end (s = H/B) gives c = 0 up to rounding of the cubic's end slope; that
        // rounding must not turn a linear table into a refused one.
        if (c < 0.0 && nu_max - s <= straightEndTolerance * nu_max) c = 0.0;
        // A negative rate makes the tail reluctivity run away from that of vacuum: H(B) then
        // turns down beyond the table and B(H) has no answer for large H.
        if (c < 0.0)
            throw std::runtime_error(std::format(
                "BHTableEvaluation: the curve's slope dH/dB = {} at the last point is below H/B = {} there, which "
                "gives a negative saturation rate; the curve must not bend towards the H axis at its end.",
                s, nu_max));
        tail_ = ExponentialExtrapolation(nu0, (nu_max - nu0) * std::exp(c * B_max_), c);
    }

    double const below = getMagneticField(B_max_ - probe);
    double const above = getMagneticField(B_max_ + probe);
    if (!(std::abs(below - above) < continuityTolerance))
        throw std::runtime_error(
            std::format("Warning: interpolation/ extrapolation mismatch for magnetic field. getMagneticField: {} {}",
                        below, above));

    double const slopeBelow = getDifferentialReluctivity(B_max_ - probe);
    double const slopeAbove = getDifferentialReluctivity(B_max_ + probe);
    if (!(std::abs(slopeBelow - slopeAbove) < continuityTolerance))
    {
        std::cout << "getDifferentialReluctivity: " << slopeBelow << ' ' << slopeAbove << std::endl;
        throw std::runtime_error("Warning: interpolation/ extrapolation mismatch for differential reluctivity.");
    }

    energy_offset_ = curve_.integrate(B_max_) - tail_.integrate(B_max_);
}

double BHTableEvaluation::tailSlope(double B) const { return B <= B_max_ ? curve_.evaluateDiff(B) : tail_.evaluateDiff(B); }

double BHTableEvaluation::getMagneticField(double B) const
{
    return B <= B_max_ ? curve_.evaluate(B) : B * tail_.evaluate(B);
}

double BHTableEvaluation::getSecantReluctivity(double B) const
{
    if (B < smallestB) return curve_.evaluate(smallestB) / smallestB;
    if (B <= B_max_) return std::min(nu0, curve_.evaluate(B) / B);
    return std::min(nu0, tail_.evaluate(B));
}

double BHTableEvaluation::getDifferentialReluctivity(double B) const
{
    if (B < smallestB) return curve_.evaluateDiff(smallestB);
    return std::min(nu0, tailSlope(B));
}

double BHTableEvaluation::getEnergy(double B) const
{
    return B <= B_max_ ? curve_.integrate(B) : tail_.integrate(B) + energy_offset_;
}

double BHTableEvaluation::getBFromH(double H) const
{
    if (H <= 0.0) return 0.0;
    // A table that starts above the origin says nothing about weaker fields; the straight
    // line to (0, 0) keeps B(H) continuous at the first point and increasing.
    if (H < H_.front() && B_.front() > 0.0) return B_.front() * H / H_.front();
    return H <= H_max_ ? invertInside(H) : invertTail(H);
}

// Newton on the interval's own cubic, started from the chord and kept inside the interval
// by bisection: the cubic is increasing there, so the root is bracketed by the interval's
// ends, and each step costs a few multiplications instead of a search and a basis
// evaluation.
double BHTableEvaluation::invertInside(double H) const
{
    auto const last = H_.size() - 1;
    auto k = static_cast<std::size_t>(std::upper_bound(H_.begin(), H_.end(), H) - H_.begin());
    k = std::clamp<std::size_t>(k, 1, last) - 1;
    auto const& [c0, c1, c2, c3] = cubics_[k];
    double const width = B_[k + 1] - B_[k];
    double lo = 0.0;
    double hi = 1.0;
    double t = (H - H_[k]) / (H_[k + 1] - H_[k]);
    // Half the tolerance: the monomial form rounds apart from the Hermite form that
    // getMagneticField evaluates, and the answer must meet the tolerance there.
    double const tolerance = 0.5 * inversionTolerance * H;
    double const offset = c0 - H;
    for (int iteration = 0; iteration < inversionIterations; ++iteration)
    {
        double const r = offset + t * (c1 + t * (c2 + t * c3));
        if (std::abs(r) <= tolerance) break;
        if (r < 0.0)
            lo = t;
        else
            hi = t;
        double const next = t - r / (c1 + t * (2.0 * c2 + t * 3.0 * c3));
        t = (next > lo && next < hi) ? next : std::midpoint(lo, hi);
    }
    return B_[k] + t * width;
}

// Beyond the table H = B nu(B) with nu rising from H_max / B_max towards that of vacuum,
// so B lies between H / nu0 and H / nu(B_max); constant reluctivities give B directly.
double BHTableEvaluation::invertTail(double H) const
{
    double const a = tail_.a();
    double const b = tail_.b();
    double const c = tail_.c();
    if (b == 0.0 || c == 0.0) return H / (a + b);
    double lo = std::max(B_max_, H / a);
    double hi = std::max(lo, H * B_max_ / H_max_);
    // The vacuum line through the last point: the tail's slope climbs from the last point's
    // towards nu0, so far beyond the table this is nearly the answer, and close to the table
    // it lies below it, where Newton on the rising slope steps towards the root.
    double B = std::clamp(B_max_ + (H - H_max_) / a, lo, hi);
    double const tolerance = inversionTolerance * H;
    for (int iteration = 0; iteration < inversionIterations; ++iteration)
    {
        double const e = std::exp(-c * B);
        double const r = B * (a + b * e) - H;
        if (std::abs(r) <= tolerance) break;
        if (r < 0.0)
            lo = B;
        else
            hi = B;
        double const next = B - r / (a + b * (1.0 - c * B) * e);
        B = (next > lo && next < hi) ? next : std::midpoint(lo, hi);
    }
    return B;
}

double BHTableEvaluation::getSecantPermeabilityFromH(double H) const
{
    if (H <= 0.0) return smallestB / curve_.evaluate(smallestB);
    return getBFromH(H) / H;
}

double BHTableEvaluation::getDifferentialPermeabilityFromH(double H) const
{
    if (H <= 0.0) return getSecantPermeabilityFromH(H);
    double const B = getBFromH(H);
    if (B < smallestB) return 1.0 / curve_.evaluateDiff(smallestB);
    return 1.0 / std::min(nu0, tailSlope(B));
}

} // namespace vornel
