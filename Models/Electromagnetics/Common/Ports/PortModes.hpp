#pragma once
// The modes of a waveguide port. An eigenpair of the port problem fixes its field only up
// to a complex factor; a mode fixes that factor from the field itself (global phase, sign,
// unit modal power) and writes its fields into the 3-D model's H(curl) space through the
// port's submesh. A mode's fields live on the port's spaces: use a mode only while its
// port exists.
#include "Core/Coefficients/ComplexVectorCoefficient.hpp"

#include <complex>
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class FeSpaceHCurl;
class FeSpaceHOne;
} // namespace vornel

namespace vornel::Electromagnetics::Common {

// One raw eigenpair of the port problem, lambda = -gamma^2, with the eigenvector's local
// part: the port H(curl) true dofs (e_t) first, then the port H1 true dofs (e_z).
struct PortEigenmode
{
    std::complex<double> eigenvalue;
    mfem::ComplexVector eigenvector;
    std::shared_ptr<mfem::ParSubMesh> mesh;
    std::shared_ptr<FeSpaceHCurl> hcurlSpace;
    std::shared_ptr<FeSpaceHOne> h1Space;
    // A port cut from a locally refined mesh has edges that end halfway along a neighbour's:
    // its own spaces leave the two sides of such an edge untied. Its eigenvector then holds
    // the model spaces' true dofs on the port, which these spread onto the port spaces' dofs.
    // Null where the eigenvector holds the port spaces' own true dofs.
    std::shared_ptr<mfem::HypreParMatrix> hcurlProlongation;
    std::shared_ptr<mfem::HypreParMatrix> h1Prolongation;
};

class HybridPortMode
{
  public:
    // Collective. `omega` is the angular frequency, `reluctivity` the model's 3x3 tensor.
    HybridPortMode(PortEigenmode const& eigenmode, bool degenerate, double omega,
                   std::shared_ptr<const mfem::MatrixCoefficient> const& reluctivity);
    ~HybridPortMode();
    HybridPortMode(HybridPortMode const&) = delete;
    HybridPortMode& operator=(HybridPortMode const&) = delete;

    std::complex<double> getPropagationConstant() const { return propagation_constant_; }
    bool isDegenerate() const { return degenerate_; }

    // Each writes its field into the port dofs of E, a complex field on the parent mesh's
    // H(curl) space; every other dof keeps its value. Collective.
    void transferTransverseField(mfem::ParComplexGridFunction& E) const;
    void transferLongitudinalGradient(mfem::ParComplexGridFunction& E) const;
    // e_t - grad_t e_z / gamma^2.
    void transferIncidentField(mfem::ParComplexGridFunction& E) const;

    // The ratio of the transverse electric field to the transverse magnetic field of the
    // mode, from its unit power: the integral of |e_t - grad_t e_z / gamma^2|^2 over the port,
    // halved. omega mu / beta for a TE mode, the medium's impedance for a TEM one. Collective.
    double waveImpedance() const;

    mfem::ParComplexGridFunction const& getTransverseField() const { return *transverse_field_; }
    mfem::ParComplexGridFunction const& getLongitudinalGradient() const { return *longitudinal_gradient_; }

  private:
    std::complex<double> propagation_constant_;
    std::shared_ptr<mfem::ParComplexGridFunction> transverse_field_;
    std::shared_ptr<mfem::ParComplexGridFunction> longitudinal_gradient_;
    bool degenerate_ = false;
};

// gamma = sqrt(-lambda), the principal root (Re gamma >= 0); a lossless evanescent mode gets
// -i alpha, the branch that decays as exp(-i gamma z) and the limit of a lossy guide.
std::complex<double> propagationConstant(std::complex<double> eigenvalue);

// The integral over the port surface of a scalar engine: each element's own rule of the
// order of its H(curl) element + 1, summed over all processes. Collective.
double integrateOverPort(mfem::ParFiniteElementSpace const& portSpace, mfem::Coefficient const& integrand);

// The modal integral of a transverse field e_t and a longitudinal gradient g: the integral
// of conj(e_t) . nu X / (2 omega), X = i gamma e_t + g / (i gamma); its imaginary part is the
// power a propagating mode carries. Collective.
std::complex<double> modalIntegral(mfem::ParComplexGridFunction const& transverse,
                                   mfem::ParComplexGridFunction const& gradient, std::complex<double> gamma,
                                   double omega, std::shared_ptr<const mfem::MatrixCoefficient> const& reluctivity);

} // namespace vornel::Electromagnetics::Common
