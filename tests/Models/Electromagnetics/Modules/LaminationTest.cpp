// Laminated cores: the homogenised tensors against their closed forms, the in-sheet loss of
// both models against sigma d^2 omega^2 B^2/24 (and its time-stepped twin), the heating of
// the in-plane currents against the skin effect, the forms each switch adds, and records that
// restore what they saved; and the outputs of materials without eddy currents.
#include "Analysis/MarkerReports.hpp"
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Types/Value.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/Modules/Lamination/LaminateTensors.hpp"
#include "Models/Electromagnetics/Modules/Lamination/LaminationFirstOrderHomogenizationForms.hpp"
#include "Models/Electromagnetics/Modules/Lamination/TimeDomainMagneticLaminationMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/Modules/Lamination/TimeHarmonicMagneticLaminationMaterial.hpp"
#include "Models/Electromagnetics/Modules/VacuumConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicPropertyMethods.hpp"

#include "Models/Electromagnetics/TimeDomainMagnetic/AppliedFieldSupport.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicTestSupport.hpp"
#include "MeshFileUtils.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <numbers>

using namespace vornel;
using vornel::Electromagnetics::Common::Formulation;
namespace TD = vornel::Electromagnetics::TimeDomainMagnetic;
namespace TH = vornel::Electromagnetics::TimeHarmonicMagnetic;
using vornel::Electromagnetics::Modules::mu0;
using vornel::Electromagnetics::Modules::nu0;
using vornel::test::worldSize;

namespace {

std::shared_ptr<CffConstantScalar> scalar(double value)
{
    return std::make_shared<CffConstantScalar>(value);
}

std::shared_ptr<CffConstantVector> vector(double x, double y, double z)
{
    return std::make_shared<CffConstantVector>(x, y, z);
}

// A tensor engine evaluated at the centre of a unit element; the tensors do not depend on
// the position.
struct Probe
{
    Probe() : mesh(mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON))
    {
        T = mesh.GetElementTransformation(0);
        ip.Set3(0.5, 0.5, 0.5);
        T->SetIntPoint(&ip);
    }
    FixedMatrix operator()(mfem::MatrixCoefficient const& engine)
    {
        FixedMatrix K;
        const_cast<mfem::MatrixCoefficient&>(engine).Eval(K, *T, ip);
        return K;
    }
    mfem::Mesh mesh;
    mfem::ElementTransformation* T = nullptr;
    mfem::IntegrationPoint ip;
};

FixedMatrix reluctivity(double muRelative, double F, FixedVector const& n)
{
    Probe probe;
    TD::CffLaminateMagneticReluctivity::CffEngine engine(CffConstantScalar(muRelative * mu0).getEngine(),
                                                         CffConstantScalar(F).getEngine(),
                                                         CffConstantVector(n).getEngine());
    return probe(engine);
}

FixedMatrix conductivity(double sigma, double F, FixedVector const& n)
{
    Probe probe;
    TD::CffLaminateElectricConductivity::CffEngine engine(CffConstantScalar(sigma).getEngine(),
                                                          CffConstantScalar(F).getEngine(),
                                                          CffConstantVector(n).getEngine());
    return probe(engine);
}

void expectMatrixNear(FixedMatrix const& actual, FixedMatrix const& expected, double tolerance, std::string const& what)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(actual(i, j), expected(i, j), tolerance) << what << " (" << i << ", " << j << ")";
}

} // namespace

// mu = 1000 mu0 at the fill 0.95: the permeabilities average along the sheets, the
// reluctivities across them.
TEST(LaminateTensors, KnownReluctivitiesOfAFilledStack)
{
    FixedMatrix const K = reluctivity(1000.0, 0.95, FixedVector(0.0, 0.0, 1.0));
    EXPECT_NEAR(K(0, 0), 837.614, 1e-3);
    EXPECT_NEAR(K(1, 1), 837.614, 1e-3);
    EXPECT_NEAR(K(2, 2), 40544.72, 1e-2);
    EXPECT_NEAR(K(0, 0), 1.0 / (1000.0 * mu0 * 0.95 + 0.05 * mu0), 1e-9);
    EXPECT_NEAR(K(2, 2), 0.05 * nu0 + 0.95 / (1000.0 * mu0), 1e-8);
}

