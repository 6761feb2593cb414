#pragma once
// One excitation coil: its conductor's cells, its topology, type and excitation, and the
// cells whose conductor direction is reversed. It is also the face through which the coil's
// circuit enters the magnetic models' block systems; that behaviour lives in an updater
// chosen from the coil and the models present.
#include "Core/Support/SimulationBound.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Models/TimeStepUpdateTrait.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Serialization/Name.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilTopology.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"
#include "Numerics/Solvers/LinearSystemContribution.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornel::Electromagnetics::ExcitationCoil {

class CoilSpecification : public SerializationTrait,
                          public LinearSystemContributionTrait,
                          public TimeStepUpdateTrait,
                          public ConfigureAfterRestoreTrait,
                          public MarkerTrait,
                          public NameTrait,
                          public SimulationBound
{
  public:
    // The circuit behaviour of a coil.
    class UpdaterTrait
    {
      public:
        virtual ~UpdaterTrait() = default;
        // (squared norm of the circuit update, squared norm of the new circuit value)
        virtual std::pair<double, double> recover(mfem::Vector const& circuitBlock, double relaxation) = 0;
        // `pieces`: the number of the coil's disjoint pieces, one at least.
        virtual std::vector<BlockInfo> getBlockInfos(std::string_view coilName, std::size_t pieces) = 0;
        virtual std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const& coil, BlockSystemView const& view,
                                                             int blockIndex) = 0;
        virtual bool isActive() = 0;
        virtual bool providesCircuitCoupling() { return false; }
    };

    CoilSpecification(std::string name, Marker const& marker, std::shared_ptr<CoilTopology> topology,
                      std::shared_ptr<CoilType> type, std::shared_ptr<CoilExcitation> excitation,
                      Marker const& reverseDirection = Marker());
    // No updater until configureAfterRestore: the models it chooses from may not exist yet.
    explicit CoilSpecification(Properties const& properties);
    ~CoilSpecification() override;
    // Its updater refers to its excitation and its pieces: a copy would read the original's.
    CoilSpecification(CoilSpecification const&) = delete;
    CoilSpecification& operator=(CoilSpecification const&) = delete;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    CoilTopology const& getTopology() const;
    CoilType const& getType() const;
    CoilExcitation const& getExcitation() const;
    CoilExcitation& getExcitation();
    Marker const& getReverseDirection() const { return reverse_direction_; }
    std::vector<int> const& getGroupIds() const { return group_ids_; }
    void setGroupIds(std::vector<int> ids) { group_ids_ = std::move(ids); }

    std::vector<BlockInfo> getBlockInfos() const override;
    std::vector<std::shared_ptr<BlockSubMatrix>> setSubMatrices(BlockSystemView const& view,
                                                                std::vector<int> const& blocks) const override;
    std::pair<double, double> recover(mfem::BlockVector const& x, std::vector<int> const& blocks,
                                      double relaxation) const override;
    bool isActive() const override;
    bool providesCircuitCoupling() const;
    // Whether the circuit the present models give this coil is a block of the time-domain
    // model's system, coupled to its field; a voltage-driven solid coil has one only when it
    // is of several pieces.
    bool couplesTimeDomainField() const;

    void updateTimeStep() override {}
    void configureAfterRestore() override;
    // Registers the circuit face with the first time-domain and time-harmonic models.
    void addLinearSystemContribution();
    // The circuit is chosen, and the coil registered, when the coil is built or added; a
    // magnetic model or runner that came later would leave the coil without its block or
    // with another one. Throws, naming the coil, when the simulation now asks for another.
    void checkCircuitChoice() const;
    void reset();

  private:
    // A coil restored but not yet configured behaves as one without a circuit block.
    UpdaterTrait& updater() const;

    std::string name_;
    Marker marker_;
    std::shared_ptr<CoilTopology> topology_;
    std::shared_ptr<CoilType> type_;
    std::shared_ptr<CoilExcitation> excitation_;
    Marker reverse_direction_;
    // The connected pieces of the coil, set by the group assignment of each pre-solve.
    std::vector<int> group_ids_;
    std::shared_ptr<UpdaterTrait> updater_;
    bool registered_time_domain_ = false;
    bool registered_harmonic_ = false;
};

} // namespace vornel::Electromagnetics::ExcitationCoil
