#pragma once
// Low-frequency transient and magnetostatic magnetic fields on a volume marker, in the
// vector-potential formulation (A on H(curl), Newton steps with a line search, backward
// Euler in time) or the T-Omega formulation (scalar potential Omega on H1). The
// formulation is chosen at construction and never changes.
#include "Core/Models/SettingsBeyondRecord.hpp"
#include "Core/Models/RefinementTrait.hpp"
#include "Models/Electromagnetics/Common/TOmegaFields.hpp"
#include "Models/Common/FieldModel.hpp"
#include "Models/Electromagnetics/Common/CurlMeasure.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticCaches.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/LoopDofs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticTraits.hpp"
#include "Numerics/Solvers/LinearSystemContribution.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::Common {
class ImpressedSourceField;
}

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticSolver;
class TimeDomainMagneticRefinement;
class TimeDomainMagneticHighOrderAccelerator;

class TimeDomainMagneticModel
    : public Models::FieldModel<TimeDomainMagneticModel, TimeDomainMagneticMaterialTrait,
                                TimeDomainMagneticConditionTrait, GfMagneticPotential>,
      public SettingsBeyondRecordTrait,
      public LinearSystemContributionTrait,
      public RefinementTrait
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.TimeDomainMagneticModel")
    static constexpr auto Admits = admits(Range::whole("order", "Order", 1));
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
    bool startsWithOwnSolution() const override { return do_magnetostatic_initialization_; }
    void updateTimeStep(double time, double timeStep) override;
    std::optional<double> solve() override;
    // Zeroes every solution field that exists, the previous step's included, and the loop
    // currents.
    void reset() override;
    void clearForms() override;
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    std::string_view getModelName() const override { return "Time-Domain Magnetic"; }
    std::string_view getName() const override { return ClassKey; }
    bool isPropertiesPanelVisible() const override { return true; }
    PropertiesPanel getPropertiesPanel() const override;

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
    // The line search takes reductions of its own at each trial step; the solver's record
    // keeps none of its settings.
    nlohmann::json settingsBeyondRecord() const override;
    std::optional<int> solverIterationLimit() const override;
    TimeDomainMagneticRefinement& getRefinement() const { return *refinement_; }
    // 0 while the loops have not been built; they are found at the first eddy-current
    // solve of the T-Omega formulation.
    double getLoopCurrent(int i) const;
    std::vector<LoopDof> const& getLoopDofs() const { return loop_dofs_; }
    // Collective; the loops of the conductors are found once per model.
    void buildLoopDofsOnce();

    // T-Omega with a conducting material in a transient run: Omega, T and the loop currents
    // are solved together. Decided at initialize.
    bool solvesEddyCurrentsTOmega() const { return eddy_t_omega_; }
    // The fields of the eddy-current T-Omega solve; null without it.
    mfem::ParFiniteElementSpace* getCurrentVectorPotentialSpace() const { return t_space_.get(); }
    GfCurrentVectorPotential* getCurrentVectorPotential() const { return t_.get(); }
    GfCurrentVectorPotentialOld* getCurrentVectorPotentialOld() const { return t_old_.get(); }
    GfMagneticScalarPotential* getMagneticScalarPotentialOld() const { return omega_old_.get(); }
    // One per registered source once the next T-Omega solve has built them.
    std::vector<std::unique_ptr<Common::ImpressedSourceField>> const& getImpressedSourceFields() const
    {
        return impressed_;
    }
    // With eddy currents: each impressed source field as the previous step left it (zero
    // before the first step of a run that starts from no field).
    std::vector<std::unique_ptr<mfem::ParGridFunction>> const& getImpressedSourceFieldsOld() const
    {
        return impressed_old_;
    }
    // One step of Omega, T and the loop currents; magnetostatic holds T at its value.
    std::optional<double> solveEddyTOmega(bool magnetostatic);
    // Every element whose indicator exceeds the marking fraction of the largest one.
    void meshRefinement(mfem::Array<mfem::Refinement>& marks) const override;

    // The volume of every material in which eddy currents flow.
    Marker getMarkerWithEddyCurrents() const;
    // Per local element: whether its eddy currents are suppressed, where the suppression
    // mesh field truncates to 1 (a stranded winding marks its cells so).
    std::vector<bool> eddyCurrentSuppression() const;
    // Whether the A system has no gauge: no regularization, and no eddy-current mass of a
    // transient run.
    bool isSingular() const;
    // Whether the last solve used the system and preconditioner of the one before.
    bool reusedPreconditioner() const { return reused_preconditioner_; }
    // Not owned: one held by a shared pointer leaves the system once it is destroyed.
    void registerLinearSystemContribution(LinearSystemContributionTrait const& contribution);
    // A: a current-density load on `marker` at once. T-Omega: a coil current whose impressed
    // source field the next solve builds.
    void registerSource(std::string_view name, Marker const& marker, std::shared_ptr<mfem::VectorCoefficient const> J,
                        std::set<int> terminals = {});
    // The attributes of every ferromagnetic material. With none, a T-Omega source field may
    // only live in its coil and on a cut through the air, which the coil must provide.
    std::set<int> ferromagneticAttributes() const;

  protected:
    std::shared_ptr<mfem::ParFiniteElementSpace> makeSpace(mfem::ParMesh& mesh) const override;
    std::unique_ptr<WeakFormManager> makeManager(mfem::ParFiniteElementSpace& space) const override;
    bool hasContinuousSpace() const override { return true; }
    Validation validateModel(ValidationContext const& context) const override;
    Validation validateConditionKinds(ValidationContext const& context) const override;
    bool matchesDomainAndMaterials() const override { return true; }

  private:
    void requireFormulation(Formulation wanted, std::string_view operation) const;
    // The space of the assembled system of the first field: the condensed one while static
    // condensation is in effect (between an assembly and the next update), else the field's.
    mfem::ParFiniteElementSpace& assembledSpace() const;
    void dropCaches();
    // Whether the A system may be kept from one step to the next: every material and
    // condition reports the numbers its forms depend on.
    bool operatorKeepable() const;
    // What the kept A system depends on beyond the forms, the space and the mesh; none while
    // it cannot be kept.
    std::optional<std::vector<double>> operatorKey(mfem::Array<int> const& essential) const;
    // T-Omega with eddy currents: what the block system of Omega, T and the loops depends on
    // beyond the forms, the spaces, the meshes and the fixed dofs; none while it cannot be kept.
    std::optional<std::vector<double>> eddyOperatorKey(bool magnetostatic) const;
    // T-Omega: what the Omega system depends on beyond the forms, the space and the mesh.
    std::optional<std::vector<double>> omegaOperatorKey(mfem::Array<int> const& essential) const;
    // The next solve assembles its system and sets its preconditioner up again.
    void forgetKeptSystem();
    bool accelerated() const;
    // T-Omega: one impressed source field per registered source, with its load on Omega,
    // brought to the present currents of the sources.
    void ensureImpressedSources();
    // T-Omega with eddy currents: the previous step's impressed fields become the present ones.
    void keepImpressedSources();
    // T-Omega: the conditions' fixed Omega dofs, or one grounded dof when none is fixed
    // anywhere and `ground` holds. `held`, when given, receives a 0/1 entry per boundary
    // attribute (as many as the largest of any process): 1 where a condition fixed Omega.
    mfem::Array<int> omegaEssentialDofs(mfem::Array<int>* held = nullptr, bool ground = true) const;
    // Writes into Omega the one potential each connected piece of the normal-field faces
    // holds. Collective.
    void holdNormalFacesAtMeetingPotential() const;
    // T-Omega: the attributes in which T carries eddy currents, those of the conductive
    // materials less any whose every element has its eddy currents suppressed. Collective.
    std::set<int> eddyConductorAttributes() const;
    std::vector<std::shared_ptr<BlockSubMatrix>> setOmegaSubMatrices(BlockSystemView const& view, int k) const;
    // Whether the step before's preconditioner serves the system just formed: the manager kept
    // the assembly it was set up for, and `formed` is that very matrix. Agreed by all processes
    // of `space`; where it does not serve, it is dropped.
    bool keepsPreconditioner(mfem::HypreParMatrix const& formed, mfem::ParFiniteElementSpace const& space) const;
    // Holds a preconditioner just set up on `formed` for the next step, where the manager keeps
    // its assemblies.
    void keepPreconditioner(std::shared_ptr<mfem::Solver> const& preconditioner,
                            std::shared_ptr<mfem::HypreParMatrix> const& formed) const;
    std::pair<double, double> recoverOmega(mfem::BlockVector const& solution, int k, double relaxation) const;
    // The relaxation of Omega weighs an update by the size of the one before it, which says
    // something only about the same field converging on the same mesh: a new step, a new run
    // and a changed mesh start it afresh.
    void restartOmegaRelaxation();
    // A: the local squared sizes of a correction and of the solution it corrected, gauge-free
    // outside the conductors (their curls) and whole inside them.
    std::pair<double, double> correctionSizes(mfem::ParGridFunction const& dA, mfem::ParGridFunction const& A) const;
    std::unique_ptr<WeakFormManager> makeEddyManager(mfem::ParFiniteElementSpace& omegaSpace) const;

    struct SourceRegistration
    {
        std::string name;
        Marker marker;
        std::shared_ptr<mfem::VectorCoefficient const> current_density;
        // The boundary attributes through which the current enters and leaves the conductor.
        std::set<int> terminals;
    };

    std::unique_ptr<GfMagneticVectorPotentialOld> potential_old_;
    bool do_magnetostatic_initialization_ = false;
    bool add_regularization_ = true;
    Formulation formulation_ = Formulation::A;
    bool magnetostatic_forms_ = false;
    std::shared_ptr<TimeDomainMagneticSolver> solver_;
    LinearSystemContributions contributions_{"TimeDomainMagneticModel"};
    mutable ProjectionCache block_projection_cache_;
    mutable std::shared_ptr<mfem::HypreParMatrix> system_matrix_;
    mutable AmsPreconditionerCache preconditioner_cache_;
    // The preconditioner of a kept system, and the assembly it was set up for.
    mutable std::shared_ptr<mfem::Solver> kept_preconditioner_;
    mutable std::shared_ptr<mfem::HypreParMatrix> kept_formed_;
    mutable std::uint64_t kept_assembly_ = 0;
    mutable bool reused_preconditioner_ = false;
    // T-Omega with eddy currents: the block system kept from the step before, and the loop
    // border with what it was assembled under.
    BlockSolver::Kept kept_eddy_system_;
    std::unique_ptr<BlockSolver::Border> kept_border_;
    std::vector<double> kept_border_key_;
    std::vector<long> kept_border_sequences_;
    mutable Common::CurlMeasure curl_measure_;
    std::unique_ptr<TimeDomainMagneticRefinement> refinement_;
    // Created by the first accelerated solve, dropped with the mesh.
    mutable std::unique_ptr<TimeDomainMagneticHighOrderAccelerator> accelerator_;
    std::vector<LoopDof> loop_dofs_;
    bool loop_dofs_built_ = false;
    std::vector<SourceRegistration> sources_;
    std::vector<std::unique_ptr<Common::ImpressedSourceField>> impressed_;
    std::vector<std::unique_ptr<mfem::ParGridFunction>> impressed_old_;
    bool eddy_t_omega_ = false;
    // Made with the manager, whose second field it is.
    mutable std::shared_ptr<mfem::ParFiniteElementSpace> t_space_;
    std::unique_ptr<GfCurrentVectorPotential> t_;
    std::unique_ptr<GfCurrentVectorPotentialOld> t_old_;
    std::unique_ptr<GfMagneticScalarPotential> omega_old_;
    // The relaxed fixed-point update of Omega: the last update's norm (-1 before the first)
    // and the factor it left.
    mutable double previous_update_norm_ = -1.0;
    mutable double relaxation_factor_ = 1.0;
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