// Each row: the stacking factor and direction, and the diagonal expected in the global
// frame (par: in the sheets, perp: across them, sigma F for the conductivity).
TEST(LaminateTensors, FillAndDirectionCases)
{
    double const par = 1.0 / (1000.0 * mu0 * 0.5 + 0.5 * mu0);
    double const perp = 0.5 * nu0 + 0.5 / (1000.0 * mu0);
    struct Case
    {
        char const* what;
        double F;
        FixedVector n;
        FixedMatrix nu;
        FixedMatrix sigma;
    };
    Case const cases[] = {
        {"F = 1 is isotropic", 1.0, FixedVector(0.0, 0.0, 1.0), FixedMatrix::Isotropic(1.0 / (1000.0 * mu0)),
         FixedMatrix::Orthotropic(2e6, 2e6, 0.0)},
        {"F = 0 is the interlayer", 0.0, FixedVector(0.0, 0.6, 0.8), FixedMatrix::Isotropic(nu0), FixedMatrix::Null},
        {"n = z stays in the sheet frame", 0.5, FixedVector(0.0, 0.0, 1.0), FixedMatrix::Orthotropic(par, par, perp),
         FixedMatrix::Orthotropic(1e6, 1e6, 0.0)},
        {"n = x takes the y axis as auxiliary", 0.5, FixedVector(1.0, 0.0, 0.0),
         FixedMatrix::Orthotropic(perp, par, par), FixedMatrix::Orthotropic(0.0, 1e6, 1e6)},
    };
    for (auto const& c : cases)
    {
        FixedMatrix const nu = reluctivity(1000.0, c.F, c.n);
        expectMatrixNear(nu, c.nu, 1e-9 * nu0, c.what);
        expectMatrixNear(conductivity(2e6, c.F, c.n), c.sigma, 1e-6, c.what);
    }
}

// A tilted direction: nu_par (I - n n^T) + nu_perp n n^T, and sigma F (I - n n^T), which
// has n as its null vector.
TEST(LaminateTensors, TiltedStackFollowsItsDirection)
{
    for (FixedVector const& n : {FixedVector(0.8, 0.6, 0.0), FixedVector(-0.9, 0.1, std::sqrt(0.18)),
                                 FixedVector(0.0, 0.6, 0.8)})
    {
        double const par = 1.0 / (200.0 * mu0 * 0.9 + 0.1 * mu0);
        double const perp = 0.1 * nu0 + 0.9 / (200.0 * mu0);
        FixedMatrix const nu = reluctivity(200.0, 0.9, n);
        FixedMatrix const sigma = conductivity(3e6, 0.9, n);
        for (int i = 0; i < 3; ++i)
        {
            double sigmaN = 0.0;
            for (int j = 0; j < 3; ++j)
            {
                double const nn = n(i) * n(j);
                double const delta = i == j ? 1.0 : 0.0;
                EXPECT_NEAR(nu(i, j), par * (delta - nn) + perp * nn, 1e-9 * perp) << n << " " << i << j;
                EXPECT_NEAR(sigma(i, j), 2.7e6 * (delta - nn), 1e-6) << n << " " << i << j;
                sigmaN += sigma(i, j) * n(j);
            }
            EXPECT_NEAR(sigmaN, 0.0, 1e-6) << n;
        }
    }
}

TEST(LaminateTensors, RotationFrameAndAliasedCongruence)
{
    FixedMatrix R;
    IsotropicTransverse::generate_rotation_matrix(FixedVector(0.8, 0.6, 0.0), R);
    // 0.8 is not greater than 0.8: e_x stays the auxiliary axis.
    FixedMatrix expected;
    double const columns[3][3] = {{0.6, -0.8, 0.0}, {0.0, 0.0, -1.0}, {0.8, 0.6, 0.0}};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) expected(i, j) = columns[j][i];
    expectMatrixNear(R, expected, 1e-15, "R of (0.8, 0.6, 0)");

    IsotropicTransverse::generate_rotation_matrix(FixedVector(1.0, 0.0, 0.0), R);
    double const fromX[3][3] = {{0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}, {1.0, 0.0, 0.0}};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) expected(i, j) = fromX[j][i];
    expectMatrixNear(R, expected, 1e-15, "R of e_x");

    FixedMatrix A = FixedMatrix::SymmetricTensor(1.0, 2.0, 3.0, 0.5, 0.25, 0.125);
    FixedMatrix separate;
    IsotropicTransverse::congruence_transformation(A, R, separate);
    IsotropicTransverse::congruence_transformation(A, R, A);
    expectMatrixNear(A, separate, 0.0, "aliased output");
}

namespace {

std::string writeBlock()
{
    return vornel::test::writeSharedMesh(std::format("lamination-block-np{}.mesh", worldSize()), [] {
        return mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON, 0.01, 0.01, 0.01);
    });
}

// sigma, F = 1 and n = z: the in-plane conductivity is diag(sigma, sigma, 0).
template <typename Material>
std::shared_ptr<Material> stack(double sigma, double d, bool eddy = true, bool correction = true)
{
    return std::make_shared<Material>("stack", Marker(Where::Volume, true), scalar(1000.0 * mu0), scalar(sigma),
                                      vector(0.0, 0.0, 1.0), scalar(1.0), scalar(d), eddy, correction);
}

// The first-order A model on the block with the laminated stack (sigma 1e6, d 0.5 mm) as its
// only material, registered in a simulation of its own; with dt > 0 under an unsteady runner
// of that step.
struct LaminatedBlock
{
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TD::TimeDomainMagneticModel> model;
    std::shared_ptr<TD::TimeDomainMagneticLaminationMaterial> material;
};

