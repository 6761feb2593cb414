#pragma once
// The primary unknown of the magnetic models, shared by the time-harmonic and time-domain
// formulations and saved by enumerator name.
#include <cstdint>

namespace vornel::Electromagnetics::Common {

enum class Formulation : std::uint8_t
{
    // Magnetic vector potential A on H(curl).
    A = 0,
    // Current vector potential T in the conductors and reduced scalar potential Omega everywhere.
    TOmega = 1,
};

} // namespace vornel::Electromagnetics::Common
