// A uniformly magnetised sphere of remanence Br and relative permeability 1: inside it
// B = (2/3) Br and H = -Br / (3 mu0), the demagnetising field of a sphere. The sphere is
// the set of hexahedra of a graded box whose centres lie within R; the box's half-width
// is six radii, where the dipole field has fallen to under 1% of its value at the surface.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Types/Value.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticForceReports.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "MeshFileUtils.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <numbers>
#include <vector>
#include <format>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;
using vornel::test::worldSize;

namespace {

constexpr double radius = 0.01;
constexpr double halfWidth = 6 * radius;
constexpr double remanence = 1.2;

// Attribute 1 the sphere, 2 the air; the cells are finest at the centre.
std::string writeGradedBox(int n, double grading)
{
    return vornel::test::writeSharedMesh(std::format("tdmag-sphere-{}-np{}.mesh", n, worldSize()), [&] {
        auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, 2.0, 2.0, 2.0);
        for (int v = 0; v < mesh.GetNV(); ++v)
        {
            double* x = mesh.GetVertex(v);
            for (int d = 0; d < 3; ++d)
                x[d] = halfWidth * std::sinh(grading * (x[d] - 1.0)) / std::sinh(grading);
        }
        mfem::Vector centre(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre.Norml2() < radius ? 1 : 2);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

// A 2nd-order A-formulation model over the whole mesh, without materials yet.
std::shared_ptr<TimeDomainMagneticModel> newMagnetModel()
{
    return std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 2, false, true,
                                                     MagneticFormulation::A);
}

// A magnet of relative permeability 1 magnetised along z.
void addMagnet(TimeDomainMagneticModel& model, std::string const& name, int attribute, double br)
{
    model.addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        name, Marker(Where::Volume, {attribute}), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
        nullptr, std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, br), false));
}

void addAir(TimeDomainMagneticModel& model, int attribute)
{
    model.addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {attribute}),
                                                                          nullptr, nullptr, nullptr, false));
}

// One steady step, its solver output kept quiet.
void runSteady(Simulation& simulation, std::shared_ptr<TimeDomainMagneticModel> const& model, double tolerance)
{
    model->getSolver()->setRelativeTolerance(tolerance);
    model->getSolver()->setIterationNumber(2000);
    simulation.getModelManager()->addModel(model);
    simulation.setRunner(std::make_shared<SteadyRunner>(1));
    test::OutputCapture quiet;
    simulation.run();
}

// The volumes of the cells of attributes 1 to `magnets`, over all processes.
std::vector<double> magnetVolumes(mfem::ParMesh& mesh, int magnets)
{
    std::vector<double> volumes(static_cast<std::size_t>(magnets), 0.0);
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (mesh.GetAttribute(e) <= magnets)
            volumes[static_cast<std::size_t>(mesh.GetAttribute(e) - 1)] += mesh.GetElementVolume(e);
    MPI_Allreduce(MPI_IN_PLACE, volumes.data(), magnets, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return volumes;
}

} // namespace

