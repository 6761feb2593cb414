#pragma once
// A uniform plane wave injected through a surface, which absorbs outgoing waves at the same
// time: the incident E is p w(t), the incident H the local admittance times d x p w(t).
#include "Core/MFEM/CompactSparseMatrix.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/AbsorbingBoundary.hpp"

#include <memory>
#include <optional>
#include <string>

namespace vornel {
class CffScalarVariableTrait;
}

namespace vornel::Electromagnetics::TimeDomainMaxwell {

class SurfaceFieldInjectionCondition : public TimeDomainMaxwellConditionTrait,
                                       public AbsorbingBoundaryTrait,
                                       public SerializableObject
{
  public:
    static constexpr std::string_view ClassKey = "electromagnetics.TimeDomainMaxwell.SurfaceFieldInjectionCondition";

    SurfaceFieldInjectionCondition(std::string const& name, Marker const& marker, FixedVector const& polarization,
                                   FixedVector const& propagation, std::shared_ptr<CffScalarVariableTrait> waveform);
    // A record without the vectors (of an earlier version) restores a condition that only
    // absorbs; one with them is checked as the constructor checks its arguments.
    explicit SurfaceFieldInjectionCondition(Properties const& properties);
    ~SurfaceFieldInjectionCondition() override;

    std::string_view getClassName() const override { return ClassKey; }
    std::string_view getName() const override { return name_; }
    Where supportedEntities() const override { return Where::Boundary; }
    bool closesOuterFaces() const override { return true; }
    Marker const& getMarker() const override { return marker_; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    void attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                    TimeDomainMaxwellModel const& model) const override;
    void addSource(mfem::Vector& rate, mfem::Vector const& state) const override;
    Coefficients absorbingCoefficients(TimeDomainMaxwellModel const& model) const override;
    void attachSource(TimeDomainMaxwellModel const& model) const override;

    FixedVector const& getPolarization() const { return polarization_; }
    FixedVector const& getPropagation() const { return propagation_; }
    CompactVector const* getSource() const { return source_.get(); }

  private:
    void checkDirections();

    Marker marker_;
    std::string name_;
    FixedVector polarization_;
    FixedVector propagation_;
    std::shared_ptr<CffScalarVariableTrait> waveform_;
    mutable std::unique_ptr<CompactVector> source_;
};

// The waveform a record holds under "Waveform"; empty where it holds none, as a record of an
// earlier version or of a waveform that could not be saved does.
std::optional<std::shared_ptr<CffScalarVariableTrait>> restored_waveform(Properties const& properties);
// The waveform under "Waveform", or null with a WARNING naming `owner` where it cannot be saved.
void save_waveform(Properties& properties, std::shared_ptr<CffScalarVariableTrait> const& waveform,
                   std::string const& owner);

// The value a spatially constant function has at the time it currently sees.
double eval_constant(std::shared_ptr<CffScalarVariableTrait const> const& function);

// The load on the marked faces of the plane wave whose electric field is `electric` and whose
// magnetic field is the local admittance times direction x electric. Collective.
std::unique_ptr<CompactVector> assemble_plane_wave_source(TimeDomainMaxwellModel const& model, Marker const& marker,
                                                          FixedVector const& electric, FixedVector const& direction);

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
