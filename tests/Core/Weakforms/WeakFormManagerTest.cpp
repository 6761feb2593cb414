#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "WeakFormFixtures.hpp"

#include <gtest/gtest.h>

// At file scope, so that in a batched build the names stay out of later files' headers.
using namespace vornel::Core::WeakForms;

namespace vornel {
namespace {

namespace fa = Core::WeakForms::detail;

class WeakFormManagerTest : public ::testing::Test
{
  protected:
    WeakFormManagerTest()
        : serial(test::makeCube(4)), loaded(serial, "manager"), h1(2, 3), nd(1, 3), potential(&loaded.pmesh(), &h1),
          vector(&loaded.pmesh(), &nd)
    {
    }

    WeakFormManager twoFields(AssemblyType type = AssemblyType::Legacy)
    {
        return WeakFormManager({{&vector, MatrixType::SymmetricPositiveDefinite, false, false},
                                {&potential, MatrixType::SymmetricPositiveDefinite, true, false}},
                               type);
    }

    mfem::Mesh serial;
    test::LoadedMesh loaded;
    mfem::H1_FECollection h1;
    mfem::ND_FECollection nd;
    mfem::ParFiniteElementSpace potential;
    mfem::ParFiniteElementSpace vector;
    Marker everywhere{Where::Volume, true};
    std::shared_ptr<mfem::Coefficient const> k = std::make_shared<test::SmoothScalar>();
};

TEST_F(WeakFormManagerTest, CouplingBlocksPerOrderedCell)
{
    auto manager = twoFields();
    auto& first = manager.getOrCreateCoupling(0, 1);
    EXPECT_EQ(&manager.getOrCreateCoupling(0, 1), &first);
    auto& swapped = manager.getOrCreateCoupling(1, 0);
    EXPECT_NE(&swapped, &first);
    // Blocks made earlier stay where they are.
    EXPECT_EQ(first.row, 0);
    EXPECT_EQ(first.col, 1);
    EXPECT_EQ(first.form->TrialFESpace(), &potential);
    EXPECT_EQ(first.form->TestFESpace(), &vector);
    EXPECT_EQ(swapped.form->TrialFESpace(), &vector);
    EXPECT_EQ(manager.getCouplings().size(), 2u);

    for (auto [row, col] : {std::pair{0, 0}, {-1, 0}, {0, 2}, {2, 0}})
        EXPECT_THROW_MSG(manager.getOrCreateCoupling(row, col), std::runtime_error,
                         "WeakFormManager::getOrCreateCoupling: invalid off-diagonal cell.");
    EXPECT_THROW_MSG(WeakFormManager({}, AssemblyType::Legacy), std::runtime_error,
                     "WeakFormManager: at least one field is required.");
}

TEST_F(WeakFormManagerTest, CouplingFormsAssembleWithTheFields)
{
    auto manager = twoFields();
    using Coupling = GeneralBilinearForm<mfem::MixedVectorGradientIntegrator, 0, false>;
    std::shared_ptr<mfem::MatrixCoefficient const> sigma = std::make_shared<test::SmoothMatrix>();
    EXPECT_THROW_MSG(manager.addCouplingForm<Coupling>("Gauge", 0, 1, Marker(Where::Boundary, true), sigma),
                     std::runtime_error, "WeakFormManager::addCouplingForm: only volume markers are supported.");
    EXPECT_TRUE(manager.getCouplings().empty());
    manager.addCouplingForm<Coupling>("Gauge", 0, 1, everywhere, sigma);
    auto const& block = manager.getCouplings().front();
    ASSERT_EQ(block.forms.size(), 1u);
    EXPECT_EQ(block.forms[0]->getName(), to_string(everywhere) + "::Gauge(Matrix)");

    manager.field(0).addForm<GeneralBilinearForm<fa::VectorFEMassIntegratorFA, 0>>("Mass", everywhere, k);
    manager.field(1).addForm<GeneralBilinearForm<mfem::DiffusionIntegrator, 2>>("Diffusion", everywhere, k);
    manager.assembleBlockSystem();
    // Assembled, not finalised: the library keeps its matrices open for the block solver.
    EXPECT_FALSE(manager.field(0).getBilinearForm().SpMat().Finalized());
    EXPECT_FALSE(block.form->SpMat().Finalized());
    EXPECT_GT(block.form->SpMat().MaxNorm(), 0.0);

    manager.resetForms();
    EXPECT_TRUE(manager.getCouplings().empty());
    for (int f = 0; f < 2; ++f) EXPECT_TRUE(manager.field(f).getBilinearForms().empty());
    EXPECT_TRUE(manager.field(1).getBilinearForm().StaticCondensationIsEnabled());
    EXPECT_FALSE(manager.field(0).getBilinearForm().StaticCondensationIsEnabled());
}

TEST_F(WeakFormManagerTest, StaticCondensationOnlyWithLegacyAssembly)
{
    EXPECT_TRUE(twoFields().field(1).usesStaticCondensation());
    auto partial = twoFields(AssemblyType::Partial);
    EXPECT_FALSE(partial.field(1).usesStaticCondensation());
    EXPECT_FALSE(partial.field(1).getBilinearForm().StaticCondensationIsEnabled());

}

TEST_F(WeakFormManagerTest, ACopySharesTheOperatorButNotTheRightHandSide)
{
    WeakFormManager manager(potential, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
    manager.addForm<GeneralBilinearForm<mfem::DiffusionIntegrator, 2>>("Diffusion", everywhere, k);
    manager.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("Source", everywhere, k);
    WeakFormManager copy(manager);
    EXPECT_EQ(&copy.field(0).getBilinearForm(), &manager.field(0).getBilinearForm());
    copy.field(0).resetFormsRhs();
    EXPECT_NE(&copy.field(0).getLinearForm(), &manager.field(0).getLinearForm());
    EXPECT_EQ(manager.field(0).getLinearForms().size(), 1u);
    EXPECT_THROW(manager.field(2), std::out_of_range);
}

// Chunked loads: the same right-hand side as the library's linear form for any chunking,
// only on the elements a form's marker covers, and no change at all when a load fails.
TEST_F(WeakFormManagerTest, ChunkedLoadsEqualTheLibrarysLinearForm)
{
    Marker const right(Where::Volume, {2});
    std::shared_ptr<mfem::VectorCoefficient const> f = std::make_shared<test::SmoothVector>();
    auto reference = [&] {
        WeakFormManager plain(vector, AssemblyType::Legacy, false, MatrixType::General, false);
        plain.addForm<GeneralLinearForm<fa::VectorFEDomainLFIntegratorFA, 0>>("J", everywhere, f);
        plain.addForm<GeneralLinearForm<fa::VectorFEDomainLFCurlIntegratorFA, 2>>("M", right, f);
        plain.field(0).assembleLinearForm();
        return mfem::Vector(plain.field(0).getLinearForm());
    }();
    WeakFormManager chunked(vector, AssemblyType::Legacy, false, MatrixType::General, false);
    auto& field = chunked.field(0);
    field.setThreadedLinearFormAssembly(true);
    chunked.addForm<GeneralLinearForm<fa::VectorFEDomainLFIntegratorFA, 0>>("J", everywhere, f);
    chunked.addForm<GeneralLinearForm<fa::VectorFEDomainLFCurlIntegratorFA, 2>>("M", right, f);
    ASSERT_EQ(field.getThreadedLinearForms().size(), 2u);
    EXPECT_EQ(field.getLinearForm().GetDLFI()->Size(), 0);

    int const ne = loaded.pmesh().GetNE();
    for (int perChunk : {1, 10, 2000})
    {
        field.getLinearForm() = 0.0;
        field.assembleThreadedLinearForms(std::max(1, (ne + perChunk - 1) / perChunk));
        mfem::Vector d(field.getLinearForm());
        d -= reference;
        EXPECT_LT(d.Normlinf(), 1e-14 * std::max(reference.Normlinf(), 1.0)) << perChunk << " elements per chunk";
    }

    // The linear form is untouched when an element load throws.
    class Broken : public VectorEngine<Broken>
    {
      public:
        Broken() : VectorEngine(3) {}
        void evaluate(mfem::Vector&, mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const
        {
            if (T.ElementNo == 3) throw std::runtime_error("broken load");
        }
    };
    chunked.addForm<GeneralLinearForm<fa::VectorFEDomainLFIntegratorFA, 0>>(
        "Broken", everywhere, std::shared_ptr<mfem::VectorCoefficient const>(std::make_shared<Broken>()));
    field.getLinearForm() = 1.5;
    if (loaded.pmesh().GetNE() > 3)
    {
        EXPECT_THROW_MSG(field.assembleThreadedLinearForms(), std::runtime_error, "broken load");
    }
    EXPECT_EQ(field.getLinearForm().Max(), 1.5);
    EXPECT_EQ(field.getLinearForm().Min(), 1.5);
}

} // namespace
} // namespace vornel
