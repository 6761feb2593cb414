// The running Fourier transform, the Stratton-Chu integrand and the angular grids, and the
// whole chain against the analytic far field of a Hertzian dipole.
#include "Models/Electromagnetics/Common/FarField.hpp"

#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <complex>
#include <numbers>

using namespace vornel;
using namespace vornel::Electromagnetics::Common;
using Complex = std::complex<double>;

TEST(RunningFourierTransform, RectangleRuleOverTheCallsTimes)
{
    // Two frequencies and one sample point. The accumulators are indexed by frequency, then point,
    // then vector component.
    RunningFourierTransform rft({0.0, 250.0}, 1);
    FixedVector s(1.0, -2.0, 0.5);
    double const dt = 1e-3;
    std::vector<FixedVector> sample{s};
    rft.accumulate(0.0, sample);
    EXPECT_EQ(std::abs(rft.accumulators[1][0][0]), 0.0) << "the first call only sets the start";
    rft.accumulate(dt, sample);
    // The step from 0 to dt is weighted with the phase at its end. At 250 Hz and 1 ms that phase
    // is exp(-i pi/2) = -i, so the y component of -2 accumulates to about 0.002i.
    Complex const expected = dt * std::exp(Complex(0.0, -2.0 * std::numbers::pi * 250.0 * dt));
    EXPECT_NEAR(std::abs(rft.accumulators[1][0][1] - (-2.0) * expected), 0.0, 1e-15);
    // A repeated or earlier time adds nothing and becomes the last time.
    auto const before = rft.accumulators[1][0][0];
    rft.accumulate(dt, sample);
    // Going back in time moves last_time to 0.5 dt but leaves largest_step at dt, because only
    // forward steps count towards it.
    rft.accumulate(0.5 * dt, sample);
    EXPECT_EQ(rft.accumulators[1][0][0], before);
    EXPECT_EQ(rft.last_time, 0.5 * dt);
    EXPECT_DOUBLE_EQ(rft.largest_step, dt);

    // The transform was built for one point, so a sample of two must be rejected even though its
    // time is valid.
    std::vector<FixedVector> two(2);
    EXPECT_THROW_MSG(rft.accumulate(1.0, two), std::invalid_argument,
                     "RunningFourierTransform: sample has the wrong number of points.");
}

TEST(RunningFourierTransform, ConstantSignalOverWholePeriods)
{
    int const N = 40;
    double const dt = 1e-3;
    // The second frequency is 1 / (40 * 1 ms) = 25 Hz, so the 40 steps span exactly one period.
    RunningFourierTransform rft({0.0, 1.0 / (N * dt)}, 1);
    std::vector<FixedVector> sample{FixedVector(2.0, 0.0, 0.0)};
    // The loop makes N + 1 calls because the first one only sets the start. The remaining 40
    // samples give 2 * 40 * 1 ms = 0.08 at zero frequency, and at 25 Hz their equally spaced
    // phases cancel.
    for (int n = 0; n <= N; ++n) rft.accumulate(n * dt, sample);
    EXPECT_NEAR(rft.accumulators[0][0][0].real(), 2.0 * N * dt, 1e-14);
    EXPECT_NEAR(std::abs(rft.accumulators[1][0][0]), 0.0, 1e-14);
}

TEST(FarField, IntegrandAndPattern)
{
    double const k = 3.0;
    FixedVector const r(0.0, 0.0, 1.0);
    ComplexFixedVector const a(Complex(1.0, 2.0), 0.0, 0.0);
    // With the surface point at the origin the phase factor is 1, and with the second tangential
    // field zero only the term in a remains.
    auto const v = stratton_chu_integrand(r, FixedVector(), a, ComplexFixedVector(), k, freeSpaceImpedance);
    // (-ik / 4 pi) (z x a) = (-ik/4pi) (0, a_x, 0)
    Complex const expected = Complex(0.0, -k / (4.0 * std::numbers::pi)) * a[0];
    EXPECT_NEAR(std::abs(v[1] - expected), 0.0, 1e-15);
    EXPECT_EQ(std::abs(v[0]) + std::abs(v[2]), 0.0);

    AngularGrid<ComplexFixedVector> grid({0.0, 1.0}, {0.0, 2.0, 4.0});
    // The components 3 and 4i have moduli 3 and 4, so the pattern value is sqrt(9 + 16) = 5. This
    // also shows that the modulus of a complex component is used, not its real part.
    grid(1, 2) = ComplexFixedVector(3.0, Complex(0.0, 4.0), 0.0);
    auto const pattern = radiation_pattern(grid);
    EXPECT_EQ(pattern(1, 2), 5.0);
    EXPECT_EQ(pattern(0, 0), 0.0);
    EXPECT_EQ(pattern.getY().size(), 3u);
}

TEST(FarField, CollectSumsOverProcesses)
{
    AngularGrid<ComplexFixedVector> grid({0.0}, {0.0, 1.0});
    int const rank = vornel::test::worldRank();
    // Each process contributes a different real part, so a lost or doubled contribution changes
    // the sum. With three processes the x component becomes 1 + 2 + 3 = 6 and -3i.
    grid(0, 1) = ComplexFixedVector(Complex(rank + 1.0, -1.0), 0.0, 2.0);
    grid.collect();
    int const n = vornel::test::worldSize();
    EXPECT_DOUBLE_EQ(grid(0, 1)[0].real(), n * (n + 1) / 2.0);
    EXPECT_DOUBLE_EQ(grid(0, 1)[0].imag(), -n);
    EXPECT_DOUBLE_EQ(grid(0, 1)[2].real(), 2.0 * n);
}

