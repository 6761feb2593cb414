#pragma once
// The boundary conditions of the time-harmonic vector-potential formulation: the natural
// condition (field normal to the boundary), the surface impedance of a good conductor, a
// prescribed tangential magnetic field, and zero tangential potential (no flux through).
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Models/Electromagnetics/Common/MagneticFormulation.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

// The error of a condition that the T-Omega formulation cannot take.
Validation validateFormulationA(std::string_view kind, std::string_view name, Formulation formulation);

// What the four conditions share: a name, a copy of the marker, boundaries only.
class TimeHarmonicMagneticBoundaryCondition : public TimeHarmonicMagneticConditionTrait, public SerializableObject
{
  public:
    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    Where supportedEntities() const override { return Where::Boundary; }
    void registerWeakForms(WeakFormManagerComplex&, TimeHarmonicMagneticModel const&) const override {}
    std::optional<mfem::Array<int>> setConstraint(GfVariableComplex&) const override { return std::nullopt; }
    void load(Properties const& properties) override;

  protected:
    TimeHarmonicMagneticBoundaryCondition(std::string name, Marker const& marker);
    explicit TimeHarmonicMagneticBoundaryCondition(Properties const& properties);
    void saveNameAndMarker(Properties& properties) const;

    std::string name_;
    Marker marker_;
};

class NormalMagneticFieldBoundaryCondition : public TimeHarmonicMagneticBoundaryCondition
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.TimeHarmonicMagnetic.NormalMagneticFieldBoundaryCondition")

    NormalMagneticFieldBoundaryCondition(std::string name, Marker const& marker);
    explicit NormalMagneticFieldBoundaryCondition(Properties const& properties);

    Validation validate(ValidationContext const& context, TimeHarmonicMagneticModel const& model) const override;
    void save(Properties& properties) const override;
};

// The wall of a good conductor: (1 + i)/(mu delta) times the tangential mass on the
// boundary, delta = sqrt(2/(omega mu sigma)) the skin depth; the field beyond the wall decays
// within it.
class SurfaceImpedanceBoundaryCondition : public TimeHarmonicMagneticBoundaryCondition
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.TimeHarmonicMagnetic.SurfaceImpedanceBoundaryCondition")
    // The factor sqrt(sigma omega / (2 mu)) divides by the permeability, which may not be zero;
    // a wall without conductivity adds nothing.
    static constexpr auto Admits = admits(Range::positive("magnetic_permeability", "MagneticPermeability"),
                                          Range::nonNegative("electric_conductivity", "ElectricConductivity"));

    // The permeability (absolute, H/m) comes before the conductivity (S/m).
    SurfaceImpedanceBoundaryCondition(std::string name, Marker const& marker,
                                      std::shared_ptr<CffScalarVariableTrait> magneticPermeability,
                                      std::shared_ptr<CffScalarVariableTrait> electricConductivity);
    explicit SurfaceImpedanceBoundaryCondition(Properties const& properties);

    // Missing inputs, and constant inputs below zero (a permeability of zero as well).
    Validation validate(ValidationContext const& context, TimeHarmonicMagneticModel const& model) const override;
    void registerWeakForms(WeakFormManagerComplex& manager, TimeHarmonicMagneticModel const& model) const override;
    // Inputs that cannot write themselves are saved as null, which validation then reports.
    void save(Properties& properties) const override;

    // c = -sqrt(sigma omega / (2 mu)) = -1/(mu delta); the form carries -c (1 + i).
    static double impedanceFactor(double conductivity, double permeability, double omega);

  private:
    std::shared_ptr<CffScalarVariableTrait> permeability_;
    std::shared_ptr<CffScalarVariableTrait> conductivity_;
};

// Adds the load of the prescribed tangential H (real and imaginary part).
class TangentialMagneticFieldBoundaryCondition : public TimeHarmonicMagneticBoundaryCondition
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.TimeHarmonicMagnetic.TangentialMagneticFieldBoundaryCondition")
    static constexpr auto Admits = admits(Range::finite("tangential_magnetic_field_real", "CffVectorReal"),
                                          Range::finite("tangential_magnetic_field_imag", "CffVectorImag"));

    TangentialMagneticFieldBoundaryCondition(std::string name, Marker const& marker,
                                             std::shared_ptr<CffVectorVariableInputTrait> real,
                                             std::shared_ptr<CffVectorVariableInputTrait> imag);
    explicit TangentialMagneticFieldBoundaryCondition(Properties const& properties);

    // Missing inputs (a restored null) as well as the marker and the formulation.
    Validation validate(ValidationContext const& context, TimeHarmonicMagneticModel const& model) const override;
    void registerWeakForms(WeakFormManagerComplex& manager, TimeHarmonicMagneticModel const& model) const override;
    void save(Properties& properties) const override;

  private:
    std::shared_ptr<CffVectorVariableInputTrait> real_;
    std::shared_ptr<CffVectorVariableInputTrait> imag_;
};

// n x A = 0 on the marked boundary, in both parts.
class TangentialMagneticFluxBoundaryCondition : public TimeHarmonicMagneticBoundaryCondition
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.TimeHarmonicMagnetic.TangentialMagneticFluxBoundaryCondition")

    TangentialMagneticFluxBoundaryCondition(std::string name, Marker const& marker);
    explicit TangentialMagneticFluxBoundaryCondition(Properties const& properties);

    bool prescribesValues() const override { return true; }
    std::optional<mfem::Array<int>> setConstraint(GfVariableComplex& field) const override;
    void save(Properties& properties) const override;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
