// The T-Omega solves of the time-domain magnetic model: H = sum T0 + T - grad Omega. Without
// eddy currents Omega alone is solved through the block system of the solver settings, by a
// relaxed fixed-point update; with them Omega, T and the loop currents are one block solve.
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Common/OperatorKey.hpp"
#include "Models/Electromagnetics/Common/ImpressedSourceField.hpp"
#include "Models/Electromagnetics/Common/MarkDofsOutsideSubdomain.hpp"
#include "Models/Electromagnetics/Common/OmegaRowRule.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MeetingPotentials.hpp"
#include "Numerics/Solvers/BlockSolver.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <format>
#include <limits>
#include <set>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

double tOmegaStepSize()
{
    if (!Simulation::hasInstance()) return 0.0;
    auto runner = std::dynamic_pointer_cast<UnsteadyRunner const>(Simulation::getInstance().getRunner());
    return runner ? runner->getTimeStepSize() : 0.0;
}

// Omega is fixed up to a constant: ground the vertex true dof, not in `gauged`, that lies
// lowest in x, then y, then z. A vertex, because a condensed system has no place for an
// interior dof. A point of the geometry rather than of the numbering: where the gauged
// vertices of a conductor hold Omega as well, the field the step gives depends a little on
// where the ground lies, and a ground that moved with the partition moved the field by
// some 1e-5. Nothing is grounded where something is fixed already, or where every vertex is
// gauged.
void groundOmega(mfem::ParFiniteElementSpace& space, mfem::Array<int>& essential, std::vector<bool> const& gauged)
{
    int fixed = essential.Size();
    MPI_Allreduce(MPI_IN_PLACE, &fixed, 1, MPI_INT, MPI_SUM, space.GetComm());
    if (fixed > 0) return;
    int rank = 0, size = 1;
    MPI_Comm_rank(space.GetComm(), &rank);
    MPI_Comm_size(space.GetComm(), &size);
    auto& mesh = *space.GetParMesh();
    constexpr double none = std::numeric_limits<double>::infinity();
    std::array<double, 3> lowest{none, none, none};
    int grounded = -1;
    for (int v = 0; v < mesh.GetNV(); ++v)
    {
        if (!gauged.empty() && gauged[static_cast<std::size_t>(v)]) continue;
        int const t = space.GetLocalTDofNumber(space.DofToVDof(v, 0));
        if (t < 0) continue;
        double const* x = mesh.GetVertex(v);
        std::array<double, 3> const at{x[0], mesh.SpaceDimension() > 1 ? x[1] : 0.0,
                                       mesh.SpaceDimension() > 2 ? x[2] : 0.0};
        if (at < lowest)
        {
            lowest = at;
            grounded = t;
        }
    }
    std::vector<std::array<double, 3>> candidates(static_cast<std::size_t>(size));
    MPI_Allgather(lowest.data(), 3, MPI_DOUBLE, candidates.data(), 3, MPI_DOUBLE, space.GetComm());
    int owner = -1;
    for (int r = 0; r < size; ++r)
        if (candidates[static_cast<std::size_t>(r)][0] < none &&
            (owner < 0 || candidates[static_cast<std::size_t>(r)] < candidates[static_cast<std::size_t>(owner)]))
            owner = r;
    if (owner == rank) essential.Append(grounded);
}

