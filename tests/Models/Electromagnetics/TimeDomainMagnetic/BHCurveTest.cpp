// The B-H curve permeability: its record, its refusal of a curve that does not start at
// the origin, and Newton's method on a box in a uniform applied field, whose flux density
// must be the curve's value at that field.
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethodBHCurve.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "AppliedFieldSupport.hpp"
#include "MeshFileUtils.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using MagneticFormulation = vornel::Electromagnetics::Common::Formulation;
using vornel::test::worldSize;

namespace {

std::vector<double> const curveH{0, 50, 100, 200, 400, 800, 1600, 5000, 20000};
std::vector<double> const curveB{0, 0.4, 0.75, 1.1, 1.35, 1.5, 1.62, 1.75, 1.95};

constexpr double width = 0.02;
constexpr double side = 0.005;

} // namespace

TEST(MagneticPermeabilityMethodBHCurve, RecordAndRefusals)
{
    MagneticPermeabilityMethodBHCurve curve({0.0, 100.0, 1000.0}, {0.0, 1.0, 1.5});
    Properties record;
    curve.save(record);
    EXPECT_EQ(record.getJson(), nlohmann::json::parse(R"({"ClassName": "MagneticPermeabilityMethodBHCurve",
                                                          "Table": {"X": [0.0, 100.0, 1000.0], "Y": [0.0, 1.0, 1.5]}})"));
    auto restored = test::roundTrip<MagneticPermeabilityMethodTrait>(curve);
    auto const& back = dynamic_cast<MagneticPermeabilityMethodBHCurve const&>(*restored);
    EXPECT_EQ(back.getEvaluation().getBFromH(500.0), curve.getEvaluation().getBFromH(500.0));
    EXPECT_TRUE(back.isFerromagnetic());
    EXPECT_EQ(back.coefficientOrder(), 1);
    EXPECT_FALSE(back.getConstantReluctivity());

    // A curve that starts above the origin is taken; below its first point it has no energy,
    // and says so where it is evaluated.
    MagneticPermeabilityMethodBHCurve above({10.0, 100.0, 1000.0}, {0.1, 1.0, 1.5});
    EXPECT_GT(above.getEvaluation().getEnergy(0.5), 0.0);
    EXPECT_THROW_MSG(above.getEvaluation().getEnergy(0.05), std::out_of_range,
                     "Integration point 0.05 is out of bounds [0.1, 1.5].");
    EXPECT_THROW_MSG(MagneticPermeabilityMethodBHCurve({0.0, 100.0}, {0.0, 1.0, 1.5}), std::runtime_error,
                     "Table::Table: x and y must have the same size");
    EXPECT_THROW_MSG(MagneticPermeabilityMethodBHCurve(Properties(nlohmann::json{{"Table", {{"X", {0.0, 100.0}},
                                                                                            {"Y", {0.0}}}}})),
                     std::runtime_error, "All containers must have the same length.");
    EXPECT_THROW_MSG(MagneticPermeabilityMethodBHCurve({0.0}, {0.0}), std::runtime_error,
                     "All containers must have a minimum size of 2.");
    EXPECT_THROW_MSG(MagneticPermeabilityMethodBHCurve({0.0, 100.0, 50.0}, {0.0, 1.0, 1.5}), std::runtime_error,
                     "Container is not strictly monotonically increasing.");
}

