/*
 * Checks the volume term of the absorbing layer, which couples six field components to six
 * auxiliary ones through a direction n, a decay and a drive velocity. The kernels take the two
 * groups either as separate vectors or interleaved by element, and both forms are compared with
 * products of the dense element matrices. Special coefficients then isolate single couplings,
 * which are checked against mass matrices and a hand-written cross product. The end covers sizes
 * without a kernel, the transpose and a velocity of the wrong dimension.
 */
#include "Core/Weakforms/DGMaxwellPmlVolumeIntegrator.hpp"
#include "DGMaxwellTestSupport.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

namespace vornel {
namespace {

using Core::WeakForms::DGMaxwellPmlVolumeIntegrator;
using namespace test::dgmaxwell;

// One set of layer data for all cases. The vector n has length 1 (0.36 + 0.2304 + 0.4096) and no
// zero component, so no part of the cross product drops out by accident. Decay and velocity vary
// in space, which makes a wrongly ordered quadrature point visible.
struct PmlDirection
{
    std::array<double, 3> n{0.6, -0.48, 0.64};
    std::shared_ptr<mfem::Coefficient> sigma =
        std::make_shared<mfem::FunctionCoefficient>([](mfem::Vector const& x) { return 2.0 + x(0) * x(1) - x(2); });
    std::shared_ptr<mfem::VectorCoefficient> velocity =
        std::make_shared<mfem::VectorFunctionCoefficient>(3, [](mfem::Vector const& x, mfem::Vector& v) {
            v(0) = 1.0 + 0.5 * x(1);
            v(1) = -0.3 + x(2) * x(0);
            v(2) = 0.8 - 0.2 * x(0);
        });

