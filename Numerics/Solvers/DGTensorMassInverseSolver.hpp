#pragma once
// The exact inverse of the coefficient-weighted mass matrix of a discontinuous space on
// affine hexahedra, applied element by element without assembling or factoring anything.
// Where the element Jacobian and the coefficient are constant, the element mass matrix is
// rho detJ (M ⊗ M ⊗ M) with M the one-dimensional mass matrix of the tensor basis, so its
// inverse is (rho detJ)^-1 (A ⊗ A ⊗ A) with A = M^-1, applied by sum factorisation in
// 3 n^4 operations per element instead of n^6.
//
// The conditions are checked once at construction; an unsuitable space, mesh or
// coefficient is not an error but makes isExact() false, and the caller then uses a
// general inverse.
#include <linalg/operator.hpp>
#include <linalg/vector.hpp>

#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Numerics {

class DGTensorMassInverseSolver : public mfem::Solver
{
  public:
    DGTensorMassInverseSolver(mfem::FiniteElementSpace& space, std::shared_ptr<mfem::Coefficient const> coefficient);
    ~DGTensorMassInverseSolver() override;

    // y = M^-1 x; refused unless isExact().
    void Mult(mfem::Vector const& x, mfem::Vector& y) const override;
    // The inverse is defined by the space and the coefficient alone.
    void SetOperator(mfem::Operator const&) override {}

    bool isExact() const { return exact_; }
    // y = M^-1 x on the listed elements' dofs alone; the other entries of y are left as they are.
    void multElements(mfem::Array<int> const& elements, mfem::Vector const& x, mfem::Vector& y) const;

  private:
    // All elements when `elements` is null.
    void applyOn(int const* elements, int count, mfem::Vector const& x, mfem::Vector& y) const;
    template <int N>
    void apply(double const* x, double* y, int const* elements, int count) const;

    std::shared_ptr<mfem::Coefficient const> coefficient;
    bool exact_ = false;
    int numElements = 0;
    int dofsPerDirection = 0;
    // A = M^-1 column by column: entry (i, j) at i + n j.
    mfem::Vector inverseMass1D;
    // Per element 1 / (detJ rho).
    mfem::Vector elementScale;
};

} // namespace vornel::Numerics
