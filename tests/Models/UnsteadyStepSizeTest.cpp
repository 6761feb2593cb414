// Every unsteady model integrates each step with that step's own length: a step size
// changed mid-run and the last step the runner cuts to end on the total time give what a
// run taking the same steps from its start gives, and the closed form where there is one.
// A later inner iteration takes the step again from where it began, and a runner installed
// in place of another is the one whose step every model takes.
// Each model is driven by something that switches on after the first steps (a source, a
// boundary field) or splits its steps into substeps of one length, so that the run with
// the small step from the start takes the very same steps once anything happens.
#include "Analysis/MarkerReports.hpp"
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/Modules/Lamination/TimeDomainMagneticLaminationMaterial.hpp"
#include "Models/Electromagnetics/Modules/Superconductor/SuperconductorMagneticMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/PassiveScalar/PassiveScalarMaterial.hpp"
#include "Models/PassiveScalar/PassiveScalarModel.hpp"
#include "Models/PassiveScalar/conditions/PassiveScalarConditions.hpp"
#include "Models/RigidBodyMotion/Motions.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/SolidTemperatureSolver.hpp"
#include "Models/Thermal/conditions/ThermalConditions.hpp"
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"

#include "Models/Electromagnetics/TimeDomainMagnetic/LoopUnderPlateSupport.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellSupport.hpp"
#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

using namespace vornel;
using vornel::test::worldSize;

namespace {

// What a run leaves to compare: a few numbers that depend on every step taken.
using Probe = std::function<std::vector<double>()>;

struct Setup
{
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<UnsteadyRunner> runner;
    Probe probe;
};

// A model's run over `total` in steps of `dt`, with its drive switching on at `onset`.
struct Case
{
    std::string name;
    // The small step; the large one is twice as long.
    std::function<double()> step;
    std::function<Setup(double total, double dt, double onset, unsigned inner)> make;
    // The probe's closed form at time t, in steps of h, with the drive on from 4.5 h, where
    // there is one.
    std::function<std::optional<std::vector<double>>(double t, double h)> closed;
    // How closely a later inner iteration repeats the first: a solve stopped at a fraction of
    // its initial residual goes on from the first one's answer by up to that fraction.
    double repeated = 1e-9;
};

double trueDofNorm(mfem::ParGridFunction const& field)
{
    mfem::Vector values;
    field.GetTrueDofs(values);
    double sum = values * values;
    return std::sqrt(Parallel::GetSum(sum));
}

std::pair<double, double> trueDofRange(mfem::ParGridFunction const& field)
{
    mfem::Vector values;
    field.GetTrueDofs(values);
    double low = values.Size() ? values.Min() : 1e300, high = values.Size() ? values.Max() : -1e300;
    Parallel::GlobalMin(low);
    Parallel::GlobalMax(high);
    return {low, high};
}

double volumeIntegral(std::string const& field)
{
    return std::get<double>(VolumeIntegralReport("probe", Marker(Where::Volume, true), field).evaluate().getValue());
}

std::string box(std::string const& tag, int nx, double sx, double s, int ny = 2)
{
    return test::writeSharedMesh(std::format("step-size-{}-np{}.mesh", tag, worldSize()), [&] {
        return mfem::Mesh::MakeCartesian3D(nx, ny, ny, mfem::Element::HEXAHEDRON, sx, s, s);
    });
}

// "drive" while the runner's time is past the onset, 0 before.
std::string switched(double onset, double drive)
{
    return std::format("({{Time}} > {:.17g}) * {:.17g}", onset, drive);
}

constexpr double T0 = 300.0, Q = 2.5e3;

Setup heat(double total, double dt, double onset, unsigned inner, bool melting)
{
    using namespace Models::Thermal;
    Setup setup;
    setup.simulation = Simulation::New("step-size-heat", box("heat", 3, 1.0, 0.5));
    auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 1);
    // rho c_p = 1: the temperature rises by the heat delivered.
    model->addMaterial(std::make_shared<SolidTemperatureMaterial>(
        "solid", Marker(Where::Volume, true), std::make_shared<ThermalConductivityMethodConstant>(1.0),
        std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(0.5), std::make_shared<DensityMethodConstant>(2.0)));
    model->getInitialCondition().setConstant(T0);
    model->addCondition(std::make_shared<VolumetricHeatSourceCondition>(
        "heating", Marker(Where::Volume, true), std::make_shared<CffExpressionScalar>(switched(onset, Q))));
    // The whole body stays inside the melting range, where the latent heat adds
    // rho L/(T_l - T_s) to the capacity.
    if (melting)
        model->addCondition(
            std::make_shared<MushyZoneCondition>("melt", Marker(Where::Volume, true), 4.0 * Q, T0 - 1.0, T0 + 1e4));
    model->getSolver()->setRelativeTolerance(1e-13);
    setup.simulation->getModelManager()->addModel(model);
    setup.runner = std::make_shared<UnsteadyRunner>(total, dt, inner);
    setup.simulation->setRunner(setup.runner);
    setup.probe = [model] {
        auto const [low, high] = trueDofRange(model->getTemperature().getGridFunction());
        return std::vector<double>{low - T0, high - T0};
    };
    return setup;
}

