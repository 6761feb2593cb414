/*
 * Checks the rules models are validated by and the helpers that gather data from their conditions
 * and materials, without a mesh or a simulation. Small fake conditions and materials supply names,
 * markers and constraint results, and the tests look at the issues or attribute lists that come
 * back. Validators collect their findings in a Validation object, and nothing is thrown until
 * throw_if_not_ok is called on one that holds errors.
 */
#include "Core/Models/ModelTrait.hpp"
#include "Core/Models/Validation.hpp"

#include "TestUtils.hpp"

#include <stdexcept>

using namespace vornel;

namespace {

// Name, marker and supported entities come from the test, so a marker can be put at odds with what
// the condition claims to support.
class TestCondition : public ConditionTrait
{
  public:
    TestCondition(std::string name, Marker marker, Where supported)
        : name_(std::move(name)), marker_(std::move(marker)), supported_(supported)
    {
    }
    std::string_view getName() const override { return name_; }
    Where supportedEntities() const override { return supported_; }
    Marker const& getMarker() const override { return marker_; }

    // Constraint side, for handle_constraints.
    std::optional<mfem::Array<int>> setConstraint(std::vector<int>& touched) const
    {
        // Recorded even when there is nothing to return, so a test can tell a condition that was
        // asked from one that was skipped.
        touched.push_back(1);
        return dofs;
    }

    // Unset means that the condition constrains nothing. Set by the test before the constraints
    // are gathered.
    std::optional<mfem::Array<int>> dofs;

  private:
    std::string name_;
    Marker marker_;
    Where supported_;
};

// Behaves like its base and differs in type alone, which is what the selection by class needs.
class OtherCondition : public TestCondition
{
    using TestCondition::TestCondition;
};

// The attributes are read from the marker, so the two getters cannot disagree. The reference
// returned by getAttributes lives as long as the material.
class TestMaterial : public MaterialTrait
{
  public:
    TestMaterial(std::string name, std::vector<int> attributes)
        : name_(std::move(name)), marker_(Where::Volume, attributes)
    {
    }
    std::string_view getName() const override { return name_; }
    mfem::Array<int> const& getAttributes() const override { return marker_.getAssociatedAttributes(); }
    Marker const& getMarker() const override { return marker_; }

  private:
    std::string name_;
    Marker marker_;
};

struct ConditionHolder : AddConditionsTrait<TestCondition>
{
};

// mfem::Array counts and indexes with int, hence the casts.
mfem::Array<int> makeArray(std::vector<int> const& values)
{
    mfem::Array<int> array(static_cast<int>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) array[static_cast<int>(i)] = values[i];
    return array;
}

std::vector<int> toVector(mfem::Array<int> const& array)
{
    return std::vector<int>(array.begin(), array.end());
}

} // namespace

TEST(Validation, OnlyErrorsRaise)
{
    Validation warnings;
    warnings.addWarning("just so you know");
    // Warnings alone do not stop a run, whatever heading the caller passes.
    EXPECT_NO_THROW(warnings.throw_if_not_ok("ModelManager: validation errors"));

    Validation mixed;
    mixed.addError("first");
    mixed.addWarning("ignored");
    mixed.addError("second");
    // The text holds the heading and then the errors in the order they were added; the warning
    // between them is left out.
    EXPECT_THROW_MSG(mixed.throw_if_not_ok("ModelManager: validation errors"), std::runtime_error,
                     "ModelManager: validation errors\n[error] first\n[error] second");
}

TEST(Validation, MarkerMustSitOnSupportedEntities)
{
    TestCondition onVolume("Wall", Marker(Where::Volume, {1}), Where::Boundary);
    // Without a validation context there is no mesh to look at, so the kind of entity is what this
    // call judges.
    auto issues = Validators::validateMarker(onVolume).getIssues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].message, "The marker is not supported by the condition Wall");

    // The enumerators are combined as bits, which a scoped enum allows only through its number. A
    // marker on one of the two kinds is then enough.
    auto both = static_cast<Where>(static_cast<unsigned>(Where::Volume) | static_cast<unsigned>(Where::Boundary));
    TestCondition flexible("Source", Marker(Where::Volume, {1}), both);
    EXPECT_TRUE(Validators::validateMarker(flexible).empty());
}

