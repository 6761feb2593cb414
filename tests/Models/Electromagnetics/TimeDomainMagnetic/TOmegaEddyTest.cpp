// The T-Omega formulation with coils and conductors: a conducting ring in a stepped axial
// field, whose flux cannot change at once, so that its loop current starts at the flux of
// the applied field over the ring's inductance and then decays through its resistance;
// coils' impressed source fields through refinement and the magnetostatic start.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Common/ImpressedSourceField.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticLoopCurrentReport.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "FieldEnergySupport.hpp"
#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <utility>

#include <array>
#include <cmath>
#include <format>
#include <functional>
#include <numbers>
#include <vector>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;
using vornel::test::worldSize;

namespace {

// A thin ring: ln(8R/a) - 2 = 2.16, so that what the mesh adds near the wire weighs less
// against the inductance than for a stout one.
constexpr double wireRadius = 0.004;
constexpr double ringRadius = 8 * wireRadius;
constexpr double ringConductivity = 5.8e7;
constexpr double appliedField = 1000.0;

// Ticks after `from` out to `to`: cells of `first` growing by `growth`, scaled to end at `to`.
std::vector<double> gradedTicks(double from, double to, double first, double growth)
{
    std::vector<double> sizes;
    double span = 0.0;
    for (double size = first; span < std::abs(to - from); size *= growth)
    {
        sizes.push_back(size);
        span += size;
    }
    std::vector<double> ticks;
    double x = from;
    for (double size : sizes) ticks.push_back(x += (to - from) * size / span);
    ticks.back() = to;
    return ticks;
}

// A cylinder of radius and half-height six ring radii whose cross-section in (r, z) is a
// tensor grid: cells of a sixth of the wire radius across the wire, growing by 1.7 away
// from it. The first instant's current is a sheet on the wire's surface, which the
// lowest-order T spreads over the outer cell layer, and the field around the wire falls
// like 1/r: both need fine cells there, and an axisymmetric grid gives them to the wire's
// cross-section alone. Around the axis lies a square core of 4 x 4 cells, its border points
// at equal angles, joined radially to the circles of the grid (16 cells around). Attribute
// 1: the cells whose (r, z) centre lies within the wire radius of the ring's circle; 2: air.
// The walls, where the applied field holds the tangential field, lie six ring radii away:
// nearer, they would hold the ring's own field too and raise its inductance.
mfem::Mesh ringMesh()
{
    constexpr int m = 4;
    constexpr int around = 4 * m;
    constexpr int perRadius = 6;
    constexpr double growth = 1.7;
    constexpr double h = wireRadius / perRadius;
    constexpr double reach = 6 * ringRadius;
    constexpr double inner = ringRadius - wireRadius;
    constexpr double coreHalf = 0.3 * ringRadius;
    std::vector<double> radii{0.5 * ringRadius};
    auto const inside = gradedTicks(inner, radii.front(), h, growth);
    for (auto it = inside.rbegin() + 1; it != inside.rend(); ++it) radii.push_back(*it);
    radii.push_back(inner);
    for (int i = 1; i <= 2 * perRadius; ++i) radii.push_back(inner + i * h);
    for (double r : gradedTicks(ringRadius + wireRadius, reach, h, growth)) radii.push_back(r);
    std::vector<double> half{0.0};
    for (int i = 1; i <= perRadius; ++i) half.push_back(i * h);
    for (double z : gradedTicks(wireRadius, reach, h, growth)) half.push_back(z);
    std::vector<double> zs;
    for (auto it = half.rbegin(); it + 1 != half.rend(); ++it) zs.push_back(-*it);
    zs.insert(zs.end(), half.begin(), half.end());

    int const levels = static_cast<int>(zs.size());
    int const rings = static_cast<int>(radii.size());
    int const perLevel = (m + 1) * (m + 1) + around * rings;
    auto coreTick = [&](int i) { return coreHalf * std::tan(std::numbers::pi / 4 * (2.0 * i / m - 1.0)); };
    // The core's border, counterclockwise from its lower left corner.
    std::vector<std::array<int, 2>> border;
    for (int i = 0; i < m; ++i) border.push_back({i, 0});
    for (int j = 0; j < m; ++j) border.push_back({m, j});
    for (int i = m; i > 0; --i) border.push_back({i, m});
    for (int j = m; j > 0; --j) border.push_back({0, j});
    // Layer 0 of the angular index q is the core's border, layer l the circle radii[l - 1].
    auto vertex = [&](int layer, int q, int k) {
        q %= around;
        if (layer == 0)
        {
            auto const [i, j] = border[static_cast<std::size_t>(q)];
            return k * perLevel + j * (m + 1) + i;
        }
        return k * perLevel + (m + 1) * (m + 1) + (layer - 1) * around + q;
    };

    mfem::Mesh mesh(3, levels * perLevel, (levels - 1) * (m * m + around * rings), 0);
    for (double z : zs)
    {
        for (int j = 0; j <= m; ++j)
            for (int i = 0; i <= m; ++i) mesh.AddVertex(coreTick(i), coreTick(j), z);
        for (double r : radii)
            for (auto const& [i, j] : border)
            {
                double const length = std::hypot(coreTick(i), coreTick(j));
                mesh.AddVertex(r * coreTick(i) / length, r * coreTick(j) / length, z);
            }
    }
    for (int k = 0; k + 1 < levels; ++k)
    {
        for (int j = 0; j < m; ++j)
            for (int i = 0; i < m; ++i)
            {
                int const v = k * perLevel + j * (m + 1) + i;
                int const hex[8] = {v,
                                    v + 1,
                                    v + m + 2,
                                    v + m + 1,
                                    v + perLevel,
                                    v + perLevel + 1,
                                    v + perLevel + m + 2,
                                    v + perLevel + m + 1};
                mesh.AddHex(hex, 2);
            }
        // Radially outward, then counterclockwise, then up: a positive orientation.
        double const z = 0.5 * (zs[static_cast<std::size_t>(k)] + zs[static_cast<std::size_t>(k + 1)]);
        for (int layer = 0; layer < rings; ++layer)
        {
            double const r = layer == 0 ? 0.0
                                        : 0.5 * (radii[static_cast<std::size_t>(layer - 1)] +
                                                 radii[static_cast<std::size_t>(layer)]);
            bool const wire = layer > 0 && std::hypot(r - ringRadius, z) < wireRadius;
            for (int q = 0; q < around; ++q)
            {
                int const hex[8] = {vertex(layer, q, k),         vertex(layer + 1, q, k),
                                    vertex(layer + 1, q + 1, k), vertex(layer, q + 1, k),
                                    vertex(layer, q, k + 1),     vertex(layer + 1, q, k + 1),
                                    vertex(layer + 1, q + 1, k + 1), vertex(layer, q + 1, k + 1)};
                mesh.AddHex(hex, wire ? 1 : 2);
            }
        }
    }
    mesh.FinalizeTopology();
    mesh.Finalize(false, false);
    return mesh;
}

std::string writeRing()
{
    return vornel::test::writeSharedMesh(std::format("tdmag-tomega-ring-np{}.mesh", worldSize()), ringMesh);
}

double conductorVolume(mfem::ParMesh& mesh)
{
    double volume = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (mesh.GetAttribute(e) == 1) volume += mesh.GetElementVolume(e);
    MPI_Allreduce(MPI_IN_PLACE, &volume, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return volume;
}

// The largest value of the late engine, and its largest difference from the early one, at
// one point of every element, over every process.
std::pair<double, double> largestAndDifference(mfem::ParMesh& mesh, mfem::VectorCoefficient& early,
                                               mfem::VectorCoefficient& late, mfem::IntegrationPoint ip)
{
    double largest = 0.0, difference = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        T->SetIntPoint(&ip);
        mfem::Vector a(3), b(3);
        early.Eval(a, *T, ip);
        late.Eval(b, *T, ip);
        largest = std::max(largest, b.Normlinf());
        b -= a;
        difference = std::max(difference, b.Normlinf());
    }
    MPI_Allreduce(MPI_IN_PLACE, &largest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    MPI_Allreduce(MPI_IN_PLACE, &difference, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return {largest, difference};
}

} // namespace

// L = mu0 R (ln(8R/a) - 2) of a thin ring carrying its current on the wire's surface,
// R_dc = 2 pi R / (sigma A), with A the cells' mean cross-section and a the radius of a
// circle of that area.
TEST(TimeDomainMagneticTOmega, RingCurrentStartsAtFluxOverInductanceAndDecays)
{
    auto simulation = Simulation::New("tdmag-tomega-ring", writeRing());
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           MagneticFormulation::TOmega);
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "copper", Marker(Where::Volume, {1}), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(ringConductivity), nullptr, true));
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {2}), nullptr,
                                                                           nullptr, nullptr, false));
    model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant("applied", Marker(Where::Boundary, true),
                                                                           0.0, 0.0, appliedField));
    simulation->getModelManager()->addModel(model);

    double const area = conductorVolume(*simulation->getDomain()->getMesh()->getParMesh()) /
                        (2 * std::numbers::pi * ringRadius);
    double const a = std::sqrt(area / std::numbers::pi);
    double const L = vacuumPermeability * ringRadius * (std::log(8 * ringRadius / a) - 2.0);
    double const resistance = 2 * std::numbers::pi * ringRadius / (ringConductivity * area);
    double const tau = L / resistance;
    // A decaying current spreads over the wire, which adds the inductance mu0 R / 4 inside it.
    double const tauUniform = (L + vacuumPermeability * ringRadius / 4) / resistance;
    auto runner = std::make_shared<UnsteadyRunner>(1e3, tau, 1);
    simulation->setRunner(runner);

    // The formula is the current of the first instant, a sheet on the wire's surface that
    // keeps the flux out. A first step of tau/200, a fifth of the time the field takes to
    // diffuse through one cell layer, gives that current as the mesh holds it; two steps of
    // tau/2 follow its decay once the skin currents have spread.
    runner->setTimeStepSize(tau / 200);
    // Built before the model has T or loops, these engines find them once they exist.
    CffCurlCurrentVectorPotential::CffEngine earlyCurl(*model);
    CffLoopCochain::CffEngine earlyCochain(*model);
    {
        test::OutputCapture quiet;
        runner->advance(1);
    }
    ASSERT_EQ(model->getLoopDofs().size(), 1u);
    {
        CffCurlCurrentVectorPotential::CffEngine lateCurl(*model);
        CffLoopCochain::CffEngine lateCochain(*model);
        auto& mesh = *simulation->getDomain()->getMesh()->getParMesh();
        mfem::IntegrationPoint ip;
        ip.Set3(0.25, 0.25, 0.25);
        for (auto [early, late] : {std::pair<mfem::VectorCoefficient*, mfem::VectorCoefficient*>{&earlyCurl, &lateCurl},
                                   {&earlyCochain, &lateCochain}})
        {
            auto const [largest, difference] = largestAndDifference(mesh, *early, *late, ip);
            EXPECT_GT(largest, 0.0);
            EXPECT_EQ(difference, 0.0);
        }
    }
    // Once the loops exist, an index past them is refused in words a script's user reads.
    EXPECT_THROW_MSG((void)MagneticLoopCurrentReport("ring", 1).evaluate(), std::runtime_error,
                     "TimeDomainMagneticModel::getLoopCurrent: loop index 1 out of range - 1 conductor loop(s) detected (loops "
                     "are found at the first eddy T-Ω solve; simply connected conductors have none).");
    double const first = model->getLoopCurrent(0);
    double const dt = tau / 2;
    runner->setTimeStepSize(dt);
    std::vector<double> currents;
    for (int step = 0; step < 2; ++step)
    {
        test::OutputCapture quiet;
        runner->advance(1);
        currents.push_back(model->getLoopCurrent(0));
    }
    // The current opposes the applied flux, its moment against the field. A field
    // formulation overestimates the inductance, so the current falls short of the formula:
    // the lowest-order T holds the sheet in the outer cell layer, half a cell inside the
    // surface (about 4% here), the field around the wire is resolved to a few per cent, and
    // the ring is a polygon of 16 sides.
    double const start = std::numbers::pi * ringRadius * ringRadius * vacuumPermeability * appliedField / L;
    EXPECT_NEAR(-first, start, 0.1 * start);
    EXPECT_LT(-first, start);
    // Backward Euler multiplies the current of one decaying mode by 1 / (1 + dt/tau) a step.
    double const ratio = currents[1] / currents[0];
    EXPECT_NEAR(dt / (1.0 / ratio - 1.0), tauUniform, 0.1 * tauUniform);
    simulation.reset();
}

