/*
 * Checks the interior PEC sheet term of the Maxwell operator, whose two coefficients vary in space
 * or by element attribute. One part sends the same random vector through the legacy and the
 * partial-assembly form and compares the results. Another adds the sheet's face matrix to that of
 * the upwind flux and measures what is left between the two sides. The last part drives the
 * integrator by hand to see which faces it keeps and that an apply without faces leaves the output
 * alone.
 */
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPecInteriorIntegrator.hpp"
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

using Core::WeakForms::DGMaxwellFluxIntegrator;
using Core::WeakForms::DGMaxwellPecInteriorIntegrator;
using namespace test::dgmaxwell;

// The values must be declared before Z, since members are initialized in declaration order and Z
// is built from them. Attribute 1 gives 40 and attribute 2 gives 90.
struct SheetCoefficients
{
    mfem::Vector attributeValues = mfem::Vector({40.0, 90.0});
    std::shared_ptr<mfem::Coefficient> Y = std::make_shared<mfem::FunctionCoefficient>(smoothBeta);
    std::shared_ptr<mfem::Coefficient> Z = std::make_shared<mfem::PWConstCoefficient>(attributeValues);
};

// make() is called once per form, and the form deletes the integrator it receives.
mfem::Vector applyInterior(mfem::FiniteElementSpace& fes, mfem::AssemblyLevel level,
                           std::function<mfem::BilinearFormIntegrator*()> const& make, mfem::Vector const& x)
{
    mfem::BilinearForm form(&fes);
    form.SetAssemblyLevel(level);
    form.AddInteriorFaceIntegrator(make());
    form.Assemble();
    if (level == mfem::AssemblyLevel::LEGACY) form.Finalize();
    mfem::Vector y(x.Size());
    form.Mult(x, y);
    return y;
}

// Every member (orders 1 to 4 compiled, order 5 and order-2 nodes at run time), on the trace
// rule (one or two points per direction more than dofs).
TEST(DGMaxwellPecInterior, PartialAssemblyEqualsTheFaceMatrices)
{
    VORNEL_SERIAL_ONLY();
    SheetCoefficients c;
    for (Geometry g : {Geometry::Trilinear, Geometry::Curved})
        for (int p = 1; p <= 5; ++p)
        {
            SCOPED_TRACE(std::string(name(g)) + ", order " + std::to_string(p));
            // The dense face matrices grow quickly: at order 5 an element has 6 * 216 = 1296
            // unknowns, so a face matrix has 2592 rows. Orders 4 and 5 therefore run on two
            // elements with a single shared face.
            mfem::Mesh mesh = p <= 3 ? hexBox(2, 2, 1, g) : hexBox(2, 1, 1, g);
            // Elements alternate between attributes 1 and 2, so Z can differ across a face and a
            // mix-up of the sides shows in the result.
            for (int e = 0; e < mesh.GetNE(); ++e) mesh.SetAttribute(e, 1 + e % 2);
            mesh.SetAttributes();
            mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
            mfem::FiniteElementSpace fes(&mesh, &fec, 6);
            auto make = [&] { return new DGMaxwellPecInteriorIntegrator(c.Y, c.Z, nullptr); };
            mfem::Vector const x = randomVector(fes.GetVSize(), 83u + p);
            mfem::Vector const full = applyInterior(fes, mfem::AssemblyLevel::LEGACY, make, x);
            mfem::Vector const pa = applyInterior(fes, mfem::AssemblyLevel::PARTIAL, make, x);
            EXPECT_LT(relativeDifference(pa, full), 1e-12);
        }
}