// The vertices whose every edge carries a free T. The gradient of such a vertex's hat
// function phi is a T as well as a gradient of Omega, and T = grad phi with Omega = phi adds
// nothing to H = T - grad Omega: left free there, Omega makes the eddy-current system
// singular, its right-hand side meets those pairs as far as the last step's Omega rows were
// left unsolved, and the iterates grow along them from step to step. Holding Omega's vertex
// dofs there takes nothing from the fields H can take, since T takes up the gradient of any
// hat function of such a vertex. `tHeld` is 0/1 per T dof, equal on the processes sharing
// it. Collective.
std::vector<bool> gaugedVertices(mfem::ParFiniteElementSpace& omega, mfem::ParFiniteElementSpace& t,
                                 mfem::Array<int> const& tHeld)
{
    auto& mesh = *omega.GetParMesh();
    mfem::Array<int> touches(omega.GetVSize());
    touches = 0;
    mfem::Array<int> dofs, vertices;
    for (int e = 0; e < mesh.GetNEdges(); ++e)
    {
        t.GetEdgeDofs(e, dofs);
        bool held = dofs.Size() == 0;
        for (int d : dofs) held = held || tHeld[mfem::FiniteElementSpace::DecodeDof(d)] != 0;
        mesh.GetEdgeVertices(e, vertices);
        for (int v : vertices) touches[omega.DofToVDof(v, 0)] |= held ? 2 : 1;
    }
    // A vertex on a process boundary has edges on other processes too.
    auto& group = omega.GroupComm();
    group.Reduce<int>(touches.GetData(), mfem::GroupCommunicator::BitOR<int>);
    group.Bcast(touches);
    std::vector<bool> gauged(static_cast<std::size_t>(mesh.GetNV()));
    for (int v = 0; v < mesh.GetNV(); ++v) gauged[static_cast<std::size_t>(v)] = touches[omega.DofToVDof(v, 0)] == 1;
    return gauged;
}

} // namespace

std::set<int> TimeDomainMagneticModel::ferromagneticAttributes() const
{
    std::set<int> ferromagnetic;
    for (auto const& material : materials_)
        if (material->isFerromagnetic())
            for (int a : material->getAttributes()) ferromagnetic.insert(a);
    return ferromagnetic;
}

void TimeDomainMagneticModel::ensureImpressedSources()
{
    if (impressed_.size() == sources_.size())
    {
        // A coil's current follows its excitation through the run, and T0 follows the current.
        for (auto& field : impressed_) field->update();
        return;
    }
    PerformanceTracker timer("TimeDomainMagneticModel::impressedSources");
    impressed_.clear();
    impressed_old_.clear();
    std::set<int> const ferromagnetic = ferromagneticAttributes();
    auto& mesh = *getOmegaFeSpace().GetParMesh();
    for (auto const& source : sources_)
    {
        auto& field = *impressed_.emplace_back(std::make_unique<Common::ImpressedSourceField>(
            mesh, order_, source.marker, source.current_density, ferromagnetic));
        field.build();
        // A run that does not start from its own solution starts from no field at all.
        auto& old = *impressed_old_.emplace_back(std::make_unique<mfem::ParGridFunction>(field.getField()));
        old = 0.0;
    }
    // B = mu (T0 - grad Omega + ...): the impressed field enters the load with the
    // permeability of the material it lies in.
    std::shared_ptr<mfem::MatrixCoefficient const> mu = std::make_shared<CffMagneticPermeability::CffEngine>(*this);
    for (std::size_t i = 0; i < sources_.size(); ++i)
    {
        std::shared_ptr<mfem::VectorCoefficient const> load =
            std::make_shared<CffGenericCompositeMatrix<MultiplyAssignMatrix>::CffEngine>(mu, impressed_[i]->getCoefficient());
        getWeakFormManager().addForm<Core::WeakForms::GeneralLinearForm<Common::OmegaRowIntegrator<mfem::DomainLFGradIntegrator>, 2>>(
            std::format("TimeDomainMagneticModel::MagneticSourceTerm::{}", sources_[i].name), Marker(Where::Volume, true),
            load);
    }
}

void TimeDomainMagneticModel::keepImpressedSources()
{
    for (std::size_t i = 0; i < impressed_.size() && i < impressed_old_.size(); ++i)
        *impressed_old_[i] = impressed_[i]->getField();
}

mfem::Array<int> TimeDomainMagneticModel::omegaEssentialDofs(mfem::Array<int>* held, bool ground) const
{
    auto& space = getOmegaFeSpace();
    mfem::Array<int> essential;
    if (held)
    {
        int attributes = space.GetParMesh()->bdr_attributes.Size() ? space.GetParMesh()->bdr_attributes.Max() : 0;
        Parallel::GlobalMax(attributes);
        held->SetSize(attributes);
        *held = 0;
    }
    for (auto const& condition : conditions_)
    {
        auto const fixed = condition->setConstraint(getSolution(), *this);
        if (!fixed) continue;
        essential.Append(*fixed);
        if (!held) continue;
        for (int a = 1; a <= held->Size(); ++a)
            if (condition->getMarker().contains(a)) (*held)[a - 1] = 1;
    }
    holdNormalFacesAtMeetingPotential();
    essential.Sort();
    essential.Unique();
    if (ground) groundOmega(space, essential, {});
    return essential;
}

