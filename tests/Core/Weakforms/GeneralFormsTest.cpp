/*
 * Exercises the weak forms at three depths: what a single form reports about itself, which
 * quadrature rule it integrates with, and how accurate whole discretised problems come out. The
 * face tests assemble one form at several MFEM assembly levels and compare the products with one
 * vector, taking the legacy level as reference. The convergence tests run the full path through
 * WeakFormManager: forms are added, field 0 is assembled, form() yields the linear system, hypre
 * solves it and recover() writes the result back before the L2 error is taken. Meshes built on
 * MPI_COMM_WORLD make those solves collective, so all processes have to make the same calls in the
 * same order.
 */
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "WeakFormFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

// At file scope, so that in a batched build the names stay out of later files' headers.
using namespace vornel::Core::WeakForms;

namespace vornel {
namespace {

namespace fa = Core::WeakForms::detail;
using Manager = WeakFormManager_detail::WeakFormManagerBase<NumberType::Real>;
using Flags = Manager::Flags;
constexpr double pi = std::numbers::pi;

TEST(FormSettings, FlagsNamesAndLevels)
{
    EXPECT_TRUE(Manager::has_flag(Manager::NewtonResidual | Manager::AuxSource, Manager::AuxSource));
    EXPECT_FALSE(Manager::has_flag(Manager::NewtonResidual, Manager::AuxSource));
    // An empty set holds nothing, not even the empty flag. A test written as (set & f) == f would
    // answer true for f = 0, so has_flag has to ask for a nonzero overlap.
    for (auto f : {Manager::Flags{}, Manager::NewtonResidual, Manager::AuxSource})
        EXPECT_FALSE(Manager::has_flag(Manager::Flags{}, f));

    EXPECT_EQ(to_string(MatrixType::SymmetricPositiveDefinite), "Symmetric Positive Definite");
    EXPECT_EQ(to_string(MatrixType::SymmetricIndefinite), "Symmetric Indefinite");
    EXPECT_EQ(to_string(MatrixType::General), "General");
    EXPECT_EQ(to_string(MatrixType::Undefined), "Undefined");
    // A number outside the named values still gets a readable name instead of an empty string.
    EXPECT_EQ(to_string(static_cast<MatrixType>(9)), "Undefined");

    EXPECT_EQ(assemblyLevelOf(AssemblyType::Partial), static_cast<int>(mfem::AssemblyLevel::PARTIAL));
    EXPECT_EQ(assemblyLevelOf(AssemblyType::Full), static_cast<int>(mfem::AssemblyLevel::FULL));
    // Legacy is also the fallback: the integer 7, cast to the enumeration, ends at the same level.
    for (auto t : {AssemblyType::Legacy, static_cast<AssemblyType>(7)})
        EXPECT_EQ(assemblyLevelOf(t), static_cast<int>(mfem::AssemblyLevel::LEGACY));
}

// The flag and form-type enumerations belong to each manager itself, not to a shared base.
template <NumberType N>
constexpr bool flagsOfTheManager()
{
    using M = WeakFormManager_detail::WeakFormManagerBase<N>;
    using F = typename M::Flags;
    // Folds the run-time loop of FlagsNamesAndLevels into one constant: it turns false as soon as
    // the empty set claims to hold one of the four combinations.
    bool none_shares = true;
    for (F x : {F{}, M::NewtonResidual, M::AuxSource, M::NewtonResidual | M::AuxSource})
        none_shares = none_shares && !M::has_flag(F{}, x);
    // The requires expressions are true just when the nested type exists, and the leading !
    // demands that it does not. They have to stand in a template: there a missing name depends on
    // N and merely makes the expression false, while outside one it would be a compile error. The
    // values 0 and 1 are pinned, so reordering FormType breaks the build.
    return M::has_flag(M::NewtonResidual | M::AuxSource, M::AuxSource) && !M::has_flag(M::NewtonResidual, M::AuxSource) &&
           none_shares && static_cast<int>(M::FormType::Mass) == 0 && static_cast<int>(M::FormType::Bilinear) == 1 &&
           !requires { typename WeakFormManager_detail::PerFieldManager<N>::Flags; } &&
           !requires { typename WeakFormManager_detail::PerFieldManager<N>::FormType; };
}
// Checked while compiling, so a broken rule stops the build for the real and the complex manager
// alike.
static_assert(flagsOfTheManager<NumberType::Real>());
static_assert(flagsOfTheManager<NumberType::Complex>());

// Implements just these two functions and leaves the rest to BilinearFormTrait, so that the
// Defaults test sees the base class's own answers. The null integrator is acceptable because this
// form is not assembled.
class BareBilinear : public BilinearFormTrait
{
  public:
    BareBilinear() : BilinearFormTrait(Marker(Where::Volume, true)) {}
    void enableNewtonResidualContribution(bool) override {}
    mfem::BilinearFormIntegrator* getIntegrator() override { return nullptr; }
};

// Complex counterpart of BareBilinear, with separate integrators for the real and the imaginary
// part, both null here.
class BareComplex : public BilinearFormComplex
{
  public:
    BareComplex() : BilinearFormComplex(Marker(Where::Volume, true)) {}
    mfem::BilinearFormIntegrator* getIntegratorReal() override { return nullptr; }
    mfem::BilinearFormIntegrator* getIntegratorImag() override { return nullptr; }
    void enableNewtonResidualContribution(bool) override {}
};

TEST(FormInterfaces, Defaults)
{
    BareBilinear form;
    EXPECT_EQ(form.getName(), "No name yet");
    // Asked through the base reference, the name must be the same; a getName that hid the base
    // function instead of overriding it could answer differently here.
    EXPECT_EQ(static_cast<NameTrait const&>(form).getName(), "No name yet");
    EXPECT_FALSE(form.getCeedFormSpec().has_value());
    // Switching off an unsupported contribution is accepted and only switching it on throws, so a
    // caller may pass a flag's value straight through when it is false.
    EXPECT_NO_THROW(form.enableAuxSourceContribution(false));
    EXPECT_THROW_MSG(form.enableAuxSourceContribution(true), std::runtime_error,
                     "BilinearFormTrait: aux-source contribution is not supported by this form.");
    BareComplex complex;
    EXPECT_NO_THROW(complex.enableAuxSourceContribution(false));
    // The exception type differs from the real case: std::logic_error here, std::runtime_error
    // there. Neither derives from the other, so a handler for one does not catch the other.
    EXPECT_THROW_MSG(complex.enableAuxSourceContribution(true), std::logic_error,
                     "RhsForm: Auxiliary-source contribution not implemented for complex forms.");
}

TEST(GeneralForms, NamesFlagsAndDescriptions)
{
    auto serial = test::makeCube(2);
    test::LoadedMesh loaded(serial, "general");
    Marker const volume(Where::Volume, {1});
    // Held as pointers to the const MFEM base types, one for each kind of coefficient. The kind
    // decides the suffix of a form's name: (Scalar), (Vector) or (Matrix).
    std::shared_ptr<mfem::Coefficient const> k = std::make_shared<test::SmoothScalar>();
    std::shared_ptr<mfem::VectorCoefficient const> v = std::make_shared<test::SmoothVector>();
    std::shared_ptr<mfem::MatrixCoefficient const> m = std::make_shared<test::SmoothMatrix>();

    // The second template argument comes back as derivative_order and the number after the marker
    // as order_increment, here 0 and 3.
    GeneralLinearForm<mfem::DomainLFIntegrator, 0> load("Charge::Volume", volume, 3, k);
    EXPECT_EQ(load.getName(), "Charge::Volume(Scalar)");
    auto spec = load.getCeedLinearFormSpec();
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->kind, CeedLinearFormKind::Value);
    // The description borrows: scalar is the caller's coefficient and marker the array inside the
    // form, so neither pointer may be used after its owner is gone.
    EXPECT_EQ(spec->scalar, k.get());
    EXPECT_EQ(spec->order_increment, 3);
    EXPECT_EQ(spec->derivative_order, 0);
    EXPECT_EQ(spec->marker, &load.getMarker().getMarker());
    EXPECT_TRUE(load.supportsThreadedAssembly());
    EXPECT_TRUE(load.makeThreadLocalIntegrator().has_value());
    // Ownership passes to the caller with the first call, hence the delete below; a second call
    // finds nothing left and returns null.
    auto* integrator = load.getIntegrator();
    ASSERT_NE(integrator, nullptr);
    EXPECT_EQ(load.getIntegrator(), nullptr);
    delete integrator;
    // Once the integrator has been handed over, the description reports 1 and no longer the 3
    // given at construction. Read it before calling getIntegrator() if the increment matters.
    EXPECT_EQ(load.getCeedLinearFormSpec()->order_increment, 1);

