#pragma once
// The shared framework of material property methods: saved objects that say how a
// property is defined and hand out an engine for it. A concrete method derives from its
// physics area's method interface and from one template here instantiated over itself;
// the template reads the concrete class's key from its static member `ClassKey`.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/ConstantNumbersTrait.hpp"
#include "Core/Coefficients/PositionalNumbersTrait.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Coefficients/SymmetricEigenvalues.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <algorithm>
#include <format>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vornel {

// A scalar lifted to the 3x3 tensor value * identity.
class CffIsotropicTensor
{
  public:
    class CffEngine : public MatrixEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        explicit CffEngine(double value) : MatrixEngine(3, 3), value_(value) {}
        void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
        {
            K.SetSize(3, 3);
            K = 0.0;
            K(0, 0) = K(1, 1) = K(2, 2) = value_;
        }
        int coefficientOrder() const override { return 0; }

      private:
        double value_;
    };
};

namespace Common {

class MethodScalarTrait
{
  public:
    virtual ~MethodScalarTrait() = default;
    virtual std::shared_ptr<mfem::Coefficient const> getMethod() const = 0;
};

class MethodTensorTrait
{
  public:
    virtual ~MethodTensorTrait() = default;
    virtual std::shared_ptr<mfem::MatrixCoefficient const> getMethod() const = 0;
};

class MethodVectorTrait
{
  public:
    virtual ~MethodVectorTrait() = default;
    virtual std::shared_ptr<mfem::VectorCoefficient const> getMethod() const = 0;
};

// How a scalar-valued method hands out its value: as a scalar engine, or lifted to an
// isotropic 3x3 tensor for properties that the model treats as tensors.
enum class EngineType
{
    Scalar = 0,
    Tensor = 2,
};

template <EngineType K>
struct EngineSelector;
template <>
struct EngineSelector<EngineType::Scalar>
{
    using Engine = mfem::Coefficient;
    using Trait = MethodScalarTrait;
};
template <>
struct EngineSelector<EngineType::Tensor>
{
    using Engine = mfem::MatrixCoefficient;
    using Trait = MethodTensorTrait;
};

template <EngineType K>
using MethodEnginePtr = std::shared_ptr<typename EngineSelector<K>::Engine const>;

// The base of every method template: the concrete class's key is its class name, and the
// construction from a record is shared.
template <typename Derived>
class KeyedMethod : public SerializableObject, public virtual SerializationTrait
{
  public:
    using SerializableObject::SerializableObject;
    std::string_view getClassName() const override { return Derived::ClassKey; }
};

// The ranges a method class declares beside its key: its value first, or "x", "y" and "z" for
// a vector. One that declares none (a class made for a test) takes finite numbers.
template <typename Derived>
constexpr auto methodAdmits()
{
    if constexpr (requires { Derived::Admits; })
        return Derived::Admits;
    else
        return admits(Range::finite("value"), Range::finite("x"), Range::finite("y"), Range::finite("z"));
}

template <typename Derived, EngineType K>
class MethodScalarConstant : public KeyedMethod<Derived>,
                             public virtual EngineSelector<K>::Trait,
                             public ConstantNumbersTrait
{
  public:
    std::vector<double> heldNumbers() const override { return {value_}; }

    // The value is the argument of the first of the class's ranges.
    explicit MethodScalarConstant(double value) : value_(value)
    {
        static constexpr auto rows = methodAdmits<Derived>();
        admitted(rows, ownerName<Derived>(), rows[0].argument, value);
    }
    explicit MethodScalarConstant(Properties const& properties) : KeyedMethod<Derived>(properties)
    {
        MethodScalarConstant::load(properties);
    }

    MethodEnginePtr<K> getMethod() const override
    {
        if constexpr (K == EngineType::Scalar)
            return std::make_shared<CffConstantScalar::CffEngine>(value_);
        else
            return std::make_shared<CffIsotropicTensor::CffEngine>(value_);
    }

    void load(Properties const& properties) override { properties.load(value_, "Value"); }
    void save(Properties& properties) const override
    {
        this->saveClassName(properties);
        properties.save("Value", value_);
    }

    double getValue() const { return value_; }

  private:
    double value_ = 0.0;
};

template <typename Derived>
class MethodScalarZero : public KeyedMethod<Derived>, public virtual MethodScalarTrait
{
  public:
    using KeyedMethod<Derived>::KeyedMethod;

    std::shared_ptr<mfem::Coefficient const> getMethod() const override
    {
        return std::make_shared<CffConstantScalar::CffEngine>(0.0);
    }
    void load(Properties const&) override {}
    void save(Properties& properties) const override { this->saveClassName(properties); }
};

template <typename Derived>
class MethodTensorConstant : public KeyedMethod<Derived>, public virtual MethodTensorTrait, public ConstantNumbersTrait
{
  public:
    std::vector<double> heldNumbers() const override { return entriesOf(value_); }
    std::vector<double> signedNumbers() const override { return eigenvaluesOf(value_); }
    bool signsEigenvalues() const override { return true; }

    // The tensor is the argument of the first of the class's ranges: its entries finite, the
    // eigenvalues of its symmetric part in the argument's range.
    explicit MethodTensorConstant(FixedMatrix const& value) : value_(value) { admit(value_, false); }
    explicit MethodTensorConstant(Properties const& properties) : KeyedMethod<Derived>(properties)
    {
        MethodTensorConstant::load(properties);
    }

    std::shared_ptr<mfem::MatrixCoefficient const> getMethod() const override
    {
        return std::make_shared<CffConstantMatrix::CffEngine>(value_);
    }
    // A record's tensor is checked as a script's is: the registry checks numbers alone, and
    // a tensor is a record of its entries.
    void load(Properties const& properties) override
    {
        FixedMatrix value;
        properties.load(value, "Value");
        admit(value, true);
        value_ = value;
    }
    void save(Properties& properties) const override
    {
        this->saveClassName(properties);
        properties.save("Value", value_);
    }

