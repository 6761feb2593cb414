// Bilinear assembly through libCEED against MFEM's own assembled integrators, identities
// the operators must satisfy, convergence of a Poisson solve, and reuse of the set-up.
#include "CeedTestSupport.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/FaceAssembly.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlLoad.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"
#include "Core/Weakforms/FastIntegrators/MaterialCoefficient.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"

#include <mpi.h>

using namespace vornel;
namespace fi = vornel::Core::WeakForms::FastIntegrators;
namespace ceed = vornel::Core::WeakForms::FastIntegrators::ceed;
using Core::WeakForms::CeedFormSpec;
using Core::WeakForms::CeedOperatorKind;

namespace {

// Largest entry of a - b over the largest entry of b, both maximised over the processes before
// dividing, so every process gets the same ratio. It is a collective call: all processes must
// reach it. A process with an empty matrix adds nothing to the maxima, but b must be nonzero on at
// least one of them.
double relativeDifference(mfem::SparseMatrix const& a, mfem::SparseMatrix const& b)
{
    std::unique_ptr<mfem::SparseMatrix> diff(mfem::Add(1.0, a, -1.0, b));
    double local[2] = {diff->MaxNorm(), b.MaxNorm()}, global[2];
    MPI_Allreduce(local, global, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return global[0] / global[1];
}

// Parallel matrices compared through their products with a random vector.
double productDifference(mfem::HypreParMatrix& a, mfem::HypreParMatrix& b)
{
    // The sizes are the local parts of the parallel matrices. The fixed seed makes the vector, and
    // so a failure, repeatable.
    mfem::Vector x(b.Width()), got(b.Height()), want(b.Height());
    x.Randomize(11);
    a.Mult(x, got);
    b.Mult(x, want);
    got -= want;
    double local[2] = {got.Normlinf(), want.Normlinf()}, global[2];
    MPI_Allreduce(local, global, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return global[0] / global[1];
}

// The space points to the mesh and the collection without owning them. Members are destroyed in
// reverse order of declaration, so the space goes first; keep it last.
struct Fixture
{
    std::unique_ptr<mfem::ParMesh> mesh;
    std::unique_ptr<mfem::FiniteElementCollection> fec;
    std::unique_ptr<mfem::ParFiniteElementSpace> fes;
};

// Builds the space that a form kind needs: Nédélec elements for Mass and CurlCurl, nodal H1
// elements for the other kinds, with three components for elasticity. Mass is thus the vector mass
// on H(curl), and H1Mass the nodal one.
Fixture space(mfem::Element::Type type, CeedOperatorKind kind, int order, int n = 2)
{
    Fixture f;
    f.mesh = test::twoMaterialCube(n, type, false);
    int vdim = 1;
    if (kind == CeedOperatorKind::Mass || kind == CeedOperatorKind::CurlCurl)
        f.fec = std::make_unique<mfem::ND_FECollection>(order, 3);
    else
        f.fec = std::make_unique<mfem::H1_FECollection>(order, 3);
    if (kind == CeedOperatorKind::Elasticity) vdim = 3;
    // The space stores raw pointers to objects on the heap, so they stay valid when the Fixture is
    // moved out to the caller.
    f.fes = std::make_unique<mfem::ParFiniteElementSpace>(f.mesh.get(), f.fec.get(), vdim, mfem::Ordering::byVDIM);
    return f;
}

// Assembles the matrix alone: one zero vector stands in for both states, and the two products are
// dropped. The fixed default stamp lets repeated calls on an unchanged space count as the same
// set-up, which the reuse test depends on.
std::unique_ptr<mfem::SparseMatrix> ceedAssemble(mfem::FiniteElementSpace& fes, std::vector<CeedFormSpec> const& forms,
                                                 TimeStamp stamp = TimeStamp{7})
{
    mfem::Vector x(fes.GetVSize()), y1, y2;
    x = 0.0;
    return fi::assembleCeedForms(fes, stamp, forms, x, y1, x, y2);
}

// The counterpart of a form in MFEM's own integrators. The caller owns the result and hands it to
// a bilinear form, which deletes it. Elasticity needs two coefficients and gets null here, so its
// callers build that integrator themselves.
mfem::BilinearFormIntegrator* mfemIntegrator(CeedOperatorKind kind, mfem::Coefficient& c)
{
    switch (kind) {
    case CeedOperatorKind::H1Mass: return new mfem::MassIntegrator(c);
    case CeedOperatorKind::Diffusion: return new mfem::DiffusionIntegrator(c);
    case CeedOperatorKind::Mass: return new mfem::VectorFEMassIntegrator(c);
    case CeedOperatorKind::CurlCurl: return new mfem::CurlCurlIntegrator(c);
    default: return nullptr;
    }
}

// The parameter names a libCEED resource, and that backend is started before the body of each test
// runs.
class CeedAssembly : public ::testing::TestWithParam<std::string>
{
  protected:
    void SetUp() override { test::startBackend(GetParam()); }
};

} // namespace

TEST_P(CeedAssembly, EqualsMfemWithMarkersAndPiecewiseCoefficients)
{
    // Entry i of the vector belongs to mesh attribute i + 1. Together with the marked form of
    // value 3 below, cells of attribute 1 get 2 and cells of attribute 2 get 5 + 3 = 8, so an
    // ignored marker or swapped attributes would change the matrix.
    mfem::Vector pieces(2);
    pieces(0) = 2.0;
    pieces(1) = 5.0;
    mfem::PWConstCoefficient piecewise(pieces);
    mfem::ConstantCoefficient three(3.0), lambda(1.5), mu(0.7);
    // Elasticity takes its two Lamé parameters through one matrix coefficient: lambda at (0, 0),
    // mu at (1, 1), zero elsewhere. The numbers must match the lambda and mu given to the
    // reference integrator.
    mfem::DenseMatrix lameSlot(3);
    lameSlot = 0.0;
    lameSlot(0, 0) = 1.5;
    lameSlot(1, 1) = 0.7;
    mfem::MatrixConstantCoefficient lame(lameSlot);
    mfem::Array<int> onlySecond(2);
    onlySecond[0] = 0;
    onlySecond[1] = 1;

    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON})
        for (int p = 1; p <= 3; ++p)
            for (auto kind : {CeedOperatorKind::H1Mass, CeedOperatorKind::Diffusion, CeedOperatorKind::Mass,
                              CeedOperatorKind::CurlCurl, CeedOperatorKind::Elasticity}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " p" + std::to_string(p) +
                             (type == mfem::Element::HEXAHEDRON ? " hex" : " tet"));
                auto f = space(type, kind, p);
                // The mass kinds integrate plain shape values and differentiate nothing; the other
                // three kinds differentiate both the trial and the test function.
                int const derivatives =
                    (kind == CeedOperatorKind::H1Mass || kind == CeedOperatorKind::Mass) ? 0 : 2;
                std::vector<CeedFormSpec> forms;
                mfem::ParBilinearForm reference(f.fes.get());
                if (kind == CeedOperatorKind::Elasticity) {
                    forms.push_back({kind, nullptr, nullptr, &lame, 0, derivatives, false, false, nullptr, "elastic"});
                    reference.AddDomainIntegrator(new mfem::ElasticityIntegrator(lambda, mu));
                } else {
                    // Two forms of one kind must add up in a single matrix, the first on the whole
                    // mesh and the second on the marked attribute only.
                    forms.push_back({kind, &piecewise, nullptr, nullptr, 0, derivatives, false, false, nullptr, "a"});
                    forms.push_back({kind, &three, nullptr, nullptr, 0, derivatives, false, false, &onlySecond, "b"});
                    reference.AddDomainIntegrator(mfemIntegrator(kind, piecewise));
                    // The form keeps a pointer to the marker array, which therefore has to outlive
                    // the assembly.
                    reference.AddDomainIntegrator(mfemIntegrator(kind, three), onlySecond);
                }
                reference.Assemble();
                reference.Finalize();
                auto const A = ceedAssemble(*f.fes, forms);
                // This compares the process-local matrices, before contributions to shared degrees
                // of freedom are summed across processes.
                EXPECT_LT(relativeDifference(*A, reference.SpMat()), 1e-12);
                // The parallel product is tried for one kind and one order on each cell type. It
                // takes the local matrix as input, which the check above has just covered for all
                // of them.
                if (kind == CeedOperatorKind::Diffusion && p == 2) {
                    std::unique_ptr<mfem::HypreParMatrix> global(ceed::ceedOperatorParallelAssemble(*f.fes, *A));
                    std::unique_ptr<mfem::HypreParMatrix> expected(reference.ParallelAssemble());
                    EXPECT_LT(productDifference(*global, *expected), 1e-12);
                }
            }
}

