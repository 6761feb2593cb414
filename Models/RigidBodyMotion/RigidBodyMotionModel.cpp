#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIterators.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Common/FieldModel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornel::Models::RigidBodyMotion {

namespace {

// A strategy keeps the meshes it built for its first simulation. It is tied as the model
// takes it and again as it first works, for a strategy made before any simulation was.
void bindStrategy(std::shared_ptr<MeshMotionStrategy> const& strategy)
{
    if (strategy) strategy->bindToSimulation("The mesh-motion strategy");
}

} // namespace

RigidBodyMotionModel::RigidBodyMotionModel(std::shared_ptr<MeshMotionStrategy> const& strategy)
    : mesh_motion_strategy(strategy)
{
    bindStrategy(strategy);
}

RigidBodyMotionModel::RigidBodyMotionModel(Properties const& properties) : FieldlessModel(properties)
{
    // Records written before motions were saved hold neither key: such a model has no
    // motion and no strategy, as it had then.
    if (properties.hasKey("Motions")) Serialization::restore(properties, motions, "Motions");
    refuseNameHeldTwice({}, motions, "Motion");
    if (properties.hasKey("MeshMotionStrategy"))
        Serialization::restore(properties, mesh_motion_strategy, "MeshMotionStrategy");
    if (properties.hasKey("MovedTo")) properties.load(moved_to, "MovedTo");
}

void RigidBodyMotionModel::checkLoadedClock(double time, bool stepsInTime) const
{
    if (moved_to == 0.0 || (stepsInTime && moved_to == time)) return;
    throw RecordError(std::format("RigidBodyMotionModel: moved_to (record key \"MovedTo\") is {}, but the runner's "
                                  "clock stands at {}; the parts stand at the start (0) or where the clock is.",
                                  moved_to, stepsInTime ? std::format("time {}", time) : std::string("no time")));
}

void RigidBodyMotionModel::addMotion(std::shared_ptr<MotionTrait> const& motion)
{
    if (motion) motion->bindToSimulation(std::format("Motion '{}'", motion->getName()));
    refuseNameHeldTwice(motions, {motion}, "Motion");
    motions.push_back(motion);
}

void RigidBodyMotionModel::save(Properties& properties) const
{
    FieldlessModel::save(properties);
    properties.save("Motions", saveEach(motions, "RigidBodyMotionModel", "motion"));
    if (mesh_motion_strategy)
    {
        Properties record;
        mesh_motion_strategy->save(record);
        properties.save("MeshMotionStrategy", record.getJson());
    }
    else
        properties.save("MeshMotionStrategy", nlohmann::json(nullptr));
    properties.save("MovedTo", moved_to);
}

namespace {

mfem::GridFunction& nodesOf(mfem::ParMesh& pmesh)
{
    mfem::GridFunction* nodes = pmesh.GetNodes();
    if (nodes == nullptr)
        throw std::runtime_error("RigidBodyMotionModel::updateTimeStep: Mesh has no nodes (gf_nodes == nullptr)");
    if (nodes->FESpace()->GetVDim() != 3)
        throw std::runtime_error("RigidBodyMotionModel::updateTimeStep: expected VDim==3 for node coordinates");
    return *nodes;
}

} // namespace

MeshPositions MeshPositions::of(mfem::ParMesh const& mesh)
{
    MeshPositions positions;
    if (mfem::GridFunction const* gridNodes = mesh.GetNodes())
        positions.nodes.assign(gridNodes->GetData(), gridNodes->GetData() + gridNodes->Size());
    positions.vertices.reserve(3 * static_cast<std::size_t>(mesh.GetNV()));
    for (int v = 0; v < mesh.GetNV(); ++v)
        for (int c = 0; c < 3; ++c) positions.vertices.push_back(mesh.GetVertex(v)[c]);
    return positions;
}