TEST(MagneticPermeabilityMethodBHCurve, NewtonFindsTheCurveInAUniformField)
{
    constexpr double H0 = 300.0;
    auto const meshFile =
        vornel::test::writeAppliedFieldBox(std::format("tdmag-bh-box-np{}.mesh", worldSize()), 6, 1, width, side);
    auto simulation = Simulation::New("tdmag-bh-box", meshFile);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true, MagneticFormulation::A);
    auto curve = std::make_shared<MagneticPermeabilityMethodBHCurve>(curveH, curveB);
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "iron", Marker(Where::Volume, true), curve, nullptr, nullptr, false));
    model->addCondition(std::make_shared<vornel::test::AppliedField>("applied", H0));
    model->getSolver()->setRelativeTolerance(1e-13);
    model->getSolver()->setIterationNumber(1000);
    model->getSolver()->getLineSearch().setActive(true);
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    {
        test::OutputCapture quiet;
        simulation->run();
    }
    // The relative flux-density error after each Newton step, the run's first included. The
    // line search damps the first steps, where the undamped step overshoots the knee.
    auto const& A = model->getMagneticVectorPotential().getGridFunction();
    auto& mesh = model->getMesh();
    double const expected = curve->getEvaluation().getBFromH(H0);
    auto error = [&] {
        double worst = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto* T = mesh.GetElementTransformation(e);
            mfem::IntegrationPoint ip;
            ip.Set3(0.5, 0.5, 0.5);
            T->SetIntPoint(&ip);
            mfem::Vector B(3);
            A.GetCurl(*T, B);
            worst = std::max(worst, std::abs(B(2) - expected) / expected);
        }
        MPI_Allreduce(MPI_IN_PLACE, &worst, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        return worst;
    };
    std::vector<double> errors{error()};
    while (errors.size() < 12 && errors.back() > 1e-9)
    {
        model->solve();
        errors.push_back(error());
    }
    EXPECT_LT(errors.back(), 1e-6);
    EXPECT_LE(errors.size(), 8u) << "Newton iterations until B matched the curve";
    // Quadratic at the end: above the floor of about 1e-10 that the regularization and the
    // curve's inversion leave, each error is at most a modest multiple of the square of the
    // one before.
    for (std::size_t k = 1; k < errors.size(); ++k)
    {
        if (errors[k - 1] < 1e-2 && errors[k] > 1e-9)
        {
            EXPECT_LT(errors[k], 10.0 * errors[k - 1] * errors[k - 1]) << "step " << k;
        }
    }

    // The stored energy is the curve's energy at the flux density reached.
    auto energy = model->getMaterials().front()->getStoredEnergy(*model);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        mfem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        T->SetIntPoint(&ip);
        double const w = const_cast<mfem::Coefficient&>(*energy).Eval(*T, ip);
        EXPECT_NEAR(w, curve->getEvaluation().getEnergy(expected), 1e-6 * w);
    }
    simulation.reset();
}

// The tangential-field condition alone drives a bar of the curve's iron along x, in both
// formulations, in a steady run and in one step of a transient one: H is H0 z throughout
// and B the curve's B(H0), which Newton's steps reach, quadratically at the end. A: the
// field on the x faces, B.n = 0 on the y faces through n x A = 0, and the natural n x H = 0
// on the z faces. T-Omega: Omega = -H0 z on the x and z faces, and the natural B.n = 0 on
// the y faces.
TEST(MagneticPermeabilityMethodBHCurve, NewtonUnderThePrescribedTangentialField)
{
    auto const curve = std::make_shared<MagneticPermeabilityMethodBHCurve>(curveH, curveB);
    auto const meshFile =
        vornel::test::writeAppliedFieldBox(std::format("tdmag-bh-field-np{}.mesh", worldSize()), 4, 1, width, side);
    for (double H0 : {300.0, 3000.0})
        for (auto formulation : {MagneticFormulation::A, MagneticFormulation::TOmega})
            for (bool transient : {false, true})
            {
                bool const a = formulation == MagneticFormulation::A;
                SCOPED_TRACE(std::format("H0 {}, {}, {}", H0, a ? "A" : "T-Omega", transient ? "transient" : "steady"));
                double const expected = curve->getEvaluation().getBFromH(H0);
                auto simulation = Simulation::New("tdmag-bh-field", meshFile);
                auto model =
                    std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true, formulation);
                model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
                    "iron", Marker(Where::Volume, true), curve, nullptr, nullptr, false));
                model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant(
                    "applied", a ? Marker(Where::Boundary, {3, 5}) : Marker(Where::Boundary, {1, 3, 5, 6}), 0.0, 0.0,
                    H0));
                if (a)
                    model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
                        "y faces", Marker(Where::Boundary, {2, 4})));
                model->getSolver()->setRelativeTolerance(1e-13);
                model->getSolver()->setIterationNumber(1000);
                simulation->getModelManager()->addModel(model);
                if (transient)
                    simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-3, 1e-3, 1));
                else
                    simulation->setRunner(std::make_shared<SteadyRunner>(1));
                {
                    test::OutputCapture quiet;
                    simulation->run();
                }
                CffMagneticFluxDensity::CffEngine flux(*model);
                auto& mesh = model->getMesh();
                auto error = [&] {
                    double worst = 0.0;
                    for (int e = 0; e < mesh.GetNE(); ++e)
                    {
                        auto* T = mesh.GetElementTransformation(e);
                        mfem::IntegrationPoint ip;
                        ip.Set3(0.3, 0.6, 0.4);
                        T->SetIntPoint(&ip);
                        mfem::Vector B(3);
                        flux.Eval(B, *T, ip);
                        worst = std::max({worst, std::abs(B(2) - expected) / expected, std::abs(B(0)) / expected,
                                          std::abs(B(1)) / expected});
                    }
                    MPI_Allreduce(MPI_IN_PLACE, &worst, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
                    return worst;
                };
                std::vector<double> errors{error()};
                while (errors.size() < 20 && errors.back() > 1e-9)
                {
                    test::OutputCapture quiet;
                    model->solve();
                    errors.push_back(error());
                }
                EXPECT_LT(errors.back(), 1e-6) << errors.size() << " solves";
                EXPECT_LE(errors.size(), 14u);
                for (std::size_t k = 1; k < errors.size(); ++k)
                    if (errors[k - 1] < 1e-2 && errors[k] > 1e-9)
                    {
                        EXPECT_LT(errors[k], 10.0 * errors[k - 1] * errors[k - 1]) << "step " << k;
                    }
                simulation.reset();
            }
}

