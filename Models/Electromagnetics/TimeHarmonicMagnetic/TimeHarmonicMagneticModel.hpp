#pragma once
// The frequency-domain eddy-current model: complex phasors X(t) = Re(X e^{i omega t}) at one
// frequency, omega = 2 pi f. In the vector-potential formulation the complex A on H(curl)
// solves curl(nu curl A) + i omega sigma A = J as one block system that coils extend with
// their circuit blocks; the model's own two blocks (real and imaginary part) come first.
#include "Core/Models/SettingsBeyondRecord.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Models/RefinementTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Models/Electromagnetics/Common/CurlMeasure.hpp"
#include "Models/Electromagnetics/Common/MagneticFormulation.hpp"
#include "Models/Electromagnetics/Common/TOmegaFields.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterial.hpp"
#include "Numerics/Solvers/LinearSystemContribution.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class FeSpaceHCurl;
class FeSpaceHOne;
class WeakFormManagerComplex;
} // namespace vornel

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

using Common::Formulation;
using TimeDomainMagnetic::GfCurrentVectorPotential;
using TimeDomainMagnetic::GfMagneticScalarPotential;

class TimeHarmonicMagneticModel;
class TimeHarmonicMagneticSolver;
class AmsPcgPreconditioner;

class TimeHarmonicMagneticConditionTrait : public ConditionTrait,
                                           public virtual SerializationTrait,
                                           public RegisterWeakFormTraitBase<WeakFormManagerComplex,
                                                                            TimeHarmonicMagneticModel>,
                                           public ConstraintsComplexTrait,
                                           public ValidationTraitWithModel<TimeHarmonicMagneticModel>
{
  public:
    using ValidationTraitWithModel<TimeHarmonicMagneticModel>::validate;
    // The marker checks: the location and that the marker selects something.
    Validation validate(ValidationContext const& context, TimeHarmonicMagneticModel const& model) const override;
};

class GfMagneticVectorPotential : public GfVariableComplex
{
  public:
    using GfVariableComplex::GfVariableComplex;
};

// A correction of the vector potential, only ever a temporary.
class GfMagneticVectorPotentialResidual : public GfVariableComplex
{
  public:
    using GfVariableComplex::GfVariableComplex;
};

