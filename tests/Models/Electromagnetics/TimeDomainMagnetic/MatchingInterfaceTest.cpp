// Sector models through matching interfaces: a strip of magnets magnetised alternately up
// and down along x repeats every two magnets and reverses every one. One period with
// periodic ends and one magnet with anti-periodic ends are the same infinite strip, so
// they agree wherever they overlap, and the period's field reverses over one magnet.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Types/Value.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/BodyHatFunction.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticForceReports.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PropertyMethodTraits.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "MeshFileUtils.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;
using MagneticInterface = vornel::Electromagnetics::TimeDomainMagnetic::MatchingInterfaceCondition;
using vornel::test::worldSize;

namespace {

constexpr double pitch = 0.01;  // one magnet
constexpr double height = 0.03; // magnets in the middle third
// The strip lies along x, the magnets point along y, and depth is the extent in z.
constexpr double depth = 0.005;
constexpr int cellsPerMagnet = 4;
// Must stay a multiple of 3: the layers are then 0.03 / 6 = 0.005 high and the magnet faces at y =
// 0.01 and 0.02 fall on cell faces, so the centre test in writeStrip assigns whole cells.
// solveStrip uses the same number to turn a centre back into a row.
constexpr int cellsUp = 6;
constexpr double Br = 1.0;

// `magnets` magnets along x, alternately up (attribute 1) and down (2), air (3) above and
// below; boundary sets "x0" (x = 0, attribute 5) and "x1" (x = end, attribute 3).
std::string writeStrip(int magnets, mfem::Element::Type type = mfem::Element::HEXAHEDRON)
{
    // The file name carries the magnet count, element type and process count, so that strips that
    // differ in one of these do not share a file. A new parameter that changes the mesh has to
    // enter the name too.
    return vornel::test::writeSharedMesh(std::format("tdmag-strip-{}-{}-np{}.mesh", magnets, int(type), worldSize()), [&] {
        auto mesh = mfem::Mesh::MakeCartesian3D(magnets * cellsPerMagnet, cellsUp, 2, type, magnets * pitch, height,
                                                depth);
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            bool const magnet = c(1) > height / 3 && c(1) < 2 * height / 3;
            // Truncating x / pitch gives the magnet's number and its parity the attribute: a
            // centre at x = 0.00125 gives 0 and attribute 1, one at x = 0.01125 gives 1 and
            // attribute 2. Centres lie strictly inside cells, so none falls on the border between
            // two magnets.
            mesh.SetAttribute(e, magnet ? 1 + static_cast<int>(c(0) / pitch) % 2 : 3);
        }
        // SetAttribute changes the elements but not the mesh's list of attributes in use, which
        // has to be rebuilt before the mesh is handed on.
        mesh.SetAttributes();
        // The interface declared to loadMesh names its sides by these sets, while the model's
        // conditions use the attribute numbers 5 and 3. Both must go on meaning the same two
        // faces.
        mesh.bdr_attribute_sets.CreateAttributeSet("x0");
        mesh.bdr_attribute_sets.AddToAttributeSet("x0", 5);
        mesh.bdr_attribute_sets.CreateAttributeSet("x1");
        mesh.bdr_attribute_sets.AddToAttributeSet("x1", 3);
        return mesh;
    });
}

// Magnetisation is along y: a sign of -1 gives (0, -Br, 0). A sign of exactly 0 passes no
// magnetisation method at all, which is how the air is made.
std::shared_ptr<TimeDomainMagneticGeneralMaterial> magnet(std::string name, int attribute, double sign)
{
    return std::make_shared<TimeDomainMagneticGeneralMaterial>(
        std::move(name), Marker(Where::Volume, {attribute}), nullptr, nullptr,
        sign == 0.0 ? nullptr : std::make_shared<MagnetizationPropertyMethodConstant>(0.0, sign * Br, 0.0), false);
}

