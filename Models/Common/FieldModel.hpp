#pragma once
// The kit a physics model with a field of its own is built from; FieldlessModel is its
// sibling for models without one.
//
// A model folder (Models/<Model>, or Models/Electromagnetics/<Model>) holds only what is
// its own; electrostatics is the one to copy:
//   <Model>Model.*     derives FieldModel<Model, its material trait, its condition trait,
//                      its solution field>; says which space and form manager it solves
//                      on (makeSpace, makeManager, hasContinuousSpace), registers its output
//                      fields, adds its own checks (validateModel, matchesDomainAndMaterials)
//                      and reads and writes its own keys. The space, the manager, the solution, mesh changes, the
//                      guarded getters, the validation of materials and conditions and the
//                      children lists (restoreChildren, saveChildren) come from here;
//   <Model>Solver.*    the solve step: handle_constraints (Core/Models/Constraints.hpp),
//                      assembly, the linear solve, the residual;
//   <Model>Material.*  the materials: a MaterialTrait that registers its forms and checks
//                      its own properties;
//   <Model>Outputs.*   the output coefficient functions;
//   conditions/        the conditions: a ConditionTrait that registers its forms and answers
//                      tiesDofs, needsContinuousSpace and prescribesValues.
// Its bindings are one file, Python/<Model>.cpp, built on exportModel and exportCondition
// (Python/Export.hpp). A model folder may include Models/Common and
// Models/Electromagnetics/Common but never another model (scripts/check-layers).
#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <algorithm>
#include <format>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class GfVariable;
class WeakFormManager;
} // namespace vornel

namespace vornel::Models {

// One record per child, for a list whose every class can write its own; `owner` and
// `what` name the offender of a child that cannot. A material or condition is a
// SerializationTrait through its client-server base, whose save writes the identifier alone:
// a record without a class name is of a class that does not write itself.
template <typename T>
nlohmann::json saveEach(std::vector<std::shared_ptr<T>> const& children, std::string_view owner,
                        std::string_view what)
{
    auto array = nlohmann::json::array();
    for (auto const& child : children)
    {
        auto const* saveable = dynamic_cast<SerializationTrait const*>(child.get());
        Properties record;
        if (saveable) Properties::saveChild(*saveable, record);
        if (!saveable || !record.hasKey("ClassName"))
            throw std::runtime_error(std::format("{}: the {} '{}' cannot be saved.", owner, what, child->getName()));
        array.push_back(record.getJson());
    }
    return array;
}

// A nested child under `key`, or null when it is missing or cannot write itself: the
// restoring side then leaves its pointer empty and validation reports it.
template <typename T>
void saveChild(Properties& properties, std::string_view key, std::shared_ptr<T> const& child)
{
    if (auto const* saveable = dynamic_cast<SerializationTrait const*>(child.get()))
        properties.save(key, *saveable);
    else
        properties.save(key, nlohmann::json(nullptr));
}

// Whether `child` can write a record that the class registry restores.
template <typename T>
bool restorable(std::shared_ptr<T> const& child)
{
    auto const* object = dynamic_cast<SerializableObject const*>(child.get());
    return object && dynamic_cast<SerializationTrait const*>(child.get()) &&
           Serialization::getInstance().isRegistered(object->getClassName());
}

// A child under `key` when it can be saved and restored, null when there is none. One made in
// a script that no record can hold (a C++ or Python object of its own class) is left out with
// a WARNING naming it, `owner` and `what`: a loaded simulation lacks it until it is set again.
template <typename T>
void saveChildOrWarn(Properties& properties, std::string_view key, std::shared_ptr<T> const& child,
                     std::string_view owner, std::string_view what)
{
    if (child && restorable(child))
    {
        properties.save(key, dynamic_cast<SerializationTrait const&>(*child));
        return;
    }
    if (child)
        Logger::log(Verbosity::WARNING,
                    "{}: the {} \"{}\" cannot be saved, so a loaded simulation runs without it; set it again after "
                    "loading.",
                    owner, what, child->getName());
    properties.save(key, nlohmann::json(nullptr));
}

// The part of the kit that does not depend on the model's types.
class FieldModelBase : public ModelTrait, public SerializableObject, public MarkerTrait
{
  public:
    ~FieldModelBase() override;

