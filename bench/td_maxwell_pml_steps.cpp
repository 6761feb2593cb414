// Outer steps of the time-domain Maxwell model on a cavity of 8^3 hexahedra (p = 2, RK4,
// conducting walls) with and without a layer one cell deep on all six sides: seconds per
// outer step of each, their ratio, and the substeps per outer step each takes (the layer's
// decay bounds the stable step too). The layer holds 296 of the 512 cells, each with auxiliary
// fields for every direction it stretches, so its step costs more than twice the plain one.
// Then the same cavity without the layer written on the plain library: the model's own
// integrators assembled once into one parallel matrix, the inverse mass assembled once, and
// the library's RK4 taking the same substeps; its ratio to the model's step measures what the
// model's bookkeeping costs. Run at 1, 2 and 3 processes (`scripts/bench -n N
// td_maxwell_pml_steps`): one process takes the fused path, more the block path, and each
// count prints its own ratios; compare counts by the ratios of runs made back to back.
#include "BenchSupport.hpp"

#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPecBoundaryIntegrator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellPmlMaterial.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <fstream>
#include <numbers>
#include <unordered_set>

namespace {

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMaxwell;

constexpr int side = 8, order = 2, steps = 20;

struct Run
{
    double secondsPerStep = 0.0;
    int substeps = 0;
    double energy = 0.0;
};

// E_y = sin(pi x) sin(pi z): a standing wave that the layer, where there is one, damps.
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

std::shared_ptr<TimeDomainMaxwellModel> cavity(bool layer)
{
    auto model =
        std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), order, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", layer ? Marker(Where::Volume, {1}) : Marker(Where::Volume, true),
        std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0), nullptr));
    if (layer)
        model->addMaterial(std::make_shared<TimeDomainMaxwellPmlMaterial>("layer", Marker(Where::Volume, {2})));
    model->addCondition(std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, true)));
    model->setInitialElectricField(std::make_shared<StandingWave>());
    return model;
}

Run runModel(std::string const& path, bool layer, double dt)
{
    auto simulation = Simulation::New("bench-td-maxwell-pml", path, false, Verbosity::ERROR);
    auto model = cavity(layer);
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(1.0, dt, 1);
    simulation->setRunner(runner);
    runner->advance(1);
    Run run;
    run.substeps = TimeDomainMaxwellModel::substepCount(dt, model->getStableTimeStep());
    run.secondsPerStep = bench::bestSeconds(3, [&] { runner->advance(steps); }) / steps;
    run.energy = model->fieldEnergy();
    model.reset();
    simulation.reset();
    return run;
}

// dx/dt = M^-1 K x with K and M^-1 assembled once by the library.
class PlainOperator : public mfem::TimeDependentOperator
{
  public:
    PlainOperator(mfem::HypreParMatrix& K, mfem::Operator& inverseMass)
        : mfem::TimeDependentOperator(K.Height()), K_(K), inverse_mass_(inverseMass), r_(K.Height())
    {
    }
    void Mult(mfem::Vector const& x, mfem::Vector& y) const override
    {
        K_.Mult(x, r_);
        inverse_mass_.Mult(r_, y);
    }

  private:
    mfem::HypreParMatrix& K_;
    mfem::Operator& inverse_mass_;
    mutable mfem::Vector r_;
};

