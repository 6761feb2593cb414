// The saturable permeabilities of the time-harmonic model on a flux density set by hand.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/NonlinearPermeabilityMethods.hpp"

#include "TimeHarmonicTestSupport.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <vector>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeHarmonicMagnetic;
using Averaging = MagneticPermeabilityMethodNonlinearIsotropic::AveragingMethod;

namespace {

constexpr double curveNu0 = 795774.7150262763;
constexpr double curveMu0 = 1.25663706212e-6;

// A unit cube of eight elements whose potential gives a uniform flux density b x, real
// or imaginary.
class NonlinearPermeabilityTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auto const name = std::format("th-nonlinear-np{}.mesh", test::worldSize());
        simulation = Simulation::New("time-harmonic-nonlinear", test::writeSharedMesh(name, [] {
            return mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        }));
        model = std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 1,
                                                            Electromagnetics::Common::Formulation::A);
        simulation->getModelManager()->addModel(model);
        model->initialize(*simulation->getDomain());
    }
    void TearDown() override { simulation.reset(); }

    void setFlux(double b, bool imaginary = false)
    {
        auto& a = const_cast<mfem::ParComplexGridFunction&>(model->getMagneticVectorPotential().getGridFunction());
        mfem::VectorFunctionCoefficient field(3, [b](mfem::Vector const& x, mfem::Vector& A) {
            A(0) = 0.0, A(1) = 0.0, A(2) = b * x(1);
        });
        a.real() = 0.0;
        a.imag() = 0.0;
        (imaginary ? a.imag() : a.real()).ProjectCoefficient(field);
    }

    // The (0, 0) entry at the centre of the first local element; the tensor is nu I.
    double reluctivity(Electromagnetics::Common::ComplexMagneticPermeabilityPropertyTrait const& method)
    {
        auto engine = method.getMethod();
        mfem::ParMesh& mesh = *model->getFeSpace().GetParMesh();
        if (mesh.GetNE() == 0) return std::nan("");
        auto* T = mesh.GetElementTransformation(0);
        mfem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        T->SetIntPoint(&ip);
        mfem::DenseMatrix K;
        const_cast<mfem::MatrixCoefficient&>(*engine).Eval(K, *T, ip);
        EXPECT_EQ(K(0, 1), 0.0);
        EXPECT_EQ(K(1, 1), K(0, 0));
        return K(0, 0);
    }

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagneticModel> model;
};

std::vector<double> fluxRange(int n, double last)
{
    std::vector<double> values;
    for (int i = 0; i <= n; ++i) values.push_back(last * i / n);
    return values;
}

} // namespace

// H = 1000 B^3: at 1 T the secant rule gives 1000, the energy rule 2 (250)/1 = 500, and the
// fundamental harmonic (4/pi) 1000 (3 pi/16) = 750.
TEST_F(NonlinearPermeabilityTest, AveragingRulesOfACubicCurve)
{
    if (model->getFeSpace().GetParMesh()->GetNE() == 0) GTEST_SKIP();
    auto B = fluxRange(400, 2.0);
    std::vector<double> H;
    for (double b : B) H.push_back(1000.0 * b * b * b);
    setFlux(1.0);
    for (auto [method, expected] : {std::pair{Averaging::NONE, 1000.0}, {Averaging::SIMPLE_AVERAGE, 500.0},
                                    {Averaging::EFFECTIVE_HARMONIC, 750.0}})
        EXPECT_NEAR(reluctivity(MagneticPermeabilityMethodNonlinearIsotropic(H, B, method)) / expected, 1.0, 1e-3);

    // A straight line below nu0 gives its slope under every rule, for a real or an
    // imaginary flux density alike.
    std::vector<double> line;
    for (double b : B) line.push_back(2500.0 * b);
    for (bool imaginary : {false, true})
    {
        setFlux(0.7, imaginary);
        for (auto method : {Averaging::NONE, Averaging::SIMPLE_AVERAGE, Averaging::EFFECTIVE_HARMONIC})
            EXPECT_NEAR(reluctivity(MagneticPermeabilityMethodNonlinearIsotropic(line, B, method)), 2500.0, 1e-6)
                << static_cast<int>(method);
    }
    // Steeper than vacuum near the origin: every rule stops at nu0 there.
    setFlux(0.005);
    for (auto method : {Averaging::NONE, Averaging::SIMPLE_AVERAGE, Averaging::EFFECTIVE_HARMONIC})
        EXPECT_LE(reluctivity(MagneticPermeabilityMethodNonlinearIsotropic({0.0, 2.0e4, 1.0e5, 7.0e5},
                                                                           {0.0, 0.01, 0.5, 1.0}, method)),
                  curveNu0);
    EXPECT_TRUE(MagneticPermeabilityMethodNonlinearIsotropic(line, B, Averaging::NONE).isFieldDependent());
}

