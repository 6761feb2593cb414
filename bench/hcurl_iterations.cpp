// Iteration counts of the two H(curl) preconditioners at orders 1-4 over three uniform
// refinements of the unit cube (hexahedra), each on the problem its test asserts:
//   - AMS-PCG: curl curl E + E = f with a smooth field E fixed tangentially on the
//     boundary, our auxiliary-space Maxwell solver (built on the caller's coordinates at
//     order 1) inside HYPRE's PCG to a 1e-10 relative residual (tests/Numerics/Solvers);
//   - p-multigrid PCG: curl-curl + mass with zero tangential field on the boundary and a
//     right-hand side of ones, conjugate gradients preconditioned by one V-cycle over the
//     orders (Chebyshev order 2 in the Hiptmair smoother, MUMPS on order 1) to 1e-8
//     (tests/Numerics/Multigrid).
// Coarsest meshes 4^3 (order 1), 3^3 (order 2) and 2^3 (orders 3, 4). An optimal
// preconditioner keeps each row flat: the goal is at most one more iteration per
// refinement. The seconds of each build and solve are printed beside the counts.
#include "BenchSupport.hpp"

#include "Numerics/Multigrid/HCurlFixture.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/NedelecFixture.hpp"

#include <mfem.hpp>

#include <format>

namespace {

int coarsestElementsPerSide(int order)
{
    return order == 1 ? 4 : order == 2 ? 3 : 2;
}

int amsIterations(int n, int order)
{
    vornel::test::NedelecProblem problem(n, order);
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    problem.form(A, X, B);
    auto ams = vornel::makeUnconstrainedCoordinateAms(*problem.space, order, A, false);
    return vornel::test::pcgIterations(A, X, B, *ams);
}

} // namespace

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    mfem::Hypre::Init();
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    session.problem("curl-curl + mass on the unit cube, hexahedra, orders 1-4, coarsest mesh 4^3 (order 1), 3^3 "
                    "(order 2), 2^3 (orders 3, 4), refined twice; goal: at most +1 iteration per refinement");
    for (int order = 1; order <= 4; ++order)
        for (int refinement = 0; refinement < 3; ++refinement)
        {
            int const n = coarsestElementsPerSide(order) << refinement;
            std::string const tag = std::format("p{}_{}cubed", order, n);
            int iterations = 0;
            double seconds = vornel::bench::bestSeconds(1, [&] { iterations = amsIterations(n, order); });
            session.figure("ams_pcg_iterations_" + tag, iterations, "iterations, pinned in the AMS test");
            session.figure("ams_pcg_seconds_" + tag, seconds, "s");
            seconds = vornel::bench::bestSeconds(1, [&] {
                iterations = vornel::test::pMultigridPcgIterations(vornel::test::HCurlProblem(n, order));
            });
            session.figure("pmultigrid_pcg_iterations_" + tag, iterations, "iterations, goal <= 6 + refinements");
            session.figure("pmultigrid_pcg_seconds_" + tag, seconds, "s");
        }
    return 0;
}
