/*
 * Builds libCEED bases from MFEM elements tabulated at the points of an integration rule. Scalar
 * tensor-product elements get a basis made of one-dimensional tables, which libCEED can apply one
 * direction at a time; other elements get full tables, with the constructor chosen by map type. A
 * second entry point stores a discrete operator between two spaces in the interpolation table of a
 * basis. The caller receives the handle and has to destroy it.
 */
#include "Core/Weakforms/FastIntegrators/Basis.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/HexNedelecBasis.hpp"

#include <fem/eltrans.hpp>
#include <fem/fe/fe_base.hpp>
#include <fem/intrules.hpp>
#include <linalg/densemat.hpp>

#include <vector>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

namespace {

void initTensorBasis(mfem::FiniteElement const& fe, mfem::IntegrationRule const& ir, CeedInt const num_comp, Ceed ceed,
                     CeedBasis* basis)
{
    // In TENSOR mode the counts are one-dimensional: an order 2 hexahedron has 27 dofs but P1d =
    // 3. These tables assume lexicographic dof numbering, so the element restriction used with
    // this basis must follow it too.
    auto const& maps = fe.GetDofToQuad(ir, mfem::DofToQuad::TENSOR);
    int const P1d = maps.ndof;
    int const Q1d = maps.nqpt;
    std::vector<double> qref1d(Q1d), qweight1d(Q1d);
    // On a 2 x 2 Gauss rule over the unit square each weight is 0.25. The first two sum to 0.5,
    // and dividing by that gives 0.5 each, the weights on the unit segment.
    double sum = 0.0;
    for (int i = 0; i < Q1d; ++i) {
        qref1d[i] = ir.IntPoint(i).x;
        qweight1d[i] = ir.IntPoint(i).weight;
        sum += qweight1d[i];
    }
    // The first Q1d points of a tensor rule run along x with the other coordinates fixed, so
    // normalising their weights recovers the one-dimensional weights.
    for (auto& w : qweight1d) w /= sum;
    // MFEM matrices are column-major, so the transposed tables Bt and Gt have the dof index
    // running fastest, which is the row-major points-by-dofs layout libCEED reads.
    VORNEL_CEED_CALL(ceed, CeedBasisCreateTensorH1(ceed, fe.GetDim(), num_comp, P1d, Q1d, maps.Bt.GetData(),
                                                    maps.Gt.GetData(), qref1d.data(), qweight1d.data(), basis));
}

void initNonTensorBasis(mfem::FiniteElement const& fe, mfem::IntegrationRule const& ir, CeedInt const num_comp, Ceed ceed,
                        CeedBasis* basis)
{
    auto const& maps = fe.GetDofToQuad(ir, mfem::DofToQuad::FULL);
    int const P = maps.ndof;
    int const Q = maps.nqpt;
    int const dim = fe.GetDim();
    mfem::DenseMatrix qref(dim, Q);
    std::vector<double> qweight(Q);
    for (int q = 0; q < Q; ++q) {
        auto const& ip = ir.IntPoint(q);
        qref(0, q) = ip.x;
        if (dim > 1) qref(1, q) = ip.y;
        if (dim > 2) qref(2, q) = ip.z;
        qweight[q] = ip.weight;
    }
    auto const topology = getCeedTopology(fe.GetGeomType());
    auto* B = maps.Bt.GetData();
    auto* G = maps.Gt.GetData();
    // The map type decides what B and G hold: vector values with a divergence for H(div), vector
    // values with a curl for H(curl), and scalar values with a gradient otherwise.
    switch (fe.GetMapType()) {
    case mfem::FiniteElement::H_DIV:
        VORNEL_CEED_CALL(ceed, CeedBasisCreateHdiv(ceed, topology, num_comp, P, Q, B, G, qref.Data(), qweight.data(), basis));
        break;
    case mfem::FiniteElement::H_CURL:
        VORNEL_CEED_CALL(ceed, CeedBasisCreateHcurl(ceed, topology, num_comp, P, Q, B, G, qref.Data(), qweight.data(), basis));
        // Has to follow creation, since it works on the finished basis handle.
        if (num_comp == 1) installHexNedelecApply(fe, ir, *basis);
        break;
    default:
        VORNEL_CEED_CALL(ceed, CeedBasisCreateH1(ceed, topology, num_comp, P, Q, B, G, qref.Data(), qweight.data(), basis));
    }
}

void initMfemInterpolatorBasis(mfem::FiniteElement const& trial_fe, mfem::FiniteElement const& test_fe,
                               int trial_num_comp, int test_num_comp, Ceed ceed, CeedBasis* basis)
{
    MFEM_VERIFY(trial_num_comp == test_num_comp && trial_num_comp == 1,
                "libCEED discrete linear operator requires same vdim = 1 for trial and test FE spaces!");
    // The test dofs take the place of quadrature points, so applying the basis in interpolation
    // mode maps P trial dofs to Q test dofs.
    int const P = trial_fe.GetDof();
    int const Q = test_fe.GetDof();
    mfem::IsoparametricTransformation T;
    T.SetIdentityTransformation(trial_fe.GetGeomType());
    mfem::DenseMatrix I(Q, P);
    int const from = trial_fe.GetMapType();
    int const to = test_fe.GetMapType();
    if (from == to)
        test_fe.GetTransferMatrix(trial_fe, T, I);
    else if (from == mfem::FiniteElement::VALUE && to == mfem::FiniteElement::H_CURL)
        test_fe.ProjectGrad(trial_fe, T, I);
    else if (from == mfem::FiniteElement::H_CURL && to == mfem::FiniteElement::H_DIV)
        test_fe.ProjectCurl(trial_fe, T, I);
    else if (from == mfem::FiniteElement::H_DIV && to == mfem::FiniteElement::INTEGRAL)
        test_fe.ProjectDiv(trial_fe, T, I);
    else
        MFEM_ABORT("Unsupported trial/test FE spaces for libCEED discrete linear operator!");
    // libCEED expects entry (q, p) at q * P + p. MFEM's column-major storage gives that position
    // once the matrix is P x Q.
    I.Transpose();
    // Only the interpolation mode of this basis is ever used; the point data are placeholders.
    std::vector<double> G(static_cast<std::size_t>(P) * Q, 0.0), qref(Q, 0.0), qweight(Q, 0.0);
    // A line has one reference direction, so P * Q zeros are enough for the unused gradient table,
    // whatever the real element's dimension.
    VORNEL_CEED_CALL(ceed, CeedBasisCreateH1(ceed, CEED_TOPOLOGY_LINE, 1, P, Q, I.Data(), G.data(), qref.data(),
                                              qweight.data(), basis));
}

} // namespace

void initBasis(mfem::FiniteElement const& fe, mfem::IntegrationRule const& ir, int num_comp, Ceed ceed, CeedBasis* basis)
{
    // Nedelec and Raviart-Thomas elements on tensor shapes also derive from TensorBasisElement,
    // but their dof counts differ by direction, which a single one-dimensional table cannot
    // express. The range check sends them to the full tables.
    bool const tensor = dynamic_cast<mfem::TensorBasisElement const*>(&fe) != nullptr &&
                        fe.GetRangeType() != mfem::FiniteElement::VECTOR;
    if (tensor)
        initTensorBasis(fe, ir, num_comp, ceed, basis);
    else
        initNonTensorBasis(fe, ir, num_comp, ceed, basis);
}

void initInterpolatorBasis(mfem::FiniteElement const& trial_fe, mfem::FiniteElement const& test_fe, int trial_num_comp,
                           int test_num_comp, Ceed ceed, CeedBasis* basis)
{
    initMfemInterpolatorBasis(trial_fe, test_fe, trial_num_comp, test_num_comp, ceed, basis);
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
