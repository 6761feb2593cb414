/*
 * Provides isotropic elasticity stiffness in two forms built from one pair of coefficients: an
 * MFEM integrator for element-by-element assembly, and a spec for the libCEED path that reads both
 * moduli through one packed matrix coefficient. The constructor builds both. The integrator can be
 * handed out once, and its Newton mark has to be set before that. The spec can be requested
 * repeatedly, but it points to the packed coefficient owned here, so this object must outlive its
 * use.
 */
#include "Core/Weakforms/ElasticityBilinearForm.hpp"

#include "Core/Coefficients/CffVariableTrait.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <stdexcept>

namespace vornel::Core::WeakForms {

namespace {

// The library's integrator with the marks the manager reads for the solution channels.
class MarkedElasticityIntegrator : public mfem::ElasticityIntegrator, public SolutionChannelMarks
{
  public:
    using mfem::ElasticityIntegrator::ElasticityIntegrator;
};

// MFEM's Coefficient::Eval is non-const, so shared const coefficients need this cast before they
// can be evaluated or passed to an integrator. The pointer must not be null.
mfem::Coefficient& unconst(std::shared_ptr<mfem::Coefficient const> const& c)
{
    return const_cast<mfem::Coefficient&>(*c);
}

} // namespace

LamePackedCoefficient::LamePackedCoefficient(std::shared_ptr<mfem::Coefficient const> lambda,
                                             std::shared_ptr<mfem::Coefficient const> mu)
    : MatrixEngine(3, 3), lambda_(std::move(lambda)), mu_(std::move(mu))
{
}

void LamePackedCoefficient::evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T,
                                     mfem::IntegrationPoint const& ip) const
{
    // The other seven entries stay zero. Component 4 is (1, 1) in either storage order, since 1 +
    // 3 * 1 = 4.
    K.SetSize(3, 3);
    K = 0.0;
    K(0, 0) = unconst(lambda_).Eval(T, ip);
    K(1, 1) = unconst(mu_).Eval(T, ip);
}

ElasticityBilinearForm::ElasticityBilinearForm(std::string name, Marker const& marker,
                                               std::shared_ptr<mfem::Coefficient const> lambda,
                                               std::shared_ptr<mfem::Coefficient const> mu)
    : BilinearFormTrait(marker), name_(std::move(name)), lambda_(std::move(lambda)), mu_(std::move(mu))
{
    // Both checks must precede the first dereference, which happens in unconst below.
    if (!lambda_) throw std::runtime_error("ElasticityBilinearForm: provided lambda is null.");
    if (!mu_) throw std::runtime_error("ElasticityBilinearForm: provided mu is null.");
    integrator_ = std::make_unique<MarkedElasticityIntegrator>(unconst(lambda_), unconst(mu_));
    packed_ = std::make_unique<LamePackedCoefficient>(lambda_, mu_);
    int const l = coefficientOrderOf(*lambda_);
    int const m = coefficientOrderOf(*mu_);
    // Orders 0 and 2 give 2, but if either coefficient reports -1 the default of 1 stays.
    if (l != -1 && m != -1) coefficient_order_ = std::max(l, m);
}

ElasticityBilinearForm::~ElasticityBilinearForm() = default;

void ElasticityBilinearForm::enableNewtonResidualContribution(bool on)
{
    // Once handed over, the integrator belongs to the library's form.
    if (auto* marks = dynamic_cast<SolutionChannelMarks*>(integrator_.get())) marks->setNewtonResidualMark(on);
}

mfem::BilinearFormIntegrator* ElasticityBilinearForm::getIntegrator()
{
    // A second call returns null, because ownership left with the first.
    return integrator_.release();
}

std::optional<CeedFormSpec> ElasticityBilinearForm::getCeedFormSpec() const
{
    CeedFormSpec spec;
    spec.op = CeedOperatorKind::Elasticity;
    spec.matrix = packed_.get();
    spec.order_increment = coefficient_order_;
    spec.derivative_order = 2;
    spec.marker = &marker_.getMarker();
    spec.name = name_;
    return spec;
}

} // namespace vornel::Core::WeakForms
