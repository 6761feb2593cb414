// The operator wrappers and COO assembly on a libCEED H1 mass operator built from the
// backend's own pieces, checked against MFEM's assembled mass matrix.
#include "CeedTestSupport.hpp"

#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/Basis.hpp"
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/Restriction.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1mass_scalar_33_qf.h"

using namespace vornel;
namespace ceed = vornel::Core::WeakForms::FastIntegrators::ceed;

namespace {

// Everything one mass operator needs, released in reverse order of creation.
struct MassSetUp
{
    // Members are destroyed in reverse order, so the declaration order matters: each space points
    // at the mesh and its collection, and the grid function at its space, so each must come after
    // what it uses.
    mfem::Mesh mesh;
    mfem::H1_FECollection fec{2, 3};
    std::unique_ptr<mfem::FiniteElementSpace> fes;
    mfem::L2_FECollection attrFec{0, 3};
    std::unique_ptr<mfem::FiniteElementSpace> attrFes;
    std::unique_ptr<mfem::GridFunction> attributes;
    // These lists own one libCEED reference per handle. They grow with each massOperator call, and
    // the destructor drains them.
    std::vector<CeedElemRestriction> restrictions;
    std::vector<CeedBasis> bases;
    std::vector<CeedVector> vectors;

    explicit MassSetUp(mfem::Element::Type type) : mesh(test::cube(2, type, true))
    {
        // Gives the mesh a nodal grid function. Without it GetNodes() is null, and massOperator
        // dereferences it.
        mesh.EnsureNodes();
        fes = std::make_unique<mfem::FiniteElementSpace>(&mesh, &fec);
        // Order 0 gives one constant per element, so attributes holds a single value for each
        // element.
        attrFes = std::make_unique<mfem::FiniteElementSpace>(&mesh, &attrFec);
        attributes = std::make_unique<mfem::GridFunction>(attrFes.get());
        *attributes = 1.0;
    }

    ~MassSetUp()
    {
        for (auto& v : vectors) CeedVectorDestroy(&v);
        for (auto& b : bases) CeedBasisDestroy(&b);
        for (auto& r : restrictions) CeedElemRestrictionDestroy(&r);
    }

