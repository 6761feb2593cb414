// The real form manager's fast-assembly path against the same forms assembled by the library:
// the matrix, the loads and the Newton channel, the face and boundary records, and refusals.
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "WeakFormFixtures.hpp"

#include <gtest/gtest.h>

namespace vornel {
namespace {

using namespace Core::WeakForms;
namespace fa = Core::WeakForms::detail;
using Field = WeakFormField;
using Flags = Field::Flags;

// Largest entry of a - b divided by the largest entry of b, both taken over all processes. The
// call is collective, so every process has to reach it, and b is the reference: where b is zero
// everywhere the quotient is not finite and a test bound on it fails.
double relativeDifference(mfem::Vector const& a, mfem::Vector const& b)
{
    mfem::Vector diff(a);
    diff -= b;
    double local[2] = {diff.Normlinf(), b.Normlinf()}, global[2];
    // One reduction carries both maxima, and the quotient is formed from the global values only.
    // With differences 1e-14 and 3e-14 on two processes and reference maxima 2 and 4, each process
    // gets 3e-14 / 4 = 7.5e-15.
    MPI_Allreduce(local, global, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return global[0] / global[1];
}

// Parallel matrices compared through their products with a random vector.
double productDifference(Field& a, Field& b)
{
    // ParallelAssemble returns a new matrix that the caller has to delete, hence the smart
    // pointers.
    std::unique_ptr<mfem::HypreParMatrix> A(a.getBilinearForm().ParallelAssemble());
    std::unique_ptr<mfem::HypreParMatrix> B(b.getBilinearForm().ParallelAssemble());
    mfem::Vector x(B->Width()), got(B->Height()), want(B->Height());
    // The fixed seed makes the run repeatable, and both matrices multiply this same x, so any
    // difference in the products comes from the matrices.
    x.Randomize(5);
    A->Mult(x, got);
    B->Mult(x, want);
    return relativeDifference(got, want);
}

// One cube mesh with two spaces on it: a continuous one of order 2 and a discontinuous one of
// order 1 for the penalty terms. Each test builds its own fields on them, usually one per assembly
// path, from the shared coefficients and markers.
class CeedFormManagerTest : public ::testing::Test
{
  protected:
    // The spaces keep raw pointers to the mesh and to the collections. Members are initialised in
    // declaration order, so loaded, h1 and l2 must stay declared before space and broken.
    CeedFormManagerTest()
        : serial(test::makeCube(4)), loaded(serial, "ceedmanager"), h1(2, 3), l2(1, 3), space(&loaded.pmesh(), &h1),
          broken(&loaded.pmesh(), &l2)
    {
    }

    static std::unique_ptr<Field> field(mfem::ParFiniteElementSpace& s, bool fast, bool condensed = false)
    {
        auto f = std::make_unique<Field>(s, AssemblyType::Legacy, MatrixType::SymmetricPositiveDefinite, false,
                                         condensed);
        // The switch is set before the caller adds a form, because a form added while it is off
        // stays with the library.
        f->enableCeedAssembly(fast);
        return f;
    }

    void addVolumeForms(Field& f)
    {
        // Only this form is marked for the Newton residual: assembling with a solution x subtracts
        // K x from the load, while the Robin term below enters the matrix alone.
        f.addForm<GeneralBilinearForm<fa::DiffusionIntegratorFA, 2, false>>("K", everywhere, Flags::NewtonResidual, k);
        f.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("Source", everywhere, k);
        // A boundary form stays with the library on either path.
        f.addForm<GeneralBilinearForm<mfem::MassIntegrator, 0>>("Robin", walls, c);
    }

    mfem::Mesh serial;
    test::LoadedMesh loaded;
    mfem::H1_FECollection h1;
    mfem::L2_FECollection l2;
    mfem::ParFiniteElementSpace space;
    mfem::ParFiniteElementSpace broken;
    Marker everywhere{Where::Volume, true};
    Marker walls{Where::Boundary, {2, 4}};
    Marker all{Where::Boundary, {1, 2, 3, 4, 5, 6}};
    std::shared_ptr<mfem::Coefficient const> k = std::make_shared<test::SmoothScalar>();
    std::shared_ptr<mfem::Coefficient const> c = std::make_shared<test::ConstantScalar>(2.5);
};

TEST_F(CeedFormManagerTest, FastPathGivesTheLibrarysSystem)
{
    auto library = field(space, false);
    auto fast = field(space, true);
    addVolumeForms(*library);
    addVolumeForms(*fast);
    // Of the two bilinear forms only the volume one is taken by the fast path; Robin is a boundary
    // form and does not count here.
    EXPECT_EQ(fast->getCeedBilinearForms().size(), 1u);
    EXPECT_EQ(fast->getCeedLinearForms().size(), 1u);
    EXPECT_EQ(library->getCeedBilinearForms().size(), 0u);
    EXPECT_EQ(library->getCeedFormSpecs().size(), 1u) << "the specs are there whatever the switch";

    // The values are drawn per process over the local dofs, so copies of a shared dof may
    // disagree. That does no harm, as both fields receive the same x.
    mfem::ParGridFunction x(&space);
    x.Randomize(3);
    library->assembleAndFinalize(x);
    fast->assembleAndFinalize(x);
    EXPECT_LT(productDifference(*fast, *library), 1e-12);
    // b - K x, with the Newton product of the fast-path forms.
    EXPECT_LT(relativeDifference(fast->getLinearForm(), library->getLinearForm()), 1e-12);
    ASSERT_NE(fast->getCeedMatrix(), nullptr);
    // GetVSize counts the dofs of this process before shared ones are merged, so this is the local
    // matrix and not the parallel product.
    EXPECT_EQ(fast->getCeedMatrix()->Height(), space.GetVSize());
    // A form kept for the fast path is registered once, as a library one is.
    EXPECT_THROW_MSG(fast->addBilinearForm(everywhere, fast->getCeedBilinearForms()[0], Field::FormType::Bilinear),
                     std::runtime_error,
                     "WeakFormManager: form '" + to_string(everywhere) +
                         "::K(Scalar)' has already handed its integrator out.");
    // The refused second registration must leave the list as it was.
    EXPECT_EQ(fast->getCeedBilinearForms().size(), 1u);

    // Assembled again without a solution: the system of a field assembled once, uncorrected.
    auto fresh = field(space, false);
    // The reference is a field that has seen neither an earlier assembly nor a solution. The two
    // older fields must drop their K x correction and start their matrices from zero: a matrix
    // added onto itself would give a relative difference of 1 against the bound of 1e-12.
    addVolumeForms(*fresh);
    fresh->assembleAndFinalize();
    library->assembleAndFinalize();
    fast->assembleAndFinalize();
    for (Field* again : {library.get(), fast.get()})
    {
        EXPECT_LT(productDifference(*again, *fresh), 1e-12);
        EXPECT_LT(relativeDifference(again->getLinearForm(), fresh->getLinearForm()), 1e-12);
    }
}

// Which path a form takes is settled when it is added. Turning the switch on afterwards must
// neither lose the earlier forms nor assemble them a second time.
TEST_F(CeedFormManagerTest, AFormAddedWhileTheSwitchWasOffIsAssembledOnce)
{
    auto library = field(space, false);
    auto late = field(space, false);
    addVolumeForms(*library);
    addVolumeForms(*late);
    late->enableCeedAssembly(true);
    // The forms stay with the library, so the fast path has nothing to do for this field.
    EXPECT_TRUE(late->getCeedBilinearForms().empty());
    library->assembleAndFinalize();
    late->assembleAndFinalize();
    EXPECT_LT(productDifference(*late, *library), 1e-12);
    EXPECT_LT(relativeDifference(late->getLinearForm(), library->getLinearForm()), 1e-12);
}

TEST_F(CeedFormManagerTest, ActiveStaticCondensationIsRefused)
{
    // The third argument asks for static condensation. The space has order 2, the lowest order the
    // message names, so condensation is active here.
    auto fast = field(space, true, true);
    addVolumeForms(*fast);
    try {
        // The refusal comes at assembly: the forms were added outside the try block, where an
        // exception would end the test.
        fast->assembleAndFinalize();
        FAIL() << "static condensation was accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "WeakFormManager: CEED assembly is incompatible with active static condensation (order "
                               ">= 2). Disable static condensation for the CEED-assembled model.");
    }
}

// What the kernels cannot serve is refused by name instead of assembled in part: a vector
// (diagonal tensor) coefficient, which the scalar kernels cut to its first component, and a
// load on a space other than a scalar one, of which only one component was filled.
TEST_F(CeedFormManagerTest, FormsTheKernelsCannotServeAreRefused)
{
    std::shared_ptr<mfem::VectorCoefficient const> diagonal = std::make_shared<test::SmoothVector>();
    auto fast = field(space, true);
    // Adding the form succeeds; the coefficient kind is judged only when the forms are assembled.
    fast->addForm<GeneralBilinearForm<fa::DiffusionIntegratorFA, 2, false>>("K", everywhere, diagonal);
    try {
        fast->assembleAndFinalize();
        FAIL() << "a vector coefficient was accepted";
    } catch (std::invalid_argument const& e) {
        // The message names the form by its marker, its name and the kind of its coefficient, here
        // K(Vector).
        EXPECT_EQ(std::string(e.what()),
                  "assembleCeedForms: the form '" + to_string(everywhere) +
                      "::K(Vector)' gives a vector coefficient to the diffusion kernel, which reads a scalar or a "
                      "matrix; give a diagonal tensor as a matrix coefficient, or assemble the form without the fast "
                      "path.");
    }

    // Two ways of not being scalar: edge elements have vector-valued shape functions, while the
    // second space repeats a scalar element for three components.
    mfem::ND_FECollection nd(1, 3);
    mfem::ParFiniteElementSpace edges(&loaded.pmesh(), &nd);
    mfem::ParFiniteElementSpace vectors(&loaded.pmesh(), &h1, 3);
    struct Case
    {
        mfem::ParFiniteElementSpace* space;
        char const* text;
    };
    for (auto const& [s, text] :
         {Case{&edges, "the space of collection \"ND_3D_P1\" with vector dimension 1."},
          Case{&vectors, "the space of collection \"H1_3D_P2\" with vector dimension 3."}}) {
        SCOPED_TRACE(text);
        auto load = field(*s, true);
        load->addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("Source", everywhere, k);
        try {
            load->assembleAndFinalize();
            FAIL() << "the load was assembled";
        } catch (std::exception const& e) {
            // Only this part of the message is compared, and the base exception is caught, so the
            // type and the surrounding text stay open.
            EXPECT_NE(std::string(e.what()).find(std::string("assembleCeedLinearForms: the load kernels fill a scalar "
                                                             "field and cannot serve ") + text),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST_F(CeedFormManagerTest, BoundaryRecordsEqualTheLibrarysBoundaryForms)
{
    auto library = field(space, false);
    auto fast = field(space, true);
    library->addForm<GeneralBilinearForm<fa::DiffusionIntegratorFA, 2, false>>("K", everywhere, k);
    fast->addForm<GeneralBilinearForm<fa::DiffusionIntegratorFA, 2, false>>("K", everywhere, k);
    // Constant coefficients on the flat faces of the cube: both rules are exact.
    library->addForm<GeneralBilinearForm<mfem::MassIntegrator, 0>>("Robin", walls, c);
    // The library gets the boundary terms as forms, the fast field gets them as records with the
    // same coefficient and attributes.
    library->addForm<GeneralLinearForm<mfem::BoundaryLFIntegrator, 0>>("Flux", walls, c);
    fast->addCeedBoundaryMass(c, walls.getMarker());
    // The null argument is the vector coefficient. One of the two kinds is enough; giving neither
    // is refused below.
    fast->addCeedBoundaryLoad(c, nullptr, walls.getMarker());
    library->assembleAndFinalize();
    fast->assembleAndFinalize();
    EXPECT_LT(productDifference(*fast, *library), 1e-12);
    EXPECT_LT(relativeDifference(fast->getLinearForm(), library->getLinearForm()), 1e-12);

    // A record without its coefficient would be dereferenced at the next assembly.
    EXPECT_THROW_MSG(fast->addCeedBoundaryLoad(nullptr, nullptr, walls.getMarker()), std::invalid_argument,
                     "WeakFormManager::addCeedBoundaryLoad: neither a scalar nor a vector coefficient is given.");
    EXPECT_THROW_MSG(fast->addCeedBoundaryMass(nullptr, walls.getMarker()), std::invalid_argument,
                     "WeakFormManager::addCeedBoundaryMass: the coefficient is null.");
    EXPECT_THROW_MSG(fast->addCeedDGDiffusion(nullptr, -1.0, 1.0, true, mfem::Array<int>()), std::invalid_argument,
                     "WeakFormManager::addCeedDGDiffusion: the coefficient is null.");
    // Each round leaves out one of the two arguments: first the coefficient is null, then the
    // value.
    for (auto [value, coefficient] : {std::pair{c, decltype(c){}}, std::pair{decltype(c){}, c}})
        EXPECT_THROW_MSG(fast->addCeedDGDirichlet(value, coefficient, -1.0, 1.0, walls.getMarker()),
                         std::invalid_argument,
                         "WeakFormManager::addCeedDGDirichlet: the value and the coefficient must be given.");
    // Added after the comparison, only so that the reset below has a Dirichlet record to remove.
    fast->addCeedDGDirichlet(c, c, -1.0, 1.0, walls.getMarker());
    // Resetting the right-hand side drops both kinds of load record and keeps the boundary mass,
    // which belongs to the matrix. The full reset further down removes that and the volume form
    // too.
    fast->resetFormsRhs();
    EXPECT_TRUE(fast->getCeedBoundaryLoad().empty());
    EXPECT_TRUE(fast->getCeedDGDirichlet().empty());
    EXPECT_EQ(fast->getCeedBoundaryMass().size(), 1u);
    fast->resetForms();
    EXPECT_TRUE(fast->getCeedBoundaryMass().empty());
    EXPECT_TRUE(fast->getCeedBilinearForms().empty());
}

// Interior-penalty records against the library's face forms. On several processes the
// interior faces are shared and go to the library's parallel path; the result is the same.
TEST_F(CeedFormManagerTest, InteriorPenaltyRecordsEqualTheLibrarysFaceForms)
{
    // A sigma of -1 gives the symmetric interior-penalty form. The penalty 4 equals (p + 1)^2 for
    // the order p = 1 of the broken space.
    double const sigma = -1.0, kappa = 4.0;
    auto library = field(broken, false);
    auto fast = field(broken, true);
    for (auto* f : {library.get(), fast.get()})
        f->addForm<GeneralBilinearForm<fa::DiffusionIntegratorFA, 2, false>>("K", everywhere, Flags::NewtonResidual, k);
    // Constant coefficients on the flat faces of the cube: the face rules of both paths are exact.
    library->addForm<GeneralBilinearForm<mfem::DGDiffusionIntegrator, 0, true>>("Faces", everywhere,
                                                                                Flags::NewtonResidual, c, sigma, kappa);
    // The domain marker above covers the interior faces; the outer faces need this second form,
    // and the Dirichlet load below is its counterpart on the right-hand side.
    library->addForm<GeneralBilinearForm<mfem::DGDiffusionIntegrator, 0, true>>("Boundary", all, Flags::NewtonResidual,
                                                                                c, sigma, kappa);
    library->addForm<GeneralLinearForm<mfem::DGDirichletLFIntegrator, 0, true>>("Boundary", all, c, c, sigma, kappa);
    // The flag separates the two kinds of face: true with an empty attribute array stands for the
    // interior faces, false with a marker for the boundary faces.
    fast->addCeedDGDiffusion(c, sigma, kappa, true, mfem::Array<int>());
    fast->addCeedDGDiffusion(c, sigma, kappa, false, all.getMarker());
    fast->addCeedDGDirichlet(c, c, sigma, kappa, all.getMarker());

    mfem::ParGridFunction x(&broken);
    // Dofs of a discontinuous space belong to one element each, so random values cannot disagree
    // between processes.
    x.Randomize(7);
    library->assembleAndFinalize(x);
    fast->assembleAndFinalize(x);
    EXPECT_LT(productDifference(*fast, *library), 1e-12);
    // The records carry no Newton flag, yet the loads agree only if their product with x is
    // subtracted just as for the marked library forms.
    EXPECT_LT(relativeDifference(fast->getLinearForm(), library->getLinearForm()), 1e-12);
}

} // namespace
} // namespace vornel
