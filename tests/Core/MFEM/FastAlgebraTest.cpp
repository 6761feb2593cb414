#include "Core/MFEM/CompactSparseMatrix.hpp"
#include "Core/MFEM/FormLinearSystemFast.hpp"

#include "TestUtils.hpp"

#include <_hypre_parcsr_mv.h>
#include <gtest/gtest.h>
#include <mfem.hpp>

#include <memory>
#include <random>
#include <string>

using namespace vornel;

namespace {

// A form, its load and solution on one space, and the system formed from them. The library's
// matrix may borrow from the form, so the form lives as long as the system.
struct FormedSystem
{
    FormedSystem(mfem::ParMesh& mesh, mfem::FiniteElementCollection& fec)
        : space(&mesh, &fec), a(&space), b(&space), x(&space)
    {
    }

    mfem::ParFiniteElementSpace space;
    mfem::ConstantCoefficient one{1.0};
    mfem::ParBilinearForm a;
    mfem::ParLinearForm b;
    mfem::ParGridFunction x;
    mfem::Array<int> essential;
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
};

mfem::H1_FECollection secondOrder{2, 3};

// -Δ + 1 at order 2 with the boundary values of a smooth function.
struct Problem : FormedSystem
{
    explicit Problem(mfem::ParMesh& mesh) : FormedSystem(mesh, secondOrder)
    {
        mfem::Array<int> boundary(mesh.bdr_attributes.Max());
        boundary = 1;
        space.GetEssentialTrueDofs(boundary, essential);
        a.AddDomainIntegrator(new mfem::DiffusionIntegrator);
        a.AddDomainIntegrator(new mfem::MassIntegrator);
        a.Assemble();
        b.AddDomainIntegrator(new mfem::DomainLFIntegrator(one));
        b.Assemble();
        mfem::FunctionCoefficient g([](mfem::Vector const& p) { return 1.0 + p(0) * p(1) - p(2); });
        x.ProjectCoefficient(g);
    }
};

double maxDifference(mfem::HypreParMatrix const& A, mfem::HypreParMatrix const& B)
{
    std::unique_ptr<mfem::HypreParMatrix> difference(mfem::Add(1.0, A, -1.0, B));
    mfem::SparseMatrix diag, offd;
    HYPRE_BigInt* columns = nullptr;
    difference->GetDiag(diag);
    difference->GetOffd(offd, columns);
    double local = std::max(diag.MaxNorm(), offd.MaxNorm()), global = 0.0;
    MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return global;
}

template <typename System>
void expectSame(System const& fast, System const& library, double tolerance)
{
    EXPECT_LE(maxDifference(fast.A, library.A), tolerance);
    ASSERT_EQ(fast.X.Size(), library.X.Size());
    for (int i = 0; i < fast.X.Size(); ++i)
    {
        ASSERT_NEAR(fast.X(i), library.X(i), tolerance) << i;
        ASSERT_NEAR(fast.B(i), library.B(i), tolerance) << i;
    }
}

void compare(mfem::ParMesh& mesh, bool copy, double tolerance)
{
    Problem fast(mesh), library(mesh);
    formLinearSystemFast(fast.a, fast.essential, fast.x, fast.b, fast.A, fast.X, fast.B, copy);
    library.a.FormLinearSystem(library.essential, library.x, library.b, library.A, library.X, library.B, copy);
    expectSame(fast, library, tolerance);
}

// A mass form assembled on the elements of attribute 1 only: the rows of the dofs inside
// attribute 2 hold no entry at all, not even a zero diagonal, as the imaginary part of a
// time-harmonic system has none outside its conductors.
struct PartialProblem : FormedSystem
{
    PartialProblem(mfem::ParMesh& mesh, mfem::FiniteElementCollection& fec) : FormedSystem(mesh, fec)
    {
        mfem::Array<int> boundary(mesh.bdr_attributes.Max());
        boundary = 1;
        space.GetEssentialTrueDofs(boundary, essential);
        inside.SetSize(mesh.attributes.Max());
        inside = 0;
        inside[0] = 1;
        bool const vector = space.GetFE(0)->GetRangeType() == mfem::FiniteElement::VECTOR;
        if (vector)
        {
            a.AddDomainIntegrator(new mfem::VectorFEMassIntegrator, inside);
            b.AddDomainIntegrator(new mfem::VectorFEDomainLFIntegrator(field), inside);
        }
        else
        {
            a.AddDomainIntegrator(new mfem::MassIntegrator, inside);
            b.AddDomainIntegrator(new mfem::DomainLFIntegrator(one), inside);
        }
        a.Assemble();
        b.Assemble();
        if (vector)
            x.ProjectCoefficient(field);
        else
            x.ProjectCoefficient(scalar);
    }

