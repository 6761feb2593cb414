#ifndef VORNEL_DGFACE_QF_H
#define VORNEL_DGFACE_QF_H
// Face kernels. Geometry, coefficient and penalty factors are folded into the per-point
// data beforehand, so these only multiply, contract or copy; the enclosing operator's
// transposed basis and restriction do the rest.
#include <ceed/types.h>

// v = coeff u
CEED_QFUNCTION(f_apply_dgpen)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *c = in[0], *u = in[1];
  CeedScalar *v = out[0];
  for (CeedInt i = 0; i < Q; i++) v[i] = c[i] * u[i];
  return 0;
}

// v = coeff . grad_u, summed in component order
CEED_QFUNCTION(f_apply_dgflux)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *c = in[0], *u = in[1];
  CeedScalar *v = out[0];
  for (CeedInt i = 0; i < Q; i++) v[i] = (c[i] * u[i] + c[Q + i] * u[Q + i]) + c[2 * Q + i] * u[2 * Q + i];
  return 0;
}

// v = q
CEED_QFUNCTION(f_apply_bdrload)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *q = in[0];
  CeedScalar *v = out[0];
  for (CeedInt i = 0; i < Q; i++) v[i] = q[i];
  return 0;
}

// v = q, three components
CEED_QFUNCTION(f_apply_dgdir_grad)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *q = in[0];
  CeedScalar *v = out[0];
  for (CeedInt i = 0; i < 3 * Q; i++) v[i] = q[i];
  return 0;
}

#endif