// The cavity without a layer on the plain library, stepped as the model steps: `substeps`
// RK4 steps of dt / substeps per outer step. Returns seconds per outer step and the energy.
Run runPlain(std::string const& path, double dt, int substeps)
{
    auto simulation = Simulation::New("bench-td-maxwell-plain", path, false, Verbosity::ERROR);
    // The model lends its spaces and its material coefficients; nothing of its stepping is used.
    auto model = cavity(false);
    model->initialize(*simulation->getDomain());
    auto& full = *model->getFESpace();
    auto& component = *model->getFESpaceComponent();
    full.ExchangeFaceNbrData();

    mfem::ParBilinearForm k(&full);
    k.AddDomainIntegrator(new Core::WeakForms::DGMaxwellCurlIntegrator());
    k.AddInteriorFaceIntegrator(new Core::WeakForms::DGMaxwellFluxIntegrator(
        std::make_shared<CffAdmittance::CffEngine>(*model), std::make_shared<CffImpedance::CffEngine>(*model), 1.0));
    auto& mesh = *full.GetParMesh();
    std::unordered_set<int> walls;
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
        if (mesh.GetFaceInformation(f).IsBoundary()) walls.insert(f);
    k.AddBdrFaceIntegrator(new Core::WeakForms::DGMaxwellPecBoundaryIntegrator(
        std::make_shared<CffAdmittance::CffEngine>(*model),
        std::make_shared<std::unordered_set<int> const>(std::move(walls))));
    k.Assemble();
    k.Finalize();
    std::unique_ptr<mfem::HypreParMatrix> K(k.ParallelAssemble());

    // In vacuum eps0 and mu0 are constants: one scalar mass per block, inverted element by element.
    mfem::ConstantCoefficient one(1.0);
    mfem::ParBilinearForm m(&component);
    m.AddDomainIntegrator(new mfem::InverseIntegrator(new mfem::MassIntegrator(one)));
    m.Assemble();
    m.Finalize();
    std::unique_ptr<mfem::HypreParMatrix> inverse(m.ParallelAssemble());
    mfem::Array<int> offsets(7);
    offsets[0] = 0;
    for (int b = 0; b < 6; ++b) offsets[b + 1] = offsets[b] + component.GetTrueVSize();
    mfem::BlockOperator inverseMass(offsets);
    std::array<std::unique_ptr<mfem::ScaledOperator>, 6> scaled;
    for (int b = 0; b < 6; ++b)
    {
        double const material = b < 3 ? vacuumPermittivity : vacuumPermeability;
        scaled[static_cast<std::size_t>(b)] = std::make_unique<mfem::ScaledOperator>(inverse.get(), 1.0 / material);
        inverseMass.SetDiagonalBlock(b, scaled[static_cast<std::size_t>(b)].get());
    }

    PlainOperator op(*K, inverseMass);
    mfem::RK4Solver solver;
    solver.Init(op);
    mfem::Vector x(model->getState().vector);
    double t = 0.0;
    double const h = dt / substeps;
    auto step = [&] {
        for (int s = 0; s < substeps; ++s)
        {
            double stepSize = h;
            solver.Step(x, t, stepSize);
        }
    };
    step();
    Run run;
    run.substeps = substeps;
    run.secondsPerStep = bench::bestSeconds(3, [&] {
        for (int n = 0; n < steps; ++n) step();
    }) / steps;
    model->getState().vector.Set(1.0, x);
    run.energy = model->fieldEnergy();
    model.reset();
    simulation.reset();
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    bench::Session session(argc, argv);
    std::string const path = session.scratchFile(std::format("bench-td-maxwell-pml-{}.mesh", session.size()));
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
        std::ofstream out(path);
        out.precision(17);
        mesh.Print(out);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    session.problem(std::format("cavity of {}^3 hexahedra, p = {}, RK4, {} outer steps, a layer one cell deep on all six sides", side,
                                order, steps));

    // About ten substeps per outer step without the layer.
    double const dt = 10.0 * 0.25 / side / 299792458.0 / (order * order);
    Run const plain = runModel(path, false, dt);
    Run const layered = runModel(path, true, dt);
    session.figure("step_without_layer", plain.secondsPerStep, "s");
    session.figure("step_with_layer", layered.secondsPerStep, "s");
    session.figure("layer_step_ratio", layered.secondsPerStep / plain.secondsPerStep, "");
    session.figure("substeps_without_layer", plain.substeps, "");
    session.figure("substeps_with_layer", layered.substeps, "");
    session.figure("layer_substep_ratio",
                   (layered.secondsPerStep / layered.substeps) / (plain.secondsPerStep / plain.substeps), "");

    Run const library = runPlain(path, dt, plain.substeps);
    session.figure("plain_library_step", library.secondsPerStep, "s");
    session.figure("model_to_plain_library_ratio", plain.secondsPerStep / library.secondsPerStep, "");
    // The two runs stepped the same field the same number of times.
    session.figure("energy_difference_to_plain_library", std::abs(plain.energy - library.energy) / plain.energy, "");
    return 0;
}
