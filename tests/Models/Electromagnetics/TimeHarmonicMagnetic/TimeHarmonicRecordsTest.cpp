// Property methods, material, conditions, solver and model of time-harmonic magnetics:
// their values, saved records and the errors of wrong set-ups.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticForms.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"

#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"
#include "TimeHarmonicTestSupport.hpp"

#include <mfem.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>
#include <utility>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeHarmonicMagnetic;
using test::th::Slab;

namespace {

// The 3x3 value of a matrix engine at the centre of a unit cube.
mfem::DenseMatrix valueOf(std::shared_ptr<mfem::MatrixCoefficient const> const& engine)
{
    // The cube is static, so one mesh serves each call. MakeCartesian3D without lengths gives a
    // unit cube, and with one cell per direction element 0 is the whole mesh.
    static mfem::Mesh cube = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);
    auto* T = cube.GetElementTransformation(0);
    mfem::IntegrationPoint ip;
    ip.Set3(0.5, 0.5, 0.5);
    // The transformation carries its own current point, which coefficients may read instead of the
    // one passed to Eval, so the caller has to set it first.
    T->SetIntPoint(&ip);
    mfem::DenseMatrix K;
    // Eval is not const in MFEM while the engines are handed out as pointers to const, hence the
    // cast. K starts empty, so the engine has to size it to 3x3 itself before anything reads an
    // entry.
    const_cast<mfem::MatrixCoefficient&>(*engine).Eval(K, *T, ip);
    return K;
}

// Compares all nine entries, so a stray off-diagonal term fails as well as a wrong diagonal.
// EXPECT_DOUBLE_EQ allows four units in the last place, which next to an expected 0.0 leaves room
// for nothing but denormal numbers. The streamed indices name the entry that failed.
void expectDiagonal(mfem::DenseMatrix const& K, double a, double b, double c)
{
    double const expected[3] = {a, b, c};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(K(i, j), i == j ? expected[i] : 0.0) << i << "," << j;
}

// Builds a tensor from its three diagonal entries. The other six are not written, so they keep
// what FixedMatrix::Null puts there.
FixedMatrix diagonal(double a, double b, double c)
{
    FixedMatrix m = FixedMatrix::Null;
    m(0, 0) = a;
    m(1, 1) = b;
    m(2, 2) = c;
    return m;
}

// Gathers the messages in the order the validation holds them. Comparing the result with a
// complete list therefore checks the number and the order of the issues too, and one unexpected
// issue fails the test.
std::vector<std::string> issueTexts(Validation const& validation)
{
    std::vector<std::string> texts;
    for (auto const& issue : validation.getIssues()) texts.push_back(issue.message);
    return texts;
}

