#include "Core/Weakforms/BlockWeakFormManager.hpp"
#include "Core/Weakforms/BlockFormsPA.hpp"
#include "Core/Weakforms/BlockKernelsWide.hpp"
#include "Core/Weakforms/DGMaxwellNormalJumpIntegrators.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "TestUtils.hpp"
#include "WeakFormFixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

// At file scope, so that in a batched build the names stay out of later files' headers.
using namespace vornel::Core::WeakForms;

namespace vornel {
namespace {

using Mass = GeneralBilinearForm<mfem::MassIntegrator, 0, false>;
using Convection = GeneralBilinearForm<mfem::ConvectionIntegrator, 1, false>;
using Trace = GeneralBilinearForm<mfem::NonconservativeDGTraceIntegrator, 1, true>;
using ZeroNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellZeroNormalIntegrator, 0, true>;
using TwoNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellTwoNormalIntegrator, 0, true>;
using OneNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellOneNormalIntegrator, 0, true>;

double globalMaxOf(mfem::Vector const& v)
{
    double local = v.Size() ? v.Normlinf() : 0.0, global = 0.0;
    MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return global;
}

// Three blocks over the second-order discontinuous space of Gauss-Lobatto nodes on `mesh`, whose
// face values are copies of dofs: the space the grouped forms take.
struct NodalBlocks
{
    explicit NodalBlocks(mfem::ParMesh& mesh) : space(&mesh, &fec), size(space.GetVSize())
    {
        for (int i = 0; i <= 3; ++i) offsets.Append(i * size);
    }
    mfem::L2_FECollection fec{2, 3, mfem::BasisType::GaussLobatto};
    mfem::ParFiniteElementSpace space;
    int size;
    mfem::Array<int> offsets;
};

// Three block rows over one discontinuous scalar space, as the time-domain operator has.
class BlockFormsTest : public ::testing::Test
{
  protected:
    BlockFormsTest()
        : serial(test::makeCube(3)), loaded(serial, "blocks"), fec(1, 3), space(&loaded.pmesh(), &fec)
    {
        int const n = space.GetVSize();
        offsets.Append(0);
        for (int i = 1; i <= 3; ++i) offsets.Append(i * n);
    }

    mfem::Vector randomVector(int size, int seed) const
    {
        mfem::Vector x(size);
        x.Randomize(seed + test::worldRank());
        return x;
    }

    // The grouped operator gives what the blocks applied one by one give, at every
    // application, writing its result rather than adding to it.
    void expectGroupedAsEachAlone(BlockWeakFormManager& m, int size, int seed) const
    {
        mfem::Vector const x = randomVector(size, seed);
        mfem::Vector y(size), expected(size);
        auto& op = m.getOperator();
        ASSERT_NE(dynamic_cast<BlockFormsPA*>(&op), nullptr) << "otherwise the forms are applied one by one anyway";
        op.mfem::BlockOperator::Mult(x, expected);
        for (int pass = 0; pass < 2; ++pass)
        {
            y = 1e30;
            op.Mult(x, y);
            y -= expected;
            EXPECT_LT(globalMaxOf(y), 1e-12 * globalMaxOf(expected)) << "application " << pass;
        }
        EXPECT_GT(globalMaxOf(expected), 0.0);
    }

    mfem::Mesh serial;
    test::LoadedMesh loaded;
    mfem::L2_FECollection fec;
    mfem::ParFiniteElementSpace space;
    mfem::Array<int> offsets;
    Marker everywhere{Where::Volume, true};
    Marker left{Where::Volume, {1}};
    Marker boundary{Where::Boundary, {1, 3}};
    std::shared_ptr<mfem::Coefficient const> k = std::make_shared<test::SmoothScalar>();
    std::shared_ptr<mfem::VectorCoefficient const> w = std::make_shared<test::SmoothVector>();
};

TEST_F(BlockFormsTest, CellsGroupFormsByExactScale)
{
    BlockWeakFormManager m(space, offsets, AssemblyType::Legacy);
    ASSERT_EQ(m.blockCount(), 3);

    m.addForm<Mass>(0, 0, 1.0, everywhere, k);
    m.addForm<Convection>(0, 0, 1.0, everywhere, w);
    m.addForm<Mass>(0, 1, -1.0, left, k);
    m.addForm<Mass>(1, 1, 0.5, everywhere, k);
    m.addForm<Mass>(1, 1, 0.5000000001, everywhere, k);
    m.addForm<Mass>(1, 1, 0.5, left, k);
    double const nan = std::numeric_limits<double>::quiet_NaN();
    m.addForm<Mass>(2, 0, nan, everywhere, k);
    m.addForm<Mass>(2, 0, nan, everywhere, k);
    m.addForm<Trace>(2, 2, 1.0, left, w, 1.0, 0.5);
    m.addForm<Trace>(2, 2, 1.0, boundary, w, 1.0, 0.5);

    auto const& same = m.cell(0, 0).entries;
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].form->GetDBFI()->Size(), 2);
    EXPECT_EQ(same[0].traits.size(), 2u);
    EXPECT_EQ((*same[0].form->GetDBFI_Marker())[0], nullptr) << "a whole-mesh form needs no attribute array";
    EXPECT_NE((*m.cell(0, 1).entries[0].form->GetDBFI_Marker())[0], nullptr);

