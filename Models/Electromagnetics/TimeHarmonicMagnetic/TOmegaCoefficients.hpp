#pragma once
// The small coefficients of the time-harmonic T-Omega solve: the permeability and the
// resistivity as reciprocals of a tensor's first diagonal entry, and a scaled scalar.
#include <fem/coefficient.hpp>

#include <cmath>
#include <memory>
#include <utility>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

// 1 / M(0, 0): the permeability from the reluctivity, the resistivity from the conductivity.
// A point whose M(0, 0) is not positive and finite has no reciprocal: it is noted and given
// 0, so that the solve can refuse the set-up by name instead of assembling an infinity.
class ScalarReciprocalOfMatrix00 : public mfem::Coefficient
{
  public:
    explicit ScalarReciprocalOfMatrix00(std::shared_ptr<mfem::MatrixCoefficient const> matrix)
        : matrix_(std::move(matrix))
    {
    }
    double Eval(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        mfem::DenseMatrix K(3);
        const_cast<mfem::MatrixCoefficient&>(*matrix_).Eval(K, T, ip);
        if (!(K(0, 0) > 0.0) || !std::isfinite(K(0, 0)))
        {
            nonPositive_ = true;
            return 0.0;
        }
        return 1.0 / K(0, 0);
    }
    bool sawNonPositive() const { return nonPositive_; }

  private:
    std::shared_ptr<mfem::MatrixCoefficient const> matrix_;
    bool nonPositive_ = false;
};

// s c(x), c not owned.
class ScaledScalar : public mfem::Coefficient
{
  public:
    ScaledScalar(double scale, mfem::Coefficient& c) : scale_(scale), c_(c) {}
    double Eval(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        return scale_ * c_.Eval(T, ip);
    }

  private:
    double scale_;
    mfem::Coefficient& c_;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
