// Loop degrees of freedom: a conducting ring leaves the air around it multiply connected,
// which gives exactly one loop whose moment points along the ring's axis (positive); a
// solid block gives none. The loop-current report reads the model's loop currents.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/LoopDofs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticLoopCurrentReport.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/materials/PropertyMethods.hpp"
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"

#include "MeshFileUtils.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <memory>
#include <numbers>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;
using vornel::test::worldSize;

namespace {

// 8 x 8 cells of 1 cm in the plane, squares for x < 4 cm and each square split into two
// triangles beyond, extruded into 5 layers: hexahedra beside prisms.
mfem::Mesh hexahedraBesidePrisms()
{
    mfem::Mesh plane(2, 81, 96, 0);
    for (int j = 0; j <= 8; ++j)
        for (int i = 0; i <= 8; ++i) plane.AddVertex(0.01 * i, 0.01 * j);
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
        {
            int const a = 9 * j + i, b = a + 1, c = a + 10, d = a + 9;
            if (i < 4)
                plane.AddQuad(a, b, c, d);
            else
            {
                plane.AddTriangle(a, b, c);
                plane.AddTriangle(a, c, d);
            }
        }
    plane.FinalizeMesh();
    std::unique_ptr<mfem::Mesh> extruded(mfem::Extrude2D(&plane, 5, 0.05));
    return mfem::Mesh(std::move(*extruded));
}

// An 8 x 8 x 5 box of 1 cm cells; attribute 1 is a square ring one cell wide around the
// z axis through the box centre (ring = true) or a solid 4 x 4 block (ring = false), in
// the middle layer; attribute 2 is air. Mixed: hexahedra beside prisms. Curved:
// second-order hexahedra whose x and y wave with up to 3 mm; z stays as it was.
std::string writeConductor(bool ring, bool mixed = false, bool curved = false)
{
    auto const name = std::format("tdmag-loop-{}-{}{}-np{}.mesh", ring, mixed, curved ? "-curved" : "", worldSize());
    return vornel::test::writeSharedMesh(name, [&] {
        auto mesh = mixed ? hexahedraBesidePrisms()
                          : mfem::Mesh::MakeCartesian3D(8, 8, 5, mfem::Element::HEXAHEDRON, 0.08, 0.08, 0.05);
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            double const r = std::max(std::abs(c(0) - 0.04), std::abs(c(1) - 0.04));
            bool const layer = c(2) > 0.02 && c(2) < 0.03;
            bool const conductor = layer && r < 0.02 && (!ring || r > 0.01);
            mesh.SetAttribute(e, conductor ? 1 : 2);
        }
        mesh.SetAttributes();
        if (curved)
        {
            mesh.SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
            auto& x = *mesh.GetNodes();
            for (int i = 0; i < x.Size() / 3; ++i)
            {
                double const wave = 0.003 * std::sin(std::numbers::pi * x(3 * i + 2) / 0.05);
                double const dx = wave * std::sin(2 * std::numbers::pi * x(3 * i + 1) / 0.08);
                double const dy = wave * std::sin(2 * std::numbers::pi * x(3 * i) / 0.08);
                x(3 * i) += dx;
                x(3 * i + 1) += dy;
            }
        }
        return mesh;
    });
}

std::shared_ptr<TimeDomainMagneticGeneralMaterial> copper()
{
    return std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "copper", Marker(Where::Volume, {1}), nullptr,
        std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7), nullptr, true);
}

} // namespace