    auto const& close = m.cell(1, 1).entries;
    ASSERT_EQ(close.size(), 2u);
    EXPECT_EQ(close[0].form->GetDBFI()->Size(), 2);
    EXPECT_EQ(close[1].scale, 0.5000000001);
    EXPECT_EQ(m.cell(2, 0).entries.size(), 2u) << "a NaN scale never matches";

    // A face form on a volume marker covers every interior face, whatever the attributes.
    auto& faces = *m.cell(2, 2).entries[0].form;
    EXPECT_EQ(faces.GetFBFI()->Size(), 1);
    EXPECT_EQ(faces.GetBFBFI()->Size(), 1);

    auto unknown = std::make_shared<Mass>(Marker(Where::Face, {1}), k);
    EXPECT_THROW_MSG(m.addBilinearForm(1, 0, 3.0, Marker(Where::Face, {1}), unknown), std::runtime_error,
                     "BlockWeakFormManager: unknown marker type");
    EXPECT_EQ(m.cell(1, 0).entries.size(), 1u);
    EXPECT_EQ(m.cell(1, 0).entries[0].traits.front(), unknown);
    std::unique_ptr<mfem::BilinearFormIntegrator> kept(unknown->getIntegrator());
    EXPECT_NE(kept, nullptr) << "the form keeps its integrator";
    EXPECT_EQ(unknown->getName(), "UnnamedBilinearFormWithScalar(Scalar)");
    EXPECT_EQ(Convection(everywhere, w).getName(), "UnnamedBilinearFormWithVector(Vector)");

    m.assemble();
    auto& op = m.getOperator();
    EXPECT_EQ(&op.GetBlock(0, 0), same[0].form.get()) << "a lone scale of 1.0 is the form itself";
    EXPECT_NE(dynamic_cast<AccumulatingOperator*>(&op.GetBlock(0, 1)), nullptr);
    EXPECT_NE(dynamic_cast<AccumulatingOperator*>(&op.GetBlock(1, 1)), nullptr);
    EXPECT_TRUE(op.IsZeroBlock(1, 2));
    EXPECT_TRUE(op.IsZeroBlock(0, 2));
}

// Every cell applies sum(scale * A) to its column block, at every assembly level, and a
// second assemble() gives the operator of the first; rows with an inverse mass apply it,
// rows without give zeros.
TEST_F(BlockFormsTest, OperatorAppliesScaledSumsAndInverseMasses)
{
    auto k2 = std::make_shared<test::ConstantScalar const>(2.0);
    struct Term
    {
        int row, col;
        double scale;
        bool convection;
        std::shared_ptr<mfem::Coefficient const> coefficient;
    };
    std::vector<Term> const terms{{0, 0, 1.0, false, k},  {0, 0, 1.0, true, nullptr}, {0, 2, -1.0, false, k},
                                  {1, 1, 0.5, false, k2}, {1, 1, 0.25, true, nullptr}, {1, 1, 0.5, false, k},
                                  {2, 1, 1.0, true, nullptr}};
    int const n = space.GetVSize();
    mfem::Vector const x = randomVector(3 * n, 7);

    // The reference: each form alone, assembled by the library.
    mfem::Vector expected(3 * n);
    expected = 0.0;
    for (auto const& t : terms)
    {
        mfem::ParBilinearForm a(&space);
        if (t.convection)
            a.AddDomainIntegrator(new mfem::ConvectionIntegrator(Core::WeakForms::detail::unconst(w)));
        else
            a.AddDomainIntegrator(new mfem::MassIntegrator(Core::WeakForms::detail::unconst(t.coefficient)));
        a.Assemble(0);
        a.Finalize(0);
        mfem::Vector in(const_cast<double*>(x.GetData()) + t.col * n, n), out(n);
        a.Mult(in, out);
        mfem::Vector target(expected.GetData() + t.row * n, n);
        target.Add(t.scale, out);
    }

    for (auto type : {AssemblyType::Legacy, AssemblyType::Partial, AssemblyType::Full})
    {
        SCOPED_TRACE(static_cast<int>(type));
        BlockWeakFormManager m(space, offsets, type);
        for (auto const& t : terms)
        {
            if (t.convection)
                m.addForm<Convection>(t.row, t.col, t.scale, everywhere, w);
            else
                m.addForm<Mass>(t.row, t.col, t.scale, everywhere, t.coefficient);
        }
        auto identity = std::make_shared<mfem::IdentityOperator>(n);
        auto scaled = std::make_shared<mfem::ScaledOperator>(identity.get(), 0.5);
        m.setInverseMass(0, identity);
        m.setInverseMass(1, scaled);
        m.setInverseMass(2, scaled);
        m.setInverseMass(1, nullptr);
        m.assemble();
        m.assemble();

        mfem::Vector y(3 * n);
        m.getOperator().Mult(x, y);
        y -= expected;
        EXPECT_LT(globalMaxOf(y), 1e-12 * globalMaxOf(expected));

        mfem::Vector z(3 * n);
        m.getInverseMass().Mult(x, z);
        for (int i = 0; i < n; ++i)
        {
            EXPECT_EQ(z(i), x(i));
            EXPECT_EQ(z(n + i), 0.0) << "a row without inverse mass gives zeros";
            EXPECT_EQ(z(2 * n + i), 0.5 * x(2 * n + i));
        }
        EXPECT_TRUE(m.getInverseMass().IsZeroBlock(1, 1));
    }
}

