// A surface-impedance wall in place of a meshed conductor many skin depths thick.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Mesh/FeSpace.hpp"

#include "TestUtils.hpp"
#include "TimeHarmonicTestSupport.hpp"

#include <mfem.hpp>

#include <gtest/gtest.h>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeHarmonicMagnetic;

namespace {

// Air 0 <= x <= g driven by H0 along z at x = 0, backed at x = g either by copper 5 skin
// depths thick (volume attribute 2) or by the impedance wall (boundary attribute 2); the
// y faces are periodic, the z faces natural.
struct Backed
{
    static constexpr double gap = 0.02;

    // Process 0 alone builds and writes the mesh; every process gets the path. The name carries
    // the conductor and the process count, so the two cases do not overwrite each other's mesh.
    static std::string writeMesh(bool meshedConductor)
    {
        double const delta = test::th::Slab::skinDepth;
        double const length = meshedConductor ? gap + 5.0 * delta : gap;
        int const nAir = 8;
        // The 20 copper cells of delta/4 make up the 5 delta in length; changing one of these
        // numbers means changing the others, or the far face is no longer found at x = length.
        int const nx = meshedConductor ? nAir + 20 : nAir;
        double const h = gap / nAir;
        std::string path = std::format("th-backed-{}-np{}.mesh", meshedConductor ? "copper" : "wall", test::worldSize());
        if (test::worldRank() == 0)
        {
            auto mesh = mfem::Mesh::MakeCartesian3D(nx, 3, 1, mfem::Element::HEXAHEDRON, 1.0, 3.0 * h, h);
            // Air cells of size h, then copper cells of size delta/4.
            for (int v = 0; v < mesh.GetNV(); ++v)
            {
                double& x = mesh.GetVertex(v)[0];
                int const i = static_cast<int>(std::lround(x * nx));
                x = i <= nAir ? i * h : gap + (i - nAir) * 0.25 * delta;
            }
            for (int e = 0; e < mesh.GetNE(); ++e)
            {
                mfem::Vector c(3);
                mesh.GetElementCenter(e, c);
                // Centres are taken after the vertices have moved and never lie on the interface:
                // the last air cell has its centre at 7.5 h, the first copper cell at gap +
                // delta/8.
                mesh.SetAttribute(e, c(0) < gap ? 1 : 2);
            }
            for (int b = 0; b < mesh.GetNBE(); ++b)
            {
                auto const c = vornel::test::boundaryElementCentre(mesh, b);
                // What no test below catches is a z face and keeps 5. A face's centre lies in the
                // plane of that face only, so at most one test can hold.
                int attribute = 5;
                if (c[0] < 1e-12)
                    attribute = 1;
                else if (c[0] > length - 1e-12)
                    attribute = 2;
                else if (c[1] < 1e-12)
                    attribute = 3;
                else if (c[1] > 3.0 * h - 1e-12)
                    attribute = 4;
                mesh.SetBdrAttribute(b, attribute);
            }
            // Rebuilds the mesh's lists of attributes in use, which the changes above do not
            // touch.
            mesh.SetAttributes();
            std::ofstream out(path);
            // With 17 significant digits a double is read back unchanged.
            out.precision(17);
            mesh.Print(out);
        }
        // The stream has closed at the end of the block above, so past the barrier the file is
        // complete for every process that loads it.
        MPI_Barrier(MPI_COMM_WORLD);
        return path;
    }

