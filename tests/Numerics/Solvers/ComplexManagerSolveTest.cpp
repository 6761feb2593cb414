#include "Core/Weakforms/ComplexGeneralForms.hpp"
#include "Core/Weakforms/WeakFormFixtures.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Numerics/Solvers/SolverAms.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <complex>
#include <functional>
#include <string>

using namespace vornel;
using namespace vornel::Core::WeakForms;
namespace fa = vornel::Core::WeakForms::detail;

namespace {

using VectorField = std::function<void(mfem::Vector const&, mfem::Vector&)>;

// E = E_r + i E_i with E_r = (y², z², x²) and E_i = (z², x², y²) / 2, so that
// curl curl E_r = -(2, 2, 2) and curl curl E_i = -(1, 1, 1). Both lie in the order-3
// edge-element space, so the discrete solution is the exact one up to the solver's
// accuracy.
void exactReal(mfem::Vector const& p, mfem::Vector& e)
{
    e.SetSize(3);
    e(0) = p(1) * p(1);
    e(1) = p(2) * p(2);
    e(2) = p(0) * p(0);
}

void exactImag(mfem::Vector const& p, mfem::Vector& e)
{
    e.SetSize(3);
    e(0) = 0.5 * p(2) * p(2);
    e(1) = 0.5 * p(0) * p(0);
    e(2) = 0.5 * p(1) * p(1);
}

// The load of curl curl E + i sigma E for a constant sigma:
//   f_r = curl curl E_r - sigma E_i,   f_i = curl curl E_i + sigma E_r.
std::shared_ptr<mfem::VectorCoefficient const> source(double sigma, bool imaginary)
{
    VectorField f = [sigma, imaginary](mfem::Vector const& p, mfem::Vector& out) {
        mfem::Vector er, ei;
        exactReal(p, er);
        exactImag(p, ei);
        out.SetSize(3);
        for (int d = 0; d < 3; ++d)
            out(d) = imaginary ? -1.0 + sigma * er(d) : -2.0 - sigma * ei(d);
    };
    return std::make_shared<mfem::VectorFunctionCoefficient>(3, f);
}

// The time-harmonic eddy-current system curl curl E + i sigma E = f on the attribute
// cube, with a conductivity that jumps between its halves, registered the way a
// time-harmonic model does it; tangential E is prescribed on the whole boundary.
class TimeHarmonicCurlCurl : public ::testing::Test
{
  protected:
    TimeHarmonicCurlCurl() : serial(test::makeCube(2)), loaded(serial, "harmonic"), nd(3, 3), space(&pmesh(), &nd)
    {
        mfem::Array<int> boundary(pmesh().bdr_attributes.Max());
        boundary = 1;
        space.GetEssentialTrueDofs(boundary, essential);
        boundaryMarker = boundary;
    }

    mfem::ParMesh& pmesh() { return loaded.pmesh(); }

    std::unique_ptr<WeakFormManagerComplex> manager(bool assembled = true)
    {
        auto m = std::make_unique<WeakFormManagerComplex>(space, AssemblyType::Legacy, MatrixType::SymmetricIndefinite,
                                                          false);
        std::shared_ptr<mfem::Coefficient const> one = std::make_shared<test::ConstantScalar>(1.0);
        m->addForm<ComplexGeneralBilinearForm<fa::CurlCurlIntegratorFA>>(everywhere, one, nullptr);
        for (auto const& [marker, sigma] : {std::pair{left, 2.0}, std::pair{right, 0.5}})
        {
            std::shared_ptr<mfem::Coefficient const> s = std::make_shared<test::ConstantScalar>(sigma);
            m->addForm<ComplexGeneralBilinearForm<fa::VectorFEMassIntegratorFA>>(marker, nullptr, s);
            m->addForm<ComplexGeneralLinearForm<fa::VectorFEDomainLFIntegratorFA>>(marker, source(sigma, false),
                                                                                   source(sigma, true));
        }
        if (assembled) m->assembleAndFinalize();
        return m;
    }

    // The field with the exact tangential values on the boundary and zero inside.
    std::unique_ptr<GfVariableComplex> variable()
    {
        auto v = std::make_unique<GfVariableComplex>(space);
        mfem::VectorFunctionCoefficient er(3, exactReal), ei(3, exactImag);
        v->getGridFunction().real().ProjectBdrCoefficientTangent(er, boundaryMarker);
        v->getGridFunction().imag().ProjectBdrCoefficientTangent(ei, boundaryMarker);
        return v;
    }

