// The numeric pass of COO assembly by dense element products against libCEED's own pass:
// same values in the same order, for one- and many-mode fields, nonsymmetric point matrices,
// different trial and test modes, signed and curl-oriented dofs, and fields of several
// components.
#include "OperatorPieces.hpp"

#include "Core/Weakforms/FastIntegrators/ElementMatrices.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"

using namespace vornel;
namespace ceed = vornel::Core::WeakForms::FastIntegrators::ceed;

namespace {

// The tests assemble one operator twice and compare the value arrays entry by entry. libceedValues
// gives the reference through CeedOperatorLinearAssemble, copying the result out of a temporary
// vector, and assembleCooValuesByElements fills a plain buffer from the same finalized operator.
// Both need the exact number of values, which the test works out from element dofs, elements and
// sub-operators. The fixture's base class starts the backend before either is called.
std::vector<double> libceedValues(ceed::CeedOp const& op, std::size_t length)
{
    Ceed ceed = ceed::internal::getCeedObjects()[0];
    CeedVector v = nullptr;
    CeedVectorCreate(ceed, static_cast<CeedSize>(length), &v);
    EXPECT_EQ(CeedOperatorLinearAssemble(op.op_, v), CEED_ERROR_SUCCESS);
    std::vector<double> values(length);
    CeedScalar const* p = nullptr;
    CeedVectorGetArrayRead(v, CEED_MEM_HOST, &p);
    std::copy(p, p + length, values.begin());
    CeedVectorRestoreArrayRead(v, &p);
    CeedVectorDestroy(&v);
    return values;
}

class ElementMatrices : public test::OnCeedResources
{
};

} // namespace

TEST_P(ElementMatrices, EqualLibceedsNumericPassInItsOrder)
{
    struct Case
    {
        char const* name;
        mfem::Element::Type type;
        bool hcurl;
        int order;
        int components;
        test::Kernel kernel;
        bool served;
    };
    auto const hex = mfem::Element::HEXAHEDRON, tet = mfem::Element::TETRAHEDRON;
    Case const cases[] = {
        {"H1 mass p3 hex", hex, false, 3, 1, test::h1Mass, true},
        {"nonsymmetric diffusion p2 hex", hex, false, 2, 9, test::matrixDiffusion, true},
        {"nonsymmetric diffusion p2 tet", tet, false, 2, 9, test::matrixDiffusion, true},
        {"value to gradient p2 tet", tet, false, 2, 3, test::newtonTangent, true},
        {"signed H(curl) mass p2 hex", hex, true, 2, 1, test::hcurlMass, true},
        {"signed curl-curl p1 tet", tet, true, 1, 1, test::curlCurl, true},
        {"curl-oriented H(curl) mass p2 tet", tet, true, 2, 1, test::hcurlMass, true},
        {"curl-oriented curl-curl p3 tet", tet, true, 3, 1, test::curlCurl, true},
        {"three-component elasticity p2 hex", hex, false, 2, 9, test::elasticity, true},
        {"three-component elasticity p1 tet", tet, false, 1, 9, test::elasticity, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Elasticity is recognised by its kernel function and is the one case here with three
        // field components; the others use a scalar or vector-element space with vector dimension
        // 1.
        int const vdim = c.kernel.function == test::elasticity.function ? 3 : 1;
        test::Pieces pieces(c.type, c.hcurl, c.order, c.components, vdim);
        int const n = pieces.fes->GetVSize();
        ceed::CeedOp op(n, n, pieces.ceed);
        // Two sub-operators, so the second one's values start after the first's.
        op.addSubOperator(pieces.singleStage(c.kernel), nullptr);
        op.addSubOperator(pieces.singleStage(c.kernel), nullptr);
        op.finalize();
        // Dofs per element count the components too: p1 elasticity on a tetrahedron has 4 * 3 =
        // 12.
        std::size_t const P = pieces.fes->GetFE(0)->GetDof() * vdim;
        // Each sub-operator adds a dense P by P block per element, so 12 dofs give 144 values, or
        // 288 per element for the two sub-operators.
        std::size_t const length = 2 * P * P * pieces.mesh.GetNE();
        auto const expected = libceedValues(op, length);
        // The fill value of 7 marks untouched entries: one that the pass skips stays 7 and shows
        // up as an error against libCEED's value.
        std::vector<double> got(length, 7.0);
        ASSERT_EQ(ceed::assembleCooValuesByElements(pieces.ceed, op.op_, got.data(), length), c.served);
        if (!c.served) {
            EXPECT_EQ(got, std::vector<double>(length, 7.0));
            continue;
        }
        double scale = 0.0, error = 0.0;
        for (std::size_t k = 0; k < length; ++k) {
            scale = std::max(scale, std::abs(expected[k]));
            error = std::max(error, std::abs(got[k] - expected[k]));
        }
        // The limit is relative to the largest expected entry. Because the comparison is strict, a
        // reference of nothing but zeros fails instead of passing unnoticed.
        EXPECT_LT(error, 1e-13 * scale);
        // A pattern of another length is not this operator's: nothing is written.
        std::vector<double> other(length - 1, 7.0);
        EXPECT_FALSE(ceed::assembleCooValuesByElements(pieces.ceed, op.op_, other.data(), other.size()));
        EXPECT_EQ(other, std::vector<double>(length - 1, 7.0));
    }
}

INSTANTIATE_TEST_SUITE_P(Resources, ElementMatrices, ::testing::ValuesIn(test::ceedResources()));
