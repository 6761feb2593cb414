#include "Core/MFEM/BoundaryProjection.hpp"

#include <mfem.hpp>

#include <unordered_set>

namespace vornel {

namespace {

// Calls `project(face, transformation)` on each master face of the marked boundary: a face the
// mesh's boundary closure of one attribute names that no boundary element lies on. The
// transformation carries that attribute, as a boundary element's would.
template <class Project>
void onMasterFaces(mfem::GridFunction& field, mfem::Array<int> const& attributes, Project const& project)
{
    mfem::Mesh& mesh = *field.FESpace()->GetMesh();
    if (!mesh.Nonconforming() || mesh.Dimension() != 3 || mesh.ncmesh == nullptr) return;
    std::unordered_set<int> onElements;
    for (int b = 0; b < mesh.GetNBE(); ++b) onElements.insert(mesh.GetBdrElementFaceIndex(b));
    // The closure is the mesh's own on every process: each process asks for the same
    // attributes in the same order.
    mfem::Array<int> one(attributes.Size()), vertices, edges, faces;
    for (int a = 0; a < attributes.Size(); ++a)
    {
        if (attributes[a] == 0) continue;
        one = 0;
        one[a] = 1;
        mesh.ncmesh->GetBoundaryClosure(one, vertices, edges, faces);
        for (int const f : faces)
        {
            if (f < 0 || f >= mesh.GetNumFaces() || onElements.count(f) != 0) continue;
            mfem::IsoparametricTransformation transformation;
            mesh.GetFaceTransformation(f, &transformation);
            transformation.Attribute = a + 1;
            project(f, transformation);
        }
    }
}

} // namespace

void projectBdrCoefficient(mfem::GridFunction& field, mfem::Coefficient& value, mfem::Array<int> const& attributes)
{
    field.ProjectBdrCoefficient(value, const_cast<mfem::Array<int>&>(attributes));
    auto& space = *field.FESpace();
    onMasterFaces(field, attributes, [&](int face, mfem::IsoparametricTransformation& transformation) {
        mfem::Array<int> dofs;
        space.GetFaceVDofs(face, dofs);
        mfem::FiniteElement const& element = *space.GetFaceElement(face);
        mfem::Vector values(element.GetDof());
        element.Project(value, transformation, values);
        // A scalar function on each component, as the library's boundary projection gives it.
        for (int d = 0; d < space.GetVDim(); ++d)
        {
            mfem::Array<int> component(element.GetDof());
            for (int i = 0; i < element.GetDof(); ++i) component[i] = dofs[d * element.GetDof() + i];
            field.SetSubVector(component, values);
        }
    });
}

void projectBdrCoefficientTangent(mfem::GridFunction& field, mfem::VectorCoefficient& value,
                                  mfem::Array<int> const& attributes)
{
    field.ProjectBdrCoefficientTangent(value, const_cast<mfem::Array<int>&>(attributes));
    auto& space = *field.FESpace();
    onMasterFaces(field, attributes, [&](int face, mfem::IsoparametricTransformation& transformation) {
        mfem::Array<int> dofs;
        space.GetFaceDofs(face, dofs);
        mfem::FiniteElement const& element = *space.GetFaceElement(face);
        mfem::Vector values(element.GetDof());
        element.Project(value, transformation, values);
        // Signed dofs take their value turned to the edge's own direction.
        field.SetSubVector(dofs, values);
    });
}

} // namespace vornel
