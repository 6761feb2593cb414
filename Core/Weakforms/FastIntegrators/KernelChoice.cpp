/*
 * Maps an operator kind and coefficient component count to a point kernel, and refuses forms that
 * no kernel can take. The kernel is described by its function pointer, its source locator and the
 * evaluation modes of its trial and test sides. The space check takes that description as input,
 * so it runs after the choice, while the coefficient check needs only the form. Nothing is kept
 * between calls, and refusals surface either through MFEM's verify and abort macros or as a
 * standard exception.
 */
#include "Core/Weakforms/FastIntegrators/KernelChoice.hpp"

#include "Core/Weakforms/FastIntegrators/qfunctions/33/elasticity_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1gradvalue_sym_vector_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1gradvalue_vector_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1mass_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_matrix_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_matrix_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_scalar_33_qf.h"

#include <stdexcept>

#include <fem/fe_coll.hpp>
#include <fem/fespace.hpp>

namespace vornel::Core::WeakForms::FastIntegrators::internal {

namespace {

// Gives wording for error messages only. The sole caller has already narrowed the kind to the
// three named ones, so the default is a fallback that keeps the function total.
char const* kindName(CeedOperatorKind kind)
{
    switch (kind) {
    case CeedOperatorKind::CurlCurl: return "curl-curl";
    case CeedOperatorKind::Mass: return "mass";
    case CeedOperatorKind::Diffusion: return "diffusion";
    default: return "other";
    }
}

} // namespace

// Fills the function, source and operation bits. The coefficient handles and the use_qdata flag
// keep their defaults and are left to the caller.
ceed::CeedQFunctionInfo qfunctionFor(CeedOperatorKind const kind, int const ncomp)
{
    using ceed::EvalMode;
    ceed::CeedQFunctionInfo info;
    auto set = [&](CeedQFunctionUser f, char const* source, std::uint32_t trial, std::uint32_t test) {
        info.qfunction = f;
        info.source = source;
        info.trial_ops = trial;
        info.test_ops = test;
    };
    // Nine components mean a full 3x3 tensor. In the first three kinds a count of 3 is refused,
    // and whatever remains goes to the scalar kernel, so the caller must pass 1 for a scalar.
    bool const matrix = ncomp == 9;
    switch (kind) {
    // The curl of an H(curl) field maps to physical space the way an H(div) field does, so
    // curl-curl uses the hdiv kernels with Curl on both sides.
    case CeedOperatorKind::CurlCurl:
        MFEM_VERIFY(ncomp != 3, "CurlCurl CEED assembly requires a scalar or matrix coefficient.");
        if (matrix)
            set(f_apply_hdiv_matrix_33, "qfunctions/33/hdiv_matrix_33_qf.h:f_apply_hdiv_matrix_33", EvalMode::Curl,
                EvalMode::Curl);
        else
            set(f_apply_hdiv_scalar_33, "qfunctions/33/hdiv_scalar_33_qf.h:f_apply_hdiv_scalar_33", EvalMode::Curl,
                EvalMode::Curl);
        break;
    case CeedOperatorKind::Mass:
    case CeedOperatorKind::Diffusion: {
        MFEM_VERIFY(ncomp != 3, "Mass and Diffusion CEED assembly require a scalar or matrix coefficient.");
        // Values of an H(curl) field and gradients of a scalar H1 field transform alike, so mass
        // and diffusion share one kernel and differ only in the mode. With 9 components, Mass
        // gives the hcurl matrix kernel with Interp, and Diffusion gives the same kernel with
        // Grad.
        std::uint32_t const mode = kind == CeedOperatorKind::Mass ? EvalMode::Interp : EvalMode::Grad;
        if (matrix)
            set(f_apply_hcurl_matrix_33, "qfunctions/33/hcurl_matrix_33_qf.h:f_apply_hcurl_matrix_33", mode, mode);
        else
            set(f_apply_hcurl_scalar_33, "qfunctions/33/hcurl_scalar_33_qf.h:f_apply_hcurl_scalar_33", mode, mode);
        break;
    }
    case CeedOperatorKind::H1Mass:
        MFEM_VERIFY(ncomp == 1, "H1Mass CEED assembly requires a scalar coefficient.");
        set(f_apply_h1mass_scalar_33, "qfunctions/33/h1mass_scalar_33_qf.h:f_apply_h1mass_scalar_33", EvalMode::Interp,
            EvalMode::Interp);
        break;
    // The trial side supplies values and the test side gradients, so this operator is not
    // symmetric in its two arguments.
    case CeedOperatorKind::DiffusionNewtonTangent:
        MFEM_VERIFY(ncomp == 3, "DiffusionNewtonTangent CEED assembly requires a vector coefficient.");
        set(f_apply_h1gradvalue_vector_33, "qfunctions/33/h1gradvalue_vector_33_qf.h:f_apply_h1gradvalue_vector_33",
            EvalMode::Interp, EvalMode::Grad);
        break;
    // Both sides carry values and gradients: Interp | Grad is 4 | 8 = 12. The fields are then
    // registered in the order Interp, Grad, and the kernel's arguments have to follow that order.
    case CeedOperatorKind::DiffusionNewtonTangentSymmetric:
        MFEM_VERIFY(ncomp == 3, "DiffusionNewtonTangentSymmetric CEED assembly requires a vector coefficient.");
        set(f_apply_h1gradvalue_sym_vector_33,
            "qfunctions/33/h1gradvalue_sym_vector_33_qf.h:f_apply_h1gradvalue_sym_vector_33",
            EvalMode::Interp | EvalMode::Grad, EvalMode::Interp | EvalMode::Grad);
        break;
    case CeedOperatorKind::Elasticity:
        MFEM_VERIFY(ncomp == 9, "Elasticity CEED assembly requires the (λ,μ) matrix-coefficient slot.");
        set(f_apply_elasticity_33, "qfunctions/33/elasticity_33_qf.h:f_apply_elasticity_33", EvalMode::Grad,
            EvalMode::Grad);
        break;
    default: MFEM_ABORT("qfunctionFor: unknown operator kind " << static_cast<int>(kind) << "!");
    }
    return info;
}

void checkSpaceServed(mfem::FiniteElementSpace const& fes, CeedOperatorKind kind, ceed::CeedQFunctionInfo const& info)
{
    // The map type is asked for at the mesh's own dimension, since a collection can map its
    // elements differently on volumes and on faces.
    int const mapType = fes.FEColl()->GetMapType(fes.GetMesh()->Dimension());
    int const vdim = fes.GetVDim();
    bool served = false;
    switch (kind) {
    case CeedOperatorKind::CurlCurl:
    case CeedOperatorKind::Mass: served = mapType == mfem::FiniteElement::H_CURL && vdim == 1; break;
    case CeedOperatorKind::Elasticity: served = mapType == mfem::FiniteElement::VALUE && vdim == 3; break;
    // Covers Diffusion, H1Mass and both Newton tangents, which all act on a single scalar field. A
    // new kind lands here too unless it gets its own case.
    default: served = mapType == mfem::FiniteElement::VALUE && vdim == 1;
    }
    // Keeps the function name after the colon. If there is no colon, npos + 1 wraps to 0 and the
    // whole string is shown.
    std::string const name = info.source.substr(info.source.find(':') + 1);
    MFEM_VERIFY(served, "assembleCeedForms: kernel " << name << " cannot serve the space of collection \""
                                                     << fes.FEColl()->Name() << "\" with vector dimension " << vdim
                                                     << ".");
}

void checkCoefficientServed(CeedFormSpec const& form, char const* assembler)
{
    // Only these three kinds are tested, because the Newton tangent kinds need a vector
    // coefficient and must pass through here.
    bool const tensorKernel = form.op == CeedOperatorKind::CurlCurl || form.op == CeedOperatorKind::Mass ||
                              form.op == CeedOperatorKind::Diffusion;
    if (tensorKernel && form.vector != nullptr)
        throw std::invalid_argument(std::string(assembler) + ": the form '" + form.name + "' gives a vector coefficient to the " +
                                    kindName(form.op) +
                                    " kernel, which reads a scalar or a matrix; give a diagonal tensor as a matrix "
                                    "coefficient, or assemble the form without the fast path.");
}

} // namespace vornel::Core::WeakForms::FastIntegrators::internal
