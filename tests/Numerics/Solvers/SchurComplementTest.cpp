#include "Numerics/Solvers/BlockSystem.hpp"
#include "Numerics/Solvers/InPlaceSchurComplementOperator.hpp"
#include "Numerics/Solvers/PoissonFixture.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <array>
#include <cmath>
#include <memory>

using namespace vornel;

namespace {

// Two decoupled Poisson fields with circuit blocks listed between them:
//   field0, circuitA (2 values), field1, circuitB (1 value).
// The couplings are dense local columns, zero on essential rows; the circuit-circuit
// matrix is diagonally dominant, so the Schur complement stays positive definite.
struct CircuitSystem
{
    explicit CircuitSystem(double circuitBDiagonal = 50.0) : poisson(4)
    {
        poisson.a->FormLinearSystem(poisson.essentialTrueDofs, poisson.variable->getGridFunction(), *poisson.b, A, X,
                                    B);
        int const n = A.Height();
        offsets = mfem::Array<int>({0, n, n + 2, 2 * n + 2, 2 * n + 3});
        system = std::make_unique<BlockSystem>(
            offsets, std::vector<BlockInfo>{{"field0", n, BlockInfo::Field},
                                            {"circuitA", 2, BlockInfo::Circuit},
                                            {"field1", n, BlockInfo::Field},
                                            {"circuitB", 1, BlockInfo::Circuit}});
        int const rank = test::worldRank();
        auto fill = [&](mfem::DenseMatrix& c, int seed) {
            c.SetSize(n, c.Width());
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < c.Width(); ++j) c(i, j) = 0.05 * std::sin(1.0 + seed + 0.37 * i + 1.3 * j + rank);
            for (int d : poisson.essentialTrueDofs)
                for (int j = 0; j < c.Width(); ++j) c(d, j) = 0.0;
        };
        c0.SetSize(n, 2);
        c1.SetSize(n, 2);
        c2.SetSize(n, 1);
        fill(c0, 0);
        fill(c1, 1);
        fill(c2, 2);
        c0t.Transpose(c0);
        c1t.Transpose(c1);
        c2t.Transpose(c2);
        dA = mfem::DenseMatrix({{40.0, 1.0}, {1.0, 30.0}});
        dB = mfem::DenseMatrix(1);
        dB(0, 0) = circuitBDiagonal;
        dAB = mfem::DenseMatrix({{0.5}, {-0.25}});
        dBA.Transpose(dAB);

        mfem::BlockOperator& op = *system->op;
        op.SetBlock(0, 0, &A);
        op.SetBlock(2, 2, &A, 2.0);
        op.SetBlock(0, 1, &c0);
        op.SetBlock(1, 0, &c0t);
        op.SetBlock(2, 1, &c1, -1.0);
        op.SetBlock(1, 2, &c1t, -1.0);
        op.SetBlock(2, 3, &c2);
        op.SetBlock(3, 2, &c2t);
        op.SetBlock(1, 1, &dA);
        op.SetBlock(3, 3, &dB);
        op.SetBlock(1, 3, &dAB);
        op.SetBlock(3, 1, &dBA);

        mfem::BlockVector& b = *system->rhs;
        b.GetBlock(0) = B;
        b.GetBlock(2) = 1.0;
        b.GetBlock(1) = 0.0;
        b.GetBlock(3) = 0.0;
        // The circuit right-hand side lives on the main process only.
        if (rank == 0)
        {
            b.GetBlock(1)(0) = 1.0;
            b.GetBlock(1)(1) = -2.0;
            b.GetBlock(3)(0) = 3.0;
        }
    }

