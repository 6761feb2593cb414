// The superconductor: the power law's conductivity and tangent against their closed forms,
// the forms of each kind of run, records that bring the law back, and the slab of a linear
// law (n = 1) diffusing as a conductor of sigma = Jc/Ec.
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Modules/Superconductor/ElectricConductivityMethodSuperConductorPowerLaw.hpp"
#include "Models/Electromagnetics/Modules/Superconductor/SuperconductorMagneticMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"

#include "Models/Electromagnetics/TimeDomainMagnetic/AppliedFieldSupport.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <numbers>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using vornel::Electromagnetics::Common::Formulation;
using vornel::test::worldSize;

namespace {

std::string writeBar()
{
    return vornel::test::writeAppliedFieldBox(std::format("superconductor-bar-np{}.mesh", worldSize()), 2, 1, 0.01,
                                              0.01);
}

// The law's conductivity and tangent where the model's dA/dt is the constant `v`: A = v dt
// over a step from A_old = 0.
struct LawProbe
{
    LawProbe(double dt = 0.5)
    {
        simulation = Simulation::New("superconductor-law", writeBar());
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true, Formulation::A);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(10.0, dt, 1));
        model->initialize(*simulation->getDomain());
        this->dt = dt;
    }
    ~LawProbe() { simulation.reset(); }

    void setRate(FixedVector const& v)
    {
        mfem::VectorConstantCoefficient value(mfem::Vector({v(0) * dt, v(1) * dt, v(2) * dt}));
        model->getMagneticVectorPotential().getGridFunction().ProjectCoefficient(value);
        model->getMagneticVectorPotentialOld().getGridFunction() = 0.0;
    }

    // sigma and T at a point of the first local element; false on a process without one.
    bool evaluate(ElectricConductivityMethodSuperConductorPowerLaw const& law, FixedMatrix& sigma, FixedMatrix& T)
    {
        auto& mesh = model->getMesh();
        if (mesh.GetNE() == 0) return false;
        auto* tr = mesh.GetElementTransformation(0);
        mfem::IntegrationPoint ip;
        ip.Set3(0.2, 0.7, 0.4);
        tr->SetIntPoint(&ip);
        auto method = vornel::Common::asTensor(law.getMethod(*model));
        auto tangent = law.getJacobianMethod(*model);
        const_cast<mfem::MatrixCoefficient&>(*method).Eval(sigma, *tr, ip);
        const_cast<mfem::MatrixCoefficient&>(*tangent).Eval(T, *tr, ip);
        return true;
    }

    double dt = 0.5;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

} // namespace

