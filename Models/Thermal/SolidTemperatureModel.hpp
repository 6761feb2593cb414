#pragma once
// Heat conduction in solids, steady or transient, with temperature-dependent materials.
// Every solve is one linearised update of the temperature; the runner's iterations bring
// the nonlinear convergence. The temperature is published to other models through the
// coupling, and their volumetric heat sources enter the right-hand side at the iterate.
#include "Core/Models/SettingsBeyondRecord.hpp"
#include "Base/Initialization/InitialCondition.hpp"
#include "Models/Common/FieldModel.hpp"
#include "Models/Thermal/SolidTemperatureSolver.hpp"
#include "Models/Thermal/ThermalTraits.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Models::Thermal {

class LaggedHeatSources;

class SolidTemperatureModel
    : public Models::FieldModel<SolidTemperatureModel, TemperatureMaterialTrait, TemperatureConditionTrait, GfTemperature>,
      public SettingsBeyondRecordTrait
{
  public:
    VORNEL_CLASS_KEY("thermal.SolidTemperatureModel")
    // Below 1 there is no continuous element space to build.
    static constexpr auto Admits = admits(Range::whole("order", "Order", 1, 2147483647.0));
    static constexpr std::string_view TypeName = "SolidTemperatureModel";
    static constexpr std::string_view Title = "solid temperature";
    static constexpr std::string_view SolutionName = "temperature";

    SolidTemperatureModel(Marker const& marker, int order);
    explicit SolidTemperatureModel(Properties const& properties);
    ~SolidTemperatureModel() override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    void provideCouplings(Coupling::CouplingRegistry& registry) const override;
    bool initialize(Domain const& domain) override;
    void updateTimeStep(double time, double oldTime) override;
    void finalizeTimeStep(double time) override;
    std::optional<double> solve() override;
    // Both temperatures back to the initial condition.
    void reset() override;
    void registerForms(ModelManager const& manager, bool rebuild) override;
    void clearForms() override;
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    std::vector<std::string> laggedProviders() const override { return lagged_providers_; }
    std::string_view getModelName() const override { return "Temperature"; }
    std::optional<int> solverIterationLimit() const override
    {
        return solver_ ? std::optional<int>(solver_->getIterationNumber()) : std::nullopt;
    }
    std::string_view getName() const override { return ClassKey; }
    // What would leave the model without a space or a solvable system, and what its materials
    // and conditions lack; nothing else is refused.
    Validation validate(ValidationContext const& context) const override;

    GfTemperature& getTemperature() const { return getSolution(); }
    GfTemperatureOld& getTemperatureOld() const;
    Base::Initialization::InitialCondition& getInitialCondition() { return initial_condition_; }
    Base::Initialization::InitialCondition const& getInitialCondition() const { return initial_condition_; }
    std::shared_ptr<SolidTemperatureSolver> const& getSolver() const { return solver_; }
    // The linearisation chooses the Krylov method and the relaxation the reductions of each
    // step; the solver's record keeps neither.
    nlohmann::json settingsBeyondRecord() const override;
    void setSolver(std::shared_ptr<SolidTemperatureSolver> solver);

    // Whether the simulation's runner steps in time: the storage forms exist only then.
    static bool isUnsteady();
    // The runner's time-step size; fails naming `owner` unless it is positive.
    static double timeStepSize(std::string_view owner);

  protected:
    std::shared_ptr<mfem::ParFiniteElementSpace> makeSpace(mfem::ParMesh& mesh) const override;
    std::unique_ptr<WeakFormManager> makeManager(mfem::ParFiniteElementSpace& space) const override;
    bool hasContinuousSpace() const override { return true; }
    // A steady run with heat fluxes alone fixes the temperature only up to a constant.
    std::optional<Freedom> undeterminedWithoutFixedValue() const override;

  private:
    void resetFields();
    std::optional<std::vector<double>> operatorKey(mfem::Array<int> const& essential) const;

    std::shared_ptr<SolidTemperatureSolver> solver_;
    Base::Initialization::InitialCondition initial_condition_{273.15};
    std::unique_ptr<GfTemperatureOld> temperature_old_;
    // The heat of the models that solve after this one, held for each step's first solve.
    std::unique_ptr<LaggedHeatSources> lagged_sources_;
    // The names of the models whose heat it takes from the iteration before.
    std::vector<std::string> lagged_providers_;
    // From a step's opening to its first solve.
    bool step_opened_ = false;
};

} // namespace vornel::Models::Thermal
