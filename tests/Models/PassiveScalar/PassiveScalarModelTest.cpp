// The passive scalar against closed-form transport: a steady diffusion profile, the decay
// of a cosine mode, conservation and speed of explicit advection; its inner iterations,
// refusals and saved records.
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/PassiveScalar/PassiveScalarMaterial.hpp"
#include "Models/PassiveScalar/PassiveScalarModel.hpp"
#include "Models/PassiveScalar/PassiveScalarSolver.hpp"
#include "Models/PassiveScalar/conditions/PassiveScalarConditions.hpp"

#include "Core/Support/LapackPrototypes.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <fstream>
#include <numbers>

using namespace vornel;
using namespace vornel::Models::PassiveScalar;
using vornel::test::worldSize;

namespace {

// Checks a discontinuous scalar transport model by running small problems with known answers on
// several processes. Helpers write a mesh, build a simulation on it, initialize the model and
// register its forms; a test then calls updateTimeStep and solve by hand and compares the field
// with an exact profile, an integral or a second field. The reset test instead hands the model to
// the simulation's manager and calls run. A simulation that has been given no runner is steady,
// one with an UnsteadyRunner steps in time, so the runner is set before the first solve. The
// fixture holds the simulation, and many calls are collective, so the processes must go through
// them in the same order.
constexpr double pi = std::numbers::pi;
// Boundary attributes of the library's Cartesian box: 5 is x = 0, 3 is x = 1.
constexpr int leftEnd = 5;
constexpr int rightEnd = 3;

// The process count goes into the file name, so runs of the same test on one and on four processes
// use different mesh files.
std::shared_ptr<Simulation> simulationOn(std::string const& name, mfem::Mesh mesh)
{
    return Simulation::New(name, vornel::test::writeSharedMesh(std::format("{}-np{}.mesh", name, worldSize()), mesh));
}

// The marker takes the whole volume, so the material covers the cells of any test mesh whatever
// their attributes.
std::shared_ptr<PassiveScalarMaterial> material(double diffusivity)
{
    return std::make_shared<PassiveScalarMaterial>(
        PassiveScalarMaterial::Constant("fluid", Marker(Where::Volume, true), diffusivity));
}

// Does by hand what a run would do before its first step. The order matters: initialize makes the
// space and the field, and the forms are registered on that space. A start field can be projected
// only after this call.
void prepare(Simulation& simulation, PassiveScalarModel& model)
{
    model.initialize(*simulation.getDomain());
    model.registerForms(*simulation.getModelManager(), false);
}

// ∫ w c over the mesh, all processes.
double scalarIntegral(GfPassiveScalar const& scalar, std::function<double(mfem::Vector const&)> weight)
{
    // The load vector holds ∫ w φ over this process's own cells, so its dot product with the local
    // field values is the local part of ∫ w c. A cell belongs to one process, so the sum over
    // processes counts nothing twice. The reduction makes this collective: a process that skips it
    // leaves the others waiting.
    auto& space = *scalar.getGridFunction().ParFESpace();
    mfem::FunctionCoefficient w(std::move(weight));
    mfem::ParLinearForm load(&space);
    load.AddDomainIntegrator(new mfem::DomainLFIntegrator(w));
    load.Assemble();
    double const local = load * scalar.getGridFunction();
    double global = 0.0;
    MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return global;
}

// Runs the call and returns the text of what it threw. Without a throw it returns "no error", so a
// comparison with an expected message fails with a readable difference. Something thrown that is
// not a std::exception passes through.
template <typename Call>
std::string scalarErrorOf(Call&& call)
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

// Validates on a topology built afresh from the simulation's parallel mesh and keeps the messages
// of error severity only. An empty result therefore means no errors; issues of other severities
// may still have been raised.
std::vector<std::string> scalarErrors(Simulation& simulation, PassiveScalarModel const& model)
{
    MeshTopology topology(*simulation.getMesh()->getParMesh());
    auto const validation = model.validate(ValidationContext(topology, *simulation.getModelManager()));
    std::vector<std::string> texts;
    for (auto const& issue : validation.getIssues())
        if (issue.severity == Validation::Severity::Error) texts.push_back(issue.message);
    return texts;
}

class PassiveScalarModelTest : public ::testing::Test
{
  protected:
    // Lets go of the simulation first and then waits for the other processes, so none of them
    // starts the next test and its mesh file while another is still taking this one down.
    void TearDown() override
    {
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }
    std::shared_ptr<Simulation> simulation;
};

} // namespace

