/*
 * Compares the fast element integrators with MFEM's own on the same elements, coefficients and
 * integration rules. Most tests build a fast integrator and its library counterpart, assemble one
 * element at a time with both, and ask for agreement to round-off or, where the order of additions
 * is kept, to the bit. Further tests compare whole-space element assembly with element matrices
 * and with a legacy-assembled form. The rest change the mesh, nodes, rule or thread between
 * assemblies, because geometry and shape tables are cached from one call to the next.
 */
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "WeakFormFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <format>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace vornel {
namespace {

namespace fa = Core::WeakForms::detail;
using fa::CurlCurlIntegratorFA;
using fa::VectorFEMassIntegratorFA;
using fa::VectorFEDomainLFIntegratorFA;
using fa::VectorFEDomainLFCurlIntegratorFA;

// Selects the constructor that make calls. The last three kinds share the matrix overload and
// differ only in the values they deliver.
enum class CoefficientKind
{
    None,
    Constant,
    Scalar,
    Diagonal,
    Matrix,
    IsotropicMatrix, // a scalar field times the identity, as materials hand over isotropic properties
    ZeroMatrix,      // the missing part of a complex coefficient
};

// Owns one coefficient for each kind that needs one. MFEM integrators keep a pointer to their
// coefficient, so this object must outlive the integrators made from it.
struct Coefficients
{
    mfem::ConstantCoefficient constant{2.5};
    test::SmoothScalar scalar;
    test::SmoothVector diagonal;
    test::SmoothMatrix matrix;
    // Diag sizes the matrix to 3 x 3 and clears the entries off the diagonal. At x = y = 0.5 the
    // diagonal is 2.25, so the factor varies inside a cell and cannot be taken as constant.
    mfem::MatrixFunctionCoefficient isotropic{3, [](mfem::Vector const& x, mfem::DenseMatrix& m) {
                                                  m.Diag(2.0 + x(0) * x(1), 3);
                                              }};
    // DenseMatrix(3) is a 3 x 3 matrix of zeros, so the expected element matrices are exactly
    // zero.
    mfem::MatrixConstantCoefficient zero{mfem::DenseMatrix(3)};
};

// The same integrator type over the coefficient of the given kind.
template <typename I>
std::unique_ptr<I> make(CoefficientKind kind, Coefficients& c)
{
    switch (kind)
    {
    case CoefficientKind::None:
        return std::make_unique<I>();
    case CoefficientKind::Constant:
        return std::make_unique<I>(c.constant);
    case CoefficientKind::Scalar:
        return std::make_unique<I>(c.scalar);
    case CoefficientKind::Diagonal:
        // The cast makes the argument a plain VectorCoefficient, the overload that reads the
        // vector as the diagonal of a tensor.
        return std::make_unique<I>(static_cast<mfem::VectorCoefficient&>(c.diagonal));
    case CoefficientKind::Matrix:
        return std::make_unique<I>(static_cast<mfem::MatrixCoefficient&>(c.matrix));
    case CoefficientKind::IsotropicMatrix:
        return std::make_unique<I>(static_cast<mfem::MatrixCoefficient&>(c.isotropic));
    case CoefficientKind::ZeroMatrix:
        return std::make_unique<I>(static_cast<mfem::MatrixCoefficient&>(c.zero));
    }
    // Every enumerator returns above, so only a value cast from outside the enumeration gets here.
    return nullptr;
}

// Cuts the unit cube into n boxes a side and passes the box width on to distort: 0.5 for n = 2,
// 1/3 for n = 3. With tetrahedra each box becomes six cells, so the default mesh has 48 of them,
// against 8 hexahedra.
mfem::Mesh distortedBox(mfem::Element::Type type, int n = 2)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, type, 1.0, 1.0, 1.0);
    test::distort(mesh, 1.0 / n);
    return mesh;
}

// Largest entry of a - b over the largest entry of b; the two must have the same shape. The floor
// of 1e-300 avoids 0/0: two zero matrices give 0, while an entry of 1e-20 against a zero b gives
// 1e280 and fails any tolerance used here.
double relativeDifference(mfem::DenseMatrix const& a, mfem::DenseMatrix const& b)
{
    mfem::DenseMatrix d(a);
    d -= b;
    return test::maxAbs(d) / std::max(test::maxAbs(b), 1e-300);
}

