/*
 * Stores complex vectors and gives a complex vector coefficient two real views of itself. Each
 * default view calls the parent's Eval for the whole complex value and copies out one part, so
 * evaluating both at a point computes that value twice. The parent owns the views and they refer
 * back to it.
 */
#include "Core/Coefficients/ComplexVectorCoefficient.hpp"

#include <mfem.hpp>

namespace vornel {

void ComplexVector::Set(mfem::Vector const& real, mfem::Vector const& imag)
{
    SetSize(real.Size());
    // A shorter imaginary vector is filled up with zeros and a longer one is cut: real (1, 2) with
    // imag (3) gives 1+3i and 2+0i.
    for (int i = 0; i < real.Size(); ++i) data_[static_cast<std::size_t>(i)] = {real(i), i < imag.Size() ? imag(i) : 0.0};
}

void ComplexVector::GetReal(mfem::Vector& real) const
{
    real.SetSize(Size());
    for (int i = 0; i < Size(); ++i) real(i) = data_[static_cast<std::size_t>(i)].real();
}

void ComplexVector::GetImag(mfem::Vector& imag) const
{
    imag.SetSize(Size());
    for (int i = 0; i < Size(); ++i) imag(i) = data_[static_cast<std::size_t>(i)].imag();
}

// One half of a complex coefficient: it evaluates the whole value and keeps one part.
class ComplexVectorCoefficient::Half : public mfem::VectorCoefficient
{
  public:
    Half(ComplexVectorCoefficient& parent, bool imaginary)
        : mfem::VectorCoefficient(parent.GetVDim()), parent_(parent), imaginary_(imaginary)
    {
    }

    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        // Local to the call, so the half adds no shared state of its own to the parent's
        // evaluation.
        ComplexVector value;
        parent_.Eval(value, T, ip);
        if (imaginary_)
            value.GetImag(V);
        else
            value.GetReal(V);
    }
    using mfem::VectorCoefficient::Eval;

  private:
    ComplexVectorCoefficient& parent_;
    bool imaginary_;
};

// A half of an engine that is itself reentrant; evaluation is as reentrant as the parent's.
class ComplexVectorCoefficient::ReentrantHalf final : public Half, public ReentrantEngineTag
{
  public:
    using Half::Half;
};

// The halves call GetVDim() while this object is still being built, so vdim_ has to stay declared
// before real_ and imag_.
ComplexVectorCoefficient::ComplexVectorCoefficient(int vdim)
    : vdim_(vdim), real_(std::make_unique<Half>(*this, false)), imag_(std::make_unique<Half>(*this, true))
{
}

ComplexVectorCoefficient::ComplexVectorCoefficient(int vdim, ReentrantHalves)
    : vdim_(vdim), real_(std::make_unique<ReentrantHalf>(*this, false)),
      imag_(std::make_unique<ReentrantHalf>(*this, true))
{
}

// Defined here because deleting through unique_ptr<Half> needs the complete type, which the header
// only declares.
ComplexVectorCoefficient::~ComplexVectorCoefficient() = default;

mfem::VectorCoefficient const& ComplexVectorCoefficient::real() const { return *real_; }
mfem::VectorCoefficient const& ComplexVectorCoefficient::imag() const { return *imag_; }

} // namespace vornel