TEST(SuperConductorPowerLaw, ConductivityAndTangentCases)
{
    LawProbe probe;
    struct Case
    {
        char const* what;
        double Ec, Jc, n;
        FixedVector v;
        double sigma;
    };
    double const Ec = 1e-4;
    double const Jc = 1e8;
    Case const cases[] = {
        {"v = 0", Ec, Jc, 20.0, FixedVector(0, 0, 0), 1.0 / ((Ec / Jc) * std::pow(0.001, 19.0 / 20.0) + 1e-20)},
        {"n = 1 is linear", Ec, Jc, 1.0, FixedVector(3.0, -2.0, 1.0), Jc / Ec},
        {"|v| = Ec", Ec, Jc, 20.0, FixedVector(0.0, Ec, 0.0), Jc / Ec},
        {"|v| = 10 Ec", Ec, Jc, 20.0, FixedVector(6.0 * Ec, 0.0, 8.0 * Ec), (Jc / Ec) * std::pow(10.0, -0.95)},
    };
    for (auto const& c : cases)
    {
        probe.setRate(c.v);
        ElectricConductivityMethodSuperConductorPowerLaw law(c.Ec, c.Jc, c.n);
        FixedMatrix sigma;
        FixedMatrix T;
        if (!probe.evaluate(law, sigma, T)) continue;
        EXPECT_NEAR(sigma(0, 0), c.sigma, 1e-5 * c.sigma) << c.what;
        EXPECT_EQ(sigma(0, 1), 0.0) << c.what;
        EXPECT_EQ(sigma(1, 1), sigma(0, 0)) << c.what;
        // T is symmetric, sigma across v, and T v = (sigma + c |v|^2) v with c <= 0.
        double const s2 = c.v * c.v + 1e-6 * c.Ec * c.Ec;
        double const m = (c.n - 1.0) / c.n;
        double const coefficient =
            -m * sigma(0, 0) * sigma(0, 0) / (c.Ec * c.Jc) * std::pow(c.Ec / std::sqrt(s2), (c.n + 1.0) / c.n);
        for (int i = 0; i < 3; ++i)
        {
            double Tv = 0.0;
            for (int j = 0; j < 3; ++j)
            {
                EXPECT_NEAR(T(i, j), T(j, i), 1e-12 * sigma(0, 0)) << c.what;
                Tv += T(i, j) * c.v(j);
            }
            EXPECT_NEAR(Tv, (sigma(0, 0) + coefficient * (c.v * c.v)) * c.v(i), 1e-9 * sigma(0, 0) * c.Ec) << c.what;
        }
    }
    EXPECT_NEAR((Jc / Ec) * std::pow(10.0, -0.95), 1.12e11, 0.01e11);
    // A parameter that is not a number could not be written to the record.
    EXPECT_THROW_MSG(ElectricConductivityMethodSuperConductorPowerLaw(std::nan(""), Jc, 20.0), std::invalid_argument,
                     "ElectricConductivityMethodSuperConductorPowerLaw: Ec is nan; it must be a finite number.");
}

TEST(SuperconductorMagneticMaterial, FormsOfEachKindOfRun)
{
    LawProbe probe;
    auto& simulation = probe.simulation;
    auto& model = *probe.model;
    auto& space = model.getFeSpace();
    SuperconductorMagneticMaterial material("tape", Marker(Where::Volume, true), 1e-4, 1e8, 25.0);
    auto const names = [&](bool magnetostatic) {
        WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
        material.registerWeakForms(model, manager, magnetostatic);
        std::vector<std::string> result;
        for (auto const& form : manager.field(0).getBilinearForms()) result.emplace_back(form->getName());
        return result;
    };
    std::string const prefix = "Everywhere@Vol::SuperconductorMagneticMaterial::";
    std::vector<std::string> const statics{prefix + "CurlNuCurl(Matrix)", prefix + "Regularization(Scalar)"};
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1e-3, 1));
    EXPECT_EQ(names(true), statics);
    auto transient = statics;
    transient.push_back(prefix + "EddyCurrentSecant(Matrix)");
    transient.push_back(prefix + "EddyCurrentTangentDelta(Matrix)");
    EXPECT_EQ(names(false), transient);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    EXPECT_EQ(names(false), statics);

    TimeDomainMagneticModel tOmega(Marker(Where::Volume, true), 1, false, true, Formulation::TOmega);
    WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
    EXPECT_THROW_MSG(material.registerWeakForms(tOmega, manager, true), std::runtime_error,
                     "SuperconductorMagneticMaterial: the Magnetic (T-Ω) formulation is not supported; use "
                     "Formulation.A.");
    EXPECT_TRUE(manager.field(0).getBilinearForms().empty());
}

