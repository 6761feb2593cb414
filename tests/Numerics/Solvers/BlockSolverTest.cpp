#include "Core/Machine/Logger.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormFixtures.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Numerics/Solvers/BlockSolver.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

using namespace vornel;
using namespace vornel::Core::WeakForms;

namespace {

// Two coupled scalar fields on the unit cube: -Δu + u coupled by c · (u, w) to a second
// field of the same kind; u is prescribed (nonzero) on the boundary.
class BlockSolverTest : public ::testing::Test
{
  protected:
    BlockSolverTest()
        : serial(test::makeCube(4)), loaded(serial, "block"), h1(1, 3), space0(&loaded.pmesh(), &h1),
          space1(&loaded.pmesh(), &h1), u(&space0), w(&space1),
          manager({{&space0, MatrixType::SymmetricPositiveDefinite, false, false},
                   {&space1, MatrixType::SymmetricPositiveDefinite, false, false}},
                  AssemblyType::Legacy)
    {
        using Diffusion = GeneralBilinearForm<mfem::DiffusionIntegrator, 2>;
        using Mass = GeneralBilinearForm<mfem::MassIntegrator, 0>;
        using Source = GeneralLinearForm<mfem::DomainLFIntegrator, 0>;
        for (int j = 0; j < 2; ++j)
        {
            manager.field(j).addForm<Diffusion>("Diffusion", everywhere, one);
            manager.field(j).addForm<Mass>("Mass", everywhere, one);
            manager.field(j).addForm<Source>("Source", everywhere, one);
        }
        manager.addCouplingForm<GeneralBilinearForm<mfem::MixedScalarMassIntegrator, 0, false>>("Coupling", 0, 1,
                                                                                               everywhere, one);
        mfem::Array<int> boundary(loaded.pmesh().bdr_attributes.Max());
        boundary = 1;
        space0.GetEssentialTrueDofs(boundary, essential0);
        mfem::ConstantCoefficient two(2.0);
        u = 0.0;
        u.ProjectBdrCoefficient(two, boundary);
        w = 0.0;
    }

    std::vector<BlockSolver::FieldSpec> specs()
    {
        auto amg = [](mfem::HypreParMatrix& A, mfem::ParFiniteElementSpace&) -> std::shared_ptr<mfem::Solver> {
            auto solver = std::make_shared<mfem::HypreBoomerAMG>(A);
            solver->SetPrintLevel(0);
            solver->SetErrorMode(mfem::HypreSolver::IGNORE_HYPRE_ERRORS);
            return solver;
        };
        return {{essential0, u, amg}, {mfem::Array<int>(), w, amg}};
    }

    BlockSolver::Border border(int size)
    {
        BlockSolver::Border b;
        int const n = space0.GetTrueVSize() + space1.GetTrueVSize();
        for (int i = 0; i < 2; ++i)
        {
            mfem::Vector& column = b.columns.emplace_back(n);
            for (int r = 0; r < n; ++r) column(r) = 0.01 * std::cos(0.3 * r + i + test::worldRank());
        }
        b.matrix = mfem::DenseMatrix({{5.0, 0.5}, {0.5, 4.0}});
        b.rhs = mfem::Vector({1.0, -1.0});
        b.solution.SetSize(size);
        b.solution = 0.0;
        return b;
    }

