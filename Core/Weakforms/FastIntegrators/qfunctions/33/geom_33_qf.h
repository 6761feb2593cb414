/*
 * Turns the Jacobian at each point into the eleven-component record that the volume kernels read,
 * using cofactors for both the determinant and the inverse.
 */
#ifndef VORNEL_GEOM_33_QF_H
#define VORNEL_GEOM_33_QF_H
// Geometry record of 3-D elements in 3-D space: attribute, w det J (signed), J^-1 row by row.
#include <ceed/types.h>

CEED_QFUNCTION(f_build_geom_factor_33)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *attr = in[0], *w = in[1], *g = in[2];
  CeedScalar *o = out[0];
  for (CeedInt i = 0; i < Q; i++) {
    const CeedScalar g0 = g[i], g1 = g[i + Q], g2 = g[i + 2 * Q];
    const CeedScalar g3 = g[i + 3 * Q], g4 = g[i + 4 * Q], g5 = g[i + 5 * Q];
    const CeedScalar g6 = g[i + 6 * Q], g7 = g[i + 7 * Q], g8 = g[i + 8 * Q];
    // The Jacobian arrives column by column, and a2 to a10 are its adjugate row by row. For a
    // diagonal Jacobian (2, 3, 4), a2 = 12 and det = 24, so the first inverse entry is 0.5.
    const CeedScalar a2 = g4 * g8 - g7 * g5, a3 = g6 * g5 - g3 * g8, a4 = g3 * g7 - g6 * g4;
    const CeedScalar a5 = g7 * g2 - g1 * g8, a6 = g0 * g8 - g6 * g2, a7 = g6 * g1 - g7 * g0;
    const CeedScalar a8 = g1 * g5 - g2 * g4, a9 = g2 * g3 - g0 * g5, a10 = g0 * g4 - g3 * g1;
    // First adjugate row times first Jacobian column, which reuses the cofactors.
    const CeedScalar det = g0 * a2 + g1 * a3 + g2 * a4;
    o[i] = attr[i];
    o[i + Q] = det * w[i];
    o[i + 2 * Q] = a2 / det;
    o[i + 3 * Q] = a3 / det;
    o[i + 4 * Q] = a4 / det;
    o[i + 5 * Q] = a5 / det;
    o[i + 6 * Q] = a6 / det;
    o[i + 7 * Q] = a7 / det;
    o[i + 8 * Q] = a8 / det;
    o[i + 9 * Q] = a9 / det;
    o[i + 10 * Q] = a10 / det;
  }
  return 0;
}

#endif