// The rule is saved by name and read back; a record without it (older files) means NONE. A
// table that does not start at the origin is refused, as in the time-domain model.
TEST_F(NonlinearPermeabilityTest, RecordsAndRefusedTables)
{
    MagneticPermeabilityMethodNonlinearIsotropic method({0.0, 100.0, 1000.0}, {0.0, 0.5, 1.0},
                                                        Averaging::EFFECTIVE_HARMONIC);
    Properties record;
    method.save(record);
    EXPECT_EQ(record.getJson().at("AveragingMethod"), "EFFECTIVE_HARMONIC");
    EXPECT_EQ(MagneticPermeabilityMethodNonlinearIsotropic(record).getAveragingMethod(), Averaging::EFFECTIVE_HARMONIC);
    record.getJson().erase("AveragingMethod");
    MagneticPermeabilityMethodNonlinearIsotropic older(record);
    EXPECT_EQ(older.getAveragingMethod(), Averaging::NONE);
    EXPECT_EQ(older.getTable().getY(), method.getTable().getY());
    try
    {
        MagneticPermeabilityMethodNonlinearIsotropic({10.0, 100.0, 1000.0}, {0.1, 0.5, 1.0}, Averaging::SIMPLE_AVERAGE);
        ADD_FAILURE() << "accepted";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "MagneticPermeabilityMethodNonlinearIsotropic: the B-H table must start at (0, 0); it "
                               "starts at H = 10 A/m, B = 0.1 T.");
    }
}

// A straight curve H = nu_L B: the unscaled column holds nu_L, the vacuum column 1/curveMu0 and
// the others 1/(curveMu0 + s (1/nu_L - curveMu0)); the temperature picks the column through s(T).
TEST_F(NonlinearPermeabilityTest, SusceptibilityTableOfAStraightCurve)
{
    double const nuL = 2500.0;
    auto B = fluxRange(10, 1.5);
    std::vector<double> H;
    for (double b : B) H.push_back(nuL * b);
    MagneticPermeabilityMethodTemperatureTableSusceptibility method(H, B, {300.0, 400.0}, {1.0, 0.0});
    auto const& table = method.getEnergyTable();
    EXPECT_DOUBLE_EQ(table.fluxStep(), 3.0 / 511.0);
    for (int row : {0, 1, 200, 511})
    {
        EXPECT_NEAR(table.value(row, 63) / nuL, 1.0, 1e-9) << row;
        EXPECT_NEAR(table.value(row, 0) * curveMu0, 1.0, 1e-9) << row;
        double const s = 20.0 / 63.0;
        EXPECT_NEAR(table.value(row, 20) * (curveMu0 + s * (1.0 / nuL - curveMu0)), 1.0, 1e-9) << row;
    }
    EXPECT_DOUBLE_EQ(table.evaluate(5.0 * table.fluxStep(), 10.0 / 63.0), table.value(5, 10));
    EXPECT_DOUBLE_EQ(table.evaluate(5.0 * table.fluxStep(), 10.5 / 63.0), 0.5 * (table.value(5, 10) + table.value(5, 11)));

    // Without a temperature the method names itself.
    try
    {
        (void)method.getMethod();
        ADD_FAILURE() << "no temperature, no error";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Coupling: 'Temperature' is required by "
                               "'Models.Electromagnetics.TimeHarmonicMagnetic."
                               "MagneticPermeabilityMethodTemperatureTableSusceptibility' but no model provides it.");
    }
    if (model->getFeSpace().GetParMesh()->GetNE() > 0)
    {
        setFlux(0.4);
        for (auto [T, expected] : {std::pair{250.0, nuL}, {400.0, 1.0 / curveMu0}, {350.0, -1.0}})
        {
            simulation->getCoefficientManager()->registerUserCff("Temperature", std::make_shared<CffConstantScalar>(T));
            double const nu = reluctivity(method);
            if (expected > 0.0)
                EXPECT_NEAR(nu / std::min(expected, curveNu0), 1.0, 1e-9) << T;
            else
                EXPECT_NEAR(nu, table.evaluate(0.4, 0.5), 1e-9 * nu) << T;
        }
    }

    // The record restores both tables, and the rebuilt energy table value for value.
    Properties record;
    method.save(record);
    MagneticPermeabilityMethodTemperatureTableSusceptibility restored(record);
    for (int row = 0; row < 512; row += 37)
        for (int column = 0; column < 64; column += 5)
            EXPECT_EQ(restored.getEnergyTable().value(row, column), table.value(row, column));
}

// In a solve: a straight curve of slope nu0/2 under every rule gives the slab the loss of a
// constant relative permeability 2, through a reluctivity re-read at every assembly.
TEST(TimeHarmonicNonlinearSlab, StraightCurveSolvesLikeAConstantPermeability)
{
    auto lossWith = [](std::shared_ptr<Electromagnetics::Common::ComplexMagneticPermeabilityPropertyTrait> method) {
        test::th::Slab slab(0.5, 1);
        slab.model->clearMaterials();
        slab.model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
            "iron", Marker(Where::Volume, true), std::move(method),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(test::th::Slab::conductivity), true));
        slab.model->getSolver()->setRelativeTolerance(1e-10);
        slab.run(2);
        return slab.lossPerArea();
    };
    double const reference = lossWith(std::make_shared<MagneticPermeabilityPropertyMethodConstant>(2.0));
    auto B = fluxRange(20, 2.0);
    std::vector<double> H;
    for (double b : B) H.push_back(0.5 * curveNu0 * b);
    for (auto method : {Averaging::NONE, Averaging::SIMPLE_AVERAGE, Averaging::EFFECTIVE_HARMONIC})
        EXPECT_NEAR(lossWith(std::make_shared<MagneticPermeabilityMethodNonlinearIsotropic>(H, B, method)) / reference,
                    1.0, 1e-6)
            << static_cast<int>(method);
}

