/*
 * Checks the temperature laws of the thermal materials, and the extra matrix a
 * temperature-dependent conductivity adds to Newton's method. The property tests share a fixture
 * whose one registered temperature is set just before a law's value or slope coefficient is
 * evaluated, so a law has to look the temperature up at evaluation. They cover hand-computed
 * samples, saving and restoring through the registry, and tables that must be refused. The
 * integrator test uses no simulation: it assembles residual and tangents from a finite-element
 * temperature field and compares them with central differences of that residual.
 */
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/CoefficientTestUtils.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Models/Thermal/materials/KappaNewtonIntegrator.hpp"
#include "Models/Thermal/materials/PropertyMethods.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <functional>

using namespace vornel;
using namespace vornel::Models::Thermal;

namespace {

// The temperature of the laws and tables is a user function named "Temperature", the
// stand-in the coupling falls back to without a thermal model.
struct PropertyFixture : ::testing::Test
{
    test::ThrowOnLibraryError throwing;
    std::shared_ptr<Simulation> simulation = std::make_shared<Simulation>("");
    std::shared_ptr<CffConstantScalar> temperature = std::make_shared<CffConstantScalar>(300.0);
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);

    // The body runs after the member initialisers, so the simulation and temperature already
    // exist. The fixture keeps its own pointer to the registered coefficient, through which at()
    // changes the temperature.
    PropertyFixture() { simulation->getCoefficientManager()->registerUserCff("Temperature", temperature); }

    // The coefficient is obtained by the caller before the temperature is set. The temperature is
    // uniform in space, so one element is enough, and it stays at T after the call.
    double at(std::shared_ptr<mfem::Coefficient const> const& c, double T)
    {
        temperature->setValue(T);
        return test::evalScalar(*c, mesh, 0);
    }
};

// An expected sample: at temperature T, getMethod() gives value and getLinearization() gives
// slope, the derivative of value with respect to T.
struct Point
{
    double T, value, slope;
};

} // namespace

TEST_F(PropertyFixture, ConductivityValuesAndSlopes)
{
    // The coefficient is an absolute slope, not a fraction of the reference value: at 400 the law
    // gives 10 + 0.01 * (400 - 300) = 11, where a relative coefficient would give 20.
    ThermalConductivityMethodLinearTemperatureCoefficient linear(LinearTemperatureCoefficient{10.0, 0.01, 300.0});
    for (Point p : {Point{400, 11, 0.01}, Point{200, 9, 0.01}, Point{300, 10, 0.01}})
    {
        EXPECT_DOUBLE_EQ(at(linear.getMethod(), p.T), p.value) << p.T;
        EXPECT_DOUBLE_EQ(at(linear.getLinearization(), p.T), p.slope) << p.T;
    }
    // Between points the table interpolates: at 350 it gives 10 + 0.02 * 50 = 11. At 400 the slope
    // is that of the right segment, (16 - 12) / 100 = 0.04. The last point, 500, still has that
    // slope, while 500.1 is already outside, with the end value held and slope 0.
    ThermalConductivityMethodTemperatureTable table(TemperatureTable{{300, 400, 500}, {10, 12, 16}});
    for (Point p : {Point{250, 10, 0}, Point{300, 10, 0.02}, Point{350, 11, 0.02}, Point{400, 12, 0.04},
                    Point{450, 14, 0.04}, Point{500, 16, 0.04}, Point{500.1, 16, 0}, Point{600, 16, 0}})
    {
        EXPECT_DOUBLE_EQ(at(table.getMethod(), p.T), p.value) << p.T;
        EXPECT_DOUBLE_EQ(at(table.getLinearization(), p.T), p.slope) << p.T;
    }
    EXPECT_EQ(at(ThermalConductivityMethodConstant(237.0).getMethod(), 1000.0), 237.0);
}

