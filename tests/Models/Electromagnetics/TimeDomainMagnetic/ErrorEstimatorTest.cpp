// The error estimator of the time-domain magnetic model: a flux density that the space
// holds exactly has no error anywhere, a varying one has, the marking is strict, and what
// cannot be estimated is refused naming the estimator.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <functional>
#include <format>
#include <limits>
#include <vector>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;
using vornel::test::worldSize;

namespace {

// Two materials, iron (mu_r 100) below z = 0.01 and air above, on a 4 x 4 x 4 cube.
struct Block
{
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;

    Block(MagneticFormulation formulation, int order)
    {
        auto const file = vornel::test::writeSharedMesh(std::format("tdmag-estimator-np{}.mesh", worldSize()), [] {
            auto mesh = mfem::Mesh::MakeCartesian3D(4, 4, 4, mfem::Element::HEXAHEDRON, 0.02, 0.02, 0.02);
            mfem::Vector c(3);
            for (int e = 0; e < mesh.GetNE(); ++e)
            {
                mesh.GetElementCenter(e, c);
                mesh.SetAttribute(e, c(2) < 0.01 ? 1 : 2);
            }
            mesh.SetAttributes();
            return mesh;
        });
        simulation = Simulation::New("tdmag-estimator", file);
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true, formulation);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "iron", Marker(Where::Volume, {1}), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(100.0),
            nullptr, nullptr, false));
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {2}),
                                                                               nullptr, nullptr, nullptr, false));
        simulation->getModelManager()->addModel(model);
        model->initialize(*simulation->getDomain());
    }
    ~Block() { simulation.reset(); }

    void setPotential(std::function<void(mfem::Vector const&, mfem::Vector&)> const& A)
    {
        mfem::VectorFunctionCoefficient coefficient(3, A);
        model->getMagneticVectorPotential().getGridFunction().ProjectCoefficient(coefficient);
    }

    int marked() const
    {
        mfem::Array<mfem::Refinement> marks;
        model->meshRefinement(marks);
        int count = marks.Size();
        MPI_Allreduce(MPI_IN_PLACE, &count, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        return count;
    }
};

} // namespace

TEST(TimeDomainMagneticRefinement, ExactFluxHasNoErrorAndAVaryingOneHas)
{
    Block block(MagneticFormulation::A, 1);
    auto& estimator = block.model->getRefinement();
    // Zero: no energy, so every relative result is 0 and nothing is marked.
    EXPECT_EQ(estimator.computeErrorEstimate(), 0.0);
    EXPECT_EQ(estimator.computeResidualErrorIndicator(), 0.0);
    EXPECT_EQ(estimator.computeCompleteResidualErrorIndicator(), 0.0);
    EXPECT_EQ(block.marked(), 0);

    // B = (0, 0, 1) everywhere: B.n is continuous, but H = nu B jumps tangentially only
    // where B has a tangential part, which it has not on the z = 0.01 interface.
    block.setPotential([](mfem::Vector const& x, mfem::Vector& A) {
        A.SetSize(3);
        A(0) = -0.5 * x(1);
        A(1) = 0.5 * x(0);
        A(2) = 0.0;
    });
    EXPECT_LT(estimator.computeErrorEstimate(), 1e-12);
    EXPECT_LT(estimator.computeResidualErrorIndicator(), 1e-12);
    mfem::Vector errors;
    double const energy = estimator.computeElementErrorsSquared(errors);
    EXPECT_EQ(errors.Size(), block.model->getMesh().GetNE());
    double const volume = 0.02 * 0.02 * 0.02;
    // Half the cube is iron (nu0/100), half air (nu0), both with |B| = 1.
    EXPECT_NEAR(Parallel::GetSum(energy), 0.5 * volume * vacuumReluctivity * 1.01, 1e-9 * volume * vacuumReluctivity);

    // B = (0, 0, 2 x): not in the lowest-order space's curls, so both estimates see error
    // and the worst elements get marked; a fraction of 1 marks none (strictly greater).
    block.setPotential([](mfem::Vector const& x, mfem::Vector& A) {
        A.SetSize(3);
        A(0) = 0.0;
        A(1) = x(0) * x(0);
        A(2) = 0.0;
    });
    EXPECT_GT(estimator.computeErrorEstimate(), 1e-3);
    EXPECT_GT(estimator.computeResidualErrorIndicator(), 1e-3);
    // At order 1 without source currents the complete indicator adds nothing.
    EXPECT_DOUBLE_EQ(estimator.computeCompleteResidualErrorIndicator(), estimator.computeResidualErrorIndicator());
    int const some = block.marked();
    EXPECT_GT(some, 0);
    EXPECT_LT(some, static_cast<int>(block.model->getMesh().GetGlobalNE()));
    estimator.setMarkingFraction(1.0);
    EXPECT_EQ(block.marked(), 0);
}

