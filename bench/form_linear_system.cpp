// formLinearSystemFast against the library's FormLinearSystem on a randomly refined
// non-conforming hexahedral cube, H1 order 2 diffusion, on the processes it is run with.
#include "Core/MFEM/FormLinearSystemFast.hpp"

#include <mfem.hpp>

#include <chrono>
#include <cstdio>
#include <random>

namespace {

// Holds one assembled but not yet formed diffusion system. Members are built in declaration order,
// so fec must stay above space, and space above the forms and the grid function that point to it.
struct Problem
{
    explicit Problem(mfem::ParMesh& mesh) : space(&mesh, &fec), a(&space), b(&space), x(&space)
    {
        // Setting each marker to 1 makes the whole boundary essential; with x = 0 the conditions
        // are homogeneous.
        mfem::Array<int> boundary(mesh.bdr_attributes.Max());
        boundary = 1;
        space.GetEssentialTrueDofs(boundary, essential);
        // The form takes ownership of the integrator and deletes it.
        a.AddDomainIntegrator(new mfem::DiffusionIntegrator);
        a.Assemble();
        b.AddDomainIntegrator(new mfem::DomainLFIntegrator(one));
        b.Assemble();
        x = 0.0;
    }
    mfem::H1_FECollection fec{2, 3};
    mfem::ParFiniteElementSpace space;
    mfem::ConstantCoefficient one{1.0};
    mfem::ParBilinearForm a;
    mfem::ParLinearForm b;
    mfem::ParGridFunction x;
    mfem::Array<int> essential;
    mfem::HypreParMatrix A;
    mfem::Vector X, B;
};

// Builds a new Problem for each call, because forming the system eliminates the essential dofs
// from the assembled form. Its assembly stays before the clock, and the closing barrier makes the
// time that of the slowest process.
template <typename Form>
double timed(mfem::ParMesh& mesh, Form const& form)
{
    Problem p(mesh);
    MPI_Barrier(MPI_COMM_WORLD);
    auto const start = std::chrono::steady_clock::now();
    form(p);
    MPI_Barrier(MPI_COMM_WORLD);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    mfem::Mpi::Init(argc, argv);
    auto serial = mfem::Mesh::MakeCartesian3D(8, 8, 8, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    // Must come before the parallel mesh is made, which takes over the non-conforming state.
    serial.EnsureNCMesh();
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    // The same seed on each process numbers its local elements, so the refinement repeats only for
    // the same partition.
    std::mt19937 gen(7);
    for (int round = 0; round < 2; ++round)
    {
        mfem::Array<int> chosen;
        // About a quarter of the hexahedra split into eight per round: 512 become roughly 1400,
        // then 3900.
        for (int e = 0; e < mesh.GetNE(); ++e)
            if (gen() % 4 == 0) chosen.Append(e);
        mesh.GeneralRefinement(chosen);
    }
    Problem probe(mesh);
    // Both counts are collective, so they are taken on all processes before the root prints.
    long long const elements = mesh.GetGlobalNE();
    long long const dofs = probe.space.GlobalTrueVSize();
    bool const main = mfem::Mpi::Root();
    if (main) std::printf("problem: %lld hexahedra (non-conforming), %lld true dofs, H1 order 2\n", elements, dofs);

    double library = 1e30, fast = 1e30;
    for (int repeat = 0; repeat < 3; ++repeat)
    {
        library = std::min(library, timed(mesh, [](Problem& p) {
                               p.a.FormLinearSystem(p.essential, p.x, p.b, p.A, p.X, p.B);
                           }));
        fast = std::min(fast, timed(mesh, [](Problem& p) {
                            vornel::formLinearSystemFast(p.a, p.essential, p.x, p.b, p.A, p.X, p.B);
                        }));
    }
    if (main)
    {
        std::printf("figure: form_linear_system_library %.1f ms\n", 1e3 * library);
        std::printf("figure: form_linear_system_fast %.1f ms\n", 1e3 * fast);
        std::printf("figure: form_linear_system_speedup %.2f x\n", library / fast);
    }
    return 0;
}