// Goes from values to records: first what the engines of each method evaluate to, then the exact
// JSON of two of them, then a round trip of every method in the two lists, and last a restore into
// the wrong kind of property.
TEST(TimeHarmonicPropertyMethods, ValuesAndRecordsRoundTrip)
{
    // The reluctivity of vacuum, 1 / (4e-7 pi), written out as a number so that the expectation
    // does not depend on the constant the library uses. With mu_r = 1000 the engine has to give a
    // thousandth of it, 795.77: the method takes a relative permeability but evaluates to a
    // reluctivity.
    double const nu0 = 795774.7150262763;
    expectDiagonal(valueOf(MagneticPermeabilityPropertyMethodConstant(1.0).getMethod()), nu0, nu0, nu0);
    expectDiagonal(valueOf(MagneticPermeabilityPropertyMethodConstant(1000.0).getMethod()), 795.7747150262762,
                   795.7747150262762, 795.7747150262762);
    expectDiagonal(valueOf(ElectricConductivityPropertyMethodConstant(5.8e7).getMethod()), 5.8e7, 5.8e7, 5.8e7);
    expectDiagonal(valueOf(ElectricConductivityPropertyMethodInsulating().getMethod()), 0.0, 0.0, 0.0);
    // One entry off the diagonal shows that the tensor passes through as given. A transposed
    // matrix would have the 7 at (1, 0), a symmetrised one would have 3.5 in both places, and an
    // inverted one would not keep 3e5 at (2, 2).
    FixedMatrix skew = diagonal(1e5, 2e5, 3e5);
    skew(0, 1) = 7.0;
    auto const K = valueOf(MagneticPermeabilityPropertyMethodConstantTensor(skew).getMethod());
    EXPECT_EQ(K(0, 1), 7.0);
    EXPECT_EQ(K(1, 0), 0.0);
    EXPECT_EQ(K(2, 2), 3e5);

    // The constant permeability saves mu_r, not the reluctivity; every record reloads to
    // the same values, and two engines are two objects.
    Properties record;
    MagneticPermeabilityPropertyMethodConstant(1000.0).save(record);
    EXPECT_EQ(record.getJson(),
              (nlohmann::json{{"ClassName", "Models.Electromagnetics.TimeHarmonicMagnetic."
                                            "MagneticPermeabilityPropertyMethodConstant"},
                              {"Value", 1000.0}}));
    Properties insulating;
    // The insulating method has no parameter, so the class name is its whole record. The
    // comparison covers the full JSON, so an added key would fail here.
    ElectricConductivityPropertyMethodInsulating().save(insulating);
    EXPECT_EQ(insulating.getJson(), (nlohmann::json{{"ClassName", "Models.Electromagnetics.TimeHarmonicMagnetic."
                                                                  "ElectricConductivityPropertyMethodInsulating"}}));

    std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> permeabilities[] = {
        std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1000.0),
        std::make_shared<MagneticPermeabilityPropertyMethodConstantTensor>(skew)};
    for (auto const& method : permeabilities)
    {
        EXPECT_FALSE(method->isFieldDependent());
        auto restored = test::roundTrip<ComplexMagneticPermeabilityPropertyTrait>(*method);
        ASSERT_TRUE(restored);
        EXPECT_EQ(typeid(*restored), typeid(*method));
        // Compares two addresses. Both temporaries live until the end of the statement, so the
        // second engine cannot be placed where the first one was and look like the same object.
        EXPECT_NE(method->getMethod(), method->getMethod());
        auto const before = valueOf(method->getMethod());
        auto const after = valueOf(restored->getMethod());
        // The nine entries are compared exactly, without a tolerance: saving and loading must not
        // lose a single bit of the value.
        for (int i = 0; i < 9; ++i) EXPECT_EQ(before.Data()[i], after.Data()[i]);
    }
    std::shared_ptr<ComplexElectricConductivityPropertyTrait> conductivities[] = {
        std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7),
        std::make_shared<ElectricConductivityPropertyMethodConstantTensor>(diagonal(1.0, 2.0, 3.0)),
        std::make_shared<ElectricConductivityPropertyMethodInsulating>(),
        std::make_shared<ElectricConductivityMethodTemperatureTable>(
            vornel::Common::TemperatureTable{{300.0, 400.0}, {1.0e6, 0.5e6}}),
        // Registered as well, so that a simulation holding it loads again.
        std::make_shared<ElectricConductivityMethodLinearTemperatureCoefficient>(
            vornel::Common::LinearTemperatureCoefficient{1e6, -2e3, 293.0})};
    // These methods are compared through their records rather than their values, because two of
    // them depend on a temperature and this test provides none. Saving the restored object again
    // must give the same JSON, which shows that each saved parameter was also read back.
    for (auto const& method : conductivities)
    {
        Properties saved;
        method->save(saved);
        auto restored = test::roundTrip<ComplexElectricConductivityPropertyTrait>(*method);
        ASSERT_TRUE(restored);
        EXPECT_EQ(typeid(*restored), typeid(*method));
        Properties again;
        restored->save(again);
        EXPECT_EQ(saved.getJson(), again.getJson());
    }

    // A conductivity record where a permeability belongs.
    Properties parent;
    // The nested record is valid in itself and names a known class. What makes the restore fail is
    // the type of the pointer it should fill, and the error quotes the class name found in the
    // record.
    parent.save("Object", ElectricConductivityPropertyMethodConstant(1.0));
    std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> wrong;
    try
    {
        Serialization::restore(parent, wrong, "Object");
        ADD_FAILURE() << "restored a conductivity as a permeability";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Could not restore object of type \"Models.Electromagnetics.TimeHarmonicMagnetic."
                               "ElectricConductivityPropertyMethodConstant\".");
    }
}

// The temperature laws read the user's "Temperature" function when no model provides one.
TEST(TimeHarmonicPropertyMethods, TemperatureLawsFollowTheTemperature)
{
    // The laws below are built without any reference to this simulation, and so is the evaluation
    // in valueOf. They find the temperature through the simulation that exists at that time, so it
    // has to be created first.
    auto simulation = Simulation::New("time-harmonic-temperature");
    auto temperature = std::make_shared<CffConstantScalar>(0.0);
    simulation->getCoefficientManager()->registerUserCff("Temperature", temperature);
    ElectricConductivityMethodTemperatureTable table(vornel::Common::TemperatureTable{{300.0, 400.0}, {1.0e6, 0.5e6}});
    // A table with a single point has no interval to interpolate in; its value holds at every
    // temperature tried below.
    ElectricConductivityMethodTemperatureTable single(vornel::Common::TemperatureTable{{300.0}, {2.0e6}});
    ElectricConductivityMethodLinearTemperatureCoefficient linear(
        vornel::Common::LinearTemperatureCoefficient{1e6, -2e3, 293.0});
    // The table interpolates linearly and holds its end values outside: 350 lies halfway, so
    // 0.75e6; 393 gives 1e6 - 0.93 * 0.5e6 = 0.535e6; 250 and 500 give the first and last entries.
    // The linear law is 1e6 - 2e3 * (T - 293): 250 gives 1e6 + 86e3 = 1.086e6 and 393 gives 0.8e6,
    // with no limit at either end.
    struct Case
    {
        double T, table, single, linear;
    };
    for (auto const& c : {Case{250.0, 1.0e6, 2.0e6, 1.086e6}, Case{300.0, 1.0e6, 2.0e6, 0.986e6},
                          Case{350.0, 0.75e6, 2.0e6, 0.886e6}, Case{393.0, 0.535e6, 2.0e6, 0.8e6},
                          Case{500.0, 0.5e6, 2.0e6, 0.586e6}})
    {
        auto function = std::make_shared<CffConstantScalar>(c.T);
        // Registering under a name already in use replaces the earlier function. The engines are
        // requested after this step in every pass, so each is evaluated with the temperature of
        // its own case.
        simulation->getCoefficientManager()->registerUserCff("Temperature", function);
        // Each law is read at a different diagonal entry, since the conductivity is the same in
        // all directions. The absolute tolerance of 1e-6 on values near 1e6 is about 1e-12 of the
        // value, enough for rounding only.
        EXPECT_NEAR(valueOf(table.getMethod())(1, 1), c.table, 1e-6) << c.T;
        EXPECT_NEAR(valueOf(single.getMethod())(2, 2), c.single, 1e-6) << c.T;
        EXPECT_NEAR(valueOf(linear.getMethod())(0, 0), c.linear, 1e-6) << c.T;
        EXPECT_EQ(valueOf(linear.getMethod())(0, 1), 0.0);
    }
    simulation.reset();
}

