// Time per step of a transient eddy-current problem of many steps in the T-Omega formulation
// of the time-domain magnetic model, kept from step to step against assembled every step,
// and against the same problem written directly on the library in the same run: a copper
// cube of (n/2)^3 cells in the middle of an air box of n^3 hexahedra (side 0.1 m), H_z =
// 1000 A/m applied on every wall from t = 0 on, Omega in H1 and T in H(curl), both of order
// 1, backward-Euler steps of a twentieth of a cell's diffusion time, conjugate gradients on
// the block system preconditioned by algebraic multigrid on Omega and the auxiliary-space
// Maxwell solver on T to a relative tolerance of 1e-8.
//
// The library version is assembled once: T vanishes on every edge of an air cell, Omega is
// -H_z z on the walls and held at its present value on the vertices inside the copper (whose
// edges all carry T), and each step solves
// [A, -C^T; -C, K] [Omega; T] = [0; M T_old - C Omega_old] with A = (mu grad, grad),
// C = (mu grad Omega, T test), K = dt (curl / sigma, curl) + (mu, ) on the copper, with its
// preconditioners set up once. Both pay for their first step apart from the timed ones, then
// step in turn; the relative difference of their ||T|| at the end shows that they solved the
// same problem. `--small`: a coarser box and fewer steps; `--timers` prints the model's
// timing tree.
#include "BenchSupport.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;

constexpr double side = 0.1, sigma = 5.8e7, H0 = 1000.0, relativeTolerance = 1e-8;
constexpr int maxIterations = 2000;

// The cube of `inner`^3 cells in the middle of the box of n^3: attribute 1, the air 2.
mfem::Mesh boxMesh(int n, int inner)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, side, side, side);
    double const h = side / n;
    int const lo = (n - inner) / 2;
    mfem::Vector c(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, c);
        bool inside = true;
        for (int d = 0; d < 3; ++d)
        {
            int const i = static_cast<int>(c(d) / h);
            inside = inside && i >= lo && i < lo + inner;
        }
        mesh.SetAttribute(e, inside ? 1 : 2);
    }
    mesh.SetAttributes();
    return mesh;
}

double l2Norm(mfem::ParGridFunction const& field)
{
    mfem::Vector zero(3);
    zero = 0.0;
    mfem::VectorConstantCoefficient none(zero);
    return field.ComputeL2Error(none);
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
    ViaModel(std::string const& path, double dt, int steps, bool fresh)
    {
        simulation_ = Simulation::New("magnetic-transient-tomega-bench", path);
        Logger::setLogLevel(Verbosity::WARNING);
        // No regularization of T: the library version has none.
        model_ = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, false,
                                                           Electromagnetics::Common::Formulation::TOmega);
        auto const permeability = std::make_shared<MagneticPermeabilityMethodNonMagnetic>();
        auto const conductivity = std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma);
        Marker const copper(Where::Volume, {1});
        if (fresh)
            model_->addMaterial(
                std::make_shared<UnkeptMaterial>("copper", copper, permeability, conductivity, nullptr, true));
        else
            model_->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("copper", copper, permeability,
                                                                                    conductivity, nullptr, true));
        model_->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {2}),
                                                                                nullptr, nullptr, nullptr, false));
        model_->addCondition(
            TangentialMagneticFieldBoundaryCondition::Constant("walls", Marker(Where::Boundary, true), 0.0, 0.0, H0));
        model_->getSolver()->setRelativeTolerance(relativeTolerance);
        model_->getSolver()->setAbsoluteTolerance(0.0);
        simulation_->getModelManager()->addModel(model_);
        runner_ = std::make_shared<UnsteadyRunner>(dt * (steps + 2), dt, 1);
        simulation_->setRunner(runner_);
    }
    ~ViaModel() { simulation_.reset(); }

    void step() { runner_->advance(1); }
    bool kept() const { return model_->reusedPreconditioner(); }
    double unknowns() const
    {
        double n = model_->getOmegaFeSpace().GlobalTrueVSize();
        return n + static_cast<double>(model_->getCurrentVectorPotentialSpace()->GlobalTrueVSize());
    }
    double tNorm() const { return l2Norm(model_->getCurrentVectorPotential()->getGridFunction()); }

  private:
    std::shared_ptr<Simulation> simulation_;
    std::shared_ptr<TimeDomainMagneticModel> model_;
    std::shared_ptr<UnsteadyRunner> runner_;
};

mfem::Array<int> toList(mfem::ParFiniteElementSpace& space, mfem::Array<int> const& marker)
{
    mfem::Array<int> list;
    for (int d = 0; d < marker.Size(); ++d)
        if (marker[d] != 0)
            if (int const t = space.GetLocalTDofNumber(d); t >= 0) list.Append(t);
    list.Sort();
    list.Unique();
    return list;
}

