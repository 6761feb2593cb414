// A conducting sphere in a uniform alternating field H0 z, small against the skin depth:
// the eddy-current loss is pi sigma omega^2 B0^2 a^5 / 15. The mesh is a graded box whose
// central cube of cells is mapped onto the ball, with curved (order-2) cells, the shell of
// cells around it blending back to the box within three radii.
#include "Analysis/MarkerReports.hpp"
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"

#include "TimeHarmonicTestSupport.hpp"

#include <mfem.hpp>

#include <cmath>
#include <numbers>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeHarmonicMagnetic;

namespace {

constexpr double boxHalfWidth = 0.1;
constexpr double grading = 5.0;
constexpr int cells = 8;
constexpr int innerCells = 2; // from the centre to the inner cube's face

double graded(double u)
{
    return boxHalfWidth * std::sinh(grading * u) / std::sinh(grading);
}

// The inner cube's half-width, which is also the sphere's radius.
double sphereRadius()
{
    return graded(2.0 * innerCells / cells);
}

std::string writeSphereBox()
{
    return test::writeSharedMesh(std::format("th-sphere-np{}.mesh", test::worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(cells, cells, cells, mfem::Element::HEXAHEDRON, 2.0, 2.0, 2.0);
        double const c = sphereRadius();
        auto map = [c](mfem::Vector const& u, mfem::Vector& x) {
            double p[3];
            for (int d = 0; d < 3; ++d) p[d] = graded(u(d) - 1.0);
            double const s = std::max({std::abs(p[0]), std::abs(p[1]), std::abs(p[2])});
            double const r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            for (int d = 0; d < 3; ++d)
            {
                if (s <= c)
                {
                    // The cube's surface onto the sphere, the centre left as it is.
                    double const beta = (s / c) * (s / c);
                    x(d) = r > 0.0 ? p[d] * (1.0 - beta + beta * s / r) : 0.0;
                }
                else
                {
                    // The cube's surface moves onto the sphere; the shift dies out by 3 c.
                    double const t = std::min(1.0, (s - c) / (2.0 * c));
                    x(d) = p[d] + (1.0 - t) * (p[d] * c / r - p[d] * c / s);
                }
            }
        };
        mfem::Vector centre(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, centre);
            bool inner = true;
            for (int d = 0; d < 3; ++d) inner = inner && std::abs(centre(d) - 1.0) < 2.0 * innerCells / cells;
            mesh.SetAttribute(e, inner ? 1 : 2);
        }
        mesh.SetAttributes();
        mesh.SetCurvature(2);
        mfem::VectorFunctionCoefficient mapping(3, map);
        mesh.Transform(mapping);
        return mesh;
    });
}

} // namespace

TEST(TimeHarmonicSphere, LowFrequencyLossOfAConductingSphere)
{
    double const sigma = 1.0e6, frequency = 50.0, omega = 2.0 * std::numbers::pi * frequency;
    double const mu0 = TimeHarmonicMagneticModel::vacuumPermeability;
    double const a = sphereRadius();
    ASSERT_GE(boxHalfWidth / a, 10.0);
    ASSERT_LE(a / std::sqrt(2.0 / (omega * mu0 * sigma)), 0.2);

    auto simulation = Simulation::New("time-harmonic-sphere", writeSphereBox());
    auto model = std::make_shared<TimeHarmonicMagneticModel>(frequency, Marker(Where::Volume, true), 2,
                                                             Electromagnetics::Common::Formulation::A);
    for (auto [name, attribute, conductivity] : {std::tuple{"ball", 1, sigma}, {"air", 2, 0.0}})
        model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
            name, Marker(Where::Volume, {attribute}), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(conductivity), conductivity > 0.0));
    model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        "H0", Marker(Where::Boundary, true), std::make_shared<CffConstantVector>(0.0, 0.0, 1.0),
        std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
    simulation->getModelManager()->addModel(model);
    test::th::runSteadyQuietly(*simulation);

    VolumeIntegralReport heating("loss", Marker(Where::Volume, {1}), "Ohmic Heating");
    double const loss = std::get<double>(heating.evaluate().getValue());
    double const B0 = mu0;
    double const exact = std::numbers::pi * sigma * omega * omega * B0 * B0 * std::pow(a, 5) / 15.0;
    EXPECT_NEAR(loss / exact, 1.0, 0.03) << "loss " << loss << ", exact " << exact;
    simulation.reset();
}
