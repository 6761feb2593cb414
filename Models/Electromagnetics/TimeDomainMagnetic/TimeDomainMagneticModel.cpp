#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/EnumNames.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Serialization/PropertiesPanel.hpp"
#include "Models/Common/OperatorKey.hpp"
#include "Models/Electromagnetics/Common/CircuitCouplingProvider.hpp"
#include "Models/Electromagnetics/Common/ImpressedSourceField.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticHighOrderAccelerator.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MeetingPotentials.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

bool unsteadyRun()
{
    return Simulation::hasInstance() &&
           std::dynamic_pointer_cast<UnsteadyRunner const>(Simulation::getInstance().getRunner()) != nullptr;
}

// Whether a model of the simulation couples a circuit to the field. Asked when the forms are
// made: a coil's circuit rows reach every dof of A, which condensation would take away.
bool circuitCoupled()
{
    if (!Simulation::hasInstance() || !Simulation::getInstance().getModelManager()) return false;
    for (auto const& model : Simulation::getInstance().getModelManager()->getModelsInOrder())
        if (auto const* provider = dynamic_cast<Common::CircuitCouplingProvider const*>(model.get());
            provider && provider->providesCircuitCoupling())
            return true;
    return false;
}

// Whether the library's static condensation of `space` removes any dof: it does where an
// element has interior dofs. Decided for all processes alike, also one without elements.
bool condenses(mfem::ParFiniteElementSpace& space)
{
    if (space.IsVariableOrder()) return false;
    auto& mesh = *space.GetParMesh();
    int interior = 0;
    for (int e = 0; e < mesh.GetNE() && interior == 0; ++e)
        interior = space.FEColl()->DofForGeometry(mesh.GetElementGeometry(e));
    Parallel::GlobalMax(interior);
    return interior > 0;
}

std::string_view formulationText(Formulation formulation)
{
    return formulation == Formulation::A ? "Electric formulation" : "Magnetic (T-Ω) formulation";
}

} // namespace

TimeDomainMagneticModel::TimeDomainMagneticModel(Marker const& marker, int order, bool doMagnetostaticInitialization,
                                                 bool addRegularization, Formulation formulation)
    : FieldModel(marker, order), do_magnetostatic_initialization_(doMagnetostaticInitialization),
      add_regularization_(addRegularization), formulation_(formulation),
      solver_(std::make_shared<TimeDomainMagneticSolver>()),
      refinement_(std::make_unique<TimeDomainMagneticRefinement>(*this))
{
    contributions_.add(*this);
}

TimeDomainMagneticModel::TimeDomainMagneticModel(Properties const& properties) : FieldModel(properties)
{
    // "Name" repeats the class key: written for the reader, never read back.
    (void)properties.hasKey("Name");
    properties.load(order_, "Order");
    properties.load(marker_, "Marker");
    properties.load(do_magnetostatic_initialization_, "DoMagnetostaticInitialization");
    properties.load(add_regularization_, "AddRegularization");
    std::string formulation;
    properties.load(formulation, "Formulation");
    formulation_ = formulation == "TOmega" ? Formulation::TOmega : Formulation::A;
    Serialization::restore(properties, solver_, "Solver");
    restoreChildren(properties);
    refinement_ = std::make_unique<TimeDomainMagneticRefinement>(*this);
    contributions_.add(*this);
}

TimeDomainMagneticModel::~TimeDomainMagneticModel() = default;

void TimeDomainMagneticModel::load(Properties const& properties)
{
    // Both read before either changes, so a refused order leaves the toggle too.
    bool initialization = do_magnetostatic_initialization_;
    properties.load(initialization, "DoMagnetostaticInitialization");
    loadOrder(properties);
    do_magnetostatic_initialization_ = initialization;
}

void TimeDomainMagneticModel::save(Properties& properties) const
{
    properties.save("Name", std::string(getName()));
    saveClassName(properties);
    properties.save("Order", order_);
    properties.save("Marker", marker_);
    properties.save("DoMagnetostaticInitialization", do_magnetostatic_initialization_);
    properties.save("AddRegularization", add_regularization_);
    properties.save("Formulation", std::string(enums::name(formulation_)));
    properties.save("Conditions", Models::saveEach(conditions_, TypeName, "condition"));
    properties.save("Materials", Models::saveEach(materials_, TypeName, "material"));
    Models::saveChild(properties, "Solver", solver_);
    // The control server's listing names the model by this identifier.
    ClientServerObject::save(properties);
}

