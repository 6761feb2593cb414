// The gradients and order prolongations of the H(curl) p-multigrid as the hierarchy stores
// them, parallel matrices: seconds per application (one product and one transposed product,
// as a V-cycle takes them) and the bytes the matrices hold, on 12^3 hexahedra at orders 2
// and 3 (`--small`: 6^3).
#include "BenchSupport.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Numerics/Multigrid/HCurlHierarchy.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <format>
#include <string>

namespace {

using namespace vornel;

constexpr int repeats = 40;

// Collective over the matrix's communicator: each process counts its own rows, and the reduction
// returns the same total to all of them.
double bytesOf(mfem::HypreParMatrix const& matrix)
{
    auto& A = const_cast<mfem::HypreParMatrix&>(matrix);
    // Both are filled as views of the matrix's own CSR blocks, so counting copies no entries.
    mfem::SparseMatrix diag, offd;
    HYPRE_BigInt* columns = nullptr;
    A.GetDiag(diag);
    A.GetOffd(offd, columns);
    // Each stored entry costs a value and a local column index, 12 bytes with 4-byte ints. Each of
    // the two blocks adds a row-pointer array of Height + 1, and the off-diagonal block a map from
    // its compressed columns to global ones.
    double bytes = (diag.NumNonZeroElems() + offd.NumNonZeroElems()) * (sizeof(double) + sizeof(int)) +
                   2.0 * (A.Height() + 1) * sizeof(int) + offd.Width() * sizeof(HYPRE_BigInt);
    MPI_Allreduce(MPI_IN_PLACE, &bytes, 1, MPI_DOUBLE, MPI_SUM, A.GetComm());
    return bytes;
}

// Seconds per product and transposed product, the slowest process's.
double secondsPerApplication(mfem::Operator const& op)
{
    mfem::Vector x(op.Width()), y(op.Height()), z(op.Width());
    x.Randomize(3);
    // A separate input for the transpose, because y is overwritten by every product.
    mfem::Vector yt(op.Height());
    yt.Randomize(5);
    // Lines the processes up, so that a late arrival is not timed as communication.
    MPI_Barrier(MPI_COMM_WORLD);
    double const start = MPI_Wtime();
    for (int i = 0; i < repeats; ++i)
    {
        op.Mult(x, y);
        op.MultTranspose(yt, z);
    }
    double seconds = (MPI_Wtime() - start) / repeats;
    MPI_Allreduce(MPI_IN_PLACE, &seconds, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    bool small = false;
    for (int a = 1; a < argc; ++a) small = small || std::string(argv[a]) == "--small";
    int const n = small ? 6 : 12;
    mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    session.problem(std::format("p-multigrid interpolations on {}^3 hexahedra, {} applications", n, repeats));
    for (int order : {2, 3})
    {
        FeSpaceHCurl fine(&mesh, order, 3, 1, mfem::Ordering::byNODES);
        Multigrid::FeSpaceHCurlHierarchy hierarchy(mesh, order, fine);
        double seconds = 0.0, bytes = 0.0;
        // At order 3 this takes gradients 0, 1 and 2 and prolongations 0 and 1, there being none
        // above the last level. The times are summed after each matrix's maximum over processes,
        // so the total can exceed what any single process spent.
        for (int l = 0; l < order; ++l)
        {
            bytes += bytesOf(hierarchy.gradient(l));
            seconds += secondsPerApplication(hierarchy.gradient(l));
            if (l + 1 < order)
            {
                bytes += bytesOf(hierarchy.prolongation(l));
                seconds += secondsPerApplication(hierarchy.prolongation(l));
            }
        }
        std::string const tag = std::format("pmg_interpolations_order{}", order);
        session.figure(tag + "_matrix_apply", seconds, "s");
        session.figure(tag + "_matrix_bytes", bytes, "B");
    }
    return 0;
}
