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

// While the time-domain model solves the magnetostatic field it starts from, the circuits are
// at rest: the coil model sets their DC currents, and the blocks of a voltage drive, whose rows
// integrate the flux over a time step, stay out of those solves.
bool atMagnetostaticStart()
{
    if (!Simulation::hasInstance() || !Simulation::getInstance().getModelManager()) return false;
    auto const timeDomain =
        Simulation::getInstance().getModelManager()->has<TimeDomainMagnetic::TimeDomainMagneticModel>(false);
    return timeDomain && timeDomain->registersMagnetostaticForms();
}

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
// adds the relaxed increment, and writes it back only when the sum succeeded. A harmonic run
// adds complex increments, which a stored value of the other kind refuses.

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
    // A steady run is at DC, where the coil model sets the current from the series resistance:
    // its rows, which integrate the flux over a time step, have no step to integrate over.
    bool isActive() override { return !atMagnetostaticStart() && !ExcitationCoilModel::isSteady(); }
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

// A voltage-driven solid coil of several pieces in series: the pieces' voltages, then the
// coil current. A coil of one piece takes the drive voltage across its terminals and needs no
// circuit; until the pieces are counted the circuit is held possible, so that the magnetic
// model keeps every dof of its field for it.
class SolidVoltageCoil : public CoilSpecification::UpdaterTrait
{
  public:
    // `pieces`: the coil's piece numbers, empty until they are counted.
    SolidVoltageCoil(CoilExcitationVoltage& excitation, std::vector<int> const& pieces)
        : excitation_(excitation), pieces_(pieces)
    {
    }
    std::vector<BlockInfo> getBlockInfos(std::string_view coilName, std::size_t pieces) override
    {
        int const count = static_cast<int>(std::max<std::size_t>(pieces, 1));
        return {BlockInfo{std::format("Solid Voltage Coil ({})", coilName), count + 1, BlockInfo::Circuit}};
    }
    bool isActive() override { return pieces_.size() != 1 && !atMagnetostaticStart(); }
    bool providesCircuitCoupling() override { return pieces_.size() != 1; }
    std::pair<double, double> recover(mfem::Vector const& x, double relaxation) override
    {
        // The circuit holds the field source's voltages, the negated pieces' voltages.
        int const n = x.Size() - 1;
        std::vector<Value> voltages;
        double increment = 0.0, value = 0.0;
        for (int k = 0; k < n; ++k)
        {
            double const voltage = excitation_.getPieceVoltage(static_cast<std::size_t>(k)).Scalar() -
                                   relaxation * x(k);
            increment += x(k) * x(k);
            value += voltage * voltage;
            voltages.emplace_back(voltage);
        }
        double const current = excitation_.getCurrent().Scalar() + relaxation * x(n);
        excitation_.setPieceVoltages(std::move(voltages));
        excitation_.setCurrent(Value(current));
        return {increment + x(n) * x(n), value + current * current};
    }
    std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const& coil, BlockSystemView const& view,
                                                 int blockIndex) override
    {
        return LinearSystemContributions::contributeSolidVoltageCoil(coil, view, blockIndex);
    }

  private:
    CoilExcitationVoltage& excitation_;
    std::vector<int> const& pieces_;
};

