#pragma once
// The circuit blocks that circuit-coupled coils add to the magnetic models' block systems.
// Each block is the negated Newton linearisation of the coil's circuit equation with respect
// to the field increment and the circuit variable's increment: a coupling column in the
// field rows (its transpose is the circuit row), a small dense circuit matrix and the
// circuit residual. Circuit right-hand sides are per-process partial sums; terms of the coil
// as a whole (voltage, resistance, current) are added on the main process only.
#include "Numerics/Solvers/LinearSystemContribution.hpp"

#include <memory>
#include <vector>

namespace vornel::Electromagnetics::ExcitationCoil {

class CoilSpecification;

namespace LinearSystemContributions {

// Time domain, circuit variable the coil current: V = R I + (Psi - Psi_old)/dt.
std::shared_ptr<BlockSubMatrix> contributeStrandedVoltageCoil(CoilSpecification const& coil,
                                                              BlockSystemView const& view, int blockIndex);
// Time domain, circuit variable the compensation voltage that cancels the net induced
// current through the solid conductor.
std::shared_ptr<BlockSubMatrix> contributeSolidCurrentCoil(CoilSpecification const& coil, BlockSystemView const& view,
                                                           int blockIndex);
// Time domain, a solid coil of several pieces in series driven by a voltage: circuit
// variables each piece's voltage and the coil current.
std::shared_ptr<BlockSubMatrix> contributeSolidVoltageCoil(CoilSpecification const& coil, BlockSystemView const& view,
                                                           int blockIndex);
// The conductance of each piece of a solid coil for the unit voltage across it, the same on
// every process. Collective.
std::vector<double> pieceConductances(CoilSpecification const& coil);
// Time harmonic, circuit variable the complex current (real, imaginary): V = R I + j omega Psi.
std::shared_ptr<BlockSubMatrix> contributeHarmonicStrandedVoltageCoil(CoilSpecification const& coil,
                                                                      BlockSystemView const& view, int blockIndex);
// Time harmonic, circuit variable the complex compensation voltage divided by omega.
std::shared_ptr<BlockSubMatrix> contributeHarmonicSolidCurrentCoil(CoilSpecification const& coil,
                                                                   BlockSystemView const& view, int blockIndex);
// Time harmonic, the voltage-driven solid coil of several pieces: each piece's complex
// voltage divided by omega, then the complex coil current.
std::shared_ptr<BlockSubMatrix> contributeHarmonicSolidVoltageCoil(CoilSpecification const& coil,
                                                                   BlockSystemView const& view, int blockIndex);

} // namespace LinearSystemContributions

} // namespace vornel::Electromagnetics::ExcitationCoil
