// The circuit block of a coil against the magnetic assembly it joins: a copper bar of
// n x n x 4n hexahedra (0.01 x 0.01 x 0.04 m) carrying a circuit-driven solid coil and a
// voltage-driven stranded coil in turn, in a transient run of the time-domain magnetic model
// (A formulation, H(curl) order 1, tangential flux on the whole surface). The circuit block
// is one coupling vector and a few sums over the coil's cells; the magnetic assembly is the
// model's own matrix and load. n = 8 and 16 (`--small`: 4 and 8); figures are the best of
// three runs and their ratio.
// Beside them, the conjugate-gradient iterations of the inductance report's AMS-preconditioned
// solve for the solid bar with tangential flux on its whole surface, at n = 4, 8, 16
// (`--small`: 4 and 8): they stay independent of the cell size.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/ExcitationCoil/LinearSystemContributions.hpp"
#include "Models/Electromagnetics/ExcitationCoil/reports/CoilMatrixReports.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"

#include "BenchSupport.hpp"

#include <mfem.hpp>

#include <format>
#include <string>

namespace {

using namespace vornel;
using namespace vornel::Electromagnetics::ExcitationCoil;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;

std::shared_ptr<CoilSpecification> bar(bool stranded)
{
    std::shared_ptr<CoilType> type = std::make_shared<CoilTypeSolid>();
    std::shared_ptr<CoilExcitation> excitation =
        std::make_shared<CoilExcitationCurrent>(std::make_shared<CffConstantScalar>(100.0));
    if (stranded)
    {
        type = std::make_shared<CoilTypeStranded>(100, std::make_shared<StrandedWireSpecificationFillRatio>(0.5));
        excitation = std::make_shared<CoilExcitationVoltage>(std::make_shared<CffConstantScalar>(1.0),
                                                             std::make_shared<CffConstantScalar>(1.0));
    }
    return std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {6})), type,
        excitation);
}

std::shared_ptr<Simulation> barSimulation(bench::Session const& session, int n,
                                          std::shared_ptr<TimeDomainMagneticModel>& magnetic)
{
    std::string const path = session.scratchFile(std::format("coil-circuit-{}.mesh", n));
    if (session.rank() == 0)
        mfem::Mesh::MakeCartesian3D(n, n, 4 * n, mfem::Element::HEXAHEDRON, 0.01, 0.01, 0.04).Save(path);
    MPI_Barrier(MPI_COMM_WORLD);
    auto simulation = Simulation::New("coil-circuit", path, false, Verbosity::ERROR);
    magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                         Electromagnetics::Common::Formulation::A);
    magnetic->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "copper", Marker(Where::Volume, true), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7),
        std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, 0.0), true));
    // The coil's terminals lie on the bar's surface, and validation wants a condition there.
    magnetic->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("surface", Marker(Where::Boundary, true)));
    simulation->getModelManager()->addModel(magnetic);
    return simulation;
}

void inductanceIterations(bench::Session const& session, int n)
{
    std::shared_ptr<TimeDomainMagneticModel> magnetic;
    auto simulation = barSimulation(session, n, magnetic);
    auto coils = std::make_shared<ExcitationCoilModel>();
    coils->addCoilSpecification(bar(false));
    simulation->getModelManager()->addModel(coils);
    simulation->getModelManager()->initialize();
    MagneticInductanceReport report("L");
    report.evaluate();
    session.problem(std::format("inductance report, solid bar, n = {}: {} field dofs (H(curl) order 1)", n,
                                magnetic->getFeSpace().GlobalTrueVSize()));
    session.figure(std::format("inductance_ams_iterations_n{}", n), report.getLastIterations(), "iterations");
    simulation.reset();
}

void run(bench::Session const& session, int n, bool stranded)
{
    std::shared_ptr<TimeDomainMagneticModel> magnetic;
    auto simulation = barSimulation(session, n, magnetic);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-3, 1e-3, 1));
    auto coils = std::make_shared<ExcitationCoilModel>();
    auto coil = bar(stranded);
    coils->addCoilSpecification(coil);
    simulation->getModelManager()->addModel(coils);
    simulation->getModelManager()->initialize();

    int const fieldSize = magnetic->getFeSpace().GetTrueVSize();
    mfem::Array<int> offsets({0, fieldSize, fieldSize + 1});
    BlockSystem system(offsets, {BlockInfo{"field", fieldSize, BlockInfo::Field}, coil->getBlockInfos().front()});
    BlockSystemView view{*system.op, *system.rhs, *system.solution};
    std::shared_ptr<BlockSubMatrix> kept;
    double const circuit = bench::bestSeconds(3, [&] {
        kept = stranded ? LinearSystemContributions::contributeStrandedVoltageCoil(*coil, view, 1)
                        : LinearSystemContributions::contributeSolidCurrentCoil(*coil, view, 1);
    });
    auto& field = magnetic->getWeakFormManager().field(0);
    double const assembly = bench::bestSeconds(3, [&] {
        field.assembleAndFinalize(magnetic->getMagneticVectorPotential().getGridFunction(),
                                  magnetic->getMagneticVectorPotentialOld().getGridFunction());
        field.update();
    });
    std::string const kind = stranded ? "stranded" : "solid";
    session.problem(std::format("{} circuit coil, n = {}: {} field dofs (H(curl) order 1)", kind, n,
                                magnetic->getFeSpace().GlobalTrueVSize()));
    session.figure(std::format("{}_circuit_block_n{}", kind, n), circuit, "s");
    session.figure(std::format("magnetic_assembly_n{}", n), assembly, "s");
    session.figure(std::format("{}_circuit_per_magnetic_assembly_n{}", kind, n), circuit / assembly, "ratio");
    kept.reset();
    simulation.reset();
}

} // namespace

int main(int argc, char** argv)
{
    bench::Session session(argc, argv);
    mfem::Hypre::Init();
    bool const small = argc > 1 && std::string(argv[1]) == "--small";
    for (int n : small ? std::initializer_list<int>{4, 8} : std::initializer_list<int>{8, 16})
        for (bool stranded : {false, true}) run(session, n, stranded);
    for (int n : small ? std::initializer_list<int>{4, 8} : std::initializer_list<int>{4, 8, 16})
        inductanceIterations(session, n);
    return 0;
}
