// Magnetic diffusion into a conducting cube through the time-domain magnetic model (A
// formulation) against the same backward-Euler step written directly on the library: n^3
// hexahedra of a 0.02 m cube, copper, H_z = 1 A/m applied on the x faces, B.n = 0 on the y
// faces, dt = tau1/100, preconditioned conjugate gradients with the auxiliary-space Maxwell
// solver to a relative tolerance of 1e-8. Figures are seconds per step (after a first step
// that is not counted).
// Order 1 (n = 70: about 1.06 million unknowns): the model with its preconditioner caching
// on and off, and the plain library. Both assemble the step's system anew and keep the
// preconditioner's set-up, giving it only the new matrix.
// Orders 1, 2 and 3 (n = 40, 20 and 12: about 200,000, 210,000 and 150,000 unknowns): the
// model as it chooses its assembly (condensed to the dofs on element boundaries, fast
// assembly where nothing is condensed) against the same model held to the full system of
// the library's assembly, each run twice in turn, with the ratio of their faster runs and the
// relative difference of their answers.
// `--small` uses n = 20 at order 1, and 20, 10 and 8 in the comparison.
#include "BenchSupport.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <format>
#include <fstream>
#include <numbers>
#include <string>

namespace {

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;

// A few backward-Euler steps of magnetic diffusion are timed on one cube, through the simulation
// in viaModel and by direct library calls in plain. Both take one step before the clock starts, so
// that first-time set-up stays out of the figures, and then average over the same number of steps.
// CubeConditions gives the model the load and the constraints that plain writes out itself, and
// yFaces is shared by both. A second comparison runs viaModel on two assembly paths and uses the
// potentials it returns to check that they agree. Runs and norms are collective, so every process
// must go through them, while only the first one prints.
constexpr double L = 0.02;
constexpr double sigma = 5.8e7;
constexpr double H0 = 1.0;
constexpr int steps = 4;
// The time L²μσ/π² is that of the slowest decaying mode across the cube, here about 2.95 ms, so a
// step is about 2.95e-5 s. One untimed and four timed steps cover 5% of it, well inside the
// transient.
double const dt = vacuumPermeability * sigma * L * L / (std::numbers::pi * std::numbers::pi) / 100;

// Marks are indexed by attribute minus one, so entries 1 and 3 are attributes 2 and 4, the y faces
// in the library's numbering of a Cartesian mesh. The mesh must carry at least four boundary
// attributes.
mfem::Array<int> yFaces(mfem::ParMesh& mesh)
{
    mfem::Array<int> marked(mesh.bdr_attributes.Max());
    marked = 0;
    marked[1] = marked[3] = 1;
    return marked;
}

// One condition object covers two sets of faces: its own marker names the constrained y faces,
// while the load it registers carries a separate marker for the x faces. Changing one does not
// move the other.
class CubeConditions : public TimeDomainMagneticConditionTrait
{
  public:
    std::string_view getName() const override { return "cube"; }
    Where supportedEntities() const override { return Where::Boundary; }
    Marker const& getMarker() const override { return marker_; }
    void load(Properties const&) override {}
    void save(Properties&) const override {}
    void registerWeakForms(WeakFormManager& manager, TimeDomainMagneticModel const&) const override
    {
        // Integrating curl H · v by parts leaves the boundary term -(n × H) · v on the right-hand
        // side. The integrator computes (n × f) · v, so it is given f = -H.
        auto minusH = std::make_shared<mfem::VectorConstantCoefficient>(mfem::Vector({0.0, 0.0, -H0}));
        using Load = Core::WeakForms::GeneralLinearForm<mfem::VectorFEBoundaryTangentLFIntegrator, 0>;
        manager.addForm<Load>("AppliedField", Marker(Where::Boundary, {3, 5}),
                              std::shared_ptr<mfem::VectorCoefficient const>(minusH));
    }
    // Fixing the tangential part of A at zero leaves no flux through these faces, as B·n depends
    // on that part alone. Only the true dofs are named here; no value is written into the field.
    std::optional<mfem::Array<int>> setConstraint(GfVariable& field, TimeDomainMagneticModel const&) const override
    {
        mfem::Array<int> dofs;
        field.getSpace().GetEssentialTrueDofs(yFaces(*field.getSpace().GetParMesh()), dofs);
        return dofs;
    }

