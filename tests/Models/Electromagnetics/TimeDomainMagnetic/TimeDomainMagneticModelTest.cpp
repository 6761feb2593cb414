// The time-domain magnetic model's records, accessors and block solve: what is saved comes
// back, a stalled Krylov solve is never reported as converged, a frozen solver does
// nothing, and prescribed boundary values are imposed once, not once per step.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "Models/Electromagnetics/ExcitationCoil/CoilSupport.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/PrescribedPotentialSupport.hpp"
#include "SerializationTestUtils.hpp"
#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;
using vornel::test::worldRank;
using vornel::test::worldSize;

namespace {

// Warnings are written by the main process whatever an earlier test left the log at.
struct MainProcessLog
{
    MainProcessLog() { Logger::createInstance(worldRank() == 0, Verbosity::DEFAULT); }
};

std::shared_ptr<TimeDomainMagneticGeneralMaterial> copper(Marker const& marker = Marker(Where::Volume, true))
{
    return std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "copper", marker, std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1000.0),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7),
        std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, 1.2), true);
}

std::string writeCube(int n)
{
    return vornel::test::writeSharedMesh(std::format("tdmag-cube-{}-np{}.mesh", n, worldSize()), [&] {
        return mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, 0.01, 0.01, 0.01);
    });
}

// A = (0, 0, c) on the whole boundary, prescribed as the change that takes the current A
// there; the constant field is also the solution inside.
struct PrescribedPotential
{
    static constexpr double c = 2.5e-3;

    static std::shared_ptr<test::PrescribedPotentialCondition> make()
    {
        return std::make_shared<test::PrescribedPotentialCondition>(
            "prescribed", Marker(Where::Boundary, true), [](mfem::Vector const&, mfem::Vector& A) {
                A.SetSize(3);
                A = 0.0;
                A(2) = c;
            });
    }
};

// A diagonal block diag(1, 1e6) with rhs (1, b) and no preconditioning: one conjugate-
// gradient step leaves the residual as large as it started for b = 1, and a hundred times
// larger for b = 0.01 (the step minimises the error's energy, not the residual).
class StiffBlock : public LinearSystemContributionTrait
{
  public:
    explicit StiffBlock(double secondLoad = 1.0) : second_load_(secondLoad) {}

    mutable double recovered = -1.0;

    std::vector<BlockInfo> getBlockInfos() const override { return {BlockInfo{"stiff", 2, BlockInfo::Field}}; }
    std::vector<std::shared_ptr<BlockSubMatrix>> setSubMatrices(BlockSystemView const& view,
                                                                std::vector<int> const& blocks) const override
    {
        // A serial block, kept alive beside the record as circuit blocks keep theirs.
        struct SerialBlock : BlockSubMatrix
        {
            std::shared_ptr<mfem::SparseMatrix> sparse;
        };
        auto block = std::make_shared<SerialBlock>();
        auto matrix = std::make_shared<mfem::SparseMatrix>(2);
        matrix->Set(0, 0, 1.0);
        matrix->Set(1, 1, 1e6);
        matrix->Finalize();
        block->sparse = matrix;
        block->preconditioner = std::shared_ptr<mfem::Solver>(new Identity());
        view.op.SetBlock(blocks.front(), blocks.front(), matrix.get());
        view.rhs.GetBlock(blocks.front()) = 1.0;
        view.rhs.GetBlock(blocks.front())(1) = second_load_;
        view.solution.GetBlock(blocks.front()) = 0.0;
        return {block};
    }
    std::pair<double, double> recover(mfem::BlockVector const& x, std::vector<int> const& blocks, double) const override
    {
        recovered = x.GetBlock(blocks.front()).Norml2();
        return {recovered * recovered, 1.0};
    }

  private:
    struct Identity : mfem::Solver
    {
        Identity() : mfem::Solver(2) {}
        void SetOperator(mfem::Operator const&) override {}
        void Mult(mfem::Vector const& x, mfem::Vector& y) const override { y = x; }
    };
    double second_load_;
};

// A model whose step is one block solve of the time-domain magnetic solver on a StiffBlock,
// so that a run meets the solver's own verdict on a stalled solve.
class StiffModel : public ModelTrait
{
  public:
    explicit StiffModel(double secondLoad) : block_(secondLoad) { solver_.setIterationNumber(1); }
    // Ordered as the magnetic model it stands in for.
    std::string_view getName() const override { return "electromagnetic.TimeDomainMagneticModel"; }
    std::string_view getModelName() const override { return "Stiff"; }
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    bool initialize(Domain const& domain) override
    {
        space_ = std::make_unique<FeSpaceHOne>(domain.getMesh()->getParMesh(), 1, 3, 1, 1, 0);
        manager_ = std::make_unique<WeakFormManager>(*space_, AssemblyType::Legacy, false,
                                                     MatrixType::SymmetricPositiveDefinite, false);
        return true;
    }
    std::optional<double> solve() override { return solver_.solveBlockSystem(*manager_, {&block_}); }

  private:
    StiffBlock block_;
    TimeDomainMagneticSolver solver_;
    std::unique_ptr<FeSpaceHOne> space_;
    std::unique_ptr<WeakFormManager> manager_;
};

} // namespace

