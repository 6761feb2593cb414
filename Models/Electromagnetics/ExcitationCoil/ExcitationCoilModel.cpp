#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/ConnectedComponents.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIterators.hpp"
#include "Core/Mesh/MeshQuery.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ClosedCoilCalculations.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOhmicHeating.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilHelper.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilSources.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CrossSectionHelper.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilSolver.hpp"
#include "Models/Electromagnetics/ExcitationCoil/LinearSystemContributions.hpp"
#include "Models/Electromagnetics/ExcitationCoil/StrandedCoilHelper.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <complex>
#include <format>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

namespace vornel::Electromagnetics::ExcitationCoil {

using TimeDomainMagnetic::TimeDomainMagneticModel;
using TimeHarmonicMagnetic::TimeHarmonicMagneticModel;

ExcitationCoilModel::ExcitationCoilModel() = default;

ExcitationCoilModel::ExcitationCoilModel(Properties const& properties) : SerializableObject(properties)
{
    coils_.clear();
    if (properties.load("Coils").is_null()) return;
    properties.loadEach("Coils", [this](Properties const& record) {
        coils_.push_back(std::make_shared<CoilSpecification>(record));
    });
}

ExcitationCoilModel::~ExcitationCoilModel() = default;

void ExcitationCoilModel::load(Properties const&) {}

void ExcitationCoilModel::save(Properties& properties) const
{
    saveClassName(properties);
    auto array = nlohmann::json::array();
    for (auto const& coil : coils_)
    {
        Properties record;
        coil->save(record);
        array.push_back(record.getJson());
    }
    properties.save("Coils", std::move(array));
}

void ExcitationCoilModel::addCoilSpecification(std::shared_ptr<CoilSpecification> const& coil)
{
    if (!coil) throw std::invalid_argument("ExcitationCoilModel::addCoilSpecification: the coil is null.");
    coil->bindToSimulation(std::format("Coil '{}'", coil->getName()));
    coil->addLinearSystemContribution();
    coils_.push_back(coil);
}

CoilFieldLayer::CoilFieldLayer(mfem::ParFiniteElementSpace& potentialSpace, mfem::ParFiniteElementSpace& hatSpace)
    : potential(std::make_unique<GfCoilPotential>(potentialSpace)), hat(std::make_unique<GfCoilHatFunction>(hatSpace)),
      unitSource(std::make_unique<GfUnitSourceElectricPotential>(potentialSpace)),
      crossSection(std::make_unique<GfCrossSectionPotential>(hatSpace)),
      generalized(std::make_unique<GfGeneralizedSourcePotential>(potentialSpace))
{
}

CoilFieldLayer::~CoilFieldLayer() = default;

std::vector<GfVariable*> CoilFieldLayer::fields() const
{
    return {potential.get(), hat.get(), unitSource.get(), crossSection.get(), generalized.get()};
}

void ExcitationCoilModel::buildFeSpace(int order)
{
    auto* pmesh = getMesh().getParMesh();
    int const dimension = pmesh->Dimension();
    layers_.clear();
    potential_space_ = std::make_shared<FeSpaceHOne>(pmesh, order, dimension, 1, 1, 0);
    hat_space_ = std::make_shared<FeSpaceHOne>(pmesh, 1, dimension, 1, 1, 0);
    layers_.push_back(std::make_unique<CoilFieldLayer>(*potential_space_, *hat_space_));
    coil_layers_.clear();
    attribute_layers_.clear();
}

// `what` is the member asking, for a debugger; the script is told what it can do.
void ExcitationCoilModel::requireBuilt(std::string_view /*what*/) const
{
    if (!potential_space_)
        throw std::runtime_error(std::format("Model '{}' has not been set up yet, so its coils have no currents or "
                                             "fields; run the simulation (sim.run()) before evaluating what reads "
                                             "them.",
                                             getModelName()));
}

mfem::ParFiniteElementSpace& ExcitationCoilModel::getFeSpace() const
{
    requireBuilt("getFeSpace()");
    return *potential_space_;
}

GfCoilPotential& ExcitationCoilModel::getCoilPotentialVar() const
{
    requireBuilt("getCoilPotentialVar()");
    return *layers_.front()->potential;
}

GfCoilHatFunction& ExcitationCoilModel::getCoilHatVar() const
{
    requireBuilt("getCoilHatVar()");
    return *layers_.front()->hat;
}

GfUnitSourceElectricPotential& ExcitationCoilModel::getUnitSourcePotential() const
{
    requireBuilt("getUnitSourcePotential()");
    return *layers_.front()->unitSource;
}

GfGeneralizedSourcePotential& ExcitationCoilModel::getGeneralizedSourcePotential() const
{
    requireBuilt("getGeneralizedSourcePotential()");
    return *layers_.front()->generalized;
}

GfCrossSectionPotential& ExcitationCoilModel::getCrossSectionPotential() const
{
    requireBuilt("getCrossSectionPotential()");
    return *layers_.front()->crossSection;
}

int ExcitationCoilModel::getFieldLayer(std::size_t index) const
{
    return index < coil_layers_.size() ? coil_layers_[index] : 0;
}

int ExcitationCoilModel::getFieldLayer(CoilSpecification const& coil) const
{
    auto const found = std::ranges::find_if(coils_, [&](auto const& c) { return c.get() == &coil; });
    if (found == coils_.end())
        throw std::invalid_argument(std::format("ExcitationCoilModel: coil '{}' is not one of the model's coils.",
                                                coil.getName()));
    return getFieldLayer(static_cast<std::size_t>(found - coils_.begin()));
}

int ExcitationCoilModel::getFieldLayerOfAttribute(int attribute) const
{
    if (auto const found = attribute_layers_.find(attribute); found != attribute_layers_.end()) return found->second;
    return -1;
}

CoilFieldLayer& ExcitationCoilModel::getFieldsOfLayer(int layer) const
{
    requireBuilt("getFieldsOfLayer()");
    return *layers_.at(static_cast<std::size_t>(layer));
}

void ExcitationCoilModel::assignFieldLayers()
{
    // One value per vertex: two coils share a dof of any order exactly where they share a
    // vertex. The vertices of a coil include those that only another process's cells of it
    // touch, so every process sees the same clashes.
    auto& space = *hat_space_;
    std::vector<std::unique_ptr<mfem::Vector>> taken;
    coil_layers_.assign(coils_.size(), 0);
    for (std::size_t k = 0; k < coils_.size(); ++k)
    {
        auto const vertices = DofExtraction::getVolumeDofs(space, coils_[k]->getMarker());
        std::size_t layer = 0;
        for (;; ++layer)
        {
            if (layer == taken.size())
            {
                taken.push_back(std::make_unique<mfem::Vector>(space.GetVSize()));
                *taken.back() = 0.0;
            }
            auto const& values = *taken[layer];
            int clash = std::ranges::any_of(vertices, [&](int v) { return values(v) > 0.0; }) ? 1 : 0;
            Parallel::GlobalMax(clash);
            if (clash == 0) break;
        }
        coil_layers_[k] = static_cast<int>(layer);
        for (int v : vertices) (*taken[layer])(v) = 1.0;
    }
    while (layers_.size() < std::max<std::size_t>(taken.size(), 1))
        layers_.push_back(std::make_unique<CoilFieldLayer>(*potential_space_, *hat_space_));
    for (auto const& layer : layers_)
        for (GfVariable* field : layer->fields()) field->getGridFunction() = 0.0;
    attribute_layers_.clear();
    for (std::size_t k = 0; k < coils_.size(); ++k)
        for (int a : coils_[k]->getMarker().getAssociatedAttributes()) attribute_layers_.try_emplace(a, coil_layers_[k]);
}

Mesh const& ExcitationCoilModel::getMesh() const
{
    auto const& domain = *Simulation::getInstance().getDomain();
    auto mesh = std::as_const(domain).getMesh();
    if (!mesh) throw std::runtime_error("ExcitationCoilModel: the simulation has no mesh.");
    return *mesh;
}

bool ExcitationCoilModel::isSteady()
{
    return dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance().getRunner().get()) == nullptr;
}

