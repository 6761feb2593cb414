// The matrix-level tools of the solver layer: line-block smoothing, zero-row repair,
// BoomerAMG options and the residual monitor.
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Solvers/IterativeResidualMonitor.hpp"
#include "Numerics/Solvers/LineBlockSmoother.hpp"
#include "Numerics/Solvers/PoissonFixture.hpp"
#include "Core/MFEM/EmptyRows.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>

using namespace vornel;

namespace {

// Only the first and last rows lack a neighbour. For n = 3 with 2 and -1 the rows are (2, -1, 0),
// (-1, 2, -1) and (0, -1, 2).
mfem::SparseMatrix tridiagonal(int n, double diagonal, double offDiagonal)
{
    mfem::SparseMatrix T(n, n);
    for (int i = 0; i < n; ++i)
    {
        if (i > 0) T.Add(i, i - 1, offDiagonal);
        T.Add(i, i, diagonal);
        if (i + 1 < n) T.Add(i, i + 1, offDiagonal);
    }
    T.Finalize();
    return T;
}

TEST(LineBlockSmoother, TridiagonalRowsFormLinesOfAtMostThirtyTwo)
{
    mfem::SparseMatrix local = tridiagonal(100, 2.0, -1.0);
    auto A = test::blockDiagonal(local);
    Numerics::LineBlockSmoother smoother(*A, 0.5, 32);

    auto const& blocks = smoother.getBlocks();
    // 100 rows in lines of at most 32 give three full lines and one of 100 - 96 = 4. The counter
    // runs on across the lines, so together they must hold each row once and in order.
    ASSERT_EQ(blocks.size(), 4u);
    int next = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k)
    {
        ASSERT_EQ(blocks[k].size(), k < 3 ? 32u : 4u);
        for (int row : blocks[k]) EXPECT_EQ(row, next++);
    }

    // Each line is solved exactly and the couplings between lines are left out.
    mfem::Vector x(100), y(100);
    x.Randomize(7);
    smoother.Mult(x, y);
    for (auto const& block : blocks)
    {
        for (std::size_t k = 0; k < block.size(); ++k)
        {
            // Rebuilds the row of the matrix from the members of its own line only. Row 31 ends
            // the first line, so its coupling to row 32 is left out here although the matrix has
            // it.
            double Ty = 2.0 * y(block[k]);
            if (k > 0) Ty -= y(block[k - 1]);
            if (k + 1 < block.size()) Ty -= y(block[k + 1]);
            EXPECT_NEAR(Ty, x(block[k]), 1e-12);
        }
    }
}

TEST(LineBlockSmoother, DiagonalMatrixGivesJacobi)
{
    mfem::SparseMatrix local(5, 5);
    for (int i = 0; i < 5; ++i) local.Add(i, i, i + 1.0);
    local.Finalize();
    auto A = test::blockDiagonal(local);
    Numerics::LineBlockSmoother smoother(*A, 0.5, 32);
    // Without couplings no row can join another, so each is a line of its own and the solve is a
    // division by the diagonal: 6, 3, 2, 1.5 and 1.2.
    EXPECT_EQ(smoother.getBlocks().size(), 5u);
    mfem::Vector x(5), y(5);
    x = 6.0;
    smoother.Mult(x, y);
    for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(y(i), 6.0 / (i + 1.0));
}

TEST(LineBlockSmoother, ALineEndingAtAVisitedRowContinuesOnlyToAStrongUnvisitedOne)
{
    // Row 1 couples to 0 (|-4|, strongest, already in row 0's line) and to 2 (|-1|),
    // which is below 0.5 * 4: the line {0, 1} stops there and row 2 starts its own.
    mfem::SparseMatrix local(3, 3);
    local.Add(0, 0, 10.0);
    local.Add(0, 1, -4.0);
    local.Add(1, 0, -4.0);
    local.Add(1, 1, 10.0);
    local.Add(1, 2, -1.0);
    local.Add(2, 1, -1.0);
    local.Add(2, 2, 10.0);
    local.Finalize();
    auto A = test::blockDiagonal(local);
    Numerics::LineBlockSmoother smoother(*A, 0.5, 32);
    // The comparison also fixes the order of the rows within a line and of the lines themselves.
    EXPECT_EQ(smoother.getBlocks(), (std::vector<std::vector<int>>{{0, 1}, {2}}));
}

