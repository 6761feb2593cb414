// Electrostatics against closed-form answers: plates, layered dielectrics, floating
// conductors and potential jumps, in both formulations and through the real simulation.
#include "Analysis/MarkerReports.hpp"
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Types/Value.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticMaterial.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsOutputs.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsSolver.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditions.hpp"

#include "Models/Electromagnetics/ElectrostaticsTestSupport.hpp"
#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <fstream>
#include <array>
#include <functional>
#include <map>

using namespace vornel;
using namespace vornel::Electromagnetics::Electrostatics;
using vornel::test::worldSize;

namespace {

constexpr double gap = 0.01; // m, plate distance along x

// Boundary attributes of the boxes: 1 the plate at x = 0, 2 the plate at x = gap, 3 the sides.
// `cellAttribute` gives the volume attribute from the element's centre x.
std::string writeBox(std::string const& tag, int nx, std::function<int(double)> const& cellAttribute,
                     std::array<int, 3> plates = {1, 2, 3}, std::function<int(double)> const& sideAttribute = {})
{
    return vornel::test::writeSharedMesh(std::format("electrostatics-{}-np{}.mesh", tag, worldSize()), [&] {
        auto mesh = mfem::Mesh::MakeCartesian3D(nx, 2, 2, mfem::Element::HEXAHEDRON, gap, 1.0, 1.0);
        mfem::Vector centre(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, sideAttribute ? sideAttribute(centre(1)) : cellAttribute(centre(0)));
        }
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            mfem::Array<int> vertices;
            mesh.GetBdrElementVertices(b, vertices);
            double x = 0.0;
            for (int v : vertices) x += mesh.GetVertex(v)[0] / vertices.Size();
            mesh.SetBdrAttribute(b, x < 1e-9 ? plates[0] : (x > gap - 1e-9 ? plates[1] : plates[2]));
        }
        mesh.SetAttributes();
        return mesh;
    });
}

// The plate box cut at x = gap / 2 into two halves whose vertices on the cut are distinct:
// boundary attribute 4 is the cut face of the left half, 5 that of the right half, in the
// boundary attribute sets "cut0" and "cut1".
// `shift` moves the centre vertex of the cut's second side along y, so that the two sides
// still pair face by face but their dofs no longer coincide.
std::string writeCutBox(int nx, double shift = 0.0)
{
    auto const name = std::format("electrostatics-cut{}-np{}.mesh", shift == 0.0 ? "" : "-shifted", worldSize());
    return vornel::test::writeSharedMesh(name, [&] {
        int const n = 2;
        mfem::Mesh mesh(3, 2 * (nx / 2 + 1) * (n + 1) * (n + 1), nx * n * n, 0);
        // Vertex (i, j, k) of half h; the halves share no vertex.
        auto vertex = [&](int h, int i, int j, int k) { return ((h * (nx / 2 + 1) + i) * (n + 1) + j) * (n + 1) + k; };
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i <= nx / 2; ++i)
                for (int j = 0; j <= n; ++j)
                    for (int k = 0; k <= n; ++k)
                        mesh.AddVertex(gap * (h * (nx / 2) + i) / nx,
                                       double(j) / n + (h == 1 && i == 0 && 2 * j == n && 2 * k == n ? shift : 0.0),
                                       double(k) / n);
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < nx / 2; ++i)
                for (int j = 0; j < n; ++j)
                    for (int k = 0; k < n; ++k)
                    {
                        int v[8] = {vertex(h, i, j, k),         vertex(h, i + 1, j, k),     vertex(h, i + 1, j + 1, k),
                                    vertex(h, i, j + 1, k),     vertex(h, i, j, k + 1),     vertex(h, i + 1, j, k + 1),
                                    vertex(h, i + 1, j + 1, k + 1), vertex(h, i, j + 1, k + 1)};
                        mesh.AddHex(v, 1);
                    }
        mesh.FinalizeHexMesh(1, 1, true);
        mfem::Vector centre(3);
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            mfem::Array<int> vertices;
            mesh.GetBdrElementVertices(b, vertices);
            double x = 0.0;
            for (int v : vertices) x += mesh.GetVertex(v)[0] / vertices.Size();
            int attribute = 3;
            if (x < 1e-9)
                attribute = 1;
            else if (x > gap - 1e-9)
                attribute = 2;
            else if (std::abs(x - gap / 2) < 1e-9)
            {
                int e1 = -1, e2 = -1;
                mesh.GetFaceElements(mesh.GetBdrElementFaceIndex(b), &e1, &e2);
                mesh.GetElementCenter(e1, centre);
                attribute = centre(0) < gap / 2 ? 4 : 5;
            }
            mesh.SetBdrAttribute(b, attribute);
        }
        mesh.SetAttributes();
        mesh.bdr_attribute_sets.CreateAttributeSet("cut0");
        mesh.bdr_attribute_sets.AddToAttributeSet("cut0", 4);
        mesh.bdr_attribute_sets.CreateAttributeSet("cut1");
        mesh.bdr_attribute_sets.AddToAttributeSet("cut1", 5);
        return mesh;
    });
}

// Two unit cubes of 2³ cells that share nothing, the second one 2 m along x: volume
// attributes 1 and 2, boundary attribute 1 on the first cube's face z = 0, 3 on its other
// faces and 4 on all faces of the second.
std::string writeTwoCubes()
{
    return vornel::test::writeSharedMesh(std::format("electrostatics-two-cubes-np{}.mesh", worldSize()), [] {
        int const n = 2;
        mfem::Mesh mesh(3, 2 * (n + 1) * (n + 1) * (n + 1), 2 * n * n * n, 0);
        auto vertex = [&](int c, int i, int j, int k) { return ((c * (n + 1) + k) * (n + 1) + j) * (n + 1) + i; };
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k <= n; ++k)
                for (int j = 0; j <= n; ++j)
                    for (int i = 0; i <= n; ++i) mesh.AddVertex(2.0 * c + double(i) / n, double(j) / n, double(k) / n);
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < n; ++k)
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i)
                    {
                        int v[8] = {vertex(c, i, j, k),         vertex(c, i + 1, j, k),     vertex(c, i + 1, j + 1, k),
                                    vertex(c, i, j + 1, k),     vertex(c, i, j, k + 1),     vertex(c, i + 1, j, k + 1),
                                    vertex(c, i + 1, j + 1, k + 1), vertex(c, i, j + 1, k + 1)};
                        mesh.AddHex(v, c + 1);
                    }
        mesh.FinalizeHexMesh(1, 1, true);
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            auto const centre = vornel::test::boundaryElementCentre(mesh, b);
            mesh.SetBdrAttribute(b, centre[0] > 1.5 ? 4 : (centre[2] < 1e-9 ? 1 : 3));
        }
        mesh.SetAttributes();
        return mesh;
    });
}