// Partially assembled forms are applied column by column, with one exchange of the faces the
// partition cuts for all of them; the blocks applied one by one, each form with its own
// exchange, are the reference. Element forms on the whole mesh and on part of it, interior
// and boundary faces, normal-jump faces summed at their points, several scales in a cell and
// several columns in a row.
TEST_F(BlockFormsTest, PartialAssemblyAppliesAllFormsAsEachAlone)
{
    NodalBlocks nodal(loaded.pmesh());
    int const n = nodal.size;
    BlockWeakFormManager m(nodal.space, nodal.offsets, AssemblyType::Partial);
    m.addForm<Mass>(0, 0, 1.0, everywhere, k);
    m.addForm<Trace>(0, 0, 1.0, everywhere, w, 1.0, -0.5);
    m.addForm<Convection>(0, 1, -1.0, left, w);
    m.addForm<Trace>(0, 1, -1.0, everywhere, w, 1.0, 0.5);
    m.addForm<Trace>(0, 1, 0.5, boundary, w, 1.0, -0.5);
    m.addForm<Mass>(1, 2, 0.25, left, k);
    m.addForm<Mass>(1, 2, 0.25, everywhere, k);
    m.addForm<Trace>(2, 0, 1.0, boundary, w, 1.0, 0.5);
    m.addForm<Trace>(2, 2, -2.0, everywhere, w, 1.0, -0.5);
    m.addForm<ZeroNormal>(2, 2, -1.0, everywhere, k);
    m.addForm<TwoNormal>(2, 1, 1.0, everywhere, k, 0, 2);
    m.addForm<TwoNormal>(2, 1, 0.5, everywhere, k, 1, 1);
    m.addForm<ZeroNormal>(1, 1, 1.0, boundary, k);
    m.assemble();

    expectGroupedAsEachAlone(m, 3 * n, 11);
}

// Between refinement levels the coarse side of a face is interpolated onto the finer faces,
// and the partition cuts such faces at two and three processes: the grouped forms, which
// exchange the neighbours' values once, give what each form applied alone gives. (The
// library's own trace forms fail to assemble on such a mesh cut by the partition, alone too.)
TEST_F(BlockFormsTest, PartialAssemblyAppliesAllFormsAsEachAloneBetweenRefinementLevels)
{
    auto cube = test::makeCube(3);
    cube.EnsureNCMesh(true);
    mfem::ParMesh pmesh(MPI_COMM_WORLD, cube);
    mfem::Array<mfem::Refinement> finer;
    mfem::Vector center(3);
    for (int e = 0; e < pmesh.GetNE(); ++e)
    {
        pmesh.GetElementCenter(e, center);
        if (center(0) < 1.0 / 3.0 || (center(1) > 2.0 / 3.0 && center(2) < 1.0 / 3.0)) finer.Append(mfem::Refinement(e));
    }
    pmesh.GeneralRefinement(finer, 1);
    ASSERT_TRUE(pmesh.Nonconforming());
    NodalBlocks nodal(pmesh);
    int const n = nodal.size;
    BlockWeakFormManager m(nodal.space, nodal.offsets, AssemblyType::Partial);
    auto const one = std::make_shared<test::ConstantScalar const>(1.0);
    m.addForm<Mass>(0, 0, 1.0, everywhere, k);
    m.addForm<Convection>(0, 1, -1.0, left, w);
    m.addForm<ZeroNormal>(0, 0, -1.0, everywhere, k);
    m.addForm<ZeroNormal>(2, 2, -1.0, everywhere, k);
    m.addForm<TwoNormal>(2, 1, 1.0, everywhere, k, 0, 2);
    m.addForm<OneNormal>(1, 0, 1.0, everywhere, one, 2);
    m.addForm<OneNormal>(1, 2, 0.5, everywhere, k, 0);
    m.addForm<ZeroNormal>(1, 1, 1.0, boundary, k);
    m.assemble();

    expectGroupedAsEachAlone(m, 3 * n, 7);
}

