#pragma once
// What assemblers outside the facade's own source read of the per-space set-up cache. All
// handles are borrowed: they stay valid until the cache entry is rebuilt or cleared.
#include <ceed.h>

#include <functional>
#include <string>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class TimeStamp;
}

namespace vornel::Core::WeakForms::FastIntegrators::internal {

struct CachePartView
{
    int group = 0;     // index of the part's element group
    int offset = 0;    // position of the part's first element in the group's list
    int count = 0;     // elements of the part
    int numPoints = 0; // points of the group's rule of order 2p
    CeedElemRestriction restriction = nullptr;
    CeedBasis basis = nullptr;
    // Per-point values of the whole group ((element·components + c)·points + q) as a libCEED
    // vector over the part's elements with its strided restriction; the caller owns both.
    std::function<void(int components, std::vector<double> const& groupValues, CeedVector* values,
                       CeedElemRestriction* restriction)>
        pointData;
};

struct CacheSliceView
{
    Ceed ceed = nullptr;
    int numElements = 0;
    std::vector<CachePartView> parts;
};

struct CacheView
{
    std::vector<int> geometries;               // per group
    std::vector<int> orders;                   // per group
    std::vector<std::vector<int>> const* elements = nullptr; // per group, the element list
    std::vector<CacheSliceView> slices;         // one per context
};

// The cache entry of the space for the mesh state (built when missing or stale).
CacheView viewCache(mfem::FiniteElementSpace& fes, TimeStamp const& stamp);

// Whether a form with this attribute marker covers an element of this attribute: an empty or
// absent marker covers all; attributes beyond the marker are not covered.
bool attributeSelected(mfem::Array<int> const* marker, int attribute);

// Runs an assembly step; on a parallel space the caller's next step is collective, so a
// failure on one process reaches all of them ("<assembler> failed on another process.").
void agreeOnFailureOf(mfem::FiniteElementSpace& fes, std::string const& assembler, std::function<void()> const& step);

} // namespace vornel::Core::WeakForms::FastIntegrators::internal
