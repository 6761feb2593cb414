#include "Models/PassiveScalar/PassiveScalarModel.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Common/OperatorKey.hpp"
#include "Models/PassiveScalar/PassiveScalarSolver.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>
#include <stdexcept>
#include <string>

namespace vornel::Models::PassiveScalar {

std::string_view toString(TimeIntegrationType type)
{
    switch (type)
    {
    case TimeIntegrationType::Explicit: return "Explicit";
    case TimeIntegrationType::Implicit: return "Implicit";
    }
    throw std::runtime_error("Unknown TimeIntegrationType");
}

PassiveScalarModel::PassiveScalarModel(Marker const& marker, int order, TimeIntegrationType type)
    : FieldModel(marker, order), type_(type), solver_(std::make_shared<PassiveScalarSolver>(type))
{
    toString(type);
}

PassiveScalarModel::PassiveScalarModel(Properties const& properties) : FieldModel(properties)
{
    // "Name" repeats the class name: the model has no name of its own to read.
    (void)properties.hasKey("Name");
    properties.load(order_, "Order");
    properties.load(marker_, "Marker");
    properties.load(initial_condition_, "InitialCondition");
    // The record holds no time-integration type: a restored model integrates implicitly.
    solver_ = std::make_shared<PassiveScalarSolver>(type_);
    restoreChildren(properties);
}

PassiveScalarModel::~PassiveScalarModel() = default;

// The symmetric method dissipates only while the penalty outweighs the flux terms, and the
// least penalty that does, with a value held on the boundary faces (the weakest case: one
// side, the whole flux), grows as p (p + 1): 1.1 p (p + 1) on the tetrahedra of a cube, 0.75
// to 0.82 p (p + 1) on cubes. A fixed 10 falls below it from order 3 on tetrahedra (13.2)
// and order 4 on cubes (and holds cubes of order 3 at 9.8 by a hair), and then the scalar
// grows without bound, explicitly or implicitly, whatever the step. Half as much again keeps
// a margin for less regular cells; up to order 2, where 10 keeps one of 1.5 or more, it stays.
double PassiveScalarModel::kappa() const
{
    return std::max(10.0, 1.5 * order_ * (order_ + 1));
}

void PassiveScalarModel::load(Properties const& properties)
{
    loadOrder(properties);
}

void PassiveScalarModel::save(Properties& properties) const
{
    saveClassName(properties);
    ClientServerObject::save(properties);
    properties.save("Name", std::string(getName()));
    properties.save("Order", order_);
    properties.save("Marker", marker_);
    properties.save("InitialCondition", initial_condition_);
    saveChildren(properties);
}

void PassiveScalarModel::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    manager.registerCff<CffPassiveScalar>(*this);
}

bool PassiveScalarModel::initialize(Domain const& domain)
{
    build(*domain.getMesh()->getParMesh());
    initial_condition_.initialize(getSolution());
    step_start_.reset();
    stable_step_.reset();
    // What the solver kept was built on the space this build replaced.
    solver_->forgetKept();
    return true;
}

std::shared_ptr<mfem::ParFiniteElementSpace> PassiveScalarModel::makeSpace(mfem::ParMesh& mesh) const
{
    // Elements of the mesh's own dimension: three-dimensional ones on a mesh of squares or
    // triangles bring the process down.
    return std::make_shared<FeSpaceDG>(&mesh, order_, mesh.Dimension(), 1, 0);
}

std::unique_ptr<WeakFormManager> PassiveScalarModel::makeManager(mfem::ParFiniteElementSpace& space) const
{
    // The explicit step only applies K, so its forms stay partially assembled where they
    // can; the implicit step needs the matrices of M - dt K.
    auto const assembly = partialAssemblyServes(*space.GetParMesh()) ? AssemblyType::Partial : AssemblyType::Legacy;
    auto manager = std::make_unique<WeakFormManager>(space, assembly, false, MatrixType::General, true);
    manager->field(0).setSkipZeros(false);
    return manager;
}

