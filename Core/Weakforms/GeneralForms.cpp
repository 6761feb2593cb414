#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Mesh/MeshField.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <mutex>

namespace vornel::Core::WeakForms::detail {

namespace {

// The library's rule table creates rules on first request and is not safe against
// concurrent growth; element loads may run on several threads.
mfem::IntegrationRule const& ruleOf(mfem::Geometry::Type geometry, int order)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    return mfem::IntRules.Get(geometry, order);
}

} // namespace

mfem::IntegrationRule const& defaultIntegrationRule(mfem::FiniteElement const& trial, mfem::FiniteElement const& test,
                                                    mfem::ElementTransformation const& T, int increment, int K)
{
    int const w = T.ElementType == mfem::ElementTransformation::ELEMENT && T.mesh != nullptr &&
                          T.mesh->GetNodes() != nullptr
                      ? cachedEffectiveOrderW(*T.mesh, T.ElementNo)
                      : T.OrderW();
    int const order = std::max(0, trial.GetOrder() + test.GetOrder() + w + increment - K);
    return ruleOf(T.GetGeometryType(), order);
}

mfem::IntegrationRule const* defaultIntegrationRule(mfem::FiniteElementSpace const& fes, int increment, int K)
{
    mfem::Mesh& mesh = *fes.GetMesh();
    if (mesh.GetNE() == 0) return nullptr;
    mfem::FiniteElement const& fe = *fes.GetFE(0);
    return &defaultIntegrationRule(fe, fe, *mesh.GetElementTransformation(0), increment, K);
}

mfem::IntegrationRule const* defaultFaceIntegrationRule(mfem::FiniteElementSpace const& fes, bool interior,
                                                        int increment, int K)
{
    mfem::Mesh& mesh = *fes.GetMesh();
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        auto const info = mesh.GetFaceInformation(f);
        if (interior ? !(info.IsInterior() && info.IsLocal()) : !info.IsBoundary()) continue;
        auto* T = mesh.GetFaceElementTransformations(f);
        // The element path hands a boundary face its one element as both elements.
        auto const& first = *fes.GetFE(T->Elem1No);
        auto const& second = interior ? *fes.GetFE(T->Elem2No) : first;
        return &defaultIntegrationRule(first, second, *T, increment, K);
    }
    return nullptr;
}

mfem::IntegrationRule const* defaultBoundaryIntegrationRule(mfem::FiniteElementSpace const& fes, int increment, int K)
{
    mfem::Mesh& mesh = *fes.GetMesh();
    if (mesh.GetNBE() == 0) return nullptr;
    mfem::FiniteElement const& fe = *fes.GetBE(0);
    return &defaultIntegrationRule(fe, fe, *mesh.GetBdrElementTransformation(0), increment, K);
}

} // namespace vornel::Core::WeakForms::detail