// Gives a new material on the whole volume with each call, so a test can change one, as with
// setEddyCurrents below, without touching another.
std::shared_ptr<TimeHarmonicMagneticGeneralMaterial> copper(std::string const& name = "copper")
{
    return std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        name, Marker(Where::Volume, true), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7), true);
}

// Covers three things in turn: the regularization derived from the reluctivity, the number of
// bilinear forms a material registers, and how a material without a conductivity method is saved
// and validated.
TEST(TimeHarmonicMaterial, RegularizationFormsAndRecord)
{
    auto tensor = std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        "tensor", Marker(Where::Volume, {1}),
        std::make_shared<MagneticPermeabilityPropertyMethodConstantTensor>(diagonal(1e5, 2e5, 6e5)), nullptr, false);
    // The regularization is a millionth of the mean diagonal reluctivity: (1e5 + 2e5 + 6e5) / 3 =
    // 3e5, so 0.3. It is a scalar coefficient, which is wrapped as a matrix so that valueOf can
    // evaluate it.
    EXPECT_DOUBLE_EQ(valueOf(std::make_shared<CffMatrixFromScalar::CffEngine>(tensor->getRegularization(), false))(0, 0),
                     1e-6 * 3e5);
    EXPECT_FALSE(tensor->hasFieldDependentReluctivity());

    // Forms: curl-curl and regularization always, the eddy-current term unless skipped.
    Slab slab(0.5, 1);
    // The run sets the model up. Its finite element space does not exist before that, and
    // registerWeakForms is handed the model.
    slab.run(1);
    auto& manager = slab.model->getWeakFormManager();
    auto const count = [&](TimeHarmonicMagneticGeneralMaterial const& material, bool skip) {
        // Emptied on each call so that the size is the count of this one material. Without it the
        // counts would add up, and the second call would see 5 forms instead of 2.
        manager.resetForms();
        material.registerWeakForms(*slab.model, manager, skip);
        return manager.getBilinearForms().size();
    };
    EXPECT_EQ(count(*copper(), false), 3u);
    EXPECT_EQ(count(*copper(), true), 2u);
    auto insulator = copper("insulator");
    // Switching the eddy currents off on the material drops the same term as the skip argument
    // does, so the count is 2 although skip is false.
    insulator->setEddyCurrents(false);
    EXPECT_EQ(count(*insulator, false), 2u);

    // A material without a method saves null and restores without it; validation names it.
    Properties record;
    tensor->save(record);
    // The key stays in the record with a null value, so a reader can tell a method that was never
    // set from a record that does not know the key.
    EXPECT_EQ(record.getJson().at("ElectricConductivityProperty"), nlohmann::json(nullptr));
    EXPECT_EQ(record.getJson().begin().key(), "ClassName");
    auto restored = test::roundTrip<TimeHarmonicMagneticMaterialTrait>(*tensor);
    Properties again;
    restored->save(again);
    EXPECT_EQ(record.getJson(), again.getJson());
    MeshTopology topology(*slab.simulation->getDomain()->getMesh()->getParMesh());
    ValidationContext context(topology, *slab.simulation->getModelManager());
    // The single expected issue also shows that the permeability method survived the round trip:
    // were it lost, a further complaint would be due.
    EXPECT_EQ(issueTexts(restored->validate(context)),
              std::vector<std::string>{
                  "Material 'tensor' of the time-harmonic magnetic model has no electric conductivity method."});
    // Any finite constant is stored and saved as given; one the record would write as null is
    // refused.
    Properties zero, negative;
    MagneticPermeabilityPropertyMethodConstant(0.0).save(zero);
    ElectricConductivityPropertyMethodConstant(-1.0).save(negative);
    EXPECT_EQ(zero.getJson().at("Value"), 0.0);
    EXPECT_EQ(negative.getJson().at("Value"), -1.0);
    EXPECT_THROW_MSG(ElectricConductivityPropertyMethodConstant(std::numeric_limits<double>::quiet_NaN()),
                     ValueRefused,
                     "ElectricConductivityPropertyMethodConstant: conductivity is nan; it must be a finite number.");
}