    // One sub-operator over all elements, with the scalar coefficient c at every point.
    CeedOperator massOperator(double c)
    {
        // Takes the first context of the backend, so a backend must have been started before this
        // runs. The local variable does not hide the namespace in ceed::, because a lookup before
        // :: considers only namespaces, types and templates.
        Ceed ceed = ceed::internal::getCeedObjects()[0];
        std::vector<int> elements(mesh.GetNE());
        for (int e = 0; e < mesh.GetNE(); ++e) elements[e] = e;
        // Order 4 is the degree of a product of two quadratic shape functions. mfemMass asks for
        // the same rule, so both sides sum over the same points and agree to rounding even where
        // the rule is not exact.
        auto const& ir = mfem::IntRules.Get(fes->GetFE(0)->GetGeomType(), 4);
        int const Q = ir.GetNPoints(), ne = mesh.GetNE();
        auto& nodesFes = *mesh.GetNodes()->FESpace();
        // The new slot is filled through a pointer that is used only during the call, because a
        // later emplace_back may move the list. What is returned is a copy of the handle, which
        // stays valid after such a move.
        auto restriction = [&](mfem::FiniteElementSpace const& s) {
            restrictions.emplace_back();
            ceed::initRestriction(s, elements, false, false, false, ceed, &restrictions.back());
            return restrictions.back();
        };
        auto basis = [&](mfem::FiniteElementSpace const& s) {
            bases.emplace_back();
            ceed::initBasis(*s.GetFE(0), ir, s.GetVDim(), ceed, &bases.back());
            return bases.back();
        };
        auto bound = [&](mfem::Vector const& v) {
            vectors.emplace_back();
            ceed::initCeedVector(v, ceed, &vectors.back(), true);
            return vectors.back();
        };
        // Creates a restriction and a vector for data stored per quadrature point. Point q of
        // component c in element e sits at q + c*Q + e*Q*comps: with Q = 27 and comps = 11, point
        // 5 of component 2 in element 1 is at 5 + 54 + 297 = 356.
        auto strided = [&](int comps) {
            CeedInt const strides[3] = {1, Q, Q * comps};
            restrictions.emplace_back();
            // The cast comes first so that the whole product is computed in CeedSize rather than
            // int.
            CeedElemRestrictionCreateStrided(ceed, ne, Q, comps, static_cast<CeedSize>(ne) * Q * comps, strides,
                                             &restrictions.back());
            vectors.emplace_back();
            CeedVectorCreate(ceed, static_cast<CeedSize>(ne) * Q * comps, &vectors.back());
            return std::pair{restrictions.back(), vectors.back()};
        };
        auto nodesR = restriction(nodesFes);
        auto nodesB = basis(nodesFes);
        auto nodesV = bound(*mesh.GetNodes());
        auto attrR = restriction(*attrFes);
        auto attrB = basis(*attrFes);
        auto attrV = bound(*attributes);
        // In 3D each point needs 11 numbers: the attribute, the weight times det J, and the 9
        // entries of the inverse Jacobian.
        auto [geomR, geomV] = strided(11);
        ceed::assembleCeedGeometryData(ceed, nodesR, nodesB, nodesV, attrR, attrB, attrV, geomV, geomR);
        auto [coeffR, coeffV] = strided(1);
        CeedVectorSetValue(coeffV, c);
        ceed::CeedQFunctionInfo info;
        info.qfunction = f_apply_h1mass_scalar_33;
        info.source = "qfunctions/33/h1mass_scalar_33_qf.h:f_apply_h1mass_scalar_33";
        // A mass term multiplies values by values, so neither side needs gradients.
        info.trial_ops = info.test_ops = ceed::EvalMode::Interp;
        info.coeff = coeffV;
        info.coeff_restriction = coeffR;
        auto spaceR = restriction(*fes);
        auto spaceB = basis(*fes);
        CeedOperator op = nullptr;
        // Trial and test side get the same restriction and basis, which makes the operator square
        // and symmetric.
        ceed::assembleCeedOperator(info, nullptr, 0, ceed, spaceR, spaceR, spaceB, spaceB, geomV, geomR, &op);
        // This handle is not put in the lists above, so the destructor does not release it. Every
        // caller passes it straight to addSubOperator.
        return op;
    }

    // Builds the reference matrix with MFEM alone, for the same space and coefficient.
    std::unique_ptr<mfem::SparseMatrix> mfemMass(double c)
    {
        mfem::ConstantCoefficient coefficient(c);
        mfem::BilinearForm a(fes.get());
        // The form takes ownership of the integrator and deletes it, hence the bare new.
        auto* integrator = new mfem::MassIntegrator(coefficient);
        // Left alone, the integrator would choose its own rule, which also depends on the element
        // transformation. Pinning it keeps the comparison at rounding level.
        integrator->SetIntRule(&mfem::IntRules.Get(fes->GetFE(0)->GetGeomType(), 4));
        a.AddDomainIntegrator(integrator);
        a.Assemble();
        a.Finalize();
        // LoseMat makes the form give up its matrix, which would otherwise be deleted with the
        // form on return.
        return std::unique_ptr<mfem::SparseMatrix>(a.LoseMat());
    }
};

// Largest entry of a - b relative to the largest entry of b, so b is the reference and the
// arguments are not interchangeable. For a = (1, 2.5) and b = (1, 2) it gives 0.5 / 2 = 0.25. The
// floor of 1e-300 makes two zero vectors give 0 instead of NaN.
double maxDifference(mfem::Vector const& a, mfem::Vector const& b)
{
    mfem::Vector d(a);
    d -= b;
    return d.Normlinf() / std::max(1e-300, b.Normlinf());
}

// The parameter is a libCEED resource string. SetUp starts that backend before each test body,
// which the later getCeedObjects()[0] calls depend on.
class CeedOperatorWrappers : public ::testing::TestWithParam<std::string>
{
  protected:
    void SetUp() override { test::startBackend(GetParam()); }
};

} // namespace

