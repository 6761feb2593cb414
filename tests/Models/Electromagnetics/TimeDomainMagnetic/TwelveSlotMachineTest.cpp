// A 4-pole surface-magnet rotor in a 12-slot stator repeats, reversed, every quarter turn.
// A quarter with anti-periodic cut planes, meshed as the full machine's quarter node for
// node, must give the full machine's field on that quarter and a quarter of its torque.
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticForceReports.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PropertyMethodTraits.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <array>
#include <cmath>
#include <format>
#include <numbers>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;
using MagneticInterface = vornel::Electromagnetics::TimeDomainMagnetic::MatchingInterfaceCondition;
using vornel::test::worldSize;

namespace {

constexpr double pi = std::numbers::pi;
constexpr double degree = pi / 180.0;
// Rings: rotor iron (0, 1), magnets (2), air gap (3, 4), slots and teeth (5, 6), yoke (7).
constexpr std::array<double, 9> radii{0.010, 0.015, 0.020, 0.024, 0.025, 0.026, 0.031, 0.036, 0.042};
constexpr int rings = static_cast<int>(radii.size()) - 1;
constexpr int cellsPerTurn = 48; // 7.5 degrees; a slot pitch is 4 cells, a pole 12
constexpr int cellsPerSector = cellsPerTurn / 4;
constexpr double cell = 2 * pi / cellsPerTurn;
constexpr double machineDepth = 0.01;
// The rotor's nodes up to the middle of the gap turn by this much; the outer gap ring shears.
constexpr double rotorAngle = 4.0 * degree;
constexpr int rotorRings = 4;
constexpr double remanence = 1.0;

// Attributes: 1 rotor iron, 2 stator iron, 3 air, 4 + k the magnet of pole k. Boundaries:
// 1 shaft, 2 outside, 3 and 4 the ends, 5 and 6 the cut planes at 0 and 90 degrees.
enum Attribute : int { RotorIron = 1, StatorIron = 2, Air = 3, FirstPole = 4 };

int cellAttribute(int ring, int j)
{
    if (ring < 2) return RotorIron;
    // A pole's magnet spans 10 of its 12 cells, centred on the pole.
    if (ring == 2) return j % cellsPerSector == 0 || j % cellsPerSector == 11 ? Air : FirstPole + j / cellsPerSector;
    if (ring < 5) return Air;
    // Slots two cells wide, centred at 15 + 30 n degrees, open to the gap.
    if (ring < 7 && (j % 4 == 1 || j % 4 == 2)) return Air;
    return StatorIron;
}

double nodeAngle(int node, int j)
{
    return j * cell + (node <= rotorRings ? rotorAngle : 0.0);
}

std::string writeMachine(bool sector)
{
    int const cells = sector ? cellsPerSector : cellsPerTurn;
    int const columns = sector ? cells + 1 : cells; // node columns around
    return vornel::test::writeSharedMesh(std::format("tdmag-rotor-{}-np{}.mesh", sector ? "sector" : "full", worldSize()),
                                         [&] {
        int const perLayer = (rings + 1) * columns;
        mfem::Mesh mesh(3, 2 * perLayer, rings * cells, 0);
        for (int layer = 0; layer < 2; ++layer)
            for (int i = 0; i <= rings; ++i)
                for (int j = 0; j < columns; ++j)
                {
                    double const angle = nodeAngle(i, j);
                    mesh.AddVertex(radii[i] * std::cos(angle), radii[i] * std::sin(angle), layer * machineDepth);
                }
        auto node = [&](int layer, int i, int j) { return layer * perLayer + i * columns + j % columns; };
        for (int i = 0; i < rings; ++i)
            for (int j = 0; j < cells; ++j)
            {
                int const v[8] = {node(0, i, j),     node(0, i + 1, j),     node(0, i + 1, j + 1), node(0, i, j + 1),
                                  node(1, i, j),     node(1, i + 1, j),     node(1, i + 1, j + 1), node(1, i, j + 1)};
                mesh.AddHex(v, cellAttribute(i, j));
                if (i == 0) mesh.AddBdrQuad(std::array{v[0], v[3], v[7], v[4]}.data(), 1);
                if (i == rings - 1) mesh.AddBdrQuad(std::array{v[1], v[5], v[6], v[2]}.data(), 2);
                mesh.AddBdrQuad(std::array{v[0], v[1], v[2], v[3]}.data(), 3);
                mesh.AddBdrQuad(std::array{v[4], v[7], v[6], v[5]}.data(), 4);
                if (sector && j == 0) mesh.AddBdrQuad(std::array{v[0], v[4], v[5], v[1]}.data(), 5);
                if (sector && j == cells - 1) mesh.AddBdrQuad(std::array{v[3], v[2], v[6], v[7]}.data(), 6);
            }
        mesh.FinalizeTopology();
        mesh.Finalize(false, true);
        if (sector)
        {
            mesh.bdr_attribute_sets.CreateAttributeSet("start");
            mesh.bdr_attribute_sets.AddToAttributeSet("start", 5);
            mesh.bdr_attribute_sets.CreateAttributeSet("end");
            mesh.bdr_attribute_sets.AddToAttributeSet("end", 6);
        }
        return mesh;
    });
}

// The quarter turn that carries the end plane onto the start plane.
Types::RigidTransform quarterTurn()
{
    Types::RigidTransform turn;
    turn.rotation(0, 0) = turn.rotation(1, 1) = 0.0;
    turn.rotation(0, 1) = 1.0;
    turn.rotation(1, 0) = -1.0;
    return turn;
}

struct Solution
{
    std::vector<double> field; // B at the centre of every cell of the first quarter
    double torque = 0.0;       // on the rotor, about the axis
};

Solution solveMachine(bool sector, int order)
{
    auto simulation = Simulation::New(sector ? "tdmag-rotor-sector" : "tdmag-rotor-full");
    SharedList<vornel::MatchingInterfaceCondition> declared;
    if (sector)
        declared.push_back(std::make_shared<vornel::MatchingInterfaceCondition>("cuts", "start", "end", quarterTurn()));
    simulation->getDomain()->loadMesh(writeMachine(sector), declared, {}, Mesh::NonConformingOption::defaultOption(),
                                      MeshOrdering::HILBERT, Partitioning::Balanced);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true,
                                                           MagneticFormulation::A);
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "rotor", Marker(Where::Volume, {RotorIron}), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1000.0),
        nullptr, nullptr, false));
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "stator", Marker(Where::Volume, {StatorIron}),
        std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1000.0), nullptr, nullptr, false));
    model->addMaterial(
        std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {Air}), nullptr, nullptr, nullptr, false));
    std::vector<int> rotor{RotorIron};
    for (int k = 0; k < (sector ? 1 : 4); ++k)
    {
        // Magnetised along the pole's centre line, outwards and inwards in turn.
        double const angle = (45.0 + 90.0 * k) * degree + rotorAngle;
        double const sign = k % 2 == 0 ? 1.0 : -1.0;
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            std::format("pole {}", k), Marker(Where::Volume, {FirstPole + k}), nullptr, nullptr,
            std::make_shared<MagnetizationPropertyMethodConstant>(sign * remanence * std::cos(angle),
                                                                  sign * remanence * std::sin(angle), 0.0),
            false));
        rotor.push_back(FirstPole + k);
    }
    model->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("walls", Marker(Where::Boundary, {1, 2, 3, 4})));
    if (sector)
        model->addCondition(std::make_shared<MagneticInterface>("cuts", Marker(Where::Boundary, {5}),
                                                                Marker(Where::Boundary, {6}),
                                                                InterfaceSymmetry::ANTI_PERIODIC, quarterTurn()));
    model->getSolver()->setRelativeTolerance(1e-12);
    model->getSolver()->setIterationNumber(2000);
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    {
        test::OutputCapture quiet;
        simulation->run();
    }

    Solution solution;
    solution.field.assign(static_cast<std::size_t>(3 * rings * cellsPerSector), 0.0);
    CffMagneticFluxDensity::CffEngine B(*model);
    auto& mesh = model->getMesh();
    mfem::Vector c(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, c);
        double const r = std::hypot(c(0), c(1));
        int ring = 0;
        while (r > radii[static_cast<std::size_t>(ring + 1)]) ++ring;
        // The sheared gap ring's centres sit half the rotor's turn ahead.
        double const ahead = ring < rotorRings ? rotorAngle : ring == rotorRings ? rotorAngle / 2 : 0.0;
        double theta = std::atan2(c(1), c(0)) - ahead;
        if (theta < 0) theta += 2 * pi;
        int const j = static_cast<int>(theta / cell);
        if (j >= cellsPerSector) continue;
        auto* T = mesh.GetElementTransformation(e);
        mfem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        T->SetIntPoint(&ip);
        mfem::Vector b(3);
        B.Eval(b, *T, ip);
        for (int d = 0; d < 3; ++d) solution.field[static_cast<std::size_t>(3 * (ring * cellsPerSector + j) + d)] = b(d);
    }
    MPI_Allreduce(MPI_IN_PLACE, solution.field.data(), static_cast<int>(solution.field.size()), MPI_DOUBLE, MPI_SUM,
                  MPI_COMM_WORLD);
    solution.torque =
        std::get<FixedVector>(MagneticTorqueReport("rotor", Marker(Where::Volume, rotor)).evaluate().getValue())(2);
    simulation.reset();
    return solution;
}

} // namespace

TEST(TimeDomainMagneticMatchingInterface, AntiPeriodicQuarterOfARotorIsTheFullMachine)
{
    for (int order : {1, 2})
    {
        auto const full = solveMachine(false, order);
        auto const sector = solveMachine(true, order);
        double scale = 0.0;
        for (double v : full.field) scale = std::max(scale, std::abs(v));
        ASSERT_GT(scale, 0.1 * remanence);
        for (std::size_t k = 0; k < full.field.size(); ++k)
            EXPECT_NEAR(sector.field[k], full.field[k], 1e-6 * scale) << order << " " << k;
        // Off alignment the slots pull the magnets round: a cogging torque well above the
        // solver's noise, and the quarter carries a quarter of it.
        double const pressureTorque =
            remanence * remanence / (2 * vacuumPermeability) * radii[3] * radii[3] * machineDepth;
        EXPECT_GT(std::abs(full.torque), 1e-3 * pressureTorque) << order;
        EXPECT_NEAR(4 * sector.torque, full.torque, 1e-6 * std::abs(full.torque)) << order;
    }
}