void TimeDomainMagneticModel::holdNormalFacesAtMeetingPotential() const
{
    if (std::ranges::none_of(conditions_, [](auto const& c) {
            return dynamic_cast<NormalMagneticFieldBoundaryCondition const*>(c.get()) != nullptr;
        }))
        return;
    PerformanceTracker timer("TimeDomainMagneticModel::normalFacePotentials");
    auto& space = getOmegaFeSpace();
    auto& mesh = *space.GetParMesh();
    auto const meeting = meetingPotentials(mesh, conditions_, getModelName());
    // The same on every process; validation refused these unless the fields changed since.
    if (!meeting.clashes.empty()) throw std::runtime_error(meeting.clashes.front());
    // The piece's potential on every dof of its faces, also on the processes that share a
    // dof without the face.
    auto& omega = getSolution().getGridFunction();
    mfem::Vector sum(space.GetVSize()), count(space.GetVSize());
    sum = 0.0;
    count = 0.0;
    mfem::Array<int> dofs, vertices;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        mesh.GetBdrElementVertices(b, vertices);
        if (vertices.Size() == 0) continue;
        double const value = meeting.normal[static_cast<std::size_t>(vertices[0])];
        if (std::isnan(value)) continue;
        bool normal = false;
        for (auto const& condition : conditions_)
            normal = normal || (dynamic_cast<NormalMagneticFieldBoundaryCondition const*>(condition.get()) &&
                                condition->getMarker().contains(mesh.GetBdrAttribute(b), mesh));
        if (!normal) continue;
        space.GetBdrElementVDofs(b, dofs);
        for (int d : dofs)
        {
            int const i = mfem::FiniteElementSpace::DecodeDof(d);
            sum(i) = value;
            count(i) = 1.0;
        }
    }
    auto& group = space.GroupComm();
    group.Reduce<double>(sum.GetData(), mfem::GroupCommunicator::Sum<double>);
    group.Bcast<double>(sum.GetData());
    group.Reduce<double>(count.GetData(), mfem::GroupCommunicator::Sum<double>);
    group.Bcast<double>(count.GetData());
    for (int i = 0; i < omega.Size(); ++i)
        if (count(i) > 0.0) omega(i) = sum(i) / count(i);
}

std::vector<std::shared_ptr<BlockSubMatrix>> TimeDomainMagneticModel::setOmegaSubMatrices(BlockSystemView const& view,
                                                                                          int k) const
{
    auto block = BlockSubMatrix::create(getOmegaFeSpace());
    mfem::Array<int> const essential = omegaEssentialDofs();
    // Forming condenses the interior dofs away when the field does: the block lives on the
    // space that is left.
    auto& assembled = assembledSpace();
    auto formed = std::make_shared<mfem::HypreParMatrix>();
    auto X = std::make_shared<mfem::HypreParVector>(&assembled);
    auto B = std::make_shared<mfem::HypreParVector>(&assembled);
    {
        PerformanceTracker timer("TimeDomainMagneticModel::solve::form");
        getWeakFormManager().field(0).form(essential, getSolution(), *formed, *X, *B);
    }
    system_matrix_ = formed;
    block->matrix = formed;
    block->rhs = B;
    block->solution = X;
    view.op.SetBlock(k, k, formed.get(), 1.0);
    view.rhs.GetBlock(k) = *B;
    view.solution.GetBlock(k) = *X;
    reused_preconditioner_ = keepsPreconditioner(*formed, assembled);
    if (reused_preconditioner_)
    {
        block->preconditioner = kept_preconditioner_;
        return {block};
    }
    // HYPRE's error flag is sticky, and an earlier call that went on fine (the partial
    // remeshing's space update leaves one) would fail this set-up as its own error.
    HYPRE_ClearAllErrors();
    {
        PerformanceTracker timer("TimeDomainMagneticModel::solve::build::preconditioner");
        block->preconditioner = makeBoomerAmg(*formed, 0);
    }
    keepPreconditioner(block->preconditioner, formed);
    return {block};
}

