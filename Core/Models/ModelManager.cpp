#include "Core/Models/ModelManager.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/GlobalCellOffsets.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/ModelPriority.hpp"
#include "Core/Models/ResidualPrinter.hpp"
#include "Core/Models/TimeStepUpdateTrait.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Support/MemoryRefusal.hpp"
#include "Core/Support/NonFiniteValues.hpp"
#include "Core/Support/SolveOutcome.hpp"

#include <algorithm>
#include <cstdlib>
#include <format>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornel {

namespace {

// What a model allocates follows its order and the mesh: a failed allocation names the model.
template <typename Work>
decltype(auto) asModel(ModelTrait const& model, std::string_view what, Work&& work)
{
    return namingAllocationFailure(std::format("Model '{}'", model.getModelName()), what, std::forward<Work>(work));
}

// A marker of a kind its holder does not take (a clamp on volume 2, a material on boundary 2)
// would be read as attributes of the other kind, acting on whatever carries those numbers.
// Every model refuses it, a condition's in the conditions' own words and a material's as
// the domain checks word it, once whether or not its own checks did.
Validation unsupportedKinds(ModelTrait const& model, Validation const& already, MeshTopology const& topology)
{
    MarkedParts parts;
    model.listMarkers(parts);
    std::erase_if(parts, [](MarkedPart const& part) { return part.condition.empty(); });
    if (auto const* list = dynamic_cast<MaterialListTrait const*>(&model); list && list->refusesMaterialsOffVolumes())
        for (auto const* material : list->listMaterials())
            if (material != nullptr)
                parts.push_back(Validators::markedPart(std::format("Material '{}'", material->getName()),
                                                       material->getMarker(), MarkerNeed{Where::Volume}));
    Validation result;
    auto said = [&](std::string const& text) {
        auto const same = [&](auto const& issue) { return issue.message == text; };
        return std::ranges::any_of(already.getIssues(), same) || std::ranges::any_of(result.getIssues(), same);
    };
    for (auto const& part : parts)
    {
        if (part.marker == nullptr) continue;
        Where const where = part.marker->getWhere();
        if (detail::sharesLocation(part.need.kinds, where) && (where == Where::Volume || where == Where::Boundary))
            continue;
        if (!part.condition.empty())
        {
            std::string const text = std::format("The marker is not supported by the condition {}", part.condition);
            if (!said(text)) result.addError(text);
            continue;
        }
        Validation const refused = Validators::validateMarkedPart(part, topology);
        for (auto const& issue : refused.getIssues())
            if (!said(issue.message)) result.addError(issue.message);
    }
    return result;
}

// A model none of whose cells is in the mesh, and a condition of a model that reaches none of
// its cells (a boundary condition whose every face borders only other volumes, a volume
// condition on other volumes), would be reported solved: the rows no cell holds keep their
// start values and what the condition puts there is dropped. Read from the topology, which
// every process holds whole, so every process decides alike wherever the faces lie.
Validation unreachedCells(ModelTrait const& model, Validation const& already, MeshTopology const& topology)
{
    Validation result;
    auto const cells = model.cellAttributes();
    if (!cells) return result;
    std::string const name(model.getModelName());
    std::vector<int> present;
    for (int a : cells->attributes)
        if (topology.volumeElementCount(a) > 0) present.push_back(a);
    if (present.empty())
    {
        // The domain check says the same of a model whose materials must cover its domain.
        std::string const mismatch =
            std::format("ModelManager: Model '{}' has inconsistent domain and material definitions.", name);
        if (std::ranges::any_of(already.getIssues(), [&](auto const& issue) { return issue.message == mismatch; }))
            return result;
        if (cells->fromMaterials)
            result.addError(std::format("Model '{}' has no material on any cell of the mesh, so it has no equation to "
                                        "solve anywhere and its run would give no answer; add a material on the "
                                        "volumes it is to solve on (add_material). {}",
                                        name, detail::describeMeshAttributes(topology, Where::Volume)));
        else
            result.addError(std::format("Model '{}' has no cell of the mesh to solve on: its marker selects no "
                                        "cell; give it the volume attributes it is to solve on. {}",
                                        name, detail::describeMeshAttributes(topology, Where::Volume)));
        return result;
    }
    std::string const whose =
        std::format("the cells of model '{}' {} on volume attribute(s) {}", name,
                    cells->fromMaterials ? "(those of its materials) lie" : "lie", detail::joinRanges(present));
    MarkedParts parts;
    model.listMarkers(parts);
    for (auto const& part : parts)
    {
        if (part.marker == nullptr) continue;
        Marker const& marker = *part.marker;
        Where const where = marker.getWhere();
        // A marker of the wrong kind, or one that selects nothing, is refused as such.
        if ((where != Where::Volume && where != Where::Boundary) || !detail::sharesLocation(part.need.kinds, where) ||
            !topology.isPopulated(marker))
            continue;
        std::vector<int> lying;
        std::set<int> beside;
        bool reaches = false;
        for (int a : marker.getAssociatedAttributes())
        {
            if (where == Where::Volume)
            {
                if (topology.volumeElementCount(a) == 0) continue;
                lying.push_back(a);
                reaches = reaches || cells->attributes.contains(a);
                continue;
            }
            if (topology.boundaryFaceCount(a) == 0) continue;
            lying.push_back(a);
            for (int v : topology.touchingVolumes(a))
            {
                beside.insert(v);
                reaches = reaches || cells->attributes.contains(v);
            }
        }
        if (reaches) continue;
        auto const widen = [&](std::string_view volumes) {
            return cells->fromMaterials ? std::format("give the volumes {} a material of the model", volumes)
                                        : std::format("add the volumes {} to the model's domain", volumes);
        };
        if (where == Where::Volume)
            result.addError(std::format("{} lies on volume attribute(s) {}, and {}: it would act on no cell of the "
                                        "model, so what it gives would be dropped. Put it on the model's cells, or "
                                        "{}.",
                                        part.owner, detail::joinRanges(lying), whose,
                                        widen("it lies on")));
        else
            result.addError(std::format("{} lies on boundary attribute(s) {}, whose faces border only volume "
                                        "attribute(s) {}, and {}: it would act on no cell of the model, so what it "
                                        "gives would be dropped. Put it on faces of the model's cells, or {}.",
                                        part.owner, detail::joinRanges(lying),
                                        detail::joinRanges(std::vector<int>(beside.begin(), beside.end())), whose,
                                        widen("beside it")));
    }
    return result;
}

// What a model is checked against before its set-up, and again where an update changed a part
// of it afterwards: the model's own checks and the manager's, appended to `combined`.
void appendChecks(Validation& combined, ModelTrait const& model, ValidationContext const& context,
                  MeshTopology const& topology)
{
    combined.append(model.validate(context));
    combined.append(unsupportedKinds(model, combined, topology));
    combined.append(unreachedCells(model, combined, topology));
}

constexpr int phaseLimit = 5;

bool chatty()
{
    auto level = Logger::getLogLevel();
    return level == Verbosity::DEBUG || level == Verbosity::INFO;
}

} // namespace