LaminatedBlock laminatedBlock(std::string const& name, double dt)
{
    LaminatedBlock block;
    block.simulation = Simulation::New(name, writeBlock());
    block.model =
        std::make_shared<TD::TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true, Formulation::A);
    block.material = stack<TD::TimeDomainMagneticLaminationMaterial>(1e6, 0.5e-3);
    block.model->addMaterial(block.material);
    block.simulation->getModelManager()->addModel(block.model);
    if (dt > 0.0) block.simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, dt, 1));
    return block;
}

std::vector<std::string> formNames(WeakFormManager const& manager)
{
    std::vector<std::string> names;
    for (auto const& form : manager.field(0).getBilinearForms()) names.emplace_back(form->getName());
    return names;
}

std::string named(char const* form)
{
    return std::format("Everywhere@Vol::TimeDomainMagneticLaminationMaterial::{}", form);
}

// A uniform flux density B: A = B x r / 2, exact in the lowest-order edge space.
void setUniformFlux(mfem::ParGridFunction& A, FixedVector const& B)
{
    mfem::VectorFunctionCoefficient potential(3, [B](mfem::Vector const& x, mfem::Vector& a) {
        a.SetSize(3);
        a(0) = 0.5 * (B(1) * x(2) - B(2) * x(1));
        a(1) = 0.5 * (B(2) * x(0) - B(0) * x(2));
        a(2) = 0.5 * (B(0) * x(1) - B(1) * x(0));
    });
    A.ProjectCoefficient(potential);
}

// The engine's value at the centre of the first local element (a process without elements
// reports the expected value).
template <typename Evaluate>
double atFirstElement(mfem::ParMesh& mesh, double fallback, Evaluate&& evaluate)
{
    if (mesh.GetNE() == 0) return fallback;
    mfem::ElementTransformation* T = mesh.GetElementTransformation(0);
    mfem::IntegrationPoint ip;
    ip.Set3(0.3, 0.4, 0.6);
    T->SetIntPoint(&ip);
    return evaluate(*T, ip);
}

} // namespace

// Which switch adds which form, in the order the model assembles them.
TEST(TimeDomainMagneticLaminationMaterial, FormsFollowTheSwitches)
{
    auto simulation = Simulation::New("lamination-forms", writeBlock());
    auto* pmesh = simulation->getDomain()->getMesh()->getParMesh();
    FeSpaceHCurl space(pmesh, 1, 3, 1, 0);
    TD::TimeDomainMagneticModel model(Marker(Where::Volume, true), 1, false, true, Formulation::A);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1e-3, 1));
    // The eddy-current term reads the model's suppression marks, made as it initialises.
    model.initialize(*simulation->getDomain());
    struct Case
    {
        bool eddy;
        bool correction;
        bool magnetostatic;
        std::vector<std::string> forms;
    };
    auto const curl = named("CurlNuCurl") + "(Matrix)";
    auto const eddy = named("EddyCurrent") + "(Matrix)";
    auto const regularization = named("Regularization") + "(Scalar)";
    auto const correction = named("HomogenizationCorrection") + "(Scalar)";
    Case const cases[] = {
        {false, true, false, {curl, regularization}},
        {true, false, false, {curl, eddy, regularization}},
        {true, true, true, {curl, regularization}},
        {true, true, false, {curl, eddy, regularization, correction}},
    };
    for (auto const& c : cases)
    {
        WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
        // The model's conductivity engine reads the model's own materials.
        auto material = stack<TD::TimeDomainMagneticLaminationMaterial>(1e6, 0.5e-3, c.eddy, c.correction);
        model.clearMaterials();
        model.addMaterial(material);
        material->registerWeakForms(model, manager, c.magnetostatic);
        EXPECT_EQ(formNames(manager), c.forms) << c.eddy << c.correction << c.magnetostatic;
    }

    // A steady run has no time step for the eddy-current term.
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
    EXPECT_THROW_MSG(stack<TD::TimeDomainMagneticLaminationMaterial>(1e6, 0.5e-3)->registerWeakForms(model, manager, false),
                     ApplicationException, "NeedsA failed.");
    EXPECT_EQ(formNames(manager), std::vector<std::string>{curl});

    TD::TimeDomainMagneticModel tOmega(Marker(Where::Volume, true), 1, false, true, Formulation::TOmega);
    EXPECT_THROW_MSG(stack<TD::TimeDomainMagneticLaminationMaterial>(1e6, 0.5e-3)->registerWeakForms(tOmega, manager, true),
                     std::runtime_error,
                     "TimeDomainMagneticLaminationMaterial: the Magnetic (T-Ω) formulation is not supported; use "
                     "Formulation.A.");
}

