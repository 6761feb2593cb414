// Restriction and basis together must give, at the rule's points, exactly the reference-space
// values, gradients, curls and divergences MFEM computes for the same field.
#include "CeedTestSupport.hpp"

#include "Core/Weakforms/FastIntegrators/Basis.hpp"
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/Restriction.hpp"

#include <ceed.h>

using namespace vornel;
namespace ceed = vornel::Core::WeakForms::FastIntegrators::ceed;

namespace {

// Three parameterized tests check libCEED restrictions, bases and interpolators against MFEM, once
// per CPU resource. For the first, ceedAtPoints drives a field through restriction, basis and an
// identity kernel, while mfemReference pulls MFEM's physical result back to the reference element;
// the Quantity of a case picks both the libCEED evaluation mode and the pull-back. The second
// applies an assembled interpolator forward and transposed beside MFEM's discrete operator, and
// the third reads boundary values through a restriction and compares them with the field itself.
// The fixture starts the backend before each test body, which the calls to getCeedObjects()[0]
// depend on.
enum class Quantity
{
    Value,
    Gradient,
    Curl,
    Divergence
};

// The field at the points through an identity kernel: [element][component][point].
std::vector<double> ceedAtPoints(mfem::GridFunction const& gf, mfem::IntegrationRule const& ir, CeedEvalMode mode,
                                 int size)
{
    auto const& fes = *gf.FESpace();
    Ceed c = ceed::internal::getCeedObjects()[0];
    int const ne = fes.GetNE();
    int const Q = ir.GetNPoints();
    std::vector<int> elements(ne);
    // The list names each element in mesh order, so block e of the output belongs to mesh element
    // e, which the caller's indexing relies on.
    for (int e = 0; e < ne; ++e) elements[e] = e;
    CeedElemRestriction restr = nullptr, qrestr = nullptr;
    CeedBasis basis = nullptr;
    CeedQFunction qf = nullptr;
    CeedOperator op = nullptr;
    CeedVector u = nullptr, v = nullptr;
    ceed::initRestriction(fes, elements, false, false, false, c, &restr);
    // Element 0 supplies the basis for the whole mesh, so the space must hold a single element
    // type and order.
    ceed::initBasis(*fes.GetFE(0), ir, fes.GetVDim(), c, &basis);
    // The strides are for point, component and element, in that order: points run fastest, then
    // components, then elements. The caller's index into the result must follow the same layout.
    CeedInt const strides[3] = {1, Q, Q * size};
    EXPECT_EQ(CeedElemRestrictionCreateStrided(c, ne, Q, size, static_cast<CeedSize>(ne) * Q * size, strides, &qrestr), 0);
    // The identity kernel copies its input, so the output is exactly what the basis produced, with
    // no geometry factor or weight in it. It names its fields "input" and "output", and the
    // operator's fields below must use those names.
    EXPECT_EQ(CeedQFunctionCreateIdentity(c, size, mode, CEED_EVAL_NONE, &qf), 0);
    EXPECT_EQ(CeedOperatorCreate(c, qf, nullptr, nullptr, &op), 0);
    EXPECT_EQ(CeedOperatorSetField(op, "input", restr, basis, CEED_VECTOR_ACTIVE), 0);
    // The output has no basis: values at the points go straight through the strided restriction
    // into v.
    EXPECT_EQ(CeedOperatorSetField(op, "output", qrestr, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE), 0);
    ceed::initCeedVector(gf, c, &u, true);
    EXPECT_EQ(CeedVectorCreate(c, static_cast<CeedSize>(ne) * Q * size, &v), 0);
    EXPECT_EQ(CeedOperatorApply(op, u, v, CEED_REQUEST_IMMEDIATE), 0);
    std::vector<double> out(static_cast<std::size_t>(ne) * Q * size);
    CeedScalar const* p = nullptr;
    EXPECT_EQ(CeedVectorGetArrayRead(v, CEED_MEM_HOST, &p), 0);
    // The array behind p is only borrowed from v, so the values are copied out before the read
    // access ends and v is destroyed.
    std::copy(p, p + out.size(), out.begin());
    CeedVectorRestoreArrayRead(v, &p);
    CeedVectorDestroy(&u);
    CeedVectorDestroy(&v);
    CeedOperatorDestroy(&op);
    CeedQFunctionDestroy(&qf);
    CeedBasisDestroy(&basis);
    CeedElemRestrictionDestroy(&qrestr);
    CeedElemRestrictionDestroy(&restr);
    return out;
}

// MFEM's physical quantity pulled back to the reference element.
mfem::Vector mfemReference(mfem::GridFunction const& gf, mfem::ElementTransformation& T, Quantity q)
{
    // Both J and its determinant belong to the integration point last set on T, so the caller must
    // set that point before calling.
    auto const& J = T.Jacobian();
    double const det = T.Weight();
    mfem::DenseMatrix Jinv(3);
    mfem::CalcInverse(J, Jinv);
    mfem::Vector phys(3), ref(3);
    switch (q) {
    case Quantity::Value:
        // A scalar field has the same value in reference and physical space, so it needs no
        // pull-back and comes back as a vector of length 1.
        if (gf.FESpace()->FEColl()->GetRangeType(3) == mfem::FiniteElement::SCALAR) {
            ref.SetSize(1);
            ref(0) = gf.GetValue(T, T.GetIntPoint());
            return ref;
        }
        gf.GetVectorValue(T, T.GetIntPoint(), phys);
        if (gf.FESpace()->FEColl()->GetMapType(3) == mfem::FiniteElement::H_CURL)
            J.MultTranspose(phys, ref); // covariant: v = J^-T v_ref
        else {
            Jinv.Mult(phys, ref); // contravariant: v = J v_ref / det J
            ref *= det;
        }
        return ref;
    case Quantity::Gradient:
        gf.GetGradient(T, phys);
        // By the chain rule the reference gradient is J^T times the physical one. If an element is
        // stretched by 2 along x, a physical slope of 3 becomes a reference slope of 6.
        J.MultTranspose(phys, ref);
        return ref;
    case Quantity::Curl:
        gf.GetCurl(T, phys);
        // The curl of an H(curl) field maps as J curl_ref / det J, like an H(div) value, so it is
        // undone by the inverse Jacobian and then the determinant.
        Jinv.Mult(phys, ref);
        ref *= det;
        return ref;
    case Quantity::Divergence:
        ref.SetSize(1);
        // Divergence scales with 1 / det J. On an element shrunk by half in each direction det J
        // is 1/8, so a physical divergence of 8 gives a reference value of 1.
        ref(0) = det * gf.GetDivergence(T);
        return ref;
    }
    return ref;
}

struct Case
{
    char const* name;
    mfem::Element::Type type;
    int family; // 0 H1, 1 ND, 2 RT
    int order;
    Quantity quantity;
};

// MFEM numbers Raviart-Thomas spaces from 0, so order 2 in the case table becomes
// RT_FECollection(1, 3), while H1 and ND take the order as it is. A family other than 0 or 1 ends
// up as RT.
std::unique_ptr<mfem::FiniteElementCollection> collection(int family, int order)
{
    if (family == 0) return std::make_unique<mfem::H1_FECollection>(order, 3);
    if (family == 1) return std::make_unique<mfem::ND_FECollection>(order, 3);
    return std::make_unique<mfem::RT_FECollection>(order - 1, 3);
}

class CeedRestrictionBasis : public ::testing::TestWithParam<std::string>
{
  protected:
    void SetUp() override { test::startBackend(GetParam()); }
};

} // namespace