TEST(TimeDomainMagneticModel, RecordsRoundTrip)
{
    TimeDomainMagneticModel model(Marker(Where::Volume, {1, 2}), 2, true, false, MagneticFormulation::TOmega);
    model.addMaterial(copper(Marker(Where::Volume, {1, 2})));
    model.getSolver()->setIterationNumber(77);
    model.getSolver()->setPreconditionerCaching(PreconditionerCaching::Off);
    Properties record;
    model.save(record);
    EXPECT_EQ(record.getJson()["Formulation"], "TOmega");
    EXPECT_EQ(record.getJson()["Name"], "electromagnetic.TimeDomainMagneticModel");
    EXPECT_EQ(record.getJson()["Solver"]["PreconditionerCaching"], "Off");

    auto restored = test::roundTrip<ModelTrait>(model);
    auto& back = dynamic_cast<TimeDomainMagneticModel&>(*restored);
    EXPECT_EQ(back.getFormulation(), MagneticFormulation::TOmega);
    EXPECT_TRUE(back.doesMagnetostaticInitialization());
    EXPECT_FALSE(back.addsRegularization());
    EXPECT_EQ(back.getSolver()->getIterationNumber(), 77);
    EXPECT_EQ(back.getSolver()->getPreconditionerCaching(), PreconditionerCaching::Off);
    EXPECT_FALSE(back.getSolver()->getLineSearch().isActive());
    ASSERT_EQ(back.getMaterials().size(), 1u);
    auto const& material = dynamic_cast<TimeDomainMagneticGeneralMaterial const&>(*back.getMaterials().front());
    EXPECT_EQ(material.getName(), "copper");
    EXPECT_TRUE(material.hasEddyCurrents());
    EXPECT_TRUE(material.isConductive());
    EXPECT_DOUBLE_EQ(*material.getConstantReluctivity(), 795.7747150262762);
    EXPECT_EQ(*material.getConstantConductivity(), 5.8e7);
    auto const& magnet = dynamic_cast<MagnetizationPropertyMethodConstant const&>(material.getMagnetizationMethod());
    EXPECT_EQ(magnet.getValue()(2), 1.2);

    // Any formulation text but "TOmega" restores an A model; "Name" is not read.
    for (char const* text : {"Bogus", "A", "Unknown", "tomega"})
    {
        Properties edited(record.getJson());
        edited.getJson()["Formulation"] = text;
        edited.getJson()["Name"] = "another";
        EXPECT_EQ(TimeDomainMagneticModel(edited).getFormulation(), MagneticFormulation::A) << text;
    }

    // A material record without methods restores with the vacuum, insulating and zero methods.
    Properties bare;
    copper()->save(bare);
    bare.getJson()["MagneticPermeabilityProperty"] = nullptr;
    bare.getJson()["ElectricConductivityProperty"] = nullptr;
    bare.getJson()["MagnetizationProperty"] = nullptr;
    TimeDomainMagneticGeneralMaterial air(bare);
    EXPECT_EQ(*air.getConstantReluctivity(), 795774.7150262763);
    EXPECT_FALSE(air.getConstantConductivity());
    EXPECT_FALSE(air.isConductive());
    EXPECT_NE(dynamic_cast<MagnetizationPropertyMethodZero const*>(&air.getMagnetizationMethod()), nullptr);

    Properties badSolver;
    model.getSolver()->save(badSolver);
    badSolver.getJson()["PreconditionerCaching"] = "geometry";
    EXPECT_THROW_MSG(TimeDomainMagneticSolver{badSolver}, std::runtime_error,
                     "Properties::load: unknown PreconditionerCaching value 'geometry' for key 'PreconditionerCaching'.");
}

TEST(TimeDomainMagneticModel, AccessorsNameTheirFormulation)
{
    TimeDomainMagneticModel tOmega(Marker(Where::Volume, true), 1, false, true, MagneticFormulation::TOmega);
    TimeDomainMagneticModel a(Marker(Where::Volume, true), 1, false, true, MagneticFormulation::A);
    std::string const electric = "only valid in the Electric formulation.";
    std::string const magnetic = "only valid in the Magnetic (T-Ω) formulation.";
    EXPECT_THROW_MSG(tOmega.getFeSpace(), std::runtime_error, "TimeDomainMagneticModel::getFeSpace: " + electric);
    EXPECT_THROW_MSG(tOmega.getMagneticVectorPotential(), std::runtime_error,
                     "TimeDomainMagneticModel::getMagneticVectorPotential: " + electric);
    EXPECT_THROW_MSG(tOmega.getMagneticVectorPotentialOld(), std::runtime_error,
                     "TimeDomainMagneticModel::getMagneticVectorPotentialOld: " + electric);
    EXPECT_THROW_MSG(a.getOmegaFeSpace(), std::runtime_error, "TimeDomainMagneticModel::getOmegaFeSpace: " + magnetic);
    EXPECT_THROW_MSG(a.getMagneticScalarPotential(), std::runtime_error,
                     "TimeDomainMagneticModel::getMagneticScalarPotential: " + magnetic);
    mfem::Array<int> offsets({0, 1, 2});
    BlockSystem system(offsets, {BlockInfo{"a", 1, BlockInfo::Field}, BlockInfo{"b", 1, BlockInfo::Field}});
    EXPECT_THROW_MSG(a.setSubMatrices(BlockSystemView{*system.op, *system.rhs, *system.solution}, {0, 1}),
                     std::runtime_error, "TimeDomainMagneticModel::setSubMatrices: expected exactly one block index");
    EXPECT_THROW_MSG(a.recover(*system.solution, {}, 1.0), std::runtime_error,
                     "TimeDomainMagneticModel::recover: expected exactly one block index");
    // Regularized, the A system has a gauge whatever the runner.
    EXPECT_FALSE(a.isSingular());
    EXPECT_TRUE(TimeDomainMagneticModel(Marker(Where::Volume, true), 1, false, false, MagneticFormulation::A).isSingular());
}

