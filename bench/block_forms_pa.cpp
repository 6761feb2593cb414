// One application of the block operator that the block weak-form manager builds from
// partially assembled forms, against the same blocks in a plain library block operator, on
// the time-domain Maxwell model's cavity of 10^3 hexahedra (p = 2, RK4, conducting walls),
// without and with a layer one cell deep on all six sides. The manager's operator forms each
// column's element and face values once for every form that reads it, takes one exchange of
// neighbour values for all of them, and lets the forms of the layer's auxiliary fields act on
// the layer's elements alone; the plain one applies each block's form by itself, each with
// its own exchange, on the whole mesh. Both are applied in turn to the state the model reached
// after one outer step; their rates after the inverse mass agree to rounding. A third cavity
// has its corner octant's cells split in eight, so that faces between refinement levels,
// some cut by the partition, interpolate their coarse side.
//
// One process takes the model's fused path, where the manager holds no form of these cavities
// and nothing is timed; two or three take the block path, where it holds every form:
// `scripts/bench -n 2 block_forms_pa`, `scripts/bench -n 3 block_forms_pa`.
#include "BenchSupport.hpp"

#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/BlockFormsPA.hpp"
#include "Core/Weakforms/BlockWeakFormManager.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellPmlMaterial.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <fstream>
#include <numbers>
#include <string>

namespace {

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMaxwell;

constexpr int side = 10, order = 2, repeats = 20;

// E_y = sin(pi x) sin(pi z).
class StandingWave : public CffVectorVariableTrait
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        CffEngine() : VectorEngine(3) {}
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double xs[3];
            mfem::Vector x(xs, 3);
            T.Transform(ip, x);
            V.SetSize(3);
            V = 0.0;
            V(1) = std::sin(std::numbers::pi * x(0)) * std::sin(std::numbers::pi * x(2));
        }
    };
    std::string_view getName() const override { return "StandingWave"; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override { return std::make_shared<CffEngine>(); }
};

struct Measured
{
    bool grouped = false;
    long unknowns = 0;
    int blocks = 0, formBlocks = 0;
    double groupedSeconds = 0.0, plainSeconds = 0.0, difference = 0.0;
};

double globalMax(double local)
{
    MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return local;
}

Measured measure(std::string const& path, bool layer)
{
    auto simulation = Simulation::New("bench-block-forms-pa", path, false, Verbosity::ERROR);
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), order, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", layer ? Marker(Where::Volume, {1}) : Marker(Where::Volume, true),
        std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0), nullptr));
    if (layer) model->addMaterial(std::make_shared<TimeDomainMaxwellPmlMaterial>("layer", Marker(Where::Volume, {2})));
    model->addCondition(std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, true)));
    model->setInitialElectricField(std::make_shared<StandingWave>());
    simulation->getModelManager()->addModel(model);
    // About ten substeps: the layer's auxiliary fields are no longer zero.
    double const dt = 10.0 * 0.25 / side / 299792458.0 / (order * order);
    auto runner = std::make_shared<UnsteadyRunner>(1.0, dt, 1);
    simulation->setRunner(runner);
    runner->advance(1);

    auto& manager = model->getOperator().getBlockManager();
    mfem::BlockOperator& grouped = manager.getOperator();
    // What the manager builds where it cannot group its forms: each block's operator in a
    // library block operator on the same offsets.
    mfem::BlockOperator plain(manager.getBlockOffsets());
    Measured measured;
    measured.grouped = dynamic_cast<Core::WeakForms::BlockFormsPA*>(&grouped) != nullptr;
    measured.blocks = manager.blockCount();
    for (int i = 0; i < grouped.NumRowBlocks(); ++i)
        for (int j = 0; j < grouped.NumColBlocks(); ++j)
            if (!grouped.IsZeroBlock(i, j))
            {
                plain.SetBlock(i, j, &grouped.GetBlock(i, j), grouped.GetBlockCoef(i, j));
                ++measured.formBlocks;
            }
    long local = grouped.Height();
    MPI_Allreduce(&local, &measured.unknowns, 1, MPI_LONG, MPI_SUM, MPI_COMM_WORLD);

    mfem::Vector const& x = model->getState().vector;
    mfem::Vector y(grouped.Height()), z(grouped.Height());
    double groupedBest = 1e300, plainBest = 1e300;
    // In turn, so that a load that comes and goes on a shared machine falls on both alike.
    for (int round = 0; round < 5; ++round)
    {
        groupedBest = std::min(groupedBest, vornel::bench::bestSeconds(1, [&] {
                                   for (int r = 0; r < repeats; ++r) grouped.Mult(x, y);
                               }));
        plainBest = std::min(plainBest, vornel::bench::bestSeconds(1, [&] {
                                 for (int r = 0; r < repeats; ++r) plain.Mult(x, z);
                             }));
    }
    measured.groupedSeconds = groupedBest / repeats;
    measured.plainSeconds = plainBest / repeats;

    // The layer's rows are rates only where its inverse mass keeps them: compare the rates.
    mfem::Vector a(y.Size()), b(y.Size());
    grouped.Mult(x, y);
    plain.Mult(x, z);
    manager.getInverseMass().Mult(y, a);
    manager.getInverseMass().Mult(z, b);
    double const scale = globalMax(b.Size() ? b.Normlinf() : 0.0);
    b -= a;
    measured.difference = globalMax(b.Size() ? b.Normlinf() : 0.0) / scale;
    model.reset();
    simulation.reset();
    return measured;
}

} // namespace

