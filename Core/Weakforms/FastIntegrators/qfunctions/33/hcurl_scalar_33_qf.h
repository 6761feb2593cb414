#ifndef VORNEL_HCURL_SCALAR_33_QF_H
#define VORNEL_HCURL_SCALAR_33_QF_H
// W J^-1 D J^-T u: covariant H(curl) mass with Interp, scalar diffusion with Grad.
// D = c I from the scalar coefficient.
#include "geom_utils_33_qf.h"

CEED_QFUNCTION(f_apply_hcurl_scalar_33)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  return vornel_sandwich_kernel_33(Q, in, out, 0, 0);
}

#endif