// A Hertzian dipole I l along z at the origin radiates, in the far zone,
// E_theta = i eta k I l sin(theta) / (4 pi) e^{-ikr} / r (e^{+iwt} convention). Its exact
// fields sampled on a closed cube and integrated with the Stratton-Chu integrand must give
// that far field per unit source spectrum.
TEST(FarField, HertzianDipoleOnAClosedSurface)
{
    double const f = 300e6;
    double const k = 2.0 * std::numbers::pi * f / speedOfLight;
    double const eta = freeSpaceImpedance;
    double const Il = 1.0;
    auto fields = [&](FixedVector const& x, ComplexFixedVector& E, ComplexFixedVector& H) {
        double const r = x.Norml2();
        // Rounding can push 1 - ct * ct slightly below zero near the axis, and the clamp keeps the
        // square root from returning NaN.
        double const ct = x(2) / r, st = std::sqrt(std::max(0.0, 1.0 - ct * ct));
        // On the z axis the azimuth is undefined, so phi = 0 is chosen to avoid dividing by zero.
        double const cp = st > 0 ? x(0) / (r * st) : 1.0, sp = st > 0 ? x(1) / (r * st) : 0.0;
        Complex const ikr(0.0, k * r);
        Complex const g = std::exp(-ikr) / (4.0 * std::numbers::pi * r);
        // The terms in 1/r and 1/r^2 are kept because the cube lies within about a wavelength of
        // the dipole, where they are not negligible.
        Complex const Er = eta * Il * 2.0 * ct * g * (1.0 / r + 1.0 / (Complex(0.0, k) * r * r));
        Complex const Et = eta * Il * st * g * (Complex(0.0, k) + 1.0 / r + 1.0 / (Complex(0.0, k) * r * r));
        Complex const Hp = Il * st * g * (Complex(0.0, k) + 1.0 / r);
        double const rh[3] = {st * cp, st * sp, ct}, th[3] = {ct * cp, ct * sp, -st}, ph[3] = {-sp, cp, 0.0};
        for (int c = 0; c < 3; ++c)
        {
            E[c] = Er * rh[c] + Et * th[c];
            H[c] = Hp * ph[c];
        }
    };
    // Gauss-Legendre points on the six faces of a cube of half-width 0.6 m (1.2 wavelengths).
    double const h = 0.6;
    int const m = 24;
    // An m-point Gauss rule is exact up to degree 2m - 1, so asking for order 47 yields 24 points
    // per direction.
    mfem::IntegrationRule const& rule = mfem::IntRules.Get(mfem::Geometry::SEGMENT, 2 * m - 1);
    // The angles stay away from 0 and pi, where the expected field vanishes and the ratio below
    // would be meaningless.
    double const thetas[3] = {0.3, std::numbers::pi / 2, 2.0};
    for (double theta : thetas)
    {
        FixedVector const dir(std::sin(theta) * std::cos(0.7), std::sin(theta) * std::sin(0.7), std::cos(theta));
        ComplexFixedVector sum;
        for (int axis = 0; axis < 3; ++axis)
            for (int side : {-1, 1})
                for (int i = 0; i < rule.GetNPoints(); ++i)
                    for (int j = 0; j < rule.GetNPoints(); ++j)
                    {
                        // Only one component of n is assigned below, so the normal relies on the
                        // others starting at zero.
                        FixedVector x, n;
                        x(axis) = side * h;
                        n(axis) = side;
                        // The rule's points lie on [0, 1] and are mapped to [-h, h]; 0.25, for
                        // example, becomes -0.3 m.
                        x((axis + 1) % 3) = h * (2.0 * rule.IntPoint(i).x - 1.0);
                        x((axis + 2) % 3) = h * (2.0 * rule.IntPoint(j).x - 1.0);
                        // The weights sum to 1 in each direction, so the factor 4 h^2 = 1.44 m^2
                        // makes them sum to the area of a face.
                        double const w = rule.IntPoint(i).weight * rule.IntPoint(j).weight * 4.0 * h * h;
                        ComplexFixedVector E, H, a, b;
                        fields(x, E, H);
                        for (int c = 0; c < 3; ++c)
                        {
                            int const c1 = (c + 1) % 3, c2 = (c + 2) % 3;
                            // Cyclic indices give the cross products a = n x E and b = n x H with
                            // the outward normal; c = 0 yields n_y E_z - n_z E_y.
                            a[c] = n(c1) * E[c2] - n(c2) * E[c1];
                            b[c] = n(c1) * H[c2] - n(c2) * H[c1];
                        }
                        auto term = stratton_chu_integrand(dir, x, a, b, k, eta);
                        term *= w;
                        sum += term;
                    }
        // The factor e^{-ikr} / r is left out, as the integral gives the far field without it. At
        // theta = pi/2 the value is about 188.
        double const expected = eta * k * Il * std::sin(theta) / (4.0 * std::numbers::pi);
        double magnitude = 0.0;
        // std::norm returns the squared modulus, hence the square root afterwards. Only the
        // magnitude is compared, so the phase of the sum is not tested.
        for (int c = 0; c < 3; ++c) magnitude += std::norm(sum[c]);
        magnitude = std::sqrt(magnitude);
        EXPECT_NEAR(magnitude / expected, 1.0, 1e-2) << "theta " << theta;
    }
}
