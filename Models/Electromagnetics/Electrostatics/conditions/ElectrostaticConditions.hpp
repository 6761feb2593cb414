#pragma once
// The conditions of the electrostatics model: sources (charge density, normal
// displacement), prescribed potentials, floating conductors, potential jumps and
// single-point grounding.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Models/Common/FieldModel.hpp"
#include "Numerics/Solvers/MultiPointConstraints.hpp"

#include <format>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class WeakFormManager;
}

namespace vornel::Electromagnetics::Electrostatics {

class ElectrostaticsModel;

class ElectrostaticConditionTrait : public ConditionTrait,
                                    public RegisterWeakFormTraitBase<WeakFormManager, ElectrostaticsModel>,
                                    public ConstraintsTraitWithModel<ElectrostaticsModel>
{
  public:
    // Ties between true degrees of freedom of this process; none by default.
    virtual std::optional<MultiPointConstraints> setMultiValueConstraints(GfVariable& potential) const;
    // Whether its dofs share one unknown potential across all processes (a floating
    // conductor): the solver imposes that itself instead of taking the per-process ties.
    virtual bool floatsAsConductor() const { return false; }
    // Such a conductor's true dofs owned here, ascending; collective over the processes.
    virtual std::vector<int> conductorTrueDofs(mfem::ParFiniteElementSpace const&) const { return {}; }
};

// What every marked condition shares: a name, a marker, and the saved record's common keys.
class MarkedCondition : public ElectrostaticConditionTrait, public SerializableObject, public virtual SerializationTrait
{
  public:
    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    Validation validate(ValidationContext const& context) const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    // Most conditions fix no dofs.
    std::optional<mfem::Array<int>> setConstraint(GfVariable&, ElectrostaticsModel const&) const override
    {
        return std::nullopt;
    }

  protected:
    MarkedCondition(std::string name, Marker const& marker);
    MarkedCondition(Properties const& properties);

    std::string name_;
    Marker marker_;
};

// A marked condition given by one coefficient function, saved under `functionKey`.
template <typename Function>
class FunctionCondition : public MarkedCondition
{
  public:
    Validation validate(ValidationContext const& context) const override
    {
        Validation result = MarkedCondition::validate(context);
        // A function restored as null is reported before anything asks it for an engine.
        if (!function_) result.addError(std::format("Condition '{}' has no coefficient function.", name_));
        return result;
    }
    void save(Properties& properties) const override
    {
        MarkedCondition::save(properties);
        Models::saveChild(properties, function_key_, function_);
    }
    std::shared_ptr<Function> const& getFunction() const { return function_; }

  protected:
    FunctionCondition(std::string_view functionKey, std::string name, Marker const& marker,
                      std::shared_ptr<Function> function)
        : MarkedCondition(std::move(name), marker), function_key_(functionKey), function_(std::move(function))
    {
    }
    FunctionCondition(std::string_view functionKey, Properties const& properties)
        : MarkedCondition(properties), function_key_(functionKey)
    {
        properties.load(marker_, "Marker");
        Serialization::restore(properties, function_, function_key_);
    }

    std::string_view function_key_;
    std::shared_ptr<Function> function_;
};

class ChargeDensityCondition : public FunctionCondition<CffScalarVariableTrait>
{
  public:
    VORNEL_CLASS_KEY("Electromagnetics.Electrostatic.ChargeDensityCondition")
    static constexpr auto Admits = admits(Range::finite("charge_density", "CffScalar"));

    ChargeDensityCondition(std::string name, Marker const& marker, std::shared_ptr<CffScalarVariableTrait> density);
    explicit ChargeDensityCondition(Properties const& properties);

    Where supportedEntities() const override;
    // A charged sheet inside the mesh loads the cells on both of its sides.
    bool takesInteriorFaces() const override { return true; }
    void registerWeakForms(WeakFormManager& manager, ElectrostaticsModel const& model) const override;
};

class ElectricDisplacementFieldBoundaryCondition : public FunctionCondition<CffVectorVariableTrait>
{
  public:
    VORNEL_CLASS_KEY("Electromagnetics.Electrostatic.ElectricDisplacementFieldBoundaryCondition")
    static constexpr auto Admits = admits(Range::finite("displacement_field", "CffVector"));

    ElectricDisplacementFieldBoundaryCondition(std::string name, Marker const& marker,
                                               std::shared_ptr<CffVectorVariableTrait> displacement);
    explicit ElectricDisplacementFieldBoundaryCondition(Properties const& properties);

