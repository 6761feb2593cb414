// The sum-factorised apply of hexahedral Nedelec bases gives what the dense basis gives,
// for every evaluation the operators use, in both directions and for element blocks of
// the sizes the serial and blocked resources pass.
#include "CeedTestSupport.hpp"

#include "Core/Weakforms/FastIntegrators/Basis.hpp"
#include "Core/Weakforms/FastIntegrators/HexNedelecBasis.hpp"

#include <ceed.h>

#include <random>

using namespace vornel;
namespace ceed = vornel::Core::WeakForms::FastIntegrators::ceed;

namespace {

// The dense libCEED basis of fe at the points of ir, as the builders make it before the
// sum factorisation is installed.
CeedBasis denseBasis(mfem::FiniteElement const& fe, mfem::IntegrationRule const& ir, Ceed c)
{
    // The transposed tables are passed because libCEED reads its matrices row by row with the dofs
    // running fastest, which is how Bt and Gt are laid out. Gt holds the curls for these elements.
    auto const& maps = fe.GetDofToQuad(ir, mfem::DofToQuad::FULL);
    int const Q = ir.GetNPoints();
    std::vector<double> qref(3 * Q), qweight(Q);
    for (int q = 0; q < Q; ++q) {
        // Grouped by coordinate, not by point. With Q = 8, point 2 has its x at 2, its y at 10 and
        // its z at 18.
        qref[q] = ir.IntPoint(q).x;
        qref[Q + q] = ir.IntPoint(q).y;
        qref[2 * Q + q] = ir.IntPoint(q).z;
        qweight[q] = ir.IntPoint(q).weight;
    }
    // The caller owns the basis and has to destroy it.
    CeedBasis basis = nullptr;
    EXPECT_EQ(CeedBasisCreateHcurl(c, fe.GetGeomType() == mfem::Geometry::CUBE ? CEED_TOPOLOGY_HEX : CEED_TOPOLOGY_TET,
                                   1, fe.GetDof(), Q, maps.Bt.GetData(), maps.Gt.GetData(), qref.data(), qweight.data(),
                                   &basis),
              0);
    return basis;
}

// Applies the basis once on fresh vectors. outputSize has to suit direction and mode: values at
// the points without transpose, dofs with it. The input is copied into the vector, so the
// const_cast does not lead to writes into the caller's data.
std::vector<double> apply(CeedBasis basis, Ceed c, int elements, CeedTransposeMode t, CeedEvalMode mode,
                          std::vector<double> const& input, std::size_t outputSize)
{
    CeedVector u = nullptr, v = nullptr;
    EXPECT_EQ(CeedVectorCreate(c, static_cast<CeedSize>(input.size()), &u), 0);
    EXPECT_EQ(CeedVectorCreate(c, static_cast<CeedSize>(outputSize), &v), 0);
    EXPECT_EQ(CeedVectorSetArray(u, CEED_MEM_HOST, CEED_COPY_VALUES, const_cast<double*>(input.data())), 0);
    // Stale output must not leak into the result.
    EXPECT_EQ(CeedVectorSetValue(v, 7.0), 0);
    EXPECT_EQ(CeedBasisApply(basis, elements, t, mode, u, v), 0);
    std::vector<double> out(outputSize);
    CeedScalar const* p = nullptr;
    EXPECT_EQ(CeedVectorGetArrayRead(v, CEED_MEM_HOST, &p), 0);
    std::copy(p, p + outputSize, out.begin());
    // The read access has to be given back before the vector is destroyed.
    CeedVectorRestoreArrayRead(v, &p);
    CeedVectorDestroy(&u);
    CeedVectorDestroy(&v);
    return out;
}

class HexNedelecBasis : public test::OnCeedResources
{
};

TEST_P(HexNedelecBasis, SumFactorisedApplyEqualsTheDenseBasis)
{
    // Borrowed from the running backend, so it is not destroyed here.
    Ceed c = ceed::internal::getCeedObjects()[0];
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int p = 1; p <= 4; ++p)
        for (int degree : {2 * p, 2 * p + 3}) {
            SCOPED_TRACE("p" + std::to_string(p) + " degree " + std::to_string(degree));
            mfem::ND_FECollection collection(p, 3);
            auto const& fe = *collection.FiniteElementForGeometry(mfem::Geometry::CUBE);
            auto const& ir = mfem::IntRules.Get(mfem::Geometry::CUBE, degree);
            // dense and fast start out alike and only fast gets the factorised apply. built comes
            // from initBasis, the way in for the operators, and is held to the same result.
            CeedBasis dense = denseBasis(fe, ir, c);
            CeedBasis fast = denseBasis(fe, ir, c);
            ASSERT_TRUE(ceed::installHexNedelecApply(fe, ir, fast));
            CeedBasis built = nullptr;
            ceed::initBasis(fe, ir, 1, c, &built);
            std::size_t const P = fe.GetDof(), Q = ir.GetNPoints();
            for (int elements : {1, 3, 8})
                for (CeedEvalMode mode : {CEED_EVAL_INTERP, CEED_EVAL_CURL})
                    for (CeedTransposeMode t : {CEED_NOTRANSPOSE, CEED_TRANSPOSE}) {
                        // Values and curls both have three components per point. For p = 1, degree
                        // 2 and 3 elements this makes 12 * 3 = 36 dofs and 3 * 8 * 3 = 72 point
                        // values; the transpose swaps input and output.
                        std::size_t const dofs = P * elements, points = 3 * Q * elements;
                        std::vector<double> input(t == CEED_NOTRANSPOSE ? dofs : points);
                        for (double& x : input) x = uniform(random);
                        std::size_t const outputSize = t == CEED_NOTRANSPOSE ? points : dofs;
                        auto const want = apply(dense, c, elements, t, mode, input, outputSize);
                        // The tolerance is relative to the largest dense entry, so entries that
                        // cancel to nearly zero are not judged by their own size.
                        double scale = 0.0;
                        for (double w : want) scale = std::max(scale, std::abs(w));
                        for (CeedBasis candidate : {fast, built}) {
                            auto const got = apply(candidate, c, elements, t, mode, input, outputSize);
                            double worst = 0.0;
                            for (std::size_t i = 0; i < got.size(); ++i)
                                worst = std::max(worst, std::abs(got[i] - want[i]));
                            EXPECT_LT(worst, 1e-13 * scale) << elements << " elements, mode " << mode
                                                            << (t == CEED_TRANSPOSE ? ", transpose" : "");
                        }
                    }
            // The weights are compared exactly, without a tolerance: installing the factorised
            // apply must leave them as they were. There is one weight per point and element, hence
            // 3 * Q.
            auto const weights = apply(fast, c, 3, CEED_NOTRANSPOSE, CEED_EVAL_WEIGHT, {}, 3 * Q);
            auto const denseWeights = apply(dense, c, 3, CEED_NOTRANSPOSE, CEED_EVAL_WEIGHT, {}, 3 * Q);
            EXPECT_EQ(weights, denseWeights);
            CeedBasisDestroy(&built);
            CeedBasisDestroy(&fast);
            CeedBasisDestroy(&dense);
        }
}

