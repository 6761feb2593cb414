#ifndef VORNEL_GEOM_32_QF_H
#define VORNEL_GEOM_32_QF_H
// Geometry record of surface elements in 3-D space: attribute, w sqrt(det J^T J), and the
// pseudo-inverse (J^T J)^-1 J^T row by row.
#include <ceed/types.h>
#include <math.h>

CEED_QFUNCTION(f_build_geom_factor_32)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *attr = in[0], *w = in[1], *g = in[2];
  CeedScalar *o = out[0];
  for (CeedInt i = 0; i < Q; i++) {
    const CeedScalar a[3] = {g[i], g[i + Q], g[i + 2 * Q]};
    const CeedScalar b[3] = {g[i + 3 * Q], g[i + 4 * Q], g[i + 5 * Q]};
    const CeedScalar E = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
    const CeedScalar F = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const CeedScalar G = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
    const CeedScalar t = sqrt(E * G - F * F);
    o[i] = attr[i];
    o[i + Q] = t * w[i];
    for (CeedInt c = 0; c < 3; c++) {
      o[i + (2 + c) * Q] = (G * a[c] - F * b[c]) / t / t;
      o[i + (5 + c) * Q] = (E * b[c] - F * a[c]) / t / t;
    }
  }
  return 0;
}

#endif
