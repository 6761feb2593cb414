// The electrostatics mesh refiner and its recovery estimator: known answers of the estimate,
// its convergence on a manufactured solution, marking by fraction, saved records, and an
// adaptive run that refines towards a re-entrant corner.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticMaterial.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsMeshRefiner.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/L2ZienkiewiczZhuEstimator.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditions.hpp"
#include "Models/Refinement/RefinementModel.hpp"

#include "Core/Mesh/MeshTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <set>
#include <vector>

using namespace vornel;
using namespace vornel::Electromagnetics::Electrostatics;
using Strategy = ElectrostaticsMeshRefiner::RefinementStrategy;

namespace {

using ScalarField = std::function<double(mfem::Vector const&)>;

double globalSum(double value)
{
    MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return value;
}

double globalMax(double value)
{
    MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return value;
}

std::unique_ptr<mfem::ParMesh> unitSquare(int n, mfem::Element::Type type)
{
    auto serial = mfem::Mesh::MakeCartesian2D(n, n, type, false, 1.0, 1.0);
    return std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial);
}

// A scalar H1 field of the given order, with its element flux space and the two smooth flux
// spaces the refiner chooses from, over one mesh.
struct Discretisation
{
    Discretisation(mfem::ParMesh& mesh, int order)
        : space(&mesh, order, mesh.Dimension(), 1, mfem::BasisType::GaussLobatto, mfem::Ordering::byNODES),
          discontinuousFlux(&mesh, order, mesh.SpaceDimension(), mesh.Dimension(), mfem::Ordering::byNODES),
          raviartThomas(&mesh, order - 1, mesh.SpaceDimension(), 1, mfem::Ordering::byNODES),
          vectorH1(&mesh, order, mesh.Dimension(), mesh.Dimension(), mfem::BasisType::GaussLobatto,
                   mfem::Ordering::byNODES),
          solution(&space)
    {
    }

    mfem::ParFiniteElementSpace& smooth(bool rt)
    {
        return rt ? static_cast<mfem::ParFiniteElementSpace&>(raviartThomas) : vectorH1;
    }

    FeSpaceHOne space;
    FeSpaceLTwo discontinuousFlux;
    FeSpaceHDiv raviartThomas;
    FeSpaceHOne vectorH1;
    mfem::ParGridFunction solution;
    mfem::ConstantCoefficient unit{1.0};
    mfem::DiffusionIntegrator integrator{unit};
};

// u = sin(πx) sin(πy) on the unit square, zero on its boundary: −Δu = 2π²u.
double manufactured(mfem::Vector const& x)
{
    return std::sin(std::numbers::pi * x(0)) * std::sin(std::numbers::pi * x(1));
}

void manufacturedGradient(mfem::Vector const& x, mfem::Vector& g)
{
    double const pi = std::numbers::pi;
    g.SetSize(2);
    g(0) = pi * std::cos(pi * x(0)) * std::sin(pi * x(1));
    g(1) = pi * std::sin(pi * x(0)) * std::cos(pi * x(1));
}

void solveManufactured(Discretisation& d)
{
    mfem::ParFiniteElementSpace& space = d.space;
    mfem::Array<int> boundary(space.GetMesh()->bdr_attributes.Max());
    boundary = 1;
    mfem::Array<int> essential;
    space.GetEssentialTrueDofs(boundary, essential);
    mfem::FunctionCoefficient source(
        [](mfem::Vector const& x) { return 2.0 * std::numbers::pi * std::numbers::pi * manufactured(x); });
    mfem::ParLinearForm load(&space);
    load.AddDomainIntegrator(new mfem::DomainLFIntegrator(source));
    load.Assemble();
    mfem::ParBilinearForm stiffness(&space);
    stiffness.AddDomainIntegrator(new mfem::DiffusionIntegrator());
    stiffness.Assemble();
    d.solution = 0.0;
    mfem::OperatorPtr A;
    mfem::Vector X;
    mfem::Vector B;
    stiffness.FormLinearSystem(essential, d.solution, load, A, X, B);
    mfem::OperatorJacobiSmoother jacobi(stiffness, essential);
    mfem::CGSolver cg(MPI_COMM_WORLD);
    cg.SetRelTol(1e-13);
    cg.SetMaxIter(10000);
    cg.SetPreconditioner(jacobi);
    cg.SetOperator(*A);
    cg.Mult(B, X);
    stiffness.RecoverFEMSolution(X, load, d.solution);
}

