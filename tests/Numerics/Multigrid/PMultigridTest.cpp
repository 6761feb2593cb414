/*
 * Exercises p-multigrid for the curl-curl plus mass problem, from its spaces and transfer matrices
 * through the level operators to the full cycle used as a solver and as a preconditioner.
 * HCurlProblem supplies the mesh and the hierarchy of orders; a builder turns these into a record
 * of level operators, and setHierarchy hands that record to the solver, which must happen before
 * Mult. Operator products are collective, so each process has to make the same calls in the same
 * order. Random vectors are seeded by rank and norms are summed with globalDot, so that all
 * processes judge the same number.
 */
#include "Numerics/Multigrid/PMultigridSolver.hpp"
#include "Numerics/Multigrid/HCurlFixture.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Numerics/Solvers/Mumps.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <iostream>

using namespace vornel;
using vornel::Multigrid::MatrixFreeLevelOperator;
using vornel::Multigrid::PMultigridSolver;
using vornel::test::globalDot;

namespace {

// Coarse solver factory passed to PMultigridSolver. SetOperator runs before the return, so the
// caller gets a solver that already has its matrix.
std::shared_ptr<mfem::Solver> directCoarse(mfem::HypreParMatrix& A)
{
    auto solver = std::make_shared<Numerics::MumpsSolver>(A.GetComm(), Numerics::DirectMatrixType::Unsymmetric);
    solver->SetOperator(A);
    return solver;
}

TEST(FeSpaceHCurlHierarchy, LevelsOfOneAndTwoOrders)
{
    test::HCurlProblem one(2, 1);
    EXPECT_EQ(one.hierarchy->p_max(), 1);
    // The addresses are compared because the finest level must be the caller's own space, not an
    // equal copy. With one order that is level 0.
    EXPECT_EQ(&one.hierarchy->space(0), one.space.get());
    EXPECT_EQ(one.hierarchy->h1Space(0).GetOrder(0), 1);
    // prolongation(l) leads from level l to level l + 1, so a single level has none.
    EXPECT_THROW(one.hierarchy->prolongation(0), std::out_of_range);
    auto record = one.build();
    ASSERT_EQ(record.levelOperators.size(), 1u);
    ASSERT_NE(record.levelOperators[0], nullptr);
    ASSERT_EQ(record.auxiliaryOperators.size(), 1u);
    // The auxiliary list keeps one slot per level so that it can be indexed by level, and the slot
    // of level 0 stays null.
    EXPECT_EQ(record.auxiliaryOperators[0], nullptr);
    // The matrix-free level-0 operator and the assembled one agree.
    mfem::Vector x(record.coarseMatrix->Width());
    // Adding the rank to the seed gives each process different entries; with a common seed the
    // local parts would repeat.
    x.Randomize(1 + test::worldRank());
    mfem::Vector y1(x.Size());
    mfem::Vector y2(x.Size());
    record.levelOperators[0]->Mult(x, y1);
    record.coarseMatrix->Mult(x, y2);
    y1 -= y2;
    EXPECT_LT(std::sqrt(globalDot(y1, y1)), 1e-12 * std::sqrt(globalDot(y2, y2)));

    test::HCurlProblem two(2, 2);
    EXPECT_EQ(&two.hierarchy->space(1), two.space.get());
    EXPECT_EQ(two.hierarchy->space(0).GetOrder(0), 1);
    // The width is the true dof count of the coarse space and the height that of the fine one, so
    // Mult maps coarse to fine.
    EXPECT_EQ(two.hierarchy->prolongation(0).Width(), two.hierarchy->space(0).GetTrueVSize());
    EXPECT_EQ(two.hierarchy->prolongation(0).Height(), two.space->GetTrueVSize());
    EXPECT_THROW_MSG(Multigrid::FeSpaceHCurlHierarchy(*two.mesh, 0, *two.space), std::logic_error,
                     "FeSpaceHCurlHierarchy: p_max must be >= 1");
}

// The prolongation interpolates exactly: a field of the coarse space is the same field in
// the fine space, so the gradient of a nodal field commutes with it.
TEST(FeSpaceHCurlHierarchy, ProlongationCommutesWithTheGradient)
{
    // Order 3 gives levels 0, 1 and 2 with orders 1, 2 and 3, so two prolongations are chained.
    test::HCurlProblem problem(2, 3);
    auto const& h = *problem.hierarchy;
    mfem::ParFiniteElementSpace const& h1Coarse = h.h1Space(0);
    // A linear field lies in the nodal space of every order, so projecting it adds no
    // interpolation error and both routes must agree up to rounding.
    mfem::FunctionCoefficient phi([](mfem::Vector const& p) { return p(0) + 2.0 * p(1) - p(2); });
    mfem::ParGridFunction nodal(const_cast<mfem::ParFiniteElementSpace*>(&h1Coarse));
    nodal.ProjectCoefficient(phi);
    mfem::Vector nodalTrue(h1Coarse.GetTrueVSize());
    nodal.GetTrueDofs(nodalTrue);
    // First route: the gradient on level 0, then both prolongations. The second route projects the
    // field on level 2 and takes the gradient there.
    mfem::Vector edge0(h.gradient(0).Height());
    h.gradient(0).Mult(nodalTrue, edge0);
    mfem::Vector edge1(h.prolongation(0).Height());
    h.prolongation(0).Mult(edge0, edge1);
    mfem::Vector edge2(h.prolongation(1).Height());
    h.prolongation(1).Mult(edge1, edge2);
    // The same linear field through the finest gradient.
    mfem::ParGridFunction fineNodal(const_cast<mfem::ParFiniteElementSpace*>(&h.h1Space(2)));
    fineNodal.ProjectCoefficient(phi);
    mfem::Vector fineTrue(h.h1Space(2).GetTrueVSize());
    fineNodal.GetTrueDofs(fineTrue);
    mfem::Vector direct(edge2.Size());
    h.gradient(2).Mult(fineTrue, direct);
    direct -= edge2;
    EXPECT_LT(std::sqrt(globalDot(direct, direct)), 1e-11);
}

// A gradient row is the derivative along one line of nodes, so it holds at most order + 1
// entries: the zeros of the element blocks must not be stored, or the gradients outweigh
// the high-order operator the hierarchy avoids assembling.
TEST(FeSpaceHCurlHierarchy, GradientsStoreNoZeros)
{
    test::HCurlProblem problem(2, 3);
    for (int l = 0; l < 3; ++l)
    {
        auto& G = const_cast<mfem::HypreParMatrix&>(problem.hierarchy->gradient(l));
        mfem::SparseMatrix diag, offd;
        HYPRE_BigInt* columns = nullptr;
        G.GetDiag(diag);
        // A row is split between the columns this process owns and those of other processes, so
        // its length is the sum of both parts. On one process the second part has no columns and
        // is not read.
        G.GetOffd(offd, columns);
        int widest = 0;
        for (int i = 0; i < G.Height(); ++i)
            widest = std::max(widest, diag.RowSize(i) + (offd.Width() > 0 ? offd.RowSize(i) : 0));
        // Level l has order l + 1, so order + 1 entries means l + 2: at most 2, 3 and 4 on the
        // three levels.
        EXPECT_LE(widest, l + 2) << "level " << l;
    }
}

TEST(MatrixFreeLevelOperator, EssentialRowsDiagonalAndNodalList)
{
    test::HCurlProblem problem(2, 2);
    auto record = problem.build();
    // Casting to a reference throws std::bad_cast if the builder supplied another operator type,
    // which ends the test here.
    auto const& A = dynamic_cast<MatrixFreeLevelOperator const&>(*record.levelOperators[1]);
    mfem::Array<int> const& essential = record.levelEssentialTdofs[1];
    mfem::Vector diag;
    A.AssembleDiagonal(diag);
    mfem::Vector x(A.Height());
    x.Randomize(7 + test::worldRank());
    mfem::Vector y(A.Height());
    mfem::Vector yt(A.Height());
    A.Mult(x, y);
    A.MultTranspose(x, yt);
    // Essential rows act as the identity: the input value passes through unchanged and the
    // diagonal holds 1. Both are compared exactly, as no arithmetic should touch them.
    for (int i : essential)
    {
        EXPECT_EQ(diag(i), 1.0);
        EXPECT_EQ(y(i), x(i));
    }
    yt -= y;
    // The operator is symmetric, and the zero bound asks for the transposed product to match bit
    // for bit, not just up to rounding.
    EXPECT_EQ(yt.Normlinf(), 0.0);
    // The diagonal equals e_i.A e_i on a few interior dofs of each process. The products
    // are collective and a unit vector may only sit on one process at a time.
    mfem::Vector e(A.Height());
    mfem::Vector Ae(A.Height());
    std::vector<int> interior;
    // A process may own fewer than three interior dofs, or none, so the list can be shorter than
    // the three probes.
    for (int i = 0; i < A.Height() && interior.size() < 3; ++i)
        if (essential.Find(i) < 0) interior.push_back(i);
    // Every process runs all worldSize * 3 products, even when it has nothing to probe; with 4
    // processes that is 12 each. Skipping one would leave the others waiting in the collective
    // product.
    for (int rank = 0; rank < test::worldSize(); ++rank)
        for (int probe = 0; probe < 3; ++probe)
        {
            e = 0.0;
            // On the other processes e stays zero, so the global vector has a single 1, or is
            // entirely zero when the probing process has run out of interior dofs.
            bool const mine = rank == test::worldRank() && probe < static_cast<int>(interior.size());
            if (mine) e(interior[probe]) = 1.0;
            A.Mult(e, Ae);
            if (mine)
            {
                EXPECT_NEAR(diag(interior[probe]), Ae(interior[probe]), 1e-12 * std::abs(Ae(interior[probe])));
            }
        }

    // Nodes touched by an essential edge are essential, the others are not.
    auto const& G = problem.hierarchy->gradient(0);
    EXPECT_EQ(Multigrid::nodalEssentialTdofs(G, {}).Size(), 0);
    // Rows of the gradient are edges and columns are nodes, so the nodes sought are the columns
    // reached from the essential rows.
    auto const nodal = Multigrid::nodalEssentialTdofs(G, record.levelEssentialTdofs[0]);
    mfem::Array<int> boundary(problem.mesh->bdr_attributes.Max());
    boundary = 1;
    mfem::Array<int> boundaryNodes;
    problem.hierarchy->h1Space(0).GetEssentialTrueDofs(boundary, boundaryNodes);
    // The lists are compared entry by entry, so the reference is put in ascending order first.
    boundaryNodes.Sort();
    EXPECT_EQ(nodal.Size(), boundaryNodes.Size());
    // A size mismatch is recorded above without stopping the test, so the loop ends at the shorter
    // list.
    for (int i = 0; i < std::min(nodal.Size(), boundaryNodes.Size()); ++i) EXPECT_EQ(nodal[i], boundaryNodes[i]);
}

// The model's form descriptions give the same operators as per-attribute constants; a
// form the hierarchy cannot build is refused by name.
TEST(MatrixFreeHierarchyBuilder, FormsGiveTheSameOperators)
{
    using Core::WeakForms::CeedFormSpec;
    using Core::WeakForms::CeedOperatorKind;
    test::HCurlProblem problem(2, 2);
    Multigrid::MatrixFreeHierarchyBuilder builder(*problem.hierarchy,
                                                  [&](int level) { return problem.essential(level); });
    // The forms hold pointers to these coefficients, which therefore have to outlive the build.
    // Their values repeat the constants given to build below: 0.7 for the curl term and 3.0 for
    // the mass term.
    mfem::ConstantCoefficient nu(0.7);
    mfem::ConstantCoefficient sigma(3.0);
    CeedFormSpec curl;
    curl.op = CeedOperatorKind::CurlCurl;
    curl.scalar = &nu;
    curl.name = "curl";
    CeedFormSpec mass;
    mass.op = CeedOperatorKind::Mass;
    mass.scalar = &sigma;
    mass.name = "mass";
    auto const fromForms = builder.buildFromForms({curl, mass}, TimeStamp());
    auto const fromConstants = builder.build({0.7}, {3.0}, TimeStamp());
    struct Pair
    {
        mfem::Operator const& fromForms;
        mfem::Operator const& fromConstants;
    };
    // Both builders give libCEED operators on the local dofs.
    EXPECT_NE(dynamic_cast<Core::WeakForms::FastIntegrators::ceed::ParallelCeedOp const*>(
                  dynamic_cast<MatrixFreeLevelOperator const&>(*fromForms.levelOperators[1]).localOperator.get()),
              nullptr);
    // Level 1 is used because the auxiliary operator of level 0 is null and could not be
    // dereferenced.
    for (Pair const pair : {Pair{*fromForms.levelOperators[1], *fromConstants.levelOperators[1]},
                            Pair{*fromForms.auxiliaryOperators[1], *fromConstants.auxiliaryOperators[1]}})
    {
        mfem::Vector x(pair.fromForms.Width());
        x.Randomize(5 + test::worldRank());
        mfem::Vector y1(x.Size());
        mfem::Vector y2(x.Size());
        pair.fromForms.Mult(x, y1);
        pair.fromConstants.Mult(x, y2);
        y1 -= y2;
        EXPECT_LT(std::sqrt(globalDot(y1, y1)), 1e-12 * std::sqrt(globalDot(y2, y2)));
    }
    // Forms the fast integrators do not serve are refused by them, in their words.
    CeedFormSpec elasticity = mass;
    elasticity.op = CeedOperatorKind::Elasticity;
    elasticity.name = "strain";
    // The exception is caught by hand because MFEM surrounds the message with its own text, so a
    // search for the sentence replaces a comparison of the whole.
    try
    {
        builder.buildFromForms({elasticity}, TimeStamp());
        ADD_FAILURE() << "an elasticity form must be refused";
    }
    catch (mfem::ErrorException const& e)
    {
        EXPECT_NE(std::string(e.what()).find(
                      "buildHcurlOperatorFromForms: unsupported operator kind (only CurlCurl / Mass / Diffusion)."),
                  std::string::npos)
            << e.what();
    }
    // A vector coefficient would reach the kernels as its first component only.
    mfem::VectorConstantCoefficient diagonal(mfem::Vector({1.0, 2.0, 3.0}));
    // Clearing the scalar leaves the vector as the form's one coefficient.
    CeedFormSpec vectorMass = mass;
    vectorMass.scalar = nullptr;
    vectorMass.vector = &diagonal;
    vectorMass.name = "anisotropic";
    try
    {
        builder.buildFromForms({curl, vectorMass}, TimeStamp());
        ADD_FAILURE() << "a vector mass coefficient must be refused";
    }
    catch (std::invalid_argument const& e)
    {
        // Finding the text at position 0 means the message must start with it, naming the form;
        // whatever follows is left open.
        EXPECT_EQ(std::string(e.what()).find("buildHcurlOperatorFromForms: the form 'anisotropic' gives a vector "
                                             "coefficient"),
                  0u)
            << e.what();
    }
}

TEST(MatrixFreeHierarchyBuilder, LeavesStartingTheFastIntegratorsToItsCaller)
{
    namespace fi = Core::WeakForms::FastIntegrators;
    test::HCurlProblem problem(2, 2);
    // This has to come after the problem is constructed, because its constructor starts the
    // integrators.
    fi::finalize();
    try
    {
        problem.build();
        ADD_FAILURE() << "a build without the fast integrators must fail";
    }
    catch (mfem::ErrorException const& e)
    {
        EXPECT_NE(std::string(e.what()).find("FastIntegrators::initialize must be called before buildHcurlOperator."),
                  std::string::npos)
            << e.what();
    }
    // The failed build must not have started them on its own.
    EXPECT_FALSE(fi::isInitialized());
    // The integrators are shared by the whole process, so they are started again for the tests
    // that follow.
    fi::ensureInitialized();
}

// Conjugate gradients preconditioned by one V-cycle: the count does not grow with the
// order or the mesh. Today it is 6 at orders 2-4 on every mesh and process count
// (bench/hcurl_iterations prints the same figures); order 1 is the direct coarse solve.
// A refinement may add at most one iteration.
TEST(PMultigridSolver, PreconditionedConjugateGradientsStayFlatAcrossOrdersAndRefinements)
{
    for (int order : {1, 2, 3, 4})
    {
        // Higher orders start from coarser meshes to limit the cost: 4, 8, 16 elements per side
        // for order 1, then 3, 6, 12 for order 2 and 2, 4, 8 for orders 3 and 4.
        int const coarsest = order == 1 ? 4 : order == 2 ? 3 : 2;
        std::vector<int> counts;
        for (int n : {coarsest, 2 * coarsest, 4 * coarsest})
        {
            counts.push_back(test::pMultigridPcgIterations(test::HCurlProblem(n, order)));
            // The helper returns -1 when the iteration limit is reached, which the upper bound
            // below would accept, so a positive count is required as well.
            EXPECT_GT(counts.back(), 0) << "order " << order << ", " << n << "^3: not converged";
            // The new count is already in the list, so the bound for orders 2 to 4 is 6, 7 and 8
            // on the three meshes.
            EXPECT_LE(counts.back(), order == 1 ? 1 : 6 + static_cast<int>(counts.size()) - 1)
                << "order " << order << ", " << n << "^3";
            if (counts.size() > 1)
            {
                // The growth is also limited from one mesh to the next: 4 followed by 6 stays
                // below the bound above but fails here.
                EXPECT_LE(counts.back(), counts[counts.size() - 2] + 1);
            }
        }
        if (test::worldRank() == 0)
            std::cout << "p-multigrid PCG: order " << order << ", " << coarsest << "^3 refined twice: " << counts[0]
                      << ' ' << counts[1] << ' ' << counts[2] << " iterations\n";
    }
}

TEST(PMultigridSolver, OneLevelZeroRightHandSideAndReinstallation)
{
    test::HCurlProblem one(2, 1);
    PMultigridSolver coarseOnly(*one.hierarchy, directCoarse, 2, 1);
    coarseOnly.setHierarchy(one.build());
    EXPECT_EQ(coarseOnly.Height(), one.space->GetTrueVSize());
    mfem::Vector b(coarseOnly.Height());
    b.Randomize(2 + test::worldRank());
    // The right-hand side is zeroed on the essential dofs, where the rows are the identity, so the
    // solution vanishes there too.
    for (int i : one.essential(0)) b(i) = 0.0;
    mfem::Vector x(b.Size());
    coarseOnly.Mult(b, x);
    mfem::Vector r(b.Size());
    // The first record was handed to the solver, so the residual uses the coarse matrix of a
    // second, identical build.
    one.build().coarseMatrix->Mult(x, r);
    r -= b;
    EXPECT_LT(std::sqrt(globalDot(r, r)), 1e-10 * std::sqrt(globalDot(b, b)));

    test::HCurlProblem two(2, 2);
    int factoryCalls = 0;
    PMultigridSolver pmg(*two.hierarchy, [&](mfem::HypreParMatrix& A) { ++factoryCalls; return directCoarse(A); }, 2,
                         2);
    pmg.setHierarchy(two.build());
    pmg.setHierarchy(two.build());
    // Each installation calls the factory once, even when it replaces an equal hierarchy, since
    // the coarse solver belongs to the matrix of its own record.
    EXPECT_EQ(factoryCalls, 2);
    EXPECT_EQ(pmg.auxiliaryOperator(0), nullptr);
    EXPECT_NE(pmg.auxiliaryOperator(1), nullptr);
    mfem::Vector zero(pmg.Height());
    zero = 0.0;
    mfem::Vector y(pmg.Height());
    // Starting from 5 shows that the cycle overwrites y; a Mult that returned early on a zero
    // right-hand side without writing would leave the 5 behind.
    y = 5.0;
    pmg.Mult(zero, y);
    EXPECT_EQ(y.Normlinf(), 0.0);
    EXPECT_THROW_MSG(pmg.SetOperator(*two.build().coarseMatrix), std::logic_error,
                     "PMultigridSolver: install the hierarchy via setHierarchy(), not SetOperator()");
    // Released, the solver holds nothing and refuses to cycle until a build is installed.
    pmg.releaseHierarchy();
    EXPECT_EQ(pmg.auxiliaryOperator(1), nullptr);
    EXPECT_THROW_MSG(pmg.Mult(zero, y), std::logic_error, "PMultigrid::Mult called before setHierarchy");
    pmg.setHierarchy(two.build());
    EXPECT_EQ(factoryCalls, 3);
    y = 5.0;
    pmg.Mult(zero, y);
    EXPECT_EQ(y.Normlinf(), 0.0);
}

// A cycle from a start that is zero on one process only: every process must run the same
// products, and one cycle from x is x + B (b - A x) with B the cycle from zero.
TEST(PMultigridSolver, AStartThatIsZeroOnOneProcessOnlyGivesTheCycleFromThatStart)
{
    // Order 1 covers the solver with the direct coarse solve alone, order 2 a cycle over two
    // levels.
    for (int order : {1, 2})
    {
        test::HCurlProblem problem(2, order);
        PMultigridSolver pmg(*problem.hierarchy, directCoarse, 2, 1);
        auto record = problem.build();
        // The shared pointer is copied before the record is moved away, so the finest operator can
        // still be applied below.
        auto const fine = order == 1 ? nullptr : record.levelOperators.back();
        auto const coarse = std::shared_ptr<mfem::HypreParMatrix>(problem.build().coarseMatrix.release());
        pmg.setHierarchy(std::move(record));
        mfem::Operator const& A = fine ? *fine : static_cast<mfem::Operator const&>(*coarse);
        mfem::Vector b(A.Height()), x(A.Height());
        b.Randomize(5 + test::worldRank());
        x.Randomize(9 + test::worldRank());
        for (int i : problem.essential(order - 1)) b(i) = x(i) = 0.0;
        // The last process alone starts from zero. A local test for a zero start would make it
        // skip a product the others wait for. On a single process the whole start is zero.
        if (test::worldRank() == test::worldSize() - 1) x = 0.0;

        mfem::Vector r(b.Size()), expected(b.Size());
        A.Mult(x, r);
        subtract(b, r, r);
        // With iterative_mode off, the content of the output vector is not a starting guess, so
        // this is B applied to the residual b - A x.
        pmg.iterative_mode = false;
        pmg.Mult(r, expected);
        // x still holds the start here; the cycle below overwrites it with its result.
        expected += x;

        pmg.iterative_mode = true;
        pmg.Mult(b, x);
        expected -= x;
        EXPECT_LT(std::sqrt(globalDot(expected, expected)), 1e-10 * std::sqrt(globalDot(x, x))) << order;
    }
}

TEST(PMultigridSolver, ContractFailures)
{
    test::HCurlProblem two(2, 2);
    EXPECT_THROW_MSG(PMultigridSolver(*two.hierarchy, directCoarse, 0, 1), std::logic_error,
                     "PMultigrid: cheby_order must be >= 1");
    EXPECT_THROW_MSG(PMultigridSolver(*two.hierarchy, directCoarse, 2, 0), std::logic_error,
                     "PMultigrid: cycle_iter must be >= 1");
    PMultigridSolver pmg(*two.hierarchy, directCoarse, 2, 1);
    // Both vectors are empty, so the missing hierarchy has to be reported before any size is
    // looked at.
    mfem::Vector b;
    mfem::Vector x;
    EXPECT_THROW_MSG(pmg.Mult(b, x), std::logic_error, "PMultigrid::Mult called before setHierarchy");
    EXPECT_THROW_MSG(pmg.setHierarchy(Multigrid::PMultigridHierarchy()), std::logic_error,
                     "PMultigridSolver::setHierarchy: null coarse matrix");
    auto record = two.build();
    // Two orders need two level operators; dropping the last leaves one, and the count must be
    // refused at installation, not during a cycle.
    record.levelOperators.pop_back();
    EXPECT_THROW_MSG(pmg.setHierarchy(std::move(record)), std::logic_error,
                     "PMultigridSolver::setHierarchy: expected finestLevel()+1 level operators");
    // A factory may return an empty pointer. This is reported by setHierarchy, where the factory
    // is called, so construction itself succeeds.
    PMultigridSolver nothing(*two.hierarchy, [](mfem::HypreParMatrix&) { return std::shared_ptr<mfem::Solver>(); },
                             2, 1);
    EXPECT_THROW_MSG(nothing.setHierarchy(two.build()), std::logic_error,
                     "PMultigrid::finalizeSetup: coarse_factory returned nullptr");
}

} // namespace