TEST_P(CeedRestrictionBasis, ReproduceMfemAtTheRulePoints)
{
    Case const cases[] = {
        {"H1 p2 hex value", mfem::Element::HEXAHEDRON, 0, 2, Quantity::Value},
        {"H1 p2 hex gradient", mfem::Element::HEXAHEDRON, 0, 2, Quantity::Gradient},
        {"H1 p3 tet gradient", mfem::Element::TETRAHEDRON, 0, 3, Quantity::Gradient},
        {"ND p1 hex value", mfem::Element::HEXAHEDRON, 1, 1, Quantity::Value},
        {"ND p2 hex curl", mfem::Element::HEXAHEDRON, 1, 2, Quantity::Curl},
        {"ND p1 tet curl", mfem::Element::TETRAHEDRON, 1, 1, Quantity::Curl},
        {"ND p2 tet value", mfem::Element::TETRAHEDRON, 1, 2, Quantity::Value},
        {"ND p3 tet curl", mfem::Element::TETRAHEDRON, 1, 3, Quantity::Curl},
        {"RT p2 hex divergence", mfem::Element::HEXAHEDRON, 2, 2, Quantity::Divergence},
        {"RT p2 tet value", mfem::Element::TETRAHEDRON, 2, 2, Quantity::Value},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The warp makes the Jacobian vary within elements, so a pull-back with a wrong or missing
        // factor could not pass by luck, as it might on a unit-like element.
        auto mesh = test::cube(2, c.type, true);
        auto fec = collection(c.family, c.order);
        mfem::FiniteElementSpace fes(&mesh, fec.get());
        mfem::GridFunction gf(&fes);
        // Random dofs give each basis function its own weight, so a swapped dof or a flipped sign
        // shows up in the values. The fixed seed keeps runs repeatable.
        gf.Randomize(17);
        // Order 2 asks for a rule exact to degree 5. The same rule object feeds both sides, so
        // index q means the same point in each.
        auto const& ir = mfem::IntRules.Get(fes.GetFE(0)->GetGeomType(), 2 * c.order + 1);
        int const Q = ir.GetNPoints();
        CeedEvalMode const mode = c.quantity == Quantity::Value      ? CEED_EVAL_INTERP
                                  : c.quantity == Quantity::Gradient ? CEED_EVAL_GRAD
                                  : c.quantity == Quantity::Curl     ? CEED_EVAL_CURL
                                                                     : CEED_EVAL_DIV;
        // This is the number of values per point: 1 for a divergence or an H1 value, 3 for
        // gradients, curls and vector values. It must agree with the length of the vector
        // mfemReference returns.
        int const size = (c.quantity == Quantity::Divergence || (c.family == 0 && c.quantity == Quantity::Value)) ? 1 : 3;
        auto const values = ceedAtPoints(gf, ir, mode, size);
        double worst = 0.0, scale = 0.0;
        for (int e = 0; e < fes.GetNE(); ++e) {
            auto* T = mesh.GetElementTransformation(e);
            for (int q = 0; q < Q; ++q) {
                // The point has to be set before mfemReference runs, because that function takes
                // the Jacobian, the determinant and the field value at T's current point.
                T->SetIntPoint(&ir.IntPoint(q));
                auto const expected = mfemReference(gf, *T, c.quantity);
                for (int k = 0; k < size; ++k) {
                    // With 27 points and 3 components, element 1, component 2, point 5 is read at
                    // (1 * 3 + 2) * 27 + 5 = 140, which is also 5 * 1 + 2 * 27 + 1 * 81 by the
                    // strides in ceedAtPoints.
                    double const got = values[(static_cast<std::size_t>(e) * size + k) * Q + q];
                    worst = std::max(worst, std::abs(got - expected(k)));
                    scale = std::max(scale, std::abs(expected(k)));
                }
            }
        }
        // The limit is relative for large fields and absolute for small ones: a scale of 40 allows
        // 4e-11, a scale of 0.2 still allows 1e-12.
        EXPECT_LT(worst, 1e-12 * std::max(1.0, scale));
    }
}

