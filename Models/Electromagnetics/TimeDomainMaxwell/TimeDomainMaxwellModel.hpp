#pragma once
// Maxwell's first-order equations for E and H in the time domain: a discontinuous-Galerkin
// space of six components, explicit Runge-Kutta substeps inside every step of the unsteady
// runner, the number of substeps set by the operator's stable step.
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellTraits.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeSteppingScheme.hpp"

#include <general/array.hpp>
#include <linalg/blockvector.hpp>

#include <array>
#include <limits>
#include <memory>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class CffVectorVariableTrait;
class FeSpaceDG;
class WeakFormManager;
} // namespace vornel

namespace vornel::Electromagnetics::TimeDomainMaxwell {

class MaxwellTimeDependentOperator;

// The state: equal blocks of the scalar space's true size, starting at zero.
struct ElectromagneticState
{
    ElectromagneticState(mfem::ParFiniteElementSpace& component, int blocks);
    mfem::Array<int> offsets;
    mfem::BlockVector vector;
};

// The fields as views of the state: E on blocks 0-2, H on blocks 3-5, and the six together as
// one grid function of the six-component space (ordered by component, so that range is its
// layout).
class GfElectromagneticFields : public GfVariable
{
  public:
    GfElectromagneticFields(mfem::ParFiniteElementSpace& full, mfem::ParFiniteElementSpace& component,
                            mfem::Vector& state);
    ~GfElectromagneticFields() override;

    mfem::ParGridFunction const& electric(int k) const { return *electric_[static_cast<std::size_t>(k)]; }
    mfem::ParGridFunction const& magnetic(int k) const { return *magnetic_[static_cast<std::size_t>(k)]; }

  private:
    std::array<std::unique_ptr<mfem::ParGridFunction>, 3> electric_;
    std::array<std::unique_ptr<mfem::ParGridFunction>, 3> magnetic_;
};

class TimeDomainMaxwellModel : public ModelTrait,
                               public SerializableObject,
                               public MarkerTrait,
                               public AddConditionsTrait<TimeDomainMaxwellConditionTrait>,
                               public AddMaterialsTrait<TimeDomainMaxwellMaterialTrait>
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.TimeDomainMaxwellModel")
    static constexpr auto Admits = admits();

    TimeDomainMaxwellModel(Marker const& marker, int order, TimeSteppingScheme scheme);
    explicit TimeDomainMaxwellModel(Properties const& properties);
    ~TimeDomainMaxwellModel() override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    bool initialize(Domain const& domain) override;
    bool initializeSolution() override;
    void updateTimeStep(double time, double previousTime) override;
    void finalizeTimeStep(double time) override;
    // Steps from the state the step began with, so that a later inner iteration takes the
    // same step again rather than a further one; returns the number of substeps, the column
    // the iteration table shows for this model.
    std::optional<double> solve() override;
    // 1/2 of the integral of eps |E|^2 + mu |H|^2 over the model's domain, in J; what dispersive
    // materials store in their auxiliary variables is not counted. Collective. The weights of
    // its points are taken once for the mesh and kept, as the operator keeps its materials.
    double fieldEnergy() const;
    struct EnergyQuadrature;
    bool solutionIsFinite() const override;
    // Back to the initial condition: a run after it repeats the first.
    void reset() override;
    void registerForms(ModelManager const& manager, bool rebuild) override;
    // Drops the registered forms, so that the manager's second pass adds them once.
    void clearForms() override;
    std::string_view getModelName() const override { return "Time-Domain Maxwell"; }
    Validation validate(ValidationContext const& context) const override;
    void listMarkers(MarkedParts& parts) const override;
    std::string_view getName() const override { return ClassKey; }
    Marker const& getMarker() const override { return marker_; }
    // Its domain once it has a material: a cell of it that no material names takes the first
    // material's values, and the forms hold on the domain's cells alone.
    std::optional<Cells> cellAttributes() const override;
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;

    // The sources drive the fields' rates: dE/dt gains the electric source (V/(m s); a
    // current density J in a medium of permittivity eps is the source -J / eps) and dH/dt the
    // magnetic one (A/(m s)), both read at each stage's time, so that the field at a time
    // does not depend on the steps that reached it.
    void setSourceElectricField(std::shared_ptr<CffVectorVariableTrait> function);
    void setSourceMagneticField(std::shared_ptr<CffVectorVariableTrait> function);
    bool hasSources() const { return source_electric_ || source_magnetic_; }
    // Adds the sources at the operator's present time to the field part of a rate of the
    // state. Only after initialize.
    void addSourceRate(mfem::Vector& rate) const;
    void setInitialElectricField(std::shared_ptr<CffVectorVariableTrait> function);
    void setInitialMagneticField(std::shared_ptr<CffVectorVariableTrait> function);
    void setLumpedMass(bool lumped) { lumped_mass_ = lumped; }
    bool getLumpedMass() const { return lumped_mass_; }

    // Null before initialize.
    std::shared_ptr<FeSpaceDG> const& getFESpace() const { return full_space_; }
    std::shared_ptr<FeSpaceDG> const& getFESpaceComponent() const { return component_space_; }

    // The largest stable step of the scheme on the operator's linear part. Collective.
    double getCFLTimeStep() const;
    // The stable step found by initializeSolution.
    double getStableTimeStep() const { return stable_time_step_; }
    // n = max(1, ceil(dt / (0.9 stable))), values a quotient cannot give (NaN) taken as 1.
    static int substepCount(double dt, double stable);
    // The most substeps one outer step may take, the count being an int. A step that needs
    // more is refused: its substep would exceed the stable step.
    static constexpr int maxSubsteps = std::numeric_limits<int>::max();

    int getOrder() const { return order_; }
    TimeSteppingScheme getScheme() const { return scheme_; }
    ElectromagneticState& getState() const;
    GfElectromagneticFields& getFields() const;
    MaxwellTimeDependentOperator& getOperator() const;
    // The model's material (whole-model) weak-form manager on the six-component space.
    WeakFormManager& getWeakFormManager() const;

  private:
    // Refuses an outer step dt that needs more than maxSubsteps substeps.
    void requireSubstepLimit(double dt) const;
    // E and H of the initial functions (zero where none is set) into the state's field blocks.
    void projectInitialFields();
    // A model on part of the mesh holds zero outside it, whatever a projection wrote there.
    void zeroOutsideDomain(mfem::ParGridFunction& field) const;

    Marker marker_;
    int order_ = 1;
    TimeSteppingScheme scheme_ = TimeSteppingScheme::RK4;
    bool lumped_mass_ = false;
    double stable_time_step_ = 0.0;
    // The mesh as the operator was built on it: its cells' geometry is assembled into it.
    TimeStamp operator_mesh_;
    std::shared_ptr<FeSpaceDG> full_space_;
    std::shared_ptr<FeSpaceDG> component_space_;
    std::unique_ptr<WeakFormManager> weak_form_manager_;
    std::unique_ptr<ElectromagneticState> state_;
    // The state when the step under way began; empty outside a step.
    mfem::Vector step_start_;
    bool step_opened_ = false;
    std::unique_ptr<GfElectromagneticFields> fields_;
    mutable std::unique_ptr<mfem::ParGridFunction> source_buffer_;
    std::shared_ptr<CffVectorVariableTrait> initial_electric_;
    std::shared_ptr<CffVectorVariableTrait> initial_magnetic_;
    std::shared_ptr<CffVectorVariableTrait> source_electric_;
    std::shared_ptr<CffVectorVariableTrait> source_magnetic_;
    std::shared_ptr<mfem::VectorCoefficient> source_electric_engine_;
    std::shared_ptr<mfem::VectorCoefficient> source_magnetic_engine_;
    std::unique_ptr<MaxwellTimeDependentOperator> operator_;
    std::unique_ptr<EnergyQuadrature> keepEnergyQuadrature(TimeStamp stamp) const;
    mutable std::unique_ptr<EnergyQuadrature> energy_quadrature_;
    std::unique_ptr<mfem::ODESolver> ode_solver_;
};

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
