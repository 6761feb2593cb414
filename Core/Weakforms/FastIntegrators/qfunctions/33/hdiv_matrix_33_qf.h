#ifndef VORNEL_HDIV_MATRIX_33_QF_H
#define VORNEL_HDIV_MATRIX_33_QF_H
// W adj(G)^T D adj(G) u = (w / det J) J^T D J u: curl-curl of contravariant curls.
// D the column-major 3 x 3 matrix coefficient.
#include "geom_utils_33_qf.h"

CEED_QFUNCTION(f_apply_hdiv_matrix_33)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  return vornel_sandwich_kernel_33(Q, in, out, 1, 1);
}

#endif
