/*
 * Builds the libCEED operators behind the fast integrators: quadrature-point geometry factors, the
 * form operators that read them, and a pair of interpolation operators. The mesh geometry is
 * evaluated once into a vector, which the form operators then take as a passive input. A form is
 * either applied directly from its trial and test fields or goes through stored per-point data, as
 * the form's info selects. One table of evaluation modes drives the names, sizes and order of the
 * active fields on both the QFunction and the operator, because libCEED matches the two by field
 * name.
 */
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/TwoStage.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/21/geom_21_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/22/geom_22_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/31/geom_31_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/32/geom_32_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/geom_33_qf.h"

#include <ceed/backend.h>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

namespace {

// Ties one bit of a form's operation mask to the libCEED evaluation mode it requests and to the
// prefix of the field name, so that "u" with the gradient bit becomes "grad_u".
struct ModeName
{
    std::uint32_t bit;
    CeedEvalMode mode;
    char const* prefix;
};

// Declaration order of the active fields; form kernels index their arrays by it.
constexpr ModeName activeModes[] = {
    {EvalMode::None, CEED_EVAL_NONE, ""},
    {EvalMode::Interp, CEED_EVAL_INTERP, ""},
    {EvalMode::Grad, CEED_EVAL_GRAD, "grad_"},
    {EvalMode::Div, CEED_EVAL_DIV, "div_"},
    {EvalMode::Curl, CEED_EVAL_CURL, "curl_"},
};

// Walks the mode table and hands each mode set in ops to add as a name, size and mode. The
// callback decides what is done with the field and must return a libCEED error code, which is
// checked here. Inputs, outputs and plain size lists share this walk, so they cannot disagree on
// order or size.
template <typename AddField>
void addQFunctionActiveFields(std::uint32_t ops, Ceed ceed, CeedBasis basis, char const* name, AddField&& add)
{
    CeedInt ncomp = 0;
    VORNEL_CEED_CALL(ceed, CeedBasisGetNumComponents(basis, &ncomp));
    for (auto const& m : activeModes) {
        if (!(ops & m.bit)) continue;
        CeedInt size = ncomp;
        // Without a basis action, a point value has just the basis's component count. Otherwise
        // that count is multiplied by the quadrature components of the mode: the gradient of a
        // 3-component H1 basis in 3D has 3 * 3 = 9 entries, while the curl of a one-component 3D
        // Nedelec basis has 1 * 3 = 3.
        if (m.mode != CEED_EVAL_NONE) {
            CeedInt qcomp = 0;
            VORNEL_CEED_CALL(ceed, CeedBasisGetNumQuadratureComponents(basis, m.mode, &qcomp));
            size = ncomp * qcomp;
        }
        std::string const field = std::string(m.prefix) + name;
        VORNEL_CEED_CALL(ceed, add(field.c_str(), size, m.mode));
    }
}

} // namespace

// Collects the sizes the active fields would have, in the order they would be added, without
// needing a QFunction. The field name is irrelevant here, hence the empty one.
std::vector<CeedInt> activeFieldSizes(std::uint32_t ops, Ceed ceed, CeedBasis basis)
{
    std::vector<CeedInt> sizes;
    addQFunctionActiveFields(ops, ceed, basis, "", [&](char const*, CeedInt s, CeedEvalMode) {
        sizes.push_back(s);
        return CEED_ERROR_SUCCESS;
    });
    return sizes;
}

void addQFunctionActiveInputs(std::uint32_t ops, Ceed ceed, CeedBasis basis, CeedQFunction qf, char const* name)
{
    addQFunctionActiveFields(ops, ceed, basis, name, [&](char const* f, CeedInt s, CeedEvalMode m) {
        return CeedQFunctionAddInput(qf, f, s, m);
    });
}

void addQFunctionActiveOutputs(std::uint32_t ops, Ceed ceed, CeedBasis basis, CeedQFunction qf, char const* name)
{
    addQFunctionActiveFields(ops, ceed, basis, name, [&](char const* f, CeedInt s, CeedEvalMode m) {
        return CeedQFunctionAddOutput(qf, f, s, m);
    });
}

