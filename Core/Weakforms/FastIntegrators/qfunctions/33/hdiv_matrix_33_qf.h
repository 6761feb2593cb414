#ifndef VORNEL_HDIV_MATRIX_33_QF_H
#define VORNEL_HDIV_MATRIX_33_QF_H
// W adj(G)^T D adj(G) u = (w / det J) J^T D J u: curl-curl of contravariant curls.
#include "geom_utils_33_qf.h"

CEED_QFUNCTION(f_apply_hdiv_matrix_33)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *geom = in[0], *coeff = in[1], *u = in[2];
  CeedScalar *v = out[0];
  for (CeedInt i = 0; i < Q; i++) {
    CeedScalar W, G[3][3];
    vornel_read_geom_33(geom, i, Q, &W, G);
    CeedScalar M[3][3];
    vornel_adjugate_33(G, M);
    vornel_apply_sandwich_33(M, coeff, i, Q, 1, W, u, v);
  }
  return 0;
}

#endif
