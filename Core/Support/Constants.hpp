#pragma once
// Physical constants in SI units, as the material laws and the Python module use them.
namespace vornel {

struct Constants
{
    static constexpr double pi = 3.141592653589793;
    // The CODATA 2018 value, not 4π·1e-7.
    static constexpr double vacuumPermeability = 1.25663706212e-06;
    // The double-precision reciprocal of vacuumPermeability.
    static constexpr double vacuumReluctivity = 795774.7150262763;
    static constexpr double vacuumPermittivity = 8.8541878128e-12;
    static constexpr double stefanBoltzmann = 5.670374419e-08;
};

} // namespace vornel
