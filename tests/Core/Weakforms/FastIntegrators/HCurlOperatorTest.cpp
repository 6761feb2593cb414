// The matrix-free H(curl) operator against MFEM's assembled curl-curl + mass, its assembly,
// its exact local and true-dof diagonals, and the reuse of its operator sets.
#include "CeedTestSupport.hpp"

#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/ExactDiagonal.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"
#include "Core/Weakforms/FastIntegrators/MaterialCoefficient.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/SpaceCache.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <mpi.h>

#include <map>

using namespace vornel;
namespace fi = vornel::Core::WeakForms::FastIntegrators;
namespace ceed = vornel::Core::WeakForms::FastIntegrators::ceed;
using Core::WeakForms::CeedFormSpec;
using Core::WeakForms::CeedOperatorKind;

namespace {

// Collective over MPI_COMM_WORLD: the processes must reach it equally often and in the same order,
// or the reduction hangs. They all get the same value back, so a check built on it passes or fails
// on all of them together.
double globalMax(double v)
{
    MPI_Allreduce(MPI_IN_PLACE, &v, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return v;
}

struct Space
{
    // The order of these members matters. The space keeps raw pointers to the mesh and the
    // collection, so it must be initialised after them and destroyed before them; members are
    // destroyed in reverse order of declaration.
    std::unique_ptr<mfem::ParMesh> mesh;
    std::unique_ptr<mfem::ND_FECollection> fec;
    std::unique_ptr<mfem::ParFiniteElementSpace> fes;
    // Each mesh its own state: the set-up cache knows meshes by address and stamp.
    TimeStamp stamp = TimeStamp::next();

    Space(mfem::Element::Type type, int order, bool curved, bool periodic = false, int n = 2)
        : mesh(test::twoMaterialCube(n, type, curved, periodic)), fec(std::make_unique<mfem::ND_FECollection>(order, 3)),
          fes(std::make_unique<mfem::ParFiniteElementSpace>(mesh.get(), fec.get()))
    {
    }
};

// MFEM's local curl-curl(nu) + mass(sigma) with the rule of the matrix-free operator.
std::unique_ptr<mfem::ParBilinearForm> reference(mfem::ParFiniteElementSpace& fes, mfem::Coefficient& nu,
                                                 mfem::Coefficient& sigma)
{
    // GetFE(0) needs an element on the calling process, so a process without elements cannot use
    // this helper; the test for that case spells its form out by hand. The rule follows the order
    // of the space: order 2 gives degree 4.
    auto form = std::make_unique<mfem::ParBilinearForm>(&fes);
    auto const& rule = mfem::IntRules.Get(fes.GetFE(0)->GetGeomType(), 2 * fes.GetMaxElementOrder());
    // The form takes ownership of the two integrators, hence the bare new. The rule stays with
    // mfem::IntRules and is only pointed to.
    auto* curl = new mfem::CurlCurlIntegrator(nu);
    curl->SetIntRule(&rule);
    auto* mass = new mfem::VectorFEMassIntegrator(sigma);
    mass->SetIntRule(&rule);
    form->AddDomainIntegrator(curl);
    form->AddDomainIntegrator(mass);
    // The zero argument keeps computed zeros in the sparse pattern instead of dropping them.
    form->Assemble(0);
    form->Finalize(0);
    return form;
}

// Largest entry of the difference over the largest entry of want, both taken across the processes.
// An error of 1e-14 on one process against a largest value of 2 on another gives 5e-15. The common
// scale lets a process whose own part of want is zero take part, but want must not be zero
// everywhere, since the quotient would then be undefined. Collective, because it calls globalMax
// twice.
double relative(mfem::Vector const& got, mfem::Vector const& want)
{
    mfem::Vector diff(got);
    diff -= want;
    return globalMax(diff.Normlinf()) / globalMax(want.Normlinf());
}

// The parameter is the libCEED resource a test runs on. The materials are held twice, as tables
// for the matrix-free operators and as piecewise constants for MFEM's reference; both must carry
// the same numbers, or the comparisons fail for no fault of the operators. Attribute 1 has nu 2
// and sigma 3, attribute 2 has nu 0.5 and sigma 7.
class HCurlOperator : public ::testing::TestWithParam<std::string>
{
  protected:
    void SetUp() override { test::startBackend(GetParam()); }

    fi::MaterialCoefficient nu = fi::MaterialCoefficient::scalarPerAttribute({2.0, 0.5});
    fi::MaterialCoefficient sigma = fi::MaterialCoefficient::scalarPerAttribute({3.0, 7.0});
    // Declared before the coefficients below, which are built from these vectors in order of
    // declaration. Entry a - 1 belongs to attribute a.
    mfem::Vector nuValues{mfem::Vector({2.0, 0.5})};
    mfem::Vector sigmaValues{mfem::Vector({3.0, 7.0})};
    mfem::PWConstCoefficient nuPieces{nuValues};
    mfem::PWConstCoefficient sigmaPieces{sigmaValues};
};

} // namespace

TEST_P(HCurlOperator, EqualsTheAssembledFormAndIsSymmetric)
{
    // Hexahedra: orders 1-4, and 27 elements, so the blocks of 8 end in a partial one.
    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON})
        for (int p = 1; p <= (type == mfem::Element::HEXAHEDRON ? 4 : 3); ++p) {
            SCOPED_TRACE(std::string(type == mfem::Element::HEXAHEDRON ? "hex" : "tet") + " p" + std::to_string(p));
            Space s(type, p, true, false, type == mfem::Element::HEXAHEDRON ? 3 : 2);
            // The last argument switches the curl-curl term on; with false only the mass term is
            // left.
            auto const op = fi::buildHcurlOperator(*s.fes, s.stamp, &nu, &sigma, true);
            ASSERT_EQ(op->Height(), s.fes->GetVSize());
            auto const form = reference(*s.fes, nuPieces, sigmaPieces);
            mfem::Vector x(op->Width()), y(op->Width()), Ax(op->Height()), Ay(op->Height()), want(op->Height());
            // Two different seeds, because the symmetry check says nothing when x and y are the
            // same vector.
            x.Randomize(3);
            y.Randomize(5);
            op->Mult(x, Ax);
            op->Mult(y, Ay);
            form->SpMat().Mult(x, want);
            EXPECT_LT(relative(Ax, want), 1e-12);
            // For a symmetric operator x.Ay equals y.Ax. The products are not summed over the
            // processes: each process's local operator is symmetric by itself.
            double const xAy = x * Ay, yAx = y * Ax;
            EXPECT_NEAR(xAy, yAx, 1e-12 * std::abs(xAy));

            // The local assembly and the exact diagonal agree with the same matrix.
            auto const local = fi::hcurlFullAssembleLocal(*s.fes, s.stamp, &nu, &sigma, true);
            // The same inputs go through the assembling path, so the sparse matrix and the
            // matrix-free product are measured against one want.
            mfem::Vector product(op->Height());
            local->Mult(x, product);
            EXPECT_LT(relative(product, want), 1e-12);
            // The diagonal routine adds to what the vector holds, so exact has to start at zero.
            // assembled needs no size, as GetDiag sets it.
            mfem::Vector exact(op->Height()), assembled;
            exact = 0.0;
            auto const& parallel = dynamic_cast<ceed::ParallelCeedOp const&>(*op);
            // The next line looks at ops_[0] alone, which is the whole local operator only when
            // there is exactly one part. ASSERT stops the test before a missing part is
            // dereferenced.
            ASSERT_EQ(parallel.ops_.size(), 1u);
            ceed::ceedOperatorAddExactDiagonal(*parallel.ops_[0], exact, nullptr, nullptr);
            form->SpMat().GetDiag(assembled);
            EXPECT_LT(relative(exact, assembled), 1e-12);
        }
}

