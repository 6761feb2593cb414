#include "Core/Types/Table.hpp"

#include <stdexcept>
#include <utility>

namespace vornel {

Table::Table(std::vector<double> x, std::vector<double> y) : x_(std::move(x)), y_(std::move(y))
{
    if (x_.size() != y_.size()) throw std::runtime_error("Table::Table: x and y must have the same size");
}

void Table::load(Properties const& properties)
{
    // Both columns are read before either is replaced, so a broken record leaves the table whole.
    std::vector<double> x;
    std::vector<double> y;
    properties.load(x, "X");
    properties.load(y, "Y");
    x_ = std::move(x);
    y_ = std::move(y);
}

void Table::save(Properties& properties) const
{
    properties.save("X", x_);
    properties.save("Y", y_);
}

} // namespace vornel