TEST_P(CeedAssembly, OperatorsSatisfyTheirIdentities)
{
    mfem::ConstantCoefficient one(1.0);
    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON}) {
        SCOPED_TRACE(type == mfem::Element::HEXAHEDRON ? "hex" : "tet");
        int const p = 2;
        {
            // 1^T M 1 = |Omega| and K 1 = 0 on a curved mesh.
            auto mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, *std::make_unique<mfem::Mesh>(test::cube(2, type, true)));
            mfem::H1_FECollection fec(p, 3);
            mfem::ParFiniteElementSpace fes(mesh.get(), &fec);
            // Nodal shape functions sum to one, so a vector of ones is the constant function 1.
            // Its mass product integrates to the volume, and its gradient vanishes even where the
            // element maps are not affine.
            auto const M = ceedAssemble(fes, {{CeedOperatorKind::H1Mass, &one, nullptr, nullptr, 0, 0, false, false, nullptr, "m"}});
            auto const K = ceedAssemble(fes, {{CeedOperatorKind::Diffusion, &one, nullptr, nullptr, 0, 2, false, false, nullptr, "k"}});
            mfem::Vector ones(fes.GetVSize()), Mo(fes.GetVSize()), Ko(fes.GetVSize());
            ones = 1.0;
            M->Mult(ones, Mo);
            K->Mult(ones, Ko);
            // Each local matrix holds the contributions of that process's own elements, so summing
            // over the processes counts every element once, even where degrees of freedom are
            // shared.
            double local = Mo.Sum(), volume = 0.0, exact = 0.0;
            MPI_Allreduce(&local, &volume, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
            double localVolume = 0.0;
            for (int e = 0; e < mesh->GetNE(); ++e) localVolume += mesh->GetElementVolume(e);
            MPI_Allreduce(&localVolume, &exact, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
            EXPECT_NEAR(volume, exact, 1e-12);
            // The bound scales with the largest matrix entry because rounding in the row sums does
            // too.
            EXPECT_LT(Ko.Normlinf(), 1e-12 * K->MaxNorm());
        }
        {
            // curl grad = 0: the ND curl-curl matrix annihilates discrete gradients.
            auto mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, *std::make_unique<mfem::Mesh>(test::cube(2, type, true)));
            mfem::H1_FECollection h1(p, 3);
            mfem::ND_FECollection nd(p, 3);
            mfem::ParFiniteElementSpace h1fes(mesh.get(), &h1), ndfes(mesh.get(), &nd);
            // The columns of this operator are the gradients of the H1 basis functions written in
            // Nédélec degrees of freedom. Both spaces have order p, for which the gradients lie in
            // the Nédélec space exactly.
            mfem::DiscreteLinearOperator grad(&h1fes, &ndfes);
            grad.AddDomainInterpolator(new mfem::GradientInterpolator);
            grad.Assemble();
            grad.Finalize();
            auto const C = ceedAssemble(ndfes, {{CeedOperatorKind::CurlCurl, &one, nullptr, nullptr, 0, 2, false, false, nullptr, "c"}});
            // Multiplying the matrices tests the gradient of every H1 basis function at once, so
            // no choice of test vector can hide a nonzero entry.
            std::unique_ptr<mfem::SparseMatrix> CG(mfem::Mult(*C, grad.SpMat()));
            EXPECT_LT(CG->MaxNorm(), 1e-12 * C->MaxNorm());
        }
        {
            // The six rigid-body modes lie in the kernel of elasticity.
            auto mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, *std::make_unique<mfem::Mesh>(test::cube(2, type, true)));
            mfem::H1_FECollection fec(p, 3);
            // The components are ordered by nodes here, while space() orders them by component, so
            // both orderings of a vector space are exercised in this suite.
            mfem::ParFiniteElementSpace fes(mesh.get(), &fec, 3, mfem::Ordering::byNODES);
            mfem::DenseMatrix slot(3);
            slot = 0.0;
            slot(0, 0) = 2.0;
            slot(1, 1) = 1.0;
            mfem::MatrixConstantCoefficient lame(slot);
            auto const E = ceedAssemble(fes, {{CeedOperatorKind::Elasticity, nullptr, nullptr, &lame, 0, 2, false, false, nullptr, "e"}});
            for (int mode = 0; mode < 6; ++mode) {
                mfem::VectorFunctionCoefficient rigid(3, [mode](mfem::Vector const& x, mfem::Vector& u) {
                    u = 0.0;
                    if (mode < 3)
                        u(mode) = 1.0;
                    else {
                        // Modes 3 to 5 are rotations about axis mode - 3. For mode 3, a = 1 and b
                        // = 2 give u = (0, -z, y); for mode 4, a = 2 and b = 0 give u = (z, 0,
                        // -x). Their gradients are antisymmetric, so the strain is zero.
                        int const a = (mode - 3 + 1) % 3, b = (mode - 3 + 2) % 3;
                        u(a) = -x(b);
                        u(b) = x(a);
                    }
                });
                mfem::GridFunction u(&fes);
                // The modes are at most linear in position. Interpolation reproduces them to
                // rounding only while the mesh nodes have no higher order than the space; raising
                // the mesh order alone would break the tight bound below.
                u.ProjectCoefficient(rigid);
                mfem::Vector Eu(fes.GetVSize());
                E->Mult(u, Eu);
                EXPECT_LT(Eu.Normlinf(), 1e-12 * E->MaxNorm()) << "mode " << mode;
            }
        }
    }
}

