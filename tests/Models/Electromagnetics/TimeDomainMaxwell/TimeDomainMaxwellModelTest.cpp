// The model's records, its materials, the substep rule, the output engines and the
// inverse-mass choices.
#include "Analysis/Extrema.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellOutputs.hpp"
#include "Numerics/Solvers/DGInverseMassSolvers.hpp"
#include "Numerics/Solvers/DGTensorMassInverseSolver.hpp"

#include "TimeDomainMaxwellSupport.hpp"

#include <format>
#include <limits>
#include <numbers>
#include <string>
#include <tuple>

using namespace vornel;
using namespace vornel::test::tdmaxwell;

namespace {

double valueOf(std::shared_ptr<mfem::Coefficient const> const& c)
{
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;
    return const_cast<mfem::Coefficient&>(*c).Eval(T, ip);
}

// A material that brings a load of its own, as a material of the model may.
class LoadedMaterial : public TimeDomainMaxwellGeneralMaterial
{
  public:
    using TimeDomainMaxwellGeneralMaterial::TimeDomainMaxwellGeneralMaterial;
    void registerWeakForms(WeakFormManager& manager, TimeDomainMaxwellModel const&) const override
    {
        mfem::Vector value({1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
        manager.addForm<Core::WeakForms::GeneralLinearForm<mfem::VectorDomainLFIntegrator, 0, false>>(
            "Load", getMarker(),
            std::shared_ptr<mfem::VectorCoefficient const>(std::make_shared<mfem::VectorConstantCoefficient>(value)));
    }
};

} // namespace

// The manager asks every model for its forms again after a rebuild: they come once.
TEST(TimeDomainMaxwellModel, ASecondFormPassAssemblesWhatOnePassDoes)
{
    auto simulation = Simulation::New("tdmaxwell-passes", cubeMesh(2));
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 1, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<LoadedMaterial>(
        "loaded", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0), nullptr));
    model->initialize(*simulation->getDomain());
    auto& manager = *simulation->getModelManager();
    std::vector<mfem::Vector> loads;
    for (bool again : {false, true})
    {
        if (again) model->clearForms();
        model->registerForms(manager, again);
        auto& field = model->getWeakFormManager().field(0);
        EXPECT_EQ(field.getLinearForms().size(), 1u);
        field.assembleLinearForm();
        loads.push_back(field.getLinearForm());
    }
    loads[1] -= loads[0];
    double norms[2] = {loads[1].Normlinf(), loads[0].Normlinf()};
    MPI_Allreduce(MPI_IN_PLACE, norms, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_GT(norms[1], 0.0);
    EXPECT_EQ(norms[0], 0.0);
    model.reset();
    simulation.reset();
}

TEST(TimeDomainMaxwellModel, SavesWhatItsRestoreReads)
{
    TimeDomainMaxwellModel model(Marker(Where::Volume, {2, 3}), 3, TimeSteppingScheme::RK2);
    model.addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "glass", Marker(Where::Volume, {2}), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(4.0),
        std::make_shared<ElectricConductivityMethodLinearIsotropic>(1e-3)));
    Properties record;
    model.save(record);
    EXPECT_EQ(record.load("ClassName").get<std::string>(), "electromagnetic.TimeDomainMaxwellModel");
    EXPECT_EQ(record.load("TimeSteppingScheme").get<std::string>(), "RK2");

    auto copy = restored<TimeDomainMaxwellModel>(record);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getOrder(), 3);
    EXPECT_EQ(copy->getScheme(), TimeSteppingScheme::RK2);
    EXPECT_EQ(copy->getMarker().getAssociatedAttributes().Size(), 2);
    ASSERT_EQ(copy->getMaterials().size(), 1u);
    auto const& material = *copy->getMaterials().front();
    EXPECT_EQ(material.getName(), "glass");
    EXPECT_DOUBLE_EQ(valueOf(material.getElectricPermittivity()), 4.0 * vacuumPermittivity);
    EXPECT_DOUBLE_EQ(valueOf(material.getElectricConductivity()), 1e-3);
    EXPECT_TRUE(material.isConductive());

    // A record without the scheme runs RK4.
    Properties old;
    old.save("ClassName", nlohmann::json("electromagnetic.TimeDomainMaxwellModel"));
    old.save("Marker", Marker(Where::Volume, true));
    old.save("Order", 2);
    auto const legacy = restored<TimeDomainMaxwellModel>(old);
    EXPECT_EQ(legacy->getScheme(), TimeSteppingScheme::RK4);
}