// A product or a diagonal asked into a vector that views a block of a larger one, as block
// operators and preconditioners hand out, lands in that block and nowhere else.
TEST_P(HCurlOperator, FillsAVectorThatViewsAnother)
{
    Space s(mfem::Element::HEXAHEDRON, 2, false);
    auto const op = fi::buildHcurlOperator(*s.fes, s.stamp, &nu, &sigma, true);
    int const n = op->Height();
    mfem::Vector x(n), product(n), diagonal(n);
    x.Randomize(3);
    op->Mult(x, product);
    op->AssembleDiagonal(diagonal);
    for (bool diagonalAsked : {false, true}) {
        SCOPED_TRACE(diagonalAsked ? "diagonal" : "product");
        // One guard entry on each side of the viewed block. With n = 10, whole has 12 entries, the
        // view covers 1 to 10, and entries 0 and 11 must still be zero at the end.
        mfem::Vector whole(n + 2), view;
        whole = 0.0;
        view.MakeRef(whole, 1, n);
        if (diagonalAsked)
            op->AssembleDiagonal(view);
        else
            op->Mult(x, view);
        // The block is read back through whole and not through view. A result that went to storage
        // of its own would look right in the view but leave zeros here.
        mfem::Vector block(n);
        for (int i = 0; i < n; ++i) block(i) = whole(1 + i);
        EXPECT_LT(relative(block, diagonalAsked ? diagonal : product), 1e-12);
        EXPECT_EQ(whole(0), 0.0);
        EXPECT_EQ(whole(n + 1), 0.0);
    }
}