// The plate box of `writeBox` (one material) with a sheet of boundary elements inside it at
// x = gap / 2, attribute 4, each oriented with its normal along +x.
std::string writeSheetBox(int nx)
{
    return vornel::test::writeSharedMesh(std::format("electrostatics-sheet-np{}.mesh", worldSize()), [&] {
        auto box = mfem::Mesh::MakeCartesian3D(nx, 2, 2, mfem::Element::HEXAHEDRON, gap, 1.0, 1.0);
        auto outer = [&](int b) {
            double const x = vornel::test::boundaryElementCentre(box, b)[0];
            return x < 1e-9 ? 1 : (x > gap - 1e-9 ? 2 : 3);
        };
        auto sheet = [&](int, mfem::Array<int>& vertices) {
            double const* p0 = box.GetVertex(vertices[0]);
            double const* p1 = box.GetVertex(vertices[1]);
            double const* p3 = box.GetVertex(vertices[3]);
            if (std::abs(p0[0] - gap / 2) > 1e-9 || std::abs(p1[0] - gap / 2) > 1e-9 || std::abs(p3[0] - gap / 2) > 1e-9)
                return 0;
            // The x component of (p1 − p0) × (p3 − p0).
            double const nx_ = (p1[1] - p0[1]) * (p3[2] - p0[2]) - (p1[2] - p0[2]) * (p3[1] - p0[1]);
            if (nx_ < 0) std::swap(vertices[1], vertices[3]);
            return 4;
        };
        auto mesh = vornel::test::withInteriorSheets(box, outer, sheet);
        mesh.FinalizeTopology(false);
        mesh.Finalize(false, false);
        return mesh;
    });
}

// The unit cube in 4³ cells between grounded plates across `axis` (boundary attributes 1 at
// 0, 2 at 1, 3 the sides) with a sheet of boundary elements (attribute 4) on the mid-plane,
// each oriented with its normal along +axis.
std::string writeMidSheetCube(int axis)
{
    return vornel::test::writeSharedMesh(std::format("electrostatics-midsheet{}-np{}.mesh", axis, worldSize()), [&] {
        auto box = mfem::Mesh::MakeCartesian3D(4, 4, 4, mfem::Element::HEXAHEDRON);
        auto outer = [&](int b) {
            double const s = vornel::test::boundaryElementCentre(box, b)[static_cast<std::size_t>(axis)];
            return s < 1e-9 ? 1 : (s > 1.0 - 1e-9 ? 2 : 3);
        };
        auto sheet = [&](int, mfem::Array<int>& vertices) {
            double const* p0 = box.GetVertex(vertices[0]);
            double const* p1 = box.GetVertex(vertices[1]);
            double const* p3 = box.GetVertex(vertices[3]);
            for (double const* p : {p0, p1, p3})
                if (std::abs(p[axis] - 0.5) > 1e-9) return 0;
            int const a1 = (axis + 1) % 3;
            int const a2 = (axis + 2) % 3;
            double const along = (p1[a1] - p0[a1]) * (p3[a2] - p0[a2]) - (p1[a2] - p0[a2]) * (p3[a1] - p0[a1]);
            if (along < 0) std::swap(vertices[1], vertices[3]);
            return 4;
        };
        auto mesh = vornel::test::withInteriorSheets(box, outer, sheet);
        mesh.FinalizeTopology(false);
        mesh.Finalize(false, false);
        return mesh;
    });
}


constexpr double innerRadius = 0.5;
constexpr double outerRadius = 1.0;

// The shell between spheres of radii 0.5 and 1 as a curved second-order hexahedral mesh:
// six frustum blocks of the hollow cube [−2, 2]³ \ [−1, 1]³, n x n cells across a face and
// m radially, mapped onto the shell radially. Inside a block the map is smooth, so its
// quadratic interpolation converges. Boundary attribute 1 is the inner sphere, 2 the outer.
std::string writeShell(int n, int m)
{
    return vornel::test::writeSharedMesh(std::format("electrostatics-shell-{}-np{}.mesh", n, worldSize()), [&] {
        mfem::Mesh mesh(3, 0, 0, 0);
        std::map<std::array<long, 3>, int> index;
        auto vertex = [&](std::array<double, 3> const& y) {
            std::array<long, 3> key{std::lround(y[0] * 1e6), std::lround(y[1] * 1e6), std::lround(y[2] * 1e6)};
            auto [it, added] = index.try_emplace(key, mesh.GetNV());
            if (added) mesh.AddVertex(y[0], y[1], y[2]);
            return it->second;
        };
        for (int axis = 0; axis < 3; ++axis)
            for (double sign : {-1.0, 1.0})
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j)
                        for (int l = 0; l < m; ++l)
                        {
                            auto corner = [&](int di, int dj, int dl) {
                                double const t = 1.0 + double(l + dl) / m;
                                std::array<double, 3> y{};
                                y[axis] = sign * t;
                                y[(axis + 1) % 3] = t * (-1.0 + 2.0 * (i + di) / n);
                                y[(axis + 2) % 3] = t * (-1.0 + 2.0 * (j + dj) / n);
                                return y;
                            };
                            std::array<std::array<double, 3>, 8> y{corner(0, 0, 0), corner(1, 0, 0), corner(1, 1, 0),
                                                                  corner(0, 1, 0), corner(0, 0, 1), corner(1, 0, 1),
                                                                  corner(1, 1, 1), corner(0, 1, 1)};
                            auto edge = [&](int a, int b, int k) { return y[b][k] - y[a][k]; };
                            double const volume =
                                (edge(0, 1, 1) * edge(0, 3, 2) - edge(0, 1, 2) * edge(0, 3, 1)) * edge(0, 4, 0) +
                                (edge(0, 1, 2) * edge(0, 3, 0) - edge(0, 1, 0) * edge(0, 3, 2)) * edge(0, 4, 1) +
                                (edge(0, 1, 0) * edge(0, 3, 1) - edge(0, 1, 1) * edge(0, 3, 0)) * edge(0, 4, 2);
                            if (volume < 0)
                            {
                                std::swap(y[1], y[3]);
                                std::swap(y[5], y[7]);
                            }
                            int v[8];
                            for (int c = 0; c < 8; ++c) v[c] = vertex(y[static_cast<std::size_t>(c)]);
                            mesh.AddHex(v, 1);
                        }
        mesh.FinalizeHexMesh(1, 1, true);
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            mfem::Array<int> vertices;
            mesh.GetBdrElementVertices(b, vertices);
            double const* x = mesh.GetVertex(vertices[0]);
            double const s = std::max({std::abs(x[0]), std::abs(x[1]), std::abs(x[2])});
            mesh.SetBdrAttribute(b, s < 1.5 ? 1 : 2);
        }
        mesh.SetAttributes();
        mesh.SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
        mesh.Transform([](mfem::Vector const& y, mfem::Vector& x) {
            double const s = std::max({std::abs(y(0)), std::abs(y(1)), std::abs(y(2))});
            x = y;
            x *= (innerRadius + (outerRadius - innerRadius) * (s - 1.0)) / y.Norml2();
        });
        return mesh;
    });
}