TEST(TimeDomainMagneticModel, StalledKrylovSolveIsNotConverged)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);
    mfem::ParMesh pmesh(MPI_COMM_WORLD, mesh);
    FeSpaceHOne space(&pmesh, 1, 3, 1, 1, 0);
    WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
    TimeDomainMagneticSolver solver;
    solver.setIterationNumber(1);
    StiffBlock block;
    MainProcessLog log;
    test::OutputCapture capture;
    auto const change = solver.solveBlockSystem(manager, {&block});
    std::string const printed = capture.text();
    ASSERT_TRUE(change);
    // The correction is discarded, and the step reports a change no tolerance accepts.
    EXPECT_EQ(block.recovered, 0.0);
    EXPECT_GE(*change, 1.0);
    if (worldRank() == 0)
    {
        EXPECT_NE(printed.find("[WARNING] TimeDomainMagneticModel: Iterative solver made no progress"), std::string::npos);
    }
    // A solver that is not verbose leaves the conjugate-gradient solver silent, also when it stops short.
    EXPECT_EQ(printed.find("PCG:"), std::string::npos) << printed;
    EXPECT_EQ(solver.getCgIterationCounts().size(), 1u);
    solver.clearCgIterationCounts();
    EXPECT_TRUE(solver.getCgIterationCounts().empty());

    solver.setFrozen(true);
    EXPECT_FALSE(solver.solve(manager, {}, {&block}));
    EXPECT_TRUE(solver.getCgIterationCounts().empty());
}

// A correction discarded because the residual grew leaves the step where it started, far
// from its answer: the run ends with an error naming the model on every process.
TEST(TimeDomainMagneticModel, ARunWhoseCorrectionWasDiscardedEndsWithAnError)
{
    auto simulation = Simulation::New("tdmag-discarded", writeCube(1));
    simulation->getModelManager()->addModel(std::make_shared<StiffModel>(0.01));
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    MainProcessLog log;
    test::OutputCapture capture;
    std::string message;
    try
    {
        simulation->run();
    }
    catch (ApplicationException const& e)
    {
        message = e.what();
    }
    std::string const printed = capture.text();
    EXPECT_EQ(message, "The last solve of 'Stiff Model' did not converge, so the run's results are not a solution; the "
                       "solver's own message, shown at Verbosity.WARNING and above, names the solve that stopped "
                       "short.");
    if (worldRank() == 0)
    {
        EXPECT_NE(printed.find("[WARNING] TimeDomainMagneticModel: Iterative solver made no progress (relative "
                               "residual 9.90e+01); discarding the correction"),
                  std::string::npos)
            << printed;
    }
}

// The accelerated path of order 2 takes the prescribed change as the assembled one does:
// started from A = 0, its block's essential entries are the change c, not A's present 0.
TEST(TimeDomainMagneticModel, PrescribedValueIsImposedOnceNotEveryStep)
{
    for (bool const accelerate : {false, true})
    {
        SCOPED_TRACE(accelerate ? "accelerated, order 2" : "assembled, order 1");
        auto simulation = Simulation::New("tdmag-prescribed", writeCube(3));
        auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), accelerate ? 2 : 1, false,
                                                               false, MagneticFormulation::A);
        model->addMaterial(copper());
        model->addCondition(PrescribedPotential::make());
        model->getSolver()->setRelativeTolerance(1e-12);
        model->getSolver()->setUseHighOrderAcceleration(accelerate);
        simulation->getModelManager()->addModel(model);
        auto runner = std::make_shared<UnsteadyRunner>(1.0, 1e-4, 1);
        simulation->setRunner(runner);
        {
            test::OutputCapture quiet;
            runner->advance(3);
        }
        auto& A = model->getMagneticVectorPotential().getGridFunction();
        auto& space = *A.ParFESpace();
        mfem::ParGridFunction exact(&space);
        mfem::VectorConstantCoefficient value(mfem::Vector({0.0, 0.0, PrescribedPotential::c}));
        exact.ProjectCoefficient(value);
        mfem::Array<int> boundary(space.GetParMesh()->bdr_attributes.Max());
        boundary = 1;
        mfem::Array<int> dofs;
        space.GetEssentialTrueDofs(boundary, dofs);
        mfem::Vector held, wanted;
        A.GetTrueDofs(held);
        exact.GetTrueDofs(wanted);
        double largest = 0.0;
        for (int dof : dofs) largest = std::max(largest, std::abs(held(dof) - wanted(dof)));
        MPI_Allreduce(MPI_IN_PLACE, &largest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        // After three steps the boundary holds the prescribed value, not a multiple of it.
        EXPECT_LT(largest, 1e-12 * PrescribedPotential::c);

        // A frozen solver leaves the field as it is and records no solve.
        model->getSolver()->setFrozen(true);
        model->getSolver()->clearCgIterationCounts();
        mfem::Vector const before(A);
        {
            test::OutputCapture quiet;
            runner->advance(1);
        }
        EXPECT_TRUE(model->getSolver()->getCgIterationCounts().empty());
        mfem::Vector difference(A);
        difference -= before;
        EXPECT_EQ(difference.Normlinf(), 0.0);
        simulation.reset();
    }
}

