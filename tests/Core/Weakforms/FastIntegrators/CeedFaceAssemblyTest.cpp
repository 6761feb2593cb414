// Loads, boundary terms and interior-penalty faces through libCEED against the library's own
// integrators at the same rules, the face kernels themselves, and an interior-penalty Poisson
// solve converging at the expected rate.
#include "CeedTestSupport.hpp"

#include "../WeakFormFixtures.hpp"
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/FaceAssembly.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/dgface_qf.h"

#include <mpi.h>

using namespace vornel;
namespace fi = vornel::Core::WeakForms::FastIntegrators;
using Core::WeakForms::CeedLinearFormKind;
using Core::WeakForms::CeedLinearFormSpec;

namespace {

// Largest absolute difference relative to the largest entry of b, the reference. Both vectors need
// the same size. Nothing is reduced over processes, so in a parallel run each process judges its
// own entries.
double localRelativeDifference(mfem::Vector const& a, mfem::Vector const& b)
{
    mfem::Vector diff(a);
    diff -= b;
    // The floor avoids 0 / 0 when the reference is zero: equal zero vectors give 0, while any
    // other difference becomes huge and fails.
    return diff.Normlinf() / std::max(b.Normlinf(), 1e-300);
}

double localRelativeDifference(mfem::SparseMatrix const& a, mfem::SparseMatrix const& b)
{
    // The sum is formed on the union of both patterns, so an entry present in only one matrix
    // counts in full. The result of Add belongs to the caller, and both inputs must be finalized.
    std::unique_ptr<mfem::SparseMatrix> diff(mfem::Add(1.0, a, -1.0, b));
    return diff->MaxNorm() / std::max(b.MaxNorm(), 1e-300);
}

// Attribute 1 left of x = 0.5, 2 right of it.
mfem::Mesh twoMaterials(mfem::Mesh mesh)
{
    mfem::Vector center(3);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        mesh.GetElementCenter(e, center);
        mesh.SetAttribute(e, center(0) < 0.5 ? 1 : 2);
    }
    // Changing elements one by one does not update the mesh's list of attributes. It has to be
    // rebuilt, since the sizes of attribute markers and piecewise coefficients are checked against
    // it.
    mesh.SetAttributes();
    return mesh;
}

// Entry i of a marker stands for attribute i + 1, so {0, 1} selects attribute 2 only.
mfem::Array<int> marker(std::initializer_list<int> values)
{
    mfem::Array<int> m;
    for (int v : values) m.Append(v);
    return m;
}

// Runs each case once per backend resource, which SetUp starts. The coefficients are members
// because forms and integrators keep only pointers to them, so they must outlive every assembly in
// a test.
class CeedFaces : public ::testing::TestWithParam<std::string>
{
  protected:
    void SetUp() override { test::startBackend(GetParam()); }

    test::SmoothScalar smooth;
    test::SmoothVector field;
    mfem::ConstantCoefficient three{3.0};
};

char const* name(mfem::Element::Type type) { return type == mfem::Element::HEXAHEDRON ? "hex" : "tet"; }

} // namespace

TEST(CeedFaceKernels, MultiplyContractAndCopyPointwise)
{
    constexpr int Q = 2;
    // Component c of point i is stored at c * Q + i. Point 0 of a is therefore (1, 0, 0) and point
    // 1 is (2, 3, 4); b holds (5, 7, 9) and (6, 8, 10).
    double a[3 * Q] = {1, 2, 0, 3, 0, 4}, b[3 * Q] = {5, 6, 7, 8, 9, 10}, out[3 * Q] = {-1, -1, -1, -1, -1, -1};
    double const* in[2] = {a, b};
    double* res[1] = {out};
    EXPECT_EQ(f_apply_dgpen(nullptr, 0, in, res), 0);
    EXPECT_EQ(f_apply_dgflux(nullptr, -1, in, res), 0);
    EXPECT_EQ(out[0], -1.0) << "no point means nothing is written";

    f_apply_dgpen(nullptr, Q, in, res);
    // The penalty kernel multiplies point by point: 1 * 5 = 5 and 2 * 6 = 12.
    EXPECT_EQ(out[0], 5.0);
    EXPECT_EQ(out[1], 12.0);
    // Component 0 alone picks component 0 of the other input exactly; the contraction is symmetric.
    f_apply_dgflux(nullptr, Q, in, res);
    // Point 0 gives 5 and point 1 gives 12 + 24 + 40 = 76; a mix-up between components and points
    // would change both.
    EXPECT_EQ(out[0], 1 * 5 + 0 * 7 + 0 * 9);
    EXPECT_EQ(out[1], 2 * 6 + 3 * 8 + 4 * 10);
    double swapped[3 * Q];
    double const* in2[2] = {b, a};
    double* res2[1] = {swapped};
    f_apply_dgflux(nullptr, Q, in2, res2);
    EXPECT_EQ(swapped[0], out[0]);
    EXPECT_EQ(swapped[1], out[1]);

    // With the inputs swapped the first one is b, and all six of its entries must arrive,
    // replacing the flux values left in out.
    f_apply_dgdir_grad(nullptr, Q, in2, res);
    for (int i = 0; i < 3 * Q; ++i) EXPECT_EQ(out[i], b[i]);
    f_apply_bdrload(nullptr, Q, in, res);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], 2.0);
}

