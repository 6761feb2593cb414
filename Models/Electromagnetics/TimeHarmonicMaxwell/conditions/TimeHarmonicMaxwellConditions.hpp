#pragma once
// The boundary conditions of the time-harmonic Maxwell model (time factor e^{i omega t}):
// perfect electric and magnetic walls, the first-order absorbing boundary, the same with an
// incident plane wave, the surface impedance of a body left unmeshed, and the lumped port.
// Material values on a face are those of the volume element beside it inside the model.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/Common/MaterialBounds.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellTraits.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

// What every condition here shares: a name and a copy of a boundary marker. Derived
// conditions add their forms and constraints, and save their own keys after these two.
class TimeHarmonicMaxwellBoundaryCondition : public TimeHarmonicMaxwellConditionTrait, public SerializableObject
{
  public:
    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    Where supportedEntities() const override { return Where::Boundary; }
    void registerWeakForms(WeakFormManagerComplex&, TimeHarmonicMaxwellModel const&) const override {}
    std::optional<mfem::Array<int>> setConstraint(GfVariableComplex&) const override { return std::nullopt; }
    void load(Properties const&) override {}
    // "ClassName", "Name" and "Marker".
    void save(Properties& properties) const override;

  protected:
    TimeHarmonicMaxwellBoundaryCondition(std::string name, Marker const& marker);
    explicit TimeHarmonicMaxwellBoundaryCondition(Properties const& properties);

    std::string name_;
    Marker marker_;
};

// The boundary admittance a = i omega / Z of the model's materials at the face, Z the
// intrinsic impedance sqrt(mu / (eps - i sigma / omega)) of the diagonal means of the
// tensors: real and imaginary part as two reentrant engines.
using ScalarEnginePair = std::pair<std::shared_ptr<mfem::Coefficient const>, std::shared_ptr<mfem::Coefficient const>>;
ScalarEnginePair makeBoundaryAdmittance(TimeHarmonicMaxwellModel const& model);

// n x E = 0: the tangential degrees of freedom of the increment are held at zero.
class PerfectElectricConductorCondition : public TimeHarmonicMaxwellBoundaryCondition
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.PerfectElectricConductorCondition")
    PerfectElectricConductorCondition(std::string name, Marker const& marker);
    explicit PerfectElectricConductorCondition(Properties const& properties);
    bool prescribesValues() const override { return true; }
    std::optional<mfem::Array<int>> setConstraint(GfVariableComplex& variable) const override;
};

// n x H = 0, the natural condition of the curl-curl form: nothing to add.
class PerfectMagneticConductorCondition : public TimeHarmonicMaxwellBoundaryCondition
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.PerfectMagneticConductorCondition")
    PerfectMagneticConductorCondition(std::string name, Marker const& marker);
    explicit PerfectMagneticConductorCondition(Properties const& properties);
};

// i omega Y times the tangential mass on the faces.
class AbsorbingBoundaryCondition : public TimeHarmonicMaxwellBoundaryCondition
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.AbsorbingBoundaryCondition")
    AbsorbingBoundaryCondition(std::string name, Marker const& marker);
    explicit AbsorbingBoundaryCondition(Properties const& properties);
    void registerWeakForms(WeakFormManagerComplex& manager, TimeHarmonicMaxwellModel const& model) const override;
};

// The absorbing boundary with a unit plane wave e exp(-i k_c k.(x - x0)) coming in; only the
// directions of the given vectors count, and the polarization only across the wave vector.
// A zero wave vector gives the phase 1 everywhere and the tangential polarization as drive;
// a polarization that is zero or along the wave vector drives nothing.
class RadiationBoundaryCondition : public TimeHarmonicMaxwellBoundaryCondition
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.RadiationBoundaryCondition")
    static constexpr auto Admits = admits(Range::finite("kuv", "Wavevector"),
                                          Range::finite("euv", "PolarizationVector"),
                                          Range::finite("zero_phase_point", "ZeroPhasePoint"));
    RadiationBoundaryCondition(std::string name, Marker const& marker, FixedVector const& waveVector,
                               FixedVector const& polarization, FixedVector const& zeroPhasePoint);
    explicit RadiationBoundaryCondition(Properties const& properties);
    void registerWeakForms(WeakFormManagerComplex& manager, TimeHarmonicMaxwellModel const& model) const override;
    void save(Properties& properties) const override;

    FixedVector const& getWaveVector() const { return wave_vector_; }
    FixedVector const& getPolarization() const { return polarization_; }
    FixedVector const& getZeroPhasePoint() const { return zero_phase_point_; }

  private:
    FixedVector wave_vector_;
    FixedVector polarization_;
    FixedVector zero_phase_point_;

  private:
    void admit(bool record) const;
};

// i omega / Z_s times the tangential mass, Z_s the intrinsic impedance of a body given by
// its absolute mu, eps and sigma (scalar functions on the boundary).
class SurfaceImpedanceCondition : public TimeHarmonicMaxwellBoundaryCondition
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.SurfaceImpedanceCondition")
    // Fails, naming the condition, on a missing function.
    SurfaceImpedanceCondition(std::string name, Marker const& marker,
                              std::shared_ptr<CffScalarVariableTrait> magneticPermeability,
                              std::shared_ptr<CffScalarVariableTrait> electricPermittivity,
                              std::shared_ptr<CffScalarVariableTrait> electricConductivity);
    explicit SurfaceImpedanceCondition(Properties const& properties);
    // Relative permeability and permittivity, conductivity in S/m.
    static std::shared_ptr<SurfaceImpedanceCondition> Constant(std::string name, Marker const& marker,
                                                               double relativePermeability,
                                                               double relativePermittivity, double conductivity);

    void registerWeakForms(WeakFormManagerComplex& manager, TimeHarmonicMaxwellModel const& model) const override;
    // Functions that cannot write themselves are saved as null, which restoring refuses.
    void save(Properties& properties) const override;

  private:
    void requireFunctions() const;

    std::shared_ptr<CffScalarVariableTrait> permeability_;
    std::shared_ptr<CffScalarVariableTrait> permittivity_;
    std::shared_ptr<CffScalarVariableTrait> conductivity_;
};

// A port of impedance Z_s driven by an incident field scaled to unit power through the
// port: (i omega / Z_s) times the tangential mass, and the load of 2 i omega / Z_s times the
// tangential incident field.
class LumpedPortCondition : public TimeHarmonicMaxwellBoundaryCondition
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.LumpedPortCondition")
    // Both are saved, and a record holds numbers only.
    static constexpr auto Admits =
        admits(Range::finite("surface_impedance", "surface_impedance"),
               Range::finite("incident_electric_field_vector", "incident_electric_field_vector"));
    LumpedPortCondition(std::string name, Marker const& marker, double surfaceImpedance,
                        FixedVector const& incidentElectricField);
    explicit LumpedPortCondition(Properties const& properties);

    // Rescales the incident field to unit port power; collective. Fails on a power that is
    // not positive and finite.
    void initialize(TimeHarmonicMaxwellModel const& model) override;
    void registerWeakForms(WeakFormManagerComplex& manager, TimeHarmonicMaxwellModel const& model) const override;
    void save(Properties& properties) const override;

    double getSurfaceImpedance() const { return surface_impedance_; }
    FixedVector const& getIncidentElectricField() const { return incident_; }

  private:
    double surface_impedance_ = 0.0;
    FixedVector incident_;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell
