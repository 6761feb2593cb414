#ifndef VORNEL_GEOM_UTILS_33_QF_H
#define VORNEL_GEOM_UTILS_33_QF_H
// Reading the 3-D geometry record at one point: W = w det J and G = J^-1 (row = reference
// direction, column = physical coordinate).
#include <ceed/types.h>

CEED_QFUNCTION_HELPER void vornel_read_geom_33(const CeedScalar *geom, CeedInt i, CeedInt Q, CeedScalar *W,
                                               CeedScalar G[3][3])
{
  *W = geom[i + Q];
  for (CeedInt r = 0; r < 3; r++)
    for (CeedInt c = 0; c < 3; c++) G[r][c] = geom[i + (2 + 3 * r + c) * Q];
}

// adj(G) = J / det J, from cofactors, so no division is needed.
CEED_QFUNCTION_HELPER void vornel_adjugate_33(const CeedScalar G[3][3], CeedScalar A[3][3])
{
  A[0][0] = G[1][1] * G[2][2] - G[1][2] * G[2][1];
  A[0][1] = G[0][2] * G[2][1] - G[0][1] * G[2][2];
  A[0][2] = G[0][1] * G[1][2] - G[0][2] * G[1][1];
  A[1][0] = G[1][2] * G[2][0] - G[1][0] * G[2][2];
  A[1][1] = G[0][0] * G[2][2] - G[0][2] * G[2][0];
  A[1][2] = G[0][2] * G[1][0] - G[0][0] * G[1][2];
  A[2][0] = G[1][0] * G[2][1] - G[1][1] * G[2][0];
  A[2][1] = G[0][1] * G[2][0] - G[0][0] * G[2][1];
  A[2][2] = G[0][0] * G[1][1] - G[0][1] * G[1][0];
}

// v = W M^T D M u for the mass-like kernels (M = G^T) and the curl kernels (M = adj(G)),
// with D = c I (scalar) or the column-major 3 x 3 coefficient.
CEED_QFUNCTION_HELPER void vornel_apply_sandwich_33(const CeedScalar M[3][3], const CeedScalar *coeff, CeedInt i,
                                                    CeedInt Q, int matrix, CeedScalar W, const CeedScalar *u,
                                                    CeedScalar *v)
{
  CeedScalar y[3], z[3];
  for (CeedInt a = 0; a < 3; a++) y[a] = M[a][0] * u[i] + M[a][1] * u[i + Q] + M[a][2] * u[i + 2 * Q];
  for (CeedInt a = 0; a < 3; a++) {
    if (matrix)
      z[a] = coeff[i + a * Q] * y[0] + coeff[i + (a + 3) * Q] * y[1] + coeff[i + (a + 6) * Q] * y[2];
    else
      z[a] = coeff[i] * y[a];
  }
  for (CeedInt r = 0; r < 3; r++) v[i + r * Q] = (M[0][r] * z[0] + M[1][r] * z[1] + M[2][r] * z[2]) * W;
}

// The point loop shared by the H(curl) mass / diffusion kernels (M = G^T) and the curl-curl
// kernels (M = adj(G)); inputs geom_data, coeff, the trial field; output the test field.
CEED_QFUNCTION_HELPER int vornel_sandwich_kernel_33(CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out,
                                                    int matrix, int curl)
{
  const CeedScalar *geom = in[0], *coeff = in[1], *u = in[2];
  CeedScalar *v = out[0];
  for (CeedInt i = 0; i < Q; i++) {
    CeedScalar W, G[3][3], M[3][3];
    vornel_read_geom_33(geom, i, Q, &W, G);
    if (curl)
      vornel_adjugate_33(G, M);
    else
      for (CeedInt a = 0; a < 3; a++)
        for (CeedInt b = 0; b < 3; b++) M[a][b] = G[b][a];
    vornel_apply_sandwich_33(M, coeff, i, Q, matrix, W, u, v);
  }
  return 0;
}

#endif
