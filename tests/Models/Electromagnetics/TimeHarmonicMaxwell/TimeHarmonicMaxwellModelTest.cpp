// What the time-harmonic Maxwell model promises besides the physics: a second solve and a
// second form pass change nothing, a failed solve loses nothing, faces read the material of
// the volume beside them, records restore what was saved, and bad input is refused by name.
#include "TimeHarmonicMaxwellSupport.hpp"
#include "../TimeDomainMaxwell/TimeDomainMaxwellSupport.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Support/ApplicationException.hpp"

#include "SerializationTestUtils.hpp"

#include <cmath>
#include <format>
#include <utility>
#include <limits>
#include <string>

namespace vornel::test::thmaxwell {
namespace {

std::vector<std::string> issueTexts(Validation const& validation)
{
    std::vector<std::string> texts;
    for (auto const& issue : validation.getIssues()) texts.push_back(issue.message);
    return texts;
}

// The plane-wave channel with a radiating and an absorbing end.
std::unique_ptr<Channel> planeWave(FixedVector const& zeroPhase = FixedVector::Null)
{
    auto channel = std::make_unique<Channel>(4, 1);
    channel->model->addMaterial(medium("vacuum", Marker(Where::Volume, true)));
    channel->model->addCondition(std::make_shared<RadiationBoundaryCondition>(
        "source", Marker(Where::Boundary, {1}), FixedVector(1.0, 0.0, 0.0), FixedVector(0.0, 1.0, 0.0), zeroPhase));
    channel->model->addCondition(std::make_shared<AbsorbingBoundaryCondition>("outlet", Marker(Where::Boundary, {2})));
    return channel;
}

double fieldNorm(TimeHarmonicMaxwellModel const& model)
{
    auto const& e = model.getElectricField().getGridFunction();
    double sums[1] = {mfem::InnerProduct(MPI_COMM_WORLD, e.real(), e.real()) +
                      mfem::InnerProduct(MPI_COMM_WORLD, e.imag(), e.imag())};
    return std::sqrt(sums[0]);
}

TEST(TimeHarmonicMaxwellModel, RepeatedSolvesAndFormPassesLeaveTheConvergedField)
{
    auto channel = planeWave();
    auto& model = *channel->model;
    channel->run();
    double const norm = fieldNorm(model);
    ASSERT_GT(norm, 0.0);

    // From the converged field a solve corrects nothing.
    auto const again = model.solve();
    ASSERT_TRUE(again.has_value());
    EXPECT_LT(*again, 1e-10);
    EXPECT_NEAR(fieldNorm(model), norm, 1e-10 * norm);

    // The manager's second pass asks for the forms again: they come once.
    auto& forms = model.getWeakFormManager();
    std::size_t const bilinear = forms.getBilinearForms().size();
    std::size_t const linear = forms.getLinearForms().size();
    EXPECT_EQ(bilinear, 3u + 1u + 1u); // three volume terms, the two ends' admittance
    EXPECT_EQ(linear, 1u);
    model.clearForms();
    model.registerForms(*channel->simulation->getModelManager(), true);
    EXPECT_EQ(forms.getBilinearForms().size(), bilinear);
    EXPECT_EQ(forms.getLinearForms().size(), linear);

    // A new frequency zeroes the field and registers the forms anew, once; the first solve
    // from zero changes the field by all of itself.
    model.setFrequency(0.8 * c0);
    EXPECT_EQ(fieldNorm(model), 0.0);
    EXPECT_EQ(forms.getBilinearForms().size(), bilinear);
    auto const first = model.solve();
    ASSERT_TRUE(first.has_value());
    EXPECT_DOUBLE_EQ(*first, 1.0);
}

TEST(TimeHarmonicMaxwellModel, NonFiniteSolutionIsRefusedBeforeTheFieldChanges)
{
    auto channel = planeWave();
    auto& model = *channel->model;
    channel->run();
    double const norm = fieldNorm(model);
    // Every number is finite, but the phase k (x - x0) at a zero-phase point this far away
    // overflows, and the load with it.
    model.addCondition(std::make_shared<RadiationBoundaryCondition>(
        "broken", Marker(Where::Boundary, {1}), FixedVector(1.0, 0.0, 0.0), FixedVector(0.0, 1.0, 0.0),
        FixedVector(-1.7e308, 0.0, 0.0)));
    model.clearForms();
    model.registerForms(*channel->simulation->getModelManager(), true);
    try
    {
        model.solve();
        FAIL() << "a non-finite solution was accepted";
    }
    catch (InvalidSolutionNormException const& e)
    {
        EXPECT_STREQ(e.what(), "The norm of the solution is not a finite number.");
    }
    EXPECT_NEAR(fieldNorm(model), norm, 1e-12 * norm);
}

// Boundary attribute 1 (x = 0) lies on the vacuum of volume attribute 2, boundary attribute 2
// (x = L) on the dielectric of volume attribute 1: a lookup by the boundary attribute would
// swap them.
TEST(TimeHarmonicMaxwellModel, FacesReadTheMaterialOfTheVolumeBesideThem)
{
    Channel channel(4, 1, 1.0, c0, 0.5, 2);
    auto& model = *channel.model;
    model.addMaterial(medium("dielectric", Marker(Where::Volume, {1}), 4.0));
    model.addMaterial(medium("vacuum", Marker(Where::Volume, {2})));
    auto port = std::make_shared<LumpedPortCondition>("port", Marker(Where::Boundary, {1}), eta0,
                                                      FixedVector(0.0, 1.0, 0.0));
    model.addCondition(port);
    model.addCondition(std::make_shared<AbsorbingBoundaryCondition>("outlet", Marker(Where::Boundary, {2})));
    channel.run();

    double const omega = channel.omega();
    double const area = channel.h * channel.h;
    EXPECT_NEAR(port->getIncidentElectricField()(1), std::sqrt(2.0 * eta0 / area), 1e-9 * std::sqrt(eta0 / area));
    auto const admittance = makeBoundaryAdmittance(model);
    mfem::ParMesh& mesh = *model.getFeSpace().GetParMesh();
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        int const attribute = mesh.GetBdrAttribute(be);
        if (attribute > 2) continue;
        auto& T = *mesh.GetBdrElementTransformation(be);
        auto const& ip = mfem::Geometries.GetCenter(T.GetGeometryType());
        T.SetIntPoint(&ip);
        double const expected = omega / eta0 * (attribute == 1 ? 1.0 : 2.0);
        EXPECT_NEAR(const_cast<mfem::Coefficient&>(*admittance.second).Eval(T, ip), expected, 1e-9 * expected);
        EXPECT_EQ(const_cast<mfem::Coefficient&>(*admittance.first).Eval(T, ip), 0.0);
    }
}

TEST(TimeHarmonicMaxwellModel, RecordsRestoreWhatWasSaved)
{
    Channel channel(4, 2);
    auto& model = *channel.model;
    FixedMatrix permittivity = FixedMatrix::Null;
    for (int i = 0; i < 3; ++i) permittivity(i, i) = 2.0 * eps0;
    FixedMatrix reluctivity = FixedMatrix::Null;
    for (int i = 0; i < 3; ++i) reluctivity(i, i) = 1.0 / mu0;
    model.addMaterial(std::make_shared<TimeHarmonicMaxwellGeneralMaterial>(
        "tensors", Marker(Where::Volume, {1}),
        std::make_shared<ComplexMagneticPermeabilityMethodConstantTensor>(reluctivity),
        std::make_shared<ComplexElectricPermittivityMethodConstantTensor>(permittivity),
        std::make_shared<ComplexElectricConductivityMethodConstantTensor>(FixedMatrix::Null)));
    model.addMaterial(medium("lossy", Marker(Where::Volume, {2}), 3.0, 0.5));
    model.addCondition(std::make_shared<RadiationBoundaryCondition>(
        "source", Marker(Where::Boundary, {1}), FixedVector(1.0, 0.0, 0.0), FixedVector(0.0, 1.0, 0.0),
        FixedVector(0.1, 0.2, 0.3)));
    model.addCondition(std::make_shared<AbsorbingBoundaryCondition>("outlet", Marker(Where::Boundary, {2})));
    model.addCondition(SurfaceImpedanceCondition::Constant("wall", Marker(Where::Boundary, {2}), 1.0, 1.0, 5.8e7));
    model.addCondition(std::make_shared<LumpedPortCondition>("port", Marker(Where::Boundary, {2}), 50.0,
                                                             FixedVector(0.0, 2.0, 0.0)));

    Properties record;
    model.save(record);
    for (auto const* key : {"Order", "Marker", "Frequency", "Materials", "Conditions"})
        EXPECT_TRUE(record.getJson().contains(key)) << key;
    auto restored = test::roundTrip<TimeHarmonicMaxwellModel>(model);
    ASSERT_TRUE(restored);
    Properties again;
    restored->save(again);
    EXPECT_EQ(record.getJson(), again.getJson());
    EXPECT_EQ(restored->getConditions().size(), model.getConditions().size());

    // A material where a condition belongs is refused by its class name.
    nlohmann::json broken = record.getJson();
    broken["Conditions"].push_back(broken["Materials"][0]);
    EXPECT_THROW(
        {
            try
            {
                TimeHarmonicMaxwellModel bad{Properties(broken)};
            }
            catch (std::runtime_error const& e)
            {
                EXPECT_EQ(std::string(e.what()),
                          "Could not restore object of type "
                          "\"electromagnetism.TimeHarmonicMaxwell.TimeHarmonicMaxwellGeneralMaterial\".");
                throw;
            }
        },
        std::runtime_error);
}

TEST(TimeHarmonicMaxwellModel, BadInputIsRefusedNamingTheObject)
{
    Channel channel(4, 1);
    auto& model = *channel.model;
    MeshTopology topology(*channel.simulation->getDomain()->getMesh()->getParMesh());
    ValidationContext context(topology, *channel.simulation->getModelManager());

    // No materials, a condition on a volume; any frequency a record can hold is taken, and one
    // that is no number, which the record would write as null, is refused at once.
    EXPECT_THROW_MSG(TimeHarmonicMaxwellModel(std::nan(""), Marker(Where::Volume, true), 1), ValueRefused,
                     "TimeHarmonicMaxwellModel: frequency is nan; it must be a finite number.");
    for (double const frequency : {0.0, -1.0})
        EXPECT_EQ(TimeHarmonicMaxwellModel(frequency, Marker(Where::Volume, true), 1).getFrequency(), frequency);
    TimeHarmonicMaxwellModel empty(1.0, Marker(Where::Volume, true), 1);
    empty.addCondition(std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Volume, {1})));
    auto const texts = issueTexts(empty.validate(context));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "ModelManager: Model 'Time-Harmonic Maxwell' has inconsistent domain and material definitions.",
                         "The marker is not supported by the condition walls"}));
    // Every order from 1 up has a space; the validation names only one below.
    for (int const order : {0, 9, 12})
    {
        TimeHarmonicMaxwellModel ordered(1.0, Marker(Where::Volume, true), order);
        ordered.addMaterial(medium("air", Marker(Where::Volume, true)));
        EXPECT_EQ(issueTexts(ordered.validate(context)),
                  order == 0 ? std::vector<std::string>{"TimeHarmonicMaxwellModel 'Time-Harmonic Maxwell': the element "
                                                        "order 0 is not a whole number of at least 1."}
                             : std::vector<std::string>{})
            << order;
    }
    EXPECT_THROW_MSG(model.setFrequency(std::numeric_limits<double>::infinity()), ValueRefused,
                     "TimeHarmonicMaxwellModel: frequency is inf; it must be a finite number.");
    model.setFrequency(-1.0);
    EXPECT_EQ(model.getFrequency(), -1.0);

    // A material without a method says which one it lacks.
    TimeHarmonicMaxwellGeneralMaterial bare("bare", Marker(Where::Volume, true),
                                            std::make_shared<ComplexMagneticPermeabilityMethodLinearIsotropic>(1.0),
                                            nullptr, std::make_shared<ComplexElectricConductivityMethodInsulating>());
    EXPECT_EQ(issueTexts(bare.validate(context)),
              std::vector<std::string>{"TimeHarmonicMaxwellGeneralMaterial 'bare': no electric permittivity method is set."});
    auto restoredBare = test::roundTrip<TimeHarmonicMaxwellMaterialTrait>(bare);
    EXPECT_THROW(restoredBare->getPermittivity(), std::runtime_error);

    // A surface impedance without one of its functions.
    auto const mu = std::make_shared<CffConstantScalar>(mu0);
    try
    {
        SurfaceImpedanceCondition wall("wall", Marker(Where::Boundary, {2}), mu, nullptr, mu);
        FAIL() << "a missing function was accepted";
    }
    catch (ApplicationException const& e)
    {
        EXPECT_STREQ(e.what(), "SurfaceImpedanceCondition 'wall': the electric permittivity function is missing.");
    }

    // Any impedance is taken; a port without a field carries no power to scale to one watt,
    // which the port finds where it measures it, on every process alike.
    LumpedPortCondition const shorted("port", Marker(Where::Boundary, {1}), 0.0, FixedVector(0.0, 1.0, 0.0));
    EXPECT_EQ(shorted.getSurfaceImpedance(), 0.0);
    model.addMaterial(medium("vacuum", Marker(Where::Volume, true)));
    model.initialize(*channel.simulation->getDomain());
    LumpedPortCondition dead("port", Marker(Where::Boundary, {1}), -50.0, FixedVector::Null);
    EXPECT_THROW_MSG(dead.initialize(model), ApplicationException, "LumpedPortCondition 'port': non-positive port power.");
    // A record holds numbers only.
    EXPECT_THROW_MSG(LumpedPortCondition("port", Marker(Where::Boundary, {1}), 50.0,
                                         FixedVector(std::nan(""), 0.0, 0.0)),
                     ValueRefused,
                     "LumpedPortCondition 'port': incident_electric_field_vector is (nan, 0, 0); it must be a finite "
                     "number.");
}

