/*
 * Computes the electrostatic results point by point. Each getEngine call builds a fresh engine;
 * the field engines start from the potential's gradient, take E = −∇φ and, with the permittivity,
 * derive D and the energy density. Those three results first try to hand a boundary point over to
 * an adjacent volume element inside the model, and evaluate at the given point only when that does
 * not happen. The engines read the model's live data, so the model must outlive them.
 */
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsOutputs.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Mesh/AdjacentElement.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticMaterial.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"

#include <mfem.hpp>

#include <cmath>

namespace vornel::Electromagnetics::Electrostatics {

namespace {

// Takes the point exactly as given, with no move to an adjacent volume; the engines that hold it
// choose the element first.
class FieldEngine : public VectorEngine<FieldEngine>
{
  public:
    explicit FieldEngine(mfem::GridFunction const& potential) : VectorEngine(3), gradient_(&potential) {}
    void evaluate(mfem::Vector& E, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // The wrapped gradient evaluates reentrantly; its Eval is not const only by signature.
        const_cast<FastGradientGridFunctionCoefficient&>(gradient_).Eval(E, T, ip);
        // The gradient is already in E and is negated in place: φ = 5x gives (5, 0, 0), then E =
        // (−5, 0, 0).
        E.Neg();
    }

  private:
    FastGradientGridFunctionCoefficient gradient_;
};

class DisplacementEngine : public VectorEngine<DisplacementEngine>
{
  public:
    DisplacementEngine(ElectrostaticsModel const& model)
        : VectorEngine(3), field_(model.getElectricPotential().getGridFunction()), permittivity_(model)
    {
    }
    void evaluate(mfem::Vector& D, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // On a boundary face, field and permittivity from one and the same volume element.
        if (onAdjacentVolume(T, permittivity_.inside(),
                             [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
                                 // Calls this same method with the volume element's
                                 // transformation. The recursion ends only because
                                 // onAdjacentVolume returns false there, so that the lines below
                                 // do the work.
                                 evaluate(D, volume, point);
                             }))
            return;
        field_.evaluate(D, T, ip);
        // D still holds E here, so the field must be evaluated first: E = (2, 0, 0) with ε = 3
        // gives D = (6, 0, 0).
        D *= permittivity_.evaluate(T, ip);
    }

  private:
    FieldEngine field_;
    CffElectricPermittivity::CffEngine permittivity_;
};

// The published field: on a boundary face, read in the adjacent volume element inside the
// model, as the displacement and the energy density are, rather than across a face where
// the model ends inside the mesh.
class ModelFieldEngine : public VectorEngine<ModelFieldEngine>
{
  public:
    explicit ModelFieldEngine(ElectrostaticsModel const& model)
        : VectorEngine(3), field_(model.getElectricPotential().getGridFunction()), permittivity_(model)
    {
    }
    void evaluate(mfem::Vector& E, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        if (onAdjacentVolume(T, permittivity_.inside(),
                             [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
                                 // Goes straight to the plain gradient engine, so unlike the
                                 // displacement there is no second pass through this method.
                                 field_.evaluate(E, volume, point);
                             }))
            return;
        field_.evaluate(E, T, ip);
    }

  private:
    FieldEngine field_;
    // Its attribute table tells the model's volume elements.
    CffElectricPermittivity::CffEngine permittivity_;
};

class EnergyDensityEngine : public ScalarEngine<EnergyDensityEngine>
{
  public:
    explicit EnergyDensityEngine(ElectrostaticsModel const& model)
        : field_(model.getElectricPotential().getGridFunction()), permittivity_(model)
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // The callback returns nothing, so its result leaves through this captured local.
        double density = 0.0;
        if (onAdjacentVolume(T, permittivity_.inside(),
                             [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
                                 density = evaluate(volume, point);
                             }))
            return density;
        // E wraps this stack array, which spares a heap allocation at every point; its length must
        // match the three components of the field engine.
        double values[3];
        mfem::Vector E(values, 3);
        // With E = (3, 4, 0) and ε = 2 the density is 0.5 · 2 · 25 = 25.
        field_.evaluate(E, T, ip);
        // ½ E·D with D = εE, E evaluated once.
        return 0.5 * permittivity_.evaluate(T, ip) * (E * E);
    }

  private:
    FieldEngine field_;
    CffElectricPermittivity::CffEngine permittivity_;
};

class OrderEngine : public ScalarEngine<OrderEngine>
{
  public:
    explicit OrderEngine(ElectrostaticsModel const& model) : model_(model) {}
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const
    {
        // ElementNo is used as a volume element index, so T must belong to a volume element. The
        // order is looked up at each evaluation and may differ between elements.
        return static_cast<double>(model_.getFeSpace().GetElementOrder(T.ElementNo));
    }

  private:
    ElectrostaticsModel const& model_;
};

class FicheraEngine : public VectorEngine<FicheraEngine>
{
  public:
    explicit FicheraEngine(double lambda) : VectorEngine(3), lambda_(lambda) {}
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // V first receives the physical coordinates x and is then scaled in place. For λ = 3 and x
        // = (0, 3, 4), r = 5 and the factor is 3 · 5 = 15, giving (0, 45, 60). For λ below 2 the
        // exponent is negative, so the formula needs r > 0.
        T.Transform(ip, V);
        double const r = V.Norml2();
        V *= lambda_ * std::pow(r, lambda_ - 2.0);
    }

  private:
    double lambda_;
};

} // namespace

FieldSupport CffElectricPotential::getFieldSupport() const
{
    // A discontinuous potential has its own value on each side of a face, so the answer follows
    // the model's formulation.
    return model_.getFormulation() == Formulation::Discontinuous ? FieldSupport::Discontinuous
                                                                 : FieldSupport::Continuous;
}

CffEnginePtr<CffEngineValueType::Scalar> CffElectricPotential::getEngine() const
{
    return std::make_shared<FastGridFunctionCoefficient>(&model_.getElectricPotential().getGridFunction());
}

CffEnginePtr<CffEngineValueType::Vector> CffElectricField::getEngine() const
{
    // The boundary-aware engine, not the bare gradient, so that the field on a face agrees with
    // the displacement there.
    return std::make_shared<ModelFieldEngine>(model_);
}

CffEnginePtr<CffEngineValueType::Vector> CffElectricDisplacementField::getEngine() const
{
    return std::make_shared<DisplacementEngine>(model_);
}

CffEnginePtr<CffEngineValueType::Scalar> CffElectricEnergyDensity::getEngine() const
{
    return std::make_shared<EnergyDensityEngine>(model_);
}

CffEnginePtr<CffEngineValueType::Scalar> CffElementOrder::getEngine() const
{
    return std::make_shared<OrderEngine>(model_);
}

CffElectricPermittivity::CffEngine::CffEngine(ElectrostaticsModel const& model)
{
    // The getter goes in as a member pointer, which lets the shared material engine read ε from
    // the model's materials.
    initialize(model, &ElectrostaticMaterialTrait::getElectricPermittivity, false);
}

CffEnginePtr<CffEngineValueType::Scalar> CffElectricPermittivity::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffEnginePtr<CffEngineValueType::Vector> CffFicheraBoundary::getEngine() const
{
    return std::make_shared<FicheraEngine>(lambda_);
}

} // namespace vornel::Electromagnetics::Electrostatics
