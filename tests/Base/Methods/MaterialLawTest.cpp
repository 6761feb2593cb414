#include "Base/Methods/AssemblyMethodTrait.hpp"
#include "Base/Methods/MaterialLaw.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/CoefficientTestUtils.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <variant>
#include <vector>

using namespace vornel;
using namespace vornel::Common;

namespace {

struct ConductivityLinear : MethodScalarLinearTemperatureCoefficient<ConductivityLinear, EngineType::Scalar>
{
    static constexpr std::string_view ClassKey = "Models.Thermal.ThermalConductivityMethodLinearTemperatureCoefficient";
    using MethodScalarLinearTemperatureCoefficient::MethodScalarLinearTemperatureCoefficient;
};
struct ConductivityTable : MethodScalarTemperatureTable<ConductivityTable, EngineType::Scalar>
{
    static constexpr std::string_view ClassKey = "Models.Thermal.ThermalConductivityMethodTemperatureTable";
    using MethodScalarTemperatureTable::MethodScalarTemperatureTable;
};
struct TensorTable : MethodScalarTemperatureTable<TensorTable, EngineType::Tensor>
{
    static constexpr std::string_view ClassKey = "Test.TensorTable";
    using MethodScalarTemperatureTable::MethodScalarTemperatureTable;
};

// Provides a constant temperature through the coupling registry, as the solid
// heat-transfer model does; without a value it provides nothing.
class TemperatureModel : public ModelTrait
{
  public:
    explicit TemperatureModel(std::optional<double> kelvin) : kelvin_(kelvin) {}
    std::string_view getName() const override { return "thermal.SolidTemperatureModel"; }
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    void provideCouplings(Coupling::CouplingRegistry& registry) const override
    {
        if (!kelvin_) return;
        registry.provide<Coupling::Temperature>(
            *this, [kelvin = *kelvin_] { return std::make_shared<CffConstantScalar::CffEngine const>(kelvin); });
    }
    bool initialize(Domain const&) override { return true; }
    std::optional<double> solve() override { return std::nullopt; }

  private:
    std::optional<double> kelvin_;
};

struct LawFixture : ::testing::Test
{
    test::ThrowOnLibraryError throwing;
    std::shared_ptr<Simulation> simulation = std::make_shared<Simulation>("");
    std::shared_ptr<CffConstantScalar> temperature = std::make_shared<CffConstantScalar>(300.0);
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);

    LawFixture() { simulation->getCoefficientManager()->registerUserCff("Temperature", temperature); }

    double at(mfem::Coefficient const& c, double T)
    {
        temperature->setValue(T);
        return test::evalScalar(c, mesh, 0);
    }
};

} // namespace

TEST_F(LawFixture, LinearLaw)
{
    ConductivityLinear method(LinearTemperatureCoefficient{10.0, 0.5, 300.0});
    auto engine = method.getMethod();
    EXPECT_EQ(at(*engine, 320), 20.0);
    EXPECT_EQ(at(*engine, 300), 10.0);
    EXPECT_EQ(at(*engine, 280), 0.0);
    EXPECT_EQ(coefficientOrderOf(*engine), -1);

    Properties record;
    method.save(record);
    EXPECT_EQ(record.getJson(), nlohmann::json({{"ClassName", ConductivityLinear::ClassKey},
                                                {"ReferenceValue", 10.0},
                                                {"TemperatureCoefficient", 0.5},
                                                {"ReferenceTemperature", 300.0}}));
    ConductivityLinear restored(record);
    EXPECT_EQ(at(*restored.getMethod(), 320), 20.0);
}

TEST_F(LawFixture, TableLawAndItsDerivative)
{
    ConductivityTable method(TemperatureTable{{300, 400}, {1, 3}});
    auto value = method.getMethod();
    auto slope = method.getLinearization();
    EXPECT_EQ(at(*value, 350), 2.0);
    EXPECT_EQ(at(*value, 250), 1.0);
    EXPECT_EQ(at(*value, 450), 3.0);
    EXPECT_DOUBLE_EQ(at(*slope, 350), 0.02);
    EXPECT_DOUBLE_EQ(at(*slope, 400), 0.02);
    EXPECT_EQ(at(*slope, 401), 0.0);
    EXPECT_EQ(at(*slope, 299), 0.0);

    Properties record;
    method.save(record);
    EXPECT_EQ(record.getJson(), nlohmann::json({{"ClassName", ConductivityTable::ClassKey},
                                                {"Table", {{"X", {300.0, 400.0}}, {"Y", {1.0, 3.0}}}}}));
    ConductivityTable restored(record);
    EXPECT_EQ(at(*restored.getMethod(), 375), 2.5);
    // Replacing the table leaves engines already handed out on the old one.
    method.load(Properties(nlohmann::json{{"Table", {{"X", {0.0, 1.0}}, {"Y", {5.0, 5.0}}}}}));
    EXPECT_EQ(at(*value, 350), 2.0);
    EXPECT_EQ(at(*method.getMethod(), 350), 5.0);
}