TEST(TimeDomainMagneticRefinement, RefusalsNameTheEstimator)
{
    {
        Block block(MagneticFormulation::A, 1);
        auto& estimator = block.model->getRefinement();
        for (double bad : {0.0, 1.5, -0.3, std::numeric_limits<double>::quiet_NaN()})
            EXPECT_THROW_MSG(estimator.setMarkingFraction(bad), std::runtime_error,
                             "TimeDomainMagneticRefinement::setMarkingFraction: fraction must be in (0, 1].");
        EXPECT_EQ(estimator.getMarkingFraction(), 0.3);

        // The face-jump field needs its mesh field; once created, a uniform field has no jump.
        mfem::Vector B({0.0, 0.0, 1.0});
        mfem::VectorConstantCoefficient uniform(B);
        auto const& mesh = *block.simulation->getDomain()->getMesh();
        EXPECT_THROW(ComputeErrorEstimator(mesh, uniform), std::runtime_error);
        auto field = MeshFieldManager::create<VarErrorEstimator>(mesh, 7.0);
        ComputeErrorEstimator(mesh, uniform);
        EXPECT_EQ(field.gf->Normlinf(), 0.0);
    }
    Block block(MagneticFormulation::TOmega, 1);
    auto& estimator = block.model->getRefinement();
    EXPECT_THROW_MSG(estimator.computeErrorEstimate(), std::runtime_error,
                     "TimeDomainMagneticRefinement::computeErrorEstimate: Zienkiewicz-Zhu flux recovery is only "
                     "available for the A (vector-potential) formulation after a solve.");
    mfem::Vector errors(3);
    EXPECT_EQ(estimator.computeElementErrorsSquared(errors), 0.0);
    EXPECT_EQ(errors.Size(), 0);
    EXPECT_EQ(estimator.computeResidualErrorIndicator(), 0.0);
    EXPECT_EQ(block.marked(), 0);
}

// A smooth field interpolated on meshes of halving size: the residual indicator falls by
// about 2 per halving at order 1, and at least by 2^p at order 2 (the interpolant's face
// jumps fall faster there).
TEST(TimeDomainMagneticRefinement, ResidualIndicatorFallsWithTheMeshSize)
{
    auto indicator = [](int n, int order) {
        auto const file = vornel::test::writeSharedMesh(std::format("tdmag-estimator-rate-{}-np{}.mesh", n, worldSize()),
                                                        [n] {
                                                            return mfem::Mesh::MakeCartesian3D(
                                                                n, n, n, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
                                                        });
        auto simulation = Simulation::New("tdmag-estimator-rate", file);
        auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true,
                                                               MagneticFormulation::A);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, true),
                                                                               nullptr, nullptr, nullptr, false));
        simulation->getModelManager()->addModel(model);
        model->initialize(*simulation->getDomain());
        mfem::VectorFunctionCoefficient smooth(3, [](mfem::Vector const& x, mfem::Vector& A) {
            A.SetSize(3);
            A = 0.0;
            A(2) = std::sin(M_PI * x(0)) * std::sin(M_PI * x(1)) * std::cos(0.5 * M_PI * x(2));
        });
        model->getMagneticVectorPotential().getGridFunction().ProjectCoefficient(smooth);
        double const value = model->getRefinement().computeResidualErrorIndicator();
        simulation.reset();
        return value;
    };
    for (int order : {1, 2})
    {
        double const coarse = indicator(4, order);
        double const fine = indicator(8, order);
        double const rate = std::log2(coarse / fine);
        if (order == 1)
            EXPECT_NEAR(rate, 1.0, 0.35) << coarse << " -> " << fine;
        else
            EXPECT_GT(rate, order - 0.35) << coarse << " -> " << fine;
    }
}

// A ball of mu_r 1000 in a field that is uniform far from it, inside a sphere of twice its
// radius where the tangential field is held: the cells follow the ball's surface, so the
// solution is smooth on either side of every face and its face jumps fall like h^p under
// uniform refinement, the indicator with them. From the coarsest meshes the rate rises
// towards p (order 1: 0.76, 0.92, then 0.96 a level further; order 2: 1.89).
TEST(TimeDomainMagneticRefinement, ResidualIndicatorFallsOnAPermeableBall)
{
    constexpr double radius = 0.01;
    auto indicator = [](int order, int refinements) {
        auto const file = vornel::test::writeSharedMesh(
            std::format("tdmag-estimator-ball-{}-np{}.mesh", refinements, worldSize()), [refinements] {
                auto mesh = vornel::test::cubedBall(4, radius, 2 * radius, 2);
                for (int i = 0; i < refinements; ++i) mesh.UniformRefinement();
                return mesh;
            });
        auto simulation = Simulation::New("tdmag-estimator-ball", file);
        auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true,
                                                               MagneticFormulation::A);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "iron", Marker(Where::Volume, {1}), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1000.0),
            nullptr, nullptr, false));
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {2}),
                                                                               nullptr, nullptr, nullptr, false));
        model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant(
            "applied", Marker(Where::Boundary, true), 0.0, 0.0, 1000.0));
        model->getSolver()->setRelativeTolerance(1e-10);
        model->getSolver()->setIterationNumber(2000);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        {
            test::OutputCapture quiet;
            simulation->run();
        }
        double const value = model->getRefinement().computeResidualErrorIndicator();
        simulation.reset();
        return value;
    };
    struct Case
    {
        int order;
        int levels;
        double band;
    };
    for (auto const& [order, levels, band] : {Case{1, 2, 0.15}, Case{2, 1, 0.2}})
    {
        std::vector<double> values;
        for (int level = 0; level <= levels; ++level) values.push_back(indicator(order, level));
        EXPECT_GT(values[0], 0.0);
        for (int level = 1; level < levels; ++level) EXPECT_LT(values[level], values[level - 1]) << "order " << order;
        double const rate = std::log2(values[levels - 1] / values[levels]);
        EXPECT_NEAR(rate, order, band) << "order " << order << ": " << values[levels - 1] << " -> " << values[levels];
    }
}
