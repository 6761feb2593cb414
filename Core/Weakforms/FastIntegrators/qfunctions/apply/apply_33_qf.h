#ifndef VORNEL_APPLY_33_QF_H
#define VORNEL_APPLY_33_QF_H
// Two-stage apply: two fields of sizes 3 and 3.
#include "apply_utils_qf.h"

CEED_QFUNCTION(f_apply_33)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  vornel_apply_block(Q, 3, 0, in[0], in[1], out[0]);
  vornel_apply_block(Q, 3, 9, in[0], in[2], out[1]);
  return 0;
}

#endif
