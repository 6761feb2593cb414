#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"

#include <general/forall.hpp>
#include <mfem.hpp>

namespace vornel::Core::WeakForms {

DGMaxwellCurlIntegrator::~DGMaxwellCurlIntegrator() = default;

mfem::IntegrationRule const& DGMaxwellCurlIntegrator::defaultRule(mfem::FiniteElement const& fe,
                                                                  mfem::ElementTransformation& T)
{
    int const order = T.OrderGrad(&fe) + T.Order() + fe.GetOrder();
    return mfem::IntRules.Get(fe.GetGeomType(), order);
}

void DGMaxwellCurlIntegrator::AssembleElementMatrix(mfem::FiniteElement const& fe, mfem::ElementTransformation& T,
                                                    mfem::DenseMatrix& elmat)
{
    int const N = fe.GetDof();
    elmat.SetSize(6 * N);
    elmat = 0.0;
    shape_.SetSize(N);
    dshape_.SetSize(N, fe.GetDim());

    // Blocks: 0..2 E, 3..5 H. Each coupling adds s * phi_j * d(phi_k)/dx_d to (row, column).
    struct Coupling
    {
        int row, column, derivative;
        double sign;
    };
    static constexpr Coupling couplings[12] = {
        {3, 1, 2, +1.0}, {3, 2, 1, -1.0}, {4, 2, 0, +1.0}, {4, 0, 2, -1.0}, {5, 0, 1, +1.0}, {5, 1, 0, -1.0},
        {0, 4, 2, -1.0}, {0, 5, 1, +1.0}, {1, 5, 0, -1.0}, {1, 3, 2, +1.0}, {2, 3, 1, -1.0}, {2, 4, 0, +1.0},
    };

    mfem::IntegrationRule const& rule = IntRule ? *IntRule : defaultRule(fe, T);
    for (int p = 0; p < rule.GetNPoints(); ++p)
    {
        mfem::IntegrationPoint const& ip = rule.IntPoint(p);
        T.SetIntPoint(&ip);
        fe.CalcPhysShape(T, shape_);
        fe.CalcPhysDShape(T, dshape_);
        double const w = ip.weight * T.Weight();
        for (Coupling const& c : couplings)
        {
            double const ws = w * c.sign;
            for (int k = 0; k < N; ++k)
            {
                double const dk = ws * dshape_(k, c.derivative);
                for (int j = 0; j < N; ++j) elmat(c.row * N + j, c.column * N + k) += shape_(j) * dk;
            }
        }
    }
}

void DGMaxwellCurlIntegrator::AssemblePA(mfem::FiniteElementSpace const& fes)
{
    mfem::Mesh* mesh = fes.GetMesh();
    ne_ = mesh->GetNE();
    if (ne_ == 0)
    {
        pa_rule_ = nullptr;
        geom_ = nullptr;
        maps_ = nullptr;
        pa_data_.SetSize(0);
        return;
    }
    // Every element of the space has the same geometry and order: element 0 stands for all.
    mfem::FiniteElement const& fe = *fes.GetFE(0);
    pa_rule_ = IntRule ? IntRule : &defaultRule(fe, *mesh->GetElementTransformation(0));
    geom_ = mesh->GetGeometricFactors(*pa_rule_, mfem::GeometricFactors::JACOBIANS);
    maps_ = &fe.GetDofToQuad(*pa_rule_, mfem::DofToQuad::TENSOR);
    d1d_ = maps_->ndof;
    q1d_ = maps_->nqpt;

    int const nq = pa_rule_->GetNPoints();
    pa_data_.SetSize(9 * nq * ne_, mfem::Device::GetDeviceMemoryType());
    pa_data_.UseDevice(true);

    auto const* J = geom_->J.Read();
    auto const* W = pa_rule_->GetWeights().Read();
    auto* D = pa_data_.Write();
    mfem::forall(nq * ne_, [=] MFEM_HOST_DEVICE(int i) {
        int const q = i % nq;
        int const e = i / nq;
        // J(q, r, c, e) = dx_r / dxi_c.
        auto j = [&](int r, int c) { return J[q + nq * (r + 3 * (c + 3 * e))]; };
        double const w = W[q];
        double const J00 = j(0, 0), J01 = j(0, 1), J02 = j(0, 2);
        double const J10 = j(1, 0), J11 = j(1, 1), J12 = j(1, 2);
        double const J20 = j(2, 0), J21 = j(2, 1), J22 = j(2, 2);
        auto d = [&](int i_, int j_) -> double& { return D[q + nq * (i_ + 3 * j_ + 9 * e)]; };
        d(0, 0) = w * (J11 * J22 - J12 * J21);
        d(1, 0) = -w * (J01 * J22 - J02 * J21);
        d(2, 0) = w * (J01 * J12 - J02 * J11);
        d(0, 1) = -w * (J10 * J22 - J12 * J20);
        d(1, 1) = w * (J00 * J22 - J02 * J20);
        d(2, 1) = -w * (J00 * J12 - J02 * J10);
        d(0, 2) = w * (J10 * J21 - J11 * J20);
        d(1, 2) = -w * (J00 * J21 - J01 * J20);
        d(2, 2) = w * (J00 * J11 - J01 * J10);
    });
}

void DGMaxwellCurlIntegrator::AddMultTransposePA(mfem::Vector const&, mfem::Vector&) const
{
    MFEM_ABORT("DGMaxwellCurlIntegrator::AddMultTransposePA is not implemented (the operator only uses Mult).");
}

} // namespace vornel::Core::WeakForms