  private:
    Marker marker_{Where::Boundary, {2, 4}};
};

// plain leaves the potential empty, so only results of viaModel can be passed to
// relativeDifference.
struct Result
{
    double perStep = 0.0;
    double unknowns = 0.0;
    // The true dofs of A after the last step.
    mfem::Vector potential;
};

// The model held to what it did before it chose its assembly: the full system, assembled by
// the library's integrators.
class FullSystemModel : public TimeDomainMagneticModel
{
  public:
    using TimeDomainMagneticModel::TimeDomainMagneticModel;

  protected:
    std::unique_ptr<WeakFormManager> makeManager(mfem::ParFiniteElementSpace& space) const override
    {
        auto manager = std::make_unique<WeakFormManager>(space, AssemblyType::Legacy, false,
                                                         MatrixType::SymmetricPositiveDefinite, false);
        // Entries that come out as zero stay stored, so the sparsity pattern follows the mesh and
        // not the values.
        manager->field(0).setSkipZeros(false);
        return manager;
    }
};

// It differs from its base only in declining fast assembly. viaModel pairs it with
// FullSystemModel, so that the manager and the material both stay on the library's assembly.
class LibraryAssembledMaterial : public TimeDomainMagneticGeneralMaterial
{
  public:
    using TimeDomainMagneticGeneralMaterial::TimeDomainMagneticGeneralMaterial;
    bool supportsFastAssembly() const override { return false; }
};

// Selects the model class and the material class together in viaModel.
enum class Path
{
    Chosen,
    FullSystem
};

// Builds a fresh simulation for each call, so no state passes from one measured run to the next.
// The defaults give the order 1 problem that plain solves.
Result viaModel(std::string const& path, PreconditionerCaching caching, int order = 1, Path assembly = Path::Chosen)
{
    auto simulation = Simulation::New("transient-slab-bench", path);
    Logger::setLogLevel(Verbosity::WARNING);
    bool const full = assembly == Path::FullSystem;
    // The conditional operator converts the derived pointer to one of the base class, so the code
    // below is the same for both paths; the overridden makeManager still takes effect as a virtual
    // call.
    auto model = full ? std::make_shared<FullSystemModel>(Marker(Where::Volume, true), order, false, false,
                                                          MagneticFormulation::A)
                      : std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, false,
                                                                  MagneticFormulation::A);
    auto const permeability = std::make_shared<MagneticPermeabilityMethodNonMagnetic>();
    auto const conductivity = std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma);
    if (full)
        model->addMaterial(std::make_shared<LibraryAssembledMaterial>("copper", Marker(Where::Volume, true), permeability,
                                                                      conductivity, nullptr, true));
    else
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("copper", Marker(Where::Volume, true),
                                                                               permeability, conductivity, nullptr, true));
    model->addCondition(std::make_shared<CubeConditions>());
    // The same relative tolerance as the conjugate gradients in plain; a change to one alone would
    // make the step times incomparable.
    model->getSolver()->setRelativeTolerance(1e-8);
    model->getSolver()->setPreconditionerCaching(caching);
    simulation->getModelManager()->addModel(model);
    // The end time of 1 s lies about 34,000 steps away, so the five steps taken here never reach
    // it.
    auto runner = std::make_shared<UnsteadyRunner>(1.0, dt, 1);
    simulation->setRunner(runner);
    // This step carries the first-time set-up and is left out of the timing.
    runner->advance(1);
    double const start = vornel::bench::barrierClock();
    runner->advance(steps);
    Result result{(vornel::bench::barrierClock() - start) / steps, static_cast<double>(model->numberOfDofs()), {}};
    // True dofs hold a dof shared between processes once, which the norms in relativeDifference
    // rely on. The copy is taken before the simulation is released.
    model->getMagneticVectorPotential().getGridFunction().GetTrueDofs(result.potential);
    simulation.reset();
    return result;
}