    GeneralLinearForm<mfem::DomainLFGradIntegrator, 2> grad("Grad", volume, v);
    EXPECT_EQ(grad.getName(), "Grad(Vector)");
    EXPECT_EQ(grad.getCeedLinearFormSpec()->kind, CeedLinearFormKind::Gradient);
    // No Ceed description exists for this integrator, so the optional is empty and has to be
    // tested before it is dereferenced. The same holds for the boundary mass form further down.
    EXPECT_FALSE((GeneralLinearForm<mfem::BoundaryLFIntegrator, 0>("B", volume, k).getCeedLinearFormSpec()));

    // Takes two coefficients and then the numbers that MFEM's constructor calls sigma and kappa,
    // -1 and 2 here. A form of this kind refuses threaded assembly, and accordingly offers no
    // thread-local integrator.
    GeneralLinearForm<mfem::DGDirichletLFIntegrator, 0, true> dirichlet("Potential", volume, k, k, -1.0, 2.0);
    EXPECT_EQ(dirichlet.getName(), "Potential(Scalar)");
    EXPECT_FALSE(dirichlet.supportsThreadedAssembly());
    EXPECT_FALSE(dirichlet.makeThreadLocalIntegrator().has_value());

    // A library coefficient that makes no reentrancy promise is refused for threads.
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    mfem::FunctionCoefficient plain([](mfem::Vector const&) { return 1.0; });
    // The aliasing constructor with an empty owner gives a shared_ptr that points at plain but
    // does not own it, so nothing tries to delete a stack object. This works because plain is
    // declared first and therefore destroyed after the form.
    GeneralLinearForm<mfem::DomainLFIntegrator, 0> unsafe(
        "Unsafe", volume, std::shared_ptr<mfem::Coefficient const>(std::shared_ptr<void>(), &plain));
    // The query itself raises the error instead of answering false. It can be caught only because
    // MFEM's error action was set to throw above; the abort action would end the process.
    EXPECT_THROW(unsafe.supportsThreadedAssembly(), mfem::ErrorException);