// Symmetric interior penalty reproduces a linear field exactly.
TEST_F(PassiveScalarModelTest, SteadyDiffusionBetweenTwoValuesIsLinear)
{
    // No runner is set on this simulation, so solve looks for the steady state directly.
    simulation = simulationOn("scalar-steady", mfem::Mesh::MakeCartesian3D(4, 2, 2, mfem::Element::HEXAHEDRON));
    PassiveScalarModel model(Marker(Where::Volume, true), 1, TimeIntegrationType::Implicit);
    model.addMaterial(material(1.0));
    model.addConditions(
        {std::make_shared<PassiveScalarValueCondition>(
             PassiveScalarValueCondition::Constant("cold", Marker(Where::Boundary, {leftEnd}), 0.0)),
         std::make_shared<PassiveScalarValueCondition>(
             PassiveScalarValueCondition::Constant("hot", Marker(Where::Boundary, {rightEnd}), 1.0))});
    // Validation works on the model before it is initialized, so it comes ahead of prepare.
    EXPECT_TRUE(scalarErrors(*simulation, model).empty());
    prepare(*simulation, model);
    EXPECT_EQ(model.solve().value(), 1.0);
    mfem::FunctionCoefficient exact([](mfem::Vector const& x) { return x(0); });
    // Order 1 holds the exact profile c = x without any interpolation error, so the bound leaves
    // room only for rounding and the tolerance of the linear solve.
    EXPECT_LT(model.getPassiveScalar()->getGridFunction().ComputeL2Error(exact), 1e-9);
    // Assembling again from the solved field gives the same field.
    model.solve();
    EXPECT_LT(model.getPassiveScalar()->getGridFunction().ComputeL2Error(exact), 1e-9);

    // The space, forms and field follow a refined mesh.
    auto const dofs = model.getFeSpace().GlobalTrueVSize();
    // Uniform refinement splits a hexahedron into eight, 16 cells into 128. The unknowns belong to
    // single cells, so their count grows by exactly 8; a space sharing its nodes between cells
    // would grow from 45 to 225, a factor of 5. The mesh has to be refined before meshChange,
    // which brings the model's space and field up to it.
    simulation->getMesh()->getParMesh()->UniformRefinement();
    model.meshChange(MeshChangeEvent::Refinement, MeshChangeContext(simulation->getMesh().get()));
    EXPECT_EQ(model.getFeSpace().GlobalTrueVSize(), 8 * dofs);
    // Checked before the next solve, so this sees the transfer alone: a field linear on a coarse
    // cell is linear on its eight children and must arrive without loss.
    EXPECT_LT(model.getPassiveScalar()->getGridFunction().ComputeL2Error(exact), 1e-9) << "carried over";
    model.solve();
    EXPECT_LT(model.getPassiveScalar()->getGridFunction().ComputeL2Error(exact), 1e-9);

    // Registered again after clearing, as the model manager does on a rebuild: once each.
    auto const forms = model.getWeakFormManager().field(0).getBilinearForms().size();
    // The count is taken before clearing. If clearForms left something behind, registering again
    // would add to it and the sizes would differ.
    model.clearForms();
    model.registerForms(*simulation->getModelManager(), true);
    EXPECT_EQ(model.getWeakFormManager().field(0).getBilinearForms().size(), forms);
}

// A mesh of squares takes elements of its own dimension, and the profile is linear again.
TEST_F(PassiveScalarModelTest, SteadyDiffusionOnASquareIsLinear)
{
    // The library's rectangle: boundary 4 is x = 0, 2 is x = 1.
    simulation = simulationOn("scalar-square", mfem::Mesh::MakeCartesian2D(4, 2, mfem::Element::QUADRILATERAL));
    PassiveScalarModel model(Marker(Where::Volume, true), 1, TimeIntegrationType::Implicit);
    model.addMaterial(material(1.0));
    model.addConditions(
        {std::make_shared<PassiveScalarValueCondition>(
             PassiveScalarValueCondition::Constant("cold", Marker(Where::Boundary, {4}), 0.0)),
         std::make_shared<PassiveScalarValueCondition>(
             PassiveScalarValueCondition::Constant("hot", Marker(Where::Boundary, {2}), 1.0))});
    prepare(*simulation, model);
    model.solve();
    mfem::FunctionCoefficient exact([](mfem::Vector const& x) { return x(0); });
    EXPECT_LT(model.getPassiveScalar()->getGridFunction().ComputeL2Error(exact), 1e-9);
}

