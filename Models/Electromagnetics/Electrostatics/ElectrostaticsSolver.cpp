#include "Models/Electromagnetics/Electrostatics/ElectrostaticsSolver.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditions.hpp"
#include "Numerics/Solvers/MultiPointConstraints.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace vornel {

template <typename Condition, typename Model>
mfem::Array<int> handle_constraints(std::vector<std::shared_ptr<Condition>> const& conditions, GfVariable& field,
                                    Model const& model)
{
    std::unordered_set<int> unique;
    for (auto const& condition : conditions)
        if (auto dofs = condition->setConstraint(field, model))
            unique.insert(dofs->begin(), dofs->end());
    mfem::Array<int> result(static_cast<int>(unique.size()));
    int i = 0;
    for (int dof : unique) result[i++] = dof;
    // Sorted, so that the essential list is the same from run to run.
    std::sort(result.begin(), result.end());
    return result;
}

template mfem::Array<int> handle_constraints<Electromagnetics::Electrostatics::ElectrostaticConditionTrait,
                                             Electromagnetics::Electrostatics::ElectrostaticsModel>(
    std::vector<std::shared_ptr<Electromagnetics::Electrostatics::ElectrostaticConditionTrait>> const&, GfVariable&,
    Electromagnetics::Electrostatics::ElectrostaticsModel const&);

} // namespace vornel

namespace vornel::Electromagnetics::Electrostatics {

namespace {

double localSumSq(GfVariable const& field)
{
    mfem::Vector trueDofs;
    field.getGridFunction().GetTrueDofs(trueDofs);
    return trueDofs * trueDofs;
}

// The records of all conditions as one, rows appended in condition order. A secondary
// dof eliminated by two rows would make the elimination singular, so such a model is
// refused, on every process at once. Engaged on every process when any process holds
// ties, so that all of them take the same (collective) solve.
std::optional<MultiPointConstraints> gatherConstraints(
    std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions, GfVariable& potential)
{
    std::vector<MultiPointConstraints> records;
    for (auto const& condition : conditions)
        if (auto record = condition->setMultiValueConstraints(potential)) records.push_back(std::move(*record));
    if (Parallel::GetSum(static_cast<int>(records.size())) == 0) return std::nullopt;

    int rows = 0;
    for (auto const& record : records) rows += record.constraintMatrix.Height();
    int const columns = potential.getSpace().GetVSize();
    MultiPointConstraints combined(rows, columns);
    std::unordered_set<int> secondary;
    std::unordered_set<int> primary;
    int clashes = 0;
    int offset = 0;
    for (auto& record : records)
    {
        auto& matrix = record.constraintMatrix;
        matrix.Finalize(0, true);
        for (int r = 0; r < matrix.Height(); ++r)
        {
            for (int k = matrix.GetI()[r]; k < matrix.GetI()[r + 1]; ++k)
                combined.constraintMatrix.Set(offset + r, matrix.GetJ()[k], matrix.GetData()[k]);
            combined.rhs(offset + r) = record.rhs(r);
        }
        for (int dof : record.secondaryDofs)
        {
            if (!secondary.insert(dof).second) ++clashes;
            combined.secondaryDofs.Append(dof);
        }
        for (int dof : record.primaryDofs)
            if (primary.insert(dof).second) combined.primaryDofs.Append(dof);
        offset += matrix.Height();
    }
    for (int dof : secondary)
        if (primary.contains(dof)) ++clashes;
    if (Parallel::GetSum(clashes) > 0)
        throw ApplicationException("ElectrostaticsSolver: the floating and jump conditions tie {} degrees of freedom "
                                   "more than once; conditions must not overlap.",
                                   Parallel::GetSum(clashes));
    return combined;
}

} // namespace

void ElectrostaticsSolver::save(Properties& properties) const
{
    properties.save("ClassName", getClassName());
}

std::optional<double> ElectrostaticsSolver::solve(WeakFormManager& manager, mfem::ParFiniteElementSpace& space,
                                                  GfElectricPotential& potential,
                                                  std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions,
                                                  ElectrostaticsModel const& model) const
{
    if (frozen_) return std::nullopt;
    auto& field = manager.field(0);
    {
        PerformanceTracker timer("ElectrostaticsModel::constraints");
        handle_constraints(conditions, potential, model);
    }
    {
        PerformanceTracker timer("ElectrostaticsModel::assemble");
        field.assembleAndFinalize(potential.getGridFunction());
    }
    double residual = 0.0;
    {
        PerformanceTracker timer("ElectrostaticsModel::solve");
        auto essential = handle_constraints(conditions, potential, model);
        GfElectricPotentialResidual correction(space);
        auto constraints = gatherConstraints(conditions, potential);

        SolverAmg::Settings settings;
        settings.name = "Electrostatics Model";
        settings.verbose = verbose_;
        if (constraints)
        {
            constraints->constraintMatrix.Finalize(0, true);
            SolverAmg::solve(field.getBilinearForm(), field.getLinearForm(), correction, essential, *constraints,
                             settings);
        }
        else
        {
            SolverAmg::solve(field.getBilinearForm(), field.getLinearForm(), correction, essential, settings);
        }
        potential.getGridFunction() += correction.getGridFunction();

        double sums[2] = {localSumSq(correction), localSumSq(potential)};
        Parallel::AllReduce(sums, 2);
        residual = std::sqrt(sums[0] / std::max(sums[1], std::numeric_limits<double>::min()));
    }
    {
        PerformanceTracker timer("ElectrostaticsModel::clean");
        field.update();
    }
    return residual;
}

} // namespace vornel::Electromagnetics::Electrostatics

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::Electrostatics::ElectrostaticsSolver,
                      vornel::Electromagnetics::Electrostatics::ElectrostaticsSolver::ClassKey)
