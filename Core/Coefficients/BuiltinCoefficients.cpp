#include "Core/Coefficients/BuiltinCoefficients.hpp"

#include "Core/Coefficients/GlobalCellOffsets.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Coefficients/SymmetricEigenvalues.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace vornel {

namespace {

constexpr Dimension metre{.m = 1};
constexpr Dimension cubicMetre{.m = 3};

// The library builds integration rules on first request and is built without its own
// locking, so engines evaluated from several threads take them under one lock.
mfem::IntegrationRule const& integrationRule(mfem::Geometry::Type geometry, int order)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    return mfem::IntRules.Get(geometry, order);
}

} // namespace

double elementCurvature(mfem::Mesh const& mesh, int element)
{
    mfem::GridFunction const* nodes = mesh.GetNodes();
    if (!nodes) return 0.0;
    mfem::FiniteElement const* fe = nodes->FESpace()->GetFE(element);
    if (!fe || fe->GetOrder() < 2) return 0.0;

    mfem::IsoparametricTransformation tr;
    mesh.GetElementTransformation(element, &tr);

    auto const geometry = mesh.GetElementGeometry(element);
    int const sdim = mesh.SpaceDimension();
    mfem::H1_FECollection linearCollection(1, mesh.Dimension());
    mfem::FiniteElement const* linear = linearCollection.FiniteElementForGeometry(geometry);
    mfem::IntegrationRule const* vertices = mfem::Geometries.GetVertices(geometry);
    int const nv = vertices->GetNPoints();

    mfem::DenseMatrix P(sdim, nv);
    mfem::Vector point(sdim);
    for (int v = 0; v < nv; ++v)
    {
        tr.SetIntPoint(&vertices->IntPoint(v));
        tr.Transform(vertices->IntPoint(v), point);
        P.SetCol(v, point);
    }

    double const h = mesh.GetElementSize(&tr, 0);
    if (!(h > 0.0)) return 0.0;

    mfem::Vector shape(linear->GetDof());
    mfem::Vector straight(sdim);
    mfem::IntegrationRule const& curvedNodes = fe->GetNodes();
    double largest = 0.0;
    for (int i = 0; i < curvedNodes.GetNPoints(); ++i)
    {
        mfem::IntegrationPoint const& node = curvedNodes.IntPoint(i);
        linear->CalcShape(node, shape);
        P.Mult(shape, straight);
        tr.SetIntPoint(&node);
        tr.Transform(node, point);
        straight -= point;
        largest = std::max(largest, straight * straight);
    }
    return std::sqrt(largest) / h;
}

// ---- Position
class CffPosition::CffEngine final : public VectorEngine<CffPosition::CffEngine>
{
  public:
    CffEngine() : VectorEngine(3) {}
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        T.Transform(ip, V);
    }
};
std::string_view CffPosition::getName() const { return "Position"; }
Dimension CffPosition::getDimension() const { return metre; }
FieldSupport CffPosition::getFieldSupport() const { return FieldSupport::Continuous; }
bool CffPosition::isInternalOnly() const { return false; }
CffEnginePtr<CffEngineValueType::Vector> CffPosition::getEngine() const { return std::make_shared<CffEngine>(); }

// ---- the per-cell scalar quantities
#define VORNEL_DEFINE_CELL_CFF(Class, Name, Dim, Internal)                                         \
    std::string_view Class::getName() const { return Name; }                                       \
    Dimension Class::getDimension() const { return Dim; }                                          \
    FieldSupport Class::getFieldSupport() const { return FieldSupport::PerCell; }                  \
    bool Class::isInternalOnly() const { return Internal; }                                        \
    CffEnginePtr<CffEngineValueType::Scalar> Class::getEngine() const { return std::make_shared<CffEngine>(); }

class CffCellAttribute::CffEngine final : public ScalarEngine<CffCellAttribute::CffEngine>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const { return T.Attribute; }
};
VORNEL_DEFINE_CELL_CFF(CffCellAttribute, "Cell Attribute", Dimension{}, false)

