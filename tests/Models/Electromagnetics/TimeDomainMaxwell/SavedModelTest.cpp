// What a saved time-domain Maxwell simulation brings back: its conditions, layers and initial
// field, so that a loaded run gives the original one's answer, and a reset that returns the
// model to its initial condition, so that a second run repeats the first.
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "Base/Coefficients/CffTimeSignals.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Types/Value.hpp"
#include "Analysis/MarkerReports.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/WaveguidePortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellPmlMaterial.hpp"

#include "TimeDomainMaxwellSupport.hpp"

using namespace vornel;
using namespace vornel::test::tdmaxwell;

namespace {

// A waveform of the script's own class, which no record can hold.
class UnsavedWaveform : public CffScalarVariableTrait
{
  public:
    std::string_view getName() const override { return "script pulse"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override
    {
        return std::make_shared<CffConstantScalar::CffEngine>(1.0);
    }
};

template <typename T>
std::shared_ptr<T> restoredFrom(SerializationTrait const& original)
{
    Properties record;
    original.save(record);
    return restored<T>(record);
}

nlohmann::json recordOf(SerializationTrait const& object)
{
    Properties record;
    object.save(record);
    return record.getJson();
}

std::string const cavityField = "[0, sin(pi * {Position}.x) * sin(pi * {Position}.z), 0]";

} // namespace

// Each condition and the layer come back from the registry with what they were made from.
TEST(TimeDomainMaxwellRecords, ConditionsAndLayersComeBackWhole)
{
    Marker const faces(Where::Boundary, {2, 3});
    auto const pulse = std::make_shared<CffGaussianPulse>(1.0, 9e9, 0.35e-9, 1.4e-9, 0.0);
    std::vector<std::shared_ptr<SerializationTrait>> const originals{
        std::make_shared<PerfectElectricConductorCondition>("walls", faces),
        std::make_shared<PerfectMagneticConductorCondition>("symmetry", Marker(Where::Boundary, {4})),
        std::make_shared<WaveguidePortCondition>("passive", faces),
        std::make_shared<WaveguidePortCondition>("driven", faces, 1, 10e9, pulse),
        std::make_shared<LumpedPortCondition>("lumped", faces, 50.0, FixedVector(0.0, 0.0, 2.0),
                                              FixedVector(1.0, 0.0, 0.0), pulse),
        std::make_shared<SurfaceFieldInjectionCondition>("plane wave", faces, FixedVector(0.0, 1.0, 0.0),
                                                         FixedVector(1.0, 0.0, 0.0), pulse),
        std::make_shared<TimeDomainMaxwellPmlMaterial>("layer", Marker(Where::Volume, {2}))};
    for (auto const& original : originals)
    {
        auto const record = recordOf(*original);
        SCOPED_TRACE(record.dump());
        auto const copy = restored<SerializationTrait>(Properties(record));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(recordOf(*copy), record);
    }
    auto const driven = restored<WaveguidePortCondition>(Properties(recordOf(*originals[3])));
    EXPECT_EQ(driven->getModeIndex(), 1);
    EXPECT_EQ(driven->getFrequency(), 10e9);
    ASSERT_TRUE(driven->portWaveform().has_value());
    EXPECT_EQ((*driven->portWaveform())->getName(), pulse->getName());

    // A waveform no record can hold is named at save, in the simulation's log; the port comes
    // back passive.
    auto simulation = Simulation::New("tdmaxwell-records", cubeMesh(2));
    vornel::test::OutputCapture capture;
    WaveguidePortCondition const scripted("scripted", faces, 0, 10e9, std::make_shared<UnsavedWaveform>());
    auto const passive = restoredFrom<WaveguidePortCondition>(scripted);
    std::string const log = capture.text();
    EXPECT_FALSE(passive->portWaveform().has_value());
    if (vornel::test::worldRank() == 0)
    {
        EXPECT_NE(log.find("[WARNING] Waveguide port [scripted]: the waveform \"script pulse\" cannot be saved, so a "
                           "loaded simulation runs without it; set it again after loading."),
                  std::string::npos)
            << log;
    }
    simulation.reset();
}

namespace {

// The cavity of the support, started from an expression a record can hold, with a report on a
// user function of the field; its answer is E_y integrated over the cube after 20 steps.
struct SavedCavity
{
    explicit SavedCavity(std::string const& name) : cavity(cubeMesh(2), 2)
    {
        cavity.model->setInitialElectricField(std::make_shared<CffExpressionVector>(cavityField));
        registerEy();
        cavity.simulation->getReportManager()->addReport(
            std::make_shared<VolumeIntegralReport>("Ey integral", Marker(Where::Volume, true), "Ey"));
        cavity.simulation->setRunner(std::make_shared<UnsteadyRunner>(20 * 2e-11, 2e-11, 1));
        file = std::format("tdmaxwell-{}-np{}.json", name, vornel::test::worldSize());
    }

