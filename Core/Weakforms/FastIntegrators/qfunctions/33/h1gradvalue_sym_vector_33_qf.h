#ifndef VORNEL_H1GRADVALUE_SYM_VECTOR_33_QF_H
#define VORNEL_H1GRADVALUE_SYM_VECTOR_33_QF_H
// Half the b u - grad v term plus half its transpose, so the assembled matrix is symmetric.
#include "geom_utils_33_qf.h"

CEED_QFUNCTION(f_apply_h1gradvalue_sym_vector_33)(void *, const CeedInt Q, const CeedScalar *const *in,
                                                  CeedScalar *const *out)
{
  const CeedScalar *geom = in[0], *b = in[1], *u = in[2], *grad_u = in[3];
  CeedScalar *v = out[0], *grad_v = out[1];
  for (CeedInt i = 0; i < Q; i++) {
    CeedScalar W, G[3][3], s[3];
    vornel_read_geom_33(geom, i, Q, &W, G);
    const CeedScalar h = 0.5 * W;
    for (CeedInt r = 0; r < 3; r++) s[r] = G[r][0] * b[i] + G[r][1] * b[i + Q] + G[r][2] * b[i + 2 * Q];
    v[i] = h * (s[0] * grad_u[i] + s[1] * grad_u[i + Q] + s[2] * grad_u[i + 2 * Q]);
    for (CeedInt r = 0; r < 3; r++) grad_v[i + r * Q] = s[r] * (h * u[i]);
  }
  return 0;
}

#endif
