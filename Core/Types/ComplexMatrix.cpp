/*
 * Does arithmetic on a complex matrix by treating its real and imaginary parts separately, which
 * is enough because the factors and divisors are real. Both parts must keep the same shape: the
 * constructor checks this, and addition relies on it by comparing only the shapes of the real
 * parts.
 */
#include "Core/Types/ComplexMatrix.hpp"

#include <format>
#include <ostream>
#include <stdexcept>

namespace vornel {

namespace {

void scale(mfem::DenseMatrix& m, double factor)
{
    double* data = m.Data();
    // The entries lie in one contiguous block, so a flat loop reaches them all without regard to
    // row or column order.
    for (int k = 0, n = m.Height() * m.Width(); k < n; ++k) data[k] *= factor;
}

} // namespace

ComplexMatrix::ComplexMatrix(mfem::DenseMatrix const& real, mfem::DenseMatrix const& imag) : real_(real), imag_(imag)
{
    if (real.Height() != imag.Height() || real.Width() != imag.Width())
        throw std::invalid_argument(std::format("ComplexMatrix: the real part is {} by {} but the imaginary part is {} by {}.",
                                                real.Height(), real.Width(), imag.Height(), imag.Width()));
}

ComplexMatrix& ComplexMatrix::operator+=(ComplexMatrix const& other)
{
    if (NumRows() != other.NumRows() || NumCols() != other.NumCols())
        throw std::invalid_argument(std::format("ComplexMatrix: cannot add a {} by {} matrix to a {} by {} matrix.",
                                                other.NumRows(), other.NumCols(), NumRows(), NumCols()));
    real_ += other.real_;
    imag_ += other.imag_;
    return *this;
}

ComplexMatrix& ComplexMatrix::operator/=(double divisor)
{
    // This also refuses -0.0, which compares equal to zero; a NaN divisor passes and spreads to
    // the entries.
    if (divisor == 0.0) throw std::invalid_argument("Division by zero is not allowed.");
    // One division and then multiplications, so an entry can differ in its last bit from a direct
    // quotient.
    double const reciprocal = 1.0 / divisor;
    scale(real_, reciprocal);
    scale(imag_, reciprocal);
    return *this;
}

ComplexMatrix operator*(ComplexMatrix const& matrix, double factor)
{
    ComplexMatrix result = matrix;
    scale(result.real(), factor);
    scale(result.imag(), factor);
    return result;
}

ComplexMatrix operator*(double factor, ComplexMatrix const& matrix)
{
    return matrix * factor;
}

std::ostream& operator<<(std::ostream& os, ComplexMatrix const& matrix)
{
    for (int i = 0; i < matrix.NumRows(); ++i)
    {
        if (i > 0) os << '\n';
        for (int j = 0; j < matrix.NumCols(); ++j)
        {
            if (j > 0) os << ' ';
            // The plus is fixed text, so an imaginary part of -4 prints as "3 + -4j".
            os << matrix.real()(i, j) << " + " << matrix.imag()(i, j) << "j";
        }
    }
    return os;
}

} // namespace vornel
