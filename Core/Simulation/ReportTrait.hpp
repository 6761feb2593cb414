#pragma once
// A report evaluates one quantity on demand (reduced over all processes).
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Support/SimulationBound.hpp"

namespace vornel {

class Value;

class ReportTrait : public NameTrait, public SerializationTrait, public SimulationBound
{
  public:
    ~ReportTrait() override = default;
    std::string_view getName() const override = 0;
    virtual Value evaluate() const = 0;
    void load(Properties const& properties) override = 0;
    void save(Properties& properties) const override = 0;
};

} // namespace vornel
