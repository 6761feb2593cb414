// The T-Omega formulation against the vector-potential one on a coil bar beside an
// isolated conductor in an air box whose walls carry the flux tangentially and on a
// stranded loop under a plate, and its orderly behaviour without sources or conductors.
#include "Analysis/MarkerReports.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TOmegaCoefficients.hpp"

#include "MeshFileUtils.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/LoopUnderPlateSupport.hpp"
#include "TimeHarmonicTestSupport.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeHarmonicMagnetic;
using vornel::Electromagnetics::Common::Formulation;

namespace {

// The six-cell box: attribute 2 a bar along z (the coil), 3 an isolated block (the conductor),
// 1 air.
constexpr int coilAttribute = 2, conductorAttribute = 3;

std::string writeBox()
{
    return test::writeSharedMesh(std::format("th-tomega-np{}.mesh", test::worldSize()), test::coilBesideBlockBox);
}

struct CoilBox
{
    // `eddyBlock`: the block keeps its eddy currents on with this conductivity.
    CoilBox(Formulation formulation, bool conductor, bool source, int order = 2, double blockPermeability = 1.0,
            std::shared_ptr<ComplexElectricConductivityPropertyTrait> eddyBlock = nullptr)
    {
        simulation = Simulation::New("time-harmonic-tomega", writeBox());
        model = std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), order, formulation);
        auto material = [](std::string name, std::initializer_list<int> attributes, double sigma, double mu = 1.0) {
            return std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
                name, Marker(Where::Volume, attributes), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(mu),
                std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma), sigma > 0.0);
        };
        model->addMaterial(material("air", {1, coilAttribute}, 0.0));
        if (eddyBlock)
            model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
                "block", Marker(Where::Volume, {conductorAttribute}),
                std::make_shared<MagneticPermeabilityPropertyMethodConstant>(blockPermeability), eddyBlock, true));
        else
            model->addMaterial(material("block", {conductorAttribute}, conductor ? 1.0e6 : 0.0, blockPermeability));
        if (formulation == Formulation::A)
            model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>("walls", Marker(Where::Boundary, true)));
        model->getSolver()->setRelativeTolerance(1e-10);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        simulation->initialize();
        if (source)
            model->registerSource({"coil", Marker(Where::Volume, {coilAttribute}),
                                   std::make_shared<CffConstantVector::CffEngine>(FixedVector(0.0, 0.0, 1.0e6)),
                                   std::make_shared<CffConstantVector::CffEngine>(FixedVector::Null)});
    }
    ~CoilBox() { simulation.reset(); }

    void run()
    {
        testing::internal::CaptureStdout();
        simulation->run();
        testing::internal::GetCapturedStdout();
    }

    double loss() const
    {
        VolumeIntegralReport heating("loss", Marker(Where::Volume, {conductorAttribute}), "Ohmic Heating");
        return std::get<double>(heating.evaluate().getValue());
    }

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagneticModel> model;
};