// A plane wave along x fills a cube whose faces radiate it in; every condition on the sheet
// of faces at x = 1/2 between its elements either changes the field there or is refused by
// validation, naming it. The perfect magnetic conductor, natural, would change nothing.
TEST(TimeHarmonicMaxwellModel, ConditionsOnFacesInsideTheMeshActOrAreRefused)
{
    auto const mesh = tdmaxwell::boxWithInteriorFaces("thmaxwell-sheet", 4, 0.0, 1.0,
                                                      [](int axis, double coordinate, double const*) {
                                                          return axis == 0 && std::abs(coordinate - 0.5) < 1e-12 ? 2 : 0;
                                                      });
    auto solve = [&](std::shared_ptr<TimeHarmonicMaxwellConditionTrait> const& sheet) {
        auto simulation = Simulation::New("thmaxwell-sheet", mesh);
        auto model = std::make_shared<TimeHarmonicMaxwellModel>(c0, Marker(Where::Volume, true), 1);
        model->addMaterial(medium("vacuum", Marker(Where::Volume, true)));
        model->addCondition(std::make_shared<RadiationBoundaryCondition>(
            "outside", Marker(Where::Boundary, {1}), FixedVector(1.0, 0.0, 0.0), FixedVector(0.0, 1.0, 0.0),
            FixedVector::Null));
        if (sheet) model->addCondition(sheet);
        simulation->getModelManager()->addModel(model);
        MeshTopology topology(*simulation->getDomain()->getMesh()->getParMesh());
        ValidationContext context(topology, *simulation->getModelManager());
        auto texts = issueTexts(model->validate(context));
        double norm = 0.0;
        if (texts.empty())
        {
            simulation->setRunner(std::make_shared<SteadyRunner>(1u));
            testing::internal::CaptureStdout();
            simulation->run();
            testing::internal::GetCapturedStdout();
            norm = fieldNorm(*model);
        }
        model.reset();
        simulation.reset();
        return std::pair{texts, norm};
    };
    double const free = solve(nullptr).second;
    ASSERT_GT(free, 0.0);
    Marker const sheet(Where::Boundary, {2});
    std::vector<std::shared_ptr<TimeHarmonicMaxwellConditionTrait>> const acting{
        std::make_shared<PerfectElectricConductorCondition>("sheet", sheet),
        std::make_shared<AbsorbingBoundaryCondition>("sheet", sheet),
        std::make_shared<RadiationBoundaryCondition>("sheet", sheet, FixedVector(-1.0, 0.0, 0.0),
                                                     FixedVector(0.0, 0.0, 1.0), FixedVector::Null),
        SurfaceImpedanceCondition::Constant("sheet", sheet, 1.0, 1.0, 1e3),
        std::make_shared<LumpedPortCondition>("sheet", sheet, 50.0, FixedVector(0.0, 0.0, 1.0)),
    };
    for (auto const& condition : acting)
    {
        auto const [texts, norm] = solve(condition);
        EXPECT_TRUE(texts.empty()) << dynamic_cast<SerializableObject const&>(*condition).getClassName() << ": " << (texts.empty() ? "" : texts.front());
        EXPECT_GT(std::abs(norm / free - 1.0), 1e-2) << dynamic_cast<SerializableObject const&>(*condition).getClassName() << " changed nothing";
    }
    auto const [texts, norm] = solve(std::make_shared<PerfectMagneticConductorCondition>("sheet", sheet));
    EXPECT_TRUE(texts.empty()) << texts.front();
    EXPECT_NEAR(norm, free, 1e-10 * free);
}