TEST_P(CeedFaces, LinearFormsEqualTheLibrarysLoadsAtTheSameRule)
{
    auto const second = marker({0, 1});
    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON})
        for (int p = 1; p <= 3; ++p) {
            SCOPED_TRACE(std::string(name(type)) + " p" + std::to_string(p));
            auto mesh = twoMaterials(test::cube(2, type, true));
            mesh.EnsureNodes();
            mfem::H1_FECollection fec(p, 3);
            mfem::FiniteElementSpace fes(&mesh, &fec);
            // The order of the Jacobian determinant enters the quadrature order on the library's
            // side, so the reference must use the same value to land on the same points.
            int const w = mesh.GetElementTransformation(0)->OrderW();
            // The fourth field raises the quadrature order and the fifth lowers it: the rules are
            // 2p + w + 1, 2p + w and 2p + w + 1 - 1. The second form acts on attribute 2 only, so
            // the three cannot all be treated as one group.
            std::vector<CeedLinearFormSpec> forms{
                {CeedLinearFormKind::Value, &smooth, nullptr, 1, 0, nullptr, "f"},
                {CeedLinearFormKind::Value, &three, nullptr, 0, 0, &second, "c"},
                {CeedLinearFormKind::Gradient, nullptr, &field, 1, 1, nullptr, "g"},
            };
            auto const got = fi::assembleCeedLinearForms(fes, TimeStamp{3}, forms);

            auto const geometry = mesh.GetElementGeometry(0);
            mfem::LinearForm reference(&fes);
            auto* value = new mfem::DomainLFIntegrator(smooth);
            // Only the rule's address is stored, which is fine here because the rules live in
            // MFEM's global table. The linear form takes ownership of the integrators added below.
            value->SetIntRule(&mfem::IntRules.Get(geometry, 2 * p + w + 1));
            auto* constant = new mfem::DomainLFIntegrator(three);
            constant->SetIntRule(&mfem::IntRules.Get(geometry, 2 * p + w));
            auto* gradient = new mfem::DomainLFGradIntegrator(field);
            gradient->SetIntRule(&mfem::IntRules.Get(geometry, 2 * p + w));
            reference.AddDomainIntegrator(value);
            // MFEM takes the marker by non-const reference and keeps its address; it only reads
            // it, and second outlives the form.
            reference.AddDomainIntegrator(constant, const_cast<mfem::Array<int>&>(second));
            reference.AddDomainIntegrator(gradient);
            reference.Assemble();
            // A fatal check, because the vectors are subtracted entry by entry next.
            ASSERT_EQ(got->Size(), fes.GetVSize());
            EXPECT_LT(localRelativeDifference(*got, reference), 1e-12);
        }
}

