#include "Core/MFEM/ReferenceInterpolator.hpp"

namespace vornel {

ReferenceInterpolator::ReferenceInterpolator(Kind kind) : kind_(kind)
{
    if (kind == Kind::Gradient)
        exact_ = std::make_unique<mfem::GradientInterpolator>();
    else
        exact_ = std::make_unique<mfem::CurlInterpolator>();
}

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
    Key const key{range.GetGeomType(), domain.GetMapType(), domain.GetOrder(), domain.GetDof(),
                  range.GetMapType(),  range.GetOrder(),    range.GetDof()};
    auto found = matrices_.find(key);
    if (found == matrices_.end())
    {
        mfem::DenseMatrix computed;
        exact_->AssembleElementMatrix2(domain, range, T, computed);
        found = matrices_.emplace(key, std::move(computed)).first;
    }
    matrix = found->second;
}

} // namespace vornel