TEST_F(PropertyFixture, HeatCapacityValuesAndSlopes)
{
    SpecificHeatCapacityPropertyMethodTemperatureTable table(TemperatureTable{{273, 373, 473}, {900, 1000, 1200}});
    // Below the table: first value, no slope; on an interior point: its value and the slope
    // to its right; on the last point: the last value and the last segment's slope.
    for (Point p : {Point{200, 900, 0}, Point{273, 900, 1}, Point{323, 950, 1}, Point{373, 1000, 2},
                    Point{473, 1200, 2}, Point{500, 1200, 0}})
    {
        EXPECT_DOUBLE_EQ(at(table.getMethod(), p.T), p.value) << p.T;
        EXPECT_DOUBLE_EQ(at(table.getLinearization(), p.T), p.slope) << p.T;
    }
    // 500 + 0.5 * (400 - 300) = 550, with the coefficient again in units of the value per degree.
    SpecificHeatCapacityMethodLinearTemperatureCoefficient linear(LinearTemperatureCoefficient{500.0, 0.5, 300.0});
    EXPECT_DOUBLE_EQ(at(linear.getMethod(), 400), 550.0);
    EXPECT_DOUBLE_EQ(at(linear.getLinearization(), 400), 0.5);
    EXPECT_EQ(at(SpecificHeatCapacityPropertyMethodConstant(385.0).getMethod(), 1.0), 385.0);
    EXPECT_EQ(at(DensityMethodConstant(7800.0).getMethod(), 1.0), 7800.0);
}

// Each class restores from its own record through the registry, under its own key, and
// evaluates as the one saved.
TEST_F(PropertyFixture, SaveAndRestoreThroughTheRegistry)
{
    struct Case
    {
        // The base class lets density, heat capacity and conductivity methods share one list;
        // evaluating them needs the cast to MethodScalarTrait below.
        std::shared_ptr<SerializationTrait> method;
        // Serves both as the exact expected output of save() and as the source of the registry
        // key.
        nlohmann::json record;
    };
    using J = nlohmann::json;
    // The keys are part of the saved format and are not uniform: DensityMethodConstant has no
    // "Models.Thermal." prefix, while the others do.
    std::vector<Case> cases{
        {std::make_shared<DensityMethodConstant>(7800.0), J{{"ClassName", "DensityMethodConstant"}, {"Value", 7800.0}}},
        {std::make_shared<SpecificHeatCapacityPropertyMethodConstant>(460.0),
         J{{"ClassName", "Models.Thermal.SpecificHeatCapacityPropertyMethodConstant"}, {"Value", 460.0}}},
        {std::make_shared<SpecificHeatCapacityMethodLinearTemperatureCoefficient>(
             LinearTemperatureCoefficient{460.0, 0.2, 293.0}),
         J{{"ClassName", "Models.Thermal.SpecificHeatCapacityMethodLinearTemperatureCoefficient"},
           {"ReferenceValue", 460.0},
           {"TemperatureCoefficient", 0.2},
           {"ReferenceTemperature", 293.0}}},
        {std::make_shared<SpecificHeatCapacityPropertyMethodTemperatureTable>(TemperatureTable{{300, 400}, {1, 2}}),
         J{{"ClassName", "Models.Thermal.SpecificHeatCapacityPropertyMethodTemperatureTable"},
           {"Table", {{"X", {300.0, 400.0}}, {"Y", {1.0, 2.0}}}}}},
        {std::make_shared<ThermalConductivityMethodConstant>(50.0),
         J{{"ClassName", "Models.Thermal.ThermalConductivityMethodConstant"}, {"Value", 50.0}}},
        {std::make_shared<ThermalConductivityMethodLinearTemperatureCoefficient>(
             LinearTemperatureCoefficient{10.0, 0.01, 300.0}),
         J{{"ClassName", "Models.Thermal.ThermalConductivityMethodLinearTemperatureCoefficient"},
           {"ReferenceValue", 10.0},
           {"TemperatureCoefficient", 0.01},
           {"ReferenceTemperature", 300.0}}},
        {std::make_shared<ThermalConductivityMethodTemperatureTable>(TemperatureTable{{300, 400}, {10, 12}}),
         J{{"ClassName", "Models.Thermal.ThermalConductivityMethodTemperatureTable"},
           {"Table", {{"X", {300.0, 400.0}}, {"Y", {10.0, 12.0}}}}}},
    };
    for (auto const& c : cases)
    {
        Properties saved;
        c.method->save(saved);
        EXPECT_EQ(saved.getJson(), c.record);
        // Restores from what save() wrote, not from the expected record, so this is a true round
        // trip.
        auto restored = Serialization::getInstance().create(c.record["ClassName"], saved);
        auto const* method = dynamic_cast<vornel::Common::MethodScalarTrait const*>(restored.get());
        ASSERT_NE(method, nullptr) << c.record["ClassName"];
        auto const* original = dynamic_cast<vornel::Common::MethodScalarTrait const*>(c.method.get());
        // 350 lies between the table points, so the restored tables must interpolate, giving 1.5
        // and 11, and not merely return an end value. Both calls set the same temperature, so
        // their evaluation order does not matter.
        EXPECT_EQ(at(method->getMethod(), 350.0), at(original->getMethod(), 350.0)) << c.record["ClassName"];
    }
}

