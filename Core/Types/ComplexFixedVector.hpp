#pragma once
// A complex 3-vector whose numbers live inside the object, interleaved as real and
// imaginary part of each component in turn. Used for far fields and complex report values.
#include "Core/Serialization/Admitted.hpp"

#include <nlohmann/json.hpp>

#include <complex>
#include <iosfwd>

namespace vornel {

class ComplexFixedVector
{
  public:
    // What a script may give; the library's own arithmetic is not checked, so the checks are
    // made where a script's numbers enter (the bindings, the classes that take a vector).
    static constexpr auto Admits = admits(Range::finite("x"), Range::finite("y"), Range::finite("z"));
    ComplexFixedVector() = default;
    ComplexFixedVector(std::complex<double> x, std::complex<double> y, std::complex<double> z) : data_{x, y, z} {}

    static constexpr int Size() { return 3; }

    std::complex<double>& operator()(int i) { return data_[i]; }
    std::complex<double> const& operator()(int i) const { return data_[i]; }
    std::complex<double>& operator[](int i) { return data_[i]; }
    std::complex<double> const& operator[](int i) const { return data_[i]; }

    std::complex<double>* GetData() { return data_; }
    std::complex<double> const* GetData() const { return data_; }

    ComplexFixedVector& operator+=(ComplexFixedVector const& other)
    {
        for (int i = 0; i < 3; ++i) data_[i] += other.data_[i];
        return *this;
    }

    ComplexFixedVector& operator*=(std::complex<double> factor)
    {
        for (auto& component : data_) component *= factor;
        return *this;
    }

    ComplexFixedVector& operator*=(double factor)
    {
        for (auto& component : data_) component *= factor;
        return *this;
    }

    ComplexFixedVector& operator/=(double divisor)
    {
        for (auto& component : data_) component /= divisor;
        return *this;
    }

  private:
    std::complex<double> data_[3] = {};
};

// Complex multiplication of every component, with the standard recovery of infinities.
inline ComplexFixedVector operator*(std::complex<double> factor, ComplexFixedVector vector)
{
    vector *= factor;
    return vector;
}

// "[1 + 2 j, 3 - 4 j, 0 + 0 j]": '-' only for an imaginary part that compares below zero,
// so -0.0 and NaN get '+'.
std::ostream& operator<<(std::ostream& os, ComplexFixedVector const& vector);

// {"X": {"Real": .., "Imag": ..}, "Y": .., "Z": ..}; every member is required when reading.
void to_json(nlohmann::json& json, ComplexFixedVector const& vector);
void from_json(nlohmann::json const& json, ComplexFixedVector& vector);

} // namespace vornel

// A complex number is the object {"Real": .., "Imag": ..}.
template <>
struct nlohmann::adl_serializer<std::complex<double>>
{
    static void to_json(nlohmann::json& json, std::complex<double> const& value)
    {
        json = nlohmann::json{{"Real", value.real()}, {"Imag", value.imag()}};
    }

    static void from_json(nlohmann::json const& json, std::complex<double>& value)
    {
        value = {json.at("Real").get<double>(), json.at("Imag").get<double>()};
    }
};