// The eigenvalues of the symmetric assembled operator, gathered on the first process (empty
// on the others) and found there in ascending order. Collective.
std::vector<double> gatheredEigenvalues(mfem::HypreParMatrix& K)
{
    // The merged matrix has this process's rows, numbered from 0, but global column numbers. Hence
    // the first global row is added to i below while the column is taken as it stands.
    mfem::SparseMatrix rows;
    K.MergeDiagAndOffd(rows);
    long long const first = K.RowPart()[0];
    // Row, column and value travel together as three doubles, so one gather is enough. Matrix
    // indices of this size are exact in a double, and the casts back give the same integers.
    std::vector<double> triplets;
    for (int i = 0; i < rows.Height(); ++i)
        for (int k = rows.GetI()[i]; k < rows.GetI()[i + 1]; ++k)
            triplets.insert(triplets.end(), {double(first + i), double(rows.GetJ()[k]), rows.GetData()[k]});
    int const count = static_cast<int>(triplets.size());
    // Both vectors start at zero, and the gather fills counts on the first process only. On the
    // others the total below stays zero and the receive buffer is empty.
    std::vector<int> counts(static_cast<std::size_t>(worldSize())), offsets(counts.size(), 0);
    MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    // Offsets count doubles, not triplets: counts of 6, 9 and 3 give offsets 0, 6 and 15 and a
    // buffer of 18 doubles, which is 6 matrix entries.
    for (std::size_t p = 1; p < counts.size(); ++p) offsets[p] = offsets[p - 1] + counts[p - 1];
    std::vector<double> all(static_cast<std::size_t>(offsets.back() + counts.back()));
    MPI_Gatherv(triplets.data(), count, MPI_DOUBLE, all.data(), counts.data(), offsets.data(), MPI_DOUBLE, 0,
                MPI_COMM_WORLD);
    // The return comes after the last collective call, so the other processes have done their
    // share and only the first goes on to the dense problem.
    if (vornel::test::worldRank() != 0) return {};
    int const n = static_cast<int>(K.GetGlobalNumRows());
    std::vector<double> dense(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
    // Entries are added up, so one that arrives in several pieces is still right. The array is
    // filled by rows while LAPACK reads by columns, which makes no difference for a symmetric
    // matrix. Only one triangle is read, so a loss of symmetry would not show here.
    for (std::size_t t = 0; t < all.size(); t += 3)
        dense[static_cast<std::size_t>(all[t]) * static_cast<std::size_t>(n) + static_cast<std::size_t>(all[t + 1])] +=
            all[t + 2];
    std::vector<double> eigenvalues(static_cast<std::size_t>(n));
    int lwork = -1, info = 0;
    double query = 0.0;
    // With lwork at -1 the routine computes nothing and only reports the best workspace size in
    // query. The second call does the work and overwrites dense; "N" asks for eigenvalues without
    // vectors.
    dsyev_("N", "U", &n, dense.data(), &n, eigenvalues.data(), &query, &lwork, &info);
    lwork = static_cast<int>(query);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dsyev_("N", "U", &n, dense.data(), &n, eigenvalues.data(), work.data(), &lwork, &info);
    EXPECT_EQ(info, 0);
    return eigenvalues;
}

// The diffusion of the symmetric interior-penalty method only takes energy away: its operator
// has no eigenvalue above zero, on any shape of cell, with a value held on every boundary face
// (the penalty's hardest case) or with none (then the constants alone stay). A penalty too
// small for the order lets a mode grow without bound whatever the step, explicit or implicit;
// a fixed one fails from order 3 on tetrahedra and order 4 on cubes, so orders up to 5 show
// it (higher orders take minutes to assemble densely).
TEST_F(PassiveScalarModelTest, DiffusionTakesEnergyAwayAtEveryOrderOnEveryShape)
{
    struct Shape
    {
        char const* name;
        mfem::Element::Type type;
        int cells; // along x, of unit cubes
    };
    // The smallest meshes that still have an interior face: two cubes, one cube cut into six
    // tetrahedra, one cube cut into two prisms. Size matters because the eigenvalue problem is
    // dense: at order 5 two cubes already give 2 × 6³ = 432 unknowns.
    for (auto const& shape : {Shape{"hexahedra", mfem::Element::HEXAHEDRON, 2},
                              Shape{"tetrahedra", mfem::Element::TETRAHEDRON, 1},
                              Shape{"prisms", mfem::Element::WEDGE, 1}})
    {
        // The previous shape's simulation is dropped on all processes before the next mesh file is
        // written. On the first pass there is nothing to drop.
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
        simulation = simulationOn(std::format("scalar-dissipation-{}", shape.name),
                                  mfem::Mesh::MakeCartesian3D(shape.cells, 1, 1, shape.type, shape.cells, 1.0, 1.0));
        for (int order = 1; order <= 5; ++order)
            for (bool const held : {true, false})
            {
                SCOPED_TRACE(std::format("{}, order {}, {}", shape.name, order, held ? "held" : "free"));
                PassiveScalarModel model(Marker(Where::Volume, true), order, TimeIntegrationType::Implicit);
                model.addMaterial(material(1.0));
                if (held)
                    model.addCondition(std::make_shared<PassiveScalarValueCondition>(
                        PassiveScalarValueCondition::Constant("held", Marker(Where::Boundary, true), 0.0)));
                prepare(*simulation, model);
                auto& field = model.getWeakFormManager().field(0);
                field.assembleAndFinalize();
                // ParallelAssemble returns a new matrix that the caller owns, so the unique_ptr
                // frees it at the end of the pass.
                std::unique_ptr<mfem::HypreParMatrix> K(field.getBilinearForm().ParallelAssemble());
                auto const eigenvalues = gatheredEigenvalues(*K);
                // Processes other than the first receive no eigenvalues and have nothing to check.
                // Skipping must not happen before gatheredEigenvalues, which needs all of them.
                if (eigenvalues.empty()) continue;
                // The values are in ascending order, so the last is the largest and the first the
                // most negative. The size of the first serves as the scale of the tolerances,
                // which then hold for any order and shape of cell.
                double const largest = eigenvalues.back(), spread = -eigenvalues.front();
                // A held boundary value also damps the constants, so the largest eigenvalue must
                // be clearly negative. With free boundaries the constant field costs no energy:
                // one eigenvalue is zero up to rounding, and the one before it must be clearly
                // negative, or a second undamped mode exists.
                if (held)
                    EXPECT_LT(largest, -1e-6 * spread) << "largest " << largest << " of " << spread;
                else
                {
                    EXPECT_LT(largest, 1e-10 * spread) << "largest " << largest << " of " << spread;
                    EXPECT_LT(eigenvalues[eigenvalues.size() - 2], -1e-6 * spread) << "a second mode is kept";
                }
            }
    }
}

// cos(π x) with zero flux decays as exp(−π² D t).
TEST_F(PassiveScalarModelTest, CosineModeDecaysAtTheDiffusionRate)
{
    struct Case
    {
        TimeIntegrationType type;
        double dt;
    };
    // The stable step of explicit diffusion shrinks with the square of the cell size, here 1/8,
    // and so it takes 5000 steps of 1e-5 where the implicit type takes 500 of 1e-4.
    for (auto const& c : {Case{TimeIntegrationType::Implicit, 1e-4}, Case{TimeIntegrationType::Explicit, 1e-5}})
    {
        simulation = simulationOn("scalar-decay",
                                  mfem::Mesh::MakeCartesian3D(8, 1, 1, mfem::Element::HEXAHEDRON, 1.0, 0.125, 0.125));
        double const endTime = 0.05;
        simulation->setRunner(std::make_shared<UnsteadyRunner>(endTime, c.dt, 1));
        PassiveScalarModel model(Marker(Where::Volume, true), 2, c.type);
        model.addMaterial(material(1.0));
        prepare(*simulation, model);
        mfem::FunctionCoefficient start([](mfem::Vector const& x) { return std::cos(pi * x(0)); });
        // The projection replaces the field that initialize made, so it has to stand after prepare
        // and before the first step.
        model.getPassiveScalar()->getGridFunction().ProjectCoefficient(start);
        auto const mode = [](mfem::Vector const& x) { return std::cos(pi * x(0)); };
        double const volume = 0.125 * 0.125;
        // Rounded rather than cut off, since a quotient that comes out just below 500 would
        // otherwise lose a step.
        int const steps = static_cast<int>(std::lround(endTime / c.dt));
        int mostIterations = 0;
        for (int step = 0; step < steps; ++step)
        {
            model.updateTimeStep((step + 1) * c.dt, step * c.dt);
            model.solve();
            mostIterations = std::max(mostIterations, model.getSolver().lastIterations());
        }
        // For c = A cos(πx) the integral of c cos(πx) over the bar is A times half its volume, as
        // cos² averages 1/2 over the unit length. Dividing by that half gives A, which should be
        // exp(−0.05 π²) ≈ 0.61 at the end, within one percent.
        double const amplitude = scalarIntegral(*model.getPassiveScalar(), mode) / (volume / 2);
        EXPECT_NEAR(amplitude, std::exp(-pi * pi * endTime), 0.01 * std::exp(-pi * pi * endTime)) << toString(c.type);
        if (c.type == TimeIntegrationType::Implicit)
        {
            // At least one iteration shows that the iterative solver really ran and its count was
            // recorded; the upper bound catches a preconditioner that has stopped helping.
            EXPECT_GT(mostIterations, 0);
            EXPECT_LE(mostIterations, 20);
        }
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }
}

// A narrow pulse is carried along x by a flow of speed 1, with no material and so no diffusion.
// Mass is ∫ c and position is ∫ x c divided by the mass; both are compared before and after 100
// steps.
TEST_F(PassiveScalarModelTest, ExplicitAdvectionConservesAndMovesAtTheFlowSpeed)
{
    simulation = simulationOn("scalar-advection",
                              mfem::Mesh::MakeCartesian3D(32, 1, 1, mfem::Element::HEXAHEDRON, 1.0, 0.03125, 0.03125));
    double const dt = 1e-3;
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, dt, 1));
    PassiveScalarModel model(Marker(Where::Volume, true), 2, TimeIntegrationType::Explicit);
    model.addCondition(std::make_shared<PassiveScalarAdvectionCondition>(
        PassiveScalarAdvectionCondition::Constant("flow", Marker(Where::Volume, true), 1.0, 0.0, 0.0)));
    prepare(*simulation, model);
    // The pulse is centred at 0.3 and 0.05 wide, so at x = 0 it is about exp(−36), near 2e-16, and
    // it ends around 0.4, far from x = 1. Practically nothing crosses the ends, which is what
    // allows the tight bound on the mass.
    mfem::FunctionCoefficient gaussian([](mfem::Vector const& x) {
        return std::exp(-std::pow((x(0) - 0.3) / 0.05, 2));
    });
    model.getPassiveScalar()->getGridFunction().ProjectCoefficient(gaussian);
    auto const one = [](mfem::Vector const&) { return 1.0; };
    auto const x = [](mfem::Vector const& p) { return p(0); };
    double const mass = scalarIntegral(*model.getPassiveScalar(), one);
    double const centroid = scalarIntegral(*model.getPassiveScalar(), x) / mass;
    for (int step = 0; step < 100; ++step)
    {
        model.updateTimeStep((step + 1) * dt, step * dt);
        model.solve();
    }
    EXPECT_NEAR(scalarIntegral(*model.getPassiveScalar(), one), mass, 1e-12 * mass);
    // The initial mass can serve as divisor since the line above has checked that it is kept. The
    // expected shift is 100 × 1e-3 × 1 = 0.1, and the tolerance is the length of one cell.
    double const moved = scalarIntegral(*model.getPassiveScalar(), x) / mass - centroid;
    EXPECT_NEAR(moved, 100 * dt, 1.0 / 32);
}

