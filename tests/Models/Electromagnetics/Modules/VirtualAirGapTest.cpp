// The virtual air gap: its energy is nu0 g B_n^2 |Gamma| on a face of the outer boundary and on
// an interface inside the mesh alike, whatever the tangential field on either side, counted
// once on any number of processes; the face matrix is symmetric, positive semi-definite and
// linear in the gap.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Modules/AirGap/VirtualAirGapCondition.hpp"
#include "Models/Electromagnetics/Modules/Special/weakforms/VirtualAirGapForms.hpp"
#include "Models/Electromagnetics/Modules/VacuumConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "Models/Electromagnetics/Modules/ModulesTestSupport.hpp"
#include "MeshFileUtils.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <array>
#include <cmath>
#include <format>
#include <vector>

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
void setUniformFlux(mfem::ParGridFunction& A)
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

// A = (0, 0, 0.3 y + a(x)) with a kink at the interface x = 0.5: B = (0.3, -a'(x), 0), the
// same flux 0.3 across the interface and a tangential flux density of 1.2 below it and -0.4
// above, as two materials give. Exact in the edge space: the kink lies on element faces.
void setKinkedFlux(mfem::ParGridFunction& A)
{
    mfem::VectorFunctionCoefficient potential(3, [](mfem::Vector const& x, mfem::Vector& a) {
        a.SetSize(3);
        a(0) = 0.0;
        a(1) = 0.0;
        a(2) = 0.3 * x(1) + (x(0) < 0.5 ? 1.2 * x(0) : 0.6 - 0.4 * (x(0) - 0.5));
    });
    A.ProjectCoefficient(potential);
}
// The normal flux density crossing both gap faces, squared.
constexpr double normalFluxSquared = 0.09;

struct Gap
{
    Gap()
        : simulation(Simulation::New("virtual-air-gap", writeTwoBlocks())),
          space(simulation->getDomain()->getMesh()->getParMesh(), 2, 3, 1, 0), A(&space), kinked(&space), x(&space)
    {
        setUniformFlux(A);
        setKinkedFlux(kinked);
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
    mfem::ParGridFunction kinked;
    mfem::ParGridFunction x;
};

} // namespace

// The energy of the gap is that of the flux crossing it, nu0 g B_n^2 per unit area, on the
// outer face x = 0 and on the interface x = 0.5 (each of area 1): the same whichever side's
// element the face is read from, so a tangential flux density that jumps across the
// interface (two materials) changes nothing, and a face inside the mesh, shared between
// processes or not, is counted once.
TEST(VirtualAirGap, EnergyIsThatOfTheFluxCrossingTheGap)
{
    Gap gap;
    double const g = 1e-3;
    double const expected = nu0 * g * normalFluxSquared;
    for (auto* field : {&gap.A, &gap.kinked})
    {
        for (int face : {5, interfaceAttribute})
        {
            auto K = gap.matrix({face}, g);
            EXPECT_NEAR(test::matrixProduct(*K, *field, *field), expected, 1e-10 * expected)
                << "attribute " << face << (field == &gap.A ? ", uniform" : ", kinked");
        }
        auto both = gap.matrix({5, interfaceAttribute}, g);
        EXPECT_NEAR(test::matrixProduct(*both, *field, *field), 2.0 * expected, 2e-10 * expected);
    }
}

namespace {

// A magnet-driven iron ring in the plane z = const, |x| <= 0.03, |y| <= 0.07 with legs 0.02
// wide around an air window, one cell deep, B . n = 0 on every outer face. The magnet
// (attribute 2, Br = 1 T along y, mu_r 1) fills the left leg for |y| < 2 mm; the right leg
// is cut at y = 0 by a gap of 1 mm: either the iron layer 0 < y < g (attribute 4) is air, or
// it stays iron and the face y = 0 (boundary attribute 7) carries the virtual gap.
struct Ring
{
    static constexpr double g = 1e-3;
    static constexpr double muIron = 1e4;