// B at the centres of the lower layer of cells in the first `columns` columns, gathered
// on every process.
std::vector<double> solveStrip(int magnets, InterfaceSymmetry symmetry, int columns, int order,
                               FixedVector* forceOnDown = nullptr, bool accelerate = false)
{
    Types::RigidTransform shift;
    // The shift carries the second side, x1, onto the first, x0: with two magnets a point at x =
    // 0.02 lands at x = 0.
    shift.translation(0) = -magnets * pitch;
    auto simulation = Simulation::New("tdmag-strip");
    // The pair of sides is declared twice with the same shift: here, so that the mesh knows it
    // when it is loaded and partitioned, and below as the model condition that adds the symmetry.
    SharedList<vornel::MatchingInterfaceCondition> declared{
        std::make_shared<vornel::MatchingInterfaceCondition>("ends", "x0", "x1", shift)};
    simulation->getDomain()->loadMesh(writeStrip(magnets), declared, {}, Mesh::NonConformingOption::defaultOption(),
                                      MeshOrdering::HILBERT, Partitioning::Balanced);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true,
                                                           MagneticFormulation::A);
    model->addMaterial(magnet("up", 1, 1.0));
    // The strip of one magnet has no cells of attribute 2, so the second material is added only
    // where it has a volume.
    if (magnets > 1) model->addMaterial(magnet("down", 2, -1.0));
    model->addMaterial(magnet("air", 3, 0.0));
    // These are the four outer sides apart from the two ends. Attributes 3 and 5 are left out
    // because the interface condition ties them.
    model->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("walls", Marker(Where::Boundary, {1, 2, 4, 6})));
    model->addCondition(std::make_shared<MagneticInterface>("ends", Marker(Where::Boundary, {5}),
                                                                     Marker(Where::Boundary, {3}), symmetry, shift));
    // Far tighter than the 1e-6 the results are compared with, so that the solver's remaining
    // error does not decide whether two strips agree.
    model->getSolver()->setRelativeTolerance(1e-12);
    model->getSolver()->setIterationNumber(2000);
    model->getSolver()->setUseHighOrderAcceleration(accelerate);
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    {
        test::OutputCapture quiet;
        simulation->run();
    }
    // Three components per cell, with the column as the slowest index: B_d of column i and row j
    // sits at 3 * (i * cellsUp + j) + d. Starting from zero matters, because the sum over
    // processes below relies on entries of cells held elsewhere adding nothing.
    std::vector<double> values(3 * columns * cellsUp, 0.0);
    CffMagneticFluxDensity::CffEngine B(*model);
    auto& mesh = model->getMesh();
    mfem::Vector c(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, c);
        // Centres sit half a cell from the nearest face, so truncation gives the right column
        // despite rounding: x = 0.00375 over a width of 0.0025 is 1.5, hence column 1.
        int const i = static_cast<int>(c(0) / (pitch / cellsPerMagnet));
        int const j = static_cast<int>(c(1) / (height / cellsUp));
        // Of the two layers in z, with centres at 0.00125 and 0.00375, the upper one is skipped.
        // Without this both would write to the same entries.
        if (i >= columns || c(2) > depth / 2) continue;
        auto* T = mesh.GetElementTransformation(e);
        mfem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        // The coefficient is evaluated at the transformation's current point, so the point is set
        // on it before Eval as well as being passed along.
        T->SetIntPoint(&ip);
        mfem::Vector b(3);
        B.Eval(b, *T, ip);
        for (int d = 0; d < 3; ++d) values[static_cast<std::size_t>(3 * (i * cellsUp + j) + d)] = b(d);
    }
    // A cell belongs to one process, so the sum just collects the values, and every process can
    // then run the same comparisons.
    MPI_Allreduce(MPI_IN_PLACE, values.data(), static_cast<int>(values.size()), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    // Asked for with two magnets only, since attribute 2 does not exist in the shorter strip. The
    // report is evaluated while the simulation is still alive, before the reset below.
    if (forceOnDown)
        *forceOnDown = std::get<FixedVector>(MagneticForceReport("down", Marker(Where::Volume, {2})).evaluate().getValue());
    simulation.reset();
    return values;
}

} // namespace