// Of the model's outputs, exactly the eight that are not internal are found by name, in
// both formulations; the internal ones are reached only through their engines.
TEST(TimeDomainMagneticModel, OutputsRegisterTheirPublicNames)
{
    std::vector<std::string> const visible = {
        "Magnetic Flux Density",          "Magnetic Field", "Electric Conductivity", "Magnetic Energy Density",
        "Relative Magnetic Permeability", "Remanence Flux Density", "Electric Current Density", "Ohmic Heating"};
    for (auto formulation : {MagneticFormulation::A, MagneticFormulation::TOmega})
    {
        TimeDomainMagneticModel model(Marker(Where::Volume, true), 1, false, true, formulation);
        CoefficientFunctionManager functions;
        std::size_t const builtins = functions.listFunctions().size();
        model.registerCoefficientFunctions(functions);
        EXPECT_EQ(functions.listFunctions().size(), builtins + visible.size());
        for (auto const& name : visible)
            EXPECT_TRUE(functions.hasCffVector(name) || functions.hasCffScalar(name) || functions.hasCffMatrix(name))
                << name;
        for (auto const* hidden :
             {"Lorentz Force Density", "Eddy Electric Current Density", "Magnetic Vector Potential", "Field Power"})
            EXPECT_FALSE(functions.hasCffVector(hidden) || functions.hasCffScalar(hidden)) << hidden;
        EXPECT_EQ(functions.getCffVector("Remanence Flux Density")->getDimension(),
                  functions.getCffVector("Magnetic Flux Density")->getDimension());
        // Fields the model never registers, named all the same.
        CffCurlCurrentVectorPotential const curlT(model);
        CffMagneticFieldOld const fieldOld(model);
        CffMagneticFluxDensityOld const fluxOld(model);
        EXPECT_EQ(curlT.getName(), "Curl Current Vector Potential");
        EXPECT_TRUE(curlT.isInternalOnly());
        EXPECT_EQ(curlT.getDimension(), functions.getCffVector("Electric Current Density")->getDimension());
        EXPECT_EQ(fieldOld.getName(), "Magnetic Field-Old");
        EXPECT_FALSE(fieldOld.isInternalOnly());
        EXPECT_EQ(fluxOld.getName(), "Magnetic Flux Density-Old");
        EXPECT_FALSE(fluxOld.isInternalOnly());
        EXPECT_FALSE(functions.hasCffVector("Magnetic Field-Old") || functions.hasCffVector("Magnetic Flux Density-Old"));
        // The previous step's field exists only in an eddy-current T-Omega run: elsewhere its
        // engine has no fields to read and says so, rather than read none.
        EXPECT_THROW_MSG(CffMagneticFieldOld::CffEngine{model}, std::runtime_error,
                         "CffMagneticFieldOld: the previous-step fields exist only in the eddy-current T-Ω solve.");
    }
}

// In a material of relative permeability 1000: mu_r is 1000, the conductivity that of the
// material, and an engine built twice gives the same value; a steady run has no eddy
// current, and engines of the other formulation's fields are refused naming it.
TEST(TimeDomainMagneticModel, MaterialOutputsAndFormulationGuards)
{
    auto simulation = Simulation::New("tdmag-outputs", writeCube(2));
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           MagneticFormulation::A);
    model->addMaterial(copper());
    simulation->getModelManager()->addModel(model);
    model->initialize(*simulation->getDomain());
    model->registerCoefficientFunctions(*simulation->getCoefficientManager());
    auto const& functions = *simulation->getCoefficientManager();
    auto& mesh = model->getMesh();
    if (mesh.GetNE() > 0)
    {
        auto* T = mesh.GetElementTransformation(0);
        mfem::IntegrationPoint ip;
        ip.Set3(0.25, 0.5, 0.75);
        T->SetIntPoint(&ip);
        auto mur = functions.getCffScalar("Relative Magnetic Permeability");
        EXPECT_NEAR(const_cast<mfem::Coefficient&>(*mur->getEngine()).Eval(*T, ip), 1000.0, 1e-9);
        EXPECT_NEAR(const_cast<mfem::Coefficient&>(*mur->getEngine()).Eval(*T, ip), 1000.0, 1e-9);
        mfem::DenseMatrix sigma;
        const_cast<mfem::MatrixCoefficient&>(*functions.getCffMatrix("Electric Conductivity")->getEngine())
            .Eval(sigma, *T, ip);
        EXPECT_DOUBLE_EQ(sigma(1, 1), 5.8e7);
        model->getMagneticVectorPotential().getGridFunction().Randomize(3);
        model->getMagneticVectorPotentialOld().getGridFunction() = 0.0;
        mfem::Vector j(3);
        CffEddyElectricCurrentDensity::CffEngine(*model).Eval(j, *T, ip);
        EXPECT_EQ(j.Normlinf(), 0.0);
        // The previous step's flux density is curl A_old.
        model->getMagneticVectorPotentialOld().getGridFunction() = model->getMagneticVectorPotential().getGridFunction();
        mfem::Vector B(3), Bold(3);
        const_cast<mfem::VectorCoefficient&>(*functions.getCffVector("Magnetic Flux Density")->getEngine()).Eval(B, *T, ip);
        const_cast<mfem::VectorCoefficient&>(*CffMagneticFluxDensityOld(*model).getEngine()).Eval(Bold, *T, ip);
        EXPECT_GT(B.Normlinf(), 0.0);
        Bold -= B;
        EXPECT_EQ(Bold.Normlinf(), 0.0);
        model->getMagneticVectorPotentialOld().getGridFunction() = 0.0;
        EXPECT_EQ(CffElectricCurrentDensity::CffEngine(*model).coefficientOrder(), 1);
    }
    // The heat source offered to other models is the ohmic heating.
    Coupling::CouplingRegistry couplings;
    model->provideCouplings(couplings);
    auto const sources = couplings.getAll<Coupling::VolumetricHeatSource>();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_NE(dynamic_cast<CffOhmicHeating::CffEngine const*>(sources.front().get()), nullptr);
    EXPECT_THROW_MSG(CffMagneticScalarPotential::CffEngine{*model}, std::runtime_error,
                         "TimeDomainMagneticModel::getMagneticScalarPotential: only valid in the Magnetic (T-Ω) "
                         "formulation.");
    simulation.reset();
}