TEST_P(CeedFaces, LinearFormsSumEqualKeysAndRefuseMismatchedCoefficients)
{
    auto mesh = test::cube(2, mfem::Element::HEXAHEDRON, false);
    mfem::H1_FECollection fec(2, 3);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    // The fixture has already started a backend, so it is stopped to reach the guard and started
    // again for the rest of the test.
    fi::finalize();
    EXPECT_NE(test::thrownMessage([&] { fi::assembleCeedLinearForms(fes, TimeStamp{4}, {}); })
                  .find("FastIntegrators::initialize must be called before assembleCeedLinearForms."),
              std::string::npos);
    test::startBackend(GetParam());
    auto const empty = fi::assembleCeedLinearForms(fes, TimeStamp{4}, {});
    EXPECT_EQ(empty->Size(), fes.GetVSize());
    EXPECT_EQ(empty->Normlinf(), 0.0);

    // Two value loads of one key are one group: their sum is the load of the summed coefficient.
    mfem::ConstantCoefficient one(1.0), two(2.0);
    auto const pair = fi::assembleCeedLinearForms(
        fes, TimeStamp{4},
        {{CeedLinearFormKind::Value, &one, nullptr, 0, 0, nullptr, "a"},
         {CeedLinearFormKind::Value, &two, nullptr, 0, 0, nullptr, "b"}});
    auto const single =
        fi::assembleCeedLinearForms(fes, TimeStamp{4}, {{CeedLinearFormKind::Value, &three, nullptr, 0, 0, nullptr, "c"}});
    // Both sides pass through the same kernel and rule, so the bound can be tighter than in the
    // comparison with MFEM's integrators.
    EXPECT_LT(localRelativeDifference(*pair, *single), 1e-14);
    // The basis functions add up to 1 everywhere, so the entries of the load add up to the
    // integral of 3 over the unit cube.
    EXPECT_NEAR(pair->Sum(), 3.0, 1e-12) << "the load of 3 sums to 3 |Omega|";

    std::string const rank = "assembleCeedLinearForms: coefficient rank must match the form kind (Value⇒scalar, "
                             "Gradient⇒vector).";
    struct Case
    {
        CeedLinearFormKind kind;
        mfem::Coefficient const* scalar;
        mfem::VectorCoefficient const* vector;
    };
    // The cases are a wrong rank, both ranks at once, no coefficient, and a scalar for a gradient
    // load. Giving both must fail as well, because one of them would be dropped without notice.
    for (auto const& c : {Case{CeedLinearFormKind::Value, nullptr, &field}, Case{CeedLinearFormKind::Value, &one, &field},
                          Case{CeedLinearFormKind::Value, nullptr, nullptr},
                          Case{CeedLinearFormKind::Gradient, &one, nullptr}}) {
        auto const message = test::thrownMessage([&] {
            fi::assembleCeedLinearForms(fes, TimeStamp{4}, {{c.kind, c.scalar, c.vector, 1, 0, nullptr, "bad"}});
        });
        EXPECT_NE(message.find(rank), std::string::npos) << message;
    }

    // The load kernels write one value, or one gradient, per point: a vector or an H(curl)
    // space would get a load with components the kernels never wrote.
    mfem::FiniteElementSpace vectorSpace(&mesh, &fec, 3);
    mfem::ND_FECollection nd(1, 3);
    mfem::FiniteElementSpace edges(&mesh, &nd);
    for (auto* space : {&vectorSpace, &edges}) {
        auto const message = test::thrownMessage([&] {
            fi::assembleCeedLinearForms(*space, TimeStamp{4}, {{CeedLinearFormKind::Value, &one, nullptr, 0, 0, nullptr, "a"}});
        });
        EXPECT_NE(message.find("assembleCeedLinearForms: the load kernels fill a scalar field and cannot serve the "
                               "space of collection"),
                  std::string::npos)
            << message;
    }
}