std::pair<double, double> TimeDomainMagneticModel::recoverOmega(mfem::BlockVector const& solution, int k,
                                                                double relaxation) const
{
    auto& space = getOmegaFeSpace();
    GfMagneticScalarPotential updated(space);
    updated.getGridFunction() = 0.0;
    getWeakFormManager().field(0).recover(solution.GetBlock(k), updated);
    auto& omega = getSolution().getGridFunction();
    mfem::Vector change(updated.getGridFunction());
    change -= omega;
    MPI_Comm const comm = space.GetComm();
    double n = change * change;
    MPI_Allreduce(MPI_IN_PLACE, &n, 1, MPI_DOUBLE, MPI_SUM, comm);
    n = std::sqrt(n);
    // Growing updates are damped hard, shrinking ones let the factor recover.
    if (previous_update_norm_ >= 0.0)
        relaxation_factor_ = n > previous_update_norm_ ? std::max(0.05, 0.25 * relaxation_factor_)
                                                       : std::min(2.0 * relaxation_factor_, 1.0);
    previous_update_norm_ = n;
    double const w = relaxation * relaxation_factor_;
    mfem::Vector before;
    omega.GetTrueDofs(before);
    omega *= 1.0 - w;
    omega.Add(w, updated.getGridFunction());
    mfem::Vector after;
    omega.GetTrueDofs(after);
    mfem::Vector applied(after);
    applied -= before;
    double sums[2] = {applied * applied, after * after};
    MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, comm);
    return {sums[0], sums[1]};
}

void TimeDomainMagneticModel::restartOmegaRelaxation()
{
    previous_update_norm_ = -1.0;
    relaxation_factor_ = 1.0;
}

std::vector<bool> TimeDomainMagneticModel::eddyCurrentSuppression() const
{
    auto& mesh = getMesh();
    std::vector<bool> suppressed(static_cast<std::size_t>(mesh.GetNE()), false);
    auto const flag = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(&mesh);
    for (int e = 0; e < mesh.GetNE(); ++e)
        suppressed[static_cast<std::size_t>(e)] = static_cast<int>((*flag.gf)(e)) == 1;
    return suppressed;
}

std::set<int> TimeDomainMagneticModel::eddyConductorAttributes() const
{
    auto attributes = LoopDofs::conductorAttributes(materials_);
    auto& mesh = getMesh();
    int largest = attributes.empty() ? 0 : *attributes.rbegin();
    Parallel::GlobalMax(largest);
    std::vector<int> conducting(static_cast<std::size_t>(largest), 0);
    auto const suppressed = eddyCurrentSuppression();
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (int const a = mesh.GetAttribute(e); a >= 1 && a <= largest && !suppressed[static_cast<std::size_t>(e)])
            conducting[static_cast<std::size_t>(a - 1)] = 1;
    MPI_Allreduce(MPI_IN_PLACE, conducting.data(), largest, MPI_INT, MPI_MAX, mesh.GetComm());
    std::erase_if(attributes, [&](int a) { return a < 1 || conducting[static_cast<std::size_t>(a - 1)] == 0; });
    return attributes;
}

void TimeDomainMagneticModel::buildLoopDofsOnce()
{
    if (loop_dofs_built_ || !t_space_) return;
    // A winding whose eddy currents are suppressed is no conductor a loop current can
    // circle in.
    loop_dofs_ = LoopDofs::build(*t_space_, eddyConductorAttributes());
    loop_dofs_built_ = true;
}

