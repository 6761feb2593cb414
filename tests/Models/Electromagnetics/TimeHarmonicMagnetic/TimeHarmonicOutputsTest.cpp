// The current-density family, the magnetic field and the two time-averaged densities on
// fields set by hand, where every value is known.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/ComplexVectorCoefficient.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Models/Electromagnetics/Common/OhmicHeatingContributionProvider.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"

#include "TimeHarmonicTestSupport.hpp"

#include <mfem.hpp>

#include <cmath>
#include <functional>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeHarmonicMagnetic;

namespace {

class ConstantComplexVector : public ComplexVectorCoefficient
{
  public:
    explicit ConstantComplexVector(std::array<std::complex<double>, 3> value)
        : ComplexVectorCoefficient(3), value_(value)
    {
    }
    void Eval(ComplexVector& V, mfem::ElementTransformation&, mfem::IntegrationPoint const&) override
    {
        V.SetSize(3);
        for (int k = 0; k < 3; ++k) V(k) = value_[static_cast<std::size_t>(k)];
    }

  private:
    std::array<std::complex<double>, 3> value_;
};

// A lamination-like material: it adds to H and to the heating on its own elements.
class ContributingMaterial : public TimeHarmonicMagneticGeneralMaterial,
                             public MagneticFieldContributionProvider,
                             public Electromagnetics::Common::OhmicHeatingContributionProvider<TimeHarmonicMagneticModel>
{
  public:
    ContributingMaterial(Marker const& marker, double conductivity, std::array<std::complex<double>, 3> field,
                         double heat)
        : TimeHarmonicMagneticGeneralMaterial("laminated", marker,
                                              std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
                                              std::make_shared<ElectricConductivityPropertyMethodConstant>(conductivity),
                                              true),
          field_(field), heat_(heat)
    {
    }
    std::shared_ptr<ComplexVectorCoefficient const> getMagneticFieldContribution(
        TimeHarmonicMagneticModel const&) const override
    {
        return std::make_shared<ConstantComplexVector>(field_);
    }
    std::shared_ptr<mfem::Coefficient const> getOhmicHeatingContribution(TimeHarmonicMagneticModel const&) const override
    {
        return std::make_shared<mfem::ConstantCoefficient>(heat_);
    }

  private:
    std::array<std::complex<double>, 3> field_;
    double heat_;
};

constexpr double nu0 = 1.0 / methodVacuumPermeability;

// Two unit cubes side by side along x: attribute 1 (copper, sigma = 2) and attribute 2
// (the contributing material, sigma just below the heating threshold). omega = 1.
class TimeHarmonicOutputsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auto const name = std::format("th-outputs-np{}.mesh", test::worldSize());
        simulation = Simulation::New("time-harmonic-outputs", test::writeSharedMesh(name, [] {
            auto mesh = mfem::Mesh::MakeCartesian3D(4, 2, 2, mfem::Element::HEXAHEDRON, 2.0, 1.0, 1.0);
            mfem::Vector centre(3);
            for (int e = 0; e < mesh.GetNE(); ++e)
            {
                mesh.GetElementCenter(e, centre);
                mesh.SetAttribute(e, centre(0) < 1.0 ? 1 : 2);
            }
            mesh.SetAttributes();
            return mesh;
        }));
        model = std::make_shared<TimeHarmonicMagneticModel>(1.0 / (2.0 * std::numbers::pi), Marker(Where::Volume, true),
                                                            1, Electromagnetics::Common::Formulation::A);
        model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
            "copper", Marker(Where::Volume, {1}), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(2.0), true));
        // H = nu0 B + c with B = (1 + i, 0, 0) gives H = (2, 0, 0).
        model->addMaterial(std::make_shared<ContributingMaterial>(
            Marker(Where::Volume, {2}), 0.000999, std::array<std::complex<double>, 3>{2.0 - nu0 * std::complex(1.0, 1.0), 0.0, 0.0},
            7.0));
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        simulation->initialize();
    }

    void TearDown() override { simulation.reset(); }

    using Field = std::function<void(mfem::Vector const&, mfem::Vector&)>;
    void setPotential(Field const& real, Field const& imag)
    {
        auto& a = const_cast<mfem::ParComplexGridFunction&>(model->getMagneticVectorPotential().getGridFunction());
        mfem::VectorFunctionCoefficient re(3, real), im(3, imag);
        a.real().ProjectCoefficient(re);
        a.imag().ProjectCoefficient(im);
    }

    void provideSources(mfem::Vector const& real, mfem::Vector const& imag)
    {
        auto& registry = simulation->getModelManager()->getCouplingRegistry();
        registry.provide<Coupling::SourceCurrentDensity>(*model, [real] {
            return std::shared_ptr<mfem::VectorCoefficient const>(std::make_shared<mfem::VectorConstantCoefficient>(real));
        });
        registry.provide<Coupling::SourceCurrentDensityImag>(*model, [imag] {
            return std::shared_ptr<mfem::VectorCoefficient const>(std::make_shared<mfem::VectorConstantCoefficient>(imag));
        });
    }

    // Calls `check` at the centre of every local element of the attribute.
    void atCentres(int attribute, std::function<void(mfem::ElementTransformation&, mfem::IntegrationPoint const&)> check)
    {
        mfem::ParMesh& mesh = *model->getFeSpace().GetParMesh();
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            if (mesh.GetAttribute(e) != attribute) continue;
            auto* T = mesh.GetElementTransformation(e);
            mfem::IntegrationPoint ip;
            ip.Set3(0.5, 0.5, 0.5);
            T->SetIntPoint(&ip);
            check(*T, ip);
        }
    }

    Electromagnetics::Common::VarEddyCurrentSuppression suppression() const
    {
        return MeshFieldManager::get<Electromagnetics::Common::VarEddyCurrentSuppression>(model->getFeSpace().GetParMesh());
    }

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagneticModel> model;
};