// Which switch adds which of the general material's forms, in the order the model assembles
// them; in T-Omega a method given as a reluctivity tensor has no permeability to weigh grad
// Omega by, and the material is refused by name in words a script's user reads.
TEST(TimeDomainMagneticModel, GeneralMaterialFormsFollowTheSwitches)
{
    auto simulation = Simulation::New("tdmag-forms", writeCube(1));
    FeSpaceHCurl space(simulation->getDomain()->getMesh()->getParMesh(), 1, 3, 1, 0);
    TimeDomainMagneticModel regularized(Marker(Where::Volume, true), 1, false, true, MagneticFormulation::A);
    TimeDomainMagneticModel plain(Marker(Where::Volume, true), 1, false, false, MagneticFormulation::A);
    // The eddy-current term reads the suppression marks a model makes as it initialises.
    regularized.initialize(*simulation->getDomain());
    plain.initialize(*simulation->getDomain());
    auto const named = [](auto const& forms) {
        std::vector<std::string> names;
        for (auto const& form : forms)
        {
            std::string name(form->getName());
            name = name.substr(name.rfind("::") + 2);
            names.push_back(name.substr(0, name.find('(')));
        }
        return names;
    };
    auto const insulator = std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "air", Marker(Where::Volume, true), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(),
        std::make_shared<ElectricConductivityPropertyMethodInsulating>(),
        std::make_shared<MagnetizationPropertyMethodZero>(), true);
    using Names = std::vector<std::string>;
    struct Case
    {
        std::shared_ptr<TimeDomainMagneticGeneralMaterial> material;
        TimeDomainMagneticModel* model;
        bool unsteady, magnetostatic;
        Names bilinear, linear;
    };
    Case const cases[] = {
        {copper(), &regularized, true, false, {"CurlNuCurl", "EddyCurrent", "Regularization"}, {"RemanenceSource"}},
        {copper(), &regularized, true, true, {"CurlNuCurl", "Regularization"}, {"RemanenceSource"}},
        {copper(), &regularized, false, false, {"CurlNuCurl", "Regularization"}, {"RemanenceSource"}},
        {copper(), &plain, true, false, {"CurlNuCurl", "EddyCurrent"}, {"RemanenceSource"}},
        {insulator, &regularized, true, false, {"CurlNuCurl", "Regularization"}, {}},
    };
    for (auto const& c : cases)
    {
        if (c.unsteady)
            simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1e-3, 1));
        else
            simulation->setRunner(std::make_shared<SteadyRunner>(1));
        WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
        // The remanence engine reads the model's own materials.
        c.model->clearMaterials();
        c.model->addMaterial(c.material);
        c.material->registerWeakForms(*c.model, manager, c.magnetostatic);
        EXPECT_EQ(named(manager.field(0).getBilinearForms()), c.bilinear) << c.material->getName() << c.unsteady;
        EXPECT_EQ(named(manager.field(0).getLinearForms()), c.linear) << c.material->getName() << c.unsteady;
    }

    TimeDomainMagneticModel tOmega(Marker(Where::Volume, true), 1, false, true, MagneticFormulation::TOmega);
    WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
    TimeDomainMagneticGeneralMaterial tensor("core", Marker(Where::Volume, true),
                                             std::make_shared<MagneticPermeabilityPropertyMethodConstantTensor>(
                                                 FixedMatrix::Orthotropic(1e3, 1e3, 5e2)),
                                             nullptr, nullptr, false);
    EXPECT_THROW_MSG(tensor.registerWeakForms(tOmega, manager, false), std::runtime_error,
                     "TimeDomainMagneticGeneralMaterial::registerWeakForms: the permeability method does not "
                     "implement getPermeability(); the Magnetic (T-Ω) formulation requires it.");
    EXPECT_TRUE(manager.field(0).getBilinearForms().empty());
    simulation.reset();
}

namespace {

// A first-order A model of one conductor filling the mesh, stepping by 0.1 s.
std::shared_ptr<TimeDomainMagneticModel> conductorOfAModel(Simulation& simulation, double sigma)
{
    simulation.setRunner(std::make_shared<UnsteadyRunner>(1.0, 0.1, 1));
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           MagneticFormulation::A);
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "conductor", Marker(Where::Volume, true), nullptr,
        std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma), nullptr, true));
    simulation.getModelManager()->addModel(model);
    return model;
}