TEST(TimeDomainMagneticSphere, UniformlyMagnetisedSphere)
{
    auto simulation = Simulation::New("tdmag-sphere", writeGradedBox(16, 3.5));
    auto model = newMagnetModel();
    addMagnet(*model, "magnet", 1, remanence);
    addAir(*model, 2);
    runSteady(*simulation, model, 1e-10);

    // Volume averages of B_z and H_z over the sphere, through the model's published outputs.
    auto const& functions = *simulation->getCoefficientManager();
    auto B = functions.getCffVector("Magnetic Flux Density")->getEngine();
    auto H = functions.getCffVector("Magnetic Field")->getEngine();
    auto remanent = functions.getCffVector("Remanence Flux Density")->getEngine();
    auto& mesh = model->getMesh();
    double sums[3] = {0.0, 0.0, 0.0}; // int B_z, int H_z, volume
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (mesh.GetAttribute(e) != 1) continue;
        auto* T = mesh.GetElementTransformation(e);
        auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 6);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            mfem::Vector b(3), h(3), r(3);
            const_cast<mfem::VectorCoefficient&>(*B).Eval(b, *T, ip);
            const_cast<mfem::VectorCoefficient&>(*H).Eval(h, *T, ip);
            const_cast<mfem::VectorCoefficient&>(*remanent).Eval(r, *T, ip);
            // H = nu (B - B_r) point by point, with nu the vacuum's.
            ASSERT_NEAR(h(2), (b(2) - remanence) / vacuumPermeability, 1e-9 * std::abs(h(2)) + 1e-6);
            ASSERT_DOUBLE_EQ(r(2), remanence);
            sums[0] += ip.weight * T->Weight() * b(2);
            sums[1] += ip.weight * T->Weight() * h(2);
            sums[2] += ip.weight * T->Weight();
        }
    }
    MPI_Allreduce(MPI_IN_PLACE, sums, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    double const Bz = sums[0] / sums[2];
    double const Hz = sums[1] / sums[2];
    EXPECT_NEAR(Bz, 2.0 / 3.0 * remanence, 0.02 * 2.0 / 3.0 * remanence);
    double const Hexact = -remanence / (3.0 * vacuumPermeability);
    EXPECT_NEAR(Hz, Hexact, 0.02 * std::abs(Hexact));
    simulation.reset();
}

// The same magnet, Br along z, in a uniform field B0 along x: the torque on it is
// m x B0 with m = Br V / mu0 (V the volume of its cells; 0.3333 N m for the exact sphere),
// its own field exerting none, and the net force vanishes. The stress integral against the
// hat function's gradient reproduces it far inside the 3% the coarse sphere would allow.
TEST(TimeDomainMagneticSphere, TorqueOfAMagnetInAUniformField)
{
    constexpr double B0 = 0.1;
    auto simulation = Simulation::New("tdmag-sphere-torque", writeGradedBox(12, 3.5));
    auto model = newMagnetModel();
    addMagnet(*model, "magnet", 1, remanence);
    addAir(*model, 2);
    model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant("applied", Marker(Where::Boundary, true),
                                                                           B0 / vacuumPermeability, 0.0, 0.0));
    runSteady(*simulation, model, 1e-10);
    double const volume = magnetVolumes(model->getMesh(), 1)[0];
    double const expected = remanence * volume / vacuumPermeability * B0;

    Marker const magnet(Where::Volume, {1});
    // The records keep name and body.
    auto const restored = test::roundTrip<ReportTrait>(MagneticTorqueReport("torque", magnet));
    EXPECT_EQ(restored->getName(), "torque");
    EXPECT_EQ(dynamic_cast<MagneticTorqueReport const&>(*restored).getMarker().getAssociatedAttributes()[0], 1);
    Properties record;
    MagneticForceReport("force", magnet).save(record);
    EXPECT_EQ(record.getJson()["ClassName"], "MagneticForceReport");
    auto const torque = std::get<FixedVector>(MagneticTorqueReport("torque", magnet).evaluate().getValue());
    auto const force = std::get<FixedVector>(MagneticForceReport("force", magnet).evaluate().getValue());
    EXPECT_NEAR(torque(1), expected, 1e-3 * expected);
    EXPECT_NEAR(torque(0), 0.0, 0.01 * expected);
    EXPECT_NEAR(torque(2), 0.0, 0.01 * expected);
    EXPECT_LT(force.Norml2() * radius, 0.01 * expected);
    simulation.reset();
}

