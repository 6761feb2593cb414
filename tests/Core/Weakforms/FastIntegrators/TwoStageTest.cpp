// Two-stage operators (per-point matrices stored once, applied by the generic kernels)
// against single-stage operators of the library's own kernels, the apply kernels at single
// points, and the refusals of unsupported field layouts.
#include "OperatorPieces.hpp"

#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/TwoStage.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/geom_utils_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_13_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_21_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_2_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_33_qf.h"

using namespace vornel;
namespace ceed = vornel::Core::WeakForms::FastIntegrators::ceed;
using ceed::EvalMode;
using test::Kernel;
using test::Pieces;

namespace {

// Form kernels of the first stage: inputs geom_data and a scalar coefficient c, output q_data
// in the column-major block layout. W = w det J, G = J^-1, A = adj(G) = J / det J.
//   mass           q = W c
//   mass+diffusion q = (W c, W c G G^T)
//   H(curl)        q = (W c G G^T, W c A^T A)
enum class Blocks
{
    Mass,
    MassDiffusion,
    Hcurl
};

// Fills the matrices of one form at the Q points of a batch. Component m of point p sits at m * Q
// + p and each 3x3 block is stored by columns, so a point takes 1 value for Mass, 1 + 9 = 10 for
// MassDiffusion and 9 + 9 = 18 for Hcurl.
template <Blocks B>
int buildQData(void*, CeedInt const Q, CeedScalar const* const* in, CeedScalar* const* out)
{
    CeedScalar const *geom = in[0], *coeff = in[1];
    CeedScalar* q = out[0];
    for (CeedInt p = 0; p < Q; ++p) {
        CeedScalar W, G[3][3], A[3][3];
        vornel_read_geom_33(geom, p, Q, &W, G);
        vornel_adjugate_33(G, A);
        double const s = W * coeff[p];
        // Writes s G G^T or s A^T A from component offset on. Gradients and H(curl) values map
        // with G^T and curls with A, so these products carry the geometry of both sides of the
        // form.
        auto gram = [&](int offset, bool curl) {
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    double sum = 0.0;
                    for (int k = 0; k < 3; ++k) sum += curl ? A[k][i] * A[k][j] : G[i][k] * G[j][k];
                    // With offset 1, entry (2, 1) goes to component 1 + 2 + 3 = 6. Both halves of
                    // the symmetric block are written, because the apply kernels take full
                    // matrices.
                    q[(offset + i + 3 * j) * Q + p] = s * sum;
                }
        };
        if constexpr (B == Blocks::Hcurl) {
            gram(0, false);
            gram(9, true);
        } else {
            q[p] = s;
            if constexpr (B == Blocks::MassDiffusion) gram(1, false);
        }
    }
    return 0;
}

// Largest difference relative to the largest entry of b, the reference. The floor avoids 0 / 0:
// two zero vectors give 0, while a nonzero a against a zero b gives a huge value and misses the
// bound.
double maxDifference(mfem::Vector const& a, mfem::Vector const& b)
{
    mfem::Vector d(a);
    d -= b;
    return d.Normlinf() / std::max(1e-300, b.Normlinf());
}

class TwoStageOperators : public test::OnCeedResources
{
};

} // namespace