Setup scalar(double total, double dt, double onset, unsigned inner, Models::PassiveScalar::TimeIntegrationType type)
{
    using namespace Models::PassiveScalar;
    Setup setup;
    setup.simulation = Simulation::New("step-size-scalar", box("scalar", 3, 1.0, 0.5));
    auto model = std::make_shared<PassiveScalarModel>(Marker(Where::Volume, true), 1, type);
    // Slow enough for the explicit step to take the longest step stably.
    model->addMaterial(std::make_shared<PassiveScalarMaterial>(
        PassiveScalarMaterial::Constant("fluid", Marker(Where::Volume, true), 1e-3)));
    model->addCondition(std::make_shared<PassiveScalarSourceCondition>(
        "source", Marker(Where::Volume, true), std::make_shared<CffExpressionScalar>(switched(onset, Q))));
    setup.simulation->getModelManager()->addModel(model);
    setup.runner = std::make_shared<UnsteadyRunner>(total, dt, inner);
    setup.simulation->setRunner(setup.runner);
    setup.probe = [model] {
        auto const [low, high] = trueDofRange(model->getPassiveScalar()->getGridFunction());
        return std::vector<double>{low, high};
    };
    return setup;
}

// Magnetic diffusion into a conducting slab whose faces see H_z = 1 A/m from the onset on;
// the field varies along the slab only, so the mesh is one cell across.
constexpr double slabLength = 0.02, slabSide = 0.004, copper = 5.8e7;
double const slabTime = Electromagnetics::TimeDomainMagnetic::vacuumPermeability * copper * slabLength * slabLength /
                        (std::numbers::pi * std::numbers::pi);

enum class SlabMaterial
{
    Copper,
    // The power law with n = 1: a conductor of Jc/Ec = copper's conductivity.
    Superconductor,
    // Copper sheets stacked along x, 0.5 mm thick, with their in-sheet eddy-current correction.
    Laminated,
    // No eddy currents: the field follows its boundary at once.
    Insulator,
};