TEST_P(CeedAssembly, PoissonConvergesAtTheExpectedRates)
{
    // The product of sines vanishes wherever a coordinate is 0 or 1, and minus its Laplacian is 3
    // pi^2 times itself, which gives the load f.
    auto exact = [](mfem::Vector const& x) { return std::sin(M_PI * x(0)) * std::sin(M_PI * x(1)) * std::sin(M_PI * x(2)); };
    mfem::FunctionCoefficient u(exact);
    mfem::FunctionCoefficient f([&](mfem::Vector const& x) { return 3.0 * M_PI * M_PI * exact(x); });
    mfem::ConstantCoefficient one(1.0);
    for (int p = 1; p <= 3; ++p) {
        double errors[2];
        int const sizes[2] = {4, 8};
        for (int level = 0; level < 2; ++level) {
            auto mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, *std::make_unique<mfem::Mesh>(test::cube(sizes[level], mfem::Element::HEXAHEDRON, false)));
            mfem::H1_FECollection fec(p, 3);
            mfem::ParFiniteElementSpace fes(mesh.get(), &fec);
            auto local = ceedAssemble(fes, {{CeedOperatorKind::Diffusion, &one, nullptr, nullptr, 0, 2, false, false, nullptr, "k"}});
            std::unique_ptr<mfem::HypreParMatrix> A(ceed::ceedOperatorParallelAssemble(fes, *local));
            mfem::ParLinearForm b(&fes);
            // The second argument multiplies the element order, so the rule has order (2p + 2)p,
            // for example 12 at p = 2. That keeps the quadrature error of the load from spoiling
            // the measured rate.
            b.AddDomainIntegrator(new mfem::DomainLFIntegrator(f, 2 * p + 2, 0));
            b.Assemble();
            std::unique_ptr<mfem::HypreParVector> B(b.ParallelAssemble());
            mfem::Array<int> boundary(mesh->bdr_attributes.Max()), ess;
            boundary = 1;
            fes.GetEssentialTrueDofs(boundary, ess);
            mfem::HypreParVector X(&fes);
            X = 0.0;
            // Elimination takes the constrained rows and columns out of A and returns them as Ae.
            // EliminateBC then needs that part to carry the boundary values in X over to the
            // right-hand side, so this order is fixed. X is zero here, and stays the starting
            // guess for the solver.
            std::unique_ptr<mfem::HypreParMatrix> Ae(A->EliminateRowsCols(ess));
            A->EliminateBC(*Ae, ess, X, *B);
            // The preconditioner is set up on A, so it is created after the elimination has
            // changed the matrix.
            mfem::HypreBoomerAMG amg(*A);
            amg.SetPrintLevel(0);
            mfem::HyprePCG pcg(*A);
            // The tight tolerance keeps the solver's error well below the discretisation error,
            // which is the quantity being measured.
            pcg.SetTol(1e-13);
            pcg.SetMaxIter(500);
            pcg.SetPreconditioner(amg);
            pcg.Mult(*B, X);
            mfem::ParGridFunction uh(&fes);
            // The solver works on true degrees of freedom; Distribute fills in the shared ones
            // each process needs to evaluate the field.
            uh.Distribute(X);
            errors[level] = uh.ComputeL2Error(u);
        }
        // Halving the mesh size should divide the L2 error by 2^(p + 1). At p = 2 that is a factor
        // of about 8, whose base-2 logarithm is 3, and anything from 2.85 to 3.15 passes.
        EXPECT_NEAR(std::log2(errors[0] / errors[1]), p + 1.0, 0.15) << "p = " << p;
    }
}

