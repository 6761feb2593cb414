/*
 * Builds element matrices for discrete interpolators from data stored per pair of elements, and
 * hands each pair that doesn't qualify to the MFEM interpolator in exact_. ReferenceInterpolator
 * stores whole matrices, so a repeated key costs one copy. AffineIdentityInterpolator stores
 * shapes and tangents instead, because its matrix still depends on the cell's Jacobian, which it
 * multiplies in on each call. Both fill their maps during assembly without a lock, so an instance
 * serves one thread at a time.
 */
#include "Core/MFEM/ReferenceInterpolator.hpp"

#include <cmath>

namespace vornel {

ReferenceInterpolator::ReferenceInterpolator(Kind kind) : kind_(kind)
{
    // exact_ has two uses: it takes the pairs shapeFree turns down, and it computes the first
    // matrix of each accepted key.
    if (kind == Kind::Gradient)
        exact_ = std::make_unique<mfem::GradientInterpolator>();
    else
        exact_ = std::make_unique<mfem::CurlInterpolator>();
}

// The map types alone don't settle it: another element family can share them and still define its
// dofs differently, hence the casts to concrete classes.
bool ReferenceInterpolator::shapeFree(mfem::FiniteElement const& domain, mfem::FiniteElement const& range) const
{
    // Simplices and boxes of the usual edge and face families project the gradient and the
    // curl from reference nodes and tangents (normals) alone; other families (wedges,
    // pyramids, integrated bases) are left to the library.
    switch (range.GetGeomType())
    {
    case mfem::Geometry::TRIANGLE:
    case mfem::Geometry::SQUARE:
    case mfem::Geometry::TETRAHEDRON:
    case mfem::Geometry::CUBE:
        break;
    default:
        return false;
    }
    if (kind_ == Kind::Gradient)
        return domain.GetMapType() == mfem::FiniteElement::VALUE &&
               range.GetMapType() == mfem::FiniteElement::H_CURL &&
               (dynamic_cast<mfem::ND_TetrahedronElement const*>(&range) != nullptr ||
                dynamic_cast<mfem::ND_HexahedronElement const*>(&range) != nullptr ||
                dynamic_cast<mfem::ND_TriangleElement const*>(&range) != nullptr ||
                dynamic_cast<mfem::ND_QuadrilateralElement const*>(&range) != nullptr);
    // The switch also lets triangles and squares through, so a curl on a 2D cell is turned down
    // here.
    return domain.GetMapType() == mfem::FiniteElement::H_CURL && range.GetMapType() == mfem::FiniteElement::H_DIV &&
           range.GetDim() == 3 &&
           (dynamic_cast<mfem::RT_TetrahedronElement const*>(&range) != nullptr ||
            dynamic_cast<mfem::RT_HexahedronElement const*>(&range) != nullptr);
}

void ReferenceInterpolator::AssembleElementMatrix2(mfem::FiniteElement const& domain, mfem::FiniteElement const& range,
                                                   mfem::ElementTransformation& T, mfem::DenseMatrix& matrix)
{
    if (!shapeFree(domain, range))
    {
        exact_->AssembleElementMatrix2(domain, range, T, matrix);
        return;
    }
    // kind_ is not part of the key because an instance has one kind for life. On a tetrahedron,
    // the gradient from quadratic H1 (10 dofs) into second-order edge elements (20 dofs) gets one
    // 20 by 10 matrix.
    Key const key{range.GetGeomType(), domain.GetMapType(), domain.GetOrder(), domain.GetDof(),
                  range.GetMapType(),  range.GetOrder(),    range.GetDof()};
    auto found = matrices_.find(key);
    if (found == matrices_.end())
    {
        // T is whichever cell comes first with this key; later cells reuse its result and their
        // own T is not read.
        mfem::DenseMatrix computed;
        exact_->AssembleElementMatrix2(domain, range, T, computed);
        found = matrices_.emplace(key, std::move(computed)).first;
    }
    matrix = found->second;
}

namespace {

// One function of value one on a tetrahedron: the library's projection of it into an edge
// element gives each node's J t_k itself, here with J the identity.
class UnitFunction : public mfem::FiniteElement
{
  public:
    UnitFunction() : mfem::FiniteElement(3, mfem::Geometry::TETRAHEDRON, 1, 0) {}
    void CalcShape(mfem::IntegrationPoint const&, mfem::Vector& shape) const override { shape(0) = 1.0; }
    void CalcDShape(mfem::IntegrationPoint const&, mfem::DenseMatrix& dshape) const override { dshape = 0.0; }
};

} // namespace

AffineIdentityInterpolator::AffineIdentityInterpolator() : exact_(std::make_unique<mfem::IdentityInterpolator>()) {}

AffineIdentityInterpolator::~AffineIdentityInterpolator() = default;

// A std::map keeps its elements in place on insertion, so the returned reference outlives later
// additions.
AffineIdentityInterpolator::Tables const& AffineIdentityInterpolator::tablesFor(mfem::FiniteElement const& domain,
                                                                                mfem::FiniteElement const& range)
{
    Key const key{range.GetGeomType(), range.GetOrder(), range.GetDof(),
                  domain.GetMapType(), domain.GetOrder(), domain.GetDof()};
    auto found = tables_.find(key);
    if (found != tables_.end()) return found->second;
    Tables tables;
    int const dof = range.GetDof();
    int const n = domain.GetDof();
    tables.functions = n;
    mfem::IntegrationRule const& nodes = range.GetNodes();
    mfem::Vector shape(n);
    for (int k = 0; k < dof; ++k)
    {
        // Evaluated at the edge element's nodes, not the domain's own. Row k starts at k * n: with
        // n = 4, node 2 fills entries 8 to 11.
        domain.CalcShape(nodes.IntPoint(k), shape);
        tables.shapes.insert(tables.shapes.end(), shape.begin(), shape.end());
    }
    // The reference cell's map has the identity for its Jacobian, exactly.
    mfem::IsoparametricTransformation reference;
    reference.SetFE(&mfem::TetrahedronFE);
    mfem::IntegrationRule const* vertices = mfem::Geometries.GetVertices(mfem::Geometry::TETRAHEDRON);
    // One vertex per column; the edges from vertex 0 are the unit vectors, which become the
    // Jacobian's columns.
    mfem::DenseMatrix& points = reference.GetPointMat();
    points.SetSize(3, 4);
    for (int v = 0; v < 4; ++v)
    {
        points(0, v) = vertices->IntPoint(v).x;
        points(1, v) = vertices->IntPoint(v).y;
        points(2, v) = vertices->IntPoint(v).z;
    }
    UnitFunction unit;
    mfem::DenseMatrix tangents;
    range.Project(unit, reference, tangents);
    for (int k = 0; k < dof; ++k)
        for (int d = 0; d < 3; ++d) tables.tangents.push_back(tangents(k, d));
    return tables_.emplace(key, std::move(tables)).first->second;
}

void AffineIdentityInterpolator::AssembleElementMatrix2(mfem::FiniteElement const& domain,
                                                        mfem::FiniteElement const& range, mfem::ElementTransformation& T,
                                                        mfem::DenseMatrix& matrix)
{
    // OrderJ() of 0 means a constant Jacobian, without which one J could not serve all nodes.
    // Space dimension 3 keeps J.Mult within the three entries of vk.
    auto const* iso = dynamic_cast<mfem::IsoparametricTransformation*>(&T);
    bool const fast = dynamic_cast<mfem::ND_TetrahedronElement const*>(&range) != nullptr &&
                      domain.GetGeomType() == mfem::Geometry::TETRAHEDRON &&
                      domain.GetRangeType() == mfem::FiniteElement::SCALAR &&
                      domain.GetMapType() == mfem::FiniteElement::VALUE && iso != nullptr && T.OrderJ() == 0 &&
                      T.GetSpaceDim() == 3;
    if (!fast)
    {
        exact_->AssembleElementMatrix2(domain, range, T, matrix);
        return;
    }
    Tables const& tables = tablesFor(domain, range);
    int const dof = range.GetDof();
    int const n = tables.functions;
    // A point must be set before Jacobian() is read; since J is constant, node 0 does for all.
    T.SetIntPoint(&range.GetNodes().IntPoint(0));
    mfem::DenseMatrix const& J = T.Jacobian();
    matrix.SetSize(dof, 3 * n);
    for (int k = 0; k < dof; ++k)
    {
        double vk[3];
        J.Mult(&tables.tangents[3 * static_cast<std::size_t>(k)], vk);
        double const* shape = &tables.shapes[static_cast<std::size_t>(k) * n];
        for (int j = 0; j < n; ++j)
        {
            // The library takes a shape below its round-off as zero, so that the matrix
            // keeps no entry for it.
            double const s = std::abs(shape[j]) < 1e-12 ? 0.0 : shape[j];
            // Columns are grouped by component: with n = 4, function 1 of component 2 lands in
            // column 1 + 2 * 4 = 9 of 12.
            for (int d = 0; d < 3; ++d) matrix(k, j + d * n) = s * vk[d];
        }
    }
}

} // namespace vornel
