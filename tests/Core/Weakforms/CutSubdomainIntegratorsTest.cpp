/*
 * Tests quadrature and curl-curl assembly on the part of a mesh where a level set is positive. Cut
 * volumes, summed over elements and then over MPI ranks, are compared with a closed formula for a
 * plane through the unit box and with the volume of a ball. The same formula then gives the
 * expected energy of a field with uniform curl. A last test looks at single elements, where a
 * reused rule buffer makes the order of the checks matter, and at inputs that must be refused.
 */
#include "Core/Weakforms/CutSubdomainIntegrators.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "TestUtils.hpp"
#include "WeakFormFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

// At file scope, so that in a batched build the names stay out of later files' headers.
using namespace vornel::Core::WeakForms;

namespace vornel {
namespace {

// The reduction is collective, so every rank has to reach it equally often, even one whose own sum
// is zero.
double globalSum(double local)
{
    double global = 0.0;
    MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return global;
}

// The part of the unit box [0,1]^dim with n.x < d, by inclusion-exclusion over the
// box's corners after flipping the axes on which n is negative (all n_i nonzero).
double boxBelowPlane(std::vector<double> n, double d)
{
    int const dim = static_cast<int>(n.size());
    // Replacing x_i by 1 - x_i turns n_i x_i into n_i - n_i x_i, so d loses the negative n_i, and
    // must do so before n_i changes sign. For n = (-0.4, 1) and d = 0.35 this gives n = (0.4, 1)
    // and d = 0.75.
    for (auto& ni : n)
        if (ni < 0) d -= ni, ni = -ni;
    double sum = 0.0, denominator = 1.0;
    // The factors i + 1 multiply up to dim!, because the corner simplex n.x < d has the volume
    // d^dim / (dim! n_1 ... n_dim).
    for (int i = 0; i < dim; ++i) denominator *= n[i] * (i + 1);
    // Each set bit of mask moves the corner along one axis and flips the sign. In the example
    // above the sum is 0.75^2 - 0.35^2 = 0.44, the corners beyond the plane adding nothing, and
    // 0.44 / 0.8 = 0.55 is the area.
    for (int mask = 0; mask < (1 << dim); ++mask)
    {
        double nv = 0.0;
        int sign = 1;
        for (int i = 0; i < dim; ++i)
            if (mask & (1 << i)) nv += n[i], sign = -sign;
        sum += sign * std::pow(std::max(0.0, d - nv), dim);
    }
    return sum / denominator;
}

std::shared_ptr<mfem::Coefficient const> levelSet(std::function<double(mfem::Vector const&)> f)
{
    return std::make_shared<mfem::FunctionCoefficient>(std::move(f));
}

// Positive where n.x < d, the side that boxBelowPlane measures. The lambda holds its own copies of
// n and d because the coefficient outlives this call.
std::shared_ptr<mfem::Coefficient const> belowPlane(std::vector<double> n, double d)
{
    return levelSet([=](mfem::Vector const& x) {
        double s = d;
        for (std::size_t i = 0; i < n.size(); ++i) s -= n[i] * x(static_cast<int>(i));
        return s;
    });
}

// The measure of the cut region: the rules' reference weights times the Jacobian.
double cutVolume(mfem::ParMesh& mesh, CutVolumeRules const& rules)
{
    double local = 0.0;
    mfem::IntegrationRule rule;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mfem::ElementTransformation& T = *mesh.GetElementTransformation(e);
        rules.GetVolumeIntegrationRule(T, rule);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            // Weight() is evaluated at the transformation's current point, so the point has to be
            // set first.
            T.SetIntPoint(&rule[q]);
            local += rule[q].weight * T.Weight();
        }
    }
    return globalSum(local);
}

mfem::ParMesh parallelMesh(mfem::Mesh serial) { return mfem::ParMesh(MPI_COMM_WORLD, serial); }

// n counts cells per axis; the simplex types split each cell further, into two triangles or six
// tetrahedra.
mfem::Mesh unitMesh(int dim, mfem::Element::Type type, int n)
{
    return dim == 2 ? mfem::Mesh::MakeCartesian2D(n, n, type, false, 1.0, 1.0)
                    : mfem::Mesh::MakeCartesian3D(n, n, n, type, 1.0, 1.0, 1.0);
}

