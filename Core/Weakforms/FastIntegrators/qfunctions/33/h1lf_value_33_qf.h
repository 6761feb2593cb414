#ifndef VORNEL_H1LF_VALUE_33_QF_H
#define VORNEL_H1LF_VALUE_33_QF_H
// Value load: v = W f, tested with the basis values.
#include <ceed/types.h>

CEED_QFUNCTION(f_apply_h1lf_value_33)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  const CeedScalar *geom = in[0], *coeff = in[1];
  CeedScalar *v = out[0];
  for (CeedInt i = 0; i < Q; i++) v[i] = geom[i + Q] * coeff[i];
  return 0;
}

#endif