void TimeDomainMagneticModel::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    // The registry keeps only the outputs that are not internal; the others are reached
    // through their engines.
    manager.registerCff<CffMagneticFluxDensity>(*this);
    manager.registerCff<CffMagneticField>(*this);
    manager.registerCff<CffElectricConductivity>(*this);
    manager.registerCff<CffMagneticEnergyDensity>(*this);
    manager.registerCff<CffRelativeMagneticPermeability>(*this);
    manager.registerCff<CffRemanenceFluxDensity>(*this);
    manager.registerCff<CffFieldPower>(*this);
    manager.registerCff<CffEddyElectricCurrentDensity>(*this);
    manager.registerCff<CffElectricCurrentDensity>(*this);
    manager.registerCff<CffLorentzForceDensity>(*this);
    manager.registerCff<CffOhmicHeating>(*this);
    if (formulation_ == Formulation::TOmega)
    {
        manager.registerCff<CffLoopCochain>(*this);
        manager.registerCff<CffMagneticScalarPotential>(*this);
        manager.registerCff<CffCurrentVectorPotential>(*this);
        return;
    }
    manager.registerCff<CffMagneticVectorPotential>(*this);
    manager.registerCff<CffElectricCurrentDensityNormal>(*this);
    manager.registerCff<CffEddyCurrentSuppressionFlag>(*this);
    manager.registerCff<CffRegularizationCoefficient>(*this);
    manager.registerCff<CffRegularizationElectricCurrentDensity>(*this);
}

PropertiesPanel TimeDomainMagneticModel::getPropertiesPanel() const
{
    PropertiesPanel panel("Time-Domain Magnetic Model");
    panel.addWidget(TextWidgetElement().setLabel("Name", "Time-Domain Magnetic"));
    panel.addWidget(ToggleWidgetElement().setLabel("Magnetostatic Initialization", "DoMagnetostaticInitialization"));
    panel.addWidget(NumberWidgetElement().setLabel("Element Order", "Order"));
    return panel;
}

void TimeDomainMagneticModel::provideCouplings(Coupling::CouplingRegistry& registry) const
{
    registry.provide<Coupling::VolumetricHeatSource>(*this, [this] {
        return std::shared_ptr<mfem::Coefficient const>(std::make_shared<CffOhmicHeating::CffEngine>(*this));
    });
}

bool TimeDomainMagneticModel::initialize(Domain const& domain)
{
    if (Logger::getLogLevel() == Verbosity::DEBUG)
        Logger::log(Verbosity::DEBUG, "Initializing TimeDomainMagneticModel ({})", enums::name(formulation_));
    if (!solver_) throw std::runtime_error("TimeDomainMagneticModel: the model has no solver.");
    eddy_t_omega_ = formulation_ == Formulation::TOmega && unsteadyRun() &&
                    std::ranges::any_of(materials_, [](auto const& m) { return m->isConductive(); });
    MeshFieldManager::create<Common::VarEddyCurrentSuppression>(*domain.getMesh(), 0.0);
    dropCaches();
    potential_old_.reset();
    impressed_.clear();
    impressed_old_.clear();
    t_.reset();
    t_old_.reset();
    omega_old_.reset();
    t_space_.reset();
    loop_dofs_.clear();
    loop_dofs_built_ = false;
    build(*domain.getMesh()->getParMesh());
    if (eddy_t_omega_)
    {
        // The manager's second field was made on this space with it.
        t_ = std::make_unique<GfCurrentVectorPotential>(*t_space_);
        t_old_ = std::make_unique<GfCurrentVectorPotentialOld>(*t_space_);
        omega_old_ = std::make_unique<GfMagneticScalarPotential>(getOmegaFeSpace());
        t_->getGridFunction() = 0.0;
        t_old_->getGridFunction() = 0.0;
        omega_old_->getGridFunction() = 0.0;
    }
    if (formulation_ == Formulation::A)
    {
        potential_old_ = std::make_unique<GfMagneticVectorPotentialOld>(FieldModelBase::getFeSpace());
        potential_old_->getGridFunction() = 0.0;
    }
    return true;
}

double TimeDomainMagneticModel::getLoopCurrent(int i) const
{
    if (!loop_dofs_built_) return 0.0;
    if (i < 0 || i >= static_cast<int>(loop_dofs_.size()))
        throw std::runtime_error(std::format(
            "TimeDomainMagneticModel::getLoopCurrent: loop index {} out of range - {} conductor loop(s) detected (loops "
            "are found at the first eddy T-Ω solve; simply connected conductors have none).",
            i, loop_dofs_.size()));
    return loop_dofs_[static_cast<std::size_t>(i)].current;
}

void TimeDomainMagneticModel::meshRefinement(mfem::Array<mfem::Refinement>& marks) const
{
    mfem::Vector errors;
    refinement_->computeElementErrorsSquared(errors);
    double largest = errors.Size() > 0 ? errors.Max() : 0.0;
    Parallel::GlobalMax(largest);
    if (!(largest > 0.0)) return;
    double const fraction = refinement_->getMarkingFraction();
    for (int e = 0; e < errors.Size(); ++e)
        if (errors(e) > fraction * fraction * largest) marks.Append(mfem::Refinement(e));
}