bool ExcitationCoilModel::isHarmonic()
{
    return Simulation::getInstance().getModelManager()->has<TimeHarmonicMagneticModel>(false) != nullptr;
}

bool ExcitationCoilModel::isHarmonicAtDc()
{
    if (!Simulation::hasInstance() || !Simulation::getInstance().getModelManager()) return false;
    auto const harmonic = Simulation::getInstance().getModelManager()->has<TimeHarmonicMagneticModel>(false);
    return harmonic && harmonic->getFrequency() == 0.0;
}

bool ExcitationCoilModel::providesCircuitCoupling() const
{
    for (auto const& coil : coils_)
        if (coil->providesCircuitCoupling()) return true;
    return false;
}

std::shared_ptr<mfem::Coefficient const> ExcitationCoilModel::getOhmicHeatingContribution(
    TimeDomainMagneticModel const& model) const
{
    return std::make_shared<CffCoilOhmicHeatingContribution::CffEngine>(*this, model);
}

std::shared_ptr<mfem::Coefficient const> ExcitationCoilModel::getOhmicHeatingContribution(
    TimeHarmonicMagneticModel const& model) const
{
    return std::make_shared<CffCoilOhmicHeatingContributionComplex::CffEngine>(*this, model);
}

void ExcitationCoilModel::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    manager.registerCff<CffCoilUnitCurrentDensity>(*this);
    manager.registerCff<CffCoilUnitPotentialElectricPotential>(*this);
    manager.registerCff<CffCoilUnitPotentialElectricCurrent>(*this);
    manager.registerCff<CffCoilPotential>(*this);
    manager.registerCff<CffCoilConductivity>(*this);
    manager.registerCff<CffCoilCrossSection>(*this);
    manager.registerCff<CffCoilGroup>(*this);
    manager.registerCff<CffCoilIndex>(*this);
    manager.registerCff<CffCoilDirection>(*this);
    manager.registerCff<CffMagneticFluxLinkage>(*this);
    manager.registerCff<CffCoilHatFunction>(*this);
    manager.registerCff<CffCoilCombinedElectricCurrentDensity>(*this, false);
    manager.registerCff<CffGeneralizedSourcePotentialCurrent>(*this);
    manager.registerCff<CffGeneralizedSourcePotential>(*this);
    manager.registerCff<CffCoilElectromotiveForce>(*this);
}

void ExcitationCoilModel::provideCouplings(Coupling::CouplingRegistry& registry) const
{
    registry.provide<Coupling::SourceCurrentDensity>(*this, [this]() -> Coupling::EnginePtr<Coupling::SourceCurrentDensity> {
        return std::make_shared<CffCoilCombinedElectricCurrentDensity::CffEngine>(*this, false);
    });
    registry.provide<Coupling::SourceCurrentDensityImag>(
        *this, [this]() -> Coupling::EnginePtr<Coupling::SourceCurrentDensityImag> {
            return std::make_shared<CffCoilCombinedElectricCurrentDensity::CffEngine>(*this, true);
        });
}

void ExcitationCoilModel::resetMeshFields(Mesh const& mesh) const
{
    MeshFieldManager::create<VarCoilCrossSection>(mesh, 0.0);
    MeshFieldManager::create<VarClosedCoilCutMarker>(mesh, 0.0);
    MeshFieldManager::create<VarCoilConductivity>(mesh, 1.0);
    MeshFieldManager::create<VarCoilGroup>(mesh, -1.0);
    MeshFieldManager::create<VarCoilDirectionSign>(mesh, 1.0);
    fillTurns(mesh);
}

