#pragma once
// The fast integrators' backend life cycle: libCEED started once per process on the chosen
// resource, the per-space set-up cache emptied and the backend shut down.
#include <cstddef>
#include <string>

namespace vornel::Core::WeakForms::FastIntegrators {

void initialize(std::string const& resource, std::string const& root);
void finalize();
bool isInitialized();
void ensureInitialized();
void clearCache();

namespace internal {

// The resource rule of the backend start: a non-empty environment value verbatim, then
// HIP, CUDA, AVX, plain CPU.
std::string chooseBackendResource(char const* environment, bool allowsHip, bool allowsCuda, bool hasAvx);

// Whether a processor runs the kernels of libCEED's "avx" backend. The installed library
// compiles that backend's tensor contraction with AVX-512VL (EVEX broadcasts on 256-bit
// registers), so a processor with AVX but without AVX-512F and AVX-512VL stops there on an
// illegal instruction.
bool runsAvxBackend(bool avx, bool avx512f, bool avx512vl);
// The same question asked of this processor.
bool processorRunsAvxBackend();

// The absolute directory holding the shipped kernel sources ("qfunctions/..."), found from
// this library's own file; empty when it is not there.
std::string kernelSourceRoot();

// Set-up work done by the cache so far, for tests that check reuse.
struct CacheCounters
{
    long builds = 0;         // cache entries built
    long symbolicPasses = 0; // COO patterns computed
    long mapBuilds = 0;      // COO-to-CSR maps sorted
    long fingerprints = 0;   // full mesh fingerprints computed
};
CacheCounters const& cacheCounters();
std::size_t cacheSize();

} // namespace internal

} // namespace vornel::Core::WeakForms::FastIntegrators
