// The fused DG Maxwell face flux on the interior faces of a hexahedral mesh, p = 1..4: time
// per face of the compiled member, of the run-time member on the same data, and of the
// sparse product of the same faces' matrices; and the fraction of the memory-bandwidth bound
// the compiled member reaches (its least traffic per face over a STREAM-like triad).
#include "BenchSupport.hpp"

#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <memory>
#include <vector>

namespace {

int cubeSideFor(double elements) { return std::max(2, static_cast<int>(std::floor(std::cbrt(elements)))); }

} // namespace

int main(int argc, char** argv)
{
    using namespace vornel::Core::WeakForms;
    vornel::bench::Session session(argc, argv);
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    double const bandwidth = vornel::bench::triadBandwidth();
    session.problem("STREAM-like triad over 3 x 64 MiB per process");
    session.figure("stream_triad_bandwidth", bandwidth / 1e9, "GB/s/process");
    auto betaE = std::make_shared<mfem::ConstantCoefficient>(1.0 / 377.0);
    auto betaH = std::make_shared<mfem::ConstantCoefficient>(377.0);

    for (int p = 1; p <= 4; ++p)
    {
        int const D = p + 1;
        // About three million face unknowns for the kernels; the sparse matrix of the faces'
        // (12 D^3)^2-entry blocks kept near 40 million entries.
        int const side = cubeSideFor(3.0e6 / (3.0 * 12.0 * D * D));
        double const perFaceEntries = 30.0 / 36.0 * std::pow(12.0 * D * D * D, 2);
        int const sparseSide = std::min(side, cubeSideFor(4.0e7 / (3.0 * perFaceEntries)));

        double tFixed = 0.0, tRuntime = 0.0, bytesPerFace = 0.0;
        int nf = 0;
        {
            auto mesh = mfem::Mesh::MakeCartesian3D(side, side, side, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
            mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
            mfem::FiniteElementSpace fes(&mesh, &fec, 6);
            DGMaxwellFluxIntegrator integ(betaE, betaH, 1.0);
            integ.AssemblePAInteriorFaces(fes);
            int d1d = 0, q1d = 0;
            mfem::FaceGeometricFactors const* geom = nullptr;
            mfem::DofToQuad const* maps = nullptr;
            dgmaxwell::PAJumpSetupCommon(fes, mfem::FaceType::Interior, mfem::Device::GetDeviceMemoryType(), nf, geom,
                                         maps, d1d, q1d, 12);
            session.problem(std::format("p = {}: flux on the {} interior faces of {}^3 hexahedra, (d1d, q1d) = ({}, {})",
                                        p, nf, side, d1d, q1d));
            mfem::Vector x(12 * d1d * d1d * nf), y(x.Size());
            x.Randomize(1);
            y = 0.0;
            int const repeats = 5;
            tFixed = vornel::bench::bestSeconds(5, [&] {
                for (int r = 0; r < repeats; ++r) integ.AddMultPA(x, y);
            }) / repeats / nf;
            tRuntime = vornel::bench::bestSeconds(5, [&] {
                for (int r = 0; r < repeats; ++r)
                    detail::dgMaxwellFluxApplyPA(nf, 1.0, maps->B, maps->Bt, integ.paData(), x, y, d1d, q1d, true);
            }) / repeats / nf;
            // Least traffic per face: x read, y read and written, six values per point.
            bytesPerFace = 3.0 * 12 * d1d * d1d * 8 + 6.0 * q1d * q1d * 8;
        }

        double tSparse = 0.0;
        {
            auto mesh = mfem::Mesh::MakeCartesian3D(sparseSide, sparseSide, sparseSide, mfem::Element::HEXAHEDRON, 1.0,
                                                    1.0, 1.0);
            mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
            mfem::FiniteElementSpace fes(&mesh, &fec, 6);
            mfem::BilinearForm form(&fes);
            form.AddInteriorFaceIntegrator(new DGMaxwellFluxIntegrator(betaE, betaH, 1.0));
            form.Assemble();
            form.Finalize();
            mfem::SparseMatrix const& A = form.SpMat();
            int const faces = mesh.GetNFbyType(mfem::FaceType::Interior);
            session.problem(std::format("p = {}: sparse product over the {} interior faces of {}^3 hexahedra, {} "
                                        "matrix entries",
                                        p, faces, sparseSide, A.NumNonZeroElems()));
            mfem::Vector x(A.Width()), y(A.Height());
            x.Randomize(1);
            int const repeats = 5;
            tSparse = vornel::bench::bestSeconds(5, [&] {
                for (int r = 0; r < repeats; ++r) A.Mult(x, y);
            }) / repeats / faces;
        }

        session.figure(std::format("dg_flux_fixed_member_per_face_p{}", p), tFixed * 1e9, "ns");
        session.figure(std::format("dg_flux_runtime_member_per_face_p{}", p), tRuntime * 1e9, "ns");
        session.figure(std::format("dg_flux_sparse_per_face_p{}", p), tSparse * 1e9, "ns");
        session.figure(std::format("dg_flux_runtime_over_fixed_p{}", p), tRuntime / tFixed, "ratio");
        session.figure(std::format("dg_flux_sparse_over_fixed_p{}", p), tSparse / tFixed, "ratio");
        session.figure(std::format("dg_flux_fixed_fraction_of_bandwidth_bound_p{}", p),
                       bytesPerFace / tFixed / bandwidth, "ratio");
    }
    return 0;
}
