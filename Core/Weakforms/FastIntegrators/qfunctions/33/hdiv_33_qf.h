#ifndef VORNEL_HDIV_33_QF_H
#define VORNEL_HDIV_33_QF_H
// W adj(G)^T M adj(G) u = (w / det J) J^T M J u: curl-curl, the curls being contravariant,
// M per attribute.
#include "material_block_33_qf.h"

CEED_QFUNCTION(f_apply_hdiv_33)(void *ctx, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  return vornel_material_kernel_33(ctx, Q, in, out, 1);
}

#endif
