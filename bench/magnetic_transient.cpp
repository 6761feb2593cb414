// Time per step of a transient eddy-current problem of many steps, the time-domain magnetic
// model (A formulation) against the same problem written directly on the library in the
// same run: magnetic diffusion into a copper cube (0.02 m, n^3 hexahedra, H(curl) order 1
// or 2), H_z = 1 A/m applied on the x faces, B.n = 0 on the y faces, backward-Euler steps of
// a hundredth of the first diffusion time, conjugate gradients preconditioned by the
// auxiliary-space Maxwell solver to a relative tolerance of 1e-8.
//
// The library version is assembled once, and solves for each step's change of A, as the
// model does, (C + M/Δt) δ = b - C A + M (A_old - A)/Δt, condensed to the element boundaries
// where the order has interior dofs, with the preconditioner set up once. Both pay for their
// first step apart from the timed ones, then step in turn; the relative difference of their
// ||B|| at the end shows that they solved the same problem.
// `--small`: coarser cubes and fewer steps; `--fresh` also times the model on a material that
// reports no constant numbers, which assembles every step; `--timers` prints the model's
// timing tree.
#include "BenchSupport.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;

constexpr double L = 0.02, sigma = 5.8e7, H0 = 1.0, relativeTolerance = 1e-8;
constexpr int maxIterations = 500;
double const dt = vacuumPermeability * sigma * L * L / (std::numbers::pi * std::numbers::pi) / 100;

// ||curl A|| over the cube: the two number their dofs each their own way.
double curlNorm(mfem::ParGridFunction const& A)
{
    mfem::Vector zero(3);
    zero = 0.0;
    mfem::VectorConstantCoefficient none(zero);
    return A.ComputeCurlError(&none);
}

// The same material, assembled afresh at every step.
class UnkeptMaterial : public TimeDomainMagneticGeneralMaterial
{
  public:
    using TimeDomainMagneticGeneralMaterial::TimeDomainMagneticGeneralMaterial;
    std::optional<std::vector<double>> operatorNumbers() const override { return std::nullopt; }
};

class ViaModel
{
  public:
    ViaModel(std::string const& path, int order, int steps, bool fresh = false)
    {
        simulation_ = Simulation::New("magnetic-transient-bench", path);
        Logger::setLogLevel(Verbosity::WARNING);
        model_ = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, false,
                                                           Electromagnetics::Common::Formulation::A);
        auto const permeability = std::make_shared<MagneticPermeabilityMethodNonMagnetic>();
        auto const conductivity = std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma);
        auto const magnetization = std::make_shared<MagnetizationPropertyMethodZero>();
        Marker const all(Where::Volume, true);
        if (fresh)
            model_->addMaterial(
                std::make_shared<UnkeptMaterial>("copper", all, permeability, conductivity, magnetization, true));
        else
            model_->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("copper", all, permeability,
                                                                                    conductivity, magnetization, true));
        model_->addCondition(
            TangentialMagneticFieldBoundaryCondition::Constant("faces", Marker(Where::Boundary, {3, 5}), 0.0, 0.0, H0));
        model_->addCondition(
            std::make_shared<TangentialMagneticFluxBoundaryCondition>("sides", Marker(Where::Boundary, {2, 4})));
        model_->getSolver()->setRelativeTolerance(relativeTolerance);
        model_->getSolver()->setAbsoluteTolerance(0.0);
        model_->getSolver()->setIterationNumber(maxIterations);
        simulation_->getModelManager()->addModel(model_);
        runner_ = std::make_shared<UnsteadyRunner>(dt * (steps + 1), dt, 1);
        simulation_->setRunner(runner_);
    }
    ~ViaModel() { simulation_.reset(); }

    void step() { runner_->advance(1); }
    bool kept() const
    {
        return model_->getWeakFormManager().field(0).keptLastAssembly() && model_->reusedPreconditioner();
    }
    double unknowns() const { return static_cast<double>(model_->numberOfDofs()); }
    double fluxNorm() const { return curlNorm(model_->getMagneticVectorPotential().getGridFunction()); }

  private:
    std::shared_ptr<Simulation> simulation_;
    std::shared_ptr<TimeDomainMagneticModel> model_;
    std::shared_ptr<UnsteadyRunner> runner_;
};

mfem::Array<int> attributes(mfem::ParMesh& mesh, std::initializer_list<int> marked)
{
    mfem::Array<int> flags(mesh.bdr_attributes.Max());
    flags = 0;
    for (int a : marked) flags[a - 1] = 1;
    return flags;
}