int main(int argc, char** argv)
{
    bench::Session session(argc, argv);
    std::string const path = session.scratchFile(std::format("bench-block-forms-pa-{}.mesh", session.size()));
    std::string const refinedPath =
        session.scratchFile(std::format("bench-block-forms-pa-refined-{}.mesh", session.size()));
    if (session.rank() == 0)
    {
        auto mesh = mfem::Mesh::MakeCartesian3D(side, side, side, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mfem::Vector centre(3);
            mesh.GetElementCenter(e, centre);
            bool inside = true;
            for (int d = 0; d < 3; ++d) inside = inside && centre(d) > 1.0 / side && centre(d) < 1.0 - 1.0 / side;
            mesh.SetAttribute(e, inside ? 1 : 2);
        }
        mesh.SetAttributes();
        {
            std::ofstream out(path);
            out.precision(17);
            mesh.Print(out);
        }
        mesh.EnsureNCMesh(true);
        mfem::Array<mfem::Refinement> corner;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mfem::Vector centre(3);
            mesh.GetElementCenter(e, centre);
            if (centre.Max() < 0.5) corner.Append(mfem::Refinement(e));
        }
        mesh.GeneralRefinement(corner, 1);
        std::ofstream out(refinedPath);
        out.precision(17);
        mesh.Print(out);
    }
    MPI_Barrier(MPI_COMM_WORLD);

    for (std::string const name : {"cavity", "layer", "refined"})
    {
        bool const layer = name == "layer", refined = name == "refined";
        Measured const m = measure(refined ? refinedPath : path, layer);
        session.problem(std::format("{}: cavity of {}^3 hexahedra{}, p = {}{}, {} unknowns in {} blocks, {} of them "
                                    "holding forms, {} path; best of 5 runs of {} applications",
                                    name, side, refined ? ", its corner octant's cells split in eight" : "", order,
                                    layer ? ", a layer one cell deep on all six sides" : "", m.unknowns, m.blocks,
                                    m.formBlocks, m.grouped ? "grouped" : "ungrouped", repeats));
        if (m.formBlocks == 0) continue;
        session.figure(name + "_grouped_apply", m.groupedSeconds * 1e3, "ms");
        session.figure(name + "_plain_apply", m.plainSeconds * 1e3, "ms");
        session.figure(name + "_plain_to_grouped_ratio", m.plainSeconds / m.groupedSeconds, "plain/grouped");
        session.figure(name + "_rate_difference", m.difference, "relative");
    }
    return 0;
}
