/*
 * Checks the discontinuous Galerkin face integrators for Maxwell's equations on small hexahedral
 * meshes, chiefly by computing one result along two independent routes and comparing. Partial
 * assembly is held against assembled face matrices, the flux kernel against its formula written as
 * plain loops, and a sum of scalar block forms against the fused six-component integrator.
 * Six-component vectors hold E in components 0 to 2 and H in 3 to 5, all nodes of one component
 * together, and the index arithmetic of the helpers depends on that order. The block operator is
 * then turned into dense matrices to test skewness, symmetry and the sign of eigenvalues. Other
 * tests pin down refusals: the exact message, and that outputs stay untouched.
 */
#include "Core/Mesh/Marker.hpp"
#include "Core/Support/LapackPrototypes.hpp"
#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellNormalJumpIntegrators.hpp"
#include "Core/Weakforms/DGMaxwellPecBoundaryIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPecInteriorIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPmlFaceIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPmlVolumeIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellResistiveSurfaceIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellSurfaceSourceIntegrator.hpp"
#include "Core/Weakforms/SurfaceCurrentModels.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "DGMaxwellTestSupport.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>
#include <mpi.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vornel {
namespace {

namespace dg = Core::WeakForms::dgmaxwell;
using Core::WeakForms::DGMaxwellCurlIntegrator;
using Core::WeakForms::DGMaxwellFluxIntegrator;
using Core::WeakForms::detail::DGMaxwellOneNormalIntegrator;
using Core::WeakForms::detail::DGMaxwellTwoNormalIntegrator;
using Core::WeakForms::detail::DGMaxwellZeroNormalIntegrator;
using namespace test::dgmaxwell;

// The admittance and impedance stand-ins: one smooth, one piecewise constant over the
// element attributes 1 and 2 (the two sides of many interior faces differ).
struct FluxCoefficients
{
    // Must stay declared before betaH: members are initialised in declaration order, and the
    // initialiser of betaH reads this vector.
    mfem::Vector attributeValues = mfem::Vector({0.7, 2.3});
    std::shared_ptr<mfem::Coefficient> betaE = std::make_shared<mfem::FunctionCoefficient>(smoothBeta);
    // Attribute a reads entry a - 1, so attribute 1 gives 0.7 and attribute 2 gives 2.3. A mesh
    // used with this coefficient may therefore carry no attribute above 2.
    std::shared_ptr<mfem::Coefficient> betaH = std::make_shared<mfem::PWConstCoefficient>(attributeValues);
};

// Elements 0, 1, 2, 3 get the attributes 1, 2, 1, 2, which stays inside the range that the
// piecewise constant coefficient covers.
void alternateAttributes(mfem::Mesh& mesh)
{
    for (int e = 0; e < mesh.GetNE(); ++e) mesh.SetAttribute(e, 1 + e % 2);
    // Changing single elements does not update the mesh's own list of attributes in use; this call
    // rebuilds it.
    mesh.SetAttributes();
}

// Selects which integrator list of the form receives the integrator: faces between two elements,
// or faces with an element on one side only.
enum class Faces
{
    Interior,
    Boundary,
};

// Applies a form with a single face integrator to x. The form is built anew on each call and
// deletes its integrator at the end, so make has to return a fresh heap object every time. x must
// have the full vector size of fes, because y takes its size from x.
mfem::Vector applyForm(mfem::FiniteElementSpace& fes, mfem::AssemblyLevel level, Faces faces,
                       std::function<mfem::BilinearFormIntegrator*()> const& make, mfem::Vector const& x,
                       bool transpose = false)
{
    mfem::BilinearForm form(&fes);
    form.SetAssemblyLevel(level);
    if (faces == Faces::Interior)
        form.AddInteriorFaceIntegrator(make());
    else
        form.AddBdrFaceIntegrator(make());
    form.Assemble();
    // Only the legacy level holds a sparse matrix, and Finalize compresses its row lists. The
    // partial level keeps data at the quadrature points and has no matrix to compress.
    if (level == mfem::AssemblyLevel::LEGACY) form.Finalize();
    // Left without values on purpose: both products below overwrite y instead of adding to it.
    mfem::Vector y(x.Size());
    if (transpose)
        form.MultTranspose(x, y);
    else
        form.Mult(x, y);
    return y;
}

TEST(DGMaxwellFlux, PartialAssemblyEqualsTheFaceMatricesOnOrdersOneToFive)
{
    // The same process-local work on every process: once is enough.
    VORNEL_SERIAL_ONLY();
    FluxCoefficients c;
    // The matrices bound the mesh size. At order 5 an element has 6 * 6 * 6 = 216 nodes per
    // component, so the matrix of one interior face has 2 * 6 * 216 = 2592 rows and columns; from
    // order 4 on the box shrinks to two elements.
    for (Geometry g : {Geometry::Trilinear, Geometry::Curved})
        for (int p = 1; p <= 5; ++p)
        {
            // Order-2 nodes take p + 3 face points, beyond the compiled members: the
            // run-time member then serves, as it does for order 5.
            mfem::Mesh mesh = p <= 3 ? hexBox(2, 2, 1, g) : hexBox(2, 1, 1, g);
            // Without this step the attributes would not alternate, and betaH would not differ
            // across the faces where attributes 1 and 2 now meet. That difference exercises how
            // the two sides are combined.
            alternateAttributes(mesh);
            mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
            mfem::FiniteElementSpace fes(&mesh, &fec, 6);
            mfem::Vector const x = randomVector(fes.GetVSize(), 7u + p);
            for (Faces faces : {Faces::Interior, Faces::Boundary})
            {
                SCOPED_TRACE(std::string(name(g)) + ", order " + std::to_string(p) +
                             (faces == Faces::Interior ? ", interior" : ", boundary"));
                // Each call hands a new integrator to a new form, while both share the
                // coefficients held by c.
                auto make = [&] { return new DGMaxwellFluxIntegrator(c.betaE, c.betaH, 1.0); };
                mfem::Vector const full = applyForm(fes, mfem::AssemblyLevel::LEGACY, faces, make, x);
                mfem::Vector const pa = applyForm(fes, mfem::AssemblyLevel::PARTIAL, faces, make, x);
                // The bound is relative, so it means the same for every order and mesh. It leaves
                // room for rounding, since the two routes add their terms in different orders.
                EXPECT_LT(relativeDifference(pa, full), 1e-12);
            }
        }
}

// A field that is one polynomial over the whole mesh has no jumps: no face flux, whatever
// the penalty weight.
TEST(DGMaxwellFlux, ContinuousFieldsGiveNoFlux)
{
    FluxCoefficients c;
    mfem::Mesh mesh = hexBox(2, 2, 2, Geometry::Trilinear);
    alternateAttributes(mesh);
    mfem::L2_FECollection fec(2, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec, 6);
    mfem::GridFunction field(&fes);
    mfem::VectorFunctionCoefficient smooth(6, [](mfem::Vector const& x, mfem::Vector& v) {
        for (int k = 0; k < 6; ++k) v(k) = 0.3 * k + x(0) * x(1) - (k + 1) * x(2) + x(k % 3) * x(k % 3);
    });
    // Projection samples the function at the nodes. Gauss-Lobatto nodes include those on the
    // faces, so two neighbours sample the same points of their shared face and their traces agree
    // up to rounding.
    field.ProjectCoefficient(smooth);
    for (double w : {0.0, 1.0, 3.0})
    {
        // Interior faces only: on a boundary face there is no neighbour whose trace could cancel
        // the element's own.
        mfem::Vector const y = applyForm(fes, mfem::AssemblyLevel::PARTIAL, Faces::Interior, [&] {
            return new DGMaxwellFluxIntegrator(c.betaE, c.betaH, w);
        }, field);
        EXPECT_LT(maxAbs(y), 1e-12 * maxAbs(field)) << "w " << w;
    }
}

// w = 0 is the central flux: nothing couples E with E or H with H.
TEST(DGMaxwellFlux, CentralFluxHasNoPenaltyBlocks)
{
    FluxCoefficients c;
    mfem::Mesh mesh = hexBox(2, 1, 1, Geometry::Trilinear);
    mfem::L2_FECollection fec(2, 3, mfem::BasisType::GaussLobatto);
    // A scalar space is enough, because the loop only takes finite elements from it and the
    // integrator itself expands them to six components.
    mfem::FiniteElementSpace fes(&mesh, &fec);
    DGMaxwellFluxIntegrator integ(c.betaE, c.betaH, 0.0);
    mfem::DenseMatrix elmat;
    for (int j = 0; j < mesh.GetNumFaces(); ++j)
    {
        mfem::FaceElementTransformations* Tr = mesh.GetFaceElementTransformations(j);
        // Elem2No is negative on a boundary face. The call below still needs a reference for the
        // second element, so it is given the first one again, and the matrix then has a single
        // side.
        bool const interior = Tr->Elem2No >= 0;
        integ.AssembleFaceMatrix(*fes.GetFE(Tr->Elem1No), *fes.GetFE(interior ? Tr->Elem2No : Tr->Elem1No), *Tr,
                                 elmat);
        int const n = fes.GetFE(0)->GetDof();
        int const sides = interior ? 2 : 1;
        // With order 2 there are n = 27 nodes, so a boundary face gives 162 rows and an interior
        // face 324. This check is fatal because the index arithmetic below relies on the layout.
        ASSERT_EQ(elmat.Height(), 6 * n * sides);
        // off collects the largest entry that links a field to itself, coupled the largest one
        // that links E with H.
        double off = 0.0, coupled = 0.0;
        for (int r = 0; r < elmat.Height(); ++r)
            for (int col = 0; col < elmat.Width(); ++col)
            {
                // The remainder drops the side and the division yields the component. For n = 27,
                // row 250 leaves 250 % 162 = 88, and 88 / 27 = 3 is the first H component.
                bool const rowE = (r % (6 * n)) / n < 3;
                bool const colE = (col % (6 * n)) / n < 3;
                (rowE == colE ? off : coupled) = std::max(rowE == colE ? off : coupled, std::abs(elmat(r, col)));
            }
        // Compared with exact zero, not with a tolerance: a zero weight has to remove the penalty
        // entries completely. The next check keeps an all-zero matrix from passing.
        EXPECT_EQ(off, 0.0) << "face " << j;
        EXPECT_GT(coupled, 1e-3) << "face " << j;
    }
}

TEST(DGMaxwellFlux, RefusedCallsStopWithTheirMessages)
{
    ThrowOnMfemError throwing;
    FluxCoefficients c;
    DGMaxwellFluxIntegrator integ(c.betaE, c.betaH, 1.0);
    mfem::Vector x(48), y(48);
    x = 1.0;
    y = 0.0;
    std::string const text = mfemErrorOf([&] { integ.AddMultTransposePA(x, y); });
    EXPECT_EQ(abortMessage(text), "MFEM abort: DGMaxwellFluxIntegrator::AddMultTransposePA is not implemented (the "
                                  "operator only uses Mult).");
    // y was cleared before the refused call, so this shows that the refusal comes before anything
    // is written.
    EXPECT_EQ(maxAbs(y), 0.0);

    // Without faces of the type (a periodic mesh's boundary) the apply adds nothing.
    mfem::Mesh box = mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    // Three elements per direction are needed for this identification. With two, the elements 0-1
    // and 1-2 would both end up with the vertex pair {0, 1}, and entities looked up by their
    // vertices could no longer be told apart.
    std::vector<mfem::Vector> translations = {mfem::Vector({1.0, 0.0, 0.0}), mfem::Vector({0.0, 1.0, 0.0}),
                                              mfem::Vector({0.0, 0.0, 1.0})};
    mfem::Mesh periodic = mfem::Mesh::MakePeriodic(box, box.CreatePeriodicVertexMapping(translations));
    mfem::L2_FECollection fec(1, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&periodic, &fec, 6);
    integ.AssemblePABoundaryFaces(fes);
    EXPECT_EQ(integ.paFaces(), 0);
    // The vectors were not sized for this space. With zero faces there is nothing to read or add,
    // and y must still hold the zeros it was given.
    integ.AddMultPA(x, y);
    EXPECT_EQ(maxAbs(y), 0.0);

    EXPECT_THROW(DGMaxwellFluxIntegrator(nullptr, c.betaH, 1.0), std::invalid_argument);
}

// The flux of two-sided face vectors straight from its formula: traces, jumps, the central
// part on both sides alike and the tangential penalty with opposite signs.
mfem::Vector fluxReference(int nf, double w, int D, int Q, mfem::Array<double> const& B, mfem::Vector const& op,
                           mfem::Vector const& x)
{
    mfem::Vector y(x.Size());
    y = 0.0;
    int const nq = Q * Q, nd = D * D;
    // The tables are stored with the point index running fastest, and q and d each pack two
    // directions. For D = 2 and Q = 3, the pair q = 5, d = 1 gives B[2 + 3 * 1] * B[1 + 3 * 0],
    // that is B[5] * B[1].
    auto basis = [&](int q, int d) { return B[q % Q + Q * (d % D)] * B[q / Q + Q * (d / D)]; };
    for (int f = 0; f < nf; ++f)
        for (int q = 0; q < nq; ++q)
        {
            // The jump is side 0 minus side 1 at the quadrature point. The node runs fastest in x,
            // then component, side and face: for nd = 4, node 1 of component 3 on side 1 of face 0
            // is entry 1 + 4 * (3 + 6 * 1) = 37.
            double jump[6] = {};
            for (int c = 0; c < 6; ++c)
                for (int d = 0; d < nd; ++d)
                    jump[c] += basis(q, d) * (x(d + nd * (c + 6 * (0 + 2 * f))) - x(d + nd * (c + 6 * (1 + 2 * f))));
            // Six numbers per point: planes 0 to 2 are the normal, 3 and 4 scale the penalties of
            // E and H, and 5 scales the whole flux. An integrator that fills this data and the
            // kernel that reads it have to agree on this order.
            auto plane = [&](int k) { return op(q + nq * (k + 6 * f)); };
            double const n[3] = {plane(0), plane(1), plane(2)};
            double const* E = jump;
            double const* H = jump + 3;
            // Used below to remove the normal part of the jump. For n = (0, 0, 1) and E = (1, 2,
            // 3), nE is 3 and nE * n - E is (-1, -2, 0): only the tangential part is penalised,
            // with a negative sign.
            double const nE = n[0] * E[0] + n[1] * E[1] + n[2] * E[2];
            double const nH = n[0] * H[0] + n[1] * H[1] + n[2] * H[2];
            for (int s = 0; s < 2; ++s)
            {
                // Multiplies the penalty only. The jump has a fixed direction, from side 0 to side
                // 1, so a term that damps it has to push the two sides in opposite directions.
                double const sigma = s == 0 ? 1.0 : -1.0;
                for (int i = 0; i < 3; ++i)
                {
                    // Cyclic indices make n[i1] * H[i2] - n[i2] * H[i1] component i of n x H. For
                    // i = 2 they are 0 and 1. The E rows take this product with a minus sign, the
                    // H rows take n x E with a plus sign.
                    int const i1 = (i + 1) % 3, i2 = (i + 2) % 3;
                    double const rE = plane(5) * (-0.5 * (n[i1] * H[i2] - n[i2] * H[i1]) +
                                                  sigma * 0.5 * w * plane(3) * (nE * n[i] - E[i]));
                    double const rH = plane(5) * (0.5 * (n[i1] * E[i2] - n[i2] * E[i1]) +
                                                  sigma * 0.5 * w * plane(4) * (nH * n[i] - H[i]));
                    for (int d = 0; d < nd; ++d)
                    {
                        // Testing with the same basis sums over the points, so each pass adds to
                        // y. E results go to component i and H results to component 3 + i of the
                        // same side.
                        y(d + nd * (i + 6 * (s + 2 * f))) += basis(q, d) * rE;
                        y(d + nd * (3 + i + 6 * (s + 2 * f))) += basis(q, d) * rH;
                    }
                }
            }
        }
    return y;
}

// Every compiled member and the run-time member against the formula, on random tables and
// point data (normals not of unit length included: they are used as they stand).
TEST(DGMaxwellFlux, EveryKernelMemberAppliesTheFluxFormula)
{
    int const nf = 3;
    // Different from one, so that a kernel that forgets the weight gives a visible difference.
    double const w = 0.8;
    // The first eight pairs have Q equal to D or D + 1 for D from 2 to 5. The last three lie
    // outside that pattern; {3, 5} is the order-2 case with p + 3 face points. A size that gains
    // its own compiled member belongs in this list too.
    std::vector<std::pair<int, int>> sizes = {{2, 2}, {2, 3}, {3, 3}, {3, 4}, {4, 4}, {4, 5}, {5, 5}, {5, 6},
                                              {1, 2}, {6, 7}, {3, 5}};
    for (auto [D, Q] : sizes)
    {
        SCOPED_TRACE("d1d " + std::to_string(D) + ", q1d " + std::to_string(Q));
        mfem::Vector const b = randomVector(Q * D, 3u + D * 5 + Q);
        mfem::Array<double> B(Q * D), Bt(Q * D);
        // Bt holds the same numbers with the node index running fastest. The kernel takes both
        // tables, so they must describe one and the same matrix.
        for (int q = 0; q < Q; ++q)
            for (int d = 0; d < D; ++d) B[q + Q * d] = Bt[d + D * q] = b(q + Q * d);
        mfem::Vector const op = randomVector(6 * Q * Q * nf, 5u);
        mfem::Vector const x = randomVector(12 * D * D * nf, 7u);
        // The kernel adds to y. Starting from random values and adding them to the reference as
        // well catches a member that overwrites y.
        mfem::Vector const before = randomVector(x.Size(), 9u);
        mfem::Vector expected = fluxReference(nf, w, D, Q, B, op, x);
        expected += before;
        // With false the sizes choose the member, with true the run-time member is forced, so
        // sizes that have a compiled member also test the general one.
        for (bool runtime : {false, true})
        {
            mfem::Vector y(before);
            Core::WeakForms::detail::dgMaxwellFluxApplyPA(nf, w, B, Bt, op, x, y, D, Q, runtime);
            EXPECT_LT(relativeDifference(y, expected), 1e-13) << (runtime ? "run-time member" : "dispatched member");
        }
    }

    ThrowOnMfemError throwing;
    // The first pair breaks both limits and the second only the limit on Q, so the expected texts
    // also fix the order of the checks: D is tested before Q. That 24 passes as D while 25 fails
    // places the limit at 24.
    for (auto [D, Q, condition] : {std::tuple{25, 25, "D1D <= mfem::DeviceDofQuadLimits::Get().MAX_D1D"},
                                   std::tuple{24, 25, "Q1D <= mfem::DeviceDofQuadLimits::Get().MAX_Q1D"}})
    {
        mfem::Array<double> B(Q * D), Bt(Q * D);
        B = 0.5;
        Bt = 0.5;
        mfem::Vector op(6 * Q * Q), x(12 * D * D), y(12 * D * D);
        op = 1.0;
        x = 1.0;
        y = 3.0;
        std::string const text =
            mfemErrorOf([&] { Core::WeakForms::detail::dgMaxwellFluxApplyPA(1, w, B, Bt, op, x, y, D, Q, false); });
        EXPECT_EQ(abortMessage(text), std::string("Verification failed: (") + condition + ") is false:\n --> ");
        EXPECT_NE(abortFunction(text).find("PAFusedFluxApply3D"), std::string::npos);
        EXPECT_TRUE(abortFile(text).ends_with("Core/Weakforms/DGMaxwellFluxIntegrator.cpp")) << text;
        // The template argument 0 in the function name shows that the error came from the run-time
        // member, not from one with fixed sizes.
        EXPECT_NE(abortFunction(text).find("T_D1D = 0"), std::string::npos);
        // Minimum and maximum both still being 3 proves that the size check runs before the first
        // write to y.
        EXPECT_EQ(y.Min(), 3.0);
        EXPECT_EQ(y.Max(), 3.0);
    }
}

// The time-domain model makes these forms through the weak-form layer's generic face form,
// which builds the integrator from the coefficient, the directions and the override.
template <typename Integrator, typename... Extra>
constexpr bool generic_face_form =
    std::is_constructible_v<Core::WeakForms::GeneralBilinearForm<Integrator, 0, true>, Marker const&,
                            std::shared_ptr<mfem::Coefficient const>, Extra...>;
using OverrideHandle = std::shared_ptr<dg::FaceCouplingOverride const>;
// Evaluated at compile time. The extra arguments keep a fixed order, with the directions first and
// the override last.
static_assert(generic_face_form<DGMaxwellZeroNormalIntegrator, OverrideHandle>);
static_assert(generic_face_form<DGMaxwellOneNormalIntegrator, int, OverrideHandle>);
static_assert(generic_face_form<DGMaxwellTwoNormalIntegrator, int, int, OverrideHandle>);

// The normal-jump forms, each as the time-domain operator builds them.
struct JumpCase
{
    std::string label;
    // Returns a new integrator that the caller's form takes over, so one case can be built many
    // times.
    std::function<mfem::BilinearFormIntegrator*(mfem::Coefficient&)> make;
    bool symmetric;
};

// The unit case ignores the coefficient it is handed and goes through the constructor without one.
// The two-normal cases cover equal directions as well as unequal ones in rising and falling order.
std::vector<JumpCase> jumpCases()
{
    return {
        {"zero", [](mfem::Coefficient& b) { return new DGMaxwellZeroNormalIntegrator(b); }, true},
        {"one(0)", [](mfem::Coefficient& b) { return new DGMaxwellOneNormalIntegrator(b, 0); }, false},
        {"one(1)", [](mfem::Coefficient& b) { return new DGMaxwellOneNormalIntegrator(b, 1); }, false},
        {"one(2), unit", [](mfem::Coefficient&) { return new DGMaxwellOneNormalIntegrator(2); }, false},
        {"two(0,0)", [](mfem::Coefficient& b) { return new DGMaxwellTwoNormalIntegrator(b, 0, 0); }, true},
        {"two(0,2)", [](mfem::Coefficient& b) { return new DGMaxwellTwoNormalIntegrator(b, 0, 2); }, true},
        {"two(2,1)", [](mfem::Coefficient& b) { return new DGMaxwellTwoNormalIntegrator(b, 2, 1); }, true},
    };
}

TEST(DGMaxwellNormalJump, PartialAssemblyEqualsTheFaceMatricesAndTheirTransposes)
{
    // The same process-local work on every process: once is enough.
    VORNEL_SERIAL_ONLY();
    mfem::FunctionCoefficient beta(smoothBeta);
    for (Geometry g : {Geometry::Trilinear, Geometry::Curved})
    {
        mfem::Mesh mesh = hexBox(2, 2, 1, g);
        for (int p = 1; p <= 5; ++p)
        {
            mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
            mfem::FiniteElementSpace fes(&mesh, &fec);
            mfem::Vector const x = randomVector(fes.GetVSize(), 41u + p);
            for (JumpCase const& c : jumpCases())
                for (Faces faces : {Faces::Interior, Faces::Boundary})
                    for (bool transpose : {false, true})
                    {
                        SCOPED_TRACE(c.label + ", " + name(g) + ", order " + std::to_string(p) +
                                     (faces == Faces::Interior ? ", interior" : ", boundary") +
                                     (transpose ? ", transposed" : ""));
                        auto make = [&] { return c.make(beta); };
                        // The transposed runs go through MultTranspose on both levels, so the
                        // matrix also serves as the reference for the partial transpose.
                        mfem::Vector const full =
                            applyForm(fes, mfem::AssemblyLevel::LEGACY, faces, make, x, transpose);
                        mfem::Vector const pa = applyForm(fes, mfem::AssemblyLevel::PARTIAL, faces, make, x, transpose);
                        EXPECT_LT(relativeDifference(pa, full), 1e-12);
                    }
            // The one-normal form is not symmetric on interior faces.
            mfem::Vector const forward = applyForm(fes, mfem::AssemblyLevel::PARTIAL, Faces::Interior, [&] {
                return new DGMaxwellOneNormalIntegrator(beta, 0);
            }, x);
            mfem::Vector const backward = applyForm(fes, mfem::AssemblyLevel::PARTIAL, Faces::Interior, [&] {
                return new DGMaxwellOneNormalIntegrator(beta, 0);
            }, x, true);
            // A lower bound, unlike the checks above: it shows that the transposed runs ask for a
            // really different result, which a transpose that merely repeats the forward product
            // could not deliver.
            EXPECT_GT(relativeDifference(forward, backward), 1e-3);
        }
    }
}

// Shared faces: the second side lives on another process; a continuous coefficient gives
// the same mean there as on a local face.
TEST(DGMaxwellNormalJump, PartialAssemblyEqualsTheParallelMatrixAcrossProcesses)
{
    mfem::Mesh serial = hexBox(3, 2, 2, Geometry::Trilinear);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::FunctionCoefficient beta(smoothBeta);
    mfem::L2_FECollection fec(2, 3, mfem::BasisType::GaussLobatto);
    mfem::ParFiniteElementSpace fes(&mesh, &fec);
    // The seed depends on the rank, so the processes hold different values and a mix-up of data
    // from a neighbouring process shows.
    mfem::Vector const x = randomVector(fes.GetTrueVSize(), 43u + mesh.GetMyRank());
    for (JumpCase const& c : jumpCases())
    {
        SCOPED_TRACE(c.label);
        mfem::ParBilinearForm full(&fes);
        full.AddInteriorFaceIntegrator(c.make(beta));
        full.Assemble();
        full.Finalize();
        // ParallelAssemble hands over a new matrix, which the caller has to delete.
        std::unique_ptr<mfem::HypreParMatrix> A(full.ParallelAssemble());
        mfem::Vector yFull(x.Size());
        A->Mult(x, yFull);

        mfem::ParBilinearForm pa(&fes);
        pa.SetAssemblyLevel(mfem::AssemblyLevel::PARTIAL);
        pa.AddInteriorFaceIntegrator(c.make(beta));
        pa.Assemble();
        mfem::Vector yPa(x.Size());
        // In a discontinuous space no unknown is shared between processes, so this local product
        // can be compared entry by entry with the product of the parallel matrix above.
        pa.Mult(x, yPa);
        mfem::Vector d(yPa);
        d -= yFull;
        // Both maxima are taken over all processes before they are compared, so every process
        // judges the same two numbers. The reduction is collective: each process has to run
        // through the same cases in the same order.
        double local[2] = {maxAbs(d), maxAbs(yFull)}, global[2];
        MPI_Allreduce(local, global, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        EXPECT_LT(global[0], 1e-12 * global[1]);
    }
}

TEST(DGMaxwellNormalJump, CouplingOverridesSelectFacesAndFactors)
{
    mfem::Mesh mesh = hexBox(2, 2, 1, Geometry::Trilinear);
    mfem::L2_FECollection fec(2, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    mfem::FunctionCoefficient beta(smoothBeta);
    mfem::ConstantCoefficient two(2.0);
    mfem::FunctionCoefficient twoEverywhere([](mfem::Vector const&) { return 2.0; });

    std::vector<int> interior;
    // Collected in rising face number, an order that the check of a single face below depends on.
    for (int j = 0; j < mesh.GetNumFaces(); ++j)
        if (!mesh.GetFaceInformation(j).IsBoundary()) interior.push_back(j);
    auto override = [](double same, double other, std::vector<int> const& faces) {
        return std::make_shared<dg::FaceCouplingOverride const>(dg::FaceCouplingOverride{
            same, other, std::make_shared<std::unordered_set<int> const>(faces.begin(), faces.end())});
    };
    // Runs only the setup step and returns a copy of the point data, because the integrator is a
    // temporary that is gone after the statement.
    auto dataOf = [&](DGMaxwellTwoNormalIntegrator&& integ) {
        integ.AssemblePAInteriorFaces(fes);
        return mfem::Vector(integ.paData());
    };

    mfem::Vector const plain = dataOf(DGMaxwellTwoNormalIntegrator(beta, 1, 0));
    // Guards the comparisons below, which would prove nothing if the plain data were zero.
    EXPECT_GT(maxAbs(plain), 1e-3);
    // Default factors over every face: the same data as no override.
    EXPECT_EQ(relativeDifference(dataOf(DGMaxwellTwoNormalIntegrator(beta, 1, 0, override(1.0, -1.0, interior))),
                                 plain),
              0.0);
    // An empty face set: nothing anywhere.
    EXPECT_EQ(maxAbs(dataOf(DGMaxwellTwoNormalIntegrator(beta, 1, 0, override(1.0, -1.0, {})))), 0.0);
    // One face with doubled factors: that face's planes doubled, every other face zero.
    mfem::Vector const one = dataOf(DGMaxwellTwoNormalIntegrator(beta, 1, 0, override(2.0, -2.0, {interior[1]})));
    // Faces follow one another in the data, each with equally many entries, so i / perFace is the
    // position of the face. With 50 entries per face, entries 50 to 99 would belong to position 1,
    // which is interior[1]. Exact equality is fair because doubling a floating-point number does
    // not round.
    int const perFace = plain.Size() / static_cast<int>(interior.size());
    for (int i = 0; i < plain.Size(); ++i)
        EXPECT_EQ(one(i), i / perFace == 1 ? 2.0 * plain(i) : 0.0) << "entry " << i;
    // A constant coefficient stores the same data as a function of the same value.
    EXPECT_LT(relativeDifference(dataOf(DGMaxwellTwoNormalIntegrator(two, 2, 2)),
                                 dataOf(DGMaxwellTwoNormalIntegrator(twoEverywhere, 2, 2))),
              1e-15);

    // The matrix path ignores overrides.
    mfem::DenseMatrix withOverride, without;
    mfem::FaceElementTransformations* Tr = mesh.GetFaceElementTransformations(interior[0]);
    // An empty face set would wipe out all data on the partial path, so a matrix path that looked
    // at the override could not give equal matrices here. It follows that a form with an override
    // cannot be checked against its legacy matrix.
    DGMaxwellZeroNormalIntegrator(beta, override(5.0, 0.0, {})).AssembleFaceMatrix(
        *fes.GetFE(Tr->Elem1No), *fes.GetFE(Tr->Elem2No), *Tr, withOverride);
    DGMaxwellZeroNormalIntegrator(beta).AssembleFaceMatrix(*fes.GetFE(Tr->Elem1No), *fes.GetFE(Tr->Elem2No), *Tr,
                                                           without);
    withOverride -= without;
    EXPECT_EQ(withOverride.MaxMaxNorm(), 0.0);
}

TEST(DGMaxwellNormalJump, DirectionsOutsideTheCoordinatesAreRefused)
{
    mfem::Mesh mesh = hexBox(2, 1, 1);
    mfem::L2_FECollection fec(1, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    mfem::ConstantCoefficient beta(1.0);

    // One normal along a fourth axis contributes nothing, silently.
    DGMaxwellOneNormalIntegrator one(beta, 3);
    one.AssemblePAInteriorFaces(fes);
    // The face is still counted and its storage allocated; only the stored values are zero.
    EXPECT_EQ(one.paFaces(), 1);
    EXPECT_GT(one.paData().Size(), 0);
    EXPECT_EQ(maxAbs(one.paData()), 0.0);

    // Two normals: an error naming the bad direction, not a dead process.
    struct Case
    {
        int d0, d1;
        std::string message;
    };
    for (Case const& c : {Case{3, 0, "Invalid dimension specification for dir0_"},
                          Case{1, 3, "Invalid dimension specification for dir1_"},
                          Case{-1, 1, "Invalid dimension specification for dir0_"}})
    {
        // Construction accepts any direction. The check sits in the assembly step, so only that
        // call has to throw.
        DGMaxwellTwoNormalIntegrator two(beta, c.d0, c.d1);
        try
        {
            two.AssemblePAInteriorFaces(fes);
            // Needed because a call that does not throw would otherwise leave the test green.
            ADD_FAILURE() << "no error for (" << c.d0 << ", " << c.d1 << ")";
        }
        catch (std::logic_error const& e)
        {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The block path's interior flux (one-normal curl couplings with a unit coefficient, the
// penalty from zero- and two-normal forms) and the absorbing boundary flux (the same pattern
// on boundary faces) against the fused flux integrator on the same faces.
struct BlockTerm
{
    // Component numbers in the six-component vector, 0 to 2 for E and 3 to 5 for H. The scalar
    // form built by make maps component column to component row and is multiplied by scale.
    int row, column;
    double scale;
    std::function<mfem::BilinearFormIntegrator*()> make;
};

// Yields 36 terms: 12 for the curl couplings and, for each field, 3 zero-normal and 9 two-normal
// ones. An override follows the field that is read, so electric goes with every E column and
// magnetic with every H column. The terms point to betaE and betaH, which have to live at least
// until the forms have been built.
std::vector<BlockTerm> blockPathFlux(mfem::Coefficient& betaE, mfem::Coefficient& betaH,
                                     std::shared_ptr<dg::FaceCouplingOverride const> electric = {},
                                     std::shared_ptr<dg::FaceCouplingOverride const> magnetic = {})
{
    // Static because the returned terms still refer to it after this function has ended.
    static mfem::ConstantCoefficient unit(1.0);
    std::vector<BlockTerm> terms;
    int const cyclic[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
    for (auto const& t : cyclic)
    {
        // For (a, b, c) = (0, 1, 2) the first two terms give row 3 the value -n2 * E1 + n1 * E2,
        // the first component of n x E. The other two give row 0 the value n2 * H1 - n1 * H2, the
        // first component of -(n x H).
        int const a = t[0], b = t[1], c = t[2];
        terms.push_back({3 + a, b, -1.0, [=] { return new DGMaxwellOneNormalIntegrator(unit, c, electric); }});
        terms.push_back({3 + a, c, +1.0, [=] { return new DGMaxwellOneNormalIntegrator(unit, b, electric); }});
        terms.push_back({a, 3 + b, +1.0, [=] { return new DGMaxwellOneNormalIntegrator(unit, c, magnetic); }});
        terms.push_back({a, 3 + c, -1.0, [=] { return new DGMaxwellOneNormalIntegrator(unit, b, magnetic); }});
    }
    for (int field = 0; field < 2; ++field)
    {
        mfem::Coefficient* beta = field == 0 ? &betaE : &betaH;
        auto const ov = field == 0 ? electric : magnetic;
        int const o = 3 * field;
        // Together the terms of row i form -F_i + n_i * (n0 * F0 + n1 * F1 + n2 * F2), the same
        // tangential expression as in the fused flux. The double loop over i and j is needed
        // because the normal mixes all three components of a field.
        for (int i = 0; i < 3; ++i)
        {
            terms.push_back({o + i, o + i, -1.0, [=] { return new DGMaxwellZeroNormalIntegrator(*beta, ov); }});
            for (int j = 0; j < 3; ++j)
                terms.push_back(
                    {o + i, o + j, +1.0, [=] { return new DGMaxwellTwoNormalIntegrator(*beta, i, j, ov); }});
        }
    }
    return terms;
}

// The block operator of scalar face forms on a six-component vector (components one after
// another), assembled once.
class BlockFaceOperator
{
  public:
    BlockFaceOperator(mfem::FiniteElementSpace& scalar, std::vector<BlockTerm> terms, Faces faces)
        : n_(scalar.GetVSize()), terms_(std::move(terms))
    {
        // Loops over the member, since the parameter has been moved from. forms_[k] always belongs
        // to terms_[k], and the forms keep a pointer to the scalar space, which must outlive this
        // object.
        for (BlockTerm const& t : terms_)
        {
            auto form = std::make_unique<mfem::BilinearForm>(&scalar);
            form->SetAssemblyLevel(mfem::AssemblyLevel::PARTIAL);
            if (faces == Faces::Interior)
                form->AddInteriorFaceIntegrator(t.make());
            else
                form->AddBdrFaceIntegrator(t.make());
            form->Assemble();
            forms_.push_back(std::move(form));
        }
    }

    // y += A x.
    void addMult(mfem::Vector const& x, mfem::Vector& y) const
    {
        mfem::Vector yc(n_);
        for (std::size_t k = 0; k < terms_.size(); ++k)
        {
            // A view of one component without a copy: with n_ = 108, column 4 starts at entry 432.
            // The vector class takes a non-const pointer only; the product merely reads through
            // it.
            mfem::Vector xc(const_cast<double*>(x.GetData()) + terms_[k].column * n_, n_);
            forms_[k]->Mult(xc, yc);
            for (int i = 0; i < n_; ++i) y(terms_[k].row * n_ + i) += terms_[k].scale * yc(i);
        }
    }

    mfem::Vector apply(mfem::Vector const& x) const
    {
        mfem::Vector y(6 * n_);
        // addMult accumulates, so the result has to start from zero.
        y = 0.0;
        addMult(x, y);
        return y;
    }

  private:
    int n_;
    std::vector<BlockTerm> terms_;
    std::vector<std::unique_ptr<mfem::BilinearForm>> forms_;
};

TEST(DGMaxwellNormalJump, BlockPathFluxEqualsTheFusedFlux)
{
    FluxCoefficients c;
    for (int p : {1, 3})
    {
        mfem::Mesh mesh = hexBox(2, 2, 1, Geometry::Trilinear);
        alternateAttributes(mesh);
        mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
        mfem::FiniteElementSpace scalar(&mesh, &fec);
        // The default ordering keeps all nodes of one component together. With the components
        // interleaved, the offsets row * n_ and column * n_ of the block operator would hit the
        // wrong entries.
        mfem::FiniteElementSpace six(&mesh, &fec, 6);
        mfem::Vector const x = randomVector(six.GetVSize(), 47u + p);
        for (Faces faces : {Faces::Interior, Faces::Boundary})
        {
            SCOPED_TRACE("order " + std::to_string(p) + (faces == Faces::Interior ? ", interior" : ", boundary"));
            // The weight has to be 1.0 here, because the penalty terms of the block path carry no
            // weight of their own.
            mfem::Vector const fused = applyForm(six, mfem::AssemblyLevel::PARTIAL, faces, [&] {
                return new DGMaxwellFluxIntegrator(c.betaE, c.betaH, 1.0);
            }, x);
            mfem::Vector const blocks = BlockFaceOperator(scalar, blockPathFlux(*c.betaE, *c.betaH), faces).apply(x);
            EXPECT_LT(relativeDifference(blocks, fused), 1e-12);
        }
    }
}

// Dense matrix of a linear map given by its action.
mfem::DenseMatrix denseOf(int n, std::function<mfem::Vector(mfem::Vector const&)> const& apply)
{
    mfem::DenseMatrix A(n);
    mfem::Vector e(n);
    // Column j is the image of the j-th unit vector, so the map is applied n times. This is
    // practical only for small meshes.
    for (int j = 0; j < n; ++j)
    {
        e = 0.0;
        e(j) = 1.0;
        mfem::Vector const column = apply(e);
        for (int i = 0; i < n; ++i) A(i, j) = column(i);
    }
    return A;
}

// Copies the n by n part whose top left entry is (r0, c0).
mfem::DenseMatrix block(mfem::DenseMatrix const& A, int r0, int c0, int n)
{
    mfem::DenseMatrix B(n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) B(i, j) = A(r0 + i, c0 + j);
    return B;
}

// Takes a copy because LAPACK overwrites the matrix. Only the upper triangle is read, so the
// caller has to establish symmetry separately. The matrix must have at least one row, since the
// last eigenvalue is returned.
double largestEigenvalue(mfem::DenseMatrix A)
{
    int const n = A.Height();
    char const jobz = 'N', uplo = 'U';
    std::vector<double> w(n);
    // A work size of -1 makes the first call a query: it computes no eigenvalues and only reports
    // the best work size in query.
    int lwork = -1, info = 0;
    double query = 0.0;
    dsyev_(&jobz, &uplo, &n, A.Data(), &n, w.data(), &query, &lwork, &info);
    lwork = static_cast<int>(query);
    std::vector<double> work(lwork);
    dsyev_(&jobz, &uplo, &n, A.Data(), &n, w.data(), work.data(), &lwork, &info);
    EXPECT_EQ(info, 0);
    // LAPACK returns the eigenvalues in ascending order, so the last one is the largest.
    return w.back();
}

// The whole fused operator (volume curl, interior flux, absorbing boundary flux): its central
// part is skew (E-H = -(H-E)^T, energy is conserved by the curl and the central fluxes),
// and the penalty blocks are symmetric negative semidefinite (they only dissipate). The
// perfect-conductor penalty, built from overrides on the boundary and on an interior sheet,
// is symmetric negative semidefinite as well.
TEST(DGMaxwellOperator, CentralPartIsSkewAndPenaltiesDissipate)
{
    // The same process-local work on every process: once is enough.
    VORNEL_SERIAL_ONLY();
    FluxCoefficients c;
    mfem::Mesh mesh = hexBox(2, 2, 1, Geometry::Trilinear);
    alternateAttributes(mesh);
    mfem::L2_FECollection fec(2, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace scalar(&mesh, &fec);
    mfem::FiniteElementSpace six(&mesh, &fec, 6);
    int const n = scalar.GetVSize();
    int const N = 6 * n;

    mfem::BilinearForm volume(&six);
    volume.SetAssemblyLevel(mfem::AssemblyLevel::PARTIAL);
    volume.AddDomainIntegrator(new DGMaxwellCurlIntegrator);
    volume.AddInteriorFaceIntegrator(new DGMaxwellFluxIntegrator(c.betaE, c.betaH, 1.0));
    volume.Assemble();
    BlockFaceOperator const absorbing(scalar, blockPathFlux(*c.betaE, *c.betaH), Faces::Boundary);
    // The order matters: Mult overwrites the uninitialised y, and only then may the boundary part
    // be added. Reversed, the boundary part would be lost.
    mfem::DenseMatrix const A = denseOf(N, [&](mfem::Vector const& x) {
        mfem::Vector y(N);
        volume.Mult(x, y);
        absorbing.addMult(x, y);
        return y;
    });
    double const scale = A.MaxMaxNorm();

    // Rows 0 to 3n - 1 belong to E and the rest to H. The sum of the E-H block and the transposed
    // H-E block vanishes exactly when the coupling is skew.
    mfem::DenseMatrix EH = block(A, 0, 3 * n, 3 * n);
    mfem::DenseMatrix HEt = block(A, 3 * n, 0, 3 * n);
    HEt.Transpose();
    EH += HEt;
    EXPECT_LT(EH.MaxMaxNorm(), 1e-13 * scale);

    for (int field = 0; field < 2; ++field)
    {
        mfem::DenseMatrix P = block(A, 3 * n * field, 3 * n * field, 3 * n);
        mfem::DenseMatrix Pt(P);
        Pt.Transpose();
        Pt -= P;
        // Symmetry is checked before the eigenvalues, because the eigenvalue routine would not
        // notice a lower triangle that differs.
        EXPECT_LT(Pt.MaxMaxNorm(), 1e-14 * scale) << "field " << field;
        // A small positive value is allowed. Nodes away from the faces feel no penalty, so zero is
        // an eigenvalue and may come out slightly above it through rounding.
        EXPECT_LT(largestEigenvalue(P), 1e-12 * scale) << "field " << field;
        EXPECT_GT(P.MaxMaxNorm(), 1e-3 * scale) << "field " << field;
    }

    // Perfect electric conductor: (delta0, delta1) = (1, 1) on the boundary faces, and
    // (1 + delta0, -(1 + delta0)) = (2, -2) on an interior sheet of faces.
    std::vector<int> boundaryFaces, sheet;
    // The sheet is picked by face number, not by position: it holds the interior faces with an
    // even number.
    for (int j = 0; j < mesh.GetNumFaces(); ++j)
    {
        auto const info = mesh.GetFaceInformation(j);
        if (info.IsBoundary())
            boundaryFaces.push_back(j);
        else if (j % 2 == 0)
            sheet.push_back(j);
    }
    auto makeOverride = [](double same, double other, std::vector<int> const& faces) {
        return std::make_shared<dg::FaceCouplingOverride const>(dg::FaceCouplingOverride{
            same, other, std::make_shared<std::unordered_set<int> const>(faces.begin(), faces.end())});
    };
    BlockFaceOperator const onBoundary(
        scalar, blockPathFlux(*c.betaE, *c.betaH, makeOverride(1.0, 1.0, boundaryFaces), makeOverride(-1.0, 1.0, boundaryFaces)),
        Faces::Boundary);
    // The zero factors for magnetic switch off every term that reads H on these faces, so the
    // sheet acts on E alone.
    BlockFaceOperator const onSheet(
        scalar, blockPathFlux(*c.betaE, *c.betaH, makeOverride(2.0, -2.0, sheet), makeOverride(0.0, 0.0, sheet)),
        Faces::Interior);
    mfem::DenseMatrix const pec = denseOf(N, [&](mfem::Vector const& x) {
        mfem::Vector y = onBoundary.apply(x);
        onSheet.addMult(x, y);
        return y;
    });
    // Only terms that read and write E enter this block, and those carry the electric override.
    // The factors given for magnetic have no influence on the checks below.
    mfem::DenseMatrix EE = block(pec, 0, 0, 3 * n);
    mfem::DenseMatrix EEt(EE);
    EEt.Transpose();
    EEt -= EE;
    EXPECT_LT(EEt.MaxMaxNorm(), 1e-14 * EE.MaxMaxNorm());
    EXPECT_LT(largestEigenvalue(EE), 1e-12 * EE.MaxMaxNorm());
    EXPECT_GT(EE.MaxMaxNorm(), 1e-3);
}

// An integrator keeps its coefficients for later assembly: a missing one, or a drive velocity
// of the wrong size, would be read only there, past the end of its values or through null.
TEST(DGMaxwellIntegratorInputs, MissingOrMisshapenCoefficientsAreRefusedWhenBuilt)
{
    using namespace Core::WeakForms;
    auto const one = std::make_shared<mfem::ConstantCoefficient>(1.0);
    auto const drive = std::make_shared<mfem::VectorConstantCoefficient>(mfem::Vector({0.0, 0.0, 1.0}));
    auto const flat = std::make_shared<mfem::VectorConstantCoefficient>(mfem::Vector({0.0, 1.0}));
    auto const current = std::make_shared<PrescribedFieldCurrent>(drive, drive);
    // The construction is wrapped in a function so that it runs inside the try block below and not
    // while the table is being filled.
    struct Case
    {
        std::function<void()> build;
        std::string message;
    };
    // Where a case has other coefficients to give, those are valid, so the expected message can
    // name only the argument under test.
    std::vector<Case> const cases = {
        {[&] { DGMaxwellFluxIntegrator(nullptr, one, 1.0); }, "DGMaxwellFluxIntegrator: the coefficient betaE is null."},
        {[&] { DGMaxwellFluxIntegrator(one, nullptr, 1.0); }, "DGMaxwellFluxIntegrator: the coefficient betaH is null."},
        {[&] { DGMaxwellPmlVolumeIntegrator({0, 0, 1}, nullptr, drive); },
         "DGMaxwellPmlVolumeIntegrator: the decay rate is null."},
        {[&] { DGMaxwellPmlVolumeIntegrator({0, 0, 1}, one, nullptr); },
         "DGMaxwellPmlVolumeIntegrator: the drive velocity is null."},
        {[&] { DGMaxwellPmlVolumeIntegrator({0, 0, 1}, one, flat); },
         "DGMaxwellPmlVolumeIntegrator: the drive velocity has 2 components, 3 are needed."},
        {[&] { DGMaxwellPecBoundaryIntegrator(nullptr, nullptr); },
         "DGMaxwellPecBoundaryIntegrator: the coefficient is null."},
        {[&] { DGMaxwellPecInteriorIntegrator(nullptr, one, nullptr); },
         "DGMaxwellPecInteriorIntegrator: the coefficient coef_e is null."},
        {[&] { DGMaxwellPecInteriorIntegrator(one, nullptr, nullptr); },
         "DGMaxwellPecInteriorIntegrator: the coefficient coef_h is null."},
        {[&] { DGMaxwellPmlFaceIntegrator{nullptr}; }, "DGMaxwellPmlFaceIntegrator: the drive velocity is null."},
        {[&] { DGMaxwellPmlFaceIntegrator{flat}; },
         "DGMaxwellPmlFaceIntegrator: the drive velocity has 2 components, 3 are needed."},
        {[&] { DGMaxwellResistiveSurfaceIntegrator(nullptr, 50.0, 1.0); },
         "DGMaxwellResistiveSurfaceIntegrator: the wave impedance is null."},
        {[&] { DGMaxwellSurfaceSourceIntegrator(nullptr, one, 1.0); },
         "DGMaxwellSurfaceSourceIntegrator: the current model is null."},
        {[&] { DGMaxwellSurfaceSourceIntegrator(current, nullptr, 1.0); },
         "DGMaxwellSurfaceSourceIntegrator: the impedance is null."},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.message);
        try
        {
            // Only std::invalid_argument is caught. An exception of another type leaves the loop
            // and fails the test, so the type of the error is checked along with its text.
            c.build();
            ADD_FAILURE() << "built";
        }
        catch (std::invalid_argument const& error)
        {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

} // namespace
} // namespace vornel
