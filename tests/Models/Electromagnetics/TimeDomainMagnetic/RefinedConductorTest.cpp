// Conductors on meshes loaded nonconforming and refined in part, in the A formulation: a field
// switched on at t = 0 diffuses into a conductor in air.
//
// Where hanging faces lie inside a conductor or on its surface along the field's variation,
// the eddy-current term, the step's previous field and the loss must take them as the same
// nodes on a conforming mesh would; where they lie in the air beside a conductor whose outside
// field the space holds exactly, refining the conductor with the air beside it is refining
// everything; and a refinement or a rebalance between steps carries the step's current over.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/Partition/PartitionModel.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using vornel::test::worldSize;

namespace refined_conductor {

constexpr double sigma = 5.8e7;
constexpr double H0 = 1.0;

using Select = std::function<bool(mfem::Vector const&)>;

struct Answer
{
    double loss;      // the conductor's ohmic loss at the end
    double meanField; // the mean H along the applied field over the conductor
};

// The cells whose centres `refined` accepts are refined once, nonconforming.
void refineWhere(mfem::ParMesh& mesh, Select const& refined)
{
    mfem::Array<mfem::Refinement> marks;
    mfem::Vector centre(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, centre);
        if (refined(centre)) marks.Append(mfem::Refinement(e));
    }
    mesh.GeneralRefinement(marks, 1, 0);
}

struct Case
{
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;
    std::shared_ptr<UnsteadyRunner> runner;
    int order;
    int axis;

    mfem::ParMesh& mesh() const { return *simulation->getDomain()->getMesh()->getParMesh(); }

    // The conductor's ohmic loss and its mean H along the applied field, as they stand.
    Answer measure() const
    {
        auto heating = simulation->getCoefficientManager()->getCffScalar("Ohmic Heating")->getEngine();
        auto field = simulation->getCoefficientManager()->getCffVector("Magnetic Field")->getEngine();
        double sums[3] = {0.0, 0.0, 0.0};
        mfem::Vector h(3);
        auto& cells = mesh();
        for (int e = 0; e < cells.GetNE(); ++e)
        {
            if (cells.GetAttribute(e) != 2) continue;
            auto* T = cells.GetElementTransformation(e);
            auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 2 * order + 2);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                T->SetIntPoint(&rule.IntPoint(q));
                double const w = rule.IntPoint(q).weight * T->Weight();
                sums[0] += w * const_cast<mfem::Coefficient&>(*heating).Eval(*T, rule.IntPoint(q));
                const_cast<mfem::VectorCoefficient&>(*field).Eval(h, *T, rule.IntPoint(q));
                sums[1] += w * h(axis);
                sums[2] += w;
            }
        }
        MPI_Allreduce(MPI_IN_PLACE, sums, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        return {sums[0], sums[1] / sums[2]};
    }

    ~Case()
    {
        model.reset();
        runner.reset();
        simulation.reset();
    }
};

// A box whose cells of attribute 2 conduct, with the field H0 along `axis` held on the faces
// `held` and flux walls on `walls` (the others keep tangential H = 0), to be stepped to `end`
// in `steps` steps; the cells `refined` accepts are refined before the model is made.
std::unique_ptr<Case> makeCase(std::string const& path, int order, Select const& refined, std::vector<int> const& held,
                               std::vector<int> const& walls, int axis, double end, int steps)
{
    auto made = std::make_unique<Case>();
    made->order = order;
    made->axis = axis;
    made->simulation = Simulation::New("refined-conductor");
    made->simulation->getDomain()->loadMesh(path, {}, {}, Mesh::NonConformingOption{true, true}, MeshOrdering::NONE,
                                            Partitioning::Balanced);
    refineWhere(made->mesh(), refined);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true,
                                                           Electromagnetics::Common::Formulation::A);
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {1}), nullptr,
                                                                          nullptr, nullptr, false));
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "conductor", Marker(Where::Volume, {2}), nullptr,
        std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma), nullptr, true));
    mfem::Vector H(3);
    H = 0.0;
    H(axis) = H0;
    model->addCondition(
        TangentialMagneticFieldBoundaryCondition::Constant("applied", Marker(Where::Boundary, held), H(0), H(1), H(2)));
    if (!walls.empty())
        model->addCondition(
            std::make_shared<TangentialMagneticFluxBoundaryCondition>("walls", Marker(Where::Boundary, walls)));
    model->getSolver()->setRelativeTolerance(1e-12);
    made->simulation->getModelManager()->addModel(model);
    made->model = model;
    made->runner = std::make_shared<UnsteadyRunner>(end, end / steps, 1);
    made->simulation->setRunner(made->runner);
    return made;
}