// Every element of every table entry, fast path against the library's own integrator.
// The three-column product adds what the library's adds, in its order, to the bit: the sums
// of the element matrices, and with them the auxiliary-space coarsening, stay as they were.
TEST(IntegratorsFA, ThreeColumnProductEqualsTheLibrarysToTheBit)
{
    // The fixed seed repeats the same matrices on every run, so a mismatch can be reproduced.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    // Entries range in size from far below 1e-6 up to 1e6. With magnitudes this far apart, adding
    // the products in another order changes the last bits, which is what the exact comparison must
    // notice.
    auto random = [&](int h, int w) {
        mfem::DenseMatrix M(h, w);
        for (int j = 0; j < w; ++j)
            for (int i = 0; i < h; ++i) M(i, j) = value(gen) * std::pow(10.0, 6.0 * value(gen));
        return M;
    };
    // The last case has two columns: the function must equal the library at that width too.
    for (auto [n, m, w] : {std::array{20, 20, 3}, std::array{6, 11, 3}, std::array{1, 1, 3}, std::array{20, 20, 2}})
    {
        SCOPED_TRACE(std::format("{} x {} by {}", n, m, w));
        mfem::DenseMatrix const A = random(n, w), B = random(m, w), start = random(n, m);
        // Both results start from the same nonzero matrix and take the product three times, so a
        // version that overwrote its output instead of adding to it would differ.
        mfem::DenseMatrix mine(start), library(start);
        for (int repeat = 0; repeat < 3; ++repeat)
        {
            fa::addMultABtThreeColumns(A, B, mine);
            mfem::AddMultABt(A, B, library);
        }
        for (int j = 0; j < m; ++j)
            for (int i = 0; i < n; ++i) ASSERT_EQ(mine(i, j), library(i, j)) << i << ", " << j;
    }
}

TEST(IntegratorsFA, ElementMatricesEqualTheLibrarysOnDistortedElements)
{
    Coefficients c;
    for (auto type : {mfem::Element::TETRAHEDRON, mfem::Element::HEXAHEDRON})
    {
        auto mesh = distortedBox(type);
        for (int p : {1, 2})
        {
            mfem::ND_FECollection fec(p, 3);
            mfem::FiniteElementSpace fes(&mesh, &fec);
            for (auto kind : {CoefficientKind::None, CoefficientKind::Constant, CoefficientKind::Scalar,
                              CoefficientKind::Diagonal, CoefficientKind::Matrix, CoefficientKind::IsotropicMatrix,
                              CoefficientKind::ZeroMatrix})
            {
                // No integration rule is set here, so each integrator picks its own default, and
                // the agreement covers that choice as well as the arithmetic.
                auto curlFA = make<CurlCurlIntegratorFA>(kind, c);
                auto curl = make<mfem::CurlCurlIntegrator>(kind, c);
                auto massFA = make<VectorFEMassIntegratorFA>(kind, c);
                auto mass = make<mfem::VectorFEMassIntegrator>(kind, c);
                mfem::DenseMatrix fast, reference;
                for (int e = 0; e < mesh.GetNE(); ++e)
                {
                    SCOPED_TRACE(testing::Message() << "type " << type << " p " << p << " kind "
                                                    << static_cast<int>(kind) << " element " << e);
                    // The mesh returns a transformation it owns and reuses, so T describes this
                    // element only until the next one is requested.
                    auto& T = *mesh.GetElementTransformation(e);
                    curlFA->AssembleElementMatrix(*fes.GetFE(e), T, fast);
                    curl->AssembleElementMatrix(*fes.GetFE(e), T, reference);
                    // For ZeroMatrix the reference is zero and the floor in relativeDifference
                    // decides: entries would have to stay below 1e-312, so in practice the fast
                    // path must return true zeros, not rounding noise.
                    EXPECT_LT(relativeDifference(fast, reference), 1e-12);
                    massFA->AssembleElementMatrix(*fes.GetFE(e), T, fast);
                    mass->AssembleElementMatrix(*fes.GetFE(e), T, reference);
                    EXPECT_LT(relativeDifference(fast, reference), 1e-12);
                }
            }
        }
    }
}