class Plain
{
  public:
    Plain(mfem::Mesh& serial, int order)
        : mesh_(MPI_COMM_WORLD, serial), collection_(order, 3), space_(&mesh_, &collection_),
          nu_(1.0 / vacuumPermeability), storage_(sigma / dt), minusH_(mfem::Vector({0.0, 0.0, -H0})), a_(&space_),
          curl_(&space_), mass_(&space_), load_(&space_), A_(&space_), old_(&space_), delta_(&space_), b_(&space_),
          change_(space_.GetVSize()), faces_(attributes(mesh_, {3, 5}))
    {
        // Hexahedra have interior dofs from order 2 on: the system is condensed to the others.
        if (order > 1) a_.EnableStaticCondensation();
        a_.AddDomainIntegrator(new mfem::CurlCurlIntegrator(nu_));
        a_.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(storage_));
        a_.Assemble();
        a_.Finalize();
        curl_.AddDomainIntegrator(new mfem::CurlCurlIntegrator(nu_));
        curl_.Assemble();
        curl_.Finalize();
        mass_.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(storage_));
        mass_.Assemble();
        mass_.Finalize();
        load_.AddBoundaryIntegrator(new mfem::VectorFEBoundaryTangentLFIntegrator(minusH_), faces_);
        load_.Assemble();
        space_.GetEssentialTrueDofs(attributes(mesh_, {2, 4}), essential_);
        A_ = 0.0;
        old_ = 0.0;
    }

    void step()
    {
        // b = load - C A + M (A_old - A)/Δt.
        old_ = A_;
        subtract(old_, A_, change_);
        mass_.SpMat().Mult(change_, b_);
        curl_.SpMat().AddMult(A_, b_, -1.0);
        b_ += load_;
        delta_ = 0.0;
        a_.FormLinearSystem(essential_, delta_, b_, K_, X_, B_);
        if (!ams_)
        {
            auto* space = a_.StaticCondensationIsEnabled() ? a_.SCParFESpace() : &space_;
            ams_ = std::make_unique<mfem::HypreAMS>(K_, space);
            ams_->SetPrintLevel(0);
            cg_ = std::make_unique<mfem::CGSolver>(MPI_COMM_WORLD);
            cg_->SetOperator(K_);
            cg_->SetPreconditioner(*ams_);
            cg_->SetRelTol(relativeTolerance);
            cg_->SetAbsTol(0.0);
            cg_->SetMaxIter(maxIterations);
        }
        X_ = 0.0;
        cg_->Mult(B_, X_);
        a_.RecoverFEMSolution(X_, b_, delta_);
        A_ += delta_;
    }
    int iterations() const { return cg_->GetNumIterations(); }
    double fluxNorm() const { return curlNorm(A_); }

  private:
    mfem::ParMesh mesh_;
    mfem::ND_FECollection collection_;
    mfem::ParFiniteElementSpace space_;
    mfem::ConstantCoefficient nu_, storage_;
    mfem::VectorConstantCoefficient minusH_;
    mfem::ParBilinearForm a_, curl_, mass_;
    mfem::ParLinearForm load_;
    mfem::ParGridFunction A_, old_, delta_;
    mfem::ParLinearForm b_;
    mfem::Vector change_;
    mfem::Array<int> faces_;
    mfem::Array<int> essential_;
    mfem::HypreParMatrix K_;
    mfem::Vector X_, B_;
    std::unique_ptr<mfem::HypreAMS> ams_;
    std::unique_ptr<mfem::CGSolver> cg_;
};


} // namespace

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    mfem::Hypre::Init();
    bool small = false, fresh = false;
    for (int a = 1; a < argc; ++a)
    {
        small = small || std::string(argv[a]) == "--small";
        fresh = fresh || std::string(argv[a]) == "--fresh";
    }
    int const steps = small ? 8 : 30;
    for (int order : {1, 2})
    {
        int const n = small ? (order == 1 ? 12 : 6) : (order == 1 ? 32 : 16);
        auto serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, L, L, L);
        std::string const path = session.scratchFile(std::format("magnetic-transient-bench-{}.mesh", n));
        if (session.rank() == 0)
        {
            std::ofstream out(path);
            out.precision(17);
            serial.Print(out);
        }
        MPI_Barrier(MPI_COMM_WORLD);
        Plain plain(serial, order);
        auto const name = std::format("magnetic_transient_order{}", order);
        {
            ViaModel model(path, order, steps);
            auto const measured = vornel::bench::stepInTurn(model, plain, steps);
            double const modelStep = measured.first, plainStep = measured.second;
            int const kept = measured.kept, iterations = measured.iterations;
            session.problem(std::format("copper cube, H(curl) order {} on {}^3 hexahedra, {:.0f} unknowns, {} "
                                        "backward-Euler steps timed after the first",
                                        order, n, model.unknowns(), steps));
            session.figure(name + "_model_step", modelStep, "s");
            session.figure(name + "_plain_step", plainStep, "s");
            session.figure(name + "_step_ratio", modelStep / plainStep, "model/plain");
            session.figure(name + "_model_kept_steps", kept, "steps");
            session.figure(name + "_plain_cg_iterations", iterations, "iterations");
            double const flux = plain.fluxNorm();
            session.figure(name + "_flux_difference", std::abs(model.fluxNorm() - flux) / flux, "relative");
        }
        if (!fresh) continue;
        // One simulation at a time: the kept model's has ended.
        ViaModel unkept(path, order, steps, true);
        session.figure(name + "_fresh_step", vornel::bench::medianStep(unkept, steps), "s");
    }
    for (int a = 1; a < argc; ++a)
        if (std::string(argv[a]) == "--timers") PerformanceTracker::print();
    return 0;
}
