#ifndef VORNEL_HCURL_CURL_MASS_33_QF_H
#define VORNEL_HCURL_CURL_MASS_33_QF_H
// The curl-curl and mass terms of one H(curl) operator in one pass over the points, so the
// geometry is read once: inputs geometry, values and curls; outputs values and curls. The
// context is the word count n of the curl-curl material table, that table, then the mass
// table (each as material_block_33_qf.h lays it out).
#include "material_block_33_qf.h"

// Points of one curl-curl block C and one mass block M.
CEED_QFUNCTION_HELPER void vornel_curl_mass_points_33(CeedInt Q, const CeedScalar *__restrict__ geom,
                                                      const CeedScalar *__restrict__ u,
                                                      const CeedScalar *__restrict__ curl_u, CeedScalar *__restrict__ v,
                                                      CeedScalar *__restrict__ curl_v, const CeedScalar *__restrict__ C,
                                                      const CeedScalar *__restrict__ M)
{
  for (CeedInt i = 0; i < Q; i++) {
    vornel_material_point_33(geom, curl_u, curl_v, C, i, Q, 1);
    vornel_material_point_33(geom, u, v, M, i, Q, 0);
  }
}

CEED_QFUNCTION(f_apply_hcurl_curl_mass_33)(void *ctx, const CeedInt Q, const CeedScalar *const *in,
                                           CeedScalar *const *out)
{
  const CeedScalar *__restrict__ geom = in[0];
  const CeedScalar *__restrict__ u = in[1];
  const CeedScalar *__restrict__ curl_u = in[2];
  CeedScalar *__restrict__ v = out[0];
  CeedScalar *__restrict__ curl_v = out[1];
  const void *curl_ctx = (const char *)ctx + 8;
  const void *mass_ctx = (const char *)ctx + 8 * (1 + vornel_context_int(ctx, 0));
  int uniform = 1;
  for (CeedInt i = 1; i < Q; i++) uniform &= geom[i] == geom[0];
  if (uniform && Q > 0) {
    const CeedScalar *C = vornel_material_block_33(curl_ctx, geom[0]);
    const CeedScalar *M = vornel_material_block_33(mass_ctx, geom[0]);
    const CeedScalar curl_block[9] = {C[0], C[1], C[2], C[3], C[4], C[5], C[6], C[7], C[8]};
    const CeedScalar mass_block[9] = {M[0], M[1], M[2], M[3], M[4], M[5], M[6], M[7], M[8]};
    vornel_curl_mass_points_33(Q, geom, u, curl_u, v, curl_v, curl_block, mass_block);
    return 0;
  }
  for (CeedInt i = 0; i < Q; i++) {
    vornel_material_point_33(geom, curl_u, curl_v, vornel_material_block_33(curl_ctx, geom[i]), i, Q, 1);
    vornel_material_point_33(geom, u, v, vornel_material_block_33(mass_ctx, geom[i]), i, Q, 0);
  }
  return 0;
}

#endif