TEST(LineBlockSmoother, VanishingPivotStaysFinite)
{
    // A line whose block is singular (a zero column) still applies without NaN.
    mfem::SparseMatrix local(2, 2);
    local.Add(0, 0, 0.0);
    local.Add(0, 1, 1.0);
    local.Add(1, 0, 0.0);
    local.Add(1, 1, 0.0);
    local.Finalize();
    auto A = test::blockDiagonal(local);
    Numerics::LineBlockSmoother smoother(*A, 0.5, 32);
    // The coupling from row 0 to row 1 puts both rows in one line. Its block is (0, 1; 0, 0), so
    // the very first pivot is zero and a plain elimination would divide by it. Only finiteness is
    // asked of the result, not a value.
    ASSERT_EQ(smoother.getBlocks().size(), 1u);
    mfem::Vector x(2), y(2);
    x(0) = 1.0;
    x(1) = 2.0;
    smoother.Mult(x, y);
    EXPECT_TRUE(std::isfinite(y(0)) && std::isfinite(y(1)));
}

// Flattens this process's rows into triples of row, column and value, so comparing two lists
// covers the sparsity pattern as well as the numbers. A 3.0 at (2, 2) becomes 2, 2, 3. Merging the
// diagonal and off-diagonal parts brings in couplings to dofs of other processes.
std::vector<double> rowEntries(mfem::HypreParMatrix& A)
{
    mfem::SparseMatrix merged;
    A.MergeDiagAndOffd(merged);
    std::vector<double> entries;
    for (int i = 0; i < merged.Height(); ++i)
    {
        mfem::Array<int> columns;
        mfem::Vector values;
        merged.GetRow(i, columns, values);
        for (int k = 0; k < columns.Size(); ++k)
        {
            entries.push_back(i);
            entries.push_back(columns[k]);
            entries.push_back(values(k));
        }
    }
    return entries;
}

TEST(ZeroRowRepair, MatrixWithoutZeroRowsIsUnchanged)
{
    test::PoissonProblem problem(3);
    // The caller owns the assembled matrix, hence the delete at the end. The entries are copied
    // out before the repair because it works on the matrix in place.
    mfem::HypreParMatrix* A = problem.a->ParallelAssemble();
    std::vector<double> const before = rowEntries(*A);
    addUnitDiagonalToZeroRows(*A);
    EXPECT_EQ(rowEntries(*A), before);
    delete A;
}

TEST(ZeroRowRepair, ZeroRowOnOneProcessGainsAUnitDiagonalOnly)
{
    // Row 2 of the first process has no stored entry at all, so HYPRE's own repair
    // cannot reach it.
    bool const withHole = test::worldRank() == 0;
    mfem::SparseMatrix local(4, 4);
    for (int i = 0; i < 4; ++i)
    {
        if (withHole && i == 2) continue;
        local.Add(i, i, 3.0);
    }
    local.Finalize();
    auto A = test::blockDiagonal(local);
    addUnitDiagonalToZeroRows(*A);
    mfem::Vector diagonal;
    A->GetDiag(diagonal);
    ASSERT_EQ(diagonal.Size(), 4);
    // Exact equality is meant: the rows that were not empty must keep their 3.0, on the first
    // process and on all others.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(diagonal(i), withHole && i == 2 ? 1.0 : 3.0) << i;
    // A second repair finds nothing left to do.
    std::vector<double> const repaired = rowEntries(*A);
    addUnitDiagonalToZeroRows(*A);
    EXPECT_EQ(rowEntries(*A), repaired);
}

TEST(ZeroRowRepair, AnEmptyRowHoldsItsDofWhereTheSolutionStarts)
{
    // Row 1 of the last process is empty; its right-hand side (a load on faces no cell of the
    // model carries) must not move the dof.
    bool const withHole = test::worldRank() == test::worldSize() - 1;
    mfem::SparseMatrix local(3, 3);
    for (int i = 0; i < 3; ++i)
        if (!(withHole && i == 1)) local.Add(i, i, 2.0);
    local.Finalize();
    auto A = test::blockDiagonal(local);
    mfem::Vector X(3), B(3);
    X = 5.0;
    B = 4.0;
    // Has to come before the diagonal is read, since it changes both the matrix and B.
    holdEmptyRows(*A, X, B);
    mfem::Vector solved(3);
    A->GetDiag(solved);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(B(i), withHole && i == 1 ? 5.0 : 4.0) << i;
        // The matrix is diagonal, so this quotient is the solution. The empty row gives 5 / 1 = 5,
        // the value X started with, and the others give 4 / 2 = 2.
        EXPECT_EQ(B(i) / solved(i), withHole && i == 1 ? 5.0 : 2.0) << i;
    }
}

