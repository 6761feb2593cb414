// The numeric pass of COO assembly, on one operator in one run: dense element-matrix products
// (assembleCooValuesByElements) against libCEED's CeedOperatorLinearAssemble. H1 diffusion
// on hexahedra at p = 1..4 and H(curl) curl-curl on tetrahedra at p = 1..3, each operator of two
// sub-operators as the forms build them. The values of both passes must agree entry by entry;
// a difference ends the program with an error. Resource: VORNEL_ASSEMBLY_BACKEND or the
// processor's default.
#include "BenchSupport.hpp"

#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/Basis.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/ElementMatrices.hpp"
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/Restriction.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_scalar_33_qf.h"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fi = vornel::Core::WeakForms::FastIntegrators;
namespace ceed = fi::ceed;

namespace {

// Turns a libCEED status into an exception that names the failed call. main has no handler, so a
// failure ends the run.
void check(int status, char const* what)
{
    if (status != CEED_ERROR_SUCCESS) throw std::runtime_error(std::string("libCEED failed in ") + what);
}

// Restrictions, bases, geometry and a varying coefficient of one space over all elements of a
// warped cube, so that the Jacobians and point matrices differ from point to point.
struct Pieces
{
    // Members are destroyed in reverse order of declaration, so the spaces that point to the mesh
    // and the collections go before them. Keep the mesh first.
    mfem::Mesh mesh;
    std::unique_ptr<mfem::FiniteElementCollection> fec;
    std::unique_ptr<mfem::FiniteElementSpace> fes;
    mfem::L2_FECollection attrFec{0, 3};
    std::unique_ptr<mfem::FiniteElementSpace> attrFes;
    std::unique_ptr<mfem::GridFunction> attributes;
    // A borrowed handle, the first of the initialised contexts. The destructor leaves it alone.
    Ceed ceed = ceed::internal::getCeedObjects()[0];
    CeedElemRestriction nodesR = nullptr, attrR = nullptr, geomR = nullptr, coeffR = nullptr, spaceR = nullptr;
    CeedBasis nodesB = nullptr, attrB = nullptr, spaceB = nullptr;
    CeedVector nodesV = nullptr, attrV = nullptr, geomV = nullptr, coeffV = nullptr;