namespace {

std::string writeCoilBox()
{
    return vornel::test::writeSharedMesh(std::format("tdmag-tomega-coil-np{}.mesh", worldSize()),
                                         vornel::test::coilBesideBlockBox);
}

struct CoilBox
{
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;

    // `conductivity` of the block; 0: an insulator of relative permeability 100, or a
    // magnet of relative permeability 1 and remanence `remanence` along z.
    CoilBox(double conductivity, bool magnetostaticStart, std::shared_ptr<RunnerTrait> runner, double remanence = 0.0)
    {
        simulation = Simulation::New("tdmag-tomega-coil", writeCoilBox());
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, magnetostaticStart, true,
                                                          MagneticFormulation::TOmega);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "air", Marker(Where::Volume, {1, 2}), nullptr, nullptr, nullptr, false));
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "block", Marker(Where::Volume, {3}),
            std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(remanence > 0.0 ? 1.0 : 100.0),
            conductivity > 0.0 ? std::make_shared<ElectricConductivityPropertyMethodConstant>(conductivity) : nullptr,
            remanence > 0.0 ? std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, remanence) : nullptr,
            conductivity > 0.0));
        model->getSolver()->setRelativeTolerance(1e-12);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::move(runner));
    }
    ~CoilBox() { simulation.reset(); }

    void addCoil(std::string const& name, double current)
    {
        // A current density of `current` per the bar's cross-section along z.
        double const side = 0.1 / 6.0;
        model->registerSource(name, Marker(Where::Volume, {2}),
                              std::make_shared<CffConstantVector::CffEngine>(FixedVector(0.0, 0.0, current / (side * side))));
    }

    // int B.H, or int B.B, over the box.
    double energy(bool fluxSquared = false) const { return test::fluxFieldIntegral(*model, 4, fluxSquared); }
};

} // namespace

