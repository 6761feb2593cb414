/*
 * Checks a manager that collects bilinear and linear forms over a parallel space and assembles
 * them into a matrix and a right-hand side. The tests add forms, assemble with no solution, the
 * current one, or the current and the old one, and read the results from getBilinearForm and
 * getLinearForm. Forms flagged for Newton take their product with the current solution off the
 * load; those flagged as auxiliary add their product with the old one. These terms are compared
 * with matrices assembled separately. Norms are reduced over all processes, so the processes must
 * reach the same checks together.
 */
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "WeakFormFixtures.hpp"

#include <gtest/gtest.h>

#include <format>
#include <functional>
#include <string>
#include <vector>

// At file scope, so that in a batched build the names stay out of later files' headers.
using namespace vornel::Core::WeakForms;

namespace vornel {
namespace {

namespace fa = Core::WeakForms::detail;
using Manager = WeakFormManager_detail::WeakFormManagerBase<NumberType::Real>;

// Gives each test a fresh distributed mesh, three markers and a varying coefficient. serial must
// stay declared before loaded, whose constructor reads it.
class FormManagerTest : public ::testing::Test
{
  protected:
    FormManagerTest() : serial(test::makeCube(4)), loaded(serial, "forms") {}

    mfem::ParMesh& pmesh() { return loaded.pmesh(); }

