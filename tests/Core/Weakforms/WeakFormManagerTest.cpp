/*
 * Checks weak-form fields and their off-diagonal coupling blocks on a distributed cube mesh, from
 * registering forms to the parallel system a solver receives. The fixture supplies the mesh, an H1
 * and an ND space and a coefficient; the tests register forms on fields over these spaces,
 * assemble them and inspect the library forms behind them. Repeated assembly is judged through
 * formedSystem, which reduces an assembled field to three vectors, and maxAll, which turns a
 * difference into one number known to all processes. Several of these steps are collective, so the
 * processes must go through them in the same order.
 */
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "WeakFormFixtures.hpp"

#include <gtest/gtest.h>

#include <format>

// At file scope, so that in a batched build the names stay out of later files' headers.
using namespace vornel::Core::WeakForms;

namespace vornel {
namespace {

namespace fa = Core::WeakForms::detail;

// The scalar space has order 2 because static condensation eliminates dofs interior to elements:
// MFEM drops it again on a space that has none, and the tests that expect it to be enabled would
// fail.
class WeakFormManagerTest : public ::testing::Test
{
  protected:
    WeakFormManagerTest()
        : serial(test::makeCube(4)), loaded(serial, "manager"), h1(2, 3), nd(1, 3), potential(&loaded.pmesh(), &h1),
          vector(&loaded.pmesh(), &nd)
    {
    }

    // Field 0 is the vector space and field 1 the potential. The third entry of a definition is
    // set for the potential alone, and the tests below accordingly find condensation on field 1
    // and not on field 0.
    WeakFormManager twoFields(AssemblyType type = AssemblyType::Legacy)
    {
        return WeakFormManager({{&vector, MatrixType::SymmetricPositiveDefinite, false, false},
                                {&potential, MatrixType::SymmetricPositiveDefinite, true, false}},
                               type);
    }

