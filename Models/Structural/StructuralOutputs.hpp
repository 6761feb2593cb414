/*
 * Offers results in two shapes. Displacement, strain and von Mises stress are named variables that
 * keep a reference to the model and build an engine on request. Cauchy stress, Young's modulus and
 * Poisson's ratio have no variable of their own here, only an engine constructed directly from the
 * model. The von Mises engine is built on the Cauchy stress engine, so it follows the same choice
 * of material. The model must outlive every variable that refers to it.
 */
#pragma once
// The structural model's published results: displacement, small strain, the Cauchy stress
// of each element's material and its von Mises equivalent, read from the model's
// displacement when an engine is built.
#include "Base/Methods/CffMaterialEngine.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <memory>
#include <string_view>

namespace vornel::Models::Structural {

// A forward declaration is enough, as this header only names the model by reference.
class StructuralModel;

// √(3/2 s:s) of the deviator s of the symmetric part of `stress`.
double vonMises(mfem::DenseMatrix const& stress);

class CffDisplacement : public CffVectorVariableTrait
{
  public:
    class CffEngine : public FastVectorGridFunctionCoefficient
    {
      public:
        explicit CffEngine(StructuralModel const& model);
    };

    explicit CffDisplacement(StructuralModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Displacement"; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;

  private:
    // Not owned: the variable must not be used after the model is gone.
    StructuralModel const& model_;
};

class CffStrainTensor : public CffMatrixVariableTrait
{
  public:
    // Passes itself to the base as template argument, so evaluate is a plain const method here and
    // not an override.
    class CffEngine : public MatrixEngine<CffEngine>
    {
      public:
        explicit CffEngine(StructuralModel const& model);
        void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        // Refers to the model's field and copies nothing, so values written to that field later
        // are seen without a new engine. The field must stay alive as long as the engine does.
        mfem::GridFunction const& displacement_;
    };

    explicit CffStrainTensor(StructuralModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Strain Tensor"; }
    CffEnginePtr<CffEngineValueType::Matrix> getEngine() const override;

  private:
    StructuralModel const& model_;
};

// σ of the element's material; attributes no material covers take the first material's.
class CffCauchyStressTensor
{
  public:
    // Built from the model alone; the material getter it reads is chosen in the constructor.
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Matrix>
    {
      public:
        explicit CffEngine(StructuralModel const& model);
    };
};

class CffYoungsModulus
{
  public:
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Scalar>
    {
      public:
        explicit CffEngine(StructuralModel const& model);
    };
};

class CffPoissonsRatio
{
  public:
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Scalar>
    {
      public:
        explicit CffEngine(StructuralModel const& model);
    };
};

class CffVonMisesStress : public CffScalarVariableTrait
{
  public:
    // Keeps no reference to the model itself and reaches it only through the stress engine.
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(StructuralModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        // Created in the constructor and never replaced, so evaluate can use it without a null
        // check.
        std::shared_ptr<CffCauchyStressTensor::CffEngine> stress_;
    };

    explicit CffVonMisesStress(StructuralModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Von Mises Stress"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    StructuralModel const& model_;
};

} // namespace vornel::Models::Structural