TEST(TimeDomainMaxwellMaterial, PropertiesAndMissingMethods)
{
    TimeDomainMaxwellGeneralMaterial lossless("air", Marker(Where::Volume, true),
                                              std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
                                              std::make_shared<ElectricConductivityMethodLinearIsotropic>(0.0));
    EXPECT_DOUBLE_EQ(valueOf(lossless.getElectricPermittivity()), 8.8541878128e-12);
    EXPECT_DOUBLE_EQ(valueOf(lossless.getMagneticPermeability()), 1.25663706212e-06);
    EXPECT_FALSE(lossless.isConductive());
    EXPECT_TRUE(ElectricConductivityMethodLinearIsotropic(1e-12).isConductive());

    // No conductivity method is a lossless material; no permittivity method is refused by name.
    TimeDomainMaxwellGeneralMaterial bare("bare", Marker(Where::Volume, true), nullptr, nullptr);
    EXPECT_FALSE(bare.isConductive());
    EXPECT_DOUBLE_EQ(valueOf(bare.getElectricConductivity()), 0.0);
    EXPECT_THROW_MSG(bare.getElectricPermittivity(), std::runtime_error,
                     "TimeDomainMaxwellGeneralMaterial 'bare': no electric permittivity method is set.");

    // Both methods are saved as typed children and restored.
    Properties record;
    lossless.save(record);
    auto copy = restored<TimeDomainMaxwellGeneralMaterial>(record);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getName(), "air");
    EXPECT_DOUBLE_EQ(valueOf(copy->getElectricPermittivity()), 8.8541878128e-12);
    ASSERT_NE(copy->getConductivityMethod(), nullptr);

    Properties nulls;
    bare.save(nulls);
    auto const empty = restored<TimeDomainMaxwellGeneralMaterial>(nulls);
    EXPECT_EQ(empty->getPermittivityMethod(), nullptr);
    EXPECT_FALSE(empty->isConductive());
}

TEST(TimeDomainMaxwellModel, SubstepRule)
{
    struct Case
    {
        double dt, stable;
        int n;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    for (Case const& c : std::vector<Case>{{0.5, 1.0, 1},
                                           {0.9, 1.0, 1},
                                           {0.9000001, 1.0, 2},
                                           {2.5 * 0.9, 0.9, 3},
                                           {0.0, 1.0, 1},
                                           {-1.0, 1.0, 1},
                                           {1.0, nan, 1},
                                           {1.0, 0.0, std::numeric_limits<int>::max()}})
        EXPECT_EQ(TimeDomainMaxwellModel::substepCount(c.dt, c.stable), c.n) << c.dt << " / " << c.stable;
}

TEST(TimeDomainMaxwellModel, WithoutMaterialsIsAnOrderlyError)
{
    auto simulation = Simulation::New("tdmaxwell-nomaterial", cubeMesh(2));
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 1, TimeSteppingScheme::RK4);
    EXPECT_THROW_MSG(model->initialize(*simulation->getDomain()), std::runtime_error,
                     "CffMaterialEngine: the model has no materials, so there is no engine to evaluate.");
    // Left part-built, the model is of no use until an initialize succeeds.
    EXPECT_THROW(model->getCFLTimeStep(), std::runtime_error);
    model.reset();
    simulation.reset();
}

TEST(TimeDomainMaxwellModel, SolveWithoutAnUnsteadyRunnerIsRefused)
{
    Cavity cavity(2, 1);
    cavity.simulation->setRunner(std::make_shared<SteadyRunner>(1u));
    cavity.model->initialize(*cavity.simulation->getDomain());
    EXPECT_THROW_MSG(cavity.model->initializeSolution(), ApplicationException,
                     "TimeDomainMaxwellModel requires an UnsteadyRunner.");
    EXPECT_THROW(cavity.model->solve(), std::bad_cast);
    EXPECT_THROW_MSG(cavity.model->meshChange(MeshChangeEvent::Refinement, MeshChangeContext(nullptr)), ApplicationException,
                     "TimeDomainMaxwellModel: the mesh changed during the run, which this model does not support. "
                     "Run on a fixed mesh.");
}

TEST(TimeDomainMaxwellModel, SolveBeforeTheStableStepIsKnownIsRefused)
{
    // Without the step estimate every outer step would split into two billion substeps.
    Cavity cavity(2, 1);
    testing::internal::CaptureStdout();
    cavity.model->initialize(*cavity.simulation->getDomain());
    testing::internal::GetCapturedStdout();
    EXPECT_THROW_MSG(cavity.model->solve(), ApplicationException,
                     "TimeDomainMaxwellModel: solve() was called before initializeSolution(), so the stable time "
                     "step is not known; let the runner initialise the model first.");
}

// The substep count is an int: a step that needs more substeps than one holds would take
// substeps past the stable step, and is refused before it starts.
TEST(TimeDomainMaxwellModel, AStepOfMoreSubstepsThanAnIntHoldsIsRefused)
{
    Cavity cavity(2, 1);
    cavity.start();
    double const stable = cavity.model->getStableTimeStep();
    double const limit = TimeDomainMaxwellModel::maxSubsteps;
    cavity.runner->setTimeStepSize(0.9 * stable * (limit + 0.5));
    try
    {
        cavity.model->solve();
        ADD_FAILURE() << "a step past the substep limit ran";
    }
    catch (ApplicationException const& error)
    {
        EXPECT_EQ(std::string(error.what()),
                  std::format("TimeDomainMaxwellModel 'Time-Domain Maxwell': an outer step of {:.6e} s needs {:.6g} "
                              "substeps of at most 0.9 times the stable step {:.6e} s, more than the {} one step may "
                              "take; choose an outer step (the runner's time step) of at most {:.6e} s.",
                              0.9 * stable * (limit + 0.5), limit + 1.0, stable, TimeDomainMaxwellModel::maxSubsteps,
                              limit * 0.9 * stable));
    }
}

// The geometric bound takes the smallest element and the fastest wave wherever each lies:
// here thin cells (0.2 x 0.5 x 0.5, h = 1/9) hold a dielectric of relative permittivity 4,
// and the fastest wave, c0, runs in the vacuum of the thick cells (0.8 x 0.5 x 0.5). Both
// bounds carry the scheme's factor: the returned step is f / lambda, lambda the same for
// either scheme, and the logged one f h_min / ((p + 1)^2 c_max).
TEST(TimeDomainMaxwellModel, StableStepIsTheSchemesFactorTimesItsBound)
{
    std::string const mesh = test::writeSharedMesh(std::format("tdmaxwell-thin-np{}.mesh", test::worldSize()), [] {
        auto box = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        for (int v = 0; v < box.GetNV(); ++v)
            if (box.GetVertex(v)[0] == 0.5) box.GetVertex(v)[0] = 0.2;
        mfem::Vector centre(3);
        for (int e = 0; e < box.GetNE(); ++e)
        {
            box.GetElementCenter(e, centre);
            box.SetAttribute(e, centre(0) < 0.2 ? 1 : 2);
        }
        box.SetAttributes();
        return box;
    });
    int const order = 1;
    double const bound = (1.0 / 9.0) / ((order + 1) * (order + 1) * c0);
    double steps[2];
    for (auto [k, scheme, factor] : {std::tuple{0, TimeSteppingScheme::RK2, 1.4}, {1, TimeSteppingScheme::RK4, 1.9495}})
    {
        SCOPED_TRACE(factor);
        Cavity cavity(mesh, order, scheme, {{1, 4.0}, {2, 1.0}});
        cavity.start();
        auto const previous = Logger::getLogLevel();
        Logger::setLogLevel(Verbosity::DEBUG);
        testing::internal::CaptureStdout();
        steps[k] = cavity.model->getCFLTimeStep();
        std::string const log = testing::internal::GetCapturedStdout();
        Logger::setLogLevel(previous);
        EXPECT_EQ(steps[k], cavity.model->getStableTimeStep());
        if (test::worldRank() != 0) continue;
        std::string const lead = "geometric dt = ";
        auto const at = log.find(lead);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_NEAR(std::stod(log.substr(at + lead.size())), factor * bound, 1e-6 * factor * bound) << log;
    }
    EXPECT_NEAR(steps[1] / steps[0], 1.9495 / 1.4, 1e-12);

    // The scan's pieces: the smallest size over the marker on every process, by either
    // metric, and the size of one element from its centre, where it leaves the point.
    Cavity cavity(mesh, order);
    cavity.start();
    Marker const everywhere(Where::Volume, true);
    using Size = CffLocalElementSize::CffEngine;
    auto smallest = [](Marker const& marker, CellSizeMetric metric) {
        return minimum_value<double, Size>(marker, Size(metric)).Scalar();
    };
    EXPECT_NEAR(smallest(everywhere, CellSizeMetric::ReciprocalSingularSum), 1.0 / 9.0, 1e-14);
    EXPECT_NEAR(smallest(everywhere, CellSizeMetric::MinSingularValue), 0.2, 1e-14);
    EXPECT_NEAR(smallest(Marker(Where::Volume, {2}), CellSizeMetric::MinSingularValue), 0.5, 1e-14);
    auto& pmesh = *cavity.model->getFESpace()->GetParMesh();
    for (int e = 0; e < pmesh.GetNE(); ++e)
    {
        auto& T = *pmesh.GetElementTransformation(e);
        double const thin = pmesh.GetAttribute(e) == 1 ? 1.0 / 9.0 : 1.0 / 5.25;
        EXPECT_NEAR(Size(CellSizeMetric::ReciprocalSingularSum).centreSize(T), thin, 1e-14);
        EXPECT_EQ(T.GetIntPoint().x, 0.5);
    }
}

TEST(TimeDomainMaxwellModel, EachStepReportsItsSubstepCountAndTheEnergyStays)
{
    // E_y = sin(pi x) sin(pi z) in the unit cube holds eps0 / 8 J. A quarter period later E
    // has gone and the same energy is in H, so only a sum of both, each with its own material
    // constant, stays at eps0 / 8.
    Cavity cavity(3, 3);
    cavity.start();
    double const stable = cavity.model->getStableTimeStep();
    double const quarter = std::numbers::pi / 2.0 / cavityOmega();
    double const expected = vacuumPermittivity / 8.0;
    // Steps below 0.9 times the stable one take one substep; 2.5 times it takes three.
    double const dt = std::min(0.5 * 0.9 * stable, quarter / 8.0);
    cavity.runner->setTimeStepSize(dt);
    cavity.advance(2);
    cavity.runner->setTimeStepSize(2.5 * 0.9 * stable);
    cavity.advance(2);
    while (cavity.runner->getTime() < quarter) cavity.advance(1);
    EXPECT_NEAR(cavity.model->fieldEnergy(), expected, 1e-3 * expected);
    auto const& counts = cavity.simulation->getModelManager()->getModelResiduals(TimeDomainMaxwellModel::ClassKey);
    ASSERT_GE(counts.size(), 4u);
    for (std::size_t k = 0; k < counts.size(); ++k)
    {
        ASSERT_TRUE(counts[k].has_value());
        EXPECT_EQ(*counts[k], k < 2 ? 1.0 : 3.0) << "step " << k;
    }
}