// A potential whose evaluation fails on the last process only: the others, the main one
// among them, go on to the next collective step unless told.
class FailsOnLastProcess : public CffScalarVariableTrait
{
    class Engine : public ScalarEngine<Engine>
    {
      public:
        double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
        {
            if (vornel::test::worldRank() == worldSize() - 1) throw std::runtime_error("potential failed here");
            return 0.0;
        }
    };

  public:
    std::string_view getName() const override { return "FailsOnLastProcess"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override { return std::make_shared<Engine>(); }
};

std::shared_ptr<CffConstantScalar> constant(double value)
{
    return std::make_shared<CffConstantScalar>(value);
}

std::shared_ptr<ElectrostaticMaterial> material(std::string const& name, int attribute, double relative)
{
    return std::make_shared<ElectrostaticMaterial>(
        name, Marker(Where::Volume, {attribute}), std::make_shared<ElectricPermittivityMethodRelativeConstant>(relative));
}

// The plates at 1 V and 0 V around the model's volume.
void addPlates(ElectrostaticsModel& model)
{
    model.addCondition(std::make_shared<ElectricPotentialCondition>("high", Marker(Where::Boundary, {1}), constant(1.0)));
    model.addCondition(std::make_shared<ElectricPotentialCondition>("low", Marker(Where::Boundary, {2}), constant(0.0)));
}

class ElectrostaticsTest : public ::testing::TestWithParam<Formulation>
{
  protected:
    void TearDown() override { simulation.reset(); }

    std::shared_ptr<ElectrostaticsModel> makeModel(std::string const& path, int order = 1)
    {
        simulation = Simulation::New("electrostatics-test", path);
        auto model = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), order, GetParam());
        simulation->getModelManager()->addModel(model);
        return model;
    }

    // The cut box with its two sides declared matching, so that partitioning keeps them together.
    std::shared_ptr<ElectrostaticsModel> makeCutModel(int nx, double shift = 0.0)
    {
        simulation = Simulation::New("electrostatics-test");
        SharedList<MatchingInterfaceCondition> matching{
            std::make_shared<MatchingInterfaceCondition>("cut", "cut0", "cut1", Types::RigidTransform())};
        simulation->getDomain()->loadMesh(writeCutBox(nx, shift), matching, {}, Mesh::NonConformingOption::defaultOption(),
                                          MeshOrdering::HILBERT, Partitioning::Balanced);
        auto model = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), 1, GetParam());
        simulation->getModelManager()->addModel(model);
        return model;
    }

    void run(unsigned iterations = 1)
    {
        simulation->setRunner(std::make_shared<SteadyRunner>(iterations));
        testing::internal::CaptureStdout();
        simulation->run();
        testing::internal::GetCapturedStdout();
    }

    // The message of the error a run raises on this process, empty when it raises none.
    std::string failedRun()
    {
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        testing::internal::CaptureStdout();
        std::string message;
        try
        {
            simulation->run();
        }
        catch (std::exception const& e)
        {
            message = e.what();
        }
        testing::internal::GetCapturedStdout();
        return message;
    }

    // The true dofs on one boundary attribute, over all processes.
    static int boundaryDofs(ElectrostaticsModel const& model, int attribute)
    {
        auto& space = model.getFeSpace();
        mfem::Array<int> marker(space.GetParMesh()->bdr_attributes.Max());
        marker = 0;
        marker[attribute - 1] = 1;
        mfem::Array<int> dofs;
        space.GetEssentialTrueDofs(marker, dofs);
        int total = dofs.Size();
        MPI_Allreduce(MPI_IN_PLACE, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        return total;
    }

    static double integral(std::string const& function, Marker const& marker = Marker(Where::Volume, true))
    {
        return evaluate_volume_report(marker, function, false).Scalar();
    }
    static double average(std::string const& function, Marker const& marker = Marker(Where::Volume, true))
    {
        return evaluate_volume_report(marker, function, true).Scalar();
    }
    static FixedVector averageVector(std::string const& function)
    {
        return evaluate_volume_report(Marker(Where::Volume, true), function, true).Vector();
    }

    std::shared_ptr<Simulation> simulation;
};

std::string formulationName(testing::TestParamInfo<Formulation> const& info)
{
    return info.param == Formulation::Continuous ? "Continuous" : "Discontinuous";
}

} // namespace