TEST_F(LawFixture, TensorKindLiftsToTheDiagonal)
{
    TensorTable method(TemperatureTable{{300, 400}, {1, 3}});
    temperature->setValue(350);
    mfem::DenseMatrix K = test::evalMatrix(*method.getMethod(), mesh, 0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(K(i, j), i == j ? 2.0 : 0.0);
}

TEST_F(LawFixture, BadTables)
{
    // Given as lists the table refuses columns of different lengths, restored the interpolation
    // does; a temperature given twice is the interpolation's to refuse either way.
    EXPECT_THROW_MSG(ConductivityTable(TemperatureTable{{300, 300}, {1, 3}}), std::invalid_argument,
                     "X values must be strictly increasing.");
    EXPECT_THROW_MSG(ConductivityTable(TemperatureTable{{300, 400}, {1}}), std::runtime_error,
                     "Table::Table: x and y must have the same size");
    EXPECT_THROW_MSG(ConductivityTable(Properties(nlohmann::json{{"Table", {{"X", {1.0, 2.0}}, {"Y", {1.0}}}}})),
                     std::invalid_argument, "X and Y must be the same size.");
    EXPECT_THROW_MSG(ConductivityTable(TemperatureTable{{300, std::nan("")}, {1, 3}}), ValueRefused,
                     "ThermalConductivityMethodTemperatureTable: temperature[1] is nan; it must be a finite number.");
}

// Any finite number is a law's, a temperature below zero too. One that is not finite no saved
// record could hold (JSON text writes it as null, which no load reads back), so the methods
// refuse it from the law or table they are made from and from a record.
TEST_F(LawFixture, NumbersNoSavedRecordCanHoldAreRefused)
{
    EXPECT_EQ(at(*ConductivityLinear(LinearTemperatureCoefficient{10.0, 0.5, -20.0}).getMethod(), -10.0), 15.0);
    EXPECT_EQ(at(*ConductivityTable(TemperatureTable{{-50, -10}, {-1, 3}}).getMethod(), -30.0), 1.0);
    for (double const bad : {std::nan(""), HUGE_VAL, -HUGE_VAL})
    {
        EXPECT_THROW(ConductivityLinear(LinearTemperatureCoefficient{bad, 0.5, 300.0}), ValueRefused) << bad;
        EXPECT_THROW(ConductivityLinear(LinearTemperatureCoefficient{10.0, bad, 300.0}), ValueRefused) << bad;
        EXPECT_THROW(ConductivityLinear(LinearTemperatureCoefficient{10.0, 0.5, bad}), ValueRefused) << bad;
        EXPECT_THROW(TensorTable(TemperatureTable{{300, 400}, {1, bad}}), ValueRefused) << bad;
    }
    EXPECT_THROW(TensorTable(TemperatureTable{{300, HUGE_VAL}, {1, 3}}), ValueRefused);
    EXPECT_THROW(ConductivityLinear(Properties(nlohmann::json{
                     {"ReferenceValue", 1.0}, {"TemperatureCoefficient", HUGE_VAL}, {"ReferenceTemperature", 300.0}})),
                 ValueRefused);
    EXPECT_THROW(TensorTable(Properties(nlohmann::json{{"Table", {{"X", {300.0, 400.0}}, {"Y", {1.0, -HUGE_VAL}}}}})),
                 ValueRefused);
}

TEST_F(LawFixture, ProviderComesFirstAndEightThreadsAgree)
{
    auto const& models = simulation->getModelManager();
    models->addModel(std::make_shared<TemperatureModel>(320.0));
    ConductivityLinear method(LinearTemperatureCoefficient{10.0, 0.5, 300.0});
    auto engine = method.getMethod();
    // The engine keeps the temperature it was made with after its provider is displaced (as a
    // record restores the later of two models of one key; a script's second one is refused).
    models->addToContainer(std::make_shared<TemperatureModel>(std::nullopt));
    EXPECT_EQ(test::evalScalar(*engine, mesh, 0), 20.0);
    EXPECT_TRUE(test::threadedMatchesSerial(*engine, mesh));
}

TEST(TemperatureLaws, WithoutTemperatureTheRequesterIsNamed)
{
    // A simulation with neither a temperature model nor a "Temperature" function.
    auto simulation = std::make_shared<Simulation>("");
    ConductivityTable method(TemperatureTable{{300, 400}, {1, 3}});
    EXPECT_THROW_MSG(method.getMethod(), std::runtime_error,
                     "Coupling: 'Temperature' is required by "
                     "'Models.Thermal.ThermalConductivityMethodTemperatureTable' but no model provides it.");
}

TEST(TemperatureLaws, MatrixFromScalarOrder)
{
    auto constant = std::make_shared<CffConstantScalar::CffEngine>(4.0);
    EXPECT_EQ(CffMatrixFromScalar::CffEngine(constant, true).coefficientOrder(), 0);
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);
    EXPECT_EQ(test::evalMatrix(CffMatrixFromScalar::CffEngine(constant, true), mesh, 0)(1, 1), 0.25);
}

// A method without an engine (a restored record's null, say) is refused by name where it is
// lifted to a tensor, rather than read through a null pointer when the engine is evaluated.
TEST(TemperatureLaws, MatrixFromScalarRefusesANullOperand)
{
    std::vector<std::function<void()>> const lifts{
        [] { CffMatrixFromScalar::CffEngine(nullptr, false); },
        [] { Common::asTensor(Common::ScalarOrTensorEngine(std::in_place_index<0>)); }};
    for (auto const& lift : lifts)
    {
        std::string message;
        try
        {
            lift();
        }
        catch (std::exception const& e)
        {
            message = e.what();
        }
        EXPECT_NE(message.find("CffMatrixFromScalar: operand coefficient is null."), std::string::npos) << message;
    }
}
