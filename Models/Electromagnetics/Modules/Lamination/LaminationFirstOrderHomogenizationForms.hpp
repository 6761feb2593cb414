#pragma once
// The first-order effect of the eddy currents inside the sheets of a laminated core in the
// time-stepped vector-potential formulation: with a backward difference in time the weak
// form gains  int c curl(A - A_old) . curl v  with the prefactor
//   c = d^2 tr(sigma_m)/3 / (12 dt),
// the mean diagonal conductivity of the model's material times d^2/(12 dt). LhsForm is the
// Jacobian c curl u . curl v; RhsForm1 + RhsForm2 the residual c (B_old - B) . curl v.
#include "Core/Weakforms/WeakForm.hpp"

#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

class LaminationFirstOrderHomogenizationForms
{
  public:
    struct Parameters
    {
        std::shared_ptr<mfem::Coefficient const> thickness;
        TimeDomainMagneticModel const& model;
    };

    // Reads dt from the unsteady runner now; without one, "NeedsA failed.".
    static std::shared_ptr<mfem::Coefficient const> makePrefactor(Parameters const& parameters);

    class LhsForm : public BilinearFormTrait
    {
      public:
        LhsForm(Marker const& marker, Parameters const& parameters);
        ~LhsForm() override;
        // Only false: the residual is the two right-hand sides.
        void enableNewtonResidualContribution(bool on) override;
        mfem::BilinearFormIntegrator* getIntegrator() override { return integrator_.release(); }

      private:
        std::shared_ptr<mfem::Coefficient const> prefactor_;
        std::unique_ptr<mfem::BilinearFormIntegrator> integrator_;
    };

    // c B_old . curl v.
    class RhsForm1 : public LinearFormTrait
    {
      public:
        RhsForm1(Marker const& marker, Parameters const& parameters);
        ~RhsForm1() override;
        mfem::LinearFormIntegrator* getIntegrator() override { return integrator_.release(); }

      private:
        std::shared_ptr<mfem::VectorCoefficient const> source_;
        std::unique_ptr<mfem::LinearFormIntegrator> integrator_;
    };

    // -c B . curl v.
    class RhsForm2 : public LinearFormTrait
    {
      public:
        RhsForm2(Marker const& marker, Parameters const& parameters);
        ~RhsForm2() override;
        mfem::LinearFormIntegrator* getIntegrator() override { return integrator_.release(); }

      private:
        std::shared_ptr<mfem::VectorCoefficient const> source_;
        std::unique_ptr<mfem::LinearFormIntegrator> integrator_;
    };
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
