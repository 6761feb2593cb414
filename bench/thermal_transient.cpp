// Time per step of a transient heat problem of many steps, the solid temperature model
// against the same problem written directly on the library in the same run: an aluminium
// rod 0.1 m long (0.006 m square) from 311 K, both ends held at 300 K, H1 order 2 on
// tetrahedra, backward Euler steps of 0.5 s (`--small`: a coarser rod, fewer steps).
//
// The library version is assembled once and solves the same system as the model does,
// for the increment of each step, (K + M/Δt) δ = -K T + M (T_old - T)/Δt, condensed to the
// element boundaries, with the same multigrid set-up and tolerances, kept from step to
// step (the model, from its second step, preconditions with the factors of its kept
// system instead). Both pay for their first step apart from the timed ones, then step in turn; their
// mean temperatures at the end are printed to show they solved the same problem.
// `--fresh` also times the model on a conductivity given as a law of the temperature (of
// slope 0), which assembles every step; `--timers` prints the model's timing tree.
#include "Base/Coefficients/CffConstant.hpp"
#include "BenchSupport.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/conditions/ThermalConditions.hpp"
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vornel;
using namespace vornel::Models::Thermal;

constexpr double kappa = 237.0, capacity = 897.0, density = 2700.0;
constexpr double initial = 311.0, ends = 300.0, dt = 0.5;
constexpr double relativeTolerance = 1e-10, absoluteTolerance = 1e-12;

// The volume mean of a field on its space.
double meanOf(mfem::ParFiniteElementSpace& space, mfem::ParGridFunction const& field)
{
    mfem::ConstantCoefficient one(1.0);
    mfem::ParLinearForm weights(&space);
    weights.AddDomainIntegrator(new mfem::DomainLFIntegrator(one));
    weights.Assemble();
    double sums[2] = {weights * field, weights.Sum()};
    MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, space.GetComm());
    return sums[0] / sums[1];
}

class ViaModel
{
  public:
    // `lawOfTemperature`: the conductivity as a law of the temperature of slope 0, the same
    // numbers on the path that assembles every step afresh.
    ViaModel(std::string const& path, int steps, bool lawOfTemperature)
    {
        simulation_ = Simulation::New("thermal-transient-bench", path);
        Logger::setLogLevel(Verbosity::WARNING);
        model_ = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 2);
        std::shared_ptr<ThermalConductivityMethodTrait> conductivity;
        if (lawOfTemperature)
            conductivity = std::make_shared<ThermalConductivityMethodLinearTemperatureCoefficient>(
                vornel::Common::LinearTemperatureCoefficient{kappa, 0.0, 300.0});
        else
            conductivity = std::make_shared<ThermalConductivityMethodConstant>(kappa);
        model_->addMaterial(std::make_shared<SolidTemperatureMaterial>(
            "aluminium", Marker(Where::Volume, true), conductivity,
            std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(capacity),
            std::make_shared<DensityMethodConstant>(density)));
        model_->addCondition(std::make_shared<TemperatureCondition>("ends", Marker(Where::Boundary, {3, 5}),
                                                                    std::make_shared<CffConstantScalar>(ends)));
        model_->getInitialCondition().setConstant(initial);
        model_->getSolver()->setRelativeTolerance(relativeTolerance);
        model_->getSolver()->setAbsoluteTolerance(absoluteTolerance);
        simulation_->getModelManager()->addModel(model_);
        runner_ = std::make_shared<UnsteadyRunner>(dt * (steps + 1), dt, 1);
        simulation_->setRunner(runner_);
    }
    ~ViaModel() { simulation_.reset(); }

    void step() { runner_->advance(1); }
    // Whether the last step kept the system and the preconditioner of the step before.
    bool kept() const
    {
        return model_->getWeakFormManager().field(0).keptLastAssembly() && model_->getSolver()->reusedPreconditioner();
    }
    double mean() const { return meanOf(model_->getTemperature().getSpace(), model_->getTemperature().getGridFunction()); }
    double unknowns() const { return static_cast<double>(model_->numberOfDofs()); }

  private:
    std::shared_ptr<Simulation> simulation_;
    std::shared_ptr<SolidTemperatureModel> model_;
    std::shared_ptr<UnsteadyRunner> runner_;
};

class Plain
{
  public:
    explicit Plain(mfem::Mesh& serial)
        : mesh_(MPI_COMM_WORLD, serial), collection_(2, 3, mfem::BasisType::GaussLobatto),
          space_(&mesh_, &collection_), k_(kappa), storage_(density * capacity / dt), a_(&space_), stiffness_(&space_),
          mass_(&space_), T_(&space_), old_(&space_), delta_(&space_), b_(&space_), change_(space_.GetVSize())
    {
        a_.EnableStaticCondensation();
        a_.AddDomainIntegrator(new mfem::DiffusionIntegrator(k_));
        a_.AddDomainIntegrator(new mfem::MassIntegrator(storage_));
        a_.Assemble();
        a_.Finalize();
        // The residual's operators on the local dofs.
        stiffness_.AddDomainIntegrator(new mfem::DiffusionIntegrator(k_));
        stiffness_.Assemble();
        stiffness_.Finalize();
        mass_.AddDomainIntegrator(new mfem::MassIntegrator(storage_));
        mass_.Assemble();
        mass_.Finalize();
        mfem::Array<int> boundary(mesh_.bdr_attributes.Max());
        boundary = 0;
        boundary[2] = boundary[4] = 1;
        space_.GetEssentialTrueDofs(boundary, essential_);
        // The first step starts, as the model's does, from the initial temperature
        // everywhere, the fixed ends included.
        T_ = initial;
        old_ = T_;
        mfem::ConstantCoefficient endValue(ends);
        T_.ProjectBdrCoefficient(endValue, boundary);
    }

