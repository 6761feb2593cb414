// The excitation-coil pre-solves (groups, cross-section, unit and coil potentials) against
// one solve of the magnetic field they drive: a solid copper bar of n x n x 4n hexahedra
// (0.01 x 0.01 x 0.04 m) carrying a prescribed current from one end to the other, the
// time-domain magnetic model (A formulation, H(curl) order 1, regularised) over the bar.
// The pre-solves work on the order-1 H1 dofs of the coil, the magnetic solve on the edges
// of the whole mesh. n = 8 and 16 (`--small`: 4 and 8); figures are the best of three
// runs, in seconds, and their ratio.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "BenchSupport.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <cstdio>
#include <format>
#include <string>

namespace {

using namespace vornel;
using namespace vornel::Electromagnetics::ExcitationCoil;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;

void run(int n)
{
    std::string const path = std::format("/tmp/coil-presolve-{}.mesh", n);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0)
    {
        auto mesh = mfem::Mesh::MakeCartesian3D(n, n, 4 * n, mfem::Element::HEXAHEDRON, 0.01, 0.01, 0.04);
        mesh.Save(path);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    auto simulation = Simulation::New("coil-presolve", path, false, Verbosity::ERROR);
    auto magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                              Electromagnetics::Common::Formulation::A);
    magnetic->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "copper", Marker(Where::Volume, true), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7),
        std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, 0.0), true));
    // The bar's terminals need tangential flux.
    magnetic->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("ends", Marker(Where::Boundary, {1, 6})));
    simulation->getModelManager()->addModel(magnetic);
    auto coils = std::make_shared<ExcitationCoilModel>();
    coils->addCoilSpecification(std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {6})),
        std::make_shared<CoilTypeSolid>(),
        std::make_shared<CoilExcitationCurrent>(std::make_shared<CffConstantScalar>(100.0))));
    simulation->getModelManager()->addModel(coils);
    simulation->getModelManager()->initialize();

    long long const coilDofs = coils->getFeSpace().GlobalTrueVSize();
    long long const fieldDofs = magnetic->getFeSpace().GlobalTrueVSize();
    double const presolve = vornel::bench::bestSeconds(3, [&] { coils->initializeSolution(); });
    // From zero each time: a solve from its own converged state has nothing to do.
    double const solve = vornel::bench::bestSeconds(3, [&] {
        magnetic->getMagneticVectorPotential().getGridFunction() = 0.0;
        magnetic->solve();
    });
    if (rank == 0)
    {
        std::printf("problem: n = %d: %lld coil dofs (H1 order 1), %lld field dofs (H(curl) order 1)\n", n, coilDofs,
                    fieldDofs);
        std::printf("figure: presolve_n%d %.4g s\n", n, presolve);
        std::printf("figure: magnetic_solve_n%d %.4g s\n", n, solve);
        std::printf("figure: presolve_per_magnetic_solve_n%d %.4g ratio\n", n, presolve / solve);
    }
    simulation.reset();
}

} // namespace

int main(int argc, char** argv)
{
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    mfem::Hypre::Init();
    bool const small = argc > 1 && std::string(argv[1]) == "--small";
    for (int n : small ? std::initializer_list<int>{4, 8} : std::initializer_list<int>{8, 16}) run(n);
    MPI_Finalize();
    return 0;
}
