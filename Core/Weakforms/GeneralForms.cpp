/*
 * Chooses quadrature rules for the generic forms and tabulates a trace form's velocity at the face
 * points. The element overload computes a polynomial order and fetches the matching rule from the
 * library's table under a lock. The space, face and boundary variants pick one representative
 * element or face, pass it to that overload, and return null where this process has none. The
 * velocity table is filled once in its constructor, then served as a coefficient that reads the
 * stored values.
 */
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
    // The returned reference outlives the lock. The table holds its rules by pointer, so later
    // growth does not move them.
    std::lock_guard lock(mutex);
    return mfem::IntRules.Get(geometry, order);
}

} // namespace

mfem::IntegrationRule const& defaultIntegrationRule(mfem::FiniteElement const& trial, mfem::FiniteElement const& test,
                                                    mfem::ElementTransformation const& T, int increment, int K)
{
    // ElementNo indexes mesh elements only for an ELEMENT transformation; for others it numbers a
    // boundary element or face, so those must not reach the per-element cache.
    int const w = T.ElementType == mfem::ElementTransformation::ELEMENT && T.mesh != nullptr &&
                          T.mesh->GetNodes() != nullptr
                      ? cachedEffectiveOrderW(*T.mesh, T.ElementNo)
                      : T.OrderW();
    // With orders 2 and 2, w = 1, increment 1 and K = 2 the order is 4. With all of them 0 but K =
    // 1 the sum is -1, and the clamp gives 0.
    int const order = std::max(0, trial.GetOrder() + test.GetOrder() + w + increment - K);
    return ruleOf(T.GetGeometryType(), order);
}

mfem::IntegrationRule const* defaultIntegrationRule(mfem::FiniteElementSpace const& fes, int increment, int K)
{
    mfem::Mesh& mesh = *fes.GetMesh();
    // Must precede the reads of element 0 below.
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
        // An interior face needs both neighbours on this process, because Elem2No is used below to
        // look up a local element.
        if (interior ? !(info.IsInterior() && info.IsLocal()) : !info.IsBoundary()) continue;
        auto* T = mesh.GetFaceElementTransformations(f);
        // The element path hands a boundary face its one element as both elements.
        auto const& first = *fes.GetFE(T->Elem1No);
        auto const& second = interior ? *fes.GetFE(T->Elem2No) : first;
        return &defaultIntegrationRule(first, second, *T, increment, K);
    }
    return nullptr;
}

FaceVelocityValues::FaceVelocityValues(mfem::VectorCoefficient& velocity, mfem::FiniteElementSpace const& fes,
                                       mfem::IntegrationRule const* rule, mfem::FaceType type)
{
    mfem::Mesh& mesh = *fes.GetMesh();
    if (rule == nullptr)
    {
        // The library's own choice when the form fixes none.
        auto const& trace = *fes.GetTraceElement(0, mesh.GetFaceGeometry(0));
        rule = &mfem::DGTraceIntegrator::GetRule(trace.GetGeomType(), trace.GetOrder(),
                                                 *mesh.GetFaceElementTransformations(0));
    }
    space_ = std::make_unique<mfem::FaceQuadratureSpace>(mesh, *rule, type);
    int const vdim = velocity.GetVDim();
    values_ = std::make_unique<mfem::QuadratureFunction>(*space_, vdim);
    auto* const parallel = dynamic_cast<mfem::ParMesh*>(&mesh);
    // Both are views into values_: the matrix covers one face, the column one point, so each Eval
    // below writes straight into the stored data.
    mfem::DenseMatrix values;
    mfem::Vector column;
    for (int i = 0; i < space_->GetNumFaces(); ++i)
    {
        int const face = space_->GetMeshFaceIndex(i);
        values_->GetValues(i, values);
        mfem::IntegrationRule const& points = space_->GetIntRule(i);
        if (parallel != nullptr && face >= mesh.GetNumFaces())
        {
            // A ghost face is evaluated as the element path evaluates it: on the local element,
            // through the face's place in it (curved elements included).
            auto& shared = *parallel->GetSharedFaceTransformationsByLocalIndex(face, false);
            for (int q = 0; q < points.GetNPoints(); ++q)
            {
                // Maps the face point into the element first; GetElement1IntPoint below returns
                // the result of this call.
                shared.SetAllIntPoints(&points.IntPoint(q));
                // The stored order of a face's points can differ from the rule's order, hence the
                // permuted index.
                values.GetColumnReference(space_->GetPermutedIndex(i, q), column);
                velocity.Eval(column, *shared.Elem1, shared.GetElement1IntPoint());
            }
            continue;
        }
        mfem::ElementTransformation& T = *mesh.GetFaceTransformation(face);
        for (int q = 0; q < points.GetNPoints(); ++q)
        {
            mfem::IntegrationPoint const& ip = points.IntPoint(q);
            T.SetIntPoint(&ip);
            values.GetColumnReference(space_->GetPermutedIndex(i, q), column);
            velocity.Eval(column, T, ip);
        }
    }
    // Refers to *values_, which refers to *space_; the member order in the class destroys them in
    // reverse.
    coefficient_ = std::make_unique<mfem::VectorQuadratureFunctionCoefficient>(*values_);
}

FaceVelocityValues::~FaceVelocityValues() = default;

mfem::IntegrationRule const* defaultBoundaryIntegrationRule(mfem::FiniteElementSpace const& fes, int increment, int K)
{
    mfem::Mesh& mesh = *fes.GetMesh();
    // A process can own elements yet no boundary elements, so this count is tested separately.
    if (mesh.GetNBE() == 0) return nullptr;
    mfem::FiniteElement const& fe = *fes.GetBE(0);
    return &defaultIntegrationRule(fe, fe, *mesh.GetBdrElementTransformation(0), increment, K);
}

} // namespace vornel::Core::WeakForms::detail
