// The matrix-free H(curl) operator (curl-curl + mass) against the finite-element library's
// own partial assembly of the same two forms on the same mesh (the anchor), and against CSR
// SpMV of the operator assembled into a parallel matrix (HypreParMatrix::Mult), p = 1..4 on
// hexahedra: DOFs applied per second, the ratios, and the bytes each moves per DOF against
// the memory bandwidth a STREAM-like triad reaches on this machine. Goals: at least as fast
// as the partial assembly, faster than CSR from p = 2, and at least 25% of the bandwidth
// bound from p = 3. Resource: VORNEL_ASSEMBLY_BACKEND or the processor's default.
#include "BenchSupport.hpp"

#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/DomainAssembly.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"
#include "Core/Weakforms/FastIntegrators/MaterialCoefficient.hpp"

#include <mfem.hpp>

#include <format>
#include <vector>

namespace fi = vornel::Core::WeakForms::FastIntegrators;

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    fi::ensureInitialized();
    double const bandwidth = vornel::bench::triadBandwidth();
    session.problem("STREAM-like triad over 3 x 64 MiB per process; libCEED resource " + fi::ceed::print());
    session.figure("stream_triad_bandwidth", bandwidth / 1e9, "GB/s/process");
    int const elementsPerSide[] = {28, 14, 10, 7};
    auto const nu = fi::MaterialCoefficient::scalarPerAttribute({1.0});
    auto const sigma = fi::MaterialCoefficient::scalarPerAttribute({2.0});
    mfem::ConstantCoefficient one(1.0), two(2.0);
    for (int p = 1; p <= 4; ++p) {
        int const n = elementsPerSide[p - 1];
        auto serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
        serial.Clear();
        mfem::ND_FECollection fec(p, 3);
        mfem::ParFiniteElementSpace fes(&mesh, &fec);
        vornel::TimeStamp const stamp = vornel::TimeStamp::next();
        auto const op = fi::buildHcurlOperator(fes, stamp, &nu, &sigma, true);
        auto const A = fi::assembleHcurlOperator(*op, fes);
        long const dofs = fes.GlobalTrueVSize();
        long const nnz = A->NNZ();
        session.problem(std::format("p = {}: {}^3 hexahedra, {} dofs, {} matrix entries", p, n, dofs, nnz));

        // The local (L-vector) apply is what a matrix-free solver runs; the CSR product runs
        // on true dofs, which on one process are the same dofs.
        mfem::Vector x(op->Width()), y(op->Height());
        x.Randomize(1);
        int const repeats = 20;
        double const tFree = vornel::bench::bestSeconds(5, [&] {
            for (int r = 0; r < repeats; ++r) op->Mult(x, y);
        }) / repeats;
        mfem::Vector xt(A->Width()), yt(A->Height());
        xt.Randomize(1);
        double const tCsr = vornel::bench::bestSeconds(5, [&] {
            for (int r = 0; r < repeats; ++r) A->Mult(xt, yt);
        }) / repeats;
        long localDofs = op->Height();
        MPI_Allreduce(MPI_IN_PLACE, &localDofs, 1, MPI_LONG, MPI_SUM, MPI_COMM_WORLD);
        // The library's partial assembly applies on the same local vectors.
        mfem::ParBilinearForm pa(&fes);
        pa.SetAssemblyLevel(mfem::AssemblyLevel::PARTIAL);
        pa.AddDomainIntegrator(new mfem::CurlCurlIntegrator(one));
        pa.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(two));
        pa.Assemble();
        double const tPa = vornel::bench::bestSeconds(5, [&] {
            for (int r = 0; r < repeats; ++r) pa.Mult(x, y);
        }) / repeats;
        double const freeRate = localDofs / tFree, csrRate = dofs / tCsr, paRate = localDofs / tPa;
        session.figure(std::format("hcurl_matrix_free_p{}", p), freeRate, "dofs/s");
        session.figure(std::format("hcurl_library_partial_assembly_p{}", p), paRate, "dofs/s");
        session.figure(std::format("hcurl_csr_spmv_p{}", p), csrRate, "dofs/s");
        session.figure(std::format("hcurl_matrix_free_over_partial_assembly_p{}", p), freeRate / paRate,
                       "ratio, goal >= 1");
        session.figure(std::format("hcurl_matrix_free_over_csr_p{}", p), freeRate / csrRate,
                       p >= 2 ? "ratio, goal > 1" : "ratio");

        // Least traffic of one apply: x read, y written, the element dof offsets, and the
        // geometry record (11 doubles per point, (p + 1)^3 Gauss points per element); for
        // CSR the values and column indices, the row pointers, x and y.
        double const elements = double(n) * n * n;
        double const elementDofs = 3.0 * p * (p + 1) * (p + 1);
        double const points = double(p + 1) * (p + 1) * (p + 1);
        double const freeBytes = (2.0 * 8.0 * localDofs + 4.0 * elementDofs * elements + 88.0 * points * elements) /
                                 double(localDofs);
        double const csrBytes = (12.0 * nnz + 4.0 * (dofs + 1) + 16.0 * dofs) / double(dofs);
        session.figure(std::format("hcurl_matrix_free_bytes_per_dof_p{}", p), freeBytes, "B");
        session.figure(std::format("hcurl_csr_bytes_per_dof_p{}", p), csrBytes, "B");
        // The rate the bandwidth bound allows for those bytes, all processes together.
        double const bound = bandwidth * session.size();
        session.figure(std::format("hcurl_matrix_free_fraction_of_bandwidth_bound_p{}", p),
                       freeRate / (bound / freeBytes), p >= 3 ? "ratio, goal >= 0.25" : "ratio");
        session.figure(std::format("hcurl_csr_fraction_of_bandwidth_bound_p{}", p), csrRate / (bound / csrBytes),
                       "ratio");
    }
    return 0;
}
