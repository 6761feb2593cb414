#include "Core/Weakforms/DGMaxwellPmlVolumeIntegrator.hpp"

#include <general/forall.hpp>
#include <mfem.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

namespace vornel::Core::WeakForms {

DGMaxwellPmlVolumeIntegrator::DGMaxwellPmlVolumeIntegrator(std::array<double, 3> n,
                                                           std::shared_ptr<mfem::Coefficient> decay_rate,
                                                           std::shared_ptr<mfem::VectorCoefficient> drive_velocity)
    : normal_(n), decay_rate_(std::move(decay_rate)), drive_velocity_(std::move(drive_velocity))
{
    if (!decay_rate_) throw std::invalid_argument("DGMaxwellPmlVolumeIntegrator: the decay rate is null.");
    if (!drive_velocity_) throw std::invalid_argument("DGMaxwellPmlVolumeIntegrator: the drive velocity is null.");
    // Both paths read three velocity components at every point.
    if (drive_velocity_->GetVDim() != 3)
        throw std::invalid_argument("DGMaxwellPmlVolumeIntegrator: the drive velocity has " +
                                    std::to_string(drive_velocity_->GetVDim()) + " components, 3 are needed.");
}

DGMaxwellPmlVolumeIntegrator::~DGMaxwellPmlVolumeIntegrator() = default;

mfem::IntegrationRule const& DGMaxwellPmlVolumeIntegrator::defaultRule(mfem::FiniteElement const& el,
                                                                       mfem::ElementTransformation& T)
{
    int const order = T.OrderGrad(&el) + T.Order() + el.GetOrder();
    return mfem::IntRules.Get(el.GetGeomType(), order);
}

void DGMaxwellPmlVolumeIntegrator::AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                                         mfem::DenseMatrix& mat)
{
    int const nd = el.GetDof();
    int const dim = el.GetDim();
    mat.SetSize(12 * nd);
    mat = 0.0;
    shape_.SetSize(nd);
    dshape_.SetSize(nd, dim);
    mfem::Vector vel(dim);

    double const nx = normal_[0], ny = normal_[1], nz = normal_[2];
    // (row, column, factor of m): the cross products n x psiH (E rows) and -n x psiE (H rows).
    struct Cross
    {
        int row, column;
        double factor;
    };
    Cross const cross[12] = {
        {0, 10, -nz}, {0, 11, +ny}, {1, 9, +nz}, {1, 11, -nx}, {2, 9, -ny}, {2, 10, +nx},
        {3, 7, +nz},  {3, 8, -ny},  {4, 6, -nz}, {4, 8, +nx},  {5, 6, +ny}, {5, 7, -nx},
    };

    mfem::IntegrationRule const& rule = IntRule ? *IntRule : defaultRule(el, T);
    mfem::Vector advection(nd);
    for (int p = 0; p < rule.GetNPoints(); ++p)
    {
        mfem::IntegrationPoint const& ip = rule.IntPoint(p);
        T.SetIntPoint(&ip);
        el.CalcPhysShape(T, shape_);
        el.CalcPhysDShape(T, dshape_);
        double const W = T.Weight();
        double const sigma = decay_rate_->Eval(T, ip);
        drive_velocity_->Eval(vel, T, ip);
        vel *= ip.weight * W;
        double const s_q = -ip.weight * W * sigma;
        double const mw = ip.weight * W;
        dshape_.Mult(vel, advection); // vel . grad phi_j

        for (int j = 0; j < nd; ++j)
            for (int i = 0; i < nd; ++i)
            {
                double const m = mw * shape_(i) * shape_(j);
                double const a = shape_(i) * advection(j);
                for (Cross const& c : cross)
                    if (c.factor != 0.0) mat(c.row * nd + i, c.column * nd + j) += c.factor * m;
                for (int c = 0; c < 3; ++c)
                {
                    mat((6 + c) * nd + i, c * nd + j) += a;
                    mat((9 + c) * nd + i, (3 + c) * nd + j) += a;
                }
                for (int k = 6; k < 12; ++k) mat(k * nd + i, k * nd + j) += s_q * shape_(i) * shape_(j);
            }
    }
}