TEST_P(CeedAssembly, SetUpIsReusedUntilSpaceOrMeshChange)
{
    mfem::ConstantCoefficient one(1.0), two(2.0);
    auto f = space(mfem::Element::HEXAHEDRON, CeedOperatorKind::Diffusion, 2);
    std::vector<CeedFormSpec> forms{{CeedOperatorKind::Diffusion, &one, nullptr, nullptr, 0, 2, false, false, nullptr, "k"}};
    auto const first = ceedAssemble(*f.fes, forms);
    // The counters are compared as differences, because the cache is shared by the whole program
    // and earlier tests have already raised them.
    auto const before = fi::internal::cacheCounters();
    // Only the coefficient changes. Its values are not part of the set-up, so nothing may be
    // rebuilt, yet the new value has to reach the matrix.
    forms[0].scalar = &two;
    auto const second = ceedAssemble(*f.fes, forms);
    auto const after = fi::internal::cacheCounters();
    EXPECT_EQ(after.builds, before.builds);
    EXPECT_EQ(after.symbolicPasses, before.symbolicPasses);
    EXPECT_EQ(after.mapBuilds, before.mapBuilds);
    EXPECT_EQ(std::vector<int>(first->GetI(), first->GetI() + first->Height() + 1),
              std::vector<int>(second->GetI(), second->GetI() + second->Height() + 1));
    // The matrix is linear in the coefficient, so going from 1 to 2 must give second = 2 first.
    // Stale values would leave a difference as large as first itself.
    std::unique_ptr<mfem::SparseMatrix> doubled(mfem::Add(2.0, *first, -1.0, *second));
    EXPECT_LT(doubled->MaxNorm(), 1e-12 * second->MaxNorm());

    // Each change the validity test watches gives a fresh entry, pattern and map.
    auto rebuilt = [&](auto&& change, TimeStamp stamp) {
        // Reads the counters, makes the change, assembles and reads them again. It holds only if
        // the entry, the pattern and the map were each built exactly once, so both a missed
        // rebuild and a double one fail. The height check shows that the matrix fits the space as
        // it is after the change.
        auto const start = fi::internal::cacheCounters();
        change();
        auto const A = ceedAssemble(*f.fes, forms, stamp);
        auto const end = fi::internal::cacheCounters();
        return end.builds == start.builds + 1 && end.symbolicPasses == start.symbolicPasses + 1 &&
               end.mapBuilds == start.mapBuilds + 1 && A->Height() == f.fes->GetVSize();
    };
    // The earlier assemblies used stamp 7, so a new stamp alone must suffice. The three calls
    // after this one keep stamp 8, so what triggers their rebuild is the change itself. They also
    // build on one another: the curvature is set on the refined mesh.
    EXPECT_TRUE(rebuilt([] {}, TimeStamp{8}));
    EXPECT_TRUE(rebuilt([] { fi::clearCache(); }, TimeStamp{8}));
    EXPECT_TRUE(rebuilt([&] { f.mesh->UniformRefinement(); f.fes->Update(); }, TimeStamp{8}));
    EXPECT_TRUE(rebuilt([&] { f.mesh->SetCurvature(2); }, TimeStamp{8}));
}