Setup slab(double total, double dt, double onset, unsigned inner, Electromagnetics::Common::Formulation formulation,
           SlabMaterial kind = SlabMaterial::Copper)
{
    using namespace Electromagnetics::TimeDomainMagnetic;
    using Formulation = Electromagnetics::Common::Formulation;
    Setup setup;
    setup.simulation = Simulation::New("step-size-slab", box("slab", 8, slabLength, slabSide, 1));
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, false, formulation);
    Marker const all(Where::Volume, true);
    switch (kind)
    {
    case SlabMaterial::Copper:
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "copper", all, std::make_shared<MagneticPermeabilityMethodNonMagnetic>(),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(copper),
            std::make_shared<MagnetizationPropertyMethodZero>(), true));
        break;
    case SlabMaterial::Superconductor:
        model->addMaterial(std::make_shared<SuperconductorMagneticMaterial>("tape", all, 1.0, copper, 1.0));
        break;
    case SlabMaterial::Insulator:
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "air", all, std::make_shared<MagneticPermeabilityMethodNonMagnetic>(),
            std::make_shared<ElectricConductivityPropertyMethodInsulating>(),
            std::make_shared<MagnetizationPropertyMethodZero>(), false));
        break;
    case SlabMaterial::Laminated:
        model->addMaterial(std::make_shared<TimeDomainMagneticLaminationMaterial>(
            "stack", all, std::make_shared<CffConstantScalar>(vacuumPermeability),
            std::make_shared<CffConstantScalar>(copper), std::make_shared<CffConstantVector>(1.0, 0.0, 0.0),
            std::make_shared<CffConstantScalar>(1.0), std::make_shared<CffConstantScalar>(0.5e-3), true, true));
        break;
    }
    // Boundary attributes of the library's box: 3 and 5 the x faces, 2 and 4 the y faces.
    Marker const faces = formulation == Formulation::A ? Marker(Where::Boundary, {3, 5})
                                                       : Marker(Where::Boundary, {1, 3, 5, 6});
    model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        "faces", faces, std::make_shared<CffExpressionVector>(std::format("[0, 0, {}]", switched(onset, 1.0)))));
    model->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("sides", Marker(Where::Boundary, {2, 4})));
    model->getSolver()->setRelativeTolerance(1e-12);
    setup.simulation->getModelManager()->addModel(model);
    setup.runner = std::make_shared<UnsteadyRunner>(total, dt, inner);
    setup.simulation->setRunner(setup.runner);
    setup.probe = [model] {
        std::vector<double> values{volumeIntegral("Ohmic Heating"), trueDofNorm(model->getSolution().getGridFunction())};
        if (auto* t = model->getCurrentVectorPotential()) values.push_back(trueDofNorm(t->getGridFunction()));
        return values;
    };
    return setup;
}

// A stranded loop of one turn under a conducting plate, in a box whose faces carry no flux:
// the loop's current switches on at the onset and the plate's eddy currents decay after it.
// The box is of 0.1 m cubes; the plate covers x and y in [0.1, 0.7], z in [0.4, 0.5].
constexpr double plateConductivity = 2e4;
double const plateTime = Electromagnetics::TimeDomainMagnetic::vacuumPermeability * plateConductivity * 0.1 * 0.1;

Setup coil(double total, double dt, double onset, unsigned inner, Electromagnetics::Common::Formulation formulation)
{
    using namespace Electromagnetics::TimeDomainMagnetic;
    using namespace Electromagnetics::ExcitationCoil;
    Setup setup;
    setup.simulation = Simulation::New(
        "step-size-coil", test::writeLoopUnderPlate("step-size-coil", 8, 8, 7, 0.1, 0.7, 0.4, 0.5));
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true, formulation);
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {1, 2}),
                                                                           nullptr, nullptr, nullptr, false));
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "plate", Marker(Where::Volume, {3}), nullptr,
        std::make_shared<ElectricConductivityPropertyMethodConstant>(plateConductivity), nullptr, true));
    model->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("walls", Marker(Where::Boundary, true)));
    model->getSolver()->setRelativeTolerance(1e-12);
    model->getSolver()->setIterationNumber(1000);
    auto coils = std::make_shared<ExcitationCoilModel>();
    setup.simulation->getModelManager()->addModel(model);
    setup.simulation->getModelManager()->addModel(coils);
    setup.runner = std::make_shared<UnsteadyRunner>(total, dt, inner);
    setup.simulation->setRunner(setup.runner);
    coils->addCoilSpecification(std::make_shared<CoilSpecification>(
        "loop", Marker(Where::Volume, {2}), std::make_shared<CoilTopologyClosed>(0.55, 0.4, 0.25, 0.0, 1.0, 0.0),
        std::make_shared<CoilTypeStranded>(1, nullptr),
        std::make_shared<CoilExcitationCurrent>(std::make_shared<CffExpressionScalar>(switched(onset, 1.0)))));
    setup.probe = [model] {
        std::vector<double> values{volumeIntegral("Ohmic Heating"), trueDofNorm(model->getSolution().getGridFunction())};
        if (auto* t = model->getCurrentVectorPotential()) values.push_back(trueDofNorm(t->getGridFunction()));
        return values;
    };
    return setup;
}

