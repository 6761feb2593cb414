// Newton's method on a saturating sphere: a ball of radius R of iron with a measured B-H
// curve in air out to 6 R, where a uniform field H0 = 5e5 A/m is applied tangentially (the
// natural load in the A formulation, Omega = -H0 z in T-Omega), which drives the ball's
// inside deep into saturation. Curved second-order hexahedra (a cubed ball, 4 cells across
// the core, 4 shells of air), field order 1; magnetostatics under a steady runner, the model
// solved again until its relative correction falls below 1e-12 or 40 solves have passed.
// Figures: the number of solves each formulation needs, and the correction it ends at.
// `--order 2` solves at second order.
#include "BenchSupport.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethodBHCurve.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "MeshFileUtils.hpp"

#include <mfem.hpp>

#include <cstdio>
#include <fstream>
#include <format>
#include <string>
#include <vector>

namespace {

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;

constexpr double radius = 0.01;
constexpr double appliedField = 5e5;
constexpr double target = 1e-12;
constexpr int mostSolves = 40;

std::vector<double> const curveH{0, 50, 100, 200, 400, 800, 1600, 5000, 20000};
std::vector<double> const curveB{0, 0.4, 0.75, 1.1, 1.35, 1.5, 1.62, 1.75, 1.95};

// The relative corrections of the solves, the first one's included.
std::vector<double> corrections(std::string const& mesh, MagneticFormulation formulation, int order)
{
    auto simulation = Simulation::New("bh-newton-bench", mesh);
    Logger::setLogLevel(Verbosity::ERROR);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true, formulation);
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "iron", Marker(Where::Volume, {1}), std::make_shared<MagneticPermeabilityMethodBHCurve>(curveH, curveB),
        nullptr, nullptr, false));
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {2}), nullptr,
                                                                           nullptr, nullptr, false));
    model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant("applied", Marker(Where::Boundary, true),
                                                                           0.0, 0.0, appliedField));
    model->getSolver()->setRelativeTolerance(1e-10);
    model->getSolver()->setIterationNumber(2000);
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    simulation->initialize();
    std::vector<double> result;
    while (static_cast<int>(result.size()) < mostSolves && (result.empty() || result.back() > target))
        result.push_back(model->solve().value_or(0.0));
    simulation.reset();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    mfem::Hypre::Init();
    int const order = argc > 2 && std::string(argv[1]) == "--order" ? std::stoi(argv[2]) : 1;
    std::string const mesh = session.scratchFile("bh-newton-ball.mesh");
    if (session.rank() == 0)
    {
        auto const ball = vornel::test::cubedBall(4, radius, 6 * radius, 2, 4);
        std::ofstream out(mesh);
        out.precision(17);
        ball.Print(out);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    session.problem(std::format("saturating iron ball in H0 = {} A/m, order {}, Newton to a relative correction of {}",
                                appliedField, order, target));
    for (auto formulation : {MagneticFormulation::A, MagneticFormulation::TOmega})
    {
        std::string const name = formulation == MagneticFormulation::A ? "a" : "tomega";
        auto const steps = corrections(mesh, formulation, order);
        if (session.rank() == 0)
        {
            std::printf("%s corrections:", name.c_str());
            for (double c : steps) std::printf(" %.2e", c);
            std::printf("\n");
        }
        session.figure(std::format("bh_newton_solves_{}_p{}", name, order), static_cast<double>(steps.size()), "solves");
        session.figure(std::format("bh_newton_last_correction_{}_p{}", name, order), steps.back(), "relative");
    }
    return 0;
}