// Each step solves (K + σ/dt M) A = σ/dt M Aold + b, where K is the curl-curl term with 1/μ. Time
// enters only through the σ/dt coefficient.
Result plain(mfem::Mesh& serial)
{
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::ND_FECollection collection(1, 3);
    mfem::ParFiniteElementSpace space(&mesh, &collection);
    mfem::ParGridFunction A(&space), Aold(&space);
    A = 0.0;
    mfem::ConstantCoefficient nu(1.0 / vacuumPermeability), sigmaOverDt(sigma / dt);
    mfem::VectorConstantCoefficient minusH(mfem::Vector({0.0, 0.0, -H0}));
    mfem::Array<int> xFaces(mesh.bdr_attributes.Max());
    xFaces = 0;
    // Entries 2 and 4 are attributes 3 and 5, the faces the model's load is marked for.
    xFaces[2] = xFaces[4] = 1;
    mfem::Array<int> essential;
    space.GetEssentialTrueDofs(yFaces(mesh), essential);
    // Kept outside the step so that it survives from one to the next. The matrix it works on does
    // not: K ends with its step, so the solver must be given the new one before it is applied
    // again.
    std::unique_ptr<mfem::HypreAMS> ams;
    auto step = [&] {
        // The old potential has to be saved first, because the end of the step overwrites A.
        Aold = A;
        mfem::ParBilinearForm a(&space);
        a.AddDomainIntegrator(new mfem::CurlCurlIntegrator(nu));
        a.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(sigmaOverDt));
        a.Assemble();
        a.Finalize();
        // A separate mass form is needed for the history term, since the form above adds the
        // curl-curl part to the same matrix.
        mfem::ParBilinearForm m(&space);
        m.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(sigmaOverDt));
        m.Assemble();
        m.Finalize();
        mfem::ParLinearForm b(&space);
        b.AddBoundaryIntegrator(new mfem::VectorFEBoundaryTangentLFIntegrator(minusH), xFaces);
        b.Assemble();
        // This must follow the assembly of b, which starts by clearing the vector and would wipe
        // out the history term.
        m.AddMult(Aold, b);
        mfem::HypreParMatrix K;
        mfem::Vector X, B;
        // A supplies the values of the constrained dofs, which stay zero. By default the library
        // clears the other entries of X, so the iteration starts from zero there and not from the
        // last step's potential.
        a.FormLinearSystem(essential, A, b, K, X, B);
        if (!ams)
            ams = std::make_unique<mfem::HypreAMS>(K, &space);
        else
            ams->SetOperator(K);
        ams->SetPrintLevel(0);
        mfem::CGSolver cg(MPI_COMM_WORLD);
        cg.SetOperator(K);
        cg.SetPreconditioner(*ams);
        cg.SetRelTol(1e-8);
        cg.SetMaxIter(250);
        // Makes the solver start from X as it was formed, with the constrained values in place.
        cg.iterative_mode = true;
        cg.Mult(B, X);
        // Spreads the true dofs back over the local dofs of A, which the next step takes as its
        // old potential.
        a.RecoverFEMSolution(X, b, A);
    };
    // Creates the auxiliary-space solver outside the timed loop; the timed steps only hand it new
    // matrices.
    step();
    double const start = vornel::bench::barrierClock();
    for (int s = 0; s < steps; ++s) step();
    return {(vornel::bench::barrierClock() - start) / steps, static_cast<double>(space.GlobalTrueVSize()), {}};
}

// Must be called on every process: the first one builds and writes the mesh, the others wait at
// the barrier, and all return the same path. The name depends on n alone, so a second call with
// the same n rewrites the file with the same mesh.
std::string writeCube(char const* program, int n)
{
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    std::string const path = vornel::bench::besideProgram(program, std::format("transient-slab-bench-{}.mesh", n));
    if (rank == 0)
    {
        auto serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, L, L, L);
        std::ofstream out(path);
        out.precision(17);
        serial.Print(out);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    return path;
}

