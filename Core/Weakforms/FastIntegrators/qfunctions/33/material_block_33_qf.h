#ifndef VORNEL_MATERIAL_BLOCK_33_QF_H
#define VORNEL_MATERIAL_BLOCK_33_QF_H
// Per-attribute 3 x 3 materials read from a kernel context of 8-byte words: n, the block of
// each attribute 1..n, the block count, then the blocks (column-major); the last block is
// zero. Point loops of the H(curl) curl-curl and mass kernels.
#include "geom_utils_33_qf.h"

CEED_QFUNCTION_HELPER CeedInt vornel_context_int(const void *ctx, CeedInt word)
{
  return *(const CeedInt *)((const char *)ctx + 8 * word);
}

// An attribute outside 1..n has no material: it gets the zero block, never the count word.
CEED_QFUNCTION_HELPER const CeedScalar *vornel_material_block_33(const void *ctx, CeedScalar attribute)
{
  const CeedInt n = vornel_context_int(ctx, 0);
  CeedInt block = 0;
  if (n >= 1) {
    const CeedInt a = (CeedInt)attribute;
    block = (a >= 1 && a <= n) ? vornel_context_int(ctx, a) : vornel_context_int(ctx, n + 1) - 1;
  }
  return (const CeedScalar *)ctx + n + 2 + 9 * block;
}

// v = W M^T B M u at point i with the material block B; M = G^T for values, adj(G) for
// curls. Written out in scalars: with 3 x 3 arrays the compiler keeps the matrices in
// memory at the default optimisation level, which made the loop several times slower. The
// pointers carry no restrict here: restrict on both the loop's and this helper's pointers
// kept the vectoriser off the loop; the loops below take them as restrict parameters.
CEED_QFUNCTION_HELPER void vornel_material_point_33(const CeedScalar *geom, const CeedScalar *u, CeedScalar *v,
                                                    const CeedScalar *B, CeedInt i, CeedInt Q, int curl)
{
  const CeedScalar W = geom[i + Q];
  const CeedScalar g00 = geom[i + 2 * Q], g01 = geom[i + 3 * Q], g02 = geom[i + 4 * Q];
  const CeedScalar g10 = geom[i + 5 * Q], g11 = geom[i + 6 * Q], g12 = geom[i + 7 * Q];
  const CeedScalar g20 = geom[i + 8 * Q], g21 = geom[i + 9 * Q], g22 = geom[i + 10 * Q];
  CeedScalar m00, m01, m02, m10, m11, m12, m20, m21, m22;
  if (curl) {
    m00 = g11 * g22 - g12 * g21;
    m01 = g02 * g21 - g01 * g22;
    m02 = g01 * g12 - g02 * g11;
    m10 = g12 * g20 - g10 * g22;
    m11 = g00 * g22 - g02 * g20;
    m12 = g02 * g10 - g00 * g12;
    m20 = g10 * g21 - g11 * g20;
    m21 = g01 * g20 - g00 * g21;
    m22 = g00 * g11 - g01 * g10;
  } else {
    m00 = g00, m01 = g10, m02 = g20;
    m10 = g01, m11 = g11, m12 = g21;
    m20 = g02, m21 = g12, m22 = g22;
  }
  const CeedScalar u0 = u[i], u1 = u[i + Q], u2 = u[i + 2 * Q];
  const CeedScalar y0 = m00 * u0 + m01 * u1 + m02 * u2;
  const CeedScalar y1 = m10 * u0 + m11 * u1 + m12 * u2;
  const CeedScalar y2 = m20 * u0 + m21 * u1 + m22 * u2;
  const CeedScalar z0 = W * (B[0] * y0 + B[3] * y1 + B[6] * y2);
  const CeedScalar z1 = W * (B[1] * y0 + B[4] * y1 + B[7] * y2);
  const CeedScalar z2 = W * (B[2] * y0 + B[5] * y1 + B[8] * y2);
  v[i] = m00 * z0 + m10 * z1 + m20 * z2;
  v[i + Q] = m01 * z0 + m11 * z1 + m21 * z2;
  v[i + 2 * Q] = m02 * z0 + m12 * z1 + m22 * z2;
}

// Points of one material block B.
CEED_QFUNCTION_HELPER void vornel_material_points_33(CeedInt Q, const CeedScalar *__restrict__ geom,
                                                     const CeedScalar *__restrict__ u, CeedScalar *__restrict__ v,
                                                     const CeedScalar *__restrict__ B, int curl)
{
  if (curl)
    for (CeedInt i = 0; i < Q; i++) vornel_material_point_33(geom, u, v, B, i, Q, 1);
  else
    for (CeedInt i = 0; i < Q; i++) vornel_material_point_33(geom, u, v, B, i, Q, 0);
}

// The point loop of the H(curl) curl-curl and mass kernels. Points of one material, the
// usual case within a block of elements, share one block, and the loop over them
// vectorises; otherwise each point looks its material up.
CEED_QFUNCTION_HELPER int vornel_material_kernel_33(void *ctx, CeedInt Q, const CeedScalar *const *in,
                                                    CeedScalar *const *out, int curl)
{
  const CeedScalar *__restrict__ geom = in[0];
  const CeedScalar *__restrict__ u = in[1];
  CeedScalar *__restrict__ v = out[0];
  int uniform = 1;
  for (CeedInt i = 1; i < Q; i++) uniform &= geom[i] == geom[0];
  if (uniform && Q > 0) {
    const CeedScalar *B = vornel_material_block_33(ctx, geom[0]);
    const CeedScalar block[9] = {B[0], B[1], B[2], B[3], B[4], B[5], B[6], B[7], B[8]};
    vornel_material_points_33(Q, geom, u, v, block, curl);
    return 0;
  }
  for (CeedInt i = 0; i < Q; i++) vornel_material_point_33(geom, u, v, vornel_material_block_33(ctx, geom[i]), i, Q, curl);
  return 0;
}

#endif
