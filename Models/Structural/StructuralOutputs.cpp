/*
 * Evaluates the structural results at one integration point at a time. Strain comes from the
 * gradient of the displacement field, stress from the material's own getter, and the von Mises
 * value from reducing that stress tensor to a scalar. Each getEngine call builds a new engine from
 * the model, and that is when the displacement field is looked up.
 */
#include "Models/Structural/StructuralOutputs.hpp"

#include "Core/Types/FixedMatrix.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/Structural/StructuralMaterial.hpp"
#include "Models/Structural/StructuralModel.hpp"

#include <mfem.hpp>

#include <cmath>

namespace vornel::Models::Structural {

double vonMises(mfem::DenseMatrix const& S)
{
    double const mean = (S(0, 0) + S(1, 1) + S(2, 2)) / 3.0;
    // Each shear pair is averaged, so an unsymmetric tensor is judged by its symmetric part alone.
    double const t01 = (S(0, 1) + S(1, 0)) / 2.0;
    double const t02 = (S(0, 2) + S(2, 0)) / 2.0;
    double const t12 = (S(1, 2) + S(2, 1)) / 2.0;
    double const d0 = S(0, 0) - mean;
    double const d1 = S(1, 1) - mean;
    double const d2 = S(2, 2) - mean;
    // The shears count twice because each stands for two entries of the tensor. Uniaxial stress of
    // 300 has mean 100 and deviator 200, -100, -100: the squares sum to 60000, times 1.5 is 90000,
    // and the root gives back 300. Equal normal stresses without shear give 0.
    return std::sqrt(1.5 * (d0 * d0 + d1 * d1 + d2 * d2 + 2.0 * (t01 * t01 + t02 * t02 + t12 * t12)));
}

CffDisplacement::CffEngine::CffEngine(StructuralModel const& model)
    : FastVectorGridFunctionCoefficient(&model.getDisplacement().getGridFunction())
{
}

CffEnginePtr<CffEngineValueType::Vector> CffDisplacement::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffStrainTensor::CffEngine::CffEngine(StructuralModel const& model)
    : MatrixEngine(3, 3), displacement_(model.getDisplacement().getGridFunction())
{
}

void CffStrainTensor::CffEngine::evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T,
                                          mfem::IntegrationPoint const& ip) const
{
    FixedMatrix G;
    FastFieldEvaluation::vectorGradientOrLocked(displacement_, T, ip, G);
    // Sized here because the loop below writes every entry and the caller's matrix may come in
    // with another size.
    K.SetSize(3, 3);
    // Off the diagonal this is the tensor shear, half the engineering one: G(0, 1) = 0.002 with
    // G(1, 0) = 0 gives 0.001 in both places.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) K(i, j) = i == j ? G(i, i) : (G(i, j) + G(j, i)) / 2.0;
}

CffEnginePtr<CffEngineValueType::Matrix> CffStrainTensor::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffCauchyStressTensor::CffEngine::CffEngine(StructuralModel const& model)
{
    initialize_with_model(model, &StructuralMaterialTrait::getCauchyStressTensor, false);
}

CffYoungsModulus::CffEngine::CffEngine(StructuralModel const& model)
{
    initialize(model, &StructuralMaterialTrait::getYoungsModulus, false);
}

CffPoissonsRatio::CffEngine::CffEngine(StructuralModel const& model)
{
    initialize(model, &StructuralMaterialTrait::getPoissonsRatio, false);
}

CffVonMisesStress::CffEngine::CffEngine(StructuralModel const& model)
    : stress_(std::make_shared<CffCauchyStressTensor::CffEngine>(model))
{
}

double CffVonMisesStress::CffEngine::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    FixedMatrix S;
    // The stress is evaluated at the same transformation and point, so both results describe the
    // same spot.
    stress_->Eval(S, T, ip);
    return vonMises(S);
}

CffEnginePtr<CffEngineValueType::Scalar> CffVonMisesStress::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

} // namespace vornel::Models::Structural
