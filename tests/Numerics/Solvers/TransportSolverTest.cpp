/*
 * Builds small discontinuous-Galerkin advection problems and checks how the step solver and its
 * preconditioners behave on them. Most tests start from a Transport, whose mass and transport
 * matrices go into a SolverFlow; setting a time step builds the system, and only then can a solve
 * run. The refinement test solves that same system a second time with its own GMRES to read the
 * iteration count. The remaining tests pin down refusals, reuse of a built system and the block
 * layout of a diagonal preconditioner.
 */
#include "Numerics/Solvers/PoissonFixture.hpp"
#include "Numerics/Solvers/PreconditionerAIR.hpp"
#include "Numerics/Solvers/SolverFlow.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <iostream>
#include <vector>

using vornel::Numerics::Solvers::PreconditionerAIR;
using vornel::Numerics::Solvers::SolverFlow;

namespace {

// Both components stay positive on the unit square (the second runs from 0.6 at x = 0 to 0.8 at x
// = 1), so flow enters at the left and bottom sides. The field has zero divergence.
void velocity(mfem::Vector const& p, mfem::Vector& v)
{
    v.SetSize(2);
    v(0) = 1.0;
    v(1) = 0.6 + 0.2 * p(0);
}

// Upwind discontinuous-Galerkin advection du/dt = M⁻¹ K u on the unit square.
struct Transport
{
    explicit Transport(int n, int order = 1)
        : collection(order, 2, mfem::BasisType::GaussLobatto), wind(2, velocity)
    {
        mfem::Mesh serial = mfem::Mesh::MakeCartesian2D(n, n, mfem::Element::QUADRILATERAL);
        mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial);
        space = std::make_unique<mfem::ParFiniteElementSpace>(mesh.get(), &collection);
        mfem::ParBilinearForm m(space.get());
        m.AddDomainIntegrator(new mfem::MassIntegrator);
        m.Assemble();
        m.Finalize();
        M.reset(m.ParallelAssemble());
        mfem::ParBilinearForm k(space.get());
        k.AddDomainIntegrator(new mfem::ConvectionIntegrator(wind, -1.0));
        k.AddInteriorFaceIntegrator(new mfem::NonconservativeDGTraceIntegrator(wind, -1.0));
        k.AddBdrFaceIntegrator(new mfem::NonconservativeDGTraceIntegrator(wind, -1.0));
        // The 0 keeps entries that happen to be zero, so K stores whole element blocks and its
        // pattern covers that of M.
        k.Assemble(0);
        k.Finalize(0);
        K.reset(k.ParallelAssemble());
    }

    // Element 0 stands for all of them, since shape and order are uniform: order 1 on
    // quadrilaterals gives 4.
    int blockSize() const { return space->GetFE(0)->GetDof(); }

    // Declaration order matters: the space points to the mesh and the collection, so it is
    // declared after both and destroyed before them.
    mfem::L2_FECollection collection;
    mfem::VectorFunctionCoefficient wind;
    std::unique_ptr<mfem::ParMesh> mesh;
    std::unique_ptr<mfem::ParFiniteElementSpace> space;
    std::unique_ptr<mfem::HypreParMatrix> M, K;
};

// Sums over all processes, so every one must call it; b must not be zero.
double relativeResidual(mfem::HypreParMatrix const& A, mfem::Vector const& x, mfem::Vector const& b)
{
    mfem::Vector r(b.Size());
    A.Mult(x, r);
    r -= b;
    return std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, r, r) / mfem::InnerProduct(MPI_COMM_WORLD, b, b));
}

// A step at a Courant number of about 5 on each mesh: AIR must keep GMRES at a few
// iterations however fine the mesh.
TEST(SolverFlow, AdvectionDominatedStepConvergesWithAirInFewIterationsUnderRefinement)
{
    std::vector<int> counts;
    for (int n : {16, 32, 64})
    {
        Transport t(n);
        // With h = 1/n and a horizontal speed of 1, dt / h = 5 on each mesh; n = 16 gives dt =
        // 0.3125.
        double const dt = 5.0 / n;
        SolverFlow solver(*t.M, *t.K, *t.space, SolverFlow::PrecType::Air);
        solver.SetTimeStep(dt);
        mfem::Vector r(t.M->Height()), k(t.M->Height());
        for (int i = 0; i < r.Size(); ++i) r(i) = 1.0 + std::sin(0.1 * i);
        k = 0.0;
        std::streambuf* previous = std::cout.rdbuf(nullptr);
        solver.Mult(r, k);
        std::cout.rdbuf(previous);
        EXPECT_LT(relativeResidual(*solver.getSystem(), k, r), 1e-8);

        PreconditionerAIR air(t.blockSize());
        mfem::GMRESSolver gmres(MPI_COMM_WORLD);
        gmres.SetKDim(50);
        gmres.SetRelTol(1e-9);
        gmres.SetMaxIter(100);
        // Must precede SetOperator, which hands the matrix on to the preconditioner; otherwise AIR
        // would be applied without one and throw.
        gmres.SetPreconditioner(air);
        gmres.SetOperator(*solver.getSystem());
        // GMRES starts from the k it is given. Left at the previous solution, it would finish
        // almost at once and the count would mean nothing.
        k = 0.0;
        gmres.Mult(r, k);
        EXPECT_TRUE(gmres.GetConverged());
        counts.push_back(gmres.GetNumIterations());
    }
    if (vornel::test::worldRank() == 0)
        std::cout << "[ AIR      ] GMRES iterations at 16, 32, 64 elements per side: " << counts[0] << ' ' << counts[1]
                  << ' ' << counts[2] << '\n';
    for (int c : counts) EXPECT_LE(c, 12);
    // Bounds the growth as well as the size: 7 iterations at 16 elements per side allow at most 9
    // at 64.
    EXPECT_LE(counts[2], counts[0] + 2);
}