    explicit Backed(bool meshedConductor)
    {
        using test::th::Slab;
        // Must equal the cell size in writeMesh, since probe places its points by it.
        h = gap / 8;
        simulation = Simulation::New("time-harmonic-backed");
        SharedList<MergedInterfaceCondition> merged{std::make_shared<MergedInterfaceCondition>(
            "periodic-y", Marker(Where::Boundary, {3}), Marker(Where::Boundary, {4}))};
        simulation->getDomain()->loadMesh(writeMesh(meshedConductor), {}, merged,
                                          Mesh::NonConformingOption::defaultOption(), MeshOrdering::NONE,
                                          Partitioning::Balanced);
        model = std::make_shared<TimeHarmonicMagneticModel>(Slab::frequency, Marker(Where::Volume, true), 2,
                                                            vornel::Electromagnetics::Common::Formulation::A);
        model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
            "air", Marker(Where::Volume, {1}), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(0.0), false));
        // Boundary attribute 2 is the wall at x = gap in one case and the far side of the copper
        // in the other. There it gets no condition, which matters little: a wave decaying over 5
        // skin depths arrives with exp(-5), about 0.7 %, of its amplitude.
        if (meshedConductor)
            model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
                "copper", Marker(Where::Volume, {2}), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
                std::make_shared<ElectricConductivityPropertyMethodConstant>(Slab::conductivity), true));
        else
            model->addCondition(std::make_shared<SurfaceImpedanceBoundaryCondition>(
                "wall", Marker(Where::Boundary, {2}),
                std::make_shared<CffConstantScalar>(TimeHarmonicMagneticModel::vacuumPermeability),
                std::make_shared<CffConstantScalar>(Slab::conductivity)));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            "H0", Marker(Where::Boundary, {1}), std::make_shared<CffConstantVector>(0.0, 0.0, 1.0),
            std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
        simulation->getModelManager()->addModel(model);
        test::th::runSteadyQuietly(*simulation);
    }

    // Members are destroyed in reverse order, which would release the model pointer first; the
    // reset lets go of the simulation while the model is still held.
    ~Backed() { simulation.reset(); }

    // (A_y, B_z) at (x, 1.5 h, 0.5 h), complex, the same on every process.
    std::pair<std::complex<double>, std::complex<double>> probe(double x) const
    {
        auto& a = model->getMagneticVectorPotential().getGridFunction();
        mfem::ParMesh& mesh = *model->getFeSpace().GetParMesh();
        mfem::DenseMatrix point(3, 1);
        point(0, 0) = x;
        point(1, 0) = 1.5 * h + 1e-7;
        point(2, 0) = 0.5 * h + 1e-7;
        mfem::Array<int> elements;
        mfem::Array<mfem::IntegrationPoint> ips;
        // The search and the reduction below are collective, so every process must call probe,
        // with the same x. A process that does not get the point has a negative element number and
        // adds only zeros.
        mesh.FindPoints(point, elements, ips, false);
        double values[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
        if (elements[0] >= 0)
        {
            mfem::Vector re, im;
            a.real().GetVectorValue(elements[0], ips[0], re);
            a.imag().GetVectorValue(elements[0], ips[0], im);
            values[0] = re(1);
            values[1] = im(1);
            auto* T = mesh.GetElementTransformation(elements[0]);
            // GetCurl evaluates at the transformation's current integration point, so this must
            // come first. Component 2 of curl A is B_z.
            T->SetIntPoint(&ips[0]);
            a.real().GetCurl(*T, re);
            a.imag().GetCurl(*T, im);
            values[2] = re(2);
            values[3] = im(2);
            values[4] = 1.0;
        }
        // The fifth value counts the processes that contributed, and dividing by it gives their
        // mean. If none found the point, 0/0 gives NaN and the comparisons in the test fail rather
        // than pass on zeros.
        MPI_Allreduce(MPI_IN_PLACE, values, 5, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        return {{values[0] / values[4], values[1] / values[4]}, {values[2] / values[4], values[3] / values[4]}};
    }

    double h = 0.0;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagneticModel> model;
};

// A and B at probes in the air agree within 2 %: the wall absorbs as the copper does (with
// the opposite sign of its trace mass the wall would feed energy in and the solve fail).
TEST(TimeHarmonicSurfaceImpedance, WallActsAsTheThickConductorSeenFromTheAir)
{
    std::vector<std::pair<std::complex<double>, std::complex<double>>> copper, wall;
    std::vector<double> const xs{0.25 * Backed::gap, 0.5 * Backed::gap, 0.75 * Backed::gap};
    {
        // Each case lives in its own block, so the first simulation is gone before the second is
        // set up.
        Backed meshed(true);
        for (double x : xs) copper.push_back(meshed.probe(x));
    }
    {
        Backed impedance(false);
        for (double x : xs) wall.push_back(impedance.probe(x));
    }
    for (std::size_t i = 0; i < xs.size(); ++i)
    {
        auto const [aCopper, bCopper] = copper[i];
        auto const [aWall, bWall] = wall[i];
        // The modulus of the complex difference catches phase as well as amplitude: at equal
        // amplitudes a phase shift of 0.02 rad, about 1.1 degrees, already uses up the 2 %.
        EXPECT_LT(std::abs(bWall - bCopper), 0.02 * std::abs(bCopper)) << xs[i] << ": " << bWall << " vs " << bCopper;
        EXPECT_LT(std::abs(aWall - aCopper), 0.02 * std::abs(aCopper)) << xs[i] << ": " << aWall << " vs " << aCopper;
    }
}

} // namespace