namespace {

double globalMax(double value)
{
    Parallel::GlobalMax(value);
    return value;
}

} // namespace

// Two coils on one bar, of half the current each, give the field of one coil of the whole
// current: each has its impressed source field and its load. Refining the mesh rebuilds
// both on the refined mesh, and the field energy approaches that of the coarse mesh.
TEST(TimeDomainMagneticTOmega, ImpressedSourcesAddAndFollowARefinement)
{
    double energies[2];
    for (int coils : {1, 2})
    {
        CoilBox box(0.0, false, std::make_shared<SteadyRunner>(1));
        test::OutputCapture quiet;
        box.simulation->initialize();
        for (int k = 0; k < coils; ++k) box.addCoil(std::format("coil{}", k), 100.0 / coils);
        box.simulation->run();
        ASSERT_EQ(box.model->getImpressedSourceFields().size(), static_cast<std::size_t>(coils));
        energies[coils - 1] = box.energy();
        if (coils == 1) continue;
        auto& mesh = box.model->getMesh();
        mesh.UniformRefinement();
        box.model->meshChange(MeshChangeEvent::Refinement, MeshChangeContext(box.simulation->getDomain()->getMesh().get()));
        EXPECT_TRUE(box.model->getImpressedSourceFields().empty());
        box.model->solve();
        ASSERT_EQ(box.model->getImpressedSourceFields().size(), 2u);
        EXPECT_EQ(box.model->getImpressedSourceFields().front()->getField().ParFESpace()->GetNE(), mesh.GetNE());
        double const refined = box.energy();
        EXPECT_NEAR(refined, energies[1], 0.2 * energies[1]);
        EXPECT_NE(refined, energies[1]);
    }
    EXPECT_GT(energies[0], 0.0);
    EXPECT_NEAR(energies[1], energies[0], 1e-6 * energies[0]);
}

