#pragma once
// Ties the field on boundary side 1 to side 0 when a rigid transform carries side 1 onto
// side 0: sector models of machines and lattices. Periodic: equal on both sides;
// anti-periodic: opposite. It adds no form and fixes no dof: its dof pairs become the
// constraint projection of the vector-potential system. In parallel the mesh must be
// loaded with the same pair declared, so that matched faces stay on one process.
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Types/RigidTransform.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticTraits.hpp"

#include <cstdint>
#include <string>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

enum class InterfaceSymmetry : std::uint8_t
{
    PERIODIC = 0,
    ANTI_PERIODIC = 1,
};

class MatchingInterfaceCondition : public TimeDomainMagneticConditionTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("Electromagnetics.TimeDomainMagnetic.MatchingInterfaceCondition")
    static constexpr auto Admits = admits(Range::finite("translation"), Range::finite("rotation"));

    // `transform` maps side 1 (`marker1`) onto side 0 (`marker0`).
    MatchingInterfaceCondition(std::string name, Marker const& marker0, Marker const& marker1,
                               InterfaceSymmetry symmetry, Types::RigidTransform const& transform);
    explicit MatchingInterfaceCondition(Properties const& properties);

    std::string_view getName() const override { return name_.getName(); }
    Where supportedEntities() const override { return Where::Boundary; }
    bool tiesDofs() const override { return true; }
    Marker const* interfaceSide1() const override { return &marker1_; }
    Types::RigidTransform interfaceTransform() const override { return transform_; }
    // The T-Omega solve takes no dof pairs: there the condition would silently do nothing.
    bool appliesToFormulation(Formulation formulation) const override { return formulation == Formulation::A; }
    std::vector<DofPair> dofPairs(mfem::ParFiniteElementSpace const& space) const override;
    void registerWeakForms(WeakFormManager&, TimeDomainMagneticModel const&) const override {}
    std::optional<mfem::Array<int>> setConstraint(GfVariable&, TimeDomainMagneticModel const&) const override
    {
        return std::nullopt;
    }
    // Ties dofs of the mesh it is built on: no bilinear form.
    std::optional<std::vector<double>> operatorNumbers() const override { return std::vector<double>{}; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
    Marker const& getMarker() const override { return marker0_; }

    Marker const& getMarker1() const { return marker1_; }
    InterfaceSymmetry getSymmetry() const { return symmetry_; }
    Types::RigidTransform const& getTransform() const { return transform_; }

  private:
    Name name_;
    Marker marker0_;
    Marker marker1_;
    InterfaceSymmetry symmetry_ = InterfaceSymmetry::PERIODIC;
    Types::RigidTransform transform_;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
