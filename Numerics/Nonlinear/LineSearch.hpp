#pragma once
// Step length of one Newton iteration along its correction δ: the residual is probed at
// two trial steps, a one-dimensional model is fitted through the probes and its root or
// minimiser, clamped, becomes the step. Switched off, outside its call window, below its
// residual threshold or on degenerate data, the caller's default step is taken instead.
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vornel::Nonlinear {

class LineSearch
{
  public:
    enum class Strategy : std::uint8_t
    {
        // Root of the line through g(0.5) and g(1).
        TwoPointLinear = 0,
        // Root of the parabola through g(0), g(0.5), g(1); linear without g(0).
        ThreePointQuadratic = 1,
        // Minimiser of the parabola through ‖b‖² at 0, 0.5 and 1.
        ResidualMinimization = 2,
    };

    struct Probe
    {
        // Signed directional residual at the trial step; its zero is the sought step.
        double g = 0.0;
        double residualNorm = 0.0;
    };

    void setActive(bool active) { active_ = active; }
    bool isActive() const { return active_; }
    void setStrategy(Strategy strategy) { strategy_ = strategy; }
    Strategy getStrategy() const { return strategy_; }
    void setMaxAlpha(double maxAlpha) { max_alpha_ = maxAlpha; }
    double getMaxAlpha() const { return max_alpha_; }
    // Call numbers (1-based, counted over the object's life) at which the search runs.
    void setIterationWindow(int min, int max)
    {
        min_iteration_ = min;
        max_iteration_ = max;
    }
    // When positive, calls whose ‖b(0)‖ lies below it take the default step.
    void setResidualSkipThreshold(double threshold) { residual_skip_threshold_ = threshold; }
    void setVerbose(bool verbose) { verbose_ = verbose; }
    std::vector<double> const& getAlphas() const { return alphas_; }
    void clearHistory() { alphas_.clear(); }

    // Puts the caller's state at x + α δ through `apply` and returns α. `probe` evaluates
    // g and ‖b‖ at the state `apply` last set; both must already be reduced over the
    // processes so that every process takes the same step.
    double execute(std::function<void(double)> const& apply, std::function<Probe()> const& probe,
                   double residualNorm0, double defaultAlpha, std::optional<double> g0);

  private:
    bool active_ = false;
    Strategy strategy_ = Strategy::TwoPointLinear;
    std::int32_t min_iteration_ = 0;
    std::int32_t max_iteration_ = INT32_MAX;
    double residual_skip_threshold_ = 0.0;
    // Over-relaxation up to twice the Newton step is allowed.
    double max_alpha_ = 2.0;
    bool verbose_ = false;
    std::int32_t execute_count_ = 0;
    std::vector<double> alphas_;
    // Largest |g| seen over the object's life: the scale against which later g count as
    // noise.
    double g_history_max_ = 0.0;
};

} // namespace vornel::Nonlinear