ModelManager::ModelManager(std::shared_ptr<CoefficientFunctionManager> functions, std::shared_ptr<Domain> domain)
    : functions_(std::move(functions)), domain_(std::move(domain))
{
    observe(domain_.get());
}

ModelManager::ModelManager(Properties const& properties) : SerializableObject(properties)
{
    Serialization::restore(properties, models_, "Models");
}

ModelManager::~ModelManager()
{
    // Another manager may observe the domain by now; its link is not ours to cut.
    if (domain_ && domain_->getMeshChangeObserver() == this) domain_->setMeshChangeObserver(nullptr);
}

void ModelManager::observe(Domain* domain)
{
    if (domain != nullptr) domain->setMeshChangeObserver(this);
}

void ModelManager::postRestore(std::shared_ptr<CoefficientFunctionManager> functions, std::shared_ptr<Domain> domain)
{
    if (domain_ && domain_ != domain && domain_->getMeshChangeObserver() == this)
        domain_->setMeshChangeObserver(nullptr);
    functions_ = std::move(functions);
    domain_ = std::move(domain);
    observe(domain_.get());
    couplings_.clear();
    container_.clear();
    for (auto const& model : models_) addToContainer(model);
}

void ModelManager::addToContainer(std::shared_ptr<ModelTrait> const& model)
{
    if (!model) throw std::invalid_argument("ModelManager: cannot add an empty model.");
    int const priority = ModelPriority::getPriority(model->getName());
    auto slot = container_.find(priority);
    ModelTrait const* previous = slot != container_.end() ? slot->second.get() : nullptr;
    // The couplings are swapped before the slot exists, so a refused provider leaves no
    // empty slot behind.
    couplings_.replace(previous, *model);
    container_[priority] = model;
    // A later model that publishes a name an earlier one published takes its place in the
    // registry; the earlier one's functions are not withdrawn.
    if (functions_) model->registerCoefficientFunctions(*functions_);
}