class Plain
{
  public:
    Plain(mfem::Mesh& serial, double dt)
        : mesh_(MPI_COMM_WORLD, serial), h1_(1, 3), nd_(1, 3), omegaSpace_(&mesh_, &h1_), tSpace_(&mesh_, &nd_),
          copper_(mesh_.attributes.Max()), mu_(vacuumPermeability), resistive_(dt / sigma), omegaForm_(&omegaSpace_),
          tForm_(&tSpace_), massForm_(&tSpace_), couplingForm_(&omegaSpace_, &tSpace_), omega_(&omegaSpace_),
          t_(&tSpace_)
    {
        copper_ = 0;
        copper_[0] = 1;
        omegaForm_.AddDomainIntegrator(new mfem::DiffusionIntegrator(mu_));
        omegaForm_.Assemble();
        omegaForm_.Finalize();
        tForm_.AddDomainIntegrator(new mfem::CurlCurlIntegrator(resistive_), copper_);
        tForm_.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(mu_), copper_);
        tForm_.Assemble();
        tForm_.Finalize();
        massForm_.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(mu_), copper_);
        massForm_.Assemble();
        massForm_.Finalize();
        couplingForm_.AddDomainIntegrator(new mfem::MixedVectorGradientIntegrator(mu_), copper_);
        couplingForm_.Assemble();
        couplingForm_.Finalize();

        // T vanishes on every edge of an air cell; Omega is held on the walls and on the
        // vertices whose every edge carries T.
        mfem::Array<int> tMarker(tSpace_.GetVSize()), vdofs;
        tMarker = 0;
        for (int e = 0; e < mesh_.GetNE(); ++e)
            if (mesh_.GetAttribute(e) != 1)
            {
                tSpace_.GetElementVDofs(e, vdofs);
                for (int d : vdofs) tMarker[mfem::FiniteElementSpace::DecodeDof(d)] = 1;
            }
        tSpace_.Synchronize(tMarker);
        tEssential_ = toList(tSpace_, tMarker);
        mfem::Array<int> touches(omegaSpace_.GetVSize()), vertices, edgeDofs;
        touches = 0;
        for (int edge = 0; edge < mesh_.GetNEdges(); ++edge)
        {
            tSpace_.GetEdgeDofs(edge, edgeDofs);
            bool const held = tMarker[mfem::FiniteElementSpace::DecodeDof(edgeDofs[0])] != 0;
            mesh_.GetEdgeVertices(edge, vertices);
            for (int v : vertices) touches[v] |= held ? 2 : 1;
        }
        omegaSpace_.Synchronize(touches);
        mfem::Array<int> omegaMarker(omegaSpace_.GetVSize());
        for (int v = 0; v < touches.Size(); ++v) omegaMarker[v] = touches[v] == 1 ? 1 : 0;
        mfem::Array<int> walls(mesh_.bdr_attributes.Max()), wallDofs;
        walls = 1;
        omegaSpace_.GetEssentialVDofs(walls, wallDofs);
        for (int d = 0; d < wallDofs.Size(); ++d) omegaMarker[d] |= wallDofs[d] != 0 ? 1 : 0;
        omegaEssential_ = toList(omegaSpace_, omegaMarker);

        mfem::FunctionCoefficient applied([](mfem::Vector const& x) { return -H0 * x(2); });
        omega_ = 0.0;
        omega_.ProjectBdrCoefficient(applied, walls);
        t_ = 0.0;

        // The blocks with their essential dofs eliminated, and the eliminated parts.
        A_.reset(omegaForm_.ParallelAssemble());
        Ae_.reset(A_->EliminateRowsCols(omegaEssential_));
        K_.reset(tForm_.ParallelAssemble());
        Ke_.reset(K_->EliminateRowsCols(tEssential_));
        M_.reset(massForm_.ParallelAssemble());
        C_.reset(couplingForm_.ParallelAssemble());
        reduced_ = std::make_unique<mfem::HypreParMatrix>(*C_);
        delete reduced_->EliminateCols(omegaEssential_);
        reduced_->EliminateRows(tEssential_);
        transposed_.reset(reduced_->Transpose());

        offsets_ = mfem::Array<int>({0, A_->Height(), A_->Height() + K_->Height()});
        op_ = std::make_unique<mfem::BlockOperator>(offsets_);
        op_->SetBlock(0, 0, A_.get());
        op_->SetBlock(1, 1, K_.get());
        op_->SetBlock(1, 0, reduced_.get(), -1.0);
        op_->SetBlock(0, 1, transposed_.get(), -1.0);
        amg_ = std::make_unique<mfem::HypreBoomerAMG>(*A_);
        amg_->SetPrintLevel(0);
        ams_ = std::make_unique<mfem::HypreAMS>(*K_, &tSpace_);
        ams_->SetPrintLevel(0);
        preconditioner_ = std::make_unique<mfem::BlockDiagonalPreconditioner>(offsets_);
        preconditioner_->SetDiagonalBlock(0, amg_.get());
        preconditioner_->SetDiagonalBlock(1, ams_.get());
        cg_ = std::make_unique<mfem::CGSolver>(MPI_COMM_WORLD);
        cg_->SetOperator(*op_);
        cg_->SetPreconditioner(*preconditioner_);
        cg_->SetRelTol(relativeTolerance);
        cg_->SetAbsTol(0.0);
        cg_->SetMaxIter(maxIterations);
        cg_->iterative_mode = true;
    }

    void step()
    {
        mfem::BlockVector x(offsets_), b(offsets_);
        omega_.GetTrueDofs(x.GetBlock(0));
        t_.GetTrueDofs(x.GetBlock(1));
        // b_T = M T_old - C Omega_old, then the prescribed values move to the free rows.
        b.GetBlock(0) = 0.0;
        M_->Mult(x.GetBlock(1), b.GetBlock(1));
        C_->AddMult(x.GetBlock(0), b.GetBlock(1), -1.0);
        mfem::Vector prescribed(x.GetBlock(0).Size()), lifted(b.GetBlock(1).Size());
        prescribed = 0.0;
        for (int d : omegaEssential_) prescribed(d) = x.GetBlock(0)(d);
        C_->Mult(prescribed, lifted);
        lifted.SetSubVector(tEssential_, 0.0);
        b.GetBlock(1).Add(1.0, lifted);
        A_->EliminateBC(*Ae_, omegaEssential_, x.GetBlock(0), b.GetBlock(0));
        K_->EliminateBC(*Ke_, tEssential_, x.GetBlock(1), b.GetBlock(1));
        cg_->Mult(b, x);
        omega_.SetFromTrueDofs(x.GetBlock(0));
        t_.SetFromTrueDofs(x.GetBlock(1));
    }
    int iterations() const { return cg_->GetNumIterations(); }
    double tNorm() const { return l2Norm(t_); }

  private:
    mfem::ParMesh mesh_;
    mfem::H1_FECollection h1_;
    mfem::ND_FECollection nd_;
    mfem::ParFiniteElementSpace omegaSpace_, tSpace_;
    mfem::Array<int> copper_;
    mfem::ConstantCoefficient mu_, resistive_;
    mfem::ParBilinearForm omegaForm_, tForm_, massForm_;
    mfem::ParMixedBilinearForm couplingForm_;
    mfem::ParGridFunction omega_, t_;
    mfem::Array<int> omegaEssential_, tEssential_;
    std::unique_ptr<mfem::HypreParMatrix> A_, Ae_, K_, Ke_, M_, C_, reduced_, transposed_;
    mfem::Array<int> offsets_;
    std::unique_ptr<mfem::BlockOperator> op_;
    std::unique_ptr<mfem::HypreBoomerAMG> amg_;
    std::unique_ptr<mfem::HypreAMS> ams_;
    std::unique_ptr<mfem::BlockDiagonalPreconditioner> preconditioner_;
    std::unique_ptr<mfem::CGSolver> cg_;
};


} // namespace

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    mfem::Hypre::Init();
    bool small = false;
    for (int a = 1; a < argc; ++a) small = small || std::string(argv[a]) == "--small";
    int const steps = small ? 8 : 30;
    int const n = small ? 10 : 24, inner = n / 2;
    double const h = side / n;
    // A twentieth of the time the field takes to diffuse through one cell.
    double const dt = vacuumPermeability * sigma * h * h / 20;
    auto serial = boxMesh(n, inner);
    std::string const path = session.scratchFile(std::format("magnetic-transient-tomega-bench-{}.mesh", n));
    if (session.rank() == 0)
    {
        std::ofstream out(path);
        out.precision(17);
        serial.Print(out);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    std::string const name = "magnetic_transient_tomega";
    {
        Plain plain(serial, dt);
        ViaModel model(path, dt, steps, false);
        auto const measured = vornel::bench::stepInTurn(model, plain, steps);
        double const modelStep = measured.first, plainStep = measured.second;
        int const kept = measured.kept, iterations = measured.iterations;
        session.problem(std::format("copper cube of {}^3 cells in an air box of {}^3 hexahedra, T-Omega of order 1, "
                                    "{:.0f} unknowns, {} backward-Euler steps timed after the first",
                                    inner, n, model.unknowns(), steps));
        session.figure(name + "_model_step", modelStep, "s");
        session.figure(name + "_plain_step", plainStep, "s");
        session.figure(name + "_step_ratio", modelStep / plainStep, "model/plain");
        session.figure(name + "_model_kept_steps", kept, "steps");
        session.figure(name + "_plain_cg_iterations", iterations, "iterations");
        double const norm = plain.tNorm();
        session.figure(name + "_t_difference", std::abs(model.tNorm() - norm) / norm, "relative");
    }
    {
        // One simulation at a time: the kept model's has ended.
        ViaModel unkept(path, dt, steps, true);
        session.figure(name + "_fresh_step", vornel::bench::medianStep(unkept, steps), "s");
    }
    for (int a = 1; a < argc; ++a)
        if (std::string(argv[a]) == "--timers") PerformanceTracker::print();
    return 0;
}
