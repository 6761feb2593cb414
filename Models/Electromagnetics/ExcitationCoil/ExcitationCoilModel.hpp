#pragma once
// The model that owns a simulation's excitation coils. It solves nothing in the main loop:
// before the first solve, and again after every mesh change, it runs the coil pre-solves
// (groups and direction signs, cut layers of closed coils, cross-sections, the equilibrated
// conductivity of stranded coils, the unit, generalized and coil potentials) and hands each
// coil's source current density to the first time-domain and time-harmonic magnetic models.
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/Common/CircuitCouplingProvider.hpp"
#include "Models/Electromagnetics/Common/OhmicHeatingContributionProvider.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilSpecification.hpp"

#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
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

// The continuous fields of the coil pre-solves, one set per layer. Coils whose cells share a
// vertex share dofs of these fields, and a coil's current is the gradient of its own
// potential alone: such coils are put in different layers, so that neither reads the other's
// values on the faces between them. Layer 0 holds the fields the model hands out by name.
struct CoilFieldLayer
{
    CoilFieldLayer(mfem::ParFiniteElementSpace& potentialSpace, mfem::ParFiniteElementSpace& hatSpace);
    ~CoilFieldLayer();
    std::vector<GfVariable*> fields() const;

    std::unique_ptr<GfCoilPotential> potential;
    std::unique_ptr<GfCoilHatFunction> hat;
    std::unique_ptr<GfUnitSourceElectricPotential> unitSource;
    std::unique_ptr<GfCrossSectionPotential> crossSection;
    std::unique_ptr<GfGeneralizedSourcePotential> generalized;
};

class ExcitationCoilModel
    : public ModelTrait,
      public SerializableObject,
      public Common::OhmicHeatingContributionProvider<TimeDomainMagnetic::TimeDomainMagneticModel>,
      public Common::OhmicHeatingContributionProvider<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>,
      public Common::CircuitCouplingProvider
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoilModel")
    using Coils = std::vector<std::shared_ptr<CoilSpecification>>;

    ExcitationCoilModel();
    explicit ExcitationCoilModel(Properties const& properties);
    ~ExcitationCoilModel() override;
    // The engines handed out refer to the model.
    ExcitationCoilModel(ExcitationCoilModel const&) = delete;
    ExcitationCoilModel& operator=(ExcitationCoilModel const&) = delete;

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
    // The layer of continuous fields that the coil at `index` of the list reads and writes: 0
    // until the pre-solves have run on the present mesh.
    int getFieldLayer(std::size_t index) const;
    // The layer of a coil of this model.
    int getFieldLayer(CoilSpecification const& coil) const;
    // The layer of the first coil whose marker holds the cell attribute; -1 outside every coil.
    int getFieldLayerOfAttribute(int attribute) const;
    int getFieldLayerCount() const { return static_cast<int>(layers_.size()); }
    CoilFieldLayer& getFieldsOfLayer(int layer) const;
    CoilFieldLayer& getFieldsOf(CoilSpecification const& coil) const { return getFieldsOfLayer(getFieldLayer(coil)); }
    // Read from the simulation alone: asked also before any coil model exists.
    static bool isSteady();
    static bool isHarmonic();
    // A time-harmonic magnetic model at frequency 0: its fields are those of DC.
    static bool isHarmonicAtDc();
    bool providesCircuitCoupling() const override;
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
    // The face-connected pieces of the marker's cells over all processes. Collective.
    int countPieces(Marker const& marker) const;
    void validateCircuitConductor(Validation& result, CoilSpecification const& coil, EddyCurrentCells const& induced,
                                  MeshTopology const& topology) const;
    void validateSourceDriveShorts(Validation& result, CoilSpecification const& coil, CoilTopologyOpen const& open,
                                   std::set<int> const& fixed, EddyCurrentCells const& eddy) const;
    void validateTerminalWalls(Validation& result, std::set<int> const& fixed, std::set<int> const& domain,
                               EddyCurrentCells const& induced) const;
    void requireBuilt(std::string_view what) const;
    // The six per-cell fields at their initial values, then the turns of stranded coils.
    void resetMeshFields(Mesh const& mesh) const;
    void fillTurns(Mesh const& mesh) const;
    // Gives each coil the first layer in which no coil before it shares a vertex with it, and
    // sets every field of every layer to zero. Collective.
    void assignFieldLayers();

    std::shared_ptr<FeSpaceHOne> potential_space_;
    std::shared_ptr<FeSpaceHOne> hat_space_;
    bool solution_initialized_ = false;
    // Never empty once the spaces exist; engines look their layer up at each evaluation.
    std::vector<std::unique_ptr<CoilFieldLayer>> layers_;
    // By position in the coil list; empty (all in layer 0) until the pre-solves run.
    std::vector<int> coil_layers_;
    std::unordered_map<int, int> attribute_layers_;
    Coils coils_;
};

} // namespace vornel::Electromagnetics::ExcitationCoil