// A sheet face with the interior upwind flux of the same coefficients: each side is a wall
// of its own, nothing couples one side to the other.
TEST(DGMaxwellPecInterior, WithTheUpwindFluxTheSidesDecouple)
{
    SheetCoefficients c;
    mfem::Mesh mesh = hexBox(2, 1, 1, Geometry::Trilinear);
    mesh.SetAttribute(1, 2);
    mesh.SetAttributes();
    mfem::L2_FECollection fec(2, 3, mfem::BasisType::GaussLobatto);
    // A scalar space is enough here: the face matrix is built from the scalar elements, and the
    // integrator adds the six components itself.
    mfem::FiniteElementSpace fes(&mesh, &fec);
    int face = -1;
    // Two cubes share exactly one face, so the last hit is the only one.
    for (int j = 0; j < mesh.GetNumFaces(); ++j)
        if (!mesh.GetFaceInformation(j).IsBoundary()) face = j;
    mfem::FaceElementTransformations* Tr = mesh.GetFaceElementTransformations(face);
    mfem::DenseMatrix sheet, flux;
    DGMaxwellPecInteriorIntegrator(c.Y, c.Z, nullptr)
        .AssembleFaceMatrix(*fes.GetFE(Tr->Elem1No), *fes.GetFE(Tr->Elem2No), *Tr, sheet);
    DGMaxwellFluxIntegrator(c.Y, c.Z, 1.0).AssembleFaceMatrix(*fes.GetFE(Tr->Elem1No), *fes.GetFE(Tr->Elem2No), *Tr,
                                                               flux);
    sheet += flux;
    // Rows and columns below half belong to the first element, the others to the second.
    int const half = sheet.Height() / 2;
    double coupling = 0.0, own = 0.0;
    // The conditional yields a reference, so one statement updates either maximum. With 27 dofs
    // half is 162: entry (10, 200) counts as coupling, entry (200, 300) as own.
    for (int r = 0; r < sheet.Height(); ++r)
        for (int col = 0; col < sheet.Width(); ++col)
            ((r < half) == (col < half) ? own : coupling) =
                std::max((r < half) == (col < half) ? own : coupling, std::abs(sheet(r, col)));
    EXPECT_LE(coupling, 1e-14 * own);
    // Without this, a matrix of zeros would pass the relative bound above.
    EXPECT_GT(own, 1e-3);
}

TEST(DGMaxwellPecInterior, SelectionAndRefusals)
{
    ThrowOnMfemError throwing;
    SheetCoefficients c;
    mfem::Mesh mesh = hexBox(3, 1, 1);
    mfem::L2_FECollection fec(1, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec, 6);
    std::vector<int> interior, boundary;
    for (int j = 0; j < mesh.GetNumFaces(); ++j)
        (mesh.GetFaceInformation(j).IsBoundary() ? boundary : interior).push_back(j);
    auto set = [](std::vector<int> const& faces) {
        return std::make_shared<std::unordered_set<int> const>(faces.begin(), faces.end());
    };

    DGMaxwellPecInteriorIntegrator all(c.Y, c.Z, nullptr);
    all.AssemblePAInteriorFaces(fes);
    // A repeated assembly must replace the list; three cubes in a row have two interior faces, not
    // four.
    all.AssemblePAInteriorFaces(fes);
    EXPECT_EQ(all.activeFaces().Size(), 2);
    DGMaxwellPecInteriorIntegrator second(c.Y, c.Z, set({interior[1]}));
    second.AssemblePAInteriorFaces(fes);
    ASSERT_EQ(second.activeFaces().Size(), 1);
    // The stored index is the position among the interior faces, not the mesh's face number.
    EXPECT_EQ(second.activeFaces()[0], 1);
    // Both an empty set and a set of boundary faces only must select nothing, unlike the null set,
    // which selects every interior face.
    for (auto const& faces : {set({}), set(boundary)})
    {
        DGMaxwellPecInteriorIntegrator none(c.Y, c.Z, faces);
        none.AssemblePAInteriorFaces(fes);
        EXPECT_EQ(none.activeFaces().Size(), 0);
        // Twelve component slots, 2 * 2 face nodes at order 1, two interior faces: 96 entries.
        mfem::Vector x(12 * 4 * 2), y(12 * 4 * 2);
        x = 1.0;
        y = 0.25;
        none.AddMultPA(x, y);
        // Minimum and maximum together show that every entry kept its starting value.
        EXPECT_EQ(y.Min(), 0.25);
        EXPECT_EQ(y.Max(), 0.25);
        std::string const text = mfemErrorOf([&] { none.AddMultTransposePA(x, y); });
        EXPECT_EQ(abortMessage(text), "MFEM abort: DGMaxwellPecInteriorIntegrator::AddMultTransposePA is not "
                                      "implemented (the operator only uses Mult).");
    }
}

} // namespace
} // namespace vornel