    GeneralBilinearForm<fa::CurlCurlIntegratorFA, 2> curl("Nu", volume, 2, m);
    EXPECT_EQ(curl.getName(), "Nu(Matrix)");
    // Both flags are set while the form still holds its integrator. They must then show up twice:
    // in the description, and as marks on the integrator that is handed out.
    curl.enableNewtonResidualContribution(true);
    curl.enableAuxSourceContribution(true);
    auto cs = curl.getCeedFormSpec();
    ASSERT_TRUE(cs.has_value());
    EXPECT_EQ(cs->op, CeedOperatorKind::CurlCurl);
    EXPECT_EQ(cs->matrix, m.get());
    // Only the pointer for the kind of coefficient in use is filled; the scalar one stays null for
    // a matrix.
    EXPECT_EQ(cs->scalar, nullptr);
    EXPECT_EQ(cs->derivative_order, 2);
    EXPECT_EQ(cs->order_increment, 2);
    EXPECT_TRUE(cs->newton_residual && cs->aux_source);
    std::unique_ptr<mfem::BilinearFormIntegrator> handed(curl.getIntegrator());
    // getIntegrator() returns the plain MFEM base type, so the marks are reached by a cross cast
    // to SolutionChannelMarks. The result points into the object owned by handed and lives no
    // longer than it.
    auto const* marks = dynamic_cast<SolutionChannelMarks const*>(handed.get());
    ASSERT_NE(marks, nullptr);
    EXPECT_TRUE(marks->newtonResidualMark() && marks->auxSourceMark());
    EXPECT_FALSE((GeneralBilinearForm<mfem::BoundaryMassIntegrator, 0>("R", volume, k).getCeedFormSpec()));

    GeneralBilinearForm<mfem::ConvectionIntegrator, 1> unnamed(volume, v);
    // The default name already tells the kind of coefficient, and the usual suffix is added all
    // the same, so the kind appears twice.
    EXPECT_EQ(unnamed.getName(), "UnnamedBilinearFormWithVector(Vector)");
    GeneralBilinearForm<fa::MassIntegratorFA, 0> unnamedScalar(volume, k);
    EXPECT_EQ(unnamedScalar.getName(), "UnnamedBilinearFormWithScalar(Scalar)");

    // A constant engine adds nothing to the integrand's degree of a bilinear form only.
    auto constant = std::make_shared<test::ConstantScalar>(2.0);
    // Both forms ask for an increment of 3: the bilinear one drops it to 0, the linear one keeps
    // it.
    EXPECT_EQ((GeneralBilinearForm<fa::MassIntegratorFA, 0>("C", volume, 3, constant).getOrderIncrement()), 0);
    EXPECT_EQ((GeneralLinearForm<mfem::DomainLFIntegrator, 0>("C", volume, 3, constant).getOrderIncrement()), 3);

