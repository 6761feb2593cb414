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

namespace vornel::Electromagnetics::ExcitationCoil {

class CoilSpecification;
class ExcitationCoilModel;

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
    // (the layer next to the In terminal), zero elsewhere.
    class CffGeneratorElectricCurrentDensity : public VectorEngine<CffGeneratorElectricCurrentDensity>
    {
      public:
        CffGeneratorElectricCurrentDensity(ExcitationCoilModel const& model, CoilSpecification const& coil, bool imag);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffCoilUnitCurrentDensity::CffEngine unit_;
        std::shared_ptr<mfem::Coefficient const> current_;
        std::shared_ptr<mfem::ParGridFunction> suppression_;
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
