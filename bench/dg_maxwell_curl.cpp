// The fused partial-assembly apply of the DG Maxwell curl term against the sparse product
// of the same operator assembled from its element matrices, p = 1..5 on hexahedra:
// unknowns applied per second, their ratio, and the fraction of the memory-bandwidth bound
// the fused apply reaches (its least traffic per element over a STREAM-like triad).
// Each process applies its own copy; the figures are per process.
#include "BenchSupport.hpp"

#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <vector>

namespace {

int cubeSideFor(double elements) { return std::max(1, static_cast<int>(std::floor(std::cbrt(elements)))); }

} // namespace

int main(int argc, char** argv)
{
    using vornel::Core::WeakForms::DGMaxwellCurlIntegrator;
    vornel::bench::Session session(argc, argv);
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    double const bandwidth = vornel::bench::triadBandwidth();
    session.problem("STREAM-like triad over 3 x 64 MiB per process");
    session.figure("stream_triad_bandwidth", bandwidth / 1e9, "GB/s/process");

    for (int p = 1; p <= 5; ++p)
    {
        int const N = (p + 1) * (p + 1) * (p + 1);
        // About three million unknowns for the fused apply; the sparse matrix (12 N^2
        // entries per element) kept near 40 million entries, still far beyond the caches.
        int const side = cubeSideFor(3.0e6 / (6.0 * N));
        int const sparseSide = std::min(side, cubeSideFor(4.0e7 / (12.0 * N * N)));

        double fusedRate = 0.0, bytesPerUnknown = 0.0;
        {
            auto mesh = mfem::Mesh::MakeCartesian3D(side, side, side, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
            mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
            mfem::FiniteElementSpace fes(&mesh, &fec);
            DGMaxwellCurlIntegrator integ;
            integ.AssemblePA(fes);
            int const Q = integ.paQuad1D();
            long const unknowns = 6L * N * mesh.GetNE();
            session.problem(std::format("p = {}: fused apply on {}^3 hexahedra, {} unknowns, q1d = {}", p, side,
                                        unknowns, Q));
            mfem::Vector x(unknowns), y(unknowns);
            x.Randomize(1);
            y = 0.0;
            int const repeats = 5;
            double const t = vornel::bench::bestSeconds(5, [&] {
                for (int r = 0; r < repeats; ++r) integ.AddMultPA(x, y);
            }) / repeats;
            fusedRate = unknowns / t;
            // Least traffic per element: x read, y read and written, nine factors per point.
            bytesPerUnknown = (3.0 * 6 * N * 8 + 9.0 * Q * Q * Q * 8) / (6.0 * N);
        }

        double sparseRate = 0.0;
        {
            auto mesh = mfem::Mesh::MakeCartesian3D(sparseSide, sparseSide, sparseSide, mfem::Element::HEXAHEDRON,
                                                    1.0, 1.0, 1.0);
            mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
            mfem::FiniteElementSpace fes(&mesh, &fec, 6);
            mfem::BilinearForm form(&fes);
            form.AddDomainIntegrator(new DGMaxwellCurlIntegrator);
            form.Assemble();
            form.Finalize();
            mfem::SparseMatrix const& A = form.SpMat();
            session.problem(std::format("p = {}: sparse apply on {}^3 hexahedra, {} unknowns, {} matrix entries", p,
                                        sparseSide, A.Height(), A.NumNonZeroElems()));
            mfem::Vector x(A.Width()), y(A.Height());
            x.Randomize(1);
            int const repeats = 5;
            double const t = vornel::bench::bestSeconds(5, [&] {
                for (int r = 0; r < repeats; ++r) A.Mult(x, y);
            }) / repeats;
            sparseRate = A.Height() / t;
        }

        session.figure(std::format("dg_curl_fused_p{}", p), fusedRate, "unknowns/s");
        session.figure(std::format("dg_curl_sparse_p{}", p), sparseRate, "unknowns/s");
        session.figure(std::format("dg_curl_fused_over_sparse_p{}", p), fusedRate / sparseRate, "ratio");
        session.figure(std::format("dg_curl_fused_bytes_per_unknown_p{}", p), bytesPerUnknown, "B");
        session.figure(std::format("dg_curl_fused_fraction_of_bandwidth_bound_p{}", p),
                       fusedRate * bytesPerUnknown / bandwidth, "ratio");
    }
    return 0;
}
