#pragma once
// Building blocks of far-field sensors: a running Fourier transform of sampled surface fields,
// the Stratton-Chu integrand, and patterns over a polar x azimuthal grid of directions.
// Time convention exp(+i w t); angles in radians; frequencies in Hz.
#include "Core/Types/ComplexFixedVector.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Core/Types/Table2D.hpp"

#include <complex>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace vornel::Electromagnetics::Common {

inline constexpr double freeSpaceImpedance = 376.730313412; // Ω
inline constexpr double speedOfLight = 299792458.0;         // m/s

class RunningFourierTransform
{
  public:
    RunningFourierTransform(std::vector<double> frequencies, std::size_t points);

    // Adds s(t) exp(-i 2 pi f t) (t - t_last) for every frequency; the first call only sets
    // the start, and a time that does not advance adds nothing.
    void accumulate(double time, std::span<FixedVector const> samples);

    std::vector<double> frequencies;
    std::size_t points;
    std::vector<std::vector<ComplexFixedVector>> accumulators;
    double last_time = 0.0;
    double largest_step = 0.0;
    bool has_last = false;
};

// (-ik / 4 pi) exp(ik r.r') (r x a - Z r x (r x b)), with a = n x E and b = n x H.
ComplexFixedVector stratton_chu_integrand(FixedVector const& direction, FixedVector const& source,
                                          ComplexFixedVector const& a, ComplexFixedVector const& b, double k,
                                          double Z);

// Cell (i, j): polar angle i, azimuthal angle j.
template <typename Cell>
class AngularGrid : public Table2D<Cell>
{
  public:
    AngularGrid(std::vector<double> polar, std::vector<double> azimuthal)
        : Table2D<Cell>(std::move(polar), std::move(azimuthal))
    {
    }

    std::size_t polarCount() const { return this->getX().size(); }
    std::size_t azimuthalCount() const { return this->getY().size(); }

    // Sums every cell over all processes. Collective.
    void collect()
        requires std::is_same_v<Cell, ComplexFixedVector>;
};

template <typename Cell, typename F>
auto map(AngularGrid<Cell> const& grid, F&& f) -> AngularGrid<std::invoke_result_t<F, Cell const&>>
{
    AngularGrid<std::invoke_result_t<F, Cell const&>> result(grid.getX(), grid.getY());
    for (std::size_t i = 0; i < grid.polarCount(); ++i)
        for (std::size_t j = 0; j < grid.azimuthalCount(); ++j) result(i, j) = f(grid(i, j));
    return result;
}

// The magnitude of each complex vector.
AngularGrid<double> radiation_pattern(AngularGrid<ComplexFixedVector> const& grid);

} // namespace vornel::Electromagnetics::Common
