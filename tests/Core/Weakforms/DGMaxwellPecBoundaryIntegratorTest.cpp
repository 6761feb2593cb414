/*
 * Checks the PEC boundary term of the Maxwell operator on small hexahedral boxes by playing its
 * two assembly routes against each other. applyWalls builds a bilinear form at a chosen assembly
 * level and applies it to one vector, so a random input can go through both the assembled matrices
 * and the partial-assembly kernels. A second group of checks calls the integrator directly, to
 * look at the block structure of its face matrix, its choice of faces and its refusal of the
 * transpose.
 */
#include "Core/Weakforms/DGMaxwellPecBoundaryIntegrator.hpp"
#include "DGMaxwellTestSupport.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace vornel {
namespace {

using Core::WeakForms::DGMaxwellPecBoundaryIntegrator;
using namespace test::dgmaxwell;

// The form takes ownership of the integrator that make() returns, so each call needs a fresh one
// from new. A marker is kept by address and must outlive the form.
mfem::Vector applyWalls(mfem::FiniteElementSpace& fes, mfem::AssemblyLevel level, mfem::Array<int>* marker,
                        std::function<mfem::BilinearFormIntegrator*()> const& make, mfem::Vector const& x)
{
    mfem::BilinearForm form(&fes);
    form.SetAssemblyLevel(level);
    if (marker)
        form.AddBdrFaceIntegrator(make(), *marker);
    else
        form.AddBdrFaceIntegrator(make());
    form.Assemble();
    // Only the legacy level gathers a sparse matrix, which is closed here before it multiplies.
    if (level == mfem::AssemblyLevel::LEGACY) form.Finalize();
    mfem::Vector y(x.Size());
    form.Mult(x, y);
    return y;
}

// The face set of the partial-assembly path against the library's boundary marker of the
// matrix path, on the faces of boundary attribute 1 (the box's bottom).
TEST(DGMaxwellPecBoundary, PartialAssemblyEqualsTheFaceMatrices)
{
    auto c = std::make_shared<mfem::FunctionCoefficient>(smoothBeta);
    for (Geometry g : {Geometry::Trilinear, Geometry::Curved})
        for (int p = 1; p <= 3; ++p)
        {
            SCOPED_TRACE(std::string(name(g)) + ", order " + std::to_string(p));
            mfem::Mesh mesh = hexBox(2, 2, 1, g);
            auto bottom = std::make_shared<std::unordered_set<int>>();
            for (int be = 0; be < mesh.GetNBE(); ++be)
                if (mesh.GetBdrAttribute(be) == 1) bottom->insert(mesh.GetBdrElementFaceIndex(be));
            // Entry a - 1 stands for boundary attribute a, so marker[0] selects attribute 1.
            mfem::Array<int> marker(mesh.bdr_attributes.Max());
            marker = 0;
            marker[0] = 1;
            mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
            mfem::FiniteElementSpace fes(&mesh, &fec, 6);
            mfem::Vector const x = randomVector(fes.GetVSize(), 71u + p);
            mfem::Vector const full = applyWalls(fes, mfem::AssemblyLevel::LEGACY, &marker, [&] {
                return new DGMaxwellPecBoundaryIntegrator(c, nullptr);
            }, x);
            // No marker here: the form offers every boundary face and the set inside the
            // integrator has to narrow them to the bottom.
            mfem::Vector const pa = applyWalls(fes, mfem::AssemblyLevel::PARTIAL, nullptr, [&] {
                return new DGMaxwellPecBoundaryIntegrator(c, bottom);
            }, x);
            EXPECT_LT(relativeDifference(pa, full), 1e-12);
        }
}

TEST(DGMaxwellPecBoundary, FaceMatrixStructureSelectionAndRefusals)
{
    ThrowOnMfemError throwing;
    mfem::Mesh mesh = hexBox(2, 1, 1, Geometry::Trilinear);
    // Gauss-Lobatto points include the interval ends, so nodes lie on the faces.
    mfem::L2_FECollection fec(2, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec, 6);
    auto c = std::make_shared<mfem::ConstantCoefficient>(0.7);
    int const nd = fes.GetFE(0)->GetDof();

    // E-H and H-H blocks zero, the E-E block symmetric negative semidefinite.
    DGMaxwellPecBoundaryIntegrator walls(c, nullptr);
    for (int j = 0; j < mesh.GetNumFaces(); ++j)
    {
        if (!mesh.GetFaceInformation(j).IsBoundary()) continue;
        mfem::FaceElementTransformations* Tr = mesh.GetFaceElementTransformations(j);
        mfem::DenseMatrix m;
        walls.AssembleFaceMatrix(*fes.GetFE(Tr->Elem1No), *fes.GetFE(Tr->Elem1No), *Tr, m);
        // Columns 3 nd and up belong to H, so the face term must not read H in any row.
        for (int r = 0; r < 6 * nd; ++r)
            for (int col = 3 * nd; col < 6 * nd; ++col) EXPECT_EQ(m(r, col), 0.0);
        mfem::DenseMatrix ee(3 * nd);
        for (int r = 0; r < 3 * nd; ++r)
            for (int col = 0; col < 3 * nd; ++col) ee(r, col) = m(r, col);
        mfem::Vector v = randomVector(3 * nd, 5u + j), ev(3 * nd);
        ee.Mult(v, ev);
        // The quadratic form of a negative semidefinite block is at most zero; the small bound
        // leaves room for rounding.
        EXPECT_LE(v * ev, 1e-14);
        for (int r = 0; r < 3 * nd; ++r)
            for (int col = 0; col < r; ++col) EXPECT_NEAR(ee(r, col), ee(col, r), 1e-15);
    }

    // Null set: every boundary face; empty set: none, with zero weights but full data.
    walls.AssemblePABoundaryFaces(fes);
    // Assembling twice must rebuild the face list, not extend it: two cubes in a row have 10 outer
    // faces, and 20 would mean they were appended.
    walls.AssemblePABoundaryFaces(fes);
    EXPECT_EQ(walls.activeFaces().Size(), 10);
    DGMaxwellPecBoundaryIntegrator noWalls(c, std::make_shared<std::unordered_set<int> const>());
    noWalls.AssemblePABoundaryFaces(fes);
    EXPECT_EQ(noWalls.activeFaces().Size(), 0);
    // The data holds five values per quadrature point, ordered point, slot, face. Slot 4 of face 2
    // starts at nq * 14.
    int const nq = noWalls.paData().Size() / (5 * 10);
    for (int f = 0; f < 10; ++f)
        for (int q = 0; q < nq; ++q)
        {
            EXPECT_EQ(noWalls.paData()(q + nq * (4 + 5 * f)), 0.0);
            EXPECT_EQ(noWalls.paData()(q + nq * (3 + 5 * f)), 0.7);
        }

    // Only H: nothing.
    int const D = 3;
    mfem::Vector x(12 * D * D * 10), y(x.Size());
    x = 0.0;
    // Each face has twelve component slots of D * D values. Only slots 3 to 5, the H components,
    // are filled; for face 1 the first of them starts at 9 * 15 = 135.
    for (int f = 0; f < 10; ++f)
        for (int m = 3; m < 6; ++m)
            for (int i = 0; i < D * D; ++i) x(i + D * D * (m + 12 * f)) = 1.0 + m;
    y = 0.0;
    walls.AddMultPA(x, y);
    EXPECT_EQ(maxAbs(y), 0.0);

    std::string const text = mfemErrorOf([&] { noWalls.AddMultTransposePA(x, y); });
    EXPECT_EQ(abortMessage(text), "MFEM abort: DGMaxwellPecBoundaryIntegrator::AddMultTransposePA is not implemented "
                                  "(the operator only uses Mult).");
}

} // namespace
} // namespace vornel
