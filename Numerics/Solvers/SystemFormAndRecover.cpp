/*
 * Forms a field's parallel system, lends it to a solver and carries the result back. form fills
 * A_, x_data_ and b_data_, then lays X_ and B_ over the two data vectors, so a solver writing
 * through the returned X writes the storage that recover reads. The pointers in Formed stay owned
 * here and dangle after the next form call or destruction.
 */
#include "Numerics/Solvers/SystemFormAndRecover.hpp"

#include "Core/MFEM/EmptyRows.hpp"
#include "Core/MFEM/FormLinearSystemFast.hpp"

#include <mfem.hpp>

#include <stdexcept>

namespace vornel {

SystemFormAndRecover::SystemFormAndRecover(mfem::ParFiniteElementSpace& fes_, mfem::ParBilinearForm& form_,
                                           mfem::Vector& rhs_, mfem::Vector& solution_)
    : fes(fes_), bilinearForm(form_), rhs(rhs_), solution(solution_)
{
}

SystemFormAndRecover::~SystemFormAndRecover()
{
    release();
}

void SystemFormAndRecover::release()
{
    // The hypre vectors use the memory of x_data_ and b_data_, so they go before it does.
    B_.reset();
    X_.reset();
    A_.reset();
    b_data_.reset();
    x_data_.reset();
}

SystemFormAndRecover::Formed SystemFormAndRecover::form(mfem::Array<int> const& essentialTrueDofs)
{
    release();
    A_ = std::make_unique<mfem::HypreParMatrix>();
    x_data_ = std::make_unique<mfem::Vector>();
    b_data_ = std::make_unique<mfem::Vector>();
    formLinearSystemFast(bilinearForm, essentialTrueDofs, solution, rhs, *A_, *x_data_, *b_data_, false);

    holdEmptyRows(*A_, *x_data_, *b_data_);

    // Sized from the formed matrix rather than the space: a statically condensed system
    // is smaller than the space's true size.
    X_ = std::make_unique<mfem::HypreParVector>(A_->GetComm(), A_->GetGlobalNumCols(), x_data_->GetData(),
                                                A_->ColPart());
    B_ = std::make_unique<mfem::HypreParVector>(A_->GetComm(), A_->GetGlobalNumRows(), b_data_->GetData(),
                                                A_->RowPart());
    return {A_.get(), X_.get(), B_.get()};
}

void SystemFormAndRecover::recover()
{
    // X_ is set last but one in form, so a null X_ means there is no system to recover from.
    if (!X_) throw std::logic_error("SystemFormAndRecover::recover called before form.");
    bilinearForm.RecoverFEMSolution(*X_, rhs, solution);
}

} // namespace vornel
