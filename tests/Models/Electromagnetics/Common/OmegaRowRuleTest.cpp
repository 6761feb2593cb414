// The forms of Omega's rows on the library's own integrators, as the time-harmonic model
// assembles them: where T = grad phi, the Laplacian applied to phi, the coupling applied to
// T and the load of T as an impressed field are one vector, on any cells.
#include "Models/Electromagnetics/Common/OmegaRowRule.hpp"

#include "MeshFileUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <format>
#include <numbers>

using vornel::Electromagnetics::Common::OmegaRowIntegrator;

namespace {

using vornel::test::BoxCells;

double norm(mfem::Vector const& v) { return std::sqrt(v * v); }

} // namespace

// Interpolates one phi, takes its discrete gradient t, and forms the integral of mu grad phi .
// grad v three ways: the Laplacian on phi, the transposed coupling on t, and the load with mu t as
// source. On curved cells the integrands are not polynomial, so agreement to round-off needs the
// three integrators to sample the same quadrature points, not merely accurate ones.
TEST(OmegaRowRule, AGradientIsOneVectorThroughEveryFormOfTheRows)
{
    // Indexed by the enumerator's integer value, so the order here must follow that of BoxCells.
    constexpr char const* names[] = {"parallelepipeds", "trilinear hexahedra", "curved hexahedra"};
    for (auto cells : {BoxCells::Parallelepipeds, BoxCells::Trilinear, BoxCells::Curved})
        for (int order : {1, 2})
        {
            SCOPED_TRACE(std::format("{}, order {}", names[static_cast<int>(cells)], order));
            // 2 x 2 x 2 cells, one half-wave across the box.
            auto mesh = vornel::test::wavyBox(2, cells, 1);
            mfem::H1_FECollection nodal(order, 3);
            mfem::ND_FECollection edges(order, 3);
            mfem::FiniteElementSpace omegaSpace(&mesh, &nodal), tSpace(&mesh, &edges);
            mfem::ConstantCoefficient permeability(4e-7 * std::numbers::pi * 50.0);

            mfem::GridFunction phi(&omegaSpace);
            mfem::FunctionCoefficient wavy([](mfem::Vector const& x) {
                return std::sin(150.0 * x(0)) * std::cos(100.0 * x(1)) + 80.0 * x(2) * x(0);
            });
            // The interpolation error of phi does not matter, because every form below starts from
            // this discrete phi and not from the analytic function.
            phi.ProjectCoefficient(wavy);
            mfem::DiscreteLinearOperator gradient(&omegaSpace, &tSpace);
            gradient.AddDomainInterpolator(new mfem::GradientInterpolator);
            gradient.Assemble();
            gradient.Finalize();
            mfem::GridFunction t(&tSpace);
            // The gradient of an order p nodal function lies in the order p edge space, so t
            // equals grad phi up to round-off.
            gradient.Mult(phi, t);

            mfem::BilinearForm laplacian(&omegaSpace);
            laplacian.AddDomainIntegrator(new OmegaRowIntegrator<mfem::DiffusionIntegrator>(permeability));
            laplacian.Assemble();
            laplacian.Finalize();
            // Trial space nodal, test space edge: the matrix takes phi to edge rows, and its
            // transpose takes t to nodal rows.
            mfem::MixedBilinearForm coupling(&omegaSpace, &tSpace);
            coupling.AddDomainIntegrator(new OmegaRowIntegrator<mfem::MixedVectorGradientIntegrator>(permeability));
            coupling.Assemble();
            coupling.Finalize();
            mfem::VectorGridFunctionCoefficient tValues(&t);
            mfem::ScalarVectorProductCoefficient muT(permeability, tValues);
            mfem::LinearForm load(&omegaSpace);
            load.AddDomainIntegrator(new OmegaRowIntegrator<mfem::DomainLFGradIntegrator>(muT));
            load.Assemble();

            mfem::Vector absorbed(omegaSpace.GetVSize()), coupled(omegaSpace.GetVSize());
            laplacian.Mult(phi, absorbed);
            coupling.MultTranspose(t, coupled);
            double const scale = norm(absorbed);
            ASSERT_GT(scale, 0.0);
            // Subtracts in place; absorbed stays intact as the reference for the load too.
            coupled -= absorbed;
            EXPECT_LT(norm(coupled), 1e-12 * scale);
            load -= absorbed;
            EXPECT_LT(norm(load), 1e-12 * scale);
        }
}
