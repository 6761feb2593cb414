// The TE101 mode of a cube with perfectly conducting walls, against its analytic
// oscillation E(t) = E(0) cos(w t), f = c sqrt(2) / (2a) = 211.985 MHz for a = 1 m.
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"

#include "TimeDomainMaxwellSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <format>
#include <numbers>
#include <string>
#include <vector>

using namespace vornel;
using namespace vornel::test::tdmaxwell;

namespace {

// The state after 200 fixed steps of the 2^3, p = 2 cavity, measured on one process.
constexpr double kCavityFingerprintError = 3.369146597374708e-02;
constexpr double kCavityFingerprintEnergy = 1.068598431849900e-12;

// Runs `periods` periods in `perPeriod` runner steps per period, each split into the
// model's own substeps; the relative error at the end.
double cavityError(int n, int order, double periods, int perPeriod, std::vector<double>* energies = nullptr)
{
    Cavity cavity(n, order);
    cavity.start();
    double const period = 2.0 * std::numbers::pi / cavityOmega();
    auto const steps = static_cast<unsigned>(std::lround(periods * perPeriod));
    cavity.runner->setTimeStepSize(period / perPeriod);
    if (energies) energies->push_back(cavity.energy());
    for (unsigned i = 0; i < steps; ++i)
    {
        cavity.advance(1);
        if (energies) energies->push_back(cavity.energy());
    }
    return cavity.relativeError(steps * period / perPeriod);
}

} // namespace

TEST(TimeDomainMaxwellCavity, FrequencyOfTheModeIsTheAnalyticOne)
{
    EXPECT_NEAR(cavityOmega() / (2.0 * std::numbers::pi), 211.985e6, 0.001e6);
}

TEST(TimeDomainMaxwellCavity, TenPeriodsAtOrderThreeStayWithinOnePercent)
{
    // One process: more integrate the same system (see ProcessCountsAgree).
    VORNEL_SERIAL_ONLY();
    std::vector<double> energies;
    double const error = cavityError(4, 3, 10.0, 8, &energies);
    EXPECT_LT(error, 1e-2);
    // The upwind flux only dissipates: no step may gain energy.
    for (std::size_t i = 1; i < energies.size(); ++i)
        ASSERT_LE(energies[i], energies[i - 1] * (1.0 + 1e-12)) << "step " << i;
    EXPECT_GT(energies.back(), 0.9 * energies.front());
}

TEST(TimeDomainMaxwellCavity, ErrorFallsWithTheOrderUnderRefinement)
{
    int const order = 2;
    double const coarse = cavityError(2, order, 1.0, 1);
    double const fine = cavityError(4, order, 1.0, 1);
    // Ideally 2^(p+1) = 8; a little is allowed for the pre-asymptotic coarse mesh.
    EXPECT_GT(coarse / fine, 0.8 * std::pow(2.0, order + 1)) << coarse << " " << fine;
}

namespace {

// ||H(t) - H_exact(t)|| / ||H_exact(t)|| in L2 over the cube, with
// mu0 H = -(curl E0) sin(w t) / w for E0 = (0, sin(pi x) sin(pi z), 0).
double magneticRelativeError(Cavity const& cavity, double t)
{
    auto const& fields = cavity.model->getFields();
    double error = 0.0, norm = 0.0;
    for (int k = 0; k < 3; ++k)
    {
        mfem::FunctionCoefficient exact([t, k](mfem::Vector const& x) {
            double const pi = std::numbers::pi, w = cavityOmega();
            double const scale = -std::sin(w * t) / (w * vacuumPermeability);
            double const curl[3] = {-pi * std::sin(pi * x(0)) * std::cos(pi * x(2)), 0.0,
                                    pi * std::cos(pi * x(0)) * std::sin(pi * x(2))};
            return scale * curl[k];
        });
        double const e = fields.magnetic(k).ComputeL2Error(exact);
        error += e * e;
        mfem::ParGridFunction reference(const_cast<mfem::ParFiniteElementSpace*>(fields.magnetic(k).ParFESpace()));
        reference.ProjectCoefficient(exact);
        mfem::ConstantCoefficient zero(0.0);
        double const r = reference.ComputeL2Error(zero);
        norm += r * r;
    }
    return std::sqrt(error / norm);
}

struct FieldErrors
{
    double electric, magnetic;
};

// The errors of E and H after an eighth of a period, taken in one runner step.
FieldErrors cavityErrors(int n, int order, bool lumped)
{
    Cavity cavity(n, order);
    cavity.model->setLumpedMass(lumped);
    cavity.start();
    double const t = 0.25 * std::numbers::pi / cavityOmega();
    cavity.runner->setTimeStepSize(t);
    cavity.advance(1);
    return {cavity.relativeError(t), magneticRelativeError(cavity, t)};
}

} // namespace