void ModelManager::addModel(std::shared_ptr<ModelTrait> const& model)
{
    if (std::ranges::find(models_, model) != models_.end()) return;
    if (!model) throw std::invalid_argument("ModelManager: cannot add an empty model.");
    std::string const what = std::format("Model '{}'", model->getModelName());
    model->bindToSimulation(what);
    // Built on the mesh of the manager it was first given to (before a file load, say).
    if (model->isInitialized())
        throw std::runtime_error(std::format("{} was initialised for another model manager and keeps what it built "
                                             "there; make a new one for this simulation.",
                                             what));
    addToContainer(model);
    models_.push_back(model);
}

void ModelManager::initialize()
{
    PerformanceTracker tracker("ModelManager::initialize");
    std::vector<std::shared_ptr<ModelTrait>> pending;
    for (auto const& [priority, model] : container_)
        if (!model->isInitialized()) pending.push_back(model);
    // A model that got half way (its space built, its start solution not made) holds fields
    // that are no solution: reports refuse them until an initialisation succeeds, and the
    // next run initialises it again from the start.
    try
    {
        initializePending(pending);
        initialization_failed_ = false;
    }
    catch (...)
    {
        initialization_failed_ = true;
        for (auto const& model : pending) model->setInitialized(false);
        throw;
    }
}

void ModelManager::requireInitializationSucceeded(std::string_view reader) const
{
    if (!initialization_failed_) return;
    throw ApplicationException("{}: the simulation's last initialisation failed, so its models hold no solution to "
                               "read; mend what that error names and run again.",
                               reader);
}