// The loss in the plate under a stranded loop of one turn carrying 100 A, in a box of 8 x 8 x
// 7 cells `scale` times 0.8 m across whose walls carry no flux, the natural condition of the
// T-Omega formulation. The frequency falls with the square of the size, so that the plate
// is as many skin depths thick at every size.
double plateLoss(Formulation formulation, int order, double scale)
{
    namespace Coil = vornel::Electromagnetics::ExcitationCoil;
    auto simulation = Simulation::New(
        "time-harmonic-loop-plate",
        test::writeLoopUnderPlate(std::format("th-loop-plate-{}", scale), 8, 8, 7, 0.1, 0.7, 0.4, 0.6, scale));
    auto model = std::make_shared<TimeHarmonicMagneticModel>(50.0 / (scale * scale), Marker(Where::Volume, true), order,
                                                             formulation);
    auto material = [](std::string name, int attribute, double sigma) {
        return std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
            name, Marker(Where::Volume, {attribute}), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma), sigma > 0.0);
    };
    model->addMaterial(material("air", 1, 0.0));
    model->addMaterial(material("loop", 2, 0.0));
    model->addMaterial(material("plate", 3, 1.0e5));
    if (formulation == Formulation::A)
        model->addCondition(
            std::make_shared<TangentialMagneticFluxBoundaryCondition>("walls", Marker(Where::Boundary, true)));
    model->getSolver()->setRelativeTolerance(1e-10);
    auto coils = std::make_shared<Coil::ExcitationCoilModel>();
    simulation->getModelManager()->addModel(model);
    simulation->getModelManager()->addModel(coils);
    coils->addCoilSpecification(std::make_shared<Coil::CoilSpecification>(
        "loop", Marker(Where::Volume, {2}),
        std::make_shared<Coil::CoilTopologyClosed>(0.55 * scale, 0.4 * scale, 0.25 * scale, 0.0, 1.0, 0.0),
        std::make_shared<Coil::CoilTypeStranded>(1, nullptr),
        std::make_shared<Coil::CoilExcitationCurrent>(std::make_shared<CffConstantScalar>(100.0),
                                                     std::make_shared<CffConstantScalar>(0.0))));
    test::th::runSteadyQuietly(*simulation);
    VolumeIntegralReport heating("loss", Marker(Where::Volume, {3}), "Ohmic Heating");
    double const loss = std::get<double>(heating.evaluate().getValue());
    simulation.reset();
    return loss;
}

double normOf(GfVariable const* field)
{
    double value = field->getGridFunction().Normlinf();
    MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return value;
}

} // namespace

// The eddy-current loss of the block driven by the coil's current density agrees between
// the two formulations at order 2, on every process count: the conductor's surface dofs
// that lie on a process boundary are eliminated whichever process sees the air beside them.
TEST(TimeHarmonicTOmega, CoilDrivenLossAgreesWithTheVectorPotential)
{
    double lossA = 0.0;
    {
        CoilBox a(Formulation::A, true, true, 2);
        a.model->getSolver()->setRelativeTolerance(1e-8);
        a.run();
        lossA = a.loss();
    }
    CoilBox t(Formulation::TOmega, true, true, 2);
    t.model->getSolver()->setRelativeTolerance(1e-8);
    t.run();
    EXPECT_GT(lossA, 0.0);
    EXPECT_NEAR(t.loss() / lossA, 1.0, 0.03) << "A " << lossA << ", T-Omega " << t.loss();
}

// The formulations solve one problem: their losses part by the discretisation error alone,
// which is the same for the same problem at any size. A source field whose mass term had a
// weight of 1 per square metre everywhere lost a part of its curl that grew with the size,
// and the loss with it: T-Omega gave 0.83 and 0.38 of the vector potential's loss at order 1
// in the box of 0.8 m and of 4 m, and 0.47 at order 2 in the box of 4 m.
TEST(TimeHarmonicTOmega, ALoopUnderAPlateLosesWhatTheVectorPotentialSaysAtAnySize)
{
    auto ratio = [](int order, double scale) {
        SCOPED_TRACE(std::format("order {}, {} m", order, 0.8 * scale));
        double const a = plateLoss(Formulation::A, order, scale);
        EXPECT_GT(a, 0.0);
        return plateLoss(Formulation::TOmega, order, scale) / a;
    };
    double const small = ratio(1, 1.0);
    // T-Omega converges from below and A from above: on this mesh order 1 leaves 14 % between
    // them, order 2 0.6 %.
    EXPECT_NEAR(small, 1.0, 0.2);
    EXPECT_NEAR(ratio(1, 5.0) / small, 1.0, 1e-6);
    EXPECT_NEAR(ratio(2, 5.0), 1.0, 0.01);
}

// The loss under the closed loop is the same on every partition, to what the tolerance of
// the solve leaves (the figure on one process): the loop's cut, its impressed field and the
// constraints on Omega are taken from the geometry, not from the numbering.
TEST(TimeHarmonicTOmega, TheLossUnderALoopIsTheSameOnEveryPartition)
{
    EXPECT_NEAR(plateLoss(Formulation::TOmega, 1, 1.0), 2.408093395e-3, 1e-7 * 2.408e-3);
}

