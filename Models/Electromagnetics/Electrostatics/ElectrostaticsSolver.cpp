#include "Models/Electromagnetics/Electrostatics/ElectrostaticsSolver.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditions.hpp"
#include "Numerics/Solvers/ConvergencePolicy.hpp"
#include "Numerics/Solvers/MultiPointConstraints.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vornel::Electromagnetics::Electrostatics {

namespace {

double localSumSq(GfVariable const& field)
{
    mfem::Vector trueDofs;
    field.getGridFunction().GetTrueDofs(trueDofs);
    return trueDofs * trueDofs;
}

// The prescribed true dofs, each with the condition that holds its value: the last in the
// list to set it, as the constraints were set.
struct Prescribed
{
    std::unordered_map<int, std::size_t> by;
    std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const* conditions;
    bool contains(int dof) const { return by.contains(dof); }
};

// A tied dof that a prescribed potential also fixes leaves the system over-determined: the
// solve would satisfy one of the two and report nothing. Counted over all processes, so
// that every process refuses together, naming the conditions that hold those dofs.
void refusePrescribedTies(ElectrostaticConditionTrait const& condition, std::vector<int> const& tied,
                          Prescribed const& prescribed)
{
    std::map<int, double> holders;
    for (int dof : tied)
        if (auto const at = prescribed.by.find(dof); at != prescribed.by.end())
            holders[static_cast<int>(at->second)] += 1.0;
    Parallel::AllReduce(holders);
    double overlap = 0.0;
    std::string names;
    for (auto const& [index, count] : holders)
    {
        overlap += count;
        names += std::format("{}'{}'", names.empty() ? "" : ", ",
                             (*prescribed.conditions)[static_cast<std::size_t>(index)]->getName());
    }
    if (overlap > 0)
        throw ApplicationException("Condition '{}' ties {} degrees of freedom that a prescribed potential also fixes "
                                   "({}); floating conductors and potential jumps must not touch a prescribed "
                                   "potential.",
                                   condition.getName(), static_cast<long long>(overlap), names);
}

// The records of all conditions as one, rows appended in condition order. A secondary
// dof eliminated by two rows would make the elimination singular, so such a model is
// refused, on every process at once. Engaged on every process when any process holds
// ties, so that all of them take the same (collective) solve.
std::optional<MultiPointConstraints> gatherConstraints(
    std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions, GfVariable& potential,
    Prescribed const& prescribed)
{
    std::vector<MultiPointConstraints> records;
    for (auto const& condition : conditions)
    {
        // Floating conductors are imposed across processes by solveWithFloating.
        if (!condition->tiesDofs() || condition->floatsAsConductor()) continue;
        auto record = condition->setMultiValueConstraints(potential);
        std::vector<int> tied;
        if (record)
        {
            tied.assign(record->primaryDofs.begin(), record->primaryDofs.end());
            tied.insert(tied.end(), record->secondaryDofs.begin(), record->secondaryDofs.end());
            // Copied: the library's array move leaves the moved-from size unset.
            records.push_back(*record);
        }
        refusePrescribedTies(*condition, tied, prescribed);
    }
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

// Whether the Krylov method converged.
bool solveCorrection(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable& correction,
                     mfem::Array<int> const& essential, std::optional<MultiPointConstraints>& constraints,
                     SolverAmg::Settings const& settings)
{
    if (constraints)
    {
        constraints->constraintMatrix.Finalize(0, true);
        bool const converged = SolverAmg::solve(a, b, correction, essential, *constraints, settings);
        // The constrained solve leaves the policy to its caller.
        Numerics::handleConvergencePolicy(converged, settings.nonConvergencePolicy, settings.name);
        return converged;
    }
    return SolverAmg::solve(a, b, correction, essential, settings);
}

// Floating conductors whose true dofs are owned here, each with at least one dof on
// some process, and their names. A conductor touching a prescribed potential or another
// conductor is refused: its potential would be fixed twice.
std::vector<std::vector<int>> floatingConductors(
    std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions,
    mfem::ParFiniteElementSpace const& space, Prescribed const& prescribed, std::string& names)
{
    std::vector<std::vector<int>> result;
    std::unordered_map<int, std::size_t> owner; // dof -> index of the first condition holding it
    for (std::size_t c = 0; c < conditions.size(); ++c)
    {
        auto const& condition = *conditions[c];
        if (!condition.floatsAsConductor()) continue;
        auto dofs = condition.conductorTrueDofs(space);
        refusePrescribedTies(condition, dofs, prescribed);
        std::map<std::size_t, int> shared;
        for (int dof : dofs)
            if (auto [it, fresh] = owner.emplace(dof, c); !fresh) ++shared[it->second];
        // One sum per earlier floating condition, in list order on every process.
        for (std::size_t earlier = 0; earlier < c; ++earlier)
        {
            if (!conditions[earlier]->floatsAsConductor()) continue;
            int const count = Parallel::GetSum(shared.contains(earlier) ? shared[earlier] : 0);
            if (count > 0)
                throw ApplicationException("Conditions '{}' and '{}' float {} shared degrees of freedom; floating "
                                           "conductors must not overlap.",
                                           conditions[earlier]->getName(), condition.getName(), count);
        }
        if (Parallel::GetSum(static_cast<int>(dofs.size())) > 0)
        {
            names += std::format("{}'{}'", names.empty() ? "" : ", ", condition.getName());
            result.push_back(std::move(dofs));
        }
    }
    return result;
}

double sumOver(mfem::Vector const& values, std::vector<int> const& dofs)
{
    double sum = 0.0;
    for (int dof : dofs) sum += values(dof);
    return sum;
}

// Solves A c = B for c = g + w with w zero on the held dofs, g given on true dofs: the
// held values enter through the right-hand side B − A g rather than as prescribed values.
// Held rows become identity rows in the solver layer, on a scale of 1 beside stiffness
// entries of order ε; prescribed values of order 1 there would dominate the Krylov
// method's relative tolerance and leave the rest of the system unresolved.
bool solveLifted(mfem::ParBilinearForm& a, mfem::HypreParMatrix const& A, mfem::Vector const& B,
                 mfem::Vector const& g, GfVariable& correction, mfem::Array<int> const& held,
                 std::optional<MultiPointConstraints>& constraints, SolverAmg::Settings const& settings)
{
    auto& space = correction.getSpace();
    mfem::Vector r(B);
    A.AddMult(g, r, -1.0);
    mfem::Vector b(space.GetVSize());
    // R^T places each owned true value on its own local dof, so that P^T b = r.
    space.GetRestrictionMatrix()->MultTranspose(r, b);
    correction.getGridFunction() = 0.0;
    bool const converged = solveCorrection(a, b, correction, held, constraints, settings);
    mfem::Vector w;
    correction.getGridFunction().GetTrueDofs(w);
    w += g;
    correction.getGridFunction().SetFromTrueDofs(w);
    return converged;
}

// Each floating conductor shares one potential whatever processes own its parts, so the
// tie is made on the whole system by superposition instead of per-process constraints:
//
//   c = c0 + Σ_k α_k u_k
//
// c0 solves the system with every conductor held at 0, u_k the homogeneous system with
// conductor k at 1 and the others at 0. The α_k make the net charge of every conductor
// zero, Σ_{i∈F_j} (B − A c)_i = 0, which is the row that tying the conductor's dofs would
// give; a small dense system, the same on every process.
bool solveWithFloating(mfem::ParBilinearForm& a, mfem::Vector& b, GfVariable const& potential, GfVariable& correction,
                       mfem::Array<int> const& essential, std::vector<std::vector<int>> const& floating,
                       std::string const& floatingNames, std::optional<MultiPointConstraints>& constraints,
                       SolverAmg::Settings const& settings)
{
    auto& space = correction.getSpace();
    std::unique_ptr<mfem::HypreParMatrix> A(a.ParallelAssemble());
    mfem::Vector B(space.GetTrueVSize());
    space.GetProlongationMatrix()->MultTranspose(b, B);
    int const m = static_cast<int>(floating.size());
    int const n = space.GetTrueVSize();

    std::vector<int> heldDofs(essential.begin(), essential.end());
    for (auto const& dofs : floating) heldDofs.insert(heldDofs.end(), dofs.begin(), dofs.end());
    std::ranges::sort(heldDofs);
    heldDofs.erase(std::unique(heldDofs.begin(), heldDofs.end()), heldDofs.end());
    mfem::Array<int> held(heldDofs.data(), static_cast<int>(heldDofs.size()));

    // c0 brings every conductor to 0 first, so that one left non-uniform (by an initial
    // condition) floats as a whole afterwards.
    mfem::Vector current;
    potential.getGridFunction().GetTrueDofs(current);
    mfem::Vector g(n);
    g = 0.0;
    for (auto const& dofs : floating)
        for (int dof : dofs) g(dof) = -current(dof);
    bool converged = solveLifted(a, *A, B, g, correction, held, constraints, settings);

    std::optional<MultiPointConstraints> homogeneous = constraints;
    if (homogeneous) homogeneous->rhs = 0.0;
    mfem::Vector zero(n);
    zero = 0.0;
    std::vector<std::unique_ptr<GfElectricPotentialResidual>> unit;
    for (int k = 0; k < m; ++k)
    {
        unit.push_back(std::make_unique<GfElectricPotentialResidual>(space));
        g = 0.0;
        for (int dof : floating[static_cast<std::size_t>(k)]) g(dof) = 1.0;
        converged = solveLifted(a, *A, zero, g, *unit.back(), held, homogeneous, settings) && converged;
    }

    mfem::Vector c(n);
    mfem::Vector Ac(n);
    correction.getGridFunction().GetTrueDofs(c);
    A->Mult(c, Ac);
    mfem::Vector charge(B);
    charge -= Ac;
    // After the m x m matrix and the m charges, each conductor's sum of the diagonal entries
    // of its rows: the size its capacitance is measured against.
    std::vector<double> reduced(static_cast<std::size_t>(m * m + 2 * m), 0.0);
    mfem::Vector diagonal(n);
    A->GetDiag(diagonal);
    for (int j = 0; j < m; ++j)
    {
        reduced[static_cast<std::size_t>(m * m + j)] = sumOver(charge, floating[static_cast<std::size_t>(j)]);
        reduced[static_cast<std::size_t>(m * m + m + j)] = sumOver(diagonal, floating[static_cast<std::size_t>(j)]);
    }
    for (int k = 0; k < m; ++k)
    {
        unit[static_cast<std::size_t>(k)]->getGridFunction().GetTrueDofs(c);
        A->Mult(c, Ac);
        for (int j = 0; j < m; ++j)
            reduced[static_cast<std::size_t>(j + m * k)] = sumOver(Ac, floating[static_cast<std::size_t>(j)]);
    }
    Parallel::AllReduce(reduced.data(), m * m + 2 * m);
    // Reduced on every process alike, so a refusal below is raised by all of them. Without a
    // prescribed potential elsewhere the conductors float to any level together (validation
    // refuses such a model); so do conductors that nothing held reaches, as in a part of the
    // mesh apart from the rest. Their capacitance is then zero but for rounding, and its
    // inverse would put a charge on them at some 1e16 V instead of refusing. Scaled by each
    // conductor's diagonal sum, a true capacitance is of order (h / L)² at least, far above
    // the rounding of the sums.
    mfem::DenseMatrix M(reduced.data(), m, m); // column-major, M(j, k)
    mfem::Vector alpha(reduced.data() + m * m, m);
    mfem::Vector scale(reduced.data() + m * m + m, m);
    bool solved = true;
    for (int j = 0; j < m; ++j)
    {
        solved = solved && scale(j) > 0.0 && std::isfinite(scale(j));
        scale(j) = solved ? 1.0 / std::sqrt(scale(j)) : 0.0;
    }
    for (int j = 0; j < m; ++j)
        for (int k = 0; k < m; ++k) M(j, k) *= scale(j) * scale(k);
    for (int j = 0; j < m; ++j) alpha(j) *= scale(j);
    mfem::Array<int> pivots(m);
    mfem::LUFactors factors(M.Data(), pivots.GetData());
    solved = solved && factors.Factor(m, 1e-12);
    if (solved) factors.Solve(m, 1, alpha.GetData());
    for (int k = 0; k < m; ++k)
    {
        alpha(k) *= scale(k);
        solved = solved && std::isfinite(alpha(k));
    }
    if (!solved)
        throw ApplicationException("ElectrostaticsSolver: the capacitance matrix of the floating conductors {} is "
                                   "singular; prescribe a potential or ground a point.",
                                   floatingNames);
    for (int k = 0; k < m; ++k)
        correction.getGridFunction().Add(alpha(k), unit[static_cast<std::size_t>(k)]->getGridFunction());
    return converged;
}

} // namespace

void ElectrostaticsSolver::save(Properties& properties) const
{
    saveClassName(properties);
}

std::optional<double> ElectrostaticsSolver::solve(WeakFormManager& manager, mfem::ParFiniteElementSpace& space,
                                                  GfElectricPotential& potential,
                                                  std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions,
                                                  ElectrostaticsModel const& model, bool& converged) const
{
    converged = true;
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
        // Each condition writes its values once: the union of what they fix is the essential
        // list, and each dof keeps the last condition that set it.
        Prescribed prescribed{{}, &conditions};
        auto essential = detail::collectConstraints([&](auto&& add) {
            for (std::size_t c = 0; c < conditions.size(); ++c)
            {
                auto const dofs = conditions[c]->setConstraint(potential, model);
                if (dofs)
                    for (int dof : *dofs) prescribed.by.insert_or_assign(dof, c);
                add(dofs);
            }
        });
        GfElectricPotentialResidual correction(space);
        auto constraints = gatherConstraints(conditions, potential, prescribed);

        SolverAmg::Settings settings;
        settings.name = "Electrostatics Model";
        settings.verbose = verbose_;
        std::string floatingNames;
        auto floating = floatingConductors(conditions, space, prescribed, floatingNames);
        if (floating.empty())
            converged = solveCorrection(field.getBilinearForm(), field.getLinearForm(), correction, essential,
                                        constraints, settings);
        else
            converged = solveWithFloating(field.getBilinearForm(), field.getLinearForm(), potential, correction,
                                          essential, floating, floatingNames, constraints, settings);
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

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::Electrostatics::ElectrostaticsSolver)