TEST(SolverFlow, SystemIsRebuiltOnlyForANewStepAndAZeroStepGivesTheMass)
{
    Transport t(6);
    SolverFlow solver(*t.M, *t.K, *t.space, SolverFlow::PrecType::BlockIlu);
    mfem::Vector r(t.M->Height()), k(t.M->Height());
    r = 1.0;
    EXPECT_THROW(solver.Mult(r, k), std::logic_error);

    // -1 is the step of the system not yet built: it builds none, and the solve still refuses.
    solver.SetTimeStep(-1.0);
    EXPECT_EQ(solver.getSystem(), nullptr);
    EXPECT_THROW(solver.Mult(r, k), std::logic_error);
    solver.SetTimeStep(0.5);
    ASSERT_NE(solver.getSystem(), nullptr);
    mfem::HypreParMatrix const* first = solver.getSystem();
    solver.SetTimeStep(0.5);
    // Comparing addresses shows that an equal step keeps the very same matrix object.
    EXPECT_EQ(solver.getSystem(), first);

    solver.SetTimeStep(0.0);
    mfem::Vector viaSystem(r.Size()), viaMass(r.Size());
    for (int i = 0; i < r.Size(); ++i) r(i) = 0.5 + 0.01 * i;
    solver.getSystem()->Mult(r, viaSystem);
    t.M->Mult(r, viaMass);
    viaSystem -= viaMass;
    EXPECT_LT(viaSystem.Normlinf(), 1e-14);
    k = 0.0;
    std::streambuf* previous = std::cout.rdbuf(nullptr);
    // The right-hand side is M r, so solving with the zero-step system has to give r back.
    solver.Mult(viaMass, k);
    std::cout.rdbuf(previous);
    k -= r;
    EXPECT_LT(k.Normlinf(), 1e-7);
}

TEST(SolverFlow, MassEntriesOutsideTheTransportPatternAreRefusedEverywhere)
{
    Transport t(4);
    mfem::SparseMatrix identity(t.M->Height());
    for (int i = 0; i < identity.Height(); ++i) identity.Set(i, i, 1.0);
    identity.Finalize();
    auto pointwise = vornel::test::blockDiagonal(identity);
    // The identity takes the place of K and has only diagonal entries, while M couples the 4
    // unknowns of each element, so M has entries that K's pattern cannot hold.
    SolverFlow solver(*t.M, *pointwise, *t.space, SolverFlow::PrecType::BlockIlu);
    EXPECT_THROW(solver.SetTimeStep(0.1), std::runtime_error);
    EXPECT_EQ(solver.getSystem(), nullptr);
}

TEST(PreconditionerAIR, RefusesAnOperatorThatIsNoHypreMatrixAndAnApplyBeforeAnOperator)
{
    PreconditionerAIR air(1);
    mfem::Vector b(4), x(4);
    b = 1.0;
    try
    {
        air.Mult(b, x);
        ADD_FAILURE();
    }
    catch (std::logic_error const& e)
    {
        EXPECT_STREQ(e.what(), "PreconditionerAIR: Mult called before SetOperator.");
    }
    mfem::IdentityOperator identity(4);
    try
    {
        air.SetOperator(identity);
        ADD_FAILURE();
    }
    catch (std::invalid_argument const& e)
    {
        EXPECT_STREQ(e.what(), "AIR_prec requires a HypreParMatrix.");
    }
}

TEST(DynamicDiagonalPreconditioner, AppliesOneSolverPerBlock)
{
    // Offsets are running sums: blocks of 2, 3 and 1 entries. Only the first two get a solver, so
    // the height grows from 0 to 5 and not to 6.
    mfem::Array<int> offsets({0, 2, 5, 6});
    DynamicDiagonalPreconditioner preconditioner(offsets);
    EXPECT_EQ(preconditioner.Height(), 0);
    auto twice = std::make_shared<mfem::ScaledOperator>(new mfem::IdentityOperator(2), 2.0);
    auto thrice = std::make_shared<mfem::ScaledOperator>(new mfem::IdentityOperator(3), 3.0);
    preconditioner.AddSolver(twice);
    preconditioner.AddSolver(thrice);
    EXPECT_EQ(preconditioner.Height(), 5);
    EXPECT_EQ(preconditioner.Width(), 5);
    mfem::Vector x({1.0, 2.0, 3.0, 4.0, 5.0, 6.0}), y(6);
    // The -1 marks untouched entries: the last block has no solver, so y(5) must keep it.
    y = -1.0;
    preconditioner.Mult(x, y);
    mfem::Vector const expected({2.0, 4.0, 9.0, 12.0, 15.0, -1.0});
    for (int i = 0; i < 6; ++i) EXPECT_EQ(y(i), expected(i)) << i;
}

} // namespace