TEST_P(ElectrostaticsTest, ParallelPlatesGiveTheUniformField)
{
    auto model = makeModel(writeBox("plates", 4, [](double) { return 1; }));
    model->addMaterial(material("dielectric", 1, 4.0));
    addPlates(*model);
    run();

    auto E = averageVector("Electric Field");
    EXPECT_NEAR(E(0), 100.0, 1e-6 * 100.0);
    EXPECT_NEAR(E(1), 0.0, 1e-6);
    EXPECT_NEAR(E(2), 0.0, 1e-6);
    auto D = averageVector("Electric Displacement Field");
    EXPECT_NEAR(D(0), 3.5416751e-9, 1e-6 * 3.5416751e-9);
    EXPECT_NEAR(integral("Electric Energy Density"), 1.77083756e-9, 1e-6 * 1.77083756e-9);
    EXPECT_NEAR(average("Electric Permittivity"), 4.0 * vacuumPermittivity, 1e-20);
}

TEST_P(ElectrostaticsTest, TwoLayersShareTheDisplacementAndSplitTheVoltage)
{
    auto model = makeModel(writeBox("layers", 4, [](double x) { return x < gap / 2 ? 1 : 2; }));
    model->addMaterials({material("air", 1, 1.0), material("ceramic", 2, 3.0)});
    addPlates(*model);
    run();

    EXPECT_NEAR(averageVector("Electric Displacement Field")(0), 1.3281282e-9, 1e-6 * 1.3281282e-9);
    // The potential is linear in each layer: its layer averages give the interface value 0.25 V.
    EXPECT_NEAR(average("Electric Potential", Marker(Where::Volume, {1})), (1.0 + 0.25) / 2, 1e-7);
    EXPECT_NEAR(average("Electric Potential", Marker(Where::Volume, {2})), (0.25 + 0.0) / 2, 1e-7);
    EXPECT_NEAR(integral("Electric Energy Density"), 0.5 * 1.3281282e-9, 1e-6 * 0.5 * 1.3281282e-9);
}

// A relative permittivity far beyond any dielectric's stands for a conductor: its layer
// holds no voltage, and the other takes all of it.
TEST_P(ElectrostaticsTest, ALayerOfVeryHighPermittivityHoldsNoVoltage)
{
    auto model = makeModel(writeBox("conductorLayer", 4, [](double x) { return x < gap / 2 ? 1 : 2; }));
    model->addMaterials({material("air", 1, 1.0), material("metal", 2, 1e12)});
    addPlates(*model);
    run();

    EXPECT_NEAR(average("Electric Potential", Marker(Where::Volume, {1})), 0.5, 1e-6);
    EXPECT_NEAR(average("Electric Potential", Marker(Where::Volume, {2})), 0.0, 1e-6);
}

TEST_P(ElectrostaticsTest, HalfFilledPlatesCarryTheChargeCV)
{
    // Two dielectrics side by side between the plates (y < 1/2 and y > 1/2): C = ε0 (ε1 + ε2)
    // (A / 2) / d. The plates' boundary attributes are also volume attribute numbers, and the
    // dielectrics swap numbers, so reading the material through a boundary attribute shows.
    struct Case
    {
        int lower;  // volume attribute of y < 1/2
        int upper;  // volume attribute of y > 1/2
        std::array<int, 3> plates;
    };
    double const exact = vacuumPermittivity * (2.0 + 5.0) * 0.5 / gap;
    for (int order : {1, 2})
        for (auto const& c : {Case{1, 2, {1, 2, 3}}, Case{2, 1, {1, 2, 3}}, Case{1, 2, {2, 1, 3}}, Case{3, 4, {4, 3, 1}}})
        {
            SCOPED_TRACE(std::format("order {}, volumes {} {}, plates {} {}", order, c.lower, c.upper, c.plates[0],
                                     c.plates[1]));
            auto path = writeBox(std::format("half{}{}{}{}", c.lower, c.upper, c.plates[0], c.plates[1]), 4, {},
                                 c.plates, [&](double y) { return y < 0.5 ? c.lower : c.upper; });
            auto model = makeModel(path, order);
            model->addMaterials({material("glass", c.lower, 2.0), material("ceramic", c.upper, 5.0)});
            model->addCondition(std::make_shared<ElectricPotentialCondition>(
                "high", Marker(Where::Boundary, {c.plates[0]}), constant(1.0)));
            model->addCondition(std::make_shared<ElectricPotentialCondition>(
                "low", Marker(Where::Boundary, {c.plates[1]}), constant(0.0)));
            run();
            for (int plate : {c.plates[0], c.plates[1]})
            {
                auto D = evaluate_surface_report(Marker(Where::Boundary, {plate}), "Electric Displacement Field", false)
                             .Vector();
                EXPECT_NEAR(D(0), exact, 1e-6 * exact) << "plate " << plate;
                double const energy = evaluate_surface_report(Marker(Where::Boundary, {plate}),
                                                              "Electric Energy Density", false)
                                          .Scalar();
                // ½ ε E² over the plate area, halves of each dielectric.
                EXPECT_NEAR(energy, 0.5 * exact / gap, 1e-6 * exact / gap) << "plate " << plate;
            }
            EXPECT_NEAR(evaluate_surface_report(Marker(Where::Boundary, {c.plates[0]}), "Electric Permittivity", true)
                            .Scalar(),
                        3.5 * vacuumPermittivity, 1e-6 * vacuumPermittivity);
            simulation.reset();
        }
}

TEST_P(ElectrostaticsTest, SolvingTwiceKeepsThePotential)
{
    auto model = makeModel(writeBox("plates", 4, [](double) { return 1; }));
    model->addMaterial(material("dielectric", 1, 4.0));
    addPlates(*model);
    run(2);
    auto const& residuals = simulation->getModelManager()->getModelResiduals(ElectrostaticsModel::ClassKey);
    ASSERT_EQ(residuals.size(), 2u);
    EXPECT_GT(*residuals[0], 0.1);
    // The second correction is the first solve's algebraic error: the Krylov tolerance 1e-8
    // times the system's condition, larger for the interior-penalty system.
    EXPECT_LT(*residuals[1], GetParam() == Formulation::Continuous ? 1e-7 : 1e-6);
    EXPECT_NEAR(integral("Electric Energy Density"), 1.77083756e-9, 1e-6 * 1.77083756e-9);
}