    // Empty coefficients break the contract.
    EXPECT_THROW_MSG((GeneralLinearForm<mfem::DomainLFIntegrator, 0>("E", volume, nullptr)), std::logic_error,
                     "scalar_parameter is null");
    EXPECT_THROW_MSG((GeneralLinearForm<mfem::VectorBoundaryLFIntegrator, 0>(
                         "E", volume, std::shared_ptr<mfem::VectorCoefficient const>())),
                     std::logic_error, "vector_parameter is null");
    EXPECT_THROW_MSG((GeneralBilinearForm<mfem::MassIntegrator, 0>("E", volume, std::shared_ptr<mfem::Coefficient const>())),
                     std::logic_error, "GeneralBilinearForm: provided scalar parameter is null.");
    EXPECT_THROW_MSG((GeneralBilinearForm<mfem::ConvectionIntegrator, 1>("E", volume, nullptr)), std::logic_error,
                     "GeneralBilinearForm: provided vector parameter is null.");
    // The typed empty pointer states which kind of coefficient is missing, and thereby which
    // message must appear; a bare nullptr carries no kind of its own.
    EXPECT_THROW_MSG((GeneralBilinearForm<mfem::DiffusionIntegrator, 2>(
                         "E", volume, std::shared_ptr<mfem::MatrixCoefficient const>())),
                     std::logic_error, "GeneralBilinearForm: provided tensor parameter is null.");
}

// order = max(0, p_trial + p_test + W + increment - K)
TEST(GeneralForms, DefaultQuadratureOrder)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    auto& T = *mesh.GetElementTransformation(0);
    // The Jacobian determinant of a straight tetrahedron is constant, so W is 0 and drops out of
    // the sums below.
    ASSERT_EQ(T.OrderW(), 0);
    mfem::ConstantCoefficient one(1.0);
    mfem::H1_TetrahedronElement p1(1);
    mfem::L2_TetrahedronElement p0(0);
    struct Case
    {
        mfem::FiniteElement const& fe;
        int increment;
        int K;
        int order;
    };
    // Traced through the formula: 1+1+1-2 = 1; 1+1+0-2 = 0; 0+0+1-2 = -1, which is raised to 0;
    // 1+1+3-0 = 5.
    for (auto const& c : {Case{p1, 1, 2, 1}, Case{p1, 0, 2, 0}, Case{p0, 1, 2, 0}, Case{p1, 3, 0, 5}})
    {
        fa::RuledIntegrator<mfem::MassIntegrator, 0> integrator(one);
        integrator.order_increment = c.increment;
        auto const& rule = fa::defaultIntegrationRule(c.fe, c.fe, T, c.increment, c.K);
        // Comparing addresses is enough, as IntRules keeps its rules and returns the same object
        // for the same geometry and order.
        EXPECT_EQ(&rule, &mfem::IntRules.Get(mfem::Geometry::TETRAHEDRON, c.order));
    }
}

