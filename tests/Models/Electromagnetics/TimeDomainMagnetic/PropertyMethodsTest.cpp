// The time-domain magnetic property methods: their values, what each reports about
// itself, and their records through the class registry.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/CoefficientTestUtils.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Base/Coefficients/CffConstant.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"

#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using vornel::Common::LinearTemperatureCoefficient;
using vornel::Common::TemperatureTable;

namespace {

struct MethodsFixture : ::testing::Test
{
    test::ThrowOnLibraryError throwing;
    // A unit cube of a single hexahedron, so element 0 is the one every property is evaluated in.
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);

    // Returns the complete record, so the tests that compare it with a literal fail on an extra
    // entry as well as on a missing one.
    nlohmann::json record(SerializationTrait const& method)
    {
        Properties properties;
        method.save(properties);
        return properties.getJson();
    }
};

} // namespace

TEST_F(MethodsFixture, LinearIsotropicPermeability)
{
    MagneticPermeabilityMethodLinearIsotropic iron(1000.0);
    // The reluctivity is 1 / (mu_r * mu0), here 795774.715 / 1000. The permeability below is the
    // inverse, 1000 * 1.25663706212e-6, as a matrix with equal diagonal entries.
    EXPECT_DOUBLE_EQ(*iron.getConstantReluctivity(), 795.7747150262762);
    auto mu = test::evalMatrix(*iron.getPermeability(), mesh, 0);
    EXPECT_DOUBLE_EQ(mu(0, 0), 1.25663706212e-3);
    EXPECT_DOUBLE_EQ(mu(2, 2), 1.25663706212e-3);
    EXPECT_EQ(mu(0, 1), 0.0);
    EXPECT_TRUE(iron.isFerromagnetic());
    EXPECT_TRUE(iron.isConstant());
    EXPECT_EQ(iron.coefficientOrder(), 0);
    // A linear law adds nothing to the Newton step, and it says so with null coefficients that a
    // caller has to test for.
    EXPECT_FALSE(iron.getPermeabilityNewtonTangent());
    EXPECT_FALSE(iron.getPermeabilityNewtonRhsCorrection());

    // Ferromagnetic strictly above 2.
    EXPECT_FALSE(MagneticPermeabilityMethodLinearIsotropic(2.0).isFerromagnetic());
    EXPECT_TRUE(MagneticPermeabilityMethodLinearIsotropic(2.0000001).isFerromagnetic());

    EXPECT_EQ(record(iron), nlohmann::json::parse(R"({"ClassName": "MagneticPermeabilityMethodLinearIsotropic",
                                                       "MagneticPermeability": 1000.0})"));
    auto restored = test::roundTrip<MagneticPermeabilityMethodTrait>(iron);
    EXPECT_DOUBLE_EQ(*restored->getConstantReluctivity(), 795.7747150262762);
}

TEST_F(MethodsFixture, NonMagneticAndConstantTensorPermeability)
{
    MagneticPermeabilityMethodNonMagnetic air;
    EXPECT_EQ(*air.getConstantReluctivity(), 795774.7150262763);
    EXPECT_EQ(vacuumReluctivity, 795774.7150262763);
    EXPECT_FALSE(air.isFerromagnetic());
    EXPECT_DOUBLE_EQ(test::evalMatrix(*air.getPermeability(), mesh, 0)(1, 1), 1.25663706212e-6);
    EXPECT_EQ(record(air), nlohmann::json::parse(R"({"ClassName": "MagneticPermeabilityMethodNonMagnetic"})"));
    EXPECT_TRUE(test::roundTrip<MagneticPermeabilityMethodTrait>(air));

    FixedMatrix nu;
    nu(0, 0) = 1e3;
    nu(1, 1) = 1e3;
    nu(2, 2) = 5e2;
    MagneticPermeabilityPropertyMethodConstantTensor tensor(nu);
    // A tensor has no single reluctivity, and this method offers no permeability either. Both come
    // back empty, so code that uses them must check first.
    EXPECT_FALSE(tensor.getConstantReluctivity());
    EXPECT_FALSE(tensor.getPermeability());
    EXPECT_FALSE(tensor.isFerromagnetic());
    auto restored = test::roundTrip<MagneticPermeabilityMethodTrait>(tensor);
    auto const& value = dynamic_cast<MagneticPermeabilityPropertyMethodConstantTensor const&>(*restored).getValue();
    EXPECT_EQ(value(2, 2), 5e2);
    EXPECT_EQ(value(0, 0), 1e3);
    // This entry was not set above, so the check also relies on a FixedMatrix starting out as
    // zeros.
    EXPECT_EQ(value(0, 2), 0.0);
}

