// The per-cell length of box and tetrahedral cells against their edge lengths.
#include "Models/Common/CffLocalElementSize.hpp"

#include "TestUtils.hpp"

#include <mfem.hpp>

// Each cell is sampled at one point through the coefficient that getEngine hands out. A box's
// Jacobian has its edges as singular values, so the smallest is 0.125 and the reciprocal sum gives
// 1 / (2 + 4 + 8) = 1/14, a third of the harmonic mean 3/14.
TEST(CffLocalElementSize, BoxCellsGiveTheirShortestEdgeAndTheHarmonicThird)
{
    // Cells of 0.5 x 0.25 x 0.125.
    auto mesh = mfem::Mesh::MakeCartesian3D(2, 4, 8, mfem::Element::HEXAHEDRON);
    CffLocalElementSize minimum(CellSizeMetric::MinSingularValue);
    CffLocalElementSize harmonic(CellSizeMetric::ReciprocalSingularSum);
    EXPECT_EQ(minimum.getName(), "Local Element Size");
    EXPECT_TRUE(minimum.isInternalOnly());
    auto smallest = minimum.getEngine();
    auto reciprocal = harmonic.getEngine();
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        mfem::IntegrationPoint ip;
        ip.Set3(0.1, 0.2, 0.3);
        T->SetIntPoint(&ip);
        EXPECT_NEAR(const_cast<mfem::Coefficient&>(*smallest).Eval(*T, ip), 0.125, 1e-14);
        EXPECT_NEAR(const_cast<mfem::Coefficient&>(*reciprocal).Eval(*T, ip), 1.0 / (2 + 4 + 8), 1e-14);
        EXPECT_EQ(&T->GetIntPoint(), &ip) << "the caller's point is kept";
    }
}

TEST(CffLocalElementSize, RegularTetrahedronHasItsEdgeLength)
{
    mfem::Mesh mesh(3, 4, 1);
    // From vertex 0 the edges are (0, -2, -2), (-2, 0, -2) and (-2, -2, 0), a matrix with singular
    // values 2, 2 and 4. Expecting 2√2 therefore means measuring against a regular unit
    // tetrahedron, not the right-angled reference one.
    double const vertices[4][3] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}}; // edge 2√2
    for (auto const& v : vertices) mesh.AddVertex(v[0], v[1], v[2]);
    mesh.AddTet(0, 1, 2, 3);
    // In the order given the vertices span a negative determinant (-16); the last argument lets
    // the library reorder them.
    mesh.FinalizeTetMesh(1, 0, true);
    CffLocalElementSize minimum(CellSizeMetric::MinSingularValue);
    auto* T = mesh.GetElementTransformation(0);
    mfem::IntegrationPoint ip;
    ip.Set3(0.25, 0.25, 0.25);
    T->SetIntPoint(&ip);
    EXPECT_NEAR(const_cast<mfem::Coefficient&>(*minimum.getEngine()).Eval(*T, ip), 2.0 * std::sqrt(2.0), 1e-12);
}
