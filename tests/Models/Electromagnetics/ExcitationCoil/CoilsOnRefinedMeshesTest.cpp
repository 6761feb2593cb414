// Closed coils whose own cells are refined locally, so that faces of the coil hang from
// coarser ones, across its cut layer among them.
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ClosedCoilCalculations.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"

#include "CoilSupport.hpp"

#include <cmath>
#include <format>
#include <functional>

using namespace vornel;
using namespace vornel::test::coil;
using vornel::test::worldSize;

namespace {

using Formulation = Electromagnetics::Common::Formulation;
using Region = std::function<bool(FixedVector const&)>;

bool inCoil(FixedVector const& c)
{
    double const d = std::max(std::abs(c(0) - 1.5), std::abs(c(1) - 1.5));
    return d > 0.75 && d < 1.0 && c(2) > 0.5 && c(2) < 1.0;
}

// Air (1) [0, 3]^2 x [0, 1.5] in 12 x 12 x 6 cells; a bar (2) of 1 m square through the depth
// at the centre; a coil (3) one cell wide round it a cell away, in the middle two layers.
std::string writeBarInCoil()
{
    return test::writeSharedMesh(std::format("coil-bar-in-coil-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(12, 12, 6, mfem::Element::HEXAHEDRON, 3.0, 3.0, 1.5);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto c = cellCentre(mesh, e);
            double const d = std::max(std::abs(c(0) - 1.5), std::abs(c(1) - 1.5));
            mesh.SetAttribute(e, d < 0.5 ? 2 : (inCoil(c) ? 3 : 1));
        }
        mesh.SetAttributes();
        return mesh;
    });
}

// The coil carries 100 turns of 5 A, +y through its left leg (0.5 < x < 0.75), where the
// plane y = 1.4 cuts it: 4000 A/m^2 over its section of 0.125 m^2.
constexpr double legAmpereTurns = 500.0;
constexpr double density = 4000.0;

struct Result
{
    double centre[3];   // J at (0.625, 1.4, 0.7), in the cut layer
    double legCurrent;  // the mean over 1 < y < 2 of the current through the left leg's sections
    double legLow;      // the least and the largest J_y at the cell centres of that stretch
    double legHigh;
    double barField;    // the mean H_z in the bar after two steps, when solved
};

Result runBarInCoil(Region const& refined, Formulation formulation, bool solve, double tiltX = 0.0, double tiltZ = 0.0)
{
    auto simulation = Simulation::New("coil-refined");
    simulation->getDomain()->loadMesh(writeBarInCoil(), {}, {}, Mesh::NonConformingOption{false, true},
                                      MeshOrdering::NONE, Partitioning::Balanced);
    auto& mesh = *simulation->getDomain()->getMesh()->getParMesh();
    mfem::Array<mfem::Refinement> marks;
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (refined(cellCentre(mesh, e))) marks.Append(mfem::Refinement(e));
    mesh.GeneralRefinement(marks, -1, 0);
    auto magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true, formulation);
    magnetic->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {1, 3}),
                                                                              nullptr, nullptr, nullptr, false));
    magnetic->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "bar", Marker(Where::Volume, {2}), nullptr, std::make_shared<ElectricConductivityPropertyMethodConstant>(56290.0),
        nullptr, true));
    magnetic->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>("walls", Marker(Where::Boundary, true)));
    simulation->getModelManager()->addModel(magnetic);
    auto model = std::make_shared<ExcitationCoilModel>();
    model->addCoilSpecification(std::make_shared<CoilSpecification>(
        "coil", Marker(Where::Volume, {3}), std::make_shared<CoilTopologyClosed>(0.625, 1.4, 0.7, tiltX, 1.0, tiltZ),
        std::make_shared<CoilTypeStranded>(100, nullptr), current(5.0)));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(0.02, 0.01, 1));
    Result r{{0, 0, 0}, 0, 0, 0, 0};
    {
        test::OutputCapture quiet;
        if (solve)
            simulation->run();
        else
            simulation->getModelManager()->initialize();
    }
    CffCoilUnitCurrentDensity::CffEngine unit(*model);
    auto J = [&](auto& T, auto const& ip) {
        FixedVector j;
        unit.evaluate(j, T, ip);
        j *= 5.0;
        return j;
    };
    FixedVector const at(0.625, 1.4, 0.7);
    auto index = Electromagnetics::ExcitationCoil::ClosedCoilCalculations::findPointIndex(
        *simulation->getDomain()->getMesh(), at, Marker(Where::Volume, {3}));
    if (index.isOwner())
    {
        auto* T = mesh.GetElementTransformation(index.getIndex());
        mfem::IntegrationPoint ip;
        T->TransformBack(at, ip);
        T->SetIntPoint(&ip);
        auto const j = J(*T, ip);
        for (int k = 0; k < 3; ++k) r.centre[k] = j(k);
    }
    MPI_Allreduce(MPI_IN_PLACE, r.centre, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    auto leg = [&](int e) {
        auto c = cellCentre(mesh, e);
        return mesh.GetAttribute(e) == 3 && c(0) < 0.75 && c(1) > 1.0 && c(1) < 2.0;
    };
    r.legCurrent = integrate(mesh, leg, [&](auto& T, auto const& ip) { return J(T, ip)(1); });
    double low = 1e300, high = -1e300;
    atCentres(mesh, leg, [&](int, auto& T, auto const& ip) {
        low = std::min(low, J(T, ip)(1));
        high = std::max(high, J(T, ip)(1));
    });
    r.legLow = globalMin(low);
    r.legHigh = globalMax(high);
    if (solve)
    {
        CffMagneticField::CffEngine field(*magnetic);
        mfem::Vector H(3);
        double const sum = integrate(mesh, [&](int e) { return mesh.GetAttribute(e) == 2; }, [&](auto& T, auto const& ip) {
            field.Eval(H, T, ip);
            return H(2);
        });
        r.barField = sum / 1.5;
    }
    model.reset();
    magnetic.reset();
    simulation.reset();
    return r;
}