    // Relative residual of the full system at the system's solution, the circuit rows
    // summed over the processes and D taken once.
    double residual() const
    {
        mfem::BlockOperator const& op = *system->op;
        mfem::BlockVector const& x = *system->solution;
        mfem::BlockVector r(offsets);
        op.Mult(x, r);
        // Circuit rows: the local field parts are partial sums, D x_c is counted once.
        for (int c : {1, 3})
        {
            mfem::Vector circuitOnly(r.GetBlock(c).Size()), dx(r.GetBlock(c).Size());
            circuitOnly = 0.0;
            for (int q : {1, 3})
            {
                op.GetBlock(c, q).Mult(x.GetBlock(q), dx);
                circuitOnly.Add(op.GetBlockCoef(c, q), dx);
            }
            r.GetBlock(c) -= circuitOnly;
            MPI_Allreduce(MPI_IN_PLACE, r.GetBlock(c).GetData(), r.GetBlock(c).Size(), MPI_DOUBLE, MPI_SUM,
                          MPI_COMM_WORLD);
            r.GetBlock(c) += circuitOnly;
            mfem::Vector b(system->rhs->GetBlock(c));
            MPI_Allreduce(MPI_IN_PLACE, b.GetData(), b.Size(), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
            r.GetBlock(c) -= b;
        }
        for (int f : {0, 2}) r.GetBlock(f) -= system->rhs->GetBlock(f);
        double local[2] = {0.0, 0.0};
        for (int f : {0, 2})
        {
            local[0] += r.GetBlock(f) * r.GetBlock(f);
            local[1] += system->rhs->GetBlock(f) * system->rhs->GetBlock(f);
        }
        MPI_Allreduce(MPI_IN_PLACE, local, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        double const circuit = r.GetBlock(1) * r.GetBlock(1) + r.GetBlock(3) * r.GetBlock(3);
        return std::sqrt((local[0] + circuit) / local[1]);
    }

    test::PoissonProblem poisson;
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    mfem::Array<int> offsets;
    std::unique_ptr<BlockSystem> system;
    mfem::DenseMatrix c0, c1, c2, c0t, c1t, c2t, dA, dB, dAB, dBA;
};

void expectSameOnEveryProcess(mfem::Vector const& v)
{
    for (int i = 0; i < v.Size(); ++i)
    {
        double low = v(i), high = v(i);
        MPI_Allreduce(MPI_IN_PLACE, &low, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
        MPI_Allreduce(MPI_IN_PLACE, &high, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        EXPECT_EQ(low, high);
    }
}

TEST(InPlaceSchurComplementOperator, CgOnTheFieldPartSolvesTheFullSystem)
{
    CircuitSystem s;
    InPlaceSchurComplementOperator schur(*s.system);
    EXPECT_EQ(schur.circuitSize(), 3);
    EXPECT_EQ(schur.Height(), 2 * s.A.Height());
    mfem::CGSolver cg(MPI_COMM_WORLD);
    cg.SetRelTol(1e-13);
    cg.SetMaxIter(500);
    cg.iterative_mode = true;
    cg.SetOperator(schur);
    // The field blocks of the solution are the initial guess: starting from the answer
    // must take no iteration.
    schur.solve(cg, *s.system->solution, *s.system->rhs);
    EXPECT_TRUE(cg.GetConverged());
    EXPECT_LT(s.residual(), 1e-8);
    expectSameOnEveryProcess(s.system->solution->GetBlock(1));
    expectSameOnEveryProcess(s.system->solution->GetBlock(3));
    cg.SetAbsTol(1e-9);
    schur.solve(cg, *s.system->solution, *s.system->rhs);
    EXPECT_EQ(cg.GetNumIterations(), 0);
    EXPECT_LT(s.residual(), 1e-8);
}

// The circuit rows are the transposed coupling columns: a lower-left block set by the
// caller changes nothing.
TEST(InPlaceSchurComplementOperator, NeverReadsTheLowerLeftBlock)
{
    CircuitSystem plain, altered;
    mfem::DenseMatrix other(altered.c2t);
    other *= 3.0;
    altered.system->op->SetBlock(3, 2, &other, 0.5);
    for (CircuitSystem* s : {&plain, &altered})
    {
        InPlaceSchurComplementOperator schur(*s->system);
        mfem::CGSolver cg(MPI_COMM_WORLD);
        cg.SetRelTol(1e-13);
        cg.SetMaxIter(1000);
        cg.SetOperator(schur);
        schur.solve(cg, *s->system->solution, *s->system->rhs);
        EXPECT_TRUE(cg.GetConverged());
    }
    EXPECT_LT(plain.residual(), 1e-8);
    mfem::Vector difference(*altered.system->solution);
    difference -= *plain.system->solution;
    EXPECT_EQ(difference.Normlinf(), 0.0);
}

TEST(InPlaceSchurComplementOperator, WithoutCircuitBlocksActsAsTheSystemOperator)
{
    test::PoissonProblem poisson(3);
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    poisson.a->FormLinearSystem(poisson.essentialTrueDofs, poisson.variable->getGridFunction(), *poisson.b, A, X, B);
    mfem::Array<int> offsets({0, A.Height()});
    BlockSystem system(offsets, {{"field", A.Height(), BlockInfo::Field}});
    system.op->SetBlock(0, 0, &A, 2.0);
    InPlaceSchurComplementOperator schur(system);
    mfem::Vector y(A.Height()), expected(A.Height());
    A.Mult(B, expected);
    expected *= 2.0;
    schur.Mult(B, y);
    y -= expected;
    EXPECT_EQ(y.Normlinf(), 0.0);

    system.rhs->GetBlock(0) = B;
    mfem::CGSolver cg(MPI_COMM_WORLD);
    cg.SetRelTol(1e-12);
    cg.SetMaxIter(200);
    cg.SetOperator(schur);
    schur.solve(cg, *system.solution, *system.rhs);
    EXPECT_TRUE(cg.GetConverged());
}

// The real and imaginary parts of a complex system, one matrix on the diagonal and another
// off it with the signs of the time-harmonic blocks: the product reads each matrix once for
// both rows and gives the block operator's values to the bit, also where the coupling
// matrix has rows without entries.
TEST(InPlaceSchurComplementOperator, TwoFieldsSharingTheirMatricesActAsTheSystemOperator)
{
    test::PoissonProblem poisson(3, 2);
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    poisson.a->FormLinearSystem(poisson.essentialTrueDofs, poisson.variable->getGridFunction(), *poisson.b, A, X, B);
    mfem::ParBilinearForm mass(poisson.space.get());
    mfem::ConstantCoefficient sigma(3.7e4);
    mass.AddDomainIntegrator(new mfem::MassIntegrator(sigma));
    mass.Assemble();
    mass.Finalize();
    std::unique_ptr<mfem::HypreParMatrix> C(mass.ParallelAssemble());
    // Rows with nothing in them, as outside a conductor.
    mfem::Array<int> emptied;
    for (int i = 0; i < C->Height(); i += 3) emptied.Append(i);
    C->EliminateRows(emptied);
    int const n = A.Height();
    mfem::Array<int> offsets({0, n, 2 * n});
    for (auto [c00, c01, c10, c11] : {std::array{1.0, -1.0, -1.0, -1.0}, std::array{2.0, 0.5, -3.0, 1.0}})
    {
        BlockSystem system(offsets, {{"real", n, BlockInfo::Field}, {"imag", n, BlockInfo::Field}});
        system.op->SetBlock(0, 0, &A, c00);
        system.op->SetBlock(0, 1, C.get(), c01);
        system.op->SetBlock(1, 0, C.get(), c10);
        system.op->SetBlock(1, 1, &A, c11);
        InPlaceSchurComplementOperator schur(system);
        mfem::Vector x(2 * n), y(2 * n), expected(2 * n);
        for (int i = 0; i < 2 * n; ++i) x(i) = std::sin(0.37 * i + 0.1 * test::worldRank()) * std::pow(10.0, i % 7 - 3);
        system.op->Mult(x, expected);
        schur.Mult(x, y);
        for (int i = 0; i < 2 * n; ++i) ASSERT_EQ(y(i), expected(i)) << i;
    }
}

} // namespace
