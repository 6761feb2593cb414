#pragma once
// A scalar carried through the model's volume by advection, diffusion and sources, on
// discontinuous elements (upwind advection, symmetric interior-penalty diffusion). A steady
// run solves for the steady field directly; an unsteady run advances it by one time step.
#include "Core/Models/SettingsBeyondRecord.hpp"
#include "Base/Initialization/InitialCondition.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/Common/FieldModel.hpp"
#include "Models/PassiveScalar/PassiveScalarMaterial.hpp"
#include "Models/PassiveScalar/conditions/PassiveScalarConditions.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Models::PassiveScalar {

enum class TimeIntegrationType : std::uint8_t
{
    Explicit = 0,
    Implicit = 1,
};

std::string_view toString(TimeIntegrationType type);

class PassiveScalarSolver;

class GfPassiveScalar : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

class PassiveScalarModel : public FieldModel<PassiveScalarModel, PassiveScalarMaterialTrait,
                                             PassiveScalarConditionTrait, GfPassiveScalar>,
                           public SettingsBeyondRecordTrait
{
  public:
    VORNEL_CLASS_KEY("Models.PassiveScalar.PassiveScalarModel")
    // Order 0, one value per cell, is a discontinuous space like any other; a negative one
    // makes no space at all.
    static constexpr auto Admits = admits(Range::whole("order", "Order", 0, 2147483647.0));
    static constexpr std::string_view TypeName = "PassiveScalarModel";
    static constexpr std::string_view Title = "passive-scalar";
    static constexpr std::string_view SolutionName = "passive scalar";

    // σ = −1 makes the interior-penalty method symmetric.
    double const sigma = -1.0;
    // The interior penalty at the model's order: 10 up to order 2, 1.5 p (p + 1) above.
    double kappa() const;

    PassiveScalarModel(Marker const& marker, int order, TimeIntegrationType type);
    explicit PassiveScalarModel(Properties const& properties);
    ~PassiveScalarModel() override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    bool initialize(Domain const& domain) override;
    bool initializeSolution() override { return false; }
    std::optional<double> solve() override;
    // Drops the registered forms, so that registering them again does not add them twice.
    void clearForms() override;
    // Keeps the field at the start of the step: every inner iteration steps from it.
    void updateTimeStep(double time, double previousTime) override;
    // The field back to the initial condition.
    void reset() override;
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    std::string_view getName() const override { return ClassKey; }
    PropertiesPanel getPropertiesPanel() const override { return PropertiesPanel("Passive Scalar Model"); }
    bool isPropertiesPanelVisible() const override { return true; }

    GfPassiveScalar* getPassiveScalar() const { return isBuilt() ? &getSolution() : nullptr; }
    Base::Initialization::InitialCondition& getInitialCondition() { return initial_condition_; }
    TimeIntegrationType getTimeIntegrationType() const { return type_; }
    // The explicit and the implicit step take different collective steps; the record keeps
    // neither choice.
    nlohmann::json settingsBeyondRecord() const override
    {
        return {{"TimeIntegrationType", std::string(toString(type_))}};
    }
    PassiveScalarSolver const& getSolver() const { return *solver_; }
    bool isUnsteady() const;
    // The longest step the explicit integration takes stably on the mesh, flow and
    // diffusivity as they are now; infinite without flow and diffusion. Collective.
    double getStableTimeStep() const;

  protected:
    std::shared_ptr<mfem::ParFiniteElementSpace> makeSpace(mfem::ParMesh& mesh) const override;
    std::unique_ptr<WeakFormManager> makeManager(mfem::ParFiniteElementSpace& space) const override;
    bool hasContinuousSpace() const override { return false; }
    Validation validateModel(ValidationContext const& context) const override;
    // Nothing crosses the mesh boundary, so a steady scalar without a prescribed value
    // is known only up to a constant.
    std::optional<Freedom> undeterminedWithoutFixedValue() const override;

  private:
    std::optional<std::vector<double>> operatorKey(double dt) const;

    TimeIntegrationType type_ = TimeIntegrationType::Implicit;
    std::shared_ptr<PassiveScalarSolver> solver_;
    Base::Initialization::InitialCondition initial_condition_{0.0};
    // The true dofs at the start of the current time step; empty outside unsteady runs.
    std::optional<mfem::Vector> step_start_;
    // The last stable-step estimate and the assembly it was made for.
    std::optional<double> stable_step_;
    std::uint64_t stable_stamp_ = 0;

    // Refuses an explicit step longer than the stable one, naming both.
    void requireStableStep(double dt);
    // Whether the explicit step's forms may stay partially assembled on the mesh. Collective.
    bool partialAssemblyServes(mfem::ParMesh const& mesh) const;
};

class CffPassiveScalar : public CffScalarVariableTrait
{
  public:
    explicit CffPassiveScalar(PassiveScalarModel const& model) : model_(model) {}
    std::string_view getName() const override { return "PassiveScalar"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    PassiveScalarModel const& model_;
};

} // namespace vornel::Models::PassiveScalar
