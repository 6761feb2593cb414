#include "Models/Electromagnetics/ExcitationCoil/CoilSpecification.hpp"

#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Models/Common/FieldModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::ExcitationCoil {

namespace {

// The updater of every coil that adds no circuit block.
class NullUpdate : public CoilSpecification::UpdaterTrait
{
  public:
    std::pair<double, double> recover(mfem::Vector const&, double) override
    {
        throw std::runtime_error("NullUpdate::recover() called");
    }
    std::vector<BlockInfo> getBlockInfos(std::string_view) override
    {
        throw std::runtime_error("NullUpdate::contribution() called");
    }
    std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const&, BlockSystemView const&, int) override
    {
        throw std::runtime_error("NullUpdate::contribution() called");
    }
    bool isActive() override { return false; }
};

std::shared_ptr<CoilSpecification::UpdaterTrait> makeUpdater(CoilSpecification const&, CoilExcitation*)
{
    return std::make_shared<NullUpdate>();
}

} // namespace

CoilSpecification::CoilSpecification(std::string name, Marker const& marker, std::shared_ptr<CoilTopology> topology,
                                     std::shared_ptr<CoilType> type, std::shared_ptr<CoilExcitation> excitation,
                                     Marker const& reverseDirection)
    : name_(std::move(name)), marker_(marker), topology_(std::move(topology)), type_(std::move(type)),
      excitation_(std::move(excitation)), reverse_direction_(reverseDirection)
{
    updater_ = makeUpdater(*this, excitation_.get());
}

CoilSpecification::CoilSpecification(Properties const& properties)
{
    Serialization::restore(properties, topology_, "Topology");
    Serialization::restore(properties, excitation_, "Excitation");
    Serialization::restore(properties, type_, "Type");
    load(properties);
}

CoilSpecification::~CoilSpecification() = default;

void CoilSpecification::load(Properties const& properties)
{
    properties.load(name_, "Name");
    properties.load(marker_, "Marker");
    properties.load(reverse_direction_, "ReverseDirection");
}

void CoilSpecification::save(Properties& properties) const
{
    properties.save("Name", name_);
    properties.save("Marker", marker_);
    properties.save("ReverseDirection", reverse_direction_);
    Models::saveChild(properties, "Topology", topology_);
    Models::saveChild(properties, "Type", type_);
    Models::saveChild(properties, "Excitation", excitation_);
}

namespace {

template <typename T>
T& required(std::shared_ptr<T> const& part, std::string_view coil, std::string_view what)
{
    if (!part) throw std::runtime_error(std::format("Coil '{}' has no {}.", coil, what));
    return *part;
}

} // namespace

CoilTopology const& CoilSpecification::getTopology() const { return required(topology_, name_, "topology"); }
CoilType const& CoilSpecification::getType() const { return required(type_, name_, "type"); }
CoilExcitation const& CoilSpecification::getExcitation() const { return required(excitation_, name_, "excitation"); }
CoilExcitation& CoilSpecification::getExcitation() { return required(excitation_, name_, "excitation"); }

CoilSpecification::UpdaterTrait& CoilSpecification::updater() const
{
    static NullUpdate unconfigured;
    return updater_ ? *updater_ : unconfigured;
}

std::vector<BlockInfo> CoilSpecification::getBlockInfos() const { return updater().getBlockInfos(name_); }

std::vector<std::shared_ptr<BlockSubMatrix>> CoilSpecification::setSubMatrices(BlockSystemView const& view,
                                                                               std::vector<int> const& blocks) const
{
    if (blocks.empty()) throw std::runtime_error(std::format("Coil '{}': no block index was assigned.", name_));
    return {updater().contribution(*this, view, blocks.front())};
}

std::pair<double, double> CoilSpecification::recover(mfem::BlockVector const& x, std::vector<int> const& blocks,
                                                     double relaxation) const
{
    if (blocks.empty()) throw std::runtime_error(std::format("Coil '{}': no block index was assigned.", name_));
    return updater().recover(x.GetBlock(blocks.front()), relaxation);
}

bool CoilSpecification::isActive() const { return updater().isActive(); }

bool CoilSpecification::providesCircuitCoupling() const { return updater().providesCircuitCoupling(); }

void CoilSpecification::configureAfterRestore()
{
    updater_ = makeUpdater(*this, excitation_.get());
    addLinearSystemContribution();
}

void CoilSpecification::addLinearSystemContribution()
{
    auto const& models = *Simulation::getInstance().getModelManager();
    if (auto timeDomain = models.has<TimeDomainMagnetic::TimeDomainMagneticModel>(false))
        timeDomain->registerLinearSystemContribution(*this);
    if (auto harmonic = models.has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(false))
        harmonic->registerLinearSystemContribution(*this);
}

void CoilSpecification::reset()
{
    if (excitation_) excitation_->reset();
}

} // namespace vornel::Electromagnetics::ExcitationCoil