// Every off-diagonal entry of the element matrices, summed per pair, is the assembled
// off-diagonal entry; the diagonal is added to what the vector held. The fast path and the
// full-assembly path agree on both, with plain and curl-oriented restrictions.
TEST_P(HCurlOperator, ExactDiagonalCollectsRequestedCouplings)
{
    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON}) {
        Space s(type, 2, true);
        auto const op = fi::buildHcurlOperator(*s.fes, s.stamp, &nu, &sigma, true);
        // A reference into op, which therefore has to outlive all uses of sub below.
        auto const& sub = *dynamic_cast<ceed::ParallelCeedOp const&>(*op).ops_[0];
        auto const A = fi::hcurlFullAssembleLocal(*s.fes, s.stamp, &nu, &sigma, true);
        int const n = op->Height();
        std::vector<bool> mask(n, false);
        // Only even dofs are asked for. The request keeps a pointer to the mask, so the mask must
        // outlive it.
        for (int i = 0; i < n; i += 2) mask[i] = true;
        // The predicate is lopsided on purpose of the check: row 2, column 8 passes because 2 <
        // 13, while row 8, column 2 fails because 8 < 7 is false. Swapped rows and columns would
        // thus change the set of entries collected.
        ceed::CouplingRequest request{&mask, [](int r, int c) { return r < c + 5; }};
        for (bool full : {false, true}) {
            SCOPED_TRACE(std::string(type == mfem::Element::HEXAHEDRON ? "hex" : "tet") + (full ? " full" : " fast"));
            std::vector<ceed::CoupledEntry> entries;
            mfem::Vector diag(n);
            // Starting from one instead of zero tells adding from overwriting; the comparison
            // below takes the one off again.
            diag = 1.0;
            if (full)
                ceed::internal::addExactDiagonalByFullAssembly(sub, diag, &request, &entries);
            else
                ceed::ceedOperatorAddExactDiagonal(sub, diag, &request, &entries);
            // Entries arrive per element, so a pair of dofs shared by several elements turns up
            // several times. Their sum is what the assembled matrix stores.
            std::map<std::pair<int, int>, double> summed;
            for (auto const& e : entries) {
                EXPECT_NE(e.row, e.col);
                EXPECT_TRUE(mask[e.row] && mask[e.col] && e.row < e.col + 5);
                summed[{e.row, e.col}] += e.value;
            }
            // The matrix, the entries and the diagonal all belong to this process, so worst and
            // scale need no reduction.
            double worst = 0.0, scale = A->MaxNorm();
            int expected = 0;
            for (int r = 0; r < n; ++r) {
                worst = std::max(worst, std::abs(diag(r) - 1.0 - (*A)(r, r)));
                for (int k = A->GetI()[r]; k < A->GetI()[r + 1]; ++k) {
                    int const c = A->GetJ()[k];
                    // The same three conditions as the request: off the diagonal, both dofs in the
                    // mask, and accepted by the predicate. They must change together with it.
                    if (c == r || !mask[r] || !mask[c] || !(r < c + 5)) continue;
                    ++expected;
                    auto const it = summed.find({r, c});
                    // A pair that was not collected counts as zero, so a missing coupling shows up
                    // as an error of the size of its matrix entry.
                    worst = std::max(worst, std::abs((it == summed.end() ? 0.0 : it->second) - A->GetData()[k]));
                }
            }
            EXPECT_LT(worst, 1e-12 * scale);
            // The loop above visits only pairs stored in A. A collected pair outside that pattern
            // would go unnoticed there, and this count is what catches it.
            EXPECT_EQ(static_cast<int>(summed.size()), expected);
        }

        mfem::Vector diag(n);
        // Without a list nothing is asked of the predicate.
        ceed::CouplingRequest refusing{&mask, [](int, int) -> bool { throw std::logic_error("called"); }};
        // The predicate throws when called, so the absence of an exception proves that it was not
        // consulted. The resulting values are not looked at.
        EXPECT_NO_THROW(ceed::ceedOperatorAddExactDiagonal(sub, diag, &refusing, nullptr));
        // One entry too short, to reach the size check.
        mfem::Vector wrong(n - 1);
        EXPECT_NE(test::thrownMessage([&] { ceed::ceedOperatorAddExactDiagonal(sub, wrong, nullptr, nullptr); })
                      .find("ceedOperatorAddExactDiagonal: diag size mismatches operator height"),
                  std::string::npos);
    }
}