// The nodal diffusion and gradient load on affine cells are the library's to the bit, with
// and without first-order nodes, with the library's default rule and a fixed one, for every
// coefficient kind; other cells (hexahedra) and the vector and matrix coefficients of the
// diffusion are the library's own.
TEST(IntegratorsFA, NodalDiffusionAndGradientLoadEqualTheLibrarysToTheBit)
{
    Coefficients c;
    test::SmoothVector f;
    // Shapes are compared first, so std::equal never reads past the smaller matrix. The values are
    // then compared with ==, without a tolerance.
    auto same = [](mfem::DenseMatrix const& a, mfem::DenseMatrix const& b) {
        return a.Height() == b.Height() && a.Width() == b.Width() &&
               std::equal(a.Data(), a.Data() + a.Height() * a.Width(), b.Data());
    };
    for (auto type : {mfem::Element::TETRAHEDRON, mfem::Element::HEXAHEDRON})
        for (bool nodes : {false, true})
            for (int p : {1, 2, 3})
                for (bool fixed : {false, true})
                {
                    auto mesh = distortedBox(type);
                    // Gives the mesh a first-order nodal grid function. The cells keep their
                    // shape, but their geometry is now read from nodes instead of vertices.
                    if (nodes) mesh.SetCurvature(1);
                    mfem::H1_FECollection fec(p, 3);
                    mfem::FiniteElementSpace fes(&mesh, &fec);
                    // Exact to degree 3, 5 and 7 for p = 1, 2 and 3. It is used only when fixed is
                    // set; otherwise the integrators choose their own rule.
                    auto const& rule = mfem::IntRules.Get(fes.GetFE(0)->GetGeomType(), 2 * p + 1);
                    for (auto kind : {CoefficientKind::None, CoefficientKind::Constant, CoefficientKind::Scalar,
                                      CoefficientKind::Diagonal, CoefficientKind::Matrix})
                    {
                        auto mine = make<fa::DiffusionIntegratorFA>(kind, c);
                        auto library = make<mfem::DiffusionIntegrator>(kind, c);
                        if (fixed)
                        {
                            mine->SetIntRule(&rule);
                            library->SetIntRule(&rule);
                        }
                        mfem::DenseMatrix a, b;
                        for (int e = 0; e < mesh.GetNE(); ++e)
                        {
                            mine->AssembleElementMatrix(*fes.GetFE(e), *mesh.GetElementTransformation(e), a);
                            library->AssembleElementMatrix(*fes.GetFE(e), *mesh.GetElementTransformation(e), b);
                            ASSERT_TRUE(same(a, b)) << "type " << type << " nodes " << nodes << " p " << p
                                                    << " kind " << static_cast<int>(kind) << " element " << e;
                        }
                    }
                    // The load takes its own coefficient f and does not depend on the kind, so it
                    // stands outside the loop over kinds.
                    fa::DomainLFGradIntegratorFA mine(f);
                    mfem::DomainLFGradIntegrator library(f);
                    if (fixed)
                    {
                        mine.SetIntRule(&rule);
                        library.SetIntRule(&rule);
                    }
                    mfem::Vector a, b;
                    for (int e = 0; e < mesh.GetNE(); ++e)
                    {
                        mine.AssembleRHSElementVect(*fes.GetFE(e), *mesh.GetElementTransformation(e), a);
                        library.AssembleRHSElementVect(*fes.GetFE(e), *mesh.GetElementTransformation(e), b);
                        ASSERT_EQ(a.Size(), b.Size());
                        for (int i = 0; i < a.Size(); ++i)
                            ASSERT_EQ(a(i), b(i)) << "type " << type << " nodes " << nodes << " p " << p << " element "
                                                  << e << " entry " << i;
                    }
                }
}

// A coefficient evaluated inside a fast assembly reads the cell's weight from the geometry
// the integrator took: the library's weight to the bit at every point, and never the weight
// of the cell assembled before when asked about another.
TEST(IntegratorsFA, CellWeightIsTheLibrarysAndFollowsTheCell)
{
    for (bool nodes : {false, true})
    {
        auto mesh = distortedBox(mfem::Element::TETRAHEDRON);
        if (nodes) mesh.SetCurvature(1);
        mfem::ND_FECollection fec(2, 3);
        mfem::FiniteElementSpace fes(&mesh, &fec);
        VectorFEMassIntegratorFA mass;
        auto const& rule = mfem::IntRules.Get(mfem::Geometry::TETRAHEDRON, 4);
        mfem::DenseMatrix elmat;
        // Stops one short of the last element so that e + 1 below is still a cell of the mesh.
        for (int e = 0; e + 1 < mesh.GetNE(); ++e)
        {
            auto& T = *mesh.GetElementTransformation(e);
            // Leaves the geometry of cell e behind as the one taken last. The loop below then asks
            // about that cell, where it applies, and about its neighbour in number, where it must
            // not be used.
            mass.AssembleElementMatrix(*fes.GetFE(e), T, elmat);
            for (int cell : {e, e + 1})
            {
                // A transformation of its own, filled for the given cell, so the query does not go
                // through the object the integrator was given.
                mfem::IsoparametricTransformation U;
                mesh.GetElementTransformation(cell, &U);
                for (int q = 0; q < rule.GetNPoints(); ++q)
                {
                    U.SetIntPoint(&rule.IntPoint(q));
                    double const fast = fa::cellWeight(U);
                    // Setting the point again discards what U has already evaluated, so U.Weight()
                    // is computed afresh and cannot repeat a value left there by cellWeight.
                    U.SetIntPoint(&rule.IntPoint(q));
                    ASSERT_EQ(fast, U.Weight()) << "nodes " << nodes << " cell " << cell << " point " << q;
                }
            }
        }
    }
}

