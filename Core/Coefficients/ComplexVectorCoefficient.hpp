#pragma once
// A complex-valued vector coefficient. The finite-element library we build on has no
// complex vector coefficient, so the system carries its own: a vector of complex values
// and an abstract coefficient that evaluates into it and exposes its real and imaginary
// parts as ordinary real vector coefficients.
#include "Core/Coefficients/ReentrantEngineTag.hpp"

#include <fem/coefficient.hpp>

#include <complex>
#include <memory>
#include <vector>

namespace vornel {

class ComplexVector
{
  public:
    ComplexVector() = default;
    explicit ComplexVector(int size) : data_(static_cast<std::size_t>(size)) {}

    int Size() const { return static_cast<int>(data_.size()); }
    void SetSize(int size) { data_.resize(static_cast<std::size_t>(size)); }

    std::complex<double>& operator()(int i) { return data_[static_cast<std::size_t>(i)]; }
    std::complex<double> const& operator()(int i) const { return data_[static_cast<std::size_t>(i)]; }

    // Sizes to the real part and takes real[i] + i * imag[i].
    void Set(mfem::Vector const& real, mfem::Vector const& imag);
    void GetReal(mfem::Vector& real) const;
    void GetImag(mfem::Vector& imag) const;

  private:
    std::vector<std::complex<double>> data_;
};

class ComplexVectorCoefficient
{
  public:
    explicit ComplexVectorCoefficient(int vdim);
    virtual ~ComplexVectorCoefficient();

    ComplexVectorCoefficient(ComplexVectorCoefficient const&) = delete;
    ComplexVectorCoefficient& operator=(ComplexVectorCoefficient const&) = delete;

    virtual void SetTime(double t) { time_ = t; }
    double GetTime() const { return time_; }
    int GetVDim() const { return vdim_; }

    virtual void Eval(ComplexVector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) = 0;

    // The two halves as real vector coefficients owned by this object; by default they
    // evaluate the whole complex value and keep one half.
    virtual mfem::VectorCoefficient const& real() const;
    virtual mfem::VectorCoefficient const& imag() const;

  protected:
    // For engines that promise reentrant evaluation: their halves promise it as well.
    // Halves of any other complex coefficient do not, so they fail the reentrancy check.
    struct ReentrantHalves
    {
    };
    ComplexVectorCoefficient(int vdim, ReentrantHalves);

  private:
    class Half;
    class ReentrantHalf;
    int vdim_;
    double time_ = 0.0;
    std::unique_ptr<Half> real_;
    std::unique_ptr<Half> imag_;
};

} // namespace vornel

#if MFEM_VERSION <= 40700
// Code written against the library's own spelling keeps compiling on versions without it.
namespace mfem {
using ComplexVector = ::vornel::ComplexVector;
using ComplexVectorCoefficient = ::vornel::ComplexVectorCoefficient;
} // namespace mfem
#endif
