#include "Core/Weakforms/FastIntegrators/ElementMatrices.hpp"

#include "Core/Support/LapackPrototypes.hpp"
#include "Core/Support/SingleThreadedBlas.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/CeedCompat.hpp"

#include <ceed/backend.h>

#include <algorithm>
#include <vector>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

namespace {

// What one sub-operator's element matrices need: its basis matrices at the points (row
// (point, mode), column dof), the per-point matrices of its point kernel, and the dof signs.
struct SubPlan
{
    CeedOperator op = nullptr;
    CeedInt elements = 0;
    CeedInt points = 0;
    CeedInt sizeIn = 0, sizeOut = 0;   // element dofs
    CeedInt modesIn = 0, modesOut = 0; // evaluation modes, one per point component
    CeedInt componentsIn = 1, componentsOut = 1;
    CeedScalar const* basisIn = nullptr;
    CeedScalar const* basisOut = nullptr;
    CeedElemRestriction restrictionIn = nullptr, restrictionOut = nullptr;
    CeedRestrictionType typeIn = CEED_RESTRICTION_STANDARD, typeOut = CEED_RESTRICTION_STANDARD;
};

std::size_t entriesOf(SubPlan const& plan)
{
    return static_cast<std::size_t>(plan.elements) * plan.sizeIn * plan.componentsIn * plan.sizeOut * plan.componentsOut;
}

bool planOf(Ceed ceed, CeedOperator op, SubPlan& plan)
{
    plan.op = op;
    compat::ActiveAssemblyData active;
    VORNEL_CEED_CALL(ceed, compat::activeAssemblyData(op, active));
    if (active.inputs != 1 || active.outputs != 1) return false;
    plan.modesIn = active.modesIn;
    plan.modesOut = active.modesOut;
    plan.basisIn = active.matrixIn;
    plan.basisOut = active.matrixOut;
    plan.restrictionIn = active.restrictionIn;
    plan.restrictionOut = active.restrictionOut;
    for (auto [restriction, size, type, components] :
         {std::tuple{plan.restrictionIn, &plan.sizeIn, &plan.typeIn, &plan.componentsIn},
          std::tuple{plan.restrictionOut, &plan.sizeOut, &plan.typeOut, &plan.componentsOut}}) {
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(restriction, components));
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetType(restriction, type));
        bool const signed_ = *type == CEED_RESTRICTION_ORIENTED || *type == CEED_RESTRICTION_CURL_ORIENTED;
        if ((*type != CEED_RESTRICTION_STANDARD && !signed_) || (signed_ && *components != 1)) return false;
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetElementSize(restriction, size));
    }
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetNumElements(plan.restrictionIn, &plan.elements));
    VORNEL_CEED_CALL(ceed, CeedBasisGetNumQuadraturePoints(active.basisIn, &plan.points));
    return plan.basisIn != nullptr && plan.basisOut != nullptr;
}

// E <- Tout^T E Tin for one element matrix (row-major, Po x Pi), with T the tridiagonal
// transforms of curl-oriented restrictions (row k holds columns k-1, k, k+1 in its three
// entries); a null transform is the identity.
void transformTridiagonal(double* E, int Po, int Pi, CeedInt8 const* out, CeedInt8 const* in, std::vector<double>& tmp)
{
    if (in) {
        for (int i = 0; i < Po; ++i)
            for (int j = 0; j < Pi; ++j) {
                double sum = 0.0;
                for (int m = 0; m < 3; ++m)
                    if (int const k = j + 1 - m; k >= 0 && k < Pi) sum += E[i * Pi + k] * in[k * 3 + m];
                tmp[static_cast<std::size_t>(i) * Pi + j] = sum;
            }
        std::copy(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(Po) * Pi, E);
    }
    if (out) {
        for (int i = 0; i < Po; ++i)
            for (int j = 0; j < Pi; ++j) {
                double sum = 0.0;
                for (int m = 0; m < 3; ++m)
                    if (int const k = i + 1 - m; k >= 0 && k < Po) sum += out[k * 3 + m] * E[k * Pi + j];
                tmp[static_cast<std::size_t>(i) * Pi + j] = sum;
            }
        std::copy(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(Po) * Pi, E);
    }
}