void ExcitationCoilModel::fillTurns(Mesh const& mesh) const
{
    auto turns = MeshFieldManager::create<VarCoilNumberOfTurns>(mesh, 1.0);
    for (auto const& coil : coils_)
        if (auto const* stranded = dynamic_cast<CoilTypeStranded const*>(&coil->getType()))
            fill(mesh, turns, coil->getMarker(), static_cast<double>(stranded->getNumberOfTurns()));
}

bool ExcitationCoilModel::initialize(Domain const& domain)
{
    auto const& models = *Simulation::getInstance().getModelManager();
    auto timeDomain = models.has<TimeDomainMagneticModel>(false);
    auto harmonic = models.has<TimeHarmonicMagneticModel>(false);
    if (!timeDomain && !harmonic)
        throw std::runtime_error("ExcitationCoilModel::initialize: no coupled magnetic model found "
                                 "(TimeDomainMagneticModel or TimeHarmonicMagneticModel must be registered).");
    bool const timeDomainReady = timeDomain && timeDomain->isInitialized();
    bool const harmonicReady = harmonic && harmonic->isInitialized();
    if (!timeDomainReady && !harmonicReady) return false;
    for (auto const& coil : coils_) coil->checkCircuitChoice();
    int const order = timeDomainReady ? timeDomain->getOrder() : harmonic->getOrder();
    buildFeSpace(order);
    auto mesh = domain.getMesh();
    resetMeshFields(*mesh);
    solution_initialized_ = false;
    return true;
}

namespace {

// At DC the pieces of a voltage-driven solid coil in series share its voltage as their
// resistances do, and carry I = V / (R_0 + ... + R_n-1 + Rs). Read at every solve, as the
// voltage may follow time. A time-harmonic model at frequency 0 reads them as phasors of the
// same phase as the drive. Collective, the same on every process.
void shareVoltagesAtDc(ExcitationCoilModel::Coils const& coils)
{
    for (auto const& coil : coils)
    {
        auto* voltage = dynamic_cast<CoilExcitationVoltage*>(&coil->getExcitation());
        if (coil->getGroupIds().size() < 2 || !voltage || !dynamic_cast<CoilTypeSolid const*>(&coil->getType()))
            continue;
        auto const conductances = LinearSystemContributions::pieceConductances(*coil);
        double resistance = voltage->getResistance();
        for (double g : conductances) resistance += 1.0 / g;
        Value const drive = voltage->getVoltage();
        bool const phasor = drive.getType() == ValueType::Complex;
        std::complex<double> const current =
            (phasor ? drive.Complex() : std::complex<double>(drive.Scalar(), 0.0)) / resistance;
        auto const value = [phasor](std::complex<double> z) {
            return phasor ? Value::NewComplex(z.real(), z.imag()) : Value(z.real());
        };
        std::vector<Value> pieces;
        for (double g : conductances) pieces.push_back(value(current / g));
        voltage->setPieceVoltages(std::move(pieces));
        voltage->setCurrent(value(current));
    }
}

// The magnetostatic start of a transient run, and a steady run, are the field at DC: a
// voltage-driven stranded coil carries V / R there, whatever the inductance its circuit sees
// in a step. Its circuit has no such state without a positive R: at 0 the current is infinite,
// and below 0 the circuit feeds energy in, so that its current runs away from V / R and never
// settles there. `steadyRun`: a steady runner's solve, rather than the start of a transient one.
void startVoltagesAtDc(ExcitationCoilModel::Coils const& coils, bool steadyRun)
{
    for (auto const& coil : coils)
    {
        auto* voltage = dynamic_cast<CoilExcitationVoltage*>(&coil->getExcitation());
        if (!voltage || !dynamic_cast<CoilTypeStranded const*>(&coil->getType())) continue;
        double const resistance = voltage->getResistance();
        if (!(resistance > 0.0))
            throw std::runtime_error(std::format(
                "Coil '{}' is driven by a voltage behind a series resistance of {} ohm, which leaves its circuit no "
                "DC state for {}; give the resistance of its circuit, or {}.",
                coil->getName(), resistance,
                steadyRun ? "a steady run of the time-domain magnetic model"
                          : "the magnetostatic start of the time-domain magnetic model",
                steadyRun ? "run the model in time with an UnsteadyRunner"
                          : "start the model without magnetostatic_initialization"));
        voltage->setCurrent(Value(voltage->getVoltage().Scalar() / resistance));
    }
    shareVoltagesAtDc(coils);
}

} // namespace

bool ExcitationCoilModel::initializeSolution()
{
    PerformanceTracker timer("ExcitationCoilModel::initializeSolution");
    requireBuilt("initializeSolution()");
    solution_initialized_ = false;
    Mesh const& mesh = getMesh();
    // The fields start from zero, also after a refinement carried the last ones over: the
    // solves add each coil's share into them.
    assignFieldLayers();
    ExcitationCoilSolver::markEddySuppressionLayer(*this, coils_);
    fillTurns(mesh);
    ClosedCoilCalculations::assignCoilGroups(mesh, coils_);
    CrossSectionHelper::solveCoilCrossSection(*this, mesh, coils_);
    StrandedCoilHelper::solveStrandedCoilEquilibration(*this, coils_);
    ExcitationCoilSolver::calculateGeneralizedSourcePotential(*this, coils_);
    ExcitationCoilSolver::solveUnitPotential(*this, coils_);
    ExcitationCoilSolver::solveCoilPotential(*this, coils_);
    solution_initialized_ = true;
    if (auto timeDomain = Simulation::getInstance().getModelManager()->has<TimeDomainMagneticModel>(false);
        timeDomain && timeDomain->registersMagnetostaticForms() && !isHarmonic())
        startVoltagesAtDc(coils_, false);
    return false;
}

std::optional<double> ExcitationCoilModel::solve()
{
    if (!solution_initialized_) initializeSolution();
    if (isHarmonic())
    {
        if (isHarmonicAtDc()) shareVoltagesAtDc(coils_);
    }
    else if (isSteady())
        startVoltagesAtDc(coils_, true);
    return std::nullopt;
}