TEST_F(PropertyFixture, TablesThatCannotInterpolateAreRefused)
{
    using J = nlohmann::json;
    // Equal X values would make the segment slope (2 - 1) / 0.
    EXPECT_THROW_MSG(ThermalConductivityMethodTemperatureTable(
                         Properties(J{{"Table", {{"X", {300.0, 300.0}}, {"Y", {1.0, 2.0}}}}})),
                     std::invalid_argument, "X values must be strictly increasing.");
    // The same size mismatch is reported differently by route: a table passed directly fails with
    // a runtime_error, one read from a record, as below, with an invalid_argument.
    EXPECT_THROW_MSG(SpecificHeatCapacityPropertyMethodTemperatureTable(TemperatureTable{{300, 400}, {1}}),
                     std::runtime_error, "Table::Table: x and y must have the same size");
    EXPECT_THROW_MSG(SpecificHeatCapacityPropertyMethodTemperatureTable(
                         Properties(J{{"Table", {{"X", {300.0, 400.0}}, {"Y", {1.0}}}}})),
                     std::invalid_argument, "X and Y must be the same size.");
    // A single point is a constant: its value everywhere, no slope, at its own temperature too.
    ThermalConductivityMethodTemperatureTable single(TemperatureTable{{300}, {42}});
    for (double T : {250.0, 300.0, 350.0})
    {
        EXPECT_EQ(at(single.getMethod(), T), 42.0);
        EXPECT_EQ(at(single.getLinearization(), T), 0.0);
    }
}

namespace {

// A temperature field, a conductivity law κ(T) = 10 + 0.01 (T - 300) + 1e-4 (T - 300)^2
// and the coefficients of its residual and tangent, read off the field.
struct ConductionState
{
    static double kappa(double T) { return 10.0 + 0.01 * (T - 300.0) + 1e-4 * (T - 300.0) * (T - 300.0); }
    // The derivative of kappa, to be changed together with it: at T = 340, kappa is 10 + 0.4 +
    // 0.16 = 10.56 and slope is 0.01 + 0.008 = 0.018.
    static double slope(double T) { return 0.01 + 2e-4 * (T - 300.0); }

    // Declaration order matters from here on: the space points to the mesh and collection, and the
    // field to the space, so each must be built after what it refers to.
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::HEXAHEDRON, 1.0, 0.7, 0.5);
    mfem::H1_FECollection collection{2, 3};
    mfem::FiniteElementSpace space{&mesh, &collection};
    mfem::GridFunction T{&space};
    // Residual and tangents share this rule, so the matrix is the derivative of the discrete
    // residual itself and quadrature error does not enter the comparison.
    mfem::IntegrationRule const& rule = mfem::IntRules.Get(mfem::Geometry::CUBE, 10);

    ConductionState()
    {
        // The field must vary in space: with a zero gradient the Newton term would vanish and the
        // test would show nothing about it.
        mfem::FunctionCoefficient initial([](mfem::Vector const& x) {
            return 300.0 + 40.0 * x(0) * x(0) + 20.0 * x(1) * x(2) - 15.0 * x(2);
        });
        T.ProjectCoefficient(initial);
    }
};

// Evaluates scale(T) ∇T at a point. With kappa as the scale it is the flux in the residual; with
// slope it is the vector the Newton integrators take.
class ScaledGradient : public mfem::VectorCoefficient
{
  public:
    ScaledGradient(mfem::GridFunction const& T, double (*scale)(double)) : VectorCoefficient(3), T_(T), scale_(scale) {}
    void Eval(mfem::Vector& v, mfem::ElementTransformation& tr, mfem::IntegrationPoint const& ip) override
    {
        // The gradient is mapped from reference to physical space with the Jacobian at the
        // transformation's current point, so that point has to be set first.
        tr.SetIntPoint(&ip);
        T_.GetGradient(tr, v);
        v *= scale_(T_.GetValue(tr, ip));
    }

