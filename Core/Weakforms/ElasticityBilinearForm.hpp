#pragma once
// The stiffness of isotropic linear elasticity, σ = λ tr(ε) I + 2 μ ε, for element-by-element
// assembly and for the fast path, whose single coefficient slot carries λ and μ packed
// into one 3x3 matrix (λ at component 0, μ at component 4).
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

class LamePackedCoefficient : public MatrixEngine<LamePackedCoefficient>
{
  public:
    LamePackedCoefficient(std::shared_ptr<mfem::Coefficient const> lambda, std::shared_ptr<mfem::Coefficient const> mu);
    void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

  private:
    std::shared_ptr<mfem::Coefficient const> lambda_;
    std::shared_ptr<mfem::Coefficient const> mu_;
};

class ElasticityBilinearForm : public BilinearFormTrait
{
  public:
    ElasticityBilinearForm(std::string name, Marker const& marker, std::shared_ptr<mfem::Coefficient const> lambda,
                           std::shared_ptr<mfem::Coefficient const> mu);
    ~ElasticityBilinearForm() override;

    std::string_view getName() const override { return name_; }
    void enableNewtonResidualContribution(bool on) override;
    mfem::BilinearFormIntegrator* getIntegrator() override;
    std::optional<CeedFormSpec> getCeedFormSpec() const override;
    int getCoefficientOrder() const { return coefficient_order_; }

  private:
    std::string name_;
    std::shared_ptr<mfem::Coefficient const> lambda_;
    std::shared_ptr<mfem::Coefficient const> mu_;
    std::unique_ptr<mfem::BilinearFormIntegrator> integrator_;
    std::unique_ptr<LamePackedCoefficient> packed_;
    int coefficient_order_ = 1;
};

} // namespace vornel::Core::WeakForms
