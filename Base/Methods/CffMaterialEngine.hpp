/*
 * Attribute lookup is settled at set-up, so an evaluation costs one array access instead of a
 * search through the materials. The deriving engine calls initialize or initialize_with_model once
 * before anything is evaluated; both gather one engine per material and then lay out a table
 * indexed by attribute. The base class holds that table and does not depend on how a value is
 * returned, while CffMaterialEngine adds the scalar, vector or matrix evaluation chosen by the
 * value type. The same coverage data that fills the table also tells a boundary evaluation which
 * neighbouring volume counts as inside.
 */
#pragma once
// One engine for a material property over a whole model: at each point it looks up the
// element's attribute and forwards to the engine of the material that owns it. Filled once,
// from the model's materials, in the constructor of the deriving engine. On a boundary
// element it evaluates on the adjacent volume element inside the model: a boundary
// attribute numbers faces, not materials.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/AdjacentElement.hpp"

#include <algorithm>
#include <format>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace vornel {

namespace CffMaterialEngine_detail {

// A constant engine of every component NaN: shows where no material covers the mesh.
template <CffEngineValueType V>
std::shared_ptr<typename CoefficientTraits<V>::CffEngineType const> make_unassigned_engine()
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if constexpr (V == CffEngineValueType::Scalar)
        return std::make_shared<CffConstantScalar::CffEngine>(nan);
    else if constexpr (V == CffEngineValueType::Vector)
        return std::make_shared<CffConstantVector::CffEngine>(FixedVector(nan, nan, nan));
    else
    {
        static_assert(V == CffEngineValueType::Matrix);
        FixedMatrix m;
        m = nan;
        return std::make_shared<CffConstantMatrix::CffEngine>(m);
    }
}

// The three kinds give the engine bases one common form that is default constructible, with the
// sizes 3 and 3x3 fixed here, so CffMaterialEngine needs no constructor of its own for each value
// type.
template <typename D>
struct ScalarKind : ScalarEngine<D>
{
};
template <typename D>
struct VectorKind : VectorEngine<D>
{
    VectorKind() : VectorEngine<D>(3) {}
};
template <typename D>
struct MatrixKind : MatrixEngine<D>
{
    MatrixKind() : MatrixEngine<D>(3, 3) {}
};

// Left undefined on purpose of selection: a value type without a specialization below fails to
// compile.
template <CffEngineValueType V, typename D>
struct EngineKind;
template <typename D>
struct EngineKind<CffEngineValueType::Scalar, D>
{
    using type = ScalarKind<D>;
};
template <typename D>
struct EngineKind<CffEngineValueType::Vector, D>
{
    using type = VectorKind<D>;
};
template <typename D>
struct EngineKind<CffEngineValueType::Matrix, D>
{
    using type = MatrixKind<D>;
};

} // namespace CffMaterialEngine_detail

template <CffEngineValueType V>
class CffMaterialEngineBase : public CoefficientOrderTrait
{
  public:
    using Engine = typename CoefficientTraits<V>::CffEngineType;
    using EnginePtr = std::shared_ptr<Engine const>;

    ~CffMaterialEngineBase() override = default;

    template <typename Model, typename Getter>
    void initialize(Model const& model, Getter getter, bool nanForUnassigned)
    {
        // std::invoke lets the getter be a pointer to a member function of the material as well as
        // a lambda.
        initialize_impl(
            model, [&](auto const& material) -> EnginePtr { return std::invoke(getter, *material); },
            nanForUnassigned);
    }

    template <typename Model, typename Getter>
    void initialize_with_model(Model const& model, Getter getter, bool nanForUnassigned)
    {
        initialize_impl(
            model, [&](auto const& material) -> EnginePtr { return std::invoke(getter, *material, model); },
            nanForUnassigned);
    }