void ModelManager::initializePending(std::vector<std::shared_ptr<ModelTrait>> const& pending)
{
    if (pending.empty() && !restart_solutions_) return;

    if (!domain_ || !domain_->hasMesh())
        throw std::runtime_error("ModelManager: cannot initialize the models: the domain has no mesh loaded.");

    auto const& topology = domain_->getMesh()->getTopology();
    ValidationContext context(topology, *this, domain_->getMesh()->getParMesh());

    // A text the models hold is compiled where the checks below read a formula at the mesh's
    // points and where the set-up builds its engine, both collective: one that compiles on
    // some processes only (a script that reads its input per process) must stop them all
    // first. One that fails everywhere is left to those places, which name it as the script
    // gave it.
    std::string fault;
    try
    {
        for (auto const& [priority, model] : container_)
            if (fault.empty()) fault = Validators::firstTextFault(*model, functions_);
    }
    catch (std::exception const&)
    {
        // Nothing found here: the texts are compiled where their engines are built.
    }
    int const failing = Parallel::GetSum(fault.empty() ? 0 : 1);
    if (failing > 0 && failing < Parallel::GetNumProcesses())
        Parallel::agreeOnFailure(fault.empty() ? nullptr : std::make_exception_ptr(std::runtime_error(fault)),
                                 "ModelManager: an expression does not compile on another process, which reads "
                                 "another text for it; give every process the same input.");

    // A value that differs between processes (a script that reads its input per process)
    // can fail the checks, or make one throw, on some of them only; the others must not go
    // on into the collective set-up and wait there forever.
    Parallel::agreeOnFailure("", [&] {
        Validation combined;
        for (auto const& model : pending)
        {
            if (chatty()) Logger::log(Verbosity::INFO, "validating model domain: {}", model->getName());
            appendChecks(combined, *model, context, topology);
        }
        for (auto const& issue : combined.getIssues())
            if (issue.severity == Validation::Severity::Warning) Logger::log(Verbosity::WARNING, issue.message);
        combined.throw_if_not_ok("ModelManager: validation errors");
    });
    if (pending.empty())
    {
        restartStartSolutions();
        noteStart();
        return;
    }

    for (int phase = 1; phase <= phaseLimit; ++phase)
    {
        bool progress = false;
        bool incomplete = false;
        for (auto const& model : pending)
        {
            if (model->isInitialized()) continue;
            if (chatty()) Logger::log(Verbosity::INFO, "Initializing model (phase {}): {}", phase, model->getName());
            if (asModel(*model, "its initialisation", [&] { return model->initialize(*domain_); }))
            {
                model->setInitialized(true);
                progress = true;
            }
            else
            {
                incomplete = true;
            }
        }
        if (!incomplete) break;
        if (!progress)
        {
            std::string stalled;
            for (auto const& model : pending)
            {
                if (model->isInitialized()) continue;
                if (!stalled.empty()) stalled += ", ";
                stalled += model->getName();
            }
            throw std::runtime_error(
                "ModelManager: cyclic or unmet model-initialization dependency; stalled models: " + stalled);
        }
    }
    for (auto const& model : pending)
        if (!model->isInitialized())
            throw std::runtime_error(std::format("ModelManager: model '{}' did not initialize within {} phases",
                                                 model->getName(), phaseLimit));

    // The models initialised before register their forms again with the new ones: a model's
    // registration takes sources from another (the magnetic loss that heats the thermal
    // model), and what it took from a model that has initialised anew, after a reset, reads
    // that model's old fields.
    std::vector<std::shared_ptr<ModelTrait>> models;
    for (auto const& [priority, model] : container_)
    {
        models.push_back(model);
        if (std::ranges::find(pending, model) == pending.end()) model->clearForms();
    }
    startSolutions(models, pending);
    restartStartSolutions();
    noteStart();
}

// The models register their forms together, since a model's registration hands its sources
// to another one; `starting` then make their start solutions, and all register again if one
// of those asks for it.
void ModelManager::startSolutions(std::vector<std::shared_ptr<ModelTrait>> const& models,
                                  std::vector<std::shared_ptr<ModelTrait>> const& starting)
{
    auto registerForms = [&](ModelTrait& model, bool again) {
        asModel(model, "its forms", [&] { model.registerForms(*this, again); });
    };
    for (auto const& model : models) registerForms(*model, false);
    bool rebuild = false;
    for (auto const& model : starting)
        rebuild = asModel(*model, "its start solution", [&] { return model->initializeSolution(); }) || rebuild;
    if (!rebuild) return;
    for (auto const& model : models) model->clearForms();
    for (auto const& model : models) registerForms(*model, true);
}

// After the models a reset left uninitialised (a coil's sources) are ready again, so that the
// start solves with them as the first run's did. Every model registers its forms again, as
// at the first run: a condition or material added or removed since then takes part in this
// run, where the forms of the first one would leave it out.
void ModelManager::restartStartSolutions()
{
    if (!std::exchange(restart_solutions_, false)) return;
    // Every process holds the same models with the same settings, so all take this path.
    std::vector<std::shared_ptr<ModelTrait>> models, again;
    for (auto const& [priority, model] : container_)
    {
        if (!model->isInitialized()) continue;
        models.push_back(model);
        if (model->startsWithOwnSolution()) again.push_back(model);
    }
    for (auto const& model : models) model->clearForms();
    startSolutions(models, again);
}