// Position 1 is the way down the cycle, 2 the way up and 3 the coarsest level. The start value -1
// is none of the types expected below, so a query that sets nothing fails the comparison.
int cycleRelaxType(mfem::HypreBoomerAMG& amg, int position)
{
    HYPRE_Int type = -1;
    HYPRE_BoomerAMGGetCycleRelaxType(amg, &type, position);
    return type;
}

TEST(HypreSettings, RelaxCodesMapToHypreRelaxationTypes)
{
    test::PoissonProblem problem(2);
    std::unique_ptr<mfem::HypreParMatrix> A(problem.a->ParallelAssemble());
    struct Case
    {
        int code;
        int expected;
    };
    // Codes 8 and 6 pass through unchanged, while 20 becomes 8 and 116 becomes 16. Each case gets
    // a new preconditioner, so no option carries over from the case before.
    for (auto const c : {Case{8, 8}, Case{20, 8}, Case{116, 16}, Case{6, 6}})
    {
        mfem::HypreBoomerAMG amg(*A);
        HypreSettings settings;
        settings.relaxType = c.code;
        settings.apply(amg);
        EXPECT_EQ(cycleRelaxType(amg, 1), c.expected) << c.code;
    }
    auto amg = makeBoomerAmg(*A, 0);
    EXPECT_EQ(cycleRelaxType(*amg, 1), 8);
}

TEST(HypreSettings, ElasticityWithChebyshevSmoothsTheCoarsestLevelToo)
{
    mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::H1_FECollection collection(1, 3);
    // Three components per node, one for each displacement direction, as the elasticity integrator
    // requires.
    mfem::ParFiniteElementSpace space(&mesh, &collection, 3);
    mfem::ParBilinearForm a(&space);
    mfem::ConstantCoefficient one(1.0);
    a.AddDomainIntegrator(new mfem::ElasticityIntegrator(one, one));
    a.Assemble();
    a.Finalize();
    std::unique_ptr<mfem::HypreParMatrix> A(a.ParallelAssemble());
    mfem::HypreBoomerAMG amg(*A);
    HypreSettings settings;
    settings.relaxType = 116;
    settings.elasticitySpace = &space;
    settings.apply(amg);
    // The coarsest level is asked for here, where the test above looks only at the way down. No
    // solve is needed, since the options can be read back as soon as they are applied.
    EXPECT_EQ(cycleRelaxType(amg, 3), 16);
}

TEST(IterativeResidualMonitor, RecordsTheFinalNormWithoutPrintingIt)
{
    test::PoissonProblem problem(3);
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
    problem.a->FormLinearSystem(problem.essentialTrueDofs, problem.variable->getGridFunction(), *problem.b, A, X,
                                B);
    IterativeResidualMonitor monitor;
    monitor.setMainProcess(test::worldRank() == 0);
    mfem::CGSolver cg(MPI_COMM_WORLD);
    cg.SetRelTol(1e-10);
    cg.SetMaxIter(100);
    cg.SetOperator(A);
    cg.SetMonitor(monitor);
    ::testing::internal::CaptureStdout();
    cg.Mult(B, X);
    std::string const printed = ::testing::internal::GetCapturedStdout();
    std::size_t lines = 0;
    // Each search starts one character past the last hit, so every occurrence is counted once and
    // the loop ends when none is left.
    for (std::size_t at = printed.find("Iteration: "); at != std::string::npos; at = printed.find("Iteration: ", at + 1))
        ++lines;
    auto const& history = monitor.getResidualHistory();
    // Asserted on every process: the history is kept everywhere, even where nothing is printed.
    ASSERT_GT(history.size(), 2u);
    if (test::worldRank() == 0)
    {
        // The final norm enters the history without a line of its own, so a history of 12 norms
        // goes with 11 printed lines.
        EXPECT_EQ(lines + 1, history.size());
        EXPECT_EQ(printed.substr(0, 13), "Iteration: 0 ");
    }
    else
    {
        EXPECT_EQ(lines, 0u);
    }
    monitor.clear();
    EXPECT_TRUE(monitor.getResidualHistory().empty());
}

} // namespace
