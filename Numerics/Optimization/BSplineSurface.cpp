/*
 * Evaluates products of one-dimensional B-spline bases, each computed by recursion over a knot
 * vector built once in the constructor. Point evaluation and Jacobian rows share the same basis
 * functions and the same flat index, so a row multiplied by the control values gives the surface
 * value up to rounding. Smoothing uses only the net's dimensions and that index, not the knots.
 */
#include "Numerics/Optimization/BSplineSurface.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <stdexcept>

namespace vornel::Numerics::Optimization {

namespace {

double clampUnit(double t)
{
    return std::clamp(t, 0.0, 1.0);
}

} // namespace

BSplineSurface::BSplineSurface(int n_u, int n_v, int degree_u, int degree_v)
    : n_u_(n_u), n_v_(n_v), p_u_(degree_u), p_v_(degree_v)
{
    Admission(Admits, "BSplineSurface").whole("degree_u", degree_u).whole("degree_v", degree_v);
    // Too many points is a range fault of its own; too few is told against the degree that needs them.
    if (n_u >= 1 && n_v >= 1) Admission(Admits, "BSplineSurface").whole("n_u", n_u).whole("n_v", n_v);
    // Guarantees n - p >= 1, the divisor of the interior knots. Counts below 1 skip the range
    // check above and are refused here.
    if (degree_u >= n_u || degree_v >= n_v)
        throw std::invalid_argument("BSplineSurface: need n >= degree + 1 control points per direction");
    knots_u_ = openUniformKnots(n_u, degree_u);
    knots_v_ = openUniformKnots(n_v, degree_v);
}

// For n = 5 and p = 2 the eight knots are 0, 0, 0, 1/3, 2/3, 1, 1, 1. With n = p + 1 there are no
// interior knots.
std::vector<double> BSplineSurface::openUniformKnots(int n, int p)
{
    std::vector<double> knots(static_cast<std::size_t>(n + p + 1), 0.0);
    for (int i = 1; i <= n - p - 1; ++i) knots[static_cast<std::size_t>(p + i)] = double(i) / double(n - p);
    for (int i = n; i < n + p + 1; ++i) knots[static_cast<std::size_t>(i)] = 1.0;
    return knots;
}

// Each level blends two functions of one degree less, down to the indicator of a single knot span.
// The recursion reads up to t[i + p + 1], so i must stay below t.size() - p - 1.
double BSplineSurface::coxDeBoor(int i, int p, double u, std::vector<double> const& t)
{
    auto const at = [&t](int k) { return t[static_cast<std::size_t>(k)]; };
    if (p == 0)
    {
        if (at(i) <= u && u < at(i + 1)) return 1.0;
        // Spans are half-open, so without this case every basis function would vanish at u = 1. In
        // the example of 1/3 and 2/3 as interior knots with p = 2, the walk goes from 6 back to
        // span 4.
        if (u == t.back())
        {
            // The last non-empty span is closed at its upper end.
            int last = static_cast<int>(t.size()) - 2;
            while (last > 0 && !(at(last) < at(last + 1))) --last;
            return i == last ? 1.0 : 0.0;
        }
        return 0.0;
    }
    double value = 0.0;
    double const left = at(i + p) - at(i);
    // Repeated end knots make some widths zero; such a term counts as 0 instead of dividing by
    // zero.
    if (left > 0.0) value += (u - at(i)) / left * coxDeBoor(i, p - 1, u, t);
    double const right = at(i + p + 1) - at(i + 1);
    if (right > 0.0) value += (at(i + p + 1) - u) / right * coxDeBoor(i + 1, p - 1, u, t);
    return value;
}

double BSplineSurface::basisU(int i, double u) const
{
    return coxDeBoor(i, p_u_, clampUnit(u), knots_u_);
}

double BSplineSurface::basisV(int j, double v) const
{
    return coxDeBoor(j, p_v_, clampUnit(v), knots_v_);
}

double BSplineSurface::basis(int i, int j, double u, double v) const
{
    Admission(Admits, "BSplineSurface.basis").whole("i", i).whole("j", j);
    return basisU(i, u) * basisV(j, v);
}

void BSplineSurface::sampleJacobianRow(double u, double v, std::vector<double>& row) const
{
    row.assign(static_cast<std::size_t>(numControlPoints()), 0.0);
    u = clampUnit(u);
    v = clampUnit(v);
    std::vector<double> Nv(static_cast<std::size_t>(n_v_));
    for (int j = 0; j < n_v_; ++j) Nv[static_cast<std::size_t>(j)] = basisV(j, v);
    for (int i = 0; i < n_u_; ++i)
    {
        double const Nu = basisU(i, u);
        // The row is already zero-filled, so a u-function without support here needs no writes.
        if (Nu == 0.0) continue;
        for (int j = 0; j < n_v_; ++j) row[static_cast<std::size_t>(i * n_v_ + j)] = Nu * Nv[static_cast<std::size_t>(j)];
    }
}

double BSplineSurface::evaluate(double u, double v, std::vector<double> const& control_points) const
{
    if (static_cast<int>(control_points.size()) != numControlPoints())
        throw std::invalid_argument("BSplineSurface::evaluate: control_points size mismatch");
    u = clampUnit(u);
    v = clampUnit(v);
    double sum = 0.0;
    for (int i = 0; i < n_u_; ++i)
    {
        double const Nu = basisU(i, u);
        if (Nu == 0.0) continue;
        for (int j = 0; j < n_v_; ++j)
        {
            double const Nv = basisV(j, v);
            // Skipping zero weights also keeps an infinite or NaN control value from spoiling
            // points outside its support.
            if (Nv == 0.0) continue;
            sum = std::fma(Nu * Nv, control_points[static_cast<std::size_t>(i * n_v_ + j)], sum);
        }
    }
    return sum;
}

std::vector<double> BSplineSurface::sobolevSmooth(std::vector<double> const& g, double length) const
{
    int const N = numControlPoints();
    if (static_cast<int>(g.size()) != N)
        throw std::invalid_argument("BSplineSurface::sobolevSmooth: g size mismatch");
    if (length == 0.0) return g;
    double const l2 = length * length;
    mfem::DenseMatrix system(N);
    system = 0.0;
    for (int i = 0; i < n_u_; ++i)
        for (int j = 0; j < n_v_; ++j)
        {
            // Row k of I + length^2 L. Each row sums to 1, so a constant field passes unchanged.
            // On a 1 x 2 net with length 1 the matrix is [2 -1; -1 2], and g = (3, 0) becomes s =
            // (2, 1).
            int const k = i * n_v_ + j;
            int neighbours = 0;
            auto link = [&](int ii, int jj) {
                if (ii < 0 || ii >= n_u_ || jj < 0 || jj >= n_v_) return;
                system(k, ii * n_v_ + jj) = -l2;
                ++neighbours;
            };
            link(i - 1, j);
            link(i + 1, j);
            link(i, j - 1);
            link(i, j + 1);
            // Has to follow the four links, which count the neighbours; points on the net's edge
            // have fewer.
            system(k, k) = 1.0 + l2 * neighbours;
        }
    // Symmetric positive definite, but the net is small: a dense LU with partial pivoting.
    mfem::DenseMatrixInverse inverse(system);
    // Both vectors wrap existing storage without owning it: g is only read, and the solution lands
    // directly in s.
    mfem::Vector rhs(const_cast<double*>(g.data()), N);
    std::vector<double> s(static_cast<std::size_t>(N));
    mfem::Vector out(s.data(), N);
    inverse.Mult(rhs, out);
    return s;
}

} // namespace vornel::Numerics::Optimization