// The lumped mass costs H an order of convergence at p = 2: its error falls as h^2 where the
// consistent mass gives h^3; E keeps h^3 either way.
TEST(TimeDomainMaxwellCavity, LumpedMassLowersTheOrderOfTheMagneticField)
{
    for (bool const lumped : {false, true})
    {
        SCOPED_TRACE(lumped ? "lumped mass" : "consistent mass");
        auto const coarse = cavityErrors(4, 2, lumped), fine = cavityErrors(8, 2, lumped);
        double const electricRate = std::log2(coarse.electric / fine.electric);
        double const magneticRate = std::log2(coarse.magnetic / fine.magnetic);
        std::printf("%s mass: E rate %.2f, H rate %.2f\n", lumped ? "lumped" : "consistent", electricRate, magneticRate);
        EXPECT_GT(electricRate, 2.7);
        if (lumped)
            EXPECT_NEAR(magneticRate, 2.0, 0.3);
        else
            EXPECT_GT(magneticRate, 2.7);
    }
}

TEST(TimeDomainMaxwellCavity, ProcessCountsAgree)
{
    // One fixed step, far below the stable one, so that every process count takes one
    // substep per step and the fused (one process) and the block path (more) integrate the
    // same discrete system: the field after 200 steps is a figure of that system alone.
    Cavity cavity(2, 2);
    cavity.start();
    double const dt = 2e-11;
    ASSERT_LT(dt, 0.9 * cavity.model->getStableTimeStep());
    EXPECT_EQ(cavity.model->getOperator().isFused(), vornel::test::worldSize() == 1);
    cavity.runner->setTimeStepSize(dt);
    cavity.advance(200);
    double const error = cavity.relativeError(200 * dt);
    double const energy = cavity.energy();
    std::printf("cavity fingerprint: error %.15e energy %.15e\n", error, energy);
    // Measured on one process (fused path); two and three processes (block path) must match.
    EXPECT_NEAR(error, kCavityFingerprintError, 1e-10 * kCavityFingerprintError);
    EXPECT_NEAR(energy, kCavityFingerprintEnergy, 1e-10 * kCavityFingerprintEnergy);
}

namespace {

// The unit cube in n x m x m hexahedra, attribute 1 where x < 1/2 and 2 elsewhere, in a
// file of its own for each process count.
std::string halvedCube(std::string const& name, int n, int m)
{
    auto make = [n, m]() -> mfem::Mesh const& {
        static mfem::Mesh mesh;
        mesh = mfem::Mesh::MakeCartesian3D(n, m, m, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mfem::Vector centre(3);
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
        }
        mesh.SetAttributes();
        return mesh;
    };
    return vornel::test::writeSharedMesh(std::format("{}-np{}.mesh", name, vornel::test::worldSize()), make);
}

// The energy after the 40 steps of 2e-11 s that the fingerprints below were taken with.
double energyAfterFixedSteps(Cavity& cavity)
{
    double const dt = 2e-11;
    EXPECT_LT(dt, 0.9 * cavity.model->getStableTimeStep());
    cavity.runner->setTimeStepSize(dt);
    cavity.advance(40);
    return cavity.energy();
}

} // namespace

// The energy after 40 fixed steps of the cube cut into two elements, measured on one
// process: at p = 2 (the tensor inverse mass), at p = 8 (beyond it: the library's inverse)
// and with the lumped mass.
struct TwoElementCase
{
    int order;
    bool lumped;
    double dt, energy;
};
constexpr TwoElementCase kTwoElementCases[] = {
    {2, false, 2e-11, 1.161009430594435e-12},
    {6, false, 1e-11, 1.106773892998791e-12},
    {8, false, 1e-11, 1.106773476662090e-12},
    {3, true, 1e-11, 1.074070209679707e-12},
};

