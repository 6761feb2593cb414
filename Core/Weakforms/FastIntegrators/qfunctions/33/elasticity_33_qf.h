/*
 * Applies the elastic stress at each point: reference gradients become physical ones, the stress
 * is formed, and the result is mapped back for the test gradients.
 */
#ifndef VORNEL_ELASTICITY_33_QF_H
#define VORNEL_ELASTICITY_33_QF_H
// Isotropic linear elasticity, sigma = lambda tr(eps) I + 2 mu eps, with lambda and mu the
// (0,0) and (1,1) entries of the matrix coefficient.
#include "geom_utils_33_qf.h"

CEED_QFUNCTION(f_apply_elasticity_33)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *geom = in[0], *coeff = in[1], *grad_u = in[2];
  CeedScalar *grad_v = out[0];
  for (CeedInt q = 0; q < Q; q++) {
    CeedScalar W, G[3][3], H[3][3], S[3][3];
    vornel_read_geom_33(geom, q, Q, &W, G);
    // Entry (1,1) of a column-major 3 x 3 matrix is component 1 + 3 * 1 = 4.
    const CeedScalar lambda = coeff[q], mu = coeff[q + 4 * Q];
    // H[i][k] is the derivative of displacement i along physical axis k; grad_u stores component i
    // of reference direction j at 3 j + i.
    for (CeedInt i = 0; i < 3; i++)
      for (CeedInt k = 0; k < 3; k++)
        H[i][k] = grad_u[q + i * Q] * G[0][k] + grad_u[q + (3 + i) * Q] * G[1][k] + grad_u[q + (6 + i) * Q] * G[2][k];
    const CeedScalar t = H[0][0] + H[1][1] + H[2][2];
    for (CeedInt i = 0; i < 3; i++)
      for (CeedInt k = 0; k < 3; k++) S[i][k] = mu * (H[i][k] + H[k][i]) + (i == k ? lambda * t : 0.0);
    for (CeedInt j = 0; j < 3; j++)
      for (CeedInt i = 0; i < 3; i++)
        grad_v[q + (3 * j + i) * Q] = (S[i][0] * G[j][0] + S[i][1] * G[j][1] + S[i][2] * G[j][2]) * W;
  }
  return 0;
}

#endif
