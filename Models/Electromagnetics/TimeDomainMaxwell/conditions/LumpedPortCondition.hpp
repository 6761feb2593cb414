#pragma once
// A lumped port: a resistive sheet on the marked faces that lie between two elements and,
// when a waveform drives it, a plane-wave surface source normalised to unit port power on all
// marked faces. Both are assembled once into compact operators that the lumped port group
// applies at every evaluation of the operator.
#include "Core/MFEM/CompactOperatorGroup.hpp"
#include "Core/MFEM/CompactSparseMatrix.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellTraits.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornel {
class CffScalarVariableTrait;
}

namespace vornel::Electromagnetics::TimeDomainMaxwell {

class LumpedPortCondition : public TimeDomainMaxwellConditionTrait, public SerializableObject
{
  public:
    static constexpr std::string_view ClassKey = "electromagnetics.TimeDomainMaxwell.LumpedPortCondition";

    LumpedPortCondition(std::string const& name, Marker const& marker, double surfaceImpedance,
                        std::optional<FixedVector> fieldDirection = std::nullopt,
                        std::optional<FixedVector> propagationDirection = std::nullopt,
                        std::optional<std::shared_ptr<CffScalarVariableTrait>> waveform = std::nullopt);
    // What save wrote, checked as the constructor checks its arguments; a record of an
    // earlier version holds no directions and no waveform and restores a passive port.
    explicit LumpedPortCondition(Properties const& properties);
    ~LumpedPortCondition() override;

    std::string_view getClassName() const override { return ClassKey; }
    std::string_view getName() const override { return name_; }
    Where supportedEntities() const override { return Where::Boundary; }
    Marker const& getMarker() const override { return marker_; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    // Collective: the port power is summed over all processes.
    void initialize(TimeDomainMaxwellModel const& model) override;
    void attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                    TimeDomainMaxwellModel const& model) const override;

    // The waveform's value now for a driven port, else 0.
    double injectionAmplitude() const;
    bool isDriven() const { return waveform_.has_value() && *waveform_ != nullptr; }
    FixedVector const& getIncidentAmplitude() const { return amplitude_; }
    CompactSparseMatrix const* getPortMatrix() const { return matrix_.get(); }
    CompactVector const* getPortSource() const { return source_.get(); }

  private:
    void checkArguments();

    Marker marker_;
    std::string name_;
    double surface_impedance_ = 0.0;
    std::optional<FixedVector> field_direction_;
    std::optional<FixedVector> propagation_direction_;
    std::optional<std::shared_ptr<CffScalarVariableTrait>> waveform_;
    FixedVector amplitude_;
    mutable std::unique_ptr<CompactSparseMatrix> matrix_;
    mutable std::unique_ptr<CompactVector> source_;
};

// The ports' sheets and driven sources, applied together: y += sum M x + sum a_i(t) s_i.
class LumpedPortGroup
{
  public:
    explicit LumpedPortGroup(std::vector<LumpedPortCondition const*> const& ports);
    void apply(mfem::Vector& y, mfem::Vector const& x) const;

  private:
    CompactOperatorGroup operators_;
    std::vector<LumpedPortCondition const*> driven_;
    mutable std::vector<double> amplitudes_;
};

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