// Calls `check(T, ip, e)` at the centre of each local cell.
template <typename Check>
void atCellCentres(mfem::ParMesh& mesh, Check&& check)
{
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        mfem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        T->SetIntPoint(&ip);
        check(*T, ip, e);
    }
}

} // namespace

// In a transient run the eddy current is -sigma (A - A_old)/dt, and it heats by
// |J|^2 / (sigma + 0.001); below 0.001 S/m there is no resistive heating.
TEST(TimeDomainMagneticModel, EddyCurrentAndItsHeating)
{
    for (double sigma : {2.0, 0.0009})
    {
        auto simulation = Simulation::New("tdmag-heating", writeCube(2));
        auto model = conductorOfAModel(*simulation, sigma);
        model->initialize(*simulation->getDomain());
        mfem::VectorFunctionCoefficient field(3, [](mfem::Vector const& x, mfem::Vector& A) {
            A.SetSize(3);
            A(0) = 1.0 + x(1);
            A(1) = 2.0;
            A(2) = x(0);
        });
        model->getMagneticVectorPotential().getGridFunction().ProjectCoefficient(field);
        model->getMagneticVectorPotentialOld().getGridFunction() = 0.0;
        CffElectricCurrentDensity::CffEngine current(*model);
        CffOhmicHeating::CffEngine heating(*model);
        atCellCentres(model->getMesh(), [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, int) {
            mfem::Vector j(3);
            current.Eval(j, T, ip);
            EXPECT_NEAR(j(1), -sigma * 2.0 / 0.1, 1e-9 * sigma);
            double const q = heating.Eval(T, ip);
            EXPECT_NEAR(q, sigma > 0.001 ? (j * j) / (sigma + 0.001) : 0.0, 1e-9 * (j * j));
        });
        simulation.reset();
    }
}

// A mesh read again with fewer cells starts with no cell's eddy current suppressed: the
// flags of the old cells, which a coil had set, are not read on the new ones.
TEST(TimeDomainMagneticModel, AReloadedMeshCarriesEddyCurrentsInEveryCell)
{
    double const sigma = 2.0;
    auto simulation = Simulation::New("tdmag-reload", writeCube(3));
    auto model = conductorOfAModel(*simulation, sigma);
    simulation->initialize();
    *MeshFieldManager::get<vornel::Electromagnetics::Common::VarEddyCurrentSuppression>(&model->getMesh()).gf = 1.0;
    simulation->getDomain()->loadMesh(writeCube(2), {}, {}, Mesh::NonConformingOption::defaultOption(),
                                      MeshOrdering::NONE, Partitioning::Balanced);
    auto& mesh = model->getMesh();
    ASSERT_EQ(mesh.GetGlobalNE(), 8);
    mfem::Vector along(3);
    along = 0.0;
    along(1) = 2.0;
    mfem::VectorConstantCoefficient field(along);
    model->getMagneticVectorPotential().getGridFunction().ProjectCoefficient(field);
    model->getMagneticVectorPotentialOld().getGridFunction() = 0.0;
    CffElectricCurrentDensity::CffEngine current(*model);
    atCellCentres(mesh, [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, int e) {
        mfem::Vector j(3);
        current.Eval(j, T, ip);
        EXPECT_NEAR(j(1), -sigma * 2.0 / 0.1, 1e-9 * sigma) << "cell " << e;
    });
    simulation.reset();
}

