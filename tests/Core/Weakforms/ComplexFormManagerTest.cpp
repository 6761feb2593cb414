/*
 * Checks the manager for complex-valued forms on edge elements. The fixture registers a fixed set
 * of forms, the manager assembles them, and the result is held against a sesquilinear form built
 * by hand from the library's integrators. Solutions reach the manager through two channels, a
 * complex grid function or a flat vector with real parts before imaginary parts, and both must
 * subtract the same product. Further tests cover registration, which takes the integrators out of
 * a form, as well as refusals, resets, copies and repeated assembly. The norms are reduced over
 * all processes, so the tests have to run in step on each of them.
 */
#include "Core/Weakforms/ComplexGeneralForms.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "WeakFormFixtures.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vornel {
namespace complex_manager_test {

using namespace Core::WeakForms;
namespace fa = Core::WeakForms::detail;
using Manager = WeakFormManagerComplex;
using CurlCurl = ComplexGeneralBilinearForm<fa::CurlCurlIntegratorFA>;
using Mass = ComplexGeneralBilinearForm<fa::VectorFEMassIntegratorFA>;
using Load = ComplexGeneralLinearForm<fa::VectorFEDomainLFIntegratorFA>;

// Largest absolute entry over all processes. A process with an empty vector contributes 0 but must
// still call, since the reduction is collective.
double globalMax(mfem::Vector const& v)
{
    double local = v.Size() ? v.Normlinf() : 0.0, global = 0.0;
    MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return global;
}

// Adds const to the pointee and keeps the shared ownership. T is deduced as the concrete
// coefficient type; the conversion to the base class follows where the result initialises a
// fixture member.
template <typename T>
std::shared_ptr<T const> share(std::shared_ptr<T> p)
{
    return p;
}

mfem::Mesh distortedCube()
{
    mfem::Mesh mesh = test::makeCube(3);
    // The distortion works in place on the serial mesh, before it is loaded in parallel, so the
    // manager and the hand-built reference see the same geometry.
    test::distort(mesh, 1.0 / 3.0);
    return mesh;
}

// Three different diagonal entries: exchanged axes, or a matrix cut down to its first entry 0.7,
// would change the result.
mfem::DenseMatrix anisotropic()
{
    mfem::DenseMatrix m(3);
    m = 0.0;
    m(0, 0) = 0.7;
    m(1, 1) = 0.2;
    m(2, 2) = 1.1;
    return m;
}

// The components differ in size and sign, so mixing them up would show in the load.
mfem::Vector constantVector()
{
    mfem::Vector v(3);
    v(0) = 0.5;
    v(1) = -1.0;
    v(2) = 2.0;
    return v;
}

// An edge-element field on the attribute cube with a matrix curl-curl, a mass on the left
// half, a boundary mass on one face and a load: every routing path of the manager.
class ComplexFormManagerTest : public ::testing::Test
{
  protected:
    // The space keeps pointers to the mesh and to nd, so both must be declared before it. The
    // accessor pmesh() may be called here because loaded is already built at that point.
    ComplexFormManagerTest() : serial(distortedCube()), loaded(serial, "complex"), nd(2, 3), space(&pmesh(), &nd) {}

    mfem::ParMesh& pmesh() { return loaded.pmesh(); }

    // The forms through the generic complex forms; `newton` marks every bilinear form.
    void addForms(Manager& m, bool newton = false, bool boundary = true) const
    {
        // The mark is set before the registration, which takes the integrators out of the form;
        // set afterwards it would reach neither of them.
        auto add = [&](Marker const& marker, std::shared_ptr<BilinearFormComplex> form) {
            form->enableNewtonResidualContribution(newton);
            m.addBilinearForm(marker, form, Manager::FormType::Bilinear);
        };
        add(everywhere, std::make_shared<CurlCurl>(everywhere, nu, nuImag));
        // The left mass has k as real and sigma as imaginary part, the face mass the other way
        // round. Swapped parts, or a boundary term put into the domain, would therefore not cancel
        // out.
        add(left, std::make_shared<Mass>(left, k, sigma));
        if (boundary) add(face, std::make_shared<Mass>(face, sigma, k));
        m.addForm<Load>(everywhere, f, g);
    }