TEST_P(ElectrostaticsTest, FloatingSlabTakesThePotentialOfItsPosition)
{
    // Eight cells across the gap; the slab fills four of them, centred or one cell off. On
    // two or three processes its cells lie on more than one: it floats as one conductor all
    // the same.
    struct Case
    {
        int first;
        double expected;
    };
    for (auto [first, expected] : {Case{2, 0.5}, Case{1, 0.75}})
    {
        SCOPED_TRACE(first);
        double const cell = gap / 8;
        auto model = makeModel(writeBox(std::format("slab{}", first), 8, [&](double x) {
            return x > first * cell && x < (first + 4) * cell ? 2 : 1;
        }));
        model->addMaterials({material("gap", 1, 2.0), material("slab", 2, 2.0)});
        addPlates(*model);
        model->addCondition(std::make_shared<FloatingPotentialCondition>("slab", Marker(Where::Volume, {2})));
        run(2);
        Marker slab(Where::Volume, {2});
        // The exact potential is piecewise linear: both formulations hold it exactly, the
        // interior-penalty one too although the displacement jumps at the conductor's
        // charged surfaces.
        EXPECT_NEAR(average("Electric Potential", slab), expected, 1e-7);
        // 1 V across the half of the gap the slab leaves: E = 200 V/m there, ½ ε E² over 5e-3 m³.
        double const energy = 0.5 * 2.0 * vacuumPermittivity * 200.0 * 200.0 * gap / 2;
        EXPECT_NEAR(integral("Electric Energy Density"), energy, 1e-6 * energy);
        // A conductor carries no field inside.
        EXPECT_NEAR(integral("Electric Energy Density", slab), 0.0, 1e-20);
        auto const& residuals = simulation->getModelManager()->getModelResiduals(ElectrostaticsModel::ClassKey);
        EXPECT_LT(*residuals.back(), 1e-7);
        simulation.reset();
    }
}

