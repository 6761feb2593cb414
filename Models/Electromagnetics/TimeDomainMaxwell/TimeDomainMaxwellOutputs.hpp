/*
 * Each quantity is a pair: a small variable class that carries the name and a reference to the
 * model, and a nested CffEngine that does the point evaluation. getEngine connects the two by
 * building a new engine from the stored model. Admittance, impedance and local time step reuse the
 * permittivity and permeability engines, so they follow the same material lookup as those outputs.
 * The variables do not own the model, which must outlive them.
 */
#pragma once
// The published fields and material values of the time-domain Maxwell model, and the local
// wave admittance and impedance that weight every face penalty of its operator.
#include "Base/Methods/CffMaterialEngine.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Models/Common/CffLocalElementSize.hpp"

#include <array>
#include <memory>
#include <string_view>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

// A declaration is enough here, since the inline constructors only bind the reference or pass it
// on; the code that calls the model is in the source file.
class TimeDomainMaxwellModel;

// The three component grid functions of E (magnetic = false) or H (magnetic = true).
class FieldComponentsEngine : public VectorEngine<FieldComponentsEngine>
{
  public:
    // Calls getFields on the model, so it belongs after the model has set up its fields.
    FieldComponentsEngine(TimeDomainMaxwellModel const& model, bool magnetic);
    // Fills V with the x, y and z components at ip, resizing it to three first.
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

  private:
    // In Cartesian order. The engine owns these coefficients, while the grid functions they read
    // stay with the model.
    std::array<std::unique_ptr<FastGridFunctionCoefficient>, 3> components_;
};

// The electric field as a vector variable. Its engine adds nothing to FieldComponentsEngine but
// the choice of E, made by the false flag.
class CffElectricField : public CffVectorVariableTrait
{
  public:
    class CffEngine : public FieldComponentsEngine
    {
      public:
        explicit CffEngine(TimeDomainMaxwellModel const& model) : FieldComponentsEngine(model, false) {}
    };

    explicit CffElectricField(TimeDomainMaxwellModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Electric Field"; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;

  private:
    // A reference, not a share in ownership: the model has to live at least as long as this
    // variable, and getEngine reads it anew at each call.
    TimeDomainMaxwellModel const& model_;
};

// The counterpart for H, on the same base engine with the flag set to true.
class CffMagneticField : public CffVectorVariableTrait
{
  public:
    class CffEngine : public FieldComponentsEngine
    {
      public:
        explicit CffEngine(TimeDomainMaxwellModel const& model) : FieldComponentsEngine(model, true) {}
    };

    explicit CffMagneticField(TimeDomainMaxwellModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Magnetic Field"; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;

  private:
    TimeDomainMaxwellModel const& model_;
};

// ε, σ and μ of the element's material (the adjacent volume's on a face); attributes that
// no material covers take the first material's. A model without materials is refused when
// the engine is built.
#define VORNEL_TDMAXWELL_MATERIAL_OUTPUT(Class, Name, Internal)                                   \
    class Class : public CffScalarVariableTrait                                                    \
    {                                                                                              \
      public:                                                                                      \
        class CffEngine : public CffMaterialEngine<CffEngineValueType::Scalar>                     \
        {                                                                                          \
          public:                                                                                  \
            explicit CffEngine(TimeDomainMaxwellModel const& model);                               \
        };                                                                                         \
        explicit Class(TimeDomainMaxwellModel const& model) : model_(model) {}                     \
        std::string_view getName() const override { return Name; }                                \
        bool isInternalOnly() const override { return Internal; }                                  \
        CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;                       \
                                                                                                   \
      private:                                                                                     \
        TimeDomainMaxwellModel const& model_;                                                      \
    };

// Each use declares a variable class and its nested engine. The engine's constructor and getEngine
// are only declared by the macro, so a further quantity also needs both definitions in the source
// file. The last argument becomes the result of isInternalOnly.
VORNEL_TDMAXWELL_MATERIAL_OUTPUT(CffElectricPermittivity, "Electric Permittivity", false)
VORNEL_TDMAXWELL_MATERIAL_OUTPUT(CffElectricConductivity, "Electric Conductivity", false)
VORNEL_TDMAXWELL_MATERIAL_OUTPUT(CffMagneticPermeability, "Magnetic Permeability", false)

#undef VORNEL_TDMAXWELL_MATERIAL_OUTPUT

// Y = sqrt(ε/μ) (inverse = false) or Z = sqrt(μ/ε) (inverse = true).
class WaveImpedanceEngine : public ScalarEngine<WaveImpedanceEngine>
{
  public:
    WaveImpedanceEngine(TimeDomainMaxwellModel const& model, bool inverse);
    // Evaluates both material engines at the same point and takes the root of their ratio, so the
    // result follows any variation of the materials within a cell. The nested engines of
    // CffAdmittance and CffImpedance inherit it and differ only in the flag.
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

  private:
    // Held by value: each wave engine has its own material engines and shares none with the
    // published variables.
    CffElectricPermittivity::CffEngine permittivity_;
    CffMagneticPermeability::CffEngine permeability_;
    // True returns Z and false returns Y; it holds the constructor's `inverse`, which is meant
    // relative to the admittance.
    bool impedance_;
};

// Y = sqrt(ε/μ) as a scalar variable. It reports itself as internal only, unlike the fields'
// material values above.
class CffAdmittance : public CffScalarVariableTrait
{
  public:
    class CffEngine : public WaveImpedanceEngine
    {
      public:
        explicit CffEngine(TimeDomainMaxwellModel const& model) : WaveImpedanceEngine(model, false) {}
    };
    explicit CffAdmittance(TimeDomainMaxwellModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Admittance"; }
    bool isInternalOnly() const override { return true; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    TimeDomainMaxwellModel const& model_;
};

// Z = sqrt(μ/ε), the reciprocal of CffAdmittance at the same point, and internal only as well.
class CffImpedance : public CffScalarVariableTrait
{
  public:
    class CffEngine : public WaveImpedanceEngine
    {
      public:
        explicit CffEngine(TimeDomainMaxwellModel const& model) : WaveImpedanceEngine(model, true) {}
    };
    explicit CffImpedance(TimeDomainMaxwellModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Impedance"; }
    bool isInternalOnly() const override { return true; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    TimeDomainMaxwellModel const& model_;
};

// h / ((p+1)^2 c) per cell, h the reciprocal sum of the Jacobian's singular values.
class CffLocalTimeStep : public CffScalarVariableTrait
{
  public:
    // Joins three engines: permittivity and permeability give the wave speed c = 1/sqrt(εμ), and
    // the size engine gives h. A higher order, a smaller cell or a faster wave each shorten the
    // step; going from order 1 to order 3 raises (p+1)^2 from 4 to 16 and so quarters it.
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeDomainMaxwellModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffElectricPermittivity::CffEngine permittivity_;
        CffMagneticPermeability::CffEngine permeability_;
        CffLocalElementSize::CffEngine size_;
        // Copied from the model when the engine is built, so evaluate does not go back to the
        // model for it.
        int order_;
    };

    explicit CffLocalTimeStep(TimeDomainMaxwellModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Local Time Step"; }
    bool isInternalOnly() const override { return false; }
    // Declared per cell, in keeping with a cell size that is taken at the cell centre; the
    // material values are still read at the point passed to evaluate.
    FieldSupport getFieldSupport() const override { return FieldSupport::PerCell; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    TimeDomainMaxwellModel const& model_;
};

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
