// The interior-penalty formulation at orders 1-3 converges at its theoretical L2 rate p + 1
// on curved and on distorted hexahedra, against closed-form potentials.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticMaterial.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditions.hpp"
#include "Models/Electromagnetics/ElectrostaticsTestSupport.hpp"

#include "TestUtils.hpp"

#include <mfem.hpp>

#include <array>
#include <cmath>
#include <format>
#include <fstream>
#include <functional>
#include <map>

using namespace vornel;
using namespace vornel::Electromagnetics::Electrostatics;
using vornel::test::worldRank;
using vornel::test::worldSize;

namespace {

constexpr double coaxInner = 0.5;
constexpr double coaxOuter = 1.0;

void writeMesh(mfem::Mesh& mesh, std::string const& path)
{
    std::ofstream out(path);
    out.precision(17);
    mesh.Print(out);
}

// One layer of the coaxial gap between radii 0.5 and 1, thickness one radial cell, as a
// curved second-order hexahedral mesh: four blocks of the square ring [−2, 2]² \ [−1, 1]²,
// 2m cells along a side and m across, pulled radially onto the annulus. Boundary attribute
// 1 is the inner cylinder, 2 the outer, 3 the flat faces (no condition: the field lies in
// them).
std::string writeCoax(int m)
{
    std::string path = std::format("electrostatics-coax-{}-np{}.mesh", m, worldSize());
    if (worldRank() == 0)
    {
        int const n = 2 * m;
        double const thickness = (coaxOuter - coaxInner) / m;
        mfem::Mesh mesh(3, 0, 0, 0);
        std::map<std::array<long, 3>, int> index;
        auto vertex = [&](std::array<double, 3> const& y) {
            std::array<long, 3> key{std::lround(y[0] * 1e6), std::lround(y[1] * 1e6), std::lround(y[2] * 1e6)};
            auto [it, added] = index.try_emplace(key, mesh.GetNV());
            if (added) mesh.AddVertex(y[0], y[1], y[2]);
            return it->second;
        };
        for (int axis = 0; axis < 2; ++axis)
            for (double sign : {-1.0, 1.0})
                for (int i = 0; i < n; ++i)
                    for (int l = 0; l < m; ++l)
                    {
                        auto corner = [&](int di, int dl, int dz) {
                            double const t = 1.0 + double(l + dl) / m;
                            std::array<double, 3> y{};
                            y[axis] = sign * t;
                            y[1 - axis] = t * (-1.0 + 2.0 * (i + di) / n);
                            y[2] = dz * thickness;
                            return y;
                        };
                        // Counter-clockwise in the plane seen from +z whatever the block.
                        std::array<std::array<double, 3>, 4> q{corner(0, 0, 0), corner(1, 0, 0), corner(1, 1, 0),
                                                              corner(0, 1, 0)};
                        double const area = (q[1][0] - q[0][0]) * (q[3][1] - q[0][1]) -
                                            (q[1][1] - q[0][1]) * (q[3][0] - q[0][0]);
                        if (area < 0) std::swap(q[1], q[3]);
                        int v[8];
                        for (int c = 0; c < 4; ++c)
                        {
                            v[c] = vertex(q[static_cast<std::size_t>(c)]);
                            auto top = q[static_cast<std::size_t>(c)];
                            top[2] = thickness;
                            v[c + 4] = vertex(top);
                        }
                        mesh.AddHex(v, 1);
                    }
        mesh.FinalizeHexMesh(1, 1, true);
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            mfem::Array<int> vertices;
            mesh.GetBdrElementVertices(b, vertices);
            double s = 0.0;
            double z = 0.0;
            for (int v : vertices)
            {
                double const* x = mesh.GetVertex(v);
                s += std::max(std::abs(x[0]), std::abs(x[1])) / vertices.Size();
                z += x[2] / vertices.Size();
            }
            bool const flat = std::abs(z) < 1e-9 || std::abs(z - thickness) < 1e-9;
            mesh.SetBdrAttribute(b, flat ? 3 : (s < 1.5 ? 1 : 2));
        }
        mesh.SetAttributes();
        mesh.SetCurvature(2, false, 3, mfem::Ordering::byVDIM);
        mesh.Transform([](mfem::Vector const& y, mfem::Vector& x) {
            double const s = std::max(std::abs(y(0)), std::abs(y(1)));
            double const r = std::hypot(y(0), y(1));
            x = y;
            double const scale = (coaxInner + (coaxOuter - coaxInner) * (s - 1.0)) / r;
            x(0) *= scale;
            x(1) *= scale;
        });
        writeMesh(mesh, path);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    return path;
}

// A deterministic value in [−1, 1] for a vertex position and a component.
double jitter(double const* x, int component)
{
    double const s = std::sin(12.9898 * x[0] + 78.233 * x[1] + 37.719 * x[2] + 4.1 * component) * 43758.5453;
    return 2.0 * (s - std::floor(s)) - 1.0;
}

// The unit cube in n³ hexahedra, every interior vertex moved by up to 30% of the cell size
// (a random offset in the cube of half-width 0.3 h / √3); boundary attribute 1 everywhere.
std::string writeDistortedCube(int n, mfem::Element::Type type)
{
    std::string path = std::format("electrostatics-distorted-{}-{}-np{}.mesh", n, int(type), worldSize());
    if (worldRank() == 0)
    {
        auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, type, 1.0, 1.0, 1.0);
        double const h = 1.0 / n;
        for (int v = 0; v < mesh.GetNV(); ++v)
        {
            double* x = mesh.GetVertex(v);
            bool interior = true;
            for (int c = 0; c < 3; ++c) interior = interior && x[c] > 1e-9 && x[c] < 1.0 - 1e-9;
            if (!interior) continue;
            double const original[3] = {x[0], x[1], x[2]};
            for (int c = 0; c < 3; ++c) x[c] += 0.3 / std::sqrt(3.0) * h * jitter(original, c);
        }
        for (int b = 0; b < mesh.GetNBE(); ++b) mesh.SetBdrAttribute(b, 1);
        mesh.SetAttributes();
        writeMesh(mesh, path);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    return path;
}

// e^{πx} sin(πy) + z, harmonic: the potential of a charge-free cube with these values on
// its faces.
double harmonic(mfem::Vector const& x)
{
    return std::exp(M_PI * x(0)) * std::sin(M_PI * x(1)) + x(2);
}

// ln(r / b) / ln(a / b): 1 V at r = a, 0 at r = b, harmonic everywhere off the axis.
double coaxial(mfem::Vector const& x)
{
    return std::log(std::hypot(x(0), x(1)) / coaxOuter) / std::log(coaxInner / coaxOuter);
}

// A closed-form potential as boundary values.
template <double (*Potential)(mfem::Vector const&)>
std::shared_ptr<CffScalarVariableTrait> exactPotential()
{
    return std::make_shared<vornel::test::PositionScalar<Potential>>("exact potential");
}

struct Problem
{
    std::function<std::string(int)> mesh;
    std::function<void(ElectrostaticsModel&)> conditions;
    std::function<double(mfem::Vector const&)> exact;
};

// The RMS error of the DG potential on the meshes of the given sizes.
std::vector<double> errors(Problem const& problem, int order, std::vector<int> const& sizes)
{
    std::vector<double> result;
    for (int size : sizes)
    {
        auto simulation = Simulation::New("electrostatics-convergence", problem.mesh(size));
        auto model = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), order, Formulation::Discontinuous);
        model->addMaterial(std::make_shared<ElectrostaticMaterial>(
            "vacuum", Marker(Where::Volume, {1}), std::make_shared<ElectricPermittivityMethodRelativeConstant>(1.0)));
        problem.conditions(*model);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        vornel::test::OutputCapture quiet;
        simulation->run();
        quiet.text();
        mfem::FunctionCoefficient exact(problem.exact);
        mfem::ConstantCoefficient zero(0.0);
        auto& potential = model->getElectricPotential().getGridFunction();
        double const error = potential.ComputeL2Error(exact);
        mfem::ParGridFunction unit(dynamic_cast<mfem::ParGridFunction&>(potential).ParFESpace());
        unit = 1.0;
        result.push_back(error / unit.ComputeL2Error(zero));
    }
    return result;
}