// The discrete interpolator and its transpose act on one element as the library's discrete
// operator does: the gradient into Nedelec edges (with their orientation signs) and the
// change of order within H1.
TEST_P(CeedRestrictionBasis, InterpolatorsEqualTheLibrarysDiscreteOperatorsOnOneElement)
{
    struct Pair
    {
        char const* name;
        int testFamily, testOrder;
    };
    Pair const pairs[] = {{"H1 p1 to ND p1 gradient", 1, 1}, {"H1 p1 to H1 p2 transfer", 0, 2}};
    // With a single element no dof is shared, so the global vectors hold just that element's dofs
    // and no summing between neighbours can hide a wrong entry.
    auto mesh = test::cube(1, mfem::Element::HEXAHEDRON, false);
    mfem::H1_FECollection trialFec(1, 3);
    mfem::FiniteElementSpace trial(&mesh, &trialFec);
    Ceed c = ceed::internal::getCeedObjects()[0];
    for (auto const& pair : pairs) {
        SCOPED_TRACE(pair.name);
        auto testFec = collection(pair.testFamily, pair.testOrder);
        mfem::FiniteElementSpace test(&mesh, testFec.get());
        mfem::DiscreteLinearOperator expected(&trial, &test);
        // The form takes ownership of the interpolator, so the raw new needs no matching delete.
        if (pair.testFamily == 1)
            expected.AddDomainInterpolator(new mfem::GradientInterpolator);
        else
            expected.AddDomainInterpolator(new mfem::IdentityInterpolator);
        expected.Assemble();
        expected.Finalize();

        // The interpolation matrix is in the elements' native dof order.
        CeedElemRestriction a = nullptr, b = nullptr;
        CeedBasis basis = nullptr;
        ceed::initRestriction(trial, {0}, false, true, false, c, &a);
        ceed::initRestriction(test, {0}, false, true, false, c, &b);
        // Trial comes before test here, as in the restrictions a and b; the two ones are the
        // vector dimensions, which the refusal at the end of this test sets to 3.
        ceed::initInterpolatorBasis(*trial.GetFE(0), *test.GetFE(0), 1, 1, c, &basis);
        CeedOperator forward = nullptr, backward = nullptr;
        ceed::assembleCeedInterpolator(c, a, b, basis, &forward, &backward);
        // Height comes first, then width: rows are test dofs and columns trial dofs. On this one
        // hexahedron that is 12 by 8 for the gradient and 27 by 8 for the transfer to p2.
        ceed::CeedOp op(test.GetVSize(), trial.GetVSize(), c);
        // The second operator serves MultTranspose, which is why both directions are checked
        // separately below.
        op.addSubOperator(forward, backward);
        op.finalize();

        mfem::Vector x(trial.GetVSize()), y(test.GetVSize()), yExpected(test.GetVSize());
        x.Randomize(3);
        op.Mult(x, y);
        expected.Mult(x, yExpected);
        // The subtraction leaves the error in y, so its largest entry can be held against the size
        // of the expected result.
        y -= yExpected;
        EXPECT_LT(y.Normlinf(), 1e-12 * std::max(1.0, yExpected.Normlinf()));
        mfem::Vector z(test.GetVSize()), back(trial.GetVSize()), backExpected(trial.GetVSize());
        z.Randomize(5);
        op.MultTranspose(z, back);
        expected.MultTranspose(z, backExpected);
        back -= backExpected;
        EXPECT_LT(back.Normlinf(), 1e-12 * std::max(1.0, backExpected.Normlinf()));
        CeedBasisDestroy(&basis);
        CeedElemRestrictionDestroy(&b);
        CeedElemRestrictionDestroy(&a);
    }

    mfem::ND_FECollection nd(1, 3);
    mfem::L2_FECollection l2(0, 3, mfem::BasisType::GaussLegendre, mfem::FiniteElement::INTEGRAL);
    mfem::FiniteElementSpace ndSpace(&mesh, &nd), l2Space(&mesh, &l2);
    CeedBasis never = nullptr;
    // thrownMessage gives an empty string when nothing is thrown, and the search then fails too,
    // so this catches a missing refusal as well as a wrong message.
    EXPECT_NE(test::thrownMessage([&] {
                  ceed::initInterpolatorBasis(*ndSpace.GetFE(0), *l2Space.GetFE(0), 1, 1, c, &never);
              }).find("Unsupported trial/test FE spaces for libCEED discrete linear operator!"),
              std::string::npos);
    // Both elements are H1 here, as in the transfer pair above, so the vector dimension of 3 is
    // what gets refused.
    EXPECT_NE(test::thrownMessage([&] {
                  ceed::initInterpolatorBasis(*trial.GetFE(0), *trial.GetFE(0), 3, 3, c, &never);
              }).find("libCEED discrete linear operator requires same vdim = 1 for trial and test FE spaces!"),
              std::string::npos);
    // A refused call must leave the handle null, so there is no basis to destroy.
    EXPECT_EQ(never, nullptr);
}