class CffCellVolume::CffEngine final : public ScalarEngine<CffCellVolume::CffEngine>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        mfem::IntegrationRule const& rule = integrationRule(T.GetGeometryType(), T.Order());
        double volume = 0.0;
        for (int i = 0; i < rule.GetNPoints(); ++i)
        {
            mfem::IntegrationPoint const& q = rule.IntPoint(i);
            T.SetIntPoint(&q);
            volume += q.weight * T.Weight();
        }
        T.SetIntPoint(&ip);
        return volume;
    }
};
VORNEL_DEFINE_CELL_CFF(CffCellVolume, "Cell Volume", cubicMetre, false)

class CffCellAspectRatio::CffEngine final : public ScalarEngine<CffCellAspectRatio::CffEngine>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        mfem::IntegrationRule const& rule = integrationRule(T.GetGeometryType(), 1);
        T.SetIntPoint(&rule.IntPoint(0));
        mfem::DenseMatrix const& J = T.Jacobian();
        int const n = std::min(J.Width(), 3);
        double M[9] = {};
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
            {
                double s = 0.0;
                for (int k = 0; k < J.Height(); ++k) s += J(k, i) * J(k, j);
                M[i * n + j] = s;
            }
        T.SetIntPoint(&ip);
        if (n == 0) return 1.0;
        double eigenvalues[3] = {};
        detail::symmetricEigenvalues(n, M, eigenvalues);
        double const largest = *std::max_element(eigenvalues, eigenvalues + n);
        double const smallest = *std::min_element(eigenvalues, eigenvalues + n);
        return std::sqrt(largest / std::max(smallest, 1e-14));
    }
};
VORNEL_DEFINE_CELL_CFF(CffCellAspectRatio, "Cell Aspect Ratio", Dimension{}, false)

class CffElementCurvature::CffEngine final : public ScalarEngine<CffElementCurvature::CffEngine>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const
    {
        if (!T.mesh || T.ElementType != mfem::ElementTransformation::ELEMENT) return 0.0;
        if (T.ElementNo < 0 || T.ElementNo >= T.mesh->GetNE()) return 0.0;
        // The library's curved elements and its 1-D basis tables keep shared scratch space,
        // so the element's own transformation is built and evaluated under one lock.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        return elementCurvature(*T.mesh, T.ElementNo);
    }
};
VORNEL_DEFINE_CELL_CFF(CffElementCurvature, "Element Curvature", Dimension{}, true)

class CffElementOrder::CffEngine final : public ScalarEngine<CffElementOrder::CffEngine>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const { return T.Order(); }
};
VORNEL_DEFINE_CELL_CFF(CffElementOrder, "Element Order", Dimension{}, false)

namespace {
// A volume element of a mesh: only then may the mesh's element tables be read.
bool isMeshElement(mfem::ElementTransformation const& T)
{
    return T.mesh && T.ElementType == mfem::ElementTransformation::ELEMENT && T.ElementNo >= 0 &&
           T.ElementNo < T.mesh->GetNE();
}
} // namespace

class CffElementType::CffEngine final : public ScalarEngine<CffElementType::CffEngine>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const
    {
        return isMeshElement(T) ? T.mesh->GetElementGeometry(T.ElementNo) : T.GetGeometryType();
    }
};
VORNEL_DEFINE_CELL_CFF(CffElementType, "Element Type", Dimension{}, false)

class CffLocalCellIndex::CffEngine final : public ScalarEngine<CffLocalCellIndex::CffEngine>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const { return T.ElementNo; }
};
VORNEL_DEFINE_CELL_CFF(CffLocalCellIndex, "Local Cell Index", Dimension{}, false)

class CffGlobalCellIndex::CffEngine final : public ScalarEngine<CffGlobalCellIndex::CffEngine>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const
    {
        long long offset = 0;
        if (isMeshElement(T))
            if (auto const* pmesh = dynamic_cast<mfem::ParMesh const*>(T.mesh)) offset = globalCellOffset(*pmesh);
        return static_cast<double>(offset + T.ElementNo);
    }
};
VORNEL_DEFINE_CELL_CFF(CffGlobalCellIndex, "Global Cell Index", Dimension{}, false)

#undef VORNEL_DEFINE_CELL_CFF

} // namespace vornel
