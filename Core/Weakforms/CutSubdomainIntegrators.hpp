#pragma once
// Curl-curl integration over the part of each element where a level-set coefficient is
// positive. The rules live in reference space, as the library's rules do: an integrator
// multiplies their weights by the Jacobian determinant as usual. A rule is chosen per
// element, so forms over these integrators need legacy (element by element) assembly.
#include "Core/Weakforms/GeneralForms.hpp"

#include <fem/bilininteg.hpp>
#include <fem/intrules.hpp>

#include <cstdint>
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

namespace detail {
class CutCellQuadrature;
}

// Hands out the cut-volume rule of any element. Not reentrant: the generator keeps
// per-element scratch that the const lookup overwrites.
class CutVolumeRules
{
  public:
    // Both orders must be positive; `levelSetOrder` is the degree of the Lagrange
    // interpolant that stands for the level set on each element.
    CutVolumeRules(int order, std::shared_ptr<mfem::Coefficient const> levelSet, int levelSetOrder);
    ~CutVolumeRules();
    CutVolumeRules(CutVolumeRules const&) = delete;
    CutVolumeRules& operator=(CutVolumeRules const&) = delete;

    void GetVolumeIntegrationRule(mfem::ElementTransformation& transformation, mfem::IntegrationRule& result) const;

    int getOrder() const { return order_; }
    int getLevelSetOrder() const { return level_set_order_; }

  private:
    std::int32_t order_;
    std::int32_t level_set_order_;
    std::shared_ptr<mfem::Coefficient const> level_set_;
    std::unique_ptr<detail::CutCellQuadrature> rules_;
};

class CutCurlCurlIntegrator : public mfem::CurlCurlIntegrator, public ManagesIntegrationRule
{
  public:
    CutCurlCurlIntegrator(mfem::Coefficient& coefficient, std::shared_ptr<CutVolumeRules const> rules);
    ~CutCurlCurlIntegrator() override;

    // The cut-volume rule of T's element, valid until the next call on this integrator.
    mfem::IntegrationRule const& GetDefaultIntegrationRule(mfem::FiniteElement const& trial_fe,
                                                           mfem::FiniteElement const& test_fe,
                                                           mfem::ElementTransformation const& T) const;

    // MFEM 4.7 asks no rule hook, so these put the cut rule in place when none is fixed.
    void AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                               mfem::DenseMatrix& elmat) override;
    void AssembleElementMatrix2(mfem::FiniteElement const& trial_fe, mfem::FiniteElement const& test_fe,
                                mfem::ElementTransformation& T, mfem::DenseMatrix& elmat) override;
    // Partial assembly shares one rule over all elements: refused rather than wrong.
    using mfem::CurlCurlIntegrator::AssemblePA;
    void AssemblePA(mfem::FiniteElementSpace const& fes) override;

  private:
    std::shared_ptr<CutVolumeRules const> rules_;
    mutable mfem::IntegrationRule rule_;
};

} // namespace vornel::Core::WeakForms