void ModelManager::validateHoldersOf(ClientServerObject const& part) const
{
    auto const* material = dynamic_cast<MaterialTrait const*>(&part);
    auto const* condition = dynamic_cast<ConditionTrait const*>(&part);
    if ((!material && !condition) || !domain_ || !domain_->getMesh()) return;
    auto holds = [&](ModelTrait const& model) {
        if (auto const* list = dynamic_cast<MaterialListTrait const*>(&model); list && material)
            return std::ranges::contains(list->listMaterials(), material);
        MarkedParts parts;
        model.listMarkers(parts);
        return condition && std::ranges::any_of(parts, [&](auto const& marked) { return marked.holder == condition; });
    };
    // Every process holds the same models with the same settings, so all take the same path.
    std::vector<ModelTrait const*> holders;
    for (auto const& [priority, model] : container_)
        if (model->isInitialized() && holds(*model)) holders.push_back(model.get());
    if (holders.empty()) return;
    auto const& mesh = *domain_->getMesh();
    auto const& topology = mesh.getTopology();
    ValidationContext context(topology, *this, mesh.getParMesh());
    Validation combined;
    for (auto const* model : holders)
    {
        appendChecks(combined, *model, context, topology);
        // Before its set-up a text that does not compile stops the run where it starts; past
        // it, the next step would build the engine and end the run in the middle.
        try
        {
            if (auto fault = Validators::firstTextFault(*model, functions_); !fault.empty()) combined.addError(fault);
        }
        catch (std::exception const& error)
        {
            combined.addError(error.what());
        }
        if (auto const* list = dynamic_cast<MaterialListTrait const*>(model); list && material)
        {
            try
            {
                list->uniteMaterialMarkers();
            }
            catch (std::exception const& error)
            {
                combined.addError(error.what());
            }
        }
    }
    combined.throw_if_not_ok("ModelManager: validation errors");
}

bool ModelManager::isInitialized() const
{
    return std::ranges::all_of(container_, [](auto const& slot) { return slot.second->isInitialized(); });
}

// The flag needs no agreement here, at every iteration: an update on several processes is
// applied on all of them at one point of the run, or refused on all, and one process alone
// takes it on its server's thread.
void ModelManager::registerChangedForms()
{
    if (!forms_changed_.exchange(false)) return;
    std::vector<std::shared_ptr<ModelTrait>> models;
    for (auto const& [priority, model] : container_)
        if (model->isInitialized()) models.push_back(model);
    for (auto const& model : models) model->clearForms();
    // Past the start solutions: the forms of the steps, not those of a start solve.
    for (auto const& model : models) model->registerForms(*this, true);
}

void ModelManager::iterate(unsigned iteration)
{
    PerformanceTracker tracker("ModelManager::iterate");
    if (chatty()) Logger::log(Verbosity::INFO, "Iterating models at {}.", iteration);
    registerChangedForms();

    std::vector<std::string_view> names;
    for (auto const& [priority, model] : container_)
        if (model->showResidual()) names.push_back(model->getModelName());
    // The header comes back every 25 rows, so that a long table can be read where it ends.
    ResidualPrinter printer(names);
    if (iteration % 25 == 0) print(printer.getHeader());

    std::vector<std::optional<double>> row;
    for (auto const& [priority, model] : container_)
    {
        PerformanceTracker modelTracker(std::string(model->getName()) + "::iterate");
        model->setLastSolveConverged(true);
        SolveOutcome::Watch watch;
        NonFiniteValues::Watch values;
        auto residual = asModel(*model, "its solve", [&] { return model->solve(); });
        if (watch.failed()) model->setLastSolveConverged(false);
        requireFiniteSolution(*model, iteration, watch.failed());
        residuals_[std::string(model->getName())].push_back(residual);
        if (model->showResidual()) row.push_back(residual);
    }
    print(printer.getRow(iteration + 1, row));
}