void TimeDomainMagneticModel::registerForms(ModelManager const& manager, bool afterInitialSolution)
{
    magnetostatic_forms_ = formulation_ == Formulation::A && !afterInitialSolution && do_magnetostatic_initialization_;
    if (formulation_ == Formulation::A && isBuilt())
    {
        // The fast assembly cannot assemble a condensed system; the accelerator applies the
        // operator without assembling it.
        auto& field = getWeakFormManager().field(0);
        // A system kept from step to step is assembled once, by the library's integrators,
        // whose element matrices give the residual's products: the fast assembly would
        // build it at every step.
        bool const fast = !accelerated() && !(unsteadyRun() && operatorKeepable()) &&
                          std::ranges::all_of(materials_, [](auto const& m) { return m->supportsFastAssembly(); }) &&
                          !(field.usesStaticCondensation() && condenses(FieldModelBase::getFeSpace()));
        getWeakFormManager().enableCeedAssembly(fast);
    }
    FieldModel::registerForms(manager, afterInitialSolution);
}

bool TimeDomainMagneticModel::initializeSolution()
{
    if (!do_magnetostatic_initialization_) return false;
    auto runner = Simulation::hasInstance()
                      ? std::dynamic_pointer_cast<UnsteadyRunner const>(Simulation::getInstance().getRunner())
                      : nullptr;
    if (!runner)
    {
        Logger::log(Verbosity::DEFAULT, "Time-Domain Magnetic: magnetostatic initialization requested but no "
                                        "UnsteadyRunner is set; skipping initialization.");
        return false;
    }
    if (formulation_ != Formulation::A && !eddy_t_omega_) return false;
    unsigned const n = runner->getTotalInnerIterations();
    bool const tOmega = formulation_ == Formulation::TOmega;
    Logger::log(Verbosity::DEFAULT, tOmega ? "Time-Domain Magnetic: Performing magnetostatic initialization (T-Ω)"
                                           : "Time-Domain Magnetic: Performing magnetostatic initialization");
    if (tOmega)
    {
        buildLoopDofsOnce();
        // The start solves with the coils' fields: without them it would start from zero.
        ensureImpressedSources();
    }
    for (unsigned i = 1; i <= n; ++i)
    {
        auto const residual = tOmega ? solveEddyTOmega(true) : solve();
        if (residual)
            Logger::log(Verbosity::DEFAULT, "Magnetostatic initialization iteration {}/{} — residual: {}", i, n,
                        *residual);
        else
            Logger::log(Verbosity::DEFAULT, "Magnetostatic initialization iteration {}/{}", i, n);
    }
    if (tOmega)
    {
        omega_old_->getGridFunction() = getSolution().getGridFunction();
        t_old_->getGridFunction() = t_->getGridFunction();
        keepImpressedSources();
        return false;
    }
    potential_old_->getGridFunction() = getSolution().getGridFunction();
    return true;
}

std::shared_ptr<mfem::ParFiniteElementSpace> TimeDomainMagneticModel::makeSpace(mfem::ParMesh& mesh) const
{
    int const dim = mesh.Dimension();
    if (formulation_ == Formulation::TOmega) return std::make_shared<FeSpaceHOne>(&mesh, order_, dim, 1, 1, 0);
    return std::make_shared<FeSpaceHCurl>(&mesh, order_, dim, 1, 0);
}

std::unique_ptr<WeakFormManager> TimeDomainMagneticModel::makeManager(mfem::ParFiniteElementSpace& space) const
{
    if (eddy_t_omega_) return makeEddyManager(space);
    // The system is condensed to the dofs on element boundaries: Omega always (T, which
    // couples to every dof of Omega, exists only with eddy currents), A except where a
    // circuit couples to every dof of A, and on the accelerated path, which applies the full
    // operator.
    bool const condense = formulation_ == Formulation::TOmega ||
                          !(circuitCoupled() || (solver_ && solver_->useHighOrderAcceleration()));
    auto manager = std::make_unique<WeakFormManager>(space, AssemblyType::Legacy, condense,
                                                     MatrixType::SymmetricPositiveDefinite, false);
    if (formulation_ == Formulation::A) manager->field(0).setSkipZeros(false);
    // The accelerated path applies the operator matrix-free: assembling fills only the
    // right-hand side from the source forms.
    if (accelerated()) manager->field(0).setSkipBilinearFormAssembly(true);
    return manager;
}

void TimeDomainMagneticModel::updateTimeStep(double, double)
{
    if (formulation_ == Formulation::A && potential_old_)
        potential_old_->getGridFunction() = getSolution().getGridFunction();
    if (omega_old_) omega_old_->getGridFunction() = getSolution().getGridFunction();
    if (t_old_) t_old_->getGridFunction() = t_->getGridFunction();
    keepImpressedSources();
    restartOmegaRelaxation();
}

