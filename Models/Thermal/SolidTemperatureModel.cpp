#include "Models/Thermal/SolidTemperatureModel.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/ConstantNumbersTrait.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Common/HeldValues.hpp"
#include "Models/Common/OperatorKey.hpp"
#include "Models/Thermal/LaggedHeatSources.hpp"
#include "Models/Thermal/ThermalCoefficients.hpp"
#include "Models/Thermal/conditions/ThermalConditions.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>
#include <stdexcept>
#include <memory>
#include <utility>
#include <vector>

namespace vornel::Models::Thermal {

namespace {

// The projection of tied dofs works on the full set of true dofs, which a condensed system
// no longer has; a temperature held on a volume fixes the element interiors' dofs, which
// condensation would recompute from the element equations instead.
bool needsFullSystem(TemperatureConditionTrait const& condition)
{
    return condition.tiesDofs() || holdsVolume(condition);
}

// One record per child, each reached as a SerializationTrait by a cross-cast: a child of a
// class that cannot write itself fails the save with the cast's std::bad_cast before the
// model's record is written anywhere. Every material and condition is a SerializationTrait
// through its client-server base, whose save writes the identifier alone; one that writes
// itself is of a class with a key of its own.
template <typename T>
nlohmann::json saveList(std::vector<std::shared_ptr<T>> const& children)
{
    auto array = nlohmann::json::array();
    for (auto const& child : children)
    {
        Properties record;
        (void)dynamic_cast<SerializableObject const&>(*child);
        Properties::saveChild(dynamic_cast<SerializationTrait const&>(*child), record);
        array.push_back(record.getJson());
    }
    return array;
}

} // namespace

SolidTemperatureModel::SolidTemperatureModel(Marker const& marker, int order)
    : FieldModel(marker, order), solver_(std::make_shared<SolidTemperatureSolver>())
{
}

SolidTemperatureModel::SolidTemperatureModel(Properties const& properties)
    : FieldModel(properties), initial_condition_(0.0)
{
    // The record repeats the model's name, as save writes it; the name is the class's own, so
    // the key is taken as read without being checked.
    (void)properties.hasKey("Name");
    properties.load(order_, "Order");
    properties.load(marker_, "Marker");
    properties.load(initial_condition_, "InitialCondition");
    restoreChildren(properties);
    Serialization::restore(properties, solver_, "Solver");
    // A record saved without a solver still solves, with the default settings.
    if (!solver_) solver_ = std::make_shared<SolidTemperatureSolver>();
}

SolidTemperatureModel::~SolidTemperatureModel() = default;

void SolidTemperatureModel::load(Properties const&) {}

void SolidTemperatureModel::save(Properties& properties) const
{
    properties.save("Name", std::string(getName()));
    saveClassName(properties);
    properties.save("Order", order_);
    properties.save("Marker", marker_);
    properties.save("Conditions", saveList(conditions_));
    properties.save("InitialCondition", initial_condition_);
    properties.save("Materials", saveList(materials_));
    Models::saveChild(properties, "Solver", solver_);
}

void SolidTemperatureModel::setSolver(std::shared_ptr<SolidTemperatureSolver> solver)
{
    if (!solver) throw std::invalid_argument("SolidTemperatureModel: the \"Solver\" is empty.");
    solver_ = std::move(solver);
}

void SolidTemperatureModel::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    manager.registerCff<CffTemperature>(*this);
    manager.registerCff<CffDensity>(*this);
    manager.registerCff<CffThermalConductivity>(*this);
    manager.registerCff<CffSpecificHeatCapacity>(*this);
}

void SolidTemperatureModel::provideCouplings(Coupling::CouplingRegistry& registry) const
{
    registry.provide<Coupling::Temperature>(*this, [this] {
        return std::make_shared<CffTemperature::CffEngine const>(*this);
    });
}

bool SolidTemperatureModel::initialize(Domain const& domain)
{
    lagged_sources_.reset();
    step_opened_ = false;
    if (temperature_old_) temperature_old_->release();
    build(*domain.getMesh()->getParMesh());
    resetFields();
    return true;
}

void SolidTemperatureModel::reset()
{
    step_opened_ = false;
    if (lagged_sources_) lagged_sources_->forget();
    if (!isBuilt()) return;
    resetFields();
    solver_->resetRelaxation();
    // A run after a reset assembles afresh, whatever it changed in between.
    getWeakFormManager().field(0).dropKeptAssembly();
    solver_->forgetKept();
}

