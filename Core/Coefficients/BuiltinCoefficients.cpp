/*
 * Evaluates quantities of the mesh at an integration point: where the point lies, and numbers such
 * as the volume, shape, curvature, order and index of its cell. Every getEngine call makes a new
 * engine, which works from the transformation the caller passes in. Volume and aspect ratio go
 * through onCell and curvature through elementCurvature; both rebuild the cell's map with
 * threadTransformation, so that node elements with scratch memory belong to the calling thread.
 * Quadrature rules come from one table that is filled on first use and only read afterwards.
 */
#include "Core/Coefficients/BuiltinCoefficients.hpp"

#include "Core/Coefficients/GlobalCellOffsets.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Coefficients/SymmetricEigenvalues.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornel {

namespace {

using units::cubicMetre;
using units::metre;

// The library builds its integration rules on first request, without locking. The cell
// quantities therefore read rules from a table of copies prepared once for every geometry
// and every order a cell's transformation can ask for, so evaluation takes no lock.
constexpr int preparedOrders = 32;

// Accepts orders 0 to 31 and geometries from the segment upwards. A request outside the table
// throws instead of going to the library, because that could build a rule during threaded
// evaluation. The reference stays valid until the program ends.
mfem::IntegrationRule const& integrationRule(mfem::Geometry::Type geometry, int order)
{
    // The language runs this initialiser once even when several threads arrive together, so the
    // library's unlocked requests below are made by a single thread. The slot of the point
    // geometry stays empty, which is why the check below must reject it.
    static std::vector<std::vector<mfem::IntegrationRule>> const prepared = [] {
        std::vector<std::vector<mfem::IntegrationRule>> rules(mfem::Geometry::NUM_GEOMETRIES);
        for (int g = mfem::Geometry::SEGMENT; g < mfem::Geometry::NUM_GEOMETRIES; ++g)
            for (int o = 0; o < preparedOrders; ++o)
                rules[static_cast<std::size_t>(g)].push_back(mfem::IntRules.Get(g, o));
        return rules;
    }();
    if (geometry < mfem::Geometry::SEGMENT || order < 0 || order >= preparedOrders)
        throw std::runtime_error(std::format("Cell quantities: no quadrature prepared for geometry {} and order {}.",
                                             static_cast<int>(geometry), order));
    return prepared[static_cast<std::size_t>(geometry)][static_cast<std::size_t>(order)];
}

// The library's finite elements keep their shape scratch in the element object, which all
// threads share. Curvature is computed on this thread's own copies of the node element and
// of the linear element, keyed by collection name.
mfem::FiniteElement const* threadElement(std::string const& collectionName, mfem::Geometry::Type geometry)
{
    // A collection is created on the first request for its name and lives until its thread ends.
    // It owns the element returned here, so callers must neither delete that element nor pass it
    // to another thread.
    thread_local std::map<std::string, std::unique_ptr<mfem::FiniteElementCollection>> collections;
    auto& collection = collections[collectionName];
    if (!collection) collection.reset(mfem::FiniteElementCollection::New(collectionName.c_str()));
    return collection->FiniteElementForGeometry(geometry);
}

// The element's transformation on this thread's own copy of the node element. A mesh
// without nodes maps through the library's fixed linear elements, which keep no scratch.
// False when the node space has no element of its own kind for this cell.
bool threadTransformation(mfem::Mesh const& mesh, int element, mfem::IsoparametricTransformation& tr)
{
    mfem::GridFunction const* nodes = mesh.GetNodes();
    if (!nodes)
    {
        mesh.GetElementTransformation(element, &tr);
        return true;
    }
    mfem::FiniteElementSpace const* space = nodes->FESpace();
    mfem::FiniteElement const* shared = space->GetFE(element);
    mfem::FiniteElement const* fe = threadElement(space->FEColl()->Name(), mesh.GetElementGeometry(element));
    // The copy is rebuilt from the collection's name alone. Its number of degrees of freedom must
    // match the shared element's before the node values are laid out on it; otherwise the caller
    // has to take its fallback.
    if (!shared || !fe || fe->GetDof() != shared->GetDof()) return false;

    mfem::Array<int> vdofs;
    space->GetElementVDofs(element, vdofs);
    mfem::Vector local;
    nodes->GetSubVector(vdofs, local);
    int const sdim = mesh.SpaceDimension();
    int const ndof = fe->GetDof();
    mfem::DenseMatrix nodeMatrix(sdim, ndof);
    // The local values come component by component, while the matrix wants one node per column.
    // With four nodes, entry 5 is d = 1, i = 1: the second coordinate of the second node.
    for (int d = 0; d < sdim; ++d)
        for (int i = 0; i < ndof; ++i) nodeMatrix(d, i) = local(d * ndof + i);
    tr.SetFE(fe);
    tr.SetPointMat(nodeMatrix);
    // The transformation is filled by hand on this path, so the element number and attribute have
    // to be set as well.
    tr.ElementNo = element;
    tr.Attribute = mesh.GetAttribute(element);
    return true;
}

// Cell quantities of a volume element are computed on this thread's own transformation;
// anything else (a boundary element, a transformation without mesh) uses the one given.
template <typename Compute>
double onCell(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, Compute compute)
{
    if (T.mesh && T.ElementType == mfem::ElementTransformation::ELEMENT && T.ElementNo >= 0 &&
        T.ElementNo < T.mesh->GetNE())
    {
        // On this path the caller's T is left alone and keeps its integration point.
        mfem::IsoparametricTransformation own;
        if (threadTransformation(*T.mesh, T.ElementNo, own)) return compute(own);
    }
    double const value = compute(T);
    // The computation may have moved T to its own quadrature points. Setting the caller's point
    // again lets the caller go on using T where it left it.
    T.SetIntPoint(&ip);
    return value;
}

} // namespace

