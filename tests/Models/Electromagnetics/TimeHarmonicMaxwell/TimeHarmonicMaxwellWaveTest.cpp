// Waves in the channel against their closed forms: a plane wave between a radiating and an
// absorbing end, in a lossless and a lossy medium, standing in front of a perfect conductor,
// launched by a lumped port at unit power, and losing power into a copper wall.
#include "TimeHarmonicMaxwellSupport.hpp"

#include "Core/Mesh/MeshTopology.hpp"

namespace vornel::test::thmaxwell {
namespace {

Complex travelling(double x, Complex k)
{
    return std::exp(Complex(0.0, -1.0) * k * x);
}

// The channel driven by a unit plane wave at x = 0, closed at x = L by `end`.
std::unique_ptr<Channel> drivenChannel(int nx, int order, double sigma,
                                       std::shared_ptr<TimeHarmonicMaxwellConditionTrait> end, double epsr = 1.0)
{
    auto channel = std::make_unique<Channel>(nx, order);
    channel->model->addMaterial(medium("medium", Marker(Where::Volume, true), epsr, sigma));
    channel->model->addCondition(std::make_shared<RadiationBoundaryCondition>(
        "source", Marker(Where::Boundary, {1}), FixedVector(3.0, 0.0, 0.0), FixedVector(1.0, 1.0, 0.0),
        FixedVector(0.0, 0.0, 0.0)));
    channel->model->addCondition(std::move(end));
    return channel;
}

TEST(TimeHarmonicMaxwellWave, PlaneWaveLeavesThroughTheAbsorbingEndAndConvergesAtOrderTwo)
{
    double const k = TimeHarmonicMaxwellModel::twoPi; // 1 m wavelength
    double errors[2];
    for (int level = 0; level < 2; ++level)
    {
        auto channel = drivenChannel(4 << level, 2, 0.0,
                                     std::make_shared<AbsorbingBoundaryCondition>("outlet", Marker(Where::Boundary, {2})));
        channel->run();
        errors[level] = channel->relativeError([&](double x) { return travelling(x, k); });
        if (level == 1)
        {
            // h = lambda / 8; the power density of a unit wave is 1 / (2 eta0).
            EXPECT_LT(errors[1], 1e-2);
            EXPECT_NEAR(channel->meanOver<CffPoyntingVector::CffEngine>(0), 1.3272e-3, 1.3272e-5);
            EXPECT_NEAR(channel->meanOver<CffPoyntingVector::CffEngine>(1), 0.0, 1e-8);
            // H = x cross E / eta0: H_z = e / eta0.
            EXPECT_NEAR(channel->meanOver<CffMagneticFieldReal::CffEngine>(2) * eta0,
                        channel->meanOver<CffElectricFieldReal::CffEngine>(1), 2e-2);
        }
    }
    EXPECT_GT(std::log2(errors[0] / errors[1]), 1.8) << errors[0] << " " << errors[1];
}

TEST(TimeHarmonicMaxwellWave, LossyMediumDecaysAlongTheWave)
{
    double const omega = TimeHarmonicMaxwellModel::twoPi * c0;
    double const sigma = omega * eps0; // loss tangent 1
    Complex const k = omega * std::sqrt(mu0 * Complex(eps0, -sigma / omega));
    auto channel = drivenChannel(16, 2, sigma,
                                 std::make_shared<AbsorbingBoundaryCondition>("outlet", Marker(Where::Boundary, {2})));
    channel->run();
    EXPECT_LT(k.imag(), 0.0);
    EXPECT_LT(channel->relativeError([&](double x) { return travelling(x, k); }), 1e-2);
    double const first = channel->meanOver<CffPoyntingVector::CffEngine>(0);
    EXPECT_GT(first, 0.0);
}

// A plasma below its plasma frequency, relative permittivity -3: the wave the radiating end
// drives in is evanescent, exp(-alpha x) with alpha = k0 sqrt(3), and the absorbing end takes
// it as it comes.
TEST(TimeHarmonicMaxwellWave, NegativePermittivityGivesAnEvanescentField)
{
    double const alpha = TimeHarmonicMaxwellModel::twoPi * std::sqrt(3.0);
    auto channel = drivenChannel(
        32, 2, 0.0, std::make_shared<AbsorbingBoundaryCondition>("outlet", Marker(Where::Boundary, {2})), -3.0);
    MeshTopology topology(*channel->simulation->getDomain()->getMesh()->getParMesh());
    ValidationContext context(topology, *channel->simulation->getModelManager());
    EXPECT_TRUE(channel->model->validate(context).getIssues().empty());
    channel->run();
    EXPECT_LT(channel->relativeError([&](double x) { return Complex(std::exp(-alpha * x)); }), 1e-2);
}

// The radiating end at x = 0 with degenerate vectors: a zero wave vector drives the
// tangential polarization at phase 1, half the data of a wave coming in along x, so half its
// field; a polarization that is zero or along the wave vector drives nothing.
TEST(TimeHarmonicMaxwellWave, DegenerateIncidentVectorsDriveAsTheirDataSays)
{
    double const k = TimeHarmonicMaxwellModel::twoPi;
    struct Case
    {
        FixedVector kuv, euv;
        double amplitude;
    };
    for (auto const& [kuv, euv, amplitude] :
         {Case{FixedVector::Null, FixedVector(0.0, 2.0, 0.0), 0.5}, Case{FixedVector(1.0, 0.0, 0.0), FixedVector::Null, 0.0},
          Case{FixedVector(1.0, 0.0, 0.0), FixedVector(3.0, 0.0, 0.0), 0.0}})
    {
        auto channel = std::make_unique<Channel>(8, 2);
        channel->model->addMaterial(medium("vacuum", Marker(Where::Volume, true)));
        channel->model->addCondition(std::make_shared<RadiationBoundaryCondition>(
            "source", Marker(Where::Boundary, {1}), kuv, euv, FixedVector::Null));
        channel->model->addCondition(
            std::make_shared<AbsorbingBoundaryCondition>("outlet", Marker(Where::Boundary, {2})));
        channel->run();
        auto const& field = channel->model->getElectricField().getGridFunction();
        double const largest = std::max(mfem::GlobalLpNorm(mfem::infinity(), field.real().Normlinf(), MPI_COMM_WORLD),
                                        mfem::GlobalLpNorm(mfem::infinity(), field.imag().Normlinf(), MPI_COMM_WORLD));
        if (amplitude == 0.0)
            EXPECT_EQ(largest, 0.0);
        else
            EXPECT_LT(channel->relativeError([&](double x) { return amplitude * travelling(x, k); }), 1e-2);
    }
}

TEST(TimeHarmonicMaxwellWave, StandingWaveInFrontOfAPerfectConductor)
{
    double const k = TimeHarmonicMaxwellModel::twoPi;
    // 0.9 wavelengths: no node of the standing wave on the driven end.
    auto channel = std::make_unique<Channel>(8, 2, 0.9);
    channel->model->addMaterial(medium("vacuum", Marker(Where::Volume, true)));
    channel->model->addCondition(std::make_shared<RadiationBoundaryCondition>(
        "source", Marker(Where::Boundary, {1}), FixedVector(1.0, 0.0, 0.0), FixedVector(0.0, 1.0, 0.0),
        FixedVector(0.0, 0.0, 0.0)));
    channel->model->addCondition(std::make_shared<PerfectElectricConductorCondition>("end", Marker(Where::Boundary, {2})));
    channel->run();
    double const L = channel->length;
    EXPECT_LT(channel->relativeError([&](double x) {
        return travelling(x, k) - std::exp(Complex(0.0, 1.0) * k * (x - 2.0 * L));
    }),
              1e-2);
    // All power comes back.
    EXPECT_NEAR(channel->meanOver<CffPoyntingVector::CffEngine>(0), 0.0, 1e-6);
}

TEST(TimeHarmonicMaxwellWave, LumpedPortLaunchesUnitPower)
{
    double const k = TimeHarmonicMaxwellModel::twoPi;
    auto channel = std::make_unique<Channel>(8, 2);
    channel->model->addMaterial(medium("vacuum", Marker(Where::Volume, true)));
    // Any length of the given vector; the port scales it to unit power.
    auto port = std::make_shared<LumpedPortCondition>("port", Marker(Where::Boundary, {1}), eta0,
                                                      FixedVector(0.0, 5.0, 0.0));
    channel->model->addCondition(port);
    channel->model->addCondition(std::make_shared<AbsorbingBoundaryCondition>("outlet", Marker(Where::Boundary, {2})));
    channel->run();
    double const area = channel->h * channel->h;
    double const amplitude = std::sqrt(2.0 * eta0 / area);
    FixedVector const& incident = port->getIncidentElectricField();
    EXPECT_NEAR(incident(1), amplitude, 1e-9 * amplitude);
    EXPECT_EQ(incident(0), 0.0);
    EXPECT_LT(channel->relativeError([&](double x) { return amplitude * travelling(x, k); }), 1e-2);
    EXPECT_NEAR(channel->meanOver<CffPoyntingVector::CffEngine>(0) * area, 1.0, 1e-2);
}

TEST(TimeHarmonicMaxwellWave, CopperWallAbsorbsItsSurfaceResistanceTimesHSquaredOverTwo)
{
    double const frequency = 1e9;
    auto channel = std::make_unique<Channel>(16, 2, 1.0, frequency);
    double const sigma = 5.8e7;
    channel->model->addMaterial(medium("vacuum", Marker(Where::Volume, true)));
    channel->model->addCondition(std::make_shared<RadiationBoundaryCondition>(
        "source", Marker(Where::Boundary, {1}), FixedVector(1.0, 0.0, 0.0), FixedVector(0.0, 1.0, 0.0),
        FixedVector(0.0, 0.0, 0.0)));
    channel->model->addCondition(
        SurfaceImpedanceCondition::Constant("copper", Marker(Where::Boundary, {2}), 1.0, 1.0, sigma));
    channel->run();

    // The flux into the wall, S.n over its faces, per unit area.
    CffPoyntingVectorNormal::CffEngine normal(*channel->model);
    mfem::ParMesh& mesh = *channel->model->getFeSpace().GetParMesh();
    double sums[2] = {0.0, 0.0};
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        if (mesh.GetBdrAttribute(be) != 2) continue;
        auto& T = *mesh.GetBdrElementTransformation(be);
        auto const& rule = mfem::IntRules.Get(T.GetGeometryType(), 6);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            sums[0] += normal.Eval(T, ip) * ip.weight * T.Weight();
            sums[1] += ip.weight * T.Weight();
        }
    }
    MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    double const omega = TimeHarmonicMaxwellModel::twoPi * frequency;
    double const resistance = std::sqrt(omega * mu0 / (2.0 * sigma));
    double const tangentialH = 2.0 / eta0; // the wall reflects almost all of the unit wave
    double const expected = 0.5 * resistance * tangentialH * tangentialH;
    EXPECT_NEAR(expected, 1.163e-7, 1e-10);
    EXPECT_NEAR(sums[0] / sums[1], expected, 0.02 * expected);
}

} // namespace
} // namespace vornel::test::thmaxwell