// The cavity's mode, stepped explicitly: a step of twice the small one splits into two
// substeps of the small one's length.
Setup cavity(double total, double dt, double, unsigned inner)
{
    test::tdmaxwell::Cavity cavity(2, 1);
    Setup setup{cavity.simulation, std::make_shared<UnsteadyRunner>(total, dt, inner), {}};
    setup.simulation->setRunner(setup.runner);
    auto model = cavity.model;
    setup.probe = [model] { return std::vector<double>{trueDofNorm(model->getFields().getGridFunction())}; };
    return setup;
}

double cavityStep()
{
    test::tdmaxwell::Cavity cavity(2, 1);
    cavity.start();
    return 0.8 * cavity.model->getStableTimeStep();
}

// The whole mesh turns about the box's vertical centre line at a constant rate: the angle
// turned, from the nodes against where they started.
constexpr double turnRate = 0.05;

Setup turning(double total, double dt, double, unsigned inner)
{
    using namespace Models::RigidBodyMotion;
    Setup setup;
    setup.simulation = Simulation::New("step-size-turn", box("turn", 2, 1.0, 1.0));
    auto model = std::make_shared<RigidBodyMotionModel>(nullptr);
    model->addMotion(std::make_shared<RotatingMotion>("turn", Marker(Where::Volume, true), FixedVector(0.5, 0.5, 0),
                                                      FixedVector(0, 0, 1), turnRate));
    setup.simulation->getModelManager()->addModel(model);
    setup.runner = std::make_shared<UnsteadyRunner>(total, dt, inner);
    setup.simulation->setRunner(setup.runner);
    auto const simulation = setup.simulation;
    auto nodes = [simulation]() -> mfem::GridFunction& { return *simulation->getMesh()->getParMesh()->GetNodes(); };
    mfem::Vector const start = nodes();
    setup.probe = [nodes, start] {
        auto const& now = nodes();
        auto const& space = *now.FESpace();
        double sums[2] = {0.0, 0.0};
        for (int n = 0; n < space.GetNDofs(); ++n)
        {
            int const ix = space.DofToVDof(n, 0), iy = space.DofToVDof(n, 1);
            double const x0 = start(ix) - 0.5, y0 = start(iy) - 0.5, x = now(ix) - 0.5, y = now(iy) - 0.5;
            sums[0] += x0 * y - y0 * x;
            sums[1] += x0 * x + y0 * y;
        }
        MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        return std::vector<double>{std::atan2(sums[0], sums[1])};
    };
    return setup;
}

