#pragma once
// One-dimensional interpolation over tabulated points. The objects are plain values,
// read-only once built, so one may be evaluated from several threads at once.
#include <array>
#include <cstdint>
#include <vector>

namespace vornel {

// Piecewise linear, holding the end values outside the table.
class LinearInterpolation
{
  public:
    LinearInterpolation() = default;
    LinearInterpolation(std::vector<double> x, std::vector<double> y);

    // Replaces the points only when the new ones pass the checks.
    void setPoints(std::vector<double> x, std::vector<double> y);

    double evaluate(double x) const;
    double evaluateDiff(double x) const;

    std::vector<double> const& getX() const { return x_; }
    std::vector<double> const& getY() const { return y_; }

  private:
    std::vector<double> x_;
    std::vector<double> y_;
    std::int32_t n_ = 0;
};

// Shape-preserving piecewise cubic Hermite interpolation, with derivative and integral.
class PiecewiseCubicHermiteInterpolatingPolynomial
{
  public:
    PiecewiseCubicHermiteInterpolatingPolynomial() = default;
    PiecewiseCubicHermiteInterpolatingPolynomial(std::vector<double> x, std::vector<double> y);

    void setPoints(std::vector<double> x, std::vector<double> y);
    void initialize();

    double evaluate(double x) const;
    double evaluateDiff(double x) const;
    // The integral of the interpolant from the first abscissa to x (inside the table).
    double integrate(double x) const;
    int findIndex(double x) const;
    // The interpolant's derivative at each abscissa.
    std::vector<double> const& getSlopes() const { return slopes_; }

  private:
    // Index n of the interval [x_{n-1}, x_n] that x is evaluated on.
    int intervalEnd(double x) const;

    std::int32_t N_ = 0;
    std::vector<double> x_;
    std::vector<double> y_;
    std::vector<double> slopes_;
    std::vector<double> integrals_;
};

// f(x) = a + b exp(-c x), with the derivative and an antiderivative of x f(x).
class ExponentialExtrapolation
{
  public:
    ExponentialExtrapolation() = default;
    ExponentialExtrapolation(double a, double b, double c) : a_(a), b_(b), c_(c) {}
    explicit ExponentialExtrapolation(std::array<double, 3> const& abc) : a_(abc[0]), b_(abc[1]), c_(abc[2]) {}

    double evaluate(double x) const;
    // d/dx of x f(x).
    double evaluateDiff(double x) const;
    // An antiderivative of x f(x); only differences are meaningful.
    double integrate(double x) const;

    double a() const { return a_; }
    double b() const { return b_; }
    double c() const { return c_; }

  private:
    double a_ = 0.0;
    double b_ = 0.0;
    double c_ = 0.0;
};

} // namespace vornel
