/*
 * Builds, loads and saves the grid table, and instantiates its member templates for the two value
 * types that the header declares extern.
 */
#include "Core/Types/Table2D.hpp"

#include <format>
#include <stdexcept>
#include <utility>

namespace vornel {

template <typename V>
Table2D<V>::Table2D(std::vector<double> x, std::vector<double> y)
    : x_(std::move(x)), y_(std::move(y)), values_(x_.size() * y_.size(), V{})
{
}

template <typename V>
void Table2D<V>::load(Properties const& properties)
{
    // Read into locals, so that neither a failed load nor the size check has changed a member when
    // it throws; 3 x by 2 y needs 6 values.
    std::vector<double> x;
    std::vector<double> y;
    std::vector<V> values;
    properties.load(x, "X");
    properties.load(y, "Y");
    properties.load(values, "Values");
    if (values.size() != x.size() * y.size())
        throw std::runtime_error(std::format("Table2D::load: expected {} values for a {} by {} grid, got {}",
                                             x.size() * y.size(), x.size(), y.size(), values.size()));
    x_ = std::move(x);
    y_ = std::move(y);
    values_ = std::move(values);
}

template <typename V>
void Table2D<V>::save(Properties& properties) const
{
    properties.save("X", x_);
    properties.save("Y", y_);
    properties.save("Values", values_);
}

template class Table2D<double>;
template class Table2D<ComplexFixedVector>;

} // namespace vornel