    double relativeError(GfVariableComplex const& v)
    {
        mfem::VectorFunctionCoefficient er(3, exactReal), ei(3, exactImag);
        mfem::Vector zero(3);
        zero = 0.0;
        mfem::VectorConstantCoefficient nothing(zero);
        mfem::ParComplexGridFunction const& x = v.getGridFunction();
        double const error = std::hypot(x.real().ComputeL2Error(er), x.imag().ComputeL2Error(ei));
        mfem::ParGridFunction exact(&space);
        exact.ProjectCoefficient(er);
        double const norm = exact.ComputeL2Error(nothing);
        return error / norm;
    }

    mfem::Mesh serial;
    test::LoadedMesh loaded;
    mfem::ND_FECollection nd;
    mfem::ParFiniteElementSpace space;
    mfem::Array<int> essential;
    mfem::Array<int> boundaryMarker;
    Marker everywhere{Where::Volume, true};
    Marker left{Where::Volume, {1}};
    Marker right{Where::Volume, {2}};
};

TEST_F(TimeHarmonicCurlCurl, EntryPointsSolveTheManagersSystem)
{
    {
        auto m = manager();
        auto v = variable();
        SolverMumps::solve(*m, *v, essential);
        EXPECT_LT(relativeError(*v), 1e-10) << "complex direct";
    }
    for (bool direct : {true, false})
    {
        for (bool innerPcg : {false, true})
        {
            if (direct && innerPcg) continue;
            auto m = manager();
            auto v = variable();
            SolverAmgGMRES::Settings const settings{1e-12, 400, direct, innerPcg, false};
            EXPECT_TRUE(SolverAmgGMRES::solve(*m, *v, essential, settings));
            EXPECT_LT(relativeError(*v), direct ? 1e-10 : 1e-8)
                << (direct ? "block direct" : innerPcg ? "FGMRES, inner PCG" : "FGMRES");
        }
    }
}

// A Newton step: from a start with the right boundary values, the increment system
// b - A x solved with zero boundary values and added to x gives the solution.
TEST_F(TimeHarmonicCurlCurl, IncrementFromAStartingFieldReachesTheSolution)
{
    auto m = manager(false);
    auto start = variable();
    mfem::ParComplexGridFunction& x = start->getGridFunction();
    // Something else inside: a field whose tangential part vanishes on the boundary.
    mfem::VectorFunctionCoefficient bubble(3, [](mfem::Vector const& p, mfem::Vector& v) {
        v.SetSize(3);
        v = p(0) * (1 - p(0)) * p(1) * (1 - p(1)) * p(2) * (1 - p(2));
        v(1) *= -3.0;
    });
    mfem::ParGridFunction inside(&space);
    inside.ProjectCoefficient(bubble);
    x.real() += inside;
    x.imag() -= inside;
    ASSERT_GT(relativeError(*start), 1e-2);
    m->assembleAndFinalize(x);

    GfVariableComplex increment(space);
    SolverMumps::solve(*m, increment, essential);
    x.real() += increment.getGridFunction().real();
    x.imag() += increment.getGridFunction().imag();
    EXPECT_LT(relativeError(*start), 1e-10);
}

// -div(a grad u) + c u = f with complex a and c, on the unit cube with u = 0 on the
// boundary and u = (1 + 2i) sin(pi x) sin(pi y) sin(pi z): the L2 error falls at rate
// p + 1.
double diffusionReactionError(int n, int order)
{
    mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON);
    test::LoadedMesh loaded(serial, "reaction");
    mfem::ParMesh& mesh = loaded.pmesh();
    mfem::H1_FECollection h1(order, 3);
    mfem::ParFiniteElementSpace space(&mesh, &h1);
    std::complex<double> const a(1.0, 0.5), c(1.0, 2.0), amplitude(1.0, 2.0);
    auto shape = [](mfem::Vector const& p) {
        return std::sin(M_PI * p(0)) * std::sin(M_PI * p(1)) * std::sin(M_PI * p(2));
    };
    std::complex<double> const factor = (3.0 * M_PI * M_PI * a + c) * amplitude;