// Operator-side counterpart of the two functions above: ops and name must be those given to the
// QFunction, or libCEED finds no field of that name. A field with no evaluation must be set with
// CEED_BASIS_NONE, even though the other modes of the same variable use the basis.
void addOperatorActiveFields(std::uint32_t ops, Ceed ceed, CeedElemRestriction restr, CeedBasis basis, CeedOperator op,
                             char const* name, CeedVector v)
{
    for (auto const& m : activeModes) {
        if (!(ops & m.bit)) continue;
        std::string const field = std::string(m.prefix) + name;
        VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, field.c_str(), restr,
                                                    m.mode == CEED_EVAL_NONE ? CEED_BASIS_NONE : basis, v));
    }
}

// Fills geom_data with the geometry factors at the quadrature points by building an operator,
// applying it once to the mesh nodes and discarding it. The mesh basis supplies both dimensions:
// its own is that of the element, its component count that of the surrounding space.
void assembleCeedGeometryData(Ceed ceed, CeedElemRestriction mesh_restr, CeedBasis mesh_basis, CeedVector mesh_nodes,
                              CeedElemRestriction attr_restr, CeedBasis attr_basis, CeedVector attr_values,
                              CeedVector geom_data, CeedElemRestriction geom_data_restr)
{
    CeedInt dim = 0, space_dim = 0;
    VORNEL_CEED_CALL(ceed, CeedBasisGetDimension(mesh_basis, &dim));
    VORNEL_CEED_CALL(ceed, CeedBasisGetNumComponents(mesh_basis, &space_dim));
    CeedQFunctionUser kernel = nullptr;
    char const* source = nullptr;
    // The key puts the space dimension first, so surface elements in 3D give 10 * 3 + 2 = 32.
    // Pairs without a kernel abort.
    switch (10 * space_dim + dim) {
    case 21: kernel = f_build_geom_factor_21, source = "qfunctions/21/geom_21_qf.h:f_build_geom_factor_21"; break;
    case 22: kernel = f_build_geom_factor_22, source = "qfunctions/22/geom_22_qf.h:f_build_geom_factor_22"; break;
    case 31: kernel = f_build_geom_factor_31, source = "qfunctions/31/geom_31_qf.h:f_build_geom_factor_31"; break;
    case 32: kernel = f_build_geom_factor_32, source = "qfunctions/32/geom_32_qf.h:f_build_geom_factor_32"; break;
    case 33: kernel = f_build_geom_factor_33, source = "qfunctions/33/geom_33_qf.h:f_build_geom_factor_33"; break;
    default:
        MFEM_ABORT("Invalid value of (dim, space_dim) = (" << dim << ", " << space_dim
                                                             << ") for geometry factor quadrature data!");
    }
    CeedInt geom_data_size = 0;
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(geom_data_restr, &geom_data_size));
    // The restriction fixes the storage per point, which must be two scalars plus a space_dim by
    // dim matrix: 2 + 3 * 2 = 8 for surfaces in 3D, 11 for volumes.
    MFEM_VERIFY(geom_data_size == 2 + space_dim * dim, "Insufficient storage for geometry quadrature data!");
    CeedQFunction qf = nullptr;
    VORNEL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, kernel, source, &qf));
    VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "attr", 1, CEED_EVAL_INTERP));
    VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "q_w", 1, CEED_EVAL_WEIGHT));
    VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "grad_x", dim * space_dim, CEED_EVAL_GRAD));
    VORNEL_CEED_CALL(ceed, CeedQFunctionAddOutput(qf, "geom_data", geom_data_size, CEED_EVAL_NONE));
    CeedOperator op = nullptr;
    VORNEL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf, nullptr, nullptr, &op));
    // The operator keeps its own reference, so the local handle can be dropped already.
    VORNEL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf));
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, "attr", attr_restr, attr_basis, attr_values));
    // Quadrature weights come from the basis alone, so this field has neither a restriction nor a
    // vector.
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, "q_w", CEED_ELEMRESTRICTION_NONE, mesh_basis, CEED_VECTOR_NONE));
    // The active input and output are bound only at apply time, to mesh_nodes and geom_data; the
    // attribute vector is passive and bound above.
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, "grad_x", mesh_restr, mesh_basis, CEED_VECTOR_ACTIVE));
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(op, "geom_data", geom_data_restr, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
    VORNEL_CEED_CALL(ceed, CeedOperatorCheckReady(op));
    VORNEL_CEED_CALL(ceed, CeedOperatorApply(op, mesh_nodes, geom_data, CEED_REQUEST_IMMEDIATE));
    VORNEL_CEED_CALL(ceed, CeedOperatorDestroy(&op));
}

