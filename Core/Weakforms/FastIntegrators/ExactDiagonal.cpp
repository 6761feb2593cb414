/*
 * Adds the diagonal of a composite operator to a vector, summed over its sub-operators, and can
 * gather chosen off-diagonal entries on the way. Each sub-operator first goes to a banded path,
 * which folds the point matrices into the output basis and evaluates only the element matrix
 * entries it needs. When that path declines, a path through full COO assembly does the same work
 * for that sub-operator. Both paths add to the same diagonal and append to the same coupling list,
 * so exactly one of them may contribute per sub-operator. The banded path therefore makes all its
 * refusals before its first write.
 */
#include "Core/Weakforms/FastIntegrators/ExactDiagonal.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/CeedCompat.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"

#include <cstdlib>
#include <memory>

#include <linalg/vector.hpp>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

namespace {

// A true result lets the callers dereference request->mask and call the predicate without further
// checks, so a request passed together with a list must have both set.
bool collecting(CouplingRequest const* request, std::vector<CoupledEntry> const* couplings)
{
    return request != nullptr && couplings != nullptr;
}

// Assembles every COO entry of the sub-operator and sorts the entries by position. Repeated
// positions need no merging: diagonal ones accumulate in diag, and others become separate records.
// A dof occurring twice in an element is covered too, since its cross terms also arrive with r ==
// c.
void addExactDiagonalCoo(Ceed ceed, CeedOperator op, mfem::Vector& diag, CouplingRequest const* request,
                         std::vector<CoupledEntry>* couplings)
{
    CeedSize nnz = 0;
    CeedInt *rowsRaw = nullptr, *colsRaw = nullptr;
    VORNEL_CEED_CALL(ceed, CeedOperatorLinearAssembleSymbolic(op, &nnz, &rowsRaw, &colsRaw));
    // The symbolic pass hands over malloc'ed arrays that the caller must free.
    std::unique_ptr<CeedInt, decltype(&std::free)> rows(rowsRaw, &std::free), cols(colsRaw, &std::free);
    CeedVector values = nullptr;
    VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, nnz, &values));
    // Released on every path, the error paths included.
    std::unique_ptr<CeedVector, void (*)(CeedVector*)> owner(&values, [](CeedVector* v) { CeedVectorDestroy(v); });
    VORNEL_CEED_CALL(ceed, CeedOperatorLinearAssemble(op, values));
    CeedScalar const* v = nullptr;
    VORNEL_CEED_CALL(ceed, CeedVectorGetArrayRead(values, CEED_MEM_HOST, &v));
    double* d = diag.HostReadWrite();
    bool const collect = collecting(request, couplings);
    for (CeedSize k = 0; k < nnz; ++k) {
        int const r = rows.get()[k], c = cols.get()[k];
        if (r == c)
            d[r] += v[k];
        else if (collect && (*request->mask)[r] && (*request->mask)[c] && request->predicate(r, c))
            couplings->push_back({r, c, v[k]});
    }
    // The read access has to end before owner destroys the vector at scope exit.
    VORNEL_CEED_CALL(ceed, CeedVectorRestoreArrayRead(values, &v));
}

// The non-zero run of one column of an element's orientation matrix T.
struct ColumnRun
{
    // First row of the run, then its length from 0 (column entirely zero) to 3; value[x] belongs
    // to row start + x, and zeros between two non-zeros stay in the run.
    int start = 0;
    int count = 0;
    double value[3] = {0.0, 0.0, 0.0};
};

// Everything the banded path borrows from libCEED, given back on every exit.
struct Borrowed
{
    // Not owned: it is needed here only to give the arrays below back. A null pointer among the
    // others means that item was never acquired, so the destructor skips it.
    CeedElemRestriction restriction = nullptr;
    CeedVector qf = nullptr;
    CeedScalar const* D = nullptr;
    CeedInt const* offsets = nullptr;
    bool const* orients = nullptr;
    CeedInt8 const* curlOrients = nullptr;