void MeshPositions::restore(mfem::ParMesh& mesh) const
{
    mfem::GridFunction* gridNodes = mesh.GetNodes();
    Parallel::agreeOnFailure({}, [&] {
        if ((gridNodes ? gridNodes->Size() : 0) != static_cast<int>(nodes.size()) ||
            3 * static_cast<std::size_t>(mesh.GetNV()) != vertices.size())
            throw std::logic_error("MeshPositions::restore: the mesh is not the one the positions were taken from.");
    });
    if (gridNodes) std::copy(nodes.begin(), nodes.end(), gridNodes->GetData());
    for (int v = 0; v < mesh.GetNV(); ++v)
        for (int c = 0; c < 3; ++c) mesh.GetVertex(v)[c] = vertices[3 * static_cast<std::size_t>(v) + c];
}

void MeshMotionStrategy::restartNodes(MeshPositions const& start)
{
    auto const mesh = Simulation::getInstance().getMesh();
    start.restore(*mesh->getParMesh());
    mesh->markModified();
}

template <typename Call>
void RigidBodyMotionModel::byTheStrategy(Call&& call)
{
    strategy_at_work = true;
    try
    {
        call();
    }
    catch (...)
    {
        strategy_at_work = false;
        throw;
    }
    strategy_at_work = false;
}

bool RigidBodyMotionModel::initialize(Domain const&)
{
    bindStrategy(mesh_motion_strategy);
    if (mesh_motion_strategy)
        byTheStrategy([&] {
            mesh_motion_strategy->keepNextMesh();
            mesh_motion_strategy->apply();
        });
    // A reset comes back to this mesh: the one every run starts on. A model loaded from a
    // run that had moved the mesh starts there too, at t = 0.
    start = std::make_unique<MeshPositions>(MeshPositions::of(*Simulation::getInstance().getMesh()->getParMesh()));
    if (moved_to == 0.0) return true;
    // Loaded from a run that had moved the mesh, whose file holds the parts where they
    // started: each part goes to where its motion had taken it, before any model sees the
    // mesh. The strategy was applied to the mesh as the run began, as it was there.
    mfem::ParMesh& pmesh = *Simulation::getInstance().getMesh()->getParMesh();
    std::vector<bool> moved(nodesOf(pmesh).FESpace()->GetNDofs(), false);
    for (auto const& motion : motions) moveNodes(*motion, motion->travel(moved_to), moved);
    Simulation::getInstance().getMesh()->markModified();
    if (mesh_motion_strategy) byTheStrategy([&] { mesh_motion_strategy->apply(); });
    requireValidElements(0.0, moved_to);
    return true;
}

void RigidBodyMotionModel::reset()
{
    for (auto const& motion : motions) motion->restart();
    moved_to = 0.0;
    if (!isInitialized()) return;
    if (!start)
    {
        Logger::log(Verbosity::WARNING,
                    "RigidBodyMotionModel: the mesh was changed since the run began (refined, rebalanced or loaded "
                    "again), so the reset leaves the moving parts where they stand.");
        return;
    }
    if (mesh_motion_strategy)
        byTheStrategy([&] { mesh_motion_strategy->restart(*start); });
    else
        MeshMotionStrategy::restartNodes(*start);
}

void RigidBodyMotionModel::meshChange(MeshChangeEvent, MeshChangeContext const&)
{
    if (strategy_at_work) return;
    start.reset();
    if (mesh_motion_strategy) mesh_motion_strategy->forgetMesh();
}

void RigidBodyMotionModel::moveNodes(MotionTrait const& motion, RigidTransform const& T, std::vector<bool>& moved) const
{
    mfem::ParMesh& pmesh = *Simulation::getInstance().getMesh()->getParMesh();
    mfem::GridFunction& nodes = nodesOf(pmesh);
    mfem::FiniteElementSpace const& space = *nodes.FESpace();
    Logger::log(Verbosity::DEBUG, "Applying motion: {} with {}.", motion.getName(), T);
    mfem::Array<int> marks(space.GetVSize());
    marks = 0;
    mfem::Array<int> vdofs;
    for (int cell : MeshIteratorCell(pmesh, motion.getMarker()))
    {
        space.GetElementVDofs(cell, vdofs);
        for (int vdof : vdofs) marks[mfem::FiniteElementSpace::DecodeDof(vdof)] = 1;
    }
    // A node on a process boundary moves on every process that holds it as soon as one of
    // them moves a cell around it.
    if (auto* parallel = dynamic_cast<mfem::ParFiniteElementSpace const*>(&space)) parallel->Synchronize(marks);
    for (int n = 0; n < space.GetNDofs(); ++n)
    {
        if (!marks[space.DofToVDof(n, 0)] || moved[n]) continue;
        moved[n] = true;
        FixedVector x;
        for (int c = 0; c < 3; ++c) x(c) = nodes(space.DofToVDof(n, c));
        FixedVector const y = T.apply(x);
        for (int c = 0; c < 3; ++c) nodes(space.DofToVDof(n, c)) = y(c);
    }
}

