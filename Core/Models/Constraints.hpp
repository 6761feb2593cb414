#pragma once
// The constraint side of conditions, shared by every solver: each condition writes its
// prescribed values into the field and names the essential true degrees of freedom it
// fixed, and `handle_constraints` brings those lists together for the linear solve.
#include <general/array.hpp>

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace vornel {

class GfVariable;
class GfVariableComplex;

// Each returns the essential true degrees of freedom it fixed (after writing their values
// into the variable), or nothing.
class ConstraintsTrait
{
  public:
    virtual ~ConstraintsTrait() = default;
    virtual std::optional<mfem::Array<int>> setConstraint(GfVariable& variable) const = 0;
};

template <typename M>
class ConstraintsTraitWithModel
{
  public:
    virtual ~ConstraintsTraitWithModel() = default;
    virtual std::optional<mfem::Array<int>> setConstraint(GfVariable& variable, M const& model) const = 0;
};

class ConstraintsComplexTrait
{
  public:
    virtual ~ConstraintsComplexTrait() = default;
    virtual std::optional<mfem::Array<int>> setConstraint(GfVariableComplex& variable) const = 0;
};

namespace detail {
// A hash set keeps merging long lists linear in their length; the result is sorted, so
// that the essential list is the same from run to run.
template <typename Collect>
mfem::Array<int> collectConstraints(Collect&& collect)
{
    std::unordered_set<int> dofs;
    collect([&](std::optional<mfem::Array<int>> const& fixed) {
        if (fixed) dofs.insert(fixed->begin(), fixed->end());
    });
    mfem::Array<int> result(static_cast<int>(dofs.size()));
    int i = 0;
    for (int d : dofs) result[i++] = d;
    std::sort(result.begin(), result.end());
    return result;
}
} // namespace detail

// Applies every condition's constraint, in list order, and returns the union of the fixed
// dofs, each once.
template <typename Conditions, typename Variable>
mfem::Array<int> handle_constraints(Conditions const& conditions, Variable& variable)
{
    return detail::collectConstraints([&](auto&& add) {
        for (auto const& condition : conditions) add(condition->setConstraint(variable));
    });
}

template <typename Conditions, typename Variable, typename Model>
mfem::Array<int> handle_constraints(Conditions const& conditions, Variable& variable, Model const& model)
{
    return detail::collectConstraints([&](auto&& add) {
        for (auto const& condition : conditions) add(condition->setConstraint(variable, model));
    });
}

} // namespace vornel
