#pragma once
// What the tests of the magnetic modules share: a box cut by an interface plane carried as
// boundary elements, and the bilinear product of an assembled matrix.
#include <mfem.hpp>

#include <cmath>
#include <memory>
#include <vector>

namespace vornel::test {

// The library's Cartesian box of 4 x 2 x 2 hexahedra, lx by ly by lz, with its interior faces on
// the mid-plane normal to `axis` (x = lx/2 by default) added as boundary elements of
// `interfaceAttribute` beside the six outer faces. With `splitAttributes` the elements below
// the plane take attribute 1, those above 2.
inline mfem::Mesh boxWithMidPlane(double lx, double ly, double lz, int interfaceAttribute, bool splitAttributes,
                                  int axis = 0)
{
    auto box = mfem::Mesh::MakeCartesian3D(4, 2, 2, mfem::Element::HEXAHEDRON, lx, ly, lz);
    double const plane = (axis == 0 ? lx : axis == 1 ? ly : lz) / 2;
    std::vector<std::vector<int>> interface;
    for (int f = 0; f < box.GetNumFaces(); ++f)
    {
        if (!box.FaceIsInterior(f)) continue;
        mfem::Array<int> vertices;
        box.GetFaceVertices(f, vertices);
        bool onPlane = true;
        for (int v : vertices) onPlane = onPlane && std::abs(box.GetVertex(v)[axis] - plane) < 1e-12;
        if (onPlane) interface.emplace_back(vertices.begin(), vertices.end());
    }
    mfem::Mesh mesh(3, box.GetNV(), box.GetNE(), box.GetNBE() + static_cast<int>(interface.size()));
    for (int v = 0; v < box.GetNV(); ++v) mesh.AddVertex(box.GetVertex(v));
    for (int e = 0; e < box.GetNE(); ++e)
    {
        mfem::Element* element = box.GetElement(e)->Duplicate(&mesh);
        if (splitAttributes)
        {
            mfem::Vector centre;
            box.GetElementCenter(e, centre);
            element->SetAttribute(centre(axis) < plane ? 1 : 2);
        }
        mesh.AddElement(element);
    }
    for (int b = 0; b < box.GetNBE(); ++b) mesh.AddBdrElement(box.GetBdrElement(b)->Duplicate(&mesh));
    for (auto const& quad : interface) mesh.AddBdrQuad(quad.data(), interfaceAttribute);
    mesh.FinalizeTopology();
    mesh.Finalize();
    return mesh;
}

// u^T K v over the true dofs of the two fields.
inline double matrixProduct(mfem::HypreParMatrix& K, mfem::ParGridFunction& u, mfem::ParGridFunction& v)
{
    std::unique_ptr<mfem::HypreParVector> U(u.ParallelProject());
    std::unique_ptr<mfem::HypreParVector> V(v.ParallelProject());
    mfem::HypreParVector KV(K);
    K.Mult(*V, KV);
    return mfem::InnerProduct(*U, KV);
}

} // namespace vornel::test
