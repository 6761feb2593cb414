// The gradient and curl operators assembled from one element matrix per cell type are the
// library's own, entry for entry, on cells of every shape and orientation: a matrix taken
// from the wrong cell type or order, or one that depends on the cell after all, would give
// another operator.
#include "Core/MFEM/ReferenceInterpolator.hpp"

#include <gtest/gtest.h>

#include <mfem.hpp>

#include <format>
#include <memory>
#include <random>

namespace {

using vornel::ReferenceInterpolator;

// A box of cells whose inner vertices are moved at random, so that no two cells have the
// same shape (and hexahedra are not parallelepipeds).
std::unique_ptr<mfem::Mesh> movedVertexBox(mfem::Element::Type type, int n)
{
    auto mesh = std::make_unique<mfem::Mesh>(type == mfem::Element::TRIANGLE || type == mfem::Element::QUADRILATERAL
                                                 ? mfem::Mesh::MakeCartesian2D(n, n, type, true, 1.0, 1.0)
                                                 : mfem::Mesh::MakeCartesian3D(n, n, n, type, 1.0, 1.0, 1.0));
    std::mt19937 random(7);
    std::uniform_real_distribution<double> shift(-0.3 / n, 0.3 / n);
    for (int v = 0; v < mesh->GetNV(); ++v)
    {
        double* x = mesh->GetVertex(v);
        bool inner = true;
        for (int d = 0; d < mesh->SpaceDimension(); ++d) inner = inner && x[d] > 1e-9 && x[d] < 1.0 - 1e-9;
        if (inner)
            for (int d = 0; d < mesh->SpaceDimension(); ++d) x[d] += shift(random);
    }
    return mesh;
}

// A triangle and quadrilateral mesh: two cell types in one assembly.
std::unique_ptr<mfem::Mesh> triangleAndQuadrilateral()
{
    auto mesh = std::make_unique<mfem::Mesh>(2, 6, 3, 0, 2);
    double const vertices[6][2] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1.2}, {2, 1}};
    for (auto const& v : vertices) mesh->AddVertex(v);
    int const quad[4] = {0, 1, 4, 3};
    int const first[3] = {1, 2, 5};
    int const second[3] = {1, 5, 4};
    mesh->AddQuad(quad);
    mesh->AddTriangle(first);
    mesh->AddTriangle(second);
    mesh->FinalizeMesh();
    return mesh;
}

std::unique_ptr<mfem::DiscreteLinearOperator> assembled(mfem::FiniteElementSpace& domain,
                                                        mfem::FiniteElementSpace& range,
                                                        mfem::DiscreteInterpolator* interpolator)
{
    auto op = std::make_unique<mfem::DiscreteLinearOperator>(&domain, &range);
    op->AddDomainInterpolator(interpolator);
    op->Assemble();
    op->Finalize();
    return op;
}

double differenceFromLibrary(mfem::FiniteElementSpace& domain, mfem::FiniteElementSpace& range,
                         ReferenceInterpolator::Kind kind)
{
    auto assemble = [&](mfem::DiscreteInterpolator* interpolator) { return assembled(domain, range, interpolator); };
    auto library = assemble(kind == ReferenceInterpolator::Kind::Gradient
                                ? static_cast<mfem::DiscreteInterpolator*>(new mfem::GradientInterpolator)
                                : new mfem::CurlInterpolator);
    auto reference = assemble(new ReferenceInterpolator(kind));
    std::unique_ptr<mfem::SparseMatrix> difference(mfem::Add(1.0, library->SpMat(), -1.0, reference->SpMat()));
    EXPECT_GT(library->SpMat().MaxNorm(), 0.0);
    return difference->MaxNorm();
}