// Compares each way of getting numbers out of a CeedOp with one MFEM matrix: products, diagonal,
// sparse matrix and triplets. Two sub-operators are used so that their summation is exercised
// throughout.
TEST_P(CeedOperatorWrappers, ProductsDiagonalAndAssemblyMatchMfem)
{
    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON}) {
        SCOPED_TRACE(type == mfem::Element::HEXAHEDRON ? "hex" : "tet");
        MassSetUp setUp(type);
        int const n = setUp.fes->GetVSize();
        // The mass matrix is linear in its coefficient, so the sub-operators with 1.0 and 1.5
        // below must add up to this one with 2.5.
        auto const M = setUp.mfemMass(2.5);
        ceed::CeedOp op(n, n, ceed::internal::getCeedObjects()[0]);
        op.addSubOperator(setUp.massOperator(1.0), nullptr);
        op.addSubOperator(setUp.massOperator(1.5), nullptr);
        op.finalize();

        mfem::Vector x(n), y(n), expected(n);
        x.Randomize(1);
        y = 1e30; // old contents are discarded
        op.Mult(x, y);
        M->Mult(x, expected);
        EXPECT_LT(maxDifference(y, expected), 1e-13);
        // y already holds M x, so adding once more must give 2 M x.
        op.AddMult(x, y);
        expected *= 2.0;
        EXPECT_LT(maxDifference(y, expected), 1e-13);

        mfem::Vector diag(n), mfemDiag(n);
        // A stale non-zero fill: if the diagonal were added to instead of overwritten, every entry
        // would be off by 7.
        diag = 7.0;
        op.AssembleDiagonal(diag);
        M->GetDiag(mfemDiag);
        EXPECT_LT(maxDifference(diag, mfemDiag), 1e-13);

        auto const assembled = ceed::ceedOperatorFullAssemble(op, false, false);
        // Add returns a new matrix that the caller owns. The bound below is scaled by the largest
        // entry of M, so it does not depend on the size of the elements.
        std::unique_ptr<mfem::SparseMatrix> diff(mfem::Add(1.0, *assembled, -1.0, *M));
        EXPECT_LT(diff->MaxNorm(), 1e-13 * M->MaxNorm());
        // The map starts empty, the first assembly fills it and the second reuses it. Reuse must
        // leave the triplet count and the column indices unchanged.
        std::optional<ceed::CooToCsrMap> map;
        auto const first = ceed::ceedOperatorFullAssemble(op, map);
        ASSERT_TRUE(map.has_value());
        auto const length = map->cooLength();
        auto const second = ceed::ceedOperatorFullAssemble(op, map);
        EXPECT_EQ(map->cooLength(), length);
        EXPECT_EQ(std::vector<int>(first->GetJ(), first->GetJ() + first->NumNonZeroElems()),
                  std::vector<int>(second->GetJ(), second->GetJ() + second->NumNonZeroElems()));
        auto const triplets = ceed::ceedOperatorAssembleCooPortable(op, false);
        // The -1 fill shows that values are overwritten. The comparison is exact, so this call
        // must produce the same values in the same order as the triplets above.
        std::vector<double> values(triplets.values.size(), -1.0);
        ceed::ceedOperatorAssembleCooValues(op, values);
        EXPECT_EQ(values, triplets.values);
        // Should a row and column pair occur more than once, its values have to be summed here for
        // the result to equal M.
        auto const fromTriplets = ceed::cooToSparseMatrix(n, n, triplets.rows, triplets.cols, triplets.values);
        std::unique_ptr<mfem::SparseMatrix> diff2(mfem::Add(1.0, *fromTriplets, -1.0, *M));
        EXPECT_LT(diff2->MaxNorm(), 1e-13 * M->MaxNorm());
        // With the flag set, entries that are exactly zero are left out, so the list may shrink
        // but never grow.
        auto const dropped = ceed::ceedOperatorAssembleCooPortable(op, true);
        EXPECT_LE(dropped.values.size(), triplets.values.size());
        for (double v : dropped.values) EXPECT_NE(v, 0.0);

        // Row scaling enters the products but not the diagonal.
        op.scale_.SetSize(n);
        op.scale_.Randomize(4);
        op.Mult(x, y);
        M->Mult(x, expected);
        // Multiplying by a vector works entry by entry: a scale of 0.5 on a row where M x is 4
        // must give 2.
        expected *= op.scale_;
        EXPECT_LT(maxDifference(y, expected), 1e-13);
        op.AssembleDiagonal(diag);
        EXPECT_LT(maxDifference(diag, mfemDiag), 1e-13);
    }
}