std::optional<double> TimeDomainMagneticModel::solveEddyTOmega(bool magnetostatic)
{
    requireBuilt("solveEddyTOmega");
    if (!eddy_t_omega_ || !t_ || !t_space_)
        throw std::runtime_error("TimeDomainMagneticModel::solveEddyTOmega: only valid with eddy currents in the "
                                 "Magnetic (T-Ω) formulation of a transient run.");
    PerformanceTracker timer("TimeDomainMagneticModel::solveEddyTOmega");
    if (!magnetostatic) buildLoopDofsOnce();
    auto& T = t_->getGridFunction();
    for (auto const& loop : loop_dofs_)
        if (loop.current != 0.0) T.Add(-loop.current, *loop.field);

    mfem::Array<int> omegaEssential;
    mfem::Array<int> held;
    {
        PerformanceTracker constraints("TimeDomainMagneticModel::eddyConstraints");
        omegaEssential = omegaEssentialDofs(&held, false);
    }
    mfem::Array<int> tEssential;
    {
        std::vector<bool> marks(static_cast<std::size_t>(t_space_->GetVSize()), magnetostatic);
        if (!magnetostatic)
        {
            auto& mesh = *t_space_->GetParMesh();
            Common::mark_dofs_outside_subdomain(mesh, *t_space_, LoopDofs::conductorAttributes(materials_), marks);
            std::set<int> coils, terminals;
            for (auto const& source : sources_)
            {
                for (int a : source.marker.getAssociatedAttributes()) coils.insert(a);
                terminals.insert(source.terminals.begin(), source.terminals.end());
            }
            Common::mark_dofs_on_outer_faces(mesh, *t_space_, coils, terminals, marks);
            auto mark = [&](mfem::Array<int> const& vdofs) {
                for (int d : vdofs) marks[static_cast<std::size_t>(mfem::FiniteElementSpace::DecodeDof(d))] = true;
            };
            mfem::Array<int> vdofs;
            // An element whose eddy currents are suppressed carries no current: T vanishes
            // there as outside the conductors.
            auto const suppressed = eddyCurrentSuppression();
            for (int e = 0; e < mesh.GetNE(); ++e)
                if (suppressed[static_cast<std::size_t>(e)])
                {
                    t_space_->GetElementVDofs(e, vdofs);
                    mark(vdofs);
                }
            // Where a condition holds Omega, it prescribes the tangential H = T - grad Omega
            // through Omega alone: n x T = 0 there. Left free, T would take up the applied
            // field in a sheet on a conductor's face and screen its inside without a current.
            for (int b = 0; b < mesh.GetNBE(); ++b)
                if (int const a = mesh.GetBdrAttribute(b); a >= 1 && a <= held.Size() && held[a - 1] != 0)
                {
                    t_space_->GetBdrElementVDofs(b, vdofs);
                    mark(vdofs);
                }
        }
        // A dof on a process boundary may touch an outside element only where another process
        // holds it, and a hanging dof of refined air holds the conductor's coarse face.
        tEssential = Common::heldTrueDofs(*t_space_, marks);
        mfem::Array<int> shared(static_cast<int>(marks.size()));
        for (std::size_t d = 0; d < marks.size(); ++d) shared[static_cast<int>(d)] = marks[d] ? 1 : 0;

        // Omega keeps its present values where T takes up its gradients; the ground, where
        // nothing else fixes Omega, lies where T does not.
        auto& omegaSpace = getOmegaFeSpace();
        auto const gauged = gaugedVertices(omegaSpace, *t_space_, shared);
        groundOmega(omegaSpace, omegaEssential, gauged);
        for (int v = 0; v < static_cast<int>(gauged.size()); ++v)
            if (gauged[static_cast<std::size_t>(v)])
                if (int const t = omegaSpace.GetLocalTDofNumber(omegaSpace.DofToVDof(v, 0)); t >= 0)
                    omegaEssential.Append(t);
        omegaEssential.Sort();
        omegaEssential.Unique();
    }

    auto amg = [](mfem::HypreParMatrix& A, mfem::ParFiniteElementSpace&) -> std::shared_ptr<mfem::Solver> {
        return makeBoomerAmg(A, 0);
    };
    auto ams = [](mfem::HypreParMatrix& A, mfem::ParFiniteElementSpace& space) -> std::shared_ptr<mfem::Solver> {
        return makeAms(space, A, false);
    };
    std::vector<BlockSolver::FieldSpec> specs{{omegaEssential, getSolution().getGridFunction(), amg},
                                              {tEssential, T, ams}};
    BlockSolver::Settings const settings{1e-8, solver_->getAbsoluteTolerance(), 2000,
                                         static_cast<std::uint8_t>(solver_->isVerbose() ? 1 : 0)};

    auto const key = eddyOperatorKey(magnetostatic);
    BlockSolver::Border* border = nullptr;
    if (!magnetostatic && !loop_dofs_.empty())
    {
        CffMagneticPermeability::CffEngine mu(*this);
        CffElectricConductivity::CffEngine sigma(*this);
        CffMagneticFieldOld::CffEngine history(*this);
        // The loop columns and their block depend on what the kept system depends on; their
        // right-hand side follows the history of every step.
        auto& mesh = *t_space_->GetMesh();
        std::vector<long> const sequences{t_space_->GetSequence(), mesh.GetSequence(), mesh.GetNodesSequence()};
        int same = key && kept_border_ && kept_border_key_ == *key && kept_border_sequences_ == sequences &&
                           kept_border_->columns.size() == loop_dofs_.size()
                       ? 1
                       : 0;
        MPI_Allreduce(MPI_IN_PLACE, &same, 1, MPI_INT, MPI_MIN, t_space_->GetComm());
        if (same == 1)
        {
            // Swapped in: moving into a vector that holds storage would lose it at every step.
            auto rhs = LoopDofs::borderRhs(mu, history, *t_space_, loop_dofs_);
            kept_border_->rhs.Swap(rhs);
            for (std::size_t i = 0; i < loop_dofs_.size(); ++i)
                kept_border_->solution(static_cast<int>(i)) = loop_dofs_[i].current;
        }
        else
        {
            kept_border_ = std::make_unique<BlockSolver::Border>(LoopDofs::assembleBorder(
                mu, sigma, history, getOmegaFeSpace(), *t_space_, loop_dofs_, tOmegaStepSize()));
            kept_border_key_ = key ? *key : std::vector<double>{};
            kept_border_sequences_ = sequences;
        }
        border = kept_border_.get();
    }
    kept_eddy_system_.setKey(key);
    // The block solver's set-ups would report a sticky flag an earlier call left as their own.
    HYPRE_ClearAllErrors();
    auto const [converged, residual] =
        BlockSolver::solve(getWeakFormManager(), specs, -1.0, settings, border, &kept_eddy_system_);
    reused_preconditioner_ = kept_eddy_system_.keptLast();
    if (border)
        for (std::size_t i = 0; i < loop_dofs_.size(); ++i)
        {
            auto& loop = loop_dofs_[i];
            loop.current = border->solution(static_cast<int>(i));
            T.Add(loop.current, *loop.field);
            if (Logger::getLogLevel() <= Verbosity::DEFAULT)
                Logger::log(Verbosity::DEFAULT, "TimeDomainMagneticModel: T-Ω loop current I_{} = {:.6e} A.", i,
                            loop.current);
        }
    return residual;
}

