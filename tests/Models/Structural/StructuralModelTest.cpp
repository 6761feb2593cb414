// Linear elasticity against the cantilever's beam-theory answers, the material constants
// and stress measures in closed form, mesh changes, refusals and saved records.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Weakforms/ElasticityBilinearForm.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Structural/StructuralMaterial.hpp"
#include "Models/Structural/StructuralModel.hpp"
#include "Models/Structural/StructuralOutputs.hpp"
#include "Models/Structural/conditions/StructuralConditions.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <array>
#include <cmath>
#include <format>
#include <functional>
#include <span>
#include <fstream>
#include <limits>

using namespace vornel;
using namespace vornel::Models::Structural;
using vornel::test::worldSize;

namespace {

// Beam length along x in the units of the mesh. The mesh writer and the tip probe both use it, so
// a change here moves both, but the expected deflection of 0.0403 and stress of 30 are written out
// for the value 10 and would have to be worked out again.
constexpr double length = 10.0;
// Boundary attributes of the library's Cartesian box: 5 is x = 0, 3 is x = L.
constexpr int clampedEnd = 5;
constexpr int loadedEnd = 3;

// The process count goes into the file name, for example "cantilever-np4.mesh", so that runs with
// different counts do not write over each other's mesh.
std::string writeMesh(std::string const& name, mfem::Mesh mesh)
{
    return vornel::test::writeSharedMesh(std::format("{}-np{}.mesh", name, worldSize()), mesh);
}

// Cells are cubes of side 0.5: 10 / 20 along x and 1 / 2 across. The section is the unit square,
// with its centre at y = z = 0.5.
std::string writeBeam()
{
    return writeMesh("cantilever", mfem::Mesh::MakeCartesian3D(20, 2, 2, mfem::Element::HEXAHEDRON, length, 1.0, 1.0));
}

// Fills `values` by `evaluate(T, ip, values)` at the physical point x on the process that
// holds it, the same values then on every process.
template <typename Evaluate>
void atPoint(mfem::ParMesh& mesh, FixedVector const& x, std::span<double> values, Evaluate&& evaluate)
{
    // FindPoints takes one column per point, so a single point is a 3 by 1 matrix.
    mfem::DenseMatrix points(3, 1);
    for (int c = 0; c < 3; ++c) points(c, 0) = x(c);
    mfem::Array<int> elements;
    mfem::Array<mfem::IntegrationPoint> ips;
    mesh.FindPoints(points, elements, ips, false);
    // A process without the point offers worldSize(), which is larger than any rank, so the
    // minimum is the lowest rank that holds it. With four processes and the point on rank 2, the
    // offers 4, 4, 2, 4 give 2. The point must lie in the mesh: if no process finds it, the owner
    // is 4, which is no rank to broadcast from.
    int rank = elements[0] >= 0 ? vornel::test::worldRank() : worldSize();
    int owner = 0;
    MPI_Allreduce(&rank, &owner, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (owner == vornel::test::worldRank())
    {
        // The transformation belongs to the mesh, which reuses it for the next element asked for.
        // Its integration point has to be set before evaluating, because coefficients read the
        // position and the Jacobian from it.
        auto* T = mesh.GetElementTransformation(elements[0]);
        T->SetIntPoint(&ips[0]);
        evaluate(*T, ips[0], values);
    }
    // Collective: every process has to make the call with a span of the same size, even those that
    // hold nothing of the element.
    MPI_Bcast(values.data(), static_cast<int>(values.size()), MPI_DOUBLE, owner, MPI_COMM_WORLD);
}

// Scalar form of the function above, told apart by having no span argument. Here `evaluate`
// returns its value instead of filling a span, and the value is broadcast as a span of length one.
template <typename Evaluate>
double atPoint(mfem::ParMesh& mesh, FixedVector const& x, Evaluate&& evaluate)
{
    double value = 0.0;
    atPoint(mesh, x, std::span<double>(&value, 1),
            [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, std::span<double> v) {
                v[0] = evaluate(T, ip);
            });
    return value;
}

// Vertical displacement at the centre of the loaded end face, negative when the beam bends
// downwards. It goes through atPoint, so every process must call it, and it takes the mesh from
// the model's own space, so it also works after a refinement.
double tipDeflection(StructuralModel const& model)
{
    CffDisplacement::CffEngine displacement(model);
    return atPoint(*model.getFeSpace().GetParMesh(), FixedVector(length, 0.5, 0.5),
                   [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
                       mfem::Vector u(3);
                       displacement.Eval(u, T, ip);
                       return u(2);
                   });
}

// The traction of -1 in z acts on an end face of unit area, so the total load is 1, the P of the
// beam formula. With E = 1e5 and I = 1/12 the bending part is 1000 / (3 · 1e5 / 12) = 0.04. The
// model comes back uninitialized; prepare has to run before it can be solved.
std::shared_ptr<StructuralModel> cantilever(int order)
{
    auto model = std::make_shared<StructuralModel>(Marker(Where::Volume, true), order);
    model->addMaterial(std::make_shared<LinearElasticMaterial>("steel", Marker(Where::Volume, true), 1e5, 0.3));
    model->addConditions({std::make_shared<FixedDisplacementBoundaryCondition>("clamp", Marker(Where::Boundary, {clampedEnd})),
                          std::make_shared<TractionBoundaryCondition>("load", Marker(Where::Boundary, {loadedEnd}),
                                                                      std::make_shared<CffConstantVector>(0.0, 0.0, -1.0))});
    return model;
}

// Text of an object's saved record, so that two objects can be compared by all that they save.
std::string dump(SerializationTrait const& object)
{
    Properties record;
    object.save(record);
    return record.getJson().dump();
}

// Turns an exception into its message and a normal return into "no error", so a failed comparison
// prints the text that came instead. Exceptions not derived from std::exception pass through.
template <typename Call>
std::string structuralErrorOf(Call&& call)
{
    try
    {
        call();
    }
    catch (std::exception const& error)
    {
        return error.what();
    }
    return "no error";
}

// Each test gets its own simulation on a freshly written beam. The models are locals of the test
// bodies, so they are destroyed before TearDown drops the simulation they were initialized on.
class StructuralModelTest : public ::testing::Test
{
  protected:
    void SetUp() override { simulation = Simulation::New("structural-test", writeBeam()); }
    void TearDown() override
    {
        // The simulation goes first, then the barrier holds each process until the others have
        // dropped theirs too.
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }

    // Brings a model to the point where it can be solved or assembled. The order matters: the
    // space must exist before forms are registered on it, and the assembly path is chosen before
    // registration, which sorts the form into the list of that path.
    void prepare(StructuralModel& model, bool fast = false)
    {
        model.initialize(*simulation->getDomain());
        model.getWeakFormManager().enableCeedAssembly(fast);
        model.registerForms(*simulation->getModelManager(), false);
    }

    std::shared_ptr<Simulation> simulation;
};

} // namespace

// Beam theory with the shear term: P L³ / (3 E I) + P L / (κ G A) = 0.04 + 0.00031 for a
// unit load on a unit section; the bending stress at mid-span is M c / I = 5 · 0.5 · 12.
TEST_F(StructuralModelTest, CantileverDeflectionAndStressMatchBeamTheory)
{
    auto model = cantilever(2);
    EXPECT_EQ(model->getName(), "Structural.StructuralModel");
    prepare(*model);
    EXPECT_DOUBLE_EQ(model->solve().value(), 1.0);
    // Two percent of 0.0403 is about 0.0008, so tips between -0.0411 and -0.0395 pass.
    EXPECT_NEAR(tipDeflection(*model), -0.0403, 0.02 * 0.0403);

    CffVonMisesStress::CffEngine vonMisesStress(*model);
    // The point is on the top face at mid-span, half a unit from the neutral axis. Transverse
    // shear vanishes there, so the von Mises stress is the size of the bending stress alone:
    // moment 1 · (10 - 5) = 5, times 0.5 · 12, gives 30.
    double const stress = atPoint(*simulation->getMesh()->getParMesh(), FixedVector(5.0, 0.5, 1.0),
                                  [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
                                      return vonMisesStress.Eval(T, ip);
                                  });
    EXPECT_NEAR(stress, 30.0, 0.03 * 30.0);

    // The system is linear: the residual says only that the solve converged, whatever it
    // changed.
    EXPECT_EQ(model->solve().value(), 1.0);
    EXPECT_NEAR(tipDeflection(*model), -0.0403, 0.02 * 0.0403);

    // Registered again after clearing, as the model manager does on a rebuild: once each.
    model->clearForms();
    model->registerForms(*simulation->getModelManager(), true);
    EXPECT_EQ(model->getWeakFormManager().field(0).getBilinearForms().size(), 1u);
    EXPECT_EQ(model->getWeakFormManager().field(0).getLinearForms().size(), 1u);
}

// At order 1 nothing is condensed, so the fast path is open; from order 2 the interior
// dofs are condensed away and the fast path refuses the form by name.
TEST_F(StructuralModelTest, FastAssemblyGivesTheLibrarysSystem)
{
    // One matrix-vector product for each path, the ordinary one first and the fast one second.
    // Comparing products avoids comparing the matrices entry by entry.
    std::vector<mfem::Vector> products;
    for (bool fast : {false, true})
    {
        auto model = cantilever(1);
        prepare(*model, fast);
        auto& field = model->getWeakFormManager().field(0);
        EXPECT_EQ(field.getCeedBilinearForms().size(), fast ? 1u : 0u);
        field.assembleAndFinalize();
        std::unique_ptr<mfem::HypreParMatrix> A(field.getBilinearForm().ParallelAssemble());
        mfem::Vector x(A->Width()), y(A->Height());
        // The fixed seed gives both turns of the loop the same x; otherwise the two products could
        // not be compared.
        x.Randomize(3);
        A->Mult(x, y);
        products.push_back(y);
    }
    products[1] -= products[0];
    // The local norms are combined over all processes, so each process judges the same number, and
    // the tolerance is relative to the size of the ordinary product.
    double const scale = mfem::GlobalLpNorm(2, products[0].Norml2(), MPI_COMM_WORLD);
    EXPECT_LT(mfem::GlobalLpNorm(2, products[1].Norml2(), MPI_COMM_WORLD), 1e-10 * scale);

    // Registering the form at order 2 with the fast path on still succeeds; the refusal comes when
    // the field is assembled.
    auto condensed = cantilever(2);
    prepare(*condensed, true);
    EXPECT_THROW_MSG(
        condensed->getWeakFormManager().field(0).assembleAndFinalize(), std::runtime_error,
        "WeakFormManager: CEED assembly is incompatible with active static condensation (order >= 2). Disable static "
        "condensation for the CEED-assembled model.");
}

// The space, forms and displacement follow a refined mesh; the next solve works on it.
TEST_F(StructuralModelTest, RefinementCarriesTheModelOver)
{
    auto model = cantilever(1);
    prepare(*model);
    model->solve();
    double const coarse = tipDeflection(*model);
    auto const dofs = model->getFeSpace().GlobalTrueVSize();
    // Halving the cells in each direction turns 20 × 2 × 2 into 40 × 4 × 4. At order 1 with three
    // components that is 21 · 3 · 3 · 3 = 567 dofs before and 41 · 5 · 5 · 3 = 3075 after, a
    // factor of about 5.4, hence the check against 4 below.
    simulation->getMesh()->getParMesh()->UniformRefinement();
    // The model is told after the mesh has changed, because its space and displacement are carried
    // over to the mesh as it now stands.
    model->meshChange(MeshChangeEvent::Refinement, MeshChangeContext(simulation->getMesh().get()));
    EXPECT_GT(model->getFeSpace().GlobalTrueVSize(), 4 * dofs);
    // The carried displacement is the coarse one, unchanged at the tip.
    EXPECT_NEAR(tipDeflection(*model), coarse, 1e-12);
    EXPECT_EQ(model->solve().value(), 1.0);
    // Trilinear elements lock in bending; the refined mesh comes closer to the beam.
    EXPECT_LT(tipDeflection(*model), coarse);
    // Deflections are negative: closer to the beam means below the coarse value but still above
    // -0.0403, since the elements remain too stiff.
    EXPECT_GT(tipDeflection(*model), -0.0403);
}

// The model is saved before it is initialized, so the record holds its definition and no solution.
// The restored model has to reach the same deflection by itself, which also needs the clamp and
// the load to have come through the record.
TEST_F(StructuralModelTest, SavedModelRestoresAndSolvesAlike)
{
    auto model = cantilever(2);
    Properties record;
    model->save(record);
    auto restored = std::dynamic_pointer_cast<StructuralModel>(
        Serialization::getInstance().create("Structural.StructuralModel", record));
    ASSERT_TRUE(restored);
    // Saving the restored model must give the same text as the first record, so nothing that is
    // saved gets lost or altered by loading.
    EXPECT_EQ(dump(*restored), record.getJson().dump());
    ASSERT_EQ(restored->getMaterials().size(), 1u);
    auto const* material = dynamic_cast<LinearElasticMaterial const*>(restored->getMaterials()[0].get());
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(material->getName(), "steel");
    EXPECT_EQ(material->youngsModulus(), 1e5);
    EXPECT_EQ(material->poissonsRatio(), 0.3);
    prepare(*restored);
    restored->solve();
    EXPECT_NEAR(tipDeflection(*restored), -0.0403, 0.02 * 0.0403);
}

// Nothing is solved here: a known displacement is written into the model and the material's stress
// is read back. The fields are at most linear in x, which order 1 represents exactly, so the
// tolerance covers rounding only.
TEST_F(StructuralModelTest, StressOfAKnownDisplacementUsesTheLameConstants)
{
    StructuralModel model(Marker(Where::Volume, true), 1);
    model.addMaterial(std::make_shared<LinearElasticMaterial>("a", Marker(Where::Volume, true), 200.0, 0.3));
    prepare(model);
    // mu = E / (2 (1 + nu)) = 200 / 2.6, about 76.9, and lambda = E nu / ((1 + nu)(1 - 2 nu)) = 60
    // / (1.3 · 0.4), about 115.4.
    double const mu = 200.0 / 2.6;
    double const lambda = 60.0 / (1.3 * 0.4);
    struct Case
    {
        char const* what;
        std::function<void(mfem::Vector const&, mfem::Vector&)> displacement;
        FixedMatrix expected;
    };
    FixedMatrix stretch;
    stretch = 0.0;
    // For u = (x, 0, 0) the strain is 1 in xx and its trace is 1, so lambda appears on the whole
    // diagonal and 2 mu in xx alone.
    stretch(0, 0) = 2 * mu + lambda;
    stretch(1, 1) = stretch(2, 2) = lambda;
    FixedMatrix shear;
    shear = 0.0;
    // For u = (y, 0, 0) the symmetric strain has 1/2 in xy and in yx, and 2 mu · 1/2 leaves mu.
    // The trace is zero, so lambda drops out.
    shear(0, 1) = shear(1, 0) = mu;
    FixedMatrix none;
    none = 0.0;
    std::vector<Case> const cases = {
        {"stretch", [](mfem::Vector const& x, mfem::Vector& u) { u = 0.0; u(0) = x(0); }, stretch},
        {"shear", [](mfem::Vector const& x, mfem::Vector& u) { u = 0.0; u(0) = x(1); }, shear},
        {"rigid translation", [](mfem::Vector const&, mfem::Vector& u) { u = 1.0; }, none},
    };
    auto material = model.getMaterials()[0];
    for (auto const& c : cases)
    {
        mfem::VectorFunctionCoefficient field(3, c.displacement);
        model.getDisplacement().getGridFunction().ProjectCoefficient(field);
        auto engine = material->getCauchyStressTensor(model);
        FixedMatrix stress;
        // The point is strictly inside a cell, where the displacement gradient has a single value.
        // The span covers the matrix's own nine entries, so the broadcast fills `stress` on each
        // process.
        atPoint(*simulation->getMesh()->getParMesh(), FixedVector(3.3, 0.3, 0.6), std::span<double>(stress.Data(), 9),
                [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, std::span<double> values) {
                    FixedMatrix K;
                    // Eval of mfem::MatrixCoefficient is not a const method, hence the cast.
                    const_cast<mfem::MatrixCoefficient&>(*engine).Eval(K, T, ip);
                    std::copy(K.Data(), K.Data() + 9, values.begin());
                });
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(stress(i, j), c.expected(i, j), 1e-9) << c.what << " " << i << j;
    }
}

// Validation reports issues as a list instead of throwing, and building a model with order 0 does
// not throw either. The models are neither initialized nor solved, so orders as high as 12 cost
// nothing here.
TEST_F(StructuralModelTest, EveryOrderFromOneUpIsTakenAndOneBelowIsNamed)
{
    MeshTopology topology(*simulation->getDomain()->getMesh()->getParMesh());
    ValidationContext context(topology, *simulation->getModelManager());
    auto texts = [&](int order) {
        std::vector<std::string> result;
        auto const model = cantilever(order);
        Validation const validation = model->validate(context);
        for (auto const& issue : validation.getIssues()) result.push_back(issue.message);
        return result;
    };
    EXPECT_EQ(texts(0), std::vector<std::string>{"StructuralModel: the element order 0 is not a whole number of at "
                                                 "least 1."});
    for (int const order : {1, 9, 12}) EXPECT_TRUE(texts(order).empty()) << order;
}

// The uniaxial case is compressive, so its sign must drop out: -7 gives 7. A shear s gives s ·
// sqrt(3). The unsymmetric entries 3 and 1 must count as their mean, 2; squaring them separately
// would give sqrt(15), about 3.87, instead of 3.46.
TEST(StructuralStress, VonMisesOfClosedFormStates)
{
    struct Case
    {
        char const* what;
        std::array<double, 9> entries; // row by row
        double expected;
    };
    std::vector<Case> const cases = {
        {"uniaxial", {-7, 0, 0, 0, 0, 0, 0, 0, 0}, 7.0},
        {"pure shear", {0, 2, 0, 2, 0, 0, 0, 0, 0}, 2.0 * std::sqrt(3.0)},
        {"hydrostatic", {5, 0, 0, 0, 5, 0, 0, 0, 5}, 0.0},
        {"unsymmetric shear", {0, 3, 0, 1, 0, 0, 0, 0, 0}, 2.0 * std::sqrt(3.0)},
    };
    for (auto const& c : cases)
    {
        FixedMatrix S;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) S(i, j) = c.entries[static_cast<std::size_t>(3 * i + j)];
        EXPECT_NEAR(vonMises(S), c.expected, 1e-12) << c.what;
    }
    // The result is 3 m + 0.5 tr(m) I. With trace 1 the entries are 3 · 1 + 0.5 = 3.5 at (0, 0),
    // 0.5 at (1, 1) and 3 · 2 = 6 at (0, 1), where the identity adds nothing.
    FixedMatrix m;
    m = 0.0;
    m(0, 0) = 1.0;
    m(0, 1) = 2.0;
    auto const scaled = add_trace_identity_scaled(m, 3.0, 0.5);
    EXPECT_EQ(scaled(0, 0), 3.5);
    EXPECT_EQ(scaled(1, 1), 0.5);
    EXPECT_EQ(scaled(0, 1), 6.0);
}

