#pragma once
// The forming half of a solve: the parallel system of a field's forms, and the way back
// from its solution to the field's grid function.
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class SystemFormAndRecover
{
  public:
    struct Formed
    {
        mfem::HypreParMatrix* A;
        mfem::HypreParVector* X;
        mfem::HypreParVector* B;
    };

    // `rhs` is the field's linear form b and `solution` the grid function x; both are
    // vectors over the space's local degrees of freedom.
    SystemFormAndRecover(mfem::ParFiniteElementSpace& fes, mfem::ParBilinearForm& form, mfem::Vector& rhs,
                         mfem::Vector& solution);
    ~SystemFormAndRecover();
    SystemFormAndRecover(SystemFormAndRecover const&) = delete;
    SystemFormAndRecover& operator=(SystemFormAndRecover const&) = delete;

    // Forms A X = B with the essential rows and columns eliminated, then gives rows that
    // are still all zero a unit diagonal, holding their dofs where X starts. Every call
    // rebuilds the three. With static condensation the system is the condensed one, and X
    // and B follow A's size.
    Formed form(mfem::Array<int> const& essentialTrueDofs);
    // Writes X back into the solution vector.
    void recover();

    mfem::ParFiniteElementSpace& fes;
    mfem::ParBilinearForm& bilinearForm;
    mfem::Vector& rhs;
    mfem::Vector& solution;

  private:
    void release();

    std::unique_ptr<mfem::HypreParMatrix> A_;
    // X and B are views over these, on A's row partition.
    std::unique_ptr<mfem::Vector> x_data_;
    std::unique_ptr<mfem::Vector> b_data_;
    std::unique_ptr<mfem::HypreParVector> X_;
    std::unique_ptr<mfem::HypreParVector> B_;
};

} // namespace vornel