// The true diagonal without forming P^T A P equals the diagonal of the RAP-assembled matrix,
// on shared faces of several processes and across a periodic seam.
TEST_P(HCurlOperator, TrueDiagonalEqualsTheDiagonalOfTheParallelMatrix)
{
    for (bool periodic : {false, true})
        for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON})
            for (int p : {1, 2, 3}) {
                SCOPED_TRACE(std::string(periodic ? "periodic " : "") +
                             (type == mfem::Element::HEXAHEDRON ? "hex" : "tet") + " p" + std::to_string(p));
                // Curved when not periodic, and straight when periodic.
                Space s(type, p, !periodic, periodic, 3);
                auto const op = fi::buildHcurlOperator(*s.fes, s.stamp, &nu, &sigma, true);
                auto const A = fi::assembleHcurlOperator(*op, *s.fes);
                mfem::Vector want, got;
                A->GetDiag(want);
                // got is passed in empty and sized by the call to the number of true dofs, which
                // the next line confirms before the vectors are subtracted.
                fi::assembleHcurlTrueDiagonal(*op, *s.fes->Dof_TrueDof_Matrix(), got);
                ASSERT_EQ(got.Size(), s.fes->GetTrueVSize());
                EXPECT_LT(relative(got, want), 1e-12);
                // The parallel matrix is MFEM's own.
                auto const form = reference(*s.fes, nuPieces, sigmaPieces);
                std::unique_ptr<mfem::HypreParMatrix> library(form->ParallelAssemble());
                // Width and height count true dofs here, not local ones. One product with a random
                // vector compares the two matrices without asking for the same order of stored
                // entries.
                mfem::Vector x(A->Width()), y1(A->Height()), y2(A->Height());
                x.Randomize(9);
                A->Mult(x, y1);
                library->Mult(x, y2);
                EXPECT_LT(relative(y1, y2), 1e-12);
            }
}

// On a nonconforming mesh several local rows of one process feed one true dof, so the true
// diagonal needs the couplings among them.
TEST_P(HCurlOperator, TrueDiagonalAddsCouplingsOfRowsSharingATrueDof)
{
    for (int p : {1, 2}) {
        SCOPED_TRACE("p" + std::to_string(p));
        // The refinement is done on the serial mesh before it is distributed. Refining some
        // elements and not their neighbours leaves hanging edges and faces, whose dofs are
        // interpolated from the coarse side.
        auto serial = test::cube(2, mfem::Element::HEXAHEDRON, false);
        serial.EnsureNCMesh();
        mfem::Array<int> refine({0, 5});
        serial.GeneralRefinement(refine);
        mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
        mfem::ND_FECollection fec(p, 3);
        mfem::ParFiniteElementSpace fes(&mesh, &fec);
        auto const op = fi::buildHcurlOperator(fes, TimeStamp::next(), nullptr, &sigma, true);
        auto& P = *fes.Dof_TrueDof_Matrix();
        // Pd is the block of P that links this process's true dofs to its own local rows. A row of
        // the transpose belongs to one true dof, and its length is the number of local rows that
        // dof feeds.
        mfem::SparseMatrix Pd;
        P.GetDiag(Pd);
        std::unique_ptr<mfem::SparseMatrix> Pt(mfem::Transpose(Pd));
        double folded = 0.0;
        for (int c = 0; c < Pt->Height(); ++c) folded = std::max(folded, double(Pt->RowSize(c)));
        // Guards the test itself: without a folded dof, squares of the entries of P times the
        // local diagonal would already suffice. Take two rows of weight 0.5 and the local block (4
        // 1; 1 4): the squares give 2, the couplings add 0.5, and the true entry is 2.5. The
        // maximum is global because a single process may own no such dof.
        EXPECT_GT(globalMax(folded), 1.0) << "no true dof feeds two local rows";
        mfem::Vector got, want;
        fi::assembleHcurlTrueDiagonal(*op, P, got);
        fi::assembleHcurlOperator(*op, fes)->GetDiag(want);
        EXPECT_LT(relative(got, want), 1e-12);
    }
}