// The Poisson's ratios 0.5 and -1 make 1 - 2 nu and 1 + nu zero, the divisors in lambda.
TEST(StructuralMaterialConstants, ConstantsAreStoredAsGivenAndRestoredAsSaved)
{
    // A stiffness these leave singular or infinite is the solve's to report, not the material's.
    std::vector<std::pair<double, double>> const cases = {{0.0, 0.3}, {-5.0, 0.3}, {1.0, 0.5}, {1.0, -1.0}};
    for (auto const& [e, nu] : cases)
    {
        LinearElasticMaterial const material("m", Marker(Where::Volume, true), e, nu);
        EXPECT_EQ(material.youngsModulus(), e);
        EXPECT_EQ(material.poissonsRatio(), nu);
    }
    Properties record;
    LinearElasticMaterial("m", Marker(Where::Volume, true), 1.0, 0.2).save(record);
    auto json = record.getJson();
    // The record is changed by hand to a ratio above 0.5, to show that loading applies no range
    // check either.
    json["PoissonsRatio"] = 0.7;
    LinearElasticMaterial const restored{Properties(json)};
    EXPECT_EQ(restored.poissonsRatio(), 0.7);
    EXPECT_EQ(restored.youngsModulus(), 1.0);
}

TEST(StructuralMaterialConstants, ConstantsThatAreNoFiniteNumberAreRefusedWhereTheyEnter)
{
    // A saved simulation is JSON text, which holds no NaN or infinity: no load could read them back.
    double const inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        double e, nu;
        char const* message;
    };
    // Each case has one bad constant beside a good one, so the message must name the right one as
    // well as the material.
    for (auto const& c : {Case{std::numeric_limits<double>::quiet_NaN(), 0.3,
                               "LinearElasticMaterial 'm': youngs_modulus is nan; it must be a finite number."},
                          Case{200.0, -inf, "LinearElasticMaterial 'm': poissons_ratio is -inf; it must be a finite number."},
                          Case{inf, 0.3, "LinearElasticMaterial 'm': youngs_modulus is inf; it must be a finite number."}})
        EXPECT_THROW_MSG(LinearElasticMaterial("m", Marker(Where::Volume, true), c.e, c.nu), std::invalid_argument,
                         c.message);
}