TEST(CutVolumeRules, PlanarCutsIntegrateTheExactVolume)
{
    struct Plane
    {
        std::vector<double> n;
        double d;
    };
    // The last plane leaves just a corner of volume 0.05^3 / 6, about 2.1e-5, so nearly all
    // elements lie wholly outside the cut.
    std::vector<Plane> const planes3{
        {{1, 1, 1}, 1.2}, {{1, 2, 3}, 2.1}, {{0.3, -0.8, 0.5}, 0.1}, {{-1, 0.2, 0.1}, -0.4}, {{1, 1, 1}, 0.05}};
    // The last line, 2x + y < 2.9, removes a corner triangle with legs 0.05 and 0.1, which leaves
    // an area of 0.9975.
    std::vector<Plane> const planes2{{{1, 0.7}, 0.9}, {{-0.4, 1}, 0.35}, {{2, 1}, 2.9}};
    struct MeshCase
    {
        int dim;
        mfem::Element::Type type;
        int n;
    };
    for (MeshCase mc : {MeshCase{3, mfem::Element::HEXAHEDRON, 3}, MeshCase{3, mfem::Element::TETRAHEDRON, 2},
                        MeshCase{2, mfem::Element::QUADRILATERAL, 4}, MeshCase{2, mfem::Element::TRIANGLE, 3}})
    {
        mfem::ParMesh mesh = parallelMesh(unitMesh(mc.dim, mc.type, mc.n));
        for (Plane const& p : mc.dim == 3 ? planes3 : planes2)
        {
            SCOPED_TRACE(testing::Message() << "element type " << mc.type << ", plane d = " << p.d);
            // A plane is a linear level set, so the lowest order must already be exact and a
            // higher one must not change the volume.
            for (int order : {1, 3})
            {
                CutVolumeRules rules(order, belowPlane(p.n, p.d), 2);
                EXPECT_NEAR(cutVolume(mesh, rules), boxBelowPlane(p.n, p.d), 1e-10);
            }
        }
    }
}

TEST(CutVolumeRules, SphereVolumeConvergesAtSecondOrder)
{
    double const R = 0.3;
    // The ball lies wholly inside the unit box, its largest coordinate being 0.53 + 0.3 = 0.83, so
    // the full sphere formula applies.
    auto ball = levelSet([R](mfem::Vector const& x) {
        return R - std::hypot(x(0) - 0.51, x(1) - 0.47, x(2) - 0.53);
    });
    double const exact = 4.0 / 3.0 * std::numbers::pi * R * R * R;
    CutVolumeRules rules(2, ball, 2);
    std::vector<double> errors;
    // Each mesh halves the element size, so log2 of the error ratio is the observed order. The
    // bound 1.8 asks for a factor of about 3.5, where exact second order gives 4.
    for (int n : {3, 6, 12})
    {
        mfem::ParMesh mesh = parallelMesh(unitMesh(3, mfem::Element::HEXAHEDRON, n));
        errors.push_back(std::abs(cutVolume(mesh, rules) - exact));
    }
    for (std::size_t i = 1; i < errors.size(); ++i)
        EXPECT_GT(std::log2(errors[i - 1] / errors[i]), 1.8) << errors[i - 1] << " -> " << errors[i];
    EXPECT_LT(errors.back() / exact, 5e-4);
}

// A = B x r / 2 has the uniform curl B and lies in the lowest-order edge spaces, so the
// curl-curl energy over the cut region is nu |B|^2 times the cut volume.
TEST(CutCurlCurlIntegrator, EnergyOfAUniformCurlOverThePlanarCut)
{
    std::vector<double> const n{0.3, -0.8, 0.5};
    double const d = 0.1, nu = 2.5;
    double const B[3] = {0.4, -1.1, 0.7};
    // Here |B|^2 = 1.86 and the cut volume is 0.449 / 0.72, about 0.6236, so the energy is about
    // 2.90.
    double const expected = nu * (B[0] * B[0] + B[1] * B[1] + B[2] * B[2]) * boxBelowPlane(n, d);
    auto rules = std::make_shared<CutVolumeRules const>(2, belowPlane(n, d), 2);
    auto coefficient = std::make_shared<test::ConstantScalar const>(nu);
    Marker const everywhere(Where::Volume, true);

    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON})
    {
        mfem::ParMesh mesh = parallelMesh(unitMesh(3, type, 3));
        mfem::ND_FECollection fec(1, 3);
        mfem::ParFiniteElementSpace space(&mesh, &fec);
        mfem::VectorFunctionCoefficient potential(3, [&](mfem::Vector const& x, mfem::Vector& a) {
            a.SetSize(3);
            a(0) = 0.5 * (B[1] * x(2) - B[2] * x(1));
            a(1) = 0.5 * (B[2] * x(0) - B[0] * x(2));
            a(2) = 0.5 * (B[0] * x(1) - B[1] * x(0));
        });
        mfem::ParGridFunction A(&space);
        A.ProjectCoefficient(potential);

        GeneralBilinearForm<CutCurlCurlIntegrator, 0, false> form("CurlNuCurl_Correction", everywhere, 1,
                                                                  coefficient, rules);
        EXPECT_EQ(form.getName(), "CurlNuCurl_Correction(Scalar)");
        EXPECT_FALSE(form.getCeedFormSpec().has_value());
        for (bool wrapped : {true, false})
        {
            SCOPED_TRACE(testing::Message() << "element type " << type << (wrapped ? ", generic form" : ", bare"));
            mfem::ParBilinearForm a(&space);
            if (wrapped)
                a.AddDomainIntegrator(form.getIntegrator());
            else
                a.AddDomainIntegrator(new CutCurlCurlIntegrator(Core::WeakForms::detail::unconst<mfem::Coefficient>(coefficient), rules));
            a.Assemble(0);
            a.Finalize(0);
            mfem::Vector KA(A.Size());
            a.SpMat().Mult(A, KA);
            // The matrix holds this rank's elements alone, so A * KA is the rank's share of the
            // energy. Summing the shares counts no element twice, although edges on rank borders
            // exist on both sides.
            EXPECT_NEAR(globalSum(A * KA), expected, 1e-10);
        }
    }
}

