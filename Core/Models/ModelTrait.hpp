#pragma once
// The one interface through which the model manager drives every physics model, and the
// small interfaces of the conditions and materials that models hold.
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Support/SimulationBound.hpp"
#include "Core/Types/RigidTransform.hpp"

#include <general/array.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <format>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vornel {

class CoefficientFunctionManager;
class Domain;
class ModelManager;

namespace Coupling {
class CouplingRegistry;
}

class AttributesTrait
{
  public:
    virtual ~AttributesTrait() = default;
    // The domain attribute numbers covered.
    virtual mfem::Array<int> const& getAttributes() const = 0;
};

// Ties a material or condition to the live simulation as a model takes it (SimulationBound);
// `kind` names it in the refusal.
template <typename T>
void bindPart(std::shared_ptr<T> const& part, std::string_view kind)
{
    if constexpr (std::is_base_of_v<SimulationBound, T>)
        if (part) part->bindToSimulation(std::format("{} '{}'", kind, part->getName()));
}

// A model's motions are told apart by their names (reports, the log, a saved record): an
// empty name, or one a held or added part already has, is refused where it is added and
// where a record brings it back. `kind` is capitalised ("Motion").
template <typename T>
void refuseNameHeldTwice(std::vector<std::shared_ptr<T>> const& held, std::vector<std::shared_ptr<T>> const& added,
                         std::string_view kind)
{
    std::string lower(kind);
    if (!lower.empty()) lower.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(lower.front())));
    for (std::size_t i = 0; i < added.size(); ++i)
    {
        if (!added[i]) continue;
        std::string_view const name = added[i]->getName();
        if (name.empty())
            throw std::invalid_argument(std::format("A {} with an empty name cannot be added to a model; give it a "
                                                    "name, by which reports, the log and a saved record tell it from "
                                                    "the others.",
                                                    lower));
        auto const named = [&](auto const& other) { return other && other != added[i] && other->getName() == name; };
        if (std::any_of(held.begin(), held.end(), named) ||
            std::any_of(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(i), named))
            throw std::invalid_argument(std::format("{} '{}': the model already holds a {} of that name; give each "
                                                    "its own name, by which reports, the log and a saved record tell "
                                                    "them apart.",
                                                    kind, name, lower));
    }
}

// Whether any of `parts` (a model's materials or conditions) follows the field it acts on.
template <typename T>
bool anyNonlinear(std::vector<std::shared_ptr<T>> const& parts)
{
    return std::any_of(parts.begin(), parts.end(), [](auto const& part) { return part && part->isNonlinear(); });
}

// A condition answers what its model and solver need to know about it, so that neither
// switches on its class. Conditions and materials are client-server objects: the control
// server reaches each by its identifier, as it reaches the models.
class ConditionTrait : public ClientServerObject,
                       public NameTrait,
                       public MarkerTrait,
                       public ValidationTrait,
                       public SimulationBound
{
  public:
    std::string_view getName() const override = 0;
    // The kinds of mesh entity the condition may be put on, as a bit set.
    virtual Where supportedEntities() const = 0;
    // Whether it ties degrees of freedom to one another (multipoint constraints): the tied
    // dofs must stay in the system, so the model assembles it without static condensation.
    virtual bool tiesDofs() const { return false; }
    // Whether it acts on dofs that only a continuous space has (a vertex, a face shared by
    // two elements); a discontinuous space would leave it without effect.
    virtual bool needsContinuousSpace() const { return false; }
    // Whether, in a discontinuous space, it acts on the faces of its boundary marker that lie
    // inside the mesh, with cells on both sides: the library's boundary-face terms visit the
    // outer faces only, so a condition that does not say so would leave such faces untouched.
    virtual bool takesInteriorFaces() const { return false; }
    // Whether it prescribes values of the field, strongly (essential dofs) or weakly (face
    // forms), rather than only adding sources.
    virtual bool prescribesValues() const { return false; }
    // Whether it needs boundary faces on the outside of the mesh: a port terminates the
    // domain there, and on faces inside the mesh it would answer for a guide that is not.
    virtual bool needsExteriorFaces() const { return false; }
    // Whether it does anything where its marker lies (a form, a held value, a tie). One that
    // does nothing there (an insulated boundary, a boundary declared free of walls) cannot act
    // on the same-numbered attributes of the other kind, so its marker may number either kind.
    virtual bool actsWhereMarked() const { return true; }
    // Its markers with what each must select; a condition with a second marker adds that one
    // too. The interface conditions are found among them.
    virtual void listMarkers(MarkedParts& parts) const
    {
        if (supportedEntities() == Where::None) return;
        Where const kinds = actsWhereMarked() ? supportedEntities() : eitherOf(Where::Volume, Where::Boundary);
        parts.push_back(MarkedPart{std::format("Condition '{}'", getName()), &getMarker(),
                                   MarkerNeed{kinds, needsExteriorFaces()}, std::string(getName()), this});
    }
    // Whether it fixes the level of a steady model's solution, which only natural conditions
    // leave free: a prescribed value, or an exchange with a given surrounding (convection).
    virtual bool determinesSolution() const { return prescribesValues(); }
    // Whether it acts on anything of the mesh: a condition whose marker selects nothing fixes
    // nothing, whatever its kind. Collective where a condition must look at the mesh itself.
    virtual bool reachesMesh(ValidationContext const& context) const;
    // Whether its term follows the field it acts on (radiation, latent heat): the model's
    // solve then needs iterations to converge.
    virtual bool isNonlinear() const { return false; }
    // A condition that ties the faces of two coincident sides to each other: its second side
    // (the first is getMarker()), else null. Such a condition reaches only the partner faces
    // that lie on the same process, which the check before a model's first solve and the refinement must keep so.
    virtual Marker const* interfaceSide1() const { return nullptr; }
    // What carries positions of the second side onto the first.
    virtual Types::RigidTransform interfaceTransform() const { return {}; }
};

