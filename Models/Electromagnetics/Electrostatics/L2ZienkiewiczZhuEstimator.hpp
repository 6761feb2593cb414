#pragma once
// Zienkiewicz-Zhu recovery estimate with a global L2 projection of the element-wise flux onto
// a smooth (Raviart-Thomas or vector H1) space; the local error is the L1 distance per element
// between the projected and the element-wise flux.
#include <fem/estimators.hpp>
#include <fem/pfespace.hpp>
#include <fem/pgridfunc.hpp>

namespace vornel::Refinement {

class L2ZienkiewiczZhuEstimator : public mfem::ErrorEstimator
{
  public:
    // Holds references only: the caller keeps all four alive while the estimator is used.
    L2ZienkiewiczZhuEstimator(mfem::BilinearFormIntegrator& integrator, mfem::ParGridFunction& solution,
                              mfem::ParFiniteElementSpace& discontinuousFluxSpace,
                              mfem::ParFiniteElementSpace& smoothFluxSpace);

    double GetTotalError() const override { return total_error_; }
    mfem::Vector const& GetLocalErrors() override;
    void Reset() override { current_sequence_ = -1; }

  private:
    // Collective over the solution's processes.
    void compute();

    long current_sequence_ = -1;
    double total_error_ = 0.0;
    mfem::Vector local_errors_;
    mfem::BilinearFormIntegrator& integrator_;
    mfem::ParGridFunction& solution_;
    mfem::ParFiniteElementSpace& discontinuous_flux_space_;
    mfem::ParFiniteElementSpace& smooth_flux_space_;
};

} // namespace vornel::Refinement
