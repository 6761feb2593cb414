#pragma once
// Sum factorisation for the libCEED bases of hexahedral Nedelec elements: the values and
// curls at the points of a tensor rule are applied as three one-dimensional contractions
// per component instead of one dense matrix per element.
#include <ceed.h>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

// Gives `basis`, built by initBasis from `fe` on `ir`, a sum-factorised apply when fe is a
// hexahedral Nedelec element on a tensor rule whose one-dimensional factors reproduce the
// basis's dense values and curls; otherwise it keeps its dense apply. True when installed.
bool installHexNedelecApply(mfem::FiniteElement const& fe, mfem::IntegrationRule const& ir, CeedBasis basis);

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
