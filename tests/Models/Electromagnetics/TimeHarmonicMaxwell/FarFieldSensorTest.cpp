// The far field of known fields on a closed cube: an infinitesimal z-dipole (I l = 1 A m at
// 1 GHz) radiates eta k I l sin(theta) / (4 pi); a plane wave passing through radiates
// nothing. The fields are projected on the model's space, not solved for.
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellMaterials.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/reports/FarFieldRadiationSensor.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <complex>
#include <format>
#include <functional>
#include <limits>
#include <numbers>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeHarmonicMaxwell;

namespace thmaxwell_farfield {

// eta0 is written out rather than computed, so it must stay equal to sqrt(mu0 / eps0). The dipole
// formulas scale E by eta0 and take k from mu0 eps0; changing one constant alone would leave E and
// H no longer a matching pair.
constexpr double mu0 = 1.25663706212e-6;
constexpr double eps0 = 8.8541878128e-12;
constexpr double eta0 = 376.730313412;
// At 1 GHz k is about 20.96 rad/m and the wavelength about 0.3 m, so the cube of side 0.3 m is one
// wavelength across.
constexpr double frequency = 1e9;
using Complex = std::complex<double>;
using Field = std::function<void(mfem::Vector const&, Complex*)>;

// E of a z-directed current element I l = 1 A m at the origin, time factor exp(i w t).
void dipole(mfem::Vector const& x, Complex* E)
{
    double const k = 2.0 * std::numbers::pi * frequency * std::sqrt(mu0 * eps0);
    // The formulas divide by up to r^3, so neither this function nor dipoleH has a finite value at
    // the origin; they can only be sampled away from it.
    double const r = x.Norml2();
    // Rounding can push cosT * cosT just above 1 near the z axis; the clamp keeps the square root
    // from turning into NaN.
    double const cosT = x(2) / r, sinT = std::sqrt(std::max(0.0, 1.0 - cosT * cosT));
    double const rho = std::hypot(x(0), x(1));
    // On the z axis phi is undefined. Any choice serves, as sinT and with it Et are zero there, so
    // cosP and sinP only multiply zeros.
    double const cosP = rho > 0 ? x(0) / rho : 1.0, sinP = rho > 0 ? x(1) / rho : 0.0;
    Complex const ik(0.0, k);
    Complex const phase = std::exp(-ik * r);
    Complex const Er = eta0 / (2.0 * std::numbers::pi) * (1.0 / (r * r) + 1.0 / (ik * r * r * r)) * phase * cosT;
    // Only the ik / r term survives far away: r |Et| tends to eta0 k sin(theta) / (4 pi), the
    // pattern the tests expect. Er has no 1 / r term and does not radiate.
    Complex const Et =
        eta0 / (4.0 * std::numbers::pi) * (ik / r + 1.0 / (r * r) + 1.0 / (ik * r * r * r)) * phase * sinT;
    // r = (sinT cosP, sinT sinP, cosT), theta = (cosT cosP, cosT sinP, -sinT).
    E[0] = Er * sinT * cosP + Et * cosT * cosP;
    E[1] = Er * sinT * sinP + Et * cosT * sinP;
    E[2] = Er * cosT - Et * sinT;
}

// H of the same current element: H_phi = (ik / r + 1 / r^2) exp(-ikr) sin(theta) / (4 pi).
void dipoleH(mfem::Vector const& x, Complex* H)
{
    double const k = 2.0 * std::numbers::pi * frequency * std::sqrt(mu0 * eps0);
    double const r = x.Norml2();
    // Taken from rho / r, which needs no clamp: there is no subtraction that could go negative.
    double const sinT = std::hypot(x(0), x(1)) / r;
    double const rho = std::hypot(x(0), x(1));
    double const cosP = rho > 0 ? x(0) / rho : 1.0, sinP = rho > 0 ? x(1) / rho : 0.0;
    Complex const ik(0.0, k);
    Complex const Hp = (ik / r + 1.0 / (r * r)) * std::exp(-ik * r) * sinT / (4.0 * std::numbers::pi);
    // The unit vector of phi is (-sinP, cosP, 0), hence the sign here and the zero z component.
    H[0] = -Hp * sinP;
    H[1] = Hp * cosP;
    H[2] = 0.0;
}

// One part of a complex field given by a function of position.
class FieldPart : public VectorEngine<FieldPart>
{
  public:
    // The engine returns real vectors, so a complex field takes two objects, one for each value of
    // `imaginary`.
    FieldPart(Field field, bool imaginary) : VectorEngine(3), field_(std::move(field)), imaginary_(imaginary) {}
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // Working storage is local to the call, so evaluations share no scratch state; x merely
        // wraps xs and allocates nothing.
        double xs[3];
        mfem::Vector x(xs, 3);
        // The field is a function of physical position, while ip holds reference coordinates of
        // the element.
        T.Transform(ip, x);
        Complex values[3];
        field_(x, values);
        V.SetSize(3);
        for (int i = 0; i < 3; ++i) V(i) = imaginary_ ? values[i].imag() : values[i].real();
    }