TEST_P(CeedAssembly, ResidualProductsAndRefusals)
{
    mfem::ConstantCoefficient one(1.0), three(3.0);
    mfem::Vector b(3);
    b(0) = 1.0;
    b(1) = 2.0;
    b(2) = 3.0;
    mfem::VectorConstantCoefficient vector(b);
    mfem::FunctionCoefficient notReentrant([](mfem::Vector const& x) { return x(0); });
    auto f = space(mfem::Element::TETRAHEDRON, CeedOperatorKind::H1Mass, 1);
    int const n = f.fes->GetVSize();
    mfem::Vector x1(n), x2(n), y1, y2;
    x1.Randomize(3);
    x2.Randomize(5);
    // The two forms differ in coefficient and in one flag, the one that asks for the product with
    // the first state vector. The next flag is set in neither.
    std::vector<CeedFormSpec> forms{
        {CeedOperatorKind::H1Mass, &one, nullptr, nullptr, 0, 0, true, false, nullptr, "newton"},
        {CeedOperatorKind::H1Mass, &three, nullptr, nullptr, 0, 0, false, false, nullptr, "plain"},
    };
    auto const A = fi::assembleCeedForms(*f.fes, TimeStamp{9}, forms, x1, y1, x2, y2);
    // Only the flagged form may enter y1, so the reference is the matrix of that form alone. Had
    // the plain form been included, y1 would be (1 + 3) M x1 instead of M x1.
    auto const M = ceedAssemble(*f.fes, {forms[0]}, TimeStamp{9});
    mfem::Vector expected(n);
    M->Mult(x1, expected);
    expected -= y1;
    EXPECT_LT(expected.Normlinf(), 1e-14 * (1.0 + y1.Normlinf()));
    // No form asks for a product with x2, so y2 must be exactly zero although x2 is random and
    // nonzero.
    EXPECT_EQ(y2.Normlinf(), 0.0);

    // A null message marks the entry that is given a second coefficient inside the loop; the
    // expected text is filled in there as well.
    struct Refusal
    {
        CeedFormSpec form;
        char const* message;
    };
    // In order: two coefficients on one form, a vector where a scalar is required, an H(curl)
    // kernel on an H1 space, and a function coefficient that is not reentrant.
    Refusal const refusals[] = {
        {{CeedOperatorKind::H1Mass, &one, nullptr, nullptr, 0, 0, false, false, nullptr, "two"},
         nullptr},
        {{CeedOperatorKind::H1Mass, nullptr, &vector, nullptr, 0, 0, false, false, nullptr, "v"},
         "H1Mass CEED assembly requires a scalar coefficient."},
        {{CeedOperatorKind::Mass, &one, nullptr, nullptr, 0, 0, false, false, nullptr, "nd"},
         "kernel f_apply_hcurl_scalar_33 cannot serve the space"},
        {{CeedOperatorKind::H1Mass, &notReentrant, nullptr, nullptr, 1, 0, false, false, nullptr, "f"},
         "is not reentrant"},
    };
    for (auto const& r : refusals) {
        // The table is constant, so the form is copied before a vector coefficient is added to it.
        auto form = r.form;
        std::string expectedMessage = r.message ? r.message : "";
        if (!r.message) {
            form.vector = &vector;
            expectedMessage =
                "assembleCeedForms: each form must carry exactly one of scalar / vector / matrix coefficient.";
        }
        EXPECT_NE(test::thrownMessage([&] { fi::assembleCeedForms(*f.fes, TimeStamp{9}, {form}, x1, y1, x2, y2); })
                      .find(expectedMessage),
                  std::string::npos)
            << expectedMessage;
    }
    auto square = mfem::Mesh::MakeCartesian2D(2, 2, mfem::Element::QUADRILATERAL);
    mfem::H1_FECollection fec(1, 2);
    mfem::FiniteElementSpace flat(&square, &fec);
    auto const flatMessage = test::thrownMessage([&] { ceedAssemble(flat, {forms[1]}); });
    // The text includes the checked expression as MFEM prints it, so rewording that condition in
    // the assembly code means updating this string too.
    EXPECT_NE(flatMessage.find("Verification failed: (fes.GetMesh()->Dimension() == 3) is false:\n --> "
                               "hcurlFullAssemble: only 3D supported."),
              std::string::npos)
        << flatMessage;
    // Refused before anything is built: the mesh is left without nodes.
    EXPECT_EQ(square.GetNodes(), nullptr);
}

