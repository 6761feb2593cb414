/*
 * Builds, saves, inverts, multiplies and prints 3 by 3 matrices, and finds the extreme eigenvalues
 * of a dense one. The arithmetic addresses entries as (row, column), while load and save walk the
 * raw storage, so those two depend on entryKeys following the storage order. The last two
 * functions take a library matrix, whose size is known only at run time.
 */
#include "Core/Types/FixedMatrix.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <format>
#include <ostream>
#include <stdexcept>
#include <string>

namespace vornel {

namespace {

// Saved keys in storage order: the first letter names the column, the second the row, so
// "XY" is row Y, column X.
constexpr std::array<char const*, 9> entryKeys{"XX", "XY", "XZ", "YX", "YY", "YZ", "ZX", "ZY", "ZZ"};

} // namespace

FixedMatrix FixedMatrix::Isotropic(double value)
{
    return Orthotropic(value, value, value);
}

FixedMatrix FixedMatrix::Orthotropic(double xx, double yy, double zz)
{
    // The off-diagonal entries stay at the zeros a new matrix starts with.
    FixedMatrix m;
    m(0, 0) = xx;
    m(1, 1) = yy;
    m(2, 2) = zz;
    return m;
}

FixedMatrix FixedMatrix::SymmetricTensor(double xx, double yy, double zz, double xy, double xz, double yz)
{
    FixedMatrix m = Orthotropic(xx, yy, zz);
    m(0, 1) = m(1, 0) = xy;
    m(0, 2) = m(2, 0) = xz;
    m(1, 2) = m(2, 1) = yz;
    return m;
}

void FixedMatrix::load(Properties const& properties)
{
    // All nine are read before any is stored, so a record missing one leaves the matrix whole.
    std::array<double, 9> entries{};
    for (int k = 0; k < 9; ++k) properties.load(entries[k], entryKeys[k]);
    std::copy(entries.begin(), entries.end(), storage_);
}

void FixedMatrix::save(Properties& properties) const
{
    for (int k = 0; k < 9; ++k) properties.save(entryKeys[k], storage_[k]);
}

void invert(FixedMatrix& m)
{
    // The entries are copied out first because the writes below replace them while later cofactors
    // still need the old values.
    double const m00 = m(0, 0), m01 = m(0, 1), m02 = m(0, 2);
    double const m10 = m(1, 0), m11 = m(1, 1), m12 = m(1, 2);
    double const m20 = m(2, 0), m21 = m(2, 1), m22 = m(2, 2);
    double const d = m00 * (m11 * m22 - m21 * m12) - m01 * (m10 * m22 - m12 * m20) + m02 * (m10 * m21 - m11 * m20);
    // Only an exact zero is rejected, and before the first write. For a diagonal of 2, 4, 5, d is
    // 40 and m(0, 0) becomes 20 / 40 = 0.5.
    if (d == 0.0) throw std::invalid_argument("Matrix is singular and cannot be inverted.");
    double const r = 1.0 / d;
    m(0, 0) = (m11 * m22 - m21 * m12) * r;
    m(0, 1) = (m02 * m21 - m01 * m22) * r;
    m(0, 2) = (m01 * m12 - m02 * m11) * r;
    m(1, 0) = (m12 * m20 - m10 * m22) * r;
    m(1, 1) = (m00 * m22 - m20 * m02) * r;
    m(1, 2) = (m10 * m02 - m00 * m12) * r;
    m(2, 0) = (m10 * m21 - m11 * m20) * r;
    m(2, 1) = (m01 * m20 - m21 * m00) * r;
    m(2, 2) = (m00 * m11 - m01 * m10) * r;
}

FixedVector dot(FixedMatrix const& m, FixedVector const& v)
{
    FixedVector result;
    for (int i = 0; i < 3; ++i) result(i) = m(i, 0) * v(0) + m(i, 1) * v(1) + m(i, 2) * v(2);
    return result;
}

std::ostream& operator<<(std::ostream& os, FixedMatrix const& m)
{
    for (int i = 0; i < 3; ++i) os << "( " << m(i, 0) << ", " << m(i, 1) << ", " << m(i, 2) << " )\n";
    return os;
}

std::pair<double, double> eigenvalue_extremes(mfem::DenseMatrix const& A)
{
    // A smaller tensor (from a two-dimensional problem, say) would be read past its end.
    if (A.Height() != 3 || A.Width() != 3)
        throw std::invalid_argument(
            std::format("eigenvalue_extremes: expected a 3 by 3 matrix, got {} by {}.", A.Height(), A.Width()));
    double const a = A(0, 0), b = A(1, 1), c = A(2, 2);
    double const s01 = 0.5 * (A(0, 1) + A(1, 0));
    double const s02 = 0.5 * (A(0, 2) + A(2, 0));
    double const s12 = 0.5 * (A(1, 2) + A(2, 1));
    // Subtracting the mean q from the diagonal makes the trace zero, which allows the
    // trigonometric solution of the cubic. A diagonal of 1, 2, 3 gives q = 2, p2 = 1/3 and det =
    // 0, so phi is π/2 and the results are 1 and 3.
    double const q = (a + b + c) / 3.0;
    double p2 = ((a - q) * (a - q) + (b - q) * (b - q) + (c - q) * (c - q) +
                 2.0 * (s01 * s01 + s02 * s02 + s12 * s12)) /
                6.0;
    if (p2 < 0.0) p2 = 0.0;
    // The symmetric part is then q times the identity, and the division by the root of p2 cubed
    // below would be 0 / 0.
    if (p2 == 0.0) return {q, q};
    // Half the determinant of the shifted matrix, normalised so that its arccos is defined.
    double const aq = a - q, bq = b - q, cq = c - q;
    double const det = aq * (bq * cq - s12 * s12) - s01 * (s01 * cq - s12 * s02) + s02 * (s01 * s12 - bq * s02);
    double const h = 0.5 * det;
    // Rounding can push the ratio just past ±1, where acos would return NaN.
    double const r = std::clamp(h / std::sqrt(p2 * p2 * p2), -1.0, 1.0);
    double const phi = std::acos(r);
    double const p = std::sqrt(p2);
    constexpr double twoThirdsPi = 2.0943951023931953;
    // As phi lies in [0, π], phi / 3 lies in [0, π/3], so the shifted cosine is the smallest of
    // the three roots and the plain one the largest; no sorting is needed.
    return {q + 2.0 * p * std::cos(phi / 3.0 + twoThirdsPi), q + 2.0 * p * std::cos(phi / 3.0)};
}

std::ostream& operator<<(std::ostream& os, mfem::DenseMatrix const& matrix)
{
    for (int i = 0; i < matrix.Height(); ++i)
    {
        if (i > 0) os << '\n';
        for (int j = 0; j < matrix.Width(); ++j)
        {
            if (j > 0) os << ' ';
            os << matrix(i, j);
        }
    }
    return os;
}

} // namespace vornel
