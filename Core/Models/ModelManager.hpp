#pragma once
// Owns the simulation's models and drives them in the fixed priority order: validation,
// phased initialisation, one solve per model and iteration with the residual table,
// time-step and mesh-change notifications, and the coupling registry.
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Models/ResidualPrinter.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Support/TypeName.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vornel {

class CoefficientFunctionManager;
class Domain;

// An ordered map from priority to the one model holding it.
template <typename T, typename Key = int>
using PriorityContainer = std::map<Key, T>;

class ModelManager : public SerializableObject,
                     public ClientServerObject,
                     public MeshChangeObserver,
                     public SimulationBound
{
  public:
    VORNEL_CLASS_KEY("ModelManager")

    ModelManager(std::shared_ptr<CoefficientFunctionManager> functions, std::shared_ptr<Domain> domain);
    explicit ModelManager(Properties const& properties);
    ~ModelManager() override;

    ModelManager(ModelManager const&) = delete;
    ModelManager& operator=(ModelManager const&) = delete;

    void onMeshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    PropertiesPanel getPropertiesPanel() const override { return PropertiesPanel(""); }
    bool isPropertiesPanelVisible() const override { return false; }

    void postRestore(std::shared_ptr<CoefficientFunctionManager> functions, std::shared_ptr<Domain> domain);
    void addModel(std::shared_ptr<ModelTrait> const& model);
    void addToContainer(std::shared_ptr<ModelTrait> const& model);

    void initialize();
    bool isInitialized() const;
    // Raises, naming `reader` (a report), when the last initialisation failed part way.
    void requireInitializationSucceeded(std::string_view reader) const;
    // One solve of every model and one row of the iteration table. The table's header is
    // printed at the first row after the manager's start, a reset or a new runner, and again
    // only when the columns change.
    void iterate(unsigned iteration);
    void newTimeStep(double time, double previousTime);
    void finalizeTimeStep(double time);
    void reset();
    // A new runner has taken no time step yet.
    void startRunner() { step_length_.reset(); }
    // Whether any model has been set up (initialised) for a run.
    bool anyInitialized() const;
    // Drops every model's set-up, forms and residual history, so that the next initialize()
    // sets every model up again from its initial condition: what a model assembles (storage,
    // eddy-current terms, the T-Omega block layout) is chosen for the kind of run at set-up.
    void setUpAgain();
    // Raises, on every process, an error naming each model whose last solve did not
    // converge: the results of such a run are not a solution. Collective.
    void requireConverged() const;
    // The relative change of a nonlinear model's last iteration above which it has not settled.
    static constexpr double nonlinearTolerance = 1e-5;
    std::vector<std::optional<double>> const& getModelResiduals(std::string_view key) const;
    std::vector<std::pair<std::string, std::vector<std::optional<double>>>> getResiduals() const;
    std::vector<std::string> listModels() const;

    template <typename T>
    std::shared_ptr<T> has(bool required) const
    {
        for (auto const& [priority, model] : container_)
            if (auto typed = std::dynamic_pointer_cast<T>(model)) return typed;
        if (required)
            throw std::runtime_error("ModelManager: No model of type " + unqualifiedTypeName(typeid(T)) + " found.");
        return nullptr;
    }

    std::shared_ptr<ModelTrait> getModel(std::string_view name) const;
    // The models that take part in a run, in the order they are driven (ascending priority).
    std::vector<std::shared_ptr<ModelTrait>> getModelsInOrder() const;

    Coupling::CouplingRegistry& getCouplingRegistry() { return couplings_; }
    Coupling::CouplingRegistry const& getCouplingRegistry() const { return couplings_; }

    std::shared_ptr<CoefficientFunctionManager> const& getCoefficientManager() const { return functions_; }
    std::shared_ptr<Domain> const& getDomain() const { return domain_; }

    // A value the forms were built from has changed in a live object (a control-server
    // update of a material, a condition or a setting): the models register their forms again
    // before the next solve, so that the step uses it, as a script that set it before the run
    // would. Safe from another thread.
    void formsChanged() { forms_changed_ = true; }
    // Raises the validation errors of the set-up models that hold `part`, a material or
    // condition whose settings a control-server update has just changed: past its set-up a
    // model is not checked again, and a marker of the wrong kind, one that selects no cell of
    // the model, or a text that does not compile would reach its forms unchecked. The checks
    // are those the model passed before its set-up, the manager's own included. Collective.
    void validateHoldersOf(ClientServerObject const& part) const;

  private:
    void observe(Domain* domain);
    // Validates every model and sets up `pending`, those not set up yet.
    void initializePending(std::vector<std::shared_ptr<ModelTrait>> const& pending);
    // `solveFailed`: the model's solver noted that it did not converge in this solve.
    void requireFiniteSolution(ModelTrait const& model, unsigned iteration, bool solveFailed) const;
    void noteStart();
    // The models' start held values that are not numbers.
    bool start_not_finite_ = false;

    PriorityContainer<std::shared_ptr<ModelTrait>> container_;
    std::vector<std::shared_ptr<ModelTrait>> models_;
    // Keyed by owned names: a model that goes must not leave its key dangling.
    std::map<std::string, std::vector<std::optional<double>>, std::less<>> residuals_;
    std::shared_ptr<CoefficientFunctionManager> functions_;
    std::shared_ptr<Domain> domain_;
    // Set by reset: the next initialisation makes the start solutions of models that have one.
    bool restart_solutions_ = false;
    std::atomic<bool> forms_changed_{false};
    // The models register their forms again, once, after a change was told.
    void registerChangedForms();
    bool initialization_failed_ = false;
    // The length of the time step under way; none outside unsteady runs.
    std::optional<double> step_length_;
    void restartStartSolutions();
    void startSolutions(std::vector<std::shared_ptr<ModelTrait>> const& models,
                        std::vector<std::shared_ptr<ModelTrait>> const& starting);
    Coupling::CouplingRegistry couplings_;
};

} // namespace vornel