    mfem::Mesh serial;
    test::LoadedMesh loaded;
    mfem::H1_FECollection h1;
    mfem::ParFiniteElementSpace space0, space1;
    mfem::ParGridFunction u, w;
    WeakFormManager manager;
    Marker everywhere{Where::Volume, true};
    std::shared_ptr<mfem::Coefficient const> one = std::make_shared<test::ConstantScalar>(1.0);
    mfem::Array<int> essential0;
    BlockSolver::Settings settings{1e-12, 0.0, 200, 0};
};

// A second solve from the first one's answer starts at a zero residual, which checks the
// answer against the whole bordered system the solver forms, essential rows included.
TEST_F(BlockSolverTest, BorderedSolveLeavesNoResidualAndTheSameBorderValuesEverywhere)
{
    BlockSolver::Border b = border(0);
    auto const [converged, initial] = BlockSolver::solve(manager, specs(), -0.3, settings, &b);
    EXPECT_TRUE(converged);
    EXPECT_GT(initial, 0.0);
    ASSERT_EQ(b.solution.Size(), 2);
    for (int i = 0; i < 2; ++i)
    {
        double low = b.solution(i), high = b.solution(i);
        MPI_Allreduce(MPI_IN_PLACE, &low, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
        MPI_Allreduce(MPI_IN_PLACE, &high, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        EXPECT_EQ(low, high);
    }
    // The prescribed values stay.
    mfem::Vector trueU(space0.GetTrueVSize());
    u.GetTrueDofs(trueU);
    for (int d : essential0) EXPECT_DOUBLE_EQ(trueU(d), 2.0);

    mfem::Vector const first(b.solution);
    auto const [again, residual] = BlockSolver::solve(manager, specs(), -0.3, settings, &b);
    EXPECT_TRUE(again);
    EXPECT_LT(residual, 1e-9 * initial);
    EXPECT_NEAR(b.solution(0), first(0), 1e-9);
    EXPECT_NEAR(b.solution(1), first(1), 1e-9);
}

// The border rows themselves: columnᵢ · x + (D y)ᵢ = rᵢ with the field values as solved,
// their prescribed entries included.
TEST_F(BlockSolverTest, TheBorderEquationsHoldAtTheSolution)
{
    BlockSolver::Border b = border(0);
    auto const [converged, initial] = BlockSolver::solve(manager, specs(), -0.3, settings, &b);
    ASSERT_TRUE(converged);
    int const n0 = space0.GetTrueVSize();
    mfem::Vector x(n0 + space1.GetTrueVSize());
    mfem::Vector part0(x, 0, n0), part1(x, n0, space1.GetTrueVSize());
    u.GetTrueDofs(part0);
    w.GetTrueDofs(part1);
    for (int i = 0; i < 2; ++i)
    {
        double row = b.columns[static_cast<std::size_t>(i)] * x;
        MPI_Allreduce(MPI_IN_PLACE, &row, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        for (int j = 0; j < 2; ++j) row += b.matrix(i, j) * b.solution(j);
        EXPECT_NEAR(row, b.rhs(i), 1e-9) << i;
    }
    // The border values matter: without them the border rows would not hold.
    EXPECT_GT(std::abs(b.solution(0)) + std::abs(b.solution(1)), 1e-3);
}

// The solution satisfies the equations of the fixture's forms, assembled here by the
// library alone and without any constraint, at every free row of both fields: the
// prescribed boundary values of u act on the rows of w through the coupling too.
TEST_F(BlockSolverTest, PrescribedValuesActThroughTheCoupling)
{
    double const coupling = -0.3;
    ASSERT_TRUE(BlockSolver::solve(manager, specs(), coupling, settings, nullptr).first);
    mfem::ConstantCoefficient unit(1.0);
    auto matrix = [&](mfem::ParFiniteElementSpace& space) {
        mfem::ParBilinearForm form(&space);
        form.AddDomainIntegrator(new mfem::DiffusionIntegrator(unit));
        form.AddDomainIntegrator(new mfem::MassIntegrator(unit));
        form.Assemble();
        form.Finalize();
        return std::unique_ptr<mfem::HypreParMatrix>(form.ParallelAssemble());
    };
    auto load = [&](mfem::ParFiniteElementSpace& space) {
        mfem::ParLinearForm form(&space);
        form.AddDomainIntegrator(new mfem::DomainLFIntegrator(unit));
        form.Assemble();
        return std::unique_ptr<mfem::HypreParVector>(form.ParallelAssemble());
    };
    mfem::ParMixedBilinearForm mixed(&space1, &space0);
    mixed.AddDomainIntegrator(new mfem::MixedScalarMassIntegrator(unit));
    mixed.Assemble();
    mixed.Finalize();
    std::unique_ptr<mfem::HypreParMatrix> M(mixed.ParallelAssemble());
    auto const A0 = matrix(space0), A1 = matrix(space1);
    auto const b0 = load(space0), b1 = load(space1);
    mfem::Vector U(space0.GetTrueVSize()), W(space1.GetTrueVSize());
    u.GetTrueDofs(U);
    w.GetTrueDofs(W);
    mfem::Vector r0(*b0), r1(*b1);
    A0->Mult(1.0, U, -1.0, r0);
    M->Mult(coupling, W, 1.0, r0);
    r0.SetSubVector(essential0, 0.0);
    A1->Mult(1.0, W, -1.0, r1);
    M->MultTranspose(coupling, U, 1.0, r1);
    double const scale = std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, *b1, *b1));
    EXPECT_LT(std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, r0, r0)), 1e-9 * scale);
    EXPECT_LT(std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, r1, r1)), 1e-9 * scale);
}