TEST(TimeDomainMaxwellOutputs, VacuumValuesAndTheLocalTimeStep)
{
    Cavity cavity(2, 3);
    cavity.start();
    auto& mesh = *cavity.model->getFESpace()->GetParMesh();
    CffAdmittance::CffEngine Y(*cavity.model);
    CffImpedance::CffEngine Z(*cavity.model);
    CffLocalTimeStep::CffEngine local(*cavity.model);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto& T = *mesh.GetElementTransformation(e);
        mfem::IntegrationPoint ip;
        ip.Set3(0.2, 0.7, 0.4);
        T.SetIntPoint(&ip);
        EXPECT_NEAR(Y.evaluate(T, ip), 2.6544187e-3, 1e-9);
        EXPECT_NEAR(Y.evaluate(T, ip) * Z.evaluate(T, ip), 1.0, 1e-14);
        // A cube of edge 1/2: h = a / 3, and p = 3 divides by 16 c.
        EXPECT_NEAR(local.evaluate(T, ip), (0.5 / 3.0) / (16.0 * c0), 1e-20);
        EXPECT_EQ(&T.GetIntPoint(), &ip);
    }
}

TEST(TimeDomainMaxwellInverseMass, ChoosesTheTensorInverseAndTheLumpedDiagonal)
{
    auto simulation = Simulation::New("tdmaxwell-mass", cubeMesh(2));
    auto* pmesh = simulation->getDomain()->getMesh()->getParMesh();
    FeSpaceDG space(pmesh, 2, 3, 1, mfem::Ordering::byNODES);
    std::shared_ptr<mfem::Coefficient const> rho = std::make_shared<mfem::ConstantCoefficient>(2.0);
    auto exact = Numerics::makeInverseMassSolver(space, rho, false);
    EXPECT_NE(std::dynamic_pointer_cast<Numerics::DGTensorMassInverseSolver>(exact), nullptr);

    // The lumped inverse of a vector of ones holds the reciprocal collocated masses, whose sum
    // is the mass of the unit cube, rho.
    auto lumped = Numerics::makeInverseMassSolver(space, rho, true);
    mfem::Vector ones(space.GetVSize()), d(space.GetVSize());
    ones = 1.0;
    lumped->Mult(ones, d);
    double mass = 0.0;
    for (int i = 0; i < d.Size(); ++i) mass += 1.0 / d(i);
    MPI_Allreduce(MPI_IN_PLACE, &mass, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_NEAR(mass, 2.0, 1e-12);
    simulation.reset();
}

TEST(TimeDomainMaxwellInverseMass, LumpedMassNeedsOneTensorGeometry)
{
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    auto const file = vornel::test::writeSharedMesh(
        std::format("tdmaxwell-tets-np{}.mesh", vornel::test::worldSize()), []() -> mfem::Mesh const& {
            static mfem::Mesh mesh;
            mesh = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::TETRAHEDRON);
            return mesh;
        });
    auto simulation = Simulation::New("tdmaxwell-tets", file);
    FeSpaceDG space(simulation->getDomain()->getMesh()->getParMesh(), 1, 3, 1, mfem::Ordering::byNODES);
    std::shared_ptr<mfem::Coefficient const> rho = std::make_shared<mfem::ConstantCoefficient>(1.0);
    try
    {
        Numerics::makeInverseMassSolver(space, rho, true);
        ADD_FAILURE() << "lumped mass on tetrahedra was accepted";
    }
    catch (std::exception const& e)
    {
        std::string const text = e.what();
        EXPECT_NE(text.find("Verification failed: (is_gll && homogeneous) is false:\n --> DGLumpedMassInverseSolver "
                            "requires a homogeneous tensor-product (quad/hex) mesh with a GaussLobatto nodal basis: GLL "
                            "collocation gives a diagonal mass only then. Use the default consistent-mass path (do not "
                            "enable TimeDomainMaxwellModel::setLumpedMass) otherwise."),
                  std::string::npos)
            << text;
    }
    // The consistent inverse falls back to the library's iterative one.
    auto inverse = Numerics::makeInverseMassSolver(space, rho, false);
    EXPECT_NE(std::dynamic_pointer_cast<Numerics::DGMassInverseSolver>(inverse), nullptr);
    simulation.reset();
}