    Marker const everywhere(Where::Volume, true);
    auto scalar = [](double v) -> std::shared_ptr<mfem::Coefficient const> {
        return std::make_shared<mfem::ConstantCoefficient>(v);
    };
    WeakFormManagerComplex m(space, AssemblyType::Legacy, MatrixType::General, false);
    m.addForm<ComplexGeneralBilinearForm<mfem::DiffusionIntegrator>>(everywhere, scalar(a.real()), scalar(a.imag()));
    m.addForm<ComplexGeneralBilinearForm<mfem::MassIntegrator>>(everywhere, scalar(c.real()), scalar(c.imag()));
    mfem::FunctionCoefficient fr([&](mfem::Vector const& p) { return factor.real() * shape(p); });
    mfem::FunctionCoefficient fi([&](mfem::Vector const& p) { return factor.imag() * shape(p); });
    auto* lr = new mfem::DomainLFIntegrator(fr);
    auto* li = new mfem::DomainLFIntegrator(fi);
    // Above the default rule, so that the load's quadrature error stays below the rate.
    lr->SetIntRule(&mfem::IntRules.Get(mfem::Geometry::CUBE, 2 * order + 4));
    li->SetIntRule(&mfem::IntRules.Get(mfem::Geometry::CUBE, 2 * order + 4));
    m.getLinearForm().AddDomainIntegrator(lr, li);
    m.assembleAndFinalize();

    mfem::Array<int> boundary(mesh.bdr_attributes.Max()), essential;
    boundary = 1;
    space.GetEssentialTrueDofs(boundary, essential);
    GfVariableComplex u(space);
    SolverMumps::solve(m, u, essential);
    mfem::FunctionCoefficient ur([&](mfem::Vector const& p) { return amplitude.real() * shape(p); });
    mfem::FunctionCoefficient ui([&](mfem::Vector const& p) { return amplitude.imag() * shape(p); });
    return std::hypot(u.getGridFunction().real().ComputeL2Error(ur), u.getGridFunction().imag().ComputeL2Error(ui));
}

TEST(ComplexGenericForms, DiffusionReactionConvergesAtRatePPlusOne)
{
    for (int order : {1, 2})
    {
        double const coarse = diffusionReactionError(4, order);
        double const fine = diffusionReactionError(8, order);
        double const rate = std::log2(coarse / fine);
        EXPECT_NEAR(rate, order + 1, 0.3) << "order " << order << ": " << coarse << " -> " << fine;
    }
}

} // namespace

namespace {

// A form without imaginary integrators has no imaginary block at all in the library's
// complex matrix: both paths then solve A_r x_r = b_r and A_r x_i = b_i.
TEST(SolverAmgGMRES, AMissingImaginaryPartIsAZeroBlock)
{
    mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::HEXAHEDRON);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::ND_FECollection nd(1, 3);
    mfem::ParFiniteElementSpace space(&mesh, &nd);
    mfem::ConstantCoefficient one(1.0);
    mfem::ParSesquilinearForm a(&space);
    a.AddDomainIntegrator(new mfem::CurlCurlIntegrator(one), nullptr);
    a.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(one), nullptr);
    a.Assemble();
    a.Finalize();
    mfem::VectorFunctionCoefficient fr(3, exactReal), fi(3, exactImag);
    mfem::ParComplexLinearForm b(&space);
    b.AddDomainIntegrator(new mfem::VectorFEDomainLFIntegrator(fr), new mfem::VectorFEDomainLFIntegrator(fi));
    b.Assemble();
    std::unique_ptr<mfem::HypreParMatrix> Ar(a.real().ParallelAssemble());
    std::unique_ptr<mfem::HypreParVector> br(b.real().ParallelAssemble()), bi(b.imag().ParallelAssemble());
    mfem::Array<int> const noEssential;
    for (bool direct : {true, false})
    {
        GfVariableComplex variable(space);
        EXPECT_TRUE(SolverAmgGMRES::solve(a, b, variable, noEssential, {1e-12, 200, direct, false, false}));
        for (bool imaginary : {false, true})
        {
            mfem::ParGridFunction& part =
                imaginary ? variable.getGridFunction().imag() : variable.getGridFunction().real();
            std::unique_ptr<mfem::HypreParVector> x(part.ParallelProject());
            mfem::HypreParVector r(*Ar);
            Ar->Mult(*x, r);
            r -= imaginary ? *bi : *br;
            double const scale = std::sqrt(mfem::InnerProduct(imaginary ? *bi : *br, imaginary ? *bi : *br));
            EXPECT_LT(std::sqrt(mfem::InnerProduct(r, r)) / scale, 1e-9) << (direct ? "direct" : "FGMRES");
        }
    }
}

} // namespace