// One two-stage operator must match the sum of the single-stage operators of the same integrals,
// first as a product, then as an assembled matrix, then by its diagonal, since each is obtained by
// a separate call.
TEST_P(TwoStageOperators, EqualSingleStageOperatorsInProductAndMatrix)
{
    struct Case
    {
        char const* name;
        bool hcurl;
        CeedQFunctionUser form;
        // Modes of both sides, whose blocks the form kernel stores one after the other. Weight is
        // added to the trial side where the operator is built.
        std::uint32_t ops;
        std::vector<Kernel> references;
    };
    Case const cases[] = {
        {"(1): H1 mass", false, buildQData<Blocks::Mass>, EvalMode::Interp, {test::h1Mass}},
        {"(1,3): H1 mass + diffusion", false, buildQData<Blocks::MassDiffusion>, EvalMode::Interp | EvalMode::Grad,
         {test::h1Mass, test::diffusion}},
        {"(3,3): H(curl) mass + curl-curl", true, buildQData<Blocks::Hcurl>, EvalMode::Interp | EvalMode::Curl,
         {test::hcurlMass, test::curlCurl}},
    };
    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (type == mfem::Element::HEXAHEDRON ? " on hexahedra" : " on tetrahedra"));
            Pieces pieces(type, c.hcurl);
            int const n = pieces.fes->GetVSize();
            // Declared after pieces, so both are destroyed before the restrictions, bases and
            // vectors they were built from.
            ceed::CeedOp single(n, n, pieces.ceed), two(n, n, pieces.ceed);
            for (auto const& k : c.references) single.addSubOperator(pieces.singleStage(k), nullptr);
            // Weight on the trial side only feeds the form kernel; the apply kernel ignores it.
            two.addSubOperator(pieces.twoStage(c.form, c.ops | EvalMode::Weight, c.ops), nullptr);
            single.finalize();
            two.finalize();

            mfem::Vector x(n), expected(n), got(n);
            x.Randomize(5);
            single.Mult(x, expected);
            got = 1e30; // outputs are overwritten
            two.Mult(x, got);
            EXPECT_LT(maxDifference(got, expected), 1e-13);

            auto const A = ceed::ceedOperatorFullAssemble(single, false, false);
            auto const B = ceed::ceedOperatorFullAssemble(two, false, false);
            // Add merges the two sparsity patterns, so an entry stored in only one matrix also
            // counts in the norm. It returns a new matrix, which the unique_ptr owns.
            std::unique_ptr<mfem::SparseMatrix> diff(mfem::Add(1.0, *B, -1.0, *A));
            EXPECT_LT(diff->MaxNorm(), 1e-13 * A->MaxNorm());
            mfem::Vector d1(n), d2(n);
            single.AssembleDiagonal(d1);
            two.AssembleDiagonal(d2);
            EXPECT_LT(maxDifference(d2, d1), 1e-13);
        }
    }
}

TEST_P(TwoStageOperators, UnsupportedFieldLayoutsAreRefusedBeforeAnyOperatorExists)
{
    Pieces pieces(mfem::Element::HEXAHEDRON, false);
    auto const form = buildQData<Blocks::Mass>;
    struct Refusal
    {
        std::uint32_t trial, test;
        std::vector<std::string> texts;
    };
    // By active fields: None, Interp and Grad make three, above the limit of two. None with Interp
    // gives sizes (1, 1), which no kernel serves. Weight alone is not an active field and leaves
    // zero. Value and gradient on the trial side have sizes (1, 3) against (1) on the test side.
    // Last, a weight cannot be an output.
    Refusal const refusals[] = {
        {EvalMode::None | EvalMode::Interp | EvalMode::Grad, EvalMode::None | EvalMode::Interp | EvalMode::Grad,
         {"!qf_active_sizes.empty() && qf_active_sizes.size() <= 2",
          "Invalid number of active QFunction input/output fields (3)!"}},
        {EvalMode::None | EvalMode::Interp, EvalMode::None | EvalMode::Interp,
         {"Invalid number of QFunction input/output components (1, 1)!"}},
        {EvalMode::Weight, EvalMode::Interp, {"Invalid number of active QFunction input/output fields (0)!"}},
        {EvalMode::Interp | EvalMode::Grad, EvalMode::Interp,
         {"the test fields (1) must mirror the trial fields (1, 3)!"}},
        {EvalMode::Interp, EvalMode::Interp | EvalMode::Weight, {"CeedOperator should not have quadrature weight output!"}},
    };
    for (auto const& r : refusals) {
        auto const message = test::thrownMessage([&] { pieces.twoStage(form, r.trial, r.test); });
        for (auto const& text : r.texts) EXPECT_NE(message.find(text), std::string::npos) << message;
    }

    // Every key of the table has its kernel; sizes above 3 never alias one (1 and 10 would
    // give the key of a single field of 2).
    std::pair<std::vector<CeedInt>, std::string> const kernels[] = {
        {{1}, "qfunctions/apply/apply_1_qf.h:f_apply_1"},     {{2}, "qfunctions/apply/apply_2_qf.h:f_apply_2"},
        {{3}, "qfunctions/apply/apply_3_qf.h:f_apply_3"},     {{1, 2}, "qfunctions/apply/apply_12_qf.h:f_apply_12"},
        {{1, 3}, "qfunctions/apply/apply_13_qf.h:f_apply_13"}, {{2, 1}, "qfunctions/apply/apply_21_qf.h:f_apply_21"},
        {{2, 2}, "qfunctions/apply/apply_22_qf.h:f_apply_22"}, {{3, 1}, "qfunctions/apply/apply_31_qf.h:f_apply_31"},
        {{3, 3}, "qfunctions/apply/apply_33_qf.h:f_apply_33"},
    };
    for (auto const& [sizes, source] : kernels) {
        EXPECT_EQ(ceed::applyKernelFor(sizes).source, source);
        EXPECT_TRUE(test::kernelShipped(source)) << source;
    }
    // The pairs (2, 3) and (3, 2) have sizes within 1 to 3 but no kernel in the table above. A
    // single size is reported with 0 as its partner, so {4} reads (4, 0).
    for (auto const& [sizes, pair] : std::vector<std::pair<std::vector<CeedInt>, char const*>>{
             {{1, 10}, "(1, 10)"}, {{2, 3}, "(2, 3)"}, {{3, 2}, "(3, 2)"}, {{4}, "(4, 0)"}, {{9, 1}, "(9, 1)"}})
        EXPECT_NE(test::thrownMessage([&] { ceed::applyKernelFor(sizes); })
                      .find(std::string("Invalid number of QFunction input/output components ") + pair + "!"),
                  std::string::npos)
            << pair;
}

