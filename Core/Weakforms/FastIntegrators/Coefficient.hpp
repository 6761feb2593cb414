#pragma once
// Per-attribute materials packed into the flat context block of a point kernel.
#include <ceed.h>

#include <vector>

namespace vornel::Core::WeakForms::FastIntegrators {
struct MaterialCoefficient;
}

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

union CeedIntScalar
{
    CeedInt first;
    CeedScalar second;
};

// Layout: n, the block of each attribute, the block count m + 1, then m + 1 blocks of
// dim x dim values; the last block is zero and serves attributes without material.
std::vector<CeedIntScalar> populateCoefficientContext(int const dim, MaterialCoefficient const* coefficient,
                                                      bool const transposed, double const scale);

std::vector<CeedIntScalar> populateCoefficientContext(int const dim0, MaterialCoefficient const* coefficient0,
                                                      int const dim1, MaterialCoefficient const* coefficient1,
                                                      bool const transposed0, bool const transposed1,
                                                      double const scale0, double const scale1);

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
