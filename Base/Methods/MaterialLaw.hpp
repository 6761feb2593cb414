#pragma once
// Properties that depend on the temperature another model computes: a linear law around a
// reference temperature, or a table over temperature. The temperature engine is fetched
// from the coupling when an engine is asked for, so the provider must be set up first.
#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Types/Interpolation.hpp"
#include "Base/Methods/MethodTemplates.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/Table.hpp"

#include <cmath>
#include <memory>
#include <vector>

namespace vornel {

// A scalar engine as a 3x3 tensor: the value (or its reciprocal) on the diagonal.
class CffMatrixFromScalar
{
  public:
    class CffEngine : public MatrixEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        CffEngine(std::shared_ptr<mfem::Coefficient const> operand, bool invert)
            : MatrixEngine(3, 3), operand_(std::move(operand)), invert_(invert)
        {
            MFEM_VERIFY(operand_ != nullptr, "CffMatrixFromScalar: operand coefficient is null.");
            require_reentrant(*operand_, "CffMatrixFromScalar");
        }
        void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double x = const_cast<mfem::Coefficient&>(*operand_).Eval(T, ip);
            if (invert_) x = 1.0 / x;
            K.SetSize(3, 3);
            K = 0.0;
            K(0, 0) = K(1, 1) = K(2, 2) = x;
        }
        int coefficientOrder() const override
        {
            int const order = coefficientOrderOf(*operand_);
            if (order < 0) return -1;
            return invert_ && order != 0 ? -1 : order;
        }

      private:
        std::shared_ptr<mfem::Coefficient const> operand_;
        bool invert_;
    };
};

namespace Common {

namespace Laws {

struct Linear
{
    double y0 = 0.0;
    double alpha = 0.0;
    double T_ref = 0.0;
    double value(double T) const { return std::fma(alpha, T - T_ref, y0); }
};

struct Table
{
    std::shared_ptr<LinearInterpolation const> interpolation;
    double value(double T) const { return interpolation->evaluate(T); }
    double derivative(double T) const { return interpolation->evaluateDiff(T); }
};

template <typename Law>
struct Value
{
    Law law;
    double operator()(double T) const { return law.value(T); }
};

template <typename Law>
struct Derivative
{
    Law law;
    double operator()(double T) const { return law.derivative(T); }
};

using ScalarEnginePtr = std::shared_ptr<mfem::Coefficient const>;

template <typename Law>
ScalarEnginePtr law_value(Law law, ScalarEnginePtr temperature)
{
    return std::make_shared<CffCompositeScalar::CffEngine<Value<Law>, ScalarEnginePtr>>(Value<Law>{std::move(law)},
                                                                                         std::move(temperature));
}

inline ScalarEnginePtr law_derivative(Table law, ScalarEnginePtr temperature)
{
    return std::make_shared<CffCompositeScalar::CffEngine<Derivative<Table>, ScalarEnginePtr>>(
        Derivative<Table>{std::move(law)}, std::move(temperature));
}

} // namespace Laws

using Laws::law_derivative;
using Laws::law_value;

template <EngineType K>
MethodEnginePtr<K> lift_scalar_engine(std::shared_ptr<mfem::Coefficient const> scalar)
{
    if constexpr (K == EngineType::Scalar)
    {
        return scalar;
    }
    else
    {
        MFEM_VERIFY(scalar != nullptr, "CffMatrixFromScalar: operand coefficient is null.");
        require_reentrant(*scalar, "CffMatrixFromScalar");
        return std::make_shared<CffMatrixFromScalar::CffEngine>(std::move(scalar), false);
    }
}

// y(T) = y0 + alpha (T - T_ref). The record takes any numbers; a method made from it saves
// them, and a saved record holds no infinity or not-a-number (it would be written as null,
// which no load reads back), so the method refuses those (`admit`).
struct LinearTemperatureCoefficient
{
    static constexpr auto Saved = admits(Range::finite("reference_value", "ReferenceValue"),
                                         Range::finite("temperature_coefficient", "TemperatureCoefficient"),
                                         Range::finite("reference_temperature", "ReferenceTemperature"));
    void admit(std::string_view owner) const
    {
        Admission(Saved, std::string(owner))
            .number("reference_value", reference_value)
            .number("temperature_coefficient", temperature_coefficient)
            .number("reference_temperature", reference_temperature);
    }

    double reference_value = 0.0;
    double temperature_coefficient = 0.0;
    double reference_temperature = 0.0;
};

// Values at temperatures. As for the linear law, the record takes any columns and the method
// made from it refuses numbers a saved record cannot hold.
struct TemperatureTable
{
    static constexpr auto Saved = admits(Range::finite("temperature"), Range::finite("values"));
    void admit(std::string_view owner) const
    {
        Admission(Saved, std::string(owner)).table("temperature", temperature, "values", values);
    }

