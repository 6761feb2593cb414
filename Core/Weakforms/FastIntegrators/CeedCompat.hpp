#pragma once
// Every libCEED call whose name or presence changed between releases goes through this
// file, so moving to another libCEED release touches only here. The backend is built and
// tested against 0.12.
#include <ceed.h>
#include <ceed/backend.h>

#include <string_view>

static_assert(CEED_VERSION_MAJOR == 0 && CEED_VERSION_MINOR == 12, "vornel's fast integrators are pinned to libCEED 0.12");

namespace vornel::Core::WeakForms::FastIntegrators::ceed::compat {

inline int compositeCreate(Ceed ceed, CeedOperator* op) { return CeedCompositeOperatorCreate(ceed, op); }
inline int compositeAddSub(CeedOperator composite, CeedOperator sub) { return CeedCompositeOperatorAddSub(composite, sub); }
inline int compositeNumSub(CeedOperator composite, CeedInt* count) { return CeedCompositeOperatorGetNumSub(composite, count); }

// 0.12 has no public way to drop the assembly data an operator caches after a COO or
// diagonal assembly; it is released with the operator instead, so this is a no-op here.
inline int assemblyDataStrip(CeedOperator) { return CEED_ERROR_SUCCESS; }

// Whether CeedInit can resolve the resource instead of aborting the process. 0.12 picks
// the registered prefix sharing the most leading characters with the resource's stem and
// aborts when none shares more than the slash; every prefix it registers begins with
// "/cpu/" or "/gpu/". (Its CeedRegistryGetList cannot be used to ask: it writes out of
// bounds for more than one backend.)
inline bool resourceResolves(std::string_view resource)
{
    auto const stem = resource.substr(0, resource.find(':'));
    return stem.starts_with("/c") || stem.starts_with("/g");
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed::compat
