#pragma once
// A measured B-H curve turned into the smooth functions a nonlinear magnetic solve needs:
// H(B), the secant and differential reluctivities, the energy density and the inverse B(H).
// Inside the table H(B) is a shape-preserving cubic; beyond it the reluctivity saturates
// exponentially towards that of vacuum.
#include "Core/Types/Interpolation.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace vornel {

class BHTableEvaluation
{
  public:
    // The field strengths H first, then the flux densities B.
    BHTableEvaluation(std::vector<double> H, std::vector<double> B);

    void setPoints(std::vector<double> H, std::vector<double> B);

    double getMagneticField(double B) const;
    double getSecantReluctivity(double B) const;
    double getDifferentialReluctivity(double B) const;
    double getEnergy(double B) const;
    double getBFromH(double H) const;
    double getSecantPermeabilityFromH(double H) const;
    double getDifferentialPermeabilityFromH(double H) const;

    ExponentialExtrapolation const& getTail() const { return tail_; }

    static constexpr double vacuumReluctivity = 1.0 / 1.25663706212e-6;

  private:
    BHTableEvaluation() = default;
    void build(std::vector<double> H, std::vector<double> B);
    double tailSlope(double B) const;
    double invertInside(double H) const;
    double invertTail(double H) const;

    double B_max_ = -1.0;
    double H_max_ = -1.0;
    PiecewiseCubicHermiteInterpolatingPolynomial curve_;
    ExponentialExtrapolation tail_;
    double energy_offset_ = 0.0;
    std::vector<double> H_;
    std::vector<double> B_;
    // H(B) on interval k as a cubic in t = (B - B_k) / (B_{k+1} - B_k), coefficients from
    // the constant term up, so that B(H) needs no search beyond the one for the interval.
    std::vector<std::array<double, 4>> cubics_;
    // B(H) beyond the table as a quintic in each cell of the scaled field
    // x = 1 + (H - H_max) / scale, with 2^tail_bits_ cells to each octave of x; exact to
    // the inversion tolerance when tail_verified_, a starting value for the search if not.
    void buildTailInverse();
    double searchTail(double H, double start) const;
    std::vector<std::array<double, 6>> tail_cells_;
    double tail_inverse_scale_ = 0.0;
    int tail_bits_ = 0;
    bool tail_verified_ = false;
};

} // namespace vornel