// Orders 1 and 2 take the two forms of the constrained auxiliary-space preconditioner
// (vertex coordinates, and the interpolation of a vector space).
TEST(TimeDomainMagneticMatchingInterface, SectorsOfAnAlternatingStripAgree)
{
    for (int order : {1, 2})
    {
        FixedVector force;
        // Eight columns give 3 * 8 * 6 = 144 values, and the single magnet's four columns give 72,
        // which line up with the first half of these.
        auto const period = solveStrip(2, InterfaceSymmetry::PERIODIC, 2 * cellsPerMagnet, order, &force);
        auto const sector = solveStrip(1, InterfaceSymmetry::ANTI_PERIODIC, cellsPerMagnet, order);
        double scale = 0.0;
        for (double v : period) scale = std::max(scale, std::abs(v));
        // Two vanishing fields would agree perfectly, so the field must first be shown to be of
        // the magnets' own size. The check also keeps the tolerances below from collapsing to
        // zero.
        ASSERT_GT(scale, 0.1 * Br);
        // With the column as the slowest index, adding half moves four columns on, that is one
        // magnet, at the same row and component: entry 1 is B_y in the lowest cell of column 0,
        // entry 73 that of column 4.
        std::size_t const half = sector.size();
        for (std::size_t k = 0; k < half; ++k)
        {
            EXPECT_NEAR(sector[k], period[k], 1e-6 * scale) << order << " " << k;
            // One magnet further on the field is reversed.
            EXPECT_NEAR(period[k + half], -period[k], 1e-6 * scale) << order << " " << k;
        }
        // Between two opposite neighbours the down magnet feels no net force; it touches
        // the periodic end, so its stress layer must continue across the interface.
        double const pressureForce = scale * scale / (2 * vacuumPermeability) * pitch * depth;
        // The bound is relative to the magnetic pressure of the largest field on a face of pitch
        // by depth. For a scale of 1 T that is about 398 kPa on 5e-5 m2, or 19.9 N, so a net force
        // of 2e-5 N would fail.
        EXPECT_LT(force.Norml2(), 1e-6 * pressureForce) << force(0) << " " << force(1) << " " << force(2);
    }
}

// Anti-periodic pairs are the periodic ones with every coefficient negated, and the
// record keeps symmetry, sides and transform; any negative sign factor reads as
// anti-periodic.
TEST(TimeDomainMagneticMatchingInterface, PairsAndRecord)
{
    Types::RigidTransform shift;
    shift.translation(0) = -2 * pitch;
    // The two conditions share sides and shift and differ in symmetry alone, so a difference
    // between their pairs can come from nothing else.
    MagneticInterface periodic("ends", Marker(Where::Boundary, {5}), Marker(Where::Boundary, {3}),
                                        InterfaceSymmetry::PERIODIC, shift);
    MagneticInterface anti("ends", Marker(Where::Boundary, {5}), Marker(Where::Boundary, {3}),
                                    InterfaceSymmetry::ANTI_PERIODIC, shift);
    auto simulation = Simulation::New("tdmag-strip-pairs");
    SharedList<vornel::MatchingInterfaceCondition> declared{
        std::make_shared<vornel::MatchingInterfaceCondition>("ends", "x0", "x1", shift)};
    simulation->getDomain()->loadMesh(writeStrip(2), declared, {}, Mesh::NonConformingOption::defaultOption(),
                                      MeshOrdering::HILBERT, Partitioning::Balanced);
    mfem::ParMesh& mesh = *simulation->getDomain()->getMesh()->getParMesh();
    // Second-order edge elements have dofs on faces as well as on edges, so the pairing is tried
    // on both kinds.
    mfem::ND_FECollection collection(2, 3);
    mfem::ParFiniteElementSpace space(&mesh, &collection);
    auto const p = periodic.dofPairs(space);
    auto const a = anti.dofPairs(space);
    ASSERT_EQ(p.size(), a.size());
    // A process may hold no pair, so the count is summed before it is required to be positive.
    // Otherwise the loop below could pass without comparing anything.
    EXPECT_GT(Parallel::GetSum(static_cast<int>(p.size())), 0);
    // Pairs are compared index by index, which also requires both conditions to list them in the
    // same order. Negation is exact in floating point, so the coefficients need no tolerance.
    for (std::size_t k = 0; k < p.size(); ++k)
    {
        EXPECT_EQ(a[k].master_tdof, p[k].master_tdof);
        EXPECT_EQ(a[k].slave_tdof, p[k].slave_tdof);
        EXPECT_EQ(a[k].coefficient, -p[k].coefficient);
    }

    Properties record;
    anti.save(record);
    EXPECT_EQ(record.getJson()["SignFactor"], -1);
    EXPECT_EQ(record.getJson()["Transform"]["Translation"]["X"], -2 * pitch);
    auto back = test::roundTrip<TimeDomainMagneticConditionTrait>(anti);
    auto const& restored = dynamic_cast<MagneticInterface const&>(*back);
    EXPECT_EQ(restored.getSymmetry(), InterfaceSymmetry::ANTI_PERIODIC);
    // The markers count from 0, so marker 1 is the second side, x1. Attribute 3 here shows that
    // the sides were not swapped on the way through the record.
    EXPECT_EQ(restored.getMarker1().getAssociatedAttributes()[0], 3);
    EXPECT_EQ(restored.getTransform().translation(0), -2 * pitch);
    // The size of the factor does not matter, and zero counts as periodic. The saved record is
    // reused with this one entry replaced, so the rest stays valid.
    for (auto [sign, symmetry] : {std::pair{-0.5, InterfaceSymmetry::ANTI_PERIODIC}, {0.0, InterfaceSymmetry::PERIODIC},
                                  {2.0, InterfaceSymmetry::PERIODIC}})
    {
        record.getJson()["SignFactor"] = sign;
        EXPECT_EQ(MagneticInterface(record).getSymmetry(), symmetry) << sign;
    }
    simulation.reset();
}