    // No record holds a user function: a loaded simulation has it once it is registered again.
    void registerEy()
    {
        cavity.simulation->getCoefficientManager()->registerUserCff(
            "Ey", std::make_shared<CffExpressionScalar>("{Electric Field}.y"));
    }

    double run()
    {
        vornel::test::OutputCapture capture;
        cavity.simulation->run();
        return cavity.simulation->getReportManager()->getReport("Ey integral")->evaluate().Scalar();
    }

    Cavity cavity;
    std::string file;
};

} // namespace

TEST(TimeDomainMaxwellRecords, ALoadedSimulationRunsAsTheOriginal)
{
    SavedCavity saved("saved-cavity");
    saved.cavity.simulation->saveProperties(saved.file);
    double const original = saved.run();
    EXPECT_GT(std::abs(original), 0.1);

    saved.cavity.simulation->loadFromFile(saved.file);
    auto const loaded = saved.cavity.simulation->getModelManager()->has<TimeDomainMaxwellModel>(true);
    ASSERT_EQ(loaded->getConditions().size(), 1u);
    EXPECT_EQ(loaded->getConditions().front()->getName(), "walls");
    saved.registerEy();
    EXPECT_NEAR(saved.run(), original, 1e-10 * std::abs(original));
}

TEST(TimeDomainMaxwellRecords, AResetRunRepeatsTheFirst)
{
    SavedCavity saved("reset-cavity");
    double const first = saved.run();
    {
        // Without a reset the finished runner has nothing left to run.
        vornel::test::OutputCapture capture;
        saved.cavity.simulation->run();
    }
    saved.cavity.simulation->reset();
    EXPECT_NEAR(saved.run(), first, 1e-12 * std::abs(first));
}

// What a record cannot hold is named when it is saved, and a report that needs it says why it
// is missing after the load.
TEST(TimeDomainMaxwellRecords, WhatCannotBeSavedIsNamed)
{
    SavedCavity saved("unsaved-cavity");
    saved.cavity.model->setInitialElectricField(
        std::make_shared<CffLambdaVector>([](mfem::Vector const& x, mfem::Vector& E) { cavityE(x, E, 0.0); }));
    // No user function is saved: a loaded simulation lacks it until the script registers it again.
    auto const& functions = *saved.cavity.simulation->getCoefficientManager();
    saved.cavity.simulation->getCoefficientManager()->registerUserCff("Ey", functions.getCffVector("Electric Field"));
    std::string log;
    {
        vornel::test::OutputCapture capture;
        saved.cavity.simulation->saveProperties(saved.file);
        log = capture.text();
    }
    if (vornel::test::worldRank() == 0)
    {
        EXPECT_NE(log.find("[WARNING] TimeDomainMaxwellModel: the initial electric field \"CffLambdaVector\" cannot be "
                           "saved, so a loaded simulation runs without it; set it again after loading."),
                  std::string::npos)
            << log;
    }
    // The report says what the loaded run lacks.
    saved.cavity.simulation->loadFromFile(saved.file);
    EXPECT_THROW_MSG(saved.run(), std::runtime_error, "Coefficient function \"Ey\" not found.");
}
