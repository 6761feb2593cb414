// Loop degrees of freedom: a conducting ring leaves the air around it multiply connected,
// which gives exactly one loop whose moment points along the ring's axis (positive); a
// solid block gives none. The loop-current report reads the model's loop currents.
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/LoopDofs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticLoopCurrentReport.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "MeshFileUtils.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;
using vornel::test::worldSize;

namespace {

// An 8 x 8 x 5 box of 1 cm cells; attribute 1 is a square ring one cell wide around the
// z axis through the box centre (ring = true) or a solid 4 x 4 block (ring = false), in
// the middle layer; attribute 2 is air.
std::string writeConductor(bool ring)
{
    return vornel::test::writeSharedMesh(std::format("tdmag-loop-{}-np{}.mesh", ring, worldSize()), [&] {
        auto mesh = mfem::Mesh::MakeCartesian3D(8, 8, 5, mfem::Element::HEXAHEDRON, 0.08, 0.08, 0.05);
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

// Before the loops exist, and always in the vector-potential formulation, every index
// reads 0; the record keeps name and index; without the model the manager names it.
TEST(TimeDomainMagneticLoopDofs, LoopCurrentReport)
{
    MagneticLoopCurrentReport report("loop", 2);
    auto restored = test::roundTrip<ReportTrait>(report);
    EXPECT_EQ(restored->getName(), "loop");
    EXPECT_EQ(dynamic_cast<MagneticLoopCurrentReport const&>(*restored).getLoopIndex(), 2);

    auto simulation = Simulation::New("tdmag-loop-report", writeConductor(true));
    EXPECT_THROW(report.evaluate(), std::runtime_error);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           MagneticFormulation::A);
    simulation->getModelManager()->addModel(model);
    for (int index : {0, 2, -1})
        EXPECT_EQ(std::get<double>(MagneticLoopCurrentReport("loop", index).evaluate().getValue()), 0.0);
    simulation.reset();
}