std::string table(std::vector<double> const& e, std::vector<int> const& sizes)
{
    std::string text;
    for (std::size_t k = 0; k < e.size(); ++k) text += std::format(" n={} e={:.3e}", sizes[k], e[k]);
    return text;
}

// The rate of each refinement step.
void expectRates(std::vector<double> const& e, int order, std::vector<int> const& sizes)
{
    for (std::size_t k = 1; k < e.size(); ++k)
    {
        double const rate = std::log(e[k - 1] / e[k]) / std::log(double(sizes[k]) / sizes[k - 1]);
        EXPECT_NEAR(rate, order + 1.0, 0.3) << "order " << order << ":" << table(e, sizes);
    }
}

// The least-squares slope of log e over log n: meshes distorted afresh at each size are not
// refinements of one another, so single steps scatter about the rate.
void expectFittedRate(std::vector<double> const& e, int order, std::vector<int> const& sizes)
{
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    double const m = static_cast<double>(e.size());
    for (std::size_t k = 0; k < e.size(); ++k)
    {
        double const x = std::log(double(sizes[k]));
        double const y = -std::log(e[k]);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    double const rate = (m * sxy - sx * sy) / (m * sxx - sx * sx);
    EXPECT_NEAR(rate, order + 1.0, 0.3) << "order " << order << ":" << table(e, sizes);
}

} // namespace