// The explicit step applies its partially assembled forms; the same forms assembled into
// matrices must give the same step: advection and a source on parts of the mesh, diffusion,
// a boundary value, across the process boundaries.
TEST_F(PassiveScalarModelTest, PartiallyAssembledExplicitStepEqualsTheAssembledOne)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(4, 2, 2, mfem::Element::HEXAHEDRON);
    // Cell centres lie at x = 0.125, 0.375, 0.625 and 0.875, so the first two layers get attribute
    // 1 and the last two attribute 2. The source acts on the first half and the flow on the
    // second, which tests forms restricted to parts of the mesh.
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mfem::Vector centre(3);
        mesh.GetElementCenter(e, centre);
        mesh.SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
    }
    // Changing the attributes of cells does not touch the mesh's list of attributes in use; this
    // rebuilds it to hold both 1 and 2.
    mesh.SetAttributes();
    simulation = simulationOn("scalar-pa", std::move(mesh));
    double const dt = 1e-4;
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, dt, 1));
    PassiveScalarModel model(Marker(Where::Volume, true), 2, TimeIntegrationType::Explicit);
    model.addMaterial(material(0.7));
    model.addConditions({std::make_shared<PassiveScalarAdvectionCondition>(PassiveScalarAdvectionCondition::Constant(
                             "flow", Marker(Where::Volume, {2}), 1.0, -0.5, 0.25)),
                         std::make_shared<PassiveScalarSourceCondition>(
                             PassiveScalarSourceCondition::Constant("heat", Marker(Where::Volume, {1}), 3.0)),
                         std::make_shared<PassiveScalarValueCondition>(
                             PassiveScalarValueCondition::Constant("hot", Marker(Where::Boundary, {rightEnd}), 2.0))});
    prepare(*simulation, model);
    mfem::FunctionCoefficient start([](mfem::Vector const& x) { return std::sin(3 * x(0)) * std::cos(2 * x(1)) + x(2); });
    auto& x = model.getPassiveScalar()->getGridFunction();
    x.ProjectCoefficient(start);
    // A copy with its own values, taken before the first step, so both ways of stepping start from
    // the same field.
    mfem::ParGridFunction reference(x);
    // Guards the meaning of the test: if the model's own form were assembled as a matrix too, the
    // comparison would hold without saying anything about partial assembly.
    ASSERT_EQ(model.getWeakFormManager().field(0).getBilinearForm().GetAssemblyLevel(), mfem::AssemblyLevel::PARTIAL);

    WeakFormManager assembled(model.getFeSpace(), AssemblyType::Legacy, false, MatrixType::General, true);
    assembled.field(0).setSkipZeros(false);
    // The model's own materials and conditions register a second time, now on the assembled
    // manager, so the two sets of forms come from the same definitions.
    for (auto const& material : model.getMaterials()) material->registerWeakForms(assembled, model);
    for (auto const& condition : model.getConditions()) condition->registerWeakForms(assembled, model);
    // The model's step goes first and sets the time for both. The same solver then advances the
    // reference with the assembled forms, so the two fields can differ only through the way the
    // forms are applied.
    for (int step = 0; step < 3; ++step)
    {
        model.updateTimeStep((step + 1) * dt, step * dt);
        model.solve();
        assembled.field(0).assembleAndFinalize();
        model.getSolver().solve(assembled, reference);
        assembled.field(0).update();
    }
    // From here reference holds the difference. The norms cover local values only, hence the
    // maximum over processes. The field must be larger than 1, so two vanished fields cannot pass
    // as equal.
    reference -= x;
    double norms[2] = {reference.Normlinf(), x.Normlinf()};
    MPI_Allreduce(MPI_IN_PLACE, norms, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_GT(norms[1], 1.0);
    EXPECT_LT(norms[0], 1e-12 * norms[1]);
}