// A run of such a box to `end` in `steps` steps.
Answer run(std::string const& path, int order, Select const& refined, std::vector<int> const& held,
           std::vector<int> const& walls, int axis, double end, int steps)
{
    test::OutputCapture quiet;
    auto made = makeCase(path, order, refined, held, walls, axis, end, steps);
    made->simulation->run();
    return made->measure();
}

// The cells of a Cartesian mesh conduct where `conducts` accepts their centres.
void markConductor(mfem::Mesh& mesh, Select const& conducts)
{
    mfem::Vector centre(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, centre);
        mesh.SetAttribute(e, conducts(centre) ? 2 : 1);
    }
    mesh.SetAttributes();
}

// A bar barSide square through a box of air three times as wide and barDepth deep, in 6 x 6 cells.
constexpr double barSide = 0.02, barDepth = 0.005;

double barDistance(mfem::Vector const& c)
{
    return std::max(std::abs(c(0) - 1.5 * barSide), std::abs(c(1) - 1.5 * barSide));
}

bool inBar(mfem::Vector const& c)
{
    return barDistance(c) < 0.5 * barSide;
}

std::string writeBar()
{
    return test::writeSharedMesh(std::format("tdmag-refined-bar-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(6, 6, 1, mfem::Element::HEXAHEDRON, 3 * barSide, 3 * barSide, barDepth);
        markConductor(mesh, inBar);
        return mesh;
    });
}

// The same bar in tetrahedra, six to each of those cells.
std::string writeTetrahedralBar()
{
    return test::writeSharedMesh(std::format("tdmag-refined-tet-bar-np{}.mesh", worldSize()), [] {
        auto mesh =
            mfem::Mesh::MakeCartesian3D(6, 6, 1, mfem::Element::TETRAHEDRON, 3 * barSide, 3 * barSide, barDepth);
        markConductor(mesh, inBar);
        return mesh;
    });
}

// A quarter of the bar's first diffusion time.
double barTime()
{
    return vacuumPermeability * sigma * barSide * barSide / (4 * std::numbers::pi * std::numbers::pi);
}

} // namespace refined_conductor

// A slab 0.01 < x < 0.03 in air, the field along z held on the x faces and flux walls on the
// y faces: in the air it stays H0, and in the slab it diffuses along x alone. Refining the cells
// of the slab's left half, and the air cell on the held face x = 0, leaves faces hanging on the
// slab's left surface, inside it, and edges hanging on the held face and the walls; the field of
// those cells is the field of a conforming mesh whose cells have the same nodes along x and are
// cut in y and z everywhere, since no field varies in y or z: the two answers agree to the
// solver's tolerance.
TEST(TimeDomainMagneticRefinedConductor, HangingFacesInAndOnASlabAreItsConformingNodes)
{
    using namespace refined_conductor;
    constexpr double L = 0.02, gap = 0.01, side = 0.004;
    double const tau1 = vacuumPermeability * sigma * L * L / (std::numbers::pi * std::numbers::pi);
    auto const slab = [&](mfem::Vector const& c) { return c(0) > gap && c(0) < gap + L; };
    // Eight cells along x of 0.005; the first and the two of the slab's left half are halved.
    auto const coarse = test::writeSharedMesh(std::format("tdmag-refined-slab-np{}.mesh", worldSize()), [&] {
        auto mesh = mfem::Mesh::MakeCartesian3D(8, 1, 1, mfem::Element::HEXAHEDRON, L + 2 * gap, side, side);
        markConductor(mesh, slab);
        return mesh;
    });
    auto const conforming = test::writeSharedMesh(std::format("tdmag-graded-slab-np{}.mesh", worldSize()), [&] {
        auto mesh = mfem::Mesh::MakeCartesian3D(11, 2, 2, mfem::Element::HEXAHEDRON, 11.0, side, side);
        double const nodes[] = {0.0, 0.0025, 0.005, 0.01, 0.0125, 0.015, 0.0175, 0.02, 0.025, 0.03, 0.035, 0.04};
        for (int v = 0; v < mesh.GetNV(); ++v)
        {
            double* x = mesh.GetVertex(v);
            x[0] = nodes[static_cast<int>(std::lround(x[0]))];
        }
        markConductor(mesh, slab);
        return mesh;
    });
    for (int order : {1, 2})
    {
        SCOPED_TRACE(std::format("order {}", order));
        auto const refinedCells = [&](mfem::Vector const& c) {
            return c(0) < 0.005 || (slab(c) && c(0) < gap + L / 2);
        };
        auto const none = [](mfem::Vector const&) { return false; };
        Answer const refined = run(coarse, order, refinedCells, {3, 5}, {2, 4}, 2, tau1, 10);
        Answer const graded = run(conforming, order, none, {3, 5}, {2, 4}, 2, tau1, 10);
        // The series' mean over the slab, 1 - sum over odd n of 8/(n pi)^2 exp(-n^2 t/tau1):
        // 0.7018.
        EXPECT_NEAR(graded.meanField, 0.7018 * H0, 0.03 * H0);
        EXPECT_NEAR(refined.loss, graded.loss, 1e-7 * graded.loss);
        EXPECT_NEAR(refined.meanField, graded.meanField, 1e-7 * H0);
    }
}