// Maps the vertices through the curved transformation, interpolates linearly between them, and
// measures how far each node of the curved element lies from that interpolation. Only the nodes
// are sampled, and the largest distance counts.
double elementCurvature(mfem::Mesh const& mesh, int element)
{
    mfem::GridFunction const* nodes = mesh.GetNodes();
    if (!nodes) return 0.0;
    mfem::FiniteElement const* shared = nodes->FESpace()->GetFE(element);
    // A first-order element is its own vertex interpolation, so the distance would be zero and the
    // work is skipped.
    if (!shared || shared->GetOrder() < 2) return 0.0;

    auto const geometry = mesh.GetElementGeometry(element);
    int const sdim = mesh.SpaceDimension();
    mfem::IsoparametricTransformation tr;
    // Zero is also the answer when this thread can make no copy of the node element.
    if (!threadTransformation(mesh, element, tr)) return 0.0;
    mfem::FiniteElement const* fe = tr.GetFE();
    // The first-order element has one shape function per vertex, so its shape values pair with the
    // columns of P, which hold the mapped vertices.
    mfem::FiniteElement const* linear = threadElement(std::format("H1_{}D_P1", mesh.Dimension()), geometry);
    if (!linear) return 0.0;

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
    // Written as a negation so that a NaN size is caught too; h <= 0.0 would let it through to the
    // division.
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
        // From here on straight holds the offset between the two positions, and its product with
        // itself is the squared distance.
        straight -= point;
        largest = std::max(largest, straight * straight);
    }
    // The loop compares squared distances, so one root at the end is enough. A largest offset of
    // 0.1 in a cell of size 2 gives largest = 0.01 and a result of 0.1 / 2 = 0.05.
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
// The macro writes the five overrides. It has to follow the engine class, because getEngine
// constructs that class and needs its full definition.
VORNEL_DEFINE_CELL_CFF(CffCellAttribute, "Cell Attribute", units::dimensionless, false)

class CffCellVolume::CffEngine final : public ScalarEngine<CffCellVolume::CffEngine>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        return onCell(T, ip, [](mfem::ElementTransformation& tr) {
            // The rule follows the order of the cell's map, so a map of order 32 or more makes the
            // evaluation throw.
            mfem::IntegrationRule const& rule = integrationRule(tr.GetGeometryType(), tr.Order());
            double volume = 0.0;
            for (int i = 0; i < rule.GetNPoints(); ++i)
            {
                mfem::IntegrationPoint const& q = rule.IntPoint(i);
                tr.SetIntPoint(&q);
                // Weight depends on the point set just before, so the two lines must stay in this
                // order. For a unit square mapped to a 2 by 3 rectangle, Weight is 6 at each point
                // and the rule's weights add up to 1, giving 6.
                volume += q.weight * tr.Weight();
            }
            return volume;
        });
    }
};
VORNEL_DEFINE_CELL_CFF(CffCellVolume, "Cell Volume", cubicMetre, false)