TEST_P(CeedFaces, BoundaryTermsEqualTheLibrarysAtTheSameRule)
{
    // Selects attributes 1, 3 and 6 of the cube's six sides, leaving gaps so that a marker read as
    // a plain count would be noticed.
    auto const selected = marker({1, 0, 1, 0, 0, 1});
    auto& sel = const_cast<mfem::Array<int>&>(selected);
    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON})
        for (int p = 1; p <= 2; ++p) {
            SCOPED_TRACE(std::string(name(type)) + " p" + std::to_string(p));
            auto mesh = test::cube(2, type, true);
            mfem::H1_FECollection fec(p, 3);
            mfem::FiniteElementSpace fes(&mesh, &fec);
            auto const face = mesh.GetBdrElementGeometry(0);

            auto const M = fi::assembleBoundaryMass(fes, smooth, selected);
            mfem::BilinearForm mass(&fes);
            auto* massIntegrator = new mfem::MassIntegrator(smooth);
            // Setting the same rule on both sides makes them agree to rounding even where the
            // quadrature is not exact, so the tolerance measures the assembly and not the
            // integration error.
            massIntegrator->SetIntRule(&mfem::IntRules.Get(face, 2 * p));
            mass.AddBoundaryIntegrator(massIntegrator, sel);
            mass.Assemble();
            mass.Finalize();
            EXPECT_LT(localRelativeDifference(*M, mass.SpMat()), 1e-12);

            auto const b = fi::assembleBoundaryLoad(fes, &smooth, nullptr, selected);
            auto const bn = fi::assembleBoundaryLoad(fes, nullptr, &field, selected);
            auto const both = fi::assembleBoundaryLoad(fes, &smooth, &field, selected);
            mfem::LinearForm scalar(&fes), normal(&fes);
            auto* load = new mfem::BoundaryLFIntegrator(smooth);
            // The two boundary loads use order p + 1, unlike the mass term's 2p, and the
            // references must follow that.
            load->SetIntRule(&mfem::IntRules.Get(face, p + 1));
            scalar.AddBoundaryIntegrator(load, sel);
            auto* flux = new mfem::BoundaryNormalLFIntegrator(field);
            flux->SetIntRule(&mfem::IntRules.Get(face, p + 1));
            normal.AddBoundaryIntegrator(flux, sel);
            scalar.Assemble();
            normal.Assemble();
            EXPECT_LT(localRelativeDifference(*b, scalar), 1e-12);
            EXPECT_LT(localRelativeDifference(*bn, normal), 1e-12);
            EXPECT_EQ(localRelativeDifference(*both, *bn), 0.0) << "with both coefficients only the vector one is used";
        }
}

TEST_P(CeedFaces, BoundaryTermsOfNoFaceAreEmptyAndBadInputIsRefused)
{
    auto mesh = test::cube(2, mfem::Element::HEXAHEDRON, false);
    mfem::H1_FECollection fec(1, 3);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    int const n = fes.GetVSize();
    // A marker without entries and a marker of zeros both mean that no face is chosen; the results
    // still have the size of the space, so callers can add them without a special case.
    for (auto const& none : {marker({}), marker({0, 0, 0, 0, 0, 0})}) {
        auto const M = fi::assembleBoundaryMass(fes, three, none);
        EXPECT_EQ(M->Height(), n);
        EXPECT_EQ(M->NumNonZeroElems(), 0);
        auto const b = fi::assembleBoundaryLoad(fes, &three, nullptr, none);
        EXPECT_EQ(b->Size(), n);
        EXPECT_EQ(b->Normlinf(), 0.0);
    }
    // The marker is too short here as well, so this also fixes the order of the checks: missing
    // coefficients are reported first.
    EXPECT_EQ(test::thrownMessage([&] { fi::assembleBoundaryLoad(fes, nullptr, nullptr, marker({1})); }),
              "assembleBoundaryLoad: neither a scalar nor a vector coefficient is given.");
    // A marker of the wrong length is refused even though its entries name existing attributes, in
    // contrast to the empty marker accepted above.
    EXPECT_EQ(test::thrownMessage([&] { fi::assembleBoundaryMass(fes, three, marker({1, 1})); }),
              "assembleBoundaryMass: the boundary marker has 2 entries but the mesh has boundary attributes up to 6.");
    // MFEM's own function coefficient is refused as an assembly input. A function of position is
    // passed through an engine instead, such as OfPosition in the convergence test.
    mfem::FunctionCoefficient plain([](mfem::Vector const&) { return 1.0; });
    EXPECT_NE(test::thrownMessage([&] { fi::assembleBoundaryMass(fes, plain, marker({1, 0, 0, 0, 0, 0})); }).find("is not reentrant"),
              std::string::npos);
    mfem::ND_FECollection nd(1, 3);
    mfem::FiniteElementSpace edges(&mesh, &nd);
    EXPECT_NE(test::thrownMessage([&] { fi::assembleBoundaryMass(edges, three, marker({1, 0, 0, 0, 0, 0})); }).find("not a scalar space"),
              std::string::npos);
}