// Covers the calls a CeedOp must reject, then the symmetric, transposed and summed variants, and
// finally operators with nothing in them.
TEST_P(CeedOperatorWrappers, RefusalsAndSymmetricAndSummedOperators)
{
    MassSetUp setUp(mfem::Element::HEXAHEDRON);
    int const n = setUp.fes->GetVSize();
    Ceed ceed = ceed::internal::getCeedObjects()[0];
    auto const M = setUp.mfemMass(1.0);
    mfem::Vector x(n), y(n), z(n), expected(n);
    x.Randomize(2);

    // The null second argument of addSubOperator means no transpose is supplied, which the first
    // refusal relies on.
    ceed::CeedOp plain(n, n, ceed);
    plain.addSubOperator(setUp.massOperator(1.0), nullptr);
    plain.finalize();
    struct Refusal
    {
        std::function<void()> call;
        char const* message;
    };
    mfem::Vector shortDiag(n - 1);
    // NaN has its own case because every ordered comparison with it is false, so a test of the
    // form "difference greater than tolerance" would let it through. The wrong-size call appears
    // twice to look for two separate parts of the message, the text and the failed condition.
    Refusal const refusals[] = {
        {[&] { plain.MultTranspose(x, y); }, "the operator was built without a transpose"},
        {[&] { plain.AddMult(x, y, 2.0); }, "CeedOp::AddMult only supports coefficient = 1.0!"},
        {[&] { plain.AddMult(x, y, std::nan("")); }, "CeedOp::AddMult only supports coefficient = 1.0!"},
        {[&] { plain.AddMultTranspose(x, y, 0.5); }, "CeedOp::AddMultTranspose only supports coefficient = 1.0!"},
        {[&] { plain.AssembleDiagonal(shortDiag); }, "Invalid size for diagonal vector!"},
        {[&] { ceed::CeedOp(n, n, nullptr); }, "CeedOp: null Ceed context!"},
        {[&] { ceed::CeedOp wrong(n + 1, n, ceed); wrong.addSubOperator(setUp.massOperator(1.0), nullptr); },
         "Dimensions mismatch for CeedOperator!"},
        {[&] { ceed::CeedOp wrong(n + 1, n, ceed); wrong.addSubOperator(setUp.massOperator(1.0), nullptr); },
         "(l_in < 0 || static_cast<int>(l_in) == width) && (l_out < 0 || static_cast<int>(l_out) == height)"},
        {[&] { ceed::ceedOperatorFullAssemble(plain, false, true); },
         "operatorCOOtoCSR: set (average duplicates) mode is unused and unsupported."},
    };
    for (auto const& r : refusals)
        EXPECT_NE(test::thrownMessage(r.call).find(r.message), std::string::npos) << r.message;

    ceed::SymmetricCeedOp symmetric(n, n, ceed);
    symmetric.addSubOperator(setUp.massOperator(1.0), nullptr);
    symmetric.finalize();
    symmetric.Mult(x, y);
    symmetric.MultTranspose(x, z);
    // Exact equality is expected because the transpose product of a symmetric operator is the
    // forward product, computed again from the same input.
    EXPECT_EQ(maxDifference(z, y), 0.0);

    // An operator with its transpose applies it.
    ceed::CeedOp withTranspose(n, n, ceed);
    // The mass operator can stand in for its own transpose because M is symmetric. Two separate
    // handles are built, one for each role.
    withTranspose.addSubOperator(setUp.massOperator(1.0), setUp.massOperator(1.0));
    withTranspose.finalize();
    withTranspose.MultTranspose(x, z);
    M->MultTranspose(x, expected);
    EXPECT_LT(maxDifference(z, expected), 1e-13);

    std::vector<std::unique_ptr<ceed::CeedOp>> ops;
    for (double c : {1.0, 2.0}) {
        ops.push_back(std::make_unique<ceed::CeedOp>(n, n, ceed));
        ops.back()->addSubOperator(setUp.massOperator(c), nullptr);
        ops.back()->finalize();
    }
    // A null entry must be skipped, leaving a sum of 1.0 and 2.0 and therefore 3 M x below.
    ops.push_back(nullptr);
    ceed::ParallelCeedOp sum(n, n, std::move(ops));
    // Starts with size 0, so Mult has to size it to n itself.
    mfem::Vector out;
    sum.Mult(x, out);
    M->Mult(x, expected);
    expected *= 3.0;
    EXPECT_LT(maxDifference(out, expected), 1e-13);
    out = 0.0;
    // Unlike a plain CeedOp, the sum accepts a coefficient other than 1. Starting from zero, the
    // result is 2 * 3 M x = 6 M x.
    sum.AddMult(x, out, 2.0);
    expected *= 2.0;
    EXPECT_LT(maxDifference(out, expected), 1e-13);

    // A sub-operator that fails after clearing its output, as a failing libCEED call does:
    // the caller's vector keeps what it held, and the sub-operators after it do not run.
    struct Failing : ceed::CeedOp
    {
        Failing(int size, Ceed c, int* runs) : ceed::CeedOp(size, size, c), runs(runs) {}
        void Mult(mfem::Vector const&, mfem::Vector& y) const override
        {
            // Counts before throwing, so a failed call is included.
            ++*runs;
            // If the sum handed the caller's vector straight to the sub-operator, this line would
            // wipe it, and the check on kept would fail.
            y = 0.0;
            throw std::runtime_error("sub-operator failed");
        }
        int* runs;
    };
    // One sub-operator covers the case where a sum could be tempted to write directly into the
    // output. With three, a run count of 1 proves that the second and third were not reached.
    for (int count : {1, 3}) {
        int runs = 0;
        std::vector<std::unique_ptr<ceed::CeedOp>> failing;
        for (int i = 0; i < count; ++i) {
            failing.push_back(std::make_unique<Failing>(n, ceed, &runs));
            failing.back()->finalize();
        }
        ceed::ParallelCeedOp failingSum(n, n, std::move(failing));
        // Deliberately not of size n: the size check below shows that the output is not resized
        // either when a sub-operator throws.
        mfem::Vector kept(n + 2);
        kept = 7.0;
        EXPECT_NE(test::thrownMessage([&] { failingSum.Mult(x, kept); }).find("sub-operator failed"),
                  std::string::npos);
        EXPECT_EQ(runs, 1) << count;
        EXPECT_EQ(kept.Size(), n + 2) << count;
        EXPECT_EQ(kept.Min(), 7.0) << count;
    }

    // A sum without operators is the zero operator: it still resizes the output, here from 3 to n,
    // and fills it with zeros.
    ceed::ParallelCeedOp none(n, n, {});
    mfem::Vector resized(3);
    none.Mult(x, resized);
    EXPECT_EQ(resized.Size(), n);
    EXPECT_EQ(resized.Normlinf(), 0.0);

    ceed::CeedOp empty(n, n, ceed);
    empty.finalize();
    std::optional<ceed::CooToCsrMap> map;
    auto const E = ceed::ceedOperatorFullAssemble(empty, map);
    // With no entries there is nothing to map, so a caller cannot assume that the map is set after
    // an assembly.
    EXPECT_FALSE(map.has_value());
    EXPECT_EQ(E->NumNonZeroElems(), 0);
    EXPECT_TRUE(ceed::ceedOperatorAssembleCooPortable(empty, false).rows.empty());
    // There are no triplets to write, yet the whole buffer must be cleared, whatever its size.
    std::vector<double> zeros(5, 3.0);
    ceed::ceedOperatorAssembleCooValues(empty, zeros);
    EXPECT_EQ(zeros, std::vector<double>(5, 0.0));
}