  private:
    Field field_;
    bool imaginary_;
};

// Unit amplitude, polarised along y and travelling towards +x under the exp(i w t) convention of
// the dipole.
void planeWave(mfem::Vector const& x, Complex* E)
{
    double const k = 2.0 * std::numbers::pi * frequency * std::sqrt(mu0 * eps0);
    E[0] = 0.0;
    E[1] = std::exp(Complex(0.0, -k * x(0)));
    E[2] = 0.0;
}

// The sensors in these tests are handed no model, so a Box has to exist before one is constructed.
struct Box
{
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMaxwellModel> model;

    // With `absorbing` false the model has no AbsorbingBoundaryCondition, the case the sensor's
    // constructor refuses.
    explicit Box(bool absorbing = true, int cells = 6)
    {
        // The name carries the cell count and the process count, so boxes that differ in either do
        // not share a mesh file.
        auto const path = vornel::test::writeSharedMesh(
            std::format("thmaxwell-farfield-{}-np{}.mesh", cells, vornel::test::worldSize()),
            [cells]() -> mfem::Mesh const& {
                // The lambda returns a reference, so the mesh must outlive the call. It is
                // assigned below rather than in the initialiser, which would run once and hand a
                // later box of 6 cells the 5-cell mesh.
                static mfem::Mesh mesh;
                mesh = mfem::Mesh::MakeCartesian3D(cells, cells, cells, mfem::Element::HEXAHEDRON, 0.3, 0.3, 0.3);
                // Moves the cube from [0, 0.3] to [-0.15, 0.15] on each axis, so that it encloses
                // the dipole at the origin.
                mesh.Transform([](mfem::Vector const& x, mfem::Vector& y) {
                    y = x;
                    y -= 0.15;
                });
                return mesh;
            });
        simulation = Simulation::New("thmaxwell-farfield", path);
        model = std::make_shared<TimeHarmonicMaxwellModel>(frequency, Marker(Where::Volume, true), 3);
        model->addMaterial(std::make_shared<TimeHarmonicMaxwellGeneralMaterial>(
            "air", Marker(Where::Volume, true), std::make_shared<ComplexMagneticPermeabilityMethodLinearIsotropic>(1.0 / mu0),
            std::make_shared<ComplexElectricPermittivityMethodLinearIsotropic>(eps0),
            std::make_shared<ComplexElectricConductivityMethodInsulating>()));
        if (absorbing)
            model->addCondition(std::make_shared<AbsorbingBoundaryCondition>("outer", Marker(Where::Boundary, true)));
        simulation->getModelManager()->addModel(model);
        // The tests project onto the field or read the space without a run before it, so the model
        // is initialised here.
        model->initialize(*simulation->getDomain());
    }
    ~Box()
    {
        model.reset();
        simulation.reset();
    }

    // Overwrites both parts of the model's own E through the reference; nothing else in the model
    // is updated.
    void project(Field const& field)
    {
        auto& E = model->getElectricField().getGridFunction();
        for (bool imaginary : {false, true})
        {
            mfem::VectorFunctionCoefficient part(3, [&](mfem::Vector const& x, mfem::Vector& v) {
                Complex values[3];
                field(x, values);
                for (int i = 0; i < 3; ++i) v(i) = imaginary ? values[i].imag() : values[i].real();
            });
            (imaginary ? E.imag() : E.real()).ProjectCoefficient(part);
        }
    }
};

