// The cost of one partial-remeshing step, split into its phases, beside one solve on the
// same mesh: a cube of side 1/3 turning inside the air of the unit box, the box in 9³
// cubes of six tetrahedra (4374 elements, 162 of them the cube's, whole cubes of the grid
// so that the air's surface is a closed one), the air meshed again
// by Netgen. Phases: gathering the mesh on the main process, the serial surface
// extraction, Netgen meshing and splice there, broadcasting the new mesh, and the domain's
// swap with its field transfer. The solve: H1 order 1 Poisson on the remeshed mesh with
// BoomerAMG-preconditioned CG to 1e-10, written directly on the library.
#include "BenchSupport.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshBroadcast.hpp"
#include "Core/Mesh/PartialRemeshing/Mesher.hpp"
#include "Core/Mesh/PartialRemeshing/PartialRemeshing.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <format>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace vornel;
using namespace vornel::Models::RigidBodyMotion;

constexpr int cells = 9;

std::string writeMesh(int rank, int size)
{
    auto const path = std::format("/tmp/vornel-bench-remesh-{}.mesh", size);
    if (rank == 0)
    {
        auto mesh = mfem::Mesh::MakeCartesian3D(cells, cells, cells, mfem::Element::TETRAHEDRON);
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            bool const inside = c(0) > 1.0 / 3 && c(0) < 2.0 / 3 && c(1) > 1.0 / 3 && c(1) < 2.0 / 3 &&
                                c(2) > 1.0 / 3 && c(2) < 2.0 / 3;
            mesh.SetAttribute(e, inside ? 1 : 2);
        }
        mesh.SetAttributes();
        std::ofstream out(path);
        out.precision(17);
        mesh.Print(out);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    return path;
}

double solveSeconds(mfem::ParMesh& mesh)
{
    mfem::H1_FECollection collection(1, 3);
    mfem::ParFiniteElementSpace space(&mesh, &collection);
    mfem::Array<int> essential;
    mfem::Array<int> boundary(mesh.bdr_attributes.Max());
    boundary = 1;
    space.GetEssentialTrueDofs(boundary, essential);
    return vornel::bench::bestSeconds(3, [&] {
        mfem::ParBilinearForm a(&space);
        mfem::ConstantCoefficient one(1.0);
        a.AddDomainIntegrator(new mfem::DiffusionIntegrator(one));
        a.Assemble();
        mfem::ParLinearForm b(&space);
        b.AddDomainIntegrator(new mfem::DomainLFIntegrator(one));
        b.Assemble();
        mfem::ParGridFunction x(&space);
        x = 0.0;
        mfem::HypreParMatrix A;
        mfem::Vector B, X;
        a.FormLinearSystem(essential, x, b, A, X, B);
        mfem::HypreBoomerAMG amg(A);
        amg.SetPrintLevel(0);
        mfem::HyprePCG pcg(A);
        pcg.SetTol(1e-10);
        pcg.SetMaxIter(500);
        pcg.SetPrintLevel(0);
        pcg.SetPreconditioner(amg);
        pcg.Mult(B, X);
    });
}

} // namespace

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    session.problem(std::format("partial remesh of the air around a cube in the unit box, {}^3 cubes of 6 tets",
                                cells));
    auto const path = writeMesh(session.rank(), session.size());
    auto simulation = Simulation::New("remesh-bench", path, false, Verbosity::WARNING, MeshOrdering::NONE);
    Marker const air(Where::Volume, {2});
    MeshMotionPartialRemeshing strategy(air, Marker(), 0.7, 1);
    strategy.apply(); // the first remesh replaces the structured air

    double const step = vornel::bench::bestSeconds(3, [&] { strategy.apply(); });

    // The phases, as the strategy runs them.
    double gather = 0.0, serial = 0.0, broadcast = 0.0, transfer = 0.0;
    mfem::ParMesh& pmesh = *simulation->getMesh()->getParMesh();
    mfem::Mesh gathered;
    gather = vornel::bench::bestSeconds(3, [&] { gathered = pmesh.GetSerialMesh(0); });
    std::unique_ptr<mfem::Mesh> remeshed;
    IndexMap elementMap;
    std::vector<int> owners;
    serial = vornel::bench::bestSeconds(1, [&] {
        if (session.rank() != 0) return;
        auto surface = PartialRemeshing::extractSurface(gathered, 2);
        MeshMotionPartialRemeshing::canonicalizeSurface(surface);
        auto region = Mesher::GenerateVolumeMesh(surface, true, 0.7, 1);
        auto result = PartialRemeshing::create_new_mesh(gathered, 2, region, surface.vertexMap);
        std::vector<int> oldOwners(gathered.GetNE(), 0);
        owners =
            MeshMotionPartialRemeshing::assignNewPartition(*result.mesh, gathered, oldOwners, result.elementMap, {2});
        remeshed = std::move(result.mesh);
        elementMap = std::move(result.elementMap);
    });
    broadcast = vornel::bench::bestSeconds(1, [&] {
        MeshBroadcast::broadcast(remeshed, 0);
        MeshBroadcast::broadcast(elementMap, 0);
    });
    // Ownership as on one process: the swap then redistributes, which is what it costs.
    transfer = vornel::bench::bestSeconds(1, [&] {
        simulation->getDomain()->loadMeshAfterPartialRemesh(std::move(remeshed), air, {}, {}, {}, {},
                                                             Mesh::NonConformingOption::defaultOption());
    });
    double const solve = solveSeconds(*simulation->getMesh()->getParMesh());

    session.figure("remesh_step", step * 1e3, "ms");
    session.figure("remesh_gather", gather * 1e3, "ms");
    session.figure("remesh_extract_netgen_splice", serial * 1e3, "ms");
    session.figure("remesh_broadcast", broadcast * 1e3, "ms");
    session.figure("remesh_swap_and_transfer", transfer * 1e3, "ms");
    session.figure("poisson_solve", solve * 1e3, "ms");
    session.figure("remesh_step_over_solve", step / solve, "ratio");
    simulation.reset();
    return 0;
}