// Convection forms are applied together, each column differentiated once for all the forms
// that read it; on distorted hexahedra every reference direction of every velocity counts.
// The curl's twelve unit-velocity forms with both signs, a velocity that varies in space on
// part of the mesh, and a mass sharing a column; and normal-jump forms on two sets of
// boundary attributes, summed at the face points as the interior ones are, some with a
// constant coefficient, whose lower rule puts them on other face points in the same rows.
TEST_F(BlockFormsTest, PartialAssemblyGroupsConvectionAndBoundaryJumpForms)
{
    auto cube = test::makeCube(3);
    test::distort(cube, 1.0 / 3.0);
    test::LoadedMesh distorted(cube, "blocks-distorted");
    NodalBlocks nodal(distorted.pmesh());
    int const n = nodal.size;
    BlockWeakFormManager m(nodal.space, nodal.offsets, AssemblyType::Partial);
    auto unit = [](int c) {
        mfem::Vector v(3);
        v = 0.0;
        v(c) = 1.0;
        return std::shared_ptr<mfem::VectorCoefficient const>(std::make_shared<mfem::VectorConstantCoefficient>(v));
    };
    for (auto const& [a, b, c] : {std::array{0, 1, 2}, std::array{1, 2, 0}, std::array{2, 0, 1}})
    {
        m.addForm<Convection>(a, b, 1.0, everywhere, unit(c));
        m.addForm<Convection>(a, c, -1.0, everywhere, unit(b));
    }
    m.addForm<Convection>(2, 2, 0.5, left, w);
    m.addForm<Mass>(0, 1, 2.0, everywhere, k);
    m.addForm<ZeroNormal>(0, 0, -1.0, boundary, k);
    m.addForm<TwoNormal>(0, 2, 1.0, Marker(Where::Boundary, {2}), k, 0, 2);
    m.addForm<TwoNormal>(1, 2, 0.5, boundary, k, 1, 2);
    m.addForm<ZeroNormal>(1, 1, 1.0, everywhere, k);
    auto const one = std::make_shared<test::ConstantScalar const>(1.0);
    m.addForm<OneNormal>(0, 2, -1.0, boundary, one, 1);
    m.addForm<OneNormal>(1, 0, 1.0, everywhere, one, 2);
    m.addForm<OneNormal>(1, 2, 0.5, everywhere, k, 0);
    m.assemble();

    expectGroupedAsEachAlone(m, 3 * n, 5);

    mfem::Vector const x = randomVector(3 * n, 5);
    auto& op = m.getOperator();
    // The four-lane members, where the processor has them, give the bits of the one-at-a-time
    // ones: 27 elements and 54 interior faces leave a last group part empty.
    if (!__builtin_cpu_supports("avx2")) return;
    mfem::Vector wide(3 * n), narrow(3 * n);
    bool const before = Core::WeakForms::wide::use(true);
    op.Mult(x, wide);
    Core::WeakForms::wide::use(false);
    op.Mult(x, narrow);
    Core::WeakForms::wide::use(before);
    for (int i = 0; i < 3 * n; ++i) ASSERT_EQ(wide(i), narrow(i)) << "entry " << i;
}