class TimeHarmonicMagneticModel : public ModelTrait,
                                  public SettingsBeyondRecordTrait,
                                  public SerializableObject,
                                  public MarkerTrait,
                                  public AddMaterialsTrait<TimeHarmonicMagneticMaterialTrait>,
                                  public AddConditionsTrait<TimeHarmonicMagneticConditionTrait>,
                                  public LinearSystemContributionTrait,
                                  public RefinementTrait
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.TimeHarmonicMagneticModel")
    // Zero is the magnetostatic field; a coil whose circuit has no equation left there is
    // refused by the coil model's validation. NaN or infinity would reach every form.
    static constexpr auto Admits = admits(Range::finite("frequency", "Frequency"), Range::whole("order", "Order", 1));

    // The vacuum permeability of the model's own formulas, 4 pi 1e-7 H/m.
    static constexpr double vacuumPermeability = 1.2566370614359173e-6;

    struct SourceRegistration
    {
        std::string name;
        Marker marker;
        std::shared_ptr<mfem::VectorCoefficient const> real;
        std::shared_ptr<mfem::VectorCoefficient const> imag;
        // An open coil's In and Out boundary attributes, where its current enters and leaves.
        std::set<int> terminals = {};
    };

    TimeHarmonicMagneticModel(double frequency, Marker const& marker, int order, Formulation formulation);
    explicit TimeHarmonicMagneticModel(Properties const& properties);
    ~TimeHarmonicMagneticModel() override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::string_view getName() const override { return ClassKey; }
    std::string_view getModelName() const override { return "Time-Harmonic Magnetic"; }
    Marker const& getMarker() const override { return marker_; }

    Validation validate(ValidationContext const& context) const override;
    void listMarkers(MarkedParts& parts) const override;
    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    void provideCouplings(Coupling::CouplingRegistry& registry) const override;
    bool initialize(Domain const& domain) override;
    void registerForms(ModelManager const& manager, bool rebuild) override;
    void updateTimeStep(double time, double timeStep) override;
    std::optional<double> solve() override;
    bool isNonlinear() const override { return anyNonlinear(materials_) || anyNonlinear(conditions_); }
    bool solutionIsFinite() const override { return !gf_a_ || gf_a_->isFinite(); }
    void reset() override;
    // Empties the system and the registered sources: the manager's second pass asks every
    // model for its forms again, the coils for their sources among them.
    void clearForms() override;

    // Proposes elements by the refinement object's criterion; collective for the error
    // estimate, local for the material contrast.
    void meshRefinement(mfem::Array<mfem::Refinement>& marks) const override;
    // Both elements of every local face across which the relative permeability jumps by more
    // than a factor 20 (10 on a conforming mesh), each element once, largest contrast first.
    void materialContrastRefinement(mfem::Array<mfem::Refinement>& marks) const;
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;

    double getFrequency() const { return frequency_; }
    // Fails on a negative value; re-registers the forms of an initialized model and
    // zeroes its field.
    void setFrequency(double frequency);
    int getOrder() const { return order_; }
    Formulation getFormulation() const { return formulation_; }
    TimeHarmonicMagneticSolver* getSolver() const { return solver_.get(); }
    // The direct solver and the relaxation choose the solve's collective steps; the solver's
    // record keeps neither.
    nlohmann::json settingsBeyondRecord() const override;
    std::optional<int> solverIterationLimit() const override;

    FeSpaceHCurl const& getFeSpace() const;
    GfMagneticVectorPotential const& getMagneticVectorPotential() const;
    bool hasVectorPotential() const { return gf_a_ != nullptr; }
    // The T-Omega fields; null in the other formulation, before initialize, and (T) without
    // a conductor.
    GfMagneticScalarPotential const* getMagneticScalarPotentialReal() const { return gf_omega_real_.get(); }
    GfMagneticScalarPotential const* getMagneticScalarPotentialImag() const { return gf_omega_imag_.get(); }
    GfCurrentVectorPotential const* getCurrentVectorPotentialReal() const { return gf_t_real_.get(); }
    GfCurrentVectorPotential const* getCurrentVectorPotentialImag() const { return gf_t_imag_.get(); }
    bool hasConductor() const { return has_conductor_; }
    // Assembles and solves the coupled Omega-T system of the T-Omega formulation; returns the
    // relative residual over all processes. Without a conductor only Omega is solved.
    std::optional<double> solveTOmega();
    WeakFormManagerComplex& getWeakFormManager() const;
    // The global number of true dofs of the vector-potential space.
    int numberOfDofs() const;

    std::vector<std::shared_ptr<TimeHarmonicMagneticMaterialTrait>> const& getMaterials() const { return materials_; }
    std::vector<std::shared_ptr<TimeHarmonicMagneticConditionTrait>> const& getConditions() const
    {
        return conditions_;
    }
    std::vector<SourceRegistration> const& getSources() const { return sources_; }
    // Those alive on this process; the next solve drops the others.
    std::vector<LinearSystemContributionTrait const*> getContributions() const { return contributions_.current(); }

    // Impressed current densities (coils); after initialize.
    void registerSource(SourceRegistration source);
    // Not owned: one held by a shared pointer leaves the system once it is destroyed; any
    // other must outlive the model's solves.
    void registerLinearSystemContribution(LinearSystemContributionTrait const& contribution);

    // The model's own two blocks.
    std::vector<BlockInfo> getBlockInfos() const override;
    std::vector<std::shared_ptr<BlockSubMatrix>> setSubMatrices(BlockSystemView const& view,
                                                                std::vector<int> const& index) const override;
    std::pair<double, double> recover(mfem::BlockVector const& x, std::vector<int> const& index,
                                      double factor) const override;

    // The auxiliary-space preconditioner kept across solves; null before the first.
    AmsPcgPreconditioner const* getPreconditioner() const { return preconditioner_.get(); }

    TimeHarmonicMagneticRefinement& getRefinement() { return *refinement_; }
    TimeHarmonicMagneticRefinement const& getRefinement() const { return *refinement_; }

  private:
    void requireInitialized(std::string_view what) const;
    // The refusal of a use before the model is set up, in a script's words.
    std::string notSetUp() const;
    void addSourceForm(SourceRegistration const& source);

    std::vector<SourceRegistration> sources_;
    Marker marker_;
    std::shared_ptr<FeSpaceHCurl> fe_space_;
    std::unique_ptr<WeakFormManagerComplex> weak_forms_;
    std::unique_ptr<GfMagneticVectorPotential> gf_a_;
    double frequency_ = 0.0;
    int order_ = 1;
    Formulation formulation_ = Formulation::A;
    std::shared_ptr<TimeHarmonicMagneticSolver> solver_;
    mutable std::shared_ptr<AmsPcgPreconditioner> preconditioner_;
    // The field blocks of the last Newton system of a field-dependent reluctivity, which its
    // block operator refers to.
    mutable std::vector<std::unique_ptr<mfem::HypreParMatrix>> tangent_blocks_;
    mutable Common::CurlMeasure curl_measure_;
    LinearSystemContributions contributions_{"TimeHarmonicMagneticModel"};
    std::unique_ptr<TimeHarmonicMagneticRefinement> refinement_;
    std::shared_ptr<FeSpaceHOne> fe_space_omega_;
    std::shared_ptr<FeSpaceHCurl> fe_space_t_;
    std::unique_ptr<GfMagneticScalarPotential> gf_omega_real_;
    std::unique_ptr<GfMagneticScalarPotential> gf_omega_imag_;
    std::unique_ptr<GfCurrentVectorPotential> gf_t_real_;
    std::unique_ptr<GfCurrentVectorPotential> gf_t_imag_;
    bool has_conductor_ = false;
    ModelManager const* model_manager_ = nullptr;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