TEST(CutCurlCurlIntegrator, RulesPerElementAndRefusals)
{
    // MFEM aborts on errors by default; throwing is what lets the checks below catch an
    // ErrorException.
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    auto mesh = mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::HEXAHEDRON, 1.0, 0.5, 0.5);
    auto one = std::make_shared<test::ConstantScalar const>(1.0);
    // The second order-1 element is accepted as a partner of nd1 although it is another object;
    // nd2 is refused for its different order.
    mfem::ND_HexahedronElement nd1(1), other(1), nd2(2);

    // x < 0.75: the first element whole, the second cut in half.
    auto rules = std::make_shared<CutVolumeRules const>(2, belowPlane({1, 0, 0}, 0.75), 2);
    CutCurlCurlIntegrator integ(Core::WeakForms::detail::unconst<mfem::Coefficient>(one), rules);
    auto weightOf = [](mfem::IntegrationRule const& r) {
        double s = 0.0;
        for (int q = 0; q < r.GetNPoints(); ++q) s += r[q].weight;
        return s;
    };
    mfem::IntegrationRule const& whole = integ.GetDefaultIntegrationRule(nd1, nd1, *mesh.GetElementTransformation(0));
    mfem::IntegrationRule const& library = mfem::IntRules.Get(mfem::Geometry::CUBE, 2);
    ASSERT_EQ(whole.GetNPoints(), library.GetNPoints()) << "an uncut element keeps the library's rule";
    for (int q = 0; q < library.GetNPoints(); ++q) EXPECT_EQ(whole[q].weight, library[q].weight);

    // This call overwrites the rule that whole refers to, so the checks on whole have to come
    // before it.
    mfem::IntegrationRule const& half = integ.GetDefaultIntegrationRule(nd1, other, *mesh.GetElementTransformation(1));
    EXPECT_EQ(&half, &whole) << "one buffer, refilled element after element";
    EXPECT_NEAR(weightOf(half), 0.5, 1e-13);
    // The plane x = 0.75 maps to (0.75 - 0.5) / 0.5 = 0.5 in the second element's reference
    // coordinate.
    for (int q = 0; q < half.GetNPoints(); ++q) EXPECT_LE(half[q].x, 0.5 + 1e-14);

    auto outside = std::make_shared<CutVolumeRules const>(2, belowPlane({1, 0, 0}, 0.25), 2);
    CutCurlCurlIntegrator none(Core::WeakForms::detail::unconst<mfem::Coefficient>(one), outside);
    EXPECT_EQ(none.GetDefaultIntegrationRule(nd1, nd1, *mesh.GetElementTransformation(1)).GetNPoints(), 0);
    mfem::DenseMatrix elmat;
    // Without any quadrature points the element matrix must still come out at full size and zero,
    // because assembly adds it for elements outside the cut too.
    none.AssembleElementMatrix(nd1, *mesh.GetElementTransformation(1), elmat);
    EXPECT_EQ(elmat.Height(), nd1.GetDof());
    EXPECT_EQ(elmat.MaxMaxNorm(), 0.0);

    EXPECT_THROW(integ.GetDefaultIntegrationRule(nd1, nd2, *mesh.GetElementTransformation(0)), mfem::ErrorException);
    auto plane = belowPlane({1, 0, 0}, 0.5);
    EXPECT_THROW(CutVolumeRules(0, plane, 2), mfem::ErrorException);
    EXPECT_THROW(CutVolumeRules(2, plane, 0), mfem::ErrorException);
    EXPECT_THROW(CutVolumeRules(2, nullptr, 2), std::invalid_argument);
    // Without rules the integrator would first read them when an element is assembled.
    EXPECT_THROW_MSG(CutCurlCurlIntegrator(Core::WeakForms::detail::unconst<mfem::Coefficient>(one), nullptr),
                     std::invalid_argument, "CutCurlCurlIntegrator: the cut-volume rules are null.");

    mfem::ParMesh pmesh = parallelMesh(mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON));
    mfem::ND_FECollection fec(1, 3);
    mfem::ParFiniteElementSpace space(&pmesh, &fec);
    mfem::ParBilinearForm pa(&space);
    pa.SetAssemblyLevel(mfem::AssemblyLevel::PARTIAL);
    pa.AddDomainIntegrator(new CutCurlCurlIntegrator(Core::WeakForms::detail::unconst<mfem::Coefficient>(one), rules));
    // Adding the integrator succeeds; the refusal comes when partial assembly is set up, and as a
    // std::runtime_error, not as MFEM's own exception type.
    EXPECT_THROW(pa.Assemble(), std::runtime_error);
}

} // namespace
} // namespace vornel