TEST_P(CeedFaces, InteriorPenaltyFacesAndWeakDirichletLoadEqualTheLibrarys)
{
    mfem::Vector pieces(2);
    pieces(0) = 2.0;
    pieces(1) = 7.0;
    // The coefficient is 2 left of x = 0.5 and 7 right of it. Faces on that plane see different
    // values on their two sides, which shows whether each side uses its own.
    mfem::PWConstCoefficient Q(pieces);
    auto walls = marker({1, 1, 0, 1, 1, 0});
    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON})
        for (int p = 1; p <= 2; ++p) {
            auto mesh = twoMaterials(test::cube(2, type, true));
            mfem::L2_FECollection fec(p, 3);
            mfem::FiniteElementSpace fes(&mesh, &fec);
            // Sigma -1 is the symmetric variant, 1 the nonsymmetric one and 0 the one without the
            // transposed term. Kappa 0 drops the penalty, so errors in the flux terms cannot hide
            // behind it.
            for (double sigma : {-1.0, 1.0, 0.0})
                for (double kappa : {0.0, 4.0}) {
                    SCOPED_TRACE(std::string(name(type)) + " p" + std::to_string(p) + " sigma " + std::to_string(sigma) +
                                 " kappa " + std::to_string(kappa));
                    auto const A = fi::assembleDGDiffusionFaces(fes, Q, sigma, kappa, true, &walls);
                    mfem::BilinearForm reference(&fes);
                    reference.AddInteriorFaceIntegrator(new mfem::DGDiffusionIntegrator(Q, sigma, kappa));
                    reference.AddBdrFaceIntegrator(new mfem::DGDiffusionIntegrator(Q, sigma, kappa), walls);
                    // The argument 0 keeps entries that happen to be zero in the reference
                    // pattern, and Finalize gets the same setting.
                    reference.Assemble(0);
                    reference.Finalize(0);
                    EXPECT_LT(localRelativeDifference(*A, reference.SpMat()), 1e-12);
                    if (sigma == -1.0) {
                        std::unique_ptr<mfem::SparseMatrix> At(mfem::Transpose(*A));
                        EXPECT_LT(localRelativeDifference(*A, *At), 1e-13) << "the symmetric variant is symmetric";
                    }

                    auto const b = fi::assembleDGDirichletLoad(fes, smooth, Q, sigma, kappa, walls);
                    mfem::LinearForm load(&fes);
                    load.AddBdrFaceIntegrator(new mfem::DGDirichletLFIntegrator(smooth, Q, sigma, kappa), walls);
                    load.Assemble();
                    // Each term of the weak Dirichlet load carries sigma or kappa as a factor, so
                    // with both zero the load vanishes. The relative difference would then divide
                    // any rounding residue by the tiny floor, hence the direct check.
                    if (sigma == 0.0 && kappa == 0.0)
                        EXPECT_EQ(b->Normlinf(), 0.0);
                    else
                        EXPECT_LT(localRelativeDifference(*b, load), 1e-12);
                }
            // No face at all: an empty matrix and a zero load of the space's size.
            auto const none = fi::assembleDGDiffusionFaces(fes, Q, -1.0, 4.0, false, nullptr);
            EXPECT_EQ(none->Height(), fes.GetVSize());
            EXPECT_EQ(none->NumNonZeroElems(), 0);
            auto const zero = fi::assembleDGDirichletLoad(fes, smooth, Q, -1.0, 4.0, marker({0, 0, 0, 0, 0, 0}));
            EXPECT_EQ(zero->Size(), fes.GetVSize());
            EXPECT_EQ(zero->Normlinf(), 0.0);
        }
    mfem::Mesh square = mfem::Mesh::MakeCartesian2D(2, 2, mfem::Element::QUADRILATERAL);
    mfem::L2_FECollection fec2(1, 2);
    mfem::FiniteElementSpace fes2(&square, &fec2);
    // The square mesh has four sides, so its marker has a matching length and the dimension is the
    // reason for the refusal.
    EXPECT_NE(test::thrownMessage([&] { fi::assembleDGDirichletLoad(fes2, smooth, Q, -1, 1, marker({1, 1, 1, 1})); })
                  .find("assembleDGDirichletLoad: only 3D supported."),
              std::string::npos);
    EXPECT_NE(test::thrownMessage([&] { fi::assembleDGDiffusionFaces(fes2, Q, -1, 1, true, nullptr); })
                  .find("assembleDGDiffusionFaces: only 3D supported."),
              std::string::npos);
}