void ExcitationCoilModel::reset()
{
    for (auto const& coil : coils_) coil->reset();
    // The next initialisation hands the sources over again, and a reset leaves the
    // time-domain model initialised: it drops the sources it holds, keeping its own forms.
    if (auto timeDomain = Simulation::hasInstance()
                              ? Simulation::getInstance().getModelManager()->has<TimeDomainMagneticModel>(false)
                              : nullptr;
        timeDomain && timeDomain->isInitialized())
    {
        bool const magnetostatic = timeDomain->registersMagnetostaticForms();
        timeDomain->clearForms();
        timeDomain->registerForms(*Simulation::getInstance().getModelManager(), !magnetostatic);
    }
    setInitialized(false);
}

void ExcitationCoilModel::registerForms(ModelManager const& manager, bool)
{
    auto timeDomain = manager.has<TimeDomainMagneticModel>(false);
    auto harmonic = manager.has<TimeHarmonicMagneticModel>(false);
    for (auto const& coil : coils_)
    {
        std::set<int> terminals;
        if (auto const* open = dynamic_cast<CoilTopologyOpen const*>(&coil->getTopology()))
            for (Marker const* terminal : {&open->getInMarker(), &open->getOutMarker()})
                for (int a : terminal->getAssociatedAttributes()) terminals.insert(a);
        if (timeDomain)
            timeDomain->registerSource(coil->getName(), coil->getMarker(),
                                       std::make_shared<CffCoilElectricCurrentDensity::CffEngine>(*this, *coil, false),
                                       terminals);
        if (harmonic)
            harmonic->registerSource(TimeHarmonicMagneticModel::SourceRegistration{
                std::string(coil->getName()), coil->getMarker(),
                std::make_shared<CffCoilElectricCurrentDensity::CffEngine>(*this, *coil, false),
                std::make_shared<CffCoilElectricCurrentDensity::CffEngine>(*this, *coil, true), terminals});
    }
}

void ExcitationCoilModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context)
{
    PerformanceTracker timer("ExcitationCoilModel::update");
    solution_initialized_ = false;
    if (!potential_space_ || !context.mesh) return;
    switch (event)
    {
    case MeshChangeEvent::Reload:
    case MeshChangeEvent::PartialReplace:
        // Nothing carries the values over a replaced mesh: the pre-solves rebuild them. The
        // library's own update trusts the mesh's sequence counter, which travels with the
        // swapped contents: the spaces could keep the old cells' dofs.
        for (mfem::ParFiniteElementSpace* space : {static_cast<mfem::ParFiniteElementSpace*>(potential_space_.get()),
                                                   static_cast<mfem::ParFiniteElementSpace*>(hat_space_.get())})
        {
            updateMeshPointer(*space, context.mesh->getParMesh());
            updateSpace(*space, false, true);
        }
        for (auto const& layer : layers_)
            for (GfVariable* field : layer->fields())
            {
                field->Update();
                field->getGridFunction() = 0.0;
            }
        resetMeshFields(*context.mesh);
        break;
    case MeshChangeEvent::Refinement:
    case MeshChangeEvent::Rebalance:
    {
        // Both spaces move once, and every layer's fields with them.
        std::vector<mfem::ParFiniteElementSpace*> spaces;
        detail::appendDistinctSpace(spaces, potential_space_.get());
        detail::appendDistinctSpace(spaces, hat_space_.get());
        ScopedSpaceTransforms guard(spaces);
        detail::updateSpacesWithTransform(spaces);
        for (auto const& layer : layers_)
            for (GfVariable* field : layer->fields()) field->Update();
        resetMeshFields(*context.mesh);
        break;
    }
    default:
        break;
    }
}

void ExcitationCoilModel::listMarkers(MarkedParts& parts) const
{
    for (auto const& coil : coils_)
    {
        if (!coil) continue;
        std::string const name(coil->getName());
        parts.push_back(Validators::markedPart(std::format("Coil '{}'", name), coil->getMarker(), MarkerNeed{Where::Volume}));
        parts.push_back(Validators::markedPart(std::format("The reversed part (reverse_direction) of coil '{}'", name),
                                               coil->getReverseDirection(), MarkerNeed{Where::Volume, false, true}));
        if (auto const* open = dynamic_cast<CoilTopologyOpen const*>(&coil->getTopology()))
        {
            parts.push_back(Validators::markedPart(std::format("The In terminal of coil '{}'", name), open->getInMarker(),
                                                   MarkerNeed{Where::Boundary}));
            parts.push_back(Validators::markedPart(std::format("The Out terminal of coil '{}'", name),
                                                   open->getOutMarker(), MarkerNeed{Where::Boundary}));
        }
    }
}

// A closed coil's current is found from a cut through its conductor, the plane through its
// centre normal to its direction: a loop of the conductor that does not hold the centre has no
// cut at all, and would carry no current. Collective.
void ExcitationCoilModel::validateClosedCoil(Validation& result, CoilSpecification const& coil,
                                             CoilTopologyClosed const&) const
{
    int const count = countPieces(coil.getMarker());
    if (count > 1)
        result.addError(std::format("ExcitationCoilModel: closed coil '{}' has {} disjoint pieces, but only the piece "
                                    "that holds its centre is cut and carries its current; give each loop a closed "
                                    "coil of its own.",
                                    coil.getName(), count));
}

int ExcitationCoilModel::countPieces(Marker const& marker) const
{
    auto& mesh = *getMesh().getParMesh();
    FeSpaceLTwo cells(&mesh, 0, mesh.Dimension(), 1, 0);
    mfem::ParGridFunction pieces(&cells);
    pieces = 0.0;
    for (int cell : MeshIteratorCell(mesh, marker)) pieces(cell) = 1.0;
    assign_connected_components(pieces);
    int count = 0;
    for (int cell : MeshIteratorCell(mesh, marker)) count = std::max(count, static_cast<int>(pieces(cell)) + 1);
    Parallel::GlobalMax(count);
    return count;
}