class MaterialTrait : public ClientServerObject,
                      public NameTrait,
                      public AttributesTrait,
                      public MarkerTrait,
                      public ValidationTrait,
                      public SimulationBound
{
  public:
    std::string_view getName() const override = 0;
    // Whether its properties follow the field of the model it belongs to (a B-H curve, a
    // temperature law in the thermal model): the model's solve then needs iterations to
    // converge.
    virtual bool isNonlinear() const { return false; }
};

// The materials of a model whatever their interface, for a reader of their names and
// attributes only (the field export names the mesh's bodies by them).
class MaterialListTrait
{
  public:
    virtual ~MaterialListTrait() = default;
    virtual std::vector<MaterialTrait const*> listMaterials() const = 0;
    // Whether the shared checks refuse a material whose marker is not a volume marker before
    // the run. A model whose own step unites its materials' markers refuses one there instead,
    // in the words of the union, alike on every process.
    virtual bool refusesMaterialsOffVolumes() const { return true; }
    // Such a model's union of its materials' markers, made again for a material changed
    // after its initialisation, so that the change is refused as the model's own step would
    // refuse it. Throws in the union's words.
    virtual void uniteMaterialMarkers() const {}
};

template <typename T>
class AddMaterialsTrait : public MaterialListTrait
{
  public:
    ~AddMaterialsTrait() override = default;
    std::vector<MaterialTrait const*> listMaterials() const override
    {
        std::vector<MaterialTrait const*> list;
        for (auto const& material : materials_) list.push_back(material.get());
        return list;
    }
    virtual void addMaterial(std::shared_ptr<T> const& material)
    {
        bindPart(material, "Material");
        materials_.push_back(material);
    }
    virtual void addMaterials(std::vector<std::shared_ptr<T>> const& materials)
    {
        for (auto const& material : materials) bindPart(material, "Material");
        materials_.insert(materials_.end(), materials.begin(), materials.end());
    }
    virtual void clearMaterials() { materials_.clear(); }
    std::vector<std::shared_ptr<T>> const& getMaterials() const { return materials_; }

  protected:
    std::vector<std::shared_ptr<T>> materials_;
};

template <typename T>
class AddConditionsTrait
{
  public:
    virtual ~AddConditionsTrait() = default;
    virtual void addCondition(std::shared_ptr<T> const& condition)
    {
        bindPart(condition, "Condition");
        conditions_.push_back(condition);
    }
    virtual void addConditions(std::vector<std::shared_ptr<T>> const& conditions)
    {
        for (auto const& condition : conditions) bindPart(condition, "Condition");
        conditions_.insert(conditions_.end(), conditions.begin(), conditions.end());
    }
    virtual void clearConditions() { conditions_.clear(); }
    std::vector<std::shared_ptr<T>> const& getConditions() const { return conditions_; }
    void listConditionMarkers(MarkedParts& parts) const
    {
        for (auto const& condition : conditions_)
            if (condition) condition->listMarkers(parts);
    }