// dt = 1e-3 s, d = 0.5 mm and the conductivity diag(1e6, 1e6, 0): c = d^2 (2e6/3)/(12 dt);
// sigma = 1e6 and B - B_old = (0, 0, 1e-3) T over that step give H_c = sigma d^2/12 dB/dt
// and the loss sigma d^2/12 |dB/dt|^2.
TEST(TimeDomainMagneticLaminationMaterial, CorrectionPrefactorFieldAndLoss)
{
    auto [simulation, model, material] = laminatedBlock("lamination-td", 1e-3);
    ASSERT_TRUE(model->initialize(*simulation->getDomain()));
    auto& mesh = model->getMesh();

    auto const prefactor = TD::LaminationFirstOrderHomogenizationForms::makePrefactor({material->getLaminationThickness(), *model});
    double const c = 2.5e-7 * (2e6 / 3.0) / 0.012;
    EXPECT_NEAR(atFirstElement(mesh, c, [&](auto& T, auto& ip) {
                    return const_cast<mfem::Coefficient&>(*prefactor).Eval(T, ip);
                }),
                13.888888888888889, 1e-12);

    setUniformFlux(model->getMagneticVectorPotential().getGridFunction(), FixedVector(0.0, 0.0, 0.4 + 1e-3));
    setUniformFlux(model->getMagneticVectorPotentialOld().getGridFunction(), FixedVector(0.0, 0.0, 0.4));
    auto const field = material->getMagneticFieldContribution(*model);
    auto const heating = material->getOhmicHeatingContribution(*model);
    ASSERT_TRUE(field && heating);
    double const Hc = 1e6 * 0.25e-6 / 12.0 / 1e-3 * 1e-3;
    EXPECT_NEAR(Hc, 0.0208333333, 1e-9);
    EXPECT_NEAR(atFirstElement(mesh, Hc, [&](auto& T, auto& ip) {
                    mfem::Vector H;
                    const_cast<mfem::VectorCoefficient&>(*field).Eval(H, T, ip);
                    EXPECT_NEAR(H(0), 0.0, 1e-12);
                    EXPECT_NEAR(H(1), 0.0, 1e-12);
                    return H(2);
                }),
                Hc, 1e-9 * Hc);
    EXPECT_NEAR(atFirstElement(mesh, Hc, [&](auto& T, auto& ip) {
                    return const_cast<mfem::Coefficient&>(*heating).Eval(T, ip);
                }),
                Hc, 1e-9 * Hc);

    // The model's own "Magnetic Field" and "Ohmic Heating" add the contributions: against the
    // same stack without its correction they differ by exactly H_c and the in-sheet loss.
    auto modelOutputs = [&] {
        TD::CffMagneticField::CffEngine H(*model);
        TD::CffOhmicHeating::CffEngine heat(*model);
        double hz = 0.0, q = 0.0;
        atFirstElement(mesh, 0.0, [&](auto& T, auto& ip) {
            mfem::Vector value;
            H.Eval(value, T, ip);
            hz = value(2);
            q = heat.Eval(T, ip);
            return 0.0;
        });
        return std::pair{hz, q};
    };
    auto const [correctedH, correctedHeat] = modelOutputs();
    model->clearMaterials();
    model->addMaterial(stack<TD::TimeDomainMagneticLaminationMaterial>(1e6, 0.5e-3, true, false));
    auto const [plainH, plainHeat] = modelOutputs();
    if (mesh.GetNE() > 0)
    {
        EXPECT_NEAR(correctedH - plainH, Hc, 1e-9 * Hc);
        EXPECT_NEAR(correctedHeat - plainHeat, Hc, 1e-9 * Hc);
    }
    model->clearMaterials();
    model->addMaterial(material);

    // Without the correction, or without eddy currents, there is nothing to add.
    EXPECT_FALSE(stack<TD::TimeDomainMagneticLaminationMaterial>(1e6, 0.5e-3, true, false)->getMagneticFieldContribution(*model));
    EXPECT_FALSE(stack<TD::TimeDomainMagneticLaminationMaterial>(1e6, 0.5e-3, false, true)->getOhmicHeatingContribution(*model));

    // A steady runner: no step, no in-sheet field.
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    EXPECT_EQ(atFirstElement(mesh, 0.0, [&](auto& T, auto& ip) {
                  return const_cast<mfem::Coefficient&>(*heating).Eval(T, ip);
              }),
              0.0);
    EXPECT_THROW_MSG(TD::LaminationFirstOrderHomogenizationForms::makePrefactor({material->getLaminationThickness(), *model}),
                     ApplicationException, "NeedsA failed.");
}

// Half of the stack is sheet: the flux runs in the sheets alone, so each carries the stack's
// B / F and loses sigma d^2 |dB_sheet/dt|^2 / 12 per sheet volume; per stack volume that is F
// times it, sigma d^2 |dB/dt|^2 / (12 F) = 0.0416667 W/m^3 for the step of 1e-3 T in 1 ms.
TEST(TimeDomainMagneticLaminationMaterial, InSheetLossOfAHalfFilledStackIsThatOfSheetsCarryingBOverF)
{
    auto [simulation, model, material] = laminatedBlock("lamination-td-half", 1e-3);
    auto const halfFilled = std::make_shared<TD::TimeDomainMagneticLaminationMaterial>(
        "half", Marker(Where::Volume, true), scalar(1000.0 * mu0), scalar(1e6), vector(0.0, 0.0, 1.0), scalar(0.5),
        scalar(0.5e-3), true, true);
    model->clearMaterials();
    model->addMaterial(halfFilled);
    ASSERT_TRUE(model->initialize(*simulation->getDomain()));
    setUniformFlux(model->getMagneticVectorPotential().getGridFunction(), FixedVector(0.4 + 1e-3, 0.0, 0.0));
    setUniformFlux(model->getMagneticVectorPotentialOld().getGridFunction(), FixedVector(0.4, 0.0, 0.0));
    double const F = 0.5, rate = 1e-3 / 1e-3;
    double const perSheetVolume = 1e6 * 0.25e-6 * (rate / F) * (rate / F) / 12.0;
    double const expected = F * perSheetVolume;
    EXPECT_NEAR(expected, 0.0416666667, 1e-9);
    auto const heating = halfFilled->getOhmicHeatingContribution(*model);
    ASSERT_TRUE(heating);
    EXPECT_NEAR(atFirstElement(model->getMesh(), expected, [&](auto& T, auto& ip) {
                    return const_cast<mfem::Coefficient&>(*heating).Eval(T, ip);
                }),
                expected, 1e-9 * expected);
}