    // Each call gives a new integrator, because the integration rule and the assembled data stay
    // with the object; only the coefficients are shared.
    std::unique_ptr<DGMaxwellPmlVolumeIntegrator> make() const
    {
        return std::make_unique<DGMaxwellPmlVolumeIntegrator>(n, sigma, velocity);
    }
};

// Element matrices times the twelve-component element vectors (x1, x2) stacked per element;
// the result split back into the field rate and the auxiliary rate.
void pmlByElementMatrices(DGMaxwellPmlVolumeIntegrator& integ, mfem::FiniteElementSpace& fes, mfem::Vector const& x1,
                          mfem::Vector const& x2, mfem::Vector& y1, mfem::Vector& y2)
{
    mfem::DenseMatrix m;
    // The dof count of element 0 is used for all elements, so the space must have one element type
    // and one order.
    int const nd = fes.GetFE(0)->GetDof();
    mfem::Vector xe(12 * nd), ye(12 * nd);
    y1.SetSize(x1.Size());
    y2.SetSize(x2.Size());
    y1 = 0.0;
    y2 = 0.0;
    for (int e = 0; e < fes.GetNE(); ++e)
    {
        integ.AssembleElementMatrix(*fes.GetFE(e), *fes.GetElementTransformation(e), m);
        for (int i = 0; i < 6 * nd; ++i)
        {
            // Within an element the matrix expects the six field components first and the six
            // auxiliary ones after them, while x1 and x2 hold six components per element each.
            // With nd = 8, entry 0 of element 1 is read from position 48 of both vectors and goes
            // to xe(0) and xe(48).
            xe(i) = x1(6 * nd * e + i);
            xe(6 * nd + i) = x2(6 * nd * e + i);
        }
        m.Mult(xe, ye);
        for (int i = 0; i < 6 * nd; ++i)
        {
            // Elements share no unknowns in a discontinuous space, so plain assignment is enough
            // and nothing has to be summed.
            y1(6 * nd * e + i) = ye(i);
            y2(6 * nd * e + i) = ye(6 * nd + i);
        }
    }
}

TEST(DGMaxwellPmlVolume, EveryFusedKernelEqualsTheElementMatrices)
{
    // The same process-local work on every process: once is enough.
    VORNEL_SERIAL_ONLY();
    PmlDirection dir;
    mfem::Mesh mesh = hexBox(2, 1, 1, Geometry::Curved);
    // Covers 15 size pairs: five dof counts, each with zero, one or two more quadrature points per
    // direction.
    for (int d1d = 2; d1d <= 6; ++d1d)
        for (int q1d = d1d; q1d <= d1d + 2; ++q1d)
        {
            SCOPED_TRACE("d1d " + std::to_string(d1d) + ", q1d " + std::to_string(q1d));
            mfem::L2_FECollection fec(d1d - 1, 3);
            mfem::FiniteElementSpace fes(&mesh, &fec);
            auto integ = dir.make();
            // A Gauss rule with q points is exact to degree 2q - 1, so asking for that degree
            // gives q points per direction: q1d = 4 asks for 7. The rule must be set before
            // AssemblePA, which evaluates the coefficients at its points.
            integ->SetIntRule(&mfem::IntRules.Get(mfem::Geometry::CUBE, 2 * q1d - 1));
            integ->AssemblePA(fes);
            ASSERT_EQ(integ->paQuad1D(), q1d);
            int const n = 6 * fes.GetNDofs();
            mfem::Vector const x1 = randomVector(n, 3u + d1d), x2 = randomVector(n, 5u + q1d);
            // The outputs start from random values, since the apply has to add to them; a kernel
            // that overwrites would fail after the subtraction below.
            mfem::Vector y1 = randomVector(n, 7u), y2 = randomVector(n, 11u);
            mfem::Vector const y1Before(y1), y2Before(y2);
            integ->addMultTwoInput(x1, x2, y1, y2);
            y1 -= y1Before;
            y2 -= y2Before;
            mfem::Vector r1, r2;
            // The same integrator is used, so the matrices are integrated with the rule set above
            // and differ from the kernels only by rounding.
            pmlByElementMatrices(*integ, fes, x1, x2, r1, r2);
            EXPECT_LT(relativeDifference(y1, r1), 1e-12);
            EXPECT_LT(relativeDifference(y2, r2), 1e-12);
        }
}

TEST(DGMaxwellPmlVolume, TwelveComponentApplyOnOrdersOneToFive)
{
    // The same process-local work on every process: once is enough.
    VORNEL_SERIAL_ONLY();
    PmlDirection dir;
    for (Geometry g : {Geometry::Trilinear, Geometry::Curved})
    {
        mfem::Mesh mesh = hexBox(2, 1, 1, g);
        for (int p = 1; p <= 5; ++p)
        {
            SCOPED_TRACE(std::string(name(g)) + ", order " + std::to_string(p));
            mfem::L2_FECollection fec(p, 3);
            mfem::FiniteElementSpace fes(&mesh, &fec);
            auto integ = dir.make();
            integ->AssemblePA(fes);
            // Without an explicit rule the point count follows the geometry: order 5 uses 7 points
            // per direction on trilinear elements and 8 on curved ones.
            EXPECT_EQ(integ->paQuad1D(), g == Geometry::Curved ? p + 3 : p + 2);
            int const nd = fes.GetFE(0)->GetDof();
            // Here all twelve components of an element lie together, followed by those of the next
            // element, so no splitting is needed.
            mfem::Vector const x = randomVector(12 * nd * fes.GetNE(), 13u + p);
            mfem::Vector y(x.Size());
            y = 0.0;
            integ->AddMultPA(x, y);

            mfem::Vector expected(x.Size());
            mfem::DenseMatrix m;
            for (int e = 0; e < fes.GetNE(); ++e)
            {
                integ->AssembleElementMatrix(*fes.GetFE(e), *fes.GetElementTransformation(e), m);
                // Both vectors are views into existing storage. The cast only serves the
                // constructor, as xe is just read, and Mult writes its product directly into
                // expected.
                mfem::Vector xe(const_cast<double*>(x.GetData()) + 12 * nd * e, 12 * nd);
                mfem::Vector ye(expected.GetData() + 12 * nd * e, 12 * nd);
                m.Mult(xe, ye);
            }
            EXPECT_LT(relativeDifference(y, expected), 1e-12);
        }
    }
}

// Without decay and drive the auxiliary rates vanish and the field rates are the mass
// matrix times n x psiH (E rows) and -n x psiE (H rows); with n = 0 the field rates are
// empty and the auxiliary rates unchanged; only psiE_x touches only H_y, H_z and psiE_x.
TEST(DGMaxwellPmlVolume, CouplingStructure)
{
    mfem::Mesh mesh = hexBox(2, 1, 1, Geometry::Trilinear);
    mfem::L2_FECollection fec(2, 3);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    int const nd = fes.GetFE(0)->GetDof();
    int const n = 6 * nd * fes.GetNE();
    PmlDirection dir;

    // Zero decay and zero velocity leave only the coupling through n.
    auto still = std::make_shared<mfem::ConstantCoefficient>(0.0);
    auto resting = std::make_shared<mfem::VectorConstantCoefficient>(mfem::Vector({0.0, 0.0, 0.0}));
    DGMaxwellPmlVolumeIntegrator quiet(dir.n, still, resting);
    quiet.AssemblePA(fes);
    mfem::BilinearForm mass(&fes);
    mass.AddDomainIntegrator(new mfem::MassIntegrator);
    mass.Assemble();
    mass.Finalize();

    mfem::Vector const x1 = randomVector(n, 17u), x2 = randomVector(n, 19u);
    mfem::Vector y1(n), y2(n);
    y1 = 0.0;
    y2 = 0.0;
    quiet.addMultTwoInput(x1, x2, y1, y2);
    EXPECT_EQ(maxAbs(y2), 0.0);
    // Per element, component c of (n x psiH) for the E rows and -(n x psiE) for the H rows.
    auto const& nv = dir.n;
    for (int e = 0; e < fes.GetNE(); ++e)
    {
        mfem::DenseMatrix me;
        mfem::MassIntegrator mi;
        // The mass matrix must use the integrator's own default rule; another rule could differ by
        // more than the tolerance.
        mi.SetIntRule(&DGMaxwellPmlVolumeIntegrator::defaultRule(*fes.GetFE(e), *fes.GetElementTransformation(e)));
        mi.AssembleElementMatrix(*fes.GetFE(e), *fes.GetElementTransformation(e), me);
        // Returns a view of auxiliary component c in the current element, 0 to 2 for psiE and 3 to
        // 5 for psiH, without copying.
        auto psi = [&](int c) { return mfem::Vector(const_cast<double*>(x2.GetData()) + (6 * e + c) * nd, nd); };
        for (int c = 0; c < 3; ++c)
        {
            // Cyclic indices give component c of a cross product as n[i1] psi[i2] - n[i2] psi[i1].
            // For c = 1 they are 2 and 0, which gives n_z psi_x - n_x psi_z.
            int const i1 = (c + 1) % 3, i2 = (c + 2) % 3;
            for (int field = 0; field < 2; ++field)
            {
                // E rows: n x psiH; H rows: -(n x psiE).
                int const aux = field == 0 ? 3 : 0;
                // The sign turns the same formula into -(n x psiE) for the H rows.
                double const s = field == 0 ? 1.0 : -1.0;
                mfem::Vector v(nd);
                v.Set(s * nv[i1], psi(aux + i2));
                v.Add(-s * nv[i2], psi(aux + i1));
                mfem::Vector expected(nd);
                me.Mult(v, expected);
                // Field rows are numbered 3 * field + c, so H_y of element 1 is component 6 + 3 +
                // 1 = 10 of the vector.
                mfem::Vector got(y1.GetData() + (6 * e + 3 * field + c) * nd, nd);
                EXPECT_LT(relativeDifference(got, expected), 1e-12) << "element " << e << ", row " << 3 * field + c;
            }
        }
    }

    // n = 0: nothing into the field rates; the auxiliary rates as for any n.
    auto driven = dir.make();
    driven->AssemblePA(fes);
    // Decay and velocity are the same objects as in driven, so the normal is the only difference
    // between the two results.
    DGMaxwellPmlVolumeIntegrator normalless({0.0, 0.0, 0.0}, dir.sigma, dir.velocity);
    normalless.AssemblePA(fes);
    mfem::Vector a1(n), a2(n), b1(n), b2(n);
    a1 = 0.0;
    a2 = 0.0;
    b1 = 0.0;
    b2 = 0.0;
    driven->addMultTwoInput(x1, x2, a1, a2);
    normalless.addMultTwoInput(x1, x2, b1, b2);
    EXPECT_EQ(maxAbs(b1), 0.0);
    EXPECT_LT(relativeDifference(b2, a2), 1e-15);

    // Only psiE_x: y1 only in H_y and H_z, y2 only in component 0.
    mfem::Vector zero(n), onlyPsi(n);
    zero = 0.0;
    onlyPsi = 0.0;
    // Copies the first nd entries of each element, which are component 0, and leaves the other
    // five at zero.
    for (int e = 0; e < fes.GetNE(); ++e)
        for (int i = 0; i < nd; ++i) onlyPsi(6 * nd * e + i) = x2(6 * nd * e + i);
    a1 = 0.0;
    a2 = 0.0;
    driven->addMultTwoInput(zero, onlyPsi, a1, a2);
    for (int e = 0; e < fes.GetNE(); ++e)
        for (int c = 0; c < 6; ++c)
        {
            mfem::Vector r1(a1.GetData() + (6 * e + c) * nd, nd), r2(a2.GetData() + (6 * e + c) * nd, nd);
            // Comparing two truth values checks both directions: components 4 and 5 must be
            // nonzero and the others exactly zero. From -(n x psiE) with only psiE_x, H_y gets
            // -0.64 psiE_x and H_z gets -0.48 psiE_x.
            EXPECT_EQ(maxAbs(r1) > 0.0, c == 4 || c == 5) << "field rate " << c;
            EXPECT_EQ(maxAbs(r2) > 0.0, c == 0) << "auxiliary rate " << c;
        }
}

TEST(DGMaxwellPmlVolume, UnsupportedSizesAndTheTransposeStop)
{
    ThrowOnMfemError throwing;
    PmlDirection dir;
    mfem::Mesh mesh = hexBox(1, 1, 1);
    struct Case
    {
        int order, rulePoints; // rulePoints 0: the default rule
    };
    // The size pairs are (7, 8), (1, 2), (3, 6) and (2, 5). The first two leave the supported
    // orders; the last two have a supported order but three points more than dofs, one beyond the
    // range compared above.
    for (Case const c : {Case{6, 0}, Case{0, 0}, Case{2, 6}, Case{1, 5}})
    {
        mfem::L2_FECollection fec(c.order, 3);
        mfem::FiniteElementSpace fes(&mesh, &fec);
        auto integ = dir.make();
        if (c.rulePoints > 0) integ->SetIntRule(&mfem::IntRules.Get(mfem::Geometry::CUBE, 2 * c.rulePoints - 1));
        // Assembly itself must succeed, because the message is built from the sizes it stores.
        integ->AssemblePA(fes);
        int const n = 6 * fes.GetNDofs();
        mfem::Vector x1 = randomVector(n, 1u), x2 = randomVector(n, 2u), y1(n), y2(n);
        y1 = 0.25;
        y2 = 0.5;
        std::string const text = mfemErrorOf([&] { integ->addMultTwoInput(x1, x2, y1, y2); });
        EXPECT_EQ(abortMessage(text), "MFEM abort: DGMaxwellPmlVolumeIntegrator: no fused kernel for (d1d, q1d) = (" +
                                          std::to_string(integ->paDofs1D()) + ", " + std::to_string(integ->paQuad1D()) +
                                          "); order > 5 unsupported on GPU (LDS limit) - use the block PML path.");
        EXPECT_TRUE(abortFile(text).ends_with("Core/Weakforms/DGMaxwellPmlVolumeIntegrator.cpp")) << text;
        // The outputs keep their starting values, so the stop comes before the first write.
        EXPECT_EQ(y1.Max(), 0.25);
        EXPECT_EQ(y1.Min(), 0.25);
        EXPECT_EQ(y2.Max(), 0.5);
        if (c.order == 6 && c.rulePoints == 0)
        {
            EXPECT_EQ(integ->paQuad1D(), 8);
        }
    }

    auto integ = dir.make();
    // Twelve components times 8 dofs, the size of one order-1 element; the integrator has not been
    // assembled, and the transpose must still refuse.
    mfem::Vector x(96), y(96);
    y = 0.0;
    std::string const text = mfemErrorOf([&] { integ->AddMultTransposePA(x, y); });
    EXPECT_EQ(abortMessage(text), "MFEM abort: DGMaxwellPmlVolumeIntegrator::AddMultTransposePA is not implemented "
                                  "(the operator only uses Mult).");
    EXPECT_EQ(maxAbs(y), 0.0);

    auto planar = std::make_shared<mfem::VectorConstantCoefficient>(mfem::Vector({1.0, 0.0}));
    try
    {
        // The dimension is checked in the constructor, so the next line is reached only if the
        // two-component velocity was accepted.
        DGMaxwellPmlVolumeIntegrator bad(dir.n, dir.sigma, planar);
        ADD_FAILURE() << "a two-component drive velocity was taken";
    }
    catch (std::invalid_argument const& e)
    {
        EXPECT_EQ(std::string(e.what()),
                  "DGMaxwellPmlVolumeIntegrator: the drive velocity has 2 components, 3 are needed.");
    }
}

} // namespace
} // namespace vornel