// T-Omega: a bar along x, of the curve's iron for x < L/2 and of a linear material of
// relative permeability 1000 beyond, between faces whose Omega the applied field H0 fixes
// (Omega = 0 at x = 0, -H0 L at x = L); the other faces carry no flux. B is the same in both
// halves and the field strengths add up, H_iron + B/mu_lin = 2 H0, which puts the iron in
// the curve's knee. Omega is linear in x in each half, which the lowest order holds exactly,
// so Newton's method must find the curve's B to its own accuracy. In a bar of the iron alone
// the field is H0 everywhere, the A formulation's known answer.
TEST(MagneticPermeabilityMethodBHCurve, NewtonFindsTheCurveInTheScalarPotential)
{
    constexpr double H0 = 700.0;
    constexpr double linear = 1000.0 * vacuumPermeability;
    auto const curve = std::make_shared<MagneticPermeabilityMethodBHCurve>(curveH, curveB);
    auto const& evaluation = curve->getEvaluation();
    for (bool series : {false, true})
    {
        SCOPED_TRACE(series ? "iron and a linear material in series" : "iron alone");
        auto const meshFile = vornel::test::writeSharedMesh(
            std::format("tdmag-bh-tomega-{}-np{}.mesh", series ? "series" : "iron", worldSize()), [series] {
                auto mesh = mfem::Mesh::MakeCartesian3D(8, 1, 1, mfem::Element::HEXAHEDRON, width, side, side);
                mfem::Vector c(3);
                for (int e = 0; e < mesh.GetNE(); ++e)
                {
                    mesh.GetElementCenter(e, c);
                    mesh.SetAttribute(e, series && c(0) > width / 2 ? 2 : 1);
                }
                mesh.SetAttributes();
                return mesh;
            });
        // H_iron by bisection of the circuit's equation, which rises with H_iron.
        double ironField = H0;
        if (series)
        {
            double lo = 0.0, hi = 2 * H0;
            for (int k = 0; k < 200; ++k)
            {
                double const mid = 0.5 * (lo + hi);
                (mid + evaluation.getBFromH(mid) / linear < 2 * H0 ? lo : hi) = mid;
            }
            ironField = 0.5 * (lo + hi);
        }
        double const expected = evaluation.getBFromH(ironField);

        auto simulation = Simulation::New("tdmag-bh-tomega", meshFile);
        auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                               MagneticFormulation::TOmega);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("iron", Marker(Where::Volume, {1}), curve,
                                                                               nullptr, nullptr, false));
        if (series)
            model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
                "linear", Marker(Where::Volume, {2}), std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1000.0),
                nullptr, nullptr, false));
        model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant("applied", Marker(Where::Boundary, {3, 5}),
                                                                               H0, 0.0, 0.0));
        model->getSolver()->setRelativeTolerance(1e-13);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        {
            test::OutputCapture quiet;
            simulation->run();
        }
        CffMagneticFluxDensity::CffEngine flux(*model);
        auto& mesh = model->getMesh();
        auto error = [&] {
            double worst = 0.0;
            for (int e = 0; e < mesh.GetNE(); ++e)
            {
                auto* T = mesh.GetElementTransformation(e);
                mfem::IntegrationPoint ip;
                ip.Set3(0.3, 0.6, 0.4);
                T->SetIntPoint(&ip);
                mfem::Vector B(3);
                flux.Eval(B, *T, ip);
                worst = std::max({worst, std::abs(B(0) - expected) / expected, std::abs(B(1)) / expected,
                                  std::abs(B(2)) / expected});
            }
            MPI_Allreduce(MPI_IN_PLACE, &worst, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
            return worst;
        };
        std::vector<double> errors{error()};
        while (errors.size() < 30 && errors.back() > 1e-9)
        {
            test::OutputCapture quiet;
            model->solve();
            errors.push_back(error());
        }
        EXPECT_LT(errors.back(), 1e-6) << errors.size() << " solves";
        EXPECT_LE(errors.size(), 8u);
        // The tangent makes the steps quadratic once near the answer.
        for (std::size_t k = 1; k < errors.size(); ++k)
            if (errors[k - 1] < 1e-2 && errors[k] > 1e-10)
            {
                EXPECT_LT(errors[k], 10.0 * errors[k - 1] * errors[k - 1]) << "step " << k;
            }
        simulation.reset();
    }
}

