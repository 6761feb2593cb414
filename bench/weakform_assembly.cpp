// Assembly time of the generic forms through the form manager against plain library
// forms with the same integrators, coefficients and quadrature rules (the generic forms'
// default, fixed on the plain integrators) on the same mesh:
//   H1 order 2, diffusion + mass, on a 24^3 hexahedral unit cube;
//   edge elements order 2, curl-curl + mass (fast H(curl) integrators against the
//   library's), on 12^3 cubes of six tetrahedra;
//   the loads of a residual on the H1 space, a field's value times a constant and its
//   gradient times a constant (engines reading the field, against the library's field
//   coefficients), assembled by the form manager's linear form.
// Each figure is the best of five assemblies (assemble and finalise), in seconds per
// million degrees of freedom; a ratio below 1 means the generic path is faster.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>

namespace {

using namespace vornel;
namespace fa = Core::WeakForms::detail;
using Core::WeakForms::GeneralBilinearForm;
using Core::WeakForms::GeneralLinearForm;

class Constant : public ScalarEngine<Constant>, public CoefficientOrderTrait
{
  public:
    explicit Constant(double value) : value_(value) {}
    double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const { return value_; }
    int coefficientOrder() const override { return 0; }

  private:
    double value_;
};

// c times a field's value, as the residual engines of the models read it.
class ScaledField : public ScalarEngine<ScaledField>
{
  public:
    ScaledField(mfem::GridFunction const& field, double c) : field_(&field), c_(c) {}
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        return c_ * const_cast<FastGridFunctionCoefficient&>(field_).Eval(T, ip);
    }

  private:
    FastGridFunctionCoefficient field_;
    double c_;
};

// c times a field's gradient.
class ScaledGradient : public VectorEngine<ScaledGradient>
{
  public:
    ScaledGradient(mfem::GridFunction const& field, double c) : VectorEngine(3), gradient_(&field), c_(c) {}
    void evaluate(mfem::Vector& q, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        const_cast<FastGradientGridFunctionCoefficient&>(gradient_).Eval(q, T, ip);
        q *= c_;
    }

  private:
    FastGradientGridFunctionCoefficient gradient_;
    double c_;
};

