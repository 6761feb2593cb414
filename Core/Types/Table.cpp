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
    properties.load(x_, "X");
    properties.load(y_, "Y");
}

void Table::save(Properties& properties) const
{
    properties.save("X", x_);
    properties.save("Y", y_);
}

} // namespace vornel