// In place: the library's projection evaluates into a view of its own storage.
void set(mfem::Vector& v, double x, double y, double z)
{
    v(0) = x, v(1) = y, v(2) = z;
}

mfem::Vector vec(double x, double y, double z)
{
    mfem::Vector v(3);
    v(0) = x, v(1) = y, v(2) = z;
    return v;
}

} // namespace

// J = -i omega sigma A plus the sources; suppression 1 keeps only the sources, 2 makes every
// part NaN; with J = (0, 1, 0) and B = (0, 0, 1) the force density is (0.5, 0, 0).
TEST_F(TimeHarmonicOutputsTest, CurrentDensityFollowsTheSuppressionAndTheSources)
{
    // A = (-y/2, x/2, 0): B = (0, 0, 1), real.
    setPotential([](mfem::Vector const& x, mfem::Vector& A) { set(A, -0.5 * x(1), 0.5 * x(0), 0.0); },
                 [](mfem::Vector const&, mfem::Vector& A) { set(A, 0.0, 0.0, 0.0); });
    provideSources(vec(0.0, 1.0, 0.0), vec(0.0, 0.0, 0.0));
    auto field = suppression();
    mfem::ParMesh& mesh = *model->getFeSpace().GetParMesh();
    mfem::Vector centre(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, centre);
        (*field.gf)(e) = centre(1) < 0.5 ? 0.0 : (centre(2) < 0.5 ? 1.0 : 2.0);
    }
    CffElectricCurrentDensity::CffEngine current(*model);
    CffElectricCurrentDensityRms::CffEngine rms(*model);
    CffLorentzForceDensityComplex::CffEngine force(*model);
    atCentres(1, [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
        mfem::Vector x(3);
        T.Transform(ip, x);
        ComplexVector J;
        current.evaluate(J, T, ip);
        mfem::Vector F;
        force.evaluate(F, T, ip);
        int const state = static_cast<int>((*field.gf)(T.ElementNo));
        if (state == 0)
        {
            // -i * 2 * A + (0, 1, 0).
            EXPECT_NEAR(J(0).imag(), x(1), 1e-12);
            EXPECT_NEAR(J(1).imag(), -x(0), 1e-12);
            EXPECT_NEAR(J(1).real(), 1.0, 1e-12);
            EXPECT_EQ(J(2), std::complex<double>(0.0));
        }
        else if (state == 1)
        {
            EXPECT_EQ(J(0), std::complex<double>(0.0));
            EXPECT_EQ(J(1), std::complex<double>(1.0));
            EXPECT_EQ(J(2), std::complex<double>(0.0));
            EXPECT_NEAR(F(0), 0.5, 1e-12);
            EXPECT_NEAR(F(1), 0.0, 1e-12);
            EXPECT_NEAR(F(2), 0.0, 1e-12);
        }
        else
        {
            for (int k = 0; k < 3; ++k)
                EXPECT_TRUE(std::isnan(J(k).real()) && std::isnan(J(k).imag())) << k;
            EXPECT_TRUE(std::isnan(rms.evaluate(T, ip)));
            EXPECT_TRUE(std::isnan(F(0)));
        }
    });
}