// The same at a frequency: each entry a real and an imaginary part, divided by omega.
class HarmonicSolidVoltageCoil : public CoilSpecification::UpdaterTrait
{
  public:
    HarmonicSolidVoltageCoil(CoilExcitationVoltage& excitation, std::vector<int> const& pieces)
        : excitation_(excitation), pieces_(pieces)
    {
    }
    std::vector<BlockInfo> getBlockInfos(std::string_view coilName, std::size_t pieces) override
    {
        int const count = static_cast<int>(std::max<std::size_t>(pieces, 1));
        return {BlockInfo{std::format("Harmonic Solid Voltage Coil - Real and Imag ({})", coilName), 2 * count + 2,
                          BlockInfo::Circuit}};
    }
    // Its rows scale with the frequency: at 0 they vanish, and the coil model shares the
    // voltage among the pieces as at DC instead.
    bool isActive() override { return pieces_.size() != 1 && !ExcitationCoilModel::isHarmonicAtDc(); }
    bool providesCircuitCoupling() override { return pieces_.size() != 1; }
    std::pair<double, double> recover(mfem::Vector const& x, double relaxation) override
    {
        auto const harmonic =
            Simulation::getInstance().getModelManager()->has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(true);
        double const omega = 2.0 * std::numbers::pi * harmonic->getFrequency();
        int const n = x.Size() / 2 - 1;
        std::vector<Value> voltages;
        double increment = 0.0, value = 0.0;
        for (int k = 0; k < n; ++k)
        {
            double const re = omega * x(2 * k), im = omega * x(2 * k + 1);
            Value voltage = excitation_.getPieceVoltage(static_cast<std::size_t>(k));
            voltage += Value::NewComplex(-relaxation * re, -relaxation * im);
            increment += re * re + im * im;
            value += std::norm(voltage.Complex());
            voltages.push_back(voltage);
        }
        std::complex<double> const step(omega * x(2 * n), omega * x(2 * n + 1));
        Value current = excitation_.getCurrent();
        current += Value::NewComplex(relaxation * step.real(), relaxation * step.imag());
        excitation_.setPieceVoltages(std::move(voltages));
        excitation_.setCurrent(current);
        return {increment + std::norm(step), value + std::norm(current.Complex())};
    }
    std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const& coil, BlockSystemView const& view,
                                                 int blockIndex) override
    {
        return LinearSystemContributions::contributeHarmonicSolidVoltageCoil(coil, view, blockIndex);
    }

  private:
    CoilExcitationVoltage& excitation_;
    std::vector<int> const& pieces_;
};

// Chosen once, from the models and the runner present when the coil is built or restored.
// A coil without a type (a partial record) gets no circuit; asking for its type names it.
// `pieces`: the coil's own piece numbers, which a circuit of its pieces reads as they are counted.
std::shared_ptr<CoilSpecification::UpdaterTrait> makeUpdater(CoilType const* type, CoilExcitation* excitation,
                                                             std::vector<int> const& pieces)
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
        if (voltage) return std::make_shared<HarmonicSolidVoltageCoil>(*voltage, pieces);
        if (!circuit || !current) return std::make_shared<NullUpdate>();
        return std::make_shared<HarmonicSolidCurrentCoil>(*current);
    }
    // At DC the pieces of a voltage-driven coil share its voltage as their resistances do,
    // which the coil model sets without a circuit.
    if (ExcitationCoilModel::isSteady()) return std::make_shared<NullUpdate>();
    // The T-Omega formulation impresses a solid coil's current as a source field, which
    // carries it whole: nothing is left for a circuit to find, and the field it would couple
    // to does not exist.
    if (auto timeDomain = Simulation::getInstance().getModelManager()->has<TimeDomainMagnetic::TimeDomainMagneticModel>(false);
        timeDomain && timeDomain->getFormulation() == Common::Formulation::TOmega)
        return std::make_shared<NullUpdate>();
    if (voltage) return std::make_shared<SolidVoltageCoil>(*voltage, pieces);
    if (!circuit || !current) return std::make_shared<NullUpdate>();
    return std::make_shared<SolidCurrentCoil>(*current);
}

} // namespace


CoilSpecification::CoilSpecification(std::string name, Marker const& marker, std::shared_ptr<CoilTopology> topology,
                                     std::shared_ptr<CoilType> type, std::shared_ptr<CoilExcitation> excitation,
                                     Marker const& reverseDirection)
    : name_(std::move(name)), marker_(marker), topology_(std::move(topology)), type_(std::move(type)),
      excitation_(std::move(excitation)), reverse_direction_(reverseDirection)
{
    updater_ = makeUpdater(type_.get(), excitation_.get(), group_ids_);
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

bool CoilSpecification::couplesTimeDomainField() const
{
    auto const now = makeUpdater(type_.get(), excitation_.get(), group_ids_);
    return dynamic_cast<StrandedVoltageCoil const*>(now.get()) != nullptr ||
           dynamic_cast<SolidCurrentCoil const*>(now.get()) != nullptr ||
           dynamic_cast<SolidVoltageCoil const*>(now.get()) != nullptr;
}

void CoilSpecification::configureAfterRestore()
{
    updater_ = makeUpdater(type_.get(), excitation_.get(), group_ids_);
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
    auto const now = makeUpdater(type_.get(), excitation_.get(), group_ids_);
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