class CffCellAspectRatio::CffEngine final : public ScalarEngine<CffCellAspectRatio::CffEngine>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        return onCell(T, ip, [](mfem::ElementTransformation& tr) {
            mfem::IntegrationRule const& rule = integrationRule(tr.GetGeometryType(), 1);
            // The ratio is taken at a single point, the first of the order-1 rule, so a curved
            // cell is judged by its shape there alone.
            tr.SetIntPoint(&rule.IntPoint(0));
            mfem::DenseMatrix const& J = tr.Jacobian();
            int const n = std::min(J.Width(), 3);
            // Holds the transpose of J times J, packed as n by n: for n = 2, entry (1, 0) is at
            // index 2. Summing over J.Height() also covers surface cells in space, where J is not
            // square.
            double M[9] = {};
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                {
                    double s = 0.0;
                    for (int k = 0; k < J.Height(); ++k) s += J(k, i) * J(k, j);
                    M[i * n + j] = s;
                }
            if (n == 0) return 1.0;
            double eigenvalues[3] = {};
            detail::symmetricEigenvalues(n, M, eigenvalues);
            double const largest = *std::max_element(eigenvalues, eigenvalues + n);
            double const smallest = *std::min_element(eigenvalues, eigenvalues + n);
            // The eigenvalues are squared stretches, hence the root. A unit cube stretched to 2 by
            // 1 by 1 has eigenvalues 4, 1 and 1 and a ratio of 2. The floor of 1e-14 keeps a
            // flattened cell from dividing by zero.
            return std::sqrt(largest / std::max(smallest, 1e-14));
        });
    }
};
VORNEL_DEFINE_CELL_CFF(CffCellAspectRatio, "Cell Aspect Ratio", units::dimensionless, false)

class CffElementCurvature::CffEngine final : public ScalarEngine<CffElementCurvature::CffEngine>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const
    {
        // A boundary element's number does not index the volume elements, so it must not reach
        // elementCurvature.
        if (!T.mesh || T.ElementType != mfem::ElementTransformation::ELEMENT) return 0.0;
        if (T.ElementNo < 0 || T.ElementNo >= T.mesh->GetNE()) return 0.0;
        return elementCurvature(*T.mesh, T.ElementNo);
    }
};
// The last argument makes this quantity internal-only, unlike the other cell quantities here.
VORNEL_DEFINE_CELL_CFF(CffElementCurvature, "Element Curvature", units::dimensionless, true)

class CffElementOrder::CffEngine final : public ScalarEngine<CffElementOrder::CffEngine>
{
  public:
    // This is the order of the cell's geometric map, not that of a solution space on it.
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const { return T.Order(); }
};
VORNEL_DEFINE_CELL_CFF(CffElementOrder, "Element Order", units::dimensionless, false)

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
        // Both branches give the library's numeric geometry code; the second serves boundary
        // elements and transformations without a mesh.
        return isMeshElement(T) ? T.mesh->GetElementGeometry(T.ElementNo) : T.GetGeometryType();
    }
};
VORNEL_DEFINE_CELL_CFF(CffElementType, "Element Type", units::dimensionless, false)

class CffLocalCellIndex::CffEngine final : public ScalarEngine<CffLocalCellIndex::CffEngine>
{
  public:
    // Counts within this process's part of the mesh, so in a parallel run the same number can
    // occur on several processes.
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const { return T.ElementNo; }
};
VORNEL_DEFINE_CELL_CFF(CffLocalCellIndex, "Local Cell Index", units::dimensionless, false)

class CffGlobalCellIndex::CffEngine final : public ScalarEngine<CffGlobalCellIndex::CffEngine>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const
    {
        // The offset stays 0 on a serial mesh and for anything but a volume element, so the result
        // is then the local number. With an offset of 100, local cell 5 becomes 105.
        long long offset = 0;
        if (isMeshElement(T))
            if (auto const* pmesh = dynamic_cast<mfem::ParMesh const*>(T.mesh)) offset = globalCellOffset(*pmesh);
        return static_cast<double>(offset + T.ElementNo);
    }
};
VORNEL_DEFINE_CELL_CFF(CffGlobalCellIndex, "Global Cell Index", units::dimensionless, false)

#undef VORNEL_DEFINE_CELL_CFF

} // namespace vornel