std::vector<Case> cases()
{
    using Formulation = Electromagnetics::Common::Formulation;
    using Models::PassiveScalar::TimeIntegrationType;
    auto steadyStep = [] { return 0.125; };
    // Backward Euler with the source taken at the end of each step: every step that ends
    // after the onset, from 4 h on, stores Q dt.
    auto stored = [](double capacity) {
        return [capacity](double t, double h) -> std::optional<std::vector<double>> {
            double const rise = Q * (t - 4.0 * h) / capacity;
            return std::vector<double>{rise, rise};
        };
    };
    auto none = [](double, double) -> std::optional<std::vector<double>> { return std::nullopt; };
    // T-Omega with eddy currents solves its block system to 1e-8 of the initial residual,
    // whatever the model's solver is set to.
    double const eddyBlockSolve = 1e-7;
    return {
        {"heat", steadyStep,
         [](double total, double dt, double onset, unsigned inner) { return heat(total, dt, onset, inner, false); },
         stored(1.0)},
        {"heat, melting", steadyStep,
         [](double total, double dt, double onset, unsigned inner) { return heat(total, dt, onset, inner, true); },
         stored(1.0 + 2.0 * 4.0 * Q / (1e4 + 1.0))},
        {"passive scalar, implicit", steadyStep,
         [](double total, double dt, double onset, unsigned inner) {
             return scalar(total, dt, onset, inner, TimeIntegrationType::Implicit);
         },
         stored(1.0)},
        {"passive scalar, explicit", steadyStep,
         [](double total, double dt, double onset, unsigned inner) {
             return scalar(total, dt, onset, inner, TimeIntegrationType::Explicit);
         },
         stored(1.0)},
        {"time-domain magnetics, A", [] { return slabTime / 40; },
         [](double total, double dt, double onset, unsigned inner) {
             return slab(total, dt, onset, inner, Formulation::A);
         },
         none},
        {"time-domain magnetics, T-Omega", [] { return slabTime / 40; },
         [](double total, double dt, double onset, unsigned inner) {
             return slab(total, dt, onset, inner, Formulation::TOmega);
         },
         none, eddyBlockSolve},
        {"time-domain magnetics, superconductor", [] { return slabTime / 40; },
         [](double total, double dt, double onset, unsigned inner) {
             return slab(total, dt, onset, inner, Formulation::A, SlabMaterial::Superconductor);
         },
         none},
        {"time-domain magnetics, laminated", [] { return slabTime / 40; },
         [](double total, double dt, double onset, unsigned inner) {
             return slab(total, dt, onset, inner, Formulation::A, SlabMaterial::Laminated);
         },
         none},
        {"time-domain magnetics, T-Omega without eddy currents", [] { return slabTime / 40; },
         [](double total, double dt, double onset, unsigned inner) {
             return slab(total, dt, onset, inner, Formulation::TOmega, SlabMaterial::Insulator);
         },
         none},
        {"time-domain magnetics, A, a coil's field", [] { return plateTime / 20; },
         [](double total, double dt, double onset, unsigned inner) {
             return coil(total, dt, onset, inner, Formulation::A);
         },
         none},
        {"time-domain magnetics, T-Omega, a coil's field", [] { return plateTime / 20; },
         [](double total, double dt, double onset, unsigned inner) {
             return coil(total, dt, onset, inner, Formulation::TOmega);
         },
         none, eddyBlockSolve},
        {"time-domain Maxwell", cavityStep, cavity, none},
        {"rigid-body motion", steadyStep, turning,
         [](double t, double) -> std::optional<std::vector<double>> {
             return std::vector<double>{2.0 * std::numbers::pi * turnRate * t};
         }},
    };
}

template <typename Call>
std::vector<double> quietly(Call&& call)
{
    test::OutputCapture quiet;
    return call();
}

// The runs compared take the same solves; a closed form is met to the tolerance of the
// iterative solves (1e-9 relative per step for the passive scalar's implicit step).
void expectSame(std::vector<double> const& got, std::vector<double> const& want, std::string const& what,
                double tolerance = 1e-9)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
    {
        double const scale = std::max(std::abs(want[i]), 1e-300);
        EXPECT_NEAR(got[i] / scale, want[i] / scale, tolerance) << what << ", value " << i << ": " << got[i] << " against "
                                                           << want[i];
    }
}

} // namespace

// Two steps of 2h, then h from there on, against h from the start: the drive switches on
// after the fourth small step, so both runs take the same steps once it is on.
TEST(UnsteadyStepSize, AStepChangedMidRunIsTakenAtItsOwnLength)
{
    for (auto const& c : cases())
    {
        double const h = c.step(), onset = 4.5 * h;
        auto changed = quietly([&] {
            auto setup = c.make(1e3 * h, 2.0 * h, onset, 1);
            setup.runner->advance(2);
            setup.runner->setTimeStepSize(h);
            setup.runner->advance(3);
            return setup.probe();
        });
        auto fromStart = quietly([&] {
            auto setup = c.make(1e3 * h, h, onset, 1);
            setup.runner->advance(7);
            return setup.probe();
        });
        expectSame(changed, fromStart, c.name + ": changed step against the small step from the start");
        if (auto closed = c.closed(7.0 * h, h)) expectSame(changed, *closed, c.name + ": against the closed form", 1e-8);
    }
}