// The materials must cover the model's attributes, no more and no fewer; two on one attribute
// are a set-up of their own. Conditions are checked each for itself: their terms add where
// they meet, and a marker that selects something passes, whatever else it names.
TEST(TimeHarmonicMaxwellModel, MaterialsCoverTheDomainAndConditionsCheckTheirOwnMarkers)
{
    Channel channel(4, 1, 1.0, c0, 0.5);
    auto& model = *channel.model;
    MeshTopology topology(*channel.simulation->getDomain()->getMesh()->getParMesh());
    ValidationContext context(topology, *channel.simulation->getModelManager());
    std::string const inconsistent =
        "ModelManager: Model 'Time-Harmonic Maxwell' has inconsistent domain and material definitions.";
    auto check = [&](std::vector<std::shared_ptr<TimeHarmonicMaxwellMaterialTrait>> const& materials,
                     Marker const& domain) {
        TimeHarmonicMaxwellModel candidate(c0, domain, 1);
        candidate.addMaterials(materials);
        return issueTexts(candidate.validate(context));
    };
    auto const one = medium("one", Marker(Where::Volume, {1}));
    auto const two = medium("two", Marker(Where::Volume, {2}));
    auto const both = medium("both", Marker(Where::Volume, {1, 2}));
    EXPECT_TRUE(check({one, two}, Marker(Where::Volume, {1, 2})).empty());
    EXPECT_TRUE(check({one, both}, Marker(Where::Volume, {1, 2})).empty());
    EXPECT_EQ(check({one}, Marker(Where::Volume, {1, 2})), std::vector<std::string>{inconsistent});
    EXPECT_EQ(check({both}, Marker(Where::Volume, {1})), std::vector<std::string>{inconsistent});
    EXPECT_EQ(check({}, Marker(Where::Volume, {1})), std::vector<std::string>{inconsistent});

    model.addMaterial(medium("vacuum", Marker(Where::Volume, true)));
    model.addCondition(std::make_shared<AbsorbingBoundaryCondition>("end", Marker(Where::Boundary, {2, 99})));
    model.addCondition(std::make_shared<RadiationBoundaryCondition>(
        "source", Marker(Where::Boundary, {1, 2}), FixedVector(1.0, 0.0, 0.0), FixedVector(0.0, 1.0, 0.0),
        FixedVector::Null));
    model.addCondition(std::make_shared<PerfectElectricConductorCondition>("more walls", Marker(Where::Boundary, {1, 3})));
    EXPECT_TRUE(issueTexts(model.validate(context)).empty());
    model.addCondition(std::make_shared<AbsorbingBoundaryCondition>("none", Marker(Where::Boundary, {})));
    model.addCondition(std::make_shared<AbsorbingBoundaryCondition>("away", Marker(Where::Volume, {7})));
    EXPECT_EQ(issueTexts(model.validate(context)),
              (std::vector<std::string>{"Condition 'none' marker () matches no mesh entities.",
                                        "The marker is not supported by the condition away",
                                        "Condition 'away' marker () matches no mesh entities."}));
}

TEST(TimeHarmonicMaxwellModel, OutputsAreFoundByNameExceptTheNormalFlux)
{
    auto channel = planeWave();
    channel->run();
    auto const& functions = *channel->simulation->getCoefficientManager();
    for (auto const* name : {"Electric Field-Real", "Electric Field-Imag", "Magnetic Field-Real", "Magnetic Field-Imag",
                             "Poynting Vector"})
        EXPECT_NO_THROW(functions.getCffVector(name)) << name;
    EXPECT_ANY_THROW(functions.getCffScalar("Poynting Vector Normal"));
    // The engines follow the field: zero after a change of frequency.
    channel->model->setFrequency(0.5 * c0);
    EXPECT_EQ(channel->meanOver<CffElectricFieldReal::CffEngine>(1), 0.0);
}

} // namespace
} // namespace vornel::test::thmaxwell
