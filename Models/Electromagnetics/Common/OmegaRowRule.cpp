#include "Models/Electromagnetics/Common/OmegaRowRule.hpp"

#include "Core/Weakforms/GeneralForms.hpp"

#include <mfem.hpp>

#include <cmath>

namespace vornel::Electromagnetics::Common {

namespace {

// An affine map has one Jacobian: that at the centre, also at the nodes of the element's
// map (its vertices when the mesh has no nodes), which determine the map.
bool hasAffineMap(mfem::Mesh const& mesh, int e)
{
    auto const geometry = mesh.GetElementGeometry(e);
    auto const* nodes = mesh.GetNodes();
    if (nodes == nullptr && (geometry == mfem::Geometry::SEGMENT || geometry == mfem::Geometry::TRIANGLE ||
                             geometry == mfem::Geometry::TETRAHEDRON))
        return true;
    mfem::IsoparametricTransformation T;
    mesh.GetElementTransformation(e, &T);
    auto const& middle = mfem::Geometries.GetCenter(geometry);
    T.SetIntPoint(&middle);
    mfem::DenseMatrix const centre(T.Jacobian());
    double const scale = centre.MaxMaxNorm();
    auto const& points =
        nodes != nullptr ? nodes->FESpace()->GetFE(e)->GetNodes() : *mfem::Geometries.GetVertices(geometry);
    for (int q = 0; q < points.GetNPoints(); ++q)
    {
        T.SetIntPoint(&points.IntPoint(q));
        auto const& J = T.Jacobian();
        for (int i = 0; i < J.Height(); ++i)
            for (int j = 0; j < J.Width(); ++j)
                if (std::abs(J(i, j) - centre(i, j)) > 1e-10 * scale) return false;
    }
    return true;
}

} // namespace

bool AffineElements::contains(mfem::Mesh const& mesh, int element)
{
    if (!key_.matches(mesh))
    {
        key_.take(mesh);
        known_.assign(static_cast<std::size_t>(mesh.GetNE()), -1);
    }
    auto& known = known_[static_cast<std::size_t>(element)];
    if (known < 0) known = hasAffineMap(mesh, element) ? 1 : 0;
    return known == 1;
}

mfem::IntegrationRule const* omegaRowRule(mfem::FiniteElement const& omega, mfem::ElementTransformation const& T,
                                          AffineElements& affine)
{
    if (T.ElementType != mfem::ElementTransformation::ELEMENT || T.mesh == nullptr) return nullptr;
    if (affine.contains(*T.mesh, T.ElementNo)) return nullptr;
    // The generic formula p + p + W + increment - K, with K = 2 derivatives and an increment
    // of 3, is the order 2 p + W + 1.
    return &Core::WeakForms::detail::defaultIntegrationRule(omega, omega, T, 3, 2);
}

} // namespace vornel::Electromagnetics::Common