TEST_P(HCurlOperator, MaterialsAreLookedUpByAttribute)
{
    Space s(mfem::Element::HEXAHEDRON, 2, false);
    // A negative table entry leaves the attribute without material: only attribute 1 counts.
    fi::MaterialCoefficient firstOnly = sigma;
    // Index 1 is attribute 2, as the table is indexed by attribute minus one. The change is made
    // to a copy, so the fixture's sigma keeps both materials.
    firstOnly.attr_mat[1] = -1;
    // MFEM has no notion of an attribute without material here, so the reference gives it the
    // value zero, and the unused curl-curl term a zero coefficient as well.
    mfem::Vector onlyFirst({3.0, 0.0});
    mfem::PWConstCoefficient onlyFirstPieces(onlyFirst);
    mfem::ConstantCoefficient zero(0.0);
    auto const op = fi::buildHcurlOperator(*s.fes, s.stamp, nullptr, &firstOnly, false);
    auto const form = reference(*s.fes, zero, onlyFirstPieces);
    mfem::Vector x(op->Width()), got(op->Height()), want(op->Height());
    x.Randomize(4);
    op->Mult(x, got);
    form->SpMat().Mult(x, want);
    EXPECT_LT(relative(got, want), 1e-12);
    mfem::Vector alone(op->Height());
    // The one-call mass product must agree with the operator built above, so it is held against
    // the same want.
    fi::hcurlMassApplyLocal(*s.fes, s.stamp, firstOnly, x, alone);
    EXPECT_LT(relative(alone, want), 1e-12);

    // A table that misses an attribute of the mesh is refused when the operator is built.
    auto const oneEntry = fi::MaterialCoefficient::scalarPerAttribute({1.0});
    // The table covers attribute 1 only, while the mesh also has attribute 2. The message names
    // both, so whoever passes a short table can see which entry is absent.
    EXPECT_NE(test::thrownMessage([&] { fi::buildHcurlOperator(*s.fes, s.stamp, &oneEntry, &sigma, true); })
                  .find("buildHcurlOperator: the curl-curl coefficient gives materials to attributes 1..1 but the mesh "
                        "has attribute 2."),
              std::string::npos);
    // Ignored when the curl-curl term is left out.
    EXPECT_NO_THROW(fi::buildHcurlOperator(*s.fes, s.stamp, &oneEntry, &sigma, false));
    mfem::Vector shorter(s.fes->GetVSize() - 1);
    EXPECT_NE(test::thrownMessage([&] { fi::hcurlMassApplyLocal(*s.fes, s.stamp, sigma, shorter, got); })
                  .find("hcurlMassApplyLocal: input vector size mismatches FES::GetVSize()"),
              std::string::npos);
}