TEST(IntegratorsFA, LoadVectorsEqualTheLibrarysOnDistortedElements)
{
    test::SmoothVector f;
    for (auto type : {mfem::Element::TETRAHEDRON, mfem::Element::HEXAHEDRON})
    {
        auto mesh = distortedBox(type);
        for (int p : {1, 2})
        {
            mfem::ND_FECollection fec(p, 3);
            mfem::FiniteElementSpace fes(&mesh, &fec);
            // All four integrators share this rule, exact to degree 4 for p = 1 and 6 for p = 2,
            // so a difference can come only from how the integrand is evaluated and summed.
            auto const& rule = mfem::IntRules.Get(fes.GetFE(0)->GetGeomType(), 2 * p + 2);
            VectorFEDomainLFIntegratorFA valueFA(f);
            mfem::VectorFEDomainLFIntegrator value(f);
            VectorFEDomainLFCurlIntegratorFA curlFA(f);
            mfem::VectorFEDomainLFCurlIntegrator curl(f);
            // The casts give the braced list a single element type; four pointers to different
            // classes would not deduce one.
            for (mfem::LinearFormIntegrator* i : {static_cast<mfem::LinearFormIntegrator*>(&valueFA),
                                                  static_cast<mfem::LinearFormIntegrator*>(&value),
                                                  static_cast<mfem::LinearFormIntegrator*>(&curlFA),
                                                  static_cast<mfem::LinearFormIntegrator*>(&curl)})
                i->SetIntRule(&rule);
            mfem::Vector fast, reference;
            for (int e = 0; e < mesh.GetNE(); ++e)
            {
                auto& T = *mesh.GetElementTransformation(e);
                valueFA.AssembleRHSElementVect(*fes.GetFE(e), T, fast);
                value.AssembleRHSElementVect(*fes.GetFE(e), T, reference);
                fast -= reference;
                // Relative for large loads and absolute for small ones: a largest entry of 50
                // allows 5e-11, one of 0.01 still allows 1e-12.
                EXPECT_LT(fast.Normlinf(), 1e-12 * std::max(reference.Normlinf(), 1.0));
                curlFA.AssembleRHSElementVect(*fes.GetFE(e), T, fast);
                curl.AssembleRHSElementVect(*fes.GetFE(e), T, reference);
                fast -= reference;
                EXPECT_LT(fast.Normlinf(), 1e-12 * std::max(reference.Normlinf(), 1.0));
            }
        }
    }
}

