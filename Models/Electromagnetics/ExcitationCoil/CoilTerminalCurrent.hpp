#pragma once
// The terminal current of a solid coil driven by a voltage, which no circuit computes: the
// magnetic model's total current density integrated against the gradient of the
// generalized source potential. That potential is 1 on the In terminal and falls to 0
// across the first cell layer, so its gradient points back to the terminal and the current
// entering the coil is minus the integral, in both magnetic models alike.
#include "Core/Types/Value.hpp"

namespace vornel::Electromagnetics::ExcitationCoil {

class CoilSpecification;
class ExcitationCoilModel;

// Real with the time-domain model, complex when a time-harmonic model is present.
// Collective; a fault on any process reaches all of them before the reduction.
Value integrateTerminalCurrent(ExcitationCoilModel const& model, CoilSpecification const& coil);

} // namespace vornel::Electromagnetics::ExcitationCoil