// 50 Hz, sigma = 2e6 S/m, d = 0.35 mm and a uniform in-plane B of amplitude 1 T: the
// imaginary reluctivity omega sigma d^2/12 and the period-averaged in-sheet loss
// pi^2 sigma d^2 f^2 B^2/6 = 1007.52 W/m^3.
TEST(TimeHarmonicMagneticLaminationMaterial, ClassicalLossOfAUniformField)
{
    auto simulation = Simulation::New("lamination-th", writeBlock());
    auto model = std::make_shared<TH::TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 1, Formulation::A);
    auto material = stack<TH::TimeHarmonicMagneticLaminationMaterial>(2e6, 0.35e-3);
    model->addMaterial(material);
    simulation->getModelManager()->addModel(model);
    ASSERT_TRUE(model->initialize(*simulation->getDomain()));
    auto& complexA = const_cast<mfem::ParComplexGridFunction&>(model->getMagneticVectorPotential().getGridFunction());
    // In the sheet plane (n = z), with |Re B|^2 + |Im B|^2 = 1 T^2.
    setUniformFlux(complexA.real(), FixedVector(0.6, 0.0, 0.0));
    setUniformFlux(complexA.imag(), FixedVector(0.8, 0.0, 0.0));
    auto& mesh = *complexA.real().ParFESpace()->GetParMesh();

    double const omega = 2.0 * std::numbers::pi * 50.0;
    double const expected = std::numbers::pi * std::numbers::pi * 2e6 * 0.35e-3 * 0.35e-3 * 2500.0 / 6.0;
    EXPECT_NEAR(expected, 1007.52, 5e-3);
    auto const heating = material->getOhmicHeatingContribution(*model);
    ASSERT_TRUE(heating);
    EXPECT_NEAR(atFirstElement(mesh, expected, [&](auto& T, auto& ip) {
                    return const_cast<mfem::Coefficient&>(*heating).Eval(T, ip);
                }),
                expected, 1e-9 * expected);

    auto const imaginary = material->buildReluctivityImagAugmentation(omega);
    double const w = omega * 2e6 * 0.35e-3 * 0.35e-3 / 12.0;
    EXPECT_NEAR(w, 6.414, 1e-3);
    Probe probe;
    expectMatrixNear(probe(*imaginary), FixedMatrix::Isotropic(w), 1e-12, "imaginary reluctivity");

    // H = i w B: real part -w Im B, imaginary part w Re B.
    auto const field = material->getMagneticFieldContribution(*model);
    ASSERT_TRUE(field);
    EXPECT_NEAR(atFirstElement(mesh, -w * 0.8, [&](auto& T, auto& ip) {
                    ComplexVector H;
                    const_cast<ComplexVectorCoefficient&>(*field).Eval(H, T, ip);
                    EXPECT_NEAR(H(0).imag(), w * 0.6, 1e-12);
                    return H(0).real();
                }),
                -w * 0.8, 1e-12);

    // The model's "Ohmic Heating" adds the in-sheet loss to that of the in-plane currents:
    // the same stack without the correction has the latter alone.
    auto const ohmic = [&] {
        TH::CffOhmicHeatingComplex::CffEngine engine(*model);
        return atFirstElement(mesh, 0.0, [&](auto& T, auto& ip) { return engine.Eval(T, ip); });
    };
    double const withCorrection = ohmic();
    model->clearMaterials();
    model->addMaterial(stack<TH::TimeHarmonicMagneticLaminationMaterial>(2e6, 0.35e-3, true, false));
    if (mesh.GetNE() > 0)
    {
        EXPECT_NEAR(withCorrection - ohmic(), expected, 1e-9 * withCorrection);
    }

    // f = 0: nothing imaginary and no loss.
    EXPECT_EQ(probe(*material->buildReluctivityImagAugmentation(0.0))(0, 0), 0.0);
}

