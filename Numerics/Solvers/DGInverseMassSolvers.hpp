#pragma once
// The inverse of a coefficient-weighted mass matrix on a discontinuous scalar space, applied
// without a global solve: exact by tensor products where that applies, else the library's
// element-wise iterative inverse, or a lumped diagonal when the caller asks for one.
#include <linalg/operator.hpp>
#include <linalg/vector.hpp>

#include <general/array.hpp>
#include <linalg/densemat.hpp>

#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace mfem {
class DGMassInverse;
}

namespace vornel::Numerics {

// The diagonal of the mass matrix on the Gauss-Lobatto points, where collocation makes it
// the mass matrix itself only for a Gauss-Lobatto basis on one tensor geometry.
class DGLumpedMassInverseSolver : public mfem::Solver
{
  public:
    DGLumpedMassInverseSolver(mfem::ParFiniteElementSpace& space, std::shared_ptr<mfem::Coefficient const> coefficient);
    ~DGLumpedMassInverseSolver() override;

    void Mult(mfem::Vector const& x, mfem::Vector& y) const override;
    void SetOperator(mfem::Operator const&) override {}
    mfem::Vector const& inverseDiagonal() const { return inverse_diagonal_; }

  private:
    std::shared_ptr<mfem::Coefficient const> coefficient_;
    mfem::Vector inverse_diagonal_;
};

// The library's element-wise iterative inverse on a mesh of one tensor-product geometry; elsewhere (the
// library's inverse handles only tensor bases) the exact inverse of every element's mass
// matrix, factored once.
class DGMassInverseSolver : public mfem::Solver
{
  public:
    DGMassInverseSolver(mfem::ParFiniteElementSpace& space, std::shared_ptr<mfem::Coefficient const> coefficient,
                        double relativeTolerance, double absoluteTolerance, int basisType);
    ~DGMassInverseSolver() override;

    void Mult(mfem::Vector const& x, mfem::Vector& y) const override;
    void SetOperator(mfem::Operator const&) override {}

  private:
    std::shared_ptr<mfem::Coefficient const> coefficient_;
    std::unique_ptr<mfem::DGMassInverse> inverse_;
    mfem::ParFiniteElementSpace& space_;
    std::vector<mfem::DenseMatrix> element_inverses_;
};

std::shared_ptr<mfem::Operator> makeInverseMassSolver(mfem::ParFiniteElementSpace& space,
                                                      std::shared_ptr<mfem::Coefficient const> coefficient,
                                                      bool lumped);

// The inverse mass of `full` (made by makeInverseMassSolver on `space`) on the listed
// elements alone, zero on every other dof: for a field whose rate vanishes outside them.
// Element-local, as every inverse above is, so its values there are those of `full`.
std::shared_ptr<mfem::Operator> restrictInverseMass(std::shared_ptr<mfem::Operator> full,
                                                    mfem::ParFiniteElementSpace& space, mfem::Array<int> const& elements);

} // namespace vornel::Numerics