    mfem::FunctionCoefficient scalar{[](mfem::Vector const& p) { return 1.0 + p(0) * p(1) - p(2); }};
    mfem::VectorFunctionCoefficient field{3, [](mfem::Vector const& p, mfem::Vector& v) {
                                              v(0) = 1.0 + p(1);
                                              v(1) = p(0) * p(2);
                                              v(2) = 2.0 - p(0);
                                          }};
    mfem::Array<int> inside;
};

// Attribute 1 for the cells with x < 0.5, 2 beyond.
void splitAtHalf(mfem::Mesh& serial)
{
    for (int e = 0; e < serial.GetNE(); ++e)
    {
        mfem::Vector center(3);
        serial.GetElementCenter(e, center);
        serial.SetAttribute(e, center(0) < 0.5 ? 1 : 2);
    }
    serial.SetAttributes();
}

// A nonconforming 4 x 4 x 4 cube, attribute 1 for x < 0.5 and 2 beyond, refined at random.
std::unique_ptr<mfem::ParMesh> refinedTwoMaterialCube()
{
    auto serial = mfem::Mesh::MakeCartesian3D(4, 4, 4, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    splitAtHalf(serial);
    serial.EnsureNCMesh();
    auto mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial);
    std::mt19937 gen(4);
    for (int round = 0; round < 2; ++round)
    {
        mfem::Array<int> chosen;
        for (int e = 0; e < mesh->GetNE(); ++e)
            if (gen() % 3 == 0) chosen.Append(e);
        mesh->GeneralRefinement(chosen);
    }
    return mesh;
}

// The arrays of one block, in their stored order.
void expectSameBlock(hypre_CSRMatrix const* mine, hypre_CSRMatrix const* library)
{
    ASSERT_EQ(hypre_CSRMatrixNumRows(mine), hypre_CSRMatrixNumRows(library));
    ASSERT_EQ(hypre_CSRMatrixNumNonzeros(mine), hypre_CSRMatrixNumNonzeros(library));
    for (HYPRE_Int i = 0; i <= hypre_CSRMatrixNumRows(mine); ++i)
        ASSERT_EQ(hypre_CSRMatrixI(mine)[i], hypre_CSRMatrixI(library)[i]) << i;
    for (HYPRE_Int k = 0; k < hypre_CSRMatrixNumNonzeros(mine); ++k)
    {
        ASSERT_EQ(hypre_CSRMatrixJ(mine)[k], hypre_CSRMatrixJ(library)[k]) << k;
        ASSERT_EQ(hypre_CSRMatrixData(mine)[k], hypre_CSRMatrixData(library)[k]) << k;
    }
}

void expectSameStorage(mfem::HypreParMatrix const& mine, mfem::HypreParMatrix const& library)
{
    auto const* a = static_cast<hypre_ParCSRMatrix const*>(const_cast<mfem::HypreParMatrix&>(mine));
    auto const* b = static_cast<hypre_ParCSRMatrix const*>(const_cast<mfem::HypreParMatrix&>(library));
    expectSameBlock(hypre_ParCSRMatrixDiag(a), hypre_ParCSRMatrixDiag(b));
    expectSameBlock(hypre_ParCSRMatrixOffd(a), hypre_ParCSRMatrixOffd(b));
    HYPRE_Int const columns = hypre_CSRMatrixNumCols(hypre_ParCSRMatrixOffd(a));
    ASSERT_EQ(columns, hypre_CSRMatrixNumCols(hypre_ParCSRMatrixOffd(b)));
    for (HYPRE_Int j = 0; j < columns; ++j)
        ASSERT_EQ(hypre_ParCSRMatrixColMapOffd(a)[j], hypre_ParCSRMatrixColMapOffd(b)[j]) << j;
}

} // namespace

