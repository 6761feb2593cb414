/*
 * Sets up a mesh, a finite element space and the libCEED restrictions, bases and vectors an
 * operator over its elements needs, then hands out operators made from them. The constructor of
 * Pieces works in dependency order: spaces, quadrature rule, restrictions and bases, then the
 * per-point geometry, then the coefficient. After that, build may be called repeatedly, and the
 * operators share one geometry vector and one coefficient vector. A Kernel pairs a point function
 * with the evaluation modes of its two sides, so one function can serve several forms.
 */
#pragma once
// Single libCEED operators over all elements of a small curved cube, built from the backend's
// own pieces and the library's point kernels, for tests of operator construction and assembly.
#include "CeedTestSupport.hpp"

#include "Core/Weakforms/FastIntegrators/Basis.hpp"
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"
#include "Core/Weakforms/FastIntegrators/Restriction.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/elasticity_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1gradvalue_vector_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1mass_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_matrix_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_scalar_33_qf.h"

namespace vornel::test {

namespace ceed = Core::WeakForms::FastIntegrators::ceed;
using ceed::EvalMode;

struct Kernel
{
    CeedQFunctionUser function;
    char const* source;
    std::uint32_t trial;
    std::uint32_t test;
};

inline Kernel const h1Mass{f_apply_h1mass_scalar_33, "qfunctions/33/h1mass_scalar_33_qf.h:f_apply_h1mass_scalar_33",
                    EvalMode::Interp, EvalMode::Interp};
inline Kernel const diffusion{f_apply_hcurl_scalar_33, "qfunctions/33/hcurl_scalar_33_qf.h:f_apply_hcurl_scalar_33",
                       EvalMode::Grad, EvalMode::Grad};
// Shares its function with diffusion: reference gradients and H(curl) values both map to physical
// space with the inverse transposed Jacobian, so only the evaluation mode differs.
inline Kernel const hcurlMass{f_apply_hcurl_scalar_33, "qfunctions/33/hcurl_scalar_33_qf.h:f_apply_hcurl_scalar_33",
                       EvalMode::Interp, EvalMode::Interp};
// The curl of an H(curl) field maps with J / det J, as an H(div) field does, which is why an hdiv
// kernel serves here.
inline Kernel const curlCurl{f_apply_hdiv_scalar_33, "qfunctions/33/hdiv_scalar_33_qf.h:f_apply_hdiv_scalar_33",
                      EvalMode::Curl, EvalMode::Curl};

inline Kernel const matrixDiffusion{f_apply_hcurl_matrix_33,
                                    "qfunctions/33/hcurl_matrix_33_qf.h:f_apply_hcurl_matrix_33", EvalMode::Grad,
                                    EvalMode::Grad};
inline Kernel const elasticity{f_apply_elasticity_33, "qfunctions/33/elasticity_33_qf.h:f_apply_elasticity_33",
                               EvalMode::Grad, EvalMode::Grad};
// The two sides differ here: trial values are tested against gradients, so the matrix need not be
// symmetric.
inline Kernel const newtonTangent{f_apply_h1gradvalue_vector_33,
                                  "qfunctions/33/h1gradvalue_vector_33_qf.h:f_apply_h1gradvalue_vector_33",
                                  EvalMode::Interp, EvalMode::Grad};

// Restrictions, bases (rule of order 2p), geometry record and a varying per-point coefficient
// of `components` values of one space of vector dimension `vdim` over all elements, released on destruction.
struct Pieces
{
    // Members are destroyed in reverse order, so each space goes before its collection and the
    // mesh goes last. Keep this order, as the spaces hold pointers to both.
    mfem::Mesh mesh;
    std::unique_ptr<mfem::FiniteElementCollection> fec;
    std::unique_ptr<mfem::FiniteElementSpace> fes;
    mfem::L2_FECollection attrFec{0, 3};
    std::unique_ptr<mfem::FiniteElementSpace> attrFes;
    std::unique_ptr<mfem::GridFunction> attributes;
    Ceed ceed = ceed::internal::getCeedObjects()[0];
    CeedElemRestriction nodesR = nullptr, attrR = nullptr, geomR = nullptr, coeffR = nullptr, spaceR = nullptr;
    CeedBasis nodesB = nullptr, attrB = nullptr, spaceB = nullptr;
    CeedVector nodesV = nullptr, attrV = nullptr, geomV = nullptr, coeffV = nullptr;