// The material forms, and with them the permeability of a B-H curve, take H from engines
// built before the solve makes the coils' impressed source fields: an engine of H built
// then holds them once they exist.
TEST(TimeDomainMagneticTOmega, AFieldEngineBuiltBeforeTheSourcesHoldsThem)
{
    CoilBox box(0.0, false, std::make_shared<SteadyRunner>(1));
    test::OutputCapture quiet;
    box.simulation->initialize();
    CffMagneticField::CffEngine early(*box.model);
    box.addCoil("coil", 100.0);
    box.simulation->run();
    ASSERT_EQ(box.model->getImpressedSourceFields().size(), 1u);
    CffMagneticField::CffEngine late(*box.model);
    mfem::IntegrationPoint ip;
    ip.Set3(0.3, 0.6, 0.5);
    auto const [largest, difference] = largestAndDifference(box.model->getMesh(), early, late, ip);
    EXPECT_GT(largest, 0.0);
    EXPECT_EQ(difference, 0.0);
}

// The magnetostatic start of eddy-current T-Omega solves with the coils' impressed fields,
// which exist before it, and leaves its state as the previous step's. A mesh change is then
// refused: T, its history and the loops cannot follow it.
TEST(TimeDomainMagneticTOmega, MagnetostaticStartWithTheCoilsAndNoMeshChange)
{
    CoilBox box(1e6, true, std::make_shared<UnsteadyRunner>(1.0, 1e-3, 1));
    auto& model = *box.model;
    test::OutputCapture quiet;
    model.initialize(*box.simulation->getDomain());
    ASSERT_TRUE(model.solvesEddyCurrentsTOmega());
    model.registerForms(*box.simulation->getModelManager(), false);
    box.addCoil("coil", 100.0);
    EXPECT_FALSE(model.initializeSolution());
    auto const& omega = model.getMagneticScalarPotential().getGridFunction();
    EXPECT_GT(omega.Normlinf(), 0.0);
    mfem::Vector difference(omega);
    difference -= model.getMagneticScalarPotentialOld()->getGridFunction();
    EXPECT_EQ(difference.Normlinf(), 0.0);
    EXPECT_GT(box.energy(), 0.0);
    EXPECT_THROW_MSG(model.meshChange(MeshChangeEvent::Refinement,
                                      MeshChangeContext(box.simulation->getDomain()->getMesh().get())),
                     std::runtime_error,
                     "TimeDomainMagneticModel: a mesh change is not supported while eddy currents are solved in the "
                     "Magnetic (T-Ω) formulation (T, its history and the conductor loops cannot follow it).");
}

