/*
 * Checks the face term that upwinds the auxiliary fields of the absorbing layer along a drive
 * velocity. applyPmlFaces runs a vector through the legacy matrices or the partial-assembly
 * kernels, and the two must agree for orders 1 to 5 on straight and curved elements. The face
 * matrix is then examined for the side that receives the flux, and fields or drives that should
 * give no flux are applied. Finally, sizes without a kernel and the transpose must stop with a
 * fixed message.
 */
#include "Core/Weakforms/DGMaxwellPmlFaceIntegrator.hpp"
#include "DGMaxwellTestSupport.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <functional>
#include <memory>
#include <string>

namespace vornel {
namespace {

using Core::WeakForms::DGMaxwellPmlFaceIntegrator;
using namespace test::dgmaxwell;

// The components change sign in space, v(0) at x(1) = 0.7 for instance, so the upwind side need
// not be the same over a whole face.
std::shared_ptr<mfem::VectorCoefficient> swirlingDrive()
{
    return std::make_shared<mfem::VectorFunctionCoefficient>(3, [](mfem::Vector const& x, mfem::Vector& v) {
        v(0) = 0.7 - x(1);
        v(1) = 0.4 * x(0) - 0.5;
        v(2) = 1.0 - 0.6 * x(2) * x(0);
    });
}

mfem::Vector applyPmlFaces(mfem::FiniteElementSpace& fes, mfem::AssemblyLevel level,
                           std::shared_ptr<mfem::VectorCoefficient> const& drive, mfem::Vector const& x)
{
    mfem::BilinearForm form(&fes);
    form.SetAssemblyLevel(level);
    // The form owns and deletes the integrator, while the drive is shared with the caller and can
    // serve several forms.
    form.AddInteriorFaceIntegrator(new DGMaxwellPmlFaceIntegrator(drive));
    form.Assemble();
    if (level == mfem::AssemblyLevel::LEGACY) form.Finalize();
    mfem::Vector y(x.Size());
    form.Mult(x, y);
    return y;
}

// On the trace rule (one or two points per direction more than dofs).
TEST(DGMaxwellPmlFace, EveryFusedKernelEqualsTheFaceMatrices)
{
    VORNEL_SERIAL_ONLY();
    auto drive = swirlingDrive();
    for (Geometry g : {Geometry::Trilinear, Geometry::Curved})
        for (int p = 1; p <= 5; ++p)
        {
            SCOPED_TRACE(std::string(name(g)) + ", order " + std::to_string(p));
            mfem::Mesh mesh = p <= 3 ? hexBox(2, 2, 1, g) : hexBox(2, 1, 1, g);
            mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
            mfem::FiniteElementSpace fes(&mesh, &fec, 6);
            mfem::Vector const x = randomVector(fes.GetVSize(), 97u + p);
            mfem::Vector const full = applyPmlFaces(fes, mfem::AssemblyLevel::LEGACY, drive, x);
            mfem::Vector const pa = applyPmlFaces(fes, mfem::AssemblyLevel::PARTIAL, drive, x);
            EXPECT_LT(relativeDifference(pa, full), 1e-12);
        }
}

// Upwind along the drive: with V.n > 0 only the first element's rows receive -(V.n)(u1 - u2);
// a drive along the face, or a field without jumps, gives nothing.
TEST(DGMaxwellPmlFace, UpwindAlongTheDrive)
{
    mfem::Mesh mesh = hexBox(2, 1, 1);
    mfem::L2_FECollection fec(2, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    int face = -1;
    for (int j = 0; j < mesh.GetNumFaces(); ++j)
        if (!mesh.GetFaceInformation(j).IsBoundary()) face = j;
    mfem::FaceElementTransformations* T = mesh.GetFaceElementTransformations(face);
    // The Jacobian is evaluated at the current integration point, so one has to be set before the
    // normal is computed.
    T->SetAllIntPoints(&mfem::Geometries.GetCenter(mfem::Geometry::SQUARE));
    mfem::Vector n(3);
    mfem::CalcOrtho(T->Jacobian(), n);
    // The normal points out of the first element along x. Its sign is read here because the
    // numbering of the two elements decides whether that is +x or -x.
    double const outOfFirst = n(0) > 0 ? 1.0 : -1.0;

    auto along = [](double vx, double vy, double vz) {
        return std::make_shared<mfem::VectorConstantCoefficient>(mfem::Vector({vx, vy, vz}));
    };
    int const N = fes.GetFE(0)->GetDof();
    for (double direction : {1.0, -1.0})
    {
        // Multiplying by outOfFirst makes V.n positive for direction 1 and negative for direction
        // -1, whichever way the face is oriented. The y and z parts are tangential and must not
        // matter.
        DGMaxwellPmlFaceIntegrator integ(along(2.0 * direction * outOfFirst, 0.3, -0.1));
        mfem::DenseMatrix M;
        integ.AssembleFaceMatrix(*fes.GetFE(T->Elem1No), *fes.GetFE(T->Elem2No), *T, M);
        int const quiet = direction > 0 ? 1 : 0; // the downwind-of-nothing side
        // With N = 27 and direction 1 the quiet rows are 162 to 323, those of the second element;
        // with direction -1 they are 0 to 161.
        for (int r = 0; r < 6 * N; ++r)
            for (int c = 0; c < 12 * N; ++c) EXPECT_EQ(M(6 * N * quiet + r, c), 0.0);
        double busy = 0.0;
        for (int r = 0; r < 6 * N; ++r)
            for (int c = 0; c < 12 * N; ++c) busy = std::max(busy, std::abs(M(6 * N * (1 - quiet) + r, c)));
        // Guards against a matrix that is zero on both sides, which would satisfy the check on the
        // quiet rows.
        EXPECT_GT(busy, 1e-3) << "direction " << direction;
        // No component mixes with another.
        for (int r = 0; r < 12 * N; ++r)
            for (int c = 0; c < 12 * N; ++c)
                if ((r % (6 * N)) / N != (c % (6 * N)) / N)
                {
                    // The remainder drops the element and the division gives the component: row
                    // 200 becomes 38, hence component 1 of the second element, and may only meet
                    // columns of component 1 on either side.
                    EXPECT_EQ(M(r, c), 0.0);
                }
    }

    // The form acts on whole vectors, so it needs the six-component space, unlike the face matrix
    // above.
    mfem::FiniteElementSpace six(&mesh, &fec, 6);
    mfem::Vector const x = randomVector(six.GetVSize(), 3u);
    EXPECT_EQ(maxAbs(applyPmlFaces(six, mfem::AssemblyLevel::PARTIAL, along(0.0, 1.0, -2.0), x)), 0.0);
    mfem::GridFunction smooth(&six);
    mfem::VectorFunctionCoefficient field(6, [](mfem::Vector const& p, mfem::Vector& v) {
        for (int k = 0; k < 6; ++k) v(k) = k + p(0) * p(1) - 0.5 * p(2) * p(0);
    });
    smooth.ProjectCoefficient(field);
    // The field is at most linear in each coordinate, so order 2 reproduces it and both sides
    // agree on the face. The bound is not zero because each trace is interpolated with rounding.
    EXPECT_LT(maxAbs(applyPmlFaces(six, mfem::AssemblyLevel::PARTIAL, swirlingDrive(), smooth)), 1e-13);
}

TEST(DGMaxwellPmlFace, UnsupportedSizesAndTheTransposeStop)
{
    ThrowOnMfemError throwing;
    mfem::Mesh mesh = hexBox(2, 1, 1);
    for (int p : {0, 6})
    {
        mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
        mfem::FiniteElementSpace fes(&mesh, &fec, 6);
        DGMaxwellPmlFaceIntegrator integ(swirlingDrive());
        // Assembly accepts these orders; the missing kernel is noticed only when the term is
        // applied.
        integ.AssemblePAInteriorFaces(fes);
        // The pairs are (1, 2) for order 0 and (7, 8) for order 6, just outside the orders 1 to 5
        // compared above.
        int const D = p + 1, Q = p + 2;
        mfem::Vector x(12 * D * D), y(12 * D * D);
        x = 1.0;
        y = 0.5;
        std::string const text = mfemErrorOf([&] { integ.AddMultPA(x, y); });
        EXPECT_EQ(abortMessage(text), "MFEM abort: DGMaxwellPmlFaceIntegrator: no fused kernel for (d1d, q1d) = (" +
                                          std::to_string(D) + ", " + std::to_string(Q) + "); add the specialization.");
        EXPECT_TRUE(abortFile(text).ends_with("Core/Weakforms/DGMaxwellPmlFaceIntegrator.cpp")) << text;
        // The stop must come before anything is written, so the output still holds 0.5 throughout.
        EXPECT_EQ(y.Min(), 0.5);
        EXPECT_EQ(y.Max(), 0.5);
    }
    DGMaxwellPmlFaceIntegrator integ(swirlingDrive());
    // Nothing has been assembled for this integrator: the transpose must refuse without needing
    // any data.
    mfem::Vector x(48), y(48);
    y = 0.0;
    EXPECT_EQ(abortMessage(mfemErrorOf([&] { integ.AddMultTransposePA(x, y); })),
              "MFEM abort: DGMaxwellPmlFaceIntegrator::AddMultTransposePA is not implemented (the operator only uses "
              "Mult).");
}

} // namespace
} // namespace vornel
