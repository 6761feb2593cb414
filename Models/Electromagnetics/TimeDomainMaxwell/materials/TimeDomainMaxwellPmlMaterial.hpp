#pragma once
// A perfectly matched layer: vacuum whose fields are damped by the stretch directions of a
// PmlStretchProfile. Planar directions carry six auxiliary fields each (q_E, q_H per
// component) in the model's state, driven by the field gradients along the wall normal and
// decaying with the graded rate; curved directions damp both fields by a full tensor and
// carry no state. The layer must end on the domain boundary, backed by perfect conductors.
// A record holds its name and marker: the profile is built again from the mesh.
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellTraits.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/PmlStretchProfile.hpp"

#include <fem/pgridfunc.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

class TimeDomainMaxwellPmlMaterial : public TimeDomainMaxwellMaterialTrait, public SerializableObject
{
  public:
    static constexpr std::string_view ClassKey = "TimeDomainMaxwellPmlMaterial";
    std::string_view getClassName() const override { return ClassKey; }

    // ln(10^6) over the vacuum impedance: a reflection of 1e-6 at normal incidence.
    static constexpr double strength = 0.036672149961845577;

    struct FusedVolumeDirection
    {
        std::array<double, 3> normal{};
        std::shared_ptr<mfem::Coefficient> decayRate;
        std::shared_ptr<mfem::VectorCoefficient> driveVelocity;
        int auxiliaryBlock = 0;
    };

    TimeDomainMaxwellPmlMaterial(std::string const& name, Marker const& marker);
    explicit TimeDomainMaxwellPmlMaterial(Properties const& properties);
    ~TimeDomainMaxwellPmlMaterial() override;

    std::string_view getName() const override { return name_; }
    std::shared_ptr<mfem::Coefficient const> getElectricPermittivity() const override;
    std::shared_ptr<mfem::Coefficient const> getMagneticPermeability() const override;
    std::shared_ptr<mfem::Coefficient const> getElectricConductivity() const override;
    // Collective: checks that the layer ends on conductor-backed boundary, builds the profile.
    void initialize(TimeDomainMaxwellModel const& model) override;
    void deriveLayerStrength();
    void attachForms(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                     TimeDomainMaxwellModel const& model) const override;
    // The fused path: only the curved damping; the planar directions, their inverse masses
    // included, come from the fused integrators built from getFusedVolumeDirections.
    void attachFusedResidual(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                             TimeDomainMaxwellModel const& model) const;
    int getAuxiliaryStateSize() const override;
    void bindAuxiliaryState(TimeDomainMaxwellModel const& model, mfem::BlockVector& x, int firstBlock) override;
    Marker const& getMarker() const override { return marker_; }
    mfem::Array<int> const& getAttributes() const override { return marker_.getAssociatedAttributes(); }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
    void registerWeakForms(WeakFormManager&, TimeDomainMaxwellModel const&) const override {}

    std::vector<FusedVolumeDirection> getFusedVolumeDirections() const;

    // Null before initialize.
    PmlStretchProfile const* getProfile() const { return profile_.get(); }
    double getLayerStrength() const { return layer_strength_; }
    double getSecondRate() const { return second_rate_; }
    int getAuxiliaryFirstBlock() const { return auxiliary_first_block_; }
    std::vector<mfem::ParGridFunction> const& getAuxiliaryFields() const { return auxiliary_fields_; }

  private:
    void attachFormsImpl(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h, TimeDomainMaxwellModel const& model,
                         bool fused) const;
    void attachConformalEquations(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h, int direction) const;
    void attachAuxiliaryEquations(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h, int direction,
                                  int electricAuxiliaryBlock, int magneticAuxiliaryBlock,
                                  std::shared_ptr<mfem::Operator> const& inverseMass) const;
    PmlStretchProfile const& profile() const;

    std::string name_;
    Marker marker_;
    int auxiliary_first_block_ = 0;
    std::vector<mfem::ParGridFunction> auxiliary_fields_;
    double layer_strength_ = 0.0;
    double second_rate_ = 0.0;
    std::unique_ptr<PmlStretchProfile> profile_;
};

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
