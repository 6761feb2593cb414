// The element matrices of the DG Maxwell curl and absorbing-layer volume terms, p = 1..5 on
// hexahedra with moved vertices: the reference from which the partial assemblies are
// checked, and the path of a space they do not serve. Seconds per element matrix.
#include "BenchSupport.hpp"

#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPmlVolumeIntegrator.hpp"

#include <mfem.hpp>

#include <format>
#include <memory>

int main(int argc, char** argv)
{
    using vornel::Core::WeakForms::DGMaxwellCurlIntegrator;
    using vornel::Core::WeakForms::DGMaxwellPmlVolumeIntegrator;
    vornel::bench::Session session(argc, argv);
    auto mesh = mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::HEXAHEDRON, 2.0, 1.0, 1.0);
    for (int v = 0; v < mesh.GetNV(); ++v)
    {
        double* x = mesh.GetVertex(v);
        x[0] += 0.1 * x[1] * x[2];
        x[2] += 0.05 * x[0] * x[1];
    }
    auto sigma = std::make_shared<mfem::FunctionCoefficient>([](mfem::Vector const& x) { return 2.0 + x(0) * x(1); });
    auto velocity = std::make_shared<mfem::VectorFunctionCoefficient>(3, [](mfem::Vector const& x, mfem::Vector& v) {
        v(0) = 1.0 + 0.5 * x(1);
        v(1) = -0.3 + x(2) * x(0);
        v(2) = 0.8 - 0.2 * x(0);
    });
    session.problem("two hexahedra with moved vertices, Gauss-Lobatto L2 bases, default rules");
    for (int p = 1; p <= 5; ++p)
    {
        mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
        mfem::FiniteElementSpace fes(&mesh, &fec);
        mfem::DenseMatrix elmat;
        DGMaxwellCurlIntegrator curl;
        DGMaxwellPmlVolumeIntegrator pml({0.6, -0.48, 0.64}, sigma, velocity);
        int const repeats = p <= 3 ? 5 : 2;
        auto seconds = [&](mfem::BilinearFormIntegrator& integ) {
            return vornel::bench::bestSeconds(repeats, [&] {
                       for (int e = 0; e < mesh.GetNE(); ++e)
                           integ.AssembleElementMatrix(*fes.GetFE(e), *fes.GetElementTransformation(e), elmat);
                   }) /
                   mesh.GetNE();
        };
        session.figure(std::format("dg_curl_element_matrix_p{}", p), seconds(curl), "s");
        session.figure(std::format("dg_pml_volume_element_matrix_p{}", p), seconds(pml), "s");
    }
    return 0;
}