    Pieces(int n, mfem::Element::Type type, bool hcurl, int order)
        : mesh(mfem::Mesh::MakeCartesian3D(n, n, n, type, 1.0, 1.0, 1.0))
    {
        // The displacements read the old point x, not the partly updated y, so the order of the
        // three updates does not matter. The point (0.5, 0.5, 0.5) moves to (0.55, 0.525, 0.51).
        mesh.Transform([](mfem::Vector const& x, mfem::Vector& y) {
            y = x;
            y(0) += 0.05 * std::sin(M_PI * x(1)) * std::sin(M_PI * x(2));
            y(1) += 0.05 * std::sin(M_PI * x(0)) * x(2);
            y(2) += 0.04 * x(0) * x(1);
        });
        // Gives the mesh a nodal grid function, which GetNodes() needs below. It comes after the
        // warp, so the nodes hold the moved positions.
        mesh.EnsureNodes();
        if (hcurl)
            fec = std::make_unique<mfem::ND_FECollection>(order, 3);
        else
            fec = std::make_unique<mfem::H1_FECollection>(order, 3);
        fes = std::make_unique<mfem::FiniteElementSpace>(&mesh, fec.get());
        attrFes = std::make_unique<mfem::FiniteElementSpace>(&mesh, &attrFec);
        attributes = std::make_unique<mfem::GridFunction>(attrFes.get());
        *attributes = 1.0;
        std::vector<int> elements(mesh.GetNE());
        for (int e = 0; e < mesh.GetNE(); ++e) elements[e] = e;
        // One rule serves all three bases, so their values refer to the same quadrature points.
        // Element 0 can stand for the whole mesh because each mesh has one element type and one
        // order.
        auto const& ir = mfem::IntRules.Get(fes->GetFE(0)->GetGeomType(), 2 * order);
        int const Q = ir.GetNPoints(), ne = mesh.GetNE();
        auto& nodesFes = *mesh.GetNodes()->FESpace();
        ceed::initRestriction(nodesFes, elements, false, false, false, ceed, &nodesR);
        ceed::initBasis(*nodesFes.GetFE(0), ir, 3, ceed, &nodesB);
        ceed::initCeedVector(*mesh.GetNodes(), ceed, &nodesV, true);
        ceed::initRestriction(*attrFes, elements, false, false, false, ceed, &attrR);
        ceed::initBasis(*attrFes->GetFE(0), ir, 1, ceed, &attrB);
        ceed::initCeedVector(*attributes, ceed, &attrV, true);
        ceed::initRestriction(*fes, elements, false, false, false, ceed, &spaceR);
        ceed::initBasis(*fes->GetFE(0), ir, 1, ceed, &spaceB);
        // Widened before multiplying, so the product is not formed in int. At p = 1 on 24^3
        // hexahedra with 8 points it is 13824 * 8 * 11 = 1216512.
        CeedSize const geomLength = static_cast<CeedSize>(ne) * Q * 11;
        // The strides are left to the backend, so the order of the values in geomV is known only
        // through geomR.
        check(CeedElemRestrictionCreateStrided(ceed, ne, Q, 11, geomLength, CEED_STRIDES_BACKEND, &geomR), "geometry");
        check(CeedVectorCreate(ceed, geomLength, &geomV), "geometry");
        ceed::assembleCeedGeometryData(ceed, nodesR, nodesB, nodesV, attrR, attrB, attrV, geomV, geomR);
        CeedSize const coeffLength = static_cast<CeedSize>(ne) * Q;
        check(CeedElemRestrictionCreateStrided(ceed, ne, Q, 1, coeffLength, CEED_STRIDES_BACKEND, &coeffR), "coefficient");
        check(CeedVectorCreate(ceed, coeffLength, &coeffV), "coefficient");
        mfem::Vector c(static_cast<int>(coeffLength));
        // The fixed seed repeats the same values in each run, and the shift moves them from [0, 1)
        // to [0.5, 1.5), away from zero. They are random, so it does not matter which point the
        // backend's strides assign each one to.
        c.Randomize(3);
        c += 0.5;
        // Copied because c dies with the constructor while coeffV is read later.
        check(CeedVectorSetArray(coeffV, CEED_MEM_HOST, CEED_COPY_VALUES, c.GetData()), "coefficient");
    }

    // A copy would hold the same libCEED handles and destroy them a second time.
    Pieces(Pieces const&) = delete;
    Pieces& operator=(Pieces const&) = delete;

    ~Pieces()
    {
        for (auto* v : {&nodesV, &attrV, &geomV, &coeffV}) CeedVectorDestroy(v);
        for (auto* b : {&nodesB, &attrB, &spaceB}) CeedBasisDestroy(b);
        for (auto* r : {&nodesR, &attrR, &geomR, &coeffR, &spaceR}) CeedElemRestrictionDestroy(r);
    }

    // Uses the one space as both trial and test space, with the same evaluation mode on each side.
    // Pieces keeps no handle to the new operator, so the caller must take it over.
    CeedOperator build(CeedQFunctionUser function, char const* source, std::uint32_t mode)
    {
        ceed::CeedQFunctionInfo info{function, source, mode, mode};
        info.coeff = coeffV;
        info.coeff_restriction = coeffR;
        CeedOperator op = nullptr;
        ceed::assembleCeedOperator(info, nullptr, 0, ceed, spaceR, spaceR, spaceB, spaceB, geomV, geomR, &op);
        return op;
    }
};

// hcurl selects both the space and the point function. elementsPerSide counts cubes: a tetrahedral
// mesh has six elements in each, so 12 per side gives 10368.
struct Case
{
    char const* name;
    mfem::Element::Type type;
    bool hcurl;
    int order;
    int elementsPerSide;
};

} // namespace