TEST(TimeDomainMaxwellCavity, ProcessesWithoutElementsTakePart)
{
    // Two elements: at three processes one of them holds none, yet it meets every
    // collective call of initialising, estimating the step and stepping, whichever inverse
    // mass the order and the lumping choose.
    auto const mesh = vornel::test::writeSharedMesh(
        std::format("tdmaxwell-two-elements-np{}.mesh", vornel::test::worldSize()), []() -> mfem::Mesh const& {
            static mfem::Mesh mesh;
            mesh = mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
            return mesh;
        });
    for (auto const& c : kTwoElementCases)
    {
        SCOPED_TRACE(std::format("order {}{}", c.order, c.lumped ? ", lumped mass" : ""));
        Cavity cavity(mesh, c.order);
        cavity.model->setLumpedMass(c.lumped);
        cavity.start();
        int const local = cavity.model->getFESpace()->GetParMesh()->GetNE();
        int empty = local == 0 ? 1 : 0;
        MPI_Allreduce(MPI_IN_PLACE, &empty, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        EXPECT_GE(empty, std::max(0, vornel::test::worldSize() - 2));
        ASSERT_LT(c.dt, 0.9 * cavity.model->getStableTimeStep());
        cavity.runner->setTimeStepSize(c.dt);
        double const initial = cavity.energy();
        cavity.advance(40);
        double const energy = cavity.energy();
        std::printf("two-element fingerprint (order %d%s): energy %.15e\n", c.order, c.lumped ? ", lumped" : "",
                    energy);
        EXPECT_LE(energy, initial);
        EXPECT_NEAR(energy, c.energy, 1e-10 * c.energy);
    }
}

// The energy after 40 fixed steps of the cube cut into two elements of permittivity 1 and 4
// at p = 2, measured on one process.
constexpr double kTwoMaterialFingerprintEnergy = 1.672966327497786e-12;

TEST(TimeDomainMaxwellCavity, MaterialsMeetingOnAFaceCutByThePartitionActAsOnOneProcess)
{
    // At two processes each element lies on its own process, so the face between the
    // materials is the cut one: its flux must average both sides as on one process.
    Cavity cavity(halvedCube("tdmaxwell-two-materials", 2, 1), 2, TimeSteppingScheme::RK4, {{1, 1.0}, {2, 4.0}});
    cavity.start();
    double const energy = energyAfterFixedSteps(cavity);
    std::printf("two-material fingerprint: energy %.15e\n", energy);
    EXPECT_NEAR(energy, kTwoMaterialFingerprintEnergy, 1e-10 * kTwoMaterialFingerprintEnergy);
}

namespace {

// The unit cube in 2^3 hexahedra with one corner element refined.
mfem::Mesh refinedCornerCube()
{
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    mesh.EnsureNCMesh();
    mfem::Array<int> corner(1);
    corner[0] = 0;
    mesh.GeneralRefinement(corner, 1);
    return mesh;
}

} // namespace

TEST(TimeDomainMaxwellCavity, NonconformingMeshTakesTheBlockPath)
{
    // Faces between refinement levels, whose values the fused face gather cannot take from
    // single dofs. Run on the balanced partition and again with every element on the first
    // process, which integrates what one process does.
    auto const file = vornel::test::writeSharedMesh(
        std::format("tdmaxwell-nonconforming-np{}.mesh", vornel::test::worldSize()), []() -> mfem::Mesh const& {
            static mfem::Mesh mesh;
            mesh = refinedCornerCube();
            return mesh;
        });
    double const period = 2.0 * std::numbers::pi / cavityOmega();
    struct Run
    {
        double stable, error;
    };
    auto run = [&](bool gathered) {
        Cavity cavity(file, 2);
        if (gathered)
        {
            auto serial = refinedCornerCube();
            std::vector<int> partition(static_cast<std::size_t>(serial.GetNE()), 0);
            cavity.simulation->getDomain()->getMesh()->swap(serial, {}, {}, Mesh::NonConformingOption::defaultOption(),
                                                            &partition, MeshOrdering::NONE);
        }
        cavity.start();
        auto const& parallel = *cavity.model->getFESpace()->GetParMesh();
        EXPECT_TRUE(parallel.Nonconforming());
        EXPECT_EQ(parallel.GetGlobalNE(), 15);
        EXPECT_FALSE(cavity.model->getOperator().isFused());
        // The outer step is about 17.2 of the safe ones. The step estimate starts from each
        // process's own random vector, so it moves with the partition by a few percent, and
        // the substep count with it (18 on some process counts, 19 on others).
        cavity.runner->setTimeStepSize(period / 4);
        cavity.advance(4);
        return Run{cavity.model->getStableTimeStep(), cavity.relativeError(period)};
    };
    Run const balanced = run(false);
    Run const gathered = run(true);
    std::printf("nonconforming cavity: error after one period %.15e\n", balanced.error);
    // 2.4e-2; faces between levels read from single dofs give 0.25.
    EXPECT_LT(balanced.error, 0.1);
    EXPECT_NEAR(balanced.stable, gathered.stable, 0.1 * gathered.stable);
    // Another substep count changes the field by the time integration's error alone.
    EXPECT_NEAR(balanced.error, gathered.error, 1e-5 * gathered.error);
}

// The energy after 40 fixed steps of the model on the half x < 1/2 of the cube in 4 x 2 x 2
// elements at p = 2, measured on one process by the block path.
constexpr double kHalfDomainFingerprintEnergy = 3.334141841707979e-13;

// On one process the fused forms, which carry no marker, would act on the whole mesh: a model
// on part of it is refused there. True when it was.
bool refusedOnOneProcess(Cavity& cavity)
{
    if (vornel::test::worldSize() > 1) return false;
    try
    {
        cavity.runner->advance(0);
        ADD_FAILURE() << "a model on part of the mesh was taken on one process";
    }
    catch (std::exception const& error)
    {
        EXPECT_NE(std::string(error.what())
                      .find("DGMaxwell fused path assumes a whole-mesh domain marker; got a partial marker (the fused "
                            "forms carry no marker and would apply the operator over the whole space)."),
                  std::string::npos)
            << error.what();
    }
    return true;
}

TEST(TimeDomainMaxwellCavity, ModelOnPartOfTheMeshIsRefusedOnOneProcessAndActsAsMeasuredOnMore)
{
    // The block path: at two and three processes the partition cuts faces inside the model's
    // elements and between them and the rest.
    Cavity cavity(halvedCube("tdmaxwell-half-domain", 4, 2), 2, TimeSteppingScheme::RK4, {{1, 1.0}},
                  Marker(Where::Volume, {1}));
    if (refusedOnOneProcess(cavity)) return;
    cavity.start();
    EXPECT_FALSE(cavity.model->getOperator().isFused());
    double const energy = energyAfterFixedSteps(cavity);
    std::printf("half-domain fingerprint: energy %.15e\n", energy);
    EXPECT_NEAR(energy, kHalfDomainFingerprintEnergy, 1e-10 * kHalfDomainFingerprintEnergy);
}

// A model on the half x < 1/2 of the cube, source free, over 200 steps from E_y = sin(2 pi x)
// sin(pi z), a mode of the half: its edge at x = 1/2 either bounds it as a conducting sheet,
// which closes the cavity, or is left open, where the edge flux against the zero field outside
// only absorbs. Neither may ever gain energy, and outside the model the field stays zero.
TEST(TimeDomainMaxwellCavity, ModelOnPartOfTheMeshNeverGainsEnergy)
{
    auto const file = vornel::test::tdmaxwell::boxWithInteriorFaces(
        "tdmaxwell-half-sheet", 2, 0.0, 1.0,
        [](int axis, double coordinate, double const*) { return axis == 0 && std::abs(coordinate - 0.5) < 1e-12 ? 2 : 0; },
        [](double const* centre) { return centre[0] < 0.5 ? 1 : 2; });
    double remaining[2] = {0.0, 0.0};
    for (bool const sheet : {false, true})
    {
        SCOPED_TRACE(sheet ? "closed by a sheet" : "open edge");
        Cavity cavity(file, 2, TimeSteppingScheme::RK4, {{1, 1.0}}, Marker(Where::Volume, {1}));
        cavity.model->clearConditions();
        cavity.model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {1})));
        if (sheet)
            cavity.model->addCondition(
                std::make_shared<PerfectElectricConductorCondition>("sheet", Marker(Where::Boundary, {2})));
        cavity.model->setInitialElectricField(std::make_shared<CffLambdaVector>([](mfem::Vector const& x, mfem::Vector& E) {
            E = 0.0;
            E(1) = std::sin(2.0 * std::numbers::pi * x(0)) * std::sin(std::numbers::pi * x(2));
        }));
        if (refusedOnOneProcess(cavity)) return;
        cavity.start();
        EXPECT_FALSE(cavity.model->getOperator().isFused());
        ASSERT_LT(2e-11, 0.9 * cavity.model->getStableTimeStep());
        cavity.runner->setTimeStepSize(2e-11);
        std::vector<double> energies{cavity.energy()};
        for (int step = 0; step < 200; ++step)
        {
            cavity.advance(1);
            energies.push_back(cavity.energy());
        }
        for (std::size_t i = 1; i < energies.size(); ++i)
            ASSERT_LE(energies[i], energies[i - 1] * (1.0 + 1e-12)) << "step " << i;
        std::printf("half-domain energy after 200 steps (%s): %.6e of %.6e\n", sheet ? "sheet" : "open",
                    energies.back(), energies.front());
        remaining[sheet ? 1 : 0] = energies.back() / energies.front();
        double outside = 0.0;
        auto const& mesh = *cavity.model->getFESpace()->GetParMesh();
        mfem::Array<int> dofs;
        for (int e = 0; e < mesh.GetNE(); ++e)
            if (mesh.GetAttribute(e) == 2)
            {
                cavity.model->getFESpace()->GetElementVDofs(e, dofs);
                for (int const dof : dofs) outside = std::max(outside, std::abs(cavity.model->getFields().getGridFunction()(dof)));
            }
        EXPECT_EQ(outside, 0.0);
    }
    // The sheet reflects what the open edge lets out (0.74 against 0.025 of the energy).
    EXPECT_GT(remaining[1], 10.0 * remaining[0]);
}