TEST(TimeDomainMagneticLoopDofs, ARingHasOneLoopAlongItsAxis)
{
    for (bool ring : {true, false})
    {
        auto simulation = Simulation::New("tdmag-loops", writeConductor(ring));
        auto& mesh = *simulation->getDomain()->getMesh()->getParMesh();
        mfem::ND_FECollection collection(1, 3);
        mfem::ParFiniteElementSpace tSpace(&mesh, &collection);
        auto const attributes = LoopDofs::conductorAttributes(
            {copper(), std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {2}), nullptr,
                                                                           nullptr, nullptr, false)});
        ASSERT_EQ(attributes, std::set<int>{1});
        std::vector<LoopDof> loops;
        {
            test::OutputCapture quiet;
            loops = LoopDofs::build(tSpace, attributes);
        }
        if (!ring)
        {
            EXPECT_TRUE(loops.empty());
            simulation.reset();
            continue;
        }
        ASSERT_EQ(loops.size(), 1u);
        EXPECT_EQ(loops.front().current, 0.0);
        double moment[3] = {0.0, 0.0, 0.0};
        auto const& h = *loops.front().field;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto* T = mesh.GetElementTransformation(e);
            auto const& centre = mfem::Geometries.GetCenter(mesh.GetElementGeometry(e));
            T->SetIntPoint(&centre);
            mfem::Vector x(3), curl(3);
            T->Transform(centre, x);
            h.GetCurl(*T, curl);
            double const w = 0.5 * T->Weight();
            moment[0] += w * (x(1) * curl(2) - x(2) * curl(1));
            moment[1] += w * (x(2) * curl(0) - x(0) * curl(2));
            moment[2] += w * (x(0) * curl(1) - x(1) * curl(0));
        }
        MPI_Allreduce(MPI_IN_PLACE, moment, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        EXPECT_GT(moment[2], 0.0);
        EXPECT_GT(moment[2], std::abs(moment[0]));
        EXPECT_GT(moment[2], std::abs(moment[1]));
        // Shared edges carry the owner's value on every process.
        mfem::Vector owned;
        h.GetTrueDofs(owned);
        mfem::ParGridFunction again(&tSpace);
        again.SetFromTrueDofs(owned);
        again -= h;
        EXPECT_EQ(again.Normlinf(), 0.0);
        simulation.reset();
    }
}

// The border of a ring's loop: its loop block is the energy (mu h, h) plus dt times the
// resistive (curl h / sigma, curl h) inside the conductor only, its right-hand side
// (mu H_old, h), and its Omega column tested with psi = z gives -(mu h, grad z). The
// border's rules are exact for these lowest-order products on straight hexahedra and on
// the prisms of a mixed mesh; on curved hexahedra the products are rational, and the
// border must take them as accurately as the field blocks it borders do.
TEST(TimeDomainMagneticLoopDofs, BorderOfTheRingLoop)
{
    enum class Kind { Hexahedra, Mixed, Curved };
    for (Kind kind : {Kind::Hexahedra, Kind::Mixed, Kind::Curved})
    {
        bool const mixed = kind == Kind::Mixed;
        bool const curved = kind == Kind::Curved;
        SCOPED_TRACE(mixed ? "hexahedra beside prisms" : curved ? "curved hexahedra" : "hexahedra");
        // The reference sums take a rule far above the border's on curved elements.
        double const tolerance = curved ? 1e-6 : 1e-10;
        int const referenceOrder = curved ? 16 : 4;
        constexpr double mu = 1.25663706212e-6;
        constexpr double sigma = 5.8e7;
        constexpr double dt = 1e-3;
        auto simulation = Simulation::New("tdmag-border", writeConductor(true, mixed, curved));
        auto& mesh = *simulation->getDomain()->getMesh()->getParMesh();
        mfem::ND_FECollection edges(1, 3);
        mfem::ParFiniteElementSpace tSpace(&mesh, &edges);
        mfem::H1_FECollection nodes(1, 3);
        mfem::ParFiniteElementSpace omegaSpace(&mesh, &nodes);
        std::vector<LoopDof> loops;
        {
            test::OutputCapture quiet;
            loops = LoopDofs::build(tSpace, {1});
        }
        ASSERT_EQ(loops.size(), 1u);
        loops.front().current = 2.5;
        mfem::DenseMatrix muI(3), sigmaI(3), zero(3);
        muI = 0.0;
        sigmaI = 0.0;
        zero = 0.0;
        for (int i = 0; i < 3; ++i) muI(i, i) = mu, sigmaI(i, i) = sigma;
        mfem::MatrixConstantCoefficient permeability(muI);
        mfem::PWMatrixCoefficient conductivity(3);
        mfem::MatrixConstantCoefficient conductor(sigmaI), air(zero);
        conductivity.UpdateCoefficient(1, conductor);
        conductivity.UpdateCoefficient(2, air);
        // Along the ring's axis, across the cut that the loop field lives on.
        mfem::VectorConstantCoefficient history(mfem::Vector({0.0, 0.0, 1.0}));

        auto const still =
            LoopDofs::assembleBorder(permeability, conductivity, history, omegaSpace, tSpace, loops, 0.0);
        auto const stepped =
            LoopDofs::assembleBorder(permeability, conductivity, history, omegaSpace, tSpace, loops, dt);

        auto const& h = *loops.front().field;
        double sums[3] = {0.0, 0.0, 0.0}; // int |h|^2, int_ring |curl h|^2, int h_z
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto* T = mesh.GetElementTransformation(e);
            auto const& rule = mfem::IntRules.Get(mesh.GetElementGeometry(e), referenceOrder);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                T->SetIntPoint(&rule.IntPoint(q));
                double const w = rule.IntPoint(q).weight * T->Weight();
                mfem::Vector value(3), curl(3);
                h.GetVectorValue(*T, rule.IntPoint(q), value);
                h.GetCurl(*T, curl);
                sums[0] += w * (value * value);
                if (mesh.GetAttribute(e) == 1) sums[1] += w * (curl * curl);
                sums[2] += w * value(2);
            }
        }
        MPI_Allreduce(MPI_IN_PLACE, sums, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        ASSERT_GT(sums[1], 0.0);
        EXPECT_NEAR(still.matrix(0, 0), mu * sums[0], tolerance * mu * sums[0]);
        double const resistive = dt * sums[1] / sigma;
        EXPECT_NEAR(stepped.matrix(0, 0) - still.matrix(0, 0), resistive, std::max(1e-8, tolerance) * resistive);
        ASSERT_GT(std::abs(sums[2]), 1e-3 * std::sqrt(sums[0]));
        EXPECT_NEAR(still.rhs(0), mu * sums[2], tolerance * mu * std::abs(sums[2]));
        EXPECT_EQ(still.solution(0), 2.5);

        mfem::ParGridFunction psi(&omegaSpace);
        mfem::FunctionCoefficient height([](mfem::Vector const& x) { return x(2); });
        psi.ProjectCoefficient(height);
        mfem::Vector psiTrue;
        psi.GetTrueDofs(psiTrue);
        auto const& column = still.columns.front();
        ASSERT_EQ(column.Size(), omegaSpace.GetTrueVSize() + tSpace.GetTrueVSize());
        double local = 0.0;
        for (int i = 0; i < psiTrue.Size(); ++i) local += column(i) * psiTrue(i);
        double const tested = Parallel::GetSum(local);
        EXPECT_NEAR(tested, -mu * sums[2], tolerance * mu * std::abs(sums[2]));
        simulation.reset();
    }
}