// Σ_K ∫_K |∇u − ∇u_h| dx over all processes: the true error in the norm the estimate uses.
double trueFluxError(Discretisation& d)
{
    mfem::ParFiniteElementSpace& space = d.space;
    double sum = 0.0;
    mfem::Vector exact;
    mfem::Vector approximate;
    mfem::Vector x;
    for (int e = 0; e < space.GetNE(); ++e)
    {
        mfem::ElementTransformation* T = space.GetElementTransformation(e);
        auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 2 * space.GetMaxElementOrder() + 6);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            T->SetIntPoint(&rule.IntPoint(q));
            T->Transform(rule.IntPoint(q), x);
            manufacturedGradient(x, exact);
            d.solution.GetGradient(*T, approximate);
            exact -= approximate;
            sum += rule.IntPoint(q).weight * T->Weight() * exact.Norml2();
        }
    }
    return globalSum(sum);
}

std::vector<int> markedCells(mfem::Array<mfem::Refinement> const& marks, int from = 0)
{
    std::vector<int> cells;
    for (int i = from; i < marks.Size(); ++i) cells.push_back(marks[i].index);
    return cells;
}

} // namespace

TEST(L2ZienkiewiczZhuEstimatorTest, FluxInTheRecoverySpaceHasNoError)
{
    // A linear field has a constant flux, which both smooth spaces hold: the estimate is zero
    // up to the projection's tolerance. ∇(xy) = (y, x) is continuous and bilinear, so the
    // vector H1 space of order 1 on quadrilaterals holds it and the lowest-order
    // Raviart-Thomas space does not: this also tells the two recovery spaces apart.
    auto linear = [](mfem::Vector const& x) { return 1.0 + 2.0 * x(0) - 3.0 * x(1); };
    auto bilinear = [](mfem::Vector const& x) { return x(0) * x(1); };
    struct Case
    {
        mfem::Element::Type type;
        ScalarField field;
        int order;
        bool raviartThomas;
        bool exact;
    };
    auto const quad = mfem::Element::QUADRILATERAL;
    auto const triangle = mfem::Element::TRIANGLE;
    std::vector<Case> const cases{
        {quad, linear, 1, true, true},      {quad, linear, 1, false, true},    {quad, linear, 2, true, true},
        {quad, linear, 2, false, true},     {triangle, linear, 1, true, true}, {triangle, linear, 2, false, true},
        {quad, bilinear, 1, false, true},   {quad, bilinear, 1, true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        auto const& [type, field, order, rt, exact] = cases[i];
        auto mesh = unitSquare(4, type);
        Discretisation d(*mesh, order);
        mfem::FunctionCoefficient coefficient(field);
        d.solution.ProjectCoefficient(coefficient);
        Refinement::L2ZienkiewiczZhuEstimator estimator(d.integrator, d.solution, d.discontinuousFlux, d.smooth(rt));
        EXPECT_EQ(estimator.GetTotalError(), 0.0) << "nothing computed yet";
        EXPECT_EQ(estimator.GetLocalErrors().Size(), mesh->GetNE());
        double const total = globalSum(estimator.GetTotalError());
        if (exact)
            EXPECT_LT(total, 1e-9) << "case " << i;
        else
            EXPECT_GT(total, 1e-2) << "case " << i;
    }
}

TEST(L2ZienkiewiczZhuEstimatorTest, ComputesOncePerMeshChangeOrAfterReset)
{
    auto mesh = unitSquare(4, mfem::Element::QUADRILATERAL);
    Discretisation d(*mesh, 1);
    mfem::FunctionCoefficient bilinear([](mfem::Vector const& x) { return x(0) * x(1); });
    d.solution.ProjectCoefficient(bilinear);
    Refinement::L2ZienkiewiczZhuEstimator estimator(d.integrator, d.solution, d.discontinuousFlux, d.raviartThomas);
    double const first = globalSum(mfem::Vector(estimator.GetLocalErrors()).Sum());
    EXPECT_GT(first, 0.0);
    EXPECT_DOUBLE_EQ(globalSum(estimator.GetTotalError()), first);

    // Same mesh: the last estimate stands, though the field changed; after a reset it is redone.
    d.solution *= 2.0;
    EXPECT_DOUBLE_EQ(globalSum(mfem::Vector(estimator.GetLocalErrors()).Sum()), first);
    estimator.Reset();
    EXPECT_NEAR(globalSum(mfem::Vector(estimator.GetLocalErrors()).Sum()), 2.0 * first, 1e-9 * first);
    EXPECT_NEAR(globalSum(estimator.GetTotalError()), 2.0 * first, 1e-9 * first);
}

TEST(L2ZienkiewiczZhuEstimatorTest, EstimateConvergesLikeTheTrueFluxError)
{
    // Under uniform refinement the L1 flux error of order p falls like h^p; the estimate must
    // follow at the same rate, with an effectivity index (estimate / true error) that stays
    // bounded. Left out: order 2 with recovery in vector H1 of order 2. On a uniform grid the
    // gradient errors of even orders agree on both sides of every face, the jumps fall like
    // h^3, and no recovery from the element fluxes can see the h^2 error.
    for (int order : {1, 2, 3})
        for (bool rt : {true, false})
        {
            if (order == 2 && !rt) continue;
            std::vector<double> estimated;
            std::vector<double> actual;
            for (int n : {4, 8, 16, 32})
            {
                auto mesh = unitSquare(n, mfem::Element::QUADRILATERAL);
                Discretisation d(*mesh, order);
                solveManufactured(d);
                Refinement::L2ZienkiewiczZhuEstimator estimator(d.integrator, d.solution, d.discontinuousFlux,
                                                                 d.smooth(rt));
                estimator.GetLocalErrors();
                estimated.push_back(globalSum(estimator.GetTotalError()));
                actual.push_back(trueFluxError(d));
            }
            std::string const what = std::format("order {} {}", order, rt ? "Raviart-Thomas" : "vector H1");
            for (std::size_t k = 1; k < estimated.size(); ++k)
            {
                double const trueRate = std::log2(actual[k - 1] / actual[k]);
                double const estimatedRate = std::log2(estimated[k - 1] / estimated[k]);
                EXPECT_NEAR(trueRate, order, 0.15) << what;
                EXPECT_NEAR(estimatedRate, trueRate, 0.2) << what << " level " << k;
            }
            for (std::size_t k = 0; k < estimated.size(); ++k)
            {
                double const effectivity = estimated[k] / actual[k];
                EXPECT_GT(effectivity, 0.3) << what;
                EXPECT_LT(effectivity, 3.0) << what;
            }
        }
}

TEST(ElectrostaticsMeshRefinerTest, MarksTheCellsAboveTheFractionOfTheLargestError)
{
    auto mesh = unitSquare(8, mfem::Element::QUADRILATERAL);
    Discretisation d(*mesh, 1);
    solveManufactured(d);
    Refinement::L2ZienkiewiczZhuEstimator estimator(d.integrator, d.solution, d.discontinuousFlux, d.raviartThomas);
    mfem::Vector const& errors = estimator.GetLocalErrors();
    double const largest = globalMax(errors.Max());

    for (double fraction : {0.8, 0.5, 0.1})
    {
        std::vector<int> expected{-7};
        for (int cell = 0; cell < errors.Size(); ++cell)
            if (errors(cell) > fraction * largest) expected.push_back(cell);
        // Marks are appended after those already in the list.
        mfem::Array<mfem::Refinement> marks;
        marks.Append(mfem::Refinement(-7));
        ElectrostaticsMeshRefiner(Strategy::L2ZienkiewiczZhu, fraction, true)
            .markElements(marks, *mesh, d.integrator, d.solution, 1);
        EXPECT_EQ(markedCells(marks), expected) << fraction;
    }

    // No refinement leaves the list alone; a strategy outside the enumeration fails, marking nothing.
    mfem::Array<mfem::Refinement> marks;
    marks.Append(mfem::Refinement(3));
    ElectrostaticsMeshRefiner refiner(Strategy::NoRefinement, 0.5, true);
    refiner.markElements(marks, *mesh, d.integrator, d.solution, 1);
    EXPECT_EQ(markedCells(marks), std::vector<int>{3});
    refiner.setRefinementStrategy(static_cast<Strategy>(4));
    EXPECT_THROW_MSG(refiner.markElements(marks, *mesh, d.integrator, d.solution, 1), std::runtime_error,
                     "Unknown error estimator type");
    EXPECT_EQ(markedCells(marks), std::vector<int>{3});

    // The library's estimators mark too, somewhere on the sine hill; its least-squares recovery
    // works on a mesh held by one process only, and on a split mesh its own error reaches
    // every process.
    for (auto strategy : {Strategy::Kelly, Strategy::LSZienkiewiczZhu})
    {
        mfem::Array<mfem::Refinement> marked;
        ElectrostaticsMeshRefiner refiner(strategy, 0.5, false);
        if (strategy == Strategy::LSZienkiewiczZhu && test::worldSize() > 1)
        {
            EXPECT_THROW(refiner.markElements(marked, *mesh, d.integrator, d.solution, 1), std::exception);
            continue;
        }
        refiner.markElements(marked, *mesh, d.integrator, d.solution, 1);
        EXPECT_GT(Parallel::GetSum(marked.Size()), 0) << static_cast<int>(strategy);
    }

    // A field whose flux the recovery holds marks nothing: every estimate is at round-off.
    mfem::FunctionCoefficient linear([](mfem::Vector const& x) { return x(0) - x(1); });
    d.solution.ProjectCoefficient(linear);
    Refinement::L2ZienkiewiczZhuEstimator flat(d.integrator, d.solution, d.discontinuousFlux, d.raviartThomas);
    EXPECT_LT(globalMax(flat.GetLocalErrors().Max()), 1e-10);
}

TEST(ElectrostaticsMeshRefinerTest, SettingsRefusalsAndRecords)
{
    // The constructor takes a fraction inside (0, 1) only; the setter stores any finite one,
    // which marks every cell (at zero or below) or none (at one or above). One that is not
    // finite the record would write as null, which no load reads back.
    ElectrostaticsMeshRefiner refiner(Strategy::Kelly, 0.25, false);
    double const inf = std::numeric_limits<double>::infinity();
    for (double other : {0.0, -0.5, 1.0, 1.5, std::numeric_limits<double>::quiet_NaN(), inf, -inf})
    {
        EXPECT_THROW_MSG(ElectrostaticsMeshRefiner(Strategy::Kelly, other, true), std::runtime_error,
                         "Refinement fraction should be a positive number less than 1.");
        if (std::isfinite(other))
        {
            refiner.setRefinementFraction(other);
            EXPECT_EQ(refiner.getRefinementFraction(), other);
            continue;
        }
        EXPECT_THROW_MSG(refiner.setRefinementFraction(other), std::invalid_argument,
                         std::format("ElectrostaticsMeshRefiner: refinement_fraction is {}; it must be a finite number.",
                                     other));
        EXPECT_EQ(refiner.getRefinementFraction(), 1.5);
    }
    refiner.setRefinementFraction(0.95);
    EXPECT_EQ(refiner.getRefinementFraction(), 0.95);

    Properties record;
    refiner.save(record);
    EXPECT_EQ(record.getJson().dump(), R"({"ClassName":"electromagnetics.electrostatics.ElectrostaticsMeshRefiner",)"
                                       R"("RefinementFraction":0.95,"RefinementStrategy":"Kelly","SmoothRT":false})");
    auto restored = std::dynamic_pointer_cast<ElectrostaticsMeshRefiner>(
        Serialization::getInstance().create(std::string(ElectrostaticsMeshRefiner::ClassKey), record));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getRefinementStrategy(), Strategy::Kelly);
    EXPECT_EQ(restored->getRefinementFraction(), 0.95);
    EXPECT_FALSE(restored->getSmoothRT());

    record.getJson()["RefinementStrategy"] = "Bisection";
    EXPECT_THROW_MSG(ElectrostaticsMeshRefiner{record}, std::runtime_error,
                     "Properties::load: unknown RefinementStrategy value 'Bisection' for key 'RefinementStrategy'.");

    // The model carries its refiner's settings through its own record.
    ElectrostaticsModel model(Marker(Where::Volume, true), 1, Formulation::Continuous);
    EXPECT_EQ(model.getMeshRefiner()->getRefinementStrategy(), Strategy::L2ZienkiewiczZhu);
    EXPECT_EQ(model.getMeshRefiner()->getRefinementFraction(), 0.8);
    EXPECT_TRUE(model.getMeshRefiner()->getSmoothRT());
    model.getMeshRefiner()->setRefinementStrategy(Strategy::LSZienkiewiczZhu);
    model.getMeshRefiner()->setRefinementFraction(0.4);
    Properties saved;
    model.save(saved);
    ElectrostaticsModel back(saved);
    EXPECT_EQ(back.getMeshRefiner()->getRefinementStrategy(), Strategy::LSZienkiewiczZhu);
    EXPECT_EQ(back.getMeshRefiner()->getRefinementFraction(), 0.4);
}

