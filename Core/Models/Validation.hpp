#pragma once
// Checks that models and conditions run against the mesh before initialisation. Issues
// are collected rather than thrown one by one, so that a single error lists every problem.
#include "Core/Coefficients/ConstantNumbersTrait.hpp"
#include "Core/Coefficients/PositionalNumbersTrait.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Admitted.hpp"

#include <general/array.hpp>

#include <algorithm>
#include <cstdint>
#include <format>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class CoefficientFunctionManager;
class ConditionTrait;
class MeshTopology;
class ModelTrait;
class ModelManager;

class Validation
{
  public:
    enum class Severity : std::uint8_t
    {
        Warning = 0,
        Error = 1,
    };

    struct Issue
    {
        Severity severity = Severity::Error;
        std::string message;
    };

    void addError(std::string message) { issues_.push_back(Issue{Severity::Error, std::move(message)}); }
    void addWarning(std::string message) { issues_.push_back(Issue{Severity::Warning, std::move(message)}); }
    void append(Validation const& other) { issues_.insert(issues_.end(), other.issues_.begin(), other.issues_.end()); }

    std::vector<Issue> const& getIssues() const { return issues_; }
    bool empty() const { return issues_.empty(); }

    // Raises one runtime error listing every error issue after the context; warnings
    // take no part.
    void throw_if_not_ok(std::string_view context) const;

  private:
    std::vector<Issue> issues_;
};

class ValidationContext
{
  public:
    // `mesh`, the mesh the topology describes, lets inputs given as formulas of the position be
    // read at its points; without it they are left to their checks at evaluation.
    ValidationContext(MeshTopology const& topology, ModelManager const& models, mfem::ParMesh const* mesh = nullptr)
        : topology_(topology), models_(models), mesh_(mesh)
    {
    }

    MeshTopology const& getTopology() const { return topology_; }
    ModelManager const& getModelManager() const { return models_; }
    mfem::ParMesh const* getMesh() const { return mesh_; }

  private:
    MeshTopology const& topology_;
    ModelManager const& models_;
    mfem::ParMesh const* mesh_;
};

class ValidationTrait
{
  public:
    virtual ~ValidationTrait() = default;
    virtual Validation validate(ValidationContext const&) const { return {}; }
};

template <typename M>
class ValidationTraitWithModel
{
  public:
    virtual ~ValidationTraitWithModel() = default;
    virtual Validation validate(ValidationContext const&, M const&) const { return {}; }
};