// A face form gives the same system at every assembly level: the partial- and element-level
// face kernels integrate with the form's rule, as the element path does. The coefficients
// are cubic, so the library's own face rule is not exact and would give another system.
TEST(GeneralForms, FaceFormsIntegrateAlikeAtEveryAssemblyLevel)
{
    auto mesh = mfem::Mesh::MakeCartesian2D(3, 3, mfem::Element::QUADRILATERAL, true, 1.0, 1.0);
    // The library's face kernels read closed bases: with Gauss-Legendre points its own partial
    // level differs from its element path.
    mfem::L2_FECollection fec(2, 2, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    auto velocity = std::make_shared<mfem::VectorFunctionCoefficient>(2, [](mfem::Vector const& x, mfem::Vector& v) {
        v.SetSize(2);
        v(0) = 1.0 + x(0) * x(0) * x(0);
        v(1) = 0.5 - x(1) * x(1) * x(1) + x(0) * x(1);
    });
    auto diffusion = std::make_shared<mfem::FunctionCoefficient>(
        [](mfem::Vector const& x) { return 1.0 + x(0) * x(0) * x(0) + x(1) * x(1) * x(1); });
    Marker const everywhere(Where::Volume, true);
    using Trace = GeneralBilinearForm<mfem::DGTraceIntegrator, 1, true>;
    using Penalty = GeneralBilinearForm<mfem::DGDiffusionIntegrator, 0, true>;
    struct Case
    {
        char const* name;
        // Returns a new integrator on each call, because the MFEM form that it is added to takes
        // ownership. One object shared by the interior and the boundary list would be deleted
        // twice.
        std::function<mfem::BilinearFormIntegrator*(bool wrapped)> make;
        std::vector<mfem::AssemblyLevel> levels;
    };
    Case const cases[] = {
        {"trace",
         [&](bool wrapped) -> mfem::BilinearFormIntegrator* {
             // The bare library integrator with its own rule, used as the counterexample below. It
             // keeps a reference to the velocity, which outlives the forms built here.
             if (!wrapped) return new mfem::DGTraceIntegrator(*velocity, 1.0);
             // The form is a temporary that dies with this statement; the integrator survives
             // because getIntegrator() has given it away.
             return Trace("Trace", everywhere, 4, velocity, 1.0).getIntegrator();
         },
         {mfem::AssemblyLevel::PARTIAL, mfem::AssemblyLevel::ELEMENT}},
    };
    for (auto const& c : cases)
    {
        auto build = [&](mfem::AssemblyLevel level, bool wrapped) {
            auto form = std::make_unique<mfem::BilinearForm>(&fes);
            // The level has to be chosen before Assemble(), which does its work according to it.
            form->SetAssemblyLevel(level);
            form->AddInteriorFaceIntegrator(c.make(wrapped));
            form->AddBdrFaceIntegrator(c.make(wrapped));
            form->Assemble();
            // Only the legacy level builds a sparse matrix here, and Finalize() compresses it; the
            // partial and element levels have none to finalise.
            if (level == mfem::AssemblyLevel::LEGACY) form->Finalize();
            return form;
        };
        mfem::Vector x(fes.GetVSize()), want(fes.GetVSize()), got(fes.GetVSize());
        // A fixed seed and one x for all products, so that differences come from the assembly
        // alone.
        x.Randomize(7);
        build(mfem::AssemblyLevel::LEGACY, true)->Mult(x, want);
        for (auto level : c.levels)
        {
            SCOPED_TRACE(std::string(c.name) + (level == mfem::AssemblyLevel::PARTIAL ? " partial" : " element"));
            build(level, true)->Mult(x, got);
            // From here got holds the difference to the legacy product, until the next Mult
            // overwrites it. The bound is relative to the largest entry of the reference.
            got -= want;
            EXPECT_LT(got.Normlinf(), 1e-12 * want.Normlinf());
            build(level, false)->Mult(x, got);
            got -= want;
            // The control: the unwrapped integrator must miss the reference by a clear margin. If
            // it agreed too, the check above would pass whichever rule was used and would prove
            // nothing.
            EXPECT_GT(got.Normlinf(), 1e-8 * want.Normlinf());
        }
    }

    // The library's partial assembly of interior-penalty faces takes only its own face points
    // and writes past its buffers on any other rule: refused, not corrupted.
    mfem::BilinearForm penalty(&fes);
    penalty.SetAssemblyLevel(mfem::AssemblyLevel::PARTIAL);
    // Adding the integrator to a partial-level form is accepted; the refusal comes from
    // Assemble().
    penalty.AddInteriorFaceIntegrator(Penalty("Penalty", everywhere, 3, diffusion, -1.0, 4.0).getIntegrator());
    EXPECT_THROW_MSG(penalty.Assemble(), std::runtime_error,
                     "GeneralBilinearForm: interior-penalty faces cannot be partially assembled on the form's face "
                     "rule; assemble this form at the legacy level.");
}

// On a distributed nonconforming mesh with nodes, part of the faces between coarse and fine
// cells are ghost faces, whose nodes the library cannot reach when it projects a trace
// form's velocity; the form must still give at the partial level the system it gives at the
// legacy level, curved elements included.
TEST(GeneralForms, TraceFormOnADistributedRefinedMeshIsTheSameAtEveryLevel)
{
    auto serial = mfem::Mesh::MakeCartesian3D(3, 2, 2, mfem::Element::HEXAHEDRON, 3.0, 2.0, 2.0);
    // Has to precede the refinement and the distribution: hexahedra can be refined locally only
    // with hanging faces.
    serial.EnsureNCMesh();
    mfem::Array<int> marked;
    for (int e = 0; e < serial.GetNE(); ++e)
    {
        mfem::Vector c;
        serial.GetElementCenter(e, c);
        // Marks by cell centre. Of the 12 unit cells, the 4 with x < 1 and the 2 with x > 2 and y
        // < 1 are refined, which puts coarse cells next to fine ones. The mesh then has 6 + 6 * 8
        // = 54 cells.
        if (c(0) < 1.0 || (c(0) > 2.0 && c(1) < 1.0)) marked.Append(e);
    }
    serial.GeneralRefinement(marked, 1);
    // Gives the mesh quadratic nodes for Transform to move. Without them only the vertices would
    // move and the edges would stay straight.
    serial.SetCurvature(2);
    // Bends the faces, within the nodes' own degree so that fine and coarse sides of a
    // hanging face keep one geometry.
    serial.Transform([](mfem::Vector const& x, mfem::Vector& y) {
        y = x;
        // Zero on the sides y = 0, y = 2, z = 0 and z = 2, and largest at y = z = 1, where the
        // shift is 0.05. It is quadratic in y and in z, which the nodes represent exactly.
        y(0) += 0.05 * x(1) * (2.0 - x(1)) * x(2) * (2.0 - x(2));
    });
    mfem::ParMesh pmesh(MPI_COMM_WORLD, serial);
    mfem::L2_FECollection fec(1, 3, mfem::BasisType::GaussLobatto);
    mfem::ParFiniteElementSpace fes(&pmesh, &fec);
    auto velocity = std::make_shared<mfem::VectorFunctionCoefficient>(3, [](mfem::Vector const& x, mfem::Vector& v) {
        v.SetSize(3);
        v(0) = 1.0 + x(1) * x(2);
        v(1) = 0.5 - x(0) * x(0);
        v(2) = x(0) - 2.0 * x(1);
    });
    Marker const everywhere(Where::Volume, true);
    using Trace = GeneralBilinearForm<mfem::DGTraceIntegrator, 1, true>;
    using Nonconservative = GeneralBilinearForm<mfem::NonconservativeDGTraceIntegrator, 1, true>;
    for (bool const conservative : {true, false})
    {
        SCOPED_TRACE(conservative ? "conservative" : "nonconservative");
        auto build = [&](mfem::AssemblyLevel level) {
            auto form = std::make_unique<mfem::ParBilinearForm>(&fes);
            form->SetAssemblyLevel(level);
            form->AddInteriorFaceIntegrator(conservative
                                                ? Trace("Trace", everywhere, 2, velocity, 1.0, -0.5).getIntegrator()
                                                : Nonconservative("Trace", everywhere, 2, velocity, 1.0).getIntegrator());
            form->Assemble();
            return form;
        };
        // A discontinuous space shares no dofs between processes, so local and true sizes agree
        // and the same vectors serve the hypre matrix and the partially assembled form.
        mfem::Vector x(fes.GetVSize()), want(fes.GetVSize()), got(fes.GetVSize());
        // Seeded by rank, so that the processes do not all hold the same numbers and a mix-up of
        // values across ghost faces can show.
        x.Randomize(3 + pmesh.GetMyRank());
        // Kept in a variable because two steps follow in fixed order: Finalize() first, then
        // ParallelAssemble(), whose matrix belongs to the caller.
        auto legacy = build(mfem::AssemblyLevel::LEGACY);
        legacy->Finalize();
        std::unique_ptr<mfem::HypreParMatrix> matrix(legacy->ParallelAssemble());
        matrix->Mult(x, want);
        build(mfem::AssemblyLevel::PARTIAL)->Mult(x, got);
        got -= want;
        // The maximum over all processes, so that each of them tests against the same scale and
        // reaches the same verdict.
        double const scale = mfem::GlobalLpNorm(mfem::infinity(), want.Normlinf(), MPI_COMM_WORLD);
        // Guards against an empty comparison: two operators that both give nearly zero would say
        // nothing about the faces.
        EXPECT_GT(scale, 0.1);
        EXPECT_LT(mfem::GlobalLpNorm(mfem::infinity(), got.Normlinf(), MPI_COMM_WORLD), 1e-12 * scale);
    }
}

// Manufactured Poisson problem -div grad u = 3 pi^2 u, u = sin(pi x) sin(pi y) sin(pi z),
// on the unit cube with u = 0 on the boundary.
class PoissonSource : public ScalarEngine<PoissonSource>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // The vector merely wraps this stack array, so an evaluation allocates no memory for the
        // point and keeps no state between calls.
        double x[3];
        mfem::Vector p(x, 3);
        T.Transform(ip, p);
        return 3 * pi * pi * std::sin(pi * x[0]) * std::sin(pi * x[1]) * std::sin(pi * x[2]);
    }
};