    void step()
    {
        // b = -K T + M (T_old - T)/Δt.
        subtract(old_, T_, change_);
        mass_.SpMat().Mult(change_, b_);
        stiffness_.SpMat().AddMult(T_, b_, -1.0);
        delta_ = 0.0;
        a_.FormLinearSystem(essential_, delta_, b_, A_, X_, B_);
        if (!amg_)
        {
            amg_ = std::make_unique<mfem::HypreBoomerAMG>(A_);
            HypreSettings{}.apply(*amg_);
            pcg_ = std::make_unique<mfem::HyprePCG>(A_);
            pcg_->SetTol(relativeTolerance);
            pcg_->SetAbsTol(absoluteTolerance);
            pcg_->SetMaxIter(500);
            pcg_->SetPrintLevel(0);
            pcg_->SetPreconditioner(*amg_);
        }
        X_ = 0.0;
        pcg_->Mult(B_, X_);
        a_.RecoverFEMSolution(X_, b_, delta_);
        T_ += delta_;
        old_ = T_;
    }
    int iterations() const
    {
        int count = 0;
        pcg_->GetNumIterations(count);
        return count;
    }
    double mean() { return meanOf(space_, T_); }

  private:
    mfem::ParMesh mesh_;
    mfem::H1_FECollection collection_;
    mfem::ParFiniteElementSpace space_;
    mfem::ConstantCoefficient k_, storage_;
    mfem::ParBilinearForm a_, stiffness_, mass_;
    mfem::Array<int> essential_;
    mfem::ParGridFunction T_, old_, delta_;
    mfem::ParLinearForm b_;
    mfem::Vector change_;
    mfem::HypreParMatrix A_;
    mfem::Vector X_, B_;
    std::unique_ptr<mfem::HypreBoomerAMG> amg_;
    std::unique_ptr<mfem::HyprePCG> pcg_;
};

// Seconds of one call, the slowest process's.

} // namespace

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    mfem::Hypre::Init();
    bool small = false;
    for (int a = 1; a < argc; ++a) small = small || std::string(argv[a]) == "--small";
    int const nx = small ? 32 : 64, ny = small ? 3 : 6, steps = small ? 10 : 40;
    double const length = 0.1, side = 0.006;
    auto serial = mfem::Mesh::MakeCartesian3D(nx, ny, ny, mfem::Element::TETRAHEDRON, length, side, side);
    std::string const path = session.scratchFile(std::format("thermal-transient-bench-{}.mesh", nx));
    if (session.rank() == 0)
    {
        std::ofstream out(path);
        out.precision(17);
        serial.Print(out);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    Plain plain(serial);
    vornel::bench::SteppedInTurn measured;
    double modelMean = 0.0, freshMean = 0.0, freshStep = 0.0, unknowns = 0.0;
    {
        ViaModel model(path, steps, false);
        measured = vornel::bench::stepInTurn(model, plain, steps);
        modelMean = model.mean();
        unknowns = model.unknowns();
    }
    // `--fresh`: the same steps on the path that assembles every step, to see what keeping saves.
    bool fresh = false;
    for (int a = 1; a < argc; ++a) fresh = fresh || std::string(argv[a]) == "--fresh";
    if (fresh)
    {
        ViaModel model(path, steps, true);
        freshStep = vornel::bench::medianStep(model, steps);
        freshMean = model.mean();
    }
    // `--timers`: the model's timing tree, to see where its steps go.
    for (int a = 1; a < argc; ++a)
        if (std::string(argv[a]) == "--timers") PerformanceTracker::print();
    double const modelStep = measured.first, plainStep = measured.second;
    session.problem(std::format("aluminium rod, H1 order 2 on {} tetrahedra, {:.0f} unknowns, {} backward-Euler steps "
                                "of {} s timed after the first",
                                serial.GetNE(), unknowns, steps, dt));
    session.figure("thermal_transient_model_step", modelStep, "s");
    session.figure("thermal_transient_plain_step", plainStep, "s");
    session.figure("thermal_transient_step_ratio", modelStep / plainStep, "model/plain");
    session.figure("thermal_transient_model_kept_steps", measured.kept, "steps");
    session.figure("thermal_transient_plain_pcg_iterations", measured.iterations, "iterations");
    session.figure("thermal_transient_mean_difference", std::abs(modelMean - plain.mean()), "K");
    if (fresh)
    {
        session.figure("thermal_transient_fresh_step", freshStep, "s");
        session.figure("thermal_transient_fresh_mean_difference", std::abs(freshMean - modelMean), "K");
    }
    return 0;
}