// The set of both locations' bits.
constexpr Where eitherOf(Where a, Where b)
{
    return static_cast<Where>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// What a marker must select for the object that holds it.
struct MarkerNeed
{
    // The admitted locations, a bit set of Where values.
    Where kinds = Where::Volume;
    // Boundary faces on the outside of the mesh only (a port that terminates the domain).
    bool exterior = false;
    // An empty or undefined marker stands for "none" and passes.
    bool optional = false;
};

// One marker of an object that holds markers, as handed to the one check against the mesh.
struct MarkedPart
{
    // The object in running text: "Condition 'walls'", "Report 'flux'".
    std::string owner;
    Marker const* marker = nullptr;
    MarkerNeed need;
    // A condition's name: a condition's wrong kind is worded as conditions have always
    // said it ("The marker is not supported by the condition ...").
    std::string condition;
    // The condition whose own marker this is: the interface conditions are found by it.
    ConditionTrait const* holder = nullptr;
};
using MarkedParts = std::vector<MarkedPart>;

namespace detail {
// Whether the marker selects any entity of the topology's mesh.
bool isPopulated(MeshTopology const& topology, Marker const& marker);
// The marker's attributes that select no entity of the mesh, in the marker's order.
std::vector<int> unpopulatedAttributes(MeshTopology const& topology, Marker const& marker);
// The marker's set names, or its attribute numbers when it has no names.
std::string describeMarker(Marker const& marker);
// Whether two sets of the Where bits share a bit.
inline bool sharesLocation(Where a, Where b)
{
    return (static_cast<unsigned>(a) & static_cast<unsigned>(b)) != 0;
}
std::string joinNumbers(std::vector<int> const& numbers);
// Ascending, each number once, runs of three or more as "a to b", and no more than a
// screenful: a marker read from a record may hold millions of numbers.
std::string joinRanges(std::vector<int> numbers);
// "volume" or "boundary", the kind of attribute a marker of this location numbers.
std::string_view attributeKind(Where where);
// "The mesh has boundary attributes 1 to 6 (sets: inlet, outlet)." for the kind of `where`.
std::string describeMeshAttributes(MeshTopology const& topology, Where where);
void checkNumbers(Validation& result, std::string_view owner, std::string_view quantity,
                  ConstantNumbersTrait const& input, Range const& range);
// checkNumber for the values of `engine` at the vertices and the centre of every cell (or
// boundary face) of this process's part of `mesh` that `marker` selects: the smallest and the
// largest found, each named with its point, the same on every process. Collective.
void checkSampled(Validation& result, std::string_view owner, std::string_view quantity, mfem::Coefficient& engine,
                  Range const& range, mfem::ParMesh const& mesh, Marker const& marker);
} // namespace detail

namespace Validators {

template <typename Condition>
Validation validateMarker(Condition const& condition)
{
    Validation result;
    if (!detail::sharesLocation(condition.supportedEntities(), condition.getMarker().getWhere()))
        result.addError(std::format("The marker is not supported by the condition {}", condition.getName()));
    return result;
}

// The one check of a marker against the mesh that every object holding one goes through: the
// kind of attribute it numbers, that it is not empty, that it selects something and that each
// entry does, and for an exterior need that none of its faces lies inside the mesh. Each
// refusal names the object and says what the mesh has.
Validation validateMarkedPart(MarkedPart const& part, MeshTopology const& topology);
// For an exterior need, that none of the marker's faces lies inside the mesh.
Validation interiorFaces(MarkedPart const& part, MeshTopology const& topology);
Validation validateMarkedParts(MarkedParts const& parts, MeshTopology const& topology);
// Raises, on every process alike, the refusals of the parts against the current mesh; for an
// object checked when it is used (a report) rather than with the models. Collective.
void requireMarkedParts(MarkedParts const& parts);

// The first text the model holds anywhere in its record (an expression of a condition, a
// material, a property method) that does not compile against `functions`, as
// "<class> '<name>': <record key>: <why>"; empty when every one compiles, or when the model
// cannot be written as a record.
std::string firstTextFault(ModelTrait const& model, std::shared_ptr<CoefficientFunctionManager const> const& functions);

// `owner` is the object in running text ("Report 'flux'").
inline MarkedPart markedPart(std::string owner, Marker const& marker, MarkerNeed need)
{
    return MarkedPart{std::move(owner), &marker, need, {}};
}

// A condition that ties two sides of an interface: its second side, for the check against the
// mesh, and a refusal when the two sides share an attribute, which would tie faces to themselves.
template <typename Condition>
void listSecondSide(MarkedParts& parts, Condition const& condition, Marker const& marker1)
{
    parts.push_back(markedPart(std::format("The second side (marker1) of condition '{}'", condition.getName()),
                               marker1, MarkerNeed{condition.supportedEntities()}));
}
void refuseSelfMatch(Validation& result, std::string_view owner, Marker const& marker0, Marker const& marker1);
// Throws, on every process alike, where an interface condition (one with a second side) has
// faces whose partner lies on another process, where it cannot tie them: the mesh must be
// loaded with the interface declared, which keeps the two sides together. Asked where the
// condition ties its dofs, on the mesh as it is then (a motion or a rebalance may partition
// it anew after the models were checked). Collective.
void requireUnsplitInterface(ConditionTrait const& condition, mfem::ParMesh const& mesh);
// The interface conditions among the parts' holders, each once, in their order.
std::vector<ConditionTrait const*> interfaceConditions(MarkedParts const& parts);

// The kind check, then, on its own, whether the marker selects anything of the mesh.
template <typename Condition>
Validation validateMarker(Condition const& condition, ValidationContext const& context)
{
    Validation result = validateMarker(condition);
    if (!detail::isPopulated(context.getTopology(), condition.getMarker()))
        result.addError(std::format("Condition '{}' marker ({}) matches no mesh entities.", condition.getName(),
                                    join_attribute_names(condition.getMarker(), ", ")));
    return result;
}

// A marker of volume attributes, as a model's domain, a material and a coil take: a
// boundary marker would give its properties to no element, or to the wrong ones, and every
// entry must name something. `owner` is the object in running text ("Material 'copper'").
Validation validateVolumeMarker(std::string_view owner, Marker const& marker, ValidationContext const& context);

// An error for each two of the items (materials, motions) that lie on one volume attribute, where
// the later would silently take the place of the earlier; `of` is their holder in running text
// ("the core-loss model").
template <typename Items>
void refuseSharedAttributes(Validation& result, std::string_view of, Items const& items)
{
    // Told apart as objects, not by name: two of one name on one part override each other
    // all the same. One object held twice is one.
    std::vector<typename Items::value_type const*> listed;
    for (auto const& item : items)
        if (item && std::none_of(listed.begin(), listed.end(), [&](auto const* other) { return *other == item; }))
            listed.push_back(&item);
    std::map<int, std::size_t> owner;
    std::map<std::pair<std::size_t, std::size_t>, std::vector<int>> shared;
    for (std::size_t i = 0; i < listed.size(); ++i)
    {
        auto const& marker = (*listed[i])->getMarker();
        if (marker.getWhere() != Where::Volume) continue;
        for (int a : marker.getAssociatedAttributes())
        {
            auto [it, added] = owner.try_emplace(a, i);
            if (!added) shared[{it->second, i}].push_back(a);
        }
    }
    for (auto const& [pair, attributes] : shared)
        result.addError(std::format("'{}' and '{}' of {} both lie on volume attribute(s) {}; the later would silently "
                                    "replace the earlier there, so give each attribute one of them.",
                                    (*listed[pair.first])->getName(), (*listed[pair.second])->getName(), of,
                                    detail::joinRanges(attributes)));
}

template <typename Materials>
Validation validateMatchingDomains(Marker const& modelMarker, Materials const& materials, std::string const& modelName);

// That the materials cover the domain exactly, then each material's own checks.
template <typename Materials>
Validation validateDomainAndMaterials(std::string_view modelName, Marker const& marker, Materials const& materials,
                                      ValidationContext const& context)
{
    Validation result = validateMatchingDomains(marker, materials, std::string(modelName));
    for (auto const& material : materials) result.append(material->validate(context));
    return result;
}


// An error naming the owner, the quantity and the value when the value lies outside the
// admitted range, and nothing otherwise. `owner` is the object in running text
// ("Material 'copper' of the solid temperature model").
void checkNumber(Validation& result, std::string_view owner, std::string_view quantity, double value,
                 Admitted admitted);
// The same against a class's declared range (Core/Serialization/Admitted.hpp).
void checkNumber(Validation& result, std::string_view owner, std::string_view quantity, double value,
                 Range const& range);

template <typename Items>
Validation validateEach(Items const& items, ValidationContext const& context)
{
    Validation result;
    for (auto const& item : items) result.append(item->validate(context));
    return result;
}

template <typename Items, typename Model>
Validation validateEach(Items const& items, ValidationContext const& context, Model const& model)
{
    Validation result;
    for (auto const& item : items) result.append(item->validate(context, model));
    return result;
}

// The attributes the materials cover, each once, against those of the model's marker: one
// error when the two sets differ. An attribute under two materials is no inconsistency.
template <typename Materials>
Validation validateMatchingDomains(Marker const& modelMarker, Materials const& materials, std::string const& modelName)
{
    std::set<int> domain;
    for (int a : modelMarker.getAssociatedAttributes()) domain.insert(a);
    std::set<int> covered;
    for (auto const& material : materials)
        for (int a : material->getAttributes()) covered.insert(a);
    Validation result;
    if (covered != domain)
        result.addError("ModelManager: Model '" + modelName + "' has inconsistent domain and material definitions.");
    return result;
}

// checkNumber for an input that holds constant numbers (a constant function, a constant
// property method); an input that varies in space, time or with the solution is left to
// its own checks. A number without a sign condition (a direction, an off-diagonal entry)
// must still be finite.
template <typename Input>
void checkInput(Validation& result, std::string_view owner, std::string_view quantity, Input const* input,
                Range const& range)
{
    auto const* constant = dynamic_cast<ConstantNumbersTrait const*>(input);
    if (constant == nullptr) return;
    detail::checkNumbers(result, owner, quantity, *constant, range);
}

template <typename Input>
void checkInput(Validation& result, std::string_view owner, std::string_view quantity, Input const* input,
                Admitted admitted)
{
    checkInput(result, owner, quantity, input, Range{quantity, {}, admitted});
}

template <typename Input, typename Admits>
void checkInput(Validation& result, std::string_view owner, std::string_view quantity,
                std::shared_ptr<Input> const& input, Admits const& admits)
{
    checkInput(result, owner, quantity, input.get(), admits);
}

// checkInput, and for an input given as a formula of the position (and the time) its values
// at the points of the context's mesh that `marker` selects, against the same range: a
// formula can leave its range inside the domain where no constant could. Collective for such
// an input: every process checks the same inputs in the same order.
template <typename Input>
void checkInput(Validation& result, std::string_view owner, std::string_view quantity, Input const* input,
                Range const& range, ValidationContext const& context, Marker const& marker)
{
    checkInput(result, owner, quantity, input, range);
    auto const* formula = dynamic_cast<PositionalNumbersTrait const*>(input);
    if (formula == nullptr || context.getMesh() == nullptr) return;
    auto const engine = formula->positionalEngine();
    if (!engine) return;
    detail::checkSampled(result, owner, quantity, const_cast<mfem::Coefficient&>(*engine), range, *context.getMesh(),
                         marker);
}

template <typename Input>
void checkInput(Validation& result, std::string_view owner, std::string_view quantity, Input const* input,
                Admitted admitted, ValidationContext const& context, Marker const& marker)
{
    checkInput(result, owner, quantity, input, Range{quantity, {}, admitted}, context, marker);
}

template <typename Input, typename Admits>
void checkInput(Validation& result, std::string_view owner, std::string_view quantity,
                std::shared_ptr<Input> const& input, Admits const& admits, ValidationContext const& context,
                Marker const& marker)
{
    checkInput(result, owner, quantity, input.get(), admits, context, marker);
}

} // namespace Validators

// The attributes carrying conditions of the given class, ascending and unique, less the
// excluded ones.
template <typename ConditionClass, typename Model>
mfem::Array<int> get_condition_attributes(Model const& model, mfem::Array<int> const& exclude)
{
    std::vector<int> found;
    for (auto const& condition : model.getConditions())
    {
        if (dynamic_cast<ConditionClass const*>(condition.get()) == nullptr) continue;
        for (int a : condition->getMarker().getAssociatedAttributes()) found.push_back(a);
    }
    std::ranges::sort(found);
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (int e : exclude) std::erase(found, e);
    mfem::Array<int> result(static_cast<int>(found.size()));
    for (std::size_t i = 0; i < found.size(); ++i) result[static_cast<int>(i)] = found[i];
    return result;
}

} // namespace vornel
