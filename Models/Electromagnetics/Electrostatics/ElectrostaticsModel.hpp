#pragma once
// The electric potential of −∇·(ε∇φ) = ρ on the model's volume, with continuous (H1,
// strongly imposed potentials) or discontinuous (L2, symmetric interior penalty, weakly
// imposed potentials) elements.
#include "Core/Models/SettingsBeyondRecord.hpp"
#include "Base/Initialization/InitialCondition.hpp"
#include "Core/Models/RefinementTrait.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Models/Common/FieldModel.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticMaterial.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditions.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class WeakFormManager;
class LinearFormTrait;
} // namespace vornel

class ElectrostaticsMeshRefiner;

namespace vornel::Electromagnetics::Electrostatics {

enum class Formulation : std::uint8_t
{
    Continuous = 0,
    Discontinuous = 1,
};

class ElectrostaticsSolver;

class GfElectricPotential : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

// The solver's correction of the potential.
class GfElectricPotentialResidual : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

class ElectrostaticsModel : public Models::FieldModel<ElectrostaticsModel, ElectrostaticMaterialTrait,
                                                     ElectrostaticConditionTrait, GfElectricPotential>,
                            public OrderRefinementTrait,
                            public RefinementTrait,
                            public SettingsBeyondRecordTrait
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.electrostatics.ElectrostaticsModel")
    static constexpr std::string_view TypeName = "ElectrostaticsModel";
    static constexpr std::string_view Title = "electrostatics";
    static constexpr std::string_view SolutionName = "potential";

    // σ = −1 makes the interior-penalty method symmetric.
    double const sigma = -1.0;

    ElectrostaticsModel(Marker const& marker, int order, Formulation formulation);
    explicit ElectrostaticsModel(Properties const& properties);
    ~ElectrostaticsModel() override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    bool initialize(Domain const& domain) override;
    std::optional<double> solve() override;
    // Drops the registered forms and sources: the manager registers every model's forms again
    // before a run after a reset, and the first run's forms, of materials since replaced,
    // would otherwise stay beside them.
    void clearForms() override;
    std::string_view getModelName() const override { return "Electrostatics"; }
    std::string_view getName() const override { return ClassKey; }
    void orderRefinement() const override;
    void meshRefinement(mfem::Array<mfem::Refinement>& marks) const override;

    GfElectricPotential& getElectricPotential() const { return getSolution(); }
    std::shared_ptr<ElectrostaticsSolver> const& getSolver() const { return solver_; }
    // A frozen solver skips the solve and its collective steps; the record keeps no such state.
    nlohmann::json settingsBeyondRecord() const override;
    std::shared_ptr<ElectrostaticsMeshRefiner> const& getMeshRefiner() const { return mesh_refiner_; }
    Formulation getFormulation() const { return formulation_; }
    // The interior-penalty factor κ for the order and the mesh's element shapes, set when
    // a discontinuous space is made (0 for a continuous one, whose forms have no penalty).
    double getPenalty() const { return penalty_; }
    // The volume attributes of the floating conductors, ascending, each once.
    std::vector<int> floatingConductorAttributes() const;
    Base::Initialization::InitialCondition& getInitialCondition() { return initial_condition_; }

    void registerSource(Marker const& marker, std::shared_ptr<mfem::Coefficient const> source);
    void registerSource(Marker const& marker, std::shared_ptr<LinearFormTrait> const& form);

  protected:
    std::shared_ptr<mfem::ParFiniteElementSpace> makeSpace(mfem::ParMesh& mesh) const override;
    std::unique_ptr<WeakFormManager> makeManager(mfem::ParFiniteElementSpace& space) const override;
    bool hasContinuousSpace() const override { return formulation_ == Formulation::Continuous; }
    std::string_view interiorFaceRemedy() const override
    {
        return "put it on the outer boundary of the mesh, or use the continuous formulation";
    }
    Validation validateModel(ValidationContext const& context) const override;
    bool matchesDomainAndMaterials() const override { return true; }
    // Insulated walls and charges alone leave the system singular: its solve ends in a
    // potential of any size.
    std::optional<Freedom> undeterminedWithoutFixedValue() const override
    {
        return Freedom{"a constant", "give part of it an ElectricPotentialCondition, or ground it with a "
                                     "SinglePointGroundedCondition"};
    }

  private:
    // A condition that ties dofs although the system was condensed at initialisation.
    ElectrostaticConditionTrait const* tieAfterCondensation() const;
    static std::string condensedTieError(ElectrostaticConditionTrait const& condition);

    Formulation formulation_ = Formulation::Continuous;
    mutable double penalty_ = 0.0; // follows the mesh each time a space is made on it
    std::shared_ptr<ElectrostaticsSolver> solver_;
    Base::Initialization::InitialCondition initial_condition_{0.0};
    std::shared_ptr<ElectrostaticsMeshRefiner> mesh_refiner_;
};

} // namespace vornel::Electromagnetics::Electrostatics