namespace {

// The L-shaped prism: (−1, 1)² without the quadrant x > 0, y < 0, in 8 x 8 squares minus 16,
// extruded over 0 < z < 0.25 in one layer. Boundary attribute 1 on x = −1, 2 on the two faces
// that meet at the re-entrant edge (the z axis), 3 on the other sides, 4 and 5 below and above.
mfem::Mesh lShapedPrism()
{
    int const n = 8;
    double const h = 2.0 / n;
    auto inside = [&](int i, int j) { return i >= 0 && j >= 0 && i < n && j < n && !(i >= n / 2 && j < n / 2); };
    mfem::Mesh mesh(2, (n + 1) * (n + 1), 3 * n * n / 4, 4 * n, 2);
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) mesh.AddVertex(-1.0 + i * h, -1.0 + j * h);
    auto vertex = [&](int i, int j) { return j * (n + 1) + i; };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
        {
            if (!inside(i, j)) continue;
            mesh.AddQuad(vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1), vertex(i, j + 1), 1);
            // Each boundary edge once, counter-clockwise around the cell.
            auto edge = [&](int di, int dj, int a, int b, double x, double y) {
                if (inside(i + di, j + dj)) return;
                int const attribute = std::abs(x + 1.0) < 1e-12                                 ? 1
                                      : (std::abs(x) < 1e-12 && y < 0) || (std::abs(y) < 1e-12 && x > 0) ? 2
                                                                                                        : 3;
                mesh.AddBdrSegment(a, b, attribute);
            };
            double const x0 = -1.0 + i * h;
            double const y0 = -1.0 + j * h;
            edge(0, -1, vertex(i, j), vertex(i + 1, j), x0 + h / 2, y0);
            edge(1, 0, vertex(i + 1, j), vertex(i + 1, j + 1), x0 + h, y0 + h / 2);
            edge(0, 1, vertex(i + 1, j + 1), vertex(i, j + 1), x0 + h / 2, y0 + h);
            edge(-1, 0, vertex(i, j + 1), vertex(i, j), x0, y0 + h / 2);
        }
    mesh.FinalizeQuadMesh(1, 1, true);
    mesh.RemoveUnusedVertices();
    std::unique_ptr<mfem::Mesh> prism(mfem::Extrude2D(&mesh, 1, 0.25));
    return mfem::Mesh(*prism);
}

} // namespace