// A bar of saturable iron along x, of no conductivity, between faces where H0 along z is
// prescribed (B.n = 0 on the y faces, the natural n x H = 0 on the z faces): H is H0
// throughout, so the amplitude b of B solves nu(b) b = H0 for the rule's reluctivity, and
// under the secant rule b is the curve's B(H0). Newton's steps reach it from a zero field,
// across the knee, and end quadratically; a fixed point of the secant reluctivity cycles.
TEST(TimeHarmonicNonlinearSlab, NewtonUnderAPrescribedField)
{
    std::vector<double> const curveH{0, 50, 100, 200, 400, 800, 1600, 5000, 20000};
    std::vector<double> const curveB{0, 0.4, 0.75, 1.1, 1.35, 1.5, 1.62, 1.75, 1.95};
    auto const meshFile = test::writeSharedMesh(std::format("th-bh-bar-np{}.mesh", test::worldSize()), [] {
        return mfem::Mesh::MakeCartesian3D(4, 1, 1, mfem::Element::HEXAHEDRON, 0.02, 0.005, 0.005);
    });
    for (double H0 : {300.0, 3000.0})
        for (auto rule : {Averaging::NONE, Averaging::SIMPLE_AVERAGE, Averaging::EFFECTIVE_HARMONIC})
        {
            SCOPED_TRACE(std::format("H0 {}, rule {}", H0, static_cast<int>(rule)));
            auto simulation = Simulation::New("th-bh-bar", meshFile);
            auto model = std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 1,
                                                                     Electromagnetics::Common::Formulation::A);
            auto method = std::make_shared<MagneticPermeabilityMethodNonlinearIsotropic>(curveH, curveB, rule);
            model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
                "iron", Marker(Where::Volume, true), method,
                std::make_shared<ElectricConductivityPropertyMethodConstant>(0.0), true));
            // Boundary attributes of the library's box: 2 and 4 the y faces, 3 and 5 the x faces.
            model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
                "H0", Marker(Where::Boundary, {3, 5}), std::make_shared<CffConstantVector>(0.0, 0.0, H0),
                std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
            model->addCondition(
                std::make_shared<TangentialMagneticFluxBoundaryCondition>("y faces", Marker(Where::Boundary, {2, 4})));
            model->getSolver()->setRelativeTolerance(1e-12);
            simulation->getModelManager()->addModel(model);
            test::th::runSteadyQuietly(*simulation, 1);

            auto const reluctivity = method->getMethod();
            auto& mesh = *model->getFeSpace().GetParMesh();
            auto const& a = model->getMagneticVectorPotential().getGridFunction();
            double const secant = method->getCurve().getBFromH(H0);
            // The worst relative departure of nu(b) b from H0 and of B from the z axis; and
            // the worst of b from B(H0), which the rules' offset of 1e-6 T in b holds to
            // some 1e-6 under the secant rule.
            double curveError = 0.0;
            auto error = [&] {
                double worst = 0.0;
                curveError = 0.0;
                for (int e = 0; e < mesh.GetNE(); ++e)
                {
                    auto* T = mesh.GetElementTransformation(e);
                    mfem::IntegrationPoint ip;
                    ip.Set3(0.3, 0.6, 0.4);
                    T->SetIntPoint(&ip);
                    mfem::Vector Br(3), Bi(3);
                    a.real().GetCurl(*T, Br);
                    a.imag().GetCurl(*T, Bi);
                    double const b = std::sqrt(Br * Br + Bi * Bi);
                    mfem::DenseMatrix nu;
                    const_cast<mfem::MatrixCoefficient&>(*reluctivity).Eval(nu, *T, ip);
                    worst = std::max({worst, std::abs(nu(0, 0) * b - H0) / H0,
                                      std::hypot(Br(0), Br(1), Bi(0)) / std::max(b, 1e-300),
                                      std::hypot(Bi(1), Bi(2)) / std::max(b, 1e-300)});
                    curveError = std::max(curveError, std::abs(b - secant) / secant);
                }
                MPI_Allreduce(MPI_IN_PLACE, &worst, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
                MPI_Allreduce(MPI_IN_PLACE, &curveError, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
                return worst;
            };
            std::vector<double> errors{error()};
            double change = 1.0;
            while (errors.size() < 20 && errors.back() > 1e-9)
            {
                testing::internal::CaptureStdout();
                change = model->solve().value_or(1.0);
                testing::internal::GetCapturedStdout();
                errors.push_back(error());
            }
            EXPECT_LT(errors.back(), 1e-9) << errors.size() << " solves";
            // The run's own measure of the last step, which decides whether it converged,
            // follows the field: the gradients of A, held by the gauge alone in iron without
            // conductivity, do not keep it above its tolerance.
            EXPECT_LT(change, 1e-6);
            EXPECT_LE(errors.size(), 14u);
            if (rule == Averaging::NONE)
            {
                EXPECT_LT(curveError, 2e-6);
            }
            for (std::size_t k = 1; k < errors.size(); ++k)
                if (errors[k - 1] < 1e-2 && errors[k] > 1e-9)
                {
                    EXPECT_LT(errors[k], 10.0 * errors[k - 1] * errors[k - 1]) << "step " << k;
                }
            simulation.reset();
        }
}
