// The fused perfectly-conducting-sheet and PML-face kernels on the interior faces of a
// hexahedral mesh (every interior face a sheet face, a constant drive for the PML term),
// p = 1..4 on the trace rule: time per face of the compiled member, of the sheet's run-time
// member on the same data (the PML face has none: sizes without a member stop), and of the
// sparse product of the same faces' matrices; and the fraction of the memory-bandwidth bound
// the compiled members reach (their least traffic per face over a STREAM-like triad; goal:
// at least 30%).
#include "BenchSupport.hpp"

#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "Core/Weakforms/DGMaxwellPecInteriorIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPmlFaceIntegrator.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace vornel::Core::WeakForms;

int cubeSideFor(double elements) { return std::max(2, static_cast<int>(std::floor(std::cbrt(elements)))); }

// Seconds per face of the sparse product of the faces' matrices, on a mesh of `side`^3.
double sparsePerFace(vornel::bench::Session const& session, std::string const& name, int p, int side,
                     std::function<mfem::BilinearFormIntegrator*()> const& make)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(side, side, side, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec, 6);
    mfem::BilinearForm form(&fes);
    form.AddInteriorFaceIntegrator(make());
    form.Assemble();
    form.Finalize();
    mfem::SparseMatrix const& A = form.SpMat();
    int const faces = mesh.GetNFbyType(mfem::FaceType::Interior);
    session.problem(std::format("p = {}: {} sparse product over the {} interior faces of {}^3 hexahedra, {} matrix "
                                "entries",
                                p, name, faces, side, A.NumNonZeroElems()));
    mfem::Vector x(A.Width()), y(A.Height());
    x.Randomize(1);
    int const repeats = 5;
    return vornel::bench::bestSeconds(5, [&] {
               for (int r = 0; r < repeats; ++r) A.Mult(x, y);
           }) /
           repeats / faces;
}

} // namespace

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    double const bandwidth = vornel::bench::triadBandwidth();
    session.problem("STREAM-like triad over 3 x 64 MiB per process");
    session.figure("stream_triad_bandwidth", bandwidth / 1e9, "GB/s/process");
    auto Y = std::make_shared<mfem::ConstantCoefficient>(1.0 / 377.0);
    auto Z = std::make_shared<mfem::ConstantCoefficient>(377.0);
    mfem::Vector velocity({1.0, 0.5, -0.25});
    auto drive = std::make_shared<mfem::VectorConstantCoefficient>(velocity);

    for (int p = 1; p <= 4; ++p)
    {
        int const D = p + 1;
        // About three million face unknowns for the kernels; the sparse matrix of the faces'
        // (12 D^3)^2-entry blocks kept near 40 million entries.
        int const side = cubeSideFor(3.0e6 / (3.0 * 12.0 * D * D));
        double const perFaceEntries = 30.0 / 36.0 * std::pow(12.0 * D * D * D, 2);
        int const sparseSide = std::min(side, cubeSideFor(4.0e7 / (3.0 * perFaceEntries)));

        auto mesh = mfem::Mesh::MakeCartesian3D(side, side, side, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
        mfem::FiniteElementSpace fes(&mesh, &fec, 6);
        int const repeats = 5;

        // The sheet on every interior face.
        DGMaxwellPecInteriorIntegrator sheet(Y, Z, nullptr);
        sheet.AssemblePAInteriorFaces(fes);
        int nf = 0, d1d = 0, q1d = 0;
        mfem::FaceGeometricFactors const* geom = nullptr;
        mfem::DofToQuad const* maps = nullptr;
        dgmaxwell::PAJumpSetupCommon(fes, mfem::FaceType::Interior, mfem::Device::GetDeviceMemoryType(), nf, geom, maps,
                                     d1d, q1d, 12);
        session.problem(std::format("p = {}: the {} interior faces of {}^3 hexahedra, (d1d, q1d) = ({}, {})", p, nf,
                                    side, d1d, q1d));
        mfem::Vector x(12 * d1d * d1d * nf), y(x.Size());
        x.Randomize(1);
        y = 0.0;
        double const sheetFixed = vornel::bench::bestSeconds(5, [&] {
            for (int r = 0; r < repeats; ++r) sheet.AddMultPA(x, y);
        }) / repeats / nf;
        double const sheetRuntime = vornel::bench::bestSeconds(5, [&] {
            for (int r = 0; r < repeats; ++r) sheet.addMultPARuntime(x, y);
        }) / repeats / nf;

        DGMaxwellPmlFaceIntegrator pml(drive);
        pml.AssemblePAInteriorFaces(fes);
        double const pmlFixed = vornel::bench::bestSeconds(5, [&] {
            for (int r = 0; r < repeats; ++r) pml.AddMultPA(x, y);
        }) / repeats / nf;

        double const sheetSparse =
            sparsePerFace(session, "sheet", p, sparseSide, [&] { return new DGMaxwellPecInteriorIntegrator(Y, Z, nullptr); });
        double const pmlSparse =
            sparsePerFace(session, "PML face", p, sparseSide, [&] { return new DGMaxwellPmlFaceIntegrator(drive); });

        // Least traffic per face: x read, y read and written, and the per-point data (six
        // values for the sheet, four weights for the PML face).
        double const vectors = 3.0 * 12 * d1d * d1d * 8;
        double const sheetBytes = vectors + 6.0 * q1d * q1d * 8 + 4.0;
        double const pmlBytes = vectors + 4.0 * q1d * q1d * 8;

        session.figure(std::format("pec_sheet_fixed_member_per_face_p{}", p), sheetFixed * 1e9, "ns");
        session.figure(std::format("pec_sheet_runtime_member_per_face_p{}", p), sheetRuntime * 1e9, "ns");
        session.figure(std::format("pec_sheet_sparse_per_face_p{}", p), sheetSparse * 1e9, "ns");
        session.figure(std::format("pec_sheet_runtime_over_fixed_p{}", p), sheetRuntime / sheetFixed, "ratio");
        session.figure(std::format("pec_sheet_sparse_over_fixed_p{}", p), sheetSparse / sheetFixed, "ratio");
        session.figure(std::format("pec_sheet_fixed_fraction_of_bandwidth_bound_p{}", p),
                       sheetBytes / sheetFixed / bandwidth, "ratio, goal >= 0.3");
        session.figure(std::format("pml_face_fixed_member_per_face_p{}", p), pmlFixed * 1e9, "ns");
        session.figure(std::format("pml_face_sparse_per_face_p{}", p), pmlSparse * 1e9, "ns");
        session.figure(std::format("pml_face_sparse_over_fixed_p{}", p), pmlSparse / pmlFixed, "ratio");
        session.figure(std::format("pml_face_fixed_fraction_of_bandwidth_bound_p{}", p),
                       pmlBytes / pmlFixed / bandwidth, "ratio, goal >= 0.3");
    }
    return 0;
}
