#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"
#include "DGMaxwellTestSupport.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <string>
#include <utility>
#include <vector>

namespace vornel {
namespace {

using Core::WeakForms::DGMaxwellCurlIntegrator;
using namespace test::dgmaxwell;

// Sum over elements of the element matrix times the element's six-component values, in
// the element-local layout of the partial-assembly path.
mfem::Vector curlByElementMatrices(DGMaxwellCurlIntegrator& integ, mfem::FiniteElementSpace& fes,
                                   mfem::Vector const& x)
{
    mfem::Vector y(x.Size());
    y = 0.0;
    mfem::DenseMatrix m;
    for (int e = 0; e < fes.GetNE(); ++e)
    {
        integ.AssembleElementMatrix(*fes.GetFE(e), *fes.GetElementTransformation(e), m);
        int const n = m.Height();
        mfem::Vector xe(const_cast<double*>(x.GetData()) + n * e, n);
        mfem::Vector ye(y.GetData() + n * e, n);
        m.AddMult(xe, ye);
    }
    return y;
}

mfem::Vector curlByPartialAssembly(DGMaxwellCurlIntegrator& integ, mfem::Vector const& x)
{
    mfem::Vector y(x.Size());
    y = 0.0;
    integ.AddMultPA(x, y);
    return y;
}

TEST(DGMaxwellCurl, EveryFusedKernelEqualsTheElementMatrices)
{
    // The same process-local work on every process: once is enough.
    VORNEL_SERIAL_ONLY();
    // All fifteen members, reached by rules of Q1D points on spaces of D1D dofs per
    // direction, on a bent element pair so that the cofactors vary from point to point.
    // Both builds of the members: the portable one and, where the processor has them, the
    // one for wider vector instructions.
    mfem::Mesh mesh = hexBox(2, 1, 1, Geometry::Curved);
    struct Restore
    {
        bool wide;
        ~Restore() { Core::WeakForms::detail::useWideCurlKernels(wide); }
    } restore{Core::WeakForms::detail::useWideCurlKernels(true)};
    for (bool wide : {false, true})
    for (int d1d = 2; d1d <= 6; ++d1d)
        for (int q1d = d1d; q1d <= d1d + 2; ++q1d)
        {
            Core::WeakForms::detail::useWideCurlKernels(wide);
            SCOPED_TRACE("d1d " + std::to_string(d1d) + ", q1d " + std::to_string(q1d) + (wide ? ", wide" : ""));
            mfem::L2_FECollection fec(d1d - 1, 3);
            mfem::FiniteElementSpace fes(&mesh, &fec);
            DGMaxwellCurlIntegrator integ;
            integ.SetIntRule(&mfem::IntRules.Get(mfem::Geometry::CUBE, 2 * q1d - 1));
            integ.AssemblePA(fes);
            ASSERT_EQ(integ.paDofs1D(), d1d);
            ASSERT_EQ(integ.paQuad1D(), q1d);
            mfem::Vector const x = randomVector(6 * fes.GetNDofs(), 17u + d1d * 10 + q1d);
            EXPECT_LT(relativeDifference(curlByPartialAssembly(integ, x), curlByElementMatrices(integ, fes, x)), 1e-12);
        }
}

TEST(DGMaxwellCurl, DefaultRuleAgreesWithTheElementMatricesOnOrdersOneToFive)
{
    // The same process-local work on every process: once is enough.
    VORNEL_SERIAL_ONLY();
    for (Geometry g : {Geometry::Affine, Geometry::Trilinear, Geometry::Curved})
    {
        mfem::Mesh mesh = hexBox(2, 1, 1, g);
        for (int p = 1; p <= 5; ++p)
        {
            SCOPED_TRACE(std::string(name(g)) + ", order " + std::to_string(p));
            mfem::L2_FECollection fec(p, 3);
            mfem::FiniteElementSpace fes(&mesh, &fec);
            DGMaxwellCurlIntegrator integ;
            integ.AssemblePA(fes);
            // Straight-sided elements take p + 2 points per direction, order-2 nodes p + 3.
            EXPECT_EQ(integ.paQuad1D(), g == Geometry::Curved ? p + 3 : p + 2);
            mfem::Vector const x = randomVector(6 * fes.GetNDofs(), 5u + p);
            EXPECT_LT(relativeDifference(curlByPartialAssembly(integ, x), curlByElementMatrices(integ, fes, x)), 1e-12);
        }
    }
}

// The library's partial-assembly form drives the integrator through its element
// restriction of the six-component space; it must give the matrix form's product. Nine
// elements: the wide members take them in two whole groups and a group of one.
TEST(DGMaxwellCurl, PartiallyAssembledFormEqualsTheAssembledMatrix)
{
    mfem::Mesh mesh = hexBox(3, 3, 1, Geometry::Trilinear);
    mfem::L2_FECollection fec(2, 3);
    for (auto ordering : {mfem::Ordering::byNODES, mfem::Ordering::byVDIM})
    {
        mfem::FiniteElementSpace fes(&mesh, &fec, 6, ordering);
        mfem::BilinearForm full(&fes);
        full.AddDomainIntegrator(new DGMaxwellCurlIntegrator);
        full.Assemble();
        full.Finalize();
        mfem::BilinearForm pa(&fes);
        pa.SetAssemblyLevel(mfem::AssemblyLevel::PARTIAL);
        pa.AddDomainIntegrator(new DGMaxwellCurlIntegrator);
        pa.Assemble();

        mfem::Vector const x = randomVector(fes.GetVSize(), 3u);
        mfem::Vector yFull(x.Size()), yPa(x.Size());
        full.Mult(x, yFull);
        pa.Mult(x, yPa);
        EXPECT_LT(relativeDifference(yPa, yFull), 1e-12) << "ordering " << ordering;
    }
}

// H rows: -int phi curl E; for E = (y^2, z^2, x^2), curl E = -2 (z, x, y), and the nodal
// basis sums to one, so each H block sums to int 2z = int 2x = int 2y = 1 over the unit cube.
TEST(DGMaxwellCurl, RowSumsOfTheCurlOfAQuadraticField)
{
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    for (int p : {2, 3})
    {
        mfem::L2_FECollection fec(p, 3);
        mfem::FiniteElementSpace fes(&mesh, &fec, 6);
        mfem::GridFunction field(&fes);
        mfem::VectorFunctionCoefficient E(6, [](mfem::Vector const& x, mfem::Vector& v) {
            v = 0.0;
            v(0) = x(1) * x(1);
            v(1) = x(2) * x(2);
            v(2) = x(0) * x(0);
        });
        field.ProjectCoefficient(E);

        for (auto level : {mfem::AssemblyLevel::LEGACY, mfem::AssemblyLevel::PARTIAL})
        {
            mfem::BilinearForm a(&fes);
            a.SetAssemblyLevel(level);
            a.AddDomainIntegrator(new DGMaxwellCurlIntegrator);
            a.Assemble();
            if (level == mfem::AssemblyLevel::LEGACY) a.Finalize();
            mfem::Vector y(fes.GetVSize());
            a.Mult(field, y);
            int const n = fes.GetNDofs();
            for (int c = 0; c < 6; ++c)
            {
                double sum = 0.0;
                for (int i = 0; i < n; ++i) sum += y(c * n + i);
                EXPECT_NEAR(sum, c < 3 ? 0.0 : 1.0, 1e-13) << "order " << p << ", component " << c;
            }
        }
    }
}

// One affine element: Ez = x drives only the Hy rows, with +int phi_j (curl E = (0, -1, 0));
// Hz = x drives only the Ey rows, with -int phi_j (curl H = (0, -1, 0)). A field constant
// in the element gives nothing; the apply adds to what y holds.
TEST(DGMaxwellCurl, SignsAndStructureOnOneElement)
{
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON, 2.0, 1.0, 1.5);
    mfem::L2_FECollection fec(2, 3);
    mfem::FiniteElementSpace scalar(&mesh, &fec);
    int const n = scalar.GetNDofs();
    mfem::LinearForm integrals(&scalar);
    mfem::ConstantCoefficient one(1.0);
    integrals.AddDomainIntegrator(new mfem::DomainLFIntegrator(one));
    integrals.Assemble();
    mfem::GridFunction xs(&scalar);
    mfem::FunctionCoefficient xcoord([](mfem::Vector const& x) { return x(0); });
    xs.ProjectCoefficient(xcoord);