// Both coefficients are missing in the first case and lambda is the one reported, so lambda is
// checked before mu.
TEST_F(StructuralModelTest, ElasticityFormRefusesMissingCoefficientsAndHandsItsIntegratorOverOnce)
{
    using Core::WeakForms::ElasticityBilinearForm;
    auto one = std::make_shared<CffConstantScalar::CffEngine>(1.0);
    Marker const everywhere(Where::Volume, true);
    EXPECT_EQ(structuralErrorOf([&] { ElasticityBilinearForm("f", everywhere, nullptr, nullptr); }),
              "ElasticityBilinearForm: provided lambda is null.");
    EXPECT_EQ(structuralErrorOf([&] { ElasticityBilinearForm("f", everywhere, one, nullptr); }),
              "ElasticityBilinearForm: provided mu is null.");
    ElasticityBilinearForm form("f", everywhere, one, std::make_shared<mfem::ConstantCoefficient>(2.0));
    EXPECT_EQ(form.getCeedFormSpec()->order_increment, 1) << "a coefficient without an order";
    // The first call passes ownership to the caller, so the pointer is held here to be freed; the
    // second call then has nothing left to give and returns null.
    std::unique_ptr<mfem::BilinearFormIntegrator> integrator(form.getIntegrator());
    EXPECT_NE(integrator, nullptr);
    EXPECT_EQ(form.getIntegrator(), nullptr);
    form.enableNewtonResidualContribution(true); // reaches no released integrator
}

// A plain test without the fixture, whose beam it has no use for, so it repeats the fixture's
// closing steps itself. The mesh is accepted by the simulation and refused by the model.
TEST(StructuralMesh, TwoDimensionalMeshIsRefusedAtInitialize)
{
    auto simulation = Simulation::New("structural-2d", writeMesh("square", mfem::Mesh::MakeCartesian2D(
                                                                                    2, 2, mfem::Element::QUADRILATERAL)));
    auto model = std::make_shared<StructuralModel>(Marker(Where::Volume, true), 1);
    EXPECT_EQ(structuralErrorOf([&] { model->initialize(*simulation->getDomain()); }),
              "StructuralModel: the mesh is 2-dimensional; linear elasticity needs a three-dimensional mesh.");
    simulation.reset();
    MPI_Barrier(MPI_COMM_WORLD);
}