// A solid conductor carries one current, that of its coil: where a solid coil shares cells
// with another coil the cells go to the first of them, and the other's current is lost there.
void ExcitationCoilModel::validateSharedConductors(Validation& result, ValidationContext const& context) const
{
    for (std::size_t i = 0; i < coils_.size(); ++i)
        for (std::size_t k = i + 1; k < coils_.size(); ++k)
        {
            auto const& first = *coils_[i];
            auto const& second = *coils_[k];
            if (!dynamic_cast<CoilTypeSolid const*>(&first.getType()) &&
                !dynamic_cast<CoilTypeSolid const*>(&second.getType()))
                continue;
            if (!Validators::validateVolumeMarker("", first.getMarker(), context).empty() ||
                !Validators::validateVolumeMarker("", second.getMarker(), context).empty())
                continue;
            std::string shared;
            for (int a : first.getMarker().getAssociatedAttributes())
                if (second.getMarker().contains(a)) shared += (shared.empty() ? "" : ", ") + std::to_string(a);
            if (!shared.empty())
                result.addError(std::format("ExcitationCoilModel: coils '{}' and '{}' share the volume attributes ({}), "
                                            "but a solid coil's conductor carries its own coil's current alone; give "
                                            "each conductor to one coil.",
                                            first.getName(), second.getName(), shared));
        }
}

// The circuit of a solid coil cancels the current the field induces through each piece of
// its conductor. Where the material computes no eddy currents there is none to cancel and
// the piece carries the impressed current as it stands; but in a piece that computes them
// in part, they cannot cross into the rest of the piece, and the circuit would cancel a net
// current that does not flow. Pieces are taken as the coil's attributes joined by shared
// faces: two pieces that share an attribute count as one.
void ExcitationCoilModel::validateCircuitConductor(Validation& result, CoilSpecification const& coil,
                                                   EddyCurrentCells const& induced, MeshTopology const& topology) const
{
    std::vector<int> attributes;
    for (int a : getMesh().getParMesh()->attributes)
        if (coil.getMarker().contains(a)) attributes.push_back(a);
    std::map<int, int> pieceOf;
    for (int a : attributes) pieceOf[a] = a;
    auto const root = [&](int a) {
        while (pieceOf[a] != a) a = pieceOf[a] = pieceOf[pieceOf[a]];
        return a;
    };
    for (int a : attributes)
        for (int b : topology.neighbourVolumes(a))
            if (pieceOf.contains(b)) pieceOf[root(a)] = root(b);
    std::map<int, std::pair<bool, bool>> kinds;
    for (int a : attributes) (induced.inRun(a) ? kinds[root(a)].first : kinds[root(a)].second) = true;
    std::string listed;
    for (int a : attributes)
        if (!induced.inRun(a) && kinds[root(a)].first) listed += (listed.empty() ? "" : ", ") + std::to_string(a);
    if (listed.empty()) return;
    result.addError(std::format(
        "ExcitationCoilModel: solid coil '{}' is driven through its circuit, which cancels the current induced "
        "through its conductor, but its volume attributes ({}) compute no eddy currents while others of the same "
        "piece do: the circuit would cancel a current that does not flow. Give the materials of all of the piece's "
        "volume attributes eddy currents (has_eddy_currents=True), or of none.",
        coil.getName(), listed));
}

// A coil driven as a Source impresses its current in the cells next to its In terminal
// alone; the eddy currents of the rest of its conductor carry it on to the Out terminal.
// Where that rest touches faces that fix n x A, the tangential electric field there is zero:
// the faces short the conductor, and the current leaves through them instead of running
// along it. Faces of the Out terminal are where it is meant to leave. Collective.
void ExcitationCoilModel::validateSourceDriveShorts(Validation& result, CoilSpecification const& coil,
                                                    CoilTopologyOpen const& open, std::set<int> const& fixed,
                                                    EddyCurrentCells const& eddy) const
{
    std::vector<int> others;
    for (int a : fixed)
        if (!open.getInMarker().contains(a) && !open.getOutMarker().contains(a)) others.push_back(a);
    if (others.empty()) return;
    Mesh const& mesh = getMesh();
    SkinLayerFunction const layer(open.getInMarker(), mesh);
    SkinLayerFunction const out(open.getOutMarker(), mesh);
    SkinLayerFunction const walls(Marker(Where::Boundary, others), mesh);
    auto& pmesh = *mesh.getParMesh();
    int shorted = 0;
    for (int cell : MeshIteratorCell(pmesh, coil.getMarker()))
        if (eddy.inRun(pmesh.GetAttribute(cell)) && !layer.touches(cell) &&
            walls.touchesAwayFrom(cell, out))
        {
            shorted = 1;
            break;
        }
    Parallel::GlobalMax(shorted);
    if (shorted)
        result.addError(std::format(
            "ExcitationCoilModel: coil '{}' is driven as a Source, which impresses its current next to its In terminal "
            "only and leaves the eddy currents to carry it through the rest of the conductor, but that rest touches "
            "faces of a TangentialMagneticFluxBoundaryCondition away from its terminals, which short it: the current "
            "would leave through them. Drive the coil through its circuit (CoilTypeSolid.Circuit), or keep its "
            "conductor off those faces but at its terminals.",
            coil.getName()));
}