TEST(Validation, MaterialsMustCoverTheModelDomain)
{
    using Materials = std::vector<std::shared_ptr<TestMaterial>>;
    auto texts = [](Validation const& validation) {
        std::vector<std::string> result;
        for (auto const& issue : validation.getIssues()) result.push_back(issue.message);
        return result;
    };
    auto const inconsistent = [](std::string const& model) {
        return "ModelManager: Model '" + model + "' has inconsistent domain and material definitions.";
    };
    // The two sets of attributes are compared, and a difference either way is the one line.
    Materials partial{std::make_shared<TestMaterial>("glass", std::vector<int>{1, 2})};
    // Attributes 3 and 5 have no material, yet the result is a single line and not one for each
    // attribute.
    EXPECT_EQ(texts(Validators::validateMatchingDomains(Marker(Where::Volume, {1, 2, 3, 5}), partial, "Electrostatics")),
              std::vector<std::string>{inconsistent("Electrostatics")});
    Materials outside{std::make_shared<TestMaterial>("glass", std::vector<int>{1, 4})};
    // The opposite case: the material reaches attribute 4, which the model does not cover.
    EXPECT_EQ(texts(Validators::validateMatchingDomains(Marker(Where::Volume, {1}), outside, "E")),
              std::vector<std::string>{inconsistent("E")});
    // Both at once, 2 without material and 4 beyond the model, still give one line.
    EXPECT_EQ(texts(Validators::validateMatchingDomains(Marker(Where::Volume, {1, 2}), outside, "E")),
              std::vector<std::string>{inconsistent("E")});

    // Only the two sets are compared: an attribute under two materials is covered.
    Materials repeated{std::make_shared<TestMaterial>("glass", std::vector<int>{1, 2}),
                       std::make_shared<TestMaterial>("air", std::vector<int>{2})};
    // The materials add up to {1, 2}. The model lists {2, 1}, so the order does not matter either.
    EXPECT_TRUE(Validators::validateMatchingDomains(Marker(Where::Volume, {2, 1}), repeated, "E").empty());
    // The same holds for an attribute repeated within one material.
    Materials twice{std::make_shared<TestMaterial>("glass", std::vector<int>{1, 2, 2})};
    EXPECT_TRUE(Validators::validateMatchingDomains(Marker(Where::Volume, {2, 1}), twice, "E").empty());

    // Neither material covers the model alone; together they match it.
    Materials exact{std::make_shared<TestMaterial>("glass", std::vector<int>{2}),
                    std::make_shared<TestMaterial>("air", std::vector<int>{1})};
    EXPECT_TRUE(Validators::validateMatchingDomains(Marker(Where::Volume, {1, 2}), exact, "E").empty());
}

TEST(Validation, ConditionAttributesOfOneClassLessExclusions)
{
    ConditionHolder model;
    model.addCondition(std::make_shared<OtherCondition>("a", Marker(Where::Boundary, {5}), Where::Boundary));
    model.addCondition(std::make_shared<OtherCondition>("b", Marker(Where::Boundary, {3}), Where::Boundary));
    model.addCondition(std::make_shared<OtherCondition>("c", Marker(Where::Boundary, {5}), Where::Boundary));
    model.addCondition(std::make_shared<TestCondition>("d", Marker(Where::Boundary, {9}), Where::Boundary));
    mfem::Array<int> exclude = makeArray({3});
    // The three conditions of this class carry 5, 3 and 5. Taking away 3 and merging the repeat
    // leaves one 5; the 9 belongs to a condition of the base class and is not considered.
    EXPECT_EQ(toVector(get_condition_attributes<OtherCondition>(model, exclude)), std::vector<int>{5});
    // Asking for the base class includes the derived conditions, so 5, 3, 5 and 9 become 3, 5, 9:
    // sorted, each once.
    EXPECT_EQ(toVector(get_condition_attributes<TestCondition>(model, mfem::Array<int>())),
              (std::vector<int>{3, 5, 9}));
}

TEST(Validation, ConstraintsAreCollectedOnce)
{
    auto first = std::make_shared<TestCondition>("a", Marker(Where::Boundary, {1}), Where::Boundary);
    auto second = std::make_shared<TestCondition>("b", Marker(Where::Boundary, {2}), Where::Boundary);
    auto silent = std::make_shared<TestCondition>("c", Marker(Where::Boundary, {3}), Where::Boundary);
    // Copied in: the array library's move constructor leaves an undefined size behind.
    auto const firstDofs = makeArray({4, 1, 7});
    auto const secondDofs = makeArray({7, 2, 4});
    first->dofs = firstDofs;
    second->dofs = secondDofs;
    std::vector<int> touched;
    // The condition without constraints sits in the middle, so the gathering must go on past it to
    // reach second.
    std::vector<std::shared_ptr<TestCondition>> conditions{first, silent, second};
    auto dofs = toVector(handle_constraints(conditions, touched));
    // Sorted here because the order of the gathered entries is not part of what is checked. 4 and
    // 7 occur in both lists and must come out once: six entries in, four out.
    std::ranges::sort(dofs);
    EXPECT_EQ(dofs, (std::vector<int>{1, 2, 4, 7}));
    // One call for each condition, the silent one included.
    EXPECT_EQ(touched.size(), 3u);

    std::vector<std::shared_ptr<TestCondition>> none{silent};
    // When no condition returns anything the result is an empty array, not an error.
    EXPECT_EQ(handle_constraints(none, touched).Size(), 0);
}

TEST(ModelTrait, MaterialListsKeepDuplicatesInOrder)
{
    AddMaterialsTrait<TestMaterial> holder;
    auto m = std::make_shared<TestMaterial>("a", std::vector<int>{1});
    holder.addMaterial(m);
    // The same material is added a second time on purpose: the list does not merge repeats, so it
    // ends up as a, a, b.
    holder.addMaterials({m, std::make_shared<TestMaterial>("b", std::vector<int>{2})});
    ASSERT_EQ(holder.getMaterials().size(), 3u);
    EXPECT_EQ(holder.getMaterials()[0], holder.getMaterials()[1]);
    holder.clearMaterials();
    EXPECT_TRUE(holder.getMaterials().empty());
}
