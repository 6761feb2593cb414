/*
 * Probes the caller at steps 0.5 and 1, fits a model to the answers and leaves the caller's state
 * at the chosen step. A fit yields a value or nothing; a missing or NaN value falls back to the
 * default step. The call count and the largest |g| persist between calls, so the outcome of one
 * call can depend on earlier ones.
 */
#include "Numerics/Nonlinear/LineSearch.hpp"

#include "Core/Machine/Logger.hpp"

#include <algorithm>
#include <cmath>
#include <format>
#include <string>

namespace vornel::Nonlinear {

namespace {

constexpr double minAlpha = 0.05;
constexpr double degenerateCurvature = 1e-30;
constexpr double noiseRatio = 1e-10;

// The step of a fitted value, or nothing when the fit is unusable.
struct Fit
{
    std::optional<double> value;
};

// The probes lie 0.5 apart, so s is the slope. With g = 1 and -1, s = -4 and the root is 0.5 +
// 0.25 = 0.75.
Fit linearRoot(double gHalf, double gOne)
{
    double const s = 2.0 * (gOne - gHalf);
    if (std::abs(s) <= degenerateCurvature) return {};
    return {0.5 - gHalf / s};
}

} // namespace

double LineSearch::execute(std::function<void(double)> const& apply, std::function<Probe()> const& probe,
                           double residualNorm0, double defaultAlpha, std::optional<double> g0)
{
    if (!apply) throw std::bad_function_call();
    if (!probe) throw std::bad_function_call();
    int const call = ++execute_count_;
    double alpha = defaultAlpha;

    // Negated so that a NaN residualNorm0 also skips the search once a threshold is set; a norm
    // equal to the threshold runs it.
    bool const thresholdSkips = residual_skip_threshold_ > 0.0 && !(residual_skip_threshold_ <= residualNorm0);
    if (active_ && call >= min_iteration_ && call <= max_iteration_ && !thresholdSkips)
    {
        apply(0.5);
        Probe const half = probe();
        apply(1.0);
        Probe const one = probe();
        bool const anchored = strategy_ == Strategy::ThreePointQuadratic && g0.has_value();

        double const m =
            std::max({std::abs(one.g), std::abs(half.g), anchored ? std::abs(*g0) : 0.0});
        // Updated before the noise test, so a first call is measured against itself and is not
        // taken for noise.
        g_history_max_ = std::max(m, g_history_max_);

        if (strategy_ != Strategy::ResidualMinimization && m < noiseRatio * g_history_max_)
        {
            Logger::log(Verbosity::DEFAULT,
                        "line-search: g collapsed to noise (|g|_max={:.3e}, history={:.3e}) -> alpha={:.4f} (skipped)",
                        m, g_history_max_, alpha);
        }
        else
        {
            Fit fit;
            if (strategy_ == Strategy::ResidualMinimization)
            {
                double const f0 = residualNorm0 * residualNorm0;
                double const fHalf = half.residualNorm * half.residualNorm;
                double const fOne = one.residualNorm * one.residualNorm;
                // A is the quadratic coefficient and fOne - f0 - A the linear one. Norms 3, 1, 1
                // give f = 9, 1, 1, A = 16 and the minimiser 24 / 32 = 0.75.
                double const A = 2.0 * (f0 - 2.0 * fHalf + fOne);
                // Not `A <= 1e-30`: a NaN curvature is degenerate too.
                if (A > degenerateCurvature) fit.value = -(fOne - f0 - A) / (2.0 * A);
            }
            else if (anchored)
            {
                // Slopes over the two halves give the parabola's coefficients A and B. For g =
                // -1.5, -0.625, 0.75: A = 1, B = 1.25, D = 7.5625, root 0.75.
                double const s1 = 2.0 * (half.g - *g0);
                double const s2 = 2.0 * (one.g - half.g);
                double const A = s2 - s1;
                double const B = s1 - A / 2.0;
                double const D = B * B - 4.0 * *g0 * A;
                if (std::abs(A) <= degenerateCurvature || D < 0.0)
                    fit = linearRoot(half.g, one.g);
                else
                    fit.value = (std::sqrt(D) - B) / (2.0 * A);
            }
            else
            {
                fit = linearRoot(half.g, one.g);
            }

            std::string tag;
            if (!fit.value || std::isnan(*fit.value))
            {
                tag = "(degenerate fit; default used)";
            }
            else
            {
                // NaN has to be caught before this clamp, which would turn it into 0.05.
                alpha = std::min(max_alpha_, std::max(minAlpha, *fit.value));
                tag = "(extrapolated)";
            }

            if (strategy_ == Strategy::ResidualMinimization)
            {
                Logger::log(Verbosity::DEFAULT,
                            "line-search: ||b||(0.00)={:.3e} ||b||({:.2f})={:.3e} ||b||({:.2f})={:.3e} -> "
                            "alpha={:.4f} {}",
                            residualNorm0, 0.5, half.residualNorm, 1.0, one.residualNorm, alpha, tag);
            }
            else
            {
                std::string const prefix = anchored ? std::format("g(0.00)={:+.3e} ", *g0) : std::string();
                Logger::log(Verbosity::DEFAULT, "line-search: {}g({:.2f})={:+.3e} g({:.2f})={:+.3e} -> alpha={:.4f} {}",
                            prefix, 0.5, half.g, 1.0, one.g, alpha, tag);
            }
        }
    }

    // Needed on every path: after the probes the caller's state still sits at step 1.
    apply(alpha);
    if (verbose_) alphas_.push_back(alpha);
    return alpha;
}

} // namespace vornel::Nonlinear