// Nothing fixes Omega here (the walls carry the flux tangentially), so one dof grounds it:
// that of the lowest process owning any, which is not process 0 when process 0 holds no
// element. The block, a magnet, has the same field either way.
TEST(TimeDomainMagneticTOmega, GroundsOmegaOnTheLowestProcessOwningADof)
{
    double energies[2];
    for (bool emptyFirst : {false, true})
    {
        CoilBox box(0.0, false, std::make_shared<SteadyRunner>(1), 1.0);
        if (emptyFirst)
        {
            auto serial = vornel::test::coilBesideBlockBox();
            std::vector<int> partition(static_cast<std::size_t>(serial.GetNE()), worldSize() - 1);
            box.simulation->getDomain()->getMesh()->swap(serial, {}, {}, Mesh::NonConformingOption::defaultOption(),
                                                         &partition, MeshOrdering::NONE);
            if (worldSize() > 1 && test::worldRank() == 0)
            {
                EXPECT_EQ(box.simulation->getDomain()->getMesh()->getParMesh()->GetNE(), 0);
            }
        }
        test::OutputCapture quiet;
        box.simulation->run();
        // A magnet's own field has int B.H = 0 over all space: int |B|^2 measures it.
        energies[emptyFirst ? 1 : 0] = box.energy(true);
    }
    EXPECT_GT(energies[0], 0.0);
    EXPECT_NEAR(energies[1], energies[0], 1e-6 * energies[0]);
}