std::optional<double> TimeDomainMagneticModel::solve()
{
    requireBuilt("solve");
    if (formulation_ == Formulation::TOmega)
    {
        ensureImpressedSources();
        if (eddy_t_omega_) return solveEddyTOmega(false);
        // The fixed dofs enter the key: the kept system has them eliminated. They are set on
        // Omega as they are found, which only a system that can be kept may see before its
        // assembly: a B-H curve's tangent is taken at Omega as it stands.
        std::vector<double> numbers;
        bool const keepable = Models::appendOperatorNumbers(numbers, materials_, conditions_);
        getWeakFormManager().field(0).setKeepKey(keepable ? omegaOperatorKey(omegaEssentialDofs()) : std::nullopt);
        auto const live = contributions_.collect();
        return solver_->solve(getWeakFormManager(), conditions_, live.pointers);
    }
    {
        // The fixed dofs enter the key: the kept system has them eliminated.
        GfMagneticVectorPotentialCorrection correction(FieldModelBase::getFeSpace());
        correction.getGridFunction() = 0.0;
        getWeakFormManager().field(0).setKeepKey(operatorKey(handle_constraints(conditions_, correction, *this)));
    }
    auto const live = contributions_.collect();
    return solver_->solve(getWeakFormManager(), FieldModelBase::getFeSpace(), getSolution(),
                          potential_old_->getGridFunction(), conditions_, live.pointers);
}

bool TimeDomainMagneticModel::operatorKeepable() const
{
    std::vector<double> numbers;
    return formulation_ == Formulation::A && !accelerated() &&
           Models::appendOperatorNumbers(numbers, materials_, conditions_);
}

std::optional<std::vector<double>> TimeDomainMagneticModel::operatorKey(mfem::Array<int> const& essential) const
{
    if (formulation_ != Formulation::A || accelerated() || getWeakFormManager().field(0).getCeedAssembly())
        return std::nullopt;
    std::vector<double> key;
    if (!Models::appendOperatorNumbers(key, materials_, conditions_)) return std::nullopt;
    // The eddy-current term is sigma/dt, and 0 in the elements whose eddy currents are
    // suppressed; the magnetostatic start has none.
    if (unsteadyRun()) key.push_back(currentTimeStepSize("TimeDomainMagneticModel"));
    key.push_back(magnetostatic_forms_ ? 1.0 : 0.0);
    auto const suppressed = eddyCurrentSuppression();
    std::size_t count = 0;
    for (std::size_t e = 0; e < suppressed.size(); ++e)
        if (suppressed[e])
        {
            key.push_back(static_cast<double>(e));
            ++count;
        }
    key.push_back(static_cast<double>(count));
    key.push_back(static_cast<double>(essential.Size()));
    for (int dof : essential) key.push_back(static_cast<double>(dof));
    return key;
}

std::optional<std::vector<double>> TimeDomainMagneticModel::omegaOperatorKey(mfem::Array<int> const& essential) const
{
    std::vector<double> key;
    if (formulation_ != Formulation::TOmega || !Models::appendOperatorNumbers(key, materials_, conditions_))
        return std::nullopt;
    key.push_back(static_cast<double>(essential.Size()));
    for (int dof : essential) key.push_back(static_cast<double>(dof));
    return key;
}

void TimeDomainMagneticModel::forgetKeptSystem()
{
    if (isBuilt()) getWeakFormManager().field(0).dropKeptAssembly();
    kept_eddy_system_.drop();
    kept_border_.reset();
    kept_preconditioner_.reset();
    kept_formed_.reset();
    kept_assembly_ = 0;
    reused_preconditioner_ = false;
}

void TimeDomainMagneticModel::clearForms()
{
    if (!isBuilt()) return;
    getWeakFormManager().resetForms();
    // The block system was assembled from the forms that went.
    kept_eddy_system_.drop();
    kept_border_.reset();
    // The coils register their sources again with the forms; the loads of the impressed
    // fields went with the forms, so the next solve builds both again.
    sources_.clear();
    impressed_.clear();
    impressed_old_.clear();
}

void TimeDomainMagneticModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context)
{
    if (eddy_t_omega_ && isBuilt())
        throw std::runtime_error("TimeDomainMagneticModel: a mesh change is not supported while eddy currents are "
                                 "solved in the Magnetic (T-Ω) formulation (T, its history and the conductor loops "
                                 "cannot follow it).");
    // Omega is carried onto no replaced cells: until the next solve they would hold no field.
    if (formulation_ == Formulation::TOmega && isBuilt() && event == MeshChangeEvent::PartialReplace)
        throw std::runtime_error(
            "TimeDomainMagneticModel: PARTIAL_REPLACE mesh change not yet supported in Magnetic (T-Ω) formulation.");
    // Nothing maps the suppression flags of the old cells onto replaced ones, and the store
    // keeps them at the old size: they start again from zero, and the coils mark the new
    // cells before the next solve.
    if (event == MeshChangeEvent::Reload || event == MeshChangeEvent::PartialReplace)
        MeshFieldManager::create<Common::VarEddyCurrentSuppression>(*context.mesh, 0.0);
    // A reload zeroes Omega and a refinement spreads it over other dofs: measured against an
    // update on the old mesh, the next one would look like divergence and be cut to a fraction.
    restartOmegaRelaxation();
    dropCaches();
    Core::WeakForms::FastIntegrators::clearCache();
    bool const hadSources = !impressed_.empty();
    impressed_.clear();
    impressed_old_.clear();
    // The eddy currents of a conductor are sigma (A - A old) / dt: both follow the mesh in one
    // pass, while the space still holds the operator that carries values onto it; updated
    // after it, the previous step's field would start again from zero, and the next step would
    // see all of A as induced in one step.
    bool const history = formulation_ == Formulation::A && isBuilt() && potential_old_ &&
                         event != MeshChangeEvent::Reload;
    if (history)
    {
        // A replacement keeps both on the elements it leaves in place and interpolates them
        // on the new ones, or a conductor would lose its current history at every remesh.
        if (event == MeshChangeEvent::PartialReplace)
        {
            getSolution().meshChangePolicy().set(event, MeshChangeAction::SubdomainTransfer);
            potential_old_->meshChangePolicy().set(event, MeshChangeAction::SubdomainTransfer);
        }
        applyMeshChange(event, context, {&getSolution(), potential_old_.get()});
        getWeakFormManager().field(0).update();
    }
    else
        FieldModel::meshChange(event, context);
    if (formulation_ == Formulation::TOmega && hadSources && isBuilt() && event != MeshChangeEvent::Reload)
    {
        // The loads of the impressed fields were made on the old mesh: drop every form and
        // register the model's own again; the next solve adds the loads anew.
        getWeakFormManager().resetForms();
        for (auto const& material : materials_) material->registerWeakForms(getWeakFormManager(), *this);
        for (auto const& condition : conditions_) condition->registerWeakForms(getWeakFormManager(), *this);
    }
    if (formulation_ != Formulation::A || !isBuilt()) return;
    if (!history)
    {
        potential_old_ = std::make_unique<GfMagneticVectorPotentialOld>(FieldModelBase::getFeSpace());
        potential_old_->getGridFunction() = 0.0;
    }
    // Interpolation onto the changed mesh does not keep tied dofs tied: the slaves are
    // rebuilt from their masters.
    if (event != MeshChangeEvent::Refinement && event != MeshChangeEvent::Rebalance) return;
    ProjectionCache fieldProjection;
    auto const* projection = fieldProjection.getOrBuild(conditions_, FieldModelBase::getFeSpace());
    if (!projection) return;
    for (auto* field : {&getSolution().getGridFunction(), &potential_old_->getGridFunction()})
    {
        mfem::Vector values;
        field->GetTrueDofs(values);
        mfem::Vector compact(projection->getCompactSize());
        projection->packCompact(values, compact);
        projection->liftCompact(compact, values);
        field->SetFromTrueDofs(values);
    }
}

bool TimeDomainMagneticModel::accelerated() const
{
    return formulation_ == Formulation::A && solver_ && solver_->useHighOrderAcceleration() && order_ >= 2;
}

void TimeDomainMagneticModel::dropCaches()
{
    accelerator_.reset();
    block_projection_cache_.clear();
    curl_measure_.clear();
    system_matrix_.reset();
    preconditioner_cache_.drop();
    kept_preconditioner_.reset();
    kept_formed_.reset();
    kept_assembly_ = 0;
    reused_preconditioner_ = false;
    kept_eddy_system_.drop();
    kept_border_.reset();
}

void TimeDomainMagneticModel::requireFormulation(Formulation wanted, std::string_view operation) const
{
    if (formulation_ == wanted) return;
    throw std::runtime_error(
        std::format("TimeDomainMagneticModel::{}: only valid in the {}.", operation, formulationText(wanted)));
}

mfem::ParMesh& TimeDomainMagneticModel::getMesh() const
{
    return *FieldModelBase::getFeSpace().GetParMesh();
}

mfem::ParFiniteElementSpace& TimeDomainMagneticModel::getFeSpace() const
{
    requireFormulation(Formulation::A, "getFeSpace");
    return FieldModelBase::getFeSpace();
}

mfem::ParFiniteElementSpace& TimeDomainMagneticModel::getOmegaFeSpace() const
{
    requireFormulation(Formulation::TOmega, "getOmegaFeSpace");
    return FieldModelBase::getFeSpace();
}

mfem::ParFiniteElementSpace& TimeDomainMagneticModel::assembledSpace() const
{
    auto& form = getWeakFormManager().field(0).getBilinearForm();
    return form.StaticCondensationIsEnabled() ? *form.SCParFESpace() : FieldModelBase::getFeSpace();
}

void TimeDomainMagneticModel::reset()
{
    if (isBuilt()) getSolution().getGridFunction() = 0.0;
    if (potential_old_) potential_old_->getGridFunction() = 0.0;
    if (t_) t_->getGridFunction() = 0.0;
    if (t_old_) t_old_->getGridFunction() = 0.0;
    if (omega_old_) omega_old_->getGridFunction() = 0.0;
    for (auto& old : impressed_old_) *old = 0.0;
    for (auto& loop : loop_dofs_) loop.current = 0.0;
    restartOmegaRelaxation();
    // A run after a reset assembles afresh, whatever it changed in between.
    forgetKeptSystem();
}