TEST_P(CeedAssembly, ANewSpaceAtADeadOnesAddressGetsItsOwnSetUp)
{
    // Same mesh, stamp, sizes and sequence numbers: only the ordering tells the spaces apart.
    auto mesh = test::twoMaterialCube(2, mfem::Element::HEXAHEDRON, false);
    mfem::H1_FECollection fec(1, 3);
    mfem::DenseMatrix slot(3);
    slot = 0.0;
    slot(0, 0) = 1.0;
    slot(1, 1) = 0.5;
    mfem::MatrixConstantCoefficient lame(slot);
    mfem::ConstantCoefficient lambda(1.0), mu(0.5);
    std::vector<CeedFormSpec> forms{{CeedOperatorKind::Elasticity, nullptr, nullptr, &lame, 0, 2, false, false, nullptr, "e"}};
    // Both spaces are built in the same buffer, which makes their addresses equal by construction
    // rather than by luck with the allocator. The buffer needs the alignment of the class for
    // placement new.
    alignas(mfem::ParFiniteElementSpace) unsigned char storage[sizeof(mfem::ParFiniteElementSpace)];
    for (auto ordering : {mfem::Ordering::byNODES, mfem::Ordering::byVDIM}) {
        auto* fes = new (storage) mfem::ParFiniteElementSpace(mesh.get(), &fec, 3, ordering);
        auto const A = ceedAssemble(*fes, forms, TimeStamp{21});
        mfem::ParBilinearForm reference(fes);
        reference.AddDomainIntegrator(new mfem::ElasticityIntegrator(lambda, mu));
        reference.Assemble();
        reference.Finalize();
        // Both orderings give matrices of equal size, so wrongly reusing the first set-up would
        // not fail on dimensions. It would put entries in the wrong places, and this comparison
        // with MFEM's matrix would show it.
        EXPECT_LT(relativeDifference(*A, reference.SpMat()), 1e-12);
        // Placement new has no matching delete, so the destructor is called by hand before the
        // next pass builds over the same storage.
        fes->~ParFiniteElementSpace();
    }
}

TEST_P(CeedAssembly, ANewMeshAtADeadOnesAddressGetsItsOwnGeometry)
{
    // The second mesh is the first one stretched, built in the same storage under the same
    // stamp while the first space (and so its cache entry and geometry) is still alive.
    alignas(mfem::ParMesh) unsigned char storage[sizeof(mfem::ParMesh)];
    mfem::H1_FECollection fec(2, 3);
    mfem::ConstantCoefficient one(1.0);
    std::vector<CeedFormSpec> forms{{CeedOperatorKind::H1Mass, &one, nullptr, nullptr, 0, 0, false, false, nullptr, "m"}};
    // Holding the spaces here keeps the first one alive through the second pass, so a cache entry
    // tied to its lifetime cannot expire and hide a mix-up of the two meshes.
    std::vector<std::unique_ptr<mfem::ParFiniteElementSpace>> spaces;
    mfem::ParMesh* mesh = nullptr;
    for (double stretch : {1.0, 3.0}) {
        if (mesh) mesh->~ParMesh();
        auto serial = test::cube(2, mfem::Element::HEXAHEDRON, false);
        // Stretching x by 3 triples the volume of each cell and so the mass matrix. With the first
        // mesh's geometry reused, the relative difference would be |1 - 3| / 3, about 0.67, far
        // above the bound.
        mfem::VectorFunctionCoefficient stretched(3, [stretch](mfem::Vector const& x, mfem::Vector& y) {
            y = x;
            y(0) *= stretch;
        });
        serial.Transform(stretched);
        mesh = new (storage) mfem::ParMesh(MPI_COMM_WORLD, serial);
        auto& fes = *spaces.emplace_back(std::make_unique<mfem::ParFiniteElementSpace>(mesh, &fec));
        auto const A = ceedAssemble(fes, forms, TimeStamp{33});
        mfem::ParBilinearForm reference(&fes);
        reference.AddDomainIntegrator(new mfem::MassIntegrator(one));
        reference.Assemble();
        reference.Finalize();
        EXPECT_LT(relativeDifference(*A, reference.SpMat()), 1e-12) << "stretch " << stretch;
    }
    // The order matters: the spaces refer to the mesh and go first, then the mesh is destroyed by
    // hand, then the cache is emptied so that no entry outlives the local storage it was built
    // from.
    spaces.clear();
    mesh->~ParMesh();
    fi::clearCache();
}

// Repeated assemblies read the mesh's marks only; moving its nodes in place, through the
// library or by writing them, keeps its address, sequence and stamp and still gives the
// moved geometry, hashing the mesh once per move.
TEST_P(CeedAssembly, MovedNodesAreSeenAndTheMeshIsHashedOncePerMove)
{
    auto f = space(mfem::Element::HEXAHEDRON, CeedOperatorKind::Diffusion, 2);
    mfem::ConstantCoefficient one(1.0);
    std::vector<CeedFormSpec> forms{{CeedOperatorKind::Diffusion, &one, nullptr, nullptr, 0, 2, false, false, nullptr, "k"}};
    auto const stamp = TimeStamp::next();
    // Both sides are assembled afresh from the mesh as it is at the time of the call, and always
    // under the same stamp, so a small difference means that the current node positions were seen.
    auto difference = [&] {
        auto const A = ceedAssemble(*f.fes, forms, stamp);
        mfem::ParBilinearForm reference(f.fes.get());
        reference.AddDomainIntegrator(new mfem::DiffusionIntegrator(one));
        reference.Assemble();
        reference.Finalize();
        return relativeDifference(*A, reference.SpMat());
    };
    EXPECT_LT(difference(), 1e-12);
    // Taken after the first assembly, which may hash the mesh itself, so the counts below cover
    // later work only.
    long const hashed = fi::internal::cacheCounters().fingerprints;
    for (int i = 0; i < 3; ++i) ceedAssemble(*f.fes, forms, stamp);
    EXPECT_EQ(fi::internal::cacheCounters().fingerprints, hashed);

    // A stretch in x with a shear in y changes lengths and angles, so the diffusion matrix changes
    // too and old geometry would not pass.
    f.mesh->Transform([](mfem::Vector const& x, mfem::Vector& y) {
        y = x;
        y(0) *= 2.0;
        y(1) += 0.5 * x(0);
    });
    EXPECT_LT(difference(), 1e-12);
    EXPECT_EQ(fi::internal::cacheCounters().fingerprints, hashed + 1);
    *f.mesh->GetNodes() *= 1.5;
    // The nodes were scaled by writing to the node vector, without a mesh method that could have
    // recorded the move. The total of two hashes shows that this second move cost one more and the
    // assemblies none beyond that.
    EXPECT_LT(difference(), 1e-12);
    EXPECT_EQ(fi::internal::cacheCounters().fingerprints, hashed + 2);
}