// The same with a conducting iron block (mu_r = 100) beside the coil.
TEST(TimeHarmonicTOmega, CoilBesideIronAgreesWithTheVectorPotential)
{
    double lossA = 0.0;
    {
        CoilBox a(Formulation::A, true, true, 2, 100.0);
        a.model->getSolver()->setRelativeTolerance(1e-8);
        a.run();
        lossA = a.loss();
    }
    CoilBox t(Formulation::TOmega, true, true, 2, 100.0);
    t.model->getSolver()->setRelativeTolerance(1e-8);
    t.run();
    EXPECT_GT(lossA, 0.0);
    EXPECT_NEAR(t.loss() / lossA, 1.0, 0.03) << "A " << lossA << ", T-Omega " << t.loss();
}

// A model of the other formulation has no T-Omega fields to give; each output names itself.
TEST(TimeHarmonicTOmega, TheTOmegaOutputsRefuseAModelOfTheOtherFormulation)
{
    CoilBox vectorPotential(Formulation::A, true, true, 1);
    using Build = void (*)(TimeHarmonicMagneticModel const&);
    for (auto [build, name] :
         {std::pair<Build, char const*>{+[](TimeHarmonicMagneticModel const& m) { CffOhmicHeatingTOmega::CffEngine e(m); },
                                        "CffOhmicHeatingTOmega"},
          {+[](TimeHarmonicMagneticModel const& m) { CffElectricCurrentDensityTOmega::CffEngine e(m); },
           "CffElectricCurrentDensityTOmega"}})
    {
        try
        {
            build(*vectorPotential.model);
            ADD_FAILURE() << "built";
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_EQ(std::string(e.what()), std::string(name) + ": the T-Omega current vector potential is not "
                                                                 "available; the model must be solved in the T-Omega "
                                                                 "formulation first.");
        }
    }
}

// The direct solve and GMRES agree, and a GMRES that cannot reach its tolerance says so.
TEST(TimeHarmonicTOmega, DirectAndIterativeSolvesAgree)
{
    CoilBox t(Formulation::TOmega, true, true, 1);
    t.run();
    double const iterative = t.loss();
    // Omega's small system alone may reach even this tolerance, or end in an exact breakdown
    // that counts as converged; with T it stays some 1e-14 short.
    t.model->getSolver()->setRelativeTolerance(1e-30);
    testing::internal::CaptureStdout();
    (void)t.model->solve();
    std::string const log = testing::internal::GetCapturedStdout();
    if (test::worldRank() == 0)
    {
        EXPECT_NE(log.find("[WARNING] TimeHarmonicMagneticModel: the T-Omega GMRES did not converge in 1000 iterations"),
                  std::string::npos)
            << log;
    }
    t.model->getSolver()->setDirectSolver(true);
    auto residual = t.model->solve();
    ASSERT_TRUE(residual.has_value());
    EXPECT_LT(*residual, 1e-9);
    EXPECT_NEAR(t.loss() / iterative, 1.0, 1e-6);

    // A new frequency leaves no field of the old one behind.
    ASSERT_GT(normOf(t.model->getCurrentVectorPotentialReal()), 0.0);
    t.model->setFrequency(60.0);
    for (auto const* field : {static_cast<GfVariable const*>(t.model->getCurrentVectorPotentialReal()),
                              static_cast<GfVariable const*>(t.model->getCurrentVectorPotentialImag()),
                              static_cast<GfVariable const*>(t.model->getMagneticScalarPotentialReal()),
                              static_cast<GfVariable const*>(t.model->getMagneticScalarPotentialImag())})
        EXPECT_EQ(normOf(field), 0.0);
}

