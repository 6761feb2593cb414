#pragma once
// The complex loads of the time-harmonic magnetic equations: an impressed current density
// on a volume region, and a prescribed tangential magnetic field on a boundary region. The
// real integrator integrates the real coefficient and the imaginary one the imaginary
// coefficient, unscaled.
#include "Core/Weakforms/WeakForm.hpp"

#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

namespace detail {

// Both coefficients are required: an integrator without one would read through null.
template <typename Integrator>
class ComplexVectorLoad : public LinearFormComplex
{
  public:
    ComplexVectorLoad(Marker const& marker, std::shared_ptr<mfem::VectorCoefficient const> real,
                      std::shared_ptr<mfem::VectorCoefficient const> imag, char const* kind);
    ~ComplexVectorLoad() override;

    // Hand the integrator over to the caller; a second call gives null.
    mfem::LinearFormIntegrator* getIntegratorReal() override;
    mfem::LinearFormIntegrator* getIntegratorImag() override;

  private:
    std::shared_ptr<mfem::VectorCoefficient const> real_;
    std::shared_ptr<mfem::VectorCoefficient const> imag_;
    std::unique_ptr<mfem::LinearFormIntegrator> real_integrator_;
    std::unique_ptr<mfem::LinearFormIntegrator> imag_integrator_;
};

struct DomainLoad;
struct BoundaryTangentLoad;

} // namespace detail

// The integral of J . v over the elements of the marker.
class ComplexElectricCurrentDensitySourceForm : public detail::ComplexVectorLoad<detail::DomainLoad>
{
  public:
    ComplexElectricCurrentDensitySourceForm(Marker const& marker, std::shared_ptr<mfem::VectorCoefficient const> real,
                                            std::shared_ptr<mfem::VectorCoefficient const> imag);
};

// The integral of (n x f) . v over the boundary faces of the marker.
class TangentialMagneticFieldBoundaryFormComplex : public detail::ComplexVectorLoad<detail::BoundaryTangentLoad>
{
  public:
    TangentialMagneticFieldBoundaryFormComplex(Marker const& marker,
                                               std::shared_ptr<mfem::VectorCoefficient const> real,
                                               std::shared_ptr<mfem::VectorCoefficient const> imag);
};

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
