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
        case 202: return &curlApply<2, 2>;
        case 203: return &curlApply<2, 3>;
        case 204: return &curlApply<2, 4>;
        case 303: return &curlApply<3, 3>;
        case 304: return &curlApply<3, 4>;
        case 305: return &curlApply<3, 5>;
        case 404: return &curlApply<4, 4>;
        case 405: return &curlApply<4, 5>;
        case 406: return &curlApply<4, 6>;
        case 505: return &curlApply<5, 5>;
        case 506: return &curlApply<5, 6>;
        case 507: return &curlApply<5, 7>;
        case 606: return &curlApply<6, 6>;
        case 607: return &curlApply<6, 7>;
        case 608: return &curlApply<6, 8>;
        default: return nullptr;
    }
}

} // namespace vornel::Core::WeakForms::avx2
