/*
 * Inverts rigid transforms, passes their entries to admission checks and converts them to and from
 * JSON, and supplies the outer and matrix products. Both JSON directions build keys from the same
 * axis letters, so a change to one must be matched in the other. Results are built in new objects,
 * so the inputs are not altered.
 */
#include "Core/Types/RigidTransform.hpp"

#include "Core/Serialization/Properties.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <string>

namespace vornel::Types {

namespace {

constexpr std::array<char const*, 3> axis{"X", "Y", "Z"};

} // namespace

void admitTransform(Admission& admission, RigidTransform const& transform)
{
    auto const& r = transform.rotation;
    // The rotation is listed row by row, not in the column order of its storage.
    admission
        .vector("translation", std::array{transform.translation(0), transform.translation(1), transform.translation(2)})
        .matrix("rotation", std::array{r(0, 0), r(0, 1), r(0, 2), r(1, 0), r(1, 1), r(1, 2), r(2, 0), r(2, 1), r(2, 2)});
}

RigidTransform inverse(RigidTransform const& transform)
{
    RigidTransform result;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) result.rotation(i, j) = transform.rotation(j, i);
    // The translation needs the transposed rotation, so that must be complete first. With an
    // identity rotation, a translation of (1, 2, 3) becomes (-1, -2, -3).
    for (int i = 0; i < 3; ++i)
    {
        double sum = 0.0;
        for (int j = 0; j < 3; ++j) sum += result.rotation(i, j) * transform.translation(j);
        result.translation(i) = -sum;
    }
    return result;
}

void to_json(nlohmann::json& json, RigidTransform const& transform)
{
    nlohmann::json rotation = nlohmann::json::object();
    // Here "XY" is row X, column Y, whereas FixedMatrix::save uses "XY" for row Y, column X.
    // Exchanging the two layouts would transpose the rotation.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            rotation[std::string(axis[i]) + axis[j]] = static_cast<double>(transform.rotation(i, j));
    nlohmann::json translation = nlohmann::json::object();
    for (int i = 0; i < 3; ++i) translation[axis[i]] = static_cast<double>(transform.translation(i));
    json = nlohmann::json::object();
    json["Rotation"] = std::move(rotation);
    json["Translation"] = std::move(translation);
}

RigidTransform loadTransform(Properties const& properties, std::string_view key)
{
    RigidTransform result;
    properties.load(result, key);
    return result;
}

namespace {

// The library would read a boolean as 0 or 1; a transform's entries are numbers only.
double number(nlohmann::json const& value)
{
    if (!value.is_number())
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                                 &value);
    return value.get<double>();
}

} // namespace

void from_json(nlohmann::json const& json, RigidTransform& transform)
{
    // Filling a local first means that a missing or non-numeric entry throws before the caller's
    // transform is touched.
    RigidTransform result;
    auto const& rotation = json.at("Rotation");
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) result.rotation(i, j) = number(rotation.at(std::string(axis[i]) + axis[j]));
    auto const& translation = json.at("Translation");
    for (int i = 0; i < 3; ++i) result.translation(i) = number(translation.at(axis[i]));
    transform = result;
}

} // namespace vornel::Types

namespace vornel {

FixedMatrix outer(FixedVector const& a, FixedVector const& b)
{
    FixedMatrix m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) = a(i) * b(j);
    return m;
}

FixedMatrix operator*(FixedMatrix const& a, FixedMatrix const& b)
{
    // A separate result keeps the operands intact while they are read, so a and b may be the same
    // matrix.
    FixedMatrix c;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
        {
            double sum = 0.0;
            // fma rounds once per step instead of after both the product and the sum, so a plain
            // multiply and add could change the last digits.
            for (int k = 0; k < 3; ++k) sum = std::fma(a(i, k), b(k, j), sum);
            c(i, j) = sum;
        }
    return c;
}

} // namespace vornel
