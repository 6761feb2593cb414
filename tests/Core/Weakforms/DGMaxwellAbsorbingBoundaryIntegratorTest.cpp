/*
 * Checks the absorbing boundary integrator against its own face matrices and against the upwind
 * flux integrator, then probes its region lookup, scale and refusals. Regions pair two
 * coefficients with a set of mesh face numbers, which the helpers collect from the boundary. A
 * form is built, assembled and applied to a random vector once per variant, and the resulting
 * vectors are compared. The last test calls the integrator directly, and there the list of active
 * faces is read after the set-up that fills it.
 */
#include "Core/Weakforms/DGMaxwellAbsorbingBoundaryIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"
#include "DGMaxwellTestSupport.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace vornel {
namespace {

using Core::WeakForms::DGMaxwellAbsorbingBoundaryIntegrator;
using Core::WeakForms::DGMaxwellFluxIntegrator;
using Region = DGMaxwellAbsorbingBoundaryIntegrator::Region;
using namespace test::dgmaxwell;

// An empty list gives an empty set, which matches no face; a null pointer in a Region means every
// face instead.
std::shared_ptr<std::unordered_set<int> const> faceSet(std::vector<int> const& faces)
{
    return std::make_shared<std::unordered_set<int> const>(faces.begin(), faces.end());
}

// Returns face numbers of the mesh, the numbering findRegion looks up, and not boundary element
// numbers.
std::vector<int> boundaryFaces(mfem::Mesh const& mesh)
{
    std::vector<int> faces;
    for (int j = 0; j < mesh.GetNumFaces(); ++j)
        if (mesh.GetFaceInformation(j).IsBoundary()) faces.push_back(j);
    return faces;
}

// Takes a factory because the form owns and deletes the integrator it is given, so each call needs
// a new one. The result y may start uninitialised, since Mult overwrites it.
mfem::Vector applyBoundaryForm(mfem::FiniteElementSpace& fes, mfem::AssemblyLevel level,
                               std::function<mfem::BilinearFormIntegrator*()> const& make, mfem::Vector const& x)
{
    mfem::BilinearForm form(&fes);
    form.SetAssemblyLevel(level);
    form.AddBdrFaceIntegrator(make());
    form.Assemble();
    // Only the legacy level builds a sparse matrix that has to be finalized before Mult.
    if (level == mfem::AssemblyLevel::LEGACY) form.Finalize();
    mfem::Vector y(x.Size());
    form.Mult(x, y);
    return y;
}

// Regions as the time-domain operator builds them: a varying admittance and impedance on
// some faces, constants on others, one face in two regions (the earlier wins) and faces in
// none.
TEST(DGMaxwellAbsorbingBoundary, PartialAssemblyEqualsTheFaceMatrices)
{
    auto Y = std::make_shared<mfem::FunctionCoefficient>(smoothBeta);
    auto Z = std::make_shared<mfem::FunctionCoefficient>([](mfem::Vector const& x) { return 2.0 + x(1) - 0.3 * x(2); });
    auto Y0 = std::make_shared<mfem::ConstantCoefficient>(0.02);
    auto Z0 = std::make_shared<mfem::ConstantCoefficient>(50.0);
    for (Geometry g : {Geometry::Trilinear, Geometry::Curved})
        for (int p = 1; p <= 3; ++p)
        {
            SCOPED_TRACE(std::string(name(g)) + ", order " + std::to_string(p));
            mfem::Mesh mesh = hexBox(2, 2, 1, g);
            std::vector<int> const all = boundaryFaces(mesh);
            std::vector<int> const first(all.begin(), all.begin() + all.size() / 2);
            // The 2 x 2 x 1 box has 16 boundary faces: first takes positions 0 to 7 and second 7
            // to 12, so position 7 lies in both and 13 to 15 in neither.
            std::vector<int> const second(all.begin() + all.size() / 2 - 1, all.end() - 3);
            // Gauss-Lobatto nodes include the element faces, so a trace on a face depends on the
            // dofs lying on that face alone.
            mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
            mfem::FiniteElementSpace fes(&mesh, &fec, 6);
            auto make = [&] {
                return new DGMaxwellAbsorbingBoundaryIntegrator(
                    {Region{Y, Z, faceSet(first)}, Region{Y0, Z0, faceSet(second)}}, 1.0);
            };
            mfem::Vector const x = randomVector(fes.GetVSize(), 61u + p);
            mfem::Vector const full = applyBoundaryForm(fes, mfem::AssemblyLevel::LEGACY, make, x);
            mfem::Vector const pa = applyBoundaryForm(fes, mfem::AssemblyLevel::PARTIAL, make, x);
            // Varying coefficients on curved faces are not integrated exactly, so agreement this
            // close needs the same quadrature in both paths.
            EXPECT_LT(relativeDifference(pa, full), 1e-12);
        }
}

// One region over every boundary face with scale 1 is the upwind flux against a zero
// exterior field: the flux integrator's boundary term with its two coefficients.
TEST(DGMaxwellAbsorbingBoundary, OneRegionEverywhereIsTheUpwindBoundaryFlux)
{
    auto Y = std::make_shared<mfem::FunctionCoefficient>(smoothBeta);
    auto Z = std::make_shared<mfem::ConstantCoefficient>(3.0);
    mfem::Mesh mesh = hexBox(2, 1, 1, Geometry::Trilinear);
    mfem::L2_FECollection fec(2, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec, 6);
    mfem::Vector const x = randomVector(fes.GetVSize(), 67u);
    mfem::Vector const absorbing = applyBoundaryForm(fes, mfem::AssemblyLevel::PARTIAL, [&] {
        return new DGMaxwellAbsorbingBoundaryIntegrator({Region{Y, Z, nullptr}}, 1.0);
    }, x);
    // Added as a boundary face integrator, the flux integrator contributes its boundary term alone
    // and no interior coupling.
    mfem::Vector const flux = applyBoundaryForm(fes, mfem::AssemblyLevel::PARTIAL, [&] {
        return new DGMaxwellFluxIntegrator(Y, Z, 1.0);
    }, x);
    EXPECT_LT(relativeDifference(absorbing, flux), 1e-12);
}

TEST(DGMaxwellAbsorbingBoundary, RegionsScaleAndRefusals)
{
    ThrowOnMfemError throwing;
    mfem::Mesh mesh = hexBox(2, 1, 1);
    std::vector<int> const all = boundaryFaces(mesh);
    auto one = std::make_shared<mfem::ConstantCoefficient>(1.0);
    auto two = std::make_shared<mfem::ConstantCoefficient>(2.0);

    // Face all[1] is claimed twice and the empty third set claims nothing, so three faces are
    // active in total and all[3] has no region. The lookups below compare coefficient pointers,
    // which shows whose region was found.
    DGMaxwellAbsorbingBoundaryIntegrator ordered({Region{one, one, faceSet({all[0], all[1]})},
                                                  Region{two, two, faceSet({all[1], all[2]})},
                                                  Region{two, one, faceSet({})}},
                                                 1.0);
    EXPECT_EQ(ordered.findRegion(all[1])->admittance, one); // the earlier region wins
    EXPECT_EQ(ordered.findRegion(all[2])->admittance, two);
    EXPECT_EQ(ordered.findRegion(all[3]), nullptr);
    DGMaxwellAbsorbingBoundaryIntegrator everything({Region{one, one, nullptr}, Region{two, two, nullptr}}, 1.0);
    EXPECT_EQ(everything.findRegion(all[5])->admittance, one);

    // Set-ups list the faces with a region once, however often they run.
    mfem::L2_FECollection fec(1, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec, 6);
    ordered.AssemblePABoundaryFaces(fes);
    ordered.AssemblePABoundaryFaces(fes);
    EXPECT_EQ(ordered.activeFaces().Size(), 3);

    // Scale 0: only the central coupling, no E-E or H-H entries.
    DGMaxwellAbsorbingBoundaryIntegrator central({Region{one, two, nullptr}}, 0.0);
    mfem::FaceElementTransformations* Tr = mesh.GetFaceElementTransformations(all[0]);
    mfem::DenseMatrix m;
    // A boundary face has no second element, so the first element's basis fills both arguments and
    // the matrix covers one element's 6 * nd dofs.
    central.AssembleFaceMatrix(*fes.GetFE(Tr->Elem1No), *fes.GetFE(Tr->Elem1No), *Tr, m);
    int const nd = fes.GetFE(0)->GetDof();
    // Order 1 has nd = 8, so indices 0 to 23 belong to E and 24 to 47 to H. Entries with row and
    // column in the same half go to same, the others to coupled. Absolute values keep entries of
    // opposite sign from cancelling.
    double same = 0.0, coupled = 0.0;
    for (int r = 0; r < 6 * nd; ++r)
        for (int c = 0; c < 6 * nd; ++c)
            ((r < 3 * nd) == (c < 3 * nd) ? same : coupled) += std::abs(m(r, c));
    EXPECT_EQ(same, 0.0);
    EXPECT_GT(coupled, 0.0);

    // No regions: nothing anywhere.
    DGMaxwellAbsorbingBoundaryIntegrator none({}, 1.0);
    none.AssemblePABoundaryFaces(fes);
    EXPECT_EQ(none.activeFaces().Size(), 0);
    mfem::Vector x(12 * 4 * 10), y(12 * 4 * 10);
    x = 1.0;
    // A nonzero start tells an apply that leaves y alone from one that clears it; equal minimum
    // and maximum then cover every entry.
    y = 0.5;
    none.AddMultPA(x, y);
    EXPECT_EQ(y.Min(), 0.5);
    EXPECT_EQ(y.Max(), 0.5);

    std::string const text = mfemErrorOf([&] { none.AddMultTransposePA(x, y); });
    // The whole message is compared, so a change of its wording in the integrator has to be made
    // here too.
    EXPECT_EQ(abortMessage(text), "MFEM abort: DGMaxwellAbsorbingBoundaryIntegrator::AddMultTransposePA is not "
                                  "implemented (only Mult is used).");
}

} // namespace
} // namespace vornel