  protected:
    std::vector<std::shared_ptr<T>> conditions_;
};

// getName() is the registration key (priority table, residual history, lookups);
// getModelName() is the display name of tables and listings.
class ModelTrait : public ClientServerObject,
                   public NameTrait,
                   public MeshChangeTrait,
                   public ValidationTrait,
                   public SimulationBound
{
  public:
    ~ModelTrait() override = default;

    virtual void registerCoefficientFunctions(CoefficientFunctionManager& manager) = 0;
    // The markers of the model's conditions, each with what it must select: the model manager
    // and the refinement find the interface conditions among them.
    virtual void listMarkers(MarkedParts&) const {}
    virtual void provideCouplings(Coupling::CouplingRegistry&) const {}
    // False means "not yet": the model waits for another one and is asked again.
    virtual bool initialize(Domain const& domain) = 0;
    // Whether initialising the model builds the mesh anew and partitions it, after the models
    // were validated: what the partition decides is then checked where it is used.
    virtual bool repartitionsOnInitialize() const { return false; }
    // True asks the manager to rebuild the forms of every newly initialised model.
    virtual bool initializeSolution() { return false; }
    // Whether a run begins with a solution of the model's own (a magnetostatic start): after
    // a reset the manager makes it again before the next run, so that it repeats the first.
    virtual bool startsWithOwnSolution() const { return false; }
    virtual void updateTimeStep(double, double) {}
    virtual void finalizeTimeStep(double) {}
    // The residual of this iteration; empty when the model did not solve ("Frozen").
    virtual std::optional<double> solve() = 0;
    virtual void reset() {}
    virtual void registerForms(ModelManager const&, bool) {}
    virtual void clearForms() {}
    virtual std::string_view getModelName() const { return getName(); }
    virtual bool showResidual() const { return true; }
    virtual bool isInitialized() const { return initialized_; }
    virtual void setInitialized(bool initialized) { initialized_ = initialized; }
    virtual bool isInternal() const { return false; }
    // Whether the model's record brings back all it needs to go on from where it was saved;
    // a model with solved fields keeps none of them in its record.
    virtual bool recordKeepsState() const { return false; }
    // Whether the model's solve depends on its own solution (a nonlinear material or
    // condition): a step, or a steady run, is solved only once its last iteration leaves the
    // solution as it was.
    virtual bool isNonlinear() const { return false; }
    // The names (getName) of the models that solve after this one in an iteration and whose
    // results it reads (a heat source from a magnetic model's loss): its step is solved only
    // once their last iteration left them as they were.
    virtual std::vector<std::string> laggedProviders() const { return {}; }
    // A loaded model whose record holds where it stands checks that against the loaded
    // runner's clock (`time`, of a runner that steps in time or not), refusing a record
    // that could not have been written.
    virtual void checkLoadedClock(double /*time*/, bool /*stepsInTime*/) const {}
    // Whether the last solve reached its solver's tolerance: a model whose linear or
    // nonlinear solver gave up reports it here, and the model manager refuses to end a run
    // on such a solve. Cleared to true before every solve.
    bool lastSolveConverged() const { return last_solve_converged_; }
    // Whether every value of the model's solution on this process is a finite number; the
    // model manager asks after each solve and ends the run on one that is not.
    virtual bool solutionIsFinite() const { return true; }
    // The most iterations the user lets the model's solver take (its set_iteration_number), for
    // the words of a refusal; none where no such limit governs the solve.
    virtual std::optional<int> solverIterationLimit() const { return std::nullopt; }
    void setLastSolveConverged(bool converged) { last_solve_converged_ = converged; }

    // The cells on which the model's equations hold, by volume attribute: those of its
    // materials for a model that has them (`fromMaterials`), else what the model says. The
    // model manager refuses a model none of whose cells is in the mesh, and a condition of it
    // that reaches none of them: rows no cell holds are held at their start values, so either
    // would be reported solved without a word. None for a model without equations on cells
    // of its own.
    struct Cells
    {
        std::set<int> attributes;
        bool fromMaterials = true;
    };
    virtual std::optional<Cells> cellAttributes() const;

    std::string_view getName() const override = 0;

  private:
    bool initialized_ = false;
    bool last_solve_converged_ = true;
};

} // namespace vornel
