#pragma once
// The interfaces through which the refinement model asks models for adaptive refinement:
// elements to split (h) and element orders to raise (p).
#include "Core/MFEM/Forward.hpp"

namespace vornel {

class RefinementTrait
{
  public:
    virtual ~RefinementTrait() = default;
    // Appends this model's marks; several models fill one list in turn.
    virtual void meshRefinement(mfem::Array<mfem::Refinement>& marks) const = 0;
};

class OrderRefinementTrait
{
  public:
    virtual ~OrderRefinementTrait() = default;
    virtual void orderRefinement() const = 0;
};

} // namespace vornel
