#pragma once
// The largest material constants the electromagnetic models admit, beyond those of any
// material: past them the products the models form with the vacuum constants, the frequency
// and the element size lose their precision or overflow, and a run answers numbers that mean
// nothing.
namespace vornel::Electromagnetics {

// A relative permittivity or permeability (the largest of real materials lie near 1e6).
inline constexpr double maxRelativeConstant = 1e10;
// A conductivity in S/m (copper's is 6e7; superconductors have a model of their own).
inline constexpr double maxConductivity = 1e12;

} // namespace vornel::Electromagnetics
