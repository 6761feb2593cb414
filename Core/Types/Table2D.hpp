#pragma once
// A saved table of values on a rectangular grid over two coordinates, row by row over x:
// the value at (i, j) is element i * |y| + j. It only carries the data.
#include "Core/Serialization/Admitted.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Types/ComplexFixedVector.hpp"

#include <cstddef>
#include <vector>

namespace vornel {

template <typename V>
class Table2D : public SerializationTrait
{
  public:
    // What a script may give; the library's own arithmetic is not checked, so the checks are
    // made where a script's numbers enter (the bindings, the classes that take a vector).
    static constexpr auto Admits = admits(Range::finite("x"), Range::finite("y"), Range::finite("values"));
    Table2D() = default;
    Table2D(std::vector<double> x, std::vector<double> y);

    std::vector<double> const& getX() const { return x_; }
    std::vector<double> const& getY() const { return y_; }
    std::vector<V> const& getValues() const { return values_; }

    // No bounds check.
    V const& operator()(std::size_t i, std::size_t j) const { return values_[i * y_.size() + j]; }
    V& operator()(std::size_t i, std::size_t j) { return values_[i * y_.size() + j]; }

    // A record whose value count does not fit its grid is refused and the table kept as it was.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    std::vector<double> x_;
    std::vector<double> y_;
    std::vector<V> values_;
};

extern template class Table2D<double>;
extern template class Table2D<ComplexFixedVector>;

} // namespace vornel