TEST(FormLinearSystemFast, MatchesTheLibraryOnConformingAndNonConformingMeshes)
{
    auto serial = mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    mfem::ParMesh conforming(MPI_COMM_WORLD, serial);
    for (bool copy : {false, true}) compare(conforming, copy, 0.0);
    {
        // On a conforming mesh the system is the library's to the stored entry.
        Problem fast(conforming), library(conforming);
        formLinearSystemFast(fast.a, fast.essential, fast.x, fast.b, fast.A, fast.X, fast.B, false);
        library.a.FormLinearSystem(library.essential, library.x, library.b, library.A, library.X, library.B, false);
        expectSameStorage(fast.A, library.A);
        for (int i = 0; i < fast.B.Size(); ++i) ASSERT_EQ(fast.B(i), library.B(i)) << i;
    }

    serial.EnsureNCMesh();
    mfem::ParMesh refined(MPI_COMM_WORLD, serial);
    std::mt19937 gen(4);
    for (int round = 0; round < 2; ++round)
    {
        mfem::Array<int> chosen;
        for (int e = 0; e < refined.GetNE(); ++e)
            if (gen() % 3 == 0) chosen.Append(e);
        refined.GeneralRefinement(chosen);
    }
    ASSERT_TRUE(refined.Nonconforming());
    for (bool copy : {false, true}) compare(refined, copy, 1e-12);
}

// The product with the prolongation is the library's to the stored entry, also where the
// form leaves rows empty (the library's product gives them a zero diagonal) and where a form
// of the whole mesh fills every row; on one process of a conforming mesh it skips the product.
TEST(FormLinearSystemFast, ProlongedProductStoresTheLibrarysProduct)
{
    auto serial = mfem::Mesh::MakeCartesian3D(3, 3, 2, mfem::Element::TETRAHEDRON, 1.0, 1.0, 0.5);
    splitAtHalf(serial);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::ND_FECollection nd(2, 3);
    auto check = [](FormedSystem& system) {
        system.a.Finalize(0);
        mfem::HypreParMatrix D(system.space.GetComm(), system.space.GlobalVSize(), system.space.GetDofOffsets(),
                               &system.a.SpMat());
        mfem::HypreParMatrix* P = system.space.Dof_TrueDof_Matrix();
        std::unique_ptr<mfem::HypreParMatrix> mine = prolongedProduct(D, *P);
        std::unique_ptr<mfem::HypreParMatrix> library(mfem::RAP(&D, P));
        expectSameStorage(*mine, *library);
    };
    {
        SCOPED_TRACE("whole mesh");
        Problem whole(mesh);
        check(whole);
    }
    for (mfem::FiniteElementCollection* fec : {static_cast<mfem::FiniteElementCollection*>(&secondOrder),
                                               static_cast<mfem::FiniteElementCollection*>(&nd)})
    {
        SCOPED_TRACE(fec->Name());
        PartialProblem partial(mesh, *fec);
        check(partial);
    }
}

// The marker elimination leaves A and the eliminated part stored as the library's sorted
// search does, to the bit: unsorted and repeated dofs in the list, rows and columns that
// other processes own, and boundary values that are not zero.
TEST(FormLinearSystemFast, EliminatesRowsAndColumnsAsTheLibraryDoes)
{
    auto serial = mfem::Mesh::MakeCartesian3D(3, 3, 2, mfem::Element::TETRAHEDRON, 1.0, 1.0, 0.5);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    Problem problem(mesh);
    problem.a.Finalize(0);
    std::unique_ptr<mfem::HypreParMatrix> assembled(problem.a.ParallelAssemble());
    mfem::Array<int> listed(problem.essential);
    // Interior dofs too, so that eliminated columns meet rows that stay.
    for (int i = 0; i < problem.space.GetTrueVSize(); i += 7) listed.Append(i);
    for (int i = listed.Size() / 2; i >= 0; --i) listed.Append(listed[i]);

    mfem::HypreParMatrix mine(*assembled), library(*assembled);
    std::unique_ptr<mfem::HypreParMatrix> mineE = eliminateRowsCols(mine, listed);
    std::unique_ptr<mfem::HypreParMatrix> libraryE(library.EliminateRowsCols(listed));
    expectSameStorage(mine, library);
    expectSameStorage(*mineE, *libraryE);

    mfem::Vector X(problem.space.GetTrueVSize()), mineB(X.Size()), libraryB(X.Size());
    problem.x.GetTrueDofs(X);
    problem.b.ParallelAssemble(mineB);
    libraryB = mineB;
    mine.EliminateBC(*mineE, listed, X, mineB);
    library.EliminateBC(*libraryE, listed, X, libraryB);
    for (int i = 0; i < X.Size(); ++i) ASSERT_EQ(mineB(i), libraryB(i)) << i;
}