// Both fields keep their identity on a new space: the engines of coupled models (a
// temperature-dependent permeability, say) bind to them for the whole run.
void SolidTemperatureModel::resetFields()
{
    if (temperature_old_)
        temperature_old_->rebind(getFeSpace());
    else
        temperature_old_ = std::make_unique<GfTemperatureOld>(getFeSpace());
    initial_condition_.initialize(getTemperature());
    temperature_old_->getGridFunction() = getTemperature().getGridFunction();
    getTemperature().meshChangePolicy().set(MeshChangeEvent::PartialReplace, MeshChangeAction::SubdomainTransfer);
}

GfTemperatureOld& SolidTemperatureModel::getTemperatureOld() const
{
    if (!temperature_old_)
        throw std::runtime_error("SolidTemperatureModel: the previous-step temperature exists only after initialize.");
    return *temperature_old_;
}

std::shared_ptr<mfem::ParFiniteElementSpace> SolidTemperatureModel::makeSpace(mfem::ParMesh& mesh) const
{
    return std::make_shared<FeSpaceHOne>(&mesh, order_, mesh.Dimension(), 1, 1, 0);
}

std::unique_ptr<WeakFormManager> SolidTemperatureModel::makeManager(mfem::ParFiniteElementSpace& space) const
{
    bool condense = true;
    for (auto const& condition : conditions_)
        if (needsFullSystem(*condition)) condense = false;
    return std::make_unique<WeakFormManager>(space, AssemblyType::Legacy, condense, MatrixType::General, false);
}

void SolidTemperatureModel::registerForms(ModelManager const& manager, bool rebuild)
{
    FieldModelBase::registerForms(manager, rebuild);
    lagged_sources_ = std::make_unique<LaggedHeatSources>(getFeSpace());
    int const own = Coupling::CouplingRegistry::priorityOf(*this);
    lagged_providers_.clear();
    for (auto const& [priority, provider] : manager.getCouplingRegistry().providers<Coupling::VolumetricHeatSource>())
        if (priority > own && provider) lagged_providers_.emplace_back(provider->getName());
    for (auto [priority, source] :
         manager.getCouplingRegistry().getAllWithPriority<Coupling::VolumetricHeatSource>())
    {
        // A provider that solves before this model gives the heat of the step as it stands.
        if (priority > own) source = lagged_sources_->add(marker_, std::move(source));
        getWeakFormManager().addForm<Core::WeakForms::GeneralLinearForm<mfem::DomainLFIntegrator>>(
            "SolidTemperatureModel::VolumetricHeatSource", marker_, source);
    }
}

void SolidTemperatureModel::clearForms()
{
    lagged_sources_.reset();
    lagged_providers_.clear();
    if (isBuilt()) getWeakFormManager().resetForms();
}

void SolidTemperatureModel::updateTimeStep(double, double)
{
    requireBuilt("time step opened");
    getTemperatureOld().getGridFunction() = getTemperature().getGridFunction();
    solver_->resetRelaxation();
    step_opened_ = true;
}

// The runner closes every step, and the start of a run, here; the models that solve after
// this one have solved the step by now.
void SolidTemperatureModel::finalizeTimeStep(double)
{
    if (lagged_sources_ && isBuilt()) lagged_sources_->hold();
}

std::optional<double> SolidTemperatureModel::solve()
{
    requireBuilt("solve");
    auto& field = getWeakFormManager().field(0);
    // Conditions added after initialize are not known to the system's layout; the list is
    // the same on every process, so all of them refuse together.
    if (field.usesStaticCondensation())
        for (auto const& condition : conditions_)
            if (needsFullSystem(*condition))
                throw ApplicationException("Condition '{}' needs the full system of the solid temperature model, "
                                           "which was condensed when it was initialised; add it before the model is "
                                           "initialised.",
                                           condition->getName());
    auto& temperature = getTemperature();
    auto const essential = handle_constraints(conditions_, temperature);
    field.setKeepKey(operatorKey(essential));
    {
        PerformanceTracker timer("SolidTemperatureModel::assemble");
        auto assemble = [&]() -> mfem::Vector& {
            field.assembleAndFinalize(temperature.getGridFunction(), getTemperatureOld().getGridFunction());
            return field.getLinearForm();
        };
        if (std::exchange(step_opened_, false) && lagged_sources_)
            lagged_sources_->assembleHeld(assemble);
        else
            assemble();
    }
    auto const result = solver_->solve(getWeakFormManager(), temperature, conditions_);
    // A kept system is what the next step starts from.
    if (!field.hasKeepKey())
    {
        PerformanceTracker timer("SolidTemperatureModel::clean");
        field.update();
    }
    return result;
}

