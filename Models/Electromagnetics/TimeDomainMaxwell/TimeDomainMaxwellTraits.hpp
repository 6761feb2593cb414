#pragma once
// What the time-domain Maxwell model, its operator, its conditions and its materials say to
// one another. The state is a block vector of equal blocks, each the size of the scalar DG
// space: Ex, Ey, Ez, Hx, Hy, Hz, then the auxiliary variables of the materials in material
// order.
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/BlockWeakFormManager.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <general/array.hpp>

#include <array>
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class WeakFormManager;
}

namespace vornel::Electromagnetics::TimeDomainMaxwell {

class TimeDomainMaxwellModel;

// The three state blocks of one field, by Cartesian component.
struct FieldBlock
{
    std::array<int, 3> block{};
    int operator[](int component) const { return block[static_cast<std::size_t>(component)]; }
};

inline constexpr FieldBlock electricBlocks{{0, 1, 2}};
inline constexpr FieldBlock magneticBlocks{{3, 4, 5}};

inline constexpr double vacuumPermittivity = 8.8541878128e-12; // F/m
inline constexpr double vacuumPermeability = 1.25663706212e-6; // H/m

class TimeDomainMaxwellConditionTrait : public ConditionTrait,
                                        public RegisterWeakFormTraitBase<WeakFormManager, TimeDomainMaxwellModel>
{
  public:
    ~TimeDomainMaxwellConditionTrait() override = default;
    // Never called by the model: the face terms go to the operator's block manager.
    void registerWeakForms(WeakFormManager&, TimeDomainMaxwellModel const&) const override {}
    // Once per model initialisation, before the operator exists.
    virtual void initialize(TimeDomainMaxwellModel const&) {}
    // The condition's face terms, once per operator construction.
    virtual void attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                            TimeDomainMaxwellModel const& model) const = 0;
    // Adds the condition's sources at the current stage time into the field part `r` of the
    // residual for the field part `x` of the state.
    virtual void addSource(mfem::Vector& /*r*/, mfem::Vector const& /*x*/) const {}
    // Whether its face terms on the outer boundary of the mesh say what lies beyond (a wall,
    // a termination). An outer face that no such condition holds is given the first-order
    // absorber by the operator: left bare, it would lend the field the energy it carries out.
    virtual bool closesOuterFaces() const { return false; }
};

class TimeDomainMaxwellMaterialTrait : public MaterialTrait,
                                       public RegisterWeakFormTraitBase<WeakFormManager, TimeDomainMaxwellModel>,
                                       public virtual SerializationTrait
{
  public:
    ~TimeDomainMaxwellMaterialTrait() override = default;
    // ε in F/m, μ in H/m, σ in S/m.
    virtual std::shared_ptr<mfem::Coefficient const> getElectricPermittivity() const = 0;
    virtual std::shared_ptr<mfem::Coefficient const> getMagneticPermeability() const = 0;
    virtual std::shared_ptr<mfem::Coefficient const> getElectricConductivity() const = 0;
    virtual void initialize(TimeDomainMaxwellModel const&) {}
    virtual void attachForms(BlockWeakFormManager&, FieldBlock, FieldBlock, TimeDomainMaxwellModel const&) const {}
    virtual int getAuxiliaryStateSize() const { return 0; }
    virtual void bindAuxiliaryState(TimeDomainMaxwellModel const&, mfem::BlockVector&, int /*firstBlock*/) {}
    virtual bool isConductive() const { return false; }
};

// The attributes of the model's conditions of the listed types, sorted and unique, without
// those of `exclude`.
template <typename... Conditions, typename Model>
mfem::Array<int> get_condition_attributes(Model const& model, mfem::Array<int> const& exclude)
{
    mfem::Array<int> result;
    for (auto const& condition : model.getConditions())
    {
        auto collect = [&]<typename T>() {
            if (dynamic_cast<T const*>(condition.get()))
                result.Append(condition->getMarker().getAssociatedAttributes());
        };
        (collect.template operator()<Conditions>(), ...);
    }
    result.Sort();
    result.Unique();
    for (int k = 0; k < exclude.Size(); ++k)
    {
        int const at = result.Find(exclude[k]);
        if (at >= 0) result.DeleteFirst(exclude[k]);
    }
    return result;
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
