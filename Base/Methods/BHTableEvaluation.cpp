#include "Base/Methods/BHTableEvaluation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <format>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <string_view>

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
        std::cout << std::format("getDifferentialReluctivity: {} {}", slopeBelow, slopeAbove) << std::endl;
        throw std::runtime_error("Warning: interpolation/ extrapolation mismatch for differential reluctivity.");
    }

    energy_offset_ = curve_.integrate(B_max_) - tail_.integrate(B_max_);
    buildTailInverse();
}

namespace {
// The tail grids tried: from 2^5 cells to an octave up to 2^10, or up to 2^12 cells in all.
constexpr int coarsestTailBits = 5;
constexpr int finestTailBits = 10;
constexpr double mostTailCells = 4096.0;

// The cells of x >= 1 numbered from x = 1 on, 2^bits to each octave: the exponent and the
// leading bits of the mantissa, read off the number's bits without a search or a logarithm.
std::uint64_t tailCell(double x, int bits)
{
    return (std::bit_cast<std::uint64_t>(x) >> (52 - bits)) - (std::uint64_t{1023} << bits);
}

double tailNode(std::uint64_t cell, int bits)
{
    return std::bit_cast<double>((cell + (std::uint64_t{1023} << bits)) << (52 - bits));
}

// x's position within its cell, from the mantissa bits below the cell's, exactly.
double tailPosition(double x, int bits)
{
    std::uint64_t const below = std::bit_cast<std::uint64_t>(x) & ((std::uint64_t{1} << (52 - bits)) - 1);
    double const unit = std::bit_cast<double>(static_cast<std::uint64_t>(1023 + bits - 52) << 52); // 2^(bits-52)
    return static_cast<double>(below) * unit;
}

double horner(std::array<double, 6> const& p, double t)
{
    return p[0] + t * (p[1] + t * (p[2] + t * (p[3] + t * (p[4] + t * p[5]))));
}
} // namespace