// A dof held by two conditions would be fixed twice, and the solve would satisfy one of them
// without a word: every process refuses such a model with the same message.
TEST_P(ElectrostaticsTest, DegreesOfFreedomFixedTwiceAreRefused)
{
    double const cell = gap / 8;
    auto slabBox = [&](int first) {
        return writeBox(std::format("slab{}", first), 8,
                        [=](double x) { return x > first * cell && x < (first + 4) * cell ? 2 : 1; });
    };
    {
        auto model = makeModel(slabBox(2));
        model->addMaterials({material("gap", 1, 2.0), material("slab", 2, 2.0)});
        addPlates(*model);
        model->addCondition(std::make_shared<FloatingPotentialCondition>("slab", Marker(Where::Volume, {2})));
        model->addCondition(std::make_shared<FloatingPotentialCondition>("again", Marker(Where::Volume, {2})));
        auto const message = failedRun();
        int shared = static_cast<int>(
            FloatingPotentialCondition("count", Marker(Where::Volume, {2})).conductorTrueDofs(model->getFeSpace()).size());
        MPI_Allreduce(MPI_IN_PLACE, &shared, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        EXPECT_EQ(message, std::format("Conditions 'slab' and 'again' float {} shared degrees of freedom; floating "
                                       "conductors must not overlap.",
                                       shared));
        simulation.reset();
    }
    // Discontinuous elements prescribe no dofs: their potentials enter weakly.
    if (GetParam() == Formulation::Discontinuous) return;
    {
        // The slab lies on the plate at 1 V.
        auto model = makeModel(slabBox(0));
        model->addMaterials({material("gap", 1, 2.0), material("slab", 2, 2.0)});
        addPlates(*model);
        model->addCondition(std::make_shared<FloatingPotentialCondition>("slab", Marker(Where::Volume, {2})));
        auto const message = failedRun();
        EXPECT_EQ(message, std::format("Condition 'slab' ties {} degrees of freedom that a prescribed potential also "
                                       "fixes ('high'); floating conductors and potential jumps must not touch a "
                                       "prescribed potential.",
                                       boundaryDofs(*model, 1)));
        simulation.reset();
    }
    {
        // One side of the cut held at a potential of its own.
        auto model = makeCutModel(4);
        model->addMaterial(material("dielectric", 1, 1.0));
        addPlates(*model);
        model->addCondition(std::make_shared<ElectricPotentialCondition>("side", Marker(Where::Boundary, {4}), constant(0.2)));
        model->addCondition(std::make_shared<PotentialJumpCondition>("cut", Marker(Where::Boundary, {4}),
                                                                     Marker(Where::Boundary, {5}), 1.0));
        // Both lie on the cut's side 4: the jump's ties meet the held dofs there.
        auto const message = failedRun();
        EXPECT_TRUE(message.starts_with("Condition 'cut' ties ") &&
                    message.ends_with(" degrees of freedom that a prescribed potential also fixes ('side'); floating "
                                      "conductors and potential jumps must not touch a prescribed potential."))
            << message;
    }
}

// A conductor that no held potential reaches, here a cube apart from the rest of the mesh,
// has no capacitance: its level is free, and with a charge on it a solve would put it at
// some 1e16 V. Every process refuses, in either formulation, on one process or several.
TEST_P(ElectrostaticsTest, AFloatingConductorThatNothingHeldReachesIsRefused)
{
    for (double charge : {0.0, 1e-9})
    {
        SCOPED_TRACE(charge);
        auto model = makeModel(writeTwoCubes());
        model->addMaterials({material("held", 1, 1.0), material("island", 2, 1.0)});
        model->addCondition(std::make_shared<ElectricPotentialCondition>("ground", Marker(Where::Boundary, {1}),
                                                                         constant(0.5)));
        model->addCondition(std::make_shared<FloatingPotentialCondition>("island", Marker(Where::Volume, {2})));
        if (charge != 0.0)
            model->addCondition(
                std::make_shared<ChargeDensityCondition>("rho", Marker(Where::Volume, {2}), constant(charge)));
        EXPECT_EQ(failedRun(), "ElectrostaticsSolver: the capacitance matrix of the floating conductors 'island' is "
                               "singular; prescribe a potential or ground a point.");
        simulation.reset();
    }
}

// A condition that fails where only some processes evaluate it stops all of them before the
// next collective step, each with a message: its own, or one naming the condition. Without
// the agreement the others would wait in that step for good.
TEST_P(ElectrostaticsTest, APotentialFailingOnTheLastProcessStopsEveryProcess)
{
    if (GetParam() == Formulation::Discontinuous) GTEST_SKIP() << "the potential enters weakly, in the assembly";
    int const rank = vornel::test::worldRank();
    // Every cell of the 4 x 2 x 2 box has a face on the side walls, so every process evaluates.
    auto model = makeModel(writeBox("plates", 4, [](double) { return 1; }));
    model->addMaterial(material("dielectric", 1, 1.0));
    addPlates(*model);
    model->addCondition(std::make_shared<ElectricPotentialCondition>("walls", Marker(Where::Boundary, {3}),
                                                                     std::make_shared<FailsOnLastProcess>()));
    EXPECT_EQ(failedRun(), rank == worldSize() - 1 ? "potential failed here"
                                                   : "ElectricPotentialCondition 'walls': the potential could not be "
                                                     "evaluated on another process.");
    // Every process has left the solve: a barrier, which no step of the solve calls, completes.
    MPI_Barrier(MPI_COMM_WORLD);
}

TEST_P(ElectrostaticsTest, AJumpThatFailsToMatchOnSomeProcessesStopsEveryProcess)
{
    if (GetParam() == Formulation::Discontinuous) GTEST_SKIP() << "ties vertex dofs of continuous elements";
    // The cut's second side shifted by 1e-9: the processes holding the cut fail to match its
    // dofs, the others are told.
    auto model = makeCutModel(4, 1e-9);
    model->addMaterial(material("dielectric", 1, 1.0));
    addPlates(*model);
    model->addCondition(std::make_shared<PotentialJumpCondition>("cut", Marker(Where::Boundary, {4}),
                                                                 Marker(Where::Boundary, {5}), 1.0));
    auto const message = failedRun();
    MPI_Barrier(MPI_COMM_WORLD);
    int own = message == "matchDofs: could not find a unique geometric match within tolerance" ? 1 : 0;
    if (!own)
    {
        EXPECT_EQ(message, "PotentialJumpCondition 'cut': matching the two sides failed on another process.");
    }
    MPI_Allreduce(MPI_IN_PLACE, &own, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_GE(own, 1);
    // The cut lies on one process: beyond one process some are told rather than failing.
    if (worldSize() > 1)
    {
        EXPECT_LT(own, worldSize());
    }
}

// The solve under a jump's ties stops short as the plain one does: the run ends naming the
// solver that did not converge, rather than as if nothing had failed.
TEST_P(ElectrostaticsTest, AStalledSolveUnderAJumpEndsTheRunWithAnError)
{
    if (GetParam() == Formulation::Discontinuous) GTEST_SKIP() << "ties vertex dofs of continuous elements";
    auto model = makeCutModel(4);
    model->addMaterial(std::make_shared<ElectrostaticMaterial>(
        "dielectric", Marker(Where::Volume, {1}),
        std::make_shared<ElectricPermittivityMethodFunction>(std::make_shared<vornel::test::SquareRootPermittivity>())));
    addPlates(*model);
    model->addCondition(std::make_shared<PotentialJumpCondition>("cut", Marker(Where::Boundary, {4}),
                                                                 Marker(Where::Boundary, {5}), 1.0));
    EXPECT_EQ(failedRun(), "The solve of the Electrostatics model at iteration 1 gave values that are not numbers "
                           "from values that were finite, so the run stops. Its solver did not converge, the likely "
                           "cause: a set-up that leaves the solution undetermined or the system singular, or a "
                           "tolerance or iteration count its solver cannot meet.");
}

TEST_P(ElectrostaticsTest, PotentialJumpSplitsAcrossTheCutAndStays)
{
    if (GetParam() == Formulation::Discontinuous) GTEST_SKIP() << "ties vertex dofs of continuous elements";
    auto model = makeCutModel(4);
    model->addMaterial(material("dielectric", 1, 1.0));
    model->addCondition(std::make_shared<ElectricPotentialCondition>("a", Marker(Where::Boundary, {1}), constant(0.0)));
    model->addCondition(std::make_shared<ElectricPotentialCondition>("b", Marker(Where::Boundary, {2}), constant(0.0)));
    model->addCondition(std::make_shared<PotentialJumpCondition>("cut", Marker(Where::Boundary, {4}),
                                                                 Marker(Where::Boundary, {5}), 1.0));
    for (unsigned solves = 1; solves <= 2; ++solves)
    {
        run(1);
        // Linear from 0 to +0.5 on the left half and from −0.5 to 0 on the right half.
        auto left = evaluate_surface_report(Marker(Where::Boundary, {4}), "Electric Potential", true).Scalar();
        auto right = evaluate_surface_report(Marker(Where::Boundary, {5}), "Electric Potential", true).Scalar();
        EXPECT_NEAR(left, 0.5, 1e-7) << solves;
        EXPECT_NEAR(right, -0.5, 1e-7) << solves;
    }
}

TEST_P(ElectrostaticsTest, ChargeAndDisplacementSourcesGiveTheirProfiles)
{
    double const eps = 2.0 * vacuumPermittivity;
    {
        // Uniform charge between grounded plates: φ = ρ x (d − x) / (2ε), averaging ρ d² / (12ε).
        auto model = makeModel(writeBox("plates8", 8, [](double) { return 1; }), 2);
        model->addMaterial(material("dielectric", 1, 2.0));
        model->addCondition(std::make_shared<ElectricPotentialCondition>("a", Marker(Where::Boundary, {1, 2}), constant(0.0)));
        model->addCondition(std::make_shared<ChargeDensityCondition>("rho", Marker(Where::Volume, {1}),
                                                                     constant(12.0 * eps / (gap * gap))));
        run();
        EXPECT_NEAR(average("Electric Potential"), 1.0, 1e-6);
        simulation.reset();
    }
    {
        // A surface charge σ on the plate at x = d over a grounded plate at x = 0: ε φ'(d) = σ,
        // φ = σ x / ε, averaging σ d / (2ε).
        double const sigma = 200.0 * eps;
        auto model = makeModel(writeBox("plates", 4, [](double) { return 1; }));
        model->addMaterial(material("dielectric", 1, 2.0));
        model->addCondition(std::make_shared<ElectricPotentialCondition>("a", Marker(Where::Boundary, {1}), constant(0.0)));
        model->addCondition(std::make_shared<ChargeDensityCondition>("sigma", Marker(Where::Boundary, {2}), constant(sigma)));
        run();
        EXPECT_NEAR(average("Electric Potential"), sigma * gap / (2.0 * eps), 1e-6);
        simulation.reset();
    }
    // A displacement D = ε·100 x̂ prescribed on the plate at x = d (outward normal +x) over a
    // grounded plate at x = 0: φ = −100 x, and the model's own D has the prescribed D·n.
    double const prescribed = eps * 100.0;
    auto d = std::make_shared<CffConstantVector>(FixedVector(prescribed, 0.0, 0.0));
    {
        auto model = makeModel(writeBox("plates", 4, [](double) { return 1; }));
        model->addMaterial(material("dielectric", 1, 2.0));
        model->addCondition(std::make_shared<ElectricPotentialCondition>("a", Marker(Where::Boundary, {1}), constant(0.0)));
        model->addCondition(std::make_shared<ElectricDisplacementFieldBoundaryCondition>("D", Marker(Where::Boundary, {2}), d));
        run();
        EXPECT_NEAR(averageVector("Electric Displacement Field")(0), prescribed, 1e-6 * prescribed);
        EXPECT_NEAR(averageVector("Electric Field")(0), 100.0, 1e-4);
        EXPECT_NEAR(average("Electric Potential"), -0.5, 1e-6);
        simulation.reset();
    }
    if (GetParam() == Formulation::Discontinuous) return; // grounding needs vertex dofs
    {
        // The same displacement on both plates (D·n = ∓ε·100) and the origin grounded.
        auto model = makeModel(writeBox("plates", 4, [](double) { return 1; }));
        model->addMaterial(material("dielectric", 1, 2.0));
        model->addCondition(std::make_shared<ElectricDisplacementFieldBoundaryCondition>("D", Marker(Where::Boundary, {1, 2}), d));
        model->addCondition(std::make_shared<SinglePointGroundedCondition>("ground"));
        run();
        // One grounded dof leaves the system poorly conditioned: the Krylov tolerance, not
        // the discretisation, bounds the agreement.
        EXPECT_NEAR(average("Electric Potential"), -0.5, 1e-5);
        EXPECT_NEAR(averageVector("Electric Field")(0), 100.0, 1e-3);
        EXPECT_NEAR(averageVector("Electric Displacement Field")(0), prescribed, 1e-5 * prescribed);
    }
}

// Sources on a sheet of faces inside the mesh, between grounded plates, act in either
// formulation: a charge σ makes φ = σ x / (2ε) up to the sheet and back down to the other
// plate, averaging σ d / (8ε), and a displacement D given there acts as the charge −D·n. A
// potential prescribed there is refused by the discontinuous formulation, which cannot
// impose it, and acts in the continuous one.
TEST_P(ElectrostaticsTest, SourcesOnASheetInsideTheMeshActInEitherFormulation)
{
    double const eps = 2.0 * vacuumPermittivity;
    double const sigma = 800.0 * eps;
    auto const sheet = writeSheetBox(4);
    auto grounded = [&] {
        auto model = makeModel(sheet);
        model->addMaterial(material("dielectric", 1, 2.0));
        model->addCondition(
            std::make_shared<ElectricPotentialCondition>("plates", Marker(Where::Boundary, {1, 2}), constant(0.0)));
        return model;
    };
    {
        auto model = grounded();
        model->addCondition(std::make_shared<ChargeDensityCondition>("sheet", Marker(Where::Boundary, {4}), constant(sigma)));
        run();
        EXPECT_NEAR(average("Electric Potential"), sigma * gap / (8.0 * eps), 1e-6);
        EXPECT_NEAR(integral("Electric Energy Density"), sigma * sigma * gap / (8.0 * eps), 1e-6 * sigma * sigma * gap / eps);
        // Solving again changes nothing: the sheet's load enters once per assembly.
        run();
        EXPECT_NEAR(average("Electric Potential"), sigma * gap / (8.0 * eps), 1e-6);
        simulation.reset();
    }
    {
        auto model = grounded();
        auto d = std::make_shared<CffConstantVector>(FixedVector(sigma, 0.0, 0.0));
        model->addCondition(std::make_shared<ElectricDisplacementFieldBoundaryCondition>("D", Marker(Where::Boundary, {4}), d));
        run();
        EXPECT_NEAR(average("Electric Potential"), -sigma * gap / (8.0 * eps), 1e-6);
        simulation.reset();
    }
    auto model = grounded();
    model->addCondition(std::make_shared<ElectricPotentialCondition>("held", Marker(Where::Boundary, {4}), constant(2.0)));
    if (GetParam() == Formulation::Continuous)
    {
        run();
        EXPECT_NEAR(average("Electric Potential"), 1.0, 1e-9);
        return;
    }
    EXPECT_EQ(failedRun(), "ModelManager: validation errors\n[error] Condition 'held' lies on faces inside the mesh "
                           "(boundary attribute(s) 4), where the discontinuous elements of the electrostatics model "
                           "cannot impose it; put it on the outer boundary of the mesh, or use the continuous "
                           "formulation.");
}

// Sources on a sheet inside the mesh and on an outer face, before and after a refinement that
// leaves hanging faces on the sheet (every process refining its own cells): the potential is
// piecewise linear across the sheet, so either formulation holds it exactly on any mesh. With
// both plates grounded a charge σ on the sheet makes the potential rise as σ s / (2ε) to the
// sheet and fall back. With the far plate bearing a charge σ (or the displacement −σ) instead
// of its potential, the slope is 2σ/ε up to the sheet and σ/ε beyond. (A displacement on the
// sheet has no closed form here: on a nonconforming mesh the library orients the sheet's
// boundary elements itself, after a refinement out of the finer cells.)
TEST_P(ElectrostaticsTest, SheetAndFaceSourcesHoldAcrossHangingFacesOnTheSheet)
{
    double const eps = 2.0 * vacuumPermittivity;
    double const sigma = 800.0 * eps;
    enum class Refined
    {
        LowSide,   // the cells below the sheet
        Crossed,   // below it on one half, above it on the other
        TwoLevels, // the cells below it, then their children beside it again
    };
    struct Source
    {
        char const* name;
        bool farPlateHeld; // else the far plate bears a charge
        bool farCharge;    // with a free far plate: a charge, else a displacement
        double mean;       // of the potential, in σ/ε
        double energy;     // in σ²/ε
    };
    Source const sources[] = {
        {"grounded plates", true, false, 1.0 / 8.0, 1.0 / 8.0},
        {"far-face charge", false, true, 7.0 / 8.0, 5.0 / 4.0},
        {"far-face displacement", false, false, 7.0 / 8.0, 5.0 / 4.0},
    };
    for (int axis : {0, 1, 2})
        for (Refined refined : {Refined::LowSide, Refined::Crossed, Refined::TwoLevels})
            for (auto const& source : sources)
            {
                SCOPED_TRACE(std::format("axis {}, refinement {}, {}", axis, static_cast<int>(refined), source.name));
                simulation = Simulation::New("electrostatics-test");
                simulation->getDomain()->loadMesh(writeMidSheetCube(axis), {}, {}, Mesh::NonConformingOption{false, true},
                                                  MeshOrdering::NONE, Partitioning::Balanced);
                auto model = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), 1, GetParam());
                simulation->getModelManager()->addModel(model);
                model->addMaterial(material("dielectric", 1, 2.0));
                model->addCondition(std::make_shared<ElectricPotentialCondition>(
                    "plates", Marker(Where::Boundary, source.farPlateHeld ? std::vector<int>{1, 2} : std::vector<int>{1}),
                    constant(0.0)));
                model->addCondition(
                    std::make_shared<ChargeDensityCondition>("sheet", Marker(Where::Boundary, {4}), constant(sigma)));
                if (!source.farPlateHeld && source.farCharge)
                    model->addCondition(
                        std::make_shared<ChargeDensityCondition>("far", Marker(Where::Boundary, {2}), constant(sigma)));
                else if (!source.farPlateHeld)
                {
                    FixedVector along(0.0, 0.0, 0.0);
                    along(axis) = -sigma;
                    model->addCondition(std::make_shared<ElectricDisplacementFieldBoundaryCondition>(
                        "far", Marker(Where::Boundary, {2}), std::make_shared<CffConstantVector>(along)));
                }
                auto expect = [&](char const* when) {
                    SCOPED_TRACE(when);
                    EXPECT_NEAR(average("Electric Potential"), source.mean * sigma / eps, 1e-6 * sigma / eps);
                    EXPECT_NEAR(integral("Electric Energy Density"), source.energy * sigma * sigma / eps,
                                1e-6 * sigma * sigma / eps);
                };
                run();
                expect("conforming");

                auto& pmesh = *simulation->getMesh()->getParMesh();
                for (int round = 0; round < (refined == Refined::TwoLevels ? 2 : 1); ++round)
                {
                    mfem::Array<mfem::Refinement> marks;
                    mfem::Vector centre(3);
                    for (int e = 0; e < pmesh.GetNE(); ++e)
                    {
                        pmesh.GetElementCenter(e, centre);
                        double const s = centre(axis);
                        bool const beside = std::abs(s - 0.5) < 0.13;
                        bool const below = s < 0.5;
                        bool const lowHalf = centre((axis + 1) % 3) < 0.5;
                        if (beside && (refined == Refined::Crossed ? below == lowHalf : below)) marks.Append(mfem::Refinement(e));
                    }
                    pmesh.GeneralRefinement(marks, 1, 0);
                    signalMeshChange(MeshChangeEvent::Refinement, *simulation->getModelManager(),
                                     MeshChangeContext(simulation->getMesh().get()));
                }
                run();
                expect("refined");
                simulation.reset();
            }
}

