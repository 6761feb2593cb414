#include "Core/MFEM/FormLinearSystemFast.hpp"

#include <mfem.hpp>

#include <_hypre_parcsr_mv.h>

#include <memory>
#include <vector>

namespace vornel {

namespace {

// Moves the marked entries of one row block of A into the same row of Ae, in A's order:
// a marked row whole (its diagonal, where `unit`, left at 1 in A), elsewhere the entries of
// marked columns. `remap`, when given, numbers Ae's columns.
void moveMarked(hypre_CSRMatrix* A, hypre_CSRMatrix* Ae, std::vector<char> const& rows,
                std::vector<char> const& columns, bool unit, std::vector<HYPRE_Int> const* remap)
{
    HYPRE_Int const n = hypre_CSRMatrixNumRows(A);
    HYPRE_Int const* I = hypre_CSRMatrixI(A);
    HYPRE_Int const* J = hypre_CSRMatrixJ(A);
    HYPRE_Complex* data = hypre_CSRMatrixData(A);
    HYPRE_Int* eI = hypre_CSRMatrixI(Ae);
    HYPRE_Int* eJ = hypre_CSRMatrixJ(Ae);
    HYPRE_Complex* eData = hypre_CSRMatrixData(Ae);
    HYPRE_Int k = 0;
    for (HYPRE_Int i = 0; i < n; ++i)
    {
        eI[i] = k;
        bool const whole = rows[static_cast<std::size_t>(i)] != 0;
        for (HYPRE_Int jj = I[i]; jj < I[i + 1]; ++jj)
        {
            HYPRE_Int const j = J[jj];
            if (!whole && columns[static_cast<std::size_t>(j)] == 0) continue;
            eJ[k] = remap != nullptr ? (*remap)[static_cast<std::size_t>(j)] : j;
            HYPRE_Complex const kept = whole && unit && j == i ? 1.0 : 0.0;
            eData[k] = data[jj] - kept;
            data[jj] = kept;
            ++k;
        }
    }
    eI[n] = k;
}

// The number of entries moveMarked moves.
HYPRE_Int countMarked(hypre_CSRMatrix const* A, std::vector<char> const& rows, std::vector<char> const& columns)
{
    HYPRE_Int const n = hypre_CSRMatrixNumRows(A);
    HYPRE_Int const* I = hypre_CSRMatrixI(A);
    HYPRE_Int const* J = hypre_CSRMatrixJ(A);
    HYPRE_Int count = 0;
    for (HYPRE_Int i = 0; i < n; ++i)
    {
        if (rows[static_cast<std::size_t>(i)] != 0)
        {
            count += I[i + 1] - I[i];
            continue;
        }
        for (HYPRE_Int jj = I[i]; jj < I[i + 1]; ++jj)
            if (columns[static_cast<std::size_t>(J[jj])] != 0) ++count;
    }
    return count;
}

// The places where the library's forms keep what their forming made; the library fills
// them in its own forming and empties them at the next assembly, but offers no other way in.
struct FormStorage : mfem::ParBilinearForm
{
    static mfem::OperatorHandle& formed(mfem::ParBilinearForm& form) { return form.*&FormStorage::p_mat; }
    static mfem::OperatorHandle& eliminated(mfem::ParBilinearForm& form) { return form.*&FormStorage::p_mat_e; }
    static mfem::SparseMatrix*& localEliminated(mfem::ParBilinearForm& form) { return form.*&FormStorage::mat_e; }
};

// Whether P is the identity on a single process: the prolongation of a conforming space that
// no other process shares.
bool isSingleProcessIdentity(mfem::HypreParMatrix& P)
{
    int processes = 1;
    MPI_Comm_size(P.GetComm(), &processes);
    if (processes != 1 || P.GetGlobalNumRows() != P.GetGlobalNumCols()) return false;
    P.HostRead();
    auto* p = static_cast<hypre_ParCSRMatrix*>(P);
    hypre_CSRMatrix const* diag = hypre_ParCSRMatrixDiag(p);
    HYPRE_Int const n = hypre_CSRMatrixNumRows(diag);
    if (hypre_CSRMatrixNumCols(diag) != n || hypre_CSRMatrixNumNonzeros(hypre_ParCSRMatrixOffd(p)) != 0) return false;
    HYPRE_Int const* I = hypre_CSRMatrixI(diag);
    HYPRE_Int const* J = hypre_CSRMatrixJ(diag);
    HYPRE_Complex const* data = hypre_CSRMatrixData(diag);
    for (HYPRE_Int i = 0; i < n; ++i)
        if (I[i] != i || J[i] != i || data[i] != 1.0) return false;
    return I[n] == n;
}

} // namespace

std::unique_ptr<mfem::HypreParMatrix> prolongedProduct(mfem::HypreParMatrix& A, mfem::HypreParMatrix& P)
{
    if (!isSingleProcessIdentity(P)) return std::unique_ptr<mfem::HypreParMatrix>(mfem::RAP(&A, &P));
    // The library's product with the identity, without its passes: every row of the square
    // result starts with its diagonal, a zero one where A's row has none, and goes on with A's
    // other entries in A's order; each value is 1 a 1 = a.
    A.HostRead();
    auto* a = static_cast<hypre_ParCSRMatrix*>(A);
    hypre_CSRMatrix const* diag = hypre_ParCSRMatrixDiag(a);
    HYPRE_Int const n = hypre_CSRMatrixNumRows(diag);
    HYPRE_Int const* I = hypre_CSRMatrixI(diag);
    HYPRE_Int const* J = hypre_CSRMatrixJ(diag);
    HYPRE_Complex const* data = hypre_CSRMatrixData(diag);
    HYPRE_Int missing = 0;
    for (HYPRE_Int i = 0; i < n; ++i)
    {
        bool found = false;
        for (HYPRE_Int jj = I[i]; jj < I[i + 1] && !found; ++jj) found = J[jj] == i;
        if (!found) ++missing;
    }
    hypre_ParCSRMatrix* r = hypre_ParCSRMatrixCreate(hypre_ParCSRMatrixComm(a), hypre_ParCSRMatrixGlobalNumRows(a),
                                                     hypre_ParCSRMatrixGlobalNumCols(a), hypre_ParCSRMatrixRowStarts(a),
                                                     hypre_ParCSRMatrixColStarts(a), 0, I[n] + missing, 0);
    hypre_ParCSRMatrixInitialize(r);
    hypre_CSRMatrix* rdiag = hypre_ParCSRMatrixDiag(r);
    HYPRE_Int* rI = hypre_CSRMatrixI(rdiag);
    HYPRE_Int* rJ = hypre_CSRMatrixJ(rdiag);
    HYPRE_Complex* rData = hypre_CSRMatrixData(rdiag);
    HYPRE_Int k = 0;
    for (HYPRE_Int i = 0; i < n; ++i)
    {
        rI[i] = k;
        rJ[k] = i;
        rData[k] = 0.0;
        HYPRE_Int const first = k++;
        for (HYPRE_Int jj = I[i]; jj < I[i + 1]; ++jj)
        {
            if (J[jj] == i)
            {
                rData[first] += data[jj];
                continue;
            }
            rJ[k] = J[jj];
            rData[k] = 0.0 + data[jj];
            ++k;
        }
    }
    rI[n] = k;
    hypre_ParCSRMatrixSetNumNonzeros(r);
    return std::make_unique<mfem::HypreParMatrix>(r, true);
}

std::unique_ptr<mfem::HypreParMatrix> eliminateRowsCols(mfem::HypreParMatrix& A, mfem::Array<int> const& rowsCols)
{
    A.HostReadWrite();
    auto* a = static_cast<hypre_ParCSRMatrix*>(A);
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(a);
    hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(a);
    HYPRE_Int const rows = hypre_CSRMatrixNumRows(diag);
    HYPRE_Int const offdColumns = hypre_CSRMatrixNumCols(offd);

    // A listed dof outside this process's rows matches no row, as in the library's search.
    std::vector<char> marked(static_cast<std::size_t>(rows), 0);
    for (int r : rowsCols)
        if (r >= 0 && r < rows) marked[static_cast<std::size_t>(r)] = 1;

    // The off-process columns that are eliminated rows of their owners.
    hypre_ParCSRCommPkg* pkg = hypre_ParCSRMatrixCommPkg(a);
    if (pkg == nullptr)
    {
        hypre_MatvecCommPkgCreate(a);
        pkg = hypre_ParCSRMatrixCommPkg(a);
    }
    HYPRE_Int const sends = hypre_ParCSRCommPkgNumSends(pkg);
    std::vector<HYPRE_Int> sent(static_cast<std::size_t>(hypre_ParCSRCommPkgSendMapStart(pkg, sends)));
    for (std::size_t k = 0; k < sent.size(); ++k)
        sent[k] = marked[static_cast<std::size_t>(hypre_ParCSRCommPkgSendMapElmt(pkg, static_cast<HYPRE_Int>(k)))];
    std::vector<HYPRE_Int> received(static_cast<std::size_t>(offdColumns) + 1, 0);
    hypre_ParCSRCommHandleDestroy(hypre_ParCSRCommHandleCreate(11, pkg, sent.data(), received.data()));
    std::vector<char> offdMarked(static_cast<std::size_t>(offdColumns), 0);
    for (HYPRE_Int j = 0; j < offdColumns; ++j) offdMarked[static_cast<std::size_t>(j)] = received[j] != 0 ? 1 : 0;

    // Ae's off-process columns: those any moved entry uses, in A's order.
    std::vector<char> used(static_cast<std::size_t>(offdColumns), 0);
    {
        HYPRE_Int const* I = hypre_CSRMatrixI(offd);
        HYPRE_Int const* J = hypre_CSRMatrixJ(offd);
        for (HYPRE_Int i = 0; i < rows; ++i)
            for (HYPRE_Int jj = I[i]; jj < I[i + 1]; ++jj)
                if (marked[static_cast<std::size_t>(i)] != 0 || offdMarked[static_cast<std::size_t>(J[jj])] != 0)
                    used[static_cast<std::size_t>(J[jj])] = 1;
    }
    std::vector<HYPRE_Int> remap(static_cast<std::size_t>(offdColumns), -1);
    HYPRE_Int eColumns = 0;
    for (HYPRE_Int j = 0; j < offdColumns; ++j)
        if (used[static_cast<std::size_t>(j)] != 0) remap[static_cast<std::size_t>(j)] = eColumns++;

    hypre_ParCSRMatrix* e = hypre_ParCSRMatrixCreate(
        hypre_ParCSRMatrixComm(a), hypre_ParCSRMatrixGlobalNumRows(a), hypre_ParCSRMatrixGlobalNumCols(a),
        hypre_ParCSRMatrixRowStarts(a), hypre_ParCSRMatrixColStarts(a), eColumns, countMarked(diag, marked, marked),
        countMarked(offd, marked, offdMarked));
    hypre_ParCSRMatrixInitialize(e);
    moveMarked(diag, hypre_ParCSRMatrixDiag(e), marked, marked, true, nullptr);
    moveMarked(offd, hypre_ParCSRMatrixOffd(e), marked, offdMarked, false, &remap);
    HYPRE_BigInt const* map = hypre_ParCSRMatrixColMapOffd(a);
    HYPRE_BigInt* eMap = hypre_ParCSRMatrixColMapOffd(e);
    for (HYPRE_Int j = 0; j < offdColumns; ++j)
        if (remap[static_cast<std::size_t>(j)] >= 0) eMap[remap[static_cast<std::size_t>(j)]] = map[j];
    hypre_ParCSRMatrixSetNumNonzeros(e);
    hypre_MatvecCommPkgCreate(e);
    return std::make_unique<mfem::HypreParMatrix>(e, true);
}

void formLinearSystemFast(mfem::ParBilinearForm& form, mfem::Array<int> const& ess_tdof_list, mfem::Vector& x,
                          mfem::Vector& b, mfem::HypreParMatrix& A, mfem::Vector& X, mfem::Vector& B,
                          bool copy_interior)
{
    auto* space = form.ParFESpace();
    // Interior-face terms couple to the neighbours' dofs beyond the local matrix's square
    // part, which only the library's own assembly reads, on any mesh.
    bool const faces = form.GetFBFI()->Size() > 0;
    if (faces || form.StaticCondensationIsEnabled() || form.GetHybridization() != nullptr ||
        form.GetAssemblyLevel() != mfem::AssemblyLevel::LEGACY)
    {
        form.FormLinearSystem(ess_tdof_list, x, b, A, X, B, copy_interior);
        return;
    }

    // The form keeps its formed system as the library's own forming does: the local matrix
    // is consumed, the parallel matrix and its eliminated part stay with the form until it is
    // assembled again, and A is a view of them. What a solver sets up on A (a kept multigrid
    // or factorisation) thus stays valid while the form's assembly is kept, and forming
    // again without an assembly gives the same matrix with the new boundary values.
    mfem::OperatorHandle& formed = FormStorage::formed(form);
    mfem::OperatorHandle& eliminated = FormStorage::eliminated(form);
    if (form.HasSpMat())
    {
        // Explicit zeros kept so that the sparsity matches the library's own product.
        form.Finalize(0);
        std::unique_ptr<mfem::SparseMatrix> local(form.LoseMat());
        delete FormStorage::localEliminated(form);
        FormStorage::localEliminated(form) = nullptr;
        mfem::HypreParMatrix D(space->GetComm(), space->GlobalVSize(), space->GetDofOffsets(), local.get());
        mfem::HypreParMatrix* P = space->Dof_TrueDof_Matrix();

        // The library's triple product stores each row's diagonal first, even a zero one,
        // where the elimination below reads it. The plain products of two leave the rows
        // where the form adds nothing (the imaginary part of a time-harmonic system outside
        // its conductors) without a diagonal on a process of several: the eliminated dof then
        // kept no unit diagonal and its right-hand side came from another row's entry, or
        // from outside the matrix.
        std::unique_ptr<mfem::HypreParMatrix> rap = prolongedProduct(D, *P);
        eliminated.Clear();
        formed.Reset(rap.release());
        eliminated.Reset(eliminateRowsCols(*formed.As<mfem::HypreParMatrix>(), ess_tdof_list).release());
    }
    else if (formed.Ptr() == nullptr || eliminated.Ptr() == nullptr)
    {
        form.FormLinearSystem(ess_tdof_list, x, b, A, X, B, copy_interior);
        return;
    }
    auto& matrix = *formed.As<mfem::HypreParMatrix>();
    A.MakeRef(matrix);

    auto const* prolongation = space->GetProlongationMatrix();
    auto const* restriction = space->GetRestrictionMatrix();
    X.SetSize(prolongation->Width());
    B.SetSize(X.Size());
    prolongation->MultTranspose(b, B);
    restriction->Mult(x, X);

    matrix.EliminateBC(*eliminated.As<mfem::HypreParMatrix>(), ess_tdof_list, X, B);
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
