#ifndef VORNEL_H1LF_GRAD_33_QF_H
#define VORNEL_H1LF_GRAD_33_QF_H
// Gradient load: grad_v = W J^-1 f, which the gradient basis turns into f . grad(v).
#include <ceed/types.h>

CEED_QFUNCTION(f_apply_h1lf_grad_33)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *geom = in[0], *f = in[1];
  CeedScalar *grad_v = out[0];
  for (CeedInt i = 0; i < Q; i++) {
    const CeedScalar W = geom[i + Q];
    for (CeedInt r = 0; r < 3; r++) {
      const CeedScalar *G = geom + (2 + 3 * r) * Q;
      grad_v[r * Q + i] = (G[i] * f[i] + G[Q + i] * f[Q + i] + G[2 * Q + i] * f[2 * Q + i]) * W;
    }
  }
  return 0;
}

#endif
