// The element-by-element DG mass inverse against a STREAM-like loop and a dense element
// inverse.
//
// A Gauss-Lobatto L2 space of order 1..5 on 24^3 affine hexahedra (about 1.4e4 elements),
// one process. For each order it prints:
//   - the sum-factorised inverse's effective bandwidth (one read of x and one write of y,
//     8 bytes each per dof) and the bandwidth of y = a x over the same vectors;
//   - its speed-up over applying one stored dense inverse per element (n^6 per element),
//     the plain way of inverting a block-diagonal mass matrix. The dense inverses of
//     order 5 would need 5 GB for the whole mesh, so the dense way is timed on its first
//     1728 elements and scaled to the whole mesh.
//
// Run: scripts/exec build/bench/bench_dg_mass_inverse
#include "Numerics/Solvers/DGTensorMassInverseSolver.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Best of several repetitions, in seconds.
template <typename Run>
double bestTime(Run const& run, int repetitions = 10)
{
    double best = 1e300;
    for (int r = 0; r < repetitions; ++r)
    {
        auto const start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    {
        int const perSide = 24;
        mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(perSide, perSide, perSide, mfem::Element::HEXAHEDRON);
        std::printf("problem: %d hexahedra, one process\n", mesh.GetNE());
        for (int order = 1; order <= 5; ++order)
        {
            mfem::L2_FECollection collection(order, 3, mfem::BasisType::GaussLobatto);
            mfem::FiniteElementSpace space(&mesh, &collection);
            auto rho = std::make_shared<mfem::ConstantCoefficient>(2.0);
            vornel::Numerics::DGTensorMassInverseSolver inverse(space, rho);
            if (!inverse.isExact()) return 1;
            int const size = space.GetTrueVSize();
            mfem::Vector x(size);
            mfem::Vector y(size);
            x.Randomize(1);
            double const bytes = 2.0 * 8.0 * size;
            double const tensor = bestTime([&] { inverse.Mult(x, y); });
            double const stream = bestTime([&] {
                double const* in = x.HostRead();
                double* out = y.HostWrite();
                for (int i = 0; i < size; ++i) out[i] = 3.0 * in[i];
            });

            // The plain way: one dense inverse per element, stored and applied.
            int const d = space.GetFE(0)->GetDof();
            mfem::MassIntegrator mass(*rho);
            int const denseElements = std::min(mesh.GetNE(), 1728);
            std::vector<mfem::DenseMatrix> inverses(denseElements);
            mfem::DenseMatrix element;
            for (int e = 0; e < denseElements; ++e)
            {
                mass.AssembleElementMatrix(*space.GetFE(e), *mesh.GetElementTransformation(e), element);
                mfem::DenseMatrixInverse factor(element);
                factor.GetInverseMatrix(inverses[e]);
            }
            double const dense = bestTime(
                [&] {
                    for (int e = 0; e < denseElements; ++e)
                    {
                        mfem::Vector in(x.GetData() + e * d, d);
                        mfem::Vector out(y.GetData() + e * d, d);
                        inverses[e].Mult(in, out);
                    }
                },
                3) * mesh.GetNE() / denseElements;
            std::printf("figure: dg_mass_inverse_order%d %.2f GB/s\n", order, bytes / tensor / 1e9);
            std::printf("figure: stream_scale_order%d %.2f GB/s\n", order, bytes / stream / 1e9);
            std::printf("figure: dg_mass_inverse_vs_stream_order%d %.2f ratio\n", order, stream / tensor);
            std::printf("figure: dg_mass_inverse_speedup_over_dense_order%d %.1f x\n", order, dense / tensor);
        }
    }
    MPI_Finalize();
    return 0;
}