GfVariable& TimeDomainMagneticModel::getMagneticVectorPotential() const
{
    requireFormulation(Formulation::A, "getMagneticVectorPotential");
    return getSolution();
}

GfVariable& TimeDomainMagneticModel::getMagneticVectorPotentialOld() const
{
    requireFormulation(Formulation::A, "getMagneticVectorPotentialOld");
    if (!potential_old_)
        throw std::runtime_error("TimeDomainMagneticModel: the magnetic potential exists only after initialize.");
    return *potential_old_;
}

GfVariable& TimeDomainMagneticModel::getMagneticScalarPotential() const
{
    requireFormulation(Formulation::TOmega, "getMagneticScalarPotential");
    return getSolution();
}

Marker TimeDomainMagneticModel::getMarkerWithEddyCurrents() const
{
    Marker marker(Where::Volume, std::vector<int>{});
    for (auto const& material : materials_)
        if (material->hasEddyCurrents()) marker |= material->getMarker();
    return marker;
}

std::optional<int> TimeDomainMagneticModel::solverIterationLimit() const
{
    return solver_ ? std::optional<int>(solver_->getIterationNumber()) : std::nullopt;
}

nlohmann::json TimeDomainMagneticModel::settingsBeyondRecord() const
{
    if (!solver_) return nullptr;
    auto const& search = solver_->getLineSearch();
    return {{"Solver",
             {{"LineSearch",
               {{"Active", search.isActive()},
                {"Strategy", static_cast<int>(search.getStrategy())},
                {"MaxAlpha", search.getMaxAlpha()}}},
              {"Verbose", solver_->isVerbose()}}}};
}

bool TimeDomainMagneticModel::isSingular() const
{
    if (formulation_ == Formulation::TOmega || add_regularization_) return false;
    return !(unsteadyRun() && std::ranges::any_of(materials_, [](auto const& m) { return m->hasEddyCurrents(); }));
}

void TimeDomainMagneticModel::registerLinearSystemContribution(LinearSystemContributionTrait const& contribution)
{
    if (contribution.isActive()) contributions_.add(contribution);
}

void TimeDomainMagneticModel::registerSource(std::string_view name, Marker const& marker,
                                             std::shared_ptr<mfem::VectorCoefficient const> J, std::set<int> terminals)
{
    if (formulation_ == Formulation::TOmega)
    {
        if (!J)
            throw std::runtime_error(
                std::format("TimeDomainMagneticModel::registerSource: source '{}' has no current density.", name));
        sources_.push_back({std::string(name), marker, std::move(J), std::move(terminals)});
        return;
    }
    getWeakFormManager().addForm<Core::WeakForms::GeneralLinearForm<Core::WeakForms::detail::VectorFEDomainLFIntegratorFA, 0>>(
        std::format("TimeDomainMagneticModel::CurrentSourceTerm::{}", name), marker, std::move(J));
}

Validation TimeDomainMagneticModel::validateConditionKinds(ValidationContext const&) const
{
    Validation result;
    for (auto const& condition : conditions_)
        if (!condition->appliesToFormulation(formulation_))
            result.addError(std::format("Condition '{}' is not applicable to the {} formulation of model '{}'.",
                                        condition->getName(), enums::name(formulation_), getModelName()));
    return result;
}

Validation TimeDomainMagneticModel::validateModel(ValidationContext const& context) const
{
    Validation result;
    if (!solver_) result.addError("TimeDomainMagneticModel: the model has no solver.");
    auto const& domain = context.getModelManager().getDomain();
    if (formulation_ != Formulation::TOmega || !domain || !domain->hasMesh()) return result;
    // Each process looks at its own faces; the validation's failure is agreed on by all.
    auto& mesh = *domain->getMesh()->getParMesh();
    for (auto const& condition : conditions_)
        if (auto const* tangential = dynamic_cast<TangentialMagneticFieldBoundaryCondition const*>(condition.get());
            tangential && !tangential->isUniformOn(mesh))
            result.addError(std::format(
                "TangentialMagneticFieldBoundaryCondition '{}': the field varies over the condition's faces, but the "
                "T-Omega formulation of model '{}' imposes it as the scalar potential -H.x of a uniform field, which "
                "would hold another field there. Give a field that is the same on all of its faces (it may change in "
                "time), or use Formulation.A.",
                condition->getName(), getModelName()));
    for (auto& clash : meetingPotentials(mesh, conditions_, getModelName()).clashes) result.addError(std::move(clash));
    return result;
}

