/*
 * Turns the two constants E and ν into the Lamé coefficients of the elasticity weak form and into
 * a Cauchy stress computed from the model's strain. Both paths start at the coefficient getters
 * and combine E and ν at each evaluation point. The formulas for μ and λ stand twice, in the small
 * formula structs for the stiffness and in the stress engine, so a change to one has to be made in
 * the other or the stresses no longer belong to the solved stiffness.
 */
#include "Models/Structural/StructuralMaterial.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Weakforms/ElasticityBilinearForm.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Structural/StructuralModel.hpp"
#include "Models/Structural/StructuralOutputs.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <stdexcept>

// The trace goes on the diagonal only. With a = 2, b = 1 and m = diag(0.001, 0, 0), the first
// diagonal entry is 0.003, the other two are 0.001 and the rest stay 0.
vornel::FixedMatrix add_trace_identity_scaled(vornel::FixedMatrix const& m, double a, double b)
{
    vornel::FixedMatrix result;
    double const trace = m(0, 0) + m(1, 1) + m(2, 2);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) result(i, j) = a * m(i, j) + (i == j ? b * trace : 0.0);
    return result;
}

namespace vornel::Models::Structural {

namespace {

using CoefficientPtr = std::shared_ptr<mfem::Coefficient const>;

// Eval is not const in MFEM while the coefficients are held as pointers to const, hence the cast.
// The pointer is not tested, so c must not be null.
double at(CoefficientPtr const& c, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    return const_cast<mfem::Coefficient&>(*c).Eval(T, ip);
}

// The larger order of E and ν when both report one, else none.
int combinedOrder(CoefficientPtr const& e, CoefficientPtr const& nu)
{
    int const a = coefficientOrderOf(*e);
    int const b = coefficientOrderOf(*nu);
    // The value -1 means that no order is known, so it cannot go through max: orders -1 and 2
    // would come out as 2 although one of them is unknown.
    return (a == -1 || b == -1) ? -1 : std::max(a, b);
}

// An engine of E and ν, point by point, through the formula of its class.
template <class Formula>
class ElasticConstantEngine : public ScalarEngine<ElasticConstantEngine<Formula>>, public CoefficientOrderTrait
{
  public:
    ElasticConstantEngine(CoefficientPtr e, CoefficientPtr nu) : e_(std::move(e)), nu_(std::move(nu)) {}
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // Formula is still incomplete where its own CffEngine alias names this template. That
        // works because the alias only names the type, and Formula::of is looked up once this body
        // is instantiated.
        return Formula::of(at(e_, T, ip), at(nu_, T, ip));
    }
    int coefficientOrder() const override { return combinedOrder(e_, nu_); }

  private:
    CoefficientPtr e_;
    CoefficientPtr nu_;
};

// μ = E / (2 (1 + ν)).
struct CffShearModulus
{
    // E = 260 and ν = 0.3 give 260 / 2.6 = 100. At ν = −1 the divisor is zero.
    static double of(double e, double nu) { return e / ((1.0 + nu) + (1.0 + nu)); }
    using CffEngine = ElasticConstantEngine<CffShearModulus>;
};

// λ = ν E / ((1 + ν) (1 − 2ν)).
struct CffLameLambda
{
    // E = 260 and ν = 0.3 give 78 / (1.3 · 0.4) = 150. The divisor is zero at ν = 0.5 as well as
    // at ν = −1, and λ grows without bound as ν nears 0.5.
    static double of(double e, double nu) { return (nu * e) / ((1.0 + nu) * (1.0 + nu * -2.0)); }
    using CffEngine = ElasticConstantEngine<CffLameLambda>;
};

} // namespace

LinearElasticMaterial::LinearElasticMaterial(std::string const& name, Marker const& marker, double youngsModulus,
                                             double poissonsRatio)
    : name_(name), marker_(marker), youngs_modulus_(youngsModulus), poissons_ratio_(poissonsRatio)
{
    Admission(Admits, std::format("LinearElasticMaterial '{}'", name_))
        .number("youngs_modulus", youngs_modulus_)
        .number("poissons_ratio", poissons_ratio_);
}

LinearElasticMaterial::LinearElasticMaterial(Properties const& properties) : SerializableObject(properties)
{
    // The keys are those that save writes; renaming one on a single side would break the reading
    // of saved records.
    properties.load(name_, "Name");
    properties.load(marker_, "Marker");
    properties.load(youngs_modulus_, "YoungsModulus");
    properties.load(poissons_ratio_, "PoissonsRatio");
}