std::optional<std::vector<double>> TimeDomainMagneticModel::eddyOperatorKey(bool magnetostatic) const
{
    std::vector<double> key;
    if (!Models::appendOperatorNumbers(key, materials_, conditions_)) return std::nullopt;
    // The resistive term of T is dt/sigma; the magnetostatic start holds every T dof.
    key.push_back(tOmegaStepSize());
    key.push_back(magnetostatic ? 1.0 : 0.0);
    key.push_back(addsRegularization() ? 1.0 : 0.0);
    key.push_back(static_cast<double>(loop_dofs_.size()));
    return key;
}

std::unique_ptr<WeakFormManager> TimeDomainMagneticModel::makeEddyManager(mfem::ParFiniteElementSpace& omegaSpace) const
{
    auto& mesh = *omegaSpace.GetParMesh();
    t_space_ = std::make_shared<FeSpaceHCurl>(&mesh, 1, mesh.Dimension(), 1, 0);
    std::vector<WeakFormManager::FieldDefinition> fields{
        {&omegaSpace, MatrixType::SymmetricPositiveDefinite, false, false},
        {t_space_.get(), MatrixType::SymmetricPositiveDefinite, false, false}};
    return std::make_unique<WeakFormManager>(fields, AssemblyType::Legacy);
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
