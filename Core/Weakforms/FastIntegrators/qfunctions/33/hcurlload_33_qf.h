#ifndef VORNEL_HCURLLOAD_33_QF_H
#define VORNEL_HCURLLOAD_33_QF_H
// H(curl) load: the point values g = |J| w J^-1 f are already pulled back on the host, so the
// kernel only hands them to the transposed basis.
#include <ceed/types.h>

CEED_QFUNCTION(f_apply_hcurl_load_33)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *g = in[0];
  CeedScalar *v = out[0];
  for (CeedInt i = 0; i < Q; i++) {
    v[i] = g[i];
    v[Q + i] = g[Q + i];
    v[2 * Q + i] = g[2 * Q + i];
  }
  return 0;
}

#endif
