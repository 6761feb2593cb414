// Core losses from a time-harmonic field: the Steinmetz density in a uniform field, 0
// where no core-loss material owns a cell, the cell marks in the
// eddy-current suppression field, and what the records keep.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/CoreLoss/CoreLossModel.hpp"
#include "Models/Electromagnetics/CoreLoss/SteinmetzModelMaterial.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"

#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicTestSupport.hpp"
#include "MeshFileUtils.hpp"
#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>

using namespace vornel;
using namespace vornel::Electromagnetics::CoreLoss;
using vornel::Electromagnetics::Common::Formulation;
using vornel::Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticModel;
using vornel::test::worldSize;

namespace {

// Cells with x < 0.5 carry attribute 1 (iron), the others 2 (air).
std::string writeTwoRegions()
{
    return vornel::test::writeSharedMesh(std::format("coreloss-two-regions-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(4, 2, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mfem::Vector centre;
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

struct Region
{
    Region()
    {
        simulation = Simulation::New("core-loss", writeTwoRegions());
        magnetic = std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 1, Formulation::A);
        coreLoss = std::make_shared<CoreLossModel>();
        simulation->getModelManager()->addModel(magnetic);
        simulation->getModelManager()->addModel(coreLoss);
        magnetic->initialize(*simulation->getDomain());
        // A uniform phasor B = Re + i Im, with A = B x r / 2 exact in the edge space.
        auto& A = const_cast<mfem::ParComplexGridFunction&>(magnetic->getMagneticVectorPotential().getGridFunction());
        setUniform(A.real(), 0.3, 0.0, 0.4);
        setUniform(A.imag(), 0.0, 1.2, 0.0);
    }
    ~Region() { simulation.reset(); }

    static void setUniform(mfem::ParGridFunction& A, double bx, double by, double bz)
    {
        mfem::VectorFunctionCoefficient potential(3, [=](mfem::Vector const& x, mfem::Vector& a) {
            a.SetSize(3);
            a(0) = 0.5 * (by * x(2) - bz * x(1));
            a(1) = 0.5 * (bz * x(0) - bx * x(2));
            a(2) = 0.5 * (bx * x(1) - by * x(0));
        });
        A.ProjectCoefficient(potential);
    }

    // The density at the centre of every local cell, with the cell's attribute.
    std::vector<std::pair<int, double>> densities() const
    {
        CffCoreLoss function(*coreLoss);
        auto engine = function.getEngine();
        auto& mesh = *simulation->getDomain()->getMesh()->getParMesh();
        std::vector<std::pair<int, double>> values;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mfem::ElementTransformation* T = mesh.GetElementTransformation(e);
            mfem::IntegrationPoint ip;
            ip.Set3(0.5, 0.5, 0.5);
            T->SetIntPoint(&ip);
            values.emplace_back(mesh.GetAttribute(e), const_cast<mfem::Coefficient&>(*engine).Eval(*T, ip));
        }
        return values;
    }

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagneticModel> magnetic;
    std::shared_ptr<CoreLossModel> coreLoss;
};

// |B|^2 = 0.3^2 + 0.4^2 + 1.2^2 = 1.69.
constexpr double amplitude = 1.3;

} // namespace

TEST(CoreLossModel, SteinmetzDensityInAUniformFieldAndNaNOutsideTheMaterials)
{
    Region region;
    region.coreLoss->addMaterials({std::make_shared<SteinmetzModelMaterial>("iron", Marker(Where::Volume, {1}), 1.2e-3,
                                                                             1.5, 2.1, 7650.0)});
    double const expected = 1.2e-3 * std::pow(50.0, 1.5) * std::pow(amplitude, 2.1) * 7650.0;
    for (auto const& [attribute, density] : region.densities())
    {
        if (attribute == 1)
            EXPECT_NEAR(density, expected, 1e-12 * expected);
        else
            EXPECT_TRUE(std::isnan(density)) << attribute;
    }

    // A later material sharing an attribute wins it; both mark their cells with 2.
    region.coreLoss->addMaterials({std::make_shared<SteinmetzModelMaterial>("air", Marker(Where::Volume, {1, 2}), 2.0,
                                                                             0.0, 0.0, 1.0)});
    for (auto const& [attribute, density] : region.densities()) EXPECT_EQ(density, 2.0) << attribute;
    auto& pmesh = *region.simulation->getDomain()->getMesh()->getParMesh();
    auto field = MeshFieldManager::get<vornel::Electromagnetics::Common::VarEddyCurrentSuppression>(&pmesh);
    EXPECT_FALSE(region.coreLoss->initializeSolution());
    EXPECT_FALSE(region.coreLoss->initializeSolution());
    for (int e = 0; e < pmesh.GetNE(); ++e) EXPECT_EQ((*field.gf)(e), 2.0) << e;

    // Without materials no cell has a loss.
    region.coreLoss->clearMaterials();
    for (auto const& [attribute, density] : region.densities()) EXPECT_TRUE(std::isnan(density)) << attribute;
}

// The exponent edge cases of the law: 0^0 = 1, a changed frequency, the loss per mass.
TEST(CoreLossModel, SteinmetzExponentCases)
{
    Region region;
    struct Case
    {
        double K, alpha, beta, rho, expected;
    };
    for (Case const c : {Case{3.0, 0.0, 0.0, 2.0, 6.0}, Case{3.0, 1.0, 2.0, 1.0, 3.0 * 50.0 * 1.69},
                         Case{0.5, 2.0, 1.0, 10.0, 0.5 * 2500.0 * amplitude * 10.0}})
    {
        region.coreLoss->clearMaterials();
        region.coreLoss->addMaterials(
            {std::make_shared<SteinmetzModelMaterial>("iron", Marker(Where::Volume, true), c.K, c.alpha, c.beta, c.rho)});
        for (auto const& [attribute, density] : region.densities())
            EXPECT_NEAR(density, c.expected, 1e-12 * c.expected) << c.K << " " << c.alpha << " " << c.beta;
    }
    // A new engine sees a changed frequency (a zero one the model refuses).
    region.magnetic->setFrequency(25.0);
    region.coreLoss->clearMaterials();
    region.coreLoss->addMaterials({std::make_shared<SteinmetzModelMaterial>("iron", Marker(Where::Volume, true), 1.0,
                                                                             2.0, 0.0, 1.0)});
    for (auto const& [attribute, density] : region.densities()) EXPECT_NEAR(density, 625.0, 1e-12 * 625.0);
}

TEST(CoreLossModel, ErrorsAndRecords)
{
    auto simulation = Simulation::New("core-loss-alone", writeTwoRegions());
    auto model = std::make_shared<CoreLossModel>();
    simulation->getModelManager()->addModel(model);
    SteinmetzModelMaterial iron("iron", Marker(Where::Volume, {1}), 1.0, 1.5, 2.0, 7650.0);
    std::string const missing =
        "ModelManager: No model of type TimeHarmonicMagneticModel found.";
    EXPECT_THROW_MSG(model->getMarker(), std::runtime_error, missing);
    EXPECT_THROW_MSG(iron.getCoreLossFunction(), std::runtime_error, missing);
    model->addMaterials({std::make_shared<SteinmetzModelMaterial>(iron)});
    EXPECT_THROW_MSG(model->initializeSolution(), std::runtime_error,
                     "MeshFieldManager: MeshField named \"VarEddyCurrentSuppression\" not found.");
    EXPECT_FALSE(model->solve());
    EXPECT_FALSE(model->showResidual());

    // The material's six values come back, and the model comes back with its materials; a
    // record from before they were saved restores without.
    auto restored = test::roundTrip(iron);
    EXPECT_EQ(restored->getName(), "iron");
    EXPECT_EQ(restored->getMarker().getAssociatedAttributes()[0], 1);
    EXPECT_EQ(restored->getK(), 1.0);
    EXPECT_EQ(restored->getAlpha(), 1.5);
    EXPECT_EQ(restored->getBeta(), 2.0);
    EXPECT_EQ(restored->getRho(), 7650.0);
    auto loaded = test::roundTrip(*model);
    ASSERT_EQ(loaded->getMaterials().size(), 1u);
    EXPECT_EQ(loaded->getMaterials()[0]->getName(), "iron");
    EXPECT_TRUE(CoreLossModel(Properties(nlohmann::json{{"ClassName", "electromagnetic.CoreLossModel"}}))
                    .getMaterials()
                    .empty());
    // Its record holds no "ID"; one that an earlier version saved with it still loads.
    Properties saved;
    model->save(saved);
    EXPECT_FALSE(saved.getJson().contains("ID"));
    saved.getJson()["ID"] = 17;
    auto const old = Serialization::getInstance().create("electromagnetic.CoreLossModel", saved);
    ASSERT_TRUE(std::dynamic_pointer_cast<CoreLossModel>(old));
    EXPECT_EQ(std::dynamic_pointer_cast<CoreLossModel>(old)->getMaterials().size(), 1u);
    Properties record;
    iron.save(record);
    record.getJson().erase("Rho");
    EXPECT_THROW(SteinmetzModelMaterial{record}, std::exception);
}

// In a run: the model manager publishes "Core Loss Density" and has the core-loss model mark
// its cells after the magnetic model created the field, so the current density output is
// NaN there; the density follows the solved field's amplitude.
TEST(CoreLossModel, PublishedAndMarkedInARun)
{
    test::th::Slab slab(0.5, 1);
    auto model = std::make_shared<CoreLossModel>();
    model->addMaterials({std::make_shared<SteinmetzModelMaterial>("iron", Marker(Where::Volume, true), 2.0, 1.0, 2.0, 3.0)});
    slab.simulation->getModelManager()->addModel(model);
    slab.run(1);
    auto density = slab.simulation->getCoefficientManager()->getCffScalar("Core Loss Density")->getEngine();
    auto current = slab.simulation->getCoefficientManager()->getCffComplexVector("Electric Current Density")->getEngine();
    auto flux = std::make_shared<vornel::Electromagnetics::TimeHarmonicMagnetic::CffMagneticFluxDensityRms::CffEngine>(*slab.model);
    auto& mesh = *slab.simulation->getDomain()->getMesh()->getParMesh();
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        mfem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        T->SetIntPoint(&ip);
        double const rms = flux->Eval(*T, ip);
        // |B| = sqrt(2) B_rms, so p = 2 f |B|^2 3 = 12 f B_rms^2.
        double const expected = 12.0 * 50.0 * rms * rms;
        EXPECT_NEAR(const_cast<mfem::Coefficient&>(*density).Eval(*T, ip), expected, 1e-12 * expected) << e;
        ComplexVector J;
        const_cast<ComplexVectorCoefficient&>(*current).Eval(J, *T, ip);
        EXPECT_TRUE(std::isnan(J(0).real())) << e;
    }
}

// A material on boundary attributes reaches the run: its marker meets the others' when the
// cells are marked, and that union refuses it in its own words, alike on every process.
TEST(CoreLossModel, AMaterialOnABoundaryIsRefusedWhereTheMarkersMeet)
{
    test::th::Slab slab(0.5, 1);
    auto model = std::make_shared<CoreLossModel>();
    model->addMaterials(
        {std::make_shared<SteinmetzModelMaterial>("skin", Marker(Where::Boundary, {1}), 2.0, 1.0, 2.0, 3.0)});
    slab.simulation->getModelManager()->addModel(model);
    slab.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    std::string message = "no error";
    vornel::test::OutputCapture quiet;
    try
    {
        slab.simulation->run();
    }
    catch (std::exception const& e)
    {
        message = e.what();
    }
    EXPECT_EQ(message, "Markers must be defined on the same Where. Marker A is defined on Volume and Marker B is "
                       "defined on Boundary.");
}