TEST(TimeHarmonicMagneticLaminationMaterial, FormsFollowTheSwitches)
{
    auto simulation = Simulation::New("lamination-th-forms", writeBlock());
    auto model = std::make_shared<TH::TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 1, Formulation::A);
    simulation->getModelManager()->addModel(model);
    ASSERT_TRUE(model->initialize(*simulation->getDomain()));
    auto& space = const_cast<FeSpaceHCurl&>(model->getFeSpace());
    struct Case
    {
        bool eddy;
        bool correction;
        std::size_t forms;
        bool contributions;
    };
    for (Case const c : {Case{false, true, 2, false}, Case{true, false, 3, false}, Case{true, true, 3, true}})
    {
        auto material = stack<TH::TimeHarmonicMagneticLaminationMaterial>(2e6, 0.35e-3, c.eddy, c.correction);
        WeakFormManagerComplex manager(space, AssemblyType::Legacy, MatrixType::Undefined, false);
        material->registerWeakForms(*model, manager, false);
        EXPECT_EQ(manager.getBilinearForms().size(), c.forms);
        EXPECT_EQ(material->getOhmicHeatingContribution(*model) != nullptr, c.contributions);
        EXPECT_EQ(material->getMagneticFieldContribution(*model) != nullptr, c.contributions);
    }
    auto material = stack<TH::TimeHarmonicMagneticLaminationMaterial>(2e6, 0.35e-3);
    material->setEddyCurrents(false);
    WeakFormManagerComplex manager(space, AssemblyType::Legacy, MatrixType::Undefined, false);
    material->registerWeakForms(*model, manager, false);
    EXPECT_EQ(manager.getBilinearForms().size(), 2u);
    EXPECT_FALSE(material->getOhmicHeatingContribution(*model));
}

// Saved, restored and saved again gives the same record; a record with a null input
// restores, and the input is refused, by name, where it is first needed.
TEST(LaminationMaterials, RecordsRoundTripAndMissingInputsAreNamed)
{
    auto td = stack<TD::TimeDomainMagneticLaminationMaterial>(1e6, 0.5e-3, true, false);
    auto th = stack<TH::TimeHarmonicMagneticLaminationMaterial>(2e6, 0.35e-3, false, true);
    Properties first;
    td->save(first);
    Properties second;
    test::roundTrip(*td)->save(second);
    EXPECT_EQ(first.getJson(), second.getJson());
    EXPECT_EQ(first.getJson()["ClassName"], "TimeDomainMagneticLaminationMaterial");
    Properties third;
    th->save(third);
    Properties fourth;
    test::roundTrip(*th)->save(fourth);
    EXPECT_EQ(third.getJson(), fourth.getJson());

    TD::TimeDomainMagneticModel model(Marker(Where::Volume, true), 1, false, true, Formulation::A);
    first.getJson()["StackingDirection"] = nullptr;
    auto restored = std::make_shared<TD::TimeDomainMagneticLaminationMaterial>(first);
    EXPECT_THROW_MSG(restored->getReluctivity(model), std::runtime_error,
                     "TimeDomainMagneticLaminationMaterial 'stack': the input \"StackingDirection\" is not set.");
    TH::TimeHarmonicMagneticLaminationMaterial missing("core", Marker(Where::Volume, true), scalar(mu0), nullptr,
                                                       vector(0, 0, 1), scalar(1.0), scalar(1e-3), true, true);
    EXPECT_THROW_MSG(missing.getConductivity(), std::runtime_error,
                     "TimeHarmonicMagneticLaminationMaterial 'core': the input \"SheetConductivity\" is not set.");
}

// The correction split into its Jacobian and its two right-hand sides: each hands its
// integrator out once, the Jacobian refuses to be its own residual, and with B = B_old the
// two sides cancel.
TEST(LaminationFirstOrderHomogenizationForms, FormsAndTheirRefusals)
{
    auto [simulation, model, material] = laminatedBlock("lamination-correction-forms", 1e-3);
    ASSERT_TRUE(model->initialize(*simulation->getDomain()));
    using Forms = TD::LaminationFirstOrderHomogenizationForms;
    Forms::Parameters const parameters{material->getLaminationThickness(), *model};
    Marker const everywhere(Where::Volume, true);

    Forms::LhsForm lhs(everywhere, parameters);
    EXPECT_NO_THROW(lhs.enableNewtonResidualContribution(false));
    EXPECT_THROW_MSG(lhs.enableNewtonResidualContribution(true), std::runtime_error,
                     "LaminationFirstOrderHomogenizationForms::LhsForm: Newton residual not implemented; the residual "
                     "is built from RhsForm1 + RhsForm2.");
    EXPECT_THROW_MSG(lhs.enableAuxSourceContribution(true), std::runtime_error,
                     "BilinearFormTrait: aux-source contribution is not supported by this form.");
    std::unique_ptr<mfem::BilinearFormIntegrator> integrator(lhs.getIntegrator());
    EXPECT_TRUE(integrator);
    EXPECT_EQ(lhs.getIntegrator(), nullptr);

    setUniformFlux(model->getMagneticVectorPotential().getGridFunction(), FixedVector(0.1, 0.2, 0.3));
    setUniformFlux(model->getMagneticVectorPotentialOld().getGridFunction(), FixedVector(0.1, 0.2, 0.3));
    Forms::RhsForm1 first(everywhere, parameters);
    Forms::RhsForm2 second(everywhere, parameters);
    auto& space = model->getFeSpace();
    mfem::ParLinearForm load(&space);
    load.AddDomainIntegrator(first.getIntegrator());
    load.AddDomainIntegrator(second.getIntegrator());
    EXPECT_EQ(first.getIntegrator(), nullptr);
    EXPECT_EQ(second.getIntegrator(), nullptr);
    load.Assemble();
    double local = load.Normlinf();
    MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_LT(local, 1e-18);

    // With B - B_old the sides no longer cancel.
    setUniformFlux(model->getMagneticVectorPotential().getGridFunction(), FixedVector(0.1, 0.2, 0.4));
    load.Assemble();
    local = load.Normlinf();
    MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_GT(local, 1e-12);
}

