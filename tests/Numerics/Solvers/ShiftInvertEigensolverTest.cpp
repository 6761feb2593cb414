#include "Numerics/Solvers/ShiftInvertEigensolver.hpp"
#include "Numerics/Math/Lapack.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <format>
#include <numbers>
#include <stdexcept>
#include <string>

using namespace vornel;
using vornel::Numerics::ShiftInvertOptions;
using vornel::Numerics::solveGeneralizedShiftInvert;

namespace {

constexpr int elementsPerSide = 3;
constexpr int order = 2;

// Stiffness and mass of the Dirichlet Laplacian on the unit cube of `cells` hexahedra a side.
// The boundary rows of the stiffness keep 1 on the diagonal and those of the mass 0, so the
// boundary dofs sit at infinity, far from any shift.
struct Laplacian
{
    explicit Laplacian(int cells = elementsPerSide)
    {
        mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(cells, cells, cells, mfem::Element::HEXAHEDRON);
        mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial);
        collection = std::make_unique<mfem::H1_FECollection>(order, 3);
        space = std::make_unique<mfem::ParFiniteElementSpace>(mesh.get(), collection.get());
        mfem::Array<int> boundary(mesh->bdr_attributes.Max());
        boundary = 1;
        mfem::Array<int> essential;
        space->GetEssentialTrueDofs(boundary, essential);
        K = assemble(new mfem::DiffusionIntegrator, essential, mfem::Operator::DIAG_ONE);
        M = assemble(new mfem::MassIntegrator, essential, mfem::Operator::DIAG_ZERO);
        zero.reset(mfem::Add(0.0, *K, 0.0, *K));
    }

    std::unique_ptr<mfem::HypreParMatrix> assemble(mfem::BilinearFormIntegrator* integrator,
                                                   mfem::Array<int> const& essential,
                                                   mfem::Operator::DiagonalPolicy policy)
    {
        mfem::ParBilinearForm form(space.get());
        form.AddDomainIntegrator(integrator);
        form.Assemble();
        form.Finalize();
        std::unique_ptr<mfem::HypreParMatrix> A(form.ParallelAssemble());
        A->EliminateBC(essential, policy);
        return A;
    }

    std::unique_ptr<mfem::ParMesh> mesh;
    std::unique_ptr<mfem::H1_FECollection> collection;
    std::unique_ptr<mfem::ParFiniteElementSpace> space;
    std::unique_ptr<mfem::HypreParMatrix> K;
    std::unique_ptr<mfem::HypreParMatrix> M;
    std::unique_ptr<mfem::HypreParMatrix> zero;
};

// The same discrete spectrum from a dense eigensolve of M^-1 K on the interior dofs of
// the serial assembly, in increasing order.
std::vector<double> denseSpectrum()
{
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(elementsPerSide, elementsPerSide, elementsPerSide,
                                                  mfem::Element::HEXAHEDRON);
    mfem::H1_FECollection collection(order, 3);
    mfem::FiniteElementSpace space(&mesh, &collection);
    mfem::Array<int> boundary(mesh.bdr_attributes.Max());
    boundary = 1;
    mfem::Array<int> essential;
    space.GetEssentialTrueDofs(boundary, essential);
    std::vector<int> interior;
    for (int i = 0; i < space.GetTrueVSize(); ++i)
        if (essential.Find(i) < 0) interior.push_back(i);
    auto dense = [&](mfem::BilinearFormIntegrator* integrator) {
        mfem::BilinearForm form(&space);
        form.AddDomainIntegrator(integrator);
        form.Assemble();
        form.Finalize();
        std::unique_ptr<mfem::DenseMatrix> full(form.SpMat().ToDenseMatrix());
        int const m = static_cast<int>(interior.size());
        mfem::DenseMatrix A(m);
        for (int j = 0; j < m; ++j)
            for (int i = 0; i < m; ++i) A(i, j) = (*full)(interior[i], interior[j]);
        return A;
    };
    mfem::DenseMatrix K = dense(new mfem::DiffusionIntegrator);
    mfem::DenseMatrix M = dense(new mfem::MassIntegrator);
    mfem::DenseMatrixInverse inverseM(M);
    mfem::DenseMatrix MinvK(K.Height());
    inverseM.Mult(K, MinvK);
    std::vector<double> re;
    std::vector<double> im;
    Numerics::Lapack::computeEigenvalues(MinvK, re, im);
    std::sort(re.begin(), re.end());
    return re;
}