TEST_F(MethodsFixture, ConstantConductivities)
{
    ElectricConductivityPropertyMethodConstant copper(5.8e7);
    EXPECT_EQ(*copper.getConstantConductivity(), 5.8e7);
    EXPECT_EQ(test::evalScalar(*copper.getMethod(), mesh, 0), 5.8e7);
    EXPECT_EQ(copper.coefficientOrder(), 0);
    // The conductivity methods are recorded under a dotted class name, the permeability methods
    // above under a short one. The name is part of the record, so changing it changes what is
    // saved.
    EXPECT_EQ(record(copper), nlohmann::json::parse(R"({"ClassName":
        "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodConstant", "Value": 5.8e7})"));
    auto restored = test::roundTrip<ElectricConductivityMethodTrait>(copper);
    EXPECT_EQ(*restored->getConstantConductivity(), 5.8e7);

    ElectricConductivityPropertyMethodInsulating insulator;
    // An insulator evaluates to 0 but reports no constant conductivity, so a caller cannot
    // recognise it by comparing the constant with zero.
    EXPECT_FALSE(insulator.getConstantConductivity());
    EXPECT_EQ(test::evalScalar(*insulator.getMethod(), mesh, 0), 0.0);
    EXPECT_TRUE(test::roundTrip<ElectricConductivityMethodTrait>(insulator));

    FixedMatrix sigma;
    sigma(0, 0) = 1e6;
    sigma(1, 1) = 10.0;
    sigma(2, 2) = 10.0;
    sigma(1, 2) = 3.0;
    ElectricConductivityPropertyMethodConstantTensor tensor(sigma);
    EXPECT_FALSE(tensor.getConstantConductivity());
    auto restoredTensor = test::roundTrip<ElectricConductivityMethodTrait>(tensor);
    auto const& value = dynamic_cast<ElectricConductivityPropertyMethodConstantTensor const&>(*restoredTensor).getValue();
    EXPECT_EQ(value(0, 0), 1e6);
    EXPECT_EQ(value(1, 2), 3.0);
    // The methods store what they are given, of any sign and size; only a number no record
    // can hold is refused.
    sigma(1, 2) = 0.0;
    sigma(2, 2) = -2.0;
    EXPECT_EQ(ElectricConductivityPropertyMethodConstantTensor(sigma).getValue()(2, 2), -2.0);
    EXPECT_EQ(*ElectricConductivityPropertyMethodConstant(-1.0).getConstantConductivity(), -1.0);
    EXPECT_EQ(*ElectricConductivityPropertyMethodConstant(1e15).getConstantConductivity(), 1e15);
    // 795774.715 / 1e12 is about 7.96e-7, so the tolerance of 1e-18 asks for roughly twelve
    // correct digits.
    EXPECT_NEAR(*MagneticPermeabilityMethodLinearIsotropic(1e12).getConstantReluctivity(), 795.7747150262762e-9, 1e-18);
    sigma(2, 2) = NAN;
    // The braces matter: with parentheses the statement would declare a new variable called sigma
    // instead of building a tensor from this one.
    EXPECT_THROW(ElectricConductivityPropertyMethodConstantTensor{sigma}, ValueRefused);

    // A record without "Value" is refused.
    EXPECT_ANY_THROW(ElectricConductivityPropertyMethodConstantTensor(Properties(nlohmann::json::parse(
        R"({"ClassName": "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodConstantTensor"})"))));
}