// Recovers the space dimension by inverting the storage formula of the geometry data: 8 components
// with dim 2 give (8 - 2) / 2 = 3. The dim passed must be the nonzero element dimension the data
// was built with. A null space_dim returns at once without reading the restriction.
int ceedGeometryDataGetSpaceDimension(CeedElemRestriction geom_data_restr, CeedInt const dim, CeedInt* space_dim)
{
    if (space_dim == nullptr) return 0;
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedElemRestrictionGetCeed, geom_data_restr, &ceed);
    CeedInt size = 0;
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(geom_data_restr, &size));
    *space_dim = (size - 2) / dim;
    return 0;
}

// Creates in op the operator for one form. In direct mode it maps trial to test degrees of freedom
// through the form kernel. In two-stage mode the operator built here only writes q_data, and op is
// then passed on by address to quadratureDataAssembly.
void assembleCeedOperator(CeedQFunctionInfo const& info, void* ctx, std::size_t const ctx_size, Ceed ceed,
                          CeedElemRestriction trial_restr, CeedElemRestriction test_restr, CeedBasis trial_basis,
                          CeedBasis test_basis, CeedVector geom_data, CeedElemRestriction geom_data_restr,
                          CeedOperator* op)
{
    MFEM_VERIFY(!(info.test_ops & EvalMode::Weight), "CeedOperator should not have quadrature weight output!");
    // Two-stage mode: the form kernel fills per-point matrices once, and a generic kernel
    // applies them afterwards. Unsupported field layouts are refused before anything exists.
    std::vector<CeedInt> qf_active_sizes;
    // Both stay null in direct mode; in two-stage mode quadratureDataSetup creates them and this
    // function releases its handles at the end.
    CeedVector q_data = nullptr;
    CeedElemRestriction q_data_restr = nullptr;
    if (info.use_qdata) {
        checkTwoStageFields(info, ceed, trial_basis, test_basis);
        qf_active_sizes = quadratureDataSetup(info.trial_ops, ceed, trial_restr, trial_basis, &q_data, &q_data_restr);
    }
    CeedQFunction qf = nullptr;
    VORNEL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, info.qfunction, info.source.c_str(), &qf));
    if (ctx != nullptr && ctx_size > 0) {
        CeedQFunctionContext context = nullptr;
        VORNEL_CEED_CALL(ceed, CeedQFunctionContextCreate(ceed, &context));
        // The values are copied, so the caller's ctx need not outlive this call.
        VORNEL_CEED_CALL(ceed, CeedQFunctionContextSetData(context, CEED_MEM_HOST, CEED_COPY_VALUES, ctx_size, ctx));
        VORNEL_CEED_CALL(ceed, CeedQFunctionSetContext(qf, context));
        VORNEL_CEED_CALL(ceed, CeedQFunctionContextDestroy(&context));
    }
    CeedInt geom_size = 0;
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(geom_data_restr, &geom_size));
    // The kernel receives its inputs in the order they are added: geometry, coefficient, weight,
    // then the trial fields. Optional ones shift the rest, so the first trial field is in[3] with
    // both a coefficient and a weight, but in[1] with neither. Reordering these calls would make
    // kernels read the wrong arrays.
    VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "geom_data", geom_size, CEED_EVAL_NONE));
    if (info.coeff != nullptr) {
        CeedInt coeff_size = 0;
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(info.coeff_restriction, &coeff_size));
        VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "coeff", coeff_size, CEED_EVAL_NONE));
    }
    // The weight is not in the mode table, so its bit is handled separately here and again when
    // the operator fields are set.
    if (info.trial_ops & EvalMode::Weight) VORNEL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "q_w", 1, CEED_EVAL_WEIGHT));
    // In two-stage mode the form kernel has no trial or test fields; its single output is as wide
    // as the q_data restriction has components.
    if (info.use_qdata) {
        CeedInt width = 0;
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(q_data_restr, &width));
        VORNEL_CEED_CALL(ceed, CeedQFunctionAddOutput(qf, "q_data", width, CEED_EVAL_NONE));
    } else {
        addQFunctionActiveInputs(info.trial_ops, ceed, trial_basis, qf, "u");
        addQFunctionActiveOutputs(info.test_ops, ceed, test_basis, qf, "v");
    }
    VORNEL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf, nullptr, nullptr, op));
    VORNEL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf));
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(*op, "geom_data", geom_data_restr, CEED_BASIS_NONE, geom_data));
    if (info.coeff != nullptr)
        VORNEL_CEED_CALL(ceed, CeedOperatorSetField(*op, "coeff", info.coeff_restriction, CEED_BASIS_NONE, info.coeff));
    if (info.trial_ops & EvalMode::Weight)
        VORNEL_CEED_CALL(ceed, CeedOperatorSetField(*op, "q_w", CEED_ELEMRESTRICTION_NONE, trial_basis, CEED_VECTOR_NONE));
    if (info.use_qdata) {
        // Active, so the vector to fill is supplied when the operator is applied rather than
        // stored in it.
        VORNEL_CEED_CALL(ceed, CeedOperatorSetField(*op, "q_data", q_data_restr, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
    } else {
        addOperatorActiveFields(info.trial_ops, ceed, trial_restr, trial_basis, *op, "u", CEED_VECTOR_ACTIVE);
        addOperatorActiveFields(info.test_ops, ceed, test_restr, test_basis, *op, "v", CEED_VECTOR_ACTIVE);
    }
    VORNEL_CEED_CALL(ceed, CeedOperatorCheckReady(*op));
    if (info.use_qdata) {
        // The sizes from the setup step are passed back in, so both steps work from the same
        // layout of the trial fields.
        quadratureDataAssembly(qf_active_sizes, info, ceed, trial_restr, test_restr, trial_basis, test_basis, q_data,
                               q_data_restr, op);
        // The apply operator holds them now.
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionDestroy(&q_data_restr));
        VORNEL_CEED_CALL(ceed, CeedVectorDestroy(&q_data));
    }
}

