/*
 * Evaluates, differentiates and integrates one-dimensional functions: a linear table, a cubic
 * Hermite table and an exponential with a closed form. Both tables check their points when these
 * are set and find the segment for x by binary search. The cubic one also derives slopes and
 * running integrals in initialize(), and a full-sized integrals_ is what marks it as ready. Its
 * evaluation, derivative and integral go through intervalEnd(), which throws until then.
 */
#include "Core/Types/Interpolation.hpp"

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>
#include <stdexcept>

namespace vornel {

namespace {

// The negated comparison also rejects a NaN next to another abscissa, which x[i] <= x[i - 1] would
// let through. Empty and one-point tables pass.
void checkPoints(std::vector<double> const& x, std::vector<double> const& y)
{
    if (x.size() != y.size()) throw std::invalid_argument("X and Y must be the same size.");
    for (std::size_t i = 1; i < x.size(); ++i)
        if (!(x[i] > x[i - 1])) throw std::invalid_argument("X values must be strictly increasing.");
}

} // namespace

// ---- LinearInterpolation
LinearInterpolation::LinearInterpolation(std::vector<double> x, std::vector<double> y)
    : x_(std::move(x)), y_(std::move(y)), n_(static_cast<std::int32_t>(x_.size()))
{
    checkPoints(x_, y_);
}

void LinearInterpolation::setPoints(std::vector<double> x, std::vector<double> y)
{
    checkPoints(x, y);
    x_ = std::move(x);
    y_ = std::move(y);
    n_ = static_cast<std::int32_t>(x_.size());
}

double LinearInterpolation::evaluate(double x) const
{
    if (n_ == 0) throw std::runtime_error("LinearInterpolation::evaluate: the table has no points.");
    if (x < x_.front()) return y_.front();
    if (x >= x_.back()) return y_.back();
    // i is the first abscissa above x, so the segment runs from i - 1 to i. With points (0, 10)
    // and (2, 30), x = 0.5 gives i = 1 and 10 + 0.5 * 20 / 2 = 15.
    auto const i = static_cast<std::size_t>(std::upper_bound(x_.begin(), x_.end(), x) - x_.begin());
    // Only a NaN passes both end tests without a bracketing segment.
    if (i == 0 || i >= y_.size()) return std::numeric_limits<double>::quiet_NaN();
    return y_[i - 1] + (x - x_[i - 1]) * (y_[i] - y_[i - 1]) / (x_[i] - x_[i - 1]);
}

double LinearInterpolation::evaluateDiff(double x) const
{
    if (n_ == 0) throw std::runtime_error("LinearInterpolation::evaluateDiff: the table has no points.");
    // A single point has no segment: the table is flat everywhere.
    if (n_ == 1) return 0.0;
    if (x < x_.front() || x > x_.back()) return 0.0;
    auto const n = static_cast<std::size_t>(n_);
    auto const p = static_cast<std::size_t>(std::upper_bound(x_.begin(), x_.end(), x) - x_.begin());
    // p counts the abscissae not above x. At an inner abscissa this picks the segment to the
    // right; at the last one p equals n and the final segment is used.
    std::size_t const r = p == 0 ? 1 : (p == n ? n - 1 : p);
    return (y_[r] - y_[r - 1]) / (x_[r] - x_[r - 1]);
}

// ---- PiecewiseCubicHermiteInterpolatingPolynomial
PiecewiseCubicHermiteInterpolatingPolynomial::PiecewiseCubicHermiteInterpolatingPolynomial(std::vector<double> x,
                                                                                           std::vector<double> y)
    : N_(static_cast<std::int32_t>(x.size())), x_(std::move(x)), y_(std::move(y))
{
    slopes_.assign(static_cast<std::size_t>(N_), 0.0);
    initialize();
}

void PiecewiseCubicHermiteInterpolatingPolynomial::setPoints(std::vector<double> x, std::vector<double> y)
{
    // The new points are stored before they are checked, unlike in the linear table. If
    // initialize() throws, the old points are gone and evaluation throws until a later call
    // succeeds.
    x_ = std::move(x);
    y_ = std::move(y);
    N_ = static_cast<std::int32_t>(x_.size());
    slopes_.resize(static_cast<std::size_t>(N_));
    initialize();
}

void PiecewiseCubicHermiteInterpolatingPolynomial::initialize()
{
    // Until the checks pass the object is not usable.
    integrals_.clear();
    if (N_ < 2) throw std::runtime_error("PiecewiseCubicHermiteInterpolatingPolynomial::initialize(): N_ < 2");
    if (static_cast<std::size_t>(N_) != y_.size())
        throw std::runtime_error(std::format(
            "PiecewiseCubicHermiteInterpolatingPolynomial::initialize(): x and y must have the same size (got x={}, "
            "y={})",
            N_, y_.size()));
    for (std::size_t i = 1; i < x_.size(); ++i)
        if (!(x_[i] > x_[i - 1]))
            throw std::runtime_error(std::format("PiecewiseCubicHermiteInterpolatingPolynomial::initialize(): x must "
                                                 "be strictly increasing (x[{}]={} <= x[{}]={})",
                                                 i, x_[i], i - 1, x_[i - 1]));

    auto const N = static_cast<std::size_t>(N_);
    slopes_.assign(N, 0.0);
    std::vector<double> h(N - 1), d(N - 1);
    for (std::size_t k = 0; k + 1 < N; ++k)
    {
        // h holds the interval widths and d the secant slopes, from which all the slopes below are
        // derived.
        h[k] = x_[k + 1] - x_[k];
        d[k] = (y_[k + 1] - y_[k]) / h[k];
    }

    if (N == 2)
    {
        slopes_[0] = slopes_[1] = d[0];
    }
    else
    {
        for (std::size_t k = 1; k + 1 < N; ++k)
        {
            double const dl = d[k - 1];
            double const dr = d[k];
            // Where the secants change sign or one is almost zero, a zero slope keeps the curve
            // from overshooting the data point.
            bool const flat = std::abs(dr) <= 1e-14 || dr == 0.0 || std::signbit(dl) != std::signbit(dr) ||
                              dl == 0.0 || std::abs(dl) <= 1e-14;
            // Otherwise the slope is a weighted harmonic mean, which leans towards the flatter
            // secant: widths 1, 1 and secants 1, 3 give 6 / (3 + 1) = 1.5.
            slopes_[k] = flat ? 0.0
                              : 3.0 * (h[k - 1] + h[k]) /
                                    ((2.0 * h[k - 1] + h[k]) / dl + (2.0 * h[k] + h[k - 1]) / dr);
        }
        // Limits an end slope m, given the end secant de and its neighbour da. A slope against the
        // end secant becomes zero; where the secants differ in sign it is capped at three times
        // de. With unit widths and secants 1 and -5, m0 is 4 and is cut to 3.
        auto limited = [](double m, double de, double da) {
            if (std::signbit(m) != std::signbit(de)) return 0.0;
            if (std::signbit(de) != std::signbit(da) && std::abs(m) > std::abs(3.0 * de)) return 3.0 * de;
            return m;
        };
        double const m0 = ((2.0 * h[0] + h[1]) * d[0] - h[0] * d[1]) / (h[0] + h[1]);
        slopes_[0] = limited(m0, d[0], d[1]);
        double const hL = h[N - 2], dL = d[N - 2], hP = h[N - 3], dP = d[N - 3];
        double const mN = ((2.0 * hL + hP) * dL - hL * dP) / (hL + hP);
        slopes_[N - 1] = limited(mN, dL, dP);
    }

    // The full size must be set before the loop, because evaluate() throws while integrals_ and x_
    // differ in length.
    integrals_.assign(N, 0.0);
    for (std::size_t k = 1; k < N; ++k)
    {
        double const width = x_[k] - x_[k - 1];
        // Simpson's rule is exact for a cubic, so the midpoint value is enough to integrate each
        // piece up to rounding.
        double const add =
            width == 0.0 ? 0.0 : (width / 6.0) * (y_[k - 1] + 4.0 * evaluate(0.5 * (x_[k - 1] + x_[k])) + y_[k]);
        integrals_[k] = integrals_[k - 1] + add;
    }
}

int PiecewiseCubicHermiteInterpolatingPolynomial::intervalEnd(double x) const
{
    if (N_ < 2 || integrals_.size() != x_.size())
        throw std::runtime_error("PiecewiseCubicHermiteInterpolatingPolynomial: evaluated before it was initialized.");
    // Only the search uses the clamped value. The callers compute with x itself, so outside the
    // table evaluate() and evaluateDiff() continue the end cubic.
    double const clamped = std::clamp(x, x_.front(), x_.back());
    // Leaving the last abscissa out of the search keeps the result at N_ - 1 or below. For
    // abscissae 0, 1, 3, both x = 1 and x = 3 give 2.
    auto const last = x_.begin() + (N_ - 1);
    int const n = static_cast<int>(std::upper_bound(x_.begin(), last, clamped) - x_.begin());
    return std::max(n, 1);
}

int PiecewiseCubicHermiteInterpolatingPolynomial::findIndex(double x) const { return intervalEnd(x) - 1; }

double PiecewiseCubicHermiteInterpolatingPolynomial::evaluate(double x) const
{
    auto const n = static_cast<std::size_t>(intervalEnd(x));
    double const h = x_[n] - x_[n - 1];
    // t runs from 0 to 1 across the interval and s is 1 - t, so the ends reproduce the tabulated
    // values exactly up to rounding.
    double const t = (x - x_[n - 1]) / h;
    double const s = (x_[n] - x) / h;
    return y_[n - 1] * (3.0 * s * s - 2.0 * s * s * s) + y_[n] * (3.0 * t * t - 2.0 * t * t * t) +
           h * slopes_[n - 1] * (s * s - s * s * s) + h * slopes_[n] * (t * t * t - t * t);
}

double PiecewiseCubicHermiteInterpolatingPolynomial::evaluateDiff(double x) const
{
    auto const n = static_cast<std::size_t>(intervalEnd(x));
    double const h = x_[n] - x_[n - 1];
    double const t = (x - x_[n - 1]) / h;
    // The slope terms carry no 1 / h because the factor h they have in evaluate() cancels it.
    return 6.0 * t * (1.0 - t) / h * (y_[n] - y_[n - 1]) + slopes_[n - 1] * (3.0 * t * t - 4.0 * t + 1.0) +
           slopes_[n] * (3.0 * t * t - 2.0 * t);
}

double PiecewiseCubicHermiteInterpolatingPolynomial::integrate(double x) const
{
    // The size test comes first, since front() and back() need a non-empty table.
    if (N_ < 2 || x < x_.front() || x > x_.back())
        throw std::out_of_range(std::format("Integration point {} is out of bounds [{}, {}].", x,
                                            x_.empty() ? 0.0 : x_.front(), x_.empty() ? 0.0 : x_.back()));
    auto const k = static_cast<std::size_t>(intervalEnd(x) - 1);
    // At the last abscissa k is still the start of the final interval, so the sum below adds that
    // whole interval.
    if (x == x_[k]) return integrals_[k];
    return integrals_[k] + ((x - x_[k]) / 6.0) * (y_[k] + 4.0 * evaluate(0.5 * (x + x_[k])) + evaluate(x));
}

// ---- ExponentialExtrapolation
double ExponentialExtrapolation::evaluate(double x) const { return a_ + b_ * std::exp(-c_ * x); }

double ExponentialExtrapolation::evaluateDiff(double x) const
{
    return a_ + b_ * (1.0 - c_ * x) * std::exp(-c_ * x);
}

double ExponentialExtrapolation::integrate(double x) const
{
    // With c zero the function is the constant a + b, and the general form would divide by zero.
    // The branches differ in their constant: at x = 0 this one gives 0, the other -b / c².
    if (c_ == 0.0) return (a_ + b_) * x * x / 2.0;
    return a_ * x * x / 2.0 - b_ * (1.0 + c_ * x) * std::exp(-c_ * x) / (c_ * c_);
}

} // namespace vornel