// Elements that do not factor keep the dense apply.
TEST_P(HexNedelecBasis, OtherElementsKeepTheDenseApply)
{
    Ceed c = ceed::internal::getCeedObjects()[0];
    mfem::ND_FECollection collection(2, 3);
    auto const& tet = *collection.FiniteElementForGeometry(mfem::Geometry::TETRAHEDRON);
    auto const& tetRule = mfem::IntRules.Get(mfem::Geometry::TETRAHEDRON, 4);
    CeedBasis basis = denseBasis(tet, tetRule, c);
    // A refusal is reported by the return value and not by an exception. The basis still belongs
    // to the caller.
    EXPECT_FALSE(ceed::installHexNedelecApply(tet, tetRule, basis));
    CeedBasisDestroy(&basis);
    // A hexahedral element on a rule that is not a tensor of one-dimensional rules.
    auto const& hex = *collection.FiniteElementForGeometry(mfem::Geometry::CUBE);
    // The points differ in all three coordinates. A tensor grid with two values per direction
    // would have 2 * 2 * 2 = 8 points, so these two cannot form one.
    mfem::IntegrationRule twoPoints(2);
    twoPoints.IntPoint(0).Set(0.2, 0.3, 0.4, 0.5);
    twoPoints.IntPoint(1).Set(0.7, 0.6, 0.1, 0.5);
    basis = denseBasis(hex, twoPoints, c);
    EXPECT_FALSE(ceed::installHexNedelecApply(hex, twoPoints, basis));
    CeedBasisDestroy(&basis);
}

INSTANTIATE_TEST_SUITE_P(Resources, HexNedelecBasis,
                         ::testing::Values("/cpu/self/ref/serial", "/cpu/self/opt/blocked", "/cpu/self/avx/blocked"));

} // namespace