// Gives |a - b| / |b| over all processes. Both vectors must be true dofs from the same mesh, order
// and partition, and b must not be zero. For a = (1, 2) and b = (1, 1) the result is sqrt(1/2),
// about 0.71.
double relativeDifference(mfem::Vector const& a, mfem::Vector const& b)
{
    mfem::Vector difference(a);
    difference -= b;
    return std::sqrt(mfem::InnerProduct(MPI_COMM_WORLD, difference, difference) /
                     mfem::InnerProduct(MPI_COMM_WORLD, b, b));
}

} // namespace

int main(int argc, char** argv)
{
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    mfem::Hypre::Init();
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    bool const small = argc > 1 && std::string(argv[1]) == "--small";
    int const n = small ? 20 : 70;
    {
        // Built on every process, not just the writing one, because plain partitions it from
        // memory.
        auto serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, L, L, L);
        std::string const path = vornel::bench::besideProgram(argv[0], std::format("transient-slab-bench-{}.mesh", n));
        if (rank == 0)
        {
            std::ofstream out(path);
            out.precision(17);
            serial.Print(out);
        }
        MPI_Barrier(MPI_COMM_WORLD);
        Result const direct = plain(serial);
        Result const cached = viaModel(path, PreconditionerCaching::Geometry);
        Result const uncached = viaModel(path, PreconditionerCaching::Off);
        if (rank == 0)
        {
            std::printf("problem: transient slab, H(curl) order 1, %d^3 hexahedra, %.0f unknowns (%d processes)\n", n,
                        direct.unknowns, size);
            std::printf("figure: transient_slab_model_step %.4f s\n", cached.perStep);
            std::printf("figure: transient_slab_plain_step %.4f s\n", direct.perStep);
            std::printf("figure: transient_slab_ratio %.3f model/plain\n", cached.perStep / direct.perStep);
            std::printf("figure: transient_slab_model_step_caching_off %.4f s\n", uncached.perStep);
            // Above 1 means that caching makes the step faster.
            std::printf("figure: transient_slab_caching_gain %.3f off/on\n", uncached.perStep / cached.perStep);
        }
    }
    for (int order : {1, 2, 3})
    {
        // Order p on n³ hexahedra has 3pn(pn + 1)² unknowns, so the cells shrink as the order
        // grows to keep pn close: 40, 40 and 36 here, or 20, 20 and 24 for the small run.
        int const cells = small ? std::array{20, 10, 8}[order - 1] : std::array{40, 20, 12}[order - 1];
        std::string const path = writeCube(argv[0], cells);
        // Alternated, each path's faster run counted: a machine whose load changes during
        // the run weighs on both alike.
        Result full = viaModel(path, PreconditionerCaching::Geometry, order, Path::FullSystem);
        Result chosen = viaModel(path, PreconditionerCaching::Geometry, order, Path::Chosen);
        // Only the time of the repeat is used; the potential and the number of unknowns remain
        // those of the first run.
        full.perStep = std::min(full.perStep, viaModel(path, PreconditionerCaching::Geometry, order, Path::FullSystem).perStep);
        chosen.perStep = std::min(chosen.perStep, viaModel(path, PreconditionerCaching::Geometry, order, Path::Chosen).perStep);
        // Computed outside the rank test because its sums need every process to take part; inside
        // it the first process would wait forever.
        double const difference = relativeDifference(chosen.potential, full.potential);
        if (rank == 0)
        {
            std::printf("problem: transient slab, H(curl) order %d, %d^3 hexahedra, %.0f unknowns (%d processes)\n",
                        order, cells, chosen.unknowns, size);
            std::printf("figure: transient_slab_order%d_full_system_step %.4f s\n", order, full.perStep);
            std::printf("figure: transient_slab_order%d_chosen_assembly_step %.4f s\n", order, chosen.perStep);
            std::printf("figure: transient_slab_order%d_assembly_gain %.3f full/chosen\n", order,
                        full.perStep / chosen.perStep);
            std::printf("figure: transient_slab_order%d_answer_difference %.2e relative\n", order, difference);
        }
    }
    MPI_Finalize();
    return 0;
}