namespace {

// The first formula that gave a value that is not a number on any process, the same text on
// all of them: the lowest process that noted one tells the others. Collective.
std::optional<std::string> agreedNote()
{
    auto note = NonFiniteValues::first();
    int const size = Parallel::isRunning() ? Parallel::GetNumProcesses() : 1;
    int source = note ? (Parallel::isRunning() ? Parallel::GetRank() : 0) : size;
    Parallel::AllReduce(&source, 1, Parallel::Reduction::Min);
    if (source == size) return std::nullopt;
    std::string text = note.value_or("");
    if (Parallel::isRunning()) Parallel::Broadcast(text, source);
    return text;
}

} // namespace

// Every process holds the same models, so all reduce here. Values that are not numbers spread
// through every later solve and coupled model: the run stops where they first appear, naming
// the formula that gave them when there is one, else the causes that what is known of the
// solve leaves: the values were finite before it (every earlier solve is checked, and a run
// that starts from other values is not), and whether its solver gave up and whether it
// stepped in time are known here.
void ModelManager::requireFiniteSolution(ModelTrait const& model, unsigned iteration, bool solveFailed) const
{
    if (start_not_finite_) return;
    if (auto const note = agreedNote())
        throw ApplicationException("{}, where the {} model evaluates it at iteration {}; change it so that it is a "
                                   "finite number there.",
                                   *note, model.getModelName(), iteration + 1);
    int bad[2] = {model.solutionIsFinite() ? 0 : 1, solveFailed ? 1 : 0};
    Parallel::AllReduce(bad, 2, Parallel::Reduction::Max);
    if (bad[0] == 0) return;
    std::string const what = std::format("The solve of the {} model at iteration {} gave values that are not numbers "
                                         "from values that were finite, so the run stops",
                                         model.getModelName(), iteration + 1);
    if (bad[1] != 0)
        throw ApplicationException("{}. Its solver did not converge, the likely cause: a set-up that leaves the "
                                   "solution undetermined or the system singular, or a tolerance or iteration count "
                                   "its solver cannot meet.",
                                   what);
    std::string const inputs = "an input it reads (a material property, a condition, a coupled field) that is not a "
                               "finite number where it evaluates it";
    if (step_length_)
        throw ApplicationException("{}. Its solver reported no failure and no formula gave such a value: a time step "
                                   "of {:.6e} s past the stable step of an explicit integration grows the values "
                                   "until they overflow (take a shorter step), or else look for {}.",
                                   what, *step_length_, inputs);
    throw ApplicationException("{}. Its solver reported no failure and no formula gave such a value: look for a "
                               "set-up that leaves the solution undetermined, or for {}.",
                               what, inputs);
}

// A start that is not a number is taken as given: the solves carry it on, so the check of
// every solve below, which names what turned finite values into others, stays silent for
// such a run. Every process holds the same models, so all reduce here.
void ModelManager::noteStart()
{
    int bad = 0;
    for (auto const& [priority, model] : container_)
        if (!model->solutionIsFinite()) bad = 1;
    Parallel::AllReduce(&bad, 1, Parallel::Reduction::Max);
    start_not_finite_ = bad != 0;
}

void ModelManager::newTimeStep(double time, double previousTime)
{
    step_length_ = time - previousTime;
    for (auto const& [priority, model] : container_) model->updateTimeStep(time, previousTime);
    TimeStepUpdateTrait::callAll();
}

void ModelManager::finalizeTimeStep(double time)
{
    for (auto const& [priority, model] : container_) model->finalizeTimeStep(time);
}

void ModelManager::reset()
{
    residuals_.clear();
    step_length_.reset();
    restart_solutions_ = true;
    for (auto const& [priority, model] : container_)
    {
        model->reset();
        model->setLastSolveConverged(true);
    }
}

