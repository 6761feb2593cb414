#pragma once
// A tensor-product, non-rational B-spline surface over the unit square with clamped uniform
// knots. It holds no control values: shape optimisation uses it to spread one scalar per
// control point onto surface points given by their (u, v) parameters, and to smooth a
// gradient on the control net.
#include "Core/Serialization/Admitted.hpp"
#include <vector>

namespace vornel::Numerics::Optimization {

class BSplineSurface
{
  public:
    // A direction needs more control points than its degree; u and v are clamped to [0, 1].
    static constexpr auto Admits =
        admits(Range::whole("degree_u", {}, 0, 2147483647.0), Range::whole("degree_v", {}, 0, 2147483647.0),
               Range::whole("n_u", {}, 1, 2147483647.0), Range::whole("n_v", {}, 1, 2147483647.0),
               Range::whole("i", {}, 0, 2147483647.0), Range::whole("j", {}, 0, 2147483647.0));

    // Control point (i, j) has index i * n_v + j throughout.
    BSplineSurface(int n_u, int n_v, int degree_u, int degree_v);

    // n + p + 1 knots: p + 1 zeros, the n - p - 1 interior knots i / (n - p), p + 1 ones.
    static std::vector<double> openUniformKnots(int n, int p);
    // N_{i,p}(u) by the Cox-de Boor recursion; at the last knot the last non-empty span is
    // closed, so the basis sums to one on all of [0, 1].
    static double coxDeBoor(int i, int p, double u, std::vector<double> const& knots);

    // u and v are clamped to [0, 1].
    double basisU(int i, double u) const;
    double basisV(int j, double v) const;
    double basis(int i, int j, double u, double v) const;
    // One row of the design Jacobian: all n_u * n_v basis values at (u, v).
    void sampleJacobianRow(double u, double v, std::vector<double>& row) const;
    double evaluate(double u, double v, std::vector<double> const& control_points) const;
    // s solving (I + length^2 L) s = g, L the unit-weight 4-neighbour graph Laplacian of the
    // control net: the H1 (Sobolev) gradient of a control-net field.
    std::vector<double> sobolevSmooth(std::vector<double> const& g, double length) const;

    int numControlPoints() const { return n_u_ * n_v_; }
    int numControlPointsU() const { return n_u_; }
    int numControlPointsV() const { return n_v_; }
    int degreeU() const { return p_u_; }
    int degreeV() const { return p_v_; }
    std::vector<double> const& knotsU() const { return knots_u_; }
    std::vector<double> const& knotsV() const { return knots_v_; }

  private:
    int n_u_;
    int n_v_;
    int p_u_;
    int p_v_;
    std::vector<double> knots_u_;
    std::vector<double> knots_v_;
};

} // namespace vornel::Numerics::Optimization
