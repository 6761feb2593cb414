#pragma once
// Element lists of MFEM spaces as libCEED element restrictions.
#include <ceed.h>

#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

void initRestriction(mfem::FiniteElementSpace const& fes, std::vector<int> const& indices, bool is_boundary,
                     bool force_native, bool dual_orientation, Ceed ceed, CeedElemRestriction* restr);

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
