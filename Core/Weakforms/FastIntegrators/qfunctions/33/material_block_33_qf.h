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

// v = W M^T B M u with the material block B; M = G^T for values, adj(G) for curls.
CEED_QFUNCTION_HELPER int vornel_material_kernel_33(void *ctx, CeedInt Q, const CeedScalar *const *in,
                                                    CeedScalar *const *out, int curl)
{
  const CeedScalar *geom = in[0], *u = in[1];
  CeedScalar *v = out[0];
  for (CeedInt i = 0; i < Q; i++) {
    CeedScalar W, G[3][3], M[3][3], y[3], z[3];
    vornel_read_geom_33(geom, i, Q, &W, G);
    const CeedScalar *B = vornel_material_block_33(ctx, geom[i]);
    if (curl)
      vornel_adjugate_33(G, M);
    else
      for (CeedInt a = 0; a < 3; a++)
        for (CeedInt b = 0; b < 3; b++) M[a][b] = G[b][a];
    for (CeedInt a = 0; a < 3; a++) y[a] = M[a][0] * u[i] + M[a][1] * u[i + Q] + M[a][2] * u[i + 2 * Q];
    for (CeedInt j = 0; j < 3; j++) z[j] = B[j] * y[0] + B[3 + j] * y[1] + B[6 + j] * y[2];
    for (CeedInt r = 0; r < 3; r++) v[i + r * Q] = W * (M[0][r] * z[0] + M[1][r] * z[1] + M[2][r] * z[2]);
  }
  return 0;
}

#endif