// F = 1 and n = z: the gauge mass is 1e-5/mu, and the stored energy 1/2 B.(nu B).
TEST(TimeDomainMagneticLaminationMaterial, RegularizationAndStoredEnergy)
{
    auto [simulation, model, material] = laminatedBlock("lamination-energy", 0.0);
    ASSERT_TRUE(model->initialize(*simulation->getDomain()));
    setUniformFlux(model->getMagneticVectorPotential().getGridFunction(), FixedVector(0.0, 0.6, 0.8));
    double const nu = 1.0 / (1000.0 * mu0);
    auto regularization = material->getRegularization(*model);
    auto energy = material->getStoredEnergy(*model);
    auto& mesh = model->getMesh();
    EXPECT_NEAR(atFirstElement(mesh, 1e-5 * nu, [&](auto& T, auto& ip) {
                    return const_cast<mfem::Coefficient&>(*regularization).Eval(T, ip);
                }),
                1e-5 * nu, 1e-12 * nu);
    EXPECT_NEAR(atFirstElement(mesh, 0.5 * nu, [&](auto& T, auto& ip) {
                    return const_cast<mfem::Coefficient&>(*energy).Eval(T, ip);
                }),
                0.5 * nu, 1e-9 * nu);
}

namespace {

using test::th::Slab;

// A stack of the slab's copper sheets (F = 1, mu0, stacking along z, H along z): conducting
// in the x-y plane only, it is the copper slab for a current along y.
std::shared_ptr<TH::TimeHarmonicMagneticLaminationMaterial> copperStack(bool eddy)
{
    return std::make_shared<TH::TimeHarmonicMagneticLaminationMaterial>(
        "stack", Marker(Where::Volume, true), scalar(TH::TimeHarmonicMagneticModel::vacuumPermeability),
        scalar(Slab::conductivity), vector(0.0, 0.0, 1.0), scalar(1.0), scalar(0.35e-3), eddy, false);
}

// The largest |value| of `evaluate` (T, ip) at the element centres of the mesh, over all
// processes.
template <typename Evaluate>
double largestAtCentres(mfem::ParMesh& mesh, Evaluate&& evaluate)
{
    double largest = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        auto const& centre = mfem::Geometries.GetCenter(mesh.GetElementGeometry(e));
        T->SetIntPoint(&centre);
        largest = std::max(largest, std::abs(evaluate(*T, centre)));
    }
    MPI_Allreduce(MPI_IN_PLACE, &largest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return largest;
}

// Time-averaged loss per unit area of the slab's x faces from the currents in the x-y plane,
// omega^2 sigma (|A_x|^2 + |A_y|^2) / 2: across a stack of sheets nothing conducts, so A_z
// there is fixed by the regularisation alone and carries no loss.
double inPlaneLossPerArea(Slab const& slab)
{
    auto& a = slab.model->getMagneticVectorPotential().getGridFunction();
    auto& space = *a.real().ParFESpace();
    mfem::Vector re(3), im(3);
    double local = 0.0;
    for (int e = 0; e < space.GetNE(); ++e)
    {
        auto* T = space.GetElementTransformation(e);
        auto const& rule = mfem::IntRules.Get(space.GetFE(e)->GetGeomType(), 2 * space.GetMaxElementOrder() + 2);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            T->SetIntPoint(&rule.IntPoint(q));
            a.real().GetVectorValue(*T, rule.IntPoint(q), re);
            a.imag().GetVectorValue(*T, rule.IntPoint(q), im);
            local += rule.IntPoint(q).weight * T->Weight() * (re(0) * re(0) + re(1) * re(1) + im(0) * im(0) + im(1) * im(1));
        }
    }
    MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_SUM, space.GetComm());
    return 0.5 * Slab::omega * Slab::omega * Slab::conductivity * local / (3.0 * slab.h * slab.h);
}

} // namespace