// The down magnet of a period touches the periodic end x = 2 pitch; given the interface,
// its hat function is 1 on the matched dofs at x = 0 as well, and every process holds the
// same value of every dof it shares, whatever the partition.
TEST(TimeDomainMagneticMatchingInterface, BodyHatFunctionCrossesTheInterface)
{
    Types::RigidTransform shift;
    shift.translation(0) = -2 * pitch;
    auto simulation = Simulation::New("tdmag-strip-hat");
    SharedList<vornel::MatchingInterfaceCondition> declared{
        std::make_shared<vornel::MatchingInterfaceCondition>("ends", "x0", "x1", shift)};
    // Tetrahedra: cells that touch the interface in an edge or a vertex only may lie on
    // another process than the matched faces.
    simulation->getDomain()->loadMesh(writeStrip(2, mfem::Element::TETRAHEDRON), declared, {},
                                      Mesh::NonConformingOption::defaultOption(), MeshOrdering::HILBERT,
                                      Partitioning::Balanced);
    auto const& mesh = *simulation->getDomain()->getMesh();
    Marker const down(Where::Volume, {2});
    // The run without the interface is the control. The end x = 0 lies a whole magnet, four cells,
    // away from the down magnet, so the hat function must be 0 there unless the interface carries
    // it across.
    for (bool withInterface : {false, true})
    {
        std::vector<BodyHatFunction::MatchingInterface> interfaces;
        if (withInterface)
            interfaces.push_back({Marker(Where::Boundary, {5}), Marker(Where::Boundary, {3}), shift});
        BodyHatFunction hat(down, mesh, interfaces);
        auto const& phi = hat.getField();
        auto& pmesh = *mesh.getParMesh();
        int ones = 0;
        for (int v = 0; v < pmesh.GetNV(); ++v)
        {
            double const* x = pmesh.GetVertex(v);
            // Keeps the vertices of the end x = 0 over the magnet's height, both rims included: y
            // = 0.01, 0.015 and 0.02. The slack of 1e-12 keeps rounding in the coordinates from
            // dropping a rim.
            if (x[0] > 1e-12 || x[1] < height / 3 - 1e-12 || x[1] > 2 * height / 3 + 1e-12) continue;
            mfem::Array<int> dofs;
            // The value is read through the local vertex dof, so a vertex shared between processes
            // is checked on each process that holds it, not on its owner alone.
            phi.ParFESpace()->GetVertexDofs(v, dofs);
            EXPECT_EQ(phi(dofs[0]), withInterface ? 1.0 : 0.0) << x[1] << " " << x[2];
            ++ones;
        }
        // A process may hold nothing of this end, so the count is taken over all of them. It
        // proves that the checks above ran at all.
        EXPECT_GT(Parallel::GetSum(ones), 0);
        mfem::Vector owned;
        // The owners' values are sent back out to all copies and the field is subtracted. A copy
        // that differs from its owner's value leaves a remainder, and exactly zero is required.
        phi.GetTrueDofs(owned);
        mfem::ParGridFunction shared(phi.ParFESpace());
        shared.SetFromTrueDofs(owned);
        shared -= phi;
        EXPECT_EQ(shared.Normlinf(), 0.0);
        // The gradient lives in the layer around the body, not inside it.
        auto grad = hat.getGrad();
        for (int e = 0; e < pmesh.GetNE(); ++e)
        {
            if (pmesh.GetAttribute(e) != 2) continue;
            auto* T = pmesh.GetElementTransformation(e);
            mfem::IntegrationPoint ip;
            ip.Set3(0.5, 0.5, 0.5);
            T->SetIntPoint(&ip);
            mfem::Vector g(3);
            grad->Eval(g, *T, ip);
            // Inside the body the function is the constant 1, so its gradient must be exactly zero
            // rather than merely small.
            EXPECT_EQ(g.Normlinf(), 0.0);
        }
    }
    simulation.reset();
}

