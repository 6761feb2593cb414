/*
 * Runs the coil pre-solves that need a linear solve or a projection onto terminals, and writes
 * their results into the fields of each coil's layer. A solve works on a scratch variable; only
 * its values on the coil's own cells are then added to the layer's field, so several coils can
 * share one field. Because the solves add rather than assign, the layer fields must be zero before
 * they start. The skin layer class turns a boundary marker into a nodal indicator and finds the
 * cells that touch it, which decides where solid coils are marked for eddy current suppression.
 */
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilSolver.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/MFEM/BoundaryProjection.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIterators.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/SolveOutcome.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ClosedCoilCalculations.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilHelper.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CrossSectionHelper.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <stdexcept>

namespace vornel::Electromagnetics::ExcitationCoil {

namespace ExcitationCoilSolver {

namespace {

// The absolute tolerance is zero, so only the relative reduction of 1e-10 can end the iteration
// early. Missing it within 2000 iterations throws, unlike in the coil potential solve, which only
// prints.
SolverAmg::Settings unitPotentialSettings()
{
    SolverAmg::Settings s;
    s.name = "ExcitationCoil::Unit Voltage Potential";
    s.relativeTolerance = 1e-10;
    s.absoluteTolerance = 0.0;
    s.maxIterations = 2000;
    s.nonConvergencePolicy = SolverNonConvergencePolicy::Throw;
    s.useLineSmoother = true;
    s.lineSmootherTheta = 0.5;
    return s;
}

// Dofs outside the marker's cells keep their value in the target. The dof list must name each dof
// once: a repeated one would be added twice.
void addOnVolumeDofs(mfem::ParFiniteElementSpace const& space, Marker const& marker, mfem::Vector const& from,
                     mfem::Vector& into)
{
    for (int dof : DofExtraction::getVolumeDofs(space, marker)) into(dof) += from(dof);
}

void scaleOnVolumeDofs(mfem::ParFiniteElementSpace const& space, Marker const& marker, double factor, mfem::Vector& field)
{
    for (int dof : DofExtraction::getVolumeDofs(space, marker)) field(dof) *= factor;
}

std::unique_ptr<WeakFormManager> makeManager(mfem::ParFiniteElementSpace& space)
{
    return std::make_unique<WeakFormManager>(space, AssemblyType::Legacy, false, MatrixType::General, false);
}

} // namespace

// A relative reduction of 1e-24 is far below double precision, so missing it is no sign of a bad
// result. The policy is therefore to print; with Throw, the coil pre-solve could end the run here.
SolverAmg::Settings coilPotentialSettings()
{
    SolverAmg::Settings s;
    s.name = "ExcitationCoil::Coil Potential Calculation";
    s.relativeTolerance = 1e-24;
    s.absoluteTolerance = 0.0;
    s.maxIterations = 2000;
    s.nonConvergencePolicy = SolverNonConvergencePolicy::Print;
    s.useLineSmoother = true;
    s.lineSmootherTheta = 0.5;
    return s;
}

// Stranded coils are marked over all their cells. Solid coils are marked only if they are open and
// source driven, and then just in the cells touching the In terminal; the other solid coils leave
// the field as it is. Nothing is cleared here, so marks from an earlier call stay until the field
// is reset elsewhere.
void markEddySuppressionLayer(ExcitationCoilModel const& model, CoilList const& coils)
{
    if (coils.empty()) return;
    Mesh const& mesh = model.getMesh();
    for (auto const& coil : coils)
    {
        if (dynamic_cast<CoilTypeStranded const*>(&coil->getType()))
        {
            auto field = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(mesh.getParMesh());
            fill(mesh, field, coil->getMarker(), 1.0);
            continue;
        }
        auto const* solid = dynamic_cast<CoilTypeSolid const*>(&coil->getType());
        auto const* open = dynamic_cast<CoilTopologyOpen const*>(&coil->getTopology());
        if (solid && open && solid->getDriveMethod() == CoilTypeSolid::DriveMethod::Source)
        {
            SkinLayerFunction layer(open->getInMarker(), mesh);
            auto field = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(mesh.getParMesh());
            layer.paintVar(field, coil->getMarker());
        }
    }
}

// Each open coil gets the value 1 on its In terminal; closed coils add nothing. All layers are
// zeroed in a loop of their own because coils may share a layer: zeroing inside the coil loop
// would wipe the terminal of a coil handled before.
void calculateGeneralizedSourcePotential(ExcitationCoilModel const& model, CoilList const& coils)
{
    for (int layer = 0; layer < model.getFieldLayerCount(); ++layer)
        model.getFieldsOfLayer(layer).generalized->getGridFunction() = 0.0;
    CffConstantScalar::CffEngine one(1.0);
    for (auto const& coil : coils)
        if (auto const* open = dynamic_cast<CoilTopologyOpen const*>(&coil->getTopology()))
        {
            mfem::Array<int> boundary(open->getInMarker().getMarker());
            projectBdrCoefficient(model.getFieldsOf(*coil).generalized->getGridFunction(), one, boundary);
        }
}

void solveUnitPotential(ExcitationCoilModel const& model, CoilList const& coils)
{
    auto const& models = *Simulation::getInstance().getModelManager();
    for (auto const& coil : coils)
    {
        auto& potential = *model.getFieldsOf(*coil).unitSource;
        auto& space = potential.getSpace();
        GfCoilPotentialResidual scratch(space);
        // This test comes before the topology check, so a closed stranded coil is skipped quietly,
        // while a closed solid coil throws.
        if (dynamic_cast<CoilTypeStranded const*>(&coil->getType())) continue;
        if (!dynamic_cast<CoilTopologyOpen const*>(&coil->getTopology()))
            throw std::runtime_error("Only open coils are supported.");
        scratch.getGridFunction() = 0.0;
        auto manager = makeManager(space);
        // Every piece runs from the In to the Out terminal, whose values fix its potential: a
        // further pin inside a piece, held at 0 away from In, would bend the potential there
        // and the current of its unit voltage with it.
        auto fixed = CoilHelper::getNonCoilDofs(model, *coil, false, false);
        // The conductivity is taken from the magnetic model that is present, so the forms must be
        // set up before the assembly below.
        if (auto timeDomain = models.has<TimeDomainMagnetic::TimeDomainMagneticModel>(false))
            CrossSectionHelper::setupFormsWithInflow0Outflow1Dirichlet(
                *manager, space, fixed, scratch, *coil,
                std::shared_ptr<mfem::MatrixCoefficient const>(std::make_shared<CoilMaterialConductivity>(*timeDomain)));
        if (auto harmonic = models.has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(false))
            CrossSectionHelper::setupFormsWithInflow0Outflow1Dirichlet(
                *manager, space, fixed, scratch, *coil,
                std::shared_ptr<mfem::MatrixCoefficient const>(std::make_shared<CoilMaterialConductivity>(*harmonic)));
        manager->field(0).assembleAndFinalize();
        SolverAmg::solve(*manager, scratch, fixed, unitPotentialSettings());
        addOnVolumeDofs(space, coil->getMarker(), scratch.getGridFunction(), potential.getGridFunction());
    }
}

// Solves coil by coil, open and closed alike, then scales closed coils by the current their
// potential yields. Open coils keep the solved values.
void solveCoilPotential(ExcitationCoilModel const& model, CoilList const& coils)
{
    auto& space = model.getFeSpace();
    GfCoilPotentialResidual scratch(space);
    Mesh const& mesh = model.getMesh();
    auto const settings = coilPotentialSettings();
    for (auto const& coil : coils)
    {
        auto& fields = model.getFieldsOf(*coil);
        // One scratch variable serves all coils, so the previous coil's solution has to be cleared
        // before it is used again.
        scratch.getGridFunction() = 0.0;
        auto manager = makeManager(space);
        auto const* open = dynamic_cast<CoilTopologyOpen const*>(&coil->getTopology());
        auto const* closed = dynamic_cast<CoilTopologyClosed const*>(&coil->getTopology());
        if (open)
            CoilHelper::attachFormsOpenCoil(model, *manager, *coil, *open);
        else if (closed)
            CoilHelper::attachFormsClosedCoil(model, *manager, *coil, CoilHelper::placedTopology(*coil, *closed));
        else
            throw std::runtime_error("Unknown coil topology!");
        manager->field(0).assembleAndFinalize();
        // Only an open coil with at least two groups is treated per group: one group gives false,
        // three give true, and a closed coil gives false whatever its groups.
        bool const perGroup = open && coil->getGroupIds().size() >= 2;
        auto fixed = CoilHelper::getNonCoilDofs(model, *coil, true, perGroup);
        // Its tolerance is one no iteration need meet.
        solveWatchedApart(*manager, scratch, fixed, settings);
        addOnVolumeDofs(space, coil->getMarker(), scratch.getGridFunction(), fields.potential->getGridFunction());
        if (closed)
        {
            // The current is computed after the solution has been added to the layer's field.
            // Potential and hat function then get the same factor: a current of 4 multiplies both
            // by 0.25. Other coils of the layer share no vertex with this one, so their values are
            // not rescaled.
            double const current =
                ClosedCoilCalculations::normalizeElectricCurrent(mesh, *coil, coil->getMarker(), model);
            scaleOnVolumeDofs(space, coil->getMarker(), 1.0 / current, fields.potential->getGridFunction());
            scaleOnVolumeDofs(fields.hat->getSpace(), coil->getMarker(), 1.0 / current, fields.hat->getGridFunction());
        }
    }
}

void solveWatchedApart(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& fixed,
                       SolverAmg::Settings const& settings)
{
    // Looks unused, but its lifetime is the point: it has to exist before the solve starts and
    // lasts until the function returns.
    SolveOutcome::Watch own;
    SolverAmg::solve(manager, variable, fixed, settings);
}

} // namespace ExcitationCoilSolver

SkinLayerFunction::SkinLayerFunction(Marker const& boundary, Mesh const& mesh) : mesh_(mesh)
{
    auto* pmesh = mesh.getParMesh();
    space_ = std::make_shared<FeSpaceHOne>(pmesh, 1, pmesh->Dimension(), 1, 1, 0);
    indicator_ = std::make_unique<GfVariable>(*space_);
    auto& values = indicator_->getGridFunction();
    mfem::ConstantCoefficient one(1.0);
    mfem::Array<int> attributes(boundary.getMarker());
    projectBdrCoefficient(values, one, attributes);
    values.ExchangeFaceNbrData();
}

SkinLayerFunction::~SkinLayerFunction() = default;

// Writes 1 and never 0, so painting several boundaries into one field gives their union. The field
// is indexed by cell number and so needs one value per cell.
void SkinLayerFunction::paintVar(MeshField& field, Marker const& cells) const
{
    for (int cell : MeshIteratorCell(*mesh_.getParMesh(), cells))
        if (touches(cell)) (*field.gf)(cell) = 1.0;
}

// True if the cell has a dof on this boundary that is not on the other one. With values 1, 1, 0, 0
// here and 1, 0, 0, 0 there, the second dof decides it; with equal values the result is false.
// This space's dof numbers also index the other's values, so both objects must be built on the
// same mesh.
bool SkinLayerFunction::touchesAwayFrom(int cell, SkinLayerFunction const& other) const
{
    auto const& values = indicator_->getGridFunction();
    auto const& others = other.indicator_->getGridFunction();
    mfem::Array<int> dofs;
    space_->GetElementDofs(cell, dofs);
    return std::ranges::any_of(dofs, [&](int dof) { return values(dof) > 0.0 && !(others(dof) > 0.0); });
}

// One dof is enough, so a cell meeting the boundary only in a corner counts as well. The exact
// comparison relies on the constructor projecting the constant 1; another constant there would
// make this false everywhere.
bool SkinLayerFunction::touches(int cell) const
{
    auto const& values = indicator_->getGridFunction();
    mfem::Array<int> dofs;
    space_->GetElementDofs(cell, dofs);
    return std::ranges::any_of(dofs, [&](int dof) { return values(dof) == 1.0; });
}

} // namespace vornel::Electromagnetics::ExcitationCoil
