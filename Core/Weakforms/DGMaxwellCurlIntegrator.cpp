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

    // Every block is one of three sums, that of phi_j d(phi_k)/dx_d, with a sign: the sums are
    // gathered once and copied into their blocks. A sign changes no rounding, so each block
    // holds exactly what summing it on its own gives, for a quarter of the work.
    mfem::IntegrationRule const& rule = IntRule ? *IntRule : defaultRule(fe, T);
    products_.SetSize(N, 3 * N);
    products_ = 0.0;
    double* const sums = products_.GetData();
    for (int p = 0; p < rule.GetNPoints(); ++p)
    {
        mfem::IntegrationPoint const& ip = rule.IntPoint(p);
        T.SetIntPoint(&ip);
        fe.CalcPhysShape(T, shape_);
        fe.CalcPhysDShape(T, dshape_);
        double const w = ip.weight * T.Weight();
        double const* const phi = shape_.GetData();
        for (int d = 0; d < 3; ++d)
            for (int k = 0; k < N; ++k)
            {
                double const dk = w * dshape_(k, d);
                double* const column = sums + static_cast<std::size_t>(d * N + k) * N;
                for (int j = 0; j < N; ++j) column[j] += phi[j] * dk;
            }
    }
    for (Coupling const& c : couplings)
        for (int k = 0; k < N; ++k)
        {
            double const* const from = sums + static_cast<std::size_t>(c.derivative * N + k) * N;
            for (int j = 0; j < N; ++j) elmat(c.row * N + j, c.column * N + k) = c.sign * from[j];
        }
}

void DGMaxwellCurlIntegrator::AddMultTransposePA(mfem::Vector const&, mfem::Vector&) const
{
    MFEM_ABORT("DGMaxwellCurlIntegrator::AddMultTransposePA is not implemented (the operator only uses Mult).");
}

} // namespace vornel::Core::WeakForms
