/*
 * Computes an electric potential on a mesh with either a continuous or a discontinuous
 * finite-element space, and saves, validates and refines that setup. The formulation steers most
 * choices: the space, the penalty, whether the system is condensed and which conditions are
 * accepted. Initialisation builds the space and forms and then writes the initial potential;
 * solving hands these and the conditions to the solver object. Condensation is fixed when the weak
 * form manager is made, so conditions added later are checked against it both in validation and at
 * the start of a solve.
 */
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/InteriorPenalty.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Common/HeldValues.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticMaterial.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsMeshRefiner.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsOutputs.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsSolver.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditions.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>
#include <optional>
#include <stdexcept>
#include <string>

namespace vornel::Electromagnetics::Electrostatics {

ElectrostaticsModel::ElectrostaticsModel(Marker const& marker, int order, Formulation formulation)
    : FieldModel(marker, order), formulation_(formulation), solver_(std::make_shared<ElectrostaticsSolver>()),
      mesh_refiner_(std::make_shared<ElectrostaticsMeshRefiner>(
          ElectrostaticsMeshRefiner::RefinementStrategy::L2ZienkiewiczZhu, 0.8, true))
{
}

// The solver and refiner start as the same defaults the other constructor uses, and the record's
// own are restored over them at the end.
ElectrostaticsModel::ElectrostaticsModel(Properties const& properties)
    : FieldModel(properties), solver_(std::make_shared<ElectrostaticsSolver>()),
      mesh_refiner_(std::make_shared<ElectrostaticsMeshRefiner>(
          ElectrostaticsMeshRefiner::RefinementStrategy::L2ZienkiewiczZhu, 0.8, true))
{
    // These keys must stay the ones save() writes, or a saved model would not read back.
    properties.load(marker_, "Marker");
    properties.load(order_, "Order");
    properties.load(formulation_, "Formulation");
    properties.load(initial_condition_, "InitialCondition");
    restoreChildren(properties);
    Serialization::restore(properties, solver_, "Solver");
    Serialization::restore(properties, mesh_refiner_, "MeshRefiner");
}

ElectrostaticsModel::~ElectrostaticsModel() = default;

// The constructor from Properties does all the reading, so calling this on an existing model
// changes nothing.
void ElectrostaticsModel::load(Properties const&) {}

// Reports the solver's frozen and verbose flags, which save() does not write itself. A model
// without a solver gives a null value.
nlohmann::json ElectrostaticsModel::settingsBeyondRecord() const
{
    if (!solver_) return nullptr;
    return {{"Solver", {{"IsFrozen", solver_->isFrozen()}, {"Verbose", solver_->isVerbose()}}}};
}

void ElectrostaticsModel::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Marker", marker_);
    properties.save("Order", order_);
    properties.save("Formulation", formulation_);
    properties.save("InitialCondition", initial_condition_);
    saveChildren(properties);
    Models::saveChild(properties, "Solver", solver_);
    Models::saveChild(properties, "MeshRefiner", mesh_refiner_);
}

void ElectrostaticsModel::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    manager.registerCff<CffElectricPotential>(*this);
    manager.registerCff<CffElectricField>(*this);
    manager.registerCff<CffElectricDisplacementField>(*this);
    manager.registerCff<CffElectricEnergyDensity>(*this);
    manager.registerCff<CffElementOrder>(*this);
    manager.registerCff<CffElectricPermittivity>(*this);
}

// The build has to come first: the initial condition is written into the potential, which lives on
// the space made for this mesh.
bool ElectrostaticsModel::initialize(Domain const& domain)
{
    PerformanceTracker timer("ElectrostaticsModel::initialize");
    build(*domain.getMesh()->getParMesh());
    PerformanceTracker initial("ElectrostaticsModel::initialCondition");
    initial_condition_.initialize(getElectricPotential());
    return true;
}

// Besides returning the space, this sets penalty_, even though the method is const. The value
// therefore belongs to the mesh and order of the last space made; the continuous branch sets it to
// 0.
std::shared_ptr<mfem::ParFiniteElementSpace> ElectrostaticsModel::makeSpace(mfem::ParMesh& mesh) const
{
    int const dim = mesh.Dimension();
    // Only the discontinuous forms weigh by the penalty, and finding it visits every element.
    if (formulation_ == Formulation::Discontinuous)
    {
        PerformanceTracker timer("ElectrostaticsModel::interiorPenalty");
        penalty_ = interiorPenalty(mesh, order_);
        return std::make_shared<FeSpaceDG>(&mesh, order_, dim, 1, 0);
    }
    penalty_ = 0.0;
    return std::make_shared<FeSpaceHOne>(&mesh, order_, dim, 1, 1, 0);
}