// A stranded winding carries its impressed current only: its cells get no eddy-current
// term, so a copper winding gives the transient field of an insulating one, while the
// permeable copper bar beside it, which is no winding, still carries eddy currents. So in
// A, on the high-order accelerator's matrix-free path, and in T-Omega, where T vanishes in
// the winding as outside the conductors.
TEST(TimeDomainMagneticModel, AStrandedWindingCarriesNoEddyCurrents)
{
    namespace coil = vornel::test::coil;
    struct Case
    {
        char const* what;
        MagneticFormulation formulation;
        int order;
        bool accelerate;
        // The accelerated path with a suppressed winding applies the model's forms, whose
        // Newton step the Tikhonov term of its operator leaves short by about 1e-6 after one
        // inner iteration; the insulating winding's constant path has none.
        double tolerance;
    };
    for (auto const& c : {Case{"A", MagneticFormulation::A, 1, false, 1e-8},
                          Case{"A, accelerated at order 2", MagneticFormulation::A, 2, true, 1e-5},
                          Case{"T-Omega", MagneticFormulation::TOmega, 1, false, 1e-10}})
    {
        SCOPED_TRACE(c.what);
        bool const tOmega = c.formulation == MagneticFormulation::TOmega;
        // B at the centre of each local cell, the partition being the same in both runs.
        mfem::Vector fields[2];
        for (int k = 0; k < 2; ++k)
        {
            double const windingConductivity = k == 0 ? 5.8e7 : 0.0;
            coil::CoilRun run("tdmag-stranded-eddy", coil::writeTwoBars(1), !tOmega, false, c.order);
            if (tOmega)
            {
                run.magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), c.order, false,
                                                                         true, MagneticFormulation::TOmega);
                // The winding's terminals lie on the surface, where the coil needs the flux held.
                run.magnetic->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
                    "surface", Marker(Where::Boundary, true)));
                run.simulation->getModelManager()->addModel(run.magnetic);
            }
            run.magnetic->clearMaterials();
            run.magnetic->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
                "winding", Marker(Where::Volume, {1}), nullptr,
                windingConductivity > 0.0
                    ? std::make_shared<ElectricConductivityPropertyMethodConstant>(windingConductivity)
                    : nullptr,
                nullptr, true));
            run.magnetic->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
                "air", Marker(Where::Volume, {2}), nullptr, nullptr, nullptr, false));
            run.magnetic->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
                "bar", Marker(Where::Volume, {3}), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(100.0),
                std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7), nullptr, true));
            run.magnetic->getSolver()->setRelativeTolerance(1e-12);
            run.magnetic->getSolver()->setUseHighOrderAcceleration(c.accelerate);
            run.simulation->setRunner(std::make_shared<UnsteadyRunner>(2.0, 1.0, 1));
            run.add(std::make_shared<Electromagnetics::ExcitationCoil::CoilSpecification>(
                "winding", Marker(Where::Volume, {1}),
                std::make_shared<Electromagnetics::ExcitationCoil::CoilTopologyOpen>(Marker(Where::Boundary, {7}),
                                                                                     Marker(Where::Boundary, {9})),
                std::make_shared<Electromagnetics::ExcitationCoil::CoilTypeStranded>(
                    100, std::make_shared<Electromagnetics::ExcitationCoil::StrandedWireSpecificationFillRatio>(1.0)),
                coil::current(1.0)));
            {
                test::OutputCapture quiet;
                run.simulation->getModelManager()->addModel(run.model);
                run.simulation->run();
            }
            EXPECT_EQ(run.magnetic->solvesEddyCurrentsTOmega(), tOmega);
            auto& mesh = run.pmesh();
            CffMagneticFluxDensity::CffEngine flux(*run.magnetic);
            fields[k].SetSize(3 * mesh.GetNE());
            for (int e = 0; e < mesh.GetNE(); ++e)
            {
                auto* T = mesh.GetElementTransformation(e);
                auto const& centre = mfem::Geometries.GetCenter(mesh.GetElementGeometry(e));
                T->SetIntPoint(&centre);
                mfem::Vector B(fields[k].GetData() + 3 * e, 3);
                flux.Eval(B, *T, centre);
            }
            // Nor does the published eddy current, of which the heat source that other models
            // take is made, count any in the winding.
            CffEddyElectricCurrentDensity::CffEngine eddy(*run.magnetic);
            auto inside = [&](int attribute) {
                return coil::integrate(
                    mesh, [&](int e) { return mesh.GetAttribute(e) == attribute; },
                    [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
                        mfem::Vector j(3);
                        eddy.Eval(j, T, ip);
                        return j.Norml2();
                    });
            };
            EXPECT_GT(inside(3), 0.0);
            EXPECT_EQ(inside(1), 0.0);
        }
        double const scale = std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, fields[1], fields[1]));
        ASSERT_GT(scale, 0.0);
        fields[0] -= fields[1];
        EXPECT_LT(std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, fields[0], fields[0])), c.tolerance * scale);
    }
}