TEST_P(HCurlOperator, FormsSumByKindAndReuseTheirOperators)
{
    Space s(mfem::Element::TETRAHEDRON, 2, true);
    mfem::ConstantCoefficient one(1.0), two(2.0);
    // A symmetric tensor with three different diagonal values and one off-diagonal pair. Exchanged
    // axes or a dropped off-diagonal term would change the product.
    mfem::DenseMatrix tensor(3);
    tensor = 0.0;
    tensor(0, 0) = 1.0;
    tensor(1, 1) = 2.0;
    tensor(2, 2) = 3.0;
    tensor(0, 1) = tensor(1, 0) = 0.5;
    mfem::MatrixConstantCoefficient anisotropic(tensor);
    // The forms hold pointers to the coefficients, which must stay alive while forms are in use.
    // This is also why changing two.constant further down reaches the next build without touching
    // the list.
    std::vector<CeedFormSpec> forms{{CeedOperatorKind::CurlCurl, &nuPieces, nullptr, nullptr, 0, 0, false, false,
                                     nullptr, "curl"},
                                    {CeedOperatorKind::Mass, &one, nullptr, nullptr, 0, 0, false, false, nullptr, "m1"},
                                    {CeedOperatorKind::Mass, &two, nullptr, nullptr, 0, 0, false, false, nullptr, "m2"},
                                    {CeedOperatorKind::Mass, nullptr, nullptr, &anisotropic, 0, 0, false, false,
                                     nullptr, "m3"}};
    // massScale is the sum of the two scalar masses: 1 + 2 = 3 at first, and 1 + 5 = 6 once two
    // has been changed. The reference has one scalar mass integrator for both forms, so the check
    // passes only if the operator adds them up.
    auto check = [&](mfem::Operator const& op, double massScale) {
        mfem::ParBilinearForm form(s.fes.get());
        // Degree 4 is twice the order 2 of the space, as in reference().
        auto const& rule = mfem::IntRules.Get(mfem::Geometry::TETRAHEDRON, 4);
        mfem::ConstantCoefficient scalarMass(massScale);
        for (auto* integrator : std::initializer_list<mfem::BilinearFormIntegrator*>{
                 new mfem::CurlCurlIntegrator(nuPieces), new mfem::VectorFEMassIntegrator(scalarMass),
                 new mfem::VectorFEMassIntegrator(anisotropic)}) {
            integrator->SetIntRule(&rule);
            form.AddDomainIntegrator(integrator);
        }
        form.Assemble(0);
        form.Finalize(0);
        mfem::Vector x(op.Width()), got(op.Height()), want(op.Height());
        x.Randomize(6);
        op.Mult(x, got);
        form.SpMat().Mult(x, want);
        EXPECT_LT(relative(got, want), 1e-12);
    };
    {
        auto const first = fi::buildHcurlOperatorFromForms(*s.fes, s.stamp, forms);
        // Built while first is still alive. first is checked only afterwards, so building a second
        // operator from the same forms must leave the first one working.
        auto const second = fi::buildHcurlOperatorFromForms(*s.fes, s.stamp, forms);
        // Three groups (curl-curl, scalar mass, matrix mass) on the one element part.
        EXPECT_EQ(dynamic_cast<ceed::ParallelCeedOp const&>(*first).ops_.size(), 1u);
        check(*first, 3.0);
        check(*second, 3.0);
        // The operator set's maps are used for the local assembly.
        auto const A = fi::assembleHcurlOperator(*first, *s.fes);
        mfem::Vector diag;
        fi::assembleHcurlTrueDiagonal(*first, *s.fes->Dof_TrueDof_Matrix(), diag);
        mfem::Vector want;
        A->GetDiag(want);
        EXPECT_LT(relative(diag, want), 1e-12);
    }
    // Both operators gone: the next build reuses a set and sees the new values.
    two.constant = 5.0;
    auto const again = fi::buildHcurlOperatorFromForms(*s.fes, s.stamp, forms);
    check(*again, 6.0);
    // Not kept, an operator (and its diagonal's assembly data) leaves no set behind.
    auto const& entry = fi::internal::getOrBuildCache(*s.fes, s.stamp);
    // entry is a reference into the cache, so later calls of size() see its current state, while
    // sets keeps the count from before the unkept build.
    auto const sets = entry.operatorSets.size();
    {
        auto const unkept = fi::buildHcurlOperatorFromForms(*s.fes, s.stamp, forms, false);
        check(*unkept, 6.0);
        mfem::Vector diag;
        fi::assembleHcurlTrueDiagonal(*unkept, *s.fes->Dof_TrueDof_Matrix(), diag);
        // Counted twice: here, with the operator alive and its diagonal assembled, and again after
        // the scope has closed, since its destruction must not hand a set to the cache either.
        EXPECT_EQ(entry.operatorSets.size(), sets);
    }
    EXPECT_EQ(entry.operatorSets.size(), sets);

    // An empty list of forms is valid and gives the zero operator of full size, not a null
    // pointer.
    auto const none = fi::buildHcurlOperatorFromForms(*s.fes, s.stamp, {});
    EXPECT_EQ(none->Height(), s.fes->GetVSize());
    mfem::Vector x(none->Width()), y(none->Height());
    x = 1.0;
    // A value other than zero, so that the product has to write zeros and cannot pass by leaving y
    // alone.
    y = 4.0;
    none->Mult(x, y);
    EXPECT_EQ(y.Normlinf(), 0.0);
    mfem::Vector diag;
    fi::assembleHcurlTrueDiagonal(*none, *s.fes->Dof_TrueDof_Matrix(), diag);
    EXPECT_EQ(globalMax(diag.Normlinf()), 0.0);
    auto const empty = fi::assembleHcurlOperator(*none, *s.fes);
    mfem::SparseMatrix emptyDiag;
    empty->GetDiag(emptyDiag);
    EXPECT_EQ(globalMax(emptyDiag.MaxNorm()), 0.0);

    // This form breaks two rules, carrying both a scalar and a matrix and having an unsupported
    // kind. The message expected is the one about coefficients, so that check comes first; h1mass
    // has a single coefficient and gets through to the check of the kind.
    auto both = forms[1];
    both.matrix = &anisotropic;
    both.op = CeedOperatorKind::H1Mass;
    auto h1mass = forms[1];
    h1mass.op = CeedOperatorKind::H1Mass;
    EXPECT_NE(test::thrownMessage([&] { fi::buildHcurlOperatorFromForms(*s.fes, s.stamp, {forms[0], both}); })
                  .find("buildHcurlOperatorFromForms: each form must carry exactly one of scalar / vector / matrix."),
              std::string::npos);
    EXPECT_NE(test::thrownMessage([&] { fi::buildHcurlOperatorFromForms(*s.fes, s.stamp, {h1mass}); })
                  .find("buildHcurlOperatorFromForms: unsupported operator kind (only CurlCurl / Mass / Diffusion)."),
              std::string::npos);
}

