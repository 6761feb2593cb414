// The T-Omega formulation with coils and conductors: a conducting ring in a stepped axial
// field, whose flux cannot change at once, so that its loop current starts at the flux of
// the applied field over the ring's inductance and then decays through its resistance;
// coils' impressed source fields through refinement and the magnetostatic start.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/Common/ImpressedSourceField.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <numbers>
#include <vector>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;
using vornel::test::worldSize;

namespace {

constexpr double cell = 0.002;
constexpr double wireRadius = 2 * cell;
constexpr double ringRadius = 4 * wireRadius;
constexpr double ringConductivity = 5.8e7;
constexpr double appliedField = 1000.0;

// Ticks of one axis: cells of `cell` out to `inner` cells from 0, then `outer` cells
// growing by 1.8 each out to `reach`, mirrored about 0.
std::vector<double> axisTicks(int inner, int outer, double reach)
{
    std::vector<double> half{0.0};
    for (int i = 1; i <= inner; ++i) half.push_back(i * cell);
    double sum = 0.0;
    for (int i = 1; i <= outer; ++i) sum += std::pow(1.8, i);
    double x = inner * cell;
    for (int i = 1; i <= outer; ++i)
    {
        x += (reach - inner * cell) * std::pow(1.8, i) / sum;
        half.push_back(i == outer ? reach : x);
    }
    std::vector<double> ticks;
    for (auto it = half.rbegin(); it != half.rend(); ++it)
        if (*it > 0.0) ticks.push_back(-*it);
    for (double t : half) ticks.push_back(t);
    return ticks;
}

// Attribute 1: the cells whose centres lie within the wire radius of the ring's circle in
// the plane z = 0; attribute 2: air. The walls, where the applied field holds the
// tangential field, lie six ring radii away: nearer, they would hold the ring's own
// field too and raise its inductance.
std::string writeRing()
{
    return vornel::test::writeSharedMesh(std::format("tdmag-tomega-ring-np{}.mesh", worldSize()), [] {
        auto const xs = axisTicks(10, 4, 6 * ringRadius);
        auto const zs = axisTicks(2, 4, 6 * ringRadius);
        int const nx = static_cast<int>(xs.size()) - 1;
        int const nz = static_cast<int>(zs.size()) - 1;
        auto mesh = mfem::Mesh::MakeCartesian3D(nx, nx, nz, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        for (int v = 0; v < mesh.GetNV(); ++v)
        {
            double* x = mesh.GetVertex(v);
            x[0] = xs[static_cast<std::size_t>(std::lround(x[0] * nx))];
            x[1] = xs[static_cast<std::size_t>(std::lround(x[1] * nx))];
            x[2] = zs[static_cast<std::size_t>(std::lround(x[2] * nz))];
        }
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            double const distance = std::hypot(std::hypot(c(0), c(1)) - ringRadius, c(2));
            mesh.SetAttribute(e, distance < wireRadius ? 1 : 2);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

double conductorVolume(mfem::ParMesh& mesh)
{
    double volume = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (mesh.GetAttribute(e) == 1) volume += mesh.GetElementVolume(e);
    MPI_Allreduce(MPI_IN_PLACE, &volume, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return volume;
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

    // A first step short against every time constant of the ring gives the current that
    // keeps the flux out; longer ones follow its decay once the skin currents have spread.
    runner->setTimeStepSize(tau / 200);
    {
        test::OutputCapture quiet;
        runner->advance(1);
    }
    ASSERT_EQ(model->getLoopDofs().size(), 1u);
    double const first = model->getLoopCurrent(0);
    double const dt = tau / 4;
    runner->setTimeStepSize(dt);
    std::vector<double> currents;
    for (int step = 0; step < 4; ++step)
    {
        test::OutputCapture quiet;
        runner->advance(1);
        currents.push_back(model->getLoopCurrent(0));
    }
    // The current opposes the applied flux, its moment against the field. The lowest-order
    // T holds the current sheet of the first instant in the wire's outer cell layer, half
    // a cell inside the surface, which raises the inductance by almost a fifth at two cells
    // per wire radius; the decaying current spreads over the wire and is resolved well.
    double const start = std::numbers::pi * ringRadius * ringRadius * vacuumPermeability * appliedField / L;
    EXPECT_NEAR(-first, start, 0.2 * start);
    EXPECT_LT(-first, start);
    // Backward Euler multiplies the current of one decaying mode by 1 / (1 + dt/tau) a step.
    double const ratio = currents[3] / currents[2];
    EXPECT_NEAR(dt / (1.0 / ratio - 1.0), tauUniform, 0.1 * tauUniform);
    simulation.reset();
}

namespace {

// A 0.1 m box of 6^3 cells: attribute 2 a bar along z (a coil), 3 a block beside it, 1 air.
mfem::Mesh coilBoxMesh()
{
    {
        double const h = 0.1 / 6.0;
        auto mesh = mfem::Mesh::MakeCartesian3D(6, 6, 6, mfem::Element::HEXAHEDRON, 0.1, 0.1, 0.1);
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            auto inside = [&](int i, double lo, double hi) { return c(i) > lo * h && c(i) < hi * h; };
            int attribute = 1;
            if (inside(0, 1, 2) && inside(1, 1, 2)) attribute = 2;
            if (inside(0, 3, 5) && inside(1, 3, 5) && inside(2, 1, 5)) attribute = 3;
            mesh.SetAttribute(e, attribute);
        }
        mesh.SetAttributes();
        return mesh;
    }
}

std::string writeCoilBox()
{
    return vornel::test::writeSharedMesh(std::format("tdmag-tomega-coil-np{}.mesh", worldSize()), coilBoxMesh);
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
    double energy(bool fluxSquared = false) const
    {
        CffMagneticFluxDensity::CffEngine B(*model);
        CffMagneticField::CffEngine H(*model);
        auto& mesh = model->getMesh();
        double sum = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto* T = mesh.GetElementTransformation(e);
            auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 4);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                T->SetIntPoint(&rule.IntPoint(q));
                mfem::Vector b(3), h(3);
                B.Eval(b, *T, rule.IntPoint(q));
                H.Eval(h, *T, rule.IntPoint(q));
                sum += rule.IntPoint(q).weight * T->Weight() * (fluxSquared ? b * b : b * h);
            }
        }
        return Parallel::GetSum(sum);
    }
};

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
            auto serial = coilBoxMesh();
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
