// Multigrid-preconditioned conjugate-gradient iterations of one temperature update as the
// mesh is refined: the unit cube of conductivity 10 heated by 1000 W/m³, 300 K on every
// face, H1 order 1 on n³ hexahedra for n = 8, 16, 32 (`--small`: 4, 8, 16). The system of
// the solid temperature model's first update (assembled by the model, solved with the
// solver's preconditioner and tolerance) against the same problem written directly on the
// library. Iteration counts that stay flat from level to level show the multigrid doing
// its job; the model's counts should match the plain ones.
#include "Base/Coefficients/CffConstant.hpp"
#include "BenchSupport.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Thermal/SolidTemperatureModel.hpp"
#include "Models/Thermal/conditions/ThermalConditions.hpp"
#include "Models/Thermal/materials/SolidTemperatureMaterial.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <format>
#include <fstream>
#include <string>

namespace {

using namespace vornel;
using namespace vornel::Models::Thermal;

// Every level of refinement is solved twice and reduced to a pair of iteration counts. The first
// process writes the mesh to a scratch file, which viaModel loads to drive the model by hand up to
// its assembled forms, while plain builds the same discretisation from the mesh in memory. Both
// paths then form a linear system with the fixed dofs eliminated and hand it to pcgIterations, so
// the counts can differ only through the systems. The constants below feed both paths and must
// stay shared for the comparison to hold.
constexpr double kappa = 10.0;
constexpr double source = 1000.0;
constexpr double relativeTolerance = 1e-10;

// X is both the starting guess and the place of the solution, and both callers pass it in as zero.
// The tolerance is relative, so the size of the heat source does not change the count. The
// multigrid is declared before pcg because pcg uses it and must be destroyed first.
int pcgIterations(mfem::HypreParMatrix& A, mfem::Vector& B, mfem::Vector& X)
{
    mfem::HypreBoomerAMG amg(A);
    amg.SetPrintLevel(0);
    mfem::HyprePCG pcg(A);
    pcg.SetTol(relativeTolerance);
    pcg.SetMaxIter(500);
    pcg.SetPrintLevel(0);
    pcg.SetPreconditioner(amg);
    pcg.Mult(B, X);
    int iterations = 0;
    pcg.GetNumIterations(iterations);
    return iterations;
}

int viaModel(std::string const& path)
{
    auto simulation = Simulation::New("thermal-bench", path);
    auto model = std::make_shared<SolidTemperatureModel>(Marker(Where::Volume, true), 1);
    // Heat capacity and density of 1 have no counterpart in plain, whose form holds diffusion
    // alone.
    model->addMaterial(std::make_shared<SolidTemperatureMaterial>(
        "solid", Marker(Where::Volume, true), std::make_shared<ThermalConductivityMethodConstant>(kappa),
        std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(1.0), std::make_shared<DensityMethodConstant>(1.0)));
    model->addCondition(std::make_shared<TemperatureCondition>("faces", Marker(Where::Boundary, true),
                                                               std::make_shared<CffConstantScalar>(300.0)));
    model->addCondition(std::make_shared<VolumetricHeatSourceCondition>("heat", Marker(Where::Volume, true),
                                                                        std::make_shared<CffConstantScalar>(source)));
    simulation->getModelManager()->addModel(model);
    model->initialize(*simulation->getDomain());
    model->registerForms(*simulation->getModelManager(), false);
    auto& temperature = model->getTemperature();
    auto essential = handle_constraints(model->getConditions(), temperature);
    auto& field = model->getWeakFormManager().field(0);
    field.assembleAndFinalize(temperature.getGridFunction());
    // The unknown of the system is the change of the temperature, not the temperature itself. Zero
    // on the fixed dofs means that eliminating them adds nothing to the right-hand side.
    GfVariable increment(temperature.getSpace());
    increment.getGridFunction() = 0.0;
    mfem::HypreParMatrix A;
    mfem::Vector B, X;
    field.getBilinearForm().FormLinearSystem(essential, increment.getGridFunction(), field.getLinearForm(), A, X, B);
    int const iterations = pcgIterations(A, B, X);
    // The solve has to come before this, since A may refer to storage kept by the model's bilinear
    // form.
    simulation.reset();
    return iterations;
}

int plain(mfem::Mesh& serial)
{
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::H1_FECollection collection(1, 3, mfem::BasisType::GaussLobatto);
    mfem::ParFiniteElementSpace space(&mesh, &collection);
    mfem::ConstantCoefficient k(kappa), q(source);
    mfem::ParBilinearForm a(&space);
    // The form takes ownership of the integrator and deletes it; the coefficient k is only
    // referred to and must outlive the form.
    a.AddDomainIntegrator(new mfem::DiffusionIntegrator(k));
    a.Assemble();
    a.Finalize();
    mfem::ParLinearForm b(&space);
    b.AddDomainIntegrator(new mfem::DomainLFIntegrator(q));
    b.Assemble();
    mfem::ParGridFunction x(&space);
    // Zero on the faces stands for 300 K: diffusion does not see a constant, so with T = 300 + x
    // the matrix and the load are those of the model's increment from a uniform 300 K.
    x = 0.0;
    mfem::Array<int> boundary(mesh.bdr_attributes.Max()), essential;
    boundary = 1;
    space.GetEssentialTrueDofs(boundary, essential);
    mfem::HypreParMatrix A;
    mfem::Vector B, X;
    a.FormLinearSystem(essential, x, b, A, X, B);
    return pcgIterations(A, B, X);
}

} // namespace

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    mfem::Hypre::Init();
    bool const small = argc > 1 && std::string(argv[1]) == "--small";
    int const coarsest = small ? 4 : 8;
    session.problem(std::format("heated unit cube, H1 order 1, n^3 hexahedra for n = {}, {}, {}", coarsest,
                                2 * coarsest, 4 * coarsest));
    int first = 0, last = 0;
    // Doubling n multiplies the cells by eight: 8, 16 and 32 give 9³ = 729, 17³ = 4913 and 33³ =
    // 35937 nodes, the fixed ones included.
    for (int n = coarsest; n <= 4 * coarsest; n *= 2)
    {
        auto serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON);
        std::string const path = session.scratchFile(std::format("thermal-bench-{}.mesh", n));
        if (session.rank() == 0)
        {
            std::ofstream out(path);
            // Seventeen digits bring each double back unchanged, so the model reads the same
            // vertices that plain holds in memory.
            out.precision(17);
            serial.Print(out);
        }
        // The stream has closed at the end of the block above, so no process opens the file before
        // it is complete.
        MPI_Barrier(MPI_COMM_WORLD);
        int const model = viaModel(path);
        int const direct = plain(serial);
        session.figure(std::format("thermal_pcg_iterations_model_n{}", n), model, "iterations");
        session.figure(std::format("thermal_pcg_iterations_plain_n{}", n), direct, "iterations");
        if (n == coarsest) first = model;
        last = model;
    }
    // The cast keeps the fraction: counts of 10 and 12 give 1.2, where integer division would give
    // 1.
    session.figure("thermal_pcg_iterations_growth", static_cast<double>(last) / first, "finest/coarsest");
    return 0;
}