TEST_P(ElectrostaticsTest, ConcentricSpheresGiveTheirCapacitance)
{
    // C = 4π ε0 ab / (b − a), from the field energy W = C V² / 2 at V = 1.
    double const exact = 4.0 * M_PI * vacuumPermittivity * innerRadius * outerRadius / (outerRadius - innerRadius);
    std::vector<double> errors;
    for (int n : {4, 8})
    {
        auto model = makeModel(writeShell(n, n / 2), 2);
        model->addMaterial(material("vacuum", 1, 1.0));
        model->addCondition(std::make_shared<ElectricPotentialCondition>("inner", Marker(Where::Boundary, {1}), constant(1.0)));
        model->addCondition(std::make_shared<ElectricPotentialCondition>("outer", Marker(Where::Boundary, {2}), constant(0.0)));
        run();
        errors.push_back(std::abs(2.0 * integral("Electric Energy Density") - exact));
        simulation.reset();
    }
    if (GetParam() == Formulation::Continuous)
    {
        // Halving the cells: the energy error is the squared energy norm of the error,
        // falling as h^4 for quadratic elements on a quadratic geometry.
        EXPECT_LT(errors[1], 0.01 * exact);
        EXPECT_GT(std::log2(errors[0] / errors[1]), 3.0) << errors[0] / exact << " " << errors[1] / exact;
        return;
    }
    // The broken-gradient energy of the interior-penalty solution leaves out the face terms;
    // with a penalty that grows with the order its error is within 1e-3 from the coarse mesh
    // on, where the deficit of the jumps and the discretisation error nearly cancel, so its
    // rate says nothing (the method's rates are held in the L2 norm elsewhere). A fixed
    // penalty of 10 left it several times larger.
    EXPECT_LT(errors[0], 1e-3 * exact);
    EXPECT_LT(errors[1], 1e-3 * exact);
}

INSTANTIATE_TEST_SUITE_P(BothFormulations, ElectrostaticsTest,
                         ::testing::Values(Formulation::Continuous, Formulation::Discontinuous), formulationName);