    DGMaxwellCurlIntegrator integ;
    integ.AssemblePA(scalar);

    auto single = [&](int component) {
        mfem::Vector x(6 * n);
        x = 0.0;
        for (int i = 0; i < n; ++i) x(component * n + i) = xs(i);
        return curlByPartialAssembly(integ, x);
    };
    struct Case
    {
        int input, output;
        double sign;
    };
    for (Case const c : {Case{2, 4, +1.0}, Case{5, 1, -1.0}})
    {
        mfem::Vector const y = single(c.input);
        for (int comp = 0; comp < 6; ++comp)
            for (int i = 0; i < n; ++i)
            {
                double const expected = comp == c.output ? c.sign * integrals[i] : 0.0;
                EXPECT_NEAR(y(comp * n + i), expected, 1e-13) << "input " << c.input << ", row " << comp << ":" << i;
            }
    }

    mfem::Vector constant(6 * n);
    for (int comp = 0; comp < 6; ++comp)
        for (int i = 0; i < n; ++i) constant(comp * n + i) = 1.0 + comp;
    EXPECT_LT(maxAbs(curlByPartialAssembly(integ, constant)), 1e-13);

    // E alone reaches only the H rows and H alone only the E rows; a second apply adds.
    mfem::Vector x = randomVector(6 * n, 9u);
    for (int i = 3 * n; i < 6 * n; ++i) x(i) = 0.0;
    mfem::Vector y(6 * n);
    y = 0.0;
    integ.AddMultPA(x, y);
    mfem::Vector once(y);
    for (int i = 0; i < 3 * n; ++i) EXPECT_EQ(y(i), 0.0);
    EXPECT_GT(maxAbs(y), 1e-3);
    integ.AddMultPA(x, y);
    once *= 2.0;
    EXPECT_LT(relativeDifference(y, once), 1e-15);
}

TEST(DGMaxwellCurl, UnsupportedSizesAndTheTransposeFailWithTheirMessages)
{
    ThrowOnMfemError throwing;
    mfem::Mesh mesh = hexBox(1, 1, 1);
    for (int p : {0, 6})
    {
        mfem::L2_FECollection fec(p, 3);
        mfem::FiniteElementSpace fes(&mesh, &fec);
        DGMaxwellCurlIntegrator integ;
        integ.AssemblePA(fes);
        EXPECT_EQ(integ.paDofs1D(), p + 1);
        int const nd = (p + 1) * (p + 1) * (p + 1);
        mfem::Vector x = randomVector(6 * nd, 1u);
        mfem::Vector y = randomVector(6 * nd, 2u);
        mfem::Vector const before(y);
        std::string const text = mfemErrorOf([&] { integ.AddMultPA(x, y); });
        EXPECT_EQ(abortMessage(text), "MFEM abort: DGMaxwellCurlIntegrator: no fused kernel for (d1d, q1d) = (" +
                                          std::to_string(p + 1) + ", " + std::to_string(integ.paQuad1D()) +
                                          "); add the specialization.");
        EXPECT_EQ(relativeDifference(y, before), 0.0);
    }

    DGMaxwellCurlIntegrator integ;
    mfem::Vector x(48), y(48);
    y = 0.0;
    std::string const text = mfemErrorOf([&] { integ.AddMultTransposePA(x, y); });
    EXPECT_EQ(abortMessage(text), "MFEM abort: DGMaxwellCurlIntegrator::AddMultTransposePA is not implemented (the "
                                  "operator only uses Mult).");
    EXPECT_NE(abortFunction(text).find("DGMaxwellCurlIntegrator::AddMultTransposePA"), std::string::npos);
    EXPECT_EQ(maxAbs(y), 0.0);
}

} // namespace
} // namespace vornel
