#ifndef VORNEL_APPLY_UTILS_QF_H
#define VORNEL_APPLY_UTILS_QF_H
// One block of a two-stage apply: v_i = sum_j Q(i, j) u_j at every point, Q stored
// column-major from component `offset` of q_data. Called with literal sizes, so each kernel
// inlines to a straight-line loop over the points.
#include <ceed/types.h>

CEED_QFUNCTION_HELPER void vornel_apply_block(const CeedInt Q, const CeedInt s, const CeedInt offset,
                                              const CeedScalar *q_data, const CeedScalar *u, CeedScalar *v)
{
  const CeedScalar *q = q_data + offset * Q;
  for (CeedInt i = 0; i < s; i++) {
    for (CeedInt p = 0; p < Q; p++) {
      CeedScalar sum = 0.0;
      for (CeedInt j = 0; j < s; j++) sum += q[(i + s * j) * Q + p] * u[j * Q + p];
      v[i * Q + p] = sum;
    }
  }
}

#endif
