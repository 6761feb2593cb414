/*
 * Scales each trial value by the weighted determinant, component 1 of the geometry record, and the
 * coefficient; no inverse Jacobian is needed.
 */
#ifndef VORNEL_H1MASS_SCALAR_33_QF_H
#define VORNEL_H1MASS_SCALAR_33_QF_H
// Scalar mass: v = W c u.
#include <ceed/types.h>

CEED_QFUNCTION(f_apply_h1mass_scalar_33)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *geom = in[0], *coeff = in[1], *u = in[2];
  CeedScalar *v = out[0];
  for (CeedInt i = 0; i < Q; i++) v[i] = (geom[i + Q] * coeff[i]) * u[i];
  return 0;
}

#endif