// Every inner iteration steps from the start of the time step, so three inner iterations
// end where one does.
TEST_F(PassiveScalarModelTest, InnerIterationsRestartFromTheStepStart)
{
    simulation = simulationOn("scalar-inner", mfem::Mesh::MakeCartesian3D(4, 1, 1, mfem::Element::HEXAHEDRON));
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1e-2, 3));
    // Plain vectors hold copies of the field values, which outlive the model that each pass
    // creates and destroys.
    std::vector<mfem::Vector> results;
    for (int inner : {1, 3})
    {
        PassiveScalarModel model(Marker(Where::Volume, true), 1, TimeIntegrationType::Implicit);
        model.addMaterial(material(1.0));
        model.addCondition(std::make_shared<PassiveScalarSourceCondition>(
            PassiveScalarSourceCondition::Constant("heat", Marker(Where::Volume, true), 5.0)));
        prepare(*simulation, model);
        for (int step = 0; step < 2; ++step)
        {
            model.updateTimeStep((step + 1) * 1e-2, step * 1e-2);
            // The test does the inner iterations itself, so the same runner serves both passes.
            // One pass solves once per step, the other three times.
            for (int i = 0; i < inner; ++i) model.solve();
        }
        results.push_back(model.getPassiveScalar()->getGridFunction());
    }
    // Two steps of 1e-2 with a source of 5 give 0.1. Iterations that built on one another would
    // give 0.3 in the second pass, and the lower bound rules out a field that never moved.
    EXPECT_GT(results[0].Normlinf(), 0.09);
    results[1] -= results[0];
    EXPECT_LT(results[1].Normlinf(), 1e-12);
}