// A conducting sheet at x = 1/2 splits the cube into two cavities of 1/2 x 1 x 1; the field
// E_y = sin(2 pi x) sin(pi z) is a mode of each, at w = c pi sqrt(5). Without the sheet it
// would not be: it couples through the middle. On more processes the sheet lies partly or
// wholly on other processes' elements.
TEST(TimeDomainMaxwellCavity, ConductingSheetSplitsTheCavity)
{
    auto const file = vornel::test::tdmaxwell::boxWithInteriorFaces(
        "tdmaxwell-sheet", 4, 0.0, 1.0,
        [](int axis, double coordinate, double const*) { return axis == 0 && std::abs(coordinate - 0.5) < 1e-12 ? 2 : 0; });
    auto simulation = Simulation::New("tdmaxwell-sheet", file);
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 2, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        nullptr));
    model->addCondition(std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {1})));
    model->addCondition(std::make_shared<PerfectElectricConductorCondition>("sheet", Marker(Where::Boundary, {2})));
    double const pi = std::numbers::pi;
    double const omega = c0 * pi * std::sqrt(5.0);
    auto mode = [&](double t) {
        return [=](mfem::Vector const& x) { return std::sin(2 * pi * x(0)) * std::sin(pi * x(2)) * std::cos(omega * t); };
    };
    model->setInitialElectricField(std::make_shared<CffLambdaVector>([&](mfem::Vector const& x, mfem::Vector& E) {
        E = 0.0;
        E(1) = mode(0.0)(x);
    }));
    simulation->getModelManager()->addModel(model);
    double const period = 2 * pi / omega;
    auto runner = std::make_shared<UnsteadyRunner>(1.0, period / 2, 1);
    simulation->setRunner(runner);
    testing::internal::CaptureStdout();
    runner->advance(2);
    testing::internal::GetCapturedStdout();
    mfem::FunctionCoefficient exact(mode(period));
    mfem::ConstantCoefficient zero(0.0);
    auto const& Ey = model->getFields().electric(1);
    mfem::ParGridFunction reference(const_cast<mfem::ParFiniteElementSpace*>(Ey.ParFESpace()));
    reference.ProjectCoefficient(exact);
    double const error = Ey.ComputeL2Error(exact) / reference.ComputeL2Error(zero);
    // p = 2 on h = 1/4 after one period: 1.7e-2 on every process count; a missing or
    // half-registered sheet leaves an error of order one.
    EXPECT_LT(error, 3e-2);
    model.reset();
    simulation.reset();
}
