#pragma once
// Ports on a waveguide cross-section, terminated by one computed mode of that section: the
// output port absorbs the mode (i beta nu times the tangential mass), the input port also
// launches it (the load of 2 i beta nu times the tangential incident field). The mode is
// solved again at every initialise, so a new frequency gives a new mode.
// That term is what n x (nu curl E) of a TE or TEM mode is, so it terminates those exactly. A
// hybrid mode, on a cross-section with an inhomogeneous fill, also carries a longitudinal E
// whose transverse gradient adds to n x (nu curl E) and which the term leaves out: such a port
// reflects and loses a few per cent of its mode's power even on a uniform, lossless guide.
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditions.hpp"

#include <general/array.hpp>

#include <complex>
#include <memory>
#include <string_view>

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

class WaveguidePortConditionBase : public TimeHarmonicMaxwellBoundaryCondition
{
  public:
    bool needsExteriorFaces() const override { return true; }
    // The marker's two checks, then that no face of the port lies inside the mesh: the mode
    // is that of a guide ending there, which an inner face does not terminate.
    Validation validate(ValidationContext const& context) const override;
    // Modes are numbered from 0, the lowest cut-off first. The constructors take any index;
    // `initialize` holds it to this range before it reads the mode.
    static constexpr auto ModeIndexRange = admits(Range::whole("mode_index", "ModeIndex", 0, 2147483647.0));

    // Collective: every process solves the port modes.
    void initialize(TimeHarmonicMaxwellModel const& model) override;
    void registerWeakForms(WeakFormManagerComplex& manager, TimeHarmonicMaxwellModel const& model) const override;
    // "ClassName", "Name", "Marker" and "ModeIndex".
    void save(Properties& properties) const override;

  protected:
    // `kind` names the condition where `initialize` refuses a negative mode index.
    WaveguidePortConditionBase(std::string_view kind, std::string name, Marker const& marker, int modeIndex);
    WaveguidePortConditionBase(std::string_view kind, Properties const& properties);

    virtual bool launches() const = 0;

    std::string_view kind_; // the class name, for the refusal of a negative mode index
    int mode_index_ = 0;
    std::complex<double> propagation_constant_{0.0, 0.0};
    // The launched mode on the model's space, kept while the forms read it.
    std::shared_ptr<mfem::ParComplexGridFunction> incident_field_;
};

class WaveguideInputPortCondition : public WaveguidePortConditionBase
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.WaveguideInputPortCondition")
    WaveguideInputPortCondition(std::string name, Marker const& marker, int modeIndex);
    explicit WaveguideInputPortCondition(Properties const& properties);
    ~WaveguideInputPortCondition() override;

    int getModeIndex() const { return mode_index_; }
    std::complex<double> getPropagationConstant() const { return propagation_constant_; }
    // Null before the first initialise.
    mfem::ParComplexGridFunction const* getIncidentField() const { return incident_field_.get(); }

  private:
    bool launches() const override { return true; }
};

class WaveguideOutputPortCondition : public WaveguidePortConditionBase
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.WaveguideOutputPortCondition")
    WaveguideOutputPortCondition(std::string name, Marker const& marker, int modeIndex);
    explicit WaveguideOutputPortCondition(Properties const& properties);
    ~WaveguideOutputPortCondition() override;

  private:
    bool launches() const override { return false; }
};

// The boundary attributes that close a port's cross-section: those of the model's conductor,
// surface-impedance and waveguide-port conditions, sorted, once each, without `own`.
mfem::Array<int> get_condition_attributes(TimeHarmonicMaxwellModel const& model, mfem::Array<int> const& own);

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell
