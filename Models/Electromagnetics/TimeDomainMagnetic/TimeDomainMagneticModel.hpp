#pragma once
// Low-frequency transient and magnetostatic magnetic fields on a volume marker, in the
// vector-potential formulation (A on H(curl), Newton steps with a line search, backward
// Euler in time) or the T-Omega formulation (scalar potential Omega on H1). The
// formulation is chosen at construction and never changes.
#include "Core/Models/RefinementTrait.hpp"
#include "Models/Common/FieldModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticCaches.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/LoopDofs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticTraits.hpp"
#include "Numerics/Solvers/LinearSystemContribution.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticSolver;
class TimeDomainMagneticRefinement;
class TimeDomainMagneticHighOrderAccelerator;

class TimeDomainMagneticModel
    : public Models::FieldModel<TimeDomainMagneticModel, TimeDomainMagneticMaterialTrait,
                                TimeDomainMagneticConditionTrait, GfMagneticPotential>,
      public LinearSystemContributionTrait,
      public RefinementTrait
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.TimeDomainMagneticModel")
    static constexpr std::string_view TypeName = "TimeDomainMagneticModel";
    static constexpr std::string_view Title = "time-domain magnetic";
    static constexpr std::string_view SolutionName = "magnetic potential";

    TimeDomainMagneticModel(Marker const& marker, int order, bool doMagnetostaticInitialization,
                            bool addRegularization, Formulation formulation);
    explicit TimeDomainMagneticModel(Properties const& properties);
    ~TimeDomainMagneticModel() override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    // The ohmic heating as the volumetric heat source of other models.
    void provideCouplings(Coupling::CouplingRegistry& registry) const override;
    bool initialize(Domain const& domain) override;
    // Materials first, then conditions; the first registration of a run that starts from
    // the magnetostatic solution registers the magnetostatic forms.
    void registerForms(ModelManager const& manager, bool afterInitialSolution) override;
    // The magnetostatic start: true when the forms must be registered again.
    bool initializeSolution() override;
    void updateTimeStep(double time, double timeStep) override;
    std::optional<double> solve() override;
    // Zeroes every solution field that exists, the previous step's included.
    void reset() override;
    void clearForms() override;
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    std::string_view getModelName() const override { return "Time-Domain Magnetic"; }
    std::string_view getName() const override { return ClassKey; }

    std::vector<BlockInfo> getBlockInfos() const override;
    std::vector<std::shared_ptr<BlockSubMatrix>> setSubMatrices(BlockSystemView const& view,
                                                                std::vector<int> const& blocks) const override;
    std::pair<double, double> recover(mfem::BlockVector const& solution, std::vector<int> const& blocks,
                                      double relaxation) const override;

    Formulation getFormulation() const { return formulation_; }
    bool addsRegularization() const { return add_regularization_; }
    bool doesMagnetostaticInitialization() const { return do_magnetostatic_initialization_; }
    // True while the forms of the magnetostatic start are registered.
    bool registersMagnetostaticForms() const { return magnetostatic_forms_; }

    mfem::ParMesh& getMesh() const;
    mfem::ParFiniteElementSpace& getFeSpace() const;
    mfem::ParFiniteElementSpace& getOmegaFeSpace() const;
    GfVariable& getMagneticVectorPotential() const;
    GfVariable& getMagneticVectorPotentialOld() const;
    GfVariable& getMagneticScalarPotential() const;
    std::shared_ptr<TimeDomainMagneticSolver> const& getSolver() const { return solver_; }
    TimeDomainMagneticRefinement& getRefinement() const { return *refinement_; }
    // 0 while the loops have not been built; they are found at the first eddy-current
    // solve of the T-Omega formulation.
    double getLoopCurrent(int i) const;
    std::vector<LoopDof> const& getLoopDofs() const { return loop_dofs_; }
    // Every element whose indicator exceeds the marking fraction of the largest one.
    void meshRefinement(mfem::Array<mfem::Refinement>& marks) const override;

    // The volume of every material in which eddy currents flow.
    Marker getMarkerWithEddyCurrents() const;
    // Whether the A system has no gauge: no regularization, and no eddy-current mass of a
    // transient run.
    bool isSingular() const;
    void registerLinearSystemContribution(LinearSystemContributionTrait const& contribution);
    // A: a current-density load on `marker` at once.
    void registerSource(std::string_view name, Marker const& marker, std::shared_ptr<mfem::VectorCoefficient const> J);

  protected:
    std::shared_ptr<mfem::ParFiniteElementSpace> makeSpace(mfem::ParMesh& mesh) const override;
    std::unique_ptr<WeakFormManager> makeManager(mfem::ParFiniteElementSpace& space) const override;
    bool hasContinuousSpace() const override { return true; }
    Validation validateModel(ValidationContext const& context) const override;

  private:
    void requireFormulation(Formulation wanted, std::string_view operation) const;
    void dropCaches();
    bool accelerated() const;

    std::unique_ptr<GfMagneticVectorPotentialOld> potential_old_;
    bool do_magnetostatic_initialization_ = false;
    bool add_regularization_ = true;
    Formulation formulation_ = Formulation::A;
    bool magnetostatic_forms_ = false;
    std::shared_ptr<TimeDomainMagneticSolver> solver_;
    std::vector<LinearSystemContributionTrait const*> contributions_;
    mutable ProjectionCache block_projection_cache_;
    mutable std::shared_ptr<mfem::HypreParMatrix> system_matrix_;
    mutable AmsPreconditionerCache preconditioner_cache_;
    std::unique_ptr<TimeDomainMagneticRefinement> refinement_;
    // Created by the first accelerated solve, dropped with the mesh.
    mutable std::unique_ptr<TimeDomainMagneticHighOrderAccelerator> accelerator_;
    std::vector<LoopDof> loop_dofs_;
    bool loop_dofs_built_ = false;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