    static std::string write()
    {
        return vornel::test::writeSharedMesh(std::format("airgap-ring-np{}.mesh", worldSize()), [] {
            constexpr double xo = 0.03, leg = 0.02, yo = 0.07, magnet = 0.004;
            auto segments = [](std::vector<double>& out, double a, double b, int k) {
                for (int i = 0; i < k; ++i) out.push_back(a + (b - a) * i / k);
            };
            std::vector<double> xs, ys;
            segments(xs, -xo, -xo + leg, 2);
            segments(xs, -xo + leg, xo - leg, 2);
            segments(xs, xo - leg, xo, 2);
            xs.push_back(xo);
            segments(ys, -yo, -yo + leg, 2);
            segments(ys, -yo + leg, -magnet / 2, 6);
            segments(ys, -magnet / 2, 0.0, 1);
            segments(ys, 0.0, g, 1);
            segments(ys, g, magnet / 2, 1);
            segments(ys, magnet / 2, yo - leg, 6);
            segments(ys, yo - leg, yo, 2);
            ys.push_back(yo);
            std::array<double, 2> const zs{0.0, 0.005};
            int const nx = static_cast<int>(xs.size()) - 1, ny = static_cast<int>(ys.size()) - 1;
            auto vertex = [&](int i, int j, int k) { return i + (nx + 1) * (j + (ny + 1) * k); };
            mfem::Mesh mesh(3, (nx + 1) * (ny + 1) * 2, nx * ny, 2 * (nx * ny + nx + ny) + 2);
            for (double z : zs)
                for (double y : ys)
                    for (double x : xs) mesh.AddVertex(x, y, z);
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i)
                {
                    double const cx = 0.5 * (xs[i] + xs[i + 1]), cy = 0.5 * (ys[j] + ys[j + 1]);
                    int attribute = 1;
                    if (std::abs(cx) < xo - leg && std::abs(cy) < yo - leg) attribute = 3;
                    else if (cx < -xo + leg && std::abs(cy) < magnet / 2) attribute = 2;
                    else if (cx > xo - leg && cy > 0.0 && cy < g) attribute = 4;
                    int const hex[8] = {vertex(i, j, 0),     vertex(i + 1, j, 0),     vertex(i + 1, j + 1, 0),
                                        vertex(i, j + 1, 0), vertex(i, j, 1),         vertex(i + 1, j, 1),
                                        vertex(i + 1, j + 1, 1), vertex(i, j + 1, 1)};
                    mesh.AddHex(hex, attribute);
                    int const bottom[4] = {hex[0], hex[3], hex[2], hex[1]};
                    mesh.AddBdrQuad(bottom, 5);
                    mesh.AddBdrQuad(hex + 4, 6);
                    if (ys[j] == 0.0 && cx > xo - leg)
                    {
                        int const face[4] = {hex[0], hex[1], hex[5], hex[4]};
                        mesh.AddBdrQuad(face, interfaceAttribute);
                    }
                }
            for (int j = 0; j < ny; ++j)
            {
                int const left[4] = {vertex(0, j, 0), vertex(0, j, 1), vertex(0, j + 1, 1), vertex(0, j + 1, 0)};
                int const right[4] = {vertex(nx, j, 0), vertex(nx, j + 1, 0), vertex(nx, j + 1, 1), vertex(nx, j, 1)};
                mesh.AddBdrQuad(left, 1);
                mesh.AddBdrQuad(right, 2);
            }
            for (int i = 0; i < nx; ++i)
            {
                int const front[4] = {vertex(i, 0, 0), vertex(i + 1, 0, 0), vertex(i + 1, 0, 1), vertex(i, 0, 1)};
                int const back[4] = {vertex(i, ny, 0), vertex(i, ny, 1), vertex(i + 1, ny, 1), vertex(i + 1, ny, 0)};
                mesh.AddBdrQuad(front, 3);
                mesh.AddBdrQuad(back, 4);
            }
            mesh.FinalizeTopology();
            mesh.Finalize(false, true);
            return mesh;
        });
    }

    static std::shared_ptr<TimeDomainMagneticGeneralMaterial> material(std::string name, int attribute, double muR,
                                                                       double br = 0.0)
    {
        return std::make_shared<TimeDomainMagneticGeneralMaterial>(
            std::move(name), Marker(Where::Volume, {attribute}),
            std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(muR), nullptr,
            br != 0.0 ? std::make_shared<MagnetizationPropertyMethodConstant>(0.0, br, 0.0) : nullptr, false);
    }

    // The mean of B_y over the magnet after a magnetostatic solve at `order`.
    static double magnetFlux(int order, bool virtualGap)
    {
        auto simulation = Simulation::New("airgap-ring", write());
        auto model =
            std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true, Formulation::A);
        model->addMaterial(material("iron", 1, muIron));
        model->addMaterial(material("magnet", 2, 1.0, 1.0));
        model->addMaterial(material("air", 3, 1.0));
        model->addMaterial(material("layer", 4, virtualGap ? muIron : 1.0));
        model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, {1, 2, 3, 4, 5, 6})));
        if (virtualGap)
            model->addCondition(std::make_shared<VirtualAirGapCondition>(
                VirtualAirGapCondition::Constant("gap", Marker(Where::Boundary, {interfaceAttribute}), g)));
        model->getSolver()->setRelativeTolerance(1e-10);
        model->getSolver()->setIterationNumber(1000);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        {
            test::OutputCapture quiet;
            simulation->run();
        }
        auto B = simulation->getCoefficientManager()->getCffVector("Magnetic Flux Density")->getEngine();
        auto& mesh = model->getMesh();
        double sums[2] = {0.0, 0.0};
        mfem::Vector b(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            if (mesh.GetAttribute(e) != 2) continue;
            auto* T = mesh.GetElementTransformation(e);
            auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 2 * order);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                T->SetIntPoint(&rule.IntPoint(q));
                const_cast<mfem::VectorCoefficient&>(*B).Eval(b, *T, rule.IntPoint(q));
                sums[0] += rule.IntPoint(q).weight * T->Weight() * b(1);
                sums[1] += rule.IntPoint(q).weight * T->Weight();
            }
        }
        MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        simulation.reset();
        return sums[0] / sums[1];
    }
};

} // namespace

// The gap in the ring against the same gap meshed as air, at orders 1 to 3: the two differ
// only by the fringing of the meshed layer (0.2 % at order 3). Without the gap the magnet
// would see 0.99 T instead of 0.81 T; at order 2 on one process the solve used to fail and
// leave B = 0.
TEST(VirtualAirGap, MagnetRingAgreesWithTheMeshedGapAtOrdersOneToThree)
{
    for (int order : {1, 2, 3})
    {
        double const meshed = Ring::magnetFlux(order, false);
        double const virtualGap = Ring::magnetFlux(order, true);
        EXPECT_NEAR(meshed, 0.81, 0.01) << "order " << order;
        EXPECT_NEAR(virtualGap, meshed, 5e-3 * meshed) << "order " << order;
    }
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
