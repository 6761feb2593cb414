#include "Core/MFEM/FormLinearSystemFast.hpp"

#include <mfem.hpp>

#include <memory>

namespace vornel {

void formLinearSystemFast(mfem::ParBilinearForm& form, mfem::Array<int> const& ess_tdof_list, mfem::Vector& x,
                          mfem::Vector& b, mfem::HypreParMatrix& A, mfem::Vector& X, mfem::Vector& B,
                          bool copy_interior)
{
    auto* space = form.ParFESpace();
    auto* pmesh = space->GetParMesh();
    if (pmesh->Conforming() || form.StaticCondensationIsEnabled() || form.GetHybridization() != nullptr ||
        form.GetAssemblyLevel() != mfem::AssemblyLevel::LEGACY)
    {
        form.FormLinearSystem(ess_tdof_list, x, b, A, X, B, copy_interior);
        return;
    }

    // Explicit zeros kept so that the sparsity matches the library's own product.
    form.Finalize(0);
    mfem::SparseMatrix& local = form.SpMat();
    mfem::HypreParMatrix D(space->GetComm(), space->GlobalVSize(), space->GetDofOffsets(), &local);
    mfem::HypreParMatrix* P = space->Dof_TrueDof_Matrix();

    // The library's triple product stores each row's diagonal first, even a zero one, where
    // the elimination below reads it. The plain products of two leave the rows where the form
    // adds nothing (the imaginary part of a time-harmonic system outside its conductors)
    // without a diagonal on a process of several: the eliminated dof then kept no unit
    // diagonal and its right-hand side came from another row's entry, or from outside the
    // matrix.
    std::unique_ptr<mfem::HypreParMatrix> rap(mfem::RAP(&D, P));
    A.WrapHypreParCSRMatrix(rap->StealData(), true);

    auto const* prolongation = space->GetProlongationMatrix();
    auto const* restriction = space->GetRestrictionMatrix();
    X.SetSize(prolongation->Width());
    B.SetSize(X.Size());
    prolongation->MultTranspose(b, B);
    restriction->Mult(x, X);

    std::unique_ptr<mfem::HypreParMatrix> Ae(A.EliminateRowsCols(ess_tdof_list));
    A.EliminateBC(*Ae, ess_tdof_list, X, B);
    if (!copy_interior)
    {
        mfem::Vector kept(ess_tdof_list.Size());
        X.GetSubVector(ess_tdof_list, kept);
        X = 0.0;
        X.SetSubVector(ess_tdof_list, kept);
    }
}

std::shared_ptr<mfem::HypreParMatrix> formLinearSystemFast(mfem::ParBilinearForm& form,
                                                           mfem::Array<int> const& ess_tdof_list, mfem::Vector& x,
                                                           mfem::Vector& b, mfem::Vector& X, mfem::Vector& B,
                                                           bool copy_interior)
{
    auto A = std::make_shared<mfem::HypreParMatrix>();
    formLinearSystemFast(form, ess_tdof_list, x, b, *A, X, B, copy_interior);
    return A;
}

} // namespace vornel
