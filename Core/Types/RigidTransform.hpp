#pragma once
// A rigid motion T(x) = R·x + t of three-dimensional space. On a matching interface it
// maps side-1 positions onto side-0 positions. R is taken as orthonormal without a check:
// `inverse` uses its transpose. Its holder admits only finite entries (admitTransform).
#include "Core/Serialization/Admitted.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Types/FixedVector.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace vornel {
class Properties;
}

namespace vornel::Types {

struct RigidTransform
{
    // The identity. Set entry by entry rather than copied from FixedMatrix::Identity, so
    // that transforms built by static initialisers of other files are right too.
    RigidTransform()
    {
        rotation(0, 0) = rotation(1, 1) = rotation(2, 2) = 1.0;
    }
    RigidTransform(FixedMatrix const& r, FixedVector const& t) : rotation(r), translation(t) {}

    FixedMatrix rotation;
    FixedVector translation;
};

// The transform's translation and rotation admitted under the holder's "translation" and
// "rotation" arguments.
void admitTransform(Admission& admission, RigidTransform const& transform);

// The transform saved under `key` ({"Rotation": {"XX", ...}, "Translation": {"X", ...}}),
// read by the JSON library's conversion: a missing entry is its out-of-range error naming
// the key, an entry that is no number its type error.
RigidTransform loadTransform(Properties const& properties, std::string_view key);

// (Rᵀ, −Rᵀ·t): the inverse for an orthogonal R.
RigidTransform inverse(RigidTransform const& transform);

// {"Rotation": {"XX": R(0,0), "XY": R(0,1), ...}, "Translation": {"X", "Y", "Z"}}; the
// first letter of a rotation key names the row. Reading requires every key.
void to_json(nlohmann::json& json, RigidTransform const& transform);
void from_json(nlohmann::json const& json, RigidTransform& transform);

} // namespace vornel::Types

namespace vornel {

// M(i,j) = a_i·b_j.
FixedMatrix outer(FixedVector const& a, FixedVector const& b);

// The 3×3 product.
FixedMatrix operator*(FixedMatrix const& a, FixedMatrix const& b);

} // namespace vornel