// Solves the problem above on the given mesh and returns the global L2 error against the exact
// solution. Collective over the mesh's communicator, so a mesh on MPI_COMM_SELF can be solved by
// one process alone.
double solvePoisson(mfem::ParMesh& pmesh, int order)
{
    mfem::H1_FECollection fec(order, 3);
    mfem::ParFiniteElementSpace space(&pmesh, &fec);
    WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
    Marker const everywhere(Where::Volume, true);
    manager.addForm<GeneralBilinearForm<fa::DiffusionIntegratorFA, 2>>(
        "Material::Diffusion", everywhere, std::make_shared<test::ConstantScalar>(1.0));
    manager.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>("Source", everywhere,
                                                                   std::make_shared<PoissonSource>());
    auto& field = manager.field(0);
    // Comes after both addForm calls, since it assembles the forms the field holds at this point.
    field.assembleAndFinalize();

    GfVariable u(space);
    // One marker per boundary attribute, all set to 1 to select the whole boundary;
    // GetEssentialTrueDofs turns the markers into the list of dofs that form() eliminates.
    mfem::Array<int> boundary(pmesh.bdr_attributes.Max()), ess;
    boundary = 1;
    space.GetEssentialTrueDofs(boundary, ess);
    mfem::HypreParMatrix A;
    mfem::HypreParVector X(&space), B(&space);
    field.form(ess, u, A, X, B);
    mfem::HypreBoomerAMG amg(A);
    amg.SetPrintLevel(0);
    mfem::HyprePCG pcg(A);
    // Tight enough for the solver's error to stay far below that of the discretisation. The
    // comparison of two differently partitioned solves to 1e-10 depends on it.
    pcg.SetTol(1e-14);
    pcg.SetMaxIter(400);
    pcg.SetPreconditioner(amg);
    // Discards the starting guess; zero also agrees with the boundary values of this problem.
    X = 0.0;
    pcg.Mult(B, X);
    field.recover(X, u);
    mfem::FunctionCoefficient exact(
        [](mfem::Vector const& x) { return std::sin(pi * x(0)) * std::sin(pi * x(1)) * std::sin(pi * x(2)); });
    return u.getGridFunction().ComputeL2Error(exact);
}