// The law's record is what its restore reads, so a saved superconductor comes back with the
// same Ec, Jc and n; a record without a law is refused by name.
TEST(SuperconductorMagneticMaterial, RecordsBringTheLawBack)
{
    SuperconductorMagneticMaterial material("tape", Marker(Where::Volume, {2}), 1e-4, 3e8, 25.0);
    Properties first;
    material.save(first);
    EXPECT_EQ(first.getJson()["ElectricConductivityProperty"],
              nlohmann::json({{"ClassName", "ElectricConductivityMethodSuperConductorPowerLaw"},
                              {"Ec", 1e-4},
                              {"Jc", 3e8},
                              {"n", 25.0}}));
    auto restored = test::roundTrip(material);
    Properties second;
    restored->save(second);
    EXPECT_EQ(first.getJson(), second.getJson());
    auto const& law = dynamic_cast<ElectricConductivityMethodSuperConductorPowerLaw const&>(restored->getConductivityMethod());
    EXPECT_EQ(law.getEc(), 1e-4);
    EXPECT_EQ(law.getJc(), 3e8);
    EXPECT_EQ(law.getN(), 25.0);

    first.getJson()["ElectricConductivityProperty"] = nullptr;
    EXPECT_THROW_MSG(SuperconductorMagneticMaterial{first}, std::runtime_error,
                     "SuperconductorMagneticMaterial 'tape': \"ElectricConductivityProperty\" is null; the material "
                     "needs its power-law conductivity method.");

    // The stored energy is 1/2 H.B, the reluctivity that of vacuum everywhere.
    LawProbe probe;
    auto nu = material.getReluctivity(*probe.model);
    auto& mesh = probe.model->getMesh();
    if (mesh.GetNE() > 0)
    {
        auto* T = mesh.GetElementTransformation(0);
        mfem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        T->SetIntPoint(&ip);
        FixedMatrix K;
        const_cast<mfem::MatrixCoefficient&>(*nu).Eval(K, *T, ip);
        EXPECT_EQ(K(0, 0), 795774.7150262763);
        EXPECT_EQ(K(2, 2), 795774.7150262763);
        EXPECT_EQ(K(0, 2), 0.0);
        mfem::Vector remanence;
        const_cast<mfem::VectorCoefficient&>(*material.getRemanence()).Eval(remanence, *T, ip);
        EXPECT_EQ(remanence.Norml2(), 0.0);
    }
}

namespace {

constexpr double L = 0.02;
constexpr double side = 0.004;
constexpr double Ec = 1e-4;
constexpr double Jc = 5800.0; // sigma = Jc/Ec = 5.8e7 S/m at n = 1

double series(double x, double t, double tau1)
{
    double sum = 0.0;
    for (int n = 1; n < 400; n += 2)
        sum += 4.0 / (n * std::numbers::pi) * std::sin(n * std::numbers::pi * x / L) * std::exp(-n * n * t / tau1);
    return 1.0 - sum;
}

// B_z/mu0 at (x, side/2, side/2), from the process that owns the point.
double fieldAt(TimeDomainMagneticModel const& model, double x)
{
    auto& A = model.getMagneticVectorPotential().getGridFunction();
    return test::valueOnBoxAxis(model.getMesh(), x, [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const&) {
        mfem::Vector curl(3);
        A.GetCurl(T, curl);
        return curl(2) / vacuumPermeability;
    });
}

} // namespace

// n = 1 makes the law linear, sigma = Jc/Ec: a field switched on at both faces diffuses in
// as the series solution of a conductor of that conductivity, with the diffusion time
// tau1 = mu0 sigma L^2/pi^2 (the skin depth sqrt(2/(omega mu0 sigma)) of the same sigma).
TEST(SuperconductorMagneticMaterial, LinearLawDiffusesAsAConductor)
{
    double const sigma = Jc / Ec;
    double const tau1 = vacuumPermeability * sigma * L * L / (std::numbers::pi * std::numbers::pi);
    auto simulation = Simulation::New(
        "superconductor-slab",
        vornel::test::writeAppliedFieldBox(std::format("superconductor-slab-np{}.mesh", worldSize()), 20, 1, L, side));
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 2, false, false, Formulation::A);
    model->addMaterial(std::make_shared<SuperconductorMagneticMaterial>("linear", Marker(Where::Volume, true), Ec, Jc, 1.0));
    model->addCondition(std::make_shared<vornel::test::AppliedField>("slab", 1.0));
    model->getSolver()->setRelativeTolerance(1e-10);
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(1e3, tau1 / 100, 1);
    simulation->setRunner(runner);
    {
        test::OutputCapture quiet;
        runner->advance(100);
    }
    EXPECT_NEAR(fieldAt(*model, L / 2), series(L / 2, tau1, tau1), 0.02 * 0.53165);
    EXPECT_NEAR(fieldAt(*model, L / 4), series(L / 4, tau1, tau1), 0.02 * 0.66876);
}