// Whole-space element assembly gives each element's matrix in its block; `add` adds.
TEST(IntegratorsFA, ElementAssemblyEqualsElementMatrices)
{
    Coefficients c;
    for (auto type : {mfem::Element::TETRAHEDRON, mfem::Element::HEXAHEDRON})
    {
        auto mesh = distortedBox(type);
        mfem::ND_FECollection fec(2, 3);
        mfem::FiniteElementSpace fes(&mesh, &fec);
        int const nd = fes.GetFE(0)->GetDof();
        int const ne = mesh.GetNE();
        for (auto kind : {CoefficientKind::None, CoefficientKind::Constant, CoefficientKind::Scalar,
                          CoefficientKind::Matrix})
        {
            std::vector<std::unique_ptr<mfem::BilinearFormIntegrator>> integrators;
            integrators.push_back(make<CurlCurlIntegratorFA>(kind, c));
            integrators.push_back(make<VectorFEMassIntegratorFA>(kind, c));
            for (auto& integrator : integrators)
            {
                // One dense nd x nd block per element. Second-order edge elements have 20 unknowns
                // on a tetrahedron and 54 on a hexahedron, so this is 48 * 400 = 19200 entries for
                // the first mesh and 8 * 2916 = 23328 for the second.
                mfem::Vector ea(ne * nd * nd);
                // With add false the assembly must overwrite; any 7 that survives shows up in the
                // comparison.
                ea = 7.0;
                integrator->AssembleEA(fes, ea, false);
                // Starts from the finished blocks, so assembling once more with add true must give
                // twice the element matrix.
                mfem::Vector added(ea);
                integrator->AssembleEA(fes, added, true);
                mfem::DenseMatrix elmat;
                for (int e = 0; e < ne; ++e)
                {
                    integrator->AssembleElementMatrix(*fes.GetFE(e), *mesh.GetElementTransformation(e), elmat);
                    // The tolerance follows the largest entry of the element matrix. Entries that
                    // cancel to nearly zero carry round-off of that size, and a tolerance relative
                    // to themselves would reject them.
                    double const scale = test::maxAbs(elmat);
                    for (int r = 0; r < nd; ++r)
                        for (int col = 0; col < nd; ++col)
                        {
                            // Blocks follow each other by element and are read row by row: with nd
                            // = 20, element 1, row 2, column 3 is at 400 + 40 + 3 = 443. The cast
                            // comes first so that the product is formed in std::size_t, not in
                            // int.
                            auto const k = static_cast<std::size_t>(e) * nd * nd + r * nd + col;
                            ASSERT_NEAR(ea(k), elmat(r, col), 1e-12 * scale) << "kind " << static_cast<int>(kind);
                            ASSERT_NEAR(added(k), 2.0 * elmat(r, col), 1e-12 * scale);
                        }
                }
            }
        }
    }
}

// Scattered through the element dofs, signs and dof transformations, the blocks give the
// legacy-assembled matrix.
TEST(IntegratorsFA, ElementAssemblyGivesTheLegacyMatrix)
{
    Coefficients c;
    for (auto type : {mfem::Element::TETRAHEDRON, mfem::Element::HEXAHEDRON})
    {
        auto mesh = distortedBox(type);
        mfem::ND_FECollection fec(2, 3);
        mfem::FiniteElementSpace fes(&mesh, &fec);
        int const nd = fes.GetFE(0)->GetDof();
        mfem::BilinearForm legacy(&fes);
        // The form takes ownership of its integrators and deletes them, hence the plain new.
        legacy.AddDomainIntegrator(new CurlCurlIntegratorFA(c.scalar));
        legacy.AddDomainIntegrator(new VectorFEMassIntegratorFA(c.constant));
        // Zero for skip_zeros keeps entries that happen to be zero in the sparsity pattern.
        legacy.Assemble(0);
        legacy.Finalize(0);

        mfem::Vector ea(mesh.GetNE() * nd * nd);
        // The order matters: a new Vector is uninitialised, so the first call must overwrite it
        // and only the second may add. The blocks then hold curl-curl plus mass, like the form
        // above.
        CurlCurlIntegratorFA(c.scalar).AssembleEA(fes, ea, false);
        VectorFEMassIntegratorFA(c.constant).AssembleEA(fes, ea, true);
        mfem::SparseMatrix scattered(fes.GetVSize());
        mfem::Array<int> vdofs;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            // DenseMatrix stores by columns while the blocks are laid out by rows, so the entries
            // are copied one at a time rather than aliased.
            mfem::DenseMatrix block(nd);
            for (int r = 0; r < nd; ++r)
                for (int col = 0; col < nd; ++col) block(r, col) = ea(static_cast<std::size_t>(e) * nd * nd + r * nd + col);
            // A transformation is returned only where the space needs one, as for second-order
            // edge elements on tetrahedra. It acts on the rows and columns of the block and has to
            // come before scattering, since the global unknowns refer to the transformed basis.
            if (auto* doftrans = fes.GetElementVDofs(e, vdofs)) doftrans->TransformDual(block);
            // An unknown whose orientation is reversed on this element is listed as -1 - d, so
            // unknown 5 appears as -6. AddSubMatrix decodes that and flips the sign of the
            // matching row and column.
            scattered.AddSubMatrix(vdofs, vdofs, block, 0);
        }
        scattered.Finalize(0);
        mfem::Vector x(fes.GetVSize()), y1(fes.GetVSize()), y2(fes.GetVSize());
        // Comparing products with one seeded random vector avoids matching the sparsity patterns
        // of the two matrices.
        x.Randomize(3);
        legacy.Mult(x, y1);
        scattered.Mult(x, y2);
        y2 -= y1;
        EXPECT_LT(y2.Normlinf(), 1e-12 * y1.Normlinf()) << "type " << type;
    }
}