namespace {

using vornel::test::BoxCells;

// A 3 x 3 x 3 box of 1 cm cells, all conducting: attribute 1 copper for x < 1 cm, 2 a
// permeable conductor; the cells wave by a full period across the box.
std::string writeConductingBox(BoxCells cells)
{
    auto const name = std::format("tdmag-tomega-box-{}-np{}.mesh", static_cast<int>(cells), worldSize());
    return vornel::test::writeSharedMesh(name, [cells] {
        auto mesh = vornel::test::wavyBox(3, cells, 2);
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            mesh.SetAttribute(e, c(0) < 0.01 ? 1 : 2);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

} // namespace

// Where T = grad phi, the coupling (mu T, grad psi) is the Omega Laplacian (mu grad phi,
// grad psi): Omega = phi absorbs T and H = T - grad Omega vanishes, whatever the cells'
// shape, only if the model integrates both forms alike. The residual of the Omega rows at
// Omega = phi, T = grad phi is then zero to round-off. phi is the first-order part, which
// both Omega spaces hold and whose gradient the lowest-order T holds exactly.
TEST(TimeDomainMagneticTOmega, AGradientTIsAbsorbedByOmegaOnAnyCells)
{
    for (auto cells : {BoxCells::Parallelepipeds, BoxCells::Trilinear, BoxCells::Curved})
        for (int order : {1, 2})
        {
            constexpr char const* names[] = {"parallelepipeds", "trilinear hexahedra", "curved hexahedra"};
            SCOPED_TRACE(std::format("{}, Omega of order {}", names[static_cast<int>(cells)], order));
            auto simulation = Simulation::New("tdmag-tomega-gradient", writeConductingBox(cells));
            simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1e-3, 1));
            auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true,
                                                                   MagneticFormulation::TOmega);
            model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
                "copper", Marker(Where::Volume, {1}), nullptr,
                std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7), nullptr, true));
            model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
                "steel", Marker(Where::Volume, {2}), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(100.0),
                std::make_shared<ElectricConductivityPropertyMethodConstant>(1e6), nullptr, true));
            simulation->getModelManager()->addModel(model);
            {
                test::OutputCapture quiet;
                model->initialize(*simulation->getDomain());
                model->registerForms(*simulation->getModelManager(), false);
                model->getWeakFormManager().assembleBlockSystem();
            }
            ASSERT_TRUE(model->solvesEddyCurrentsTOmega());
            auto& manager = model->getWeakFormManager();
            ASSERT_EQ(manager.getCouplings().size(), 1u);
            auto const& coupling = manager.getCouplings().front();
            ASSERT_EQ(coupling.row, 1);
            ASSERT_EQ(coupling.col, 0);
            manager.field(0).getBilinearForm().Finalize();
            coupling.form->Finalize();
            std::unique_ptr<mfem::HypreParMatrix> laplacian(manager.field(0).getBilinearForm().ParallelAssemble());
            std::unique_ptr<mfem::HypreParMatrix> mixed(coupling.form->ParallelAssemble());

            auto& mesh = *simulation->getDomain()->getMesh()->getParMesh();
            mfem::H1_FECollection linear(1, 3);
            mfem::ParFiniteElementSpace linearSpace(&mesh, &linear);
            mfem::ParGridFunction phi(&linearSpace);
            mfem::FunctionCoefficient wavy([](mfem::Vector const& x) {
                return std::sin(100.0 * x(0)) * std::cos(70.0 * x(1)) + 50.0 * x(2) * x(0);
            });
            phi.ProjectCoefficient(wavy);
            mfem::ParGridFunction omega(&model->getOmegaFeSpace());
            mfem::GridFunctionCoefficient phiValues(&phi);
            omega.ProjectCoefficient(phiValues);
            auto& tSpace = *model->getCurrentVectorPotentialSpace();
            mfem::ParDiscreteLinearOperator gradient(&linearSpace, &tSpace);
            gradient.AddDomainInterpolator(new mfem::GradientInterpolator);
            gradient.Assemble();
            gradient.Finalize();
            mfem::ParGridFunction t(&tSpace);
            gradient.Mult(phi, t);

            mfem::Vector omegaTrue, tTrue;
            omega.GetTrueDofs(omegaTrue);
            t.GetTrueDofs(tTrue);
            mfem::Vector absorbed(omegaTrue.Size()), impressed(omegaTrue.Size());
            laplacian->Mult(omegaTrue, absorbed);
            mixed->MultTranspose(tTrue, impressed);
            double const scale = std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, absorbed, absorbed));
            ASSERT_GT(scale, 0.0);
            impressed -= absorbed;
            EXPECT_LT(std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, impressed, impressed)), 1e-12 * scale);
            simulation.reset();
        }
}

// A reset leaves nothing of the run behind: the block's eddy currents of a field switched
// on at t = 0 start again from zero, and the second run repeats the first.
TEST(TimeDomainMagneticTOmega, ResetThenRunRepeatsTheRun)
{
    CoilBox box(1e6, false, std::make_shared<UnsteadyRunner>(3e-3, 1e-3, 1));
    box.model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant("applied", Marker(Where::Boundary, true),
                                                                               0.0, 0.0, appliedField));
    std::vector<mfem::Vector> runs[2];
    for (auto& fields : runs)
    {
        {
            test::OutputCapture quiet;
            box.simulation->run();
        }
        ASSERT_TRUE(box.model->solvesEddyCurrentsTOmega());
        for (auto const* field : {&box.model->getMagneticScalarPotential().getGridFunction(),
                                  &box.model->getMagneticScalarPotentialOld()->getGridFunction(),
                                  &box.model->getCurrentVectorPotential()->getGridFunction(),
                                  &box.model->getCurrentVectorPotentialOld()->getGridFunction()})
            fields.push_back(*field);
        test::OutputCapture quiet;
        box.simulation->reset();
    }
    EXPECT_GT(globalMax(runs[0][2].Normlinf()), 0.0);
    for (std::size_t k = 0; k < runs[0].size(); ++k)
    {
        mfem::Vector difference(runs[1][k]);
        difference -= runs[0][k];
        double const scale = globalMax(runs[0][k].Normlinf());
        EXPECT_LT(globalMax(difference.Normlinf()), 1e-9 * scale) << "field " << k;
    }
    // Nothing of the second run stays either.
    EXPECT_EQ(globalMax(box.model->getCurrentVectorPotential()->getGridFunction().Normlinf()), 0.0);
    EXPECT_EQ(globalMax(box.model->getCurrentVectorPotentialOld()->getGridFunction().Normlinf()), 0.0);
    EXPECT_EQ(globalMax(box.model->getMagneticScalarPotentialOld()->getGridFunction().Normlinf()), 0.0);
}

