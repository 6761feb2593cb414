#include "Models/Electromagnetics/Common/OmegaRowRule.hpp"

#include "Core/Mesh/MeshField.hpp"

#include <mfem.hpp>

#include <cmath>
#include <mutex>

namespace vornel::Electromagnetics::Common {

namespace {

// Whether an element's map is affine: its Jacobian the same at the nodes of its map (the
// vertices of a straight element), which determine the map, and at its centre.
class AffineMapCache : public CachedMeshField<int>
{
  public:
    void compute(mfem::Mesh const& mesh, mfem::Array<int>& values) override
    {
        auto const* nodes = mesh.GetNodes();
        mfem::IsoparametricTransformation T;
        mfem::DenseMatrix centre;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto const geometry = mesh.GetElementGeometry(e);
            mesh.GetElementTransformation(e, &T);
            auto const& middle = mfem::Geometries.GetCenter(geometry);
            T.SetIntPoint(&middle);
            centre = T.Jacobian();
            double const scale = centre.MaxMaxNorm();
            auto const& points = nodes != nullptr ? nodes->FESpace()->GetFE(e)->GetNodes()
                                                  : *mfem::Geometries.GetVertices(geometry);
            bool affine = true;
            for (int q = 0; q < points.GetNPoints() && affine; ++q)
            {
                T.SetIntPoint(&points.IntPoint(q));
                auto const& J = T.Jacobian();
                for (int i = 0; i < J.Height() && affine; ++i)
                    for (int j = 0; j < J.Width() && affine; ++j)
                        affine = std::abs(J(i, j) - centre(i, j)) <= 1e-10 * scale;
            }
            values[e] = affine ? 1 : 0;
        }
    }
};

// Threaded element loads ask from several threads: the first of them fills the cache.
bool hasAffineMap(mfem::Mesh const& mesh, int element)
{
    static AffineMapCache cache;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    return cache.lookup(mesh, element) != 0;
}

} // namespace

mfem::IntegrationRule const* omegaRowRule(mfem::FiniteElement const& omega, mfem::ElementTransformation const& T)
{
    if (T.ElementType != mfem::ElementTransformation::ELEMENT || T.mesh == nullptr) return nullptr;
    if (hasAffineMap(*T.mesh, T.ElementNo)) return nullptr;
    // The generic formula p + p + W + increment - K, with K = 2 derivatives and an increment
    // of 3, is the order 2 p + W + 1.
    return &Core::WeakForms::detail::defaultIntegrationRule(omega, omega, T, 3, 2);
}

} // namespace vornel::Electromagnetics::Common