TEST(IntegratorsFA, ElementAssemblyOfAnEmptyMeshKeepsTheOutputAndMixedMeshesAreRefused)
{
    // Three dimensions with no vertices, elements or boundary elements. Even with add false there
    // is no block to overwrite, so the fives written below must survive.
    mfem::Mesh empty(3, 0, 0, 0, 3);
    empty.FinalizeTopology();
    mfem::ND_FECollection fec(1, 3);
    mfem::FiniteElementSpace none(&empty, &fec);
    mfem::Vector out(3);
    out = 5.0;
    CurlCurlIntegratorFA curl;
    curl.AssembleEA(none, out, false);
    EXPECT_EQ(out.Normlinf(), 5.0);

    // One tetrahedron and one hexahedron.
    mfem::Mesh mixed(3, 12, 2, 0, 3);
    // With x running fastest, the corner (x, y, z) of the unit cube gets the number x + 2y + 4z.
    for (double z : {0.0, 1.0})
        for (double y : {0.0, 1.0})
            for (double x : {0.0, 1.0}) mixed.AddVertex(x, y, z);
    // Vertices 8 to 11 form a tetrahedron starting at x = 2, so the two cells share no vertex,
    // edge or face.
    for (double p : {2.0, 3.0}) mixed.AddVertex(p, 0.0, 0.0);
    mixed.AddVertex(2.0, 1.0, 0.0);
    mixed.AddVertex(2.0, 0.0, 1.0);
    // MFEM lists a hexahedron's corners around the bottom face and then around the top one. In the
    // numbering above that puts 3 before 2 and 7 before 6.
    int const hex[] = {0, 1, 3, 2, 4, 5, 7, 6};
    mixed.AddHex(hex);
    int const tet[] = {8, 9, 10, 11};
    mixed.AddTet(tet);
    mixed.FinalizeTopology();
    mixed.Finalize(true, true);
    mfem::FiniteElementSpace fes(&mixed, &fec);
    // Two blocks of the larger size: a first-order edge element has 12 unknowns on the hexahedron
    // and 6 on the tetrahedron. The calls below are expected to throw, whatever the room.
    mfem::Vector ea(2 * 12 * 12);
    // The fast kernel and the element-by-element path (a matrix coefficient) alike: their
    // blocks, written at e * nd * nd, would have no single size.
    mfem::MatrixConstantCoefficient tensor(mfem::DenseMatrix(3));
    VectorFEMassIntegratorFA mass(tensor);
    // Pairs a call with the class name its message must begin with, so one loop checks both
    // integrators. The lambdas capture by reference and run while the locals above are alive.
    struct Refused
    {
        std::function<void()> call;
        char const* who;
    };
    for (auto const& [call, who] : {Refused{[&] { curl.AssembleEA(fes, ea, false); }, "CurlCurlIntegratorFA"},
                                    Refused{[&] { mass.AssembleEA(fes, ea, false); }, "VectorFEMassIntegratorFA"}})
        EXPECT_THROW_MSG(call(), std::runtime_error,
                         std::string(who) + "::AssembleEA: element assembly needs one element type and one order on "
                                            "the whole space; use legacy assembly for mixed meshes.");
}

// In two dimensions the mass matrix takes the fast path, the curl-curl matrix the library's.
TEST(IntegratorsFA, TwoDimensionalEdgeElements)
{
    auto mesh = mfem::Mesh::MakeCartesian2D(2, 2, mfem::Element::TRIANGLE, true, 1.0, 1.0);
    mfem::ND_FECollection fec(2, 2);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    mfem::ConstantCoefficient q(3.0);
    VectorFEMassIntegratorFA massFA(q);
    mfem::VectorFEMassIntegrator mass(q);
    CurlCurlIntegratorFA curlFA(q);
    mfem::CurlCurlIntegrator curl(q);
    mfem::DenseMatrix a, b;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto& T = *mesh.GetElementTransformation(e);
        massFA.AssembleElementMatrix(*fes.GetFE(e), T, a);
        mass.AssembleElementMatrix(*fes.GetFE(e), T, b);
        EXPECT_LT(relativeDifference(a, b), 1e-12);
        curlFA.AssembleElementMatrix(*fes.GetFE(e), T, a);
        curl.AssembleElementMatrix(*fes.GetFE(e), T, b);
        // Tighter than for the mass matrix, because both sides run the library's arithmetic here.
        EXPECT_LT(relativeDifference(a, b), 1e-14);
    }
}

