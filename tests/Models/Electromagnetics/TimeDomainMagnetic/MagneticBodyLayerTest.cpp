// The force and torque reports integrate the stress over the layer of cells around the
// body: a body with a side that has no cells beyond it is refused, on every process alike,
// unless that side is a flux wall (a plane of symmetry); a body with its layer is taken.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticForceReports.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>
#include <mpi.h>

#include <cmath>
#include <format>
#include <memory>
#include <string>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;
using vornel::test::worldSize;

namespace {

// The unit box in 3 x 3 x 3 cubes of six tetrahedra: the middle cube a magnet (attribute
// 1), the cube at the origin a body in a corner (3), the rest air (2). The box's sides keep
// the library's numbers: z = 0 is 1, y = 0 is 2 and x = 0 is 5, the three the corner touches.
std::string writeMagnetAndCorner()
{
    return vornel::test::writeSharedMesh(std::format("tdmag-layer-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::TETRAHEDRON);
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            bool const middle = c(0) > 1.0 / 3 && c(0) < 2.0 / 3 && c(1) > 1.0 / 3 && c(1) < 2.0 / 3 &&
                                c(2) > 1.0 / 3 && c(2) < 2.0 / 3;
            bool const corner = c(0) < 1.0 / 3 && c(1) < 1.0 / 3 && c(2) < 1.0 / 3;
            mesh.SetAttribute(e, middle ? 1 : corner ? 3 : 2);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

// A magnet in a uniform applied field, solved for one step; `walls` are the sides held as
// flux walls, the others carry the applied field; `airRemanence`, when given, is the air's.
std::shared_ptr<Simulation> solveMagnet(std::vector<int> const& walls, std::vector<int> const& applied,
                                        std::shared_ptr<CffVectorVariableInputTrait> airRemanence = nullptr)
{
    auto simulation = Simulation::New("tdmag-layer", writeMagnetAndCorner());
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           Electromagnetics::Common::Formulation::A);
    auto material = [](char const* name, std::vector<int> attributes, double remanence) {
        return std::make_shared<TimeDomainMagneticGeneralMaterial>(
            name, Marker(Where::Volume, attributes), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(), nullptr,
            std::make_shared<MagnetizationPropertyMethodConstant>(0.0, remanence, 0.0), false);
    };
    model->addMaterial(material("magnet", {1}, 1.0));
    auto air = material("air", {2, 3}, 0.0);
    if (airRemanence)
        air = std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "air", Marker(Where::Volume, {2, 3}), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(), nullptr,
            std::make_shared<MagnetizationPropertyMethodVariable>(std::move(airRemanence)), false);
    model->addMaterial(air);
    if (!walls.empty())
        model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>("walls", Marker(Where::Boundary, walls)));
    model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant("applied", Marker(Where::Boundary, applied),
                                                                           1e5, 0.0, 0.0));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1.0, 1));
    vornel::test::OutputCapture quiet;
    simulation->run();
    return simulation;
}

std::string refusal(std::string_view report, std::string_view name, std::string_view body, int faces)
{
    return std::format("{} '{}': the body {} has {} faces on the mesh boundary or on an interface with no cell beyond "
                       "them, so the stress integral over the layer of cells around the body would miss those sides. "
                       "Surround the body with at least one layer of cells on every side (a flux wall, where B is "
                       "tangential, and a matching interface condition need none).",
                       report, name, body, faces);
}

// No remanence, until `failing` is set on a process: its engines then throw there.
class FailingZeroVector : public CffVectorVariableInputTrait
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(std::shared_ptr<bool const> failing) : VectorEngine(3), failing_(std::move(failing)) {}
        void evaluate(mfem::Vector& V, mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
        {
            if (*failing_) throw std::runtime_error("the air's remanence cannot be evaluated here");
            V.SetSize(3);
            V = 0.0;
        }

      private:
        std::shared_ptr<bool const> failing_;
    };

    std::string_view getName() const override { return "FailingZeroVector"; }
    std::string_view getClassName() const override { return "FailingZeroVector"; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override { return std::make_shared<CffEngine>(failing); }
    void load(Properties const&) override {}
    void save(Properties&) const override {}

    std::shared_ptr<bool> failing = std::make_shared<bool>(false);
};

} // namespace

// A failure while integrating on one process reaches the others before the sum, so none
// of them waits for it alone.
TEST(MagneticBodyLayer, AFailureOnOneProcessReachesEveryProcess)
{
    auto remanence = std::make_shared<FailingZeroVector>();
    auto simulation = solveMagnet({}, {1, 2, 3, 4, 5, 6}, remanence);
    *remanence->failing = vornel::test::worldRank() == vornel::test::worldSize() - 1;
    for (bool const moment : {false, true})
    {
        Marker const magnet(Where::Volume, {1});
        auto evaluate = [&] {
            return moment ? MagneticTorqueReport("magnet", magnet).evaluate()
                          : MagneticForceReport("magnet", magnet).evaluate();
        };
        EXPECT_THROW_MSG(evaluate(), std::runtime_error, "the air's remanence cannot be evaluated here");
    }
    simulation.reset();
    MPI_Barrier(MPI_COMM_WORLD);
}