// In T-Omega the interface would have no effect: validation says so, naming it, before what
// the conditions themselves find.
TEST(TimeDomainMagneticMatchingInterface, NotApplicableToTOmega)
{
    auto simulation = Simulation::New("tdmag-strip-tomega", writeStrip(1));
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           MagneticFormulation::TOmega);
    model->addMaterial(magnet("all", 1, 0.0));
    model->addMaterial(magnet("air", 3, 0.0));
    model->addCondition(std::make_shared<MagneticInterface>("ends", Marker(Where::Boundary, {5}),
                                                            Marker(Where::Boundary, {3}), InterfaceSymmetry::PERIODIC,
                                                            Types::RigidTransform()));
    MeshTopology topology(*simulation->getDomain()->getMesh()->getParMesh());
    ValidationContext const context(topology, *simulation->getModelManager());
    // Validates afresh at each call, so a condition added in between is seen, and keeps the
    // messages in the order of the issues, which the checks below depend on.
    auto const errorsOf = [&] {
        std::vector<std::string> errors;
        auto const issues = model->validate(context);
        for (auto const& issue : issues.getIssues()) errors.push_back(issue.message);
        return errors;
    };
    std::string const ends =
        "Condition 'ends' is not applicable to the TOmega formulation of model 'Time-Domain Magnetic'.";
    // Comparing the whole list also shows that nothing else in this model is objected to.
    EXPECT_EQ(errorsOf(), std::vector<std::string>{ends});

    // The mesh has no boundary attributes 98 and 99, so this condition has something wrong of its
    // own besides the formulation.
    model->addCondition(std::make_shared<MagneticInterface>("gap", Marker(Where::Boundary, {98}),
                                                            Marker(Where::Boundary, {99}), InterfaceSymmetry::PERIODIC,
                                                            Types::RigidTransform()));
    auto const errors = errorsOf();
    // Stops the test here if there are fewer than three messages, because entry 2 is read below.
    // Two come from the formulation, and at least one more must come from the second condition
    // itself.
    ASSERT_GT(errors.size(), 2u);
    EXPECT_EQ(errors[0], ends);
    EXPECT_EQ(errors[1],
              "Condition 'gap' is not applicable to the TOmega formulation of model 'Time-Domain Magnetic'.");
    // Only the start is fixed, so the condition's own wording may change without breaking this
    // test.
    EXPECT_TRUE(errors[2].starts_with("Condition 'gap'")) << errors[2];
    simulation.reset();
}

// A record without a solver restores, and validation refuses it before a solve would reach
// for the solver.
TEST(TimeDomainMagneticValidation, ARecordWithoutASolverIsRefused)
{
    auto simulation = Simulation::New("tdmag-strip-no-solver", writeStrip(1));
    TimeDomainMagneticModel model(Marker(Where::Volume, true), 1, false, true, MagneticFormulation::A);
    model.addMaterial(magnet("all", 1, 0.0));
    model.addMaterial(magnet("air", 3, 0.0));
    Properties record;
    model.save(record);
    // The entry is kept but set to null, so the constructor has to accept a null solver and leave
    // the complaint to validation.
    record.getJson()["Solver"] = nullptr;
    TimeDomainMagneticModel restored(record);
    MeshTopology topology(*simulation->getDomain()->getMesh()->getParMesh());
    auto const issues = restored.validate(ValidationContext(topology, *simulation->getModelManager()));
    std::vector<std::string> errors;
    for (auto const& issue : issues.getIssues()) errors.push_back(issue.message);
    EXPECT_EQ(errors, std::vector<std::string>{"TimeDomainMagneticModel: the model has no solver."});
    simulation.reset();
}

// The exception has to come out of solveStrip, so the single column and the missing force pointer
// have no bearing on the result. Order 2 and the last argument ask for the acceleration, and the
// anti-periodic ends supply the tied dofs.
TEST(TimeDomainMagneticMatchingInterface, HighOrderAccelerationRefusesTiedDofs)
{
    EXPECT_THROW_MSG(solveStrip(1, InterfaceSymmetry::ANTI_PERIODIC, 1, 2, nullptr, true), std::runtime_error,
                     "TimeDomainMagneticModel: high-order acceleration (matrix-free p-multigrid) does not yet support "
                     "matching-interface conditions");
}
