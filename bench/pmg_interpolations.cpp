// The gradients and order prolongations of the H(curl) p-multigrid, applied element by element
// as the hierarchy does, against the same interpolations assembled into parallel matrices and
// applied from them: seconds per application (one product and one transposed product, as a
// V-cycle takes them) and the bytes the assembled matrices hold, on 12^3 hexahedra at orders 2
// and 3 (`--small`: 6^3). Both give the same products; the largest difference is printed.
#include "BenchSupport.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Numerics/Multigrid/HCurlHierarchy.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <memory>
#include <string>

namespace {

using namespace vornel;

constexpr int repeats = 40;

std::unique_ptr<mfem::HypreParMatrix> assembled(mfem::ParFiniteElementSpace& domain, mfem::ParFiniteElementSpace& range,
                                                mfem::DiscreteInterpolator* interpolator)
{
    mfem::ParDiscreteLinearOperator op(&domain, &range);
    op.AddDomainInterpolator(interpolator);
    op.Assemble(1);
    op.Finalize(1);
    return std::unique_ptr<mfem::HypreParMatrix>(op.ParallelAssemble());
}

double bytesOf(mfem::HypreParMatrix& A)
{
    mfem::SparseMatrix diag, offd;
    HYPRE_BigInt* columns = nullptr;
    A.GetDiag(diag);
    A.GetOffd(offd, columns);
    double bytes = (diag.NumNonZeroElems() + offd.NumNonZeroElems()) * (sizeof(double) + sizeof(int)) +
                   2.0 * (A.Height() + 1) * sizeof(int) + offd.Width() * sizeof(HYPRE_BigInt);
    MPI_Allreduce(MPI_IN_PLACE, &bytes, 1, MPI_DOUBLE, MPI_SUM, A.GetComm());
    return bytes;
}

// Seconds per product and transposed product, the slowest process's.
double secondsPerApplication(mfem::Operator const& op, double& difference, mfem::Operator const* other = nullptr)
{
    mfem::Vector x(op.Width()), y(op.Height()), z(op.Width());
    x.Randomize(3);
    mfem::Vector yt(op.Height());
    yt.Randomize(5);
    MPI_Barrier(MPI_COMM_WORLD);
    double const start = MPI_Wtime();
    for (int i = 0; i < repeats; ++i)
    {
        op.Mult(x, y);
        op.MultTranspose(yt, z);
    }
    double seconds = (MPI_Wtime() - start) / repeats;
    MPI_Allreduce(MPI_IN_PLACE, &seconds, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    if (other != nullptr)
    {
        mfem::Vector y2(op.Height()), z2(op.Width());
        other->Mult(x, y2);
        other->MultTranspose(yt, z2);
        y2 -= y;
        z2 -= z;
        double local = std::max(y2.Normlinf(), z2.Normlinf());
        MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        difference = std::max(difference, local);
    }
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
        double elementSeconds = 0.0, matrixSeconds = 0.0, bytes = 0.0, difference = 0.0;
        for (int l = 0; l < order; ++l)
        {
            auto G = assembled(hierarchy.h1Space(l), hierarchy.space(l), new mfem::GradientInterpolator);
            bytes += bytesOf(*G);
            matrixSeconds += secondsPerApplication(*G, difference);
            elementSeconds += secondsPerApplication(hierarchy.gradient(l), difference, G.get());
            if (l + 1 < order)
            {
                auto P = assembled(hierarchy.space(l), hierarchy.space(l + 1), new mfem::IdentityInterpolator);
                bytes += bytesOf(*P);
                matrixSeconds += secondsPerApplication(*P, difference);
                elementSeconds += secondsPerApplication(hierarchy.prolongation(l), difference, P.get());
            }
        }
        std::string const tag = std::format("pmg_interpolations_order{}", order);
        session.figure(tag + "_element_apply", elementSeconds, "s");
        session.figure(tag + "_matrix_apply", matrixSeconds, "s");
        session.figure(tag + "_apply_ratio", elementSeconds / matrixSeconds, "element/matrix");
        session.figure(tag + "_matrix_bytes", bytes, "B");
        session.figure(tag + "_largest_difference", difference, "");
    }
    return 0;
}
