// The skin-effect slab solved by the time-harmonic magnetic model through the simulation
// against the same system written directly on the library: copper (5.8e7 S/m) at 50 Hz,
// |x| <= delta, H0 = 1 A/m along z on both x faces, zero tangential A on the y faces,
// natural z faces; Nedelec order 2 on n^3 hexahedra (n = 35: about a million complex
// unknowns). Both sides solve the real 2x2 block form with flexible GMRES to 1e-6,
// preconditioned block-diagonally by AMS-PCG on A_re + A_im. Set-up, and assembly with the
// solve, are timed in seconds per million complex unknowns; a ratio above 1 means the
// model is slower. `--small` uses 12^3 cells.
#include "Base/Coefficients/CffConstant.hpp"
#include "BenchSupport.hpp"
#include "ComplexBlockSolve.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterial.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <format>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>

namespace {

using namespace vornel;
using namespace vornel::Electromagnetics::TimeHarmonicMagnetic;

constexpr int order = 2;
constexpr double sigma = 5.8e7;
constexpr double frequency = 50.0;
double const omega = 2.0 * std::numbers::pi * frequency;
double const mu0 = TimeHarmonicMagneticModel::vacuumPermeability;
double const delta = std::sqrt(2.0 / (omega * mu0 * sigma));

double timed(std::function<void()> const& step)
{
    MPI_Barrier(MPI_COMM_WORLD);
    auto const start = std::chrono::steady_clock::now();
    step();
    MPI_Barrier(MPI_COMM_WORLD);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Boundary attributes: 1 on the x faces, 2 on the y faces, 3 on the z faces.
mfem::Mesh slab(int n)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, 2.0 * delta, 2.0 * delta, 2.0 * delta);
    for (int v = 0; v < mesh.GetNV(); ++v) mesh.GetVertex(v)[0] -= delta;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        int const a = mesh.GetBdrAttribute(b);
        // The library's numbering: 1 and 6 the z faces, 2 and 4 the y faces, 3 and 5 the x faces.
        mesh.SetBdrAttribute(b, (a == 3 || a == 5) ? 1 : ((a == 2 || a == 4) ? 2 : 3));
    }
    mesh.SetAttributes();
    return mesh;
}

struct Times
{
    double setup = 0.0;
    double assembly = 0.0;
    double solve = 0.0;
    double mdofs = 0.0;
    int iterations = 0;
};

Times model(std::string const& path)
{
    Times t;
    auto simulation = Simulation::New("time-harmonic-bench", path);
    auto model = std::make_shared<TimeHarmonicMagneticModel>(frequency, Marker(Where::Volume, true), order,
                                                             vornel::Electromagnetics::Common::Formulation::A);
    model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        "copper", Marker(Where::Volume, true), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma), true));
    model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        "H0", Marker(Where::Boundary, {1}), std::make_shared<CffConstantVector>(0.0, 0.0, 1.0),
        std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
    model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>("y", Marker(Where::Boundary, {2})));
    simulation->getModelManager()->addModel(model);
    t.setup = timed([&] {
        model->initialize(*simulation->getDomain());
        model->registerForms(*simulation->getModelManager(), false);
    });
    // The model's solve assembles and solves; both are timed together.
    t.solve = timed([&] { model->solve(); });
    t.iterations = model->getSolver()->getLastIterations();
    t.mdofs = model->numberOfDofs() / 1e6;
    simulation.reset();
    return t;
}

Times plain(mfem::Mesh& serial)
{
    Times t;
    mfem::ParMesh pmesh(MPI_COMM_WORLD, serial);
    std::unique_ptr<mfem::ND_FECollection> fec;
    std::unique_ptr<mfem::ParFiniteElementSpace> space;
    std::unique_ptr<mfem::ParSesquilinearForm> a;
    std::unique_ptr<mfem::ParComplexLinearForm> b;
    std::unique_ptr<mfem::ParComplexGridFunction> x;
    mfem::ConstantCoefficient nu(1.0 / (1.25663706212e-6));
    mfem::ConstantCoefficient regularization(1e-6 / 1.25663706212e-6);
    mfem::ConstantCoefficient eddy(omega * sigma);
    mfem::Vector h(3), zero(3);
    h = 0.0;
    h(2) = -1.0;
    zero = 0.0;
    mfem::VectorConstantCoefficient minusH(h), none(zero);
    mfem::Array<int> xFaces(3), yFaces(3);
    xFaces = 0;
    xFaces[0] = 1;
    yFaces = 0;
    yFaces[1] = 1;
    t.setup = timed([&] {
        fec = std::make_unique<mfem::ND_FECollection>(order, 3);
        space = std::make_unique<mfem::ParFiniteElementSpace>(&pmesh, fec.get());
        a = std::make_unique<mfem::ParSesquilinearForm>(space.get(), mfem::ComplexOperator::HERMITIAN);
        a->AddDomainIntegrator(new mfem::CurlCurlIntegrator(nu), nullptr);
        a->AddDomainIntegrator(new mfem::VectorFEMassIntegrator(regularization), new mfem::VectorFEMassIntegrator(eddy));
        b = std::make_unique<mfem::ParComplexLinearForm>(space.get(), mfem::ComplexOperator::HERMITIAN);
        b->AddBoundaryIntegrator(new mfem::VectorFEBoundaryTangentLFIntegrator(minusH),
                                 new mfem::VectorFEBoundaryTangentLFIntegrator(none), xFaces);
        x = std::make_unique<mfem::ParComplexGridFunction>(space.get());
        *x = 0.0;
    });
    t.assembly = timed([&] {
        // Zeros kept: the two parts share their pattern when constraints are eliminated.
        a->Assemble(0);
        a->Finalize(0);
        b->Assemble();
    });
    t.solve = timed([&] {
        mfem::Array<int> essential;
        space->GetEssentialTrueDofs(yFaces, essential);
        mfem::OperatorHandle A;
        mfem::Vector X, B;
        a->FormLinearSystem(essential, *x, *b, A, X, B);
        bench::ComplexBlockSolve solve(A, B, *space);
        t.iterations = solve.solve(solve.innerPcg(0.01, 20));
        HYPRE_ClearAllErrors();
        a->RecoverFEMSolution(solve.stacked(), *b, *x);
    });
    t.mdofs = space->GlobalTrueVSize() / 1e6;
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    mfem::Hypre::Init();
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    bool const small = argc > 1 && std::string(argv[1]) == "--small";
    int const n = small ? 12 : 35;
    {
        auto serial = slab(n);
        std::string const path = vornel::bench::besideProgram(argv[0], std::format("time-harmonic-bench-{}.mesh", n));
        if (rank == 0)
        {
            std::ofstream out(path);
            out.precision(17);
            serial.Print(out);
        }
        MPI_Barrier(MPI_COMM_WORLD);
        Times const direct = plain(serial);
        Times const viaModel = model(path);
        if (rank == 0)
        {
            std::printf("problem: skin-effect slab, Nedelec order %d, %d^3 hexahedra, %.0f complex unknowns; FGMRES "
                        "iterations %d (model) and %d (plain)\n",
                        order, n, direct.mdofs * 1e6, viaModel.iterations, direct.iterations);
            for (auto [name, m, p] :
                 {std::tuple{"setup", viaModel.setup, direct.setup},
                  std::tuple{"assembly_and_solve", viaModel.solve, direct.assembly + direct.solve}})
            {
                std::printf("figure: time_harmonic_%s_model %.4f s/MDOF\n", name, m / viaModel.mdofs);
                std::printf("figure: time_harmonic_%s_plain %.4f s/MDOF\n", name, p / direct.mdofs);
            }
            double const total = viaModel.setup + viaModel.assembly + viaModel.solve;
            double const totalPlain = direct.setup + direct.assembly + direct.solve;
            std::printf("figure: time_harmonic_ratio %.3f model/plain\n", total / totalPlain);
        }
    }
    MPI_Finalize();
    return 0;
}