TEST_F(MethodsFixture, TemperatureConductivitiesFollowTheTemperatureAndRestore)
{
    auto simulation = std::make_shared<Simulation>("");
    auto temperature = std::make_shared<CffConstantScalar>(293.15);
    // The methods are not handed a temperature; getMethod looks it up by this name, so it has to
    // be registered first. The test keeps the pointer in order to change the value afterwards.
    simulation->getCoefficientManager()->registerUserCff("Temperature", temperature);

    // Gives 1e6 - 4e3 * (T - 293.15), so 100 K above the reference it is 1e6 - 4e5 = 6e5.
    ElectricConductivityMethodLinearTemperatureCoefficient linear(LinearTemperatureCoefficient{1e6, -4e3, 293.15});
    // Between its points the table is linear, so 350 K gives 1.5. Outside them the end values
    // hold: 2 at 250 K and 1 at 500 K.
    ElectricConductivityMethodTemperatureTable table(TemperatureTable{{300, 400}, {2, 1}});
    EXPECT_EQ(linear.coefficientOrder(), 1);
    EXPECT_FALSE(linear.isConstant());
    EXPECT_FALSE(table.getConstantConductivity());

    auto sigmaLinear = linear.getMethod();
    auto sigmaTable = table.getMethod();
    // Sets the temperature and then evaluates a coefficient obtained earlier, so the values below
    // are right only if the temperature is read at each evaluation and not stored by getMethod.
    auto at = [&](mfem::MatrixCoefficient const& c, double kelvin, int i, int j) {
        temperature->setValue(kelvin);
        return test::evalMatrix(c, mesh, 0)(i, j);
    };
    EXPECT_DOUBLE_EQ(at(*sigmaLinear, 293.15, 0, 0), 1e6);
    EXPECT_DOUBLE_EQ(at(*sigmaLinear, 393.15, 2, 2), 6e5);
    EXPECT_EQ(at(*sigmaLinear, 393.15, 0, 1), 0.0);
    EXPECT_DOUBLE_EQ(at(*sigmaTable, 250.0, 1, 1), 2.0);
    EXPECT_DOUBLE_EQ(at(*sigmaTable, 350.0, 1, 1), 1.5);
    EXPECT_DOUBLE_EQ(at(*sigmaTable, 500.0, 1, 1), 1.0);

    // Both save a record, so both must load back from it.
    auto linearBack = test::roundTrip<ElectricConductivityMethodTrait>(linear);
    auto tableBack = test::roundTrip<ElectricConductivityMethodTrait>(table);
    // The casts and calls below go through these pointers, so a failed restore has to end the test
    // here.
    ASSERT_TRUE(linearBack && tableBack);
    auto* restoredLinear = dynamic_cast<ElectricConductivityMethodLinearTemperatureCoefficient*>(linearBack.get());
    auto* restoredTable = dynamic_cast<ElectricConductivityMethodTemperatureTable*>(tableBack.get());
    ASSERT_TRUE(restoredLinear && restoredTable);
    // The restored methods find the same registered temperature, so they are checked at work and
    // not just by their stored numbers.
    EXPECT_DOUBLE_EQ(at(*restoredLinear->getMethod(), 393.15, 1, 1), 6e5);
    EXPECT_DOUBLE_EQ(at(*restoredTable->getMethod(), 350.0, 0, 0), 1.5);
}

TEST_F(MethodsFixture, TemperatureConductivityWithoutTemperatureNamesTheMethod)
{
    auto simulation = std::make_shared<Simulation>("");
    ElectricConductivityMethodTemperatureTable table(TemperatureTable{{300, 400}, {2, 1}});
    // The missing temperature is reported by getMethod itself, before anything is evaluated, and
    // the message names the method by its recorded class name.
    EXPECT_THROW_MSG(table.getMethod(), std::runtime_error,
                     "Coupling: 'Temperature' is required by "
                     "'Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityMethodTemperatureTable' "
                     "but no model provides it.");
}

