#pragma once
// The model that owns a simulation's excitation coils. It solves nothing in the main loop:
// before the first solve, and again after every mesh change, it runs the coil pre-solves
// (groups and direction signs, cut layers of closed coils, cross-sections, the equilibrated
// conductivity of stranded coils, the unit, generalized and coil potentials) and hands each
// coil's source current density to the first time-domain and time-harmonic magnetic models.
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/Common/OhmicHeatingContributionProvider.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilSpecification.hpp"

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class FeSpaceHOne;
class Mesh;
} // namespace vornel

namespace vornel::Electromagnetics::TimeDomainMagnetic {
class TimeDomainMagneticModel;
}
namespace vornel::Electromagnetics::TimeHarmonicMagnetic {
class TimeHarmonicMagneticModel;
}

namespace vornel::Electromagnetics::ExcitationCoil {

class EddyCurrentCells;

class ExcitationCoilModel
    : public ModelTrait,
      public SerializableObject,
      public Common::OhmicHeatingContributionProvider<TimeDomainMagnetic::TimeDomainMagneticModel>,
      public Common::OhmicHeatingContributionProvider<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoilModel")
    using Coils = std::vector<std::shared_ptr<CoilSpecification>>;

    ExcitationCoilModel();
    explicit ExcitationCoilModel(Properties const& properties);
    ~ExcitationCoilModel() override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    // Registers the coil's circuit face with the magnetic models present now, then keeps it.
    void addCoilSpecification(std::shared_ptr<CoilSpecification> const& coil);
    void buildFeSpace(int order);

    Coils const& getCoilSpecifications() const { return coils_; }
    // The coil potential's space (the magnetic model's order); fails before initialize.
    mfem::ParFiniteElementSpace& getFeSpace() const;
    GfCoilPotential& getCoilPotentialVar() const;
    GfCoilHatFunction& getCoilHatVar() const;
    GfCoilHatFunction& getCoilHatFunction() const { return getCoilHatVar(); }
    GfUnitSourceElectricPotential& getUnitSourcePotential() const;
    GfGeneralizedSourcePotential& getGeneralizedSourcePotential() const;
    GfCrossSectionPotential& getCrossSectionPotential() const;
    Mesh const& getMesh() const;
    // Read from the simulation alone: asked also before any coil model exists.
    static bool isSteady();
    static bool isHarmonic();
    bool providesCircuitCoupling() const;
    // The fill-ratio correction of stranded coils; 0 outside them.
    std::shared_ptr<mfem::Coefficient const> getOhmicHeatingContribution(
        TimeDomainMagnetic::TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<mfem::Coefficient const> getOhmicHeatingContribution(
        TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& model) const override;
    // Whether the pre-solves ran on the present mesh.
    bool isSolutionInitialized() const { return solution_initialized_; }

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    void provideCouplings(Coupling::CouplingRegistry& registry) const override;
    bool initialize(Domain const& domain) override;
    bool initializeSolution() override;
    std::optional<double> solve() override;
    void reset() override;
    void registerForms(ModelManager const& manager, bool rebuild) override;
    bool showResidual() const override { return false; }
    Validation validate(ValidationContext const& context) const override;
    void listMarkers(MarkedParts& parts) const override;
    std::string_view getName() const override { return ClassKey; }
    std::string_view getModelName() const override { return "Excitation Coil"; }
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;

  private:
    void validateClosedCoil(Validation& result, CoilSpecification const& coil, CoilTopologyClosed const& topology) const;
    void validateSharedConductors(Validation& result, ValidationContext const& context) const;
    void validateSourceDriveShorts(Validation& result, CoilSpecification const& coil, CoilTopologyOpen const& open,
                                   std::set<int> const& fixed, EddyCurrentCells const& eddy) const;
    void requireBuilt(std::string_view what) const;
    // The six per-cell fields at their initial values, then the turns of stranded coils.
    void resetMeshFields(Mesh const& mesh) const;
    void fillTurns(Mesh const& mesh) const;

    std::shared_ptr<FeSpaceHOne> potential_space_;
    std::shared_ptr<FeSpaceHOne> hat_space_;
    bool solution_initialized_ = false;
    std::unique_ptr<GfCoilPotential> coil_potential_;
    std::unique_ptr<GfCoilHatFunction> coil_hat_;
    std::unique_ptr<GfUnitSourceElectricPotential> unit_source_potential_;
    std::unique_ptr<GfCrossSectionPotential> cross_section_potential_;
    std::unique_ptr<GfGeneralizedSourcePotential> generalized_source_potential_;
    Coils coils_;
};

} // namespace vornel::Electromagnetics::ExcitationCoil
