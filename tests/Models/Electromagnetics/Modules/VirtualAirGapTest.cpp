// The virtual air gap: its energy in a uniform field is nu0 g |B|^2 |Gamma| on a face of the
// outer boundary and on an interface inside the mesh alike, counted once on any number of
// processes; the face matrix is symmetric, positive semi-definite and linear in the gap.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Modules/AirGap/VirtualAirGapCondition.hpp"
#include "Models/Electromagnetics/Modules/Special/weakforms/VirtualAirGapForms.hpp"
#include "Models/Electromagnetics/Modules/VacuumConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include "Models/Electromagnetics/Modules/ModulesTestSupport.hpp"
#include "MeshFileUtils.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using vornel::Electromagnetics::Common::Formulation;
using vornel::Electromagnetics::Modules::nu0;
using vornel::test::worldSize;

namespace {

constexpr int interfaceAttribute = 7;

// The unit cube in 4 x 2 x 2 hexahedra, x < 0.5 attribute 1 and x > 0.5 attribute 2, with
// the interface x = 0.5 as boundary elements of attribute 7 beside the library's six outer
// faces (x = 0 is attribute 5).
std::string writeTwoBlocks()
{
    return vornel::test::writeSharedMesh(std::format("airgap-two-blocks-np{}.mesh", worldSize()), [] {
        return vornel::test::boxWithMidPlane(1.0, 1.0, 1.0, interfaceAttribute, true);
    });
}

// A = B x r / 2 for B = (0.3, 0, 1.2): a uniform flux density, exact in the edge space.
void setGapFlux(mfem::ParGridFunction& A)
{
    mfem::VectorFunctionCoefficient potential(3, [](mfem::Vector const& x, mfem::Vector& a) {
        double const B[3] = {0.3, 0.0, 1.2};
        a.SetSize(3);
        a(0) = 0.5 * (B[1] * x(2) - B[2] * x(1));
        a(1) = 0.5 * (B[2] * x(0) - B[0] * x(2));
        a(2) = 0.5 * (B[0] * x(1) - B[1] * x(0));
    });
    A.ProjectCoefficient(potential);
}
constexpr double fluxSquared = 0.09 + 1.44;

struct Gap
{
    Gap()
        : simulation(Simulation::New("virtual-air-gap", writeTwoBlocks())),
          space(simulation->getDomain()->getMesh()->getParMesh(), 2, 3, 1, 0), A(&space), x(&space)
    {
        setGapFlux(A);
        x.Randomize(1 + test::worldRank());
    }
    ~Gap() { simulation.reset(); }

    // The assembled matrix of the condition on `faces` with the gap `g`, as the model's
    // form manager assembles it.
    std::unique_ptr<mfem::HypreParMatrix> matrix(std::initializer_list<int> faces, double g)
    {
        WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
        VirtualAirGapCondition::Constant("gap", Marker(Where::Boundary, faces), g).registerWeakForms(manager, model);
        auto& form = manager.field(0).getBilinearForm();
        manager.field(0).assemble();
        form.Finalize();
        return std::unique_ptr<mfem::HypreParMatrix>(form.ParallelAssemble());
    }


    std::shared_ptr<Simulation> simulation;
    FeSpaceHCurl space;
    TimeDomainMagneticModel model{Marker(Where::Volume, true), 2, false, true, Formulation::A};
    mfem::ParGridFunction A;
    mfem::ParGridFunction x;
};

} // namespace

// The energy of a uniform field in the gap, on the outer face x = 0 and on the interface
// x = 0.5 (each of area 1): an interface face inside the mesh, shared between processes or
// not, is counted once.
TEST(VirtualAirGap, UniformFieldEnergyOnOuterAndInteriorFaces)
{
    Gap gap;
    double const g = 1e-3;
    for (int face : {5, interfaceAttribute})
    {
        auto K = gap.matrix({face}, g);
        EXPECT_NEAR(test::matrixProduct(*K, gap.A, gap.A), nu0 * g * fluxSquared, 1e-10 * nu0 * g) << "attribute " << face;
    }
    auto both = gap.matrix({5, interfaceAttribute}, g);
    EXPECT_NEAR(test::matrixProduct(*both, gap.A, gap.A), 2.0 * nu0 * g * fluxSquared, 2e-10 * nu0 * g);
}

// Symmetric, positive semi-definite, linear in the gap and zero at gap 0.
TEST(VirtualAirGap, FaceMatrixIsSymmetricSemiDefiniteAndLinearInTheGap)
{
    Gap gap;
    auto K1 = gap.matrix({interfaceAttribute}, 2e-3);
    auto K2 = gap.matrix({interfaceAttribute}, 4e-3);
    auto K0 = gap.matrix({interfaceAttribute}, 0.0);
    EXPECT_NEAR(test::matrixProduct(*K1, gap.x, gap.A), test::matrixProduct(*K1, gap.A, gap.x),
                1e-12 * std::abs(test::matrixProduct(*K1, gap.x, gap.A)) + 1e-12);
    EXPECT_GE(test::matrixProduct(*K1, gap.x, gap.x), 0.0);
    EXPECT_GT(test::matrixProduct(*K1, gap.x, gap.x), 0.0);
    EXPECT_NEAR(test::matrixProduct(*K2, gap.x, gap.x), 2.0 * test::matrixProduct(*K1, gap.x, gap.x),
                1e-12 * test::matrixProduct(*K2, gap.x, gap.x));
    EXPECT_EQ(test::matrixProduct(*K0, gap.x, gap.x), 0.0);
    EXPECT_EQ(test::matrixProduct(*K0, gap.A, gap.A), 0.0);
}

TEST(VirtualAirGap, RecordsErrorsAndValidation)
{
    auto const condition = VirtualAirGapCondition::Constant("gap", Marker(Where::Boundary, {3}), 0.001);
    auto restored = test::roundTrip(condition);
    EXPECT_EQ(restored->getName(), "gap");
    EXPECT_EQ(restored->getMarker().getAssociatedAttributes()[0], 3);
    EXPECT_EQ(dynamic_cast<CffConstantScalar const&>(restored->getGapLength()).getValue(), 0.001);

    EXPECT_THROW_MSG(VirtualAirGapCondition("gap", Marker(Where::Boundary, {3}), nullptr), std::invalid_argument,
                     "VirtualAirGapCondition 'gap': the gap length \"GapLength\" is not set.");
    Properties record;
    condition.save(record);
    record.getJson()["GapLength"] = nullptr;
    EXPECT_THROW_MSG(VirtualAirGapCondition{record}, std::invalid_argument,
                     "VirtualAirGapCondition 'gap': the gap length \"GapLength\" is not set.");

    auto volume = VirtualAirGapCondition::Constant("inside", Marker(Where::Volume, {1}), 0.001);
    auto const issues = Validators::validateMarker(volume);
    ASSERT_EQ(issues.getIssues().size(), 1u);
    EXPECT_EQ(issues.getIssues().front().message, "The marker is not supported by the condition inside");
}

TEST(VirtualAirGap, FormHandsItsIntegratorOutOnce)
{
    Gap gap;
    VirtualAirGapForms::LhsForm form(Marker(Where::Boundary, {5}),
                                     CffConstantScalar(1e-3).getEngine(), *gap.space.GetParMesh());
    std::unique_ptr<mfem::BilinearFormIntegrator> integrator(form.getIntegrator());
    EXPECT_TRUE(integrator);
    EXPECT_EQ(form.getIntegrator(), nullptr);
    EXPECT_NO_THROW(form.enableNewtonResidualContribution(false));
}