std::vector<std::pair<char const*, Region>> const& coilRefinements()
{
    static std::vector<std::pair<char const*, Region>> const regions{
        {"every cell of the coil", inCoil},
        {"the coil's lower layer", [](FixedVector const& c) { return inCoil(c) && c(2) < 0.75; }},
        {"the half of the coil with its cut", [](FixedVector const& c) { return inCoil(c) && c(0) < 1.5; }},
        {"two cells of the cut leg, one in the cut",
         [](FixedVector const& c) { return inCoil(c) && c(0) < 0.75 && c(1) > 1.25 && c(1) < 1.75 && c(2) < 0.75; }},
    };
    return regions;
}

} // namespace

// The coil's current runs through every section of it and spreads evenly over the section,
// whichever of its cells are refined, its cut layer among them, and J keeps to the leg.
TEST(CoilsOnRefinedMeshes, AStrandedClosedCoilCarriesItsCurrentEvenly)
{
    bool first = true;
    for (auto const& [name, refined] : coilRefinements())
    {
        SCOPED_TRACE(name);
        auto const r = runBarInCoil(refined, Formulation::A, false);
        EXPECT_NEAR(r.legCurrent, legAmpereTurns, 1e-6 * legAmpereTurns);
        EXPECT_NEAR(r.centre[1], density, 0.01 * density);
        EXPECT_LT(std::hypot(r.centre[0], r.centre[2]), 0.01 * density);
        EXPECT_LT(r.legHigh - r.legLow, 0.01 * density);
        // The same on every partition: the figure on one process.
        if (first)
        {
            EXPECT_NEAR(r.centre[1], 4000.1444, 2e-5 * density);
        }
        first = false;
    }
}

// A plane that crosses the finer cells aslant leaves the hat's gradient varying inside them:
// the current through the cut is still the coil's, and so is its field.
TEST(CoilsOnRefinedMeshes, ACutAslantCarriesTheCoilsCurrent)
{
    auto ring = [](FixedVector const& c) {
        double const d = std::max(std::abs(c(0) - 1.5), std::abs(c(1) - 1.5));
        return d > 0.5 && d < 1.25;
    };
    auto const r = runBarInCoil(ring, Formulation::A, true, 0.3, 0.2);
    EXPECT_NEAR(r.legCurrent, legAmpereTurns, 1e-6 * legAmpereTurns);
    EXPECT_NEAR(r.barField, -120.7948388, 0.01 * 120.79);
}

// The field of the coil whose own cells are refined is that of the coil as loaded, to less
// than the 0.5 % (A) and 1.4 % (T-Omega) by which refining every cell moves it, in both
// formulations; and the same on every partition.
TEST(CoilsOnRefinedMeshes, TheFieldOfTheCoilIsThatOfTheCoilAsLoaded)
{
    auto const& refinements = coilRefinements();
    for (auto formulation : {Formulation::A, Formulation::TOmega})
    {
        SCOPED_TRACE(formulation == Formulation::A ? "A" : "T-Omega");
        double const loaded = runBarInCoil([](FixedVector const&) { return false; }, formulation, true).barField;
        ASSERT_LT(loaded, -100.0);
        for (std::size_t k : {0u, 1u})
        {
            SCOPED_TRACE(refinements[k].first);
            double const field = runBarInCoil(refinements[k].second, formulation, true).barField;
            EXPECT_NEAR(field, loaded, 0.01 * std::abs(loaded));
            if (k == 0 && formulation == Formulation::A)
            {
                EXPECT_NEAR(field, -119.9741994, 1e-6 * 119.97);
            }
        }
    }
}

