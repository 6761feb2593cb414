#pragma once
// The electric potential of −∇·(ε∇φ) = ρ on the model's volume, with continuous (H1,
// strongly imposed potentials) or discontinuous (L2, symmetric interior penalty, weakly
// imposed potentials) elements.
#include "Base/Initialization/InitialCondition.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Models/RefinementTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <cstdint>
#include <memory>
#include <optional>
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

class ElectrostaticsModel;
class ElectrostaticsSolver;
class ElectrostaticMaterialTrait;
class ElectrostaticConditionTrait;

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

class ElectrostaticsModel : public ModelTrait,
                            public SerializableObject,
                            public MarkerTrait,
                            public AddMaterialsTrait<ElectrostaticMaterialTrait>,
                            public AddConditionsTrait<ElectrostaticConditionTrait>,
                            public OrderRefinementTrait,
                            public RefinementTrait
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.electrostatics.ElectrostaticsModel")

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
    void registerForms(ModelManager const& manager, bool rebuild) override;
    std::string_view getModelName() const override { return "Electrostatics"; }
    std::string_view getName() const override { return ClassKey; }
    Marker const& getMarker() const override { return marker_; }
    Validation validate(ValidationContext const& context) const override;
    void orderRefinement() const override;
    void meshRefinement(mfem::Array<mfem::Refinement>& marks) const override;
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;

    GfElectricPotential& getElectricPotential() const;
    mfem::ParFiniteElementSpace& getFeSpace() const;
    WeakFormManager& getWeakFormManager() const;
    std::shared_ptr<ElectrostaticsSolver> const& getSolver() const { return solver_; }
    std::shared_ptr<ElectrostaticsMeshRefiner> const& getMeshRefiner() const { return meshRefiner_; }
    Formulation getFormulation() const { return formulation_; }
    int getOrder() const { return order_; }
    // The interior-penalty factor κ for the order and the mesh's element shapes, set when
    // the space is built.
    double getPenalty() const { return penalty_; }
    // The volume attributes of the floating conductors, ascending, each once.
    std::vector<int> floatingConductorAttributes() const;
    Base::Initialization::InitialCondition& getInitialCondition() { return initialCondition_; }
    int numberOfDofs() const;

    void registerSource(Marker const& marker, std::shared_ptr<mfem::Coefficient const> source);
    void registerSource(Marker const& marker, std::shared_ptr<LinearFormTrait> const& form);

  private:
    // Space, forms manager and a zero potential on the mesh, replacing any before.
    void build(mfem::ParMesh& mesh);
    void registerAllForms();

    Marker marker_;
    int order_ = 1;
    double penalty_ = 0.0;
    Formulation formulation_ = Formulation::Continuous;
    std::shared_ptr<ElectrostaticsSolver> solver_;
    std::unique_ptr<WeakFormManager> manager_;
    std::shared_ptr<mfem::ParFiniteElementSpace> space_;
    std::unique_ptr<GfElectricPotential> potential_;
    Base::Initialization::InitialCondition initialCondition_{0.0};
    std::shared_ptr<ElectrostaticsMeshRefiner> meshRefiner_;
};

} // namespace vornel::Electromagnetics::Electrostatics