    ~Borrowed()
    {
        if (curlOrients) CeedElemRestrictionRestoreCurlOrientations(restriction, &curlOrients);
        if (orients) CeedElemRestrictionRestoreOrientations(restriction, &orients);
        if (offsets) CeedElemRestrictionRestoreOffsets(restriction, &offsets);
        // The array goes back before the vector it belongs to is destroyed.
        if (D) CeedVectorRestoreArrayRead(qf, &D);
        if (qf) CeedVectorDestroy(&qf);
    }
};

// Computes diagonal entries of T^T A T element by element, with A the element matrix before
// orientation and T the restriction's transform. As T is at most tridiagonal, a diagonal entry
// touches only A(k, l) with |k - l| <= 2, so the full P x P matrix is never formed for it. Returns
// false, with diag and couplings untouched, for sub-operators it does not handle.
bool addExactDiagonalBanded(Ceed ceed, CeedOperator op, mfem::Vector& diag, CouplingRequest const* request,
                            std::vector<CoupledEntry>* couplings)
{
    compat::ActiveAssemblyData active;
    VORNEL_CEED_CALL(ceed, compat::activeAssemblyData(op, active));
    // Rows and columns must share one restriction, because a single set of offsets, one P and one
    // T serve both sides below.
    if (active.inputs != 1 || active.outputs != 1 || active.restrictionsIn < 1 || active.restrictionsOut < 1 ||
        active.restrictionIn != active.restrictionOut || active.basisIn == CEED_BASIS_NONE)
        return false;
    CeedElemRestriction rstr = active.restrictionIn;
    CeedInt nelem = 0, P = 0, ncomp = 0, Q = 0;
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetNumElements(rstr, &nelem));
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetElementSize(rstr, &P));
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(rstr, &ncomp));
    VORNEL_CEED_CALL(ceed, CeedBasisGetNumQuadraturePoints(active.basisIn, &Q));
    if (ncomp != 1) return false;
    // No elements means nothing to add, which counts as handled, so the COO path is not run.
    if (nelem == 0) return true;
    CeedRestrictionType type{};
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetType(rstr, &type));
    if (type != CEED_RESTRICTION_STANDARD && type != CEED_RESTRICTION_ORIENTED && type != CEED_RESTRICTION_CURL_ORIENTED)
        return false;

    Borrowed b;
    b.restriction = rstr;
    CeedElemRestriction qfRestriction = nullptr;
    VORNEL_CEED_CALL(ceed, CeedOperatorLinearAssembleQFunctionBuildOrUpdate(op, &b.qf, &qfRestriction,
                                                                             CEED_REQUEST_IMMEDIATE));
    CeedInt layout[3] = {0, 0, 0};
    int const layoutStatus = CeedElemRestrictionGetELayout(qfRestriction, &layout);
    // Destroyed before the status is checked, so a failed layout query does not leak the
    // restriction.
    CeedElemRestrictionDestroy(&qfRestriction);
    VORNEL_CEED_CALL(ceed, layoutStatus);
    VORNEL_CEED_CALL(ceed, CeedVectorGetArrayRead(b.qf, CEED_MEM_HOST, &b.D));
    VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetOffsets(rstr, CEED_MEM_HOST, &b.offsets));
    if (type == CEED_RESTRICTION_CURL_ORIENTED)
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetCurlOrientations(rstr, CEED_MEM_HOST, &b.curlOrients));
    if (type == CEED_RESTRICTION_ORIENTED)
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionGetOrientations(rstr, CEED_MEM_HOST, &b.orients));

    int const nin = active.modesIn, nout = active.modesOut;
    CeedSize const* oin = active.offsetsIn;
    CeedSize const* oout = active.offsetsOut;
    CeedScalar const* Bin = active.matrixIn;
    CeedScalar const* Bout = active.matrixOut;
    std::size_t const stride = static_cast<std::size_t>(nin) * Q;
    // One row per element dof p, each with stride entries indexed by q * nin + a; it holds the
    // output basis already multiplied by the point matrices.
    std::vector<double> W(stride * P);
    // Five slots per row k for columns k-2 to k+2, at 5 * k + (l - k + 2): A(3, 5) sits at 19 and
    // A(3, 1) at 15.
    std::vector<double> band(5 * static_cast<std::size_t>(P));
    std::vector<char> bandDone(band.size());
    std::vector<ColumnRun> runs(P);
    std::vector<int> marked;
    // Last element that touched each dof. Starting from -1, it detects a repeat within an element
    // without being cleared between elements.
    std::vector<int> lastElement(diag.Size(), -1);
    double* d = diag.HostReadWrite();
    bool const collect = collecting(request, couplings);

    // A(k, l) as the product of row k of W and column l of the input basis, so each call costs nin
    // * Q multiplications.
    auto elementEntry = [&](int k, int l) {
        double s = 0.0;
        double const* w = W.data() + static_cast<std::size_t>(k) * stride;
        for (std::size_t qa = 0; qa < stride; ++qa) s += w[qa] * Bin[qa * P + l];
        return s;
    };
    // Neighbouring diagonal entries share band values, so these are computed once per element.
    // Entries further out are needed only for repeated dofs and couplings and are not cached.
    auto A = [&](int k, int l) {
        if (l - k > 2 || k - l > 2) return elementEntry(k, l);
        std::size_t const at = 5 * static_cast<std::size_t>(k) + (l - k + 2);
        if (!bandDone[at]) {
            band[at] = elementEntry(k, l);
            bandDone[at] = 1;
        }
        return band[at];
    };
    // (T^T A T)(I, J) over the runs of columns I and J.
    auto entry = [&](int I, int J) {
        // With one-entry runs this is a single signed A(I, J), and on the diagonal the sign
        // cancels. Three-entry runs sum nine terms; a zero-length run gives 0.
        double s = 0.0;
        auto const& rI = runs[I];
        auto const& rJ = runs[J];
        for (int x = 0; x < rI.count; ++x)
            for (int y = 0; y < rJ.count; ++y) s += rI.value[x] * rJ.value[y] * A(rI.start + x, rJ.start + y);
        return s;
    };

    for (CeedInt e = 0; e < nelem; ++e) {
        std::fill(W.begin(), W.end(), 0.0);
        // Only the flags need resetting, since a band value is never read before its flag is set
        // for the current element.
        std::fill(bandDone.begin(), bandDone.end(), 0);
        for (CeedInt q = 0; q < Q; ++q)
            for (int a = 0; a < nin; ++a)
                for (int o = 0; o < nout; ++o) {
                    double const dv =
                        b.D[q * layout[0] + (oin[a] * active.outputComponents + oout[o]) * layout[1] + e * layout[2]];
                    // A zero coupling between two modes would add nothing to any row of W, so the
                    // loop over P is skipped.
                    if (dv == 0.0) continue;
                    double const* bo = Bout + (static_cast<std::size_t>(q) * nout + o) * P;
                    std::size_t const col = static_cast<std::size_t>(q) * nin + a;
                    for (CeedInt p = 0; p < P; ++p) W[p * stride + col] += dv * bo[p];
                }
        for (CeedInt j = 0; j < P; ++j) {
            auto& run = runs[j];
            std::size_t const at = static_cast<std::size_t>(e) * P + j;
            if (b.curlOrients != nullptr) {
                // Column j of the tridiagonal M: M(j-1, j), M(j, j), M(j+1, j).
                double v[3] = {j > 0 ? static_cast<double>(b.curlOrients[3 * (at - 1) + 2]) : 0.0,
                               static_cast<double>(b.curlOrients[3 * at + 1]),
                               j + 1 < P ? static_cast<double>(b.curlOrients[3 * (at + 1)]) : 0.0};
                // The first and last columns lack a neighbour, so the bounds keep the run inside
                // 0..P-1 before zeros are trimmed. For j = 0 and v = {0, 0, 1}, first moves from 1
                // to 2, giving start 1 and count 1.
                int first = 0, last = 2;
                if (j == 0) first = 1;
                if (j + 1 == P) last = 1;
                while (first <= last && v[first] == 0.0) ++first;
                while (last >= first && v[last] == 0.0) --last;
                run.start = j - 1 + first;
                run.count = last >= first ? last - first + 1 : 0;
                for (int x = 0; x < run.count; ++x) run.value[x] = v[first + x];
            } else {
                run.start = j;
                run.count = 1;
                run.value[0] = (b.orients != nullptr && b.orients[at]) ? -1.0 : 1.0;
            }
        }
        bool repeats = false;
        for (CeedInt i = 0; i < P; ++i) {
            int const g = b.offsets[static_cast<std::size_t>(e) * P + i];
            d[g] += entry(i, i);
            // Holds element-local indices, because entry() needs those; the global dofs are looked
            // up again when the pairs are visited.
            if (collect && (*request->mask)[g]) marked.push_back(i);
            if (lastElement[g] == e) repeats = true;
            lastElement[g] = e;
        }
        // Two local dofs on the same global dof also put their cross terms on the diagonal. If
        // locals 1 and 4 both map to dof 7, the loop above added entries (1, 1) and (4, 4), and
        // this one adds (1, 4) and (4, 1). The quadratic search runs only for elements with a
        // repeat.
        if (repeats) {
            for (CeedInt i = 0; i < P; ++i)
                for (CeedInt j = i + 1; j < P; ++j) {
                    int const g = b.offsets[static_cast<std::size_t>(e) * P + i];
                    if (g == b.offsets[static_cast<std::size_t>(e) * P + j]) d[g] += entry(i, j) + entry(j, i);
                }
        }
        if (collect) {
            for (int a : marked)
                for (int c : marked) {
                    // Ordered pairs are visited, so (a, c) and (c, a) are tested and recorded
                    // separately and no symmetry is assumed. Pairs with equal global dofs are left
                    // out because they already went into the diagonal.
                    if (a == c) continue;
                    int const ga = b.offsets[static_cast<std::size_t>(e) * P + a];
                    int const gc = b.offsets[static_cast<std::size_t>(e) * P + c];
                    if (ga != gc && request->predicate(ga, gc)) couplings->push_back({ga, gc, entry(a, c)});
                }
            marked.clear();
        }
    }
    return true;
}