// The T-Omega step holds Omega at a ground besides the bar's gauged vertices, and its field
// depends a little on where that ground lies: taken from the numbering, it moved with the
// partition and the field with it (-122.16568 on two processes). The field of the coil
// round the bar is the same on every partition: the figure on one process.
TEST(CoilsOnRefinedMeshes, TheTOmegaFieldOfTheCoilIsTheSameOnEveryPartition)
{
    double const field = runBarInCoil([](FixedVector const&) { return false; }, Formulation::TOmega, true).barField;
    EXPECT_NEAR(field, -122.1608400, 1e-8 * 122.16084);
}

// The bar in the coil at 1.1 times the size, in tetrahedra loaded nonconforming, the bar's
// own cells refined on the processes. The processes place the vertices of those cells by
// their own nodes, which round apart at this size; the cut of the coil takes each vertex
// once, and the T-Omega field of the coil in the bar, here of air, is that of the mesh as
// loaded to the 1.4 % by which the finer cells move it.
TEST(CoilsOnRefinedMeshes, TheTOmegaCutOfACoilRoundTetrahedraRefinedOnTheProcesses)
{
    constexpr double scale = 1.1;
    auto const path = test::writeSharedMesh(std::format("coil-bar-in-coil-tet-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(12, 12, 6, mfem::Element::TETRAHEDRON, 3.0 * scale, 3.0 * scale,
                                                1.5 * scale);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto c = cellCentre(mesh, e);
            c *= 1.0 / scale;
            double const d = std::max(std::abs(c(0) - 1.5), std::abs(c(1) - 1.5));
            mesh.SetAttribute(e, d < 0.5 ? 2 : (inCoil(c) ? 3 : 1));
        }
        mesh.SetAttributes();
        return mesh;
    });
    double fields[2] = {0.0, 0.0};
    for (bool refine : {false, true})
    {
        SCOPED_TRACE(refine ? "bar refined" : "as loaded");
        auto simulation = Simulation::New("coil-refined-tetrahedra");
        simulation->getDomain()->loadMesh(path, {}, {}, Mesh::NonConformingOption{true, true}, MeshOrdering::NONE,
                                          Partitioning::Balanced);
        auto& mesh = *simulation->getDomain()->getMesh()->getParMesh();
        mfem::Array<mfem::Refinement> marks;
        for (int e = 0; e < mesh.GetNE(); ++e)
            if (refine && mesh.GetAttribute(e) == 2) marks.Append(mfem::Refinement(e));
        mesh.GeneralRefinement(marks, -1, 0);
        auto magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                                  Formulation::TOmega);
        magnetic->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "air", Marker(Where::Volume, {1, 2, 3}), nullptr, nullptr, nullptr, false));
        simulation->getModelManager()->addModel(magnetic);
        auto model = std::make_shared<ExcitationCoilModel>();
        model->addCoilSpecification(std::make_shared<CoilSpecification>(
            "coil", Marker(Where::Volume, {3}),
            std::make_shared<CoilTopologyClosed>(0.625 * scale, 1.4 * scale, 0.7 * scale, 0.0, 1.0, 0.0),
            std::make_shared<CoilTypeStranded>(100, nullptr), current(5.0)));
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(0.01, 0.01, 1));
        {
            test::OutputCapture quiet;
            EXPECT_NO_THROW(simulation->run());
        }
        CffMagneticField::CffEngine field(*magnetic);
        mfem::Vector H(3);
        fields[refine ? 1 : 0] = integrate(mesh, [&](int e) { return mesh.GetAttribute(e) == 2; },
                                           [&](auto& T, auto const& ip) {
                                               field.Eval(H, T, ip);
                                               return H(2);
                                           }) /
                                 (1.5 * scale * scale * scale);
        model.reset();
        magnetic.reset();
        simulation.reset();
    }
    ASSERT_LT(fields[0], -50.0);
    EXPECT_NEAR(fields[1], fields[0], 0.02 * std::abs(fields[0]));
}