namespace {

// A 0.1 m box of 6^3 cells of air (1) around a square ring of conductor (2) about the z axis,
// one cell thick and two high: the ring's hole takes a loop current.
std::string writeRingBox()
{
    return vornel::test::writeSharedMesh(std::format("tdmag-tomega-ringbox-np{}.mesh", worldSize()), [] {
        return vornel::test::sixCellBox([](auto const& inside) {
            bool const band = inside(0, 1, 5) && inside(1, 1, 5) && !(inside(0, 2, 4) && inside(1, 2, 4));
            return band && inside(2, 2, 4) ? 2 : 1;
        });
    });
}

} // namespace

// Loading a mesh nonconforming changes no cell, only how the processes share its dofs, where
// each process holds a true number for the dofs it owns alone. The eddy currents of the ring
// under a field switched on at t = 0, its loop current and the field then agree with the
// mesh loaded conforming, at every process count.
TEST(TimeDomainMagneticTOmega, AMeshLoadedNonconformingSolvesAsLoadedConforming)
{
    std::array<double, 2> energies{};
    std::array<double, 2> currents{};
    for (bool nonconforming : {false, true})
    {
        auto simulation = Simulation::New("tdmag-tomega-ringbox");
        simulation->getDomain()->loadMesh(writeRingBox(), {}, {}, Mesh::NonConformingOption{false, nonconforming},
                                          MeshOrdering::NONE, Partitioning::Balanced);
        ASSERT_EQ(simulation->getDomain()->getMesh()->getParMesh()->Nonconforming(), nonconforming);
        auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                               MagneticFormulation::TOmega);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {1}),
                                                                               nullptr, nullptr, nullptr, false));
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "ring", Marker(Where::Volume, {2}), nullptr,
            std::make_shared<ElectricConductivityPropertyMethodConstant>(1e6), nullptr, true));
        model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant(
            "applied", Marker(Where::Boundary, true), 0.0, 0.0, appliedField));
        model->getSolver()->setRelativeTolerance(1e-12);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(2e-4, 1e-4, 1));
        {
            test::OutputCapture quiet;
            simulation->run();
        }
        ASSERT_EQ(model->getLoopDofs().size(), 1u);
        energies[nonconforming ? 1 : 0] = test::fluxFieldIntegral(*model, 4);
        currents[nonconforming ? 1 : 0] = model->getLoopCurrent(0);
        simulation.reset();
    }
    EXPECT_GT(energies[0], 0.0);
    EXPECT_NEAR(energies[1], energies[0], 1e-6 * energies[0]);
    EXPECT_LT(currents[0], 0.0);
    EXPECT_NEAR(currents[1], currents[0], 1e-6 * std::abs(currents[0]));
}

namespace {

// A box of 8 x 8 x 4 cells of half a metre: a copper bar of 1 m square (attribute 3) through
// its whole depth at the centre, a ring coil one cell wide (attribute 2) around it a cell
// away in the middle two layers, air (1).
std::string writeBarInRing()
{
    return vornel::test::writeSharedMesh(std::format("tdmag-tomega-bar-in-ring-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(8, 8, 4, mfem::Element::HEXAHEDRON, 4.0, 4.0, 2.0);
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            double const d = std::max(std::abs(c(0) - 2.0), std::abs(c(1) - 2.0));
            mesh.SetAttribute(e, d < 0.5 ? 3 : (d > 1.0 && d < 1.5 && c(2) > 0.5 && c(2) < 1.5 ? 2 : 1));
        }
        mesh.SetAttributes();
        return mesh;
    });
}