namespace {

// Two magnets of radius R along z, centres at z = -+1.5 R, in a box reaching 5 R beyond
// them; cells of R/4 around both magnets, so that each set of cells inside a sphere is
// symmetric about its centre (attributes 1 and 2; air 3), growing geometrically outside.
std::string writeTwoSpheres()
{
    return vornel::test::writeSharedMesh(std::format("tdmag-two-spheres-np{}.mesh", worldSize()), [] {
        double const h = radius / 4;
        auto axis = [h](int inner, int outer, double reach) {
            std::vector<double> ticks;
            double const edge = inner * h;
            double const growth = std::pow((reach - edge) / h, 1.0 / outer);
            std::vector<double> half{0.0};
            for (int i = 1; i <= inner; ++i) half.push_back(i * h);
            double step = h, x = edge;
            double const total = reach - edge;
            double sum = 0.0;
            for (int i = 1; i <= outer; ++i) sum += std::pow(growth, i);
            for (int i = 1; i <= outer; ++i)
            {
                step = total * std::pow(growth, i) / sum;
                x += step;
                half.push_back(i == outer ? reach : x);
            }
            for (auto it = half.rbegin(); it != half.rend(); ++it)
                if (*it > 0.0) ticks.push_back(-*it);
            for (double t : half) ticks.push_back(t);
            return ticks;
        };
        auto const xs = axis(4, 4, 5 * radius);
        auto const zs = axis(10, 4, 1.5 * radius + 5 * radius);
        int const nx = static_cast<int>(xs.size()) - 1;
        int const nz = static_cast<int>(zs.size()) - 1;
        auto mesh = mfem::Mesh::MakeCartesian3D(nx, nx, nz, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        for (int v = 0; v < mesh.GetNV(); ++v)
        {
            double* x = mesh.GetVertex(v);
            x[0] = xs[static_cast<std::size_t>(std::lround(x[0] * nx))];
            x[1] = xs[static_cast<std::size_t>(std::lround(x[1] * nx))];
            x[2] = zs[static_cast<std::size_t>(std::lround(x[2] * nz))];
        }
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            double const lower = std::hypot(c(0), c(1), c(2) + 1.5 * radius);
            double const upper = std::hypot(c(0), c(1), c(2) - 1.5 * radius);
            mesh.SetAttribute(e, lower < radius ? 1 : upper < radius ? 2 : 3);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

} // namespace

// Two coaxial magnets of remanence Br = 1 T attract as point dipoles, exactly so for
// spheres and to high multipoles for these symmetric sets of cells:
// F = 3 mu0 m1 m2 / (2 pi d^4), m = Br V / mu0 (8.2305 N for exact spheres, d = 3 R; the
// cells' volumes give 8.978 N, and the stress integral comes within 1.5% of it).
TEST(TimeDomainMagneticSphere, TwoCoaxialMagnetsAttract)
{
    auto simulation = Simulation::New("tdmag-two-spheres", writeTwoSpheres());
    auto model = newMagnetModel();
    for (int a : {1, 2}) addMagnet(*model, std::format("magnet{}", a), a, 1.0);
    addAir(*model, 3);
    runSteady(*simulation, model, 1e-6);
    auto const volumes = magnetVolumes(model->getMesh(), 2);
    double const d = 3 * radius;
    double const m1 = volumes[0] / vacuumPermeability;
    double const m2 = volumes[1] / vacuumPermeability;
    double const expected = 3 * vacuumPermeability * m1 * m2 / (2 * std::numbers::pi * std::pow(d, 4));

    auto const lower = std::get<FixedVector>(MagneticForceReport("lower", Marker(Where::Volume, {1})).evaluate().getValue());
    auto const upper = std::get<FixedVector>(MagneticForceReport("upper", Marker(Where::Volume, {2})).evaluate().getValue());
    EXPECT_NEAR(lower(2), expected, 0.015 * expected);
    EXPECT_NEAR(upper(2), -expected, 0.015 * expected);
    EXPECT_NEAR(lower(0), 0.0, 1e-6 * expected);
    EXPECT_NEAR(lower(1), 0.0, 1e-6 * expected);
    simulation.reset();
}

namespace {

std::shared_ptr<TimeDomainMagneticModel> newScalarPotentialModel(int order)
{
    return std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true,
                                                     MagneticFormulation::TOmega);
}

void addPermeable(TimeDomainMagneticModel& model, std::string const& name, int attribute, double mur)
{
    model.addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        name, Marker(Where::Volume, {attribute}), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(mur),
        nullptr, nullptr, false));
}

// A ball of radius R (attribute 1) in air (attribute 2) reaching out to a sphere of 6 R, of
// curved second-order hexahedra that follow both spheres exactly; the air's shells grow
// geometrically. A magnetisable ball needs its true shape: the field inside it goes with
// the inverse of its demagnetising factor, which a set of cubic cells does not share.
std::string writeBall()
{
    return vornel::test::writeSharedMesh(std::format("tdmag-ball-np{}.mesh", worldSize()),
                                         [] { return vornel::test::cubedBall(4, radius, 6 * radius, 2, 4); });
}

// The elements whose Jacobian determinant is not positive at every point of a rule finer
// than any the assembly uses, over all processes: a folded cell integrates with negative
// weights and can still give a plausible answer.
int countInvertedBallElements(mfem::ParMesh& mesh)
{
    int inverted = 0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 10);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            T->SetIntPoint(&rule.IntPoint(q));
            if (T->Jacobian().Det() <= 0.0)
            {
                ++inverted;
                break;
            }
        }
    }
    MPI_Allreduce(MPI_IN_PLACE, &inverted, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    return inverted;
}