std::vector<BlockInfo> TimeDomainMagneticModel::getBlockInfos() const
{
    auto& space = assembledSpace();
    BlockInfo info;
    info.name = formulation_ == Formulation::A ? "Magnetic Vector Potential (Field)" : "Magnetic Scalar Potential (Field)";
    info.kind = BlockInfo::Field;
    info.size = space.GetTrueVSize();
    if (formulation_ == Formulation::A)
        if (auto const* projection = block_projection_cache_.getOrBuild(conditions_, space))
            info.size = projection->getCompactSize();
    return {info};
}

std::vector<std::shared_ptr<BlockSubMatrix>> TimeDomainMagneticModel::setSubMatrices(BlockSystemView const& view,
                                                                                     std::vector<int> const& blocks) const
{
    if (blocks.size() != 1)
        throw std::runtime_error("TimeDomainMagneticModel::setSubMatrices: expected exactly one block index");
    int const k = blocks.front();
    if (formulation_ == Formulation::TOmega) return setOmegaSubMatrices(view, k);
    auto& space = FieldModelBase::getFeSpace();
    auto& field = getWeakFormManager().field(0);

    // The correction's essential values are what the conditions prescribe for the change of
    // A (zero where A already holds its value), never A itself: forming from A would add
    // the boundary value again at every step.
    GfMagneticVectorPotentialCorrection correction(space);
    correction.getGridFunction() = 0.0;
    mfem::Array<int> const essential = handle_constraints(conditions_, correction, *this);
    auto block = BlockSubMatrix::create(space);
    if (accelerated())
    {
        if (!accelerator_) accelerator_ = std::make_unique<TimeDomainMagneticHighOrderAccelerator>(*this);
        mfem::Vector values;
        correction.getGridFunction().GetTrueDofs(values);
        accelerator_->apply(*block, view, k, essential, values);
        return {block};
    }

    auto& assembled = assembledSpace();
    bool const condensed = &assembled != &space;
    auto formed = std::make_shared<mfem::HypreParMatrix>();
    auto X = std::make_shared<mfem::HypreParVector>(&assembled);
    auto B = std::make_shared<mfem::HypreParVector>(&assembled);
    {
        PerformanceTracker timer("TimeDomainMagneticModel::solve::form");
        field.form(essential, correction, *formed, *X, *B);
    }
    auto const* projection = block_projection_cache_.getOrBuild(conditions_, assembled);
    // The step before's system serves with its preconditioner.
    bool const kept = keepsPreconditioner(*formed, space);
    if (projection)
    {
        if (!kept) system_matrix_ = std::shared_ptr<mfem::HypreParMatrix>(projection->reduceCompact(*formed));
        auto restricted = std::make_shared<mfem::HypreParVector>(*system_matrix_);
        projection->restrictCompact(*B, *restricted);
        block->rhs = restricted;
        block->solution = std::make_shared<mfem::Vector>(projection->getCompactSize());
        *block->solution = 0.0;
    }
    else
    {
        if (!kept) system_matrix_ = formed;
        block->rhs = B;
        block->solution = X;
    }
    block->matrix = system_matrix_;
    view.op.SetBlock(k, k, system_matrix_.get(), 1.0);
    view.rhs.GetBlock(k) = *block->rhs;
    view.solution.GetBlock(k) = *block->solution;

    reused_preconditioner_ = kept;
    if (kept)
    {
        block->preconditioner = kept_preconditioner_;
        return {block};
    }
    {
        PerformanceTracker timer("TimeDomainMagneticModel::solve::build::preconditioner");
        // HYPRE keeps one sticky error flag that its set-up functions return: a flag left by
        // an earlier call that went on fine (building the dof-to-true-dof operator of some
        // periodic meshes leaves one) would fail this set-up.
        HYPRE_ClearAllErrors();
        // A condensed system has a new space of its own at every assembly.
        bool const reuse = solver_->getPreconditionerCaching() == PreconditionerCaching::Geometry && !condensed;
        block->preconditioner = preconditioner_cache_.get(assembled, order_, condensed, reuse, *system_matrix_, *formed,
                                                         projection, conditions_, isSingular());
    }
    keepPreconditioner(block->preconditioner, formed);
    // The reduced operator does not refer to the formed matrix; without a projection the
    // two are one object, which the block keeps.
    return {block};
}

bool TimeDomainMagneticModel::keepsPreconditioner(mfem::HypreParMatrix const& formed,
                                                  mfem::ParFiniteElementSpace const& space) const
{
    auto const& field = getWeakFormManager().field(0);
    int other = field.hasKeepKey() && field.keptLastAssembly() && kept_preconditioner_ && kept_formed_ &&
                        kept_assembly_ == field.bilinearAssemblyStamp() &&
                        static_cast<hypre_ParCSRMatrix*>(*kept_formed_) == static_cast<hypre_ParCSRMatrix*>(formed)
                    ? 0
                    : 1;
    MPI_Allreduce(MPI_IN_PLACE, &other, 1, MPI_INT, MPI_MAX, space.GetComm());
    if (other == 0) return true;
    kept_preconditioner_.reset();
    kept_formed_.reset();
    return false;
}