TEST_F(MethodsFixture, Magnetizations)
{
    MagnetizationPropertyMethodZero none;
    // No magnetisation is still a usable coefficient that yields a zero vector, not a null
    // pointer.
    auto zero = test::evalVector(*none.getMethod(), mesh, 0);
    EXPECT_EQ(zero.Norml2(), 0.0);
    EXPECT_EQ(record(none), nlohmann::json::parse(R"({"ClassName": "MagnetizationPropertyMethodZero"})"));
    EXPECT_TRUE(test::roundTrip<MagnetizationPropertyTrait>(none));

    MagnetizationPropertyMethodConstant magnet(0.0, 0.0, 1.2);
    EXPECT_EQ(test::evalVector(*magnet.getMethod(), mesh, 0)(2), 1.2);
    EXPECT_EQ(record(magnet), nlohmann::json::parse(R"({"ClassName": "MagnetizationPropertyMethodConstant",
                                                         "X": 0.0, "Y": 0.0, "Z": 1.2})"));
    auto back = test::roundTrip<MagnetizationPropertyTrait>(magnet);
    EXPECT_EQ(test::evalVector(*back->getMethod(), mesh, 0)(2), 1.2);

    // The function method saves its function, and loads back from that record.
    FixedVector br(0.1, 0.2, 0.3);
    MagnetizationPropertyMethodVariable variable(std::make_shared<CffConstantVector>(br));
    // The order is 1 although the function wrapped here is constant, and it must still be 1 after
    // the restore.
    EXPECT_EQ(variable.coefficientOrder(), 1);
    auto variableBack = test::roundTrip<MagnetizationPropertyTrait>(variable);
    ASSERT_TRUE(variableBack);
    EXPECT_DOUBLE_EQ(test::evalVector(*variableBack->getMethod(), mesh, 0)(1), 0.2);
    EXPECT_EQ(variableBack->coefficientOrder(), 1);
}

TEST_F(MethodsFixture, ConstantTensorEnergyIsZeroAndWarnsOnEveryCall)
{
    using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;
    TimeDomainMagneticModel model(Marker(Where::Volume, true), 1, false, true, MagneticFormulation::A);
    MagneticPermeabilityPropertyMethodConstantTensor tensor(FixedMatrix::Identity);
    // The logger is created before the capture starts, so whatever its creation prints stays out
    // of the compared text.
    Logger::createInstance(test::worldRank() == 0, Verbosity::DEFAULT);
    test::OutputCapture capture;
    auto first = tensor.getStoredEnergy(model);
    auto second = tensor.getStoredEnergy(model);
    // The text is taken after the two calls and before the evaluation, so the two lines can come
    // from getStoredEnergy alone.
    std::string const printed = capture.text();
    EXPECT_EQ(test::evalScalar(*second, mesh, 0), 0.0);
    // Every call, on every process, straight to the output.
    std::string const line = "Warning: getStoredEnergy not implemented for "
                             "MagneticPermeabilityPropertyMethodConstantTensor, returning zero.\n";
    // The line must appear twice and on every process, so the warning neither remembers an earlier
    // call nor depends on the rank.
    EXPECT_EQ(printed, line + line);
}