// Creates two operators: op evaluates the basis on restr_a and writes the point values through
// restr_b, and op_t is its transpose. The quadrature points of the basis therefore act as the
// element nodes of restr_b, and their counts must agree. Scattering to the output adds up element
// contributions, so a node shared by two elements receives the sum of both in either direction.
void assembleCeedInterpolator(Ceed ceed, CeedElemRestriction restr_a, CeedElemRestriction restr_b, CeedBasis basis,
                              CeedOperator* op, CeedOperator* op_t)
{
    CeedQFunction forward = nullptr, backward = nullptr;
    // Size 1 means one value per point, so the basis must be scalar. The identity QFunction itself
    // names its fields "input" and "output", which is why the operator fields below use those
    // names.
    VORNEL_CEED_CALL(ceed, CeedQFunctionCreateIdentity(ceed, 1, CEED_EVAL_INTERP, CEED_EVAL_NONE, &forward));
    VORNEL_CEED_CALL(ceed, CeedQFunctionCreateIdentity(ceed, 1, CEED_EVAL_NONE, CEED_EVAL_INTERP, &backward));
    VORNEL_CEED_CALL(ceed, CeedOperatorCreate(ceed, forward, nullptr, nullptr, op));
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(*op, "input", restr_a, basis, CEED_VECTOR_ACTIVE));
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(*op, "output", restr_b, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
    VORNEL_CEED_CALL(ceed, CeedQFunctionDestroy(&forward));
    VORNEL_CEED_CALL(ceed, CeedOperatorCheckReady(*op));
    VORNEL_CEED_CALL(ceed, CeedOperatorCreate(ceed, backward, nullptr, nullptr, op_t));
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(*op_t, "input", restr_b, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
    VORNEL_CEED_CALL(ceed, CeedOperatorSetField(*op_t, "output", restr_a, basis, CEED_VECTOR_ACTIVE));
    VORNEL_CEED_CALL(ceed, CeedQFunctionDestroy(&backward));
    VORNEL_CEED_CALL(ceed, CeedOperatorCheckReady(*op_t));
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
