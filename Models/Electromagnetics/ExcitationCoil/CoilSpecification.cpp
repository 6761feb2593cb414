#include "Models/Electromagnetics/ExcitationCoil/CoilSpecification.hpp"

#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Models/Common/FieldModel.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/ExcitationCoil/LinearSystemContributions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <complex>
#include <format>
#include <numbers>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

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
    std::vector<BlockInfo> getBlockInfos(std::string_view, std::size_t) override
    {
        throw std::runtime_error("NullUpdate::contribution() called");
    }
    std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const&, BlockSystemView const&, int) override
    {
        throw std::runtime_error("NullUpdate::contribution() called");
    }
    bool isActive() override { return false; }
};

// The circuit variable lives in the excitation alone: each recovery reads the stored value,
// adds the relaxed increment, and writes it back only when the sum succeeded.
template <typename Excitation>
class CircuitUpdate : public CoilSpecification::UpdaterTrait
{
  public:
    // `perPiece`: `size` entries for each of the coil's pieces, else `size` for the coil.
    CircuitUpdate(Excitation& excitation, char const* blockName, int size, bool perPiece = false)
        : excitation_(excitation), block_name_(blockName), size_(size), per_piece_(perPiece)
    {
    }
    std::vector<BlockInfo> getBlockInfos(std::string_view coilName, std::size_t pieces) override
    {
        int const size = per_piece_ ? size_ * static_cast<int>(std::max<std::size_t>(pieces, 1)) : size_;
        return {BlockInfo{std::vformat(block_name_, std::make_format_args(coilName)), size, BlockInfo::Circuit}};
    }
    bool isActive() override { return true; }
    bool providesCircuitCoupling() override { return true; }

  protected:
    Excitation& excitation_;

  private:
    std::string_view block_name_;
    int size_;
    bool per_piece_;
};

class StrandedVoltageCoil : public CircuitUpdate<CoilExcitationVoltage>
{
  public:
    explicit StrandedVoltageCoil(CoilExcitationVoltage& excitation)
        : CircuitUpdate(excitation, "Stranded Voltage Coil ({})", 1)
    {
    }
    std::pair<double, double> recover(mfem::Vector const& x, double relaxation) override
    {
        double const current = excitation_.getCurrent().Scalar() + relaxation * x(0);
        excitation_.setCurrent(Value(current));
        return {x(0) * x(0), current * current};
    }
    std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const& coil, BlockSystemView const& view,
                                                 int blockIndex) override
    {
        return LinearSystemContributions::contributeStrandedVoltageCoil(coil, view, blockIndex);
    }
};

class HarmonicStrandedVoltageCoil : public CircuitUpdate<CoilExcitationVoltage>
{
  public:
    explicit HarmonicStrandedVoltageCoil(CoilExcitationVoltage& excitation)
        : CircuitUpdate(excitation, "Harmonic Stranded Voltage Coil - Real and Imag ({})", 2)
    {
    }
    std::pair<double, double> recover(mfem::Vector const& x, double relaxation) override
    {
        Value current = excitation_.getCurrent();
        current += Value::NewComplex(relaxation * x(0), relaxation * x(1));
        excitation_.setCurrent(current);
        return {x(0) * x(0) + x(1) * x(1), std::norm(current.Complex())};
    }
    std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const& coil, BlockSystemView const& view,
                                                 int blockIndex) override
    {
        return LinearSystemContributions::contributeHarmonicStrandedVoltageCoil(coil, view, blockIndex);
    }
};

// One compensation voltage for each piece of the coil.
class SolidCurrentCoil : public CircuitUpdate<CoilExcitationCurrent>
{
  public:
    explicit SolidCurrentCoil(CoilExcitationCurrent& excitation)
        : CircuitUpdate(excitation, "Solid Current Coil ({})", 1, true)
    {
    }
    std::pair<double, double> recover(mfem::Vector const& x, double relaxation) override
    {
        std::vector<Value> voltages;
        double increment = 0.0, value = 0.0;
        for (int k = 0; k < x.Size(); ++k)
        {
            Value voltage = excitation_.getPieceVoltage(static_cast<std::size_t>(k));
            voltage += Value(relaxation * x(k));
            increment += x(k) * x(k);
            value += voltage.Scalar() * voltage.Scalar();
            voltages.push_back(voltage);
        }
        excitation_.setPieceVoltages(std::move(voltages));
        return {increment, value};
    }
    std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const& coil, BlockSystemView const& view,
                                                 int blockIndex) override
    {
        return LinearSystemContributions::contributeSolidCurrentCoil(coil, view, blockIndex);
    }
};

// The circuit entries are the voltage increment divided by omega.
class HarmonicSolidCurrentCoil : public CircuitUpdate<CoilExcitationCurrent>
{
  public:
    explicit HarmonicSolidCurrentCoil(CoilExcitationCurrent& excitation)
        : CircuitUpdate(excitation, "Harmonic Solid Current Coil - Real and Imag ({})", 2, true)
    {
    }
    std::pair<double, double> recover(mfem::Vector const& x, double relaxation) override
    {
        auto const harmonic =
            Simulation::getInstance().getModelManager()->has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(true);
        double const omega = 2.0 * std::numbers::pi * harmonic->getFrequency();
        std::vector<Value> voltages;
        double increment = 0.0, value = 0.0;
        for (int k = 0; 2 * k + 1 < x.Size(); ++k)
        {
            Value voltage = excitation_.getPieceVoltage(static_cast<std::size_t>(k));
            double const re = omega * x(2 * k), im = omega * x(2 * k + 1);
            voltage += Value::NewComplex(relaxation * re, relaxation * im);
            increment += re * re + im * im;
            value += std::norm(voltage.Complex());
            voltages.push_back(voltage);
        }
        excitation_.setPieceVoltages(std::move(voltages));
        return {increment, value};
    }
    std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const& coil, BlockSystemView const& view,
                                                 int blockIndex) override
    {
        return LinearSystemContributions::contributeHarmonicSolidCurrentCoil(coil, view, blockIndex);
    }
};

