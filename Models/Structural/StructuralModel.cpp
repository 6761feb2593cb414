/*
 * Solves linear elasticity for the displacement of a three-dimensional solid. The model has to be
 * built, which initialize does after checking the mesh, before solve may run. Each solve assembles
 * the first field of the weak-form manager, applies the conditions to the displacement, hands the
 * system to SolverAmg and returns whether it converged as 1 or 0.
 */
#include "Models/Structural/StructuralModel.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Structural/StructuralOutputs.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>
#include <stdexcept>

namespace vornel::Models::Structural {

GfDisplacement::~GfDisplacement() = default;

StructuralModel::StructuralModel(Marker const& marker, int order) : FieldModel(marker, order) {}

Validation StructuralModel::validateModel(ValidationContext const&) const
{
    Validation result;
    // Both bounds are themselves allowed. A bad order is reported as a validation error rather
    // than thrown.
    if (order_ < orders.lower || order_ > orders.upper)
        result.addError(std::format("{}: the element order {} is not {}.", TypeName, order_, orders.words()));
    return result;
}

StructuralModel::StructuralModel(Properties const& properties) : FieldModel(properties)
{
    properties.load(order_, "Order");
    properties.load(marker_, "Marker");
    restoreChildren(properties);
}

StructuralModel::~StructuralModel() = default;

void StructuralModel::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Order", order_);
    properties.save("Marker", marker_);
    saveChildren(properties);
}

void StructuralModel::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    manager.registerCff<CffDisplacement>(*this);
    manager.registerCff<CffVonMisesStress>(*this);
}

bool StructuralModel::initialize(Domain const& domain)
{
    auto& mesh = *domain.getMesh()->getParMesh();
    // Tested before build, so that no space or form is set up on a mesh of the wrong dimension.
    if (mesh.Dimension() != 3)
        throw std::runtime_error(std::format("StructuralModel: the mesh is {}-dimensional; linear elasticity needs a "
                                             "three-dimensional mesh.",
                                             mesh.Dimension()));
    build(mesh);
    return true;
}

std::shared_ptr<mfem::ParFiniteElementSpace> StructuralModel::makeSpace(mfem::ParMesh& mesh) const
{
    // With byVDIM the components of one node lie side by side, as x0, y0, z0, x1, and not all x
    // values first. Code that indexes the displacement vector directly depends on this layout.
    return std::make_shared<FeSpaceHOne>(&mesh, order_, mesh.Dimension(), 3, 1, mfem::Ordering::byVDIM);
}

std::unique_ptr<WeakFormManager> StructuralModel::makeManager(mfem::ParFiniteElementSpace& space) const
{
    // Condensed from order 2 on; the fast-assembly path then refuses the form by name.
    return std::make_unique<WeakFormManager>(space, AssemblyType::Legacy, true, MatrixType::General, false);
}

std::optional<double> StructuralModel::solve()
{
    // Comes first because the field and the displacement fetched next are there only once the
    // model is built.
    requireBuilt("solve");
    auto& field = getWeakFormManager().field(0);
    auto& displacement = getDisplacement();
    {
        // The braces limit each tracker to its own phase, so that the phases do not overlap.
        PerformanceTracker timer("StructuralModel::sparsity");
        // The sparsity pattern has to be requested before assembly, because it decides how the
        // matrix is allocated.
        field.getBilinearForm().UsePrecomputedSparsity(1);
    }
    {
        PerformanceTracker timer("StructuralModel::assemble");
        field.assembleAndFinalize();
    }
    // Declared outside the timed block because the return value needs it after the cleanup.
    bool converged = false;
    {
        PerformanceTracker timer("StructuralModel::solve");
        auto essential = handle_constraints(conditions_, displacement);
        SolverAmg::Settings settings;
        settings.name = "Structural Solver";
        settings.maxIterations = 600;
        settings.elasticity = true;
        settings.relaxation = AmgRelaxation::Chebyshev;
        // A false result is not turned into an exception here: the cleanup below still runs, and
        // the caller learns of the failure from the returned 0.
        converged = SolverAmg::solve(getWeakFormManager(), displacement, essential, settings);
    }
    {
        PerformanceTracker timer("StructuralModel::clean");
        field.update();
    }
    // The system is linear: one solve reaches the answer, and the residual says only whether
    // it did.
    return converged ? 1.0 : 0.0;
}

void StructuralModel::clearForms()
{
    // Does nothing on a model that is not built yet, where solve would insist on it.
    if (isBuilt()) getWeakFormManager().resetForms();
}

} // namespace vornel::Models::Structural

VORNEL_REGISTER_CLASS(vornel::Models::Structural::StructuralModel)