// A boundary list on a discontinuous space, which has no boundary elements, reads each boundary
// element's values from the volume element next to it, in the boundary element's own node order.
TEST_P(CeedRestrictionBasis, BoundaryListsWithoutBoundaryElementsReadTheAdjacentElements)
{
    struct TraceCase
    {
        char const* name;
        int dim;
        mfem::Element::Type type;
        int order, vdim;
        mfem::Ordering::Type ordering;
        bool curvedNodes;
    };
    TraceCase const cases[] = {
        {"quadrilaterals p2", 2, mfem::Element::QUADRILATERAL, 2, 1, mfem::Ordering::byNODES, false},
        {"triangles p3, 2 components by vdim", 2, mfem::Element::TRIANGLE, 3, 2, mfem::Ordering::byVDIM, false},
        {"curved hexahedra p2", 3, mfem::Element::HEXAHEDRON, 2, 1, mfem::Ordering::byNODES, true},
        {"tetrahedra p2, 3 components by nodes", 3, mfem::Element::TETRAHEDRON, 2, 3, mfem::Ordering::byNODES, false},
    };
    Ceed c = ceed::internal::getCeedObjects()[0];
    for (auto const& tc : cases) {
        mfem::Mesh mesh = tc.dim == 2 ? mfem::Mesh::MakeCartesian2D(2, 2, tc.type) : test::cube(2, tc.type, false);
        // Quadratic nodes must exist before the warp, or only vertices would move. Between
        // vertices at y = 0 and 0.5 the midpoint would shift by 0.0125, the mean of 0 and 0.025; a
        // quadratic node there shifts by 0.1 * 0.25^2 = 0.00625 and bends the face.
        if (tc.curvedNodes) mesh.SetCurvature(2);
        mesh.Transform([](mfem::Vector const& x, mfem::Vector& y) {
            y = x;
            y(0) += 0.1 * x(1) * x(1);
            y(1) += 0.05 * x(0);
        });
        // Gauss-Lobatto nodes include the ends of the interval, so elements have nodes on their
        // faces for the boundary nodes to match.
        mfem::L2_FECollection fec(tc.order, tc.dim, mfem::BasisType::GaussLobatto);
        mfem::FiniteElementSpace fes(&mesh, &fec, tc.vdim, tc.ordering);
        // This is the precondition of the whole test: with a boundary element present, the
        // restriction would not need the adjacent volume element.
        ASSERT_EQ(fes.GetBE(0), nullptr);
        // Nodal interpolation: each dof holds the field at its node.
        mfem::VectorFunctionCoefficient field(tc.vdim, [](mfem::Vector const& x, mfem::Vector& v) {
            // The phase k makes the components differ, so mixing them up or misreading the dof
            // ordering changes the values. The z term applies only in 3D, where x has a third
            // entry.
            for (int k = 0; k < v.Size(); ++k)
                v(k) = std::sin(3.0 * x(0) + k) + std::cos(2.0 * x(1)) + (x.Size() > 2 ? x(2) * x(2) : 0.0);
        });
        mfem::GridFunction gf(&fes);
        gf.ProjectCoefficient(field);
        int const nbe = mesh.GetNBE();
        std::vector<int> boundary(nbe);
        for (int b = 0; b < nbe; ++b) boundary[b] = b;
        for (bool const native : {false, true}) {
            SCOPED_TRACE(std::string(tc.name) + (native ? ", native" : ", lexicographic"));
            CeedElemRestriction restr = nullptr;
            ceed::initRestriction(fes, boundary, true, native, false, c, &restr);
            ASSERT_NE(restr, nullptr);
            int el = -1, info = 0;
            mesh.GetBdrElementAdjacentElement(0, el, info);
            auto const& trace = *fes.GetTraceElement(el, mesh.GetBdrElementGeometry(0));
            // This counts the nodes of the face, not of the volume element: 3 for the p2
            // quadrilaterals, 4 for the p3 triangles, 9 for the p2 hexahedra and 6 for the p2
            // tetrahedra.
            int const P = trace.GetDof();
            CeedInt size = 0;
            CeedElemRestrictionGetElementSize(restr, &size);
            EXPECT_EQ(size, P);
            mfem::Array<int> dofMap;
            // In lexicographic mode a tensor-product face may number its nodes differently from
            // MFEM, and this map leads from position j to MFEM's node. For native order and for
            // triangular faces it stays empty.
            if (auto const* tensor = dynamic_cast<mfem::TensorBasisElement const*>(&trace); tensor && !native)
                dofMap = tensor->GetDofMap();
            CeedVector u = nullptr, ev = nullptr;
            ceed::initCeedVector(gf, c, &u, true);
            CeedElemRestrictionCreateVector(restr, nullptr, &ev);
            ASSERT_EQ(CeedElemRestrictionApply(restr, CEED_NOTRANSPOSE, u, ev, CEED_REQUEST_IMMEDIATE), 0);
            CeedScalar const* e = nullptr;
            CeedVectorGetArrayRead(ev, CEED_MEM_HOST, &e);
            double worst = 0.0;
            mfem::Vector expected(tc.vdim);
            for (int b = 0; b < nbe; ++b) {
                auto* T = mesh.GetBdrElementTransformation(b);
                for (int j = 0; j < P; ++j) {
                    // An empty map means that position and node number agree.
                    int const node = dofMap.Size() > 0 ? dofMap[j] : j;
                    // The field is evaluated at the node's physical place on the boundary. The
                    // adjacent element's dof there holds the same value, so no shape functions
                    // enter the comparison.
                    field.Eval(expected, *T, trace.GetNodes().IntPoint(node));
                    // Whatever the space's dof ordering, the restricted values run by node, then
                    // component, then element. With 2 components and 4 nodes, element 1, component
                    // 1, node 2 sits at (1 * 2 + 1) * 4 + 2 = 14.
                    for (int k = 0; k < tc.vdim; ++k)
                        worst = std::max(worst, std::abs(e[(static_cast<std::size_t>(b) * tc.vdim + k) * P + j] -
                                                         expected(k)));
                }
            }
            // The field never exceeds 3 in size, so an absolute limit is enough.
            EXPECT_LT(worst, 1e-12);
            CeedVectorRestoreArrayRead(ev, &e);
            CeedVectorDestroy(&ev);
            CeedVectorDestroy(&u);
            CeedElemRestrictionDestroy(&restr);
        }
    }

    // Nodes inside the elements never meet a face, and a trace element without nodes has
    // nothing to match: both are refused and no restriction is made.
    auto square = mfem::Mesh::MakeCartesian2D(2, 2, mfem::Element::QUADRILATERAL);
    struct Refused
    {
        int basis;
        char const* message;
    };
    Refused const refused[] = {{mfem::BasisType::GaussLegendre, "is no node of its adjacent element"},
                               {mfem::BasisType::Positive, "Mesh requires nodal Finite Element."}};
    for (auto const& r : refused) {
        SCOPED_TRACE(r.message);
        mfem::L2_FECollection fec(1, 2, r.basis);
        mfem::FiniteElementSpace fes(&square, &fec);
        CeedElemRestriction never = nullptr;
        EXPECT_NE(test::thrownMessage([&] { ceed::initRestriction(fes, {0, 1}, true, false, false, c, &never); })
                      .find(r.message),
                  std::string::npos);
        EXPECT_EQ(never, nullptr);
    }

    // An empty list has no first element to size the restriction by, and a list of a square
    // and a triangle has no single size.
    mfem::Mesh mixed(2, 5, 2, 0, 2);
    for (auto [x, y] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}, {2.0, 0.0}}) mixed.AddVertex(x, y);
    // The triangle shares the edge between vertices 1 and 2 with the square, so the two form one
    // connected mesh.
    int const quad[] = {0, 1, 2, 3}, tri[] = {1, 4, 2};
    mixed.AddQuad(quad);
    mixed.AddTri(tri);
    mixed.FinalizeTopology();
    mixed.Finalize();
    mfem::H1_FECollection h1(1, 2);
    mfem::FiniteElementSpace squares(&square, &h1), both(&mixed, &h1);
    struct Unsized
    {
        mfem::FiniteElementSpace* fes;
        std::vector<int> elements;
        char const* message;
    };
    // On the mixed mesh the square has 4 H1 dofs and the triangle 3, so the list fails at its
    // second entry, element 1, which the message names.
    for (auto const& [fes, elements, message] :
         {Unsized{&squares, {}, "initRestriction: empty element list!"},
          Unsized{&both, {0, 1}, "initRestriction: element 1 does not share the finite element of the list's first "
                                 "element!"}}) {
        SCOPED_TRACE(message);
        CeedElemRestriction never = nullptr;
        EXPECT_NE(test::thrownMessage([&] { ceed::initRestriction(*fes, elements, false, false, false, c, &never); })
                      .find(message),
                  std::string::npos);
        EXPECT_EQ(never, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Resources, CeedRestrictionBasis, ::testing::ValuesIn(test::ceedResources()));