// Everything the assembled system depends on beyond the forms, the space and the mesh:
// the numbers of the materials and conditions, the step size and the essential dofs
// (eliminated from the kept system). None while any of them may change otherwise.
std::optional<std::vector<double>> SolidTemperatureModel::operatorKey(mfem::Array<int> const& essential) const
{
    if (getWeakFormManager().field(0).getCeedAssembly()) return std::nullopt;
    std::vector<double> key;
    if (!appendOperatorNumbers(key, materials_, conditions_)) return std::nullopt;
    if (isUnsteady()) key.push_back(timeStepSize("SolidTemperatureModel"));
    key.push_back(static_cast<double>(essential.Size()));
    for (int dof : essential) key.push_back(static_cast<double>(dof));
    return key;
}

void SolidTemperatureModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context)
{
    if (!isBuilt()) return;
    solver_->onMeshChange();
    if (event != MeshChangeEvent::Reload)
    {
        // The temperature, and the density of the heat held for the next step, keep their
        // values on the elements a partial replacement leaves in place and are interpolated
        // on the others; the previous temperature starts again, as the next step sets it.
        if (auto* held = lagged_sources_ ? lagged_sources_->heldDensity() : nullptr)
            applyMeshChange(event, context, {&getTemperature(), temperature_old_.get(), held});
        else
            applyMeshChange(event, context, {&getTemperature(), temperature_old_.get()});
        getWeakFormManager().field(0).update();
        if (lagged_sources_) lagged_sources_->spaceChanged();
        return;
    }
    // Both fields are new on the reloaded mesh and the forms' engines bind to them: the
    // fields come first, then the forms, the coupled sources among them.
    bool const hadForms = !getWeakFormManager().field(0).getBilinearForms().empty();
    lagged_sources_.reset();
    if (temperature_old_) temperature_old_->release();
    build(*context.mesh->getParMesh());
    resetFields();
    if (hadForms) registerForms(*Simulation::getInstance().getModelManager(), true);
}

std::optional<SolidTemperatureModel::Freedom> SolidTemperatureModel::undeterminedWithoutFixedValue() const
{
    // In time the heat capacity ties each step to the one before.
    if (!Simulation::hasInstance() || isUnsteady()) return std::nullopt;
    return Freedom{"a constant", "give part of its boundary a TemperatureCondition, a ConvectionBoundaryCondition or a "
                                 "RadiationBoundaryCondition, or run it in time (UnsteadyRunner)"};
}

Validation SolidTemperatureModel::validate(ValidationContext const& context) const
{
    Validation result;
    if (order_ < 1)
        result.addError(std::format("{}: the element order {} is not {}.", TypeName, order_, Admits[0].words()));
    for (auto const& material : materials_)
        if (material) result.append(material->validate(context));
    for (auto const& condition : conditions_)
        if (condition) result.append(condition->validate(context));
    // Fluxes alone leave a steady system singular: its solve would not end in an answer.
    // What a condition holds counts, not its class: one whose marker selects nothing fixes
    // nothing.
    if (auto const free = undeterminedWithoutFixedValue())
        if (std::ranges::none_of(conditions_, [&](auto const& c) {
                return c && c->determinesSolution() && c->reachesMesh(context);
            }))
            result.addError(std::format("Nothing fixes the {} of the {} model, so it is known only up to {}; {}.",
                                        SolutionName, Title, free->freedom, free->fix));
    return result;
}

bool SolidTemperatureModel::isUnsteady()
{
    return dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance().getRunner().get()) != nullptr;
}

double SolidTemperatureModel::timeStepSize(std::string_view owner)
{
    auto const* runner = dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance().getRunner().get());
    if (!runner) throw std::runtime_error(std::format("{}: the runner does not step in time.", owner));
    double const dt = runner->getTimeStepSize();
    if (!(dt > 0.0)) throw std::runtime_error(std::format("{}: time step size must be > 0.", owner));
    return dt;
}

nlohmann::json SolidTemperatureModel::settingsBeyondRecord() const
{
    if (!solver_) return nullptr;
    return {{"Solver",
             {{"LinearizationType",
               solver_->getLinearizationType() == LinearizationType::Unsymmetric ? "Unsymmetric" : "Symmetric"},
              {"RelaxationType", solver_->getRelaxationType() == RelaxationType::Aitken ? "Aitken" : "Constant"},
              {"Verbose", solver_->isVerbose()}}}};
}

} // namespace vornel::Models::Thermal

VORNEL_REGISTER_CLASS(vornel::Models::Thermal::SolidTemperatureModel)