    // The declaration order matters: `loaded` is built from `serial`, and the spaces keep pointers
    // to the mesh and to their collections. Destruction runs in reverse, so the spaces go before
    // what they point to.
    mfem::Mesh serial;
    // Also installs the mesh as the current one for the lifetime of the fixture, which markers
    // need to resolve.
    test::LoadedMesh loaded;
    mfem::H1_FECollection h1;
    mfem::ND_FECollection nd;
    mfem::ParFiniteElementSpace potential;
    mfem::ParFiniteElementSpace vector;
    Marker everywhere{Where::Volume, true};
    std::shared_ptr<mfem::Coefficient const> k = std::make_shared<test::SmoothScalar>();
};

TEST_F(WeakFormManagerTest, CouplingBlocksPerOrderedCell)
{
    auto manager = twoFields();
    // Held by reference, so that the address can be compared and the block read again after
    // another one has been created.
    auto& first = manager.getOrCreateCoupling(0, 1);
    EXPECT_EQ(&manager.getOrCreateCoupling(0, 1), &first);
    auto& swapped = manager.getOrCreateCoupling(1, 0);
    EXPECT_NE(&swapped, &first);
    // Blocks made earlier stay where they are.
    EXPECT_EQ(first.row, 0);
    EXPECT_EQ(first.col, 1);
    // The column's field is the trial space and the row's field the test space: cell (0, 1) maps
    // the potential into the vector field's equations, and (1, 0) the other way round.
    EXPECT_EQ(first.form->TrialFESpace(), &potential);
    EXPECT_EQ(first.form->TestFESpace(), &vector);
    EXPECT_EQ(swapped.form->TrialFESpace(), &vector);
    EXPECT_EQ(manager.getCouplings().size(), 2u);

    // One diagonal cell, a negative row, then a column and a row one past the last field, since
    // two fields allow the indices 0 and 1.
    for (auto [row, col] : {std::pair{0, 0}, {-1, 0}, {0, 2}, {2, 0}})
        EXPECT_THROW_MSG(manager.getOrCreateCoupling(row, col), std::runtime_error,
                         "WeakFormManager::getOrCreateCoupling: invalid off-diagonal cell.");
    EXPECT_THROW_MSG(WeakFormManager({}, AssemblyType::Legacy), std::runtime_error,
                     "WeakFormManager: at least one field is required.");
    // The field would be built on a null space.
    EXPECT_THROW_MSG(WeakFormManager({{nullptr, MatrixType::General, false, false}}, AssemblyType::Legacy),
                     std::invalid_argument, "WeakFormManager: a field definition has no space.");
}

TEST_F(WeakFormManagerTest, CouplingFormsAssembleWithTheFields)
{
    auto manager = twoFields();
    using Coupling = GeneralBilinearForm<mfem::MixedVectorGradientIntegrator, 0, false>;
    // Typed as the base class, so the form is created from a matrix coefficient; this is where the
    // "(Matrix)" in its name below comes from.
    std::shared_ptr<mfem::MatrixCoefficient const> sigma = std::make_shared<test::SmoothMatrix>();
    EXPECT_THROW_MSG(manager.addCouplingForm<Coupling>("Gauge", 0, 1, Marker(Where::Boundary, true), sigma),
                     std::runtime_error, "WeakFormManager::addCouplingForm: only volume markers are supported.");
    // The marker has to be checked before the block is created, or a refused form would leave an
    // empty coupling behind.
    EXPECT_TRUE(manager.getCouplings().empty());
    manager.addCouplingForm<Coupling>("Gauge", 0, 1, everywhere, sigma);
    auto const& block = manager.getCouplings().front();
    ASSERT_EQ(block.forms.size(), 1u);
    EXPECT_EQ(block.forms[0]->getName(), to_string(everywhere) + "::Gauge(Matrix)");

    manager.field(0).addForm<GeneralBilinearForm<fa::VectorFEMassIntegratorFA, 0>>("Mass", everywhere, k);
    manager.field(1).addForm<GeneralBilinearForm<mfem::DiffusionIntegrator, 2>>("Diffusion", everywhere, k);
    manager.assembleBlockSystem();
    // Assembled, not finalised: the library keeps its matrices open for the block solver.
    EXPECT_FALSE(manager.field(0).getBilinearForm().SpMat().Finalized());
    EXPECT_FALSE(block.form->SpMat().Finalized());
    // An empty matrix would pass the two checks above as well; a nonzero norm shows that the
    // coupling was really assembled.
    EXPECT_GT(block.form->SpMat().MaxNorm(), 0.0);

    // Removes the coupling blocks, so `block` refers to nothing from here on and must not be used
    // below.
    manager.resetForms();
    EXPECT_TRUE(manager.getCouplings().empty());
    for (int f = 0; f < 2; ++f) EXPECT_TRUE(manager.field(f).getBilinearForms().empty());
    // The condensation chosen at construction outlives the reset: the next finalising
    // assembly condenses again.
    manager.field(1).addForm<GeneralBilinearForm<mfem::DiffusionIntegrator, 2>>("Diffusion", everywhere, k);
    manager.field(1).assembleAndFinalize();
    EXPECT_TRUE(manager.field(1).getBilinearForm().StaticCondensationIsEnabled());
    EXPECT_FALSE(manager.field(0).getBilinearForm().StaticCondensationIsEnabled());
}

// Every finalising assembly starts from emptied matrices, which take the condensation with
// them: it has to be there again after each one, not only after the first.
TEST_F(WeakFormManagerTest, StaticCondensationOnlyWithLegacyAssembly)
{
    auto legacy = twoFields();
    EXPECT_TRUE(legacy.field(1).usesStaticCondensation());
    legacy.field(1).addForm<GeneralBilinearForm<mfem::DiffusionIntegrator, 2>>("Diffusion", everywhere, k);
    for (int pass = 1; pass <= 2; ++pass)
    {
        legacy.field(1).assembleAndFinalize();
        EXPECT_TRUE(legacy.field(1).getBilinearForm().StaticCondensationIsEnabled()) << "assembly " << pass;
    }
    // The definitions are the same as for the legacy manager, so the potential still asks for
    // condensation; partial assembly has to turn the request down, in the field's own answer as
    // well as in the library form.
    auto partial = twoFields(AssemblyType::Partial);
    EXPECT_FALSE(partial.field(1).usesStaticCondensation());
    EXPECT_FALSE(partial.field(1).getBilinearForm().StaticCondensationIsEnabled());
}

TEST_F(WeakFormManagerTest, ACopySharesTheOperatorButNotTheRightHandSide)
{
    WeakFormManager manager(potential, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
    manager.addForm<GeneralBilinearForm<mfem::DiffusionIntegrator, 2>>("Diffusion", everywhere, k);
    manager.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("Source", everywhere, k);
    WeakFormManager copy(manager);
    EXPECT_EQ(&copy.field(0).getBilinearForm(), &manager.field(0).getBilinearForm());
    // Resetting the copy's right-hand side must give it a linear form of its own and leave the
    // original's registered source in place.
    copy.field(0).resetFormsRhs();
    EXPECT_NE(&copy.field(0).getLinearForm(), &manager.field(0).getLinearForm());
    EXPECT_EQ(manager.field(0).getLinearForms().size(), 1u);
    EXPECT_THROW(manager.field(2), std::out_of_range);
}

// Largest absolute entry over all processes. It is collective, so every process has to call it,
// including one without entries, which contributes 0. As the result is the same everywhere, an
// assertion on it passes or fails on all processes together.
double maxAll(mfem::Vector const& v)
{
    double local = v.Size() ? v.Normlinf() : 0.0, global = 0.0;
    MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return global;
}

// The parallel system a solver forms from a field (condensed where the field condenses),
// seen through the product of its matrix with a fixed vector, its right-hand side and the
// product of the mass matrix.
struct FormedSystem
{
    mfem::Vector product;
    mfem::Vector rhs;
    mfem::Vector mass;
};

// The field must have been assembled and finalised. Comparing products with fixed vectors stands
// in for comparing matrices entry by entry; the vectors depend only on index and rank, so two
// fields of the same kind see the same input.
FormedSystem formedSystem(WeakFormField& field, GfVariable& u)
{
    mfem::Array<int> essential;
    mfem::Array<int> walls(field.getSpace().GetParMesh()->bdr_attributes.Max());
    walls = 0;
    // Marks boundary attribute 1 as essential; the array has one entry per attribute, with
    // attribute a at index a - 1.
    walls[0] = 1;
    field.getSpace().GetEssentialTrueDofs(walls, essential);
    mfem::HypreParMatrix A;
    mfem::HypreParVector X(&field.getSpace()), B(&field.getSpace());
    field.form(essential, u, A, X, B);
    FormedSystem s;
    mfem::Vector v(A.Width());
    for (int i = 0; i < v.Size(); ++i) v(i) = std::cos(0.7 * i + test::worldRank());
    // Sizes come from the formed system rather than from the space, because a condensed system has
    // fewer rows.
    s.product.SetSize(A.Height());
    A.Mult(v, s.product);
    s.rhs.SetSize(B.Size());
    s.rhs = B;
    // The assembled matrix belongs to the caller, hence the owning pointer.
    std::unique_ptr<mfem::HypreParMatrix> M(field.getBilinearFormMass().ParallelAssemble());
    mfem::Vector w(M->Width());
    for (int i = 0; i < w.Size(); ++i) w(i) = std::sin(0.3 * i + test::worldRank());
    s.mass.SetSize(M->Height());
    M->Mult(w, s.mass);
    return s;
}

// Assembling twice (or assembling a copy that shares the library forms) gives the system
// of one assembly: the library adds into the matrices it holds, the managers start over.
TEST_F(WeakFormManagerTest, AssemblingAgainGivesTheSystemOfOneAssembly)
{
    struct Kind
    {
        char const* name;
        bool condensed;
        bool fast;
    };
    for (Kind const kind :
         {Kind{"plain", false, false}, Kind{"condensed", true, false}, Kind{"fast path", false, true}})
    {
        SCOPED_TRACE(kind.name);
        // Builds a new field on each call, so that the fields compared below share no library
        // forms unless one is copied on purpose.
        auto make = [&] {
            auto f = std::make_unique<WeakFormField>(potential, AssemblyType::Legacy,
                                                     MatrixType::SymmetricPositiveDefinite, true, kind.condensed);
            f->enableCeedAssembly(kind.fast);
            f->addForm<GeneralBilinearForm<fa::DiffusionIntegratorFA, 2>>("Diffusion", everywhere,
                                                                          WeakFormField::NewtonResidual, k);
            f->addForm<GeneralBilinearForm<mfem::BoundaryMassIntegrator, 0>>("Robin", Marker(Where::Boundary, {2}), k);
            f->addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("Source", everywhere, k);
            auto mass = std::make_shared<GeneralBilinearForm<fa::MassIntegratorFA, 0>>("M", everywhere, k);
            f->addBilinearForm(everywhere, mass, WeakFormField::FormType::Mass);
            return f;
        };
        GfVariable u(potential);
        mfem::Vector U(potential.GetTrueVSize());
        // Random values are drawn for true dofs and then distributed, so processes agree on the
        // dofs they share. The rank in the seed gives each process different values, and a nonzero
        // solution lets terms computed from it show up in the system.
        U.Randomize(3 + test::worldRank());
        u.getGridFunction().SetFromTrueDofs(U);

        auto once = make();
        once->assembleAndFinalize(u.getGridFunction());
        FormedSystem const expected = formedSystem(*once, u);
        // A zero product would make the comparisons below meaningless, since their tolerance
        // scales with the expected values.
        ASSERT_GT(maxAll(expected.product), 0.0);
        ASSERT_EQ(once->getBilinearForm().StaticCondensationIsEnabled(), kind.condensed);

        auto twice = make();
        twice->assembleAndFinalize(u.getGridFunction());
        twice->assembleAndFinalize(u.getGridFunction());
        auto shared = make();
        shared->assembleAndFinalize(u.getGridFunction());
        // The copy is a temporary that dies with this statement, yet what it assembled is read
        // back through `shared`: the common library forms must survive it and hold one assembly,
        // not two.
        WeakFormField(*shared).assembleAndFinalize(u.getGridFunction());
        for (auto* field : {twice.get(), shared.get()})
        {
            FormedSystem const got = formedSystem(*field, u);
            for (auto [a, b] : {std::pair{&got.product, &expected.product}, std::pair{&got.rhs, &expected.rhs},
                                std::pair{&got.mass, &expected.mass}})
            {
                // If a vector came out doubled, the difference would be as large as the expected
                // vector itself, a relative error of 1 against the 1e-12 allowed.
                mfem::Vector d(*a);
                d -= *b;
                EXPECT_LE(maxAll(d), 1e-12 * maxAll(*b));
            }
        }
    }
}

// A short solution is refused before anything is assembled; so is a form registered twice.
TEST_F(WeakFormManagerTest, ShortSolutionsAndFormsRegisteredTwiceAreRefused)
{
    WeakFormField field(potential, AssemblyType::Legacy, MatrixType::SymmetricPositiveDefinite, false, false);
    field.addForm<GeneralBilinearForm<fa::DiffusionIntegratorFA, 2>>("Diffusion", everywhere,
                                                                     WeakFormField::NewtonResidual, k);
    field.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("Source", everywhere, k);
    mfem::GridFunction shortOne;
    shortOne.SetSize(3);
    shortOne = 1.0;
    mfem::GridFunction right(&potential);
    right = 0.0;
    // A recognisable value: clearing the linear form or adding a load to it would move its minimum
    // or maximum away from 2.
    field.getLinearForm() = 2.0;
    auto const expected = std::format("WeakFormManager: the solution has 3 values; the field has {}.",
                                      potential.GetVSize());
    EXPECT_THROW_MSG(field.assembleAndFinalize(shortOne), std::runtime_error, expected);
    EXPECT_THROW_MSG(field.assembleAndFinalize(shortOne, right), std::runtime_error, expected);
    EXPECT_THROW_MSG(field.assembleAndFinalize(right, shortOne), std::runtime_error,
                     std::format("WeakFormManager: the old solution has 3 values; the field has {}.",
                                 potential.GetVSize()));
    EXPECT_EQ(field.getLinearForm().Min(), 2.0) << "nothing was assembled";
    EXPECT_EQ(field.getLinearForm().Max(), 2.0);
    // A refused call must not keep a pointer to the solution it was given.
    EXPECT_EQ(field.getCurrentSolution(), nullptr);

    // Short on the last process only: every process refuses before the collective assembly.
    bool const last = test::worldRank() == test::worldSize() - 1;
    // With several processes, all but the last pass a solution of the right size and must still
    // throw; otherwise they would enter the assembly and wait for a process that never joins. On a
    // single process, `last` holds and the plain size message is expected.
    mfem::GridFunction& mine = last ? shortOne : right;
    EXPECT_THROW_MSG(field.assembleAndFinalize(mine), std::runtime_error,
                     last ? expected
                          : std::string("WeakFormManager: a solution has the wrong size on another process of the "
                                        "field."));

    // An MFEM form owns the integrators added to it, so handing the same one out twice would have
    // it deleted twice.
    auto form = field.getBilinearForms().front();
    EXPECT_THROW_MSG(field.addBilinearForm(everywhere, form, WeakFormField::FormType::Bilinear), std::runtime_error,
                     "WeakFormManager: form '" + to_string(everywhere) +
                         "::Diffusion(Scalar)' has already handed its integrator out.");
    auto load = field.getLinearForms().front();
    EXPECT_THROW_MSG(field.addLinearForm(everywhere, load), std::runtime_error,
                     "WeakFormManager: form '" + to_string(everywhere) +
                         "::Source(Scalar)' has already handed its integrator out.");
    EXPECT_EQ(field.getBilinearForms().size(), 1u);
    EXPECT_EQ(field.getLinearForms().size(), 1u);
}

// Chunked loads: the same right-hand side as the library's linear form for any chunking,
// only on the elements a form's marker covers, and no change at all when a load fails.
TEST_F(WeakFormManagerTest, ChunkedLoadsEqualTheLibrarysLinearForm)
{
    Marker const right(Where::Volume, {2});
    std::shared_ptr<mfem::VectorCoefficient const> f = std::make_shared<test::SmoothVector>();
    // Returns a copy of the vector, because the manager that assembled it is destroyed at the end
    // of the lambda.
    auto reference = [&] {
        WeakFormManager plain(vector, AssemblyType::Legacy, false, MatrixType::General, false);
        plain.addForm<GeneralLinearForm<fa::VectorFEDomainLFIntegratorFA, 0>>("J", everywhere, f);
        plain.addForm<GeneralLinearForm<fa::VectorFEDomainLFCurlIntegratorFA, 2>>("M", right, f);
        plain.field(0).assembleLinearForm();
        return mfem::Vector(plain.field(0).getLinearForm());
    }();
    WeakFormManager chunked(vector, AssemblyType::Legacy, false, MatrixType::General, false);
    auto& field = chunked.field(0);
    field.setThreadedLinearFormAssembly(true);
    chunked.addForm<GeneralLinearForm<fa::VectorFEDomainLFIntegratorFA, 0>>("J", everywhere, f);
    chunked.addForm<GeneralLinearForm<fa::VectorFEDomainLFCurlIntegratorFA, 2>>("M", right, f);
    // With threading switched on before the forms are added, they go to a separate list. The
    // library's own list has to stay empty, or the loads could be counted twice.
    ASSERT_EQ(field.getThreadedLinearForms().size(), 2u);
    EXPECT_EQ(field.getLinearForm().GetDLFI()->Size(), 0);

    int const ne = loaded.pmesh().GetNE();
    for (int perChunk : {1, 10, 2000})
    {
        field.getLinearForm() = 0.0;
        // The argument is the number of chunks, the element count divided by perChunk and rounded
        // up: 25 elements at 10 per chunk give (25 + 9) / 10 = 3, and at 2000 per chunk 1. The
        // maximum keeps it at 1 on a process without elements.
        field.assembleThreadedLinearForms(std::max(1, (ne + perChunk - 1) / perChunk));
        mfem::Vector d(field.getLinearForm());
        d -= reference;
        // The floor of 1 keeps the bound positive where the reference is zero, as the strict
        // comparison needs.
        EXPECT_LT(d.Normlinf(), 1e-14 * std::max(reference.Normlinf(), 1.0)) << perChunk << " elements per chunk";
    }

    // The linear form is untouched when an element load throws.
    class Broken : public VectorEngine<Broken>
    {
      public:
        Broken() : VectorEngine(3) {}
        void evaluate(mfem::Vector&, mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const
        {
            // ElementNo counts the elements of this process, so the throw comes at its fourth
            // element, when loads of earlier ones may already have been computed.
            if (T.ElementNo == 3) throw std::runtime_error("broken load");
        }
    };
    chunked.addForm<GeneralLinearForm<fa::VectorFEDomainLFIntegratorFA, 0>>(
        "Broken", everywhere, std::shared_ptr<mfem::VectorCoefficient const>(std::make_shared<Broken>()));
    field.getLinearForm() = 1.5;
    // A process with fewer than four elements never meets the throwing one and skips the call. The
    // assembly must therefore stay free of collective communication, or the processes that do call
    // it would wait for the others.
    if (loaded.pmesh().GetNE() > 3)
    {
        EXPECT_THROW_MSG(field.assembleThreadedLinearForms(), std::runtime_error, "broken load");
    }
    EXPECT_EQ(field.getLinearForm().Max(), 1.5);
    EXPECT_EQ(field.getLinearForm().Min(), 1.5);
}

} // namespace
} // namespace vornel