// Element e's matrix E(i, j) = sum over (point q, input mode b) of S_e(i)(q b) Bin(q b, j),
// with S_e(i)(q b) = sum_a Bout(q a, i) D_q(a, b) and D_q the point kernel's matrix (output
// mode fastest); libCEED's assembled bases hold row (point, mode), mode fastest, and column
// dof. Bin is the one factor all elements share, so a batch of elements is one BLAS
// product; in column-major form it writes each element's rows contiguously, as libCEED's
// order wants.
void assembleSub(Ceed ceed, SubPlan const& plan, double* values)
{
    CeedVector assembled = nullptr;
    CeedElemRestriction assembledRestriction = nullptr;
    VORNEL_CEED_CALL(ceed, CeedOperatorLinearAssembleQFunctionBuildOrUpdate(plan.op, &assembled, &assembledRestriction,
                                                                             CEED_REQUEST_IMMEDIATE));
    CeedInt width = 0;
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(assembledRestriction, &width));
    int const Q = plan.points, Pi = plan.sizeIn, Po = plan.sizeOut, Mi = plan.modesIn, Mo = plan.modesOut;
    int const Ci = plan.componentsIn, Co = plan.componentsOut;
    MFEM_VERIFY(width == Mi * Ci * Mo * Co, "assembleCooValuesByElements: the point kernel's matrices have "
                                                << width << " entries, not " << Mi * Ci * Mo * Co << "!");
    CeedInt layout[3] = {0, 0, 0};
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetELayout(assembledRestriction, &layout));
    CeedScalar const* D = nullptr;
    VORNEL_CEED_CALL(ceed, CeedVectorGetArrayRead(assembled, CEED_MEM_HOST, &D));
    bool const* signsIn = nullptr;
    bool const* signsOut = nullptr;
    if (plan.typeIn == CEED_RESTRICTION_ORIENTED)
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetOrientations(plan.restrictionIn, CEED_MEM_HOST, &signsIn));
    if (plan.typeOut == CEED_RESTRICTION_ORIENTED)
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetOrientations(plan.restrictionOut, CEED_MEM_HOST, &signsOut));
    CeedInt8 const* curlIn = nullptr;
    CeedInt8 const* curlOut = nullptr;
    if (plan.typeIn == CEED_RESTRICTION_CURL_ORIENTED)
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetCurlOrientations(plan.restrictionIn, CEED_MEM_HOST, &curlIn));
    if (plan.typeOut == CEED_RESTRICTION_CURL_ORIENTED)
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetCurlOrientations(plan.restrictionOut, CEED_MEM_HOST, &curlOut));

    int const K = Mi * Q; // contraction length: (point, input mode), mode fastest
    // Batches keep the stacked S near 4 MB, so it stays in cache between its two uses.
    int const batch = std::max(1, static_cast<int>((std::size_t{1} << 19) / (static_cast<std::size_t>(K) * Po)));
    std::vector<double> S(static_cast<std::size_t>(K) * Po * batch), Dq(static_cast<std::size_t>(Mo) * Mi);
    std::vector<double> sign(Po, 1.0), tmp(static_cast<std::size_t>(Po) * Pi);
    SingleThreadedBlas single;
    // Components couple through the point matrices only: block (input c, output c') of an
    // element uses the entries of those components, and blocks follow each other per element.
    int const blocks = Ci * Co;
    std::vector<double> block(blocks > 1 ? static_cast<std::size_t>(batch) * Po * Pi : 0);
    for (int pair = 0; pair < blocks; ++pair) {
        int const ci = pair / Co, co = pair % Co;
        for (int first = 0; first < plan.elements; first += batch) {
            int const count = std::min(batch, plan.elements - first);
            int const N = count * Po;
            // S(q b, (l, i)) = sign_out(i) sum_a Bout(q a, i) D_q(a, b): the output side folded
            // into the point matrices, so the input basis is the one factor all elements share.
            // Stored with (l, i) fastest, so the innermost loop runs along basis rows.
            for (int l = 0; l < count; ++l) {
                std::size_t const e = static_cast<std::size_t>(first + l);
                if (signsOut)
                    for (int i = 0; i < Po; ++i) sign[i] = signsOut[e * Po + i] ? -1.0 : 1.0;
                for (int q = 0; q < Q; ++q) {
                    for (int a = 0; a < Mo; ++a)
                        for (int b = 0; b < Mi; ++b)
                            Dq[a + Mo * b] = D[static_cast<std::size_t>(q) * layout[0] +
                                               static_cast<std::size_t>(a * Co + co + Mo * Co * (b * Ci + ci)) * layout[1] +
                                               e * layout[2]];
                    for (int b = 0; b < Mi; ++b) {
                        double* s = S.data() + static_cast<std::size_t>(q * Mi + b) * N + static_cast<std::size_t>(l) * Po;
                        for (int i = 0; i < Po; ++i) s[i] = 0.0;
                        for (int a = 0; a < Mo; ++a) {
                            double const d = Dq[a + Mo * b];
                            double const* row = plan.basisOut + (static_cast<std::size_t>(q) * Mo + a) * Po;
                            for (int i = 0; i < Po; ++i) s[i] += row[i] * d;
                        }
                        if (signsOut)
                            for (int i = 0; i < Po; ++i) s[i] *= sign[i];
                    }
                }
            }
            // values(e, i, j) = sum_k Bin(k, j) S(k, (e, i)): column-major C (Pi x N), with Bin as
            // libCEED stores it (row k, column j: column-major Pi x K) and S transposed.
            double* C = blocks == 1 ? values + static_cast<std::size_t>(first) * Po * Pi : block.data();
            double const one = 1.0, zero = 0.0;
            dgemm_("N", "T", &Pi, &N, &K, &one, plan.basisIn, &Pi, S.data(), &N, &zero, C, &Pi);
            if (signsIn)
                for (int l = 0; l < count; ++l)
                    for (int j = 0; j < Pi; ++j)
                        if (signsIn[static_cast<std::size_t>(first + l) * Pi + j])
                            for (int i = 0; i < Po; ++i) C[(static_cast<std::size_t>(l) * Po + i) * Pi + j] *= -1.0;
            if (curlIn || curlOut)
                for (int l = 0; l < count; ++l)
                    transformTridiagonal(C + static_cast<std::size_t>(l) * Po * Pi, Po, Pi,
                                         curlOut ? curlOut + static_cast<std::size_t>(first + l) * Po * 3 : nullptr,
                                         curlIn ? curlIn + static_cast<std::size_t>(first + l) * Pi * 3 : nullptr, tmp);
            if (blocks > 1)
                for (int l = 0; l < count; ++l)
                    std::copy(C + static_cast<std::size_t>(l) * Po * Pi, C + static_cast<std::size_t>(l + 1) * Po * Pi,
                              values + (static_cast<std::size_t>(first + l) * blocks + pair) * Po * Pi);
        }
    }
    if (curlOut) VORNEL_CEED_CALL(ceed, CeedElemRestrictionRestoreCurlOrientations(plan.restrictionOut, &curlOut));
    if (curlIn) VORNEL_CEED_CALL(ceed, CeedElemRestrictionRestoreCurlOrientations(plan.restrictionIn, &curlIn));
    if (signsOut) VORNEL_CEED_CALL(ceed, CeedElemRestrictionRestoreOrientations(plan.restrictionOut, &signsOut));
    if (signsIn) VORNEL_CEED_CALL(ceed, CeedElemRestrictionRestoreOrientations(plan.restrictionIn, &signsIn));
    VORNEL_CEED_CALL(ceed, CeedVectorRestoreArrayRead(assembled, &D));
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionDestroy(&assembledRestriction));
    VORNEL_CEED_CALL(ceed, CeedVectorDestroy(&assembled));
}

} // namespace

bool assembleCooValuesByElements(Ceed ceed, CeedOperator composite, double* values, std::size_t length)
{
    bool isComposite = false;
    VORNEL_CEED_CALL(ceed, CeedOperatorIsComposite(composite, &isComposite));
    if (!isComposite) return false;
    CeedInt count = 0;
    CeedOperator* subs = nullptr;
    VORNEL_CEED_CALL(ceed, CeedCompositeOperatorGetNumSub(composite, &count));
    VORNEL_CEED_CALL(ceed, CeedCompositeOperatorGetSubList(composite, &subs));
    std::vector<SubPlan> plans(count);
    std::size_t total = 0;
    for (CeedInt s = 0; s < count; ++s) {
        if (!planOf(ceed, subs[s], plans[s])) return false;
        total += entriesOf(plans[s]);
    }
    if (total != length) return false;
    std::size_t offset = 0;
    for (auto const& plan : plans) {
        assembleSub(ceed, plan, values + offset);
        offset += entriesOf(plan);
    }
    return true;
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
