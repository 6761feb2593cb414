#pragma once
// MFEM elements at the points of an integration rule as libCEED bases.
#include <ceed.h>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

void initBasis(mfem::FiniteElement const& fe, mfem::IntegrationRule const& ir, int num_comp, Ceed ceed, CeedBasis* basis);

// Maps trial_fe's dofs to test_fe's: transfer, gradient, curl or divergence by map types.
void initInterpolatorBasis(mfem::FiniteElement const& trial_fe, mfem::FiniteElement const& test_fe, int trial_num_comp,
                           int test_num_comp, Ceed ceed, CeedBasis* basis);

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