INSTANTIATE_TEST_SUITE_P(Resources, TwoStageOperators, ::testing::ValuesIn(test::ceedResources()));

TEST(TwoStageApplyKernels, MultiplyTheStoredBlocksAtEachPoint)
{
    // Calls a kernel directly on host arrays, without a libCEED operator. Three inputs and two
    // outputs are passed in each call; a kernel of one field gets an empty second pair, given by
    // {} and nb = 0.
    auto run = [](CeedQFunctionUser kernel, CeedInt Q, std::vector<double> const& q, std::vector<double> const& a,
                  std::vector<double> const& b, std::size_t na, std::size_t nb) {
        std::vector<double> va(na, 99.0), vb(nb, 99.0); // stale outputs must not matter
        double const* in[] = {q.data(), a.data(), b.data()};
        double* out[] = {va.data(), vb.data()};
        EXPECT_EQ(kernel(nullptr, Q, in, out), 0);
        return std::pair{va, vb};
    };
    // Rows (1, 3) and (2, 4).
    EXPECT_EQ(run(f_apply_2, 1, {1, 2, 3, 4}, {1, 1}, {}, 2, 0).first, (std::vector<double>{4, 6}));
    // The unit vector picks out the first column; a row-major reading would return (1, 3).
    EXPECT_EQ(run(f_apply_2, 1, {1, 2, 3, 4}, {1, 0}, {}, 2, 0).first, (std::vector<double>{1, 2}));
    // Four values of the 2x2 block, then the 1x1 block 5: the second field gives 5 * 2 = 10.
    auto const [va21, vb21] = run(f_apply_21, 1, {1, 2, 3, 4, 5}, {1, 0}, {2}, 2, 1);
    EXPECT_EQ(va21, (std::vector<double>{1, 2}));
    EXPECT_EQ(vb21, (std::vector<double>{10}));
    // The leading block 2 gives 2 * 1.5 = 3, and the identity that follows returns b unchanged.
    auto const [va13, vb13] = run(f_apply_13, 1, {2, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {1.5}, {1, -2, 3}, 1, 3);
    EXPECT_EQ(va13, (std::vector<double>{3}));
    EXPECT_EQ(vb13, (std::vector<double>{1, -2, 3}));

    // Two points, component-major: component m of point p at m·Q + p.
    int const Q = 2;
    std::vector<double> q(18 * Q), a(3 * Q), b(3 * Q);
    // The entries are multiples of 0.5 and the inputs below are integers, so the products and sums
    // are exact and the comparison can ask for equality. For i = 8 the entry is 0.5 + 1 - 2 =
    // -0.5.
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = 0.5 + static_cast<double>(i % 7) - static_cast<double>(i % 3);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = 1.0 + static_cast<double>(i), b[i] = 2.0 - static_cast<double>(i);
    auto const [va, vb] = run(f_apply_33, Q, q, a, b, 3 * Q, 3 * Q);
    for (int p = 0; p < Q; ++p)
        for (int i = 0; i < 3; ++i) {
            double wa = 0.0, wb = 0.0;
            for (int j = 0; j < 3; ++j) {
                wa += q[(i + 3 * j) * Q + p] * a[j * Q + p];
                // The second block starts at component 9: p = 1, i = 0, j = 1 reads q[12 * 2 + 1]
                // = q[25].
                wb += q[(9 + i + 3 * j) * Q + p] * b[j * Q + p];
            }
            EXPECT_EQ(va[i * Q + p], wa);
            EXPECT_EQ(vb[i * Q + p], wb);
        }
    // No points: nothing is written.
    EXPECT_EQ(run(f_apply_33, 0, q, a, b, 3, 3).first, (std::vector<double>(3, 99.0)));
}
