#include "Models/Electromagnetics/ExcitationCoil/StrandedCoilHelper.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIterators.hpp"
#include "Core/Support/SolveOutcome.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ClosedCoilCalculations.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilHelper.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilSolver.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>

namespace vornel::Electromagnetics::ExcitationCoil::StrandedCoilHelper {

namespace {

SolverAmg::Settings equilibrationSettings(CoilSpecification const& coil)
{
    SolverAmg::Settings s;
    s.name = std::format("ExcitationCoil::Current Equilibration ({}).", coil.getName());
    s.relativeTolerance = 1e-6;
    s.absoluteTolerance = 0.0;
    s.maxIterations = 200;
    s.nonConvergencePolicy = SolverNonConvergencePolicy::Print;
    s.useLineSmoother = false;
    s.lineSmootherTheta = 0.5;
    s.relaxation = AmgRelaxation::HybridGaussSeidel;
    return s;
}

void clearForms(WeakFormManager& manager) { manager.resetForms(); }

// The conduction problem lives on the coil's cells, every other dof held at zero: it is
// solved on the free dofs alone. Its non-convergence is only reported, watched apart from
// the magnetic solve it runs inside.
void solveInsideCoil(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& fixed,
                     SolverAmg::Settings const& settings)
{
    SolveOutcome::Watch own;
    SolverAmg::solveOnFreeDofs(manager, variable, fixed, settings);
}

} // namespace

void adjustCoilConductivity(ExcitationCoilModel const& model, CoilSpecification const& coil)
{
    auto& pmesh = *model.getMesh().getParMesh();
    auto section = MeshFieldManager::get<VarCoilCrossSection>(&pmesh);
    auto conductivity = MeshFieldManager::get<VarCoilConductivity>(&pmesh);
    auto cut = MeshFieldManager::get<VarClosedCoilCutMarker>(&pmesh);
    CffCoilPotentialFlux::CffEngine flux(model, &coil);
    double largest = 1.0;
    FixedVector J;
    std::vector<int> measured;
    for (int cell : MeshIteratorCell(pmesh, coil.getMarker()))
    {
        if ((*cut.gf)(cell) != 0.0) continue;
        double const area = (*section.gf)(cell);
        auto* T = pmesh.GetElementTransformation(cell);
        auto const& centre = mfem::Geometries.GetCenter(pmesh.GetElementBaseGeometry(cell));
        T->SetIntPoint(&centre);
        flux.evaluate(J, *T, centre);
        double const density = J.Norml2();
        // Without an area or a current there is no target to scale to: such a cell keeps its
        // conductivity and stays out of the maximum, which it would otherwise blow up.
        if (!(area > 0.0) || !(density > 0.0) || !std::isfinite(area) || !std::isfinite(density)) continue;
        double& sigma = (*conductivity.gf)(cell);
        double const target = 1.0 / area;
        sigma = ((target - density) / density + 1.0) * sigma;
        if (!std::isnan(sigma)) largest = std::max(largest, sigma);
        measured.push_back(cell);
    }
    Parallel::GlobalMax(largest);
    for (int cell : measured)
    {
        double& sigma = (*conductivity.gf)(cell);
        double const scaled = sigma / largest < 1.0 ? sigma / largest : 1.0;
        sigma = std::isnan(scaled) ? 1.0 : (scaled > 1e-6 ? scaled : 1e-6);
    }
}

void solveStrandedCoilEquilibration(ExcitationCoilModel const& model,
                                    std::vector<std::shared_ptr<CoilSpecification>> const& coils)
{
    auto& space = model.getFeSpace();
    WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::General, false);
    GfCoilPotentialResidual scratch(space);
    for (int layer = 0; layer < model.getFieldLayerCount(); ++layer)
        model.getFieldsOfLayer(layer).potential->getGridFunction() = 0.0;
    Mesh const& mesh = model.getMesh();
    for (auto const& coil : coils)
    {
        if (!dynamic_cast<CoilTypeStranded const*>(&coil->getType())) continue;
        auto const settings = equilibrationSettings(*coil);
        auto& values = model.getFieldsOf(*coil).potential->getGridFunction();
        if (auto const* open = dynamic_cast<CoilTopologyOpen const*>(&coil->getTopology()))
        {
            auto const fixed = CoilHelper::getNonCoilDofs(model, *coil, true, coil->getGroupIds().size() >= 2);
            for (int k = 0; k < 10; ++k)
            {
                scratch.getGridFunction() = 0.0;
                clearForms(manager);
                CoilHelper::attachFormsOpenCoil(model, manager, *coil, *open);
                manager.field(0).assembleAndFinalize();
                // Only the coil conductivity is shaped here; the coil potential is then solved in full.
                solveInsideCoil(manager, scratch, fixed, settings);
                values += scratch.getGridFunction();
                if (k <= 7) adjustCoilConductivity(model, *coil);
            }
            continue;
        }
        auto const* given = dynamic_cast<CoilTopologyClosed const*>(&coil->getTopology());
        if (!given) continue;
        auto const placed = CoilHelper::placedTopology(*coil, *given);
        auto const* closed = &placed;
        auto const fixed = CoilHelper::getNonCoilDofs(model, *coil, true, false);
        auto const coilDofs = DofExtraction::getVolumeDofs(space, coil->getMarker());
        auto& hat = *model.getFieldsOf(*coil).hat;
        auto const hatDofs = DofExtraction::getVolumeDofs(hat.getSpace(), coil->getMarker());
        auto solveOnce = [&] {
            scratch.getGridFunction() = 0.0;
            clearForms(manager);
            CoilHelper::attachFormsClosedCoil(model, manager, *coil, *closed);
            manager.field(0).assembleAndFinalize();
            solveInsideCoil(manager, scratch, fixed, settings);
            values = scratch.getGridFunction();
            double const current =
                ClosedCoilCalculations::normalizeElectricCurrent(mesh, *coil, coil->getMarker(), model);
            for (int dof : coilDofs) values(dof) /= current;
            for (int dof : hatDofs) hat.getGridFunction()(dof) /= current;
        };
        // Each solve but the first follows an adjustment of the conductivity, and only the
        // adjustments are kept: the potential of the last one is solved again, to the full
        // tolerance, by the coil potential's own solve, which starts from zero.
        solveOnce();
        for (int k = 0; k < 8; ++k)
        {
            adjustCoilConductivity(model, *coil);
            if (k < 7) solveOnce();
        }
        for (int dof : coilDofs) values(dof) = 0.0;
    }
}

} // namespace vornel::Electromagnetics::ExcitationCoil::StrandedCoilHelper