    // The same system assembled by hand with the library's own integrators.
    struct Reference
    {
        // The sesquilinear form stores only the addresses of the attribute arrays it is given, so
        // the arrays live in the same structure as the form.
        std::unique_ptr<mfem::ParSesquilinearForm> a;
        std::unique_ptr<mfem::ParComplexLinearForm> b;
        mfem::Array<int> leftAttributes, faceAttributes;
    };
    Reference reference()
    {
        // The library's integrators take non-const references, while the fixture holds its
        // coefficients as pointers to const.
        auto c = [](auto const& p) -> auto& { return fa::unconst(p); };
        Reference r;
        r.leftAttributes = left.getMarker();
        r.faceAttributes = face.getMarker();
        r.a = std::make_unique<mfem::ParSesquilinearForm>(&space);
        // The form takes ownership of the integrators; the first argument goes to the real and the
        // second to the imaginary part.
        r.a->AddDomainIntegrator(new mfem::CurlCurlIntegrator(c(nu)), new mfem::CurlCurlIntegrator(c(nuImag)));
        r.a->AddDomainIntegrator(new mfem::VectorFEMassIntegrator(c(k)), new mfem::VectorFEMassIntegrator(c(sigma)),
                                 r.leftAttributes);
        r.a->AddBoundaryIntegrator(new mfem::VectorFEMassIntegrator(c(sigma)), new mfem::VectorFEMassIntegrator(c(k)),
                                   r.faceAttributes);
        // Assembly happens before r is returned: the form reads the attribute arrays through their
        // addresses, and these hold only while r stays in place.
        r.a->Assemble();
        r.a->Finalize();
        r.b = std::make_unique<mfem::ParComplexLinearForm>(&space);
        r.b->AddDomainIntegrator(new mfem::VectorFEDomainLFIntegrator(c(f)), new mfem::VectorFEDomainLFIntegrator(c(g)));
        r.b->Assemble();
        return r;
    }

    // Conforming random values, so that the local product matches the parallel one.
    void randomize(mfem::ParComplexGridFunction& x, int seed)
    {
        // The values are drawn on the true dofs and then spread, so every copy of a shared dof
        // gets the same number. The rank enters the seed to give each process its own sequence:
        // seed 3 on rank 2 uses 3 + 62 = 65 for the real and 72 for the imaginary part. As ranks
        // step by 31 and the parts by 7, no two of these seeds coincide.
        mfem::Vector X(space.GetTrueVSize());
        X.Randomize(seed + 31 * test::worldRank());
        x.real().SetFromTrueDofs(X);
        X.Randomize(seed + 7 + 31 * test::worldRank());
        x.imag().SetFromTrueDofs(X);
    }

