#pragma once
// Piecewise-linear interpolation over equally spaced grid points, constant outside the grid.
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

template <typename Container>
class EquidistantGridInterpolation
{
  public:
    EquidistantGridInterpolation(Container grid, Container values) : grid_(std::move(grid)), values_(std::move(values))
    {
        count_ = grid_.size();
        if (count_ < 2 || values_.size() != count_)
            throw std::invalid_argument("Input containers must be of the same size and contain at least two elements");
        spacing_ = (grid_[count_ - 1] - grid_[0]) / static_cast<double>(count_ - 1);
    }

    double interpolate(double v) const
    {
        if (v <= grid_[0]) return values_[0];
        if (v >= grid_[count_ - 1]) return values_[count_ - 1];
        auto i = static_cast<std::size_t>(std::floor((v - grid_[0]) / spacing_));
        if (i > count_ - 2) i = count_ - 2;
        // The stored points, not grid[0] + i * spacing: the grid need only be nearly equidistant.
        return values_[i] + (values_[i + 1] - values_[i]) * (v - grid_[i]) / (grid_[i + 1] - grid_[i]);
    }

  private:
    Container grid_;
    Container values_;
    std::size_t count_ = 0;
    double spacing_ = 0.0;
};
