// Solver layer against the plain library.
//
// Solves -Δu = 1 on the unit cube with u = 0 on the boundary, order 1 and 2, at about
// 1e5 and 1e6 degrees of freedom:
//   - SolverAmg::solve with its default settings (BoomerAMG-preconditioned PCG), timed as
//     one call (forming, multigrid setup, Krylov solve); its PCG iterations equal the
//     plain way's, both using BoomerAMG's hybrid Gauss-Seidel smoothing;
//   - the plain way: FormLinearSystem, HypreBoomerAMG and HyprePCG with the library's
//     default settings, timed per phase, with its iteration count;
//   - the MUMPS wrapper's analysis and factorisation of the same matrix (1e5 sizes only).
// Also prints the PCG iteration counts of the order-1 problem under two uniform
// refinements.
//
// Run: scripts/exec mpirun -np 4 build/bench/bench_SolverBench [--small]
// --small divides the sizes by about 8 for a quick check.
#include "Core/Weakforms/GfVariable.hpp"
#include "Numerics/Solvers/DirectSolver.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <string>

namespace {

bool isMain()
{
    return mfem::Mpi::Root();
}

void figure(std::string const& name, double value, char const* unit)
{
    if (isMain()) std::cout << "figure: " << name << ' ' << value << ' ' << unit << std::endl;
}

struct Problem
{
    Problem(int n, int order)
    {
        mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON);
        mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial);
        collection = std::make_unique<mfem::H1_FECollection>(order, 3);
        space = std::make_unique<mfem::ParFiniteElementSpace>(mesh.get(), collection.get());
        mfem::Array<int> boundary(mesh->bdr_attributes.Max());
        boundary = 1;
        space->GetEssentialTrueDofs(boundary, essential);
        a = std::make_unique<mfem::ParBilinearForm>(space.get());
        a->AddDomainIntegrator(new mfem::DiffusionIntegrator);
        a->Assemble();
        a->Finalize();
        b = std::make_unique<mfem::ParLinearForm>(space.get());
        mfem::ConstantCoefficient one(1.0);
        b->AddDomainIntegrator(new mfem::DomainLFIntegrator(one));
        b->Assemble();
    }
    std::unique_ptr<mfem::ParMesh> mesh;
    std::unique_ptr<mfem::H1_FECollection> collection;
    std::unique_ptr<mfem::ParFiniteElementSpace> space;
    mfem::Array<int> essential;
    std::unique_ptr<mfem::ParBilinearForm> a;
    std::unique_ptr<mfem::ParLinearForm> b;
};

double seconds(mfem::StopWatch& watch)
{
    double t = watch.RealTime();
    MPI_Allreduce(MPI_IN_PLACE, &t, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return t;
}

struct PlainResult
{
    double form, setup, solve;
    int iterations;
    double total() const { return form + setup + solve; }
};

PlainResult solvePlain(Problem& p)
{
    mfem::ParGridFunction x(p.space.get());
    x = 0.0;
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    mfem::StopWatch watch;
    PlainResult r{};
    MPI_Barrier(MPI_COMM_WORLD);
    watch.Start();
    p.a->FormLinearSystem(p.essential, x, *p.b, A, X, B);
    r.form = seconds(watch);
    watch.Clear();
    mfem::HypreBoomerAMG amg(A);
    amg.SetPrintLevel(0);
    mfem::HyprePCG pcg(A);
    pcg.SetTol(1e-8);
    pcg.SetMaxIter(200);
    pcg.SetPrintLevel(0);
    pcg.SetPreconditioner(amg);
    amg.Setup(B, X);
    r.setup = seconds(watch);
    watch.Clear();
    pcg.Mult(B, X);
    r.solve = seconds(watch);
    pcg.GetNumIterations(r.iterations);
    p.a->RecoverFEMSolution(X, *p.b, x);
    return r;
}

double solveWithSolverAmg(Problem& p)
{
    vornel::GfVariable variable(*p.space);
    vornel::SolverAmg::Settings settings;
    settings.nonConvergencePolicy = vornel::SolverNonConvergencePolicy::Throw;
    mfem::StopWatch watch;
    MPI_Barrier(MPI_COMM_WORLD);
    watch.Start();
    vornel::SolverAmg::solve(*p.a, *p.b, variable, p.essential, settings);
    return seconds(watch);
}

double factoriseWithMumps(Problem& p)
{
    mfem::ParGridFunction x(p.space.get());
    x = 0.0;
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    p.a->FormLinearSystem(p.essential, x, *p.b, A, X, B);
    vornel::Numerics::DirectSolver solver(vornel::Numerics::DirectMatrixType::SymmetricPositiveDefinite);
    mfem::StopWatch watch;
    MPI_Barrier(MPI_COMM_WORLD);
    watch.Start();
    solver.setOperator(A);
    double const t = seconds(watch);
    solver.mult(B, X);
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    mfem::Mpi::Init(argc, argv);
    mfem::Hypre::Init();
    bool const small = argc > 1 && std::string(argv[1]) == "--small";
    int const scale = small ? 2 : 1;

    struct Case
    {
        int order;
        int n;
        bool factorise;
    };
    // (order * n + 1)^3 degrees of freedom: 47^3 ≈ 1.0e5 and 101^3 ≈ 1.0e6.
    for (Case const c : {Case{1, 46, true}, Case{1, 100, false}, Case{2, 23, true}, Case{2, 50, false}})
    {
        Problem p(c.n / scale, c.order);
        std::string const tag = "order" + std::to_string(c.order) + "_dofs" +
                                std::to_string(p.space->GlobalTrueVSize());
        if (isMain()) std::cout << "problem: Poisson, order " << c.order << ", " << p.space->GlobalTrueVSize()
                                << " dofs, " << mfem::Mpi::WorldSize() << " processes" << std::endl;
        // Alternating twice and keeping the faster run of each leaves out first-touch
        // effects and some of the noise of a shared machine.
        PlainResult plain = solvePlain(p);
        double ours = solveWithSolverAmg(p);
        PlainResult const plainAgain = solvePlain(p);
        if (plainAgain.total() < plain.total()) plain = plainAgain;
        ours = std::min(ours, solveWithSolverAmg(p));
        figure("plain_form_" + tag, plain.form, "s");
        figure("plain_amg_setup_" + tag, plain.setup, "s");
        figure("plain_pcg_solve_" + tag, plain.solve, "s");
        figure("plain_pcg_iterations_" + tag, plain.iterations, "count");
        figure("plain_total_" + tag, plain.total(), "s");
        figure("solveramg_total_" + tag, ours, "s");
        figure("solveramg_over_plain_" + tag, ours / plain.total(), "ratio");
        if (c.factorise)
        {
            double const factorisation = factoriseWithMumps(p);
            figure("mumps_factorisation_" + tag, factorisation, "s");
            figure("mumps_factorisation_over_plain_amg_solve_" + tag, factorisation / (plain.setup + plain.solve),
                   "ratio");
        }
    }

    // Multigrid optimality: the count should stay roughly constant as h halves.
    for (int level = 0; level < 3; ++level)
    {
        Problem p((12 << level) / scale, 1);
        PlainResult const r = solvePlain(p);
        figure("pcg_iterations_refinement" + std::to_string(level) + "_dofs" +
                   std::to_string(p.space->GlobalTrueVSize()),
               r.iterations, "count");
    }
    return 0;
}