// 1000 A/m^2 circling the vertical axis of the box.
class CirclingCurrent : public mfem::VectorCoefficient
{
  public:
    CirclingCurrent() : mfem::VectorCoefficient(3) {}
    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        double x[3];
        mfem::Vector point(x, 3);
        T.Transform(ip, point);
        double const dx = x[0] - 2.0, dy = x[1] - 2.0, r = std::hypot(dx, dy);
        V.SetSize(3);
        V(0) = -1000.0 * dy / r;
        V(1) = 1000.0 * dx / r;
        V(2) = 0.0;
    }
    using mfem::VectorCoefficient::Eval;
};

// The mean H_z in the bar after three steps of 10 ms from rest, the mesh ordered and
// partitioned as given and then refined where `refined` says.
template <typename Refined>
double meanBarField(MeshOrdering ordering, Partitioning partitioning, Refined const& refined)
{
    auto simulation = Simulation::New("tdmag-tomega-bar-in-ring");
    simulation->getDomain()->loadMesh(writeBarInRing(), {}, {}, Mesh::NonConformingOption{false, true}, ordering,
                                      partitioning);
    auto& mesh = *simulation->getDomain()->getMesh()->getParMesh();
    mfem::Array<mfem::Refinement> marks;
    mfem::Vector c(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, c);
        if (refined(c)) marks.Append(mfem::Refinement(e));
    }
    mesh.GeneralRefinement(marks, -1, 0);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           MagneticFormulation::TOmega);
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {1, 2}), nullptr,
                                                                           nullptr, nullptr, false));
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "bar", Marker(Where::Volume, {3}), nullptr, std::make_shared<ElectricConductivityPropertyMethodConstant>(56290.0),
        nullptr, true));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(0.03, 0.01, 1));
    double sums[2] = {0.0, 0.0};
    {
        test::OutputCapture quiet;
        simulation->initialize();
        model->registerSource("ring", Marker(Where::Volume, {2}), std::make_shared<CirclingCurrent>());
        simulation->run();
        CffMagneticField::CffEngine field(*model);
        mfem::Vector H(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            if (mesh.GetAttribute(e) != 3) continue;
            auto& T = *mesh.GetElementTransformation(e);
            auto const& rule = mfem::IntRules.Get(mesh.GetElementGeometry(e), 2);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                T.SetIntPoint(&rule.IntPoint(q));
                field.Eval(H, T, rule.IntPoint(q));
                double const w = T.Weight() * rule.IntPoint(q).weight;
                sums[0] += w * H(2);
                sums[1] += w;
            }
        }
    }
    MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    simulation.reset();
    return sums[0] / sums[1];
}

} // namespace

// The impressed field of a coil round a conductor crosses the conductor on its cut, and
// what the T-Omega step makes of it depends on where that cut runs. Built from the mesh's
// geometry, the cut and the field are the same whatever the ordering of the cells and their
// partition over the processes (the reference is the field on one process), on the mesh as
// loaded and with its air refined beside the bar or in a ring round it, where faces hang
// from coarser ones. Refined there, the field moves by less than half of what refining
// every cell moves it.
TEST(TimeDomainMagneticTOmega, TheFieldOfACoilRoundAConductorIsTheSameOnEveryPartition)
{
    using Region = std::function<bool(mfem::Vector const&)>;
    auto gap = [](mfem::Vector const& c) { return std::max(std::abs(c(0) - 2.0), std::abs(c(1) - 2.0)); };
    std::vector<std::pair<char const*, Region>> const regions{
        {"as loaded", [](mfem::Vector const&) { return false; }},
        {"air beside the bar", [](mfem::Vector const& c) { return c(0) > 2.5 && c(0) < 3.0; }},
        {"ring of air round the bar", [&](mfem::Vector const& c) { return gap(c) > 0.5 && gap(c) < 1.0; }}};
    std::vector<double> fields;
    for (auto const& [name, refined] : regions)
    {
        SCOPED_TRACE(name);
        double const first = meanBarField(MeshOrdering::NONE, Partitioning::Balanced, refined);
        double const second = meanBarField(MeshOrdering::HILBERT, Partitioning::Contiguous, refined);
        EXPECT_NEAR(second, first, 1e-8 * std::abs(first));
        fields.push_back(first);
    }
    EXPECT_NEAR(fields[0], 79.3629348, 1e-8 * 79.3629348);
    double const uniform =
        meanBarField(MeshOrdering::NONE, Partitioning::Balanced, [](mfem::Vector const&) { return true; });
    for (double local : {fields[1], fields[2]}) EXPECT_LT(std::abs(local - fields[0]), 0.5 * std::abs(uniform - fields[0]));
}