// A hexahedron and a wedge sharing a quadrilateral face: quadrilateral boundary faces of both
// element shapes have the same local face numbers, and each needs its own shape tables.
TEST_P(CeedFaces, FacesOfDifferentElementShapesGetTheirOwnGroups)
{
    mfem::Mesh mesh(3, 12, 2);
    double const vertices[12][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1},
                                    {1, 1, 1}, {0, 1, 1}, {2, 0, 0}, {2, 0, 1}, {2, 1, 0}, {2, 1, 1}};
    for (auto const& v : vertices) mesh.AddVertex(v[0], v[1], v[2]);
    int const hex[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // The wedge has the triangles 1, 8, 2 at z = 0 and 5, 9, 6 at z = 1. It shares the
    // quadrilateral 1, 2, 6, 5 on the plane x = 1 with the hexahedron.
    int const wedge[6] = {1, 8, 2, 5, 9, 6};
    mesh.AddHex(hex, 1);
    mesh.AddWedge(wedge, 2);
    // No boundary elements were added by hand, so MFEM generates them here from the outer faces
    // with attribute 1. The one-entry marker below therefore selects the whole boundary.
    mesh.FinalizeTopology();
    mesh.Finalize();
    mfem::Vector pieces(2);
    // Different values in the two cells make the shared face a material interface as well.
    pieces(0) = 2.0;
    pieces(1) = 5.0;
    mfem::PWConstCoefficient Q(pieces);
    auto const all = marker({1});
    for (int p = 1; p <= 2; ++p) {
        SCOPED_TRACE("p" + std::to_string(p));
        mfem::L2_FECollection fec(p, 3);
        mfem::FiniteElementSpace fes(&mesh, &fec);
        auto const A = fi::assembleDGDiffusionFaces(fes, Q, -1.0, 3.0, true, &all);
        mfem::BilinearForm reference(&fes);
        reference.AddInteriorFaceIntegrator(new mfem::DGDiffusionIntegrator(Q, -1.0, 3.0));
        reference.AddBdrFaceIntegrator(new mfem::DGDiffusionIntegrator(Q, -1.0, 3.0),
                                       const_cast<mfem::Array<int>&>(all));
        reference.Assemble(0);
        reference.Finalize(0);
        EXPECT_LT(localRelativeDifference(*A, reference.SpMat()), 1e-12);
        auto const b = fi::assembleDGDirichletLoad(fes, smooth, Q, -1.0, 3.0, all);
        mfem::LinearForm load(&fes);
        load.AddBdrFaceIntegrator(new mfem::DGDirichletLFIntegrator(smooth, Q, -1.0, 3.0),
                                  const_cast<mfem::Array<int>&>(all));
        load.Assemble();
        EXPECT_LT(localRelativeDifference(*b, load), 1e-12);

        // Triangles and quadrilaterals on the boundary: one group per shape.
        mfem::H1_FECollection h1(p, 3);
        mfem::FiniteElementSpace nodal(&mesh, &h1);
        auto const M = fi::assembleBoundaryMass(nodal, smooth, all);
        mfem::BilinearForm mass(&nodal);
        // No rule is set here, so MFEM picks its own, which need not be the one the library uses.
        // That is why the comparison below goes through an integral and not through single
        // entries.
        mass.AddBoundaryIntegrator(new mfem::MassIntegrator(smooth), const_cast<mfem::Array<int>&>(all));
        mass.Assemble();
        mass.Finalize();
        // The basis functions add up to 1, so a vector of ones stands for the constant function 1.
        mfem::Vector ones(nodal.GetVSize());
        ones = 1.0;
        // 1^T M 1 integrates the quadratic coefficient over the whole boundary, exactly with either rule.
        double const expected = mass.SpMat().InnerProduct(ones, ones);
        EXPECT_NEAR(M->InnerProduct(ones, ones), expected, 1e-12 * expected);
        // Keeps the comparison from passing on two empty matrices, where the tolerance would be
        // zero as well.
        EXPECT_GT(expected, 4.0);
    }
}

