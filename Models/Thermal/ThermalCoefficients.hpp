/*
 * Pairs each quantity's coefficient function, which carries a name and refers to the model, with a
 * nested engine that does the evaluation at integration points. getEngine makes a new engine from
 * the stored model on each call; code that already has the model, such as the thermal conditions,
 * can construct the engine directly. The functions own nothing of the model, so it has to outlive
 * them and their engines.
 */
#pragma once
// The temperature, its history and gradient, and the material properties of the solid
// temperature model as coefficient functions and engines. Engines bind to the model's
// fields, which keep their identity through mesh changes: an engine made after
// initialisation stays valid for the run.
#include "Base/Methods/CffMaterialEngine.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <memory>
#include <string_view>

namespace vornel::Models::Thermal {

class SolidTemperatureModel;

// Construction only stores the model, so the function can be created before the model has a
// temperature field. The field is first touched when getEngine builds an engine, and it must exist
// by then.
class CffTemperature : public CffScalarVariableTrait
{
  public:
    class CffEngine : public FastGridFunctionCoefficient
    {
      public:
        explicit CffEngine(SolidTemperatureModel const& model);
    };
    explicit CffTemperature(SolidTemperatureModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Temperature"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    SolidTemperatureModel const& model_;
};

// Differs from CffTemperature only in the field it binds to: the history the model keeps beside
// its solution.
class CffTemperatureOld : public CffScalarVariableTrait
{
  public:
    class CffEngine : public FastGridFunctionCoefficient
    {
      public:
        explicit CffEngine(SolidTemperatureModel const& model);
    };
    explicit CffTemperatureOld(SolidTemperatureModel const& model) : model_(model) {}
    std::string_view getName() const override { return "TemperatureOld"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    SolidTemperatureModel const& model_;
};

// An engine without a function around it: there is no name and no getEngine, so code that needs
// the gradient constructs the engine from the model.
class CffTemperatureGradient
{
  public:
    class CffEngine : public FastGradientGridFunctionCoefficient
    {
      public:
        explicit CffEngine(SolidTemperatureModel const& model);
    };
};

// (T - T_old)/Δt, Δt read from the running unsteady runner at every evaluation.
class CffTemperatureTimeDerivative : public CffScalarVariableTrait
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(SolidTemperatureModel const& model);
        // Both temperatures are evaluated at the same transformation and point, so the difference
        // is a local rate. The engine stores nothing between calls.
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
        // Throws std::bad_cast when the simulation's runner is not an unsteady one, so an
        // evaluation in a steady run fails instead of giving a rate of zero.
        static double timeStepSize();

      private:
        // Held by value and bound at construction to the current and the old field, so both fields
        // must exist before this engine is made.
        CffTemperature::CffEngine temperature_;
        CffTemperatureOld::CffEngine old_;
    };
    explicit CffTemperatureTimeDerivative(SolidTemperatureModel const& model) : model_(model) {}
    std::string_view getName() const override { return "TemperatureTimeDerivative"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    SolidTemperatureModel const& model_;
};

// The property of the material that owns the element's attribute; attributes no material
// covers take the first material's.
#define VORNEL_THERMAL_PROPERTY(Class, Name, Dim)                                                  \
    class Class : public CffScalarVariableTrait                                                    \
    {                                                                                              \
      public:                                                                                      \
        class CffEngine : public CffMaterialEngine<CffEngineValueType::Scalar>                     \
        {                                                                                          \
          public:                                                                                  \
            explicit CffEngine(SolidTemperatureModel const& model);                                \
        };                                                                                         \
        explicit Class(SolidTemperatureModel const& model) : model_(model) {}                      \
        std::string_view getName() const override { return Name; }                               \
        bool isInternalOnly() const override { return false; }                                    \
        Dimension getDimension() const override { return Dim; }                                    \
        CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;                      \
                                                                                                   \
      private:                                                                                     \
        SolidTemperatureModel const& model_;                                                       \
    };

// The macro only declares the engine's constructor and getEngine. A further property needs both
// defined in the source file as well, with the trait getter that supplies its value. The string is
// what getName returns, and the unit is what getDimension reports.
VORNEL_THERMAL_PROPERTY(CffDensity, "Density", units::kilogramPerCubicMetre)
VORNEL_THERMAL_PROPERTY(CffThermalConductivity, "Thermal Conductivity", units::wattPerMetreKelvin)
VORNEL_THERMAL_PROPERTY(CffSpecificHeatCapacity, "Specific Heat Capacity", units::joulePerKilogramKelvin)
#undef VORNEL_THERMAL_PROPERTY

} // namespace vornel::Models::Thermal