// The A system is condensed to the dofs on element boundaries unless a model provides a
// circuit, whose block couples to all of A, or the accelerator applies the full operator (a
// voltage-driven solid coil provides one until its pieces are counted, and none once an earlier
// run counted one piece, though the model holds it as a contribution). The A system is
// assembled by the fast path wherever it has no interior dofs to condense (hexahedra of order
// 2 have them, tetrahedra only from order 3) and the accelerator does not take over from
// order 2. The Omega system of T-Omega is condensed unless T, which couples to all of Omega,
// is solved with it (eddy currents), and is never assembled by the fast path; condensed, its
// block holds the dofs on element boundaries only. A stepped A system of constant materials is
// kept from step to step: the library's integrators assemble it once.
TEST(TimeDomainMagneticModel, ChoosesStaticCondensationAndFastAssembly)
{
    namespace coil = vornel::test::coil;
    enum class Circuit
    {
        None,
        StrandedVoltage,
        SolidVoltage,
        SolidVoltageOfOnePiece,
    };
    struct Case
    {
        char const* what;
        MagneticFormulation formulation;
        int order;
        mfem::Element::Type cells;
        bool accelerate;
        Circuit circuit;
        // The T-Omega material conducts: with the transient runner, T is solved too.
        bool conducting;
        bool condense;
        bool fast;
        bool stepped = false;
    };
    auto constexpr A = MagneticFormulation::A;
    auto constexpr TOmega = MagneticFormulation::TOmega;
    auto constexpr hex = mfem::Element::HEXAHEDRON;
    auto constexpr tet = mfem::Element::TETRAHEDRON;
    auto constexpr none = Circuit::None;
    for (auto const& c :
         {Case{"hexahedra of order 1", A, 1, hex, false, none, true, true, true},
          Case{"hexahedra of order 2", A, 2, hex, false, none, true, true, false},
          Case{"tetrahedra of order 2", A, 2, tet, false, none, true, true, true},
          Case{"tetrahedra of order 3", A, 3, tet, false, none, true, true, false},
          Case{"accelerated, order 1", A, 1, hex, true, none, true, false, true},
          Case{"accelerated, order 2", A, 2, hex, true, none, true, false, false},
          Case{"a voltage-driven coil", A, 2, hex, false, Circuit::StrandedVoltage, true, false, true},
          Case{"a voltage-driven solid coil", A, 2, hex, false, Circuit::SolidVoltage, true, false, false, true},
          Case{"a voltage-driven solid coil of one piece", A, 2, hex, false, Circuit::SolidVoltageOfOnePiece, true,
               true, false, true},
          Case{"hexahedra of order 1, stepped", A, 1, hex, false, none, true, true, false, true},
          Case{"T-Omega, order 2", TOmega, 2, hex, false, none, false, true, false, true},
          Case{"T-Omega, order 1", TOmega, 1, hex, false, none, false, true, false, true},
          Case{"T-Omega with eddy currents", TOmega, 2, hex, false, none, true, false, false, true}})
    {
        SCOPED_TRACE(c.what);
        auto const mesh = vornel::test::writeSharedMesh(
            std::format("tdmag-choice-{}-np{}.mesh", c.cells == hex ? "hex" : "tet", worldSize()),
            [&] { return mfem::Mesh::MakeCartesian3D(2, 2, 2, c.cells, 0.01, 0.01, 0.1); });
        bool const tOmega = c.formulation == TOmega;
        coil::CoilRun run("tdmag-choice", mesh, !tOmega, false, c.order);
        if (tOmega)
        {
            run.magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), c.order, false, true,
                                                                     TOmega);
            run.magnetic->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
                "block", Marker(Where::Volume, true), nullptr,
                c.conducting ? std::make_shared<ElectricConductivityPropertyMethodConstant>(1e6) : nullptr, nullptr,
                true));
            run.magnetic->addCondition(TangentialMagneticFieldBoundaryCondition::Constant(
                "applied", Marker(Where::Boundary, true), 0.0, 0.0, 1000.0));
            run.simulation->getModelManager()->addModel(run.magnetic);
        }
        run.magnetic->getSolver()->setUseHighOrderAcceleration(c.accelerate);
        if (c.stepped)
            run.simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-3, 1e-3, 1));
        else
            run.simulation->setRunner(std::make_shared<SteadyRunner>(1));
        auto const voltage = [](double resistance) {
            return std::make_shared<Electromagnetics::ExcitationCoil::CoilExcitationVoltage>(
                std::make_shared<CffConstantScalar>(1.0), std::make_shared<CffConstantScalar>(resistance));
        };
        if (c.circuit == Circuit::StrandedVoltage)
            run.add(coil::bar(std::make_shared<Electromagnetics::ExcitationCoil::CoilTypeStranded>(
                                  10, std::make_shared<Electromagnetics::ExcitationCoil::StrandedWireSpecificationFillRatio>(1.0)),
                              voltage(1.0)));
        if (c.circuit == Circuit::SolidVoltage || c.circuit == Circuit::SolidVoltageOfOnePiece)
        {
            auto const solid = coil::bar(std::make_shared<Electromagnetics::ExcitationCoil::CoilTypeSolid>(), voltage(0.0));
            run.add(solid);
            ASSERT_TRUE(solid->isActive());
            if (c.circuit == Circuit::SolidVoltageOfOnePiece) solid->setGroupIds({0});
        }
        run.initialize();
        run.magnetic->registerForms(*run.simulation->getModelManager(), false);
        auto& manager = run.magnetic->getWeakFormManager();
        EXPECT_EQ(manager.numberOfFields(), tOmega && c.conducting ? 2 : 1);
        EXPECT_EQ(manager.field(0).usesStaticCondensation(), c.condense);
        EXPECT_EQ(manager.getCeedAssembly(), c.fast);
        if (!tOmega || c.conducting) continue;
        // An assembly leaves the block on the space the condensation keeps: smaller than
        // Omega's from order 2 on hexahedra, which have interior dofs. The solve recovers
        // them: in a box of one material Omega is -H0 z at every node.
        manager.field(0).assembleAndFinalize();
        int const block = Parallel::GetSum(run.magnetic->getBlockInfos().front().size);
        int const omega = Parallel::GetSum(run.magnetic->getOmegaFeSpace().GetTrueVSize());
        if (c.order == 1)
            EXPECT_EQ(block, omega);
        else
            EXPECT_LT(block, omega);
        manager.field(0).update();
        run.magnetic->getSolver()->setRelativeTolerance(1e-13);
        {
            test::OutputCapture quiet;
            run.magnetic->solve();
        }
        mfem::FunctionCoefficient exact([](mfem::Vector const& x) { return -1000.0 * x(2); });
        EXPECT_LT(run.magnetic->getMagneticScalarPotential().getGridFunction().ComputeMaxError(exact), 1e-10 * 100.0);
    }
}

TEST(TimeDomainMagneticModel, PropertiesPanel)
{
    TimeDomainMagneticModel model(Marker(Where::Volume, true), 2, true, true, MagneticFormulation::TOmega);
    EXPECT_TRUE(model.isPropertiesPanelVisible());
    auto const panel = model.getPropertiesPanel();
    EXPECT_EQ(panel.getProperties().getJson(),
              nlohmann::json::parse(R"([
                {"ClassName":"ux.common.TextWidgetElement","Field":"Name","Label":"Time-Domain Magnetic","IsReadOnly":false},
                {"ClassName":"ux.common.ToggleWidgetElement","Label":"Magnetostatic Initialization",
                 "Field":"DoMagnetostaticInitialization"},
                {"ClassName":"ux.common.NumberWidgetElement","Label":"Element Order","Field":"Order"}])"));
}
