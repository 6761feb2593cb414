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

    double GetTotalError() const override { return totalError_; }
    mfem::Vector const& GetLocalErrors() override;
    void Reset() override { currentSequence_ = -1; }

  private:
    // Collective over the solution's processes.
    void compute();

    long currentSequence_ = -1;
    double totalError_ = 0.0;
    mfem::Vector localErrors_;
    mfem::BilinearFormIntegrator& integrator_;
    mfem::ParGridFunction& solution_;
    mfem::ParFiniteElementSpace& discontinuousFluxSpace_;
    mfem::ParFiniteElementSpace& smoothFluxSpace_;
};

} // namespace vornel::Refinement