    mfem::Mesh serial;
    test::LoadedMesh loaded;
    mfem::ND_FECollection nd;
    mfem::ParFiniteElementSpace space;
    Marker everywhere{Where::Volume, true};
    Marker left{Where::Volume, {1}};
    Marker face{Where::Boundary, {1}};
    std::shared_ptr<mfem::Coefficient const> k = std::make_shared<test::SmoothScalar>();
    std::shared_ptr<mfem::Coefficient const> sigma = share(std::make_shared<mfem::ConstantCoefficient>(2.5));
    std::shared_ptr<mfem::MatrixCoefficient const> nu = std::make_shared<test::SmoothMatrix>();
    std::shared_ptr<mfem::MatrixCoefficient const> nuImag =
        share(std::make_shared<mfem::MatrixConstantCoefficient>(anisotropic()));
    std::shared_ptr<mfem::VectorCoefficient const> f = std::make_shared<test::SmoothVector>();
    std::shared_ptr<mfem::VectorCoefficient const> g =
        share(std::make_shared<mfem::VectorConstantCoefficient>(constantVector()));
};

// The generic complex forms put the same integrators with the same rules into the
// sesquilinear form as a hand-built one with the library's integrators.
// What `call` threw, or "" when it threw nothing.
static std::string thrownMessage(std::function<void()> const& call)
{
    // Only exceptions derived from std::exception become text; any other passes through to the
    // caller. An exception with an empty message would look like none at all.
    try
    {
        call();
    }
    catch (std::exception const& e)
    {
        return e.what();
    }
    return {};
}

TEST_F(ComplexFormManagerTest, GenericFormsGiveTheLibrarysSesquilinearForm)
{
    Manager m(space, AssemblyType::Legacy, MatrixType::General, false);
    addForms(m);
    m.assembleAndFinalize();
    auto ref = reference();
    // Both parts are compared, since a wrong imaginary part would leave the real matrix untouched.
    for (bool imaginary : {false, true})
    {
        auto part = [&](mfem::ParSesquilinearForm& a) -> mfem::SparseMatrix const& {
            return imaginary ? a.imag().SpMat() : a.real().SpMat();
        };
        mfem::SparseMatrix const& expected = part(*ref.a);
        // Add returns a new matrix holding the entries of the difference, which the caller owns.
        std::unique_ptr<mfem::SparseMatrix> d(mfem::Add(1.0, part(m.getBilinearForm()), -1.0, expected));
        EXPECT_LT(d->MaxNorm(), 1e-12 * expected.MaxNorm());
        // The bound above is relative to the reference, so a reference part that is zero has to be
        // ruled out.
        EXPECT_GT(expected.MaxNorm(), 0.0);
    }
    // The complex linear form is a single vector with both parts in it, so one subtraction covers
    // the real and the imaginary load.
    mfem::Vector d(m.getLinearForm());
    d -= *ref.b;
    EXPECT_LT(globalMax(d), 1e-12 * globalMax(*ref.b));
}

// (b_r + i b_i) - (A_r + i A_i)(x_r + i x_i) on the true dofs, against the parallel
// matrices of the hand-built form; with x zero exactly the plain system.
TEST_F(ComplexFormManagerTest, IncrementFormSubtractsTheComplexProduct)
{
    auto ref = reference();
    std::unique_ptr<mfem::HypreParMatrix> Ar(ref.a->real().ParallelAssemble()), Ai(ref.a->imag().ParallelAssemble());
    std::unique_ptr<mfem::HypreParVector> Br(ref.b->real().ParallelAssemble()), Bi(ref.b->imag().ParallelAssemble());
    mfem::ParComplexGridFunction x(&space);
    randomize(x, 3);
    std::unique_ptr<mfem::HypreParVector> Xr(x.real().ParallelProject()), Xi(x.imag().ParallelProject());

    mfem::Vector expectedR(*Br), expectedI(*Bi);
    // Mult(a, x, b, y) computes y = a A x + b y, so each call adds one term to the load. The real
    // part needs -A_r x_r + A_i x_i, the imaginary part -A_r x_i - A_i x_r. With the scalars A = 2
    // + i, x = 3 + 4i and b = 10 + 20i this gives 10 - 6 + 4 = 8 and 20 - 8 - 3 = 9.
    Ar->Mult(-1.0, *Xr, 1.0, expectedR);
    Ai->Mult(1.0, *Xi, 1.0, expectedR);
    Ar->Mult(-1.0, *Xi, 1.0, expectedI);
    Ai->Mult(-1.0, *Xr, 1.0, expectedI);
    // One scale serves both parts, so a part that happens to be small is not held to a stricter
    // absolute bound.
    double const scale = globalMax(expectedR) + globalMax(expectedI);

    // Each call builds its own manager, so no run inherits anything from the one before. The
    // result is copied into plain vectors because the manager and the parallel vectors end with
    // the lambda.
    auto rhs = [&](std::function<void(Manager&)> const& assemble, bool newton = false) {
        Manager m(space, AssemblyType::Legacy, MatrixType::General, false);
        addForms(m, newton);
        assemble(m);
        std::unique_ptr<mfem::HypreParVector> r(m.getLinearForm().real().ParallelAssemble());
        std::unique_ptr<mfem::HypreParVector> i(m.getLinearForm().imag().ParallelAssemble());
        return std::pair{mfem::Vector(*r), mfem::Vector(*i)};
    };
    // The pair is taken by value, as the subtraction overwrites it. The comparison includes
    // equality, so that a tolerance of 0 can be met and then demands identical values.
    auto expectNear = [&](std::pair<mfem::Vector, mfem::Vector> got, mfem::Vector const& er,
                          mfem::Vector const& ei, double tolerance) {
        got.first -= er;
        got.second -= ei;
        EXPECT_LE(globalMax(got.first), tolerance * scale);
        EXPECT_LE(globalMax(got.second), tolerance * scale);
    };

    expectNear(rhs([&](Manager& m) { m.assembleAndFinalize(x); }), expectedR, expectedI, 1e-12);

    // The Newton channel with every form marked gives the same increment system.
    mfem::GridFunction flat;
    // This grid function has no space, only 2n values. They are copied through the Vector base,
    // and the static type of the argument then selects the Newton overload instead of the
    // increment one.
    flat.SetSize(x.Size());
    static_cast<mfem::Vector&>(flat) = x;
    expectNear(rhs([&](Manager& m) { m.assembleAndFinalize(flat); }, true), expectedR, expectedI, 1e-12);

    // The products are those of the finalised matrices: at the partial level there are none,
    // and the library refuses to hand out the matrix it does not hold.
    {
        Manager m(space, AssemblyType::Partial, MatrixType::General, false);
        // The last argument leaves the boundary mass out, so this manager holds domain forms only.
        addForms(m, false, false);
        EXPECT_NE(thrownMessage([&] { m.assembleAndFinalize(x); }).find("mat is NULL"), std::string::npos);
    }

    // The system without any solution is the reference for the two exact comparisons that follow.
    auto const plain = rhs([](Manager& m) { m.assembleAndFinalize(); });
    mfem::ParComplexGridFunction zero(&space);
    zero = 0.0;
    // Subtracting a product with a zero vector changes no value, so the tolerance is zero.
    expectNear(rhs([&](Manager& m) { m.assembleAndFinalize(zero); }), plain.first, plain.second, 0.0);
    // Unmarked forms leave the Newton channel without effect.
    expectNear(rhs([&](Manager& m) { m.assembleAndFinalize(flat); }), plain.first, plain.second, 0.0);
}

// The fast-path switch is stored but never read by the complex assembly.
TEST_F(ComplexFormManagerTest, FastPathSwitchChangesNothing)
{
    // Returns deep copies of both matrices and the load, because the manager that owns them is
    // gone when the lambda returns.
    auto assembled = [&](bool fast) {
        Manager m(space, AssemblyType::Legacy, MatrixType::General, false);
        m.enableCeedAssembly(fast);
        EXPECT_EQ(m.getCeedAssembly(), fast);
        addForms(m);
        mfem::ParComplexGridFunction x(&space);
        // The same seed in both runs gives the same x, so the switch is the only thing that
        // differs.
        randomize(x, 5);
        m.assembleAndFinalize(x);
        return std::tuple{mfem::SparseMatrix(m.getBilinearForm().real().SpMat()),
                          mfem::SparseMatrix(m.getBilinearForm().imag().SpMat()), mfem::Vector(m.getLinearForm())};
    };
    auto [offR, offI, offB] = assembled(false);
    auto [onR, onI, onB] = assembled(true);
    std::unique_ptr<mfem::SparseMatrix> dr(mfem::Add(1.0, onR, -1.0, offR)), di(mfem::Add(1.0, onI, -1.0, offI));
    // Equality is exact here: both runs have to carry out the same operations, not merely agree up
    // to rounding.
    EXPECT_EQ(dr->MaxNorm(), 0.0);
    EXPECT_EQ(di->MaxNorm(), 0.0);
    onB -= offB;
    EXPECT_EQ(globalMax(onB), 0.0);
}

// A complex form that integrates over faces, counting the integrators it hands out.
class FaceForm : public BilinearFormComplex
{
  public:
    explicit FaceForm(Marker const& marker) : BilinearFormComplex(marker, true) {}
    // The comma expression raises the counter before the integrator is created, so each request is
    // counted, including those for the imaginary part, which has none.
    mfem::BilinearFormIntegrator* getIntegratorReal() override { return ++handed, new mfem::DGDiffusionIntegrator(-1, 1); }
    mfem::BilinearFormIntegrator* getIntegratorImag() override { return ++handed, nullptr; }
    void enableNewtonResidualContribution(bool) override {}
    // A refusal has to come before the manager asks for an integrator, which would otherwise be
    // left without an owner. The test reads this count as 0.
    int handed = 0;
};

TEST_F(ComplexFormManagerTest, RoutingAndRefusals)
{
    Manager m(space, AssemblyType::Legacy, MatrixType::SymmetricIndefinite, false);
    addForms(m);
    // A whole-mesh form still carries its (all-ones) attribute array.
    for (mfem::ParBilinearForm* part : {&m.getBilinearForm().real(), &m.getBilinearForm().imag()})
    {
        // The curl-curl form and the mass on the left half are domain integrators; the face mass
        // is the single boundary one.
        ASSERT_EQ(part->GetDBFI()->Size(), 2);
        // Addresses are compared, not contents: the library form points at the array inside the
        // registered form, which must therefore stay alive and in place as long as the library
        // form uses it.
        EXPECT_EQ((*part->GetDBFI_Marker())[0], &m.getBilinearForms()[0]->getMarker().getMarker());
        EXPECT_EQ((*part->GetDBFI_Marker())[1], &m.getBilinearForms()[1]->getMarker().getMarker());
        ASSERT_EQ(part->GetBBFI()->Size(), 1);
        EXPECT_EQ((*part->GetBBFI_Marker())[0], &m.getBilinearForms()[2]->getMarker().getMarker());
    }
    EXPECT_EQ(*(*m.getBilinearForm().real().GetDBFI_Marker())[0], everywhere.getMarker());
    EXPECT_EQ((*m.getLinearForm().real().GetDLFI_Marker())[0], &m.getLinearForms()[0]->getMarker().getMarker());

    auto constexpr noFaces = "Face integrators are not supported for complex bilinear forms.";
    for (Marker const& marker : {everywhere, face})
    {
        auto faceForm = std::make_shared<FaceForm>(marker);
        EXPECT_THROW_MSG(m.addBilinearForm(marker, faceForm, Manager::FormType::Bilinear), std::runtime_error, noFaces);
        // The refused form has already been appended to the list, although no integrator was taken
        // from it.
        EXPECT_EQ(m.getBilinearForms().back(), faceForm);
        EXPECT_EQ(faceForm->handed, 0);
    }
    Marker const edge(Where::Edge, {1});
    auto onEdge = std::make_shared<Mass>(edge, k, k);
    EXPECT_THROW_MSG(m.addBilinearForm(edge, onEdge, Manager::FormType::Bilinear), std::runtime_error,
                     "Unknown marker type");
    // The refused edge form still holds its integrator. The call hands it over, and the temporary
    // pointer deletes it.
    EXPECT_NE(std::unique_ptr<mfem::BilinearFormIntegrator>(onEdge->getIntegratorReal()), nullptr);
    EXPECT_THROW_MSG(m.addLinearForm(edge, std::make_shared<Load>(edge, f, g)), std::runtime_error,
                     "Unknown marker type");
    // Three forms from the fixture, two refused face forms and the refused edge form: 3 + 2 + 1 =
    // 6.
    EXPECT_EQ(m.getBilinearForms().size(), 6u);

    auto constexpr noMass =
        "WeakFormManager: the mass form system is not enabled; construct with with_mass_system = true.";
    EXPECT_THROW_MSG(m.getBilinearFormMass(), std::runtime_error, noMass);
    EXPECT_THROW_MSG(m.addBilinearForm(everywhere, std::make_shared<Mass>(everywhere, k, k), Manager::FormType::Mass),
                     std::runtime_error, noMass);
    // Unlike the face and edge forms above, a refused mass form is not listed, since the check for
    // the mass system comes first.
    EXPECT_TRUE(m.getMassForms().empty());

    auto constexpr noAux = "WeakFormManager: the auxiliary-source channel requires real-valued forms.";
    // Both are empty; the refusal concerns the kind of manager and comes without a look at their
    // size.
    mfem::GridFunction x, xOld;
    EXPECT_THROW_MSG(m.assemble(x, xOld), std::runtime_error, noAux);
    EXPECT_THROW_MSG(m.assembleAndFinalize(x, xOld), std::runtime_error, noAux);
    EXPECT_THROW_MSG(m.assembleCeedStiffness(), std::runtime_error,
                     "WeakFormManager: CEED assembly requires real-valued forms.");
    EXPECT_EQ(globalMax(m.getLinearForm()), 0.0) << "the refusals come before any assembly";

    // A solution of the wrong size is refused before the right-hand side changes.
    x.SetSize(3);
    x = 1.0;
    Manager marked(space, AssemblyType::Legacy, MatrixType::General, false);
    addForms(marked, true);
    EXPECT_THROW(marked.assembleAndFinalize(x), std::runtime_error);
    // The refused vector must not be kept as the current solution.
    EXPECT_EQ(marked.getCurrentSolution(), nullptr);

    // Without assembled matrices there is no product to subtract: the library says so.
    Manager skipped(space, AssemblyType::Legacy, MatrixType::General, false);
    // Set before the forms are assembled, so the matrices are never built for this manager.
    skipped.setSkipBilinearFormAssembly(true);
    addForms(skipped);
    mfem::ParComplexGridFunction z(&space);
    // Even a zero solution is refused: the product needs a matrix whatever the values are.
    z = 0.0;
    EXPECT_NE(thrownMessage([&] { skipped.assembleAndFinalize(z); }).find("mat is NULL"), std::string::npos);
}

TEST_F(ComplexFormManagerTest, MassSystemResetAndCopies)
{
    Manager m(space, AssemblyType::Legacy, MatrixType::General, true);
    addForms(m);
    m.addBilinearForm(everywhere, std::make_shared<Mass>(everywhere, k, sigma), Manager::FormType::Mass);
    m.assembleAndFinalize();
    // The mass form has sigma = 2.5 as its imaginary part, so a zero matrix here would mean that
    // this part was not assembled.
    EXPECT_GT(m.getBilinearFormMass().imag().SpMat().MaxNorm(), 0.0);

    Manager copy(m);
    // A copied manager shares the library forms with the original instead of cloning them.
    EXPECT_EQ(&copy.getBilinearForm(), &m.getBilinearForm());
    // The reset gives the copy a new linear form and an empty list, while the original keeps its
    // load.
    copy.resetFormsRhs();
    EXPECT_NE(&copy.getLinearForm(), &m.getLinearForm());
    EXPECT_TRUE(copy.getLinearForms().empty());
    EXPECT_EQ(m.getLinearForms().size(), 1u);

    // The old address is only compared, not followed. The copy keeps the old form alive, so the
    // new one cannot be placed at the same address and pass for it.
    auto const* oldMain = &m.getBilinearForm();
    m.resetForms();
    EXPECT_TRUE(m.getBilinearForms().empty());
    EXPECT_TRUE(m.getMassForms().empty());
    EXPECT_TRUE(m.getLinearForms().empty());
    EXPECT_NE(&m.getBilinearForm(), oldMain);
    // The reset replaces the forms but not the setting: the mass system stays enabled, and the new
    // main form starts without integrators.
    EXPECT_TRUE(m.hasMassSystem());
    EXPECT_EQ(m.getBilinearForm().real().GetDBFI()->Size(), 0);
    // The copy still assembles the shared forms whose objects it keeps.
    copy.assembleAndFinalize();
    EXPECT_GT(copy.getBilinearForm().real().SpMat().MaxNorm(), 0.0);
}

// Assembling twice, or assembling a copy that shares the library forms, gives the system
// of one assembly.
TEST_F(ComplexFormManagerTest, AssemblingAgainGivesTheSystemOfOneAssembly)
{
    mfem::ParComplexGridFunction x(&space);
    randomize(x, 11);
    mfem::GridFunction flat;
    flat.SetSize(x.Size());
    static_cast<mfem::Vector&>(flat) = x;
    // The bilinear forms of the main system are marked so that the flat solution has an effect;
    // the mass form is added without a mark.
    auto make = [&] {
        auto m = std::make_unique<Manager>(space, AssemblyType::Legacy, MatrixType::General, true);
        addForms(*m, true);
        m->addBilinearForm(everywhere, std::make_shared<Mass>(everywhere, k, sigma), Manager::FormType::Mass);
        return m;
    };
    // The copies are taken at once, since a later assembly would overwrite the matrices and the
    // load inside the manager.
    auto system = [](Manager& m) {
        return std::tuple{mfem::SparseMatrix(m.getBilinearForm().real().SpMat()),
                          mfem::SparseMatrix(m.getBilinearForm().imag().SpMat()),
                          mfem::SparseMatrix(m.getBilinearFormMass().imag().SpMat()), mfem::Vector(m.getLinearForm())};
    };
    auto once = make();
    once->assembleAndFinalize(flat);
    auto const [r, i, mass, b] = system(*once);
    // A zero load would make the relative comparison at the end empty of meaning.
    ASSERT_GT(globalMax(b), 0.0);

    auto twice = make();
    twice->assembleAndFinalize(flat);
    // Without clearing first, the second pass would double the matrices and give a relative
    // difference of 1 against the bound of 1e-13.
    twice->assembleAndFinalize(flat);
    auto shared = make();
    shared->assembleAndFinalize(flat);
    // The second assembly runs through a temporary copy and ends up in the library forms that
    // shared also holds, so its outcome is read back through shared.
    Manager(*shared).assembleAndFinalize(flat);
    auto incremented = make();
    // The two solution channels follow one another here: the correction made with the complex grid
    // function must be gone before the flat one is subtracted, or the product would count twice.
    incremented->assembleAndFinalize(x);
    incremented->assembleAndFinalize(flat);
    for (auto* m : {twice.get(), shared.get(), incremented.get()})
    {
        auto [gr, gi, gmass, gb] = system(*m);
        std::unique_ptr<mfem::SparseMatrix> dr(mfem::Add(1.0, gr, -1.0, r)), di(mfem::Add(1.0, gi, -1.0, i)),
            dm(mfem::Add(1.0, gmass, -1.0, mass));
        EXPECT_LE(dr->MaxNorm(), 1e-13 * r.MaxNorm());
        EXPECT_LE(di->MaxNorm(), 1e-13 * i.MaxNorm());
        EXPECT_LE(dm->MaxNorm(), 1e-13 * mass.MaxNorm());
        gb -= b;
        // The load is reduced over all processes, whereas the matrix norms above are those of the
        // local parts.
        EXPECT_LE(globalMax(gb), 1e-12 * globalMax(b));
    }
}

// A form is registered once, in one manager: its integrators belong to that library form.
TEST_F(ComplexFormManagerTest, AFormRegisteredTwiceIsRefused)
{
    Manager m(space, AssemblyType::Legacy, MatrixType::General, false);
    auto mass = std::make_shared<Mass>(left, k, sigma);
    m.addBilinearForm(left, mass, Manager::FormType::Bilinear);
    Manager other(space, AssemblyType::Legacy, MatrixType::General, false);
    auto constexpr handedOut = "WeakFormManager: form 'No name yet' has already handed its integrator out.";
    // The same manager refuses the form just as the other one does below, because the state that
    // decides is kept with the form and not with a manager.
    EXPECT_THROW_MSG(m.addBilinearForm(left, mass, Manager::FormType::Bilinear), std::runtime_error, handedOut);
    EXPECT_THROW_MSG(other.addBilinearForm(left, mass, Manager::FormType::Bilinear), std::runtime_error, handedOut);
    auto load = std::make_shared<Load>(everywhere, f, g);
    m.addLinearForm(everywhere, load);
    EXPECT_THROW_MSG(other.addLinearForm(everywhere, load), std::runtime_error, handedOut);
    // Here a refusal leaves no trace, in the lists or in the library form: the first manager keeps
    // its single entry and the other stays empty.
    EXPECT_EQ(m.getBilinearForms().size(), 1u);
    EXPECT_TRUE(other.getBilinearForms().empty());
    EXPECT_TRUE(other.getLinearForms().empty());
    EXPECT_EQ(other.getBilinearForm().real().GetDBFI()->Size(), 0);
}

// A complex solution is one vector, real parts then imaginary parts: one of the real field's
// size is refused before the collective assembly reads past it, on every process of the
// field when it is short on the last only.
TEST_F(ComplexFormManagerTest, ASolutionOfTheWrongSizeIsRefusedOnEveryProcess)
{
    Manager m(space, AssemblyType::Legacy, MatrixType::General, false);
    addForms(m);
    // n counts the dofs of one part on this process, and a complex solution needs twice as many
    // values: with n = 10, half has 10 and whole has 20.
    int const n = space.GetVSize();
    mfem::GridFunction half, whole;
    half.SetSize(n);
    half = 1.0;
    whole.SetSize(2 * n);
    whole = 1.0;
    auto const expected = std::format("WeakFormManager: the complex solution has {} values; the field has {} (real "
                                      "parts, then imaginary parts).",
                                      n, 2 * n);
    EXPECT_EQ(thrownMessage([&] { m.assembleAndFinalize(half); }), expected);
    // Only the last process passes the short vector. The others hold a correct one and must throw
    // as well, since they would otherwise enter a collective assembly that the last process never
    // joins. On a single process last is true, so just the first message is checked.
    bool const last = test::worldRank() == test::worldSize() - 1;
    EXPECT_EQ(thrownMessage([&] { m.assembleAndFinalize(last ? half : whole); }),
              last ? expected : "WeakFormManager: a solution has the wrong size on another process of the field.");
    // The earlier refusals must leave the manager usable, and a vector of 2n values is accepted.
    EXPECT_EQ(thrownMessage([&] { m.assembleAndFinalize(whole); }), "");
}

TEST_F(ComplexFormManagerTest, PrintsTheRealManagersBlock)
{
    Manager m(space, AssemblyType::Legacy, MatrixType::SymmetricIndefinite, false);
    addForms(m);
    test::LogEverywhere log(Verbosity::INFO);
    testing::internal::CaptureStdout();
    m.printInfo();
    // The capture is ended on every process before the others return below; leaving earlier would
    // keep their output redirected.
    std::string const printed = testing::internal::GetCapturedStdout();
    if (test::worldRank() != 0) return;
    // The three bilinear forms are the curl-curl, the left mass and the face mass. The fixture
    // gives them no names, so the default name is printed for each.
    EXPECT_EQ(printed, "[INFO] WeakFormManager Info:\n  Matrix Type: Symmetric Indefinite\n"
                       "  Number of Bilinear Forms: 3\n  Number of Mass Bilinear Forms: 0\n"
                       "  Number of Linear Forms: 1\n  Skip Zeros: True\n"
                       "    Bilinear Form: No name yet\n    Bilinear Form: No name yet\n"
                       "    Bilinear Form: No name yet\n    Linear Form: No name yet\n");
}

TEST_F(ComplexFormManagerTest, GenericFormsHandTheirIntegratorsOutOnce)
{
    Mass mass(left, k, sigma);
    EXPECT_EQ(mass.getName(), "No name yet");
    EXPECT_TRUE(mass.hasScalarCoefficients());
    EXPECT_FALSE(mass.hasMatrixCoefficients());
    // A null imaginary coefficient is allowed, and the kind of coefficient is then reported from
    // the real part.
    CurlCurl curl(everywhere, nu, nullptr);
    EXPECT_FALSE(curl.hasScalarCoefficients());
    EXPECT_TRUE(curl.hasMatrixCoefficients());
    // A missing part is a zero part: no integrator at all.
    EXPECT_EQ(curl.getIntegratorImag(), nullptr);

    mass.enableNewtonResidualContribution(true);
    // The first request passes the integrator and its ownership to the caller; a second one gets
    // null, which is how a repeated registration can be noticed.
    std::unique_ptr<mfem::BilinearFormIntegrator> real(mass.getIntegratorReal());
    EXPECT_EQ(mass.getIntegratorReal(), nullptr);
    mass.enableNewtonResidualContribution(false); // reaches only the integrator still held
    std::unique_ptr<mfem::BilinearFormIntegrator> imag(mass.getIntegratorImag());
    EXPECT_EQ(mass.getIntegratorImag(), nullptr);
    // The real integrator left with its mark set and keeps it; the imaginary one was still held by
    // the form when the mark was cleared.
    EXPECT_TRUE(dynamic_cast<SolutionChannelMarks&>(*real).newtonResidualMark());
    EXPECT_FALSE(dynamic_cast<SolutionChannelMarks&>(*imag).newtonResidualMark());
    EXPECT_NE(dynamic_cast<fa::VectorFEMassIntegratorFA*>(real.get()), nullptr);

    Load load(face, f, g);
    EXPECT_EQ(load.getName(), "No name yet");
    std::unique_ptr<mfem::LinearFormIntegrator> lr(load.getIntegratorReal());
    EXPECT_NE(lr, nullptr);
    // Load forms follow the same rule of handing out once.
    EXPECT_EQ(load.getIntegratorReal(), nullptr);
}

} // namespace complex_manager_test
} // namespace vornel
