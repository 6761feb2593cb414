#pragma once
// A vector prescribed on the boundary of a model, for a term odd in the boundary normal
// (n x H, D.n). The library takes a boundary element's normal from its own vertex order,
// which on a face inside the mesh is the file's or the nonconforming rebuild's, not the
// model's. Where the model ends at such a face and that normal points into the model, the
// value is turned over, so that the term reads the outward normal as it does on the outer
// boundary. Terms even in the normal (a scalar flux g v, n x n x E) must not be wrapped.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <memory>
#include <unordered_set>

namespace vornel {

class Marker;

class OutwardVectorEngine : public VectorEngine<OutwardVectorEngine>, public CoefficientOrderTrait
{
  public:
    // `domain`: the volume attributes of the model.
    OutwardVectorEngine(std::shared_ptr<mfem::VectorCoefficient const> inner, std::unordered_set<int> domain);
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
    int coefficientOrder() const override;

  private:
    std::shared_ptr<mfem::VectorCoefficient const> inner_;
    std::unordered_set<int> domain_;
};

// `value` as the outward term of a model on `domain` reads it: itself where the model
// covers the whole mesh, whose faces inside the mesh are then sheets.
std::shared_ptr<mfem::VectorCoefficient const> outwardOf(std::shared_ptr<mfem::VectorCoefficient const> value,
                                                         Marker const& domain);

} // namespace vornel