// std::norm is |z|^2, so this is the length of the complex vector, independent of its phase.
double magnitude(ComplexFixedVector const& E)
{
    return std::sqrt(std::norm(E(0)) + std::norm(E(1)) + std::norm(E(2)));
}


TEST(TimeHarmonicMaxwellFarField, DipoleRadiatesItsAnalyticPattern)
{
    // Coarser than the other tests' box: it is solved once.
    Box box(true, 5);
    box.project(dipole);
    // Each sweep is start, stop, step in degrees: polar 0, 45, 90 and azimuthal 0, 90, a 3 by 2
    // grid.
    FarFieldRadiationSensor const sensor("far", 0.0, 90.0, 45.0, 0.0, 90.0, 90.0);
    // A field no solve produced is refused; a solve without sources gives zero, then the
    // dipole's field stands in for a solution.
    EXPECT_THROW(sensor.getRadiationPattern(), ApplicationException);
    box.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    box.simulation->run();
    // The run has replaced the first projection with its own solution, so the dipole must be
    // projected again.
    box.project(dipole);
    auto const pattern = sensor.getRadiationPattern();
    double const k = 2.0 * std::numbers::pi * frequency * std::sqrt(mu0 * eps0);
    double const peak = eta0 * k / (4.0 * std::numbers::pi);
    EXPECT_NEAR(peak, 628.32, 0.01);
    // The tolerance is a share of the peak, about 6.3, because the expected values are 0, 444.3
    // and 628.3 and a relative one would vanish at theta = 0.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 2; ++j)
            EXPECT_NEAR(pattern(i, j), peak * std::sin(sensor.getPolarAngles()[i]), 0.01 * peak) << i << ", " << j;
    auto const intensity = sensor.getRadiationIntensity();
    // Intensity is |E|^2 / (2 eta0), about 524 at the peak. It is checked against the computed
    // pattern, not the analytic one, so the tolerance can be near rounding.
    EXPECT_NEAR(intensity(2, 0), 0.5 * pattern(2, 0) * pattern(2, 0) / eta0, 1e-12 * intensity(2, 0));

    // The same frequency but a new field: the getters keep the stored grid, evaluate takes
    // up the new field.
    box.project(planeWave);
    EXPECT_NEAR(sensor.getRadiationPattern()(2, 0), pattern(2, 0), 1e-12 * peak);
    sensor.evaluate();
    // Entry (2, 0) looks along +x, where the stored dipole value is about 628; a grid left over
    // from before evaluate would fail here.
    EXPECT_LT(magnitude(sensor.getEfar()(2, 0)), 0.01 * peak);
}

// The integrand takes any fields: the dipole's own E and H, integrated over the cube, give its
// pattern without any discretisation of the fields.
TEST(TimeHarmonicMaxwellFarField, StrattonChuIntegrandOfAnyFieldsGivesTheirPattern)
{
    // Only the mesh is used; the model's own field stays out of this test.
    Box box;
    auto& mesh = *box.model->getFeSpace().GetParMesh();
    auto isotropic = [](double value) {
        mfem::DenseMatrix m(3);
        m = 0.0;
        for (int i = 0; i < 3; ++i) m(i, i) = value;
        return std::make_shared<mfem::MatrixConstantCoefficient const>(m);
    };
    double const omega = 2.0 * std::numbers::pi * frequency;
    double const k = omega * std::sqrt(mu0 * eps0);
    double const peak = eta0 * k / (4.0 * std::numbers::pi);
    // Expected magnitudes are 628.3, 444.3 and 0; the last needs the contributions of the whole
    // surface to cancel.
    for (double const theta : {std::numbers::pi / 2, std::numbers::pi / 4, 0.0})
    {
        // The azimuth 0.3 is arbitrary, since the dipole's pattern does not depend on it.
        StrattonChuCoefficient integrand(theta, 0.3, omega, isotropic(eps0), isotropic(1.0 / mu0),
                                         std::make_shared<FieldPart>(dipole, false), std::make_shared<FieldPart>(dipole, true),
                                         std::make_shared<FieldPart>(dipoleH, false),
                                         std::make_shared<FieldPart>(dipoleH, true));
        Complex sum[3] = {};
        ComplexVector value;
        for (int be = 0; be < mesh.GetNBE(); ++be)
        {
            auto& T = *mesh.GetBdrElementTransformation(be);
            auto const& rule = mfem::IntRules.Get(T.GetGeometryType(), 10);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                auto const& ip = rule.IntPoint(q);
                // Must precede T.Weight(), which uses the Jacobian at the point last set.
                T.SetIntPoint(&ip);
                integrand.Eval(value, T, ip);
                // T.Weight() turns reference weights into area: each face is 0.05 by 0.05, so the
                // 216 faces add up to 0.54 m^2.
                for (int c = 0; c < 3; ++c) sum[c] += ip.weight * T.Weight() * value(c);
            }
        }
        // Each process has summed its own boundary elements only; the magnitude may be taken only
        // after the complex parts are added.
        MPI_Allreduce(MPI_IN_PLACE, sum, 3, MPI_CXX_DOUBLE_COMPLEX, MPI_SUM, MPI_COMM_WORLD);
        double const magnitude = std::sqrt(std::norm(sum[0]) + std::norm(sum[1]) + std::norm(sum[2]));
        EXPECT_NEAR(magnitude, peak * std::sin(theta), 1e-3 * peak) << theta;
    }
}