// B(H) beyond the table bends on two scales: near the last point over a stretch of H of
// about slope / c, where the curve turns from the table's end slope to that of vacuum, and
// far out hardly at all, as the exponential dies away. Cells evenly spaced within each
// octave of x = 1 + (H - H_max) / scale resolve both with some hundred cells out to
// where b e^{-cB} = 2^-60 a; from there on B = H / a to double precision. On each cell the
// quintic matching B, dB/dx and d2B/dx2 at both ends (from H'(B) and H''(B) of the tail)
// has an error falling as the sixth power of the cell's width: the grid is refined until
// the quintics meet the inversion tolerance at sample points of every cell, so that B(H)
// then costs one polynomial instead of a search with an exponential at every step.
void BHTableEvaluation::buildTailInverse()
{
    tail_cells_.clear();
    tail_inverse_scale_ = 0.0;
    tail_bits_ = 0;
    tail_verified_ = false;
    double const a = tail_.a();
    double const b = tail_.b();
    double const c = tail_.c();
    if (b == 0.0 || c == 0.0) return;
    // A quarter of the bend's stretch: the first octaves, where B(H) bends most, then get
    // the finer cells, and the grid closes with fewer of them.
    double const scale = 0.25 * tail_.evaluateDiff(B_max_) / c;
    double const B_end = std::max(B_max_, (std::log(std::abs(b) / a) + 60.0 * std::log(2.0)) / c);
    double const x_end = 1.0 + (getMagneticField(B_end) - H_max_) / scale;
    if (!(scale > 0.0) || !std::isfinite(x_end) || !(x_end > 1.0)) return;

    struct Node
    {
        double B, d1, d2; // B and its first two derivatives in x
    };
    // A node's B from the search, whose tolerance would show in every quintic, polished by
    // two more Newton steps down to rounding.
    auto node = [&](double H) {
        double B = H == H_max_ ? B_max_ : searchTail(H, B_max_ + (H - H_max_) / a);
        double e = 0.0, h1 = 0.0;
        for (int step = 0; step < 3; ++step)
        {
            if (step > 0) B -= (B * (a + b * e) - H) / h1;
            e = std::exp(-c * B);
            h1 = a + b * (1.0 - c * B) * e;
        }
        double const h2 = -b * c * (2.0 - c * B) * e;
        return Node{B, scale / h1, -scale * scale * h2 / (h1 * h1 * h1)};
    };
    int const octaves = std::ilogb(x_end) + 1;
    int finest = coarsestTailBits;
    while (finest < finestTailBits && octaves * std::ldexp(1.0, finest + 1) <= mostTailCells) ++finest;
    for (int bits = coarsestTailBits; bits <= finest; ++bits)
    {
        std::vector<std::array<double, 6>> cells;
        bool verified = true;
        Node left = node(H_max_);
        for (std::uint64_t cell = 0; tailNode(cell, bits) < x_end; ++cell)
        {
            double const x0 = tailNode(cell, bits);
            double const x1 = tailNode(cell + 1, bits);
            double const w = x1 - x0;
            double const H1 = H_max_ + (x1 - 1.0) * scale;
            Node const right = node(H1);
            double const jump = right.B - left.B;
            double const m0 = w * left.d1, m1 = w * right.d1, k0 = w * w * left.d2, k1 = w * w * right.d2;
            cells.push_back({left.B, m0, 0.5 * k0, 10.0 * jump - 6.0 * m0 - 4.0 * m1 - 0.5 * (3.0 * k0 - k1),
                             -15.0 * jump + 8.0 * m0 + 7.0 * m1 + 0.5 * (3.0 * k0 - 2.0 * k1),
                             6.0 * jump - 3.0 * m0 - 3.0 * m1 - 0.5 * (k0 - k1)});
            for (double const t : {0.2, 0.5, 0.8})
            {
                double const H = H_max_ + (x0 + t * w - 1.0) * scale;
                double const B = horner(cells.back(), t);
                if (!(std::abs(B * (a + b * std::exp(-c * B)) - H) <= 0.25 * inversionTolerance * H)) verified = false;
            }
            left = right;
        }
        if (verified || bits == finest)
        {
            tail_cells_ = std::move(cells);
            tail_inverse_scale_ = 1.0 / scale;
            tail_bits_ = bits;
            tail_verified_ = verified;
            return;
        }
    }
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

// Beyond the table H = B nu(B) with nu rising from H_max / B_max towards that of vacuum;
// constant reluctivities give B directly, others the tail's quintics (built in
// buildTailInverse) or, where those were not found accurate enough, a search from them.
double BHTableEvaluation::invertTail(double H) const
{
    double const a = tail_.a();
    double const b = tail_.b();
    if (b == 0.0 || tail_.c() == 0.0) return H / (a + b);
    double start = B_max_ + (H - H_max_) / a;
    if (!tail_cells_.empty())
    {
        double const x = 1.0 + (H - H_max_) * tail_inverse_scale_;
        std::uint64_t const cell = tailCell(x, tail_bits_);
        // Beyond the cells the exponential is below 2^-60 of the vacuum reluctivity.
        if (cell >= tail_cells_.size()) return H / a;
        start = horner(tail_cells_[cell], tailPosition(x, tail_bits_));
        if (tail_verified_) return start;
    }
    return searchTail(H, start);
}

// Newton from `start`, kept by bisection inside the bracket: B lies between H / nu0 and
// H / nu(B_max).
double BHTableEvaluation::searchTail(double H, double start) const
{
    double const a = tail_.a();
    double const b = tail_.b();
    double const c = tail_.c();
    double lo = std::max(B_max_, H / a);
    double hi = std::max(lo, H * B_max_ / H_max_);
    double B = std::clamp(start, lo, hi);
    double const tolerance = inversionTolerance * H;
    double e = std::exp(-c * B);
    for (int iteration = 0; iteration < inversionIterations; ++iteration)
    {
        double const r = B * (a + b * e) - H;
        if (std::abs(r) <= tolerance) break;
        if (r < 0.0)
            lo = B;
        else
            hi = B;
        double const next = B - r / (a + b * (1.0 - c * B) * e);
        if (next > lo && next < hi)
        {
            // Close to the root the step is small, and e^{-c next} follows from e^{-c B}
            // by a short series instead of a second exponential: its truncation error,
            // (c step)^5 / 120, is below rounding for |c step| < 1e-3.
            double const y = -c * (next - B);
            e *= std::abs(y) < 1e-3 ? 1.0 + y * (1.0 + y * (0.5 + y * (1.0 / 6.0 + y * (1.0 / 24.0))))
                                    : std::exp(y);
            B = next;
        }
        else
        {
            B = std::midpoint(lo, hi);
            e = std::exp(-c * B);
        }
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