TEST(TimeHarmonicForms, IntegratorsAreHandedOverOnceAndBothPartsAreRequired)
{
    // The same engine serves as real and imaginary part; the forms accept sharing.
    auto zero = std::make_shared<CffConstantVector::CffEngine>(FixedVector::Null);
    ComplexElectricCurrentDensitySourceForm form(Marker(Where::Volume, true), zero, zero);
    // The caller takes ownership of the raw pointer, hence the unique_ptr. The second request
    // returns null because an MFEM linear form deletes the integrators added to it, and handing
    // out one integrator twice would delete it twice.
    std::unique_ptr<mfem::LinearFormIntegrator> real(form.getIntegratorReal());
    EXPECT_NE(real, nullptr);
    EXPECT_EQ(form.getIntegratorReal(), nullptr);
    // A part that is zero has to be passed as an engine that evaluates to zero. Null is refused at
    // construction, not later when the form is assembled.
    EXPECT_THROW(TangentialMagneticFieldBoundaryFormComplex(Marker(Where::Boundary, {1}), zero, nullptr),
                 std::invalid_argument);
}

TEST(TimeHarmonicConditions, SurfaceImpedanceFactorRecordAndChecks)
{
    double const omega = 2.0 * std::numbers::pi * 50.0;
    // The magnitude is sqrt(omega sigma / (2 mu)) = sqrt(7.25e15) = 8.5147e7, which equals 1 / (mu
    // delta) for a skin depth delta of about 9.35 mm; the factor carries a minus sign. The
    // tolerance of 1000 matches the digits written here.
    EXPECT_NEAR(SurfaceImpedanceBoundaryCondition::impedanceFactor(5.8e7, 4e-7 * std::numbers::pi, omega), -8.5147e7,
                0.0001e7);
    EXPECT_EQ(SurfaceImpedanceBoundaryCondition::impedanceFactor(0.0, 4e-7 * std::numbers::pi, omega), 0.0);

    // The permeability comes before the conductivity. Both are scalar coefficients, so the
    // compiler does not notice if they are swapped.
    SurfaceImpedanceBoundaryCondition wall("wall", Marker(Where::Boundary, {1}),
                                           std::make_shared<CffConstantScalar>(4e-7 * std::numbers::pi),
                                           std::make_shared<CffConstantScalar>(5.8e7));
    Properties record;
    wall.save(record);
    auto const& json = record.getJson();
    EXPECT_EQ(json.at("ClassName"), "electromagnetics.TimeHarmonicMagnetic.SurfaceImpedanceBoundaryCondition");
    // The name is stored as an object of its own inside the record, not as a plain string. Saved
    // simulations rely on this shape and on the class name above it.
    EXPECT_EQ(json.at("Name"), nlohmann::json({{"Name", "wall"}}));
    for (char const* key : {"Marker", "ElectricConductivity", "MagneticPermeability"})
        EXPECT_TRUE(json.contains(key)) << key;
    auto restored = test::roundTrip<TimeHarmonicMagneticConditionTrait>(wall);
    Properties again;
    restored->save(again);
    EXPECT_EQ(json, again.getJson());

    Slab slab(0.5, 1);
    MeshTopology topology(*slab.simulation->getDomain()->getMesh()->getParMesh());
    ValidationContext context(topology, *slab.simulation->getModelManager());
    // Constant values are checked as soon as the condition is built. The permeability has to be
    // above zero because the impedance factor divides by it; a conductivity of zero is allowed and
    // gives a factor of 0.
    EXPECT_THROW_MSG(SurfaceImpedanceBoundaryCondition("negative", Marker(Where::Boundary, {1}),
                                                       std::make_shared<CffConstantScalar>(-1.0),
                                                       std::make_shared<CffConstantScalar>(5.0)),
                     ValueRefused,
                     "SurfaceImpedanceBoundaryCondition 'negative': magnetic_permeability is -1; it must be a finite "
                     "number above zero.");
    EXPECT_THROW_MSG(SurfaceImpedanceBoundaryCondition("negative", Marker(Where::Boundary, {1}),
                                                       std::make_shared<CffConstantScalar>(1.0),
                                                       std::make_shared<CffConstantScalar>(-5.0)),
                     ValueRefused,
                     "SurfaceImpedanceBoundaryCondition 'negative': electric_conductivity is -5; it must be a finite "
                     "number of zero or more.");
    // Null coefficients pass construction and are only reported by validate, one issue for each,
    // the conductivity first. A wrong constant, by contrast, throws at once.
    SurfaceImpedanceBoundaryCondition missing("missing", Marker(Where::Boundary, {1}), nullptr, nullptr);
    EXPECT_EQ(issueTexts(missing.validate(context, *slab.model)),
              (std::vector<std::string>{
                  "SurfaceImpedanceBoundaryCondition 'missing': no electric conductivity is given.",
                  "SurfaceImpedanceBoundaryCondition 'missing': no magnetic permeability is given."}));
    NormalMagneticFieldBoundaryCondition onVolume("inside", Marker(Where::Volume, {1}));
    TimeHarmonicMagneticModel tOmega(50.0, Marker(Where::Volume, true), 1, Electromagnetics::Common::Formulation::TOmega);
    // The marker's checks come first, then the formulation's.
    EXPECT_EQ(issueTexts(onVolume.validate(context, tOmega)),
              (std::vector<std::string>{"The marker is not supported by the condition inside",
                                        "NormalMagneticFieldBoundaryCondition 'inside' is not supported with "
                                        "Formulation.TOmega; use Formulation.A"}));
    // Attribute 99 is not on this mesh, and that is the only issue: unlike the normal field
    // condition above, the flux condition does not object to T-Omega. The next check confirms it
    // with a marker that does match.
    EXPECT_EQ(issueTexts(TangentialMagneticFluxBoundaryCondition("ghost", Marker(Where::Boundary, {99}))
                             .validate(context, tOmega)),
              std::vector<std::string>{"Condition 'ghost' marker () matches no mesh entities."});
    EXPECT_TRUE(issueTexts(TangentialMagneticFluxBoundaryCondition("flux", Marker(Where::Boundary, {1}))
                             .validate(context, tOmega))
                    .empty());
}