// The per-thread geometry of an affine element is keyed on the mesh too: the same element
// number and rule on another mesh must not get the first mesh's Jacobian.
TEST(IntegratorsFA, GeometryCacheNeverServesAnotherMesh)
{
    auto small = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    // Element 0 of this mesh has six times the volume of element 0 in the unit box (3 * 2 * 1), so
    // a Jacobian taken from the wrong mesh changes the mass matrix far beyond the tolerance.
    auto large = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::TETRAHEDRON, 3.0, 2.0, 1.0);
    mfem::ND_FECollection fec(1, 3);
    mfem::FiniteElementSpace fs(&small, &fec), fl(&large, &fec);
    VectorFEMassIntegratorFA massFA;
    mfem::VectorFEMassIntegrator mass;
    auto const& rule = mfem::IntRules.Get(mfem::Geometry::TETRAHEDRON, 2);
    // Fixing one rule leaves the mesh as the only thing that differs between the calls in the
    // first loop.
    massFA.SetIntRule(&rule);
    mass.SetIntRule(&rule);
    mfem::DenseMatrix a, b;
    // The order is small, large, small, large: each mesh is visited again after the other one has
    // been assembled.
    for (int pass = 0; pass < 2; ++pass)
        for (auto* fes : {&fs, &fl})
        {
            auto& T = *fes->GetMesh()->GetElementTransformation(0);
            massFA.AssembleElementMatrix(*fes->GetFE(0), T, a);
            mass.AssembleElementMatrix(*fes->GetFE(0), T, b);
            EXPECT_LT(relativeDifference(a, b), 1e-13);
        }
    // One element, two rules in turn: the entry follows the rule.
    auto const& other = mfem::IntRules.Get(mfem::Geometry::TETRAHEDRON, 5);
    auto& T = *small.GetElementTransformation(0);
    // Returning to the first rule also checks that its tables are right after another rule was
    // used in between.
    for (auto const* r : {&rule, &other, &rule})
    {
        massFA.SetIntRule(r);
        mass.SetIntRule(r);
        massFA.AssembleElementMatrix(*fs.GetFE(0), T, a);
        mass.AssembleElementMatrix(*fs.GetFE(0), T, b);
        EXPECT_LT(relativeDifference(a, b), 1e-13);
    }
}

