#ifndef VORNEL_HCURL_33_QF_H
#define VORNEL_HCURL_33_QF_H
// W G M G^T u = w det J J^-1 M J^-T u: the mass of covariant fields, M per attribute.
#include "material_block_33_qf.h"

CEED_QFUNCTION(f_apply_hcurl_33)(void *ctx, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  return vornel_material_kernel_33(ctx, Q, in, out, 0);
}

#endif
