#ifndef VORNEL_APPLY_1_QF_H
#define VORNEL_APPLY_1_QF_H
// Two-stage apply: one field of size 1.
#include "apply_utils_qf.h"

CEED_QFUNCTION(f_apply_1)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  vornel_apply_block(Q, 1, 0, in[0], in[1], out[0]);
  return 0;
}

#endif