TEST(TimeHarmonicMaxwellFarField, AnglesAndConditionsAreChecked)
{
    {
        // The angles below are valid, so the missing condition is the sole reason for refusal. The
        // block ends this Box before the next is built.
        Box box(false);
        EXPECT_THROW_MSG(FarFieldRadiationSensor("far", 0.0, 90.0, 45.0, 0.0, 0.0, 0.0), ApplicationException,
                         "FarFieldRadiationSensor: No AbsorbingBoundaryCondition found in model conditions.");
    }
    Box box;
    EXPECT_THROW_MSG(FarFieldRadiationSensor("far", 0.0, 90.0, 0.0, 0.0, 0.0, 0.0), ApplicationException,
                     "FarFieldRadiationSensor polar angle: 'step' must be > 0 when 'stop' > 'start'.");
    EXPECT_THROW_MSG(FarFieldRadiationSensor("far", 0.0, 0.0, 0.0, 10.0, 0.0, 0.0), ApplicationException,
                     "FarFieldRadiationSensor azimuthal angle: 'stop' must be >= 'start'.");
    // A stop of 0 with step 0 would break the step rule too; the message shows that the start is
    // checked first.
    EXPECT_THROW_MSG(FarFieldRadiationSensor("far", -1.0, 0.0, 0.0, 0.0, 0.0, 0.0), ApplicationException,
                     "FarFieldRadiationSensor polar angle: 'start' must be >= 0.");
    // A NaN passes the sign checks and fails the sweep's order of its values.
    double const nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW_MSG(FarFieldRadiationSensor("far", nan, 90.0, 45.0, 0.0, 0.0, 0.0), std::invalid_argument,
                     "Stop must be >= start.");
    EXPECT_THROW_MSG(FarFieldRadiationSensor("far", 0.0, 0.0, 0.0, 0.0, 90.0, nan), std::invalid_argument,
                     "Step must be <= stop - start.");
    // Both ends are included: 0, 90, 180. A zero step is accepted when start equals stop and gives
    // one angle.
    FarFieldRadiationSensor const sensor("far", 0.0, 180.0, 90.0, 30.0, 30.0, 0.0);
    EXPECT_EQ(sensor.getPolarAngles().size(), 3u);
    // The getters return radians though the constructor takes degrees.
    EXPECT_DOUBLE_EQ(sensor.getPolarAngles()[2], std::numbers::pi);
    EXPECT_EQ(sensor.getAzimuthalAngles().size(), 1u);
    Properties record;
    sensor.save(record);
    // The object is rebuilt from the class name in its record, so this also needs the sensor to be
    // registered for creation.
    auto const restored = std::dynamic_pointer_cast<FarFieldRadiationSensor>(
        Serialization::getInstance().create(record.load("ClassName").get<std::string>(), record));
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->getName(), "far");
    // Compared without a tolerance: saving and restoring must give back the very same doubles.
    EXPECT_EQ(restored->getPolarAngles(), sensor.getPolarAngles());
    EXPECT_EQ(restored->getAzimuthalAngles(), sensor.getAzimuthalAngles());
}

} // namespace thmaxwell_farfield
