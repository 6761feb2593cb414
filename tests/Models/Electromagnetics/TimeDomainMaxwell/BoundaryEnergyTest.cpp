// A bump of E in a vacuum box, without sources, under every kind of outer face:
// none of them may ever lend the field energy. Faces without a condition absorb what reaches
// them, so a box with bare faces empties.
#include "Base/Coefficients/CffConstant.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/WaveguidePortCondition.hpp"

#include "TimeDomainMaxwellSupport.hpp"

#include <algorithm>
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
    cavity.model->setInitialElectricField(std::make_shared<CffLambdaVector>([](mfem::Vector const& x, mfem::Vector& E) {
        // The curl of a Gaussian A_z: free of divergence, so no static part stays behind.
        double r2 = 0.0;
        for (int i = 0; i < 3; ++i) r2 += (x(i) - 0.5) * (x(i) - 0.5);
        double const w = 0.02, A = std::exp(-r2 / w);
        E(0) = -2.0 * (x(1) - 0.5) / w * A;
        E(1) = 2.0 * (x(0) - 0.5) / w * A;
        E(2) = 0.0;
    }));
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

} // namespace
