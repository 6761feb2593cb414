/*
 * Declares the quantities under which electrostatic results are offered, each with a name and,
 * where one is set, a unit. The classes built on a model are light handles: they store a reference
 * to it and compute nothing themselves, leaving that to the engine made by getEngine. The
 * permittivity's nested engine also serves the field, displacement and energy density, which use
 * it to find the volume elements inside the model. One further class needs no model and carries
 * just an exponent.
 */
#pragma once
// The model's published results: potential, field, displacement, energy density, element
// order and permittivity, read from the model whenever an engine is built or evaluated.
#include "Base/Methods/CffMaterialEngine.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Serialization/Admitted.hpp"

#include <memory>
#include <string_view>

namespace vornel::Electromagnetics::Electrostatics {

// A forward declaration is enough while only references to the model appear here; code that calls
// into it needs the full header.
class ElectrostaticsModel;

class CffElectricPotential : public CffScalarVariableTrait
{
  public:
    explicit CffElectricPotential(ElectrostaticsModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Electric Potential"; }
    Dimension getDimension() const override { return units::volt; }
    // Overridden because continuity is not fixed by the class: it depends on the formulation the
    // model was made with.
    FieldSupport getFieldSupport() const override;
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    // Not owned: the model must live at least as long as this variable.
    ElectrostaticsModel const& model_;
};

class CffElectricField : public CffVectorVariableTrait
{
  public:
    explicit CffElectricField(ElectrostaticsModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Electric Field"; }
    // The potential's unit divided by a length, as the field is a gradient of the potential.
    Dimension getDimension() const override { return units::voltPerMetre; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;

  private:
    ElectrostaticsModel const& model_;
};

class CffElectricDisplacementField : public CffVectorVariableTrait
{
  public:
    explicit CffElectricDisplacementField(ElectrostaticsModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Electric Displacement Field"; }
    // Follows from D = εE: F/m times V/m is C/m², since a farad is a coulomb per volt.
    Dimension getDimension() const override { return units::coulombPerSquareMetre; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;

  private:
    ElectrostaticsModel const& model_;
};

class CffElectricEnergyDensity : public CffScalarVariableTrait
{
  public:
    explicit CffElectricEnergyDensity(ElectrostaticsModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Electric Energy Density"; }
    // Follows from ½ E·D: V/m times C/m² is J/m³, since a volt times a coulomb is a joule.
    Dimension getDimension() const override { return units::joulePerCubicMetre; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    ElectrostaticsModel const& model_;
};

class CffElementOrder : public CffScalarVariableTrait
{
  public:
    explicit CffElementOrder(ElectrostaticsModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Electrostatics Model Order"; }
    // An element has a single order, so the value is constant within a cell and may jump to the
    // next.
    FieldSupport getFieldSupport() const override { return FieldSupport::PerCell; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    ElectrostaticsModel const& model_;
};

class CffElectricPermittivity : public CffScalarVariableTrait
{
  public:
    // ε of the element's material; attributes no material covers take the first material's.
    class CffEngine : public CffMaterialEngine<CffEngineValueType::Scalar>
    {
      public:
        // Public, so that other engines can hold one by value and ask it for both ε and the
        // attributes inside the model.
        explicit CffEngine(ElectrostaticsModel const& model);
    };

    explicit CffElectricPermittivity(ElectrostaticsModel const& model) : model_(model) {}
    std::string_view getName() const override { return "Electric Permittivity"; }
    Dimension getDimension() const override { return units::faradPerMetre; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

  private:
    ElectrostaticsModel const& model_;
};

// λ |x|^(λ−2) x, the gradient of |x|^λ: boundary data of corner-singularity benchmarks.
class CffFicheraBoundary : public CffVectorVariableTrait
{
  public:
    explicit CffFicheraBoundary(double lambda) : lambda_(lambda) {}
    std::string_view getName() const override { return "CffFicheraBoundary"; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;

  private:
    // The exponent of |x|^λ: λ = 2 gives the vector 2x, λ = 1 the unit vector x/|x|.
    double lambda_;
};

} // namespace vornel::Electromagnetics::Electrostatics
