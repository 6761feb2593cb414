#pragma once
// One loop current of the time-domain magnetic model, by its index, for monitors to
// record; the same on every process.
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/ReportTrait.hpp"

#include <string>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class MagneticLoopCurrentReport : public ReportTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.MagneticLoopCurrentReport")

    MagneticLoopCurrentReport(std::string name, int loopIndex);
    explicit MagneticLoopCurrentReport(Properties const& properties);

    std::string_view getName() const override { return name_; }
    // 0 until the model has found its loops; then an index outside them is refused by the model.
    Value evaluate() const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
    int getLoopIndex() const { return loop_index_; }

  private:
    std::string name_;
    int loop_index_ = 0;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