// Moved nodes keep the mesh's address and sequence, and a new mesh or rule can be made at a
// dead one's address: the cached geometry and shape tables follow the element and the rule
// as they are, not where they live.
TEST(IntegratorsFA, CachesFollowMovedNodesAndObjectsAtReusedAddresses)
{
    mfem::ND_FECollection fec(2, 3);
    CurlCurlIntegratorFA curlFA;
    mfem::CurlCurlIntegrator curl;
    mfem::DenseMatrix a, b;
    // Assembles element 0 with the same two integrators at every stage, so what curlFA and its
    // thread remember from one stage is still there in the next. The rule is set on each call,
    // which also replaces a pointer to a rule that has since been destroyed.
    auto check = [&](mfem::FiniteElementSpace& fes, mfem::IntegrationRule const& rule) {
        curlFA.SetIntRule(&rule);
        curl.SetIntRule(&rule);
        auto& T = *fes.GetMesh()->GetElementTransformation(0);
        curlFA.AssembleElementMatrix(*fes.GetFE(0), T, a);
        curl.AssembleElementMatrix(*fes.GetFE(0), T, b);
        return relativeDifference(a, b);
    };
    auto const& rule = mfem::IntRules.Get(mfem::Geometry::TETRAHEDRON, 4);

    auto mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    // Turns the vertex coordinates into a nodal grid function, which can then be scaled in place.
    mesh.EnsureNodes();
    mfem::FiniteElementSpace moved(&mesh, &fec);
    EXPECT_LT(check(moved, rule), 1e-13);
    // The sequence number counts changes such as refinement. The assertion below confirms that it
    // stays put when the nodes are scaled, so it cannot reveal the move. Scaling lengths by 2.5
    // multiplies a curl-curl matrix by 1/2.5 = 0.4; geometry kept from before would give a
    // relative difference of 0.6/0.4 = 1.5.
    long const sequence = mesh.GetSequence();
    *mesh.GetNodes() *= 2.5;
    ASSERT_EQ(mesh.GetSequence(), sequence);
    EXPECT_LT(check(moved, rule), 1e-13);

    // Raw storage with the size and alignment of a mesh. Both meshes of the loop are built here in
    // turn, which guarantees the repeated address that the heap would give only by chance.
    alignas(mfem::Mesh) unsigned char meshStorage[sizeof(mfem::Mesh)];
    for (double stretch : {1.0, 4.0})
    {
        auto* reborn = new (meshStorage) mfem::Mesh(
            mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::TETRAHEDRON, stretch, 1.0, 1.0));
        {
            // The inner block ends the life of the space before the mesh it refers to is
            // destroyed.
            mfem::FiniteElementSpace fes(reborn, &fec);
            EXPECT_LT(check(fes, rule), 1e-13) << "stretch " << stretch;
        }
        // Placement new has no matching delete, so the destructor is called by hand before the
        // storage is used again.
        reborn->~Mesh();
    }

    // Two rules with as many points, one after the other in the same storage.
    alignas(mfem::IntegrationRule) unsigned char ruleStorage[sizeof(mfem::IntegrationRule)];
    mfem::FiniteElementSpace fes(&mesh, &fec);
    // Zero copies the rule. With 0.1 the x coordinates move a tenth of the way towards 0.25, the
    // centroid's: 0.65 becomes 0.585 + 0.025 = 0.61. The points stay inside the reference
    // tetrahedron and the weights are unchanged, so tables kept from the first rule would be wrong
    // for the second.
    for (double shift : {0.0, 0.1})
    {
        auto* custom = new (ruleStorage) mfem::IntegrationRule(rule.GetNPoints());
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            // A copy of the point; the rule shared through IntRules must not be altered.
            auto ip = rule.IntPoint(q);
            ip.x = ip.x * (1.0 - shift) + 0.25 * shift;
            custom->IntPoint(q) = ip;
        }
        EXPECT_LT(check(fes, *custom), 1e-13) << "shift " << shift;
        custom->~IntegrationRule();
    }
}

// Element loads on four threads, each with its own integrator and transformation, equal
// the loads of one thread.
TEST(IntegratorsFA, LoadsFromFourThreadsEqualSequentialLoads)
{
    auto mesh = distortedBox(mfem::Element::TETRAHEDRON, 3);
    mfem::ND_FECollection fec(2, 3);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    test::SmoothVector f;
    int const ne = mesh.GetNE();
    // Assembles elements first, first + stride and so on, writing the value load of element e to
    // slot 2e and its curl load to 2e + 1. With stride 4, element 5 belongs to thread 1 and fills
    // slots 10 and 11, so no two threads write the same vector.
    auto run = [&](int first, int stride, std::vector<mfem::Vector>& out) {
        VectorFEDomainLFIntegratorFA value(f);
        VectorFEDomainLFCurlIntegratorFA curl(f);
        // The transformation owned by the mesh would be overwritten by the other threads, so each
        // run fills a local one.
        mfem::IsoparametricTransformation T;
        mfem::Vector v;
        for (int e = first; e < ne; e += stride)
        {
            mesh.GetElementTransformation(e, &T);
            value.AssembleRHSElementVect(*fes.GetFE(e), T, out[static_cast<std::size_t>(2 * e)]);
            curl.AssembleRHSElementVect(*fes.GetFE(e), T, out[static_cast<std::size_t>(2 * e + 1)]);
        }
    };
    // Both are sized in advance: growing the outer vector while threads write to its elements
    // would move them.
    std::vector<mfem::Vector> sequential(static_cast<std::size_t>(2 * ne)), threaded(static_cast<std::size_t>(2 * ne));
    run(0, 1, sequential);
    std::vector<std::thread> threads;
    // std::thread copies its arguments, so std::ref is needed for the loads to land in threaded
    // and not in a copy.
    for (int t = 0; t < 4; ++t) threads.emplace_back(run, t, 4, std::ref(threaded));
    // Joining ends the writes before the results are read.
    for (auto& thread : threads) thread.join();
    for (std::size_t k = 0; k < sequential.size(); ++k)
    {
        ASSERT_EQ(threaded[k].Size(), sequential[k].Size());
        // Exact equality is fair because a load depends on its own element only; no sum runs
        // across threads, so scheduling cannot change the order of additions.
        for (int i = 0; i < sequential[k].Size(); ++i) EXPECT_EQ(threaded[k](i), sequential[k](i));
    }
}

} // namespace
} // namespace vornel
