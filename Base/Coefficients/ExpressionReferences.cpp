#include "Base/Coefficients/ExpressionReferences.hpp"

#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Base/Coefficients/ExpressionText.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Types/FixedVector.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vornel {

namespace {

// The registered function whose name has `key`. Names that differ only in case or white
// space share a key; the exact spelling wins, then the smallest name in byte order, so the
// choice never depends on the registry's iteration order.
template <typename Map>
typename Map::mapped_type findByKey(Map const& map, std::string const& name, std::string const& key)
{
    if (auto exact = map.find(name); exact != map.end()) return exact->second;
    std::string const* best = nullptr;
    typename Map::mapped_type found;
    for (auto const& [registered, function] : map)
    {
        if (expression_text::referenceKey(registered) != key) continue;
        if (!best || registered < *best)
        {
            best = &registered;
            found = function;
        }
    }
    return found;
}

// The registry seen by one rewrite: its scalar and vector entries, copied once.
class ReferenceResolver
{
  public:
    explicit ReferenceResolver(CoefficientFunctionManager const* manager)
    {
        if (manager)
        {
            scalars_ = manager->getCffScalarMap();
            vectors_ = manager->getCffVectorMap();
        }
    }

    std::shared_ptr<CffScalarVariableTrait> scalar(std::string const& name, std::string const& key) const
    {
        return findByKey(scalars_, name, key);
    }
    std::shared_ptr<CffVectorVariableTrait> vector(std::string const& name, std::string const& key) const
    {
        return findByKey(vectors_, name, key);
    }

  private:
    std::unordered_map<std::string, std::shared_ptr<CffScalarVariableTrait>> scalars_;
    std::unordered_map<std::string, std::shared_ptr<CffVectorVariableTrait>> vectors_;
};

// The text of an expression function, or nothing for any other kind of function.
std::optional<std::string> expressionTextOf(CffVariableTrait const* function)
{
    if (auto const* scalar = dynamic_cast<CffExpressionScalar const*>(function)) return scalar->getExpression();
    if (auto const* vector = dynamic_cast<CffExpressionVector const*>(function)) return vector->getExpression();
    return std::nullopt;
}

// A field read while it is set from this reference (FieldReadWhileSet), in the words of a
// cycle between functions.
[[noreturn]] void refuseSelfReference(std::string const& reference)
{
    throw Parallel::SetUpFailure(std::format("Cyclic reference in expression: '{}' -> '{}'.", reference, reference));
}

struct PathEntry
{
    CffVariableTrait const* function;
    std::string reference;
};

std::string cycleMessage(std::vector<PathEntry> const& path, std::size_t from, std::string const& closing)
{
    std::string chain;
    for (std::size_t k = from; k < path.size(); ++k) chain += std::format("'{}' -> ", path[k].reference);
    return std::format("Cyclic reference in expression: {}'{}'.", chain, closing);
}

// `cleared` holds the functions whose references were followed to the end without a cycle,
// so that functions shared by many paths are walked once.
void followReferences(std::string const& text, ReferenceResolver const& resolver, std::vector<PathEntry>& path,
                      std::unordered_set<CffVariableTrait const*>& cleared)
{
    for (auto const& name : expression_text::listReferences(text))
    {
        auto key = expression_text::referenceKey(name);
        CffVariableTrait const* function = resolver.scalar(name, key).get();
        if (!function) function = resolver.vector(name, key).get();
        if (!function) continue; // unresolved names are reported when that function's own engine is made

        auto on = std::find_if(path.begin(), path.end(), [&](PathEntry const& e) { return e.function == function; });
        if (on != path.end())
            throw std::runtime_error(cycleMessage(path, static_cast<std::size_t>(on - path.begin()), name));
        if (cleared.contains(function)) continue;

        auto nested = expressionTextOf(function);
        if (!nested) continue;
        path.push_back({function, name});
        followReferences(*nested, resolver, path, cleared);
        path.pop_back();
        cleared.insert(function);
    }
}

// Functions whose engines are being evaluated on this thread through a reference, outermost
// first. A cycle that passes through functions other than expressions (a vector made of
// components, say) is only seen here, when it is evaluated. The entries point at the
// bindings' own names: this runs at every evaluation point and must not allocate.
struct ActiveEntry
{
    CffVariableTrait const* function;
    std::string const* reference;
};

thread_local std::vector<ActiveEntry> activeReferences;

class ActiveReference
{
  public:
    ActiveReference(CffVariableTrait const* function, std::string const& reference)
    {
        auto on = std::find_if(activeReferences.begin(), activeReferences.end(),
                               [&](ActiveEntry const& e) { return e.function == function; });
        if (on != activeReferences.end())
        {
            std::vector<PathEntry> path;
            for (auto e = on; e != activeReferences.end(); ++e) path.push_back({e->function, *e->reference});
            throw std::runtime_error(cycleMessage(path, 0, reference));
        }
        activeReferences.push_back({function, &reference});
    }
    ~ActiveReference() { activeReferences.pop_back(); }
    ActiveReference(ActiveReference const&) = delete;
    ActiveReference& operator=(ActiveReference const&) = delete;
};

} // namespace

double CffExpression::ScalarBinding::refresh(mfem::ElementTransformation& transformation,
                                             mfem::IntegrationPoint const& point) const
{
    // The finite-element library's Eval is not const; the engines' own evaluations are.
    try
    {
        return const_cast<mfem::Coefficient&>(*engine).Eval(transformation, point);
    }
    catch (FieldReadWhileSet const&)
    {
        refuseSelfReference(reference);
    }
}

void CffExpression::VectorBinding::refreshInto(mfem::Vector& value, std::array<double, 3>& storage,
                                               mfem::ElementTransformation& transformation,
                                               mfem::IntegrationPoint const& point) const
{
    value.SetSize(3);
    // The position leads nowhere else, so it needs no engine.
    if (position)
    {
        transformation.Transform(point, value);
        return;
    }
    try
    {
        const_cast<mfem::VectorCoefficient&>(*engine).Eval(value, transformation, point);
    }
    catch (FieldReadWhileSet const&)
    {
        refuseSelfReference(reference);
    }
    if (value.GetData() != storage.data())
    {
        for (int k = 0; k < 3; ++k) storage[static_cast<std::size_t>(k)] = k < value.Size() ? value[k] : 0.0;
        value.SetDataAndSize(storage.data(), 3);
    }
}

FixedVector CffExpression::VectorBinding::refresh(mfem::ElementTransformation& transformation,
                                                  mfem::IntegrationPoint const& point) const
{
    std::array<double, 3> storage{};
    mfem::Vector value(storage.data(), 3);
    refreshInto(value, storage, transformation, point);
    return FixedVector(storage[0], storage[1], storage[2]);
}

void CffExpression::Bindings::refresh(std::deque<double>& scalarValues,
                                      std::deque<std::array<double, 3>>& vectorValues,
                                      std::deque<mfem::Vector>& vectorViews,
                                      mfem::ElementTransformation& transformation, mfem::IntegrationPoint const& point,
                                      bool guarded) const
{
    for (std::size_t i = 0; i < scalars.size(); ++i)
    {
        auto const& binding = scalars[i];
        std::optional<ActiveReference> active;
        if (guarded) active.emplace(binding.function.get(), binding.reference);
        scalarValues[i] = binding.refresh(transformation, point);
    }
    for (std::size_t i = 0; i < vectors.size(); ++i)
    {
        auto const& binding = vectors[i];
        std::optional<ActiveReference> active;
        if (guarded && !binding.position) active.emplace(binding.function.get(), binding.reference);
        // The view wraps the instance's storage, where the program reads the value.
        binding.refreshInto(vectorViews[i], vectorValues[i], transformation, point);
    }
}

CffExpression::Bindings::Bindings(Bindings&& other) noexcept
    : text(std::move(other.text)), scalars(std::move(other.scalars)), vectors(std::move(other.vectors))
{
    other.text.clear();
    other.scalars.clear();
    other.vectors.clear();
}

CffExpression::Bindings& CffExpression::Bindings::operator=(Bindings&& other) noexcept
{
    if (this != &other)
    {
        text = std::move(other.text);
        scalars = std::move(other.scalars);
        vectors = std::move(other.vectors);
        other.text.clear();
        other.scalars.clear();
        other.vectors.clear();
    }
    return *this;
}

CffExpression::Bindings::~Bindings() = default;

CffExpression::Bindings CffExpression::resolveBraces(std::string const& text, CoefficientFunctionManager const* manager)
{
    ReferenceResolver const resolver(manager);
    Bindings bindings;
    int counter = 0;
    auto references = expression_text::rewriteReferences(text, [&](std::string const& name, std::string const& key) {
        auto variable = std::format("cev_v{}", counter++);
        if (auto scalar = resolver.scalar(name, key))
            bindings.scalars.push_back({variable, std::move(scalar), nullptr, name});
        else if (auto vector = resolver.vector(name, key))
            bindings.vectors.push_back({variable, std::move(vector), nullptr, name});
        else
        {
            throw std::runtime_error(
                std::format("Unknown name '{}' in expression (no registered coefficient with that name)", name));
        }
        return variable;
    });
    bindings.text = expression_text::rewriteComponentAccessors(references);
    return bindings;
}

void CffExpression::checkReferenceCycles(Bindings const& bindings, CoefficientFunctionManager const* manager)
{
    auto isExpression = [](auto const& binding) { return expressionTextOf(binding.function.get()).has_value(); };
    if (std::none_of(bindings.scalars.begin(), bindings.scalars.end(), isExpression) &&
        std::none_of(bindings.vectors.begin(), bindings.vectors.end(), isExpression))
        return; // only expressions can lead back: nothing to follow
    ReferenceResolver const resolver(manager);
    std::vector<PathEntry> path;
    std::unordered_set<CffVariableTrait const*> cleared;
    auto follow = [&](CffVariableTrait const* function, std::string const& reference) {
        auto nested = expressionTextOf(function);
        if (!nested || cleared.contains(function)) return;
        path.push_back({function, reference});
        followReferences(*nested, resolver, path, cleared);
        path.pop_back();
        cleared.insert(function);
    };
    for (auto const& binding : bindings.scalars) follow(binding.function.get(), binding.reference);
    for (auto const& binding : bindings.vectors) follow(binding.function.get(), binding.reference);
}

} // namespace vornel
