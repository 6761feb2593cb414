#ifndef VORNEL_GEOM_22_QF_H
#define VORNEL_GEOM_22_QF_H
// Geometry record of 2-D elements in 2-D space: attribute, w det J, J^-1 row by row.
#include <ceed/types.h>

CEED_QFUNCTION(f_build_geom_factor_22)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *attr = in[0], *w = in[1], *g = in[2];
  CeedScalar *o = out[0];
  for (CeedInt i = 0; i < Q; i++) {
    const CeedScalar g0 = g[i], g1 = g[i + Q], g2 = g[i + 2 * Q], g3 = g[i + 3 * Q];
    const CeedScalar det = g0 * g3 - g1 * g2;
    o[i] = attr[i];
    o[i + Q] = det * w[i];
    o[i + 2 * Q] = g3 / det;
    o[i + 3 * Q] = -g2 / det;
    o[i + 4 * Q] = -g1 / det;
    o[i + 5 * Q] = g0 / det;
  }
  return 0;
}

#endif