TEST_P(HCurlOperator, RefusesForeignOperatorsAndMismatchedSizes)
{
    Space s(mfem::Element::HEXAHEDRON, 1, false);
    // Of the right size but not a libCEED operator, so it passes the size check and is refused for
    // its type.
    mfem::SparseMatrix plain(s.fes->GetVSize());
    plain.Finalize();
    // Size 3 and value 2 are markers: a refused call must neither resize nor write the caller's
    // vector, which is checked after the calls.
    mfem::Vector diag(3);
    diag = 2.0;
    EXPECT_NE(test::thrownMessage([&] { fi::assembleHcurlTrueDiagonal(plain, *s.fes->Dof_TrueDof_Matrix(), diag); })
                  .find("assembleHcurlTrueDiagonal: op must be a CeedOp or ParallelCeedOp."),
              std::string::npos);
    EXPECT_NE(test::thrownMessage([&] { fi::assembleHcurlOperator(plain, *s.fes); })
                  .find("assembleLocal: op must be a CeedOp or ParallelCeedOp."),
              std::string::npos);
    // Wrong in size and in type. The size message is expected, so sizes are compared before the
    // type is looked at.
    mfem::SparseMatrix smaller(s.fes->GetVSize() - 1);
    smaller.Finalize();
    EXPECT_NE(test::thrownMessage([&] { fi::assembleHcurlTrueDiagonal(smaller, *s.fes->Dof_TrueDof_Matrix(), diag); })
                  .find("assembleHcurlTrueDiagonal: op / prolongation size mismatch"),
              std::string::npos);
    EXPECT_EQ(diag.Size(), 3);
    EXPECT_EQ(diag(0), 2.0);

    // Nothing starts the backend behind the caller's back.
    fi::finalize();
    // Even a list without forms is refused while the backend is down.
    std::vector<CeedFormSpec> const noForms;
    // Each call is paired with the name its message must contain. The assembly calls get plain, a
    // foreign matrix, and must still complain about the backend, so that check precedes the one of
    // the type.
    for (auto const& [name, call] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"buildHcurlOperator", [&] { fi::buildHcurlOperator(*s.fes, s.stamp, nullptr, &sigma, true); }},
             {"buildHcurlOperatorFromForms", [&] { fi::buildHcurlOperatorFromForms(*s.fes, s.stamp, noForms); }},
             {"assembleHcurlOperator", [&] { fi::assembleHcurlOperator(plain, *s.fes); }},
             {"assembleHcurlTrueDiagonal",
              [&] { fi::assembleHcurlTrueDiagonal(plain, *s.fes->Dof_TrueDof_Matrix(), diag); }}})
        EXPECT_NE(test::thrownMessage(call).find("(g_initialized) is false:\n --> FastIntegrators::initialize must "
                                                 "be called before " + name + "."),
                  std::string::npos)
            << name << ": " << test::thrownMessage(call);
    // Brings back the backend that was shut down above. The checks in between are EXPECT and not
    // ASSERT, so a failed one does not skip this line.
    test::startBackend(GetParam());
}

