#pragma once
// The generic complex forms: one integrator type instantiated twice, over the real and
// over the imaginary part of a complex coefficient, for the two parts of a sesquilinear
// or complex linear form. Unlike the real generic forms they carry no name, no rule of
// their own (the integrators keep their fallback orders) and no fast description.
#include "Core/Weakforms/GeneralForms.hpp"

#include <memory>
#include <type_traits>

namespace vornel::Core::WeakForms {

namespace detail {

// An integrator that carries the Newton-residual mark the complex manager's channel reads.
template <typename Integrator>
class ChannelMarkedIntegrator : public Integrator, public SolutionChannelMarks
{
  public:
    using Integrator::Integrator;
    ~ChannelMarkedIntegrator() override = default;

    bool reportsMatrices() const override { return true; }

    void AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                               mfem::DenseMatrix& elmat) override
    {
        Integrator::AssembleElementMatrix(el, T, elmat);
        if (auto* tap = matrixTap()) tap->element(T, elmat);
    }
};

// An integrator over the coefficient, or none when the coefficient is empty: a missing
// part of a complex coefficient is a zero part, which needs no integrator.
template <typename I, typename C>
std::unique_ptr<I> integratorOver(std::shared_ptr<C const> const& coefficient)
{
    return coefficient ? std::make_unique<I>(unconst(coefficient)) : nullptr;
}

} // namespace detail

template <typename Integrator>
class ComplexGeneralBilinearForm : public BilinearFormComplex
{
  public:
    using MyIntegrator = detail::ChannelMarkedIntegrator<Integrator>;

    ComplexGeneralBilinearForm(Marker const& marker, std::shared_ptr<mfem::Coefficient const> real,
                               std::shared_ptr<mfem::Coefficient const> imag)
        requires std::is_constructible_v<Integrator, mfem::Coefficient&>
        : BilinearFormComplex(marker, false), scalar_real_(std::move(real)), scalar_imag_(std::move(imag)),
          real_(detail::integratorOver<MyIntegrator>(scalar_real_)),
          imag_(detail::integratorOver<MyIntegrator>(scalar_imag_))
    {
    }

    ComplexGeneralBilinearForm(Marker const& marker, std::shared_ptr<mfem::MatrixCoefficient const> real,
                               std::shared_ptr<mfem::MatrixCoefficient const> imag)
        requires std::is_constructible_v<Integrator, mfem::MatrixCoefficient&>
        : BilinearFormComplex(marker, false), matrix_real_(std::move(real)), matrix_imag_(std::move(imag)),
          real_(detail::integratorOver<MyIntegrator>(matrix_real_)),
          imag_(detail::integratorOver<MyIntegrator>(matrix_imag_))
    {
    }

    ~ComplexGeneralBilinearForm() override = default;

    mfem::BilinearFormIntegrator* getIntegratorReal() override { return real_.release(); }
    mfem::BilinearFormIntegrator* getIntegratorImag() override { return imag_.release(); }

    void enableNewtonResidualContribution(bool on) override
    {
        if (real_) real_->setNewtonResidualMark(on);
        if (imag_) imag_->setNewtonResidualMark(on);
    }

    bool hasScalarCoefficients() const { return scalar_real_ || scalar_imag_; }
    bool hasMatrixCoefficients() const { return matrix_real_ || matrix_imag_; }

  private:
    std::shared_ptr<mfem::Coefficient const> scalar_real_;
    std::shared_ptr<mfem::Coefficient const> scalar_imag_;
    std::shared_ptr<mfem::MatrixCoefficient const> matrix_real_;
    std::shared_ptr<mfem::MatrixCoefficient const> matrix_imag_;
    // Declared after the coefficients they read, so that they go first.
    std::unique_ptr<MyIntegrator> real_;
    std::unique_ptr<MyIntegrator> imag_;
};

template <typename Integrator>
class ComplexGeneralLinearForm : public LinearFormComplex
{
  public:
    ComplexGeneralLinearForm(Marker const& marker, std::shared_ptr<mfem::VectorCoefficient const> real,
                             std::shared_ptr<mfem::VectorCoefficient const> imag)
        requires std::is_constructible_v<Integrator, mfem::VectorCoefficient&>
        : LinearFormComplex(marker, false), vector_real_(std::move(real)), vector_imag_(std::move(imag)),
          real_(detail::integratorOver<Integrator>(vector_real_)),
          imag_(detail::integratorOver<Integrator>(vector_imag_))
    {
    }

    ~ComplexGeneralLinearForm() override = default;

    mfem::LinearFormIntegrator* getIntegratorReal() override { return real_.release(); }
    mfem::LinearFormIntegrator* getIntegratorImag() override { return imag_.release(); }

  private:
    std::shared_ptr<mfem::VectorCoefficient const> vector_real_;
    std::shared_ptr<mfem::VectorCoefficient const> vector_imag_;
    std::unique_ptr<Integrator> real_;
    std::unique_ptr<Integrator> imag_;
};

} // namespace vornel::Core::WeakForms
