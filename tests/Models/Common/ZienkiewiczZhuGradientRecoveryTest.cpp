// The gradient-recovery estimator: exact for fluxes the recovery space holds, linear in the
// inverse weight, and its refusals.
#include "Models/Common/ZienkiewiczZhuGradientRecovery.hpp"

#include "Core/Machine/Logger.hpp"

#include "TestUtils.hpp"

#include <mfem.hpp>

#include <memory>

using vornel::Models::ZienkiewiczZhuGradientRecovery;

namespace {

// Gives each test a fresh order 1 space on 27 hexahedra of the unit cube, spread over the
// processes. The tests feed it a flux and a weight, either through an estimator object, which
// computes in GetLocalErrors and keeps the total, or through the static updateErrorEstimator,
// which fills a vector of the caller's.
class ZienkiewiczZhuGradientRecoveryTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auto serial = mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::HEXAHEDRON);
        mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial);
        collection = std::make_unique<mfem::H1_FECollection>(1, 3);
        space = std::make_unique<mfem::ParFiniteElementSpace>(mesh.get(), collection.get());
    }

    // The space keeps raw pointers to the mesh and the collection, so it is declared last and
    // destroyed first.
    std::unique_ptr<mfem::ParMesh> mesh;
    std::unique_ptr<mfem::H1_FECollection> collection;
    std::unique_ptr<mfem::ParFiniteElementSpace> space;
};

// The library refuses mixed orders in a parallel space, so a space that says it has them is
// made by setting every element to the order it has.
class MixedOrderSpace : public mfem::ParFiniteElementSpace
{
  public:
    using mfem::ParFiniteElementSpace::ParFiniteElementSpace;
    // A filled elem_order is what IsVariableOrder looks at. The dofs stay those of the uniform
    // space, so an estimate on it still runs.
    void markVariable()
    {
        auto const order = static_cast<char>(GetMaxElementOrder());
        elem_order.SetSize(GetNE());
        elem_order = order;
    }
};

// The curvature of x² is the same everywhere, so no cell, not even the one at the origin, sees a
// flux simple enough to be recovered exactly.
void curved(mfem::Vector const& x, mfem::Vector& F)
{
    F.SetSize(3);
    F(0) = x(0) * x(0);
    F(1) = x(1) * x(2);
    F(2) = 0.0;
}

} // namespace

TEST_F(ZienkiewiczZhuGradientRecoveryTest, ConstantFluxHasNoError)
{
    mfem::Vector value(3);
    value(0) = 1.0;
    value(1) = 2.0;
    value(2) = 3.0;
    mfem::VectorConstantCoefficient flux(value);
    mfem::ConstantCoefficient weight(1.0);
    ZienkiewiczZhuGradientRecovery estimator(*space, flux, weight);
    // Exactly zero because nothing has been estimated yet; after GetLocalErrors only a round-off
    // bound would hold.
    EXPECT_EQ(estimator.GetTotalError(), 0.0);
    auto const& errors = estimator.GetLocalErrors();
    ASSERT_EQ(errors.Size(), mesh->GetNE());
    EXPECT_LT(errors.Normlinf(), 1e-12);
}

TEST_F(ZienkiewiczZhuGradientRecoveryTest, ErrorsScaleWithTheInverseWeight)
{
    mfem::VectorFunctionCoefficient flux(3, curved);
    mfem::VectorFunctionCoefficient doubledFlux(3, [](mfem::Vector const& x, mfem::Vector& F) {
        curved(x, F);
        F *= 2.0;
    });
    mfem::ConstantCoefficient one(1.0);
    mfem::ConstantCoefficient two(2.0);
    ZienkiewiczZhuGradientRecovery estimator(*space, flux, one);
    mfem::Vector const reference = estimator.GetLocalErrors();
    // Without errors clearly above zero the ratios below would compare round-off, and their
    // relative tolerances would shrink to nothing.
    EXPECT_GT(reference.Min(), 1e-6) << "every cell sees the curved flux";
    EXPECT_DOUBLE_EQ(estimator.GetTotalError(), reference.Norml2());

    mfem::Vector halved;
    // An error of 0.1 must become 0.05 here, which rules out a square root of the weight. Doubling
    // the flux as well must bring back 0.1, since 2 / 2 = 1; a squared error would give 4 / 2 = 2
    // times the reference.
    ZienkiewiczZhuGradientRecovery::updateErrorEstimator(*space, flux, two, halved);
    mfem::Vector same;
    ZienkiewiczZhuGradientRecovery::updateErrorEstimator(*space, doubledFlux, two, same);
    for (int i = 0; i < reference.Size(); ++i)
    {
        EXPECT_NEAR(halved(i), reference(i) / 2.0, 1e-12 * reference(i));
        EXPECT_NEAR(same(i), reference(i), 1e-12 * reference(i));
    }

    // The total is read before the errors on purpose: it stays zero after a reset until
    // GetLocalErrors estimates anew, as asking for the total starts no estimate.
    estimator.Reset();
    EXPECT_EQ(estimator.GetTotalError(), 0.0);
    EXPECT_EQ(estimator.GetLocalErrors().Size(), mesh->GetNE());
}

TEST_F(ZienkiewiczZhuGradientRecoveryTest, OrderZeroAndVanishingWeightAreRefused)
{
    mfem::VectorFunctionCoefficient flux(3, curved);
    mfem::ConstantCoefficient one(1.0);
    mfem::Vector errors;
    // A discontinuous collection is used because continuous H1 elements start at order 1.
    mfem::L2_FECollection constants(0, 3);
    mfem::ParFiniteElementSpace piecewiseConstant(mesh.get(), &constants);
    try
    {
        ZienkiewiczZhuGradientRecovery::updateErrorEstimator(piecewiseConstant, flux, one, errors);
        FAIL() << "order 0 accepted";
    }
    catch (std::runtime_error const& error)
    {
        EXPECT_STREQ(error.what(), "ZienkiewiczZhuGradientRecovery: the space has order 0; the recovered flux lies "
                                   "one order below and needs order 1 or more.");
    }
    // The errors go with the inverse weight, so zero has no finite result. It vanishes in every
    // cell, hence the first one is named.
    mfem::ConstantCoefficient zero(0.0);
    try
    {
        ZienkiewiczZhuGradientRecovery::updateErrorEstimator(*space, flux, zero, errors);
        FAIL() << "zero weight accepted";
    }
    catch (std::runtime_error const& error)
    {
        EXPECT_STREQ(error.what(), "ZienkiewiczZhuGradientRecovery: the weight vanishes in cell 0.");
    }
}

TEST_F(ZienkiewiczZhuGradientRecoveryTest, MixedOrdersAreWarnedAboutOnEveryEstimate)
{
    MixedOrderSpace mixed(mesh.get(), collection.get());
    mixed.markVariable();
    ASSERT_TRUE(mixed.IsVariableOrder());
    mfem::VectorFunctionCoefficient flux(3, curved);
    mfem::ConstantCoefficient one(1.0);
    ZienkiewiczZhuGradientRecovery estimator(mixed, flux, one);
    // Only process 0 is set to print, which is why the others expect no lines. The capture starts
    // after the estimator is built, so that just the two estimates are counted.
    vornel::Logger::createInstance(vornel::test::worldRank() == 0, vornel::Verbosity::DEFAULT);
    vornel::test::OutputCapture capture;
    // No Reset stands between the two calls: the second must estimate, and warn, again instead of
    // returning stored errors.
    estimator.GetLocalErrors();
    auto const& errors = estimator.GetLocalErrors();
    std::string const out = capture.text();
    EXPECT_EQ(errors.Size(), mesh->GetNE());
    std::string const line =
        "[WARNING] ZienkiewiczZhuGradientRecovery::computeErrorEstimator: Variable order is not supported.\n";
    std::size_t count = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++count;
    EXPECT_EQ(count, vornel::test::worldRank() == 0 ? 2u : 0u) << out;
}