bool ModelManager::anyInitialized() const
{
    return std::ranges::any_of(container_, [](auto const& slot) { return slot.second->isInitialized(); });
}

void ModelManager::setUpAgain()
{
    residuals_.clear();
    restart_solutions_ = false;
    for (auto const& [priority, model] : container_)
    {
        model->clearForms();
        model->setInitialized(false);
        model->setLastSolveConverged(true);
    }
}

void ModelManager::requireConverged() const
{
    std::vector<int> failed;
    for (auto const& [priority, model] : container_) failed.push_back(model->lastSolveConverged() ? 0 : 1);
    // Every process holds the same models in the same order; a solver's verdict is global,
    // but one process's different view must not leave the others waiting.
    if (!failed.empty()) Parallel::AllReduce(failed.data(), static_cast<int>(failed.size()), Parallel::Reduction::Max);
    std::string names;
    std::string unlimited;
    std::size_t k = 0;
    int count = 0;
    for (auto const& [priority, model] : container_)
        if (failed[k++] != 0)
        {
            names += (count++ == 0 ? "'" : ", '") + std::string(model->getModelName()) + " Model'";
            // A limit of 0 is admitted (it leaves the iterate as it was), and it alone is the cause.
            if (model->solverIterationLimit() == 0)
                unlimited += std::format(" The solver of '{} Model' may take 0 iterations (its iteration number "
                                         "is 0), so it stops before its first: raise its iteration number "
                                         "(set_iteration_number).",
                                         model->getModelName());
        }
    if (count == 0) return;
    // The solver's own line is a WARNING, which a run at Verbosity.ERROR does not show.
    throw ApplicationException("The last solve of {} did not converge, so the run's results are not a solution; "
                               "the solver's own message, shown at Verbosity.WARNING and above, names the solve "
                               "that stopped short.{}",
                               names, unlimited);
}

std::vector<std::optional<double>> const& ModelManager::getModelResiduals(std::string_view key) const
{
    auto found = residuals_.find(key);
    if (found == residuals_.end())
        throw std::runtime_error("ModelManager: No residuals found for model " + std::string(key));
    return found->second;
}

std::vector<std::pair<std::string, std::vector<std::optional<double>>>> ModelManager::getResiduals() const
{
    std::vector<std::pair<std::string, std::vector<std::optional<double>>>> result;
    for (auto const& model : models_)
    {
        if (model->isInternal() || !model->showResidual()) continue;
        result.emplace_back(std::string(model->getModelName()), getModelResiduals(model->getName()));
    }
    return result;
}

std::vector<std::string> ModelManager::listModels() const
{
    std::vector<std::string> names;
    for (auto const& model : models_)
        if (!model->isInternal()) names.emplace_back(model->getModelName());
    return names;
}

std::shared_ptr<ModelTrait> ModelManager::getModel(std::string_view name) const
{
    for (auto const& [priority, model] : container_)
        if (model->getName() == name) return model;
    throw std::runtime_error("ModelManager: No model with name " + std::string(name) + " found.");
}

std::vector<std::shared_ptr<ModelTrait>> ModelManager::getModelsInOrder() const
{
    std::vector<std::shared_ptr<ModelTrait>> models;
    for (auto const& [priority, model] : container_) models.push_back(model);
    return models;
}

void ModelManager::onMeshChange(MeshChangeEvent event, MeshChangeContext const& context)
{
    // Every process passes here after a change, so the per-cell numbering is renewed now
    // rather than lazily inside an evaluation.
    if (context.mesh != nullptr && context.mesh->getParMesh() != nullptr)
        computeGlobalCellOffsets(*context.mesh->getParMesh());
    for (auto const& [priority, slot] : container_)
    {
        auto model = slot;
        if (model->isInitialized()) model->meshChange(event, context);
    }
}

void ModelManager::load(Properties const&) {}

void ModelManager::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Models", models_);
    ClientServerObject::save(properties);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::ModelManager)