    FixedMatrix const& getValue() const { return value_; }

  private:
    static std::vector<double> entriesOf(FixedMatrix const& value)
    {
        std::vector<double> numbers;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) numbers.push_back(value(i, j));
        return numbers;
    }
    static std::vector<double> eigenvaluesOf(FixedMatrix const& value)
    {
        double symmetric[9];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) symmetric[3 * i + j] = 0.5 * (value(i, j) + value(j, i));
        std::vector<double> eigenvalues(3);
        detail::symmetricEigenvalues(3, symmetric, eigenvalues.data());
        std::ranges::sort(eigenvalues);
        return eigenvalues;
    }
    static void admit(FixedMatrix const& value, bool fromRecord)
    {
        static constexpr auto rows = methodAdmits<Derived>();
        Admission(rows, std::string(ownerName<Derived>()))
            .fromRecord(fromRecord)
            .constant(rows[0].argument, entriesOf(value), eigenvaluesOf(value), true);
    }

    FixedMatrix value_;
};

template <typename Derived>
class MethodTensorZero : public KeyedMethod<Derived>, public virtual MethodTensorTrait
{
  public:
    using KeyedMethod<Derived>::KeyedMethod;

    std::shared_ptr<mfem::MatrixCoefficient const> getMethod() const override
    {
        return std::make_shared<CffConstantMatrix::CffEngine>(FixedMatrix::Null);
    }
    void load(Properties const&) override {}
    void save(Properties& properties) const override { this->saveClassName(properties); }
};

template <typename Derived>
class MethodVectorConstant : public KeyedMethod<Derived>, public virtual MethodVectorTrait, public ConstantNumbersTrait
{
  public:
    std::vector<double> heldNumbers() const override { return {value_(0), value_(1), value_(2)}; }
    std::vector<double> signedNumbers() const override { return {}; }

    // The components are the arguments "x", "y" and "z" of the class's ranges.
    MethodVectorConstant(double x, double y, double z) : value_(x, y, z)
    {
        static constexpr auto rows = methodAdmits<Derived>();
        Admission(rows, std::string(ownerName<Derived>())).number("x", x).number("y", y).number("z", z);
    }
    explicit MethodVectorConstant(Properties const& properties) : KeyedMethod<Derived>(properties)
    {
        MethodVectorConstant::load(properties);
    }

    std::shared_ptr<mfem::VectorCoefficient const> getMethod() const override
    {
        return std::make_shared<CffConstantVector::CffEngine>(value_);
    }
    void load(Properties const& properties) override
    {
        properties.load(value_(0), "X");
        properties.load(value_(1), "Y");
        properties.load(value_(2), "Z");
    }
    void save(Properties& properties) const override
    {
        this->saveClassName(properties);
        properties.save("X", value_(0));
        properties.save("Y", value_(1));
        properties.save("Z", value_(2));
    }

    FixedVector const& getValue() const { return value_; }

  private:
    FixedVector value_;
};

template <typename Derived>
class MethodVectorZero : public KeyedMethod<Derived>, public virtual MethodVectorTrait
{
  public:
    using KeyedMethod<Derived>::KeyedMethod;

    std::shared_ptr<mfem::VectorCoefficient const> getMethod() const override
    {
        return std::make_shared<CffConstantVector::CffEngine>(FixedVector::Null);
    }
    void load(Properties const&) override {}
    void save(Properties& properties) const override { this->saveClassName(properties); }
};

template <typename Derived>
class MethodVectorVariable : public KeyedMethod<Derived>, public virtual MethodVectorTrait
{
  public:
    explicit MethodVectorVariable(std::shared_ptr<CffVectorVariableInputTrait> function)
        : function_(std::move(function))
    {
    }
    explicit MethodVectorVariable(Properties const& properties) : KeyedMethod<Derived>(properties)
    {
        MethodVectorVariable::load(properties);
    }

    std::shared_ptr<mfem::VectorCoefficient const> getMethod() const override
    {
        if (!function_)
            throw std::runtime_error(std::format("{}: no coefficient function is set.", this->getClassName()));
        return function_->getEngine();
    }
    void load(Properties const& properties) override { Serialization::restore(properties, function_, "Cff"); }
    void save(Properties& properties) const override
    {
        this->saveClassName(properties);
        if (function_)
            properties.save("Cff", *function_);
        else
            properties.save("Cff", nlohmann::json(nullptr));
    }

    std::shared_ptr<CffVectorVariableInputTrait> const& getFunction() const { return function_; }

  private:
    std::shared_ptr<CffVectorVariableInputTrait> function_;
};

// A scalar property given by any scalar coefficient function. The function is saved with
// the method, so a restored method evaluates as the saved one did; a function that cannot
// be saved makes the save fail rather than write a record that loads back empty.
class MethodScalarFunction : public SerializableObject,
                             public SerializationTrait,
                             public virtual MethodScalarTrait,
                             public PositionalNumbersTrait
{
  public:
    VORNEL_CLASS_KEY("MethodScalarFunction")

    explicit MethodScalarFunction(std::shared_ptr<CffScalarVariableTrait> const& function);
    explicit MethodScalarFunction(Properties const& properties);

    std::shared_ptr<mfem::Coefficient const> getMethod() const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::shared_ptr<CffScalarVariableTrait> const& getFunction() const { return function_; }
    // The function's, when it is a formula of the position.
    std::shared_ptr<mfem::Coefficient const> positionalEngine() const override;

  private:
    std::shared_ptr<CffScalarVariableTrait> function_;
};

} // namespace Common
} // namespace vornel
