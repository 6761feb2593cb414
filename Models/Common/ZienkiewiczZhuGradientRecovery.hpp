#pragma once
// A Zienkiewicz-Zhu estimate for a scalar field on a continuous space: the given flux F is
// projected cell by cell onto the Raviart-Thomas space one order below the field's, and
// each cell's error is the integral of |q − F| / w over it, q the projected flux. For the
// library's refiners; it communicates with no other process.
#include <fem/estimators.hpp>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Models {

class ZienkiewiczZhuGradientRecovery : public mfem::ErrorEstimator
{
  public:
    // Holds references only: the caller keeps the space and both coefficients alive.
    ZienkiewiczZhuGradientRecovery(mfem::ParFiniteElementSpace const& space, mfem::VectorCoefficient const& flux,
                                   mfem::Coefficient const& weight);

    // Fails for a space of order 0 (there is no recovery space below it) and where the
    // weight vanishes.
    static void updateErrorEstimator(mfem::ParFiniteElementSpace const& space, mfem::VectorCoefficient const& flux,
                                     mfem::Coefficient const& weight, mfem::Vector& errors);

    // Recomputed on every call.
    mfem::Vector const& GetLocalErrors() override;
    // Of this process's cells, as last computed.
    double GetTotalError() const override;
    void Reset() override;

  private:
    mfem::ParFiniteElementSpace const& space_;
    mfem::VectorCoefficient const& flux_;
    mfem::Coefficient const& weight_;
    mfem::Vector errors_;
};

} // namespace vornel::Models