void TimeDomainMagneticModel::keepPreconditioner(std::shared_ptr<mfem::Solver> const& preconditioner,
                                                 std::shared_ptr<mfem::HypreParMatrix> const& formed) const
{
    auto const& field = getWeakFormManager().field(0);
    if (!field.hasKeepKey()) return;
    kept_preconditioner_ = preconditioner;
    kept_formed_ = formed;
    kept_assembly_ = field.bilinearAssemblyStamp();
}

std::pair<double, double> TimeDomainMagneticModel::recover(mfem::BlockVector const& solution,
                                                           std::vector<int> const& blocks, double relaxation) const
{
    if (blocks.size() != 1)
        throw std::runtime_error("TimeDomainMagneticModel::recover: expected exactly one block index");
    if (formulation_ == Formulation::TOmega) return recoverOmega(solution, blocks.front(), relaxation);
    auto& space = FieldModelBase::getFeSpace();
    auto& field = getWeakFormManager().field(0);
    GfMagneticVectorPotentialCorrection correction(space);
    correction.getGridFunction() = 0.0;

    mfem::Vector const& part = solution.GetBlock(blocks.front());
    auto& assembled = assembledSpace();
    mfem::Vector X(assembled.GetTrueVSize());
    if (auto const* projection = block_projection_cache_.getOrBuild(conditions_, assembled))
        projection->liftCompact(part, X);
    else
        X = part;
    {
        PerformanceTracker timer("TimeDomainMagneticModel::solve::recover::wfm_recover");
        field.recover(X, correction);
    }

    auto& A = getSolution().getGridFunction();
    auto& dA = correction.getGridFunction();
    mfem::Vector const A0(A);
    MPI_Comm const comm = space.GetComm();
    auto reduce = [comm](double value) {
        double sum = 0.0;
        MPI_Allreduce(&value, &sum, 1, MPI_DOUBLE, MPI_SUM, comm);
        return sum;
    };
    auto const residual = [&]() {
        mfem::Vector const& b = field.getLinearForm();
        return Nonlinear::LineSearch::Probe{-reduce(b * dA), std::sqrt(reduce(b * b))};
    };
    auto const initial = residual();
    {
        PerformanceTracker timer("TimeDomainMagneticModel::solve::recover::line_search");
        auto apply = [&](double alpha) {
            A = A0;
            A.Add(alpha, dA);
        };
        auto probe = [&]() {
            // A fresh assembly: assembling onto the forms of the last one would add them twice.
            field.update();
            field.assembleAndFinalize(A, potential_old_->getGridFunction());
            if (accelerated() && accelerator_) accelerator_->refreshResidualRhs();
            return residual();
        };
        solver_->getLineSearch().execute(apply, probe, initial.residualNorm, relaxation, initial.g);
    }
    auto const [change, size] = correctionSizes(dA, A);
    double sums[2] = {change, size};
    MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, comm);
    return {sums[0], sums[1]};
}

std::pair<double, double> TimeDomainMagneticModel::correctionSizes(mfem::ParGridFunction const& dA,
                                                                   mfem::ParGridFunction const& A) const
{
    // Outside conductors only the curl of A is the field: the gradients are held by the weak
    // gauge alone, and a solve leaves them the rounding of the field's right-hand side
    // enlarged by the gauge's small weight, some 1e-7 of A. Measured on A itself, a Newton
    // iteration whose field converged quadratically would seem to stall there.
    auto& space = FieldModelBase::getFeSpace();
    mfem::Vector change, size;
    dA.GetTrueDofs(change);
    A.GetTrueDofs(size);
    double sums[2] = {curl_measure_.localSquaredCurl(space, change), curl_measure_.localSquaredCurl(space, size)};
    // In a conductor A is the eddy current's, gradient and all, and the eddy-current term
    // holds it there.
    if (!unsteadyRun() || magnetostatic_forms_) return {sums[0], sums[1]};
    auto& mesh = getMesh();
    std::set<int> conducting;
    for (auto const& material : materials_)
        if (material->isConductive())
            for (int a : material->getAttributes()) conducting.insert(a);
    if (conducting.empty()) return {sums[0], sums[1]};
    auto const suppressed = eddyCurrentSuppression();
    std::vector<bool> counted(static_cast<std::size_t>(change.Size()), false);
    mfem::Array<int> dofs;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (!conducting.contains(mesh.GetAttribute(e)) || suppressed[static_cast<std::size_t>(e)]) continue;
        space.GetElementVDofs(e, dofs);
        for (int d : dofs)
        {
            int const t = space.GetLocalTDofNumber(mfem::FiniteElementSpace::DecodeDof(d));
            if (t < 0 || counted[static_cast<std::size_t>(t)]) continue;
            counted[static_cast<std::size_t>(t)] = true;
            sums[0] += change(t) * change(t);
            sums[1] += size(t) * size(t);
        }
    }
    return {sums[0], sums[1]};
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel)
