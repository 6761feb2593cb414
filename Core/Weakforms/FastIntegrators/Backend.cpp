/*
 * Starts and stops libCEED for the fast integrators and picks the resource it runs on. The lazy
 * start does nothing once the flag is set; otherwise it resolves the resource from the
 * environment, MFEM's device setting and the processor, so the MFEM device must be configured
 * earlier to have a say. The explicit start takes its resource as given and does not consult the
 * flag.
 */
#include "Core/Weakforms/FastIntegrators/Backend.hpp"

#include "Core/Machine/Platform.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"

#include <cstdlib>

#include <general/device.hpp>

namespace vornel::Core::WeakForms::FastIntegrators {

namespace {

bool g_initialized = false;

} // namespace

namespace internal {

std::string chooseBackendResource(char const* environment, bool allowsHip, bool allowsCuda, bool hasAvx)
{
    if (environment != nullptr && *environment != '\0') return environment;
    if (allowsHip) return "/gpu/hip/gen";
    if (allowsCuda) return "/gpu/cuda/gen";
    if (hasAvx) return "/cpu/self/avx/blocked";
    return "/cpu/self/opt/blocked";
}

bool runsAvxBackend(bool avx, bool avx512f, bool avx512vl)
{
    return avx && avx512f && avx512vl;
}

bool processorRunsAvxBackend()
{
    bool const avx = (Platform::cpuInfo().features & Platform::CpuFeature::avx) != Platform::CpuFeature::none;
#if defined(__x86_64__) || defined(_M_X64)
    // Fills the processor data that __builtin_cpu_supports reads. Repeated calls do no harm.
    __builtin_cpu_init();
    return runsAvxBackend(avx, __builtin_cpu_supports("avx512f"), __builtin_cpu_supports("avx512vl"));
#else
    return runsAvxBackend(avx, false, false);
#endif
}

std::string kernelSourceRoot()
{
    // The function's own address identifies the loaded file that contains this code.
    return ceed::internal::directoryBesideLibrary(reinterpret_cast<void const*>(&kernelSourceRoot), 0,
                                                  "Core/Weakforms/FastIntegrators", "qfunctions");
}

} // namespace internal

void initialize(std::string const& resource, std::string const& root)
{
    ceed::initialize(resource.c_str(), root.empty() ? nullptr : root.c_str());
    g_initialized = true;
}

void finalize()
{
    if (!g_initialized) return;
    // The cache is emptied while libCEED is still running. Clearing the flag last lets a later
    // ensureInitialized start again.
    clearCache();
    ceed::finalize();
    g_initialized = false;
}

bool isInitialized() { return g_initialized; }

void ensureInitialized()
{
    if (g_initialized) return;
    auto const resource = internal::chooseBackendResource(
        std::getenv("VORNEL_ASSEMBLY_BACKEND"), mfem::Device::Allows(mfem::Backend::HIP_MASK),
        mfem::Device::Allows(mfem::Backend::CUDA_MASK), internal::processorRunsAvxBackend());
    // Kernel sources are only ever looked up below this library's own directory.
    auto const root = internal::kernelSourceRoot();
    ceed::initialize(resource.c_str(), root.empty() ? nullptr : root.c_str());
    g_initialized = true;
}

} // namespace vornel::Core::WeakForms::FastIntegrators