    Where supportedEntities() const override { return Where::Boundary; }
    // Inside the mesh it acts as a sheet of charge −D·n, n the boundary elements' normal, as in
    // the continuous formulation.
    bool takesInteriorFaces() const override { return true; }
    void registerWeakForms(WeakFormManager& manager, ElectrostaticsModel const& model) const override;
};

class ElectricPotentialCondition : public FunctionCondition<CffScalarVariableTrait>
{
  public:
    VORNEL_CLASS_KEY("Electromagnetics.Electrostatic.ElectricPotentialCondition")
    static constexpr auto Admits = admits(Range::finite("electric_potential", "CffScalar"));

    ElectricPotentialCondition(std::string name, Marker const& marker, std::shared_ptr<CffScalarVariableTrait> potential);
    explicit ElectricPotentialCondition(Properties const& properties);

    Validation validate(ValidationContext const& context) const override;

    Where supportedEntities() const override;
    bool prescribesValues() const override { return true; }
    void registerWeakForms(WeakFormManager& manager, ElectrostaticsModel const& model) const override;
    std::optional<mfem::Array<int>> setConstraint(GfVariable& potential, ElectrostaticsModel const& model) const override;
};

class FloatingPotentialCondition : public MarkedCondition
{
  public:
    VORNEL_CLASS_KEY("Electromagnetics.Electrostatic.FloatingPotentialCondition")

    FloatingPotentialCondition(std::string name, Marker const& marker);
    explicit FloatingPotentialCondition(Properties const& properties);

    Where supportedEntities() const override { return Where::Volume; }
    bool tiesDofs() const override { return true; }
    bool floatsAsConductor() const override { return true; }
    // Ties this process's part of the conductor to one of its dofs. The parts on other
    // processes are not tied to it; the electrostatics solver therefore imposes the
    // common potential of the whole conductor itself (see ElectrostaticsSolver).
    std::optional<MultiPointConstraints> setMultiValueConstraints(GfVariable& potential) const override;
    std::vector<int> conductorTrueDofs(mfem::ParFiniteElementSpace const& space) const override;
    void registerWeakForms(WeakFormManager&, ElectrostaticsModel const&) const override {}
};

class PotentialJumpCondition : public MarkedCondition
{
  public:
    VORNEL_CLASS_KEY("Electromagnetics.Electrostatic.PotentialJumpCondition")
    static constexpr auto Admits = admits(Range::finite("jump", "JumpValue"));

    PotentialJumpCondition(std::string name, Marker const& marker0, Marker const& marker1, double jump);
    explicit PotentialJumpCondition(Properties const& properties);

    Where supportedEntities() const override { return Where::Boundary; }
    bool tiesDofs() const override { return true; }
    Marker const* interfaceSide1() const override { return &marker1_; }
    // The pairs are vertex and face dofs of the two sides, which only a continuous space has.
    bool needsContinuousSpace() const override { return true; }
    // Rows carry J − (φ(k0) − φ(k1)), so that the correction brings the jump to J whatever
    // the potential holds already.
    std::optional<MultiPointConstraints> setMultiValueConstraints(GfVariable& potential) const override;
    void registerWeakForms(WeakFormManager&, ElectrostaticsModel const&) const override {}
    void save(Properties& properties) const override;
    void listMarkers(MarkedParts& parts) const override;
    Validation validate(ValidationContext const& context) const override;

    Marker const& getMarker1() const { return marker1_; }
    double getJump() const { return jump_; }

  private:
    Marker marker1_;
    double jump_ = 0.0;
};

class SinglePointGroundedCondition : public ElectrostaticConditionTrait,
                                     public SerializableObject,
                                     public virtual SerializationTrait
{
  public:
    VORNEL_CLASS_KEY("Electromagnetics.Electrostatic.SinglePointGroundedCondition")

    explicit SinglePointGroundedCondition(std::string name);
    explicit SinglePointGroundedCondition(Properties const& properties);

    std::string_view getName() const override { return name_; }
    Where supportedEntities() const override { return Where::None; }
    bool prescribesValues() const override { return true; }
    // Only where a vertex of the mesh lies at the origin. Collective.
    bool reachesMesh(ValidationContext const& context) const override;
    void registerWeakForms(WeakFormManager&, ElectrostaticsModel const&) const override {}
    std::optional<mfem::Array<int>> setConstraint(GfVariable& potential, ElectrostaticsModel const& model) const override;
    // The potential conditions among `conditions` that hold the vertex at the origin at a
    // value other than 0. Collective.
    std::vector<std::string> heldElsewhereAtOrigin(
        ValidationContext const& context,
        std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions) const;
    Marker const& getMarker() const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    std::string name_;
};

} // namespace vornel::Electromagnetics::Electrostatics