    mfem::Mesh serial;
    test::LoadedMesh loaded;
    Marker everywhere{Where::Volume, true};
    Marker left{Where::Volume, {1}};
    Marker boundary{Where::Boundary, true};
    std::shared_ptr<mfem::Coefficient const> k = std::make_shared<test::SmoothScalar>();
};

// Largest absolute entry over all processes. A process that holds no entries contributes 0. The
// reduction is collective, so calling it on some processes only would block.
double globalMax(mfem::Vector const& v)
{
    double local = v.Size() ? v.Normlinf() : 0.0, global = 0.0;
    MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return global;
}

// All is the system under test. Newton and Aux stand for A_N and A_S, the matrices multiplied by
// the current and the old solution in the expected right-hand side.
enum class Part
{
    All,
    Newton,
    Aux,
};

// Each case registers a Newton-marked, an unmarked and an auxiliary-marked part, plus a
// load; a reference manager gets only the part asked for, without flags.
struct ChannelCase
{
    std::string name;
    // A factory rather than a collection: the cases are copied out of an initializer list, which a
    // unique_ptr member would not allow.
    std::function<std::unique_ptr<mfem::FiniteElementCollection>()> collection;
    std::function<void(Manager&, Part, std::shared_ptr<mfem::Coefficient const> const&)> forms;
    // Also assembled by a field that condenses its interior dofs: the channels are then
    // formed while the library assembles into the condensation.
    bool condensed = false;
};

// The lambdas are called after this function has returned, so they capture the markers by value;
// references would be left dangling.
std::vector<ChannelCase> channelCases()
{
    Marker const volume(Where::Volume, true), boundary(Where::Boundary, true), right(Where::Boundary, {3, 6});
    auto h1 = [=](Manager& m, Part part, std::shared_ptr<mfem::Coefficient const> const& k) {
        auto one = std::make_shared<mfem::ConstantCoefficient const>(1.0);
        // The condition admits All and Newton, but the flag is set for All only, so the reference
        // matrix comes from an ordinary form.
        if (part != Part::Aux)
            m.addForm<GeneralBilinearForm<fa::DiffusionIntegratorFA, 2>>(
                "Diffusion", volume, part == Part::All ? Manager::NewtonResidual : Manager::Flags{}, k);
        // Unmarked: it enters the matrix, but its product must not reach the right-hand side, so a
        // manager that ignored the flags would fail here.
        if (part == Part::All) m.addForm<GeneralBilinearForm<fa::MassIntegratorFA, 0>>("Mass", volume, k);
        if (part != Part::Newton)
            m.addForm<GeneralBilinearForm<mfem::BoundaryMassIntegrator, 0>>(
                "Robin", right, part == Part::All ? Manager::AuxSource : Manager::Flags{},
                std::shared_ptr<mfem::Coefficient const>(one));
        if (part == Part::All) m.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("Source", volume, k);
    };
    return {
        {"H1 order 2", [] { return std::make_unique<mfem::H1_FECollection>(2, 3); }, h1},
        {"H1 order 4, condensed", [] { return std::make_unique<mfem::H1_FECollection>(4, 3); }, h1, true},
        {"edge elements order 2 on tetrahedra",
         [] { return std::make_unique<mfem::ND_FECollection>(2, 3); },
         [=](Manager& m, Part part, auto const& k) {
             if (part != Part::Aux)
                 m.addForm<GeneralBilinearForm<fa::CurlCurlIntegratorFA, 2>>(
                     "CurlCurl", volume, part == Part::All ? Manager::NewtonResidual : Manager::Flags{}, k);
             if (part == Part::All)
                 m.addForm<GeneralBilinearForm<fa::VectorFEMassIntegratorFA, 0>>(
                     "Mass", volume, std::shared_ptr<mfem::Coefficient const>(std::make_shared<mfem::ConstantCoefficient>(0.5)));
             // The same integrator type as the unmarked mass above, now with the auxiliary flag,
             // so the channel has to be chosen by flag and not by type.
             if (part != Part::Newton)
                 m.addForm<GeneralBilinearForm<fa::VectorFEMassIntegratorFA, 0>>(
                     "OldMass", volume, part == Part::All ? Manager::AuxSource : Manager::Flags{}, k);
             if (part == Part::All)
                 m.addForm<GeneralLinearForm<fa::VectorFEDomainLFIntegratorFA, 0>>(
                     "Source", volume, std::shared_ptr<mfem::VectorCoefficient const>(std::make_shared<test::SmoothVector>()));
         }},
        {"discontinuous order 1 with shared faces",
         [] { return std::make_unique<mfem::L2_FECollection>(1, 3); },
         [=](Manager& m, Part part, auto const& k) {
             // The volume term and the interior face term are both flagged, so the Newton product
             // also needs values of x from across the faces shared between processes.
             if (part != Part::Aux)
             {
                 auto f = part == Part::All ? Manager::NewtonResidual : Manager::Flags{};
                 m.addForm<GeneralBilinearForm<mfem::DiffusionIntegrator, 2>>("Diffusion", volume, f, k);
                 m.addForm<GeneralBilinearForm<mfem::DGDiffusionIntegrator, 0, true>>("Jump", volume, f, k, -1.0, 4.0);
             }
             if (part == Part::All) m.addForm<GeneralBilinearForm<fa::MassIntegratorFA, 0>>("Mass", volume, k);
             // The same face integrator on boundary attributes 3 and 6 carries the other flag, so
             // face terms are tested in both channels.
             if (part != Part::Newton)
                 m.addForm<GeneralBilinearForm<mfem::DGDiffusionIntegrator, 0, true>>(
                     "Wall", right, part == Part::All ? Manager::AuxSource : Manager::Flags{}, k, -1.0, 4.0);
             if (part == Part::All) m.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("Source", volume, k);
         }},
    };
}

// b - A_N x + A_S x_old, with A_N and A_S assembled on their own, in true dofs.
TEST(FormManagerChannels, ResidualAndOldSolutionTermsEqualTheAssembledMatrices)
{
    for (auto const& c : channelCases())
    {
        SCOPED_TRACE(c.name);
        auto serial = mfem::Mesh::MakeCartesian3D(3, 3, 2, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
        test::distort(serial, 0.3);
        test::LoadedMesh loaded(serial, "channels");
        auto fec = c.collection();
        mfem::ParFiniteElementSpace space(&loaded.pmesh(), fec.get());
        std::shared_ptr<mfem::Coefficient const> k = std::make_shared<test::SmoothScalar>();

        // The seed depends on the process: 1 and 2 on process 0, 18 and 19 on process 1. The
        // pieces of X and Xold therefore do not repeat from one process to the next.
        auto trueDofs = [&](int seed) {
            mfem::Vector X(space.GetTrueVSize());
            X.Randomize(seed + 17 * test::worldRank());
            return X;
        };
        mfem::Vector const X = trueDofs(1), Xold = trueDofs(2);
        mfem::ParGridFunction x(&space), x_old(&space);
        x.SetFromTrueDofs(X);
        x_old.SetFromTrueDofs(Xold);

        // Assembles all forms in a new field and returns its right-hand side in true dofs.
        // ParallelAssemble adds up the contributions to dofs shared between processes and hands
        // over a new vector, which is copied before it is released.
        auto rhs = [&](std::function<void(Manager&)> const& assemble, bool condensed = false) {
            WeakFormField m(space, AssemblyType::Legacy, MatrixType::General, false, condensed);
            c.forms(m, Part::All, k);
            assemble(m);
            // Makes sure the condensed run really condenses; otherwise it would only repeat the
            // ordinary one.
            EXPECT_EQ(m.getBilinearForm().StaticCondensationIsEnabled(), condensed);
            std::unique_ptr<mfem::HypreParVector> B(m.getLinearForm().ParallelAssemble());
            return mfem::Vector(*B);
        };
        auto matrix = [&](Part part) {
            Manager m(space, AssemblyType::Legacy, MatrixType::General, false);
            c.forms(m, part, k);
            m.assembleAndFinalize();
            return std::unique_ptr<mfem::HypreParMatrix>(m.getBilinearForm().ParallelAssemble());
        };
        // Without a solution both products are absent and only the load b remains. The next two
        // calls bring in first the Newton term, then the auxiliary term as well.
        mfem::Vector const B = rhs([](Manager& m) { m.assembleAndFinalize(); });
        mfem::Vector const BN = rhs([&](Manager& m) { m.assembleAndFinalize(x); });
        mfem::Vector const BNS = rhs([&](Manager& m) { m.assembleAndFinalize(x, x_old); });
        auto AN = matrix(Part::Newton), AS = matrix(Part::Aux);

        mfem::Vector ANx(B.Size()), ASx(B.Size());
        AN->Mult(X, ANx);
        AS->Mult(Xold, ASx);
        // Guards against an empty comparison: if a product were zero, a manager that left it out
        // would pass.
        ASSERT_GT(globalMax(ANx), 1e-3);
        ASSERT_GT(globalMax(ASx), 1e-3);
        // The tolerance follows the size of the terms, not of their sum, which may be small
        // through cancellation while the round-off is not.
        double const scale = globalMax(B) + globalMax(ANx) + globalMax(ASx);

        mfem::Vector expected(B);
        expected -= ANx;
        mfem::Vector d(BN);
        d -= expected;
        EXPECT_LT(globalMax(d), 1e-12 * scale);
        expected += ASx;
        d = BNS;
        d -= expected;
        EXPECT_LT(globalMax(d), 1e-12 * scale);
        // At order 4 a tetrahedron has (4-1)(4-2)(4-3)/6 = 1 interior dof, so there is something
        // to condense; at order 2 there would be none. The right-hand side is still compared over
        // the full set of true dofs.
        if (c.condensed)
        {
            d = rhs([&](Manager& m) { m.assembleAndFinalize(x, x_old); }, true);
            d -= expected;
            EXPECT_LT(globalMax(d), 1e-12 * scale) << "condensed";
        }
    }
}

// Loads registered as the products of main-system forms with the current and the old
// solution give the right-hand side the loads integrated as written give, under the same
// names; a product that could not be one is refused.
TEST(FormManagerProducts, ProductLoadsEqualTheWrittenLoads)
{
    using Solution = OperatorProductLinearForm::Solution;
    auto serial = mfem::Mesh::MakeCartesian3D(3, 3, 2, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    test::distort(serial, 0.3);
    test::LoadedMesh loaded(serial, "products");
    mfem::H1_FECollection fec(2, 3);
    mfem::ParFiniteElementSpace space(&loaded.pmesh(), &fec);
    mfem::Vector X(space.GetTrueVSize()), Xold(space.GetTrueVSize());
    X.Randomize(1 + 17 * test::worldRank());
    Xold.Randomize(2 + 17 * test::worldRank());
    mfem::ParGridFunction x(&space), x_old(&space);
    x.SetFromTrueDofs(X);
    x_old.SetFromTrueDofs(Xold);

    // -κ ∇x·∇v, c x_old v and -c x v: the conduction K and the mass M applied to x and x_old.
    Marker const volume(Where::Volume, true), left(Where::Volume, {1});
    double const kappa = 2.5, c = 4.0;
    std::shared_ptr<mfem::Coefficient const> K = std::make_shared<mfem::ConstantCoefficient>(kappa);
    std::shared_ptr<mfem::Coefficient const> C = std::make_shared<mfem::ConstantCoefficient>(c);
    // MFEM's coefficients keep plain pointers to what they wrap: flux, stored and released read
    // gradient, oldValue and newValue, which in turn read x and x_old. All of them must outlive
    // the assemblies below.
    auto gradient = std::make_shared<mfem::GradientGridFunctionCoefficient>(&x);
    auto flux = std::make_shared<mfem::ScalarVectorProductCoefficient>(-kappa, *gradient);
    auto oldValue = std::make_shared<mfem::GridFunctionCoefficient>(&x_old);
    auto newValue = std::make_shared<mfem::GridFunctionCoefficient>(&x);
    auto stored = std::make_shared<mfem::ProductCoefficient>(c, *oldValue);
    auto released = std::make_shared<mfem::ProductCoefficient>(-c, *newValue);

    using Flux = GeneralLinearForm<mfem::DomainLFGradIntegrator, 1>;
    using Load = GeneralLinearForm<mfem::DomainLFIntegrator, 0>;
    auto rhs = [&](bool products) {
        Manager m(space, AssemblyType::Legacy, MatrixType::General, false);
        auto conduction = std::make_shared<GeneralBilinearForm<fa::DiffusionIntegratorFA, 2>>("K", volume, K);
        auto mass = std::make_shared<GeneralBilinearForm<fa::MassIntegratorFA, 0>>("M", volume, C);
        m.addBilinearForm(volume, conduction, Manager::FormType::Bilinear);
        m.addBilinearForm(volume, mass, Manager::FormType::Bilinear);
        auto add = [&](std::shared_ptr<LinearFormTrait> load, std::shared_ptr<BilinearFormTrait> const& op,
                       Solution solution) {
            // The replaced load has to equal -A x for Current and +A x_old for Old. The written
            // coefficients agree with that: -kappa and -c go with x, +c goes with x_old. A load of
            // the opposite sign could not be replaced this way.
            if (products) load = std::make_shared<OperatorProductLinearForm>(load, op, solution);
            m.addLinearForm(volume, load);
        };
        add(std::make_shared<Flux>("Flux", volume, std::shared_ptr<mfem::VectorCoefficient const>(flux)), conduction,
            Solution::Current);
        add(std::make_shared<Load>("Old", volume, std::shared_ptr<mfem::Coefficient const>(stored)), mass,
            Solution::Old);
        add(std::make_shared<Load>("New", volume, std::shared_ptr<mfem::Coefficient const>(released)), mass,
            Solution::Current);
        std::vector<std::string> names;
        for (auto const& form : m.getLinearForms()) names.emplace_back(form->getName());
        // The wrapper reports the name of the load it wraps, so the list reads the same in both
        // modes.
        EXPECT_EQ(names, (std::vector<std::string>{"Flux(Vector)", "Old(Scalar)", "New(Scalar)"}));
        m.assembleAndFinalize(x, x_old);
        std::unique_ptr<mfem::HypreParVector> B(m.getLinearForm().ParallelAssemble());
        return mfem::Vector(*B);
    };
    mfem::Vector const written = rhs(false);
    mfem::Vector d = rhs(true);
    ASSERT_GT(globalMax(written), 1e-2);
    d -= written;
    EXPECT_LT(globalMax(d), 1e-12 * globalMax(written));

    auto mass = std::make_shared<GeneralBilinearForm<fa::MassIntegratorFA, 0>>("M", volume, C);
    auto load = [&](std::string const& name, Marker const& marker) {
        return std::make_shared<Load>(name, marker, std::shared_ptr<mfem::Coefficient const>(released));
    };
    // The load lies on attribute 1 and the operator on the whole volume. Constructing the product
    // is already refused, before a manager is involved.
    EXPECT_THROW_MSG(OperatorProductLinearForm(load("Half", left), mass, Solution::Current), std::invalid_argument,
                     std::format("The load 'Half(Scalar)' lies on {} but its operator 'M(Scalar)' on {}: it cannot "
                                 "be their product.",
                                 to_string(left), to_string(volume)));
}

// A mass integrator that counts the element matrices it computes.
class CountingMass : public mfem::MassIntegrator
{
  public:
    explicit CountingMass(mfem::Coefficient& q) : mfem::MassIntegrator(q) {}
    void AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                               mfem::DenseMatrix& elmat) override
    {
        ++count;
        mfem::MassIntegrator::AssembleElementMatrix(el, T, elmat);
    }
    // Static because addForm creates the integrator itself and leaves the test no handle on it.
    // The count is shared by all instances, derived ones included, and covers this process's
    // elements only.
    static inline int count = 0;
};

// A marked integrator that does not report its matrices to the manager.
class SilentMarkedMass : public CountingMass, public SolutionChannelMarks
{
  public:
    using CountingMass::CountingMass;
};

// The Newton product comes from the one assembly of the main form; an integrator that
// cannot report its matrices is assembled once more on its own, with the same result.
TEST_F(FormManagerTest, TheNewtonProductComesFromTheOneAssembly)
{
    mfem::H1_FECollection fec(2, 3);
    mfem::ParFiniteElementSpace space(&pmesh(), &fec);
    int const ne = pmesh().GetNE();
    for (bool reports : {true, false})
    {
        SCOPED_TRACE(reports ? "reporting" : "silent");
        Manager m(space, AssemblyType::Legacy, MatrixType::General, false);
        if (reports)
        {
            m.addForm<GeneralBilinearForm<CountingMass, 0>>("Mass", everywhere, Manager::NewtonResidual, k);
        }
        else
        {
            // Added straight to the bilinear form, which takes ownership, so the mark is set by
            // hand instead of through the flags of addForm.
            auto* integrator = new SilentMarkedMass(fa::unconst(k));
            integrator->setNewtonResidualMark(true);
            m.getBilinearForm().AddDomainIntegrator(integrator);
        }
        mfem::ParGridFunction x(&space);
        // Values on shared dofs may differ between processes. That does no harm, because both
        // sides of the comparison are local sums.
        for (int i = 0; i < x.Size(); ++i) x(i) = std::sin(0.41 * i + test::worldRank());
        // Reset in each pass, just before the assembly, so that the first pass does not count in
        // the second.
        CountingMass::count = 0;
        m.assembleAndFinalize(x);
        // With 100 local elements this means 100 calls when the integrator reports and 200 when it
        // does not: one round for the matrix and one for the product.
        EXPECT_EQ(CountingMass::count, reports ? ne : 2 * ne);
        // Local sums of the same element contributions: b = -M x on this process's dofs.
        mfem::Vector expected(x.Size());
        m.getBilinearForm().SpMat().Mult(x, expected);
        expected.Neg();
        mfem::Vector d(m.getLinearForm());
        d -= expected;
        EXPECT_LE(globalMax(d), 1e-13 * globalMax(expected));
    }
}

TEST_F(FormManagerTest, ChannelsStayOffOutsideTheirAssembly)
{
    mfem::H1_FECollection fec(1, 3);
    mfem::ParFiniteElementSpace space(&pmesh(), &fec);
    mfem::ParGridFunction x(&space);
    // The mass and the load share the coefficient k, so with x = 1 a product that leaked into the
    // right-hand side would nearly cancel b and could not be mistaken for round-off.
    x = 1.0;
    auto build = [&](bool skipBilinear) {
        auto m = std::make_unique<Manager>(space, AssemblyType::Legacy, MatrixType::SymmetricPositiveDefinite, false);
        m->setSkipBilinearFormAssembly(skipBilinear);
        m->addForm<GeneralBilinearForm<mfem::MassIntegrator, 0>>("Mass", everywhere, Manager::NewtonResidual, k);
        m->addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("Source", everywhere, k);
        return m;
    };
    auto plain = build(false);
    plain->assembleAndFinalize();
    mfem::Vector const b(plain->getLinearForm());

    // A Newton assembly without a residual vector attached writes nowhere.
    auto bare = build(false);
    // assemble and finalize are called one by one on purpose: assembleAndFinalize(x) would bring
    // in the residual vector.
    bare->assemble(x);
    bare->finalize();
    mfem::Vector d(bare->getLinearForm());
    d -= b;
    EXPECT_EQ(globalMax(d), 0.0);
    // No pointer to x remains after the assembly, so x may be destroyed before the manager.
    EXPECT_EQ(bare->getCurrentSolution(), nullptr);

    // With the bilinear forms skipped only the right-hand side changes: no residual.
    auto skipped = build(true);
    skipped->assembleAndFinalize(x);
    d = skipped->getLinearForm();
    d -= b;
    EXPECT_EQ(globalMax(d), 0.0);
}

TEST_F(FormManagerTest, IntegratorsAreRoutedByMarker)
{
    mfem::L2_FECollection fec(1, 3);
    mfem::ParFiniteElementSpace space(&pmesh(), &fec);
    Manager m(space, AssemblyType::Legacy, MatrixType::General, false);
    // Five forms, four destinations: marker and integrator kind decide together. A volume marker
    // sends a mass to the domain list and a face integrator to the interior faces; a boundary
    // marker sends a face integrator to the boundary faces and a boundary mass to the boundary
    // elements.
    m.addForm<GeneralBilinearForm<mfem::MassIntegrator, 0>>("Full", everywhere, k);
    m.addForm<GeneralBilinearForm<mfem::MassIntegrator, 0>>("Left", left, k);
    m.addForm<GeneralBilinearForm<mfem::DGDiffusionIntegrator, 0, true>>("Faces", everywhere, k, -1.0, 2.0);
    m.addForm<GeneralBilinearForm<mfem::DGDiffusionIntegrator, 0, true>>("Wall", boundary, k, -1.0, 2.0);
    m.addForm<GeneralBilinearForm<mfem::BoundaryMassIntegrator, 0>>("Robin", boundary, k);
    auto& f = m.getBilinearForm();
    ASSERT_EQ(f.GetDBFI()->Size(), 2);
    // MFEM takes a null marker as no restriction, so a form on all attributes is handed over
    // without one.
    EXPECT_EQ((*f.GetDBFI_Marker())[0], nullptr);
    ASSERT_NE((*f.GetDBFI_Marker())[1], nullptr);
    // MFEM stores the pointer, not a copy, so the array must belong to the registered form and
    // live as long as the assembly uses it.
    EXPECT_EQ((*f.GetDBFI_Marker())[1], &m.getBilinearForms()[1]->getMarker().getMarker());
    // Attribute n is entry n - 1: attribute 1 is on, attribute 2 is off.
    EXPECT_EQ((*(*f.GetDBFI_Marker())[1])[0], 1);
    EXPECT_EQ((*(*f.GetDBFI_Marker())[1])[1], 0);
    EXPECT_EQ(f.GetFBFI()->Size(), 1);
    EXPECT_EQ(f.GetBFBFI()->Size(), 1);
    EXPECT_NE((*f.GetBFBFI_Marker())[0], nullptr);
    EXPECT_EQ(f.GetBBFI()->Size(), 1);
    EXPECT_EQ(m.getBilinearForms().size(), 5u);
    EXPECT_EQ(m.getBilinearForms()[1]->getName(), to_string(left) + "::Left(Scalar)");

    // The refused form has already been appended to the list and still holds its integrator, so a
    // caller that catches the error finds it registered although MFEM never received it.
    auto face = std::make_shared<GeneralBilinearForm<mfem::MassIntegrator, 0>>("Edge", Marker(Where::Face, {1}), k);
    EXPECT_THROW_MSG(m.addBilinearForm(Marker(Where::Face, {1}), face, Manager::FormType::Bilinear),
                     std::runtime_error, "Unknown marker type");
    EXPECT_EQ(m.getBilinearForms().back(), face);
    EXPECT_NE(face->getIntegrator(), nullptr) << "the integrator was not handed over";

    auto constexpr noMass =
        "WeakFormManager: the mass form system is not enabled; construct with with_mass_system = true.";
    EXPECT_THROW_MSG(m.getBilinearFormMass(), std::runtime_error, noMass);
    EXPECT_THROW_MSG(m.addBilinearForm(everywhere, std::make_shared<GeneralBilinearForm<mfem::MassIntegrator, 0>>(
                                                       "M", everywhere, k),
                                       Manager::FormType::Mass),
                     std::runtime_error, noMass);
    // Here the refusal comes before the form is listed, unlike with the unknown marker above.
    EXPECT_EQ(m.getMassForms().size(), 0u);
    Manager withMass(space, AssemblyType::Legacy, MatrixType::General, true);
    withMass.addBilinearForm(everywhere, std::make_shared<GeneralBilinearForm<mfem::MassIntegrator, 0>>("M", everywhere, k),
                             Manager::FormType::Mass);
    EXPECT_EQ(withMass.getBilinearFormMass().GetDBFI()->Size(), 1);

    mfem::ParComplexGridFunction complex(&space);
    EXPECT_THROW_MSG(m.assembleAndFinalize(complex), std::runtime_error,
                     "WeakFormManager::assembleAndFinalize(complex): requires complex forms.");
    EXPECT_FALSE(m.getCeedAssembly());
}

// An integrator that fails on the first element it sees.
class FailingLoad : public mfem::DomainLFIntegrator
{
  public:
    using mfem::DomainLFIntegrator::DomainLFIntegrator;
    // Overriding one overload hides the others of the base class; the using line below brings them
    // back.
    void AssembleRHSElementVect(mfem::FiniteElement const&, mfem::ElementTransformation&, mfem::Vector&) override
    {
        throw std::runtime_error("load failed");
    }
    using mfem::DomainLFIntegrator::AssembleRHSElementVect;
};

TEST_F(FormManagerTest, SkippedDomainLoadsComeBackInOrderAlsoAfterAFailure)
{
    mfem::H1_FECollection fec(1, 3);
    mfem::ParFiniteElementSpace space(&pmesh(), &fec);
    Manager m(space, AssemblyType::Legacy, MatrixType::General, false);
    m.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("Source", everywhere, k);
    m.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("LeftSource", left, k);
    auto& lf = m.getLinearForm();
    // Raw pointers are compared, so both the order and the identity of the integrators must
    // survive; copies or re-created ones would not pass.
    auto const before = std::vector<mfem::LinearFormIntegrator*>(lf.GetDLFI()->begin(), lf.GetDLFI()->end());
    auto const markers = std::vector<mfem::Array<int>*>(lf.GetDLFI_Marker()->begin(), lf.GetDLFI_Marker()->end());

    m.setSkipLinearFormAssembly(true);
    m.assembleLinearForm();
    EXPECT_EQ(globalMax(lf), 0.0);
    EXPECT_EQ(std::vector<mfem::LinearFormIntegrator*>(lf.GetDLFI()->begin(), lf.GetDLFI()->end()), before);
    EXPECT_EQ(std::vector<mfem::Array<int>*>(lf.GetDLFI_Marker()->begin(), lf.GetDLFI_Marker()->end()), markers);

    // Boundary loads are still assembled; a failing one leaves the domain loads in place.
    m.addForm<GeneralLinearForm<mfem::BoundaryLFIntegrator, 0>>("Flux", boundary, k);
    m.assembleLinearForm();
    EXPECT_GT(globalMax(lf), 0.0);
    lf.AddBoundaryIntegrator(new FailingLoad(const_cast<mfem::Coefficient&>(*k)));
    // The exception leaves in the middle of an assembly that skips the domain loads. They must be
    // back in place by the time it reaches the caller.
    EXPECT_THROW(m.assembleLinearForm(), std::runtime_error);
    EXPECT_EQ(std::vector<mfem::LinearFormIntegrator*>(lf.GetDLFI()->begin(), lf.GetDLFI()->end()), before);
}

TEST_F(FormManagerTest, ResetAndCopies)
{
    mfem::H1_FECollection fec(1, 3);
    mfem::ParFiniteElementSpace space(&pmesh(), &fec);
    Manager m(space, AssemblyType::Legacy, MatrixType::SymmetricPositiveDefinite, true);
    m.addForm<GeneralBilinearForm<mfem::MassIntegrator, 0>>("Mass", everywhere, k);
    m.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("Source", everywhere, k);

    // The copy is shallow: both managers refer to the same form objects until one of them resets
    // its own.
    Manager copy(m);
    EXPECT_EQ(&copy.getBilinearForm(), &m.getBilinearForm());
    // Replaces only the copy's right-hand side, so another load can be built against the same
    // matrix without touching m.
    copy.resetFormsRhs();
    EXPECT_NE(&copy.getLinearForm(), &m.getLinearForm());
    EXPECT_EQ(copy.getLinearForms().size(), 0u);
    EXPECT_EQ(m.getLinearForms().size(), 1u);
    EXPECT_EQ(&copy.getBilinearForm(), &m.getBilinearForm());

    // copy still refers to the old form and keeps it alive, so the new one cannot turn up at the
    // same address and upset the comparison below.
    auto const* oldMain = &m.getBilinearForm();
    m.resetForms();
    EXPECT_TRUE(m.getBilinearForms().empty());
    EXPECT_TRUE(m.getLinearForms().empty());
    EXPECT_TRUE(m.getMassForms().empty());
    EXPECT_NE(&m.getBilinearForm(), oldMain);
    // The choice made at construction outlasts the reset; only the forms go.
    EXPECT_TRUE(m.hasMassSystem());
    EXPECT_EQ(m.getBilinearForm().GetDBFI()->Size(), 0);
}

// At partial assembly the library's kernels get the generic forms' default rules.
TEST_F(FormManagerTest, PartialAssemblyActsAsTheAssembledMatrix)
{
    mfem::H1_FECollection fec(2, 3);
    mfem::ParFiniteElementSpace space(&pmesh(), &fec);
    // Applies the local operator to local dofs, without summing over processes. x follows a fixed
    // formula, so both assembly types act on the same vector.
    auto action = [&](AssemblyType type) {
        Manager m(space, type, MatrixType::SymmetricPositiveDefinite, false);
        m.addForm<GeneralBilinearForm<fa::DiffusionIntegratorFA, 2>>("Diffusion", everywhere, k);
        m.addForm<GeneralBilinearForm<fa::MassIntegratorFA, 0>>("Mass", everywhere, k);
        m.assembleAndFinalize();
        mfem::Vector x(space.GetVSize()), y(space.GetVSize());
        for (int i = 0; i < x.Size(); ++i) x(i) = std::sin(0.37 * i);
        m.getBilinearForm().Mult(x, y);
        return y;
    };
    mfem::Vector const legacy = action(AssemblyType::Legacy);
    mfem::Vector d = action(AssemblyType::Partial);
    d -= legacy;
    EXPECT_LT(globalMax(d), 1e-12 * globalMax(legacy));
}

TEST_F(FormManagerTest, PrintsItsForms)
{
    mfem::H1_FECollection fec(1, 3);
    mfem::ParFiniteElementSpace space(&pmesh(), &fec);
    Manager m(space, AssemblyType::Legacy, MatrixType::SymmetricPositiveDefinite, true);
    test::LogEverywhere log(Verbosity::INFO);
    auto printed = [&] {
        testing::internal::CaptureStdout();
        m.printInfo();
        return testing::internal::GetCapturedStdout();
    };
    std::string const header = "[INFO] WeakFormManager Info:\n"
                               "  Matrix Type: Symmetric Positive Definite\n";
    std::string const empty = printed();
    m.addForm<GeneralBilinearForm<mfem::MassIntegrator, 0>>("Mass", everywhere, k);
    m.addBilinearForm(everywhere, std::make_shared<GeneralBilinearForm<mfem::MassIntegrator, 0>>("M", everywhere, k),
                      Manager::FormType::Mass);
    m.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("Source", everywhere, k);
    m.setSkipZeros(false);
    std::string const full = printed();
    // Only process 0 checks the text, but the return comes after both printInfo calls, so that all
    // processes make the same calls.
    if (test::worldRank() != 0) return;
    EXPECT_EQ(empty, header + "  Number of Bilinear Forms: 0\n  Number of Mass Bilinear Forms: 0\n"
                              "  Number of Linear Forms: 0\n  Skip Zeros: True\n");
    // The mass form is counted but not listed by name. setSkipZeros(false) turns the last counter
    // line from True to False.
    EXPECT_EQ(full, header + "  Number of Bilinear Forms: 1\n  Number of Mass Bilinear Forms: 1\n"
                             "  Number of Linear Forms: 1\n  Skip Zeros: False\n    Bilinear Form: " +
                        to_string(everywhere) + "::Mass(Scalar)\n    Linear Form: " + to_string(everywhere) +
                        "::Source(Scalar)\n");
}

TEST_F(FormManagerTest, FormsAndRecoversTheParallelSystem)
{
    mfem::H1_FECollection fec(1, 3);
    mfem::ParFiniteElementSpace space(&pmesh(), &fec);
    GfVariable u(space);
    Manager m(space, AssemblyType::Legacy, MatrixType::SymmetricPositiveDefinite, false);
    m.addForm<GeneralBilinearForm<mfem::MassIntegrator, 0>>("Mass", everywhere, k);
    m.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("Source", everywhere, k);
    m.assembleAndFinalize();
    mfem::HypreParMatrix A;
    mfem::HypreParVector X(&space), B(&space);
    // The empty list constrains no dof: unlike a pure diffusion system, a mass system does not
    // have the constants in its null space.
    mfem::Array<int> none;
    m.form(none, u, A, X, B);
    // The load of k against the mass of k is solved by u = 1.
    mfem::HyprePCG pcg(A);
    mfem::HypreDiagScale jacobi(A);
    pcg.SetPreconditioner(jacobi);
    pcg.SetTol(1e-13);
    pcg.SetMaxIter(500);
    X = 0.0;
    pcg.Mult(B, X);
    m.recover(X, u);
    mfem::ConstantCoefficient one(1.0);
    EXPECT_LT(u.getGridFunction().ComputeMaxError(one), 1e-9);

    // The same call succeeded above, so the external matrix alone causes the refusal.
    m.setExternalSystemMatrix(std::make_unique<mfem::SparseMatrix>(2));
    EXPECT_THROW_MSG(m.form(none, u, A, X, B), std::runtime_error,
                     "LinearSystemFormer: external system matrix is only supported in serial builds.");
}

} // namespace
} // namespace vornel