double best(std::function<void()> const& assemble)
{
    double result = std::numeric_limits<double>::max();
    for (int run = 0; run < 5; ++run)
    {
        MPI_Barrier(MPI_COMM_WORLD);
        auto const start = std::chrono::steady_clock::now();
        assemble();
        MPI_Barrier(MPI_COMM_WORLD);
        result = std::min(result, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return result;
}

template <typename Stiffness, typename Mass, typename PlainStiffness, typename PlainMass>
void compare(char const* name, mfem::ParFiniteElementSpace& space, int rank)
{
    double const mdofs = static_cast<double>(space.GlobalVSize()) / 1e6;
    Marker const everywhere(Where::Volume, true);
    auto one = std::make_shared<Constant>(1.0);

    double const generic = best([&] {
        WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
        manager.addForm<GeneralBilinearForm<Stiffness, 2>>("Stiffness", everywhere, one);
        manager.addForm<GeneralBilinearForm<Mass, 0>>("Mass", everywhere, one);
        manager.field(0).assembleAndFinalize();
    });
    mfem::ConstantCoefficient plainOne(1.0);
    double const plain = best([&] {
        mfem::ParBilinearForm form(&space);
        auto* stiffness = new PlainStiffness(plainOne);
        auto* mass = new PlainMass(plainOne);
        stiffness->SetIntRule(fa::defaultIntegrationRule(space, 0, 2));
        mass->SetIntRule(fa::defaultIntegrationRule(space, 0, 0));
        form.AddDomainIntegrator(stiffness);
        form.AddDomainIntegrator(mass);
        mfem::ParLinearForm load(&space);
        form.Assemble();
        load.Assemble();
        form.Finalize();
    });
    if (rank == 0)
    {
        std::printf("problem: %s, %.0f degrees of freedom\n", name, mdofs * 1e6);
        std::printf("figure: %s_generic %.4f s/MDOF\n", name, generic / mdofs);
        std::printf("figure: %s_plain %.4f s/MDOF\n", name, plain / mdofs);
        std::printf("figure: %s_ratio %.3f generic/plain\n", name, generic / plain);
    }
}

void compareLoads(mfem::ParFiniteElementSpace& space, int rank)
{
    double const mdofs = static_cast<double>(space.GlobalVSize()) / 1e6;
    Marker const everywhere(Where::Volume, true);
    mfem::ParGridFunction field(&space);
    mfem::FunctionCoefficient shape([](mfem::Vector const& x) { return 300.0 + x(0) * x(1) + x(2); });
    field.ProjectCoefficient(shape);

    WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
    manager.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>(
        "Value", everywhere, std::shared_ptr<mfem::Coefficient const>(std::make_shared<ScaledField>(field, -2.0)));
    manager.addForm<GeneralLinearForm<mfem::DomainLFGradIntegrator, 1>>(
        "Gradient", everywhere,
        std::shared_ptr<mfem::VectorCoefficient const>(std::make_shared<ScaledGradient>(field, -3.0)));
    double const generic = best([&] { manager.field(0).assembleLinearForm(); });

    mfem::GridFunctionCoefficient value(&field);
    mfem::ProductCoefficient scaledValue(-2.0, value);
    mfem::GradientGridFunctionCoefficient gradient(&field);
    mfem::ScalarVectorProductCoefficient scaledGradient(-3.0, gradient);
    mfem::ParLinearForm load(&space);
    auto* valueLoad = new mfem::DomainLFIntegrator(scaledValue);
    auto* gradientLoad = new mfem::DomainLFGradIntegrator(scaledGradient);
    // The generic forms' rules: value and test function, and gradient against gradient.
    valueLoad->SetIntRule(fa::defaultIntegrationRule(space, 1, 0));
    gradientLoad->SetIntRule(fa::defaultIntegrationRule(space, 1, 1));
    load.AddDomainIntegrator(valueLoad);
    load.AddDomainIntegrator(gradientLoad);
    double const plain = best([&] { load.Assemble(); });

    mfem::Vector difference(manager.field(0).getLinearForm());
    difference -= load;
    double norms[2] = {difference.Normlinf(), load.Normlinf()};
    MPI_Allreduce(MPI_IN_PLACE, norms, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    if (rank == 0)
    {
        std::printf("problem: h1_order2_residual_loads, %.0f degrees of freedom\n", mdofs * 1e6);
        std::printf("figure: h1_order2_residual_loads_generic %.4f s/MDOF\n", generic / mdofs);
        std::printf("figure: h1_order2_residual_loads_plain %.4f s/MDOF\n", plain / mdofs);
        std::printf("figure: h1_order2_residual_loads_ratio %.3f generic/plain\n", generic / plain);
        std::printf("figure: h1_order2_residual_loads_difference %.3g relative\n", norms[0] / norms[1]);
    }
}

} // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    mfem::Hypre::Init();
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    {
        auto serial = mfem::Mesh::MakeCartesian3D(24, 24, 24, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        mfem::ParMesh pmesh(MPI_COMM_WORLD, serial);
        mfem::H1_FECollection fec(2, 3);
        mfem::ParFiniteElementSpace space(&pmesh, &fec);
        compare<fa::DiffusionIntegratorFA, fa::MassIntegratorFA, mfem::DiffusionIntegrator, mfem::MassIntegrator>(
            "h1_order2_diffusion_mass", space, rank);
        compareLoads(space, rank);
    }
    {
        auto serial = mfem::Mesh::MakeCartesian3D(12, 12, 12, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
        mfem::ParMesh pmesh(MPI_COMM_WORLD, serial);
        mfem::ND_FECollection fec(2, 3);
        mfem::ParFiniteElementSpace space(&pmesh, &fec);
        compare<fa::CurlCurlIntegratorFA, fa::VectorFEMassIntegratorFA, mfem::CurlCurlIntegrator,
                mfem::VectorFEMassIntegrator>("nd_order2_curlcurl_mass", space, rank);
    }
    MPI_Finalize();
    return 0;
}
