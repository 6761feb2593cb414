#pragma once
// Every libCEED call whose name or presence changed between releases goes through this
// file, so moving to another libCEED release touches only here. The backend is built and
// tested against 0.12.
#include <ceed.h>
#include <ceed/backend.h>

static_assert(CEED_VERSION_MAJOR == 0 && CEED_VERSION_MINOR == 12, "vornel's fast integrators are pinned to libCEED 0.12");

namespace vornel::Core::WeakForms::FastIntegrators::ceed::compat {

inline int compositeCreate(Ceed ceed, CeedOperator* op) { return CeedCompositeOperatorCreate(ceed, op); }
inline int compositeAddSub(CeedOperator composite, CeedOperator sub) { return CeedCompositeOperatorAddSub(composite, sub); }
inline int compositeNumSub(CeedOperator composite, CeedInt* count) { return CeedCompositeOperatorGetNumSub(composite, count); }

// 0.12 has no public way to drop the assembly data an operator caches after a COO or
// diagonal assembly; it is released with the operator instead, so this is a no-op here.
inline int assemblyDataStrip(CeedOperator) { return CEED_ERROR_SUCCESS; }

// The names of the registered backends; a resource is usable only if one of them matches it
// on more than the leading slash, since libCEED aborts the process otherwise.
inline int registeredBackends(std::size_t* n, char*** resources, CeedInt** priorities)
{
    return CeedRegistryGetList(n, resources, priorities);
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed::compat