TEST(ElectrostaticsMeshRefinerTest, AdaptiveRunRefinesTowardsTheReentrantCorner)
{
    // φ = 1 on x = −1 and 0 on the faces of the re-entrant edge: the field grows like r^(−1/3)
    // towards that edge, and nowhere else is it singular.
    auto serial = lShapedPrism();
    ASSERT_EQ(serial.GetNE(), 48);
    test::TempMeshFile file(serial, "lshape");
    auto simulation = Simulation::New("refiner-test", file.path(), false, Verbosity::WARNING, MeshOrdering::NONE);
    simulation->getDomain()->loadMesh(file.path(), {}, {}, {false, true}, MeshOrdering::NONE, Partitioning::Balanced);
    auto model = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), 1, Formulation::Continuous);
    model->addMaterial(std::make_shared<ElectrostaticMaterial>(
        "air", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodRelativeConstant>(1.0)));
    model->addCondition(std::make_shared<ElectricPotentialCondition>("high", Marker(Where::Boundary, {1}),
                                                                     std::make_shared<CffConstantScalar>(1.0)));
    model->addCondition(std::make_shared<ElectricPotentialCondition>("ground", Marker(Where::Boundary, {2}),
                                                                     std::make_shared<CffConstantScalar>(0.0)));
    auto refinement = std::make_shared<Models::Refinement::RefinementModel>();
    simulation->getModelManager()->addModel(model);
    simulation->getModelManager()->addModel(refinement);

    mfem::ParMesh& pmesh = *simulation->getMesh()->getParMesh();
    // The largest distance from the edge of a cell of the given depth or deeper, −1 if none.
    auto farthestOfDepth = [&](int depth) {
        double farthest = -1.0;
        mfem::Vector centre(3);
        for (int e = 0; e < pmesh.GetNE(); ++e)
            if (pmesh.ncmesh->GetElementDepth(e) >= depth)
            {
                pmesh.GetElementCenter(e, centre);
                farthest = std::max(farthest, std::hypot(centre(0), centre(1)));
            }
        return globalMax(farthest);
    };
    // The least depth of the local cells with a vertex on the edge (a large number if none).
    auto shallowestOnTheEdge = [&] {
        double shallowest = 100.0;
        mfem::Array<int> vertices;
        for (int e = 0; e < pmesh.GetNE(); ++e)
        {
            pmesh.GetElementVertices(e, vertices);
            for (int v : vertices)
                if (std::hypot(pmesh.GetVertex(v)[0], pmesh.GetVertex(v)[1]) < 1e-12)
                    shallowest = std::min<double>(shallowest, pmesh.ncmesh->GetElementDepth(e));
        }
        return -globalMax(-shallowest);
    };

    int const cycles = 8;
    std::vector<int> cells;
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        test::OutputCapture quiet;
        simulation->run();
        refinement->refineMesh(std::nullopt);
        cells.push_back(simulation->getMesh()->GetTotalNumberCells());
        // The first marks are all on the re-entrant edge.
        if (cycle == 0)
        {
            EXPECT_LT(farthestOfDepth(1), 0.3);
        }
    }

    // Later cycles spread the first level over the region of steep field; the second level
    // goes to the cells on the re-entrant edge alone, and reaches all of them.
    EXPECT_LT(farthestOfDepth(2), 0.14);
    EXPECT_LT(farthestOfDepth(3), 0.0);
    EXPECT_EQ(globalMax(shallowestOnTheEdge()), 2.0);
    // The marks do not depend on the partition: the same cells at 1, 2 and 3 processes.
    EXPECT_EQ(cells, (std::vector<int>{62, 69, 90, 125, 153, 216, 251, 307}));
}