namespace {

// Applies `inverse` on every process together: the solvers a process may pick differ in the
// collective calls they make, so a choice taken per process shows as a hang here.
void applyEverywhere(mfem::Operator const& inverse, int size)
{
    mfem::Vector x(size), y(size);
    x = 1.0;
    inverse.Mult(x, y);
    MPI_Barrier(MPI_COMM_WORLD);
}

// The cube in three hexahedra along x, one per process at three processes.
mfem::Mesh threeHexahedra(bool curveTheLast)
{
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(3, 1, 1, mfem::Element::HEXAHEDRON, 3.0, 1.0, 1.0);
    if (curveTheLast)
    {
        mesh.SetCurvature(2);
        mesh.Transform([](mfem::Vector const& x, mfem::Vector& y) {
            y = x;
            if (x(0) > 2.0) y(1) += 0.1 * (x(0) - 2.0) * (3.0 - x(0)) * x(1);
        });
    }
    return mesh;
}

} // namespace

// The tensor inverse holds on affine hexahedra only; where one partition is curved, or a
// process holds no element of a tetrahedral mesh, every process takes the same inverse.
TEST(TimeDomainMaxwellInverseMass, TheChoiceIsMadeOnceForAllProcesses)
{
    std::shared_ptr<mfem::Coefficient const> rho = std::make_shared<mfem::ConstantCoefficient>(1.0);
    int const size = vornel::test::worldSize();
    struct Case
    {
        char const* name;
        mfem::Mesh mesh;
        std::vector<int> partition;
        bool tensor;
    };
    mfem::Mesh tets = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::TETRAHEDRON);
    std::vector<int> tetParts(static_cast<std::size_t>(tets.GetNE()));
    for (std::size_t e = 0; e < tetParts.size(); ++e) tetParts[e] = static_cast<int>(e) % std::max(1, size - 1);
    std::vector<Case> cases;
    cases.push_back({"affine", threeHexahedra(false), {0, std::min(1, size - 1), std::min(2, size - 1)}, true});
    cases.push_back({"curved on the last process", threeHexahedra(true),
                     {0, std::min(1, size - 1), std::min(2, size - 1)}, false});
    cases.push_back({"tetrahedra with an empty process", std::move(tets), tetParts, false});
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mfem::ParMesh mesh(MPI_COMM_WORLD, c.mesh, c.partition.data());
        mfem::L2_FECollection collection(2, 3, mfem::BasisType::GaussLobatto);
        mfem::ParFiniteElementSpace space(&mesh, &collection);
        auto const inverse = Numerics::makeInverseMassSolver(space, rho, false);
        bool const tensor = std::dynamic_pointer_cast<Numerics::DGTensorMassInverseSolver>(inverse) != nullptr;
        EXPECT_EQ(tensor, c.tensor);
        applyEverywhere(*inverse, space.GetVSize());
    }
}

TEST(TimeDomainMaxwellOperator, MultEqualsTheLinearPartWithoutSourcesAndLumpedMassRaisesTheStep)
{
    double lumpedStep = 0.0;
    {
        Cavity cavity(2, 2);
        cavity.model->setLumpedMass(true);
        cavity.start();
        auto& op = cavity.model->getOperator();
        mfem::Vector x(op.Height()), a(op.Height()), b(op.Height());
        x.Randomize(3 + vornel::test::worldRank());
        op.Mult(x, a);
        op.applyLinear(x, b);
        b -= a;
        EXPECT_EQ(b.Normlinf(), 0.0);
        lumpedStep = cavity.model->getStableTimeStep();
    }
    Cavity consistent(2, 2);
    consistent.start();
    EXPECT_GT(lumpedStep, consistent.model->getStableTimeStep());
}