// A restricted block's terms are applied element by element and face by face from the few
// matrices they hold; the four-lane member, where the processor has it, gives the bits of the
// one-at-a-time one, with element matrices of 27 rows and face matrices of 18 (neither a whole
// number of lanes) and faces the partition cuts at two and three processes.
TEST_F(BlockFormsTest, RestrictedBlocksGiveTheSameBitsFourRowsAtATime)
{
    NodalBlocks nodal(loaded.pmesh());
    int const n = nodal.size;
    BlockWeakFormManager m(nodal.space, nodal.offsets, AssemblyType::Partial);
    mfem::Array<int> layer;
    mfem::Vector center;
    for (int e = 0; e < loaded.pmesh().GetNE(); ++e)
    {
        loaded.pmesh().GetElementCenter(e, center);
        if (center(0) < 0.5) layer.Append(e);
    }
    m.restrictBlock(2, layer);
    m.addForm<Mass>(0, 0, 1.0, everywhere, k);
    m.addForm<ZeroNormal>(0, 0, -1.0, everywhere, k);
    m.addForm<Mass>(0, 2, 0.5, everywhere, k);
    m.addForm<Mass>(2, 2, -1.0, everywhere, k);
    m.addForm<Convection>(2, 0, 1.0, everywhere, w);
    m.addForm<Trace>(2, 0, 1.0, everywhere, w, 1.0, -0.5);
    m.assemble();

    mfem::Vector const x = randomVector(3 * n, 3);
    auto& op = m.getOperator();
    ASSERT_NE(dynamic_cast<BlockFormsPA*>(&op), nullptr);
    if (!__builtin_cpu_supports("avx2")) return;
    mfem::Vector wide(3 * n), narrow(3 * n);
    bool const before = Core::WeakForms::wide::use(true);
    op.Mult(x, wide);
    Core::WeakForms::wide::use(false);
    op.Mult(x, narrow);
    Core::WeakForms::wide::use(before);
    mfem::Vector aux(narrow, 2 * n, n);
    EXPECT_GT(globalMaxOf(aux), 0.0);
    for (int i = 0; i < 3 * n; ++i) ASSERT_EQ(wide(i), narrow(i)) << "entry " << i;
}

TEST(AccumulatingOperator, SumsScaledApplications)
{
    mfem::DenseMatrix a(3), b(3), c(3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a(i, j) = 1 + i + 2 * j, b(i, j) = i == j ? 2.0 : -0.5 * i, c(i, j) = j - i;
    mfem::Vector x(3);
    x(0) = 0.3, x(1) = -1.2, x(2) = 2.0;

    struct Case
    {
        std::vector<double> scales;
    };
    for (Case const& cs : std::vector<Case>{{{1.0}}, {{-1.0}}, {{0.5, 0.5000000001}}, {{2.0, -3.0, 0.25}}})
    {
        std::vector<std::pair<mfem::Operator*, double>> terms;
        mfem::DenseMatrix* ops[] = {&a, &b, &c};
        mfem::Vector expected(3), tmp(3);
        expected = 0.0;
        for (std::size_t t = 0; t < cs.scales.size(); ++t)
        {
            terms.emplace_back(ops[t], cs.scales[t]);
            ops[t]->Mult(x, tmp);
            expected.Add(cs.scales[t], tmp);
        }
        AccumulatingOperator op(3, terms);
        mfem::Vector y(3);
        y = 1e30; // written, not added to
        op.Mult(x, y);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(y(i), expected(i), 1e-14 * (1 + std::abs(expected(i))));
    }

    AccumulatingOperator nan(3, {{&a, std::numeric_limits<double>::quiet_NaN()}});
    mfem::Vector y(3);
    nan.Mult(x, y);
    EXPECT_TRUE(std::isnan(y(0))) << "a NaN first scale is applied, not skipped";
}

TEST_F(BlockFormsTest, OffsetsAndContractChecks)
{
    mfem::Array<int> none;
    EXPECT_THROW(BlockWeakFormManager(space, none, AssemblyType::Partial), std::length_error);

    mfem::Array<int> one;
    one.Append(0);
    BlockWeakFormManager empty(space, one, AssemblyType::Partial);
    EXPECT_EQ(empty.blockCount(), 0);
    // Before an assembly there is no operator to hand out.
    EXPECT_THROW_MSG(empty.getOperator(), std::runtime_error,
                     "BlockWeakFormManager::getOperator: call assemble() first.");
    EXPECT_THROW_MSG(empty.getInverseMass(), std::runtime_error,
                     "BlockWeakFormManager::getInverseMass: call assemble() first.");
    empty.assemble();
    EXPECT_EQ(empty.getOperator().NumRowBlocks(), 0);
    EXPECT_EQ(empty.getInverseMass().Height(), 0);

    BlockWeakFormManager m(space, offsets, AssemblyType::Partial);
    EXPECT_THROW_MSG(m.setInverseMass(1, std::make_shared<mfem::IdentityOperator>(space.GetVSize() + 1)),
                     std::logic_error, "setInverseMass: the operator's size does not match the block row's");
    EXPECT_EQ(m.getBlockOffsets()[3], 3 * space.GetVSize());
}

} // namespace
} // namespace vornel