// The choice is made from the conditions present at this moment. A continuous model with only
// boundary values is condensed; one condition that ties dofs or holds a volume turns that off for
// the whole system. The discontinuous formulation is never condensed.
std::unique_ptr<WeakFormManager> ElectrostaticsModel::makeManager(mfem::ParFiniteElementSpace& space) const
{
    // The constrained solves work on the full set of true dofs, which a condensed
    // system no longer has; a potential held on a volume fixes the element interiors' dofs,
    // which condensation would recompute from the element equations instead.
    bool const condense = formulation_ == Formulation::Continuous && !anyConditionTiesDofs() &&
                          std::ranges::none_of(conditions_, [](auto const& c) { return Models::holdsVolume(*c); });
    return std::make_unique<WeakFormManager>(space, AssemblyType::Legacy, condense, MatrixType::General, false);
}

// Needs a built model and a solver; validateModel() reports a missing solver. The result is
// whatever the solver returns, while convergence is recorded separately through
// setLastSolveConverged().
std::optional<double> ElectrostaticsModel::solve()
{
    PerformanceTracker timer("ElectrostaticsModel::solve");
    requireBuilt("solve");
    // Conditions added after initialize are not validated by the model manager; the list is
    // the same on every process, so all of them refuse together.
    if (auto const* tying = tieAfterCondensation()) throw ApplicationException(condensedTieError(*tying));
    // Passed to the solver by reference. A solver that leaves it untouched counts as converged.
    bool converged = true;
    auto residual =
        solver_->solve(getWeakFormManager(), getFeSpace(), getElectricPotential(), conditions_, *this, converged);
    setLastSolveConverged(converged);
    return residual;
}

// Returns the first condition that the condensed system cannot honour, or null if there is none.
// Before the build it is null whatever the conditions are, because makeManager() can still take
// them into account, and the isBuilt() test also keeps the manager from being asked for too early.
// The pointer is not owned: it refers to an entry of conditions_.
ElectrostaticConditionTrait const* ElectrostaticsModel::tieAfterCondensation() const
{
    if (!isBuilt() || !getWeakFormManager().field(0).usesStaticCondensation()) return nullptr;
    for (auto const& condition : conditions_)
        if (condition->tiesDofs() || Models::holdsVolume(*condition)) return condition.get();
    return nullptr;
}

// A condition that both ties dofs and holds a volume gets the message about ties, since tiesDofs()
// is tested first.
std::string ElectrostaticsModel::condensedTieError(ElectrostaticConditionTrait const& condition)
{
    if (!condition.tiesDofs())
        return std::format("Condition '{}' holds the potential on a volume, whose element interiors the condensed "
                           "system of the electrostatics model, chosen when it was initialised, no longer holds; add "
                           "it before the model is initialised.",
                           condition.getName());
    return std::format("Condition '{}' ties degrees of freedom that the condensed system of the electrostatics model, "
                       "chosen when it was initialised, no longer holds; add it before the model is initialised.",
                       condition.getName());
}

