#pragma once
// A thin air gap of length g(x) that is not meshed, on marked faces of the time-domain
// magnetic model's vector-potential system: the stiffness nu0 g (n . curl u)(n . curl v) of
// the layer to the flux crossing it, integrated over the faces. It adds no source and no
// constraint. The faces must be boundary elements of the mesh, inside it or on its surface.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticTraits.hpp"

#include <memory>
#include <string>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class VirtualAirGapCondition : public TimeDomainMagneticConditionTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.VirtualAirGapCondition")
    // Any length is taken; one that is not a number could not be saved.
    static constexpr auto Admits = admits(Range::finite("gap_length", "GapLength"));

    // A null gap length is refused here, naming the condition.
    VirtualAirGapCondition(std::string name, Marker const& marker, std::shared_ptr<CffScalarVariableInputTrait> gapLength);
    explicit VirtualAirGapCondition(Properties const& properties);

    static VirtualAirGapCondition Constant(std::string name, Marker const& marker, double gapLength);

    std::string_view getName() const override { return name_; }
    Where supportedEntities() const override { return Where::Boundary; }
    void registerWeakForms(WeakFormManager& manager, TimeDomainMagneticModel const& model) const override;
    std::optional<mfem::Array<int>> setConstraint(GfVariable&, TimeDomainMagneticModel const&) const override
    {
        return std::nullopt;
    }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
    Marker const& getMarker() const override { return marker_; }

    CffScalarVariableInputTrait const& getGapLength() const { return *gap_length_; }

  private:
    Marker marker_;
    std::string name_;
    std::shared_ptr<CffScalarVariableInputTrait> gap_length_;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