// Faces between processes are refused on every process rather than dropped; boundary faces
// are local and always assembled.
TEST_P(CeedFaces, InteriorFacesSharedBetweenProcessesAreRefusedEverywhere)
{
    // Three cells per side give 27 elements to spread over the processes, so with more than one
    // process some interior faces lie between them.
    auto serial = twoMaterials(test::cube(3, mfem::Element::HEXAHEDRON, false));
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::L2_FECollection fec(1, 3);
    mfem::ParFiniteElementSpace fes(&mesh, &fec);
    mfem::ConstantCoefficient one(1.0);
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    auto const message = test::thrownMessage([&] { fi::assembleDGDiffusionFaces(fes, one, -1.0, 4.0, true, nullptr); });
    // One process shares no faces, so the same call has to be accepted there. With more, every
    // process must see the error; if only some threw, the others would go on alone and could wait
    // forever in the next collective call.
    if (size == 1) {
        EXPECT_EQ(message, "");
    } else {
        EXPECT_NE(message.find("shared between processes"), std::string::npos) << message;
    }
    auto const all = marker({1, 1, 1, 1, 1, 1});
    auto const boundary = fi::assembleDGDiffusionFaces(fes, one, -1.0, 4.0, false, &all);
    // The matrix compared below is this process's own part, before any parallel assembly. That
    // matches what the face assembly returns, so no communication is needed.
    mfem::ParBilinearForm reference(&fes);
    reference.AddBdrFaceIntegrator(new mfem::DGDiffusionIntegrator(one, -1.0, 4.0), const_cast<mfem::Array<int>&>(all));
    reference.Assemble(0);
    reference.Finalize(0);
    EXPECT_LT(localRelativeDifference(*boundary, reference.SpMat()), 1e-12);
}

// A face between a refined cell and its coarse neighbour meets the coarse cell on a part of
// its face, a different part from one such face to the next, while their grouping keys agree:
// assembled, the faces around two refined cells differed from the library's by 80% at order
// 1. Their interior faces are refused; the boundary faces of the same mesh are assembled.
TEST_P(CeedFaces, InteriorFacesOfANonconformingMeshAreRefused)
{
    auto mesh = test::cube(3, mfem::Element::HEXAHEDRON, false);
    // Switching to a nonconforming mesh first lets the two chosen cells be refined while their
    // neighbours stay coarse, which creates the hanging faces.
    mesh.EnsureNCMesh();
    mfem::Array<int> refined({0, 13});
    mesh.GeneralRefinement(refined);
    // Without hanging faces the refusal below would have no cause, so the test stops here if the
    // refinement came out conforming.
    ASSERT_TRUE(mesh.Nonconforming());
    mfem::L2_FECollection fec(1, 3);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    auto const all = marker({1, 1, 1, 1, 1, 1});
    EXPECT_EQ(test::thrownMessage([&] { fi::assembleDGDiffusionFaces(fes, smooth, -1.0, 4.0, true, &all); }),
              "assembleDGDiffusionFaces: interior faces of non-conforming meshes are not supported.");
    // The same mesh, coefficient and marker are used with interior faces switched off, so the
    // refusal above rests on those faces alone.
    auto const boundary = fi::assembleDGDiffusionFaces(fes, smooth, -1.0, 4.0, false, &all);
    mfem::BilinearForm reference(&fes);
    reference.AddBdrFaceIntegrator(new mfem::DGDiffusionIntegrator(smooth, -1.0, 4.0),
                                   const_cast<mfem::Array<int>&>(all));
    reference.Assemble(0);
    reference.Finalize(0);
    EXPECT_LT(localRelativeDifference(*boundary, reference.SpMat()), 1e-12);
}