    Marker const& getMarker() const override { return marker_; }
    int getOrder() const { return order_; }
    mfem::ParFiniteElementSpace& getFeSpace() const;
    WeakFormManager& getWeakFormManager() const;
    // The global number of true dofs, each shared dof once. Collective on first use.
    int numberOfDofs() const;

    // Materials first, then conditions, each in list order; the flag is not consulted.
    void registerForms(ModelManager const& manager, bool rebuild) override;
    // A reload replaces the space and the forms, zeroes the solution and registers the
    // forms again if there were any; any other change updates them, the solution keeping
    // its values.
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    bool solutionIsFinite() const override;

  protected:
    FieldModelBase(Marker const& marker, int order);
    explicit FieldModelBase(Properties const& properties);
    // `order` within the model's declared range (its row "order"): below 1 no element space
    // exists, above the highest order a solve does not end in time.
    static int requireOrder(std::string_view typeName, Ranges ranges, int order);
    // "Order" of a record loaded into a live model (a control-server update, say): refused
    // outside its range, and refused as a change once the spaces exist, since they, the forms
    // and the solution were built on the old order. Leaves the order as it was when it refuses.
    void loadOrder(Properties const& properties);
    // The model's declared ranges.
    virtual Ranges admittedRanges() const = 0;

    // Space, form manager and a zero solution on the mesh, replacing any before (the
    // solution object itself is kept, so engines bound to it stay valid); the forms must
    // then be registered again.
    void build(mfem::ParMesh& mesh);
    bool isBuilt() const { return manager_ != nullptr; }
    // Fails naming the model and what was attempted before initialize.
    void requireBuilt(std::string_view attempted) const;
    GfVariable& solution() const;

    virtual std::shared_ptr<mfem::ParFiniteElementSpace> makeSpace(mfem::ParMesh& mesh) const = 0;
    virtual std::unique_ptr<WeakFormManager> makeManager(mfem::ParFiniteElementSpace& space) const = 0;
    virtual std::unique_ptr<GfVariable> makeSolution(mfem::ParFiniteElementSpace& space) const = 0;
    virtual void registerAllForms() = 0;
    // The class name and the solution's name in error texts ("ElectrostaticsModel", "potential").
    virtual std::string_view typeName() const = 0;
    virtual std::string_view solutionName() const = 0;

    Marker marker_;
    int order_ = 1;

  private:
    std::shared_ptr<mfem::ParFiniteElementSpace> space_;
    std::unique_ptr<WeakFormManager> manager_;
    std::unique_ptr<GfVariable> solution_;
};

// `Derived` names `TypeName` (its class name), `Title` (the model in running text, as in
// "the electrostatics model") and `SolutionName` (its field in error texts).
template <typename Derived, typename Material, typename Condition, typename Solution>
class FieldModel : public FieldModelBase, public AddMaterialsTrait<Material>, public AddConditionsTrait<Condition>
{
  public:
    Solution& getSolution() const { return static_cast<Solution&>(solution()); }

    bool isNonlinear() const override { return anyNonlinear(this->materials_) || anyNonlinear(this->conditions_); }

    void listMarkers(MarkedParts& parts) const override { this->listConditionMarkers(parts); }

    // The domain check first (the materials are held against the domain only by a model that
    // says so), then the materials' and the conditions' own checks, with the space a condition
    // needs, then the model's own.
    Validation validate(ValidationContext const& context) const override
    {
        Validation result;
        if (matchesDomainAndMaterials())
            result.append(Validators::validateMatchingDomains(marker_, this->materials_, std::string(getModelName())));
        for (auto const& material : this->materials_) result.append(material->validate(context));
        for (auto const& order : admittedRanges())
            if (order.argument == "order" && (order_ < order.lower || order_ > order.upper))
                result.addError(std::format("{}: the element order {} is not {}.", Derived::TypeName, order_,
                                            order.words()));
        result.append(validateConditionKinds(context));
        for (auto const& condition : this->conditions_)
        {
            result.append(condition->validate(context));
            if (condition->needsContinuousSpace() && !hasContinuousSpace())
                result.addError(std::format("Condition '{}' needs the continuous formulation of the {} model.",
                                            condition->getName(), Derived::Title));
            if (auto const inside = untakenInteriorAttributes(*condition, context); !inside.empty())
                result.addError(std::format("Condition '{}' lies on faces inside the mesh (boundary attribute(s) {}), "
                                            "where the discontinuous elements of the {} model cannot impose it; {}.",
                                            condition->getName(), vornel::detail::joinRanges(inside), Derived::Title,
                                            interiorFaceRemedy()));
        }
        // What a condition holds counts, not its class: one whose marker selects nothing
        // fixes nothing.
        if (auto const free = undeterminedWithoutFixedValue())
            if (std::ranges::none_of(this->conditions_, [&](auto const& c) {
                    return c && c->determinesSolution() && c->reachesMesh(context);
                }))
                result.addError(std::format("Nothing fixes the {} of the {} model, so it is known only up to {}; {}.",
                                            Derived::SolutionName, Derived::Title, free->freedom, free->fix));
        result.append(validateModel(context));
        return result;
    }

