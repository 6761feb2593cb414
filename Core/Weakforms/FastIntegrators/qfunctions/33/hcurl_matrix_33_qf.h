#ifndef VORNEL_HCURL_MATRIX_33_QF_H
#define VORNEL_HCURL_MATRIX_33_QF_H
// W J^-1 D J^-T u: covariant H(curl) mass with Interp, scalar diffusion with Grad.
// D the column-major 3 x 3 matrix coefficient.
#include "geom_utils_33_qf.h"

CEED_QFUNCTION(f_apply_hcurl_matrix_33)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  return vornel_sandwich_kernel_33(Q, in, out, 1, 0);
}

#endif
