#include "Core/Weakforms/DGMaxwellResistiveSurfaceIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellSurfaceSourceIntegrator.hpp"
#include "Core/Weakforms/InteriorFaceSubsetIntegrators.hpp"
#include "Core/Weakforms/SurfaceCurrentModels.hpp"
#include "DGMaxwellTestSupport.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>
#include <mpi.h>

#include <cmath>
#include <memory>
#include <unordered_set>

namespace vornel {
namespace {

using Core::WeakForms::DGMaxwellResistiveSurfaceIntegrator;
using Core::WeakForms::DGMaxwellSurfaceSourceIntegrator;
using Core::WeakForms::InteriorFaceSubsetBilinearIntegrator;
using Core::WeakForms::InteriorFaceSubsetLinearIntegrator;
using Core::WeakForms::ResistiveCurrent;

// A sheet across the box [0, 3] x [0, 1] x [0, 1] at x = 1, possibly cut by the partition:
// the interior faces of each process whose centre lies on the plane, shared ones included.
struct SheetInBox
{
    mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(3, 2, 2, mfem::Element::HEXAHEDRON, 3.0, 1.0, 1.0);
    mfem::ParMesh mesh{MPI_COMM_WORLD, serial};
    mfem::L2_FECollection fec{2, 3, mfem::BasisType::GaussLobatto};
    mfem::ParFiniteElementSpace fes{&mesh, &fec, 6};
    std::shared_ptr<std::unordered_set<int>> sheet = std::make_shared<std::unordered_set<int>>();

    SheetInBox()
    {
        // Shared faces read as boundary faces until the neighbours' data is exchanged.
        mesh.ExchangeFaceNbrData();
        for (int j = 0; j < mesh.GetNumFaces(); ++j)
        {
            if (mesh.GetFaceInformation(j).IsBoundary()) continue;
            mfem::ElementTransformation* T = mesh.GetFaceTransformation(j);
            mfem::Vector centre(3);
            T->Transform(mfem::Geometries.GetCenter(mesh.GetFaceGeometry(j)), centre);
            if (std::abs(centre(0) - 1.0) < 1e-12) sheet->insert(j);
        }
    }

    // Sum over all processes of the E_y entries of a true-dof vector.
    double ySum(mfem::Vector const& v) const
    {
        int const n = fes.GetNDofs();
        double sum = 0.0;
        for (int i = 0; i < n; ++i) sum += v(fes.DofToVDof(i, 1));
        MPI_Allreduce(MPI_IN_PLACE, &sum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        return sum;
    }
};

// A resistive sheet of R = 2 under E = (0, 1, 0): each side loses E_t / (2R) over the unit
// square, -1/R in all, whichever process holds which side.
TEST(InteriorFaceSubset, ResistiveSheetOnlyOnTheSheetFaces)
{
    SheetInBox box;
    mfem::ParBilinearForm form(&box.fes);
    auto impedance = std::make_shared<mfem::ConstantCoefficient>(100.0);
    form.AddInteriorFaceIntegrator(new InteriorFaceSubsetBilinearIntegrator(
        std::make_unique<DGMaxwellResistiveSurfaceIntegrator>(impedance, 2.0, 1.0), box.sheet, 6));
    form.Assemble();
    form.Finalize();
    std::unique_ptr<mfem::HypreParMatrix> A(form.ParallelAssemble());
    mfem::ParGridFunction field(&box.fes);
    mfem::VectorConstantCoefficient along(mfem::Vector({0.0, 1.0, 0.0, 0.0, 0.0, 0.0}));
    field.ProjectCoefficient(along);
    std::unique_ptr<mfem::HypreParVector> x(field.GetTrueDofs());
    mfem::Vector y(x->Size());
    A->Mult(*x, y);
    EXPECT_NEAR(box.ySum(y), -0.5, 1e-12);
}

// Surface currents J = E_t / R of the same sheet as a right-hand side: -J/2 on each side.
TEST(InteriorFaceSubset, SurfaceSourceOnlyOnTheSheetFaces)
{
    SheetInBox box;
    auto model = std::make_shared<ResistiveCurrent>(
        std::make_shared<mfem::VectorConstantCoefficient>(mfem::Vector({0.0, 1.0, 0.0})), 2.0);
    mfem::ParLinearForm source(&box.fes);
    source.AddInteriorFaceIntegrator(new InteriorFaceSubsetLinearIntegrator(
        std::make_unique<DGMaxwellSurfaceSourceIntegrator>(model, std::make_shared<mfem::ConstantCoefficient>(100.0),
                                                           1.0),
        box.sheet, 6));
    source.Assemble();
    std::unique_ptr<mfem::HypreParVector> b(source.ParallelAssemble());
    EXPECT_NEAR(box.ySum(*b), -0.5, 1e-12);
}

} // namespace
} // namespace vornel