// Over 5h in steps of 2h the runner cuts the last step to h: the run equals the one that
// steps by h from the start, and a reset run repeats it.
TEST(UnsteadyStepSize, TheCutLastStepIsTakenAtItsOwnLengthAndARepeatedRunRepeatsIt)
{
    for (auto const& c : cases())
    {
        double const h = c.step(), onset = 4.5 * h;
        std::vector<double> cut, repeated;
        {
            test::OutputCapture quiet;
            auto setup = c.make(5.0 * h, 2.0 * h, onset, 1);
            setup.simulation->run();
            cut = setup.probe();
            setup.simulation->reset();
            setup.simulation->run();
            repeated = setup.probe();
        }
        auto fromStart = quietly([&] {
            auto setup = c.make(5.0 * h, h, onset, 1);
            setup.simulation->run();
            return setup.probe();
        });
        expectSame(cut, fromStart, c.name + ": cut last step against the small step from the start");
        expectSame(repeated, cut, c.name + ": the run after a reset against the first run");
        if (auto closed = c.closed(5.0 * h, h)) expectSame(cut, *closed, c.name + ": against the closed form", 1e-8);
    }
}

// A later inner iteration of a model that nothing couples to solves the step again from
// where the step began: two or three of them leave the fields of one, a cut last step
// included.
TEST(UnsteadyInnerIterations, RepeatTheStepFromItsStart)
{
    for (auto const& c : cases())
    {
        double const h = c.step(), onset = 0.5 * h;
        auto once = [&](unsigned inner) {
            return quietly([&] {
                auto setup = c.make(3.5 * h, h, onset, inner);
                setup.simulation->run();
                return setup.probe();
            });
        };
        auto const one = once(1);
        for (unsigned inner : {2u, 3u})
            expectSame(once(inner), one, std::format("{}: {} inner iterations against one", c.name, inner),
                       c.repeated);
    }
}

// A runner installed after a first run, with another step, steps every model by its own
// step: the run goes on as if the first runner had changed its step at that point.
TEST(UnsteadyReplacedRunner, EveryModelTakesTheInstalledRunnersStep)
{
    for (auto const& c : cases())
    {
        double const h = c.step(), onset = 0.5 * h;
        auto replaced = quietly([&] {
            auto setup = c.make(4.0 * h, 2.0 * h, onset, 1);
            setup.simulation->run();
            setup.simulation->setRunner(std::make_shared<UnsteadyRunner>(3.0 * h, h, 1));
            setup.simulation->run();
            return setup.probe();
        });
        auto changed = quietly([&] {
            auto setup = c.make(1e3 * h, 2.0 * h, onset, 1);
            setup.runner->advance(2);
            setup.runner->setTimeStepSize(h);
            setup.runner->advance(3);
            return setup.probe();
        });
        expectSame(replaced, changed, c.name + ": a replaced runner against the step changed on the first");
    }
}

// A model chooses its storage and eddy-current terms by the kind of run it is set up for: a
// time-stepping runner installed after a steady run, and a steady runner after a time-stepping
// one, set the models up again, and the run gives what a run with that runner alone gives.
TEST(UnsteadyReplacedRunner, ARunnerOfTheOtherKindSetsTheModelsUpForIt)
{
    for (auto const& c : cases())
    {
        double const h = c.step(), onset = 0.5 * h;
        auto alone = quietly([&] {
            auto setup = c.make(3.5 * h, h, onset, 1);
            setup.simulation->run();
            return setup.probe();
        });
        int steadyRan = 0;
        auto afterSteady = quietly([&] {
            auto setup = c.make(3.5 * h, h, onset, 1);
            setup.simulation->setRunner(std::make_shared<SteadyRunner>(1));
            // A model that only steps in time, or that nothing anchors in a steady run,
            // refuses the steady run; the run after it must still be whole.
            try
            {
                setup.simulation->run();
                steadyRan = 1;
            }
            catch (std::exception const&)
            {
            }
            setup.simulation->setRunner(setup.runner);
            setup.simulation->run();
            return setup.probe();
        });
        expectSame(afterSteady, alone, c.name + ": a time-stepping run after a steady one", c.repeated);
        if (!steadyRan) continue;
        // Back to steady: the steady answer of a run that never stepped in time.
        auto steady = [&](bool stepFirst) {
            return quietly([&] {
                auto setup = c.make(3.5 * h, h, -1.0, 1);
                if (stepFirst) setup.simulation->run();
                setup.simulation->setRunner(std::make_shared<SteadyRunner>(1));
                setup.simulation->run();
                return setup.probe();
            });
        };
        expectSame(steady(true), steady(false), c.name + ": a steady run after a time-stepping one", c.repeated);
    }
}