// The curl-curl, mass and diffusion kernels read a scalar or a full tensor: a vector
// coefficient is refused by name on every path that reaches them, on every process.
TEST_P(CeedAssembly, VectorCoefficientsAreRefusedWhereTheKernelsReadAScalarOrATensor)
{
    mfem::VectorConstantCoefficient diagonal(mfem::Vector({1.0, 2.0, 3.0}));
    for (auto kind : {CeedOperatorKind::CurlCurl, CeedOperatorKind::Mass, CeedOperatorKind::Diffusion}) {
        auto f = space(mfem::Element::HEXAHEDRON, kind, 1);
        std::string const name = kind == CeedOperatorKind::CurlCurl ? "curl-curl"
                                 : kind == CeedOperatorKind::Mass   ? "mass"
                                                                    : "diffusion";
        std::vector<CeedFormSpec> forms{{kind, nullptr, &diagonal, nullptr, 0, 2, false, false, nullptr, "d"}};
        // Both entry points must give the same text apart from their own name in front. The
        // comparisons below are for equality, so any change of wording has to be made here as
        // well.
        std::string const tail = ": the form 'd' gives a vector coefficient to the " + name +
                                 " kernel, which reads a scalar or a matrix; give a diagonal tensor as a matrix "
                                 "coefficient, or assemble the form without the fast path.";
        EXPECT_EQ(test::thrownMessage([&] { ceedAssemble(*f.fes, forms); }), "assembleCeedForms" + tail);
        if (kind == CeedOperatorKind::Diffusion) continue; // the H(curl) builder takes H(curl) spaces
        EXPECT_EQ(test::thrownMessage([&] { fi::buildHcurlOperatorFromForms(*f.fes, TimeStamp{7}, forms); }),
                  "buildHcurlOperatorFromForms" + tail);
    }
}

TEST_P(CeedAssembly, AProcessWithoutElementsContributesAnEmptyMatrix)
{
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    // With one process, e % (size - 1) below would divide by zero, and no process could be left
    // empty anyway.
    if (size < 2) GTEST_SKIP() << "needs a process without elements";
    auto serial = test::cube(2, mfem::Element::TETRAHEDRON, false);
    std::vector<int> parts(serial.GetNE(), 0);
    // With 3 processes the elements go to 0, 1, 0, 1 and so on, and process 2 gets none. With 2
    // processes the remainder is 0 throughout and process 1 gets none.
    for (int e = 0; e < serial.GetNE(); ++e) parts[e] = e % (size - 1); // the last rank stays empty
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial, parts.data());
    mfem::H1_FECollection fec(2, 3);
    mfem::ParFiniteElementSpace fes(&mesh, &fec);
    mfem::ConstantCoefficient one(1.0);
    auto const local = ceedAssemble(fes, {{CeedOperatorKind::Diffusion, &one, nullptr, nullptr, 0, 2, false, false, nullptr, "k"}});
    EXPECT_EQ(local->Height(), fes.GetVSize());
    // Building the global matrix is collective, so the process without elements has to take part
    // with a valid matrix of its own, here one whose height matches its local space.
    std::unique_ptr<mfem::HypreParMatrix> global(ceed::ceedOperatorParallelAssemble(fes, *local));
    mfem::ParBilinearForm reference(&fes);
    reference.AddDomainIntegrator(new mfem::DiffusionIntegrator(one));
    reference.Assemble();
    reference.Finalize();
    std::unique_ptr<mfem::HypreParMatrix> expected(reference.ParallelAssemble());
    EXPECT_LT(productDifference(*global, *expected), 1e-12);
}

namespace {

// Fails where it is evaluated on process 0 only.
class FailsOnFirstProcess : public ScalarEngine<FailsOnFirstProcess>
{
  public:
    // The rank is looked up at evaluation, so the coefficient can be constructed and passed on
    // everywhere and fails only once a kernel samples it. Other processes get a valid value and
    // have no error of their own.
    double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
    {
        int rank = 0;
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
        if (rank == 0) throw std::runtime_error("coefficient failed on process 0");
        return 1.0;
    }
};

class VectorFailsOnFirstProcess : public VectorEngine<VectorFailsOnFirstProcess>
{
  public:
    VectorFailsOnFirstProcess() : VectorEngine<VectorFailsOnFirstProcess>(3) {}
    // Fills the three components from the scalar class, so it fails on process 0 with the same
    // message and gives (1, 1, 1) elsewhere.
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        V.SetSize(3);
        V = FailsOnFirstProcess().evaluate(T, ip);
    }
};

} // namespace