TEST(ShiftInvertEigensolver, MatchesTheDenseSpectrumNearASingleAndATripleEigenvalue)
{
    Laplacian problem;
    std::vector<double> const dense = denseSpectrum();
    double const pi2 = std::numbers::pi * std::numbers::pi;
    struct Case
    {
        double shift;
        int nmodes;
        double exact;
    };
    for (Case const c : {Case{20.0, 1, 3.0 * pi2}, Case{50.0, 3, 6.0 * pi2}})
    {
        SCOPED_TRACE(c.shift);
        std::vector<std::complex<double>> eigenvalues;
        std::vector<mfem::ComplexVector> eigenvectors;
        ShiftInvertOptions options;
        bool const converged = solveGeneralizedShiftInvert(*problem.K, *problem.zero, *problem.M, *problem.zero,
                                                           c.shift, c.nmodes, eigenvalues, eigenvectors, options);
        EXPECT_TRUE(converged);
        ASSERT_EQ(eigenvalues.size(), static_cast<std::size_t>(c.nmodes));
        ASSERT_EQ(eigenvectors.size(), static_cast<std::size_t>(c.nmodes));
        auto const first = std::upper_bound(dense.begin(), dense.end(), c.shift);
        for (int p = 0; p < c.nmodes; ++p)
        {
            double const reference = *(first + p);
            EXPECT_NEAR(eigenvalues[p].real(), reference, 1e-8 * reference);
            EXPECT_NEAR(eigenvalues[p].imag(), 0.0, 1e-8 * reference);
            // The discretisation is close to the continuous eigenvalue.
            EXPECT_NEAR(eigenvalues[p].real(), c.exact, 0.05 * c.exact);
            EXPECT_EQ(eigenvectors[p].Size(), problem.K->Height());
        }
    }
}

// K + i y M moves every eigenvalue by i y, as a uniform loss does. Far from the real axis the
// real part of 1 / (lambda - shift) grows with Re lambda, yet the eigenvalues still come in
// increasing order of their real parts, the lowest first.
TEST(ShiftInvertEigensolver, EigenvaluesWithALargeCommonImaginaryPartComeInOrderOfTheirRealParts)
{
    Laplacian problem;
    std::vector<double> const dense = denseSpectrum();
    double const loss = 100.0;
    std::unique_ptr<mfem::HypreParMatrix> const lossy(mfem::Add(loss, *problem.M, 0.0, *problem.M));
    std::vector<std::complex<double>> eigenvalues;
    std::vector<mfem::ComplexVector> eigenvectors;
    EXPECT_TRUE(solveGeneralizedShiftInvert(*problem.K, *lossy, *problem.M, *problem.zero, 20.0, 4, eigenvalues,
                                            eigenvectors, ShiftInvertOptions{}));
    ASSERT_EQ(eigenvalues.size(), 4u);
    // The single lowest eigenvalue, then the triple above it.
    for (std::size_t p = 0; p < eigenvalues.size(); ++p)
    {
        // The iteration stops on the change of the eigenvalues, which lags their error where
        // their distances from the shift differ little.
        double const tolerance = 1e-6 * std::abs(eigenvalues[p]);
        EXPECT_NEAR(eigenvalues[p].real(), dense[p], tolerance) << p;
        EXPECT_NEAR(eigenvalues[p].imag(), loss, tolerance) << p;
    }
}

// One quadratic cube has a single interior dof, so the pencil has one finite eigenvalue,
// K_ii / M_ii, and the subspace of five vectors four more than the operator's range holds:
// the eigenvalue comes back exact and real, and no pair at infinity with it.
TEST(ShiftInvertEigensolver, ARangeSmallerThanTheSubspaceGivesItsEigenvaluesOnly)
{
    Laplacian problem(1);
    auto const& K = problem.K;
    auto const& M = problem.M;
    // The interior dof's own entries, on whichever process holds it.
    double ratio = 0.0;
    mfem::Vector e(K->Height()), Ke(K->Height()), Me(K->Height());
    for (int global = 0; global < K->GetGlobalNumRows(); ++global)
    {
        e = 0.0;
        int const local = global - static_cast<int>(K->GetRowStarts()[0]);
        if (local >= 0 && local < K->Height()) e(local) = 1.0;
        K->Mult(e, Ke);
        M->Mult(e, Me);
        double const m = mfem::InnerProduct(MPI_COMM_WORLD, e, Me);
        if (m > 0.0) ratio = mfem::InnerProduct(MPI_COMM_WORLD, e, Ke) / m;
    }
    ASSERT_GT(ratio, 0.0);
    std::vector<std::complex<double>> eigenvalues;
    std::vector<mfem::ComplexVector> eigenvectors;
    EXPECT_TRUE(solveGeneralizedShiftInvert(*K, *problem.zero, *M, *problem.zero, 0.0, 2, eigenvalues, eigenvectors,
                                            ShiftInvertOptions{}));
    ASSERT_EQ(eigenvalues.size(), 1u);
    ASSERT_EQ(eigenvectors.size(), 1u);
    EXPECT_NEAR(eigenvalues[0].real(), ratio, 1e-10 * ratio);
    EXPECT_NEAR(eigenvalues[0].imag(), 0.0, 1e-10 * ratio);
}

