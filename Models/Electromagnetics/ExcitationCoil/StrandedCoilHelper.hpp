#pragma once
// Equilibration of stranded coils: the per-cell coil conductivity is adjusted until one unit
// of current gives |J| = 1/A(x) in every measured cell, A the local bundle cross-section, so
// that the current spreads over each cross-section as the unresolved wires carry it.
#include <memory>
#include <vector>

namespace vornel::Electromagnetics::ExcitationCoil {

class CoilSpecification;
class ExcitationCoilModel;

namespace StrandedCoilHelper {

// Works in each coil's own layer of the model's coil potential, which the potential-flux
// engine reads.
void solveStrandedCoilEquilibration(ExcitationCoilModel const& model,
                                    std::vector<std::shared_ptr<CoilSpecification>> const& coils);
// One conductivity update of one coil from its present coil potential. Collective.
void adjustCoilConductivity(ExcitationCoilModel const& model, CoilSpecification const& coil);

} // namespace StrandedCoilHelper

} // namespace vornel::Electromagnetics::ExcitationCoil