// The volume average of B_z over the cells of attribute 1.
double averageBzInside(Simulation& simulation, mfem::ParMesh& mesh)
{
    auto B = simulation.getCoefficientManager()->getCffVector("Magnetic Flux Density")->getEngine();
    double sums[2] = {0.0, 0.0};
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (mesh.GetAttribute(e) != 1) continue;
        auto* T = mesh.GetElementTransformation(e);
        auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 4);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            mfem::Vector b(3);
            const_cast<mfem::VectorCoefficient&>(*B).Eval(b, *T, ip);
            sums[0] += ip.weight * T->Weight() * b(2);
            sums[1] += ip.weight * T->Weight();
        }
    }
    MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return sums[0] / sums[1];
}

} // namespace

// T-Omega: the tangential field H0 on the outer faces fixes Omega = -H0.x there. In a box of
// one material Omega is that everywhere, at every node; a sphere of mu_r = 1000 concentrates
// the field to B = 3 mu_r / (mu_r + 2) mu0 H0 = 2.99401 mu0 H0 inside. Held on a sphere of
// radius b rather than at infinity, Omega = -A r cos(theta) inside and (-C r + D / r^2) cos(theta)
// outside; Omega = -H0 r cos(theta) at b, continuity of Omega and of mu dOmega/dr at R give
// A = 3 C / (mu_r + 2), C = H0 / (1 - K (R/b)^3), K = (mu_r - 1) / (mu_r + 2): at b = 6 R the
// field inside is 0.46% above the unbounded one, well within the tolerance.
TEST(TimeDomainMagneticSphere, PermeableSphereInAUniformFieldTOmega)
{
    constexpr double H0 = 1000.0;
    Marker const outside(Where::Boundary, true);
    {
        auto simulation = Simulation::New("tdmag-tomega-box", writeGradedBox(4, 1.0));
        // No cell centre of this coarse box lies within the radius: all is air.
        auto model = newScalarPotentialModel(2);
        addPermeable(*model, "air", 2, 1.0);
        model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant("applied", outside, 0.0, 0.0, H0));
        runSteady(*simulation, model, 1e-13);
        auto& omega = model->getMagneticScalarPotential().getGridFunction();
        mfem::FunctionCoefficient exact([](mfem::Vector const& x) { return -H0 * x(2); });
        EXPECT_LT(omega.ComputeMaxError(exact), 1e-10 * H0 * halfWidth);
        simulation.reset();
    }
    auto simulation = Simulation::New("tdmag-tomega-sphere", writeBall());
    auto model = newScalarPotentialModel(2);
    addPermeable(*model, "iron", 1, 1000.0);
    addPermeable(*model, "air", 2, 1.0);
    model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant("applied", outside, 0.0, 0.0, H0));
    runSteady(*simulation, model, 1e-10);
    EXPECT_EQ(countInvertedBallElements(model->getMesh()), 0);
    double const expected = 2.99401 * vacuumPermeability * H0;
    EXPECT_NEAR(averageBzInside(*simulation, model->getMesh()), expected, 0.03 * expected);
    simulation.reset();
}
