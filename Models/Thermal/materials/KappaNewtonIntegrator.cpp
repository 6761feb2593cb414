/*
 * Adds up, point by point over one element, the matrix of the κ derivative term, with the test
 * function's gradient in the rows and the plain trial function in the columns.
 */
#include "Models/Thermal/materials/KappaNewtonIntegrator.hpp"

#include <mfem.hpp>

#include <algorithm>

namespace vornel::Models::Thermal {

template <bool Symmetric>
void KappaNewtonIntegratorT<Symmetric>::AssembleElementMatrix(mfem::FiniteElement const& el,
                                                              mfem::ElementTransformation& T,
                                                              mfem::DenseMatrix& elmat)
{
    int const n = el.GetDof();
    int const dim = el.GetDim();
    int const sdim = T.GetSpaceDim();
    elmat.SetSize(n);
    elmat = 0.0;

    mfem::IntegrationRule const* rule = IntRule;
    if (!rule) rule = &mfem::IntRules.Get(el.GetGeomType(), 2 * el.GetOrder() + T.OrderW());

    // A three-component b on a lower-dimensional mesh: its leading components act.
    mfem::Vector shape(n), g(n), b(std::max(b_.GetVDim(), sdim));
    // A view into b's storage, not a copy: each Eval of b_ below refreshes it, which holds because
    // b is already large enough not to be reallocated.
    mfem::Vector bs(b.GetData(), sdim);
    mfem::DenseMatrix dshape(n, dim), gradients(n, sdim);
    for (int q = 0; q < rule->GetNPoints(); ++q)
    {
        mfem::IntegrationPoint const& ip = rule->IntPoint(q);
        T.SetIntPoint(&ip);
        double const w = ip.weight * T.Weight();
        b_.Eval(b, T, ip);
        el.CalcShape(ip, shape);
        el.CalcDShape(ip, dshape);
        mfem::Mult(dshape, T.InverseJacobian(), gradients);
        gradients.Mult(bs, g);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
            {
                if constexpr (Symmetric)
                    elmat(i, j) += 0.5 * w * (g(i) * shape(j) + g(j) * shape(i));
                else
                    elmat(i, j) += w * g(i) * shape(j);
            }
    }
}

// The member body lives in this source alone, so both variants that the header declares extern
// must be instantiated here or linking fails.
template class KappaNewtonIntegratorT<true>;
template class KappaNewtonIntegratorT<false>;

} // namespace vornel::Models::Thermal
