#pragma once
// The result of every report and the sample of every monitor: a real or complex scalar,
// 3-vector or matrix, with its type code and a validity status. A report computes its
// process-local part and combines it over all processes with `collect`.
#include "Core/Serialization/Properties.hpp"
#include "Core/Types/ComplexFixedVector.hpp"
#include "Core/Types/ComplexMatrix.hpp"
#include "Core/Types/FixedVector.hpp"

#include <linalg/densemat.hpp>
#include <nlohmann/json.hpp>

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <variant>

namespace vornel {

// Saved as numbers; the codes do not follow the order of the content alternatives.
enum class ValueType : std::uint8_t
{
    Undefined = 0,
    Scalar = 1,
    Vector = 2,
    Tensor = 3,
    Complex = 4,
    ComplexTensor = 5,
    ComplexVector = 6,
};

enum class ValueStatus : std::uint8_t
{
    Valid = 0,
    Unassigned = 1,
    // At least one process had no valid value when the value was combined.
    Error = 2,
};

class Value : public SerializationTrait
{
  public:
    using Content =
        std::variant<double, FixedVector, mfem::DenseMatrix, std::complex<double>, ComplexFixedVector, ComplexMatrix>;

    Value() = default;

    Value(double value, ValueStatus status);
    Value(FixedVector value, ValueStatus status);
    Value(mfem::DenseMatrix value, ValueStatus status);
    Value(std::complex<double> value, ValueStatus status);
    Value(ComplexFixedVector value, ValueStatus status);
    Value(ComplexMatrix value, ValueStatus status);

    Value(double value);
    Value(FixedVector const& value);
    Value(mfem::DenseMatrix value);
    Value(std::complex<double> value);
    Value(ComplexFixedVector const& value);
    Value(ComplexMatrix const& value);

    static Value NewComplex(double real, double imag);

    ValueType getType() const { return type_; }
    ValueStatus getStatus() const { return status_; }
    bool isValid() const { return status_ == ValueStatus::Valid && type_ != ValueType::Undefined; }

    Content const& getValue() const;

    double const& Scalar() const;
    FixedVector const& Vector() const;
    mfem::DenseMatrix const& Tensor() const;
    std::complex<double> const& Complex() const;
    ComplexMatrix const& ComplexTensor() const;
    ComplexFixedVector const& ComplexVector() const;

    // Valid, every number zero, type and shape kept.
    void zero();

    // Collective: sums the content over all processes; if any process holds no valid value,
    // or the processes' contents differ in type or matrix shape, every process marks its
    // value as an error instead and keeps its content.
    void collect();

    // Collective: if any process holds no valid value, every process marks its value as an
    // error. Returns true when all were valid.
    bool agreeOnStatus();

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    friend Value operator*(Value const& value, double factor);
    friend Value& operator+=(Value& left, Value const& right);
    friend Value& operator/=(Value& value, double divisor);

  private:
    Content content_{0.0};
    ValueType type_ = ValueType::Undefined;
    ValueStatus status_ = ValueStatus::Unassigned;
};

Value operator*(Value const& value, double factor);
Value& operator+=(Value& left, Value const& right);
Value operator+(Value left, Value const& right);
Value& operator/=(Value& value, double divisor);

nlohmann::json valueToJson(Value const& value);
Value valueFromJson(nlohmann::json const& json);

std::ostream& operator<<(std::ostream& os, Value const& value);

} // namespace vornel