bool PassiveScalarModel::isUnsteady() const
{
    auto const& runner = Simulation::getInstance().getRunner();
    return dynamic_cast<UnsteadyRunner const*>(runner.get()) != nullptr;
}

Validation PassiveScalarModel::validateModel(ValidationContext const&) const
{
    Validation result;
    if (type_ == TimeIntegrationType::Explicit && !isUnsteady())
        result.addError("PassiveScalarModel: the explicit time integration only steps in time; a steady run needs the "
                        "implicit type.");
    return result;
}

std::optional<PassiveScalarModel::Freedom> PassiveScalarModel::undeterminedWithoutFixedValue() const
{
    // An explicit model is refused a steady run on its own, saying to run it in time.
    if (!Simulation::hasInstance() || isUnsteady() || type_ == TimeIntegrationType::Explicit) return std::nullopt;
    return Freedom{"a constant", "give part of it a PassiveScalarValueCondition, or run it in time (UnsteadyRunner)"};
}

void PassiveScalarModel::updateTimeStep(double, double)
{
    if (!isBuilt()) return;
    mfem::Vector start;
    getSolution().getGridFunction().GetTrueDofs(start);
    // Emplaced, not assigned: moving into the vector held from the last step would lose its
    // storage without freeing it, once per step.
    step_start_.emplace(std::move(start));
}

void PassiveScalarModel::reset()
{
    if (!isBuilt()) return;
    initial_condition_.initialize(getSolution());
    step_start_.reset();
    // A run after a reset assembles afresh, whatever it changed in between.
    getWeakFormManager().field(0).dropKeptAssembly();
    solver_->forgetKept();
}

void PassiveScalarModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context)
{
    FieldModel::meshChange(event, context);
    // The kept start no longer matches the space; the next step starts from the carried field.
    step_start_.reset();
    stable_step_.reset();
    solver_->forgetKept();
    // A replaced part of the mesh may bring elements that partially assembled forms do not
    // serve, or take the last of them away, and a refinement may leave hanging faces: the
    // forms are made again for the mesh as it is, the field keeping its values (the new space
    // numbers its dofs as the updated one).
    if (!isBuilt() || type_ != TimeIntegrationType::Explicit) return;
    auto& mesh = *getFeSpace().GetParMesh();
    bool const partial = getWeakFormManager().field(0).getBilinearForm().GetAssemblyLevel() !=
                         mfem::AssemblyLevel::LEGACY;
    if (partial == partialAssemblyServes(mesh)) return;
    mfem::Vector values(getSolution().getGridFunction());
    bool const hadForms = !getWeakFormManager().field(0).getBilinearForms().empty();
    build(mesh);
    getSolution().getGridFunction() = values;
    if (hadForms) registerForms(*Simulation::getInstance().getModelManager(), false);
}

// The library's partial face terms take one diffusivity per face point where the assembled
// ones take each side's own, so a model with several materials steps with assembled
// matrices; its partial transport terms serve tensor-product elements alone, and its
// partial face terms conforming faces alone: on a mesh with hanging faces (or one that may
// get them) they read past their buffers. They act on every interior face, so a model on
// part of the mesh, whose face terms end where it does, steps with assembled matrices too.
// Collective: every process makes the same forms.
bool PassiveScalarModel::partialAssemblyServes(mfem::ParMesh const& mesh) const
{
    if (type_ != TimeIntegrationType::Explicit || materials_.size() > 1 || mesh.Nonconforming() ||
        !getMarker().coversFullMesh())
        return false;
    int tensor = 1;
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (!mfem::Geometry::IsTensorProduct(mesh.GetElementGeometry(e))) tensor = 0;
    MPI_Allreduce(MPI_IN_PLACE, &tensor, 1, MPI_INT, MPI_MIN, mesh.GetComm());
    return tensor == 1;
}