// Verbosity and relaxation type are changed before saving, yet neither is in the record. A solver
// loaded from it is quiet and uses constant relaxation again, so a caller who wants Aitken has to
// set it anew after loading. The underrelaxation factor is saved.
TEST(TimeHarmonicSolverRecord, DefaultsAndRestore)
{
    TimeHarmonicMagneticSolver solver;
    solver.setVerbose(true);
    solver.setRelaxationType(RelaxationType::Aitken);
    Properties record;
    solver.save(record);
    EXPECT_EQ(record.getJson(), (nlohmann::json{{"ClassName", "electromagnetic.TimeHarmonicMagneticSolver"},
                                                {"IterationNumber", 250},
                                                {"RelativeTolerance", 1e-6},
                                                {"AbsoluteTolerance", 0.0},
                                                {"UnderrelaxationFactor", 1.0},
                                                {"IsFrozen", false}}));
    TimeHarmonicMagneticSolver restored(record);
    EXPECT_FALSE(restored.isVerbose());
    EXPECT_EQ(restored.getRelaxationType(), RelaxationType::Constant);
}

// Orderly errors where a step comes too early or a restored part is missing.
TEST(TimeHarmonicModel, EarlyCallsAndMissingSolverFailNamingTheModel)
{
    // The slab is built but not run, so its mesh exists while the fields of its model do not. The
    // calls below depend on that state until slab.run further down.
    Slab slab(0.5, 1);
    auto& model = *slab.model;
    // Compares the full text, since these messages are meant to name the model and the step to
    // take. ADD_FAILURE only records the failure, so the catch block does not run for a call that
    // did not throw.
    auto expectMessage = [](auto&& call, std::string const& message) {
        try
        {
            call();
            ADD_FAILURE() << "no error: " << message;
        }
        catch (std::exception const& e)
        {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    auto zero = std::make_shared<CffConstantVector::CffEngine>(FixedVector::Null);
    expectMessage([&] { (void)model.numberOfDofs(); },
                  "TimeHarmonicMagneticModel::initialize() must be called before number_of_dofs()");
    expectMessage([&] { model.registerSource({"coil", Marker(Where::Volume, true), zero, zero}); },
                  "Model 'Time-Harmonic Magnetic' has not been set up yet, so its fields do not exist; run the "
                  "simulation (sim.run()) before evaluating what reads them. The source 'coil' waits for it.");
    expectMessage([&] { (void)model.getFeSpace(); },
                  "TimeHarmonicMagneticModel::initialize() must be called before getFeSpace()");
    expectMessage([&] { (void)model.getMagneticVectorPotential(); },
                  "TimeHarmonicMagneticModel::initialize() must be called before getMagneticVectorPotential()");
    // This model is not set up either, yet the message is about the null engine: the arguments are
    // checked before the state of the model. Swapping the two checks would change which error a
    // caller sees first.
    expectMessage([&] { model.registerSource({"coil", Marker(Where::Volume, true), zero, nullptr}); },
                  "TimeHarmonicMagneticModel::registerSource: real and imaginary current-source engines must be "
                  "non-null (source 'coil')");
    // Any order from 1 up is taken; below 1 there is no element space.
    EXPECT_EQ(TimeHarmonicMagneticModel(50.0, Marker(Where::Volume, true), 9, Electromagnetics::Common::Formulation::A)
                  .getOrder(),
              9);
    EXPECT_THROW(TimeHarmonicMagneticModel(50.0, Marker(Where::Volume, true), 0, Electromagnetics::Common::Formulation::A),
                 ValueRefused);
    // The setter refuses a frequency below zero, and one that is no number, which a record would
    // save as null; construction refuses only the latter, and the validation before the run names
    // one below zero.
    MeshTopology topology(*slab.simulation->getDomain()->getMesh()->getParMesh());
    ValidationContext context(topology, *slab.simulation->getModelManager());
    std::vector<std::pair<double, std::string>> const refused{{-1.0, "must be non-negative (got -1)"},
                                                              {-0.5, "must be non-negative (got -0.5)"},
                                                              {std::nan(""), "must be finite (got nan)"},
                                                              {std::numeric_limits<double>::infinity(),
                                                               "must be finite (got inf)"}};
    // Each value goes through up to three gates. The setter refuses all four. For nan and infinity
    // the constructor refuses too, and the pass ends there. For -1 and -0.5 construction succeeds,
    // and the validation has to report the value.
    for (auto const& [value, why] : refused)
    {
        try
        {
            model.setFrequency(value);
            ADD_FAILURE() << value;
        }
        catch (std::invalid_argument const& e)
        {
            EXPECT_EQ(std::string(e.what()), "TimeHarmonicMagneticModel::setFrequency: frequency " + why);
        }
        if (!std::isfinite(value))
        {
            EXPECT_THROW_MSG(TimeHarmonicMagneticModel(value, Marker(Where::Volume, true), 1,
                                                       Electromagnetics::Common::Formulation::A),
                             std::invalid_argument, "TimeHarmonicMagneticModel: frequency " + why);
            // Without this, building the model below would throw outside any try block and end the
            // test.
            continue;
        }
        TimeHarmonicMagneticModel given(value, Marker(Where::Volume, true), 1, Electromagnetics::Common::Formulation::A);
        auto const texts = issueTexts(given.validate(context));
        // Searches for one text instead of comparing the whole list, because a model without
        // materials or conditions may raise other issues as well.
        auto const named =
            std::ranges::find(texts, "TimeHarmonicMagneticModel 'Time-Harmonic Magnetic': frequency " + why);
        EXPECT_EQ(named != texts.end(), value < 0.0) << value;
    }
    // Four refused calls have left the old value in place: the setter checks before it writes.
    EXPECT_EQ(model.getFrequency(), 50.0);

    // A record with "Solver": null restores, saves null again and refuses to solve.
    Properties record;
    model.save(record);
    record.getJson()["Solver"] = nullptr;
    TimeHarmonicMagneticModel restored(record);
    EXPECT_EQ(restored.getSolver(), nullptr);
    Properties again;
    restored.save(again);
    EXPECT_EQ(again.getJson().at("Solver"), nlohmann::json(nullptr));
    slab.run(1);
    EXPECT_EQ(model.numberOfDofs() > 0, true);
    // The restored model needs its own fields before it can solve. With them in place, the error
    // that follows can only be about the solver.
    restored.initialize(*slab.simulation->getDomain());
    expectMessage([&] { (void)restored.solve(); },
                  "TimeHarmonicMagneticModel: no solver is set (the saved record held \"Solver\": null); set one "
                  "before solving.");
}

// Files may carry any formulation text: only "TOmega" selects T-Omega, the rest means A,
// with a warning; the record round-trips unchanged otherwise.
TEST(TimeHarmonicModel, RecordRoundTripsAndUnknownFormulationMeansA)
{
    Slab slab(0.5, 1);
    slab.model->addCondition(std::make_shared<SurfaceImpedanceBoundaryCondition>(
        "unused wall", Marker(Where::Boundary, {5}), std::make_shared<CffConstantScalar>(1e-6),
        std::make_shared<CffConstantScalar>(1.0)));
    auto& refinement = slab.model->getRefinement();
    refinement.setRefinementCriterion(RefinementCriterion::MaterialContrast);
    refinement.setRefinementMarker(Marker(Where::Volume, {1}));
    refinement.setMarkingFraction(0.5);
    Properties record;
    slab.model->save(record);
    EXPECT_EQ(record.getJson().at("RefinementCriterion"), "MaterialContrast");
    auto restored = test::roundTrip(*slab.model);
    EXPECT_EQ(restored->getRefinement().getMarkingFraction(), 0.5);
    EXPECT_TRUE(restored->getRefinement().getRefinementMarker().has_value());
    Properties again;
    restored->save(again);
    // The whole records are compared, so the condition, its marker and each refinement setting
    // have to return unchanged, not just the two values read above.
    EXPECT_EQ(record.getJson(), again.getJson());
    EXPECT_EQ(record.getJson().at("Formulation"), "A");

    // Refinement settings that the refinement object refuses fail the restore.
    for (auto const& [key, value, message] :
         {std::tuple{"RefinementCriterion", nlohmann::json("Contrast"),
                     "Properties::load: unknown RefinementCriterion value 'Contrast' for key 'RefinementCriterion'."},
          {"MarkingFraction", nlohmann::json(0.0),
           "TimeHarmonicMagneticRefinement::setMarkingFraction: fraction must be in (0, 1]."}})
    {
        // Each pass changes one key of a record known to load, so the error can only come from
        // that key. The fraction 0 is the excluded end of the interval (0, 1].
        Properties edited(record.getJson());
        edited.getJson()[key] = value;
        try
        {
            TimeHarmonicMagneticModel model(edited);
            ADD_FAILURE() << key;
        }
        catch (std::exception const& e)
        {
            EXPECT_STREQ(e.what(), message);
        }
    }

    using F = Electromagnetics::Common::Formulation;
    // The match is exact and distinguishes upper and lower case: "tomega" gives A, just as an
    // empty text does.
    std::vector<std::tuple<std::string, F>> const cases{
        {"TOmega", F::TOmega}, {"A", F::A}, {"tomega", F::A}, {"", F::A}};
    for (auto const& [text, expected] : cases)
    {
        Properties edited(record.getJson());
        edited.getJson()["Formulation"] = text;
        // The capture has to exist before the model is built, because the formulation is read in
        // the constructor. The test expects nothing to be printed there, for known and unknown
        // texts alike.
        test::OutputCapture capture;
        TimeHarmonicMagneticModel model(edited);
        EXPECT_EQ(model.getFormulation(), expected) << text;
        EXPECT_EQ(capture.text(), "") << text;
    }
}

// A solve that cannot move the residual keeps the field and reports the residual, never 0;
// the run it ends fails naming the model.
TEST(TimeHarmonicSolver, NoProgressDiscardsTheCorrectionAndIsNotConverged)
{
    Slab slab(0.5, 1);
    // With no iteration allowed the residual cannot fall, which is the simplest way to force a
    // solve without progress.
    slab.model->getSolver()->setIterationNumber(0);
    slab.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    test::OutputCapture capture;
    std::string message;
    try
    {
        slab.simulation->run();
    }
    catch (ApplicationException const& e)
    {
        // Only an ApplicationException is caught; an error of another type would leave the test
        // and fail it. The text is kept outside the try block because the checks that follow need
        // it after the exception is gone.
        message = e.what();
    }
    std::string const output = capture.text();
    EXPECT_EQ(message, "The last solve of 'Time-Harmonic Magnetic Model' did not converge, so the run's results are "
                       "not a solution; the solver's own message, shown at Verbosity.WARNING and above, names the "
                       "solve that stopped short. The solver of 'Time-Harmonic Magnetic Model' may take 0 iterations "
                       "(its iteration number is 0), so it stops before its first: raise its iteration number "
                       "(set_iteration_number).");
    // The loss is computed from the field, so exactly 0 means that no part of a correction was
    // added to the initial zero field.
    EXPECT_EQ(slab.lossPerArea(), 0.0);
    // Called directly, the solve returns its residual instead of throwing; ending the run with an
    // error is left to the layer above. The value has to stay well above zero, or a caller would
    // take the failed solve for a converged one.
    auto result = slab.model->solve();
    ASSERT_TRUE(result.has_value());
    EXPECT_GT(*result, 0.5);
    // The warning is looked for on the first rank only.
    if (test::worldRank() == 0)
    {
        EXPECT_NE(output.find("[WARNING] TimeHarmonicMagneticModel: Iterative solver made no progress"),
                  std::string::npos)
            << output;
    }
    // A frozen solver returns an empty optional, which differs from a residual of 0: nothing was
    // solved, so there is nothing to judge.
    slab.model->getSolver()->setFrozen(true);
    EXPECT_FALSE(slab.model->solve().has_value());
}

// A conductivity that turns out not to be finite (a law no validation can look into: a
// finite slope that overflows at the temperature reached) must not reach the field.
TEST(TimeHarmonicSolver, NonFiniteResidualRaisesAndKeepsTheField)
{
    Slab slab(0.5, 1);
    slab.simulation->getCoefficientManager()->registerUserCff("Temperature", std::make_shared<CffConstantScalar>(300.0));
    slab.model->clearMaterials();
    // The three coefficients are finite, so construction accepts them. At 300 the law gives 1 +
    // 1e308 * 300 = 3e310, beyond the largest double of about 1.8e308, and the conductivity
    // becomes infinite only when it is evaluated.
    slab.model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        "broken", Marker(Where::Volume, true), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
        std::make_shared<ElectricConductivityMethodLinearTemperatureCoefficient>(
            vornel::Common::LinearTemperatureCoefficient{1.0, 1e308, 0.0}),
        true));
    slab.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    slab.model->getSolver()->setVerbose(true);
    std::string message;
    try
    {
        test::OutputCapture capture;
        slab.simulation->run();
    }
    catch (std::exception const& e)
    {
        message = e.what();
    }
    EXPECT_NE(message.find("TimeHarmonicMagneticModel: the iterative solver ended with a non-finite residual"),
              std::string::npos)
        << message;
    // Exact equality also rules out a NaN, which equals nothing: the field is still the zero it
    // started from.
    EXPECT_EQ(slab.lossPerArea(), 0.0);
    // The iteration ends at the first residual that is not a number, where it went on through
    // every iteration it is allowed, each one collective.
    auto const& history = slab.model->getSolver()->getResidualHistory();
    // An assertion rather than an expectation, because back() on an empty history is undefined.
    ASSERT_FALSE(history.empty());
    EXPECT_FALSE(std::isfinite(history.back()));
    // One non-finite entry, and it is the last: the residuals before it were finite, and no
    // iteration followed it.
    EXPECT_EQ(std::count_if(history.begin(), history.end(), [](double r) { return !std::isfinite(r); }), 1)
        << history.size() << " residuals";
}

} // namespace

