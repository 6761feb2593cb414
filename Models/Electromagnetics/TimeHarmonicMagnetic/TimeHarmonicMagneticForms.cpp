/*
 * Builds complex loads as pairs of real MFEM linear form integrators, one for each part. A kind
 * tag supplies only the integrator type, and the shared template holds the rest: it checks the
 * coefficients, keeps them alive and gives each integrator away once. The two public classes add
 * their own name, which appears in the error message.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticForms.hpp"

#include "Core/Weakforms/IntegratorsFA.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

namespace detail {

// The fast load reads the basis from its cached reference tables instead of evaluating it at
// every point of every cell: the same rule and the same products.
struct DomainLoad
{
    using Integrator = Core::WeakForms::detail::VectorFEDomainLFIntegratorFA;
};

struct BoundaryTangentLoad
{
    using Integrator = mfem::VectorFEBoundaryTangentLFIntegrator;
};

template <typename Kind>
ComplexVectorLoad<Kind>::ComplexVectorLoad(Marker const& marker, std::shared_ptr<mfem::VectorCoefficient const> real,
                                           std::shared_ptr<mfem::VectorCoefficient const> imag, char const* kind)
    : LinearFormComplex(marker), real_(std::move(real)), imag_(std::move(imag))
{
    // Checked before the two lines below dereference the pointers.
    if (!real_ || !imag_)
        throw std::invalid_argument(
            std::format("{}: the real and the imaginary coefficient must both be given.", kind));
    using Integrator = typename Kind::Integrator;
    // MFEM's integrator keeps a reference to its coefficient, so real_ and imag_ stay as members
    // to keep both alive after the integrators are handed over.
    real_integrator_ = std::make_unique<Integrator>(const_cast<mfem::VectorCoefficient&>(*real_));
    imag_integrator_ = std::make_unique<Integrator>(const_cast<mfem::VectorCoefficient&>(*imag_));
}

// Defined here, where the integrator type is complete, as unique_ptr needs to delete one that was
// never handed over.
template <typename Kind>
ComplexVectorLoad<Kind>::~ComplexVectorLoad() = default;

template <typename Kind>
mfem::LinearFormIntegrator* ComplexVectorLoad<Kind>::getIntegratorReal()
{
    return real_integrator_.release();
}

template <typename Kind>
mfem::LinearFormIntegrator* ComplexVectorLoad<Kind>::getIntegratorImag()
{
    return imag_integrator_.release();
}

// The template bodies are visible in this source alone, so each kind used by a derived class needs
// its instantiation here.
template class ComplexVectorLoad<DomainLoad>;
template class ComplexVectorLoad<BoundaryTangentLoad>;

} // namespace detail

ComplexElectricCurrentDensitySourceForm::ComplexElectricCurrentDensitySourceForm(
    Marker const& marker, std::shared_ptr<mfem::VectorCoefficient const> real,
    std::shared_ptr<mfem::VectorCoefficient const> imag)
    : ComplexVectorLoad(marker, std::move(real), std::move(imag), "ComplexElectricCurrentDensitySourceForm")
{
}

TangentialMagneticFieldBoundaryFormComplex::TangentialMagneticFieldBoundaryFormComplex(
    Marker const& marker, std::shared_ptr<mfem::VectorCoefficient const> real,
    std::shared_ptr<mfem::VectorCoefficient const> imag)
    : ComplexVectorLoad(marker, std::move(real), std::move(imag), "TangentialMagneticFieldBoundaryFormComplex")
{
}

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