TEST(ElectrostaticsConvergence, InteriorPenaltyOnTheCurvedCoaxialCapacitor)
{
    // The quadratic cylinders lie O(h³) off the true ones, so the plates' constant values
    // would add a geometric error of that order; the closed-form potential on the discrete
    // cylinders leaves the discretisation's own error alone.
    Problem coax{writeCoax,
                 [](ElectrostaticsModel& model) {
                     model.addCondition(std::make_shared<ElectricPotentialCondition>(
                         "cylinders", Marker(Where::Boundary, {1, 2}), exactPotential<coaxial>()));
                 },
                 coaxial};
    std::vector<int> const sizes{2, 3, 4};
    for (int order : {1, 2, 3}) expectRates(errors(coax, order, sizes), order, sizes);
}

TEST(ElectrostaticsConvergence, InteriorPenaltyOnDistortedElements)
{
    // A penalty too small for the order leaves the method indefinite: on these tetrahedra a
    // fixed κ = 10 gave errors of the size of the solution at p = 3. Linear tetrahedra are
    // left out: on meshes this coarse they are still before their asymptotic rate.
    struct Case
    {
        mfem::Element::Type type;
        std::vector<int> orders;
    };
    for (auto const& [type, orders] : {Case{mfem::Element::HEXAHEDRON, {1, 2, 3}},
                                       Case{mfem::Element::TETRAHEDRON, {2, 3}}})
    {
        SCOPED_TRACE(type == mfem::Element::HEXAHEDRON ? "hexahedra" : "tetrahedra");
        Problem cube{[type](int n) { return writeDistortedCube(n, type); },
                     [](ElectrostaticsModel& model) {
                         model.addCondition(std::make_shared<ElectricPotentialCondition>(
                             "faces", Marker(Where::Boundary, {1}), exactPotential<harmonic>()));
                     },
                     harmonic};
        std::vector<int> const sizes{3, 4, 5, 6};
        for (int order : orders) expectFittedRate(errors(cube, order, sizes), order, sizes);
    }
}