// J = (3 + 4i, 0, 0) from the sources alone (A = 0): modulus (5, 0, 0), rms sqrt(12.5).
// Without sources and with A = 0, J and the force vanish.
TEST_F(TimeHarmonicOutputsTest, ModulusAndRmsOfTheCurrentDensity)
{
    setPotential([](mfem::Vector const&, mfem::Vector& A) { set(A, 0.0, 0.0, 0.0); },
                 [](mfem::Vector const&, mfem::Vector& A) { set(A, 0.0, 0.0, 0.0); });
    CffElectricCurrentDensity::CffEngine none(*model);
    CffLorentzForceDensityComplex::CffEngine noForce(*model);
    provideSources(vec(3.0, 0.0, 0.0), vec(4.0, 0.0, 0.0));
    CffElectricCurrentDensityAbs::CffEngine modulus(*model);
    CffElectricCurrentDensityRms::CffEngine rms(*model);
    atCentres(1, [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
        mfem::Vector V;
        modulus.evaluate(V, T, ip);
        EXPECT_DOUBLE_EQ(V(0), 5.0);
        EXPECT_EQ(V(1), 0.0);
        EXPECT_EQ(V(2), 0.0);
        EXPECT_NEAR(rms.evaluate(T, ip), 3.5355339059327378, 1e-12);
        ComplexVector J;
        none.evaluate(J, T, ip);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(J(k), std::complex<double>(0.0));
        noForce.evaluate(V, T, ip);
        EXPECT_EQ(V.Normlinf(), 0.0);
    });
}

// H = nu B where no material contributes; on the contributing material's elements its
// share is added: B = (1 + i, 0, 0) and H = (2, 0, 0) give w = 0.5. The heating there is the
// material's 7 W/m^3 alone, since sigma is below 0.001 S/m.
TEST_F(TimeHarmonicOutputsTest, MagneticFieldEnergyAndHeatingContributions)
{
    // A_re = A_im = (0, 0, y): B = (1 + i, 0, 0).
    setPotential([](mfem::Vector const& x, mfem::Vector& A) { set(A, 0.0, 0.0, x(1)); },
                 [](mfem::Vector const& x, mfem::Vector& A) { set(A, 0.0, 0.0, x(1)); });
    CffMagneticField::CffEngine field(*model);
    CffMagneticEnergyDensityComplex::CffEngine energy(*model);
    CffOhmicHeatingComplex::CffEngine heating(*model);
    atCentres(1, [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
        ComplexVector H;
        field.evaluate(H, T, ip);
        EXPECT_NEAR(H(0).real(), nu0, 1e-9 * nu0);
        EXPECT_NEAR(H(0).imag(), nu0, 1e-9 * nu0);
        EXPECT_NEAR(energy.evaluate(T, ip), 0.5 * nu0, 1e-9 * nu0);
        // J = -2i A: |J|^2 = 2 * 4 y^2, heating |J|^2 / (2 sigma).
        mfem::Vector x(3);
        T.Transform(ip, x);
        EXPECT_NEAR(heating.evaluate(T, ip), 2.0 * x(1) * x(1), 1e-12);
    });
    atCentres(2, [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
        ComplexVector H;
        field.evaluate(H, T, ip);
        EXPECT_NEAR(H(0).real(), 2.0, 1e-6);
        EXPECT_NEAR(H(0).imag(), 0.0, 1e-6);
        EXPECT_NEAR(energy.evaluate(T, ip), 0.5, 1e-6);
        EXPECT_EQ(heating.evaluate(T, ip), 7.0);
    });
    auto& functions = *simulation->getCoefficientManager();
    EXPECT_TRUE(functions.hasCffComplexVector("Magnetic Field"));
    EXPECT_FALSE(functions.hasCffScalar("Magnetic Energy Density"));
    EXPECT_FALSE(functions.hasCffVector("Lorentz Force Density"));
}