TEST(ReferenceInterpolator, GivesTheLibrarysGradientAndCurlOnDistortedCells)
{
    for (auto type : {mfem::Element::TETRAHEDRON, mfem::Element::HEXAHEDRON, mfem::Element::TRIANGLE,
                      mfem::Element::QUADRILATERAL})
        for (int order = 1; order <= 3; ++order)
        {
            auto mesh = movedVertexBox(type, 3);
            int const dim = mesh->Dimension();
            SCOPED_TRACE(std::format("element type {}, order {}", static_cast<int>(type), order));
            mfem::H1_FECollection h1(order, dim, mfem::BasisType::GaussLobatto);
            mfem::ND_FECollection nd(order, dim);
            mfem::FiniteElementSpace nodes(mesh.get(), &h1);
            mfem::FiniteElementSpace edges(mesh.get(), &nd);
            EXPECT_EQ(differenceFromLibrary(nodes, edges, ReferenceInterpolator::Kind::Gradient), 0.0);
            if (dim == 3)
            {
                mfem::RT_FECollection rt(order - 1, dim);
                mfem::FiniteElementSpace faces(mesh.get(), &rt);
                EXPECT_EQ(differenceFromLibrary(edges, faces, ReferenceInterpolator::Kind::Curl), 0.0);
            }
        }
}

TEST(ReferenceInterpolator, KeepsTheMatrixOfEachCellTypeApart)
{
    auto mesh = triangleAndQuadrilateral();
    mfem::H1_FECollection h1(2, 2, mfem::BasisType::GaussLobatto);
    mfem::ND_FECollection nd(2, 2);
    mfem::FiniteElementSpace nodes(mesh.get(), &h1);
    mfem::FiniteElementSpace edges(mesh.get(), &nd);
    EXPECT_EQ(differenceFromLibrary(nodes, edges, ReferenceInterpolator::Kind::Gradient), 0.0);
}

} // namespace

// The identity from a vector field of nodal elements into edge elements, with its node shapes
// and tangents taken once, is the library's to the bit on tetrahedra of every shape, for the
// orders the auxiliary spaces use; hexahedra go to the library's own.
TEST(AffineIdentityInterpolator, GivesTheLibrarysInterpolationToTheBit)
{
    for (auto type : {mfem::Element::TETRAHEDRON, mfem::Element::HEXAHEDRON})
        for (int domainOrder : {1, 2})
            for (int order = 1; order <= 3; ++order)
                for (bool nodes : {false, true})
                {
                    SCOPED_TRACE(std::format("type {} order {} from order {}{}", static_cast<int>(type), order,
                                             domainOrder, nodes ? " on first-order nodes" : ""));
                    auto mesh = movedVertexBox(type, 3);
                    // Meshes read from files carry first-order nodes, whose map is no longer
                    // the closed-form one of straight cells.
                    if (nodes) mesh->SetCurvature(1);
                    mfem::H1_FECollection h1(domainOrder, 3);
                    mfem::ND_FECollection nd(order, 3);
                    mfem::FiniteElementSpace domain(mesh.get(), &h1, 3, mfem::Ordering::byVDIM);
                    mfem::FiniteElementSpace range(mesh.get(), &nd);
                    auto library = assembled(domain, range, new mfem::IdentityInterpolator);
                    auto mine = assembled(domain, range, new vornel::AffineIdentityInterpolator);
                    mfem::SparseMatrix const& a = library->SpMat();
                    mfem::SparseMatrix const& b = mine->SpMat();
                    ASSERT_EQ(a.NumNonZeroElems(), b.NumNonZeroElems());
                    ASSERT_GT(a.MaxNorm(), 0.0);
                    for (int i = 0; i <= a.Height(); ++i) ASSERT_EQ(a.GetI()[i], b.GetI()[i]) << i;
                    for (int k = 0; k < a.NumNonZeroElems(); ++k)
                    {
                        ASSERT_EQ(a.GetJ()[k], b.GetJ()[k]) << k;
                        ASSERT_EQ(a.GetData()[k], b.GetData()[k]) << k;
                    }
                }
}