namespace {

// Sources become complex loads once each, also after a change of frequency rebuilt the
// forms; the model names exactly its own two blocks.
TEST(TimeHarmonicModel, SourcesSurviveAFrequencyChangeOnceEach)
{
    Slab slab(0.5, 1);
    // A source can only be registered once the model is set up, so the run comes first. It also
    // leaves a solved field behind for the frequency change to clear.
    slab.run(1);
    auto& model = *slab.model;
    auto zero = std::make_shared<CffConstantVector::CffEngine>(FixedVector::Null);
    std::size_t const before = model.getWeakFormManager().getLinearForms().size();
    // Two engines, one load: the real and imaginary parts go into a single complex linear form, so
    // the count rises by 1 and not by 2.
    model.registerSource({"coil", Marker(Where::Volume, true), zero, zero});
    EXPECT_EQ(model.getWeakFormManager().getLinearForms().size(), before + 1);
    // Changing the frequency rebuilds the forms from the sources the model has stored. A source
    // forgotten in that step would give the old count, one added twice would give before + 2. The
    // potential found at the old frequency is set back to zero.
    model.setFrequency(60.0);
    EXPECT_EQ(model.getFrequency(), 60.0);
    EXPECT_EQ(model.getWeakFormManager().getLinearForms().size(), before + 1);
    EXPECT_EQ(model.getMagneticVectorPotential().getGridFunction().real().Normlinf(), 0.0);

    // The manager's second pass: forms and sources are asked for again, and come once each.
    std::size_t const bilinear = model.getWeakFormManager().getBilinearForms().size();
    // Unlike the change of frequency, clearForms also drops the stored sources. Whoever calls it
    // has to register the forms and then every source again, or the loads are gone.
    model.clearForms();
    EXPECT_TRUE(model.getSources().empty());
    model.registerForms(*slab.simulation->getModelManager(), true);
    model.registerSource({"coil", Marker(Where::Volume, true), zero, zero});
    EXPECT_EQ(model.getSources().size(), 1u);
    EXPECT_EQ(model.getWeakFormManager().getLinearForms().size(), before + 1);
    EXPECT_EQ(model.getWeakFormManager().getBilinearForms().size(), bilinear);

    auto const blocks = model.getBlockInfos();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].name, "Magnetic Vector Potential - Real (Field)");
    EXPECT_EQ(blocks[1].name, "Magnetic Vector Potential - Imag (Field)");
    EXPECT_EQ(model.getContributions().front(), &model);

    // A flux condition on a marker of no faces fixes nothing, and says so with an empty list.
    TangentialMagneticFluxBoundaryCondition none("none", Marker(Where::Boundary, {42}));
    // The condition is applied to a separate field on the model's space, so the model's own
    // potential is not touched.
    GfMagneticVectorPotentialResidual field(const_cast<FeSpaceHCurl&>(model.getFeSpace()));
    field.getGridFunction() = 0.0;
    auto dofs = none.setConstraint(field);
    // An empty optional and an empty list mean different things here: the condition does fix
    // degrees of freedom in principle, but finds none on this marker. The check has to stop the
    // test before the optional is read.
    ASSERT_TRUE(dofs.has_value());
    EXPECT_EQ(dofs->Size(), 0);
}

// Aitken relaxation converges to the same field as the full step over the iterations of a
// steady run.
TEST(TimeHarmonicSolver, AitkenRelaxationReachesTheSameLoss)
{
    double expected = 0.0;
    {
        // Only the loss leaves this block. The reference simulation is gone before the relaxed one
        // is built, so the two do not exist side by side.
        Slab reference(1.0, 1);
        reference.run(1);
        expected = reference.lossPerArea();
    }
    Slab relaxed(1.0, 1);
    relaxed.model->getSolver()->setRelaxationType(RelaxationType::Aitken);
    relaxed.model->getSolver()->setUnderrelaxationFactor(0.5);
    relaxed.model->getSolver()->resetRelaxation();
    // Twelve steps that each halve the error would leave 0.5^12 = 2.4e-4 of the field missing, or
    // about 4.9e-4 of a loss quadratic in it. That is more than the tolerance of 1e-4, so a fixed
    // factor of 0.5 would not pass; the adapted factor has to do better.
    relaxed.run(12);
    EXPECT_NEAR(relaxed.lossPerArea(), expected, 1e-4 * expected);
}

} // namespace