// Checks the layout of the geometry data on a case that can be worked out by hand. With a single
// element, component c of point q is simply g[c * Q + q].
TEST_P(CeedOperatorWrappers, GeometryRecordOfAScaledQuadrilateral)
{
    // xi -> (2 xi_0, 3 xi_1): det J = 6 and J^-1 = diag(1/2, 1/3).
    auto mesh = mfem::Mesh::MakeCartesian2D(1, 1, mfem::Element::QUADRILATERAL, false, 2.0, 3.0);
    mesh.EnsureNodes();
    Ceed ceed = ceed::internal::getCeedObjects()[0];
    auto& nodesFes = *mesh.GetNodes()->FESpace();
    mfem::L2_FECollection l2(0, 2);
    mfem::FiniteElementSpace attrFes(&mesh, &l2);
    mfem::GridFunction attr(&attrFes);
    attr = 4.0;
    // Order 2 on the square gives 2 x 2 Gauss points of weight 0.25 each, so the weight component
    // should come out as 6 * 0.25 = 1.5.
    auto const& ir = mfem::IntRules.Get(mfem::Geometry::SQUARE, 2);
    int const Q = ir.GetNPoints();
    CeedElemRestriction nodesR = nullptr, attrR = nullptr, geomR = nullptr;
    CeedBasis nodesB = nullptr, attrB = nullptr;
    CeedVector nodesV = nullptr, attrV = nullptr, geomV = nullptr;
    ceed::initRestriction(nodesFes, {0}, false, false, false, ceed, &nodesR);
    // Two components, because the nodes store x and y. The attribute basis below has one.
    ceed::initBasis(*nodesFes.GetFE(0), ir, 2, ceed, &nodesB);
    ceed::initCeedVector(*mesh.GetNodes(), ceed, &nodesV, true);
    ceed::initRestriction(attrFes, {0}, false, false, false, ceed, &attrR);
    ceed::initBasis(*attrFes.GetFE(0), ir, 1, ceed, &attrB);
    ceed::initCeedVector(attr, ceed, &attrV, true);
    // In 2D a point needs 6 numbers: attribute, weight times det J, and the 4 entries of the
    // inverse Jacobian.
    CeedInt const strides[3] = {1, Q, Q * 6};
    CeedElemRestrictionCreateStrided(ceed, 1, Q, 6, 6 * Q, strides, &geomR);
    CeedVectorCreate(ceed, 6 * Q, &geomV);
    ceed::assembleCeedGeometryData(ceed, nodesR, nodesB, nodesV, attrR, attrB, attrV, geomV, geomR);
    CeedInt spaceDim = 0;
    ceed::ceedGeometryDataGetSpaceDimension(geomR, 2, &spaceDim);
    // Of the 6 components, 4 belong to the inverse Jacobian, and 4 = 2 x 2 for a two-dimensional
    // element in the plane.
    EXPECT_EQ(spaceDim, 2);
    CeedScalar const* g = nullptr;
    CeedVectorGetArrayRead(geomV, CEED_MEM_HOST, &g);
    for (int q = 0; q < Q; ++q) {
        // Tensor weights on the unit square, normalised per direction by the basis.
        EXPECT_DOUBLE_EQ(g[q], 4.0);
        EXPECT_NEAR(g[Q + q], 6.0 * ir.IntPoint(q).weight, 1e-14);
        // The two off-diagonal entries are both zero, so this case does not tell row order from
        // column order.
        EXPECT_NEAR(g[2 * Q + q], 0.5, 1e-14);
        EXPECT_NEAR(g[3 * Q + q], 0.0, 1e-14);
        EXPECT_NEAR(g[4 * Q + q], 0.0, 1e-14);
        EXPECT_NEAR(g[5 * Q + q], 1.0 / 3.0, 1e-14);
    }
    // The read pointer has to be returned before the vector is passed as an output again or
    // destroyed.
    CeedVectorRestoreArrayRead(geomV, &g);
    CeedElemRestrictionDestroy(&geomR);
    CeedElemRestriction tooSmall = nullptr;
    // One component fewer than a 2D record needs. The strides still describe 6 components, but the
    // element stride has no effect with only one element.
    CeedElemRestrictionCreateStrided(ceed, 1, Q, 5, 5 * Q, strides, &tooSmall);
    EXPECT_NE(test::thrownMessage([&] {
                  ceed::assembleCeedGeometryData(ceed, nodesR, nodesB, nodesV, attrR, attrB, attrV, geomV, tooSmall);
              }).find("Insufficient storage for geometry quadrature data!"),
              std::string::npos);
    // geomR is absent because it was already released above.
    for (auto* r : {&nodesR, &attrR, &tooSmall}) CeedElemRestrictionDestroy(r);
    for (auto* b : {&nodesB, &attrB}) CeedBasisDestroy(b);
    for (auto* v : {&nodesV, &attrV, &geomV}) CeedVectorDestroy(v);
}

// Runs every test of the fixture once for each resource string.
INSTANTIATE_TEST_SUITE_P(Resources, CeedOperatorWrappers, ::testing::ValuesIn(test::ceedResources()));