// Before the loops exist, and always in the vector-potential formulation, every index
// reads 0, a negative one too; the record keeps name and index; without the model the
// manager names it.
TEST(TimeDomainMagneticLoopDofs, LoopCurrentReport)
{
    MagneticLoopCurrentReport report("loop", 2);
    auto restored = test::roundTrip<ReportTrait>(report);
    EXPECT_EQ(restored->getName(), "loop");
    EXPECT_EQ(dynamic_cast<MagneticLoopCurrentReport const&>(*restored).getLoopIndex(), 2);

    auto simulation = Simulation::New("tdmag-loop-report", writeConductor(true));
    EXPECT_THROW_MSG(report.evaluate(), std::runtime_error, "ModelManager: No model of type TimeDomainMagneticModel found.");
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           MagneticFormulation::A);
    simulation->getModelManager()->addModel(model);
    for (int index : {-1, 0, 2})
        EXPECT_EQ(std::get<double>(MagneticLoopCurrentReport("loop", index).evaluate().getValue()), 0.0);
    // After an initialisation that failed the report reads nothing of the models, as every
    // report: a steady heat model that nothing anchors fails it.
    using namespace vornel::Models::Thermal;
    auto broken = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 1);
    broken->addMaterial(std::make_shared<SolidTemperatureMaterial>(
        "steel", Marker(Where::Volume, true), std::make_shared<ThermalConductivityMethodConstant>(45.0),
        std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(470.0), std::make_shared<DensityMethodConstant>(7850.0)));
    simulation->getModelManager()->addModel(broken);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    EXPECT_THROW(simulation->initialize(), std::exception);
    EXPECT_THROW_MSG(MagneticLoopCurrentReport("loop", 0).evaluate(), std::runtime_error,
                     "MagneticLoopCurrentReport 'loop': the simulation's last initialisation failed, so its models "
                     "hold no solution to read; mend what that error names and run again.");
    simulation.reset();
}
