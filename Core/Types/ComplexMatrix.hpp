#pragma once
// A complex matrix of any size, held as its real and imaginary parts.
#include <linalg/densemat.hpp>

#include <iosfwd>

namespace vornel {

class ComplexMatrix
{
  public:
    ComplexMatrix() = default;
    // Both parts must have the same size.
    ComplexMatrix(mfem::DenseMatrix const& real, mfem::DenseMatrix const& imag);

    mfem::DenseMatrix const& real() const { return real_; }
    mfem::DenseMatrix& real() { return real_; }
    mfem::DenseMatrix const& imag() const { return imag_; }
    mfem::DenseMatrix& imag() { return imag_; }

    int NumRows() const { return real_.Height(); }
    int NumCols() const { return real_.Width(); }

    // Operands of another shape are refused, the sum would run off the end of the storage.
    ComplexMatrix& operator+=(ComplexMatrix const& other);
    // Multiplies by the reciprocal of the divisor; zero is refused.
    ComplexMatrix& operator/=(double divisor);

  private:
    mfem::DenseMatrix real_;
    mfem::DenseMatrix imag_;
};

ComplexMatrix operator*(ComplexMatrix const& matrix, double factor);
ComplexMatrix operator*(double factor, ComplexMatrix const& matrix);

// Rows on separate lines (none after the last), entries "re + imj" separated by one space.
std::ostream& operator<<(std::ostream& os, ComplexMatrix const& matrix);

} // namespace vornel
