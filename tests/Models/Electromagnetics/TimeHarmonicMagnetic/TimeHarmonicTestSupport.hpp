#pragma once
// A conducting slab |x| <= d, periodic in y through a merged interface, one element thick
// in z, with H0 = 1 A/m along z prescribed on both x faces and the natural condition on the
// z faces: the field inside is H0 cosh(kx)/cosh(kd).
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterial.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <complex>
#include <format>
#include <fstream>
#include <numbers>

namespace vornel::test::th {

using namespace vornel::Electromagnetics::TimeHarmonicMagnetic;

// A steady run of the simulation, its solver output kept off the test log.
inline void runSteadyQuietly(Simulation& simulation, unsigned iterations = 1)
{
    simulation.setRunner(std::make_shared<SteadyRunner>(iterations));
    testing::internal::CaptureStdout();
    simulation.run();
    testing::internal::GetCapturedStdout();
}

struct Slab
{
    static constexpr double conductivity = 5.8e7;
    static constexpr double frequency = 50.0;
    static inline double const omega = 2.0 * std::numbers::pi * frequency;
    static inline double const skinDepth =
        std::sqrt(2.0 / (omega * TimeHarmonicMagneticModel::vacuumPermeability * conductivity));

    // Boundary attributes: 1 at x = -d, 2 at x = d, 3 at y = 0, 4 at y = Ly, 5 on the z faces.
    static std::string writeMesh(double halfWidth, int nx, double h)
    {
        auto const name = std::format("th-slab-{}-{}-np{}.mesh", nx, static_cast<int>(halfWidth * 1e6), worldSize());
        return vornel::test::writeSharedMesh(name, [&] {
            auto mesh = mfem::Mesh::MakeCartesian3D(nx, 3, 1, mfem::Element::HEXAHEDRON, 2.0 * halfWidth, 3.0 * h, h);
            for (int v = 0; v < mesh.GetNV(); ++v) mesh.GetVertex(v)[0] -= halfWidth;
            for (int b = 0; b < mesh.GetNBE(); ++b)
            {
                auto const c = vornel::test::boundaryElementCentre(mesh, b);
                int attribute = 5;
                if (c[0] < -halfWidth + 1e-9) attribute = 1;
                else if (c[0] > halfWidth - 1e-9) attribute = 2;
                else if (c[1] < 1e-9) attribute = 3;
                else if (c[1] > 3.0 * h - 1e-9) attribute = 4;
                mesh.SetBdrAttribute(b, attribute);
            }
            mesh.SetAttributes();
            return mesh;
        });
    }

    // `ratio` is d/delta; the element size is delta/4 divided by `elementsPerQuarterDepth`.
    // Without `periodic` the y faces carry zero tangential A instead, which the
    // one-dimensional solution (A along y) meets as well.
    Slab(double ratio, int order, int elementsPerQuarterDepth = 1, bool periodic = true)
    {
        halfWidth = ratio * skinDepth;
        int const nx = std::max(2, static_cast<int>(std::lround(8.0 * ratio))) * elementsPerQuarterDepth;
        h = 2.0 * halfWidth / nx;
        simulation = Simulation::New("time-harmonic-slab");
        SharedList<MergedInterfaceCondition> merged;
        if (periodic)
            merged.push_back(std::make_shared<MergedInterfaceCondition>("periodic-y", Marker(Where::Boundary, {3}),
                                                                        Marker(Where::Boundary, {4})));
        simulation->getDomain()->loadMesh(writeMesh(halfWidth, nx, h), {}, merged,
                                          Mesh::NonConformingOption::defaultOption(), MeshOrdering::NONE,
                                          Partitioning::Balanced);
        model = std::make_shared<TimeHarmonicMagneticModel>(frequency, Marker(Where::Volume, true), order,
                                                            vornel::Electromagnetics::Common::Formulation::A);
        model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
            "copper", Marker(Where::Volume, true), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(conductivity), true));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            "H0", Marker(Where::Boundary, {1, 2}), std::make_shared<CffConstantVector>(0.0, 0.0, 1.0),
            std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
        model->addCondition(
            std::make_shared<NormalMagneticFieldBoundaryCondition>("z faces", Marker(Where::Boundary, {5})));
        if (!periodic)
            model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
                "y faces", Marker(Where::Boundary, {3, 4})));
        simulation->getModelManager()->addModel(model);
    }

    ~Slab() { simulation.reset(); }

    void run(unsigned iterations)
    {
        runSteadyQuietly(*simulation, iterations);
    }

    // Time-averaged ohmic loss per unit area of the x faces: the integral of
    // omega^2 sigma |A|^2 / 2 over the slab, divided by the face area.
    double lossPerArea() const
    {
        auto& a = model->getMagneticVectorPotential().getGridFunction();
        mfem::Vector zeros(3);
        zeros = 0.0;
        mfem::VectorConstantCoefficient zero(zeros);
        double const re = a.real().ComputeL2Error(zero);
        double const im = a.imag().ComputeL2Error(zero);
        return 0.5 * omega * omega * conductivity * (re * re + im * im) / (3.0 * h * h);
    }

    // J_y = -i omega sigma A_y at (x, Ly/2, h/2), the same on every process.
    std::complex<double> currentDensityY(double x) const
    {
        auto& a = model->getMagneticVectorPotential().getGridFunction();
        mfem::ParMesh& mesh = *a.real().ParFESpace()->GetParMesh();
        mfem::DenseMatrix point(3, 1);
        point(0, 0) = std::clamp(x, -halfWidth + 1e-9, halfWidth - 1e-9);
        point(1, 0) = 1.5 * h + 1e-7;
        point(2, 0) = 0.5 * h + 1e-7;
        mfem::Array<int> elements;
        mfem::Array<mfem::IntegrationPoint> ips;
        mesh.FindPoints(point, elements, ips, false);
        double values[3] = {0.0, 0.0, 0.0};
        if (elements[0] >= 0)
        {
            mfem::Vector re, im;
            a.real().GetVectorValue(elements[0], ips[0], re);
            a.imag().GetVectorValue(elements[0], ips[0], im);
            values[0] = re(1);
            values[1] = im(1);
            values[2] = 1.0;
        }
        MPI_Allreduce(MPI_IN_PLACE, values, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        std::complex<double> const A(values[0] / values[2], values[1] / values[2]);
        return std::complex<double>(0.0, -omega * conductivity) * A;
    }

    double halfWidth = 0.0;
    double h = 0.0;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagneticModel> model;
};

} // namespace vornel::test::th
