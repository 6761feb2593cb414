#pragma once
// The impressed current density through which each coil drives the magnetic models, and
// the combined density of all coils that other models read from the coupling registry.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"

#include <memory>
#include <unordered_map>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class ModelManager;
}
namespace vornel::Electromagnetics::TimeDomainMagnetic {
class TimeDomainMagneticModel;
}
namespace vornel::Electromagnetics::TimeHarmonicMagnetic {
class TimeHarmonicMagneticModel;
}

namespace vornel::Electromagnetics::ExcitationCoil {

class CoilSpecification;
class ExcitationCoilModel;

// The cells in which the coupled magnetic model computes eddy currents: those of its materials
// with eddy currents, in a time-domain run with an unsteady runner outside its magnetostatic
// start, or at a harmonic frequency above 0 (the time-harmonic model, if there is one, is the
// coupled one). The start and the frequency are read at each question.
class EddyCurrentCells
{
  public:
    explicit EddyCurrentCells(ModelManager const& models);
    // Whether the run computes eddy currents in the cells of the attribute, at some moment.
    bool inRun(int attribute) const;
    // Whether it computes them now.
    bool computedIn(int attribute) const;
    // The materials' regions with eddy currents, of the model that computes them.
    Marker const& conductors() const { return conductors_; }

  private:
    Marker conductors_;
    TimeDomainMagnetic::TimeDomainMagneticModel const* time_domain_ = nullptr;
    TimeHarmonicMagnetic::TimeHarmonicMagneticModel const* harmonic_ = nullptr;
};

class CffCoilElectricCurrentDensity
{
  public:
    // Stranded coils: I Ju, with I prescribed, or computed by the circuit of a voltage drive.
    class CffEngineCurrent : public VectorEngine<CffEngineCurrent>
    {
      public:
        CffEngineCurrent(ExcitationCoilModel const& model, CoilSpecification const& coil, bool imag);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffCoilUnitCurrentDensity::CffEngine unit_;
        std::shared_ptr<mfem::Coefficient const> current_;
        Marker const& marker_;
    };

    // Voltage-driven solid coils: -U JuP.
    class CffEngineVoltageUnit : public VectorEngine<CffEngineVoltageUnit>
    {
      public:
        CffEngineVoltageUnit(ExcitationCoilModel const& model, CoilSpecification const& coil, bool generalized,
                             bool imag);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        std::shared_ptr<mfem::VectorCoefficient const> unit_voltage_current_;
        std::shared_ptr<mfem::Coefficient const> voltage_;
        Marker const& marker_;
    };

    // Solid coils driven as a source: I Ju in the cells where eddy currents are suppressed
    // (the layer next to the In terminal) or not computed at all, zero elsewhere, where the
    // eddy currents carry the layer's current on.
    class CffGeneratorElectricCurrentDensity : public VectorEngine<CffGeneratorElectricCurrentDensity>
    {
      public:
        CffGeneratorElectricCurrentDensity(ExcitationCoilModel const& model, CoilSpecification const& coil, bool imag);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffCoilUnitCurrentDensity::CffEngine unit_;
        std::shared_ptr<mfem::Coefficient const> current_;
        std::shared_ptr<mfem::ParGridFunction> suppression_;
        EddyCurrentCells eddy_;
        Marker const& marker_;
    };

    // Current-driven solid coils in the circuit: I Ju + U JuP, U the circuit's voltage that
    // cancels the net induced current.
    class CffEngineCurrentWithVoltageCompensation : public VectorEngine<CffEngineCurrentWithVoltageCompensation>
    {
      public:
        CffEngineCurrentWithVoltageCompensation(ExcitationCoilModel const& model, CoilSpecification const& coil,
                                                bool imag, bool generalized);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        std::shared_ptr<mfem::VectorCoefficient const> unit_voltage_current_;
        CffCoilUnitCurrentDensity::CffEngine unit_;
        std::shared_ptr<mfem::Coefficient const> voltage_;
        std::shared_ptr<mfem::Coefficient const> current_;
        Marker const& marker_;
    };

    // One coil's source; the inner engine is chosen once from the coil's type, excitation
    // and drive method.
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        CffEngine(ExcitationCoilModel const& model, CoilSpecification const& coil, bool imag);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        std::shared_ptr<mfem::VectorCoefficient> inner_;
    };
};

class CffCoilCombinedElectricCurrentDensity : public CffVectorVariableTrait
{
  public:
    // Dispatches by cell attribute to the source of the first coil that holds it.
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        CffEngine(ExcitationCoilModel const& model, bool imag);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        std::unordered_map<int, int> coil_of_;
        std::vector<std::shared_ptr<CffCoilElectricCurrentDensity::CffEngine>> engines_;
    };

    CffCoilCombinedElectricCurrentDensity(ExcitationCoilModel const& model, bool imag) : model_(model), imag_(imag) {}
    std::string_view getName() const override { return "Coil Combined Electric Current Density"; }
    bool isInternalOnly() const override { return true; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;

  private:
    ExcitationCoilModel const& model_;
    bool imag_;
};

} // namespace vornel::Electromagnetics::ExcitationCoil