    template <typename Model, typename Callable>
    void initialize_impl(Model const& model, Callable&& callable, bool nanForUnassigned)
    {
        auto const& materials = model.getMaterials();
        // Maps an attribute to a position in engines_. Positions count from zero, so they are
        // right only if engines_ is empty on entry.
        std::unordered_map<int, int> owner;
        owner.reserve(static_cast<std::size_t>(model.getMarker().size()));
        engines_.reserve(materials.size() + (nanForUnassigned ? 1 : 0));

        int index = 0;
        for (auto const& material : materials)
        {
            EnginePtr engine = callable(material);
            // The null test has to precede require_reentrant, which receives the dereferenced
            // engine.
            if (!engine)
                throw std::runtime_error(
                    std::format("CffMaterialEngine: material {} of the model hands out no engine.", index));
            require_reentrant(*engine, "CffMaterialEngine");
            engines_.push_back(std::move(engine));
            auto const& attributes = material->getAttributes();
            // A later material overwrites an earlier one: if materials 0 and 1 both list attribute
            // 5, owner[5] ends as 1.
            for (int k = 0; k < attributes.Size(); ++k) owner[attributes[k]] = index;
            ++index;
        }

        if (nanForUnassigned)
        {
            int const unassigned = static_cast<int>(engines_.size());
            engines_.push_back(CffMaterialEngine_detail::make_unassigned_engine<V>());
            auto const& region = model.getMarker().getAssociatedAttributes();
            // try_emplace leaves attributes that a material already owns untouched, so only the
            // gaps in the marker's region get the NaN engine.
            for (int k = 0; k < region.Size(); ++k) owner.try_emplace(region[k], unassigned);
        }

        // Refused here rather than at evaluation: every process builds the engine from the same
        // materials, while only processes that own elements would evaluate it, so an error at
        // evaluation would leave the others waiting in the next collective call.
        if (engines_.empty())
            throw std::runtime_error("CffMaterialEngine: the model has no materials, so there is no engine to evaluate.");
        // Starting from 0 gives the table at least one entry even when no attribute is owned. With
        // attributes 2 and 5 it has six entries; 0, 1, 3 and 4 keep the first engine and stay
        // uncovered.
        int largest = 0;
        for (auto const& [attribute, engine] : owner) largest = std::max(largest, attribute);
        table_.assign(static_cast<std::size_t>(largest) + 1, engines_.front().get());
        covered_.assign(static_cast<std::size_t>(largest) + 1, false);
        // A negative attribute would become a huge index in the cast, so it gets no entry.
        for (auto const& [attribute, engine] : owner)
            if (attribute >= 0)
            {
                table_[static_cast<std::size_t>(attribute)] = engines_[static_cast<std::size_t>(engine)].get();
                covered_[static_cast<std::size_t>(attribute)] = true;
            }
    }

    // Whether a material of the model owns the volume attribute.
    bool covers(int attribute) const
    {
        // Attributes given the NaN engine count as covered too, since they went through the same
        // owner map.
        return attribute >= 0 && static_cast<std::size_t>(attribute) < covered_.size() &&
               covered_[static_cast<std::size_t>(attribute)];
    }

    int coefficientOrder() const override
    {
        int order = 0;
        for (auto const& engine : engines_)
        {
            int const o = coefficientOrderOf(*engine);
            // A negative order is sticky: orders 0 and 2 give 2, but 1, -1, 3 give -1, whatever
            // follows. The NaN engine takes part as well.
            order = (order < 0 || o < 0) ? -1 : std::max(order, o);
        }
        return order;
    }

    std::size_t engineCount() const { return engines_.size(); }

  protected:
    // The engine for the element's attribute; the first engine for attributes outside the table.
    Engine& engineFor(mfem::ElementTransformation const& T) const
    {
        // The const_cast is needed because Eval is not const in MFEM; initialize_impl has put the
        // material engines through require_reentrant beforehand. The fallback to front() relies on
        // engines_ being non-empty, which initialize_impl enforces.
        int const a = T.Attribute;
        if (a >= 0 && static_cast<std::size_t>(a) < table_.size())
            return const_cast<Engine&>(*table_[static_cast<std::size_t>(a)]);
        return const_cast<Engine&>(*engines_.front());
    }

  private:
    // Owns the engines, in the order of the materials, with the NaN engine last if it was
    // requested.
    std::vector<EnginePtr> engines_;
    // Plain pointers to engines that engines_ keeps alive, indexed by attribute.
    std::vector<Engine const*> table_;
    // Parallel to table_, and needed because a gap there holds the first engine and looks like an
    // owned entry.
    std::vector<bool> covered_;
};

template <CffEngineValueType V>
class CffMaterialEngine
    : public CffMaterialEngineBase<V>,
      public CffMaterialEngine_detail::EngineKind<V, CffMaterialEngine<V>>::type
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        requires(V == CffEngineValueType::Scalar)
    {
        double result = 0.0;
        // A true return means the callback has stored the value; otherwise the attribute of T
        // itself selects the engine.
        if (onAdjacentVolume(T, inside(), [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
                result = this->engineFor(volume).Eval(volume, point);
            }))
            return result;
        return this->engineFor(T).Eval(T, ip);
    }

    void evaluate(mfem::Vector& value, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        requires(V == CffEngineValueType::Vector)
    {
        if (onAdjacentVolume(T, inside(), [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
                this->engineFor(volume).Eval(value, volume, point);
            }))
            return;
        this->engineFor(T).Eval(value, T, ip);
    }

    void evaluate(mfem::DenseMatrix& value, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        requires(V == CffEngineValueType::Matrix)
    {
        if (onAdjacentVolume(T, inside(), [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
                this->engineFor(volume).Eval(value, volume, point);
            }))
            return;
        this->engineFor(T).Eval(value, T, ip);
    }

    std::function<bool(int)> inside() const
    {
        // The function captures this, so it must not outlive the engine.
        return [this](int attribute) { return this->covers(attribute); };
    }
};

} // namespace vornel