TEST(FormLinearSystemFast, MatchesTheLibraryWhereTheFormAddsNothing)
{
    auto mesh = refinedTwoMaterialCube();
    ASSERT_TRUE(mesh->Nonconforming());
    mfem::H1_FECollection h1(2, 3);
    mfem::ND_FECollection nd(1, 3);
    for (mfem::FiniteElementCollection* fec : {static_cast<mfem::FiniteElementCollection*>(&h1),
                                               static_cast<mfem::FiniteElementCollection*>(&nd)})
    {
        for (bool copy : {false, true})
        {
            SCOPED_TRACE(std::string(fec->Name()) + (copy ? " copy" : " no copy"));
            PartialProblem fast(*mesh, *fec), library(*mesh, *fec);
            formLinearSystemFast(fast.a, fast.essential, fast.x, fast.b, fast.A, fast.X, fast.B, copy);
            library.a.FormLinearSystem(library.essential, library.x, library.b, library.A, library.X, library.B,
                                       copy);
            expectSame(fast, library, 1e-12);
        }
    }
}

hypre_ParCSRMatrix* storage(mfem::HypreParMatrix& A)
{
    return static_cast<hypre_ParCSRMatrix*>(A);
}

// The form keeps the formed matrix as the library's forming does: a solver's set-up on it
// outlives the caller's handle, forming again without an assembly gives the same matrix with
// the new boundary values, and an assembly after an update gives that assembly's system.
TEST(FormLinearSystemFast, KeepsTheFormedSystemWithTheFormAsTheLibraryDoes)
{
    auto nonconforming = refinedTwoMaterialCube();
    auto serial = mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    splitAtHalf(serial);
    mfem::ParMesh conforming(MPI_COMM_WORLD, serial);
    mfem::H1_FECollection h1(2, 3);
    mfem::ND_FECollection nd(1, 3);
    for (mfem::ParMesh* mesh : {&conforming, nonconforming.get()})
    {
        for (mfem::FiniteElementCollection* fec : {static_cast<mfem::FiniteElementCollection*>(&h1),
                                                   static_cast<mfem::FiniteElementCollection*>(&nd)})
        {
            SCOPED_TRACE(std::string(fec->Name()) + (mesh->Conforming() ? " conforming" : " nonconforming"));
            PartialProblem fast(*mesh, *fec), library(*mesh, *fec);
            auto formBoth = [&](mfem::HypreParMatrix& fastA, mfem::HypreParMatrix& libraryA) {
                formLinearSystemFast(fast.a, fast.essential, fast.x, fast.b, fastA, fast.X, fast.B, false);
                library.a.FormLinearSystem(library.essential, library.x, library.b, libraryA, library.X, library.B,
                                           false);
            };
            hypre_ParCSRMatrix* first = nullptr;
            {
                mfem::HypreParMatrix fastA, libraryA;
                formBoth(fastA, libraryA);
                first = storage(fastA);
            }
            // Other boundary values, the same assembly.
            for (auto* problem : {&fast.x, &library.x}) *problem *= 2.0;
            formBoth(fast.A, library.A);
            EXPECT_EQ(storage(fast.A), first);
            expectSame(fast, library, 1e-12);
            fast.a.RecoverFEMSolution(fast.X, fast.b, fast.x);
            library.a.RecoverFEMSolution(library.X, library.b, library.x);
            for (int i = 0; i < fast.x.Size(); ++i) ASSERT_NEAR(fast.x(i), library.x(i), 1e-12) << i;

            // Assembled again after an update: one assembly's system, not two.
            for (auto* problem : {&fast, &library})
            {
                problem->a.Update();
                problem->a.Assemble();
            }
            formBoth(fast.A, library.A);
            expectSame(fast, library, 1e-12);
        }
    }
}