// Chosen once, from the models and the runner present when the coil is built or restored.
// A coil without a type (a partial record) gets no circuit; asking for its type names it.
std::shared_ptr<CoilSpecification::UpdaterTrait> makeUpdater(CoilType const* type, CoilExcitation* excitation)
{
    if (!type) return std::make_shared<NullUpdate>();
    auto* voltage = dynamic_cast<CoilExcitationVoltage*>(excitation);
    auto* current = dynamic_cast<CoilExcitationCurrent*>(excitation);
    // A coil built outside a simulation sees no model and no runner.
    bool const simulation = Simulation::hasInstance() && Simulation::getInstance().getModelManager();
    if (dynamic_cast<CoilTypeStranded const*>(type) && voltage)
    {
        if (simulation &&
            Simulation::getInstance().getModelManager()->has<TimeDomainMagnetic::TimeDomainMagneticModel>(false))
            return std::make_shared<StrandedVoltageCoil>(*voltage);
        return std::make_shared<HarmonicStrandedVoltageCoil>(*voltage);
    }
    auto const* solid = dynamic_cast<CoilTypeSolid const*>(type);
    if (!solid || !simulation) return std::make_shared<NullUpdate>();
    bool const circuit = solid->getDriveMethod() == CoilTypeSolid::DriveMethod::Circuit;
    if (ExcitationCoilModel::isHarmonic())
    {
        if (voltage || !circuit || !current) return std::make_shared<NullUpdate>();
        return std::make_shared<HarmonicSolidCurrentCoil>(*current);
    }
    if (ExcitationCoilModel::isSteady() || !circuit || !current) return std::make_shared<NullUpdate>();
    return std::make_shared<SolidCurrentCoil>(*current);
}

} // namespace

namespace {

// A solid coil's current is driven from one terminal to the other, and a loop has none: such
// a coil would only fail at its first solve.
void requireSolidCoilsOpen(std::string_view name, CoilTopology const* topology, CoilType const* type)
{
    if (dynamic_cast<CoilTypeSolid const*>(type) && dynamic_cast<CoilTopologyClosed const*>(topology))
        throw std::invalid_argument(std::format("CoilSpecification '{}': Only open coils are supported for a solid "
                                                "coil; give it an open topology or a stranded type.",
                                                name));
}

} // namespace

CoilSpecification::CoilSpecification(std::string name, Marker const& marker, std::shared_ptr<CoilTopology> topology,
                                     std::shared_ptr<CoilType> type, std::shared_ptr<CoilExcitation> excitation,
                                     Marker const& reverseDirection)
    : name_(std::move(name)), marker_(marker), topology_(std::move(topology)), type_(std::move(type)),
      excitation_(std::move(excitation)), reverse_direction_(reverseDirection)
{
    requireSolidCoilsOpen(name_, topology_.get(), type_.get());
    updater_ = makeUpdater(type_.get(), excitation_.get());
}

CoilSpecification::CoilSpecification(Properties const& properties)
{
    Serialization::restore(properties, topology_, "Topology");
    Serialization::restore(properties, excitation_, "Excitation");
    Serialization::restore(properties, type_, "Type");
    load(properties);
    requireSolidCoilsOpen(name_, topology_.get(), type_.get());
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

std::vector<BlockInfo> CoilSpecification::getBlockInfos() const
{
    return updater().getBlockInfos(name_, group_ids_.size());
}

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

bool CoilSpecification::readsPhasorDrive() const
{
    // Chosen afresh: a coil built before its models holds a stale updater, which
    // checkCircuitChoice reports on its own.
    auto const now = makeUpdater(type_.get(), excitation_.get());
    return dynamic_cast<HarmonicStrandedVoltageCoil const*>(now.get()) != nullptr ||
           dynamic_cast<HarmonicSolidCurrentCoil const*>(now.get()) != nullptr;
}

void CoilSpecification::configureAfterRestore()
{
    updater_ = makeUpdater(type_.get(), excitation_.get());
    addLinearSystemContribution();
}

void CoilSpecification::addLinearSystemContribution()
{
    auto const& models = *Simulation::getInstance().getModelManager();
    if (auto timeDomain = models.has<TimeDomainMagnetic::TimeDomainMagneticModel>(false))
    {
        timeDomain->registerLinearSystemContribution(*this);
        registered_time_domain_ = true;
    }
    if (auto harmonic = models.has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(false))
    {
        harmonic->registerLinearSystemContribution(*this);
        registered_harmonic_ = true;
    }
}

void CoilSpecification::checkCircuitChoice() const
{
    auto const& models = *Simulation::getInstance().getModelManager();
    bool const unregistered =
        (models.has<TimeDomainMagnetic::TimeDomainMagneticModel>(false) && !registered_time_domain_) ||
        (models.has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(false) && !registered_harmonic_);
    auto const now = makeUpdater(type_.get(), excitation_.get());
    auto const& chosen = updater();
    if (unregistered || typeid(*now) != typeid(chosen))
        throw std::runtime_error(std::format(
            "Coil '{}' was built or added before the simulation held its magnetic model and runner, so its "
            "circuit does not match the run; add the magnetic model and set the runner before the coil.",
            name_));
}

void CoilSpecification::reset()
{
    if (excitation_) excitation_->reset();
}

} // namespace vornel::Electromagnetics::ExcitationCoil
