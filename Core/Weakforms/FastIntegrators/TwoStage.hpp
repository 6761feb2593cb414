#pragma once
// Two-stage operators: the form kernel computes one small matrix per quadrature point and
// active field once ("q_data"), and every later application multiplies those matrices with
// the active trial values through a generic apply kernel that knows nothing of the form.
//
// Per point, block k is an s_k x s_k matrix starting at component o_k (o_0 = 0,
// o_1 = s_0^2); entry (i, j), i the output and j the input component, is component
// o_k + i + s_k j. Form kernels used in this mode must write "q_data" in that layout.
#include <ceed.h>

#include <cstdint>
#include <vector>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

struct CeedQFunctionInfo;

struct ApplyKernel
{
    CeedQFunctionUser function = nullptr;
    char const* source = nullptr;
};

// The generic kernel for the active field sizes; refuses a count other than one or two and
// the size pairs no kernel exists for.
ApplyKernel applyKernelFor(std::vector<CeedInt> const& qf_active_sizes);

// Refuses a two-stage description whose fields no apply kernel serves, or whose test side
// does not produce the trial side's fields (the apply kernels map field k to field k).
void checkTwoStageFields(CeedQFunctionInfo const& info, Ceed ceed, CeedBasis trial_basis, CeedBasis test_basis);

// Creates the "q_data" storage (elements x points x width, strided) for the trial side and
// returns the active field sizes; the caller owns both handles.
std::vector<CeedInt> quadratureDataSetup(std::uint32_t ops, Ceed ceed, CeedElemRestriction restr, CeedBasis basis,
                                         CeedVector* q_data, CeedElemRestriction* q_data_restr);

// Runs the ready form operator in *op once to fill q_data, destroys it, and puts the apply
// operator in its place. The apply operator holds its own references to q_data.
void quadratureDataAssembly(std::vector<CeedInt> const& qf_active_sizes, CeedQFunctionInfo const& info, Ceed ceed,
                            CeedElemRestriction trial_restr, CeedElemRestriction test_restr, CeedBasis trial_basis,
                            CeedBasis test_basis, CeedVector q_data, CeedElemRestriction q_data_restr,
                            CeedOperator* op);

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