    std::vector<double> temperature;
    std::vector<double> values;
};

template <typename Derived, EngineType K>
class MethodScalarLinearTemperatureCoefficient : public KeyedMethod<Derived>, public virtual EngineSelector<K>::Trait
{
  public:
    explicit MethodScalarLinearTemperatureCoefficient(LinearTemperatureCoefficient const& law)
        : reference_value_(law.reference_value),
          temperature_coefficient_(law.temperature_coefficient), reference_temperature_(law.reference_temperature)
    {
        law.admit(ownerName<Derived>());
        admitReferenceValue();
    }
    explicit MethodScalarLinearTemperatureCoefficient(Properties const& properties)
        : KeyedMethod<Derived>(properties)
    {
        MethodScalarLinearTemperatureCoefficient::load(properties);
    }

    MethodEnginePtr<K> getMethod() const override
    {
        auto temperature = Coupling::temperature(Derived::ClassKey);
        Laws::Linear law{reference_value_, temperature_coefficient_, reference_temperature_};
        return lift_scalar_engine<K>(law_value(law, std::move(temperature)));
    }

    void load(Properties const& properties) override
    {
        properties.load(reference_value_, "ReferenceValue");
        properties.load(temperature_coefficient_, "TemperatureCoefficient");
        properties.load(reference_temperature_, "ReferenceTemperature");
        getLaw().admit(ownerName<Derived>());
        admitReferenceValue();
    }
    void save(Properties& properties) const override
    {
        this->saveClassName(properties);
        properties.save("ReferenceValue", reference_value_);
        properties.save("TemperatureCoefficient", temperature_coefficient_);
        properties.save("ReferenceTemperature", reference_temperature_);
    }

    LinearTemperatureCoefficient getLaw() const
    {
        return {reference_value_, temperature_coefficient_, reference_temperature_};
    }

  private:
    // A method that states the range of its values (`Derived::Admits`, its first row) holds the
    // law's value at its reference to it, as its constant and its table are held.
    void admitReferenceValue() const
    {
        if constexpr (requires { Derived::Admits; })
        {
            static constexpr auto rows = Derived::Admits;
            Admission(rows, std::string(ownerName<Derived>())).number(rows[0].argument, reference_value_);
        }
    }

    double reference_value_ = 0.0;
    double temperature_coefficient_ = 0.0;
    double reference_temperature_ = 0.0;
};

template <typename Derived, EngineType K>
class MethodScalarTemperatureTable : public KeyedMethod<Derived>, public virtual EngineSelector<K>::Trait
{
  public:
    // The values are the argument of the first of `Derived::Admits`.
    explicit MethodScalarTemperatureTable(TemperatureTable const& table)
    {
        table.admit(ownerName<Derived>());
        setTable(vornel::Table(table.temperature, table.values));
    }
    explicit MethodScalarTemperatureTable(Properties const& properties)
        : KeyedMethod<Derived>(properties)
    {
        MethodScalarTemperatureTable::load(properties);
    }

    MethodEnginePtr<K> getMethod() const override
    {
        auto temperature = Coupling::temperature(Derived::ClassKey);
        return lift_scalar_engine<K>(law_value(Laws::Table{interpolation_}, std::move(temperature)));
    }

    // The derivative of the table with respect to temperature, as a scalar engine.
    std::shared_ptr<mfem::Coefficient const> getLinearization() const
    {
        return law_derivative(Laws::Table{interpolation_}, Coupling::temperature(Derived::ClassKey));
    }

    void load(Properties const& properties) override
    {
        vornel::Table table;
        properties.load(table, "Table");
        setTable(std::move(table));
    }
    void save(Properties& properties) const override
    {
        this->saveClassName(properties);
        properties.save("Table", table_);
    }

    vornel::Table const& getTable() const { return table_; }

  private:
    void setTable(vornel::Table table)
    {
        // Its numbers; the interpolation refuses columns of different lengths or a temperature
        // given twice.
        Admission(TemperatureTable::Saved, std::string(ownerName<Derived>()))
            .table("temperature", table.getX(), "values", table.getY());
        static constexpr auto rows = methodAdmits<Derived>();
        Admission(rows, std::string(ownerName<Derived>())).numbers(rows[0].argument, table.getY());
        auto interpolation = std::make_shared<LinearInterpolation const>(table.getX(), table.getY());
        table_ = std::move(table);
        interpolation_ = std::move(interpolation);
    }

    vornel::Table table_;
    std::shared_ptr<LinearInterpolation const> interpolation_;
};

} // namespace Common
} // namespace vornel
