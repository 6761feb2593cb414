// A bump of E in a vacuum box, without sources, under every kind of outer face:
// none of them may ever lend the field energy. Faces without a condition absorb what reaches
// them, so a box with bare faces empties.
#include "Base/Coefficients/CffConstant.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/WaveguidePortCondition.hpp"

#include "TimeDomainMaxwellSupport.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>

using namespace vornel;
using namespace vornel::test::tdmaxwell;

namespace {

using Conditions = std::vector<std::shared_ptr<TimeDomainMaxwellConditionTrait>>;

// The boundary attributes of the cube: 1 z=0, 2 y=0, 3 x=1, 4 y=1, 5 x=0, 6 z=1.
Marker faces(std::vector<int> attributes)
{
    return Marker(Where::Boundary, std::move(attributes));
}

struct BoundaryCase
{
    std::string name;
    std::function<Conditions()> conditions;
    std::optional<bool> empties; // every face lets the field out, or none; unset where some do
};

void PrintTo(BoundaryCase const& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<BoundaryCase> boundaryCases()
{
    auto pec = [](std::string name, std::vector<int> a) {
        return std::make_shared<PerfectElectricConductorCondition>(std::move(name), faces(std::move(a)));
    };
    auto pmc = [](std::string name, std::vector<int> a) {
        return std::make_shared<PerfectMagneticConductorCondition>(std::move(name), faces(std::move(a)));
    };
    return {
        {"Bare", [] { return Conditions{}; }, true},
        {"ElectricWalls", [=] { return Conditions{pec("walls", {1, 2, 3, 4, 5, 6})}; }, false},
        {"MagneticWalls", [=] { return Conditions{pmc("walls", {1, 2, 3, 4, 5, 6})}; }, false},
        {"WallsAndBareEnds", [=] { return Conditions{pec("z", {1, 6}), pmc("y", {2, 4})}; }, std::nullopt},
        {"PassivePortAndBare",
         [] { return Conditions{std::make_shared<WaveguidePortCondition>("port", faces({3}))}; }, true},
        {"SilentInjectionAndBare",
         [] {
             return Conditions{std::make_shared<SurfaceFieldInjectionCondition>(
                 "inlet", faces({5}), FixedVector(0.0, 1.0, 0.0), FixedVector(1.0, 0.0, 0.0),
                 std::make_shared<CffConstantScalar>(0.0))};
         },
         true},
        {"LumpedPortOnTheOuterFaceAndWalls",
         [=] {
             return Conditions{std::make_shared<LumpedPortCondition>("load", faces({3}), 50.0, std::nullopt,
                                                                     std::nullopt, std::nullopt),
                               pec("walls", {1, 2, 4, 5, 6})};
         },
         std::nullopt},
    };
}

// The curl of a Gaussian A_z about the box's centre: free of divergence, so no static part
// stays behind.
std::shared_ptr<CffLambdaVector> gaussianCurl()
{
    return std::make_shared<CffLambdaVector>([](mfem::Vector const& x, mfem::Vector& E) {
        double r2 = 0.0;
        for (int i = 0; i < 3; ++i) r2 += (x(i) - 0.5) * (x(i) - 0.5);
        double const w = 0.02, A = std::exp(-r2 / w);
        E(0) = -2.0 * (x(1) - 0.5) / w * A;
        E(1) = 2.0 * (x(0) - 0.5) / w * A;
        E(2) = 0.0;
    });
}

class TimeDomainMaxwellBoundaryEnergy : public testing::TestWithParam<BoundaryCase>
{
};

INSTANTIATE_TEST_SUITE_P(Faces, TimeDomainMaxwellBoundaryEnergy, testing::ValuesIn(boundaryCases()),
                         [](auto const& info) { return info.param.name; });

// 2 ns steps (each of several stable substeps) over 20 ns: light crosses the box six times,
// and an unstable face would have grown the field by orders of magnitude.
TEST_P(TimeDomainMaxwellBoundaryEnergy, NoStepGainsEnergy)
{
    Cavity cavity(cubeMesh(4), 1);
    cavity.model->clearConditions();
    cavity.model->addConditions(GetParam().conditions());
    cavity.model->setInitialElectricField(gaussianCurl());
    cavity.runner->setTimeStepSize(2e-9);
    cavity.start();
    double const initial = cavity.energy();
    ASSERT_GT(initial, 0.0);
    double previous = initial, largestGain = 0.0;
    for (int step = 0; step < 10; ++step)
    {
        cavity.advance(1);
        double const energy = cavity.energy();
        largestGain = std::max(largestGain, energy / previous - 1.0);
        previous = energy;
    }
    EXPECT_LE(largestGain, 1e-12) << "initial " << initial << " J, final " << previous << " J";
    // Walls keep what the upwind flux between elements does not dissipate; open faces let it go.
    if (!GetParam().empties) return;
    if (*GetParam().empties)
        EXPECT_LT(previous, 1e-2 * initial);
    else
        EXPECT_GT(previous, 1e-2 * initial);
}

// The cube of 4^3 cells with those at x < 1/2 refined once, in place of the cavity's mesh:
// the refined cells on the first processes and the others on the last, so that the faces
// between refinement levels lie on the partition, or (`gathered`) all on the first process.
void refineHalfCube(Cavity& cavity, bool gathered)
{
    auto serial = mfem::Mesh::MakeCartesian3D(4, 4, 4, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    serial.EnsureNCMesh();
    auto x = [](mfem::Mesh& mesh, int e) {
        mfem::Vector centre(3);
        mesh.GetElementCenter(e, centre);
        return centre(0);
    };
    mfem::Array<int> marked;
    for (int e = 0; e < serial.GetNE(); ++e)
        if (x(serial, e) < 0.5) marked.Append(e);
    serial.GeneralRefinement(marked, 1);
    int const ranks = vornel::test::worldSize();
    std::vector<int> partition(static_cast<std::size_t>(serial.GetNE()), gathered ? 0 : ranks - 1);
    if (!gathered && ranks > 1)
        for (int e = 0; e < serial.GetNE(); ++e)
            if (double const at = x(serial, e); at < 0.5)
                partition[static_cast<std::size_t>(e)] = std::min(ranks - 2, static_cast<int>(at / 0.5 * (ranks - 1)));
    cavity.simulation->getDomain()->getMesh()->swap(serial, {}, {}, Mesh::NonConformingOption::defaultOption(),
                                                    &partition, MeshOrdering::NONE);
}

// Every kind of outer face on the half-refined cube, whose outer faces are partly finer
// cells' faces: no step gains energy, and the energies step by step are those of the same
// mesh on one process, but for the time integration's error: the step estimate, and the
// substep count with it, moves with the partition.
TEST_P(TimeDomainMaxwellBoundaryEnergy, NoStepGainsEnergyOnALocallyRefinedMeshAtAnyPartition)
{
    auto run = [](bool gathered) {
        Cavity cavity(cubeMesh(4), 1);
        refineHalfCube(cavity, gathered);
        cavity.model->clearConditions();
        cavity.model->addConditions(GetParam().conditions());
        cavity.model->setInitialElectricField(gaussianCurl());
        cavity.runner->setTimeStepSize(2e-9);
        cavity.start();
        EXPECT_TRUE(cavity.model->getFESpace()->GetParMesh()->Nonconforming());
        std::vector<double> energies{cavity.energy()};
        for (int step = 0; step < 10; ++step)
        {
            cavity.advance(1);
            energies.push_back(cavity.energy());
        }
        return energies;
    };
    auto const balanced = run(false);
    // On one process both partitions put every cell there: a second run would repeat the first.
    auto const gathered = vornel::test::worldSize() == 1 ? balanced : run(true);
    ASSERT_GT(balanced.front(), 0.0);
    for (std::size_t k = 0; k < balanced.size(); ++k)
    {
        EXPECT_NEAR(balanced[k], gathered[k], 1e-4 * balanced.front()) << "step " << k;
        if (k > 0)
        {
            EXPECT_LE(balanced[k], balanced[k - 1] * (1.0 + 1e-12)) << "step " << k;
        }
    }
    // Open faces let the wave out; what stays is the static part that the projection of the
    // bump leaves on cells of two sizes (4.6 % of the energy, level from the fourth step on),
    // which no face radiates. Walls keep what the upwind flux does not dissipate.
    if (!GetParam().empties) return;
    if (*GetParam().empties)
        EXPECT_LT(balanced.back(), 0.05 * balanced.front());
    else
        EXPECT_GT(balanced.back(), 0.1 * balanced.front());
}

// The unit cube with x > 1/2 filled by a second medium (volume attribute 2): the faces z = 0
// and z = 1 border both media.
std::string twoMediaCube()
{
    return vornel::test::writeSharedMesh(std::format("tdmaxwell-two-media-cube-np{}.mesh", vornel::test::worldSize()), []() -> mfem::Mesh const& {
        static mfem::Mesh mesh;
        mesh = mfem::Mesh::MakeCartesian3D(4, 4, 4, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mfem::Vector centre;
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(0) > 0.5 ? 2 : 1);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

struct AbsorberCase
{
    std::string name;
    std::function<std::shared_ptr<TimeDomainMaxwellConditionTrait>(Marker const&)> make;
};

void PrintTo(AbsorberCase const& c, std::ostream* os)
{
    *os << c.name;
}

class TimeDomainMaxwellAbsorberOverTwoMedia : public testing::TestWithParam<AbsorberCase>
{
};

INSTANTIATE_TEST_SUITE_P(
    Absorbers, TimeDomainMaxwellAbsorberOverTwoMedia,
    testing::Values(AbsorberCase{"PassivePort",
                                 [](Marker const& m) { return std::make_shared<WaveguidePortCondition>("port", m); }},
                    AbsorberCase{"SilentInjection",
                                 [](Marker const& m) {
                                     return std::make_shared<SurfaceFieldInjectionCondition>(
                                         "inlet", m, FixedVector(0.0, 1.0, 0.0), FixedVector(0.0, 0.0, 1.0),
                                         std::make_shared<CffConstantScalar>(0.0));
                                 }}),
    [](auto const& info) { return info.param.name; });

// An absorber without a source on faces over two media (eps_r 1 and 6) ends every face in
// the medium behind it, as a face without a condition does: the two runs agree step by step,
// whatever the partition, and neither gains energy.
TEST_P(TimeDomainMaxwellAbsorberOverTwoMedia, EndsEachFaceInItsOwnMedium)
{
    auto run = [](std::shared_ptr<TimeDomainMaxwellConditionTrait> const& absorber) {
        Cavity cavity(twoMediaCube(), 1, TimeSteppingScheme::RK4, {{1, 1.0}, {2, 6.0}});
        cavity.model->clearConditions();
        cavity.model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("walls", faces({2, 3, 4, 5})));
        if (absorber) cavity.model->addCondition(absorber);
        cavity.model->setInitialElectricField(
            std::make_shared<CffLambdaVector>([](mfem::Vector const& x, mfem::Vector& E) {
                double const r2 = (x(0) - 0.5) * (x(0) - 0.5) + (x(1) - 0.5) * (x(1) - 0.5);
                E = 0.0;
                E(1) = std::exp(-r2 / 0.05) * std::sin(std::numbers::pi * x(2));
            }));
        cavity.runner->setTimeStepSize(0.5e-9);
        cavity.start();
        std::vector<double> energies{cavity.model->fieldEnergy()};
        for (int step = 0; step < 20; ++step)
        {
            cavity.advance(1);
            energies.push_back(cavity.model->fieldEnergy());
        }
        return energies;
    };
    Marker const ends = faces({1, 6});
    auto const absorber = GetParam().make(ends);
    auto const bare = run(nullptr);
    auto const absorbed = run(absorber);
    ASSERT_GT(bare.front(), 0.0);
    // Enough leaves that a wrong impedance on either half would show.
    EXPECT_LT(bare.back(), 0.5 * bare.front());
    for (std::size_t k = 0; k < bare.size(); ++k)
    {
        EXPECT_NEAR(absorbed[k], bare[k], 1e-10 * bare.front()) << "step " << k;
        if (k > 0)
        {
            EXPECT_LE(absorbed[k], absorbed[k - 1] * (1.0 + 1e-12)) << "step " << k;
        }
    }
    // No one medium terminates these faces.
    if (auto const* port = dynamic_cast<WaveguidePortCondition const*>(absorber.get()))
    {
        EXPECT_TRUE(std::isnan(port->terminationImpedance()));
    }
}

} // namespace