void DGMaxwellPmlVolumeIntegrator::AssemblePA(mfem::FiniteElementSpace const& fes)
{
    mfem::Mesh* mesh = fes.GetMesh();
    ne_ = mesh->GetNE();
    if (ne_ == 0)
    {
        // Nothing to store; the sizes stay those of the space's order for the dispatch.
        mfem::FiniteElement const* fe = fes.FEColl()->FiniteElementForGeometry(mfem::Geometry::CUBE);
        ir_ = IntRule;
        maps_ = nullptr;
        d1d_ = fe ? fe->GetOrder() + 1 : 0;
        q1d_ = ir_ ? static_cast<int>(std::lround(std::cbrt(ir_->GetNPoints()))) : d1d_ + 1;
        pa_data_.SetSize(0);
        return;
    }
    mfem::FiniteElement const& el = *fes.GetFE(0);
    ir_ = IntRule ? IntRule : &defaultRule(el, *mesh->GetElementTransformation(0));
    maps_ = &el.GetDofToQuad(*ir_, mfem::DofToQuad::TENSOR);
    d1d_ = maps_->ndof;
    q1d_ = maps_->nqpt;

    int const nq = ir_->GetNPoints();
    pa_data_.SetSize(5 * nq * ne_, mfem::Device::GetDeviceMemoryType());
    double* data = pa_data_.HostWrite();
    mfem::Vector v(3);
    for (int e = 0; e < ne_; ++e)
    {
        mfem::ElementTransformation& T = *mesh->GetElementTransformation(e);
        for (int q = 0; q < nq; ++q)
        {
            mfem::IntegrationPoint const& ip = ir_->IntPoint(q);
            T.SetIntPoint(&ip);
            double const W = ip.weight * T.Weight();
            mfem::DenseMatrix const& J = T.Jacobian();
            drive_velocity_->Eval(v, T, ip);
            double const sigma = decay_rate_->Eval(T, ip);
            // Row r of adj(J) v: v against the cofactors of column r of J.
            auto cof = [&](int r, int c) {
                int const r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
                return J(r1, c1) * J(r2, c2) - J(r1, c2) * J(r2, c1);
            };
            double* block = data + 5 * nq * e + q;
            block[0] = W;
            block[nq] = W * sigma;
            for (int r = 0; r < 3; ++r)
                block[(2 + r) * nq] = ip.weight * (cof(0, r) * v(0) + cof(1, r) * v(1) + cof(2, r) * v(2));
        }
    }
}

void DGMaxwellPmlVolumeIntegrator::AddMultPA(mfem::Vector const& x, mfem::Vector& y) const
{
    int const nd = d1d_ * d1d_ * d1d_;
    int const n = 6 * nd * ne_;
    mfem::MemoryType const mt = mfem::Device::GetDeviceMemoryType();
    mfem::Vector x1(n, mt), x2(n, mt), y1(n, mt), y2(n, mt);
    y1 = 0.0;
    y2 = 0.0;
    {
        auto const* X = x.Read();
        auto* X1 = x1.Write();
        auto* X2 = x2.Write();
        mfem::forall(ne_ * nd, [=] MFEM_HOST_DEVICE(int index) {
            int const e = index / nd, i = index % nd;
            for (int c = 0; c < 6; ++c)
            {
                X1[(6 * e + c) * nd + i] = X[(12 * e + c) * nd + i];
                X2[(6 * e + c) * nd + i] = X[(12 * e + 6 + c) * nd + i];
            }
        });
    }
    addMultTwoInput(x1, x2, y1, y2);
    auto const* Y1 = y1.Read();
    auto const* Y2 = y2.Read();
    auto* Y = y.ReadWrite();
    mfem::forall(ne_ * nd, [=] MFEM_HOST_DEVICE(int index) {
        int const e = index / nd, i = index % nd;
        for (int c = 0; c < 6; ++c)
        {
            Y[(12 * e + c) * nd + i] += Y1[(6 * e + c) * nd + i];
            Y[(12 * e + 6 + c) * nd + i] += Y2[(6 * e + c) * nd + i];
        }
    });
}

void DGMaxwellPmlVolumeIntegrator::AddMultTransposePA(mfem::Vector const&, mfem::Vector&) const
{
    MFEM_ABORT("DGMaxwellPmlVolumeIntegrator::AddMultTransposePA is not implemented (the operator only uses Mult).");
}

} // namespace vornel::Core::WeakForms