// Symmetric interior penalty for -div(q grad u) = f with the exact solution imposed weakly
// on the whole boundary: the L2 error falls as h^(p+1).
TEST_P(CeedFaces, InteriorPenaltyPoissonConvergesAtRatePPlusOne)
{
    // The sine product vanishes on four sides of the cube, but x(2)^2 adds boundary values that
    // are not zero, so the weak Dirichlet load contributes to the solution. It captures nothing,
    // which lets it convert to the function pointer used below.
    auto exact = [](mfem::Vector const& x) { return std::sin(M_PI * x(0)) * std::sin(M_PI * x(1)) + x(2) * x(2); };
    // A reentrant engine of a function of position.
    class OfPosition : public ScalarEngine<OfPosition>
    {
      public:
        explicit OfPosition(double (*f)(mfem::Vector const&)) : f_(f) {}
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            // The point lives on the stack of each call, and the Vector only wraps it without
            // owning it. Since evaluate changes no member, several threads can call it on one
            // object.
            double x[3];
            mfem::Vector p(x, 3);
            T.Transform(ip, p);
            return f_(p);
        }

      private:
        double (*f_)(mfem::Vector const&);
    };
    // Minus the Laplacian of the exact solution: each sine direction contributes pi^2 times the
    // product, and the second derivative of x(2)^2 gives the -2.
    OfPosition source(
        [](mfem::Vector const& x) { return 2.0 * M_PI * M_PI * std::sin(M_PI * x(0)) * std::sin(M_PI * x(1)) - 2.0; });
    OfPosition boundaryValue(exact);
    mfem::ConstantCoefficient one(1.0);
    mfem::FunctionCoefficient reference(exact);
    auto const all = marker({1, 1, 1, 1, 1, 1});
    for (int p = 1; p <= 2; ++p) {
        // The penalty has to grow with the order to keep the symmetric form positive definite,
        // which the conjugate gradient solver needs: 4 for p = 1 and 9 for p = 2.
        double const kappa = (p + 1) * (p + 1);
        std::vector<double> errors;
        // Doubling the cells per side halves h, so the base 2 logarithm of the error ratio is
        // directly the rate.
        for (int n : {3, 6}) {
            auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
            mfem::L2_FECollection fec(p, 3);
            mfem::FiniteElementSpace fes(&mesh, &fec);
            mfem::BilinearForm volume(&fes);
            volume.AddDomainIntegrator(new mfem::DiffusionIntegrator(one));
            volume.Assemble();
            volume.Finalize();
            auto const faces = fi::assembleDGDiffusionFaces(fes, one, -1.0, kappa, true, &all);
            // The volume part alone is singular, because in a discontinuous space nothing ties one
            // cell to the next or to the boundary; the face part adds both couplings.
            std::unique_ptr<mfem::SparseMatrix> A(mfem::Add(volume.SpMat(), *faces));
            // The source is no polynomial, so its form asks for a quadrature order two higher to
            // keep the integration error below the discretization error.
            auto b = fi::assembleCeedLinearForms(
                fes, TimeStamp{}, {{CeedLinearFormKind::Value, &source, nullptr, 2, 0, nullptr, "f"}});
            *b += *fi::assembleDGDirichletLoad(fes, boundaryValue, one, -1.0, kappa, all);
            mfem::GridFunction u(&fes);
            u = 0.0;
            mfem::GSSmoother smoother(*A);
            // This MFEM function takes the square of the relative tolerance, so 1e-24 means a
            // reduction by 1e-12. The solver error then stays far below the discretization error
            // being measured. The smoother's default sweep is symmetric, as conjugate gradients
            // require.
            mfem::PCG(*A, smoother, *b, u, 0, 4000, 1e-24, 0.0);
            errors.push_back(u.ComputeL2Error(reference));
        }
        double const rate = std::log2(errors[0] / errors[1]);
        // For p = 1 the rate must exceed 1.75, an error ratio of about 3.4; for p = 2 it must
        // exceed 2.75, a ratio of about 6.7. The margin of 0.25 allows for meshes this coarse.
        EXPECT_GT(rate, p + 1 - 0.25) << "p = " << p << ", errors " << errors[0] << ", " << errors[1];
    }
}

// Creates the CeedFaces cases once for each resource that ceedResources returns. The kernel test
// above is a plain TEST and runs once, without any backend.
INSTANTIATE_TEST_SUITE_P(Resources, CeedFaces, ::testing::ValuesIn(test::ceedResources()));
