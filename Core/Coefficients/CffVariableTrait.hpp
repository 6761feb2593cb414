/*
 * Sets out what a coefficient function must answer: its name, dimension, field support and kind of
 * value, and an engine that evaluates it. CffVariableTrait gathers the questions that do not
 * depend on the kind, CffVariableTraitT fixes the kind at compile time, and one class per kind
 * adds getEngine with the matching engine type. Whoever holds only the base can ask getEngineType
 * to learn which of those classes to cast to.
 */
#pragma once
// The interfaces of coefficient functions: named, typed quantities that hand out
// evaluation engines of the finite-element library's coefficient types.
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Types/Dimension.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// A declaration is enough here, because the class is only named as the target of a shared pointer.
class ComplexVectorCoefficient;

// The gap between Matrix and ComplexVector is deliberate: saved and bound values keep it.
enum class CffEngineValueType : std::uint8_t
{
    Scalar = 0,
    Vector = 1,
    Matrix = 2,
    SymmetricTensor = 3,
    ComplexVector = 4,
};

enum class FieldSupport : std::uint8_t
{
    Uniform = 0,
    PerCell = 1,
    Continuous = 2,
    Discontinuous = 3,
};

// Left undefined on purpose of the lookup: a kind without a specialization, such as
// SymmetricTensor, fails to compile when CffEnginePtr is formed for it.
template <CffEngineValueType V>
struct CoefficientTraits;

template <>
struct CoefficientTraits<CffEngineValueType::Scalar>
{
    using CffEngineType = mfem::Coefficient;
};
template <>
struct CoefficientTraits<CffEngineValueType::Vector>
{
    using CffEngineType = mfem::VectorCoefficient;
};
template <>
struct CoefficientTraits<CffEngineValueType::Matrix>
{
    using CffEngineType = mfem::MatrixCoefficient;
};
template <>
struct CoefficientTraits<CffEngineValueType::ComplexVector>
{
    using CffEngineType = ComplexVectorCoefficient;
};

// The engine is const, so those who share it cannot change it through this pointer.
template <CffEngineValueType V>
using CffEnginePtr = std::shared_ptr<typename CoefficientTraits<V>::CffEngineType const>;

class DimensionTrait
{
  public:
    virtual ~DimensionTrait() = default;
    virtual Dimension getDimension() const = 0;
};

class IsAvailableTrait
{
  public:
    virtual ~IsAvailableTrait() = default;
    virtual bool isAvailable() const = 0;
};

class FieldSupportTrait
{
  public:
    virtual ~FieldSupportTrait() = default;
    virtual FieldSupport getFieldSupport() const = 0;
};

class CffVariableTrait : public NameTrait, public DimensionTrait, public IsAvailableTrait, public FieldSupportTrait
{
  public:
    ~CffVariableTrait() override = default;
    std::string_view getName() const override = 0;
    virtual CffEngineValueType getEngineType() const = 0;
    // From here on come defaults: a function that overrides none of them is open to users,
    // available, continuous and has a default-constructed Dimension. One that is constant per cell
    // must override getFieldSupport, as the built-in cell quantities do.
    virtual bool isInternalOnly() const { return false; }
    bool isAvailable() const override { return true; }
    Dimension getDimension() const override { return {}; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Continuous; }
};

template <CffEngineValueType V>
class CffVariableTraitT : public CffVariableTrait
{
  public:
    // The same kind as getEngineType returns, but usable in templates without an object.
    static constexpr CffEngineValueType engineValueType = V;
    CffEngineValueType getEngineType() const override { return V; }
};

class CffScalarVariableTrait : public CffVariableTraitT<CffEngineValueType::Scalar>
{
  public:
    virtual CffEnginePtr<CffEngineValueType::Scalar> getEngine() const = 0;
};

class CffVectorVariableTrait : public CffVariableTraitT<CffEngineValueType::Vector>
{
  public:
    virtual CffEnginePtr<CffEngineValueType::Vector> getEngine() const = 0;
};

class CffMatrixVariableTrait : public CffVariableTraitT<CffEngineValueType::Matrix>
{
  public:
    virtual CffEnginePtr<CffEngineValueType::Matrix> getEngine() const = 0;
};

class CffComplexVectorVariableTrait : public CffVariableTraitT<CffEngineValueType::ComplexVector>
{
  public:
    virtual CffEnginePtr<CffEngineValueType::ComplexVector> getEngine() const = 0;
};

// User functions that are saved with the objects holding them.
class CffScalarVariableInputTrait : public CffScalarVariableTrait, public SerializableObject, public SerializationTrait
{
  public:
    using SerializableObject::SerializableObject;
};

class CffVectorVariableInputTrait : public CffVectorVariableTrait, public SerializableObject, public SerializationTrait
{
  public:
    using SerializableObject::SerializableObject;
};

class CffMatrixVariableInputTrait : public CffMatrixVariableTrait, public SerializableObject
{
  public:
    using SerializableObject::SerializableObject;
};

// Mixin of engines that know the polynomial degree of their values: 0 constant,
// positive a degree per element, -1 unknown or not polynomial.
class CoefficientOrderTrait
{
  public:
    virtual ~CoefficientOrderTrait() = default;
    virtual int coefficientOrder() const = 0;
};

// The order of an engine: its CoefficientOrderTrait answer, or -1 without one.
template <typename Engine>
int coefficientOrderOf(Engine const& engine)
{
    // The cast looks at the engine's real type, so a reference to a library base class works as
    // long as that class is polymorphic. An engine for a constant tensor that answers 0 gives 0
    // here; one without the trait gives -1.
    auto const* trait = dynamic_cast<CoefficientOrderTrait const*>(&engine);
    return trait ? trait->coefficientOrder() : -1;
}

// Describes a coefficient by plain values, with the dimension as text rather than as a Dimension.
struct CoefficientProperty
{
    std::string name;
    CffEngineValueType type = CffEngineValueType::Scalar;
    std::string dimension;
};

} // namespace vornel
