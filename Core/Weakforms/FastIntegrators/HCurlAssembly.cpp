/*
 * Turns matrix-free libCEED operators on an H(curl) space into a sparse matrix on this rank's
 * local dofs, a HypreParMatrix, or the diagonal of P^T A P. The operator comes as a
 * ParallelCeedOp, whose sub-operators are assembled in turn and summed, or as a single CeedOp. The
 * true diagonal avoids forming A: it takes the local diagonal plus the entries that couple local
 * dofs feeding one true dof, and a transpose product with the prolongation sums the results over
 * the ranks. The FastIntegrators backend must be initialized before any of this runs.
 */
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/ExactDiagonal.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"

#include <algorithm>
#include <exception>

#include <fem/pfespace.hpp>
#include <linalg/hypre.hpp>
#include <linalg/sparsemat.hpp>

namespace vornel::Core::WeakForms::FastIntegrators {

namespace {

// Runs body(i) for i < n in order; the first exception skips the rest and is rethrown after
// the loop.
template <typename Body>
void forEachCapturing(std::size_t n, Body&& body)
{
    std::exception_ptr failure;
    for (std::size_t i = 0; i < n && !failure; ++i) {
        try {
            body(i);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Each sub-operator gets a matrix in its own slot, and the slots are added in a binary tree until
// slot 0 holds the sum. A null sub-operator leaves a null slot, which the additions pass over.
std::unique_ptr<mfem::SparseMatrix> assembleLocal(mfem::Operator const& op)
{
    if (auto const* parallel = dynamic_cast<ceed::ParallelCeedOp const*>(&op)) {
        auto const& ops = parallel->ops_;
        std::vector<std::unique_ptr<mfem::SparseMatrix>> slots(ops.size());
        // The maps are matched to the sub-operators by position, so they are used only when the
        // two counts agree; otherwise assembly runs without them.
        bool const useMaps = parallel->maps_ && parallel->maps_->size() == ops.size();
        forEachCapturing(ops.size(), [&](std::size_t i) {
            if (!ops[i]) return;
            slots[i] = useMaps ? ceed::ceedOperatorFullAssemble(*ops[i], (*parallel->maps_)[i])
                               : ceed::ceedOperatorFullAssemble(*ops[i], false, false);
        });
        // Pairwise passes keep the operands of each addition balanced in size.
        for (std::size_t h = 1; h < slots.size(); h *= 2)
            forEachCapturing((slots.size() + 2 * h - 1) / (2 * h), [&](std::size_t pair) {
                // With 5 slots, h = 1 runs (5 + 1) / 2 = 3 pairs: 0+1, 2+3 and 4 without a
                // partner; h = 2 adds 2 into 0 and leaves 4 alone; h = 4 adds 4 into 0.
                std::size_t const k = pair * 2 * h;
                if (k + h >= slots.size() || !slots[k + h]) return;
                // mfem::Add returns a new matrix, and reset frees the old slot k after the sum has
                // been computed from it.
                if (slots[k])
                    slots[k].reset(mfem::Add(*slots[k], *slots[k + h]));
                else
                    slots[k] = std::move(slots[k + h]);
                // The right operand is freed as soon as it has been added, which keeps peak memory
                // down during the reduction.
                slots[k + h].reset();
            });
        if (!slots.empty() && slots[0]) return std::move(slots[0]);
        // No slot produced a matrix, for example on a rank without elements. The caller still gets
        // a finalized matrix of the operator's size, with no entries.
        auto empty = std::make_unique<mfem::SparseMatrix>(op.Height(), op.Width());
        empty->Finalize(1);
        return empty;
    }
    auto const* ceed_op = dynamic_cast<ceed::CeedOp const*>(&op);
    MFEM_VERIFY(ceed_op != nullptr, "assembleLocal: op must be a CeedOp or ParallelCeedOp.");
    return ceed::ceedOperatorFullAssemble(*ceed_op, false, false);
}

// Sums the exact diagonals of the sub-operators and, when coupled is given, gathers the
// off-diagonal entries described by request. The first branch overwrites diag and the second adds
// to it, so diag must arrive sized and zeroed. Several sub-operators may report the same (row,
// col), so the caller has to merge duplicates.
void assembleLocalDiagonal(mfem::Operator const& op, mfem::Vector& diag, ceed::CouplingRequest const* request,
                           std::vector<ceed::CoupledEntry>* coupled)
{
    if (auto const* parallel = dynamic_cast<ceed::ParallelCeedOp const*>(&op)) {
        auto const& ops = parallel->ops_;
        // A null sub-operator leaves its vector at size 0, and the size test in the sum below
        // skips it.
        std::vector<mfem::Vector> partial(ops.size());
        std::vector<std::vector<ceed::CoupledEntry>> entries(ops.size());
        forEachCapturing(ops.size(), [&](std::size_t i) {
            if (!ops[i]) return;
            partial[i].SetSize(op.Height());
            partial[i] = 0.0;
            ceed::ceedOperatorAddExactDiagonal(*ops[i], partial[i], request, coupled ? &entries[i] : nullptr);
        });
        diag = 0.0;
        for (auto const& p : partial)
            if (p.Size() == op.Height()) diag += p;
        if (coupled)
            for (auto const& list : entries) coupled->insert(coupled->end(), list.begin(), list.end());
        return;
    }
    auto const* ceed_op = dynamic_cast<ceed::CeedOp const*>(&op);
    MFEM_VERIFY(ceed_op != nullptr, "assembleHcurlTrueDiagonal: op must be a CeedOp or ParallelCeedOp.");
    ceed::ceedOperatorAddExactDiagonal(*ceed_op, diag, request, coupled);
}

// The (local row, value) pairs of every column of P on this rank, diagonal block's columns
// first, rows ascending: a compressed transpose of both blocks.
struct ColumnLists
{
    // Column c owns the positions start[c] up to start[c + 1] of rows and values, so start has one
    // entry more than there are columns.
    std::vector<int> start;
    std::vector<int> rows;
    std::vector<double> values;

    int count(int c) const { return start[c + 1] - start[c]; }
};

// Counting sort over the entries of both blocks: one pass counts them per column, the second puts
// them in place. Rows are visited in ascending order, so the rows of each column come out sorted,
// which the binary search in assembleHcurlTrueDiagonal relies on.
ColumnLists columnsOf(mfem::SparseMatrix const& diagBlock, mfem::SparseMatrix const& offdBlock)
{
    int const nd = diagBlock.Width(), no = offdBlock.Width(), n = diagBlock.Height();
    ColumnLists lists;
    lists.start.assign(nd + no + 1, 0);
    auto forEachEntry = [&](auto&& visit) {
        for (int i = 0; i < n; ++i) {
            for (int k = diagBlock.GetI()[i]; k < diagBlock.GetI()[i + 1]; ++k)
                visit(i, diagBlock.GetJ()[k], diagBlock.GetData()[k]);
            if (no > 0)
                for (int k = offdBlock.GetI()[i]; k < offdBlock.GetI()[i + 1]; ++k)
                    visit(i, nd + offdBlock.GetJ()[k], offdBlock.GetData()[k]);
        }
    };
    // Counts are stored one place to the right, so that the running sum turns start[c] into the
    // number of entries before column c. Column counts 2, 0, 3 give start = 0, 2, 2, 5.
    forEachEntry([&](int, int c, double) { ++lists.start[c + 1]; });
    for (int c = 0; c < nd + no; ++c) lists.start[c + 1] += lists.start[c];
    lists.rows.resize(lists.start.back());
    lists.values.resize(lists.start.back());
    // fill[c] is the next free position of column c; it is a copy because start has to keep the
    // column bounds.
    std::vector<int> fill(lists.start.begin(), lists.start.end() - 1);
    forEachEntry([&](int i, int c, double p) {
        lists.rows[fill[c]] = i;
        lists.values[fill[c]++] = p;
    });
    return lists;
}

} // namespace

std::unique_ptr<mfem::SparseMatrix> hcurlFullAssembleLocal(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                           MaterialCoefficient const* curlCoefficient,
                                                           MaterialCoefficient const* massCoefficient,
                                                           bool includeCurlCurl)
{
    auto const op = buildHcurlOperator(fes, stamp, curlCoefficient, massCoefficient, includeCurlCurl);
    return assembleLocal(*op);
}

// The space must be a ParFiniteElementSpace: the reference cast throws std::bad_cast for any
// other.
std::unique_ptr<mfem::HypreParMatrix> assembleHcurlOperator(mfem::Operator const& op, mfem::FiniteElementSpace& fes)
{
    bool const g_initialized = isInitialized();
    MFEM_VERIFY(g_initialized, "FastIntegrators::initialize must be called before assembleHcurlOperator.");
    auto local = assembleLocal(op);
    auto& parallel = dynamic_cast<mfem::ParFiniteElementSpace&>(fes);
    return ceed::ceedOperatorParallelAssemble(parallel, *local);
}

// For true dof c the result is the sum of P(i, c) A(i, m) P(m, c) over the local rows i and m of
// column c. If c has one row on a rank, that rank contributes just A(i, i) P(i, c)^2; otherwise
// off-diagonal entries of A are needed too.
void assembleHcurlTrueDiagonal(mfem::Operator const& op, mfem::HypreParMatrix const& prolongation, mfem::Vector& diag)
{
    bool const g_initialized = isInitialized();
    MFEM_VERIFY(g_initialized, "FastIntegrators::initialize must be called before assembleHcurlTrueDiagonal.");
    MFEM_VERIFY(op.Height() == prolongation.Height(), "assembleHcurlTrueDiagonal: op / prolongation size mismatch");
    // A deep copy, because the two blocks taken from it alias its data and are overwritten below,
    // while the caller's prolongation must keep its values.
    mfem::HypreParMatrix P(prolongation);
    P.HostReadWrite();
    mfem::SparseMatrix diagBlock, offdBlock;
    HYPRE_BigInt* columnMap = nullptr;
    P.GetDiag(diagBlock);
    P.GetOffd(offdBlock, columnMap);
    int const nd = diagBlock.Width();
    bool const hasOffd = offdBlock.Width() > 0;
    // This copy of P's values has to be made before the blocks are overwritten: the final loop
    // needs P(m, c) even when row m has already been replaced.
    auto const lists = columnsOf(diagBlock, offdBlock);
    int const n = P.Height();

    // A row is shared when it and another local dof feed one true dof.
    auto forEachColumn = [&](int i, auto&& visit) {
        // The visitor gets the column in the numbering of ColumnLists, the position in the block's
        // data array, and whether that block is the off-diagonal one.
        for (int k = diagBlock.GetI()[i]; k < diagBlock.GetI()[i + 1]; ++k) visit(diagBlock.GetJ()[k], k, false);
        if (hasOffd)
            for (int k = offdBlock.GetI()[i]; k < offdBlock.GetI()[i + 1]; ++k)
                visit(nd + offdBlock.GetJ()[k], k, true);
    };
    std::vector<bool> shared(n, false);
    bool anyShared = false;
    for (int i = 0; i < n; ++i)
        forEachColumn(i, [&](int c, int, bool) {
            if (lists.count(c) > 1) shared[i] = anyShared = true;
        });

    mfem::Vector d(op.Height());
    d = 0.0;
    std::vector<ceed::CoupledEntry> coupled;
    // If no column has two rows on this rank, the diagonal of A is enough and no coupling entries
    // are collected.
    if (anyShared) {
        ceed::CouplingRequest request;
        request.mask = &shared;
        // Accepts (row, col) when some column of P contains both, which are the pairs the final
        // loop looks up.
        request.predicate = [&](int row, int col) {
            bool found = false;
            forEachColumn(row, [&](int c, int, bool) {
                if (found || lists.count(c) < 2) return;
                auto const first = lists.rows.begin() + lists.start[c];
                auto const last = lists.rows.begin() + lists.start[c + 1];
                found = std::binary_search(first, last, col);
            });
            return found;
        };
        assembleLocalDiagonal(op, d, &request, &coupled);
        auto const before = [](auto const& a, auto const& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; };
        std::sort(coupled.begin(), coupled.end(), before);
        // Merges equal pairs in place, with w counting the distinct ones so far: (0, 2, 1.5), (0,
        // 2, 0.5), (3, 1, 2.0) become (0, 2, 2.0), (3, 1, 2.0) and w = 2.
        std::size_t w = 0;
        for (std::size_t r = 0; r < coupled.size(); ++r) {
            if (w > 0 && coupled[w - 1].row == coupled[r].row && coupled[w - 1].col == coupled[r].col)
                coupled[w - 1].value += coupled[r].value;
            else
                coupled[w++] = coupled[r];
        }
        coupled.resize(w);
    } else
        assembleLocalDiagonal(op, d, nullptr, nullptr);

    // Binary search in the merged list, so its comparison must order entries just as the sort
    // above did. A pair that is not in the list counts as zero.
    auto couplingOf = [&](int i, int m) {
        ceed::CoupledEntry const key{i, m, 0.0};
        auto const it = std::lower_bound(coupled.begin(), coupled.end(), key, [](auto const& a, auto const& b) {
            return a.row != b.row ? a.row < b.row : a.col < b.col;
        });
        return (it != coupled.end() && it->row == i && it->col == m) ? it->value : 0.0;
    };
    // Each entry becomes P(i, c) sum_m A(i, m) P(m, c) over the rows m of column c here, so
    // that the transpose product with ones sums P^T A P's diagonal over all ranks.
    double* diagValues = diagBlock.GetData();
    double* offdValues = hasOffd ? offdBlock.GetData() : nullptr;
    for (int i = 0; i < n; ++i)
        forEachColumn(i, [&](int c, int k, bool offd) {
            double& p = offd ? offdValues[k] : diagValues[k];
            // Example: A = [[4, 1], [1, 6]] with both rows in one column, weights 1 and 0.5. Row 0
            // gives 1·(4 + 1·0.5) = 4.5, row 1 gives 0.5·(0.5·6 + 1·1) = 2, and their sum 6.5 is
            // the entry of P^T A P.
            double R = p * d(i);
            if (shared[i] && lists.count(c) > 1)
                for (int at = lists.start[c]; at < lists.start[c + 1]; ++at)
                    if (lists.rows[at] != i) R += couplingOf(i, lists.rows[at]) * lists.values[at];
            p *= R;
        });
    // The values were edited on the host, so they are made current in the memory hypre works in
    // before the product.
    P.HypreRead();
    mfem::Vector ones(n);
    ones = 1.0;
    diag.SetSize(P.Width());
    P.MultTranspose(1.0, ones, 0.0, diag);
}

} // namespace vornel::Core::WeakForms::FastIntegrators
