#pragma once
// A saved one-dimensional table of (x, y) pairs. It only carries the data; the users that
// interpolate it check the columns themselves.
#include "Core/Serialization/Properties.hpp"

#include <vector>

namespace vornel {

class Table : public SerializationTrait
{
  public:
    Table() = default;
    Table(std::vector<double> x, std::vector<double> y);

    std::vector<double> const& getX() const { return x_; }
    std::vector<double> const& getY() const { return y_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    std::vector<double> x_;
    std::vector<double> y_;
};

} // namespace vornel