TEST_F(BlockSolverTest, ABorderColumnOfTheWrongLengthOnOneProcessStopsEveryProcess)
{
    BlockSolver::Border b = border(0);
    bool const failingHere = test::worldRank() == test::worldSize() - 1;
    if (failingHere) b.columns[1].SetSize(b.columns[1].Size() - 1);
    EXPECT_THROW_MSG(BlockSolver::solve(manager, specs(), -0.3, settings, &b),
                     std::exception,
                     failingHere ? "BlockSolver::solve: a border column does not have the field length."
                                 : "BlockSolver::solve: a border column does not have the field length on another "
                                   "process.");
    // Every process is still in step.
    b = border(0);
    EXPECT_TRUE(BlockSolver::solve(manager, specs(), -0.3, settings, &b).first);
}

TEST_F(BlockSolverTest, WithoutBorderColumnsItIsPlainBlockCg)
{
    BlockSolver::Border empty;
    empty.solution = mfem::Vector({7.0});
    auto const [converged, initial] = BlockSolver::solve(manager, specs(), 0.5, settings, &empty);
    EXPECT_TRUE(converged);
    EXPECT_EQ(empty.solution.Size(), 1);
    EXPECT_EQ(empty.solution(0), 7.0);
    auto const [again, residual] = BlockSolver::solve(manager, specs(), 0.5, settings, nullptr);
    EXPECT_LT(residual, 1e-9 * initial);
    // The coupling coefficient acts on both off-diagonal blocks: another coefficient
    // leaves a residual at this answer.
    auto const [other, changed] = BlockSolver::solve(manager, specs(), -0.5, settings, nullptr);
    EXPECT_GT(changed, 1e-3 * initial);
}

TEST_F(BlockSolverTest, RefusesAWrongSpecCountAndReportsNonConvergenceOnEveryProcess)
{
    auto one = specs();
    one.pop_back();
    EXPECT_THROW(
        {
            try
            {
                BlockSolver::solve(manager, one, 0.5, settings, nullptr);
            }
            catch (std::runtime_error const& e)
            {
                EXPECT_STREQ(e.what(), "BlockSolver::solve: one FieldSpec per manager field is required.");
                throw;
            }
        },
        std::runtime_error);

    BlockSolver::Settings const short_{1e-14, 0.0, 1, 0};
    // Not silenced by the log level.
    Verbosity const level = Logger::getLogLevel();
    Logger::setLogLevel(Verbosity::ERROR);
    ::testing::internal::CaptureStdout();
    auto const [converged, initial] = BlockSolver::solve(manager, specs(), 0.5, short_, nullptr);
    std::string const out = ::testing::internal::GetCapturedStdout();
    Logger::setLogLevel(level);
    EXPECT_FALSE(converged);
    EXPECT_NE(out.find("[BlockSolver] CG did not converge in 1 iterations (final residual "), std::string::npos) << out;
    // The last iterate is written back.
    EXPECT_GT(w.Normlinf(), 0.0);
}

} // namespace