// Each entry point's products or results are used collectively: a failure on process 0 alone
// is raised on every process, the others naming the entry point.
TEST_P(CeedAssembly, EveryEntryPointRaisesAFailureOfOneProcessOnAll)
{
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    auto h1 = space(mfem::Element::HEXAHEDRON, CeedOperatorKind::H1Mass, 1);
    auto nd = space(mfem::Element::HEXAHEDRON, CeedOperatorKind::Mass, 1);
    // The discontinuous space shares the mesh of h1, which must outlive it. The face entries need
    // it because they work on jumps between elements or on weakly imposed boundary values.
    mfem::L2_FECollection l2fec(1, 3);
    mfem::ParFiniteElementSpace l2(h1.mesh.get(), &l2fec);
    FailsOnFirstProcess scalar;
    VectorFailsOnFirstProcess vector;
    mfem::ConstantCoefficient one(1.0);
    mfem::Array<int> allFaces(h1.mesh->bdr_attributes.Max());
    allFaces = 1;
    mfem::Array<int> allCells(h1.mesh->attributes.Max());
    allCells = 1;
    // Process 0 alone gives no material to attribute 2.
    auto const material = fi::MaterialCoefficient::scalarPerAttribute(rank == 0 ? std::vector<double>{1.0}
                                                                                : std::vector<double>{1.0, 2.0});
    // Each key is the exact name that its entry point puts into its error text. The loop builds
    // the expected messages from the key, so renaming a function means changing both.
    std::pair<std::string, std::function<void()>> const entries[] = {
        {"assembleCeedLinearForms",
         [&] {
             fi::assembleCeedLinearForms(*h1.fes, TimeStamp{21},
                                         {{Core::WeakForms::CeedLinearFormKind::Value, &scalar, nullptr, 1, 0, nullptr, "f"}});
         }},
        {"buildHcurlOperator", [&] { fi::buildHcurlOperator(*nd.fes, TimeStamp{22}, &material, &material, true); }},
        {"buildHcurlOperatorFromForms",
         [&] {
             fi::buildHcurlOperatorFromForms(
                 *nd.fes, TimeStamp{23}, {{CeedOperatorKind::Mass, &scalar, nullptr, nullptr, 1, 0, false, false, nullptr, "m"}});
         }},
        {"assembleCeedHcurlLoad", [&] { fi::assembleCeedHcurlLoad(*nd.fes, TimeStamp{24}, vector, allCells); }},
        {"assembleBoundaryMass", [&] { fi::assembleBoundaryMass(*h1.fes, scalar, allFaces); }},
        {"assembleBoundaryLoad", [&] { fi::assembleBoundaryLoad(*h1.fes, &scalar, nullptr, allFaces); }},
        {"assembleDGDiffusionFaces", [&] { fi::assembleDGDiffusionFaces(l2, scalar, -1.0, 4.0, true, &allFaces); }},
        {"assembleDGDirichletLoad", [&] { fi::assembleDGDirichletLoad(l2, scalar, one, -1.0, 4.0, allFaces); }},
    };
    for (auto const& [name, call] : entries) {
        auto const message = test::thrownMessage(call);
        // Process 0 holds the real cause and must report that, not the notice that some other
        // process failed.
        if (rank == 0)
            EXPECT_TRUE(!message.empty() && message.find("another process") == std::string::npos) << name << ": " << message;
        else {
            // The discontinuous face terms refuse a part that shares interior faces with
            // another process on their own, where the partition gives this process some.
            bool const own = message.find(name + ": the mesh has interior faces shared between processes") != std::string::npos;
            EXPECT_TRUE(own || message.find(name + " failed on another process.") != std::string::npos)
                << name << ": " << message;
        }
        // Every process is still in step: a collective call completes.
        int ok = 1, all = 0;
        MPI_Allreduce(&ok, &all, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        int size = 1;
        MPI_Comm_size(MPI_COMM_WORLD, &size);
        // Each process adds 1, so the sum equals the process count. The point is that the call
        // completes at all: a process left behind in an earlier collective call would hang here or
        // pair up with the wrong one.
        EXPECT_EQ(all, size) << name;
    }
}

TEST_P(CeedAssembly, AFailureOnOneProcessReachesAllOfThem)
{
    auto f = space(mfem::Element::HEXAHEDRON, CeedOperatorKind::H1Mass, 1);
    FailsOnFirstProcess coefficient;
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    // The single-form case of the matrix assembly, which the table of the test above does not
    // list. The matrix assembly has to exchange the failure between processes before any of them
    // leaves.
    auto const message = test::thrownMessage(
        [&] { ceedAssemble(*f.fes, {{CeedOperatorKind::H1Mass, &coefficient, nullptr, nullptr, 1, 0, false, false, nullptr, "f"}}); });
    // The process that failed keeps its original message, and the others learn the name of the
    // entry point that was given up.
    EXPECT_NE(message.find(rank == 0 ? "coefficient failed on process 0" : "assembleCeedForms failed on another process."),
              std::string::npos)
        << message;
    // Every process is still in step: a collective call completes.
    int ok = 1, all = 0;
    MPI_Allreduce(&ok, &all, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    EXPECT_EQ(all, size);
}

// Runs every test of the suite once for each resource that test::ceedResources() returns, so the
// same tolerances and messages must hold on each backend.
INSTANTIATE_TEST_SUITE_P(Resources, CeedAssembly, ::testing::ValuesIn(test::ceedResources()));
