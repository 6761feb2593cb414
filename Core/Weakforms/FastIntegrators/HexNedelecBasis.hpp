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

// The point kernel of the joint curl-curl and mass operator (inputs geometry, values,
// curls; outputs values, curls), built once more for processors with AVX2 and FMA.
CeedQFunctionUser hcurlCurlMassPointKernel();

// Gives `op`, a joint curl-curl and mass operator built on a basis that installHexNedelecApply
// took, an apply that runs gather, values and curls, point kernel and scatter block by block
// (the two terms share the gather and their common contractions). Fields other than the
// geometry, values and curls of one restriction and basis, orders above 4, or device memory
// keep the backend's apply. True when installed.
bool installHexNedelecCurlMassApply(CeedOperator op);

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
