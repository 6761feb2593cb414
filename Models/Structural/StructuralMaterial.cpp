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

vornel::FixedMatrix add_trace_identity_scaled(vornel::FixedMatrix const& m, double a, double b)
{
    vornel::FixedMatrix result;
    double const trace = m(0, 0) + m(1, 1) + m(2, 2);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) result(i, j) = a * m(i, j) + (i == j ? b * trace : 0.0);
    return result;
}

namespace vornel::Models::Structural {

double shearModulus(double youngsModulus, double poissonsRatio)
{
    return youngsModulus / (2.0 * (1.0 + poissonsRatio));
}

double lameLambda(double youngsModulus, double poissonsRatio)
{
    return poissonsRatio * youngsModulus / ((1.0 + poissonsRatio) * (1.0 - 2.0 * poissonsRatio));
}

namespace {

using CoefficientPtr = std::shared_ptr<mfem::Coefficient const>;

double at(CoefficientPtr const& c, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    return const_cast<mfem::Coefficient&>(*c).Eval(T, ip);
}

int combinedOrder(CoefficientPtr const& e, CoefficientPtr const& nu)
{
    int const a = coefficientOrderOf(*e);
    int const b = coefficientOrderOf(*nu);
    return (a == -1 || b == -1) ? -1 : std::max(a, b);
}

class ShearModulusEngine : public ScalarEngine<ShearModulusEngine>, public CoefficientOrderTrait
{
  public:
    ShearModulusEngine(CoefficientPtr e, CoefficientPtr nu) : e_(std::move(e)), nu_(std::move(nu)) {}
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        return shearModulus(at(e_, T, ip), at(nu_, T, ip));
    }
    int coefficientOrder() const override { return combinedOrder(e_, nu_); }

  private:
    CoefficientPtr e_;
    CoefficientPtr nu_;
};

class LameLambdaEngine : public ScalarEngine<LameLambdaEngine>, public CoefficientOrderTrait
{
  public:
    LameLambdaEngine(CoefficientPtr e, CoefficientPtr nu) : e_(std::move(e)), nu_(std::move(nu)) {}
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        return lameLambda(at(e_, T, ip), at(nu_, T, ip));
    }
    int coefficientOrder() const override { return combinedOrder(e_, nu_); }

  private:
    CoefficientPtr e_;
    CoefficientPtr nu_;
};

class StressEngine : public MatrixEngine<StressEngine>
{
  public:
    StressEngine(StructuralModel const& model, CoefficientPtr e, CoefficientPtr nu)
        : MatrixEngine(3, 3), strain_(model), e_(std::move(e)), nu_(std::move(nu))
    {
    }
    void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        FixedMatrix strain;
        strain_.evaluate(strain, T, ip);
        double const e = at(e_, T, ip);
        double const nu = at(nu_, T, ip);
        FixedMatrix const stress = add_trace_identity_scaled(strain, 2.0 * shearModulus(e, nu), lameLambda(e, nu));
        K.SetSize(3, 3);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) K(i, j) = stress(i, j);
    }

  private:
    CffStrainTensor::CffEngine strain_;
    CoefficientPtr e_;
    CoefficientPtr nu_;
};

} // namespace

LinearElasticMaterial::LinearElasticMaterial(std::string const& name, Marker const& marker, double youngsModulus,
                                             double poissonsRatio)
    : name_(name), marker_(marker), youngs_modulus_(youngsModulus), poissons_ratio_(poissonsRatio)
{
}

LinearElasticMaterial::LinearElasticMaterial(Properties const& properties) : SerializableObject(properties)
{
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

mfem::Array<int> LinearElasticMaterial::getAttributes() const
{
    return marker_.getAssociatedAttributes();
}

Validation LinearElasticMaterial::validate(ValidationContext const&) const
{
    return {};
}

std::shared_ptr<mfem::Coefficient const> LinearElasticMaterial::getYoungsModulus() const
{
    return std::make_shared<CffConstantScalar::CffEngine>(youngs_modulus_);
}

std::shared_ptr<mfem::Coefficient const> LinearElasticMaterial::getPoissonsRatio() const
{
    return std::make_shared<CffConstantScalar::CffEngine>(poissons_ratio_);
}

std::shared_ptr<mfem::MatrixCoefficient const> LinearElasticMaterial::getCauchyStressTensor(
    StructuralModel const& model) const
{
    return std::make_shared<StressEngine>(model, getYoungsModulus(), getPoissonsRatio());
}

void LinearElasticMaterial::registerWeakForms(WeakFormManager& manager, StructuralModel const&) const
{
    CoefficientPtr mu = std::make_shared<ShearModulusEngine>(getYoungsModulus(), getPoissonsRatio());
    CoefficientPtr lambda = std::make_shared<LameLambdaEngine>(getYoungsModulus(), getPoissonsRatio());
    manager.addForm<Core::WeakForms::ElasticityBilinearForm>("LinearElasticMaterial::Elasticity", marker_,
                                                             std::move(lambda), std::move(mu));
}

} // namespace vornel::Models::Structural

VORNEL_REGISTER_CLASS(vornel::Models::Structural::LinearElasticMaterial)
