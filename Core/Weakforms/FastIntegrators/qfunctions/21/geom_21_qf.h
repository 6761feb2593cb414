#ifndef VORNEL_GEOM_21_QF_H
#define VORNEL_GEOM_21_QF_H
// Geometry record of line elements in 2-D space: attribute, w |J|, pseudo-inverse of J.
#include <ceed/types.h>
#include <math.h>

CEED_QFUNCTION(f_build_geom_factor_21)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *attr = in[0], *w = in[1], *g = in[2];
  CeedScalar *o = out[0];
  for (CeedInt i = 0; i < Q; i++) {
    const CeedScalar g0 = g[i], g1 = g[i + Q];
    const CeedScalar m = sqrt(g0 * g0 + g1 * g1);
    o[i] = attr[i];
    o[i + Q] = m * w[i];
    o[i + 2 * Q] = g0 / m / m;
    o[i + 3 * Q] = g1 / m / m;
  }
  return 0;
}

#endif