void RigidBodyMotionModel::updateTimeStep(double t, double t_old)
{
    auto const mesh = Simulation::getInstance().getMesh();
    std::vector<bool> moved(nodesOf(*mesh->getParMesh()).FESpace()->GetNDofs(), false);
    double const dt = t - t_old;
    // Every increment is known before any node moves: a force-driven motion reads its force
    // from the field on the mesh the step began with, and a strategy refuses a step it
    // cannot follow while the mesh is still whole.
    std::vector<RigidTransform> increments;
    increments.reserve(motions.size());
    for (auto const& motion : motions)
    {
        increments.push_back(motion->step(t_old, dt));
        if (mesh_motion_strategy) mesh_motion_strategy->checkStep(*motion, increments.back(), t_old, t);
    }
    for (std::size_t m = 0; m < motions.size(); ++m) moveNodes(*motions[m], increments[m], moved);
    mesh->markModified();
    moved_to = t;
    if (mesh_motion_strategy) byTheStrategy([&] { mesh_motion_strategy->apply(); });
    requireValidElements(t_old, t);
}

namespace {

// The local elements whose Jacobian is not positive somewhere: at the centre or at a node
// of the mesh's own node space, which holds the corners of a curved element as well.
int invertedElements(mfem::ParMesh& mesh)
{
    mfem::FiniteElementSpace const* nodeSpace = mesh.GetNodes() ? mesh.GetNodes()->FESpace() : nullptr;
    int inverted = 0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mfem::ElementTransformation* T = mesh.GetElementTransformation(e);
        auto const geometry = mesh.GetElementGeometry(e);
        bool bad = false;
        auto check = [&](mfem::IntegrationPoint const& ip) {
            T->SetIntPoint(&ip);
            bad = bad || !(T->Jacobian().Det() > 0.0);
        };
        check(mfem::Geometries.GetCenter(geometry));
        if (nodeSpace != nullptr)
        {
            mfem::IntegrationRule const& points = nodeSpace->GetFE(e)->GetNodes();
            for (int q = 0; q < points.GetNPoints() && !bad; ++q) check(points.IntPoint(q));
        }
        if (bad) ++inverted;
    }
    return inverted;
}

} // namespace

void RigidBodyMotionModel::requireValidElements(double t_old, double t) const
{
    int const inverted = Parallel::GetSum(invertedElements(*Simulation::getInstance().getMesh()->getParMesh()));
    if (inverted == 0) return;
    std::string names;
    for (auto const& motion : motions)
        names += std::format("{}'{}'", names.empty() ? "" : ", ", motion->getName());
    throw std::runtime_error(std::format(
        "RigidBodyMotionModel: after the step from t = {} s to t = {} s of the motion{} {}, {} element{} of the mesh "
        "{} inverted; the run stops here. Take smaller steps, or a mesh-motion strategy that keeps the mesh valid "
        "for this motion.",
        t_old, t, motions.size() == 1 ? "" : "s", names, inverted, inverted == 1 ? "" : "s",
        inverted == 1 ? "is" : "are"));
}

Validation RigidBodyMotionModel::validate(ValidationContext const&) const
{
    Validation result;
    if (!dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance().getRunner().get()))
        result.addError("Rigid Body Motion Model: Requires an unsteady simulation runner.");
    // Each moves the nodes of its cells in turn: of two motions on one part, the cells would
    // follow one of them only.
    Validators::refuseSharedAttributes(result, "the rigid-body motion model", motions);
    return result;
}

} // namespace vornel::Models::RigidBodyMotion

VORNEL_REGISTER_CLASS(vornel::Models::RigidBodyMotion::RigidBodyMotionModel)
