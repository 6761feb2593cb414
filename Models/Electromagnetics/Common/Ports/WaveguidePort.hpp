#pragma once
// The guided modes of a waveguide port: the cross-section where a waveguide ends on a
// boundary of the 3-D model. The constructor cuts the port surface out of the model mesh,
// solves the port's complex generalized eigenproblem for the transverse (H(curl)) and
// longitudinal (H1) field by shift-invert subspace iteration, and keeps the leading
// eigenpairs as normalised modes; afterwards the port only hands them out. Construction is
// collective: every process builds the same ports in the same order.
#include "Models/Electromagnetics/Common/Ports/PortModes.hpp"

#include <memory>
#include <string_view>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class Marker;
}

namespace vornel::Electromagnetics::Common {

class WaveguidePort
{
  public:
    // `essentialAttributes`: boundary attributes of the model mesh whose faces close the
    // port's cross-section (conductor walls, other ports). The three tensors are evaluated
    // by element attribute; the port elements take the attribute of the volume element
    // behind them. A face of a few cells may hold fewer modes than were asked for: the port
    // keeps the ones it found, and a caller that reads a mode checks `numberOfModes()` first.
    WaveguidePort(int numberOfModes, Marker const& portMarker, mfem::Array<int> const& essentialAttributes,
                  double frequency, std::shared_ptr<const mfem::MatrixCoefficient> const& permittivity,
                  std::shared_ptr<const mfem::MatrixCoefficient> const& conductivity,
                  std::shared_ptr<const mfem::MatrixCoefficient> const& reluctivity, mfem::ParFiniteElementSpace& space,
                  int order);
    ~WaveguidePort();
    WaveguidePort(WaveguidePort const&) = delete;
    WaveguidePort& operator=(WaveguidePort const&) = delete;

    // Modes in increasing real part of their eigenvalue, -Re(beta^2): mode 0 is the
    // fundamental, the lowest cut-off, however lossy the filling. The index must lie among
    // the port's modes.
    std::shared_ptr<HybridPortMode> getMode(int index) const;
    int numberOfModes() const { return static_cast<int>(modes_.size()); }
    std::vector<PortEigenmode> const& getEigenpairs() const { return eigenpairs_; }

    // beta_k = |Re sqrt(-lambda_k)|: neighbours in solver order closer than 1 % of the first
    // (whose beta is positive) flag each other.
    static std::vector<bool> degeneracyFlags(std::vector<std::complex<double>> const& eigenvalues);

  private:
    std::vector<PortEigenmode> eigenpairs_;
    std::vector<std::shared_ptr<HybridPortMode>> modes_;
};

// Refuses, naming `owner`, a port that holds fewer than `wanted` modes: the modes past the
// ones its face holds do not exist to be read. `order` is the port's element order.
void requirePortModes(WaveguidePort const& port, int wanted, int order, std::string_view owner);

} // namespace vornel::Electromagnetics::Common
