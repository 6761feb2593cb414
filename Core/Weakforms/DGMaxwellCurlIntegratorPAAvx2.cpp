// The fused DG Maxwell curl members for processors with AVX2 and FMA. This unit is compiled
// for that instruction set and includes no header with inline functions of its own beyond
// the kernel's, whose templates live in this unit's namespace: nothing built here can stand
// in for code that runs on a processor without it.
#define VORNEL_DG_KERNEL_ISA avx2
#include "Core/Weakforms/DGMaxwellCurlKernel.hpp"

namespace vornel::Core::WeakForms::avx2 {

using CurlKernel = void (*)(int, double const*, double const*, double const*, double const*, double const*, double*);

CurlKernel curlKernel(int key)
{
    switch (key)
    {
#define VORNEL_CURL_CASE(D, Q)                                                                              \
    case 100 * D + Q: return &curlApply<D, Q>;
        VORNEL_DG_CURL_KERNEL_SIZES(VORNEL_CURL_CASE)
#undef VORNEL_CURL_CASE
        default: return nullptr;
    }
}

} // namespace vornel::Core::WeakForms::avx2