// The estimate holds while the forms do: a kept assembly had the same mesh, flow and
// diffusivity. Collective, as the estimate is.
void PassiveScalarModel::requireStableStep(double dt)
{
    auto const& field = getWeakFormManager().field(0);
    if (!(stable_step_ && field.keptLastAssembly() && stable_stamp_ == field.bilinearAssemblyStamp()))
    {
        stable_step_ = getStableTimeStep();
        stable_stamp_ = field.bilinearAssemblyStamp();
    }
    if (dt <= *stable_step_) return;
    throw ApplicationException("PassiveScalarModel: a time step of {:.6e} s is past the stable step of the explicit "
                               "integration on the mesh, flow and diffusivity as they are now, estimated at {:.6e} s; "
                               "choose a time step (the runner's) of at most that, or the implicit type.",
                               dt, *stable_step_);
}

std::optional<double> PassiveScalarModel::solve()
{
    requireBuilt("solve");
    auto& field = getWeakFormManager().field(0);
    auto& scalar = getSolution();
    auto const* unsteady = dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance().getRunner().get());
    if (!unsteady && type_ == TimeIntegrationType::Explicit)
        throw std::runtime_error("PassiveScalarModel: the explicit time integration only steps in time; a steady "
                                 "run needs the implicit type.");
    field.setKeepKey(unsteady ? operatorKey(unsteady->getTimeStepSize()) : std::nullopt);
    {
        PerformanceTracker timer("PassiveScalarModel::assemble");
        field.assembleAndFinalize();
    }
    if (unsteady)
    {
        if (type_ == TimeIntegrationType::Explicit) requireStableStep(unsteady->getTimeStepSize());
        auto& x = scalar.getGridFunction();
        // Inner iterations of one step all step from its start.
        if (step_start_ && step_start_->Size() == getFeSpace().GetTrueVSize())
            x.SetFromTrueDofs(*step_start_);
        else
        {
            mfem::Vector start;
            x.GetTrueDofs(start);
            step_start_.emplace(std::move(start));
        }
        solver_->solve(getWeakFormManager(), x);
    }
    else
    {
        PerformanceTracker timer("PassiveScalarModel::solve");
        auto essential = handle_constraints(conditions_, scalar);
        // The steady field solves K c + b = 0.
        field.getLinearForm().Neg();
        SolverMumps::solve(getWeakFormManager(), scalar, essential);
    }
    // Kept forms are what the next step starts from.
    if (!field.hasKeepKey())
    {
        PerformanceTracker timer("PassiveScalarModel::clean");
        field.update();
    }
    return 1.0;
}

// What the assembled forms depend on beyond themselves, the space and the mesh: the
// numbers of the materials and conditions, and for the implicit type the step size, which
// the step solver's system holds; the explicit step reads it afresh at each step. None
// while any of them may change otherwise.
std::optional<std::vector<double>> PassiveScalarModel::operatorKey(double dt) const
{
    std::vector<double> key;
    if (!appendOperatorNumbers(key, materials_, conditions_)) return std::nullopt;
    if (type_ == TimeIntegrationType::Implicit) key.push_back(dt);
    return key;
}

void PassiveScalarModel::clearForms()
{
    if (isBuilt()) getWeakFormManager().resetForms();
}

CffEnginePtr<CffEngineValueType::Scalar> CffPassiveScalar::getEngine() const
{
    auto* scalar = model_.getPassiveScalar();
    if (!scalar)
        throw std::runtime_error("CffPassiveScalar: the passive scalar exists only after the PassiveScalarModel is "
                                 "initialized.");
    return std::make_shared<FastGridFunctionCoefficient>(&scalar->getGridFunction());
}

} // namespace vornel::Models::PassiveScalar

VORNEL_REGISTER_CLASS(vornel::Models::PassiveScalar::PassiveScalarModel)