// Each case builds its pieces and operator, times both passes, then compares their last results. A
// mismatch is remembered in status while the remaining cases still run.
int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    // Must precede the first Pieces, which takes its context from the initialised list.
    fi::ensureInitialized();
    std::printf("problem: libCEED resource %s\n", ceed::print().c_str());
    auto const hex = mfem::Element::HEXAHEDRON, tet = mfem::Element::TETRAHEDRON;
    Case const cases[] = {
        {"h1_diffusion_hex_p1", hex, false, 1, 24}, {"h1_diffusion_hex_p2", hex, false, 2, 14},
        {"h1_diffusion_hex_p3", hex, false, 3, 10}, {"h1_diffusion_hex_p4", hex, false, 4, 8},
        {"curlcurl_tet_p1", tet, true, 1, 12},      {"curlcurl_tet_p2", tet, true, 2, 8},
        {"curlcurl_tet_p3", tet, true, 3, 6},
    };
    int status = 0;
    for (auto const& c : cases) {
        Pieces pieces(c.elementsPerSide, c.type, c.hcurl, c.order);
        int const n = pieces.fes->GetVSize();
        ceed::CeedOp op(n, n, pieces.ceed);
        // A gradient of H1 transforms like an H(curl) field and a curl of H(curl) like an H(div)
        // field, hence the names of the point functions. Both sub-operators are equal.
        for (int s = 0; s < 2; ++s) {
            op.addSubOperator(c.hcurl ? pieces.build(f_apply_hdiv_scalar_33,
                                                     "qfunctions/33/hdiv_scalar_33_qf.h:f_apply_hdiv_scalar_33",
                                                     ceed::EvalMode::Curl)
                                      : pieces.build(f_apply_hcurl_scalar_33,
                                                     "qfunctions/33/hcurl_scalar_33_qf.h:f_apply_hcurl_scalar_33",
                                                     ceed::EvalMode::Grad),
                              nullptr);
        }
        op.finalize();
        std::size_t const P = pieces.fes->GetFE(0)->GetDof();
        // Every sub-operator contributes a full P x P matrix per element, and duplicates are not
        // summed. For the first case, 2 * 8 * 8 * 13824 = 1769472.
        std::size_t const length = 2 * P * P * pieces.mesh.GetNE();
        std::printf("problem: %s %d elements, %d dofs, %zu COO values\n", c.name, pieces.mesh.GetNE(), n, length);

        std::vector<double> dense(length), library(length);
        CeedVector v = nullptr;
        check(CeedVectorCreate(pieces.ceed, static_cast<CeedSize>(length), &v), "CeedVectorCreate");
        // Best of three runs each, so a busy machine inflates the figures less.
        double const denseTime = vornel::bench::bestSeconds(3, [&] {
            // A false return means the path did not serve this operator, so there would be nothing
            // to time or compare.
            if (!ceed::assembleCooValuesByElements(pieces.ceed, op.op_, dense.data(), length))
                throw std::runtime_error("the dense element-matrix path declined the operator");
        });
        // The time includes the copy to host memory, where the dense pass writes directly. The
        // read access must be restored before the next repetition writes to v.
        double const libraryTime = vornel::bench::bestSeconds(3, [&] {
            check(CeedOperatorLinearAssemble(op.op_, v), "CeedOperatorLinearAssemble");
            CeedScalar const* p = nullptr;
            check(CeedVectorGetArrayRead(v, CEED_MEM_HOST, &p), "CeedVectorGetArrayRead");
            std::copy(p, p + length, library.begin());
            check(CeedVectorRestoreArrayRead(v, &p), "CeedVectorRestoreArrayRead");
        });
        CeedVectorDestroy(&v);

        double scale = 0.0, error = 0.0;
        for (std::size_t k = 0; k < length; ++k) {
            scale = std::max(scale, std::abs(library[k]));
            error = std::max(error, std::abs(dense[k] - library[k]));
        }
        // Measured against the largest library value, since entries that nearly cancel would have
        // large relative errors of their own. If all library values are zero, the absolute error
        // is used.
        double const relative = scale > 0.0 ? error / scale : error;
        double const ns = 1e9 / static_cast<double>(length);
        std::printf("figure: %s_dense %.2f ns/value\n", c.name, denseTime * ns);
        std::printf("figure: %s_libceed %.2f ns/value\n", c.name, libraryTime * ns);
        // Above 1 the dense pass is the faster one.
        std::printf("figure: %s_libceed_over_dense %.2f ratio\n", c.name, libraryTime / denseTime);
        std::printf("figure: %s_max_relative_difference %.1e 1\n", c.name, relative);
        // The negated test also catches a NaN, as from an infinite error over an infinite scale.
        if (!(relative <= 1e-13)) {
            std::fprintf(stderr, "%s: the two numeric passes differ by %.3e relative to the largest value\n", c.name,
                         relative);
            status = 1;
        }
    }
    MPI_Finalize();
    return status;
}
