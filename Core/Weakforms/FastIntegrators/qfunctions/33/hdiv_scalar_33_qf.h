#ifndef VORNEL_HDIV_SCALAR_33_QF_H
#define VORNEL_HDIV_SCALAR_33_QF_H
// W adj(G)^T D adj(G) u = (w / det J) J^T D J u: curl-curl of contravariant curls.
// D = c I from the scalar coefficient.
#include "geom_utils_33_qf.h"

CEED_QFUNCTION(f_apply_hdiv_scalar_33)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  return vornel_sandwich_kernel_33(Q, in, out, 0, 1);
}

#endif