// Both orders are in their asymptotic range from 4^3 on (rates 2.01 and 2.97 there).
TEST(GeneralForms, ManufacturedPoissonConvergesAtOrderPPlusOne)
{
    for (int p : {1, 2})
    {
        std::vector<double> errors;
        for (int n : {4, 8, 16})
        {
            auto serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
            mfem::ParMesh pmesh(MPI_COMM_WORLD, serial);
            errors.push_back(solvePoisson(pmesh, p));
        }
        for (std::size_t i = 1; i < errors.size(); ++i)
        {
            // Each mesh halves the cell size, so the error should fall by 2^(p+1): a ratio of 4
            // gives rate 2 for p = 1, a ratio of 8 gives rate 3 for p = 2.
            double const rate = std::log2(errors[i - 1] / errors[i]);
            EXPECT_NEAR(rate, p + 1, 0.2) << "p " << p << " errors " << errors[i - 1] << " " << errors[i];
        }
    }
}

// The distributed solve gives the error of a solve on one process.
TEST(GeneralForms, PoissonOnAllProcessesEqualsPoissonOnOne)
{
    for (int p : {1, 2})
    {
        auto serial = mfem::Mesh::MakeCartesian3D(8, 8, 8, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        mfem::ParMesh all(MPI_COMM_WORLD, serial);
        double const distributed = solvePoisson(all, p);
        double alone = 0.0;
        // Only rank 0 solves on MPI_COMM_SELF. That solve is collective over a single process, so
        // the others can skip it without a deadlock.
        if (test::worldRank() == 0)
        {
            mfem::ParMesh one(MPI_COMM_SELF, serial);
            alone = solvePoisson(one, p);
        }
        // Stays outside the branch, since all ranks must take part in the broadcast. Without it
        // the other ranks would compare with the initial 0.
        MPI_Bcast(&alone, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
        EXPECT_NEAR(distributed, alone, 1e-10 * alone);
    }
}

// curl curl E + E = f with E = (sin pi y, sin pi z, sin pi x), so f = (1 + pi^2) E.
class MaxwellField : public VectorEngine<MaxwellField>
{
  public:
    // With scale 1 this is the exact solution, with 1 + pi^2 the source. No component depends on
    // its own coordinate, so the divergence is zero and curl curl E equals -laplace E = pi^2 E.
    explicit MaxwellField(double scale) : VectorEngine(3), scale_(scale) {}
    void evaluate(mfem::Vector& v, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double x[3];
        mfem::Vector p(x, 3);
        T.Transform(ip, p);
        // Sizes the vector before writing, so the caller need not prepare it.
        v.SetSize(3);
        v(0) = scale_ * std::sin(pi * x[1]);
        v(1) = scale_ * std::sin(pi * x[2]);
        v(2) = scale_ * std::sin(pi * x[0]);
    }

  private:
    double scale_;
};

// Same path as solvePoisson, but with edge elements and a mesh of its own: n^3 cubes, each split
// into tetrahedra. It returns the global L2 error and is collective over MPI_COMM_WORLD.
double solveMaxwell(int n, int order)
{
    auto serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    mfem::ParMesh pmesh(MPI_COMM_WORLD, serial);
    mfem::ND_FECollection fec(order, 3);
    mfem::ParFiniteElementSpace space(&pmesh, &fec);
    WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
    Marker const everywhere(Where::Volume, true);
    auto one = std::make_shared<test::ConstantScalar>(1.0);
    manager.addForm<GeneralBilinearForm<fa::CurlCurlIntegratorFA, 2>>("CurlCurl", everywhere, one);
    // The mass term makes the matrix positive definite. The curl-curl term alone vanishes on
    // gradients, which conjugate gradients could not handle as a definite system.
    manager.addForm<GeneralBilinearForm<fa::VectorFEMassIntegratorFA, 0>>("Mass", everywhere, one);
    manager.addForm<GeneralLinearForm<fa::VectorFEDomainLFIntegratorFA, 0>>(
        "Source", everywhere, std::shared_ptr<mfem::VectorCoefficient const>(std::make_shared<MaxwellField>(1 + pi * pi)));
    auto& field = manager.field(0);
    field.assembleAndFinalize();

    GfVariable E(space);
    MaxwellField exact(1.0);
    // Unlike in the Poisson problem, the tangential field is not zero on the boundary: at y = 0
    // the third component is sin pi x. The projection puts these values into E before form()
    // eliminates the boundary dofs.
    E.getGridFunction().ProjectCoefficient(exact);
    mfem::Array<int> boundary(pmesh.bdr_attributes.Max()), ess;
    boundary = 1;
    space.GetEssentialTrueDofs(boundary, ess);
    mfem::HypreParMatrix A;
    mfem::HypreParVector X(&space), B(&space);
    field.form(ess, E, A, X, B);
    // AMS needs the edge-element space as well as the matrix, because it builds its discrete
    // gradient from it.
    mfem::HypreAMS ams(A, &space);
    ams.SetPrintLevel(0);
    mfem::HyprePCG pcg(A);
    pcg.SetTol(1e-12);
    pcg.SetMaxIter(500);
    pcg.SetPreconditioner(ams);
    pcg.Mult(B, X);
    field.recover(X, E);
    return E.getGridFunction().ComputeL2Error(exact);
}

TEST(GeneralForms, CurlCurlConvergesAtOrderP)
{
    // Tetrahedra: on aligned hexahedra this field is approximated one order better.
    struct Case
    {
        int p;
        std::vector<int> n;
    };
    // Halving the cell size should divide the error by 2^p, so by 2 for p = 1 and by 4 for p = 2.
    // Three meshes give two rates for p = 1, two meshes one rate for p = 2.
    for (auto const& c : {Case{1, {4, 8, 16}}, Case{2, {4, 8}}})
    {
        std::vector<double> errors;
        for (int n : c.n) errors.push_back(solveMaxwell(n, c.p));
        for (std::size_t i = 1; i < errors.size(); ++i)
            EXPECT_NEAR(std::log2(errors[i - 1] / errors[i]), c.p, 0.1) << errors[i - 1] << " " << errors[i];
    }
}

TEST(GeneralForms, AddFormForwardsToThePrimaryField)
{
    auto serial = test::makeCube(2);
    test::LoadedMesh loaded(serial, "addform");
    mfem::H1_FECollection fec(1, 3);
    mfem::ParFiniteElementSpace space(&loaded.pmesh(), &fec);
    WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::General, false);
    Marker const left(Where::Volume, {1});
    std::shared_ptr<mfem::Coefficient const> k = std::make_shared<test::SmoothScalar>();
    // Returns a reference to the form that the manager now stores, not to a copy; it is valid no
    // longer than the manager keeps the form.
    auto& form = manager.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0>>(
        "ChargeDensityCondition::VolumeCharge", left, k);
    // The manager puts the marker's text in front of the name. A form constructed directly, as in
    // NamesFlagsAndDescriptions, has no such prefix.
    EXPECT_EQ(form.getName(), to_string(left) + "::ChargeDensityCondition::VolumeCharge(Scalar)");
    EXPECT_EQ(manager.field(0).getLinearForms().back().get(), &form);

    // The variant overload, and flags reaching the integrator before the manager takes it.
    Manager::CoefficientVariant matrix = std::shared_ptr<mfem::MatrixCoefficient const>(std::make_shared<test::SmoothMatrix>());
    manager.addForm<GeneralBilinearForm<fa::DiffusionIntegratorFA, 2>>(
        "Aniso", left, Manager::NewtonResidual | Manager::AuxSource, 1, matrix);
    EXPECT_EQ(manager.field(0).getBilinearForms().back()->getName(), to_string(left) + "::Aniso(Matrix)");
    // Entry 0 of the domain integrators is the one just added, as this is the manager's only
    // bilinear form. The pointer is borrowed from the MFEM form and must not be deleted.
    auto* integrator = (*manager.field(0).getBilinearForm().GetDBFI())[0];
    auto const* marks = dynamic_cast<SolutionChannelMarks const*>(integrator);
    ASSERT_NE(marks, nullptr);
    EXPECT_TRUE(marks->newtonResidualMark() && marks->auxSourceMark());
}

} // namespace
} // namespace vornel