namespace {

// H_z = rate t on the x faces of the applied-field box, through the natural condition.
class RampedField : public TimeDomainMagneticConditionTrait
{
  public:
    explicit RampedField(double rate) : rate_(rate) {}
    std::string_view getName() const override { return "ramp"; }
    Where supportedEntities() const override { return Where::Boundary; }
    Marker const& getMarker() const override { return marker_; }
    void load(Properties const&) override {}
    void save(Properties&) const override {}

    void registerWeakForms(WeakFormManager& manager, TimeDomainMagneticModel const&) const override
    {
        double const rate = rate_;
        auto minusH = std::make_shared<mfem::VectorFunctionCoefficient>(3, [rate](mfem::Vector const&, mfem::Vector& h) {
            auto const& runner = dynamic_cast<UnsteadyRunner const&>(*Simulation::getInstance().getRunner());
            h.SetSize(3);
            h = 0.0;
            h(2) = -rate * runner.getTime();
        });
        using Load = Core::WeakForms::GeneralLinearForm<mfem::VectorFEBoundaryTangentLFIntegrator, 0>;
        manager.addForm<Load>("Ramp", Marker(Where::Boundary, {3, 5}), std::shared_ptr<mfem::VectorCoefficient const>(minusH));
    }

    std::optional<mfem::Array<int>> setConstraint(GfVariable& field, TimeDomainMagneticModel const&) const override
    {
        return test::yFaceDofs(field);
    }

  private:
    double rate_;
    Marker marker_{Where::Boundary, {2, 4}};
};

} // namespace

// A steep law (n = 25) in a ramped parallel field behaves as a critical state: inside the
// penetrated layer B falls linearly with the slope mu0 Jc, and the front sits at H_a/Jc.
TEST(SuperconductorMagneticMaterial, SteepLawFormsTheCriticalStateFront)
{
    constexpr double jc = 1e5;
    constexpr double rate = 16000.0;
    constexpr int steps = 30;
    constexpr double dt = 1e-3;
    auto simulation = Simulation::New(
        "superconductor-bean",
        vornel::test::writeAppliedFieldBox(std::format("superconductor-bean-np{}.mesh", worldSize()), 80, 1, L, 0.001));
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, false, Formulation::A);
    model->addMaterial(std::make_shared<SuperconductorMagneticMaterial>("tape", Marker(Where::Volume, true), Ec, jc, 25.0));
    model->addCondition(std::make_shared<RampedField>(rate));
    model->getSolver()->setRelativeTolerance(1e-10);
    simulation->getModelManager()->addModel(model);
    auto runner = std::make_shared<UnsteadyRunner>(1.0, dt, 12);
    simulation->setRunner(runner);
    {
        test::OutputCapture quiet;
        runner->advance(steps);
    }
    double const Ha = rate * steps * dt;
    double const front = Ha / jc;
    double const x1 = 0.2 * front;
    double const x2 = 0.6 * front;
    double const h1 = fieldAt(*model, x1);
    double const h2 = fieldAt(*model, x2);
    double const slope = (h1 - h2) / (x2 - x1);
    EXPECT_NEAR(slope / jc, 1.0, 0.1) << h1 << " " << h2;
    EXPECT_NEAR((x1 + h1 / slope) / front, 1.0, 0.1);
    // Beyond the front the field has not arrived.
    EXPECT_LT(std::abs(fieldAt(*model, 1.5 * front)), 0.05 * Ha);
}