// A run after a reset starts again from the initial field and repeats the first, at either
// integration type.
TEST_F(PassiveScalarModelTest, ARunAfterAResetRepeatsTheFirst)
{
    for (auto const type : {TimeIntegrationType::Implicit, TimeIntegrationType::Explicit})
    {
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
        simulation = simulationOn("scalar-reset", mfem::Mesh::MakeCartesian3D(4, 1, 1, mfem::Element::HEXAHEDRON));
        auto model = std::make_shared<PassiveScalarModel>(Marker(Where::Volume, true), 1, type);
        model->addMaterial(material(0.1));
        model->addCondition(std::make_shared<PassiveScalarSourceCondition>(
            PassiveScalarSourceCondition::Constant("heat", Marker(Where::Volume, true), 5.0)));
        // The manager shares ownership of the model, and run takes care of its setup, so prepare
        // is not called here.
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(0.05, 1e-2, 1));
        std::vector<mfem::Vector> ends;
        for (int run = 0; run < 2; ++run)
        {
            // This resets the Simulation object between the runs, unlike simulation.reset() above,
            // which drops the pointer. Five further steps from the first run's end would reach 0.5
            // instead of 0.25.
            if (run > 0) simulation->reset();
            vornel::test::OutputCapture quiet;
            simulation->run();
            ends.push_back(model->getPassiveScalar()->getGridFunction());
        }
        // Five steps of a source of 5 from zero: 0.25 everywhere.
        EXPECT_NEAR(ends[0].Max(), 0.25, 1e-9) << toString(type);
        ends[1] -= ends[0];
        EXPECT_LT(ends[1].Normlinf(), 1e-12) << toString(type);
    }
}