TEST(ShiftInvertEigensolver, SubspaceSizesAndIterationLimits)
{
    Laplacian problem;
    std::vector<std::complex<double>> eigenvalues{1.0};
    std::vector<mfem::ComplexVector> eigenvectors(1);
    ShiftInvertOptions none;
    none.extraVectors = 0;
    EXPECT_TRUE(solveGeneralizedShiftInvert(*problem.K, *problem.zero, *problem.M, *problem.zero, 20.0, 0,
                                            eigenvalues, eigenvectors, none));
    EXPECT_TRUE(eigenvalues.empty());
    EXPECT_TRUE(eigenvectors.empty());

    // One iteration never converges but still delivers the Ritz pairs.
    ShiftInvertOptions once;
    once.maxIterations = 1;
    EXPECT_FALSE(solveGeneralizedShiftInvert(*problem.K, *problem.zero, *problem.M, *problem.zero, 20.0, 2,
                                             eigenvalues, eigenvectors, once));
    EXPECT_EQ(eigenvalues.size(), 2u);
    EXPECT_EQ(eigenvectors.size(), 2u);

    int const N = static_cast<int>(problem.K->GetGlobalNumRows());
    try
    {
        solveGeneralizedShiftInvert(*problem.K, *problem.zero, *problem.M, *problem.zero, 20.0, N + 1, eigenvalues,
                                    eigenvectors, none);
        ADD_FAILURE() << "more modes than rows were accepted";
    }
    catch (mfem::ErrorException const& error)
    {
        std::string const expected = "solveGeneralizedShiftInvert: requested " + std::to_string(N + 1) +
                                     " eigenpairs but the operator has only " + std::to_string(N) + " global rows.";
        EXPECT_EQ(std::string(error.what()), expected);
    }

    // An operator without rows has no mode to give: asking it for one is refused, not answered
    // as converged with none; asking for none is.
    mfem::SparseMatrix emptyLocal(0, 0);
    emptyLocal.Finalize();
    HYPRE_BigInt starts[2] = {0, 0};
    mfem::HypreParMatrix empty(MPI_COMM_WORLD, 0, starts, &emptyLocal);
    EXPECT_THROW(solveGeneralizedShiftInvert(empty, empty, empty, empty, 20.0, 1, eigenvalues, eigenvectors, none),
                 mfem::ErrorException);
    EXPECT_TRUE(solveGeneralizedShiftInvert(empty, empty, empty, empty, 20.0, 0, eigenvalues, eigenvectors, none));
    EXPECT_TRUE(eigenvalues.empty());

    ShiftInvertOptions never;
    never.maxIterations = 0;
    EXPECT_THROW(solveGeneralizedShiftInvert(*problem.K, *problem.zero, *problem.M, *problem.zero, 20.0, 1,
                                             eigenvalues, eigenvectors, never),
                 std::invalid_argument);
}

} // namespace

// A negative count would size the subspace's vectors negatively; no iteration delivers nothing.
TEST(ShiftInvertEigensolver, NegativeCountsAndNoIterationsAreRefused)
{
    Laplacian problem(1);
    struct Case
    {
        int nmodes, extraVectors, maxIterations;
    };
    for (auto const [nmodes, extra, iterations] : {Case{-1, 4, 300}, Case{2, -1, 300}, Case{2, 4, 0}})
    {
        std::vector<std::complex<double>> eigenvalues;
        std::vector<mfem::ComplexVector> eigenvectors;
        ShiftInvertOptions options;
        options.extraVectors = extra;
        options.maxIterations = iterations;
        try
        {
            solveGeneralizedShiftInvert(*problem.K, *problem.zero, *problem.M, *problem.zero, 20.0, nmodes, eigenvalues,
                                        eigenvectors, options);
            ADD_FAILURE() << nmodes << " " << extra << " " << iterations;
        }
        catch (std::invalid_argument const& e)
        {
            EXPECT_EQ(std::string(e.what()),
                      std::format("solveGeneralizedShiftInvert: nmodes ({}) and extraVectors ({}) must not be negative "
                                  "and maxIterations ({}) must be at least 1.",
                                  nmodes, extra, iterations));
        }
    }
}
