/*
 * Solves a Poisson problem for a potential φ that is zero on the walls, and offers the result as
 * the coefficient variable WallDistance. initialize() must come first, as solve() requires a built
 * model. Each solve() assembles at the current φ, gathers the dofs the conditions hold, solves for
 * a correction δ and adds it to φ, so φ carries over from one call to the next.
 */
#include "Models/WallDistance/WallDistanceModel.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornel::Models::WallDistance {

namespace {

// Covers this process's true dofs only. A dof shared between processes is a true dof on just one
// of them, so summing over the processes counts it once. The square is returned because roots
// could not be summed that way.
double squaredTrueNorm(GfVariable const& field)
{
    mfem::Vector trueDofs;
    field.getGridFunction().GetTrueDofs(trueDofs);
    return trueDofs * trueDofs;
}

} // namespace

WallDistanceModel::WallDistanceModel(Marker const& marker) : FieldModelBase(marker, 1) {}

// Restores here what save() wrote, since load() is empty; the keys must match those in save().
WallDistanceModel::WallDistanceModel(Properties const& properties) : FieldModelBase(properties)
{
    properties.load(marker_, "Marker");
    Serialization::restore(properties, conditions_, "Conditions");
}

WallDistanceModel::~WallDistanceModel() = default;

void WallDistanceModel::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Marker", marker_);
    properties.save("Conditions", saveEach(conditions_, TypeName, "condition"));
}

void WallDistanceModel::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    // The variable looks the field up only when an engine is asked for, so registering does not
    // need a built model.
    manager.registerCff<CffWallDistance>(*this);
}

bool WallDistanceModel::initialize(Domain const& domain)
{
    build(*domain.getMesh()->getParMesh());
    return true;
}

std::shared_ptr<mfem::ParFiniteElementSpace> WallDistanceModel::makeSpace(mfem::ParMesh& mesh) const
{
    return std::make_shared<FeSpaceHOne>(&mesh, 1, mesh.Dimension(), 1, 1, 0);
}

std::unique_ptr<WeakFormManager> WallDistanceModel::makeManager(mfem::ParFiniteElementSpace& space) const
{
    return std::make_unique<WeakFormManager>(space, AssemblyType::Legacy, true, MatrixType::General, false);
}

std::unique_ptr<GfVariable> WallDistanceModel::makeSolution(mfem::ParFiniteElementSpace& space) const
{
    return std::make_unique<GfWallDistance>(space);
}

void WallDistanceModel::registerAllForms()
{
    using Flags = WeakFormManager::Flags;
    auto& manager = getWeakFormManager();
    // Multiplying Δφ = 1 by a test function v and integrating by parts with zero flux gives (∇φ,
    // ∇v) = (−1, v), hence 1 here and −1 below. Between walls at x = 0 and x = 1 this yields φ =
    // x(x − 1)/2, which is −0.125 in the middle.
    manager.addForm<Core::WeakForms::GeneralBilinearForm<Core::WeakForms::detail::DiffusionIntegratorFA, 2, false>>(
        "WallDistanceModel::GradGrad", marker_, Flags::NewtonResidual,
        std::shared_ptr<mfem::Coefficient const>(std::make_shared<CffConstantScalar::CffEngine>(1.0)));
    // The source is −1: the potential is zero on the walls and falls towards the interior.
    manager.addForm<Core::WeakForms::GeneralLinearForm<mfem::DomainLFIntegrator, 0, false>>(
        "WallDistanceModel::NegativeSource", marker_,
        std::shared_ptr<mfem::Coefficient const>(std::make_shared<CffConstantScalar::CffEngine>(-1.0)));
}

GfWallDistance* WallDistanceModel::getWallDistance() const
{
    // The cast holds because makeSolution() creates a GfWallDistance; the two must change
    // together.
    return isBuilt() ? &static_cast<GfWallDistance&>(solution()) : nullptr;
}

mfem::Array<int> WallDistanceModel::getAssociatedAttributes() const
{
    return marker_.getAssociatedAttributes();
}

std::optional<ModelTrait::Cells> WallDistanceModel::cellAttributes() const
{
    Cells cells;
    cells.fromMaterials = false;
    // A marker that is not on a volume gives an empty set, not an empty optional.
    if (marker_.getWhere() == Where::Volume)
        for (int a : marker_.getAssociatedAttributes()) cells.attributes.insert(a);
    return cells;
}

Validation WallDistanceModel::validate(ValidationContext const& context) const
{
    Validation result;
    result.append(Validators::validateEach(conditions_, context));
    // With zero flux on every boundary the Poisson problem with a uniform source has no
    // solution: the solver would only report that it failed to converge.
    if (std::ranges::none_of(conditions_, [](auto const& c) { return c && c->isWall(); }))
        result.addError("WallDistanceModel: no WallCondition marks a wall; the wall distance needs at least one.");
    return result;
}

std::optional<double> WallDistanceModel::solve()
{
    requireBuilt("solve");
    auto& field = getWeakFormManager().field(0);
    auto& distance = *getWallDistance();
    {
        PerformanceTracker timer("WallDistanceModel::assemble");
        field.assembleAndFinalize(distance.getGridFunction());
    }
    auto const mesh = Simulation::getInstance().getMesh();
    double residual = 0.0;
    {
        PerformanceTracker timer("WallDistanceModel::solve");
        GfWallDistanceResidual correction(getFeSpace());
        mfem::Array<int> essential;
        for (auto const& condition : conditions_)
        {
            // A fresh list for each condition, since setConstraint() fills the list it is given
            // and does not add to it; a NoWallCondition leaves it empty.
            mfem::Array<int> held;
            condition->setConstraint(*mesh, getFeSpace(), held, correction);
            essential.Append(held);
        }
        // The walls hold φ + δ at the values the conditions wrote into δ. Two conditions on one
        // face list its dofs twice, and each must lose φ once.
        mfem::Vector held;
        mfem::Vector current;
        correction.getGridFunction().GetTrueDofs(held);
        distance.getGridFunction().GetTrueDofs(current);
        mfem::Array<int> once(essential);
        once.Sort();
        once.Unique();
        // With a prescribed 0 and a current φ of 0.3, δ becomes −0.3 and the sum 0; a dof taken
        // twice would get −0.6 and end at −0.3.
        for (int dof : once) held(dof) -= current(dof);
        correction.getGridFunction().SetFromTrueDofs(held);
        SolverAmg::solve(field.getBilinearForm(), field.getLinearForm(), correction, essential, SolverAmg::Settings{});
        distance.getGridFunction() += correction.getGridFunction();
        double sums[2] = {squaredTrueNorm(correction), squaredTrueNorm(distance)};
        Parallel::AllReduce(sums, 2);
        // The size of δ relative to the updated φ: if φ was zero before, the two are equal and the
        // result is 1. The lower bound on the divisor gives 0 instead of 0/0 when both vanish.
        residual = std::sqrt(sums[0] / std::max(sums[1], std::numeric_limits<double>::min()));
    }
    field.update();
    return residual;
}

CffEnginePtr<CffEngineValueType::Scalar> CffWallDistance::getEngine() const
{
    auto* distance = model_.getWallDistance();
    if (!distance)
        throw std::runtime_error("CffWallDistance: the wall distance exists only after the WallDistanceModel is "
                                 "initialized.");
    return std::make_shared<FastGridFunctionCoefficient>(&distance->getGridFunction());
}

} // namespace vornel::Models::WallDistance

VORNEL_REGISTER_CLASS(vornel::Models::WallDistance::WallDistanceModel)
