// The complex direct solve of a time-harmonic H(curl) system: MUMPS in complex arithmetic on
// the complex matrix, as SolverMumps solves it, against MUMPS in real arithmetic on the real
// 2 x 2 block form of the same matrix, on hexahedra at orders 1 and 2 (`--small`: fewer
// cells). The fastest of three analyses and factorisations and of three solves, their ratios
// (real over complex), and the largest difference of the two solutions relative to the
// largest entry.
#include "BenchSupport.hpp"
#include "Numerics/Solvers/Mumps.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <format>
#include <memory>
#include <string>

using vornel::Numerics::DirectMatrixType;
using vornel::Numerics::MumpsSolver;

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    bool small = false;
    for (int a = 1; a < argc; ++a) small = small || std::string(argv[a]) == "--small";
    session.problem("curl-curl + mass + i omega sigma mass, field fixed on the boundary, a uniform source");
    struct Case
    {
        int order;
        int elementsPerSide;
    };
    Case const cases[] = {{1, small ? 8 : 16}, {2, small ? 5 : 10}};
    for (Case const& c : cases) {
        int const n = c.elementsPerSide;
        auto serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
        serial.Clear();
        mfem::ND_FECollection fec(c.order, 3);
        mfem::ParFiniteElementSpace fes(&mesh, &fec);
        mfem::Array<int> essential;
        fes.GetBoundaryTrueDofs(essential);

        mfem::ConstantCoefficient one(1.0), omegaSigma(40.0);
        mfem::ParSesquilinearForm a(&fes);
        a.AddDomainIntegrator(new mfem::CurlCurlIntegrator(one), nullptr);
        a.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(one), new mfem::VectorFEMassIntegrator(omegaSigma));
        a.Assemble();
        a.Finalize();
        mfem::Vector direction({1.0, 0.5, 0.25});
        mfem::VectorConstantCoefficient source(direction);
        mfem::ParComplexLinearForm b(&fes);
        b.AddDomainIntegrator(new mfem::VectorFEDomainLFIntegrator(source), nullptr);
        b.Assemble();
        mfem::ParComplexGridFunction x(&fes);
        x = 0.0;
        mfem::OperatorHandle A;
        mfem::Vector X, B;
        a.FormLinearSystem(essential, x, b, A, X, B, 0);
        auto* complexMatrix = A.As<mfem::ComplexHypreParMatrix>();
        std::unique_ptr<mfem::HypreParMatrix> blockForm(complexMatrix->GetSystemMatrix());
        session.problem(std::format("order {}: {}^3 hexahedra, {} complex unknowns", c.order, n,
                                    fes.GlobalTrueVSize()));

        mfem::Vector complexSolution(X.Size()), realSolution(X.Size());
        MumpsSolver complexSolver(MPI_COMM_WORLD, DirectMatrixType::Unsymmetric);
        MumpsSolver realSolver(MPI_COMM_WORLD, DirectMatrixType::Unsymmetric);
        // Each factorisation runs three times, in turn with the other, and the fastest counts:
        // the first one also pays for MUMPS's first start.
        double complexFactor = 1e300, realFactor = 1e300;
        for (int r = 0; r < 3; ++r) {
            complexFactor = std::min(complexFactor, vornel::bench::bestSeconds(1, [&] {
                complexSolver.SetOperator(*complexMatrix);
            }));
            realFactor = std::min(realFactor, vornel::bench::bestSeconds(1, [&] { realSolver.SetOperator(*blockForm); }));
        }
        double const complexSolve = vornel::bench::bestSeconds(3, [&] { complexSolver.Mult(B, complexSolution); });
        double const realSolve = vornel::bench::bestSeconds(3, [&] { realSolver.Mult(B, realSolution); });

        double scale = complexSolution.Normlinf();
        realSolution -= complexSolution;
        double difference = realSolution.Normlinf();
        MPI_Allreduce(MPI_IN_PLACE, &scale, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        MPI_Allreduce(MPI_IN_PLACE, &difference, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);

        std::string const tag = std::format("complex_direct_p{}", c.order);
        session.figure(tag + "_complex_factorisation", complexFactor, "s");
        session.figure(tag + "_real_block_factorisation", realFactor, "s");
        session.figure(tag + "_factorisation_real_over_complex", realFactor / complexFactor, "ratio");
        session.figure(tag + "_complex_solve", complexSolve, "s");
        session.figure(tag + "_real_block_solve", realSolve, "s");
        session.figure(tag + "_solve_real_over_complex", realSolve / complexSolve, "ratio");
        session.figure(tag + "_largest_relative_difference", difference / scale, "");
    }
    return 0;
}