// Per-material engines look the material up by attribute number, whatever the number of
// materials: attributes 2 and 7 with two materials.
TEST_F(MethodsFixture, MaterialEnginesAreIndexedByAttributeNumber)
{
    using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;
    TimeDomainMagneticModel model(Marker(Where::Volume, {2, 7}), 1, false, true, MagneticFormulation::A);
    // Attribute 7 is added first and attribute 2 second, so the order of adding does not follow
    // the attribute numbers. A lookup by position would run past two materials or pick the wrong
    // one.
    model.addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "low", Marker(Where::Volume, {7}), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(2.0), nullptr,
        std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, 1.0), false));
    model.addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "high", Marker(Where::Volume, {2}), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(4.0), nullptr,
        std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, 1.0), false));
    CffRemanentMagnetization::CffEngine engine(model);
    auto at = [&](int attribute) {
        test::ElementPoint p(mesh, 0);
        // The mesh has one element, so its transformation is relabelled to stand for a cell of
        // either material. The engine then has just the attribute to go by.
        p.T.Attribute = attribute;
        mfem::Vector value(3);
        engine.Eval(value, p.T, p.ip);
        return value(2);
    };
    // The remanence of 1 T is divided by mu_r * mu0: about 397887 A/m for a relative permeability
    // of 2, and half of that for 4. The different permeabilities are what tell the two materials
    // apart.
    EXPECT_DOUBLE_EQ(at(7), 1.0 / (2.0 * vacuumPermeability));
    EXPECT_DOUBLE_EQ(at(2), 1.0 / (4.0 * vacuumPermeability));
}

// dt/sigma_11 of the T-Omega eddy-current step: dt read at evaluation, a constant
// conductivity of zero or below refused, a varying one clamped to a zero term with one warning.
TEST_F(MethodsFixture, EddyCurlCoefficientGuardsTheConductivity)
{
    auto simulation = std::make_shared<Simulation>("");
    auto runner = std::make_shared<UnsteadyRunner>(1.0, 0.01, 1);
    // The coefficient is not given a time step, so the runner that holds it has to be in place
    // before the first evaluation.
    simulation->setRunner(runner);
    auto tensor = [](double s11) {
        FixedMatrix sigma;
        sigma(0, 0) = s11;
        // The other diagonal entries differ from s11, so reading the wrong one would show: 0.01 /
        // 1 instead of 0.01 / 4 = 0.0025.
        sigma(1, 1) = sigma(2, 2) = 1.0;
        return std::shared_ptr<mfem::MatrixCoefficient const>(std::make_shared<CffConstantMatrix::CffEngine>(sigma));
    };
    EddyCurlCoefficient positive(tensor(4.0), 4.0, "coil");
    EXPECT_DOUBLE_EQ(test::evalScalar(positive, mesh, 0), 0.0025);
    // The same coefficient object must now give 0.02 / 4 = 0.005, which it could not do had it
    // kept the step from its construction.
    runner->setTimeStepSize(0.02);
    EXPECT_DOUBLE_EQ(test::evalScalar(positive, mesh, 0), 0.005);

    // A known constant is checked in the constructor, so the error comes before any evaluation and
    // names the material.
    EXPECT_THROW_MSG(EddyCurlCoefficient(tensor(0.0), 0.0, "coil"), std::runtime_error,
                     "TimeDomainMagneticGeneralMaterial 'coil': the conductivity 0 S/m of a conductive region must "
                     "be positive.");

    Logger::createInstance(test::worldRank() == 0, Verbosity::DEFAULT);
    // Without a constant the sign is known only at evaluation, so construction succeeds even with
    // -2 S/m. The plain quotient would be 0.02 / -2 = -0.01, and 0 must come back instead.
    EddyCurlCoefficient varying(tensor(-2.0), std::nullopt, "coil");
    test::OutputCapture capture;
    EXPECT_EQ(test::evalScalar(varying, mesh, 0), 0.0);
    // The second evaluation is there for the warning: it must give 0 again without printing
    // another line.
    EXPECT_EQ(test::evalScalar(varying, mesh, 0), 0.0);
    std::string const printed = capture.text();
    std::string const line = "[WARNING] TimeDomainMagneticGeneralMaterial 'coil': the conductivity reaches -2 S/m; its "
                             "resistive term is taken as 0 where the conductivity is not positive.\n";
    // This warning goes through the logger, which was created to print on rank 0, so the other
    // processes must have captured nothing.
    EXPECT_EQ(printed, test::worldRank() == 0 ? line : "");
}