  protected:
    FieldModel(Marker const& marker, int order)
        : FieldModelBase(marker, requireOrder(Derived::TypeName, declaredRanges(), order))
    {
    }
    explicit FieldModel(Properties const& properties) : FieldModelBase(properties) {}

    virtual bool hasContinuousSpace() const = 0;
    // Whether validation compares the materials' attributes with the domain's.
    virtual bool matchesDomainAndMaterials() const { return false; }
    // What a condition refused on faces inside the mesh can do instead.
    virtual std::string_view interiorFaceRemedy() const { return "put it on the outer boundary of the mesh"; }
    virtual Validation validateModel(ValidationContext const&) const { return {}; }
    // Which conditions the model can take at all, named ahead of what each condition finds.
    virtual Validation validateConditionKinds(ValidationContext const&) const { return {}; }

    // What a steady solve leaves free when no condition fixes a value (a constant, a rigid
    // motion), and the conditions that would fix it; none where the equation itself does.
    struct Freedom
    {
        std::string_view freedom;
        std::string_view fix;
    };
    virtual std::optional<Freedom> undeterminedWithoutFixedValue() const { return std::nullopt; }

    // The boundary attributes with faces inside the mesh on which a condition lies that a
    // discontinuous space of this model would leave without effect there.
    std::vector<int> untakenInteriorAttributes(Condition const& condition, ValidationContext const& context) const
    {
        std::vector<int> inside;
        if (hasContinuousSpace() || condition.takesInteriorFaces() || condition.supportedEntities() == Where::None ||
            condition.getMarker().getWhere() != Where::Boundary)
            return inside;
        auto const& interior = context.getTopology().interiorBoundaryAttributes();
        for (int a : condition.getMarker().getAssociatedAttributes())
            if (interior.contains(a)) inside.push_back(a);
        return inside;
    }

    bool anyConditionTiesDofs() const
    {
        for (auto const& condition : this->conditions_)
            if (condition->tiesDofs()) return true;
        return false;
    }

    void restoreChildren(Properties const& properties)
    {
        Serialization::restore(properties, this->materials_, "Materials");
        Serialization::restore(properties, this->conditions_, "Conditions");
    }
    void saveChildren(Properties& properties) const
    {
        properties.save("Materials", saveEach(this->materials_, Derived::TypeName, "material"));
        properties.save("Conditions", saveEach(this->conditions_, Derived::TypeName, "condition"));
    }

  private:
    std::unique_ptr<GfVariable> makeSolution(mfem::ParFiniteElementSpace& space) const final
    {
        return std::make_unique<Solution>(space);
    }
    void registerAllForms() final
    {
        auto const& model = static_cast<Derived const&>(*this);
        for (auto const& material : this->materials_) material->registerWeakForms(getWeakFormManager(), model);
        for (auto const& condition : this->conditions_) condition->registerWeakForms(getWeakFormManager(), model);
    }
    std::string_view typeName() const final { return Derived::TypeName; }
    Ranges admittedRanges() const final { return declaredRanges(); }
    // A model whose order is fixed (the wall distance) declares none.
    static constexpr Ranges declaredRanges()
    {
        if constexpr (requires { Derived::Admits; })
            return Derived::Admits;
        else
            return {};
    }
    std::string_view solutionName() const final { return Derived::SolutionName; }
};

} // namespace vornel::Models
