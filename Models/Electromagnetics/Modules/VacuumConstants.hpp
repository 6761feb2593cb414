#pragma once
// The vacuum constants of the electromagnetic modules: this mu0, not 4 pi 1e-7, and its
// reciprocal held as a constant of its own (not computed), so that the modules' tensors
// and saved results reproduce bit for bit.
namespace vornel::Electromagnetics::Modules {

inline constexpr double mu0 = 1.25663706212e-6; // H/m
inline constexpr double nu0 = 795774.7150262763; // m/H

} // namespace vornel::Electromagnetics::Modules