  private:
    // A reference, not a copy, so a changed degree of freedom shows at the next evaluation. The
    // field must outlive this object.
    mfem::GridFunction const& T_;
    double (*scale_)(double);
};

class OfField : public mfem::Coefficient
{
  public:
    OfField(mfem::GridFunction const& T, double (*f)(double)) : T_(T), f_(f) {}
    double Eval(mfem::ElementTransformation& tr, mfem::IntegrationPoint const& ip) override
    {
        return f_(T_.GetValue(tr, ip));
    }

  private:
    mfem::GridFunction const& T_;
    double (*f_)(double);
};

} // namespace

// The unsymmetric tangent plus the conduction matrix is the derivative of the conduction
// residual ∫ κ(T) ∇T·∇v; the symmetric tangent is the symmetric part of the unsymmetric one.
TEST(KappaNewtonIntegrator, TangentOfTheConductionResidual)
{
    ConductionState state;
    int const n = state.space.GetTrueVSize();
    // Reassembles from the current state.T at every call, which is what lets the loop below
    // difference it.
    auto residual = [&](mfem::Vector& r) {
        ScaledGradient flux(state.T, &ConductionState::kappa);
        mfem::LinearForm form(&state.space);
        // The form takes ownership of the integrator and deletes it; the flux is only referenced,
        // so it is declared before the form and outlives it.
        auto* integrator = new mfem::DomainLFGradIntegrator(flux);
        integrator->SetIntRule(&state.rule);
        form.AddDomainIntegrator(integrator);
        form.Assemble();
        r = form;
    };
    // Takes ownership of the integrator through the form, and returns a dense copy that survives
    // it. No boundary conditions are eliminated, so all rows can be compared with the residual.
    auto tangent = [&](auto* integrator) {
        mfem::BilinearForm form(&state.space);
        integrator->SetIntRule(&state.rule);
        form.AddDomainIntegrator(integrator);
        form.Assemble();
        form.Finalize();
        mfem::DenseMatrix dense;
        form.SpMat().ToDenseMatrix(dense);
        return dense;
    };
    ScaledGradient b(state.T, &ConductionState::slope);
    OfField kappa(state.T, &ConductionState::kappa);
    mfem::DenseMatrix unsymmetric = tangent(new KappaNewtonIntegratorT<false>(b));
    mfem::DenseMatrix symmetric = tangent(new KappaNewtonIntegratorT<true>(b));
    mfem::DenseMatrix jacobian = tangent(new mfem::DiffusionIntegrator(kappa));
    // Product rule: changing T alters the gradient, giving the diffusion matrix, and κ itself,
    // giving the Newton term.
    jacobian += unsymmetric;

    // The residual is cubic in the nodal temperatures, so a central difference is off only by a
    // term in h², scaled by the small 1e-4 coefficient of κ.
    double const h = 1e-3;
    double scale = jacobian.MaxMaxNorm();
    double worst = 0.0;
    mfem::Vector plus(n), minus(n);
    for (int j = 0; j < n; ++j)
    {
        double const saved = state.T(j);
        state.T(j) = saved + h;
        residual(plus);
        state.T(j) = saved - h;
        residual(minus);
        // Restores the stored number instead of adding h back, so rounding does not build up from
        // column to column.
        state.T(j) = saved;
        for (int i = 0; i < n; ++i)
            worst = std::max(worst, std::abs((plus(i) - minus(i)) / (2 * h) - jacobian(i, j)));
    }
    EXPECT_LT(worst / scale, 1e-6);
    EXPECT_GT(unsymmetric.MaxMaxNorm(), 1e-3 * scale); // the Newton term is not negligible here

    double asymmetry = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
        {
            EXPECT_NEAR(symmetric(i, j), 0.5 * (unsymmetric(i, j) + unsymmetric(j, i)), 1e-12 * scale);
            asymmetry = std::max(asymmetry, std::abs(unsymmetric(i, j) - unsymmetric(j, i)));
        }
    // Without a clear asymmetry the symmetric-part check above would also pass for two identical
    // integrators.
    EXPECT_GT(asymmetry, 1e-3 * scale);
}