// Without any material the implicit step has no mass, and a source in a closed box has no
// steady balance: the step system is inconsistent, its GMRES cannot converge, and the step
// is refused rather than used.
TEST_F(PassiveScalarModelTest, UnconvergedImplicitStepIsRefused)
{
    simulation = simulationOn("scalar-unconverged", mfem::Mesh::MakeCartesian3D(8, 1, 1, mfem::Element::HEXAHEDRON));
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1e-2, 1));
    PassiveScalarModel model(Marker(Where::Volume, true), 1, TimeIntegrationType::Implicit);
    model.addCondition(std::make_shared<PassiveScalarAdvectionCondition>(
        PassiveScalarAdvectionCondition::Constant("flow", Marker(Where::Volume, true), 1.0, 0.0, 0.0)));
    model.addCondition(std::make_shared<PassiveScalarSourceCondition>(
        PassiveScalarSourceCondition::Constant("inflow", Marker(Where::Volume, true), 1.0)));
    prepare(*simulation, model);
    EXPECT_EQ(scalarErrorOf([&] { model.solve(); }),
              "PassiveScalarSolver: the implicit step's GMRES did not converge in 100 iterations; reduce the time "
              "step.");
}

// The second material covers attribute 1, which all cells of this box carry, so they have two
// materials. Comparing the whole list shows that this adds no error: the only one is the explicit
// type without a runner to step in time.
TEST_F(PassiveScalarModelTest, ValidationRefusesSteadyExplicitAndTakesDoublyCoveredCells)
{
    simulation = simulationOn("scalar-validation", mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::HEXAHEDRON));
    PassiveScalarModel model(Marker(Where::Volume, true), 1, TimeIntegrationType::Explicit);
    model.addMaterials({material(1.0), std::make_shared<PassiveScalarMaterial>(
                                           PassiveScalarMaterial::Constant("dye", Marker(Where::Volume, {1}), 2.0))});
    // The model is named in messages by its display name.
    EXPECT_EQ(model.getModelName(), "Models.PassiveScalar.PassiveScalarModel");
    EXPECT_EQ(scalarErrors(*simulation, model),
              (std::vector<std::string>{
                  "PassiveScalarModel: the explicit time integration only steps in time; a steady run needs the "
                  "implicit type."}));
    prepare(*simulation, model);
    // Solving refuses with the same message, so a caller who skips validation is stopped as well.
    EXPECT_EQ(scalarErrorOf([&] { model.solve(); }),
              "PassiveScalarModel: the explicit time integration only steps in time; a steady run needs the implicit "
              "type.");
}

// Asked for before the model has a field, the published scalar names what is missing instead
// of reading a field that is not there.
TEST_F(PassiveScalarModelTest, PublishedScalarNeedsTheModelInitialized)
{
    simulation = simulationOn("scalar-uninitialised", mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON));
    PassiveScalarModel model(Marker(Where::Volume, true), 1, TimeIntegrationType::Implicit);
    // Building the function and asking for its name need no field; only getEngine does, so the
    // error comes at the first use.
    CffPassiveScalar function(model);
    EXPECT_EQ(function.getName(), "PassiveScalar");
    EXPECT_THROW_MSG(function.getEngine(), std::runtime_error,
                     "CffPassiveScalar: the passive scalar exists only after the PassiveScalarModel is initialized.");
}

