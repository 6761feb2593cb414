#include "Models/Common/CffLocalElementSize.hpp"

#include <mfem.hpp>

double CffLocalElementSize::CffEngine::centreSize(mfem::ElementTransformation& T) const
{
    auto const geometry = T.GetGeometryType();
    T.SetIntPoint(&mfem::Geometries.GetCenter(geometry));
    mfem::DenseMatrix const& J = T.Jacobian();
    // Sized here: for simplices the library multiplies into it without sizing it.
    mfem::DenseMatrix relative(J.Height(), J.Width());
    mfem::Geometries.JacToPerfJac(geometry, J, relative);
    // In decreasing order, without LAPACK, which the installed library lacks.
    int const n = relative.Width();
    if (metric_ == CellSizeMetric::MinSingularValue) return relative.CalcSingularvalue(n - 1);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += 1.0 / relative.CalcSingularvalue(i);
    return 1.0 / sum;
}

double CffLocalElementSize::CffEngine::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    double const size = centreSize(T);
    // The caller's point, which it set on T before asking for the value.
    T.SetIntPoint(&ip);
    return size;
}

vornel::CffEnginePtr<vornel::CffEngineValueType::Scalar> CffLocalElementSize::getEngine() const
{
    return std::make_shared<CffEngine>(metric_);
}