// A kept system solves with new prescribed values and loads as a system assembled afresh
// does, and is built again on every process when anything it depends on changes on any one
// of them: the key, the essential dofs, an assembly of the forms by another solve.
TEST_F(BlockSolverTest, AKeptSystemSolvesAsAFreshOneUntilAnythingItDependsOnChanges)
{
    mfem::Array<int> boundary(loaded.pmesh().bdr_attributes.Max());
    boundary = 1;
    auto solve = [&](double prescribed, BlockSolver::Kept* kept, std::vector<BlockSolver::FieldSpec> const& s) {
        u = 0.0;
        mfem::ConstantCoefficient value(prescribed);
        u.ProjectBdrCoefficient(value, boundary);
        w = 0.0;
        BlockSolver::Border b = border(0);
        EXPECT_TRUE(BlockSolver::solve(manager, s, -0.3, settings, &b, kept).first);
        mfem::Vector values(space0.GetTrueVSize() + space1.GetTrueVSize());
        mfem::Vector part0(values, 0, space0.GetTrueVSize()), part1(values, space0.GetTrueVSize(), space1.GetTrueVSize());
        u.GetTrueDofs(part0);
        w.GetTrueDofs(part1);
        return values;
    };
    auto distance = [](mfem::Vector a, mfem::Vector const& b) {
        a -= b;
        double const d = a.Normlinf();
        double largest = 0.0;
        MPI_Allreduce(&d, &largest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        return largest;
    };
    BlockSolver::Kept kept;
    kept.setKey(std::vector<double>{1.0});
    solve(2.0, &kept, specs());
    EXPECT_FALSE(kept.keptLast());
    auto const again = solve(3.0, &kept, specs());
    EXPECT_TRUE(kept.keptLast());
    auto const fresh = solve(3.0, nullptr, specs());
    EXPECT_GT(distance(fresh, mfem::Vector(fresh.Size()) = 0.0), 1.0);
    EXPECT_LT(distance(again, fresh), 1e-10);
    // The fresh solve assembled the forms anew.
    solve(3.0, &kept, specs());
    EXPECT_FALSE(kept.keptLast());
    solve(3.0, &kept, specs());
    EXPECT_TRUE(kept.keptLast());

    // One essential dof fewer on one process only.
    int owner = essential0.Size() > 0 ? test::worldRank() : -1;
    MPI_Allreduce(MPI_IN_PLACE, &owner, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    auto fewer = specs();
    if (test::worldRank() == owner) fewer[0].essentialTrueDofs.DeleteLast();
    auto const changed = solve(3.0, &kept, fewer);
    EXPECT_FALSE(kept.keptLast());
    EXPECT_LT(distance(changed, solve(3.0, nullptr, fewer)), 1e-10);

    solve(3.0, &kept, specs());
    solve(3.0, &kept, specs());
    EXPECT_TRUE(kept.keptLast());
    kept.setKey(std::vector<double>{2.0});
    solve(3.0, &kept, specs());
    EXPECT_FALSE(kept.keptLast());
    kept.setKey(std::nullopt);
    solve(3.0, &kept, specs());
    EXPECT_FALSE(kept.keptLast());
}

// A field whose forms and coupling act on the cells of x < 1/2 alone, as a model on part of
// the mesh: the dofs that only the other cells carry have empty rows in its block and in the
// coupling. They keep the values they start from, in a solve assembled afresh and in one that
// serves a kept system, and the rest solves as without them.
TEST(BlockSolverOnPartOfTheMesh, DofsNoFormTouchesKeepTheirValues)
{
    mfem::Mesh serial = test::makeCube(4);
    for (int e = 0; e < serial.GetNE(); ++e)
    {
        mfem::Vector centre(3);
        serial.GetElementCenter(e, centre);
        serial.SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
    }
    serial.SetAttributes();
    test::LoadedMesh loaded(serial, "block-part");
    mfem::H1_FECollection h1(2, 3);
    mfem::ParFiniteElementSpace space0(&loaded.pmesh(), &h1), space1(&loaded.pmesh(), &h1);
    mfem::ParGridFunction u(&space0), w(&space1);
    WeakFormManager manager({{&space0, MatrixType::SymmetricPositiveDefinite, false, false},
                             {&space1, MatrixType::SymmetricPositiveDefinite, false, false}},
                            AssemblyType::Legacy);
    Marker const everywhere{Where::Volume, true};
    Marker const part(Where::Volume, {1});
    std::shared_ptr<mfem::Coefficient const> one = std::make_shared<test::ConstantScalar>(1.0);
    using Diffusion = GeneralBilinearForm<mfem::DiffusionIntegrator, 2>;
    using Mass = GeneralBilinearForm<mfem::MassIntegrator, 0>;
    using Source = GeneralLinearForm<mfem::DomainLFIntegrator, 0>;
    manager.field(0).addForm<Diffusion>("Diffusion", everywhere, one);
    manager.field(0).addForm<Mass>("Mass", everywhere, one);
    manager.field(0).addForm<Source>("Source", everywhere, one);
    manager.field(1).addForm<Diffusion>("Diffusion", part, one);
    manager.field(1).addForm<Mass>("Mass", part, one);
    manager.field(1).addForm<Source>("Source", part, one);
    manager.addCouplingForm<GeneralBilinearForm<mfem::MixedScalarMassIntegrator, 0, false>>("Coupling", 0, 1, part,
                                                                                           one);
    // The dofs of w that no cell of x < 1/2 carries, on any process.
    mfem::ParGridFunction touched(&space1);
    touched = 0.0;
    mfem::Array<int> dofs;
    for (int e = 0; e < loaded.pmesh().GetNE(); ++e)
        if (loaded.pmesh().GetAttribute(e) == 1)
        {
            space1.GetElementVDofs(e, dofs);
            for (int d : dofs) touched(mfem::FiniteElementSpace::DecodeDof(d)) = 1.0;
        }
    mfem::Vector summed(space1.GetTrueVSize());
    space1.GetProlongationMatrix()->MultTranspose(touched, summed);
    touched.Distribute(summed);
    auto amg = [](mfem::HypreParMatrix& A, mfem::ParFiniteElementSpace&) -> std::shared_ptr<mfem::Solver> {
        auto solver = std::make_shared<mfem::HypreBoomerAMG>(A);
        solver->SetPrintLevel(0);
        return solver;
    };
    BlockSolver::Settings const settings{1e-12, 0.0, 200, 0};
    BlockSolver::Kept kept;
    kept.setKey(std::vector<double>{1.0});
    std::vector<double> inside;
    for (double const start : {5.0, -2.0})
    {
        SCOPED_TRACE(start);
        u = 0.0;
        w = start;
        std::vector<BlockSolver::FieldSpec> specs{{mfem::Array<int>(), u, amg}, {mfem::Array<int>(), w, amg}};
        EXPECT_TRUE(BlockSolver::solve(manager, specs, 0.5, settings, nullptr, &kept).first);
        EXPECT_EQ(kept.keptLast(), start < 0.0);
        double heldOff = 0.0, within = 0.0;
        for (int d = 0; d < w.Size(); ++d)
        {
            if (touched(d) == 0.0)
                heldOff = std::max(heldOff, std::abs(w(d) - start));
            else
                within = std::max(within, std::abs(w(d)));
        }
        MPI_Allreduce(MPI_IN_PLACE, &heldOff, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        MPI_Allreduce(MPI_IN_PLACE, &within, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        EXPECT_EQ(heldOff, 0.0);
        EXPECT_GT(within, 0.01);
        inside.push_back(within);
    }
    EXPECT_NEAR(inside[1], inside[0], 1e-9 * inside[0]);
}