// Every estimator in both formulations, on hexahedra and tetrahedra: a potential of 1 on the
// bottom against 0 on the other faces is singular along the bottom edges, so each estimator
// marks cells there, except the Kelly estimator in the discontinuous formulation, whose
// continuous-potential reading is refused at validation and at marking alike.
TEST(ElectrostaticsMeshRefinerTest, EveryEstimatorInEitherFormulationMarksOrIsRefused)
{
    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON})
        for (auto formulation : {Formulation::Continuous, Formulation::Discontinuous})
            for (auto strategy :
                 {Strategy::NoRefinement, Strategy::L2ZienkiewiczZhu, Strategy::LSZienkiewiczZhu, Strategy::Kelly})
            {
                auto const what = std::format("{} {} {}", type == mfem::Element::HEXAHEDRON ? "hex" : "tet",
                                              static_cast<int>(formulation), static_cast<int>(strategy));
                SCOPED_TRACE(what);
                auto serial = mfem::Mesh::MakeCartesian3D(2, 2, 2, type);
                test::TempMeshFile file(serial, "estimators");
                auto simulation =
                    Simulation::New("estimators", file.path(), false, Verbosity::WARNING, MeshOrdering::NONE);
                auto model = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), 2, formulation);
                model->addMaterial(std::make_shared<ElectrostaticMaterial>(
                    "air", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodRelativeConstant>(1.0)));
                model->addCondition(std::make_shared<ElectricPotentialCondition>(
                    "bottom", Marker(Where::Boundary, {1}), std::make_shared<CffConstantScalar>(1.0)));
                model->addCondition(std::make_shared<ElectricPotentialCondition>(
                    "sides", Marker(Where::Boundary, {2, 3, 4, 5, 6}), std::make_shared<CffConstantScalar>(0.0)));
                model->getMeshRefiner()->setRefinementStrategy(strategy);
                simulation->getModelManager()->addModel(model);
                simulation->setRunner(std::make_shared<SteadyRunner>(1));
                bool const refused = formulation == Formulation::Discontinuous && strategy == Strategy::Kelly;
                test::OutputCapture quiet;
                if (refused)
                {
                    EXPECT_THROW_MSG(simulation->run(), std::runtime_error,
                                     std::string("ModelManager: validation errors\n[error] ") +
                                         ElectrostaticsMeshRefiner::kellyNeedsContinuous);
                    // Chosen after the run's validation, the marking refuses it.
                    model->getMeshRefiner()->setRefinementStrategy(Strategy::L2ZienkiewiczZhu);
                    simulation->run();
                    model->getMeshRefiner()->setRefinementStrategy(Strategy::Kelly);
                }
                else
                {
                    simulation->run();
                }
                mfem::Array<mfem::Refinement> marks;
                if (strategy == Strategy::LSZienkiewiczZhu && test::worldSize() > 1) continue;
                if (refused)
                {
                    EXPECT_THROW_MSG(model->meshRefinement(marks), std::runtime_error,
                                     ElectrostaticsMeshRefiner::kellyNeedsContinuous);
                    continue;
                }
                model->meshRefinement(marks);
                int const marked = Parallel::GetSum(marks.Size());
                if (strategy == Strategy::NoRefinement)
                    EXPECT_EQ(marked, 0);
                else
                    EXPECT_GT(marked, 0);
            }
}