// Errors are collected rather than thrown, so one pass reports all the problems it finds. A ground
// that clashes with two other conditions yields two errors.
Validation ElectrostaticsModel::validateModel(ValidationContext const& context) const
{
    Validation result;
    if (!solver_) result.addError("ElectrostaticsModel: the model has no solver.");
    // The ground pulls its vertex to 0 after or before another condition holds it: a point
    // sink inside an electrode, or a ground that holds nothing.
    if (formulation_ == Formulation::Continuous)
        for (auto const& condition : conditions_)
            if (auto const* ground = dynamic_cast<SinglePointGroundedCondition const*>(condition.get()))
                for (auto const& other : ground->heldElsewhereAtOrigin(context, conditions_))
                    result.addError(std::format(
                        "SinglePointGroundedCondition '{}' holds the potential at 0 at the origin, where "
                        "ElectricPotentialCondition '{}' holds it at another value. The ground fixes the reference of "
                        "a potential that nothing else fixes: leave it out.",
                        ground->getName(), other));
    for (auto const& condition : conditions_)
    {
        // A weakly imposed potential is a boundary-face form; on a volume marker the face
        // forms would land on every interior face of the mesh.
        bool const marked = condition->supportedEntities() != Where::None;
        // The marker is read only for conditions that support some kind of entity. The continuous
        // formulation accepts a potential on a volume, and makeManager() gives up condensation for
        // it.
        if (formulation_ == Formulation::Discontinuous && condition->prescribesValues() && marked &&
            condition->getMarker().getWhere() == Where::Volume)
            result.addError(std::format("Condition '{}' prescribes the potential on a volume, which the discontinuous "
                                        "formulation of the electrostatics model cannot impose; put it on a boundary.",
                                        condition->getName()));
    }
    // Reports the combination before a run; markElements() would otherwise throw the same message
    // at the first refinement.
    if (formulation_ == Formulation::Discontinuous && mesh_refiner_ &&
        mesh_refiner_->getRefinementStrategy() == ElectrostaticsMeshRefiner::RefinementStrategy::Kelly)
        result.addError(ElectrostaticsMeshRefiner::kellyNeedsContinuous);
    // The same test that makes solve() throw, so a condition added too late already shows up when
    // a built model is validated.
    if (auto const* tying = tieAfterCondensation()) result.addError(condensedTieError(*tying));
    return result;
}

// Parallel spaces of the finite-element library in use cannot vary their element orders,
// so no space of this model supports raising them.
void ElectrostaticsModel::orderRefinement() const
{
    // The finite-element library's parallel spaces hold one order on every mesh, so no space here
    // supports raising it.
    throw std::runtime_error("Electrostatics Model: Elements order refinement is not supported in this space. Current "
                             "support is only for L2 or H1 spaces on purely quadrilateral or hexahedral meshes.");
}

// Appends the cells to refine to marks, judged on the current potential, so the model must be
// built and the result is useful only after a solve.
void ElectrostaticsModel::meshRefinement(mfem::Array<mfem::Refinement>& marks) const
{
    // A restored record may hold no refiner: such a model asks for nothing.
    if (!mesh_refiner_) return;
    // The integrator refers to this coefficient instead of copying it, so both must outlive the
    // markElements() call. The integrator assembles no matrix here: the estimators use it to
    // compute the flux from the potential.
    CffElectricPermittivity::CffEngine permittivity(*this);
    mfem::DiffusionIntegrator integrator(permittivity);
    mesh_refiner_->markElements(marks, *getFeSpace().GetParMesh(), integrator,
                               getElectricPotential().getGridFunction(), order_);
}

// Gives a sorted list without duplicates. An empty result tells the material that no face needs
// the one-sided terms.
std::vector<int> ElectrostaticsModel::floatingConductorAttributes() const
{
    std::vector<int> attributes;
    for (auto const& condition : conditions_)
        if (condition->floatsAsConductor())
        {
            auto const& marked = condition->getMarker().getAssociatedAttributes();
            attributes.insert(attributes.end(), marked.begin(), marked.end());
        }
    // Sorting comes first because std::unique drops only adjacent repeats. Conditions marking {5,
    // 2} and {2, 7} give 5, 2, 2, 7, then 2, 2, 5, 7, and finally 2, 5, 7.
    std::ranges::sort(attributes);
    attributes.erase(std::unique(attributes.begin(), attributes.end()), attributes.end());
    return attributes;
}

// Before the build there is no manager whose forms could be reset, so the call does nothing.
void ElectrostaticsModel::clearForms()
{
    if (isBuilt()) getWeakFormManager().resetForms();
}

// Adds the integral of the source times each test function over the marked elements to the
// right-hand side. The form goes into the weak form manager, so the model must be built first.
void ElectrostaticsModel::registerSource(Marker const& marker, std::shared_ptr<mfem::Coefficient const> source)
{
    getWeakFormManager().addForm<Core::WeakForms::GeneralLinearForm<mfem::DomainLFIntegrator, 0, false>>(
        "ElectrostaticsModel::ChargeSource", marker, std::move(source));
}

// Takes a ready-made linear form where the other overload wraps a coefficient. It is added to
// field 0, the same field whose condensation tieAfterCondensation() checks.
void ElectrostaticsModel::registerSource(Marker const& marker, std::shared_ptr<LinearFormTrait> const& form)
{
    getWeakFormManager().field(0).addLinearForm(marker, form);
}

} // namespace vornel::Electromagnetics::Electrostatics

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::Electrostatics::ElectrostaticsModel)
