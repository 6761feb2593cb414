/*
 * Turns sampled surface fields into far-field patterns. Time samples are folded step by step into
 * one complex vector per frequency and point, so no history is stored. The integrand gives the
 * contribution of one surface point to one direction, collect() sums the cells of a grid over the
 * processes, and the pattern reduces each cell to a magnitude.
 */
#include "Models/Electromagnetics/Common/FarField.hpp"

#include "Core/Machine/Parallel.hpp"

#include <cmath>
#include <stdexcept>

namespace vornel::Electromagnetics::Common {

namespace {

using Complex = std::complex<double>;

// a x b with complex a and real or complex b, component by component.
template <typename A, typename B>
ComplexFixedVector cross(A const& a, B const& b)
{
    return ComplexFixedVector(Complex(a[1]) * Complex(b[2]) - Complex(a[2]) * Complex(b[1]),
                              Complex(a[2]) * Complex(b[0]) - Complex(a[0]) * Complex(b[2]),
                              Complex(a[0]) * Complex(b[1]) - Complex(a[1]) * Complex(b[0]));
}

} // namespace

// The accumulators are sized from the member, which is declared first and so already holds the
// moved frequencies.
RunningFourierTransform::RunningFourierTransform(std::vector<double> frequencies_, std::size_t points_)
    : frequencies(std::move(frequencies_)), points(points_),
      accumulators(frequencies.size(), std::vector<ComplexFixedVector>(points_))
{
}

void RunningFourierTransform::accumulate(double time, std::span<FixedVector const> samples)
{
    if (samples.size() != points)
        throw std::invalid_argument("RunningFourierTransform: sample has the wrong number of points.");
    // Each sample is weighted by the step that ends at it: times 0, 0.1 and 0.3 give weights 0,
    // 0.1 and 0.2. A time that steps back adds nothing but still becomes the start of the next
    // step.
    double const dt = has_last ? time - last_time : 0.0;
    last_time = time;
    has_last = true;
    largest_step = std::max(dt, largest_step);
    if (!(dt > 0.0)) return;
    for (std::size_t f = 0; f < frequencies.size(); ++f)
    {
        double const phase = 6.283185307179586 * frequencies[f] * time;
        Complex const w = dt * Complex(std::cos(phase), -std::sin(phase));
        auto& accumulator = accumulators[f];
        for (std::size_t p = 0; p < points; ++p)
            for (int c = 0; c < 3; ++c) accumulator[p][c] += samples[p](c) * w;
    }
}

ComplexFixedVector stratton_chu_integrand(FixedVector const& direction, FixedVector const& source,
                                          ComplexFixedVector const& a, ComplexFixedVector const& b, double k,
                                          double Z)
{
    double const r[3] = {direction(0), direction(1), direction(2)};
    ComplexFixedVector const u = cross(r, a);
    ComplexFixedVector const w = cross(r, cross(r, b));
    double const along = direction(0) * source(0) + direction(1) * source(1) + direction(2) * source(2);
    // The phase depends on the source point's projection onto the direction, so the source points
    // of one integral must share an origin.
    Complex const factor = Complex(0.0, -k / 12.566370614359172) * std::exp(Complex(0.0, k * along));
    ComplexFixedVector result;
    for (int c = 0; c < 3; ++c) result[c] = factor * (u[c] - Z * w[c]);
    return result;
}

template <>
void AngularGrid<ComplexFixedVector>::collect()
{
    std::size_t const cells = polarCount() * azimuthalCount();
    std::vector<Complex> flat(3 * cells);
    for (std::size_t i = 0; i < polarCount(); ++i)
        for (std::size_t j = 0; j < azimuthalCount(); ++j)
            for (int c = 0; c < 3; ++c) flat[3 * (i * azimuthalCount() + j) + c] = (*this)(i, j)[c];
    // The cells travel as one flat array, three components together: with 4 azimuthal angles, cell
    // (1, 2) starts at 3 * (1 * 4 + 2) = 18. Every process must hold a grid of the same size.
    Parallel::AllReduce(flat.data(), static_cast<int>(flat.size()));
    for (std::size_t i = 0; i < polarCount(); ++i)
        for (std::size_t j = 0; j < azimuthalCount(); ++j)
            for (int c = 0; c < 3; ++c) (*this)(i, j)[c] = flat[3 * (i * azimuthalCount() + j) + c];
}

AngularGrid<double> radiation_pattern(AngularGrid<ComplexFixedVector> const& grid)
{
    return map(grid, [](ComplexFixedVector const& v) {
        double sum = 0.0;
        // std::norm is the squared magnitude, so (3, 4i, 0) gives sqrt(9 + 16) = 5.
        for (int c = 0; c < 3; ++c) sum += std::norm(v[c]);
        return std::sqrt(sum);
    });
}

} // namespace vornel::Electromagnetics::Common