// In the A formulation the faces that fix n x A hold the tangential electric field at zero:
// each connected piece of them is a perfect conductor. A solid coil whose conductor computes
// eddy currents takes its current in and out through such pieces at its terminals. A piece
// that takes in more of the coil's current than it gives back, and that no other conductor
// with eddy currents joins to another piece, has nowhere to pass it on: the field closes the
// current's loop through whatever else it finds, the air's gauge term or a conductor beside the
// coil, and cancels it along the conductor (bars in air whose ends alone were held carried
// 0.78 A next to them and 1.9 A halfway for 1.4 A; a tube so held round an air hole 0.95 A and
// 1.04 A for 1 A; a bar in a conductor touching its sides carried 1 A there and the conductor
// took it back). Only a domain that is the coils' conductors alone has no such path, and a bar
// that filled it, held at its ends alone, carried its current through every section. Collective.
void ExcitationCoilModel::validateTerminalWalls(Validation& result, std::set<int> const& fixed,
                                                std::set<int> const& domain, EddyCurrentCells const& induced) const
{
    auto& mesh = *getMesh().getParMesh();
    std::vector<CoilSpecification const*> driven;
    for (auto const& coil : coils_)
        if (dynamic_cast<CoilTypeSolid const*>(&coil->getType()) &&
            dynamic_cast<CoilTopologyOpen const*>(&coil->getTopology()) &&
            std::ranges::any_of(mesh.attributes, [&](int a) { return coil->getMarker().contains(a) && induced.inRun(a); }))
            driven.push_back(coil.get());
    if (driven.empty() || fixed.empty()) return;
    if (std::ranges::all_of(mesh.attributes, [&](int a) {
            return !domain.contains(a) ||
                   (induced.inRun(a) && std::ranges::any_of(driven, [&](auto const* c) { return c->getMarker().contains(a); }));
        }))
        return;

    // Each held face's piece: the label its vertices hold, the same on every process.
    std::vector<int> heldFaces;
    for (int b = 0; b < mesh.GetNBE(); ++b)
        if (fixed.contains(mesh.GetBdrAttribute(b))) heldFaces.push_back(b);
    mfem::H1_FECollection vertexCollection(1, mesh.Dimension());
    mfem::ParFiniteElementSpace vertexSpace(&mesh, &vertexCollection);
    auto const vertexPiece = connected_boundary_pieces(mesh, vertexSpace, heldFaces);
    std::vector<double> heldPiece(static_cast<std::size_t>(mesh.GetNBE()), -1.0);
    mfem::Array<int> vertices;
    for (int b : heldFaces)
    {
        mesh.GetBdrElementVertices(b, vertices);
        heldPiece[static_cast<std::size_t>(b)] = vertexPiece[vertices[0]];
    }
    // The pieces of each driven coil, each cell's label times two plus one where the coil is
    // reversed there; and the conductors with eddy currents outside them, which may carry a
    // current from one held piece to another.
    FeSpaceLTwo cells(&mesh, 0, mesh.Dimension(), 1, 0);
    auto const label = [&](auto&& selected) {
        auto field = std::make_unique<mfem::ParGridFunction>(&cells);
        *field = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e)
            if (selected(mesh.GetAttribute(e))) (*field)(e) = 1.0;
        assign_connected_components(*field);
        return field;
    };
    std::vector<std::unique_ptr<mfem::ParGridFunction>> coilPieces;
    for (auto const* coil : driven)
    {
        coilPieces.push_back(label([&](int a) { return coil->getMarker().contains(a); }));
        for (int e = 0; e < mesh.GetNE(); ++e)
            if ((*coilPieces.back())(e) >= 0.0)
                (*coilPieces.back())(e) = 2.0 * (*coilPieces.back())(e) +
                                          (coil->getReverseDirection().contains(mesh.GetAttribute(e)) ? 1.0 : 0.0);
    }
    auto const bridges = label([&](int a) {
        return induced.inRun(a) && std::ranges::none_of(driven, [&](auto const* c) { return c->getMarker().contains(a); });
    });
    mesh.ExchangeFaceNbrData();
    bridges->ExchangeFaceNbrData();
    for (auto& field : coilPieces) field->ExchangeFaceNbrData();

    // Records of (kind, number, held piece): kind -1 for a bridge; else 4 x the coil's index
    // plus 2 where its current enters, 1 where it leaves, with the coil's piece as the number.
    std::vector<double> records;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        double const held = heldPiece[static_cast<std::size_t>(b)];
        if (held < 0.0) continue;
        auto const info = mesh.GetFaceInformation(mesh.GetBdrElementFaceIndex(b));
        int const attribute = mesh.GetBdrAttribute(b);
        for (auto const& side : info.element)
        {
            bool const local = side.location == mfem::Mesh::ElementLocation::Local;
            if (!local && side.location != mfem::Mesh::ElementLocation::FaceNbr) continue;
            if (side.index < 0) continue;
            auto const value = [&](mfem::ParGridFunction& field) {
                return local ? field(side.index) : field.FaceNbrData()(side.index);
            };
            if (double const bridge = value(*bridges); bridge >= 0.0) records.insert(records.end(), {-1.0, bridge, held});
            for (std::size_t c = 0; c < driven.size(); ++c)
            {
                double const piece = value(*coilPieces[c]);
                if (piece < 0.0) continue;
                auto const& open = dynamic_cast<CoilTopologyOpen const&>(driven[c]->getTopology());
                bool const reversed = static_cast<int>(piece) % 2 == 1;
                for (bool in : {true, false})
                    if ((in ? open.getInMarker() : open.getOutMarker()).contains(attribute))
                        records.insert(records.end(), {double(4 * c + (in != reversed ? 2 : 1)),
                                                       std::floor(piece / 2.0), held});
            }
        }
    }
    Parallel::AllGather(records);

    // Held pieces that a bridge joins pass a current on between them.
    std::map<double, int> pieceNumber;
    for (std::size_t k = 0; k + 2 < records.size(); k += 3)
        records[k + 2] = pieceNumber.try_emplace(records[k + 2], static_cast<int>(pieceNumber.size())).first->second;
    UnionFind joined(std::max(static_cast<int>(pieceNumber.size()), 1));
    std::map<int, int> bridgeAt;
    for (std::size_t k = 0; k + 2 < records.size(); k += 3)
        if (records[k] < 0.0)
            if (auto [at, fresh] = bridgeAt.try_emplace(static_cast<int>(records[k + 1]), static_cast<int>(records[k + 2]));
                !fresh)
                joined.unite(at->second, static_cast<int>(records[k + 2]));
    // Each piece of a coil enters and leaves once through each held piece it meets, however
    // many faces there.
    std::set<std::tuple<int, int, int>> meetings;
    for (std::size_t k = 0; k + 2 < records.size(); k += 3)
        if (records[k] >= 0.0)
            meetings.emplace(static_cast<int>(records[k]), static_cast<int>(records[k + 1]),
                             static_cast<int>(records[k + 2]));
    for (std::size_t c = 0; c < driven.size(); ++c)
    {
        std::map<int, int> balance;
        for (auto const& [kind, piece, held] : meetings)
            if (kind / 4 == static_cast<int>(c)) balance[joined.find(held)] += kind % 4 == 2 ? 1 : -1;
        if (std::ranges::all_of(balance, [](auto const& entry) { return entry.second == 0; })) continue;
        result.addError(std::format(
            "ExcitationCoilModel: solid coil '{}' computes eddy currents, and the faces of the "
            "TangentialMagneticFluxBoundaryCondition at its terminals, which join whatever touches them as a perfect "
            "conductor, fall apart into pieces through which its current would enter and not leave: the field cannot "
            "carry that current along the conductor. Join the faces at its In and Out terminals by faces of that "
            "condition (over the whole outer boundary, say), or give the coil's material no eddy currents.",
            driven[c]->getName()));
    }
}

