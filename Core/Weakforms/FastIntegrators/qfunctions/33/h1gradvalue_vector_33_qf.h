#ifndef VORNEL_H1GRADVALUE_VECTOR_33_QF_H
#define VORNEL_H1GRADVALUE_VECTOR_33_QF_H
// The vector b u tested against the gradient of the test function: grad_v = (G b) W u.
#include "geom_utils_33_qf.h"

CEED_QFUNCTION(f_apply_h1gradvalue_vector_33)(void *, const CeedInt Q, const CeedScalar *const *in,
                                              CeedScalar *const *out)
{
  const CeedScalar *geom = in[0], *b = in[1], *u = in[2];
  CeedScalar *grad_v = out[0];
  for (CeedInt i = 0; i < Q; i++) {
    CeedScalar W, G[3][3];
    vornel_read_geom_33(geom, i, Q, &W, G);
    for (CeedInt r = 0; r < 3; r++) {
      const CeedScalar s = G[r][0] * b[i] + G[r][1] * b[i + Q] + G[r][2] * b[i + 2 * Q];
      grad_v[i + r * Q] = s * (W * u[i]);
    }
  }
  return 0;
}

#endif