// The heating of a stack is J* . sigma^-1 . J / 2 in the plane its sheets conduct in: the
// stacked copper slab loses what the copper slab does, the skin-effect loss (H0^2/(sigma
// delta)) (sinh u - sin u)/(cosh u + cos u) per face area, u = 2d/delta. Dividing by the mean
// of diag(sigma, sigma, 0) gave 1.5 times that.
TEST(TimeHarmonicMagneticLaminationMaterial, OhmicHeatingOfAStackIsTheSkinEffectLoss)
{
    Slab slab(1.0, 2);
    slab.model->clearMaterials();
    slab.model->addMaterial(copperStack(true));
    slab.run(1);
    VolumeIntegralReport heating("loss", Marker(Where::Volume, true), "Ohmic Heating");
    double const perArea = std::get<double>(heating.evaluate().getValue()) / (3.0 * slab.h * slab.h);
    EXPECT_NEAR(perArea, inPlaneLossPerArea(slab), 1e-6 * perArea);
    double const u = 2.0 * slab.halfWidth / Slab::skinDepth;
    double const analytic =
        (std::sinh(u) - std::sin(u)) / (std::cosh(u) + std::cos(u)) / (Slab::conductivity * Slab::skinDepth);
    EXPECT_NEAR(perArea / analytic, 1.0, 0.02);
}

// Without eddy currents the model solves no eddy channel: the current density and the
// heating are zero where no source flows, in both magnetic models and for the general and
// the laminated material alike, while the field is not.
TEST(MagneticMaterialsWithoutEddyCurrents, ReportNoCurrentAndNoHeating)
{
    std::vector<std::shared_ptr<TH::TimeHarmonicMagneticMaterialTrait>> const harmonic{
        std::make_shared<TH::TimeHarmonicMagneticGeneralMaterial>(
            "copper", Marker(Where::Volume, true), std::make_shared<TH::MagneticPermeabilityPropertyMethodConstant>(1.0),
            std::make_shared<TH::ElectricConductivityPropertyMethodConstant>(Slab::conductivity), false),
        copperStack(false)};
    for (auto const& material : harmonic)
    {
        Slab slab(1.0, 1);
        slab.model->clearMaterials();
        slab.model->addMaterial(material);
        slab.run(1);
        auto& mesh = *slab.model->getFeSpace().GetParMesh();
        TH::CffElectricCurrentDensity::CffEngine current(*slab.model);
        TH::CffOhmicHeatingComplex::CffEngine heating(*slab.model);
        TH::CffMagneticFluxDensityRms::CffEngine flux(*slab.model);
        EXPECT_GT(largestAtCentres(mesh, [&](auto& T, auto& ip) { return flux.evaluate(T, ip); }), 1e-7)
            << material->getName();
        EXPECT_EQ(largestAtCentres(mesh,
                                   [&](auto& T, auto& ip) {
                                       ComplexVector J;
                                       current.evaluate(J, T, ip);
                                       return std::abs(J(0)) + std::abs(J(1)) + std::abs(J(2));
                                   }),
                  0.0)
            << material->getName();
        EXPECT_EQ(largestAtCentres(mesh, [&](auto& T, auto& ip) { return heating.evaluate(T, ip); }), 0.0)
            << material->getName();
    }

    std::vector<std::shared_ptr<TD::TimeDomainMagneticMaterialTrait>> const transient{
        std::make_shared<TD::TimeDomainMagneticGeneralMaterial>(
            "copper", Marker(Where::Volume, true), std::make_shared<TD::MagneticPermeabilityMethodLinearIsotropic>(1.0),
            std::make_shared<TD::ElectricConductivityPropertyMethodConstant>(5.8e7), nullptr, false),
        stack<TD::TimeDomainMagneticLaminationMaterial>(5.8e7, 0.35e-3, false, false)};
    for (auto const& material : transient)
    {
        auto simulation =
            Simulation::New("no-eddy-td", test::writeAppliedFieldBox(std::format("no-eddy-td-np{}.mesh", worldSize()),
                                                                     4, 2, 0.02, 0.01));
        auto model =
            std::make_shared<TD::TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true, Formulation::A);
        model->addMaterial(material);
        model->addCondition(std::make_shared<test::AppliedField>("applied", 100.0));
        simulation->getModelManager()->addModel(model);
        auto runner = std::make_shared<UnsteadyRunner>(1e-3, 1e-3, 1);
        simulation->setRunner(runner);
        {
            test::OutputCapture quiet;
            simulation->run();
        }
        auto& mesh = model->getMesh();
        TD::CffElectricCurrentDensity::CffEngine current(*model);
        TD::CffOhmicHeating::CffEngine heating(*model);
        TD::CffMagneticFluxDensity::CffEngine flux(*model);
        auto const largestOf = [&](auto& engine) {
            return largestAtCentres(mesh, [&](auto& T, auto& ip) {
                FixedVector v;
                engine.evaluate(v, T, ip);
                return std::abs(v(0)) + std::abs(v(1)) + std::abs(v(2));
            });
        };
        EXPECT_GT(largestOf(flux), 1e-5) << material->getName();
        EXPECT_EQ(largestOf(current), 0.0) << material->getName();
        EXPECT_EQ(largestAtCentres(mesh, [&](auto& T, auto& ip) { return heating.evaluate(T, ip); }), 0.0)
            << material->getName();
        simulation.reset();
    }
}
