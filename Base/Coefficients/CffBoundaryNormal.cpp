/*
 * Supplies the unit normal of a boundary element, computed from the Jacobian of the transformation
 * at each evaluation, so the engine holds no state of its own.
 */
#include "Base/Coefficients/CffBoundaryNormal.hpp"

#include <mfem.hpp>

namespace vornel {

CffBoundaryNormal::~CffBoundaryNormal() = default;

std::string_view CffBoundaryNormal::getName() const { return "BoundaryNormal"; }

bool CffBoundaryNormal::isInternalOnly() const { return false; }

Dimension CffBoundaryNormal::getDimension() const { return {}; }

CffEnginePtr<CffEngineValueType::Vector> CffBoundaryNormal::getEngine() const
{
    return std::make_shared<CffEngine const>();
}

CffBoundaryNormal::CffEngine::CffEngine() : VectorEngine<CffEngine>(3) {}

void CffBoundaryNormal::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                            mfem::IntegrationPoint const&) const
{
    auto const& J = T.Jacobian();
    // On a volume element the tangent columns do not define a normal; CalcOrtho would read
    // past them.
    MFEM_VERIFY(J.Height() == J.Width() + 1,
                "CffBoundaryNormal: a " << J.Height() << "x" << J.Width()
                                        << " Jacobian is not that of a boundary element or face.");
    // The result has as many components as the space has dimensions, so it is 2 on a planar mesh
    // although the engine declares 3.
    V.SetSize(J.Height());
    mfem::CalcOrtho(J, V);
    // CalcOrtho returns a vector scaled by the element's size: the tangent (0, 2) gives (2, 0),
    // which becomes (1, 0).
    V /= V.Norml2();
}

} // namespace vornel