void LinearElasticMaterial::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("Marker", marker_);
    properties.save("YoungsModulus", youngs_modulus_);
    properties.save("PoissonsRatio", poissons_ratio_);
}

mfem::Array<int> const& LinearElasticMaterial::getAttributes() const
{
    return marker_.getAssociatedAttributes();
}

Validation LinearElasticMaterial::validate(ValidationContext const&) const
{
    return {};
}

std::shared_ptr<mfem::Coefficient const> LinearElasticMaterial::getYoungsModulus() const
{
    // Each call makes a new coefficient object, so the stress and the weak forms share none
    // between them.
    return std::make_shared<CffConstantScalar::CffEngine>(youngs_modulus_);
}

std::shared_ptr<mfem::Coefficient const> LinearElasticMaterial::getPoissonsRatio() const
{
    return std::make_shared<CffConstantScalar::CffEngine>(poissons_ratio_);
}

std::shared_ptr<mfem::MatrixCoefficient const> LinearElasticMaterial::getCauchyStressTensor(
    StructuralModel const& model) const
{
    // σ = 2 μ ε + λ tr(ε) I of the model's displacement.
    class CffEngine : public MatrixEngine<CffEngine>
    {
      public:
        // The four coefficients have one type, so the compiler does not notice a swap of E and ν;
        // the order is E then ν, for λ first and then for μ.
        CffEngine(StructuralModel const& model, CoefficientPtr lambdaE, CoefficientPtr lambdaNu, CoefficientPtr muE,
                  CoefficientPtr muNu)
            : MatrixEngine(3, 3), strain_(model), lambda_e_(std::move(lambdaE)), lambda_nu_(std::move(lambdaNu)),
              mu_e_(std::move(muE)), mu_nu_(std::move(muNu))
        {
        }
        void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            FixedMatrix strain;
            strain_.evaluate(strain, T, ip);
            double const lambdaE = at(lambda_e_, T, ip);
            double const lambdaNu = at(lambda_nu_, T, ip);
            double const muE = at(mu_e_, T, ip);
            double const muNu = at(mu_nu_, T, ip);
            double const lambda = lambdaNu * lambdaE / ((1.0 + lambdaNu) * (1.0 - 2.0 * lambdaNu));
            double const mu = muE / (2.0 * (1.0 + muNu));
            // Hooke's law is the helper with a = 2μ and b = λ. For μ = 100, λ = 150 and a single
            // strain ε_xx = 0.001, σ_xx is 0.2 + 0.15 = 0.35, while σ_yy and σ_zz are 0.15 each.
            FixedMatrix const stress = add_trace_identity_scaled(strain, 2.0 * mu, lambda);
            // K may arrive with another size, so it is sized before its entries are written.
            K.SetSize(3, 3);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) K(i, j) = stress(i, j);
        }

      private:
        CffStrainTensor::CffEngine strain_;
        CoefficientPtr lambda_e_;
        CoefficientPtr lambda_nu_;
        CoefficientPtr mu_e_;
        CoefficientPtr mu_nu_;
    };
    auto lambdaE = getYoungsModulus();
    auto lambdaNu = getPoissonsRatio();
    auto muE = getYoungsModulus();
    auto muNu = getPoissonsRatio();
    return std::make_shared<CffEngine>(model, std::move(lambdaE), std::move(lambdaNu), std::move(muE),
                                       std::move(muNu));
}

void LinearElasticMaterial::registerWeakForms(WeakFormManager& manager, StructuralModel const&) const
{
    auto muE = getYoungsModulus();
    auto muNu = getPoissonsRatio();
    CoefficientPtr mu = std::make_shared<CffShearModulus::CffEngine>(std::move(muE), std::move(muNu));
    auto lambdaE = getYoungsModulus();
    auto lambdaNu = getPoissonsRatio();
    CoefficientPtr lambda = std::make_shared<CffLameLambda::CffEngine>(std::move(lambdaE), std::move(lambdaNu));
    // The form takes λ before μ, the reverse of the order they are built in here. Both are the
    // same pointer type, so a swap would compile and give a wrong stiffness.
    manager.addForm<Core::WeakForms::ElasticityBilinearForm>("LinearElasticMaterial::Elasticity", marker_,
                                                             std::move(lambda), std::move(mu));
}

} // namespace vornel::Models::Structural

VORNEL_REGISTER_CLASS(vornel::Models::Structural::LinearElasticMaterial)
