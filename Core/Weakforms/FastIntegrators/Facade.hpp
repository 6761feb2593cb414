#pragma once
// The fast integrators' entry points: backend life cycle, the per-space set-up cache and
// bilinear form assembly through libCEED.
#include <memory>
#include <string>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class TimeStamp;
namespace Core::WeakForms {
struct CeedFormSpec;
struct CeedLinearFormSpec;
}
} // namespace vornel

namespace vornel::Core::WeakForms::FastIntegrators {

void initialize(std::string const& resource, std::string const& root);
void finalize();
bool isInitialized();
void ensureInitialized();
void clearCache();

// The sum of the forms' matrices over the space's local dofs; y1 receives the Newton-residual
// forms times x1 and y2 the auxiliary-source forms times x2.
std::unique_ptr<mfem::SparseMatrix> assembleCeedForms(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                      std::vector<CeedFormSpec> const& forms, mfem::Vector const& x1,
                                                      mfem::Vector& y1, mfem::Vector const& x2, mfem::Vector& y2);

// The local load vector (size fes.GetVSize()) of the sum of the value and gradient loads.
std::unique_ptr<mfem::Vector> assembleCeedLinearForms(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                      std::vector<CeedLinearFormSpec> const& forms);

namespace internal {

// The resource rule of the backend start: a non-empty environment value verbatim, then
// HIP, CUDA, AVX, plain CPU.
std::string chooseBackendResource(char const* environment, bool allowsHip, bool allowsCuda, bool hasAvx);

// The absolute directory holding the shipped kernel sources ("qfunctions/..."), found from
// this library's own file; empty when it is not there.
std::string kernelSourceRoot();

// Set-up work done by the cache so far, for tests that check reuse.
struct CacheCounters
{
    long builds = 0;        // cache entries built
    long symbolicPasses = 0; // COO patterns computed
    long mapBuilds = 0;     // COO-to-CSR maps sorted
};
CacheCounters const& cacheCounters();
std::size_t cacheSize();

} // namespace internal

} // namespace vornel::Core::WeakForms::FastIntegrators