// The corner body's three sides on the box carry the applied field: six triangles without
// cells beyond. On several processes the corner lies on some of them only, and all of them
// raise the same error.
TEST(MagneticBodyLayer, ABodyOnTheBoundaryIsRefusedAndASurroundedOneTaken)
{
    auto simulation = solveMagnet({}, {1, 2, 3, 4, 5, 6});
    auto& mesh = *simulation->getMesh()->getParMesh();
    int holds = 0;
    for (int e = 0; e < mesh.GetNE(); ++e) holds = holds || mesh.GetAttribute(e) == 3;
    if (worldSize() > 1)
    {
        EXPECT_LT(Parallel::GetSum(holds), worldSize());
    }

    Marker const corner(Where::Volume, {3});
    EXPECT_THROW_MSG(MagneticTorqueReport("corner", corner).evaluate(), std::runtime_error,
                     refusal("MagneticTorqueReport", "corner", "[3] @Vol", 6));
    EXPECT_THROW_MSG(MagneticForceReport("corner", corner).evaluate(), std::runtime_error,
                     refusal("MagneticForceReport", "corner", "[3] @Vol", 6));
    // The magnet with the corner: the layer between them is air on both, the box is not.
    EXPECT_THROW_MSG(MagneticTorqueReport("both", Marker(Where::Volume, {1, 3})).evaluate(), std::runtime_error,
                     refusal("MagneticTorqueReport", "both", "[1, 3] @Vol", 6));

    // A body of no cells feels nothing.
    Marker const none(Where::Volume, std::vector<int>{});
    for (Value const& nothing : {MagneticForceReport("none", none).evaluate(), MagneticTorqueReport("none", none).evaluate()})
        for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<FixedVector>(nothing.getValue())(i), 0.0);

    // The magnet along y in the field along x: a torque about -z.
    auto const torque = std::get<FixedVector>(MagneticTorqueReport("magnet", Marker(Where::Volume, {1})).evaluate().getValue());
    EXPECT_TRUE(std::isfinite(torque(2)));
    EXPECT_LT(torque(2), 0.0);
    simulation.reset();
    MPI_Barrier(MPI_COMM_WORLD);
}

// Flux walls on the corner's three sides make them planes of symmetry: the body is taken.
TEST(MagneticBodyLayer, FluxWallsNeedNoLayer)
{
    auto simulation = solveMagnet({1, 2, 5}, {3, 4, 6});
    auto const force = std::get<FixedVector>(MagneticForceReport("corner", Marker(Where::Volume, {3})).evaluate().getValue());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(force(i)));
    simulation.reset();
    MPI_Barrier(MPI_COMM_WORLD);
}

namespace {

// The unit box in 3 x 3 x 3 hexahedra, the middle one a body (attribute 1) in air (2), with
// the cells that `refine` picks by their centres cut in eight, nonconforming: their faces
// and edges against whole cells carry hanging vertices.
template <typename Refine>
std::string writeRefinedBody(std::string_view tag, Refine&& refine)
{
    return vornel::test::writeSharedMesh(std::format("tdmag-layer-{}-np{}.mesh", tag, worldSize()), [&] {
        auto mesh = mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::HEXAHEDRON);
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            bool const middle = std::abs(c(0) - 0.5) < 0.1 && std::abs(c(1) - 0.5) < 0.1 && std::abs(c(2) - 0.5) < 0.1;
            mesh.SetAttribute(e, middle ? 1 : 2);
        }
        mesh.SetAttributes();
        mesh.EnsureNCMesh();
        mfem::Array<mfem::Refinement> marks;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            if (refine(c)) marks.Append(mfem::Refinement(e));
        }
        mesh.GeneralRefinement(marks, 1, 0);
        return mesh;
    });
}

} // namespace

// A body of air in a uniform field feels no force and no torque: with S constant the
// integrals reduce to the body's closed surface, on any mesh. Hanging vertices in the
// layer around the body, or on the body's own faces, must not open that surface.
TEST(MagneticBodyLayer, AnUnmagnetisedBodyInAUniformFieldFeelsNothingOnARefinedMesh)
{
    struct Case
    {
        char const* tag;
        bool (*refine)(mfem::Vector const&);
    };
    Case const cases[] = {
        {"conforming", [](mfem::Vector const&) { return false; }},
        {"layer", [](mfem::Vector const& c) { return c(0) > 2.0 / 3 && std::abs(c(1) - 0.5) < 0.1 && std::abs(c(2) - 0.5) < 0.1; }},
        {"body", [](mfem::Vector const& c) { return std::abs(c(0) - 0.5) < 0.1 && std::abs(c(1) - 0.5) < 0.1 && std::abs(c(2) - 0.5) < 0.1; }},
        {"lowhalf", [](mfem::Vector const& c) { return c(2) < 0.5; }},
    };
    // The stress of the applied field times the body's surface.
    double const scale = 4e-7 * M_PI * 1e10 * 6.0 / 9.0;
    for (auto const& [tag, refine] : cases)
    {
        SCOPED_TRACE(tag);
        auto simulation = Simulation::New("tdmag-layer-refined", writeRefinedBody(tag, refine));
        auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                               Electromagnetics::Common::Formulation::A);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "air", Marker(Where::Volume, {1, 2}), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(), nullptr,
            std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, 0.0), false));
        model->addCondition(TangentialMagneticFieldBoundaryCondition::Constant("applied", Marker(Where::Boundary, true),
                                                                               1e5, 0.0, 0.0));
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 1.0, 1));
        {
            vornel::test::OutputCapture quiet;
            simulation->run();
        }
        Marker const body(Where::Volume, {1});
        auto const force = std::get<FixedVector>(MagneticForceReport("body", body).evaluate().getValue());
        auto const torque = std::get<FixedVector>(MagneticTorqueReport("body", body).evaluate().getValue());
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_NEAR(force(i), 0.0, 1e-6 * scale) << i;
            EXPECT_NEAR(torque(i), 0.0, 1e-6 * scale) << i;
        }
        simulation.reset();
        MPI_Barrier(MPI_COMM_WORLD);
    }
}