// A process without elements gets an empty operator from both builders; the products, the
// parallel assembly and the true diagonal that follow are collective and see the others'
// elements only.
TEST_P(HCurlOperator, AProcessWithoutElementsGetsAnEmptyOperator)
{
    int size = 1, rank = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    // Must come before the elements are dealt out: with one process, size - 1 is zero and the
    // modulo below would divide by zero.
    if (size < 2) GTEST_SKIP() << "needs a process without elements";
    auto serial = test::cube(2, mfem::Element::HEXAHEDRON, true);
    std::vector<int> parts(serial.GetNE());
    for (int e = 0; e < serial.GetNE(); ++e) {
        mfem::Vector center(3);
        serial.GetElementCenter(e, center);
        // Two materials split at x = 0.5. The attributes are set on the serial mesh so that the
        // distributed one inherits them.
        serial.SetAttribute(e, center(0) < 0.5 ? 1 : 2);
        // With 3 processes, elements 0, 1, 2, 3 go to processes 0, 1, 0, 1, and process 2 gets
        // none.
        parts[e] = e % (size - 1); // the last process stays empty
    }
    // Refreshes the mesh's list of attributes, which SetAttribute on single elements does not
    // update.
    serial.SetAttributes();
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial, parts.data());
    mfem::ND_FECollection fec(2, 3);
    mfem::ParFiniteElementSpace fes(&mesh, &fec);
    // Checks both directions: the last process is empty and the others are not.
    ASSERT_EQ(fes.GetNE() == 0, rank == size - 1);
    auto const stamp = TimeStamp::next();

    mfem::ParBilinearForm form(&fes);
    // Written out with a fixed geometry, because reference() takes the geometry from element 0.
    // Degree 4 is again twice the order.
    auto const& rule = mfem::IntRules.Get(mfem::Geometry::CUBE, 4);
    auto* curl = new mfem::CurlCurlIntegrator(nuPieces);
    curl->SetIntRule(&rule);
    auto* mass = new mfem::VectorFEMassIntegrator(sigmaPieces);
    mass->SetIntRule(&rule);
    form.AddDomainIntegrator(curl);
    form.AddDomainIntegrator(mass);
    form.Assemble(0);
    form.Finalize(0);
    std::unique_ptr<mfem::HypreParMatrix> library(form.ParallelAssemble());

    std::vector<CeedFormSpec> forms{
        {CeedOperatorKind::CurlCurl, &nuPieces, nullptr, nullptr, 0, 2, false, false, nullptr, "nu"},
        {CeedOperatorKind::Mass, &sigmaPieces, nullptr, nullptr, 0, 0, false, false, nullptr, "sigma"}};
    for (bool fromForms : {false, true}) {
        SCOPED_TRACE(fromForms ? "from forms" : "from materials");
        auto const op = fromForms ? fi::buildHcurlOperatorFromForms(fes, stamp, forms)
                                  : fi::buildHcurlOperator(fes, stamp, &nu, &sigma, true);
        ASSERT_EQ(op->Height(), fes.GetVSize());
        mfem::Vector x(op->Width()), Ax(op->Height()), want(op->Height());
        x.Randomize(3);
        op->Mult(x, Ax);
        form.SpMat().Mult(x, want);
        EXPECT_LT(relative(Ax, want), 1e-12);
        // Asks for exact zeros from the empty process, where the comparison above would accept
        // anything within its tolerance.
        if (fes.GetNE() == 0) {
            EXPECT_EQ(Ax.Normlinf(), 0.0);
        }

        // Reached by the empty process too: leaving these collective calls out there would leave
        // the others waiting.
        auto const A = fi::assembleHcurlOperator(*op, fes);
        mfem::Vector t(A->Width()), got(A->Height()), expected(A->Height());
        t.Randomize(9);
        A->Mult(t, got);
        library->Mult(t, expected);
        EXPECT_LT(relative(got, expected), 1e-12);
        mfem::Vector diagonal, libraryDiagonal;
        fi::assembleHcurlTrueDiagonal(*op, *fes.Dof_TrueDof_Matrix(), diagonal);
        library->GetDiag(libraryDiagonal);
        EXPECT_LT(relative(diagonal, libraryDiagonal), 1e-12);
    }
}

// Runs each test once for each resource that the test support lists.
INSTANTIATE_TEST_SUITE_P(Resources, HCurlOperator, ::testing::ValuesIn(test::ceedResources()));
