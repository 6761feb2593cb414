#ifndef VORNEL_GEOM_31_QF_H
#define VORNEL_GEOM_31_QF_H
// Geometry record of line elements in 3-D space: attribute, w |J|, pseudo-inverse of J.
#include <ceed/types.h>
#include <math.h>

CEED_QFUNCTION(f_build_geom_factor_31)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *attr = in[0], *w = in[1], *g = in[2];
  CeedScalar *o = out[0];
  for (CeedInt i = 0; i < Q; i++) {
    const CeedScalar g0 = g[i], g1 = g[i + Q], g2 = g[i + 2 * Q];
    const CeedScalar m = sqrt(g0 * g0 + g1 * g1 + g2 * g2);
    o[i] = attr[i];
    o[i + Q] = m * w[i];
    o[i + 2 * Q] = g0 / m / m;
    o[i + 3 * Q] = g1 / m / m;
    o[i + 4 * Q] = g2 / m / m;
  }
  return 0;
}

#endif
