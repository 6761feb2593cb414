#pragma once
// The numeric pass of COO assembly with element matrices formed by dense products.
#include <ceed.h>

#include <cstddef>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

// Writes the COO values of the composite operator in libCEED's symbolic order: sub-operators
// in order, then elements, component pairs (input outer), output and input element dofs.
// Returns false, writing nothing, when a sub-operator has more than one active basis, a
// signed restriction of several components, or the pattern length differs; the caller then
// uses libCEED's own pass.
bool assembleCooValuesByElements(Ceed ceed, CeedOperator composite, double* values, std::size_t length);

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