// Without sources everything stays 0 with residual 0; a reset zeroes the fields; without
// a conductor only Omega exists, and the current is the impressed one.
TEST(TimeHarmonicTOmega, NoSourceNoConductorAndReset)
{
    {
        CoilBox quiet(Formulation::TOmega, true, false, 1);
        auto residual = quiet.model->solve();
        ASSERT_TRUE(residual.has_value());
        EXPECT_EQ(*residual, 0.0);
        EXPECT_EQ(normOf(quiet.model->getCurrentVectorPotentialReal()), 0.0);
        EXPECT_EQ(normOf(quiet.model->getMagneticScalarPotentialImag()), 0.0);
    }
    // The block is permeable: in air alone the source field is the whole field, and Omega
    // would be left with nothing but the source solve's rounding.
    CoilBox air(Formulation::TOmega, false, true, 1, 100.0);
    EXPECT_FALSE(air.model->hasConductor());
    EXPECT_EQ(air.model->getCurrentVectorPotentialReal(), nullptr);
    EXPECT_EQ(air.model->numberOfDofs(), 343);
    auto residual = air.model->solve();
    ASSERT_TRUE(residual.has_value());
    EXPECT_LT(*residual, 1e-7);
    EXPECT_GT(normOf(air.model->getMagneticScalarPotentialReal()), 0.0);
    // The residual is one number for the whole system: every process reports the same.
    air.model->getSolver()->setRelativeTolerance(1e-3);
    double const loose = *air.model->solve();
    double extremes[2] = {-loose, loose};
    MPI_Allreduce(MPI_IN_PLACE, extremes, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_EQ(-extremes[0], extremes[1]);
    EXPECT_GT(loose, 0.0);
    // Without T the current is the impressed density alone: the coil carries what it was
    // given, and heats nothing of no conductivity.
    CffElectricCurrentDensityTOmega::CffEngine current(*air.model);
    CffOhmicHeatingTOmega::CffEngine heating(*air.model);
    auto& mesh = *air.simulation->getDomain()->getMesh()->getParMesh();
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mfem::ElementTransformation* T = mesh.GetElementTransformation(e);
        mfem::IntegrationPoint const& centre = mfem::Geometries.GetCenter(mesh.GetElementBaseGeometry(e));
        ComplexVector J;
        current.evaluate(J, *T, centre);
        EXPECT_EQ(J(2).real(), mesh.GetAttribute(e) == coilAttribute ? 1.0e6 : 0.0);
        EXPECT_EQ(std::abs(J(0)) + std::abs(J(1)) + std::abs(J(2).imag()), 0.0);
        EXPECT_EQ(heating.evaluate(*T, centre), 0.0);
    }
    // The estimators of the vector potential have nothing to work on.
    try
    {
        (void)air.model->getRefinement().computeErrorEstimate();
        ADD_FAILURE() << "estimated";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "TimeHarmonicMagneticRefinement::computeErrorEstimate: Zienkiewicz-Zhu flux recovery is "
                               "only available for the A (vector-potential) formulation after a solve.");
    }
    EXPECT_EQ(air.model->getRefinement().computeResidualErrorIndicator(), 0.0);
    mfem::Vector errors;
    EXPECT_EQ(air.model->getRefinement().computeElementErrorsSquared(errors), 0.0);
    EXPECT_EQ(errors.Size(), 0);

    air.model->reset();
    EXPECT_EQ(normOf(air.model->getMagneticScalarPotentialReal()), 0.0);
}

// An engine made before the model is set up again reads the fields of the new set-up, as one
// made after it does: the fields it was made with are gone.
TEST(TimeHarmonicTOmega, ACurrentDensityEngineReadsTheFieldsOfANewSetUp)
{
    CoilBox box(Formulation::TOmega, true, true, 1);
    box.run();
    CffElectricCurrentDensityTOmega::CffEngine kept(*box.model);
    auto& mesh = *box.simulation->getDomain()->getMesh()->getParMesh();
    auto const inConductor = [&](auto&& visit) {
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            if (mesh.GetAttribute(e) != conductorAttribute) continue;
            mfem::ElementTransformation* T = mesh.GetElementTransformation(e);
            visit(*T, mfem::Geometries.GetCenter(mesh.GetElementBaseGeometry(e)));
        }
    };
    double eddy = 0.0;
    inConductor([&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
        ComplexVector J;
        kept.evaluate(J, T, ip);
        for (int i = 0; i < 3; ++i) eddy = std::max(eddy, std::abs(J(i)));
    });
    MPI_Allreduce(MPI_IN_PLACE, &eddy, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_GT(eddy, 0.0);

    box.model->initialize(*box.simulation->getDomain());
    CffElectricCurrentDensityTOmega::CffEngine fresh(*box.model);
    inConductor([&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
        ComplexVector byKept, byFresh;
        kept.evaluate(byKept, T, ip);
        fresh.evaluate(byFresh, T, ip);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(byKept(i), byFresh(i)) << T.ElementNo;
    });
}

