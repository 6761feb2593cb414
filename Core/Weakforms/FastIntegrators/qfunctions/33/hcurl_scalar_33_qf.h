#ifndef VORNEL_HCURL_SCALAR_33_QF_H
#define VORNEL_HCURL_SCALAR_33_QF_H
// W J^-1 D J^-T u: covariant H(curl) mass with Interp, scalar diffusion with Grad.
#include "geom_utils_33_qf.h"

CEED_QFUNCTION(f_apply_hcurl_scalar_33)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *geom = in[0], *coeff = in[1], *u = in[2];
  CeedScalar *v = out[0];
  for (CeedInt i = 0; i < Q; i++) {
    CeedScalar W, G[3][3];
    vornel_read_geom_33(geom, i, Q, &W, G);
    CeedScalar M[3][3];
    for (CeedInt a = 0; a < 3; a++)
      for (CeedInt b = 0; b < 3; b++) M[a][b] = G[b][a];
    vornel_apply_sandwich_33(M, coeff, i, Q, 0, W, u, v);
  }
  return 0;
}

#endif
