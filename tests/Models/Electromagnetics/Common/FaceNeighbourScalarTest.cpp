// Per-element numbers read across process boundaries: on every shared face the far element's
// value is the one its own process set.
#include "Models/Electromagnetics/Common/FaceNeighbourScalar.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

namespace {

// Depends on position alone, so the process owning an element and a neighbour holding its copy
// compute the same number: a centre at (0.5, 0.25, 0.1) gives 0.5 + 2.5 + 10 = 13.
double valueAt(mfem::ElementTransformation& T, mfem::Geometry::Type geometry)
{
    mfem::Vector x(3);
    T.Transform(mfem::Geometries.GetCenter(geometry), x);
    return x(0) + 10.0 * x(1) + 100.0 * x(2);
}

} // namespace

TEST(FaceNeighbourScalar, SharedFacesReadTheFarElementsValue)
{
    auto serial = mfem::Mesh::MakeCartesian3D(4, 3, 2, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    vornel::Electromagnetics::Common::FaceNeighbourScalar scalar(mesh);
    for (int e = 0; e < mesh.GetNE(); ++e)
        scalar.set(e, valueAt(*mesh.GetElementTransformation(e), mesh.GetElementGeometry(e)));
    // Fills face_nbr_elements and the neighbour transformations that the shared-face loop reads.
    mesh.ExchangeFaceNbrData();
    scalar.exchange();
    // The exchange must leave the local values as they were set.
    for (int e = 0; e < mesh.GetNE(); ++e)
        EXPECT_DOUBLE_EQ(scalar.get(e), valueAt(*mesh.GetElementTransformation(e), mesh.GetElementGeometry(e)));
    int checked = 0;
    for (int sf = 0; sf < mesh.GetNSharedFaces(); ++sf)
    {
        auto* Tr = mesh.GetSharedFaceTransformations(sf);
        ASSERT_NE(Tr, nullptr);
        // Far elements are numbered after the local ones: with 40 local elements, Elem2No 43 is
        // neighbour 3. The mesh takes the shifted index, scalar.get the unshifted one.
        int const neighbour = Tr->Elem2No - mesh.GetNE();
        auto* T = mesh.GetFaceNbrElementTransformation(neighbour);
        EXPECT_DOUBLE_EQ(scalar.get(Tr->Elem2No),
                         valueAt(*T, mesh.face_nbr_elements[neighbour]->GetGeometryType()))
            << "shared face " << sf;
        ++checked;
    }
    int size = 1, total = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Allreduce(&checked, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    // A single process shares no faces; with more, a zero sum would mean the loop compared
    // nothing.
    if (size > 1)
    {
        EXPECT_GT(total, 0);
    }
}
