/*
 * Runs a time-harmonic magnetic solve in one of two formulations, a complex vector potential A or
 * the T-Omega pair, and carries the A system from set-up to the updated field. initialize() makes
 * the spaces and zero fields, registerForms() and registerSource() then fill the weak forms, and
 * solve() passes forms, field and contributions to the solver. setSubMatrices() writes the complex
 * system for a correction of A as real blocks, and recover() adds the scaled correction to A. They
 * share the field, the forms and the preconditioner, which belong to one finite element space and
 * must follow it when the mesh changes.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/MFEM/EmptyRows.hpp"
#include "Core/MFEM/FormLinearSystemFast.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticForms.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <map>
#include <vector>
#include <cmath>
#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

namespace {

// sign g B_p B_q^T, B_0 = curl Re A and B_1 = curl Im A: a block of what the tangent of
// H = nu(b) B adds to nu, b = sqrt(|Re B|^2 + |Im B|^2) and g = nu'(b)/b.
class AmplitudeTangentBlock : public mfem::MatrixCoefficient
{
  public:
    // Keeps a reference to the field and not a copy, so the grid function must outlive the block.
    // p picks the row factor and q the column factor, 0 for the real and 1 for the imaginary part.
    AmplitudeTangentBlock(std::shared_ptr<mfem::Coefficient const> factor, mfem::ParComplexGridFunction const& a,
                          int p, int q, double sign)
        : mfem::MatrixCoefficient(3), factor_(std::move(factor)), a_(a), p_(p), q_(q), sign_(sign)
    {
    }
    void Eval(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        // GetCurl evaluates at the point stored in T, so the point has to be set first.
        T.SetIntPoint(&ip);
        a_.real().GetCurl(T, B_[0]);
        a_.imag().GetCurl(T, B_[1]);
        // Linearising nu(b) B_p gives nu dB_p + g B_p (B_0 . dB_0 + B_1 . dB_1), and this block is
        // the B_p B_q^T term. With B_0 = (0, 0, 2), B_1 = (0, 0, 1), a factor of 0.5, p = 0, q = 1
        // and sign -1, only K(2, 2) is non-zero: -0.5 * 2 * 1 = -1.
        double const g = sign_ * const_cast<mfem::Coefficient&>(*factor_).Eval(T, ip);
        int const n = B_[0].Size();
        K.SetSize(n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) K(i, j) = g * B_[p_](i) * B_[q_](j);
    }

  private:
    std::shared_ptr<mfem::Coefficient const> factor_;
    mfem::ParComplexGridFunction const& a_;
    int p_, q_;
    double sign_;
    // Scratch for the two curls, overwritten at each evaluation.
    mfem::Vector B_[2];
};

// The curl-curl matrices of the tangent's extra terms, rows and columns of the essential
// dofs zero: real-real, real-imaginary negated, imaginary-real and imaginary-imaginary.
// Empty when no material follows the field (the same on every process: the materials are).
std::vector<std::unique_ptr<mfem::HypreParMatrix>> amplitudeTangent(
    std::vector<std::shared_ptr<TimeHarmonicMagneticMaterialTrait>> const& materials, mfem::ParFiniteElementSpace& space,
    mfem::ParComplexGridFunction const& a, mfem::Array<int> const& essential)
{
    std::vector<std::unique_ptr<mfem::HypreParMatrix>> blocks;
    auto const& attributes = space.GetParMesh()->attributes;
    // Markers are indexed by attribute minus one and must reach the largest attribute of the mesh.
    // With attributes 1 and 3 the count is 3, and a material on attribute 3 sets entry 2.
    int const count = attributes.Size() ? attributes.Max() : 0;
    std::vector<std::shared_ptr<mfem::Coefficient const>> factors;
    std::vector<std::unique_ptr<mfem::Array<int>>> markers;
    for (auto const& material : materials)
    {
        auto factor = material->getReluctivityNewtonFactor();
        if (!factor) continue;
        auto marker = std::make_unique<mfem::Array<int>>(count);
        *marker = 0;
        // A material may name attributes that this mesh does not have; they are passed over, since
        // they would index outside the marker.
        for (int attribute : material->getAttributes())
            if (attribute >= 1 && attribute <= count) (*marker)[attribute - 1] = 1;
        factors.push_back(std::move(factor));
        markers.push_back(std::move(marker));
    }
    if (factors.empty()) return blocks;
    // The pairs (p, q) in the order in which setSubMatrices() reads them. The second is negated
    // because the real-imaginary block enters the system with the factor -1, and the two signs
    // must cancel to leave +B_0 B_1^T there.
    constexpr int pairs[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (int k = 0; k < 4; ++k)
    {
        // The form owns its integrators but only refers to the coefficients and markers. Both are
        // therefore held through unique_ptr, whose targets stay in place while the vectors grow,
        // and they outlast the assembly below.
        std::vector<std::unique_ptr<AmplitudeTangentBlock>> coefficients;
        mfem::ParBilinearForm form(&space);
        for (std::size_t m = 0; m < factors.size(); ++m)
        {
            coefficients.push_back(std::make_unique<AmplitudeTangentBlock>(factors[m], a, pairs[k][0], pairs[k][1],
                                                                           k == 1 ? -1.0 : 1.0));
            form.AddDomainIntegrator(new mfem::CurlCurlIntegrator(*coefficients.back()), *markers[m]);
        }
        // Zero entries are kept, so the sparsity pattern comes from the mesh and the markers, not
        // from where the present field happens to vanish.
        form.Assemble(0);
        form.Finalize(0);
        std::unique_ptr<mfem::HypreParMatrix> matrix(form.ParallelAssemble());
        // EliminateCols returns the removed entries as a new matrix that the caller owns; they are
        // not needed, as nothing is moved to the right-hand side. Both eliminations leave zeros on
        // the diagonal too, so adding the block to an assembled matrix does not change the rows of
        // the essential dofs.
        delete matrix->EliminateCols(essential);
        matrix->EliminateRows(essential);
        blocks.push_back(std::move(matrix));
    }
    return blocks;
}

} // namespace

Validation TimeHarmonicMagneticConditionTrait::validate(ValidationContext const& context,
                                                        TimeHarmonicMagneticModel const&) const
{
    return Validators::validateMarker(*this, context);
}

namespace {

// A frequency that is no number would be solved with, silently, into fields that are none,
// and saved as a null that no load reads.
void requireFiniteFrequency(std::string_view where, double frequency)
{
    if (!std::isfinite(frequency))
        throw std::invalid_argument(std::format("{}: frequency must be finite (got {})", where, frequency));
}

} // namespace

TimeHarmonicMagneticModel::TimeHarmonicMagneticModel(double frequency, Marker const& marker, int order,
                                                     Formulation formulation)
    : marker_(marker), frequency_(frequency), order_(order), formulation_(formulation),
      solver_(std::make_shared<TimeHarmonicMagneticSolver>()),
      refinement_(std::make_unique<TimeHarmonicMagneticRefinement>(*this))
{
    // A frequency below zero is accepted here and named by the validation before the run; one
    // that is not finite is refused, as the record could not hold it. An order below 1 has no
    // element space.
    requireFiniteFrequency("TimeHarmonicMagneticModel", frequency);
    Admission(Admits, "TimeHarmonicMagneticModel").whole("order", order);
    // The model is itself a contribution to the linear system, so it joins the list that solve()
    // collects for the solver. The other constructor has to do the same.
    contributions_.add(*this);
}

TimeHarmonicMagneticModel::TimeHarmonicMagneticModel(Properties const& properties) : SerializableObject(properties)
{
    properties.load(order_, "Order");
    properties.load(marker_, "Marker");
    properties.load(frequency_, "Frequency");
    std::string formulation;
    properties.load(formulation, "Formulation");
    // Any text other than "TOmega" selects the A formulation, including the "Unknown" that save()
    // can write.
    formulation_ = formulation == "TOmega" ? Formulation::TOmega : Formulation::A;
    Serialization::restore(properties, solver_, "Solver");
    Serialization::restore(properties, materials_, "Materials");
    Serialization::restore(properties, conditions_, "Conditions");
    // The refinement helper has no record of its own: it is made anew for this model, and its
    // criterion, marker and fraction are then read from the model's record.
    refinement_ = std::make_unique<TimeHarmonicMagneticRefinement>(*this);
    RefinementCriterion criterion = RefinementCriterion::ErrorEstimate;
    properties.load(criterion, "RefinementCriterion");
    refinement_->setRefinementCriterion(criterion);
    // save() writes null when no refinement marker is set; the setter is then not called and the
    // helper keeps having none.
    if (!properties.load("RefinementMarker").is_null())
    {
        Marker refinementMarker;
        properties.load(refinementMarker, "RefinementMarker");
        refinement_->setRefinementMarker(refinementMarker);
    }
    double fraction = 0.0;
    properties.load(fraction, "MarkingFraction");
    refinement_->setMarkingFraction(fraction);
    contributions_.add(*this);
}

TimeHarmonicMagneticModel::~TimeHarmonicMagneticModel() = default;

// Nothing is left to read here, because the constructor taking Properties restores the whole
// record.
void TimeHarmonicMagneticModel::load(Properties const&) {}

void TimeHarmonicMagneticModel::save(Properties& properties) const
{
    saveClassName(properties);
    // A missing solver is written as an explicit null, the case that solve() names in its error
    // after such a record was loaded.
    if (solver_)
        properties.save("Solver", *solver_);
    else
        properties.save("Solver", nlohmann::json(nullptr));
    // Each child writes into a record of its own, and the array keeps the order of the container.
    auto saveAll = [](auto const& children) {
        auto array = nlohmann::json::array();
        for (auto const& child : children)
        {
            Properties record;
            Properties::saveChild(*child, record);
            array.push_back(record.getJson());
        }
        return array;
    };
    properties.save("Materials", saveAll(materials_));
    properties.save("Conditions", saveAll(conditions_));
    properties.save("Order", order_);
    properties.save("Marker", marker_);
    properties.save("Frequency", frequency_);
    switch (formulation_)
    {
    case Formulation::A: properties.save("Formulation", nlohmann::json("A")); break;
    case Formulation::TOmega: properties.save("Formulation", nlohmann::json("TOmega")); break;
    default: properties.save("Formulation", nlohmann::json("Unknown")); break;
    }
    properties.save("RefinementCriterion", refinement_->getRefinementCriterion());
    if (auto const& refinementMarker = refinement_->getRefinementMarker())
        properties.save("RefinementMarker", *refinementMarker);
    else
        properties.save("RefinementMarker", nlohmann::json(nullptr));
    properties.save("MarkingFraction", refinement_->getMarkingFraction());
}

Validation TimeHarmonicMagneticModel::validate(ValidationContext const& context) const
{
    // Problems are gathered instead of thrown, so one validation reports those of the domain, the
    // materials, the frequency and the conditions together.
    Validation result = Validators::validateDomainAndMaterials(getModelName(), marker_, materials_, context);
    if (frequency_ < 0.0)
        result.addError(std::format("TimeHarmonicMagneticModel '{}': frequency must be non-negative (got {})",
                                    getModelName(), frequency_));
    for (auto const& condition : conditions_) result.append(condition->validate(context, *this));
    return result;
}

void TimeHarmonicMagneticModel::listMarkers(MarkedParts& parts) const
{
    listConditionMarkers(parts);
}

void TimeHarmonicMagneticModel::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    // The two formulations offer separate sets of functions, and T-Omega leaves here with its own
    // two.
    if (formulation_ == Formulation::TOmega)
    {
        manager.registerCff<CffOhmicHeatingTOmega>(*this);
        manager.registerCff<CffElectricCurrentDensityTOmega>(*this);
        return;
    }
    manager.registerCff<CffMagneticVectorPotential>(*this);
    manager.registerCff<CffMagneticFluxDensity>(*this);
    manager.registerCff<CffMagneticFluxDensityRms>(*this);
    manager.registerCff<CffMagneticFluxDensityAbs>(*this);
    manager.registerCff<CffMagneticField>(*this);
    manager.registerCff<CffElectricCurrentDensity>(*this);
    manager.registerCff<CffRegularizationCoefficient>(*this);
    manager.registerCff<CffRegularizationElectricCurrentDensity>(*this);
    manager.registerCff<CffElectricCurrentDensityRms>(*this);
    manager.registerCff<CffElectricCurrentDensityAbs>(*this);
    manager.registerCff<CffOhmicHeatingComplex>(*this);
    manager.registerCff<CffLorentzForceDensityComplex>(*this);
    manager.registerCff<CffMagneticEnergyDensityComplex>(*this);
    manager.registerCff<CffRelativeMagneticPermeabilityComplex>(*this);
}

void TimeHarmonicMagneticModel::provideCouplings(Coupling::CouplingRegistry& registry) const
{
    if (formulation_ == Formulation::TOmega)
    {
        // Without a conductor the coils' own currents still heat their windings.
        registry.provide<Coupling::VolumetricHeatSource>(*this, [this] {
            if (!gf_omega_real_) return std::shared_ptr<mfem::Coefficient const>(std::make_shared<mfem::ConstantCoefficient>(0.0));
            return std::shared_ptr<mfem::Coefficient const>(std::make_shared<CffOhmicHeatingTOmega::CffEngine>(*this));
        });
        return;
    }
    registry.provide<Coupling::VolumetricHeatSource>(*this, [this] {
        return std::shared_ptr<mfem::Coefficient const>(std::make_shared<CffOhmicHeatingComplex::CffEngine>(*this));
    });
}

std::optional<int> TimeHarmonicMagneticModel::solverIterationLimit() const
{
    // The T-Omega system's Krylov solver takes at least 1000 iterations whatever the limit.
    if (!solver_ || formulation_ == Formulation::TOmega) return std::nullopt;
    return solver_->getIterationNumber();
}

nlohmann::json TimeHarmonicMagneticModel::settingsBeyondRecord() const
{
    // Without a solver there is nothing to report and the result is a JSON null. A relaxation type
    // other than Aitken is reported as "Constant".
    if (!solver_) return nullptr;
    return {{"Solver",
             {{"DirectSolver", solver_->isDirectSolver()},
              {"RelaxationType", solver_->getRelaxationType() == RelaxationType::Aitken ? "Aitken" : "Constant"},
              {"Verbose", solver_->isVerbose()}}}};
}

bool TimeHarmonicMagneticModel::initialize(Domain const& domain)
{
    auto const& mesh = *domain.getMesh();
    mfem::ParMesh* pmesh = mesh.getParMesh();
    if (formulation_ == Formulation::TOmega)
    {
        // The fields are built on the spaces, so the old ones are destroyed before their spaces
        // are replaced.
        gf_t_real_.reset();
        gf_t_imag_.reset();
        gf_omega_real_.reset();
        gf_omega_imag_.reset();
        fe_space_omega_ = std::make_shared<FeSpaceHOne>(pmesh, order_, pmesh->Dimension(), 1,
                                                        mfem::BasisType::GaussLobatto, mfem::Ordering::byNODES);
        gf_omega_real_ = std::make_unique<GfMagneticScalarPotential>(*fe_space_omega_);
        gf_omega_imag_ = std::make_unique<GfMagneticScalarPotential>(*fe_space_omega_);
        gf_omega_real_->getGridFunction() = 0.0;
        gf_omega_imag_->getGridFunction() = 0.0;
        // T is needed only if some material carries eddy currents. Otherwise its space and both of
        // its fields stay null, and code that touches them has to test for that, as reset() and
        // setFrequency() do.
        has_conductor_ = std::ranges::any_of(materials_, [](auto const& material) { return material->hasEddyCurrents(); });
        fe_space_t_.reset();
        if (has_conductor_)
        {
            fe_space_t_ = std::make_shared<FeSpaceHCurl>(pmesh, order_, pmesh->Dimension(), 1, mfem::Ordering::byNODES);
            gf_t_real_ = std::make_unique<GfCurrentVectorPotential>(*fe_space_t_);
            gf_t_imag_ = std::make_unique<GfCurrentVectorPotential>(*fe_space_t_);
            gf_t_real_->getGridFunction() = 0.0;
            gf_t_imag_->getGridFunction() = 0.0;
        }
        // Zero means that no cell is suppressed; recover() leaves out the cells whose value is not
        // zero.
        MeshFieldManager::create<Common::VarEddyCurrentSuppression>(mesh, 0.0);
        return true;
    }
    // The forms and the preconditioner refer to the old space: they go first.
    preconditioner_.reset();
    curl_measure_.clear();
    gf_a_.reset();
    weak_forms_.reset();
    fe_space_ = std::make_shared<FeSpaceHCurl>(pmesh, order_, pmesh->Dimension(), 1, mfem::Ordering::byNODES);
    weak_forms_ = std::make_unique<WeakFormManagerComplex>(*fe_space_, AssemblyType::Legacy,
                                                           MatrixType::SymmetricIndefinite, false);
    gf_a_ = std::make_unique<GfMagneticVectorPotential>(*fe_space_);
    gf_a_->getGridFunction() = 0.0;
    MeshFieldManager::create<Common::VarEddyCurrentSuppression>(mesh, 0.0);
    return true;
}

void TimeHarmonicMagneticModel::registerForms(ModelManager const& manager, bool)
{
    // Remembered so that setFrequency() can register the forms again without being given the
    // manager; it must stay valid until then.
    model_manager_ = &manager;
    // The weak forms belong to the A formulation alone, so T-Omega has nothing to register.
    if (formulation_ != Formulation::A) return;
    requireInitialized("registerForms()");
    // An entry that is zero for one field may be non-zero for the next when the reluctivity
    // follows the field. A single such material is enough to keep the zeros in the whole form, so
    // that the pattern has room for later values.
    bool skipZeros = true;
    for (auto const& material : materials_)
        if (material->hasFieldDependentReluctivity()) skipZeros = false;
    weak_forms_->setSkipZeros(skipZeros);
    for (auto const& material : materials_) material->registerWeakForms(*this, *weak_forms_, false);
    for (auto const& condition : conditions_) condition->registerWeakForms(*weak_forms_, *this);
}

void TimeHarmonicMagneticModel::clearForms()
{
    // The recorded sources go together with the forms. If they stayed, the next setFrequency()
    // would add loads that had been cleared.
    sources_.clear();
    if (weak_forms_) weak_forms_->resetForms();
}

void TimeHarmonicMagneticModel::updateTimeStep(double, double)
{
    // Relaxation starts afresh with each step, so nothing learnt in the previous one carries over;
    // the step's times are not used.
    if (solver_) solver_->resetRelaxation();
}

std::optional<double> TimeHarmonicMagneticModel::solve()
{
    // T-Omega branches off before the checks below, which concern the weak forms and the solver of
    // the A formulation.
    if (formulation_ == Formulation::TOmega) return solveTOmega();
    requireInitialized("solve()");
    if (!solver_)
        throw std::runtime_error("TimeHarmonicMagneticModel: no solver is set (the saved record held \"Solver\": "
                                 "null); set one before solving.");
    auto const live = contributions_.collect();
    return solver_->solve(*weak_forms_, gf_a_->getGridFunction(), conditions_, live.pointers);
}

void TimeHarmonicMagneticModel::reset()
{
    // The next initialisation registers the sources again.
    sources_.clear();
    if (formulation_ == Formulation::TOmega)
    {
        // The scalar potentials are null before the first initialisation, and those of T also when
        // there is no conductor, hence the tests.
        for (auto* field : {gf_omega_real_.get(), gf_omega_imag_.get()})
            if (field) field->getGridFunction() = 0.0;
        for (auto* field : {gf_t_real_.get(), gf_t_imag_.get()})
            if (field) field->getGridFunction() = 0.0;
        // The fields are zeroed but not freed. Clearing the flag makes the model count as not
        // initialised, as it does at the end of the A branch.
        setInitialized(false);
        return;
    }
    if (!isInitialized() || !gf_a_) return;
    gf_a_->getGridFunction() = 0.0;
    weak_forms_->resetForms();
    setInitialized(false);
}

void TimeHarmonicMagneticModel::meshRefinement(mfem::Array<mfem::Refinement>& marks) const
{
    // The contrast criterion is dealt with first because it needs no solved field and serves both
    // formulations; the error estimate below needs A.
    if (refinement_->getRefinementCriterion() == RefinementCriterion::MaterialContrast)
    {
        materialContrastRefinement(marks);
        return;
    }
    // Without a vector potential no process has estimates. A process without elements has
    // none either, but still takes part in the maximum below.
    if (getFormulation() != Formulation::A || !hasVectorPotential()) return;
    mfem::Vector errors;
    refinement_->computeElementErrorsSquared(errors);
    mfem::ParMesh& mesh = *fe_space_->GetParMesh();
    if (auto const& marker = refinement_->getRefinementMarker())
    {
        auto const& attributes = marker->getAssociatedAttributes();
        // Elements outside the refinement marker lose their error before the maximum is taken, so
        // a large error elsewhere cannot raise the threshold for the marked region.
        for (int e = 0; e < errors.Size(); ++e)
            if (attributes.Find(mesh.GetAttribute(e)) < 0) errors(e) = 0.0;
    }
    // Max() needs at least one entry, so a process without elements offers 0 to the global
    // maximum.
    double largest = errors.Size() ? errors.Max() : 0.0;
    Parallel::GlobalMax(largest);
    // Written as a negated comparison so that a maximum that is not a number also ends here, as
    // does a field without error.
    if (!(largest > 0.0)) return;
    double const fraction = refinement_->getMarkingFraction();
    // The errors are squares, so the fraction is squared as well. With a fraction of 0.5 and a
    // largest square of 16 the threshold is 4: elements whose error exceeds 2, half of the largest
    // error 4, are marked. The comparison is strict, so a fraction of 1 marks nothing and a
    // fraction of 0 marks each element with a non-zero error.
    for (int e = 0; e < errors.Size(); ++e)
        if (errors(e) > fraction * fraction * largest) marks.Append(mfem::Refinement(e));
}

void TimeHarmonicMagneticModel::materialContrastRefinement(mfem::Array<mfem::Refinement>& marks) const
{
    // Either formulation: the contrast needs only the materials and the mesh.
    FeSpaceHCurl const* hcurl = fe_space_.get();
    FeSpaceHOne const* h1 = fe_space_omega_.get();
    if (!hcurl && !h1)
        throw std::runtime_error(notSetUp());
    // Only one of the two spaces is needed to reach the mesh; the vector potential's is preferred
    // when both exist.
    mfem::ParMesh& mesh = hcurl ? *hcurl->GetParMesh() : *h1->GetParMesh();
    CffRelativeMagneticPermeabilityComplex::CffEngine permeability(*this);
    auto atCentre = [&](int e) {
        // The mesh hands out one shared transformation object that the next call overwrites, so
        // the value for one element is computed before the other element is asked for.
        mfem::ElementTransformation* T = mesh.GetElementTransformation(e);
        mfem::IntegrationPoint const& ip = mfem::IntRules.Get(mesh.GetElementGeometry(e), 1).IntPoint(0);
        T->SetIntPoint(&ip);
        return permeability.evaluate(*T, ip);
    };
    // A conforming mesh has no refinement tree and reports -1, which matters for the scaling of
    // the contrast below.
    auto depthOf = [&](int e) { return mesh.Nonconforming() ? mesh.ncmesh->GetElementDepth(e) : -1; };
    ValueThresholdMap<double, int> contrasts(50000);
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        // A face with a single local element, on the boundary or shared with another process, has
        // no pair to compare.
        if (e1 < 0 || e2 < 0) continue;
        int const depth = std::max(depthOf(e1), depthOf(e2));
        // If either neighbour has already been refined, the face is left alone, so repeated calls
        // do not keep splitting the same interface.
        if (depth > 0) continue;
        double const mu1 = std::abs(atCentre(e1)), mu2 = std::abs(atCentre(e2));
        // The larger value is divided by the smaller, so the ratio is at least 1 whichever side
        // comes first. A zero permeability on either side gives 0 instead of a division by zero.
        double contrast = mu1 == 0.0 || mu2 == 0.0 ? 0.0 : std::max(mu1, mu2) / std::min(mu1, mu2);
        // A permeability that is not a number says nothing about a contrast.
        if (std::isnan(contrast)) continue;
        // The depth is 0 or -1 here. An unrefined nonconforming mesh leaves the contrast as it is,
        // while a conforming one divides by 2^-1 and doubles it: permeabilities of 1500 and 100
        // give 15, which becomes 30 on a conforming mesh and is marked, but stays 15 on the other
        // and is not.
        contrast /= std::pow(2.0, depth);
        // Since the ratio is never between 0 and 1, the lower bound is met only by the 0 that
        // stands for a zero permeability. Both neighbours of the face are noted.
        if (contrast < 0.05 || contrast > 20.0)
        {
            contrasts.insert(contrast, e1);
            contrasts.insert(contrast, e2);
        }
    }
    // Largest contrast first; among equal contrasts the later face first. An element that
    // borders several such faces is asked for once per face: the mesh refines it once.
    auto const& entries = contrasts.entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) marks.Append(mfem::Refinement(it->second));
}

void TimeHarmonicMagneticModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context)
{
    PerformanceTracker timer("TimeHarmonicMagneticModel::meshChange");
    if (formulation_ == Formulation::TOmega)
        throw std::runtime_error("TimeHarmonicMagneticModel: mesh change is not yet supported for the T-Omega "
                                 "formulation.");
    // Before the first initialisation there is no field to carry over.
    if (!gf_a_) return;
    // Both were built for the old space. setSubMatrices() makes a new preconditioner when it finds
    // none.
    preconditioner_.reset();
    curl_measure_.clear();
    switch (event)
    {
    case MeshChangeEvent::Refinement:
    case MeshChangeEvent::Rebalance: interpolateFieldsOnMeshChange(*gf_a_); break;
    case MeshChangeEvent::Reload:
    case MeshChangeEvent::PartialReplace:
        applyMeshChange(event, context, {gf_a_.get()});
        // The old cells' suppression flags have no place on the new ones: the coils mark
        // the new cells before the next solve.
        MeshFieldManager::create<Common::VarEddyCurrentSuppression>(*context.mesh, 0.0);
        break;
    // Other events leave the space as it was, so the forms are not updated either.
    default: return;
    }
    // Comes last because the forms must be brought to the space and field that the cases above
    // have renewed.
    weak_forms_->update();
}

void TimeHarmonicMagneticModel::setFrequency(double frequency)
{
    if (frequency < 0.0)
        throw std::invalid_argument(
            std::format("TimeHarmonicMagneticModel::setFrequency: frequency must be non-negative (got {})", frequency));
    // NaN passes the test above, since NaN < 0 is false, and is caught here together with
    // infinity. Both tests come before the assignment, so a refused value leaves the old frequency
    // in place.
    requireFiniteFrequency("TimeHarmonicMagneticModel::setFrequency", frequency);
    frequency_ = frequency;
    // Before initialisation the number alone is enough, as the forms will be registered with it
    // later.
    if (!isInitialized()) return;
    if (formulation_ == Formulation::TOmega)
    {
        auto zero = [](auto const& field) {
            if (field) field->getGridFunction() = 0.0;
        };
        zero(gf_omega_real_);
        zero(gf_omega_imag_);
        zero(gf_t_real_);
        zero(gf_t_imag_);
        return;
    }
    if (!weak_forms_) return;
    // The forms were registered for the old frequency, so they are dropped and built again, and
    // the field restarts from zero. The order matters: the materials and conditions register
    // first, then the source loads, which resetForms() removed as well, are added from the
    // recorded list.
    weak_forms_->resetForms();
    gf_a_->getGridFunction() = 0.0;
    ModelManager const* manager = model_manager_;
    if (!manager) manager = Simulation::getInstance().getModelManager().get();
    registerForms(*manager, true);
    // Calls addSourceForm() and not registerSource(), which would append to the list being walked.
    for (auto const& source : sources_) addSourceForm(source);
}

// `what` is the member asking, for a debugger; the script is told what it can do.
void TimeHarmonicMagneticModel::requireInitialized(std::string_view what) const
{
    // The weak forms stand for the whole set-up of the A formulation: initialize() makes them
    // after the space and just before the field, and does not make them for T-Omega, where the
    // callers of this check therefore throw unless they branch off earlier.
    if (!weak_forms_)
        throw std::runtime_error(std::format("TimeHarmonicMagneticModel::initialize() must be called before {}", what));
}

std::string TimeHarmonicMagneticModel::notSetUp() const
{
    return std::format("Model '{}' has not been set up yet, so its fields do not exist; run the simulation (sim.run()) "
                       "before evaluating what reads them.",
                       getModelName());
}

FeSpaceHCurl const& TimeHarmonicMagneticModel::getFeSpace() const
{
    requireInitialized("getFeSpace()");
    return *fe_space_;
}

GfMagneticVectorPotential const& TimeHarmonicMagneticModel::getMagneticVectorPotential() const
{
    requireInitialized("getMagneticVectorPotential()");
    return *gf_a_;
}

WeakFormManagerComplex& TimeHarmonicMagneticModel::getWeakFormManager() const
{
    requireInitialized("getWeakFormManager()");
    return *weak_forms_;
}

int TimeHarmonicMagneticModel::numberOfDofs() const
{
    // For T-Omega only the scalar potential's dofs are counted. In either formulation the number
    // is that of one real space, so the real and the imaginary part are not counted separately.
    if (formulation_ == Formulation::TOmega && fe_space_omega_)
        return static_cast<int>(fe_space_omega_->GlobalTrueVSize());
    requireInitialized("number_of_dofs()");
    return static_cast<int>(fe_space_->GlobalTrueVSize());
}

void TimeHarmonicMagneticModel::addSourceForm(SourceRegistration const& source)
{
    weak_forms_->addLinearForm(source.marker,
                               std::make_shared<ComplexElectricCurrentDensitySourceForm>(source.marker, source.real,
                                                                                         source.imag));
}

void TimeHarmonicMagneticModel::registerSource(SourceRegistration source)
{
    if (!source.real || !source.imag)
        throw std::invalid_argument(std::format("TimeHarmonicMagneticModel::registerSource: real and imaginary "
                                                "current-source engines must be non-null (source '{}')",
                                                source.name));
    if (formulation_ == Formulation::A)
    {
        // In the A formulation the load goes straight into the weak forms, which must exist by
        // then.
        if (!weak_forms_)
            throw std::runtime_error(std::format("{} The source '{}' waits for it.", notSetUp(), source.name));
        addSourceForm(source);
    }
    // Recorded last, so a source that was refused above is not in the list. The A formulation
    // needs the record to restore its loads in setFrequency(); for T-Omega the record is all that
    // is made here.
    sources_.push_back(std::move(source));
}

void TimeHarmonicMagneticModel::registerLinearSystemContribution(LinearSystemContributionTrait const& contribution)
{
    contributions_.add(contribution);
}

std::vector<BlockInfo> TimeHarmonicMagneticModel::getBlockInfos() const
{
    requireInitialized("getBlockInfos()");
    // The size is that of this process's true dofs, the same for both halves. The order, real
    // before imaginary, is how setSubMatrices() and recover() read index[0] and index[1].
    int const size = fe_space_->GetTrueVSize();
    return {BlockInfo{"Magnetic Vector Potential - Real (Field)", size, BlockInfo::Field},
            BlockInfo{"Magnetic Vector Potential - Imag (Field)", size, BlockInfo::Field}};
}

std::vector<std::shared_ptr<BlockSubMatrix>> TimeHarmonicMagneticModel::setSubMatrices(BlockSystemView const& view,
                                                                                       std::vector<int> const& index) const
{
    requireInitialized("setSubMatrices()");
    mfem::Array<int> essential;
    GfMagneticVectorPotentialResidual residual(*fe_space_);
    residual.getGridFunction() = 0.0;
    {
        PerformanceTracker timer("TimeHarmonicMagneticSolver::solve::build::handle_constraints");
        // Returns the constrained dofs and leaves their prescribed values in the residual field,
        // which was zeroed for this.
        essential = handle_constraints(conditions_, residual);
    }
    // The correction carries what the constraints prescribe minus the present values, so
    // that A plus the correction meets them (zero where A already does).
    mfem::ParComplexGridFunction& a = gf_a_->getGridFunction();
    // An alias of the residual field, so the subtraction works in place. A dof prescribed as 3
    // where A holds 2.5 starts with a correction of 0.5.
    mfem::ParComplexGridFunction& start = residual.getGridFunction();
    start.real() -= a.real();
    start.imag() -= a.imag();
    auto real = BlockSubMatrix::create(*fe_space_);
    auto imag = BlockSubMatrix::create(*fe_space_);
    mfem::ParSesquilinearForm& form = weak_forms_->getBilinearForm();
    mfem::ParComplexLinearForm& rhs = weak_forms_->getLinearForm();
    {
        PerformanceTracker timer("TimeHarmonicMagneticSolver::solve::build::FormLinearSystem::real");
        real->matrix = formLinearSystemFast(form.real(), essential, start.real(), rhs.real(), *real->solution, *real->rhs);
    }
    {
        PerformanceTracker timer("TimeHarmonicMagneticSolver::solve::build::FormLinearSystem::imag");
        imag->matrix = formLinearSystemFast(form.imag(), essential, start.imag(), rhs.imag(), *imag->solution, *imag->rhs);
    }
    {
        // The curl-curl part touches every dof of the model's cells: a row it leaves empty
        // belongs to cells outside the model alone, and both halves of that dof keep their
        // value whatever a load on the faces there would add.
        auto const outside = addUnitDiagonalToZeroRows(*real->matrix);
        // With a unit diagonal and the right-hand side set to the start value, the equation of
        // such a row reads x = x0. The imaginary half is written here before its right-hand side
        // is negated below, so it takes part in that change of sign like the other rows.
        for (int row : outside)
        {
            (*real->rhs)(row) = (*real->solution)(row);
            (*imag->rhs)(row) = (*imag->solution)(row);
        }
    }
    int const i = index[0];
    int const j = index[1];
    // A reluctivity that follows the amplitude b of the field has the tangent nu + nu'(b)/b
    // B (x) B, which couples the real and the imaginary part: without it the step is a
    // fixed point of the secant nu, which a field prescribed on the boundary drives around a
    // cycle (H = H0 gives B = mu(B) H0, from below the knee to past it and back).
    tangent_blocks_.clear();
    {
        PerformanceTracker timer("TimeHarmonicMagneticSolver::solve::build::tangent");
        // Evaluated at the present A, to which the correction has not yet been added.
        auto tangent = amplitudeTangent(materials_, *fe_space_, a, essential);
        if (!tangent.empty())
        {
            // ParAdd returns a new matrix owned by the caller, and the assembled matrices stay as
            // they are. Blocks 1 and 2 both start from the imaginary matrix and 0 and 3 from the
            // real one, but the tangent parts differ, so four separate sums are needed.
            tangent_blocks_.emplace_back(mfem::ParAdd(real->matrix.get(), tangent[0].get()));
            tangent_blocks_.emplace_back(mfem::ParAdd(imag->matrix.get(), tangent[1].get()));
            tangent_blocks_.emplace_back(mfem::ParAdd(imag->matrix.get(), tangent[2].get()));
            tangent_blocks_.emplace_back(mfem::ParAdd(real->matrix.get(), tangent[3].get()));
        }
    }
    bool const newton = !tangent_blocks_.empty();
    if (real->matrix->Height() > 0)
    {
        view.op.SetBlock(i, i, newton ? tangent_blocks_[0].get() : real->matrix.get(), 1.0);
        view.op.SetBlock(i, j, newton ? tangent_blocks_[1].get() : imag->matrix.get(), -1.0);
        view.op.SetBlock(j, i, newton ? tangent_blocks_[2].get() : imag->matrix.get(), -1.0);
        view.op.SetBlock(j, j, newton ? tangent_blocks_[3].get() : real->matrix.get(), -1.0);
    }
    // The imaginary equation was multiplied by -1 in the blocks above, so its right-hand side has
    // to change sign too.
    imag->rhs->Neg();
    view.rhs.GetBlock(i) = *real->rhs;
    view.rhs.GetBlock(j) = *imag->rhs;

    std::unique_ptr<mfem::HypreParMatrix> sum;
    {
        PerformanceTracker timer("TimeHarmonicMagneticSolver::solve::build::ParAdd");
        // The preconditioner works on one real matrix, the real block, with its tangent if there
        // is one, plus the imaginary matrix. The same object then serves both halves.
        sum.reset(mfem::ParAdd(newton ? tangent_blocks_[0].get() : real->matrix.get(), imag->matrix.get()));
    }
    {
        PerformanceTracker timer("TimeHarmonicMagneticSolver::solve::build::preconditioner");
        if (preconditioner_)
        {
            // An existing preconditioner is kept and only given the new matrix, whose ownership
            // passes to it. This relies on the space being unchanged, which is why initialize()
            // and meshChange() drop the preconditioner.
            preconditioner_->updateOperator(std::move(sum));
        }
        else
        {
            auto fresh = std::make_shared<AmsPcgPreconditioner>(fe_space_.get(), std::move(sum));
            fresh->buildInnerSolvers();
            // Stored only after its inner solvers are built, so an exception on the way does not
            // leave a half-built one for the next call.
            preconditioner_ = std::move(fresh);
        }
    }
    real->preconditioner = preconditioner_;
    imag->preconditioner = preconditioner_;
    return {real, imag};
}

std::pair<double, double> TimeHarmonicMagneticModel::recover(mfem::BlockVector const& x, std::vector<int> const& index,
                                                             double factor) const
{
    requireInitialized("recover()");
    GfMagneticVectorPotentialResidual delta(*fe_space_);
    mfem::ParComplexGridFunction& d = delta.getGridFunction();
    mfem::ParSesquilinearForm& form = weak_forms_->getBilinearForm();
    mfem::ParComplexLinearForm& rhs = weak_forms_->getLinearForm();
    // These vectors are views into the block vector and not copies. The view needs a mutable base,
    // hence the cast, though the values are only read.
    mfem::Vector realBlock(const_cast<mfem::BlockVector&>(x).GetBlock(index[0]), 0, fe_space_->GetTrueVSize());
    mfem::Vector imagBlock(const_cast<mfem::BlockVector&>(x).GetBlock(index[1]), 0, fe_space_->GetTrueVSize());
    // Extends the solution from the true dofs to all local dofs of the grid function, where it can
    // be added to A.
    form.real().RecoverFEMSolution(realBlock, rhs.real(), d.real());
    form.imag().RecoverFEMSolution(imagBlock, rhs.imag(), d.imag());
    mfem::ParComplexGridFunction& a = gf_a_->getGridFunction();
    // The factor damps the step: a correction of 0.2 with a factor of 0.5 adds 0.1. The correction
    // itself is not scaled, so the first measure below is that of the full step, while the second
    // is that of A after the update.
    a.real().Add(factor, d.real());
    a.imag().Add(factor, d.imag());

    // GetTrueDofs() allocates a new vector for the caller to free. On true dofs each unknown
    // belongs to one process, so the sums over processes count it once.
    std::unique_ptr<mfem::HypreParVector> dr(d.real().GetTrueDofs());
    std::unique_ptr<mfem::HypreParVector> di(d.imag().GetTrueDofs());
    std::unique_ptr<mfem::HypreParVector> ar(a.real().GetTrueDofs());
    std::unique_ptr<mfem::HypreParVector> ai(a.imag().GetTrueDofs());
    // Outside conductors only the curl of A is the field: its gradients are held by the weak
    // gauge alone, whose weight follows the reluctivity, and they move with it from one
    // iteration to the next long after the field has settled. Measured on A itself, a Newton
    // iteration of a saturable material would seem to stall at some 1e-5. Where the eddy
    // current flows, A is its field, gradient and all.
    double sums[2] = {curl_measure_.localSquaredCurl(*fe_space_, *dr) + curl_measure_.localSquaredCurl(*fe_space_, *di),
                      curl_measure_.localSquaredCurl(*fe_space_, *ar) + curl_measure_.localSquaredCurl(*fe_space_, *ai)};
    // Maps the attributes with eddy currents to their conductivity. The null entries are filled
    // when the first cell of that attribute is met. At zero frequency no eddy current is induced,
    // so the map stays empty and only the curl is measured.
    std::map<int, std::shared_ptr<mfem::MatrixCoefficient const>> conductivities;
    if (frequency_ > 0.0)
        for (auto const& material : materials_)
            if (material->hasEddyCurrents())
                for (int attribute : material->getAttributes()) conductivities.try_emplace(attribute, nullptr);
    if (!conductivities.empty())
    {
        mfem::ParMesh& mesh = *fe_space_->GetParMesh();
        auto suppression = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(&mesh);
        // Neighbouring cells share edges, so each true dof is ticked off once it has been added.
        // An edge common to four conducting cells counts once, not four times.
        std::vector<bool> counted(static_cast<std::size_t>(dr->Size()), false);
        mfem::Array<int> dofs;
        mfem::DenseMatrix sigma;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto const found = conductivities.find(mesh.GetAttribute(e));
            // Passes over cells without eddy currents and cells whose currents are suppressed;
            // there A is measured through its curl alone.
            if (found == conductivities.end() || (*suppression.gf)(e) != 0.0) continue;
            // A conductivity of zero has no eddy term to hold A.
            if (!found->second)
                for (auto const& material : materials_)
                    if (material->hasEddyCurrents() && material->getMarker().contains(found->first, mesh))
                    {
                        found->second = material->getConductivity();
                        break;
                    }
            auto* T = mesh.GetElementTransformation(e);
            auto const& centre = mfem::Geometries.GetCenter(mesh.GetElementGeometry(e));
            T->SetIntPoint(&centre);
            // The conductivity is sampled at the cell's centre only, and that one value decides
            // for all dofs of the cell.
            const_cast<mfem::MatrixCoefficient&>(*found->second).Eval(sigma, *T, centre);
            if (sigma.MaxMaxNorm() == 0.0) continue;
            fe_space_->GetElementVDofs(e, dofs);
            for (int dof : dofs)
            {
                // The element lists a dof with reversed orientation as a negative code, so -5 is
                // decoded to 4; the lost sign does not matter for squares. The true dof number is
                // negative when another process owns the dof, and it is then left to that process.
                int const t = fe_space_->GetLocalTDofNumber(mfem::FiniteElementSpace::DecodeDof(dof));
                if (t < 0 || counted[static_cast<std::size_t>(t)]) continue;
                counted[static_cast<std::size_t>(t)] = true;
                sums[0] += (*dr)(t) * (*dr)(t) + (*di)(t) * (*di)(t);
                sums[1] += (*ar)(t) * (*ar)(t) + (*ai)(t) * (*ai)(t);
            }
        }
    }
    // Stands outside the branches because each process has to take part, even one without
    // conducting cells.
    Parallel::AllReduce(sums, 2);
    // Both values are squares, the correction first and the field second: a pair of 1e-6 and 4
    // means a correction of size 1e-3 on a field of size 2.
    return {sums[0], sums[1]};
}

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticModel)