Validation ExcitationCoilModel::validate(ValidationContext const& context) const
{
    // A coil whose marker selects nothing is passed over by the checks below and would carry
    // no current without a word.
    MarkedParts parts;
    listMarkers(parts);
    // A terminal that selects no face is named once, by the coil's own terminal check below.
    std::erase_if(parts, [&](MarkedPart const& part) {
        return part.marker != nullptr && part.marker->getWhere() == Where::Boundary &&
               !context.getTopology().isPopulated(*part.marker) &&
               std::ranges::any_of(coils_, [&](auto const& coil) {
                   auto const* open = coil ? dynamic_cast<CoilTopologyOpen const*>(&coil->getTopology()) : nullptr;
                   return open && (part.marker == &open->getInMarker() || part.marker == &open->getOutMarker());
               });
    });
    Validation result = Validators::validateMarkedParts(parts, context.getTopology());
    auto const& models = context.getModelManager();
    auto timeDomain = models.has<TimeDomainMagneticModel>(false);
    auto harmonic = models.has<TimeHarmonicMagneticModel>(false);
    if (!timeDomain && !harmonic) return result;

    std::set<int> domain;
    std::set<int> covered;
    // Those of the model that computes the eddy currents (EddyCurrentCells).
    std::set<int> fixed;
    if (timeDomain)
    {
        for (int a : get_condition_attributes<TimeDomainMagnetic::TangentialMagneticFluxBoundaryCondition>(
                 *timeDomain, mfem::Array<int>()))
            covered.insert(a);
        for (int a : timeDomain->getMarker().getAssociatedAttributes()) domain.insert(a);
        if (!harmonic) fixed = covered;
    }
    if (harmonic)
    {
        for (int a : get_condition_attributes<TimeHarmonicMagnetic::TangentialMagneticFluxBoundaryCondition>(
                 *harmonic, mfem::Array<int>()))
        {
            covered.insert(a);
            fixed.insert(a);
        }
        for (int a : harmonic->getMarker().getAssociatedAttributes()) domain.insert(a);
    }
    auto const& topology = context.getTopology();
    auto const& exterior = topology.exteriorBoundaryAttributes();
    bool const tOmega = (timeDomain && timeDomain->getFormulation() == Common::Formulation::TOmega) ||
                        (harmonic && harmonic->getFormulation() == Common::Formulation::TOmega);
    // Without ferromagnetic material the time-domain T-Omega source field may only live in its
    // coil and on a cut through the air, found from the closed loops of the coil's surface.
    // An open coil's current leaves through the outer boundary: the air loop around its leads
    // needs a cut that ends on that boundary, which no closed loop of the surface gives.
    bool const limitedSupport = timeDomain && timeDomain->getFormulation() == Common::Formulation::TOmega &&
                                timeDomain->ferromagneticAttributes().empty();
    // A condition that ties dofs of the A field (a matching or sliding interface) makes the
    // model solve for a reduced set of them, to which no coil circuit's rows can couple: the
    // first solve would stop. Decided from the model alone, the same on every process.
    bool const tiedField =
        timeDomain && timeDomain->getFormulation() == Common::Formulation::A &&
        std::ranges::any_of(timeDomain->getConditions(), [](auto const& condition) {
            return condition && condition->tiesDofs() && condition->appliesToFormulation(Common::Formulation::A);
        });
    validateSharedConductors(result, context);
    // A solid coil's circuit runs in the model that takes solid coils: the time-harmonic one
    // when there is one. The T-Omega formulations impress the coils' currents with no circuit.
    bool const circuitInA = harmonic ? harmonic->getFormulation() == Common::Formulation::A
                                     : timeDomain->getFormulation() == Common::Formulation::A;
    EddyCurrentCells const induced(models);
    for (auto const& coil : coils_)
    {
        std::string_view const name = coil->getName();
        // Its markers are refused above; nothing more can be said of a coil on none.
        if (!Validators::validateVolumeMarker("", coil->getMarker(), context).empty()) continue;
        if (tiedField && coil->couplesTimeDomainField() &&
            (!dynamic_cast<CoilExcitationVoltage const*>(&coil->getExcitation()) ||
             !dynamic_cast<CoilTypeSolid const*>(&coil->getType()) || countPieces(coil->getMarker()) > 1))
            result.addError(std::format("Coil '{}': its circuit cannot couple to a field block whose degrees of "
                                        "freedom are reduced by tied constraints.",
                                        name));
        coil->getExcitation().validate(result, name);
        // The T-Omega formulations impress a coil's current as a source field and have no
        // circuit to find it from a voltage: such a coil would carry no current at all.
        auto const* voltage = dynamic_cast<CoilExcitationVoltage const*>(&coil->getExcitation());
        if (tOmega && voltage)
            result.addError(std::format("ExcitationCoilModel: coil '{}' is driven by a voltage, but the magnetic model "
                                        "solves the T-Omega formulation, which impresses coil currents only; drive "
                                        "the coil with a CoilExcitationCurrent or use Formulation.A.",
                                        name));
        else if (voltage && dynamic_cast<CoilTypeSolid const*>(&coil->getType()))
            voltage->validateWithoutCircuit(result, name);
        if (circuitInA && coil->isActive() && dynamic_cast<CoilTypeSolid const*>(&coil->getType()))
            validateCircuitConductor(result, *coil, induced, topology);
        for (int a : topology.neighbourVolumes(coil->getMarker()))
            if (!domain.contains(a))
            {
                result.addError(std::format("ExcitationCoilModel: coil '{}' borders a volume outside the magnetic domain.",
                                            name));
                break;
            }
        if (auto const* closed = dynamic_cast<CoilTopologyClosed const*>(&coil->getTopology()))
        {
            validateClosedCoil(result, *coil, *closed);
            continue;
        }
        auto const* open = dynamic_cast<CoilTopologyOpen const*>(&coil->getTopology());
        if (!open) continue;
        // Entering and leaving through the same faces, the current would have no path through
        // the conductor: the coil would carry none.
        std::string shared;
        for (int a : open->getInMarker().getAssociatedAttributes())
            if (open->getOutMarker().contains(a)) shared += (shared.empty() ? "" : ", ") + std::to_string(a);
        if (!shared.empty())
            result.addError(std::format("ExcitationCoilModel: open coil '{}' has the boundary attributes ({}) in both its "
                                        "In and its Out terminal, so no current would flow through it; give In and Out "
                                        "the faces at the two ends of the conductor.",
                                        name, shared));
        if (limitedSupport)
            result.addError(std::format("ExcitationCoilModel: open coil '{}' cannot be impressed by the T-Omega "
                                        "formulation of the time-domain magnetic model without ferromagnetic "
                                        "material: its source field would need a cut through the air that ends on "
                                        "the outer boundary, which the cut computation cannot find; use "
                                        "Formulation.A, or model the winding as a closed coil (CoilTopologyClosed).",
                                        name));
        for (auto const& [word, terminal] : {std::pair<char const*, Marker const*>{"In", &open->getInMarker()},
                                             std::pair<char const*, Marker const*>{"Out", &open->getOutMarker()}})
        {
            std::string const names = join_attribute_names(*terminal, ", ");
            // A terminal without faces, or whose faces lie nowhere on the coil's conductor: no
            // current would enter it.
            bool const onCoil = topology.isPopulated(*terminal) &&
                                std::ranges::any_of(terminal->getAssociatedAttributes(), [&](int a) {
                                    return std::ranges::any_of(topology.touchingVolumes(a),
                                                               [&](int v) { return coil->getMarker().contains(v); });
                                });
            if (!onCoil)
            {
                result.addError(std::format("ExcitationCoilModel: open coil '{}' {} terminal ({}) references no "
                                            "boundary faces.",
                                            name, word, names));
                continue;
            }
            // Face by face: an attribute whose faces lie partly between the coil and another
            // volume of the domain would inject part of the current through the coil's side.
            auto const onOuterBoundary = [&](std::pair<int, int> const& sides) {
                return domain.contains(sides.first) != domain.contains(sides.second);
            };
            bool outer = true;
            for (int a : terminal->getAssociatedAttributes())
            {
                auto const& touching = topology.touchingVolumes(a);
                bool touches = false, outside = false;
                for (int v : touching) (domain.contains(v) ? touches : outside) = true;
                if (!(touches && (exterior.contains(a) || outside)) ||
                    !std::ranges::all_of(topology.faceSides(a), onOuterBoundary))
                {
                    outer = false;
                    break;
                }
            }
            if (!outer)
            {
                result.addError(std::format("ExcitationCoilModel: open coil '{}' {} terminal ({}) must lie on the outer "
                                            "boundary of the magnetic domain.",
                                            name, word, names));
                continue;
            }
            for (int a : terminal->getAssociatedAttributes())
                if (!covered.contains(a))
                {
                    result.addError(std::format("ExcitationCoilModel: open coil '{}' {} terminal ({}) requires a "
                                                "TangentialMagneticFluxBoundaryCondition that covers this boundary.",
                                                name, word, names));
                    break;
                }
        }
        auto const* solid = dynamic_cast<CoilTypeSolid const*>(&coil->getType());
        if (!solid || solid->getDriveMethod() != CoilTypeSolid::DriveMethod::Source ||
            !dynamic_cast<CoilExcitationCurrent const*>(&coil->getExcitation()))
            continue;
        if (!tOmega)
        {
            validateSourceDriveShorts(result, *coil, *open, fixed, induced);
            continue;
        }
        // The T-Omega eddy currents are the curl of a T that vanishes on the conductors'
        // surfaces: through any section of a conductor they carry no net current, and the
        // current impressed next to the In terminal would go no further.
        auto const& attributes = getMesh().getParMesh()->attributes;
        if (std::ranges::any_of(attributes, [&](int a) { return coil->getMarker().contains(a) && induced.inRun(a); }))
            result.addError(std::format(
                "ExcitationCoilModel: coil '{}' is driven as a Source, which impresses its current next to its In "
                "terminal only and leaves the eddy currents to carry it through the rest of the conductor, but the "
                "eddy currents of the T-Omega formulation carry no net current along a conductor. Drive the coil "
                "through its circuit (CoilTypeSolid.Circuit), or use Formulation.A.",
                name));
    }
    if (circuitInA) validateTerminalWalls(result, fixed, domain, induced);
    return result;
}

} // namespace vornel::Electromagnetics::ExcitationCoil

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::ExcitationCoilModel)