// A: a ball of the curve's iron in air out to six radii, under a uniform applied field of
// 5e5 A/m that saturates its inside. The corrections of Newton's method fall quadratically
// to rounding, as those of T-Omega do: the gradients that only the weak gauge holds, and
// that a solve leaves at some 1e-7 of A, are no part of the field and of its correction.
TEST(MagneticPermeabilityMethodBHCurve, NewtonCorrectionsOfTheVectorPotentialFallToRounding)
{
    constexpr double ball = 0.01;
    auto const meshFile = vornel::test::writeSharedMesh(std::format("tdmag-bh-ball-np{}.mesh", worldSize()), [] {
        return vornel::test::cubedBall(2, ball, 6 * ball, 2, 3);
    });
    auto simulation = Simulation::New("tdmag-bh-ball", meshFile);
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true, MagneticFormulation::A);
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "iron", Marker(Where::Volume, {1}), std::make_shared<MagneticPermeabilityMethodBHCurve>(curveH, curveB), nullptr,
        nullptr, false));
    model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>("air", Marker(Where::Volume, {2}), nullptr,
                                                                           nullptr, nullptr, false));
    model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant("applied", Marker(Where::Boundary, true), 0.0,
                                                                           0.0, 5e5));
    model->getSolver()->setRelativeTolerance(1e-10);
    model->getSolver()->setIterationNumber(1000);
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    std::vector<double> corrections;
    {
        test::OutputCapture quiet;
        simulation->initialize();
        while (corrections.size() < 20 && (corrections.empty() || corrections.back() > 1e-13))
            corrections.push_back(model->solve().value_or(0.0));
    }
    EXPECT_LT(corrections.back(), 1e-13);
    EXPECT_LE(corrections.size(), 10u);
    for (std::size_t k = 1; k < corrections.size(); ++k)
        if (corrections[k - 1] < 1e-3 && corrections[k] > 1e-14)
        {
            EXPECT_LT(corrections[k], 100.0 * corrections[k - 1] * corrections[k - 1]) << "solve " << k + 1;
        }
    simulation.reset();
}
