#ifndef VORNEL_APPLY_21_QF_H
#define VORNEL_APPLY_21_QF_H
// Two-stage apply: two fields of sizes 2 and 1.
#include "apply_utils_qf.h"

CEED_QFUNCTION(f_apply_21)(void *, const CeedInt Q, const CeedScalar *const *in, CeedScalar *const *out)
{
  vornel_apply_block(Q, 2, 0, in[0], in[1], out[0]);
  vornel_apply_block(Q, 1, 4, in[0], in[2], out[1]);
  return 0;
}

#endif
