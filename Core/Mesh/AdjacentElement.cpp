#include "Core/Mesh/AdjacentElement.hpp"

#include <mfem.hpp>

namespace vornel {

bool onAdjacentVolume(mfem::ElementTransformation& boundary, std::function<bool(int)> const& inside,
                      std::function<void(mfem::ElementTransformation&, mfem::IntegrationPoint const&)> const& evaluate)
{
    if (boundary.ElementType != mfem::ElementTransformation::BDR_ELEMENT || boundary.mesh == nullptr) return false;
    mfem::Mesh const& mesh = *boundary.mesh;
    int const b = boundary.ElementNo;
    if (b < 0 || b >= mesh.GetNBE()) return false;
    int element = -1;
    int info = 0;
    mesh.GetBdrElementAdjacentElement(b, element, info);
    if (element < 0) return false;

    mfem::IsoparametricTransformation volume;
    mfem::IntegrationPoint point;
    int const dim = mesh.Dimension();
    int first = -1;
    int second = -1;
    mesh.GetFaceElements(mesh.GetBdrElementFaceIndex(b), &first, &second);
    int const other = second < 0 ? -1 : (element == first ? second : first);
    if (other >= 0 && !inside(mesh.GetAttribute(element)) && inside(mesh.GetAttribute(other)))
    {
        // An internal boundary whose first element lies outside: the library describes the
        // face only from that side, so the point is found back from its position.
        mesh.GetElementTransformation(other, &volume);
        mfem::Vector x(mesh.SpaceDimension());
        boundary.Transform(boundary.GetIntPoint(), x);
        mfem::InverseElementTransformation inverse(&volume);
        inverse.SetReferenceTol(1e-14);
        inverse.SetPhysicalRelTol(1e-14);
        inverse.Transform(x, point);
    }
    else
    {
        mesh.GetElementTransformation(element, &volume);
        // Reference boundary element to reference element: the local map takes the
        // orientation of the face seen from the boundary element, the inverse of the one
        // reported.
        int const orientation = mfem::Geometry::GetInverseOrientation(mesh.GetBdrElementGeometry(b),
                                                                      mfem::Mesh::DecodeFaceInfoOrientation(info));
        mfem::IsoparametricTransformation local;
        mesh.GetLocalFaceTransformation(mesh.GetBdrElementType(b), mesh.GetElementType(element), local,
                                        mfem::Mesh::EncodeFaceInfo(mfem::Mesh::DecodeFaceInfoLocalIndex(info),
                                                                   orientation));
        mfem::Vector reference(dim);
        local.Transform(boundary.GetIntPoint(), reference);
        point.Set(reference.GetData(), dim);
    }
    point.weight = boundary.GetIntPoint().weight;
    volume.SetIntPoint(&point);
    evaluate(volume, point);
    return true;
}

} // namespace vornel