// A bar 0.02 m square through a box of air three times as wide, the field along the bar held
// on the four side faces. Outside the bar the field is H0, which the space holds on any cells:
// refining the bar together with the air cells beside it gives the uniformly refined mesh's
// answer, hanging faces and all, and at order 1 that answer lies nearer the series solution
//   H_z = H0 (1 - sum over odd m, n of 16/(pi^2 m n) sin(m pi x/a) sin(n pi y/a) exp(-lambda t)),
//   lambda = (m^2 + n^2) pi^2 / (mu0 sigma a^2),
// than the unrefined one.
TEST(TimeDomainMagneticRefinedConductor, ABarRefinedWithTheAirBesideItIsTheUniformlyRefinedBar)
{
    using namespace refined_conductor;
    double const pi = std::numbers::pi;
    double const t = barTime();
    double exactLoss = 0.0;
    for (int m = 1; m < 200; m += 2)
        for (int n = 1; n < 200; n += 2)
        {
            double const lambda = (m * m + n * n) * pi * pi / (vacuumPermeability * sigma * barSide * barSide);
            double const c = 16.0 / (pi * pi * m * n) * std::exp(-lambda * t);
            exactLoss += c * c * pi * pi / 4.0 * (m * m + n * n);
        }
    exactLoss *= H0 * H0 / sigma * barDepth;
    auto const path = writeBar();
    std::vector<int> const sides{2, 3, 4, 5};
    for (int order : {1, 2})
    {
        SCOPED_TRACE(std::format("order {}", order));
        Answer const unrefined = run(path, order, [](mfem::Vector const&) { return false; }, sides, {}, 2, t, 10);
        Answer const uniform = run(path, order, [](mfem::Vector const&) { return true; }, sides, {}, 2, t, 10);
        Answer const beside = run(path, order, [&](mfem::Vector const& c) { return barDistance(c) < 0.5 * barSide + 0.01; },
                                  sides, {}, 2, t, 10);
        EXPECT_NEAR(beside.loss, uniform.loss, 1e-7 * uniform.loss);
        EXPECT_NEAR(beside.meanField, uniform.meanField, 1e-7 * H0);
        // At order 2 the step's error, some 4 %, outweighs the space's.
        if (order == 1)
        {
            EXPECT_LT(std::abs(uniform.loss - exactLoss), 0.5 * std::abs(unrefined.loss - exactLoss));
        }
    }
}