namespace {

// Two elements on three processes: the third owns no rows and leaves its blocks of the block
// operator empty, while it takes its part in every collective step of the solve. Every
// process gets the loss of the one-process run.
TEST(TimeHarmonicSolver, AProcessWithoutRowsTakesPartInTheSolve)
{
    using test::th::Slab;
    double const d = Slab::skinDepth;
    std::string const path = std::format("th-two-cells-np{}.mesh", test::worldSize());
    if (test::worldRank() == 0)
    {
        auto mesh = mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::HEXAHEDRON, 2.0 * d, d, d);
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            int const a = mesh.GetBdrAttribute(b);
            // The library numbers the box's x faces 3 and 5, its y faces 2 and 4 and its z faces 1
            // and 6; they become 1, 2 and 3. Both x faces then carry the same H0, as for a slab
            // driven from both sides.
            mesh.SetBdrAttribute(b, (a == 3 || a == 5) ? 1 : ((a == 2 || a == 4) ? 2 : 3));
        }
        mesh.SetAttributes();
        std::ofstream out(path);
        out.precision(17);
        mesh.Print(out);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    auto simulation = Simulation::New("time-harmonic-two-cells");
    simulation->getDomain()->loadMesh(path, {}, {}, Mesh::NonConformingOption::defaultOption(), MeshOrdering::NONE,
                                      Partitioning::Contiguous);
    auto model = std::make_shared<TimeHarmonicMagneticModel>(Slab::frequency, Marker(Where::Volume, true), 2,
                                                             vornel::Electromagnetics::Common::Formulation::A);
    model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        "copper", Marker(Where::Volume, true), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(Slab::conductivity), true));
    model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        "H0", Marker(Where::Boundary, {1}), std::make_shared<CffConstantVector>(0.0, 0.0, 1.0),
        std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
    // H along z varying with x drives current along y, so A is normal to the y faces and this
    // condition leaves it free. The z faces need none, as n x H = 0 holds there by itself.
    model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>("y", Marker(Where::Boundary, {2})));
    simulation->getModelManager()->addModel(model);
    test::th::runSteadyQuietly(*simulation);
    // Counts the processes without elements, to make sure that the run on three really has the
    // empty one.
    int empty = model->getFeSpace().GetParMesh()->GetNE() == 0 ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &empty, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_EQ(empty, test::worldSize() == 3 ? 1 : 0);
    auto const& a = model->getMagneticVectorPotential().getGridFunction();
    mfem::Vector zeros(3);
    zeros = 0.0;
    mfem::VectorConstantCoefficient zero(zeros);
    // The error against zero is the L2 norm over all processes, so the empty process must make
    // these calls too.
    double const re = a.real().ComputeL2Error(zero);
    double const im = a.imag().ComputeL2Error(zero);
    // With E = -i omega A the mean loss density is half of sigma omega^2 |A|^2; its integral is
    // divided by the d x d cross-section to give loss per area.
    double const loss = 0.5 * Slab::omega * Slab::omega * Slab::conductivity * (re * re + im * im) / (d * d);
    // Two cells across two skin depths are coarse; the loss is still that of the slab
    // within 10 %.
    double const u = 2.0;
    // Here u is the slab's thickness over the skin depth, 2 d / d. The quotient of hyperbolic and
    // circular functions is then about 2.718 / 3.346 = 0.812, for an H0 of amplitude 1.
    double const analytic =
        (std::sinh(u) - std::sin(u)) / (std::cosh(u) + std::cos(u)) / (Slab::conductivity * Slab::skinDepth);
    EXPECT_NEAR(loss / analytic, 1.0, 0.1) << loss;
    simulation.reset();
}

} // namespace