// A material with eddy currents but no conductivity carries none, as in the vector-potential
// formulation: the solve is that of the same (permeable) block with its eddy currents off, T
// stays 0, and nothing is infinite or not a number.
TEST(TimeHarmonicTOmega, EddyMaterialWithoutConductivityCarriesNoCurrent)
{
    double omegaOff = 0.0;
    {
        CoilBox off(Formulation::TOmega, false, true, 1, 100.0);
        ASSERT_TRUE(off.model->solve().has_value());
        omegaOff = normOf(off.model->getMagneticScalarPotentialReal());
    }
    CoilBox zero(Formulation::TOmega, false, true, 1, 100.0,
                 std::make_shared<ElectricConductivityPropertyMethodConstant>(0.0));
    ASSERT_TRUE(zero.model->hasConductor());
    auto residual = zero.model->solve();
    ASSERT_TRUE(residual.has_value());
    EXPECT_LT(*residual, 1e-5);
    EXPECT_GT(omegaOff, 0.0);
    EXPECT_NEAR(normOf(zero.model->getMagneticScalarPotentialReal()) / omegaOff, 1.0, 1e-6);
    EXPECT_EQ(normOf(zero.model->getCurrentVectorPotentialReal()), 0.0);
    EXPECT_EQ(normOf(zero.model->getCurrentVectorPotentialImag()), 0.0);
    EXPECT_EQ(zero.loss(), 0.0);
}

// A conductor whose first conductivity entry is 0 has no resistivity for T: the solve refuses
// it by name on every process, and the fields keep what they held.
TEST(TimeHarmonicTOmega, ConductivityWithoutResistivityIsRefused)
{
    FixedMatrix sigma;
    sigma = 0.0;
    sigma(1, 1) = sigma(2, 2) = 1.0e6;
    CoilBox negative(Formulation::TOmega, false, true, 1, 1.0,
                     std::make_shared<ElectricConductivityPropertyMethodConstantTensor>(sigma));
    try
    {
        (void)negative.model->solve();
        ADD_FAILURE() << "solved";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_EQ(std::string(e.what()),
                  std::format("TimeHarmonicMagneticModel '{}': material 'block' has eddy currents but a conductivity "
                              "that is not positive in part of it, which the T-Omega formulation cannot take; give it "
                              "a positive conductivity throughout, switch its eddy currents off, or use Formulation.A.",
                              negative.model->getModelName()));
    }
    EXPECT_EQ(normOf(negative.model->getMagneticScalarPotentialReal()), 0.0);
}

// The permeability and resistivity are the reciprocal of the tensor's first diagonal entry
// alone; a point where that entry is not positive and finite gives 0 and is noted, so that
// the solve can refuse the material by name. The gauge is that reciprocal scaled.
TEST(TimeHarmonicTOmega, ReciprocalOfTheFirstDiagonalEntry)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);
    auto& T = *mesh.GetElementTransformation(0);
    mfem::IntegrationPoint ip;
    ip.Set3(0.5, 0.5, 0.5);
    T.SetIntPoint(&ip);
    auto tensor = [](double first) {
        mfem::DenseMatrix M(3);
        M = 7.0;
        M(0, 0) = first;
        return std::make_shared<mfem::MatrixConstantCoefficient>(M);
    };
    ScalarReciprocalOfMatrix00 reciprocal(tensor(4.0));
    EXPECT_EQ(reciprocal.Eval(T, ip), 0.25);
    EXPECT_FALSE(reciprocal.sawNonPositive());
    EXPECT_EQ(ScaledScalar(1e-6, reciprocal).Eval(T, ip), 0.25e-6);
    for (double first : {0.0, -2.0, std::numeric_limits<double>::infinity(), std::nan("")})
    {
        ScalarReciprocalOfMatrix00 none(tensor(first));
        EXPECT_EQ(none.Eval(T, ip), 0.0) << first;
        EXPECT_TRUE(none.sawNonPositive()) << first;
    }
}
