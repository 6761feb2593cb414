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
    // Raises, as evaluate() would, when a function this report reads by name is not
    // registered. Called when a run starts, once the models published their fields, so that
    // a misspelt name is found before the first solve rather than after the whole run.
    virtual void checkNamesRead() const {}
    void load(Properties const& properties) override = 0;
    void save(Properties& properties) const override = 0;
};

} // namespace vornel