void addExactDiagonal(CeedOp const& op, mfem::Vector& diag, CouplingRequest const* request,
                      std::vector<CoupledEntry>* couplings, bool banded)
{
    // Both paths index diag directly by dof, and the banded one also sizes lastElement from it.
    MFEM_VERIFY(diag.Size() == op.Height(), "ceedOperatorAddExactDiagonal: diag size mismatches operator height");
    Ceed ceed = nullptr;
    VORNEL_CEED_GET_CEED(CeedOperatorGetCeed, op.op_, &ceed);
    CeedInt count = 0;
    VORNEL_CEED_CALL(ceed, compat::compositeNumSub(op.op_, &count));
    if (count == 0) return;
    CeedOperator* subs = nullptr;
    VORNEL_CEED_CALL(ceed, CeedCompositeOperatorGetSubList(op.op_, &subs));
    // The short circuit makes the COO path run only when the banded one is disabled or has
    // declined, so no contribution is added twice.
    for (CeedInt i = 0; i < count; ++i)
        if (!banded || !addExactDiagonalBanded(ceed, subs[i], diag, request, couplings))
            addExactDiagonalCoo(ceed, subs[i], diag, request, couplings);
    stripAssemblyDataOnHost(op.op_);
}

} // namespace

void ceedOperatorAddExactDiagonal(CeedOp const& op, mfem::Vector& diag, CouplingRequest const* request,
                                  std::vector<CoupledEntry>* couplings)
{
    addExactDiagonal(op, diag, request, couplings, true);
}

void internal::addExactDiagonalByFullAssembly(CeedOp const& op, mfem::Vector& diag, CouplingRequest const* request,
                                              std::vector<CoupledEntry>* couplings)
{
    addExactDiagonal(op, diag, request, couplings, false);
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
