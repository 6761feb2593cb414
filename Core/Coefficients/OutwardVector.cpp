/*
 * Negates a vector coefficient's value on boundary elements where outwardSign is negative for a
 * set of domain attributes. The factory wraps a coefficient only when the marker does not cover
 * the full mesh; the engine evaluates the wrapped coefficient first, then flips the result in
 * place.
 */
#include "Core/Coefficients/OutwardVector.hpp"

#include "Core/Mesh/AdjacentElement.hpp"
#include "Core/Mesh/Marker.hpp"

#include <mfem.hpp>

#include <stdexcept>

namespace vornel {

// The base is built before the body's null check, so a null inner gives dimension 0 here and
// throws afterwards.
OutwardVectorEngine::OutwardVectorEngine(std::shared_ptr<mfem::VectorCoefficient const> inner,
                                         std::unordered_set<int> domain)
    : VectorEngine(inner ? const_cast<mfem::VectorCoefficient&>(*inner).GetVDim() : 0), inner_(std::move(inner)),
      domain_(std::move(domain))
{
    if (!inner_) throw std::invalid_argument("OutwardVectorEngine: the wrapped coefficient is null.");
    // Shared by the threads of an assembly as the wrapped engine would be.
    require_reentrant(*inner_, "OutwardVectorEngine");
}

void OutwardVectorEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                   mfem::IntegrationPoint const& ip) const
{
    const_cast<mfem::VectorCoefficient&>(*inner_).Eval(V, T, ip);
    // Off the boundary, or with no mesh on T, the wrapped value keeps its sign.
    if (T.ElementType != mfem::ElementTransformation::BDR_ELEMENT || T.mesh == nullptr) return;
    if (outwardSign(*T.mesh, T.ElementNo, [this](int attribute) { return domain_.contains(attribute); }) < 0)
        V.Neg();
}

int OutwardVectorEngine::coefficientOrder() const
{
    return coefficientOrderOf(*inner_);
}

std::shared_ptr<mfem::VectorCoefficient const> outwardOf(std::shared_ptr<mfem::VectorCoefficient const> value,
                                                         Marker const& domain)
{
    // A null value is handed back here, before the constructor could throw.
    if (!value || domain.coversFullMesh()) return value;
    auto const& attributes = domain.getAssociatedAttributes();
    return std::make_shared<OutwardVectorEngine const>(std::move(value),
                                                       std::unordered_set<int>(attributes.begin(), attributes.end()));
}

} // namespace vornel
