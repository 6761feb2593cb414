#pragma once
// The process-wide libCEED context of the fast integrators and the failure convention that
// every libCEED call of the backend goes through.
#include <ceed.h>

#include <cstddef>
#include <string>
#include <vector>

#include <general/error.hpp>
#include <fem/geom.hpp>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

namespace internal {
std::vector<Ceed>& getCeedObjects();
std::size_t numCeeds();
// libCEED's stored message of the context, or the fixed text when there is no context.
std::string errorMessage(Ceed ceed);
// The directory `relative` below the directory `levelsUp` levels above the shared library
// that defines `address`, when `probe` inside it is a directory; "" otherwise. Kernel
// sources are only ever looked up in such places, never relative to the working directory.
std::string directoryBesideLibrary(void const* address, int levelsUp, char const* relative, char const* probe);
// True when libCEED would accept the resource instead of aborting inside CeedInit.
bool resourceRegistered(std::string const& resource);
} // namespace internal

// jitRoot, when given, must be an absolute directory: kernel sources are never looked up
// relative to the working directory.
void initialize(char const* resource, char const* jitRoot);
void finalize();
std::string print();

void initCeedVector(mfem::Vector const& v, Ceed ceed, CeedVector* cv, bool create);

CeedElemTopology getCeedTopology(mfem::Geometry::Type geometry);
mfem::Geometry::Type getMfemTopology(CeedElemTopology topology);

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed

// A failing libCEED call ends the operation with libCEED's own message for the context.
#define VORNEL_CEED_CALL(ceed, expr)                                                                        \
    do {                                                                                                     \
        if ((expr) != CEED_ERROR_SUCCESS)                                                                    \
            MFEM_ABORT(::vornel::Core::WeakForms::FastIntegrators::ceed::internal::errorMessage(ceed));      \
    } while (0)

// Fetches the context of a libCEED object; a failure here leaves no context to ask.
#define VORNEL_CEED_GET_CEED(getter, object, ceed)                                                          \
    do {                                                                                                     \
        if (getter(object, ceed) != CEED_ERROR_SUCCESS) MFEM_ABORT("libCEED encountered a fatal error!");    \
    } while (0)