// Interior-face terms couple each process's dofs to its neighbours' beyond the square part
// of the local matrix: a discontinuous form on a refined mesh split between processes.
TEST(FormLinearSystemFast, MatchesTheLibraryWithInteriorFaceTerms)
{
    auto mesh = refinedTwoMaterialCube();
    mfem::L2_FECollection fec(1, 3);
    struct Discontinuous : FormedSystem
    {
        Discontinuous(mfem::ParMesh& mesh, mfem::FiniteElementCollection& fec) : FormedSystem(mesh, fec)
        {
            a.AddDomainIntegrator(new mfem::DiffusionIntegrator);
            a.AddDomainIntegrator(new mfem::MassIntegrator);
            a.AddInteriorFaceIntegrator(new mfem::DGDiffusionIntegrator(-1.0, 4.0));
            a.Assemble();
            b.AddDomainIntegrator(new mfem::DomainLFIntegrator(one));
            b.Assemble();
            x = 0.0;
        }
    } fast(*mesh, fec), library(*mesh, fec);
    formLinearSystemFast(fast.a, fast.essential, fast.x, fast.b, fast.A, fast.X, fast.B, false);
    library.a.FormLinearSystem(library.essential, library.x, library.b, library.A, library.X, library.B, false);
    expectSame(fast, library, 1e-12);
}

TEST(CompactSparseMatrix, KeepsOnlyTouchedRowsAndColumns)
{
    mfem::SparseMatrix a(1000, 1000);
    a.Set(3, 17, 2.0);
    a.Set(17, 400, -1.0);
    a.Set(400, 3, 4.0);
    a.Set(400, 400, 0.5);
    a.Set(900, 900, 0.0); // an explicit zero still counts as touched
    a.Finalize(0);
    CompactSparseMatrix compact(a);
    auto const& indices = compact.getIndices();
    EXPECT_EQ(std::vector<int>(indices.begin(), indices.end()), (std::vector<int>{3, 17, 400, 900}));
    EXPECT_EQ(compact.getMatrix().Height(), 4);

    mfem::Vector x(1000), y(1000), expected(1000);
    x.Randomize(2);
    y.Randomize(3);
    expected = y;
    a.AddMult(x, expected);
    compact.AddMult(x, y);
    for (int i = 0; i < 1000; ++i) ASSERT_DOUBLE_EQ(y(i), expected(i)) << i;

    mfem::SparseMatrix rectangular(3, 4);
    rectangular.Finalize();
    EXPECT_THROW(CompactSparseMatrix{rectangular}, std::exception);

    mfem::Vector v(6);
    v = 0.0;
    v(1) = 2.0;
    v(4) = std::nan("");
    CompactVector sparse(v);
    auto const& positions = sparse.getIndices();
    EXPECT_EQ(std::vector<int>(positions.begin(), positions.end()), (std::vector<int>{1, 4}));
    mfem::Vector z(6);
    z = 1.0;
    sparse.AddTo(z, 0.5);
    EXPECT_EQ(z(1), 2.0);
    EXPECT_TRUE(std::isnan(z(4)));
    EXPECT_EQ(z(0), 1.0);
}

TEST(AitkenRelaxation, FactorFromSuccessiveUpdates)
{
    auto serial = mfem::Mesh::MakeCartesian1D(4);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::L2_FECollection fec(0, 1);
    mfem::ParFiniteElementSpace space(&mesh, &fec);
    System::AitkenRelaxation aitken({0.1, 2.0, 1e-30});
    // Only the main process holds entries: the sums are global.
    int const n = vornel::test::worldRank() == 0 ? 1 : 0;
    mfem::Vector first(n), second(n);
    if (n)
    {
        first(0) = 1.0;
        second(0) = 0.5;
    }
    EXPECT_EQ(aitken.factor(space, first), 1.0);
    // d = -0.5, previous·d = -0.5, dd = 0.25: -1 · (-0.5) / 0.25 = 2.
    EXPECT_DOUBLE_EQ(aitken.factor(space, second), 2.0);
    EXPECT_DOUBLE_EQ(aitken.factor(space, second), 2.0); // no change: the factor stays
    aitken.reset(0.7);
    EXPECT_EQ(aitken.factor(space, first), 0.7);
}
