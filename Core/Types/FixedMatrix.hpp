#pragma once
// A real 3x3 matrix whose nine numbers live inside the object, column by column as the
// finite-element library stores them. It is also a library dense matrix viewing that
// storage, so the library's routines work on it in place and copies never allocate.
#include "Core/Serialization/Admitted.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Types/FixedVector.hpp"

#include <linalg/densemat.hpp>

#include <iosfwd>
#include <utility>

namespace vornel {

class FixedMatrix : public mfem::DenseMatrix, public SerializationTrait
{
  public:
    // What a script may give; the library's own arithmetic is not checked, so the checks are
    // made where a script's numbers enter (the bindings, the classes that take a vector).
    static constexpr auto Admits =
        admits(Range::finite("isotropic_value"), Range::finite("xx"), Range::finite("yy"), Range::finite("zz"),
               Range::finite("xy"), Range::finite("xz"), Range::finite("yz"));
    FixedMatrix() : mfem::DenseMatrix(storage_, 3, 3) {}
    FixedMatrix(FixedMatrix const& other) : mfem::DenseMatrix(storage_, 3, 3)
    {
        for (int k = 0; k < 9; ++k) storage_[k] = other.storage_[k];
    }

    FixedMatrix& operator=(FixedMatrix const& other)
    {
        for (int k = 0; k < 9; ++k) storage_[k] = other.storage_[k];
        return *this;
    }

    // The base's matrix assignment could resize away from the storage; only the fill is kept.
    FixedMatrix& operator=(double value)
    {
        for (double& entry : storage_) entry = value;
        return *this;
    }

    ~FixedMatrix() override = default;

    static FixedMatrix Isotropic(double value);
    static FixedMatrix Orthotropic(double xx, double yy, double zz);
    // Values in the order xx, yy, zz, xy, xz, yz.
    static FixedMatrix SymmetricTensor(double xx, double yy, double zz, double xy, double xz, double yz);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    static FixedMatrix const Null;
    static FixedMatrix const Identity;

  private:
    double storage_[9] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
};

inline FixedMatrix const FixedMatrix::Null{};
inline FixedMatrix const FixedMatrix::Identity = FixedMatrix::Isotropic(1.0);

// Replaces the matrix by its inverse; a singular matrix raises and is left unchanged.
void invert(FixedMatrix& matrix);

// The matrix-vector product.
FixedVector dot(FixedMatrix const& matrix, FixedVector const& vector);

// Three lines "( a, b, c )", one per row.
std::ostream& operator<<(std::ostream& os, FixedMatrix const& matrix);

// Smallest and largest eigenvalue of the symmetric part of a 3x3 matrix.
std::pair<double, double> eigenvalue_extremes(mfem::DenseMatrix const& matrix);

// Rows on separate lines (none after the last), entries separated by one space.
std::ostream& operator<<(std::ostream& os, mfem::DenseMatrix const& matrix);

} // namespace vornel