    Pieces(mfem::Element::Type type, bool hcurl, int order = 2, int components = 1, int vdim = 1)
        : mesh(test::cube(2, type, true))
    {
        mesh.EnsureNodes();
        if (hcurl)
            fec = std::make_unique<mfem::ND_FECollection>(order, 3);
        else
            fec = std::make_unique<mfem::H1_FECollection>(order, 3);
        fes = std::make_unique<mfem::FiniteElementSpace>(&mesh, fec.get(), vdim, mfem::Ordering::byVDIM);
        attrFes = std::make_unique<mfem::FiniteElementSpace>(&mesh, &attrFec);
        attributes = std::make_unique<mfem::GridFunction>(attrFes.get());
        *attributes = 1.0;
        std::vector<int> elements(mesh.GetNE());
        for (int e = 0; e < mesh.GetNE(); ++e) elements[e] = e;
        // One rule serves all elements, so the mesh must hold a single element type. Order 2 asks
        // for exactness to degree 4.
        auto const& ir = mfem::IntRules.Get(fes->GetFE(0)->GetGeomType(), 2 * order);
        int const Q = ir.GetNPoints(), ne = mesh.GetNE();
        auto& nodesFes = *mesh.GetNodes()->FESpace();
        ceed::initRestriction(nodesFes, elements, false, false, false, ceed, &nodesR);
        ceed::initBasis(*nodesFes.GetFE(0), ir, 3, ceed, &nodesB);
        ceed::initCeedVector(*mesh.GetNodes(), ceed, &nodesV, true);
        ceed::initRestriction(*attrFes, elements, false, false, false, ceed, &attrR);
        ceed::initBasis(*attrFes->GetFE(0), ir, 1, ceed, &attrB);
        ceed::initCeedVector(*attributes, ceed, &attrV, true);
        ceed::initRestriction(*fes, elements, false, false, false, ceed, &spaceR);
        ceed::initBasis(*fes->GetFE(0), ir, vdim, ceed, &spaceB);
        // Order 2 on hexahedra gives 3 x 3 x 3 = 27 points, hence 27 * 11 = 297 entries per
        // element. The cast comes first so that the product is formed in CeedSize rather than int.
        CeedSize const geomLength = static_cast<CeedSize>(ne) * Q * 11;
        CeedElemRestrictionCreateStrided(ceed, ne, Q, 11, geomLength, CEED_STRIDES_BACKEND, &geomR);
        CeedVectorCreate(ceed, geomLength, &geomV);
        ceed::assembleCeedGeometryData(ceed, nodesR, nodesB, nodesV, attrR, attrB, attrV, geomV, geomR);
        CeedSize const coeffLength = static_cast<CeedSize>(ne) * Q * components;
        CeedElemRestrictionCreateStrided(ceed, ne, Q, components, coeffLength, CEED_STRIDES_BACKEND, &coeffR);
        CeedVectorCreate(ceed, coeffLength, &coeffV);
        mfem::Vector c(static_cast<int>(coeffLength));
        // The fixed seed repeats the same values in each run. The shift moves them from between 0
        // and 1 to between 0.5 and 1.5, so no point drops out through a zero coefficient.
        c.Randomize(3);
        c += 0.5;
        // Copied because c ends with the constructor while coeffV lives on.
        CeedVectorSetArray(coeffV, CEED_MEM_HOST, CEED_COPY_VALUES, c.GetData());
    }

    ~Pieces()
    {
        for (auto* v : {&nodesV, &attrV, &geomV, &coeffV}) CeedVectorDestroy(v);
        for (auto* b : {&nodesB, &attrB, &spaceB}) CeedBasisDestroy(b);
        for (auto* r : {&nodesR, &attrR, &geomR, &coeffR, &spaceR}) CeedElemRestrictionDestroy(r);
    }

    // Takes info by value and fills in the coefficient itself, so callers give only function,
    // source and modes. The same restriction and basis serve the trial and the test side, which
    // makes the operator square. The destructor here does not release the returned handle; that
    // passes to the caller.
    CeedOperator build(ceed::CeedQFunctionInfo info)
    {
        info.coeff = coeffV;
        info.coeff_restriction = coeffR;
        CeedOperator op = nullptr;
        ceed::assembleCeedOperator(info, nullptr, 0, ceed, spaceR, spaceR, spaceB, spaceB, geomV, geomR, &op);
        return op;
    }

    CeedOperator singleStage(Kernel const& k) { return build({k.function, k.source, k.trial, k.test}); }

    CeedOperator twoStage(CeedQFunctionUser form, std::uint32_t trial, std::uint32_t test)
    {
        return build({form, "tests/two_stage_form.h:build", trial, test, true});
    }
};

} // namespace vornel::test