// A flux density constant in each material region is recovered exactly: the estimate is 0.
// A zero field has no norm, and every estimate of it is 0.
TEST_F(TimeHarmonicOutputsTest, EstimatesOfConstantAndZeroFields)
{
    auto const& refinement = model->getRefinement();
    setPotential([](mfem::Vector const& x, mfem::Vector& A) { set(A, -0.5 * x(1), 0.5 * x(0), 0.0); },
                 [](mfem::Vector const& x, mfem::Vector& A) { set(A, 0.0, 0.0, x(1)); });
    EXPECT_LT(refinement.computeErrorEstimate(), 1e-12);
    setPotential([](mfem::Vector const&, mfem::Vector& A) { set(A, 0.0, 0.0, 0.0); },
                 [](mfem::Vector const&, mfem::Vector& A) { set(A, 0.0, 0.0, 0.0); });
    EXPECT_EQ(refinement.computeErrorEstimate(), 0.0);
    EXPECT_EQ(refinement.computeResidualErrorIndicator(), 0.0);
    EXPECT_EQ(refinement.computeCompleteResidualErrorIndicator(), 0.0);
}

// The heating of an anisotropic conductor is J* . sigma^-1 . J / 2, here with the eddy current
// J = -i sigma A of a uniform A: omega^2 A . sigma . A / 2 (omega = 1). The conductivity is 5
// S/m across a tilted axis n and 0.5 along it (a laminated stack of sheets across n), or 0
// along it. The mean of the diagonal, 3.5 S/m, makes a current along n seven times too cold
// and one across it 10/7 times too hot (3/2 where nothing conducts along n).
TEST_F(TimeHarmonicOutputsTest, HeatingOfAnAnisotropicConductorIsJSigmaInverseJOverTwo)
{
    mfem::Vector const n = vec(1.0 / std::sqrt(3.0), 1.0 / std::sqrt(3.0), 1.0 / std::sqrt(3.0));
    mfem::Vector const across = vec(1.0 / std::sqrt(2.0), -1.0 / std::sqrt(2.0), 0.0);
    struct Case
    {
        char const* what;
        double alongN;
        mfem::Vector potential;
    };
    for (auto const& c : {Case{"a current along n", 0.5, n}, Case{"a current across n", 0.5, across},
                          Case{"a current across n, nothing conducting along it", 0.0, across}})
    {
        SCOPED_TRACE(c.what);
        FixedMatrix sigma;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) sigma(i, j) = (i == j ? 5.0 : 0.0) - (5.0 - c.alongN) * n(i) * n(j);
        model->clearMaterials();
        model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
            "stack", Marker(Where::Volume, true), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
            std::make_shared<ElectricConductivityPropertyMethodConstantTensor>(sigma), true));
        mfem::Vector const A = c.potential;
        setPotential([&](mfem::Vector const&, mfem::Vector& v) { v = A; },
                     [](mfem::Vector const&, mfem::Vector& v) { set(v, 0.0, 0.0, 0.0); });
        mfem::Vector sigmaA(3);
        sigma.Mult(A, sigmaA);
        double const exact = 0.5 * (A * sigmaA);
        CffOhmicHeatingComplex::CffEngine heating(*model);
        atCentres(1, [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
            EXPECT_NEAR(heating.evaluate(T, ip), exact, 1e-12 * exact);
        });
    }
}

// A mesh read again with fewer cells starts with no cell's eddy current suppressed: the
// flags of the old cells, which a coil had set, are not read on the new ones.
TEST_F(TimeHarmonicOutputsTest, AReloadedMeshCarriesEddyCurrentsInEveryCell)
{
    *suppression().gf = 1.0;
    auto const name = std::format("th-outputs-two-cells-np{}.mesh", test::worldSize());
    auto const path = test::writeSharedMesh(name, [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::HEXAHEDRON, 2.0, 1.0, 1.0);
        mesh.SetAttribute(0, 1);
        mesh.SetAttribute(1, 2);
        mesh.SetAttributes();
        return mesh;
    });
    simulation->getDomain()->loadMesh(path, {}, {}, Mesh::NonConformingOption::defaultOption(), MeshOrdering::NONE,
                                      Partitioning::Balanced);
    ASSERT_EQ(model->getFeSpace().GetParMesh()->GetGlobalNE(), 2);
    setPotential([](mfem::Vector const&, mfem::Vector& A) { set(A, 0.0, 0.0, 1.0); },
                 [](mfem::Vector const&, mfem::Vector& A) { set(A, 0.0, 0.0, 0.0); });
    CffElectricCurrentDensity::CffEngine current(*model);
    int cells = 0;
    atCentres(1, [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) {
        ComplexVector J;
        current.evaluate(J, T, ip);
        // -i omega sigma A with omega = 1 and sigma = 2.
        EXPECT_NEAR(J(2).imag(), -2.0, 1e-12);
        ++cells;
    });
    MPI_Allreduce(MPI_IN_PLACE, &cells, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_EQ(cells, 1);
}