// The bar's field is the one switched on at t = 0 and held on the box's sides. The eddy current
// of a step is sigma (A - A old) / dt: when the script refines the bar's own cells between
// steps, leaving faces hanging on its surface, or moves the cells of such a mesh between
// processes, both fields are carried onto the new cells, which hold the old ones' functions
// exactly. The loss and the field read between the change and the next step are those before it.
TEST(TimeDomainMagneticRefinedConductor, TheCurrentOfAStepSurvivesARefinementOrARebalanceAfterIt)
{
    using namespace refined_conductor;
    auto const path = writeBar();
    auto const none = [](mfem::Vector const&) { return false; };
    struct Change
    {
        char const* name;
        Select loaded; // the cells refined before the run
        std::function<void(Case&)> apply;
    };
    std::vector<Change> const changes{
        {"refining the bar's cells", none,
         [](Case& made) {
             refineWhere(made.mesh(), inBar);
             signalMeshChange(MeshChangeEvent::Refinement, *made.simulation->getModelManager(),
                              MeshChangeContext(made.simulation->getDomain()->getMesh().get()));
         }},
        {"rebalancing the bar refined before the run", inBar,
         [](Case&) { Models::Partition::PartitionModel().rebalance(); }},
    };
    for (int order : {1, 2})
        for (auto const& change : changes)
        {
            SCOPED_TRACE(std::format("order {}, {}", order, change.name));
            test::OutputCapture quiet;
            auto made = makeCase(path, order, change.loaded, {2, 3, 4, 5}, {}, 2, barTime(), 10);
            made->runner->advance(3);
            Answer const before = made->measure();
            ASSERT_GT(before.loss, 0.0);
            change.apply(*made);
            Answer const after = made->measure();
            EXPECT_NEAR(after.loss, before.loss, 1e-9 * before.loss);
            EXPECT_NEAR(after.meanField, before.meanField, 1e-9 * H0);
        }
}

// A step of the A formulation solves curl nu curl A + (sigma/dt + nu0/1e5) A = sigma/dt A old
// plus the loads, the last term the model's weak gauge. Two steps of a field held from t = 0
// have the same loads, so their fields A1 and A2 satisfy, on every free degree of freedom,
//   (curl nu curl + sigma/dt + nu0/1e5)(A2 - A1) = sigma/dt A1,
// which the library's own integrators assemble here apart from the model. On a tetrahedral bar
// whose own cells alone are refined, with faces and edges hanging on its surface, in the fields
// along the bar and across it, the two sides agree to the solver's tolerance.
TEST(TimeDomainMagneticRefinedConductor, AStepOnABarRefinedAloneSolvesTheSystemOfItsHangingFaces)
{
    using namespace refined_conductor;
    auto const path = writeTetrahedralBar();
    double const dt = barTime() / 10;
    struct Field
    {
        int axis;
        std::vector<int> walls;
    };
    for (int order : {1, 2})
        for (Field const& field : {Field{2, {}}, Field{0, {1, 6}}})
        {
            SCOPED_TRACE(std::format("order {}, field along axis {}", order, field.axis));
            test::OutputCapture quiet;
            auto made = makeCase(path, order, inBar, {2, 3, 4, 5}, field.walls, field.axis, barTime(), 10);
            made->runner->advance(1);
            auto& A = made->model->getSolution().getGridFunction();
            mfem::Vector const A1(A);
            made->runner->advance(1);
            mfem::Vector change(A);
            change -= A1;

            auto& space = *A.ParFESpace();
            mfem::ConstantCoefficient nu(1.0 / vacuumPermeability);
            mfem::ConstantCoefficient gauge(1e-5 / vacuumPermeability);
            mfem::Vector eddyByAttribute(made->mesh().attributes.Max());
            eddyByAttribute = 0.0;
            eddyByAttribute(1) = sigma / dt;
            mfem::PWConstCoefficient eddy(eddyByAttribute);
            mfem::ParBilinearForm step(&space), history(&space);
            step.AddDomainIntegrator(new mfem::CurlCurlIntegrator(nu));
            step.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(gauge));
            step.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(eddy));
            history.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(eddy));
            for (auto* form : {&step, &history})
            {
                form->Assemble();
                form->Finalize();
            }
            mfem::Vector left(A.Size()), right(A.Size());
            step.SpMat().Mult(change, left);
            history.SpMat().Mult(A1, right);
            left -= right;
            mfem::Vector residual(space.GetTrueVSize()), load(space.GetTrueVSize());
            space.GetProlongationMatrix()->MultTranspose(left, residual);
            space.GetProlongationMatrix()->MultTranspose(right, load);
            mfem::Array<int> held, wallFaces(made->mesh().bdr_attributes.Max());
            wallFaces = 0;
            for (int wall : field.walls) wallFaces[wall - 1] = 1;
            space.GetEssentialTrueDofs(wallFaces, held);
            for (int dof : held) residual(dof) = 0.0;
            double sums[2] = {residual * residual, load * load};
            MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
            ASSERT_GT(sums[1], 0.0);
            EXPECT_LT(std::sqrt(sums[0] / sums[1]), 1e-8);
        }
}