// The integration type is not part of the record, so a model saved as explicit comes back as
// implicit. The rest is checked by saving the restored model again and comparing the two records.
TEST_F(PassiveScalarModelTest, SavedRecordsRestoreTheChildrenAndIntegrateImplicitly)
{
    simulation = simulationOn("scalar-save", mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::HEXAHEDRON));
    PassiveScalarModel model(Marker(Where::Volume, true), 2, TimeIntegrationType::Explicit);
    model.addMaterial(material(0.5));
    model.addConditions({std::make_shared<PassiveScalarAdvectionCondition>(PassiveScalarAdvectionCondition::Constant(
                             "flow", Marker(Where::Volume, true), 1.0, 2.0, 3.0)),
                         std::make_shared<PassiveScalarValueCondition>(
                             PassiveScalarValueCondition::Constant("wall", Marker(Where::Boundary, {1}), 4.0))});
    Properties record;
    model.save(record);
    EXPECT_FALSE(record.getJson().contains("TimeIntegrationType"));
    EXPECT_EQ(record.getJson()["Name"], "Models.PassiveScalar.PassiveScalarModel");
    auto restored = std::dynamic_pointer_cast<PassiveScalarModel>(
        Serialization::getInstance().create("Models.PassiveScalar.PassiveScalarModel", record));
    // The cast gives null if the record made an object of another type, so the test has to stop
    // here before using it.
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getTimeIntegrationType(), TimeIntegrationType::Implicit);
    ASSERT_EQ(restored->getConditions().size(), 2u);
    ASSERT_EQ(restored->getMaterials().size(), 1u);
    Properties again;
    restored->save(again);
    auto first = record.getJson();
    auto second = again.getJson();
    // The ID is left out of the comparison because it identifies an object rather than describing
    // its settings.
    first.erase("ID");
    second.erase("ID");
    EXPECT_EQ(first, second);

    // The record's "Name" is not read back.
    auto json = record.getJson();
    json["Name"] = "another";
    PassiveScalarModel renamed{Properties(json)};
    EXPECT_EQ(renamed.getName(), "Models.PassiveScalar.PassiveScalarModel");
    EXPECT_EQ(scalarErrorOf([] { (void)toString(static_cast<TimeIntegrationType>(7)); }), "Unknown TimeIntegrationType");
}

// The implicit step keeps its assembled forms, matrices and step solver from one step to
// the next, and a change of the step size brings them back: stepped as a run whose flow,
// given as an expression, is assembled afresh at every step.
TEST_F(PassiveScalarModelTest, KeptStepsStepAsFreshOnes)
{
    std::vector<mfem::Vector> results;
    std::vector<std::vector<bool>> reused;
    // Both passes use the same flow of (1, 0.5, 0), once as a constant and once as an expression.
    // The results must agree, while only the constant lets the solver keep what it assembled.
    for (bool constantFlow : {true, false})
    {
        simulation = simulationOn("scalar-kept", mfem::Mesh::MakeCartesian3D(4, 2, 1, mfem::Element::HEXAHEDRON));
        auto runner = std::make_shared<UnsteadyRunner>(1.0, 1e-2, 1);
        simulation->setRunner(runner);
        PassiveScalarModel model(Marker(Where::Volume, true), 1, TimeIntegrationType::Implicit);
        model.addMaterial(material(0.3));
        std::shared_ptr<CffVectorVariableTrait> flow;
        if (constantFlow)
            flow = std::make_shared<CffConstantVector>(1.0, 0.5, 0.0);
        else
            flow = std::make_shared<CffExpressionVector>("[1.0, 0.5, 0.0]");
        model.addConditions(
            {std::make_shared<PassiveScalarAdvectionCondition>("flow", Marker(Where::Volume, true), flow),
             std::make_shared<PassiveScalarSourceCondition>(
                 PassiveScalarSourceCondition::Constant("heat", Marker(Where::Volume, true), 5.0)),
             std::make_shared<PassiveScalarValueCondition>(
                 PassiveScalarValueCondition::Constant("inlet", Marker(Where::Boundary, {leftEnd}), 1.0))});
        prepare(*simulation, model);
        std::vector<bool> steps;
        double t = 0.0;
        for (int step = 0; step < 4; ++step)
        {
            // The runner's step is changed before dt is read, so the runner and the times passed
            // to updateTimeStep agree. The steps end at 0.01, 0.02, 0.04 and 0.06.
            if (step == 2) runner->setTimeStepSize(2e-2);
            double const dt = runner->getTimeStepSize();
            model.updateTimeStep(t + dt, t);
            model.solve();
            t += dt;
            steps.push_back(model.getSolver().reusedLastStep());
        }
        reused.push_back(steps);
        results.push_back(model.getPassiveScalar()->getGridFunction());
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }
    // The first step has nothing to reuse, the second keeps its matrices, the third builds new
    // ones for the doubled step size and the fourth keeps those.
    EXPECT_EQ(reused[0], (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(reused[1], (std::vector<bool>{false, false, false, false}));
    results[1] -= results[0];
    // The difference is measured against the largest value over all processes, and that value must
    // exceed 0.1, so two empty fields would not count as agreement.
    double norms[2] = {results[1].Normlinf(), results[0].Normlinf()};
    MPI_Allreduce(MPI_IN_PLACE, norms, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_GT(norms[1], 0.1);
    EXPECT_LT(norms[0], 1e-10 * norms[1]);
}
