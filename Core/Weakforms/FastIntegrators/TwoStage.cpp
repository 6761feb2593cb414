/*
 * Replaces a form operator by a cheaper one that reuses stored matrices. The field sizes drive
 * everything: they select the apply kernel, give the width of the stored data, and must agree
 * between trial and test side. Storage is created first; the form operator, ready to write into
 * it, is then run once and swapped for the apply operator. The sizes returned by the setup step
 * are the ones the assembly step expects.
 */
#include "Core/Weakforms/FastIntegrators/TwoStage.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_12_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_13_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_1_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_21_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_22_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_2_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_31_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_3_qf.h"

#include <sstream>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

namespace {

std::string listed(std::vector<CeedInt> const& sizes)
{
    std::ostringstream text;
    text << '(';
    for (std::size_t k = 0; k < sizes.size(); ++k) text << (k ? ", " : "") << sizes[k];
    text << ')';
    return text.str();
}

} // namespace

// The key is ten times the first size plus the second, with 0 for an absent second field: {3}
// gives 30 and {1, 3} gives 13. Pairs such as {2, 3} have no case and abort.
ApplyKernel applyKernelFor(std::vector<CeedInt> const& qf_active_sizes)
{
    MFEM_VERIFY(!qf_active_sizes.empty() && qf_active_sizes.size() <= 2,
                "Invalid number of active QFunction input/output fields (" << qf_active_sizes.size() << ")!");
    CeedInt const first = qf_active_sizes[0];
    CeedInt const second = qf_active_sizes.size() > 1 ? qf_active_sizes[1] : 0;
    ApplyKernel kernel;
    // Sizes above 3 would alias a valid key (1 and 10 give 20), so they never reach the table.
    bool const inRange = first >= 1 && first <= 3 && second >= 0 && second <= 3;
    // Out-of-range sizes become key 0, which has no case, so they end in the abort too.
    switch (inRange ? 10 * first + second : 0) {
    case 10: kernel = {f_apply_1, "qfunctions/apply/apply_1_qf.h:f_apply_1"}; break;
    case 20: kernel = {f_apply_2, "qfunctions/apply/apply_2_qf.h:f_apply_2"}; break;
    case 30: kernel = {f_apply_3, "qfunctions/apply/apply_3_qf.h:f_apply_3"}; break;
    case 12: kernel = {f_apply_12, "qfunctions/apply/apply_12_qf.h:f_apply_12"}; break;
    case 13: kernel = {f_apply_13, "qfunctions/apply/apply_13_qf.h:f_apply_13"}; break;
    case 21: kernel = {f_apply_21, "qfunctions/apply/apply_21_qf.h:f_apply_21"}; break;
    case 22: kernel = {f_apply_22, "qfunctions/apply/apply_22_qf.h:f_apply_22"}; break;
    case 31: kernel = {f_apply_31, "qfunctions/apply/apply_31_qf.h:f_apply_31"}; break;
    case 33: kernel = {f_apply_33, "qfunctions/apply/apply_33_qf.h:f_apply_33"}; break;
    default: MFEM_ABORT("Invalid number of QFunction input/output components (" << first << ", " << second << ")!");
    }
    return kernel;
}

void checkTwoStageFields(CeedQFunctionInfo const& info, Ceed ceed, CeedBasis trial_basis, CeedBasis test_basis)
{
    auto const trial = activeFieldSizes(info.trial_ops, ceed, trial_basis);
    // Called only for its checks; the returned kernel is dropped.
    applyKernelFor(trial);
    auto const test = activeFieldSizes(info.test_ops, ceed, test_basis);
    // Quadrature weights are not a field to mirror, so their bit is left out. Modes and sizes are
    // both compared, since different modes can yield equally wide fields.
    std::uint32_t const fields = ~EvalMode::Weight;
    MFEM_VERIFY((info.trial_ops & fields) == (info.test_ops & fields) && trial == test,
                "Two-stage operator " << info.source << ": the test fields " << listed(test)
                                      << " must mirror the trial fields " << listed(trial) << "!");
}

std::vector<CeedInt> quadratureDataSetup(std::uint32_t ops, Ceed ceed, CeedElemRestriction restr, CeedBasis basis,
                                         CeedVector* q_data, CeedElemRestriction* q_data_restr)
{
    auto sizes = activeFieldSizes(ops, ceed, basis);
    CeedInt elements = 0, points = 0, width = 0;
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetNumElements(restr, &elements));
    VORNEL_CEED_CALL(ceed, CeedBasisGetNumQuadraturePoints(basis, &points));
    // One square block per field: sizes {1, 3} need 1 + 9 = 10 components per point.
    for (CeedInt s : sizes) width += s * s;
    // The cast comes first so the whole product is formed in CeedSize; 1,000,000 elements with 125
    // points and width 18 already exceed a 32-bit integer.
    CeedSize const length = static_cast<CeedSize>(elements) * points * width;
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, length, q_data));
    // The backend picks the ordering, so q_data must be written and read through this same
    // restriction.
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionCreateStrided(ceed, elements, points, width, length, CEED_STRIDES_BACKEND,
                                                            q_data_restr));
    return sizes;
}

void quadratureDataAssembly(std::vector<CeedInt> const& qf_active_sizes, CeedQFunctionInfo const& info, Ceed ceed,
                            CeedElemRestriction trial_restr, CeedElemRestriction test_restr, CeedBasis trial_basis,
                            CeedBasis test_basis, CeedVector q_data, CeedElemRestriction q_data_restr,
                            CeedOperator* op)
{
    // The form operator has no active input; its active output is q_data. The immediate request
    // finishes the fill before the operator is destroyed.
    VORNEL_CEED_CALL(ceed, CeedOperatorApply(*op, CEED_VECTOR_NONE, q_data, CEED_REQUEST_IMMEDIATE));
    VORNEL_CEED_CALL(ceed, CeedOperatorDestroy(op));
    auto const kernel = applyKernelFor(qf_active_sizes);
    CeedQFunction qf = nullptr;
    // A vector length of 1 puts no divisibility condition on the number of points.
    VORNEL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, kernel.function, kernel.source, &qf));
    CeedInt width = 0;
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(q_data_restr, &width));
    // Inputs reach the kernel in the order they are added, so q_data comes before the trial
    // fields.
    VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "q_data", width, CEED_EVAL_NONE));
    addQFunctionActiveInputs(info.trial_ops, ceed, trial_basis, qf, "u");
    addQFunctionActiveOutputs(info.test_ops, ceed, test_basis, qf, "v");
    VORNEL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf, nullptr, nullptr, op));
    // The operator keeps its own reference, so this releases only the local handle.
    VORNEL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf));
    // Binding q_data here makes it a passive input; applying the operator supplies only the trial
    // vector. The "u" and "v" prefixes below must match those given to the QFunction.
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(*op, "q_data", q_data_restr, CEED_BASIS_NONE, q_data));
    addOperatorActiveFields(info.trial_ops, ceed, trial_restr, trial_basis, *op, "u", CEED_VECTOR_ACTIVE);
    addOperatorActiveFields(info.test_ops, ceed, test_restr, test_basis, *op, "v", CEED_VECTOR_ACTIVE);
    VORNEL_CEED_CALL(ceed, CeedOperatorCheckReady(*op));
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
