/*
 * Writes small hexahedral meshes to file, sets up a Maxwell simulation on one of them and measures
 * its fields against the exact standing wave. A mesh function returns a string that Cavity passes
 * to the simulation; the constructor then adds materials, walls and the initial field, and hands
 * the model to a runner. Fields are read after start() or advance(), through the norms in Cavity
 * or through a Probe. Those norms and the probes combine values over the MPI processes, so all
 * ranks must make the same calls in the same order.
 */
#pragma once
// A unit-cube cavity with perfectly conducting walls, and the analytic functions its tests
// start from and compare with.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellGeneralMaterial.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <array>
#include <cmath>
#include <format>
#include <functional>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

namespace vornel::test::tdmaxwell {

using namespace vornel::Electromagnetics::TimeDomainMaxwell;

// In metres per second, so the unit cube is one metre wide and its mode has a period of 2 / (c0
// sqrt(2)), about 4.72 ns.
constexpr double c0 = 299792458.0;

// A vector function of position (and of the runner's time through the closure).
class CffLambdaVector : public CffVectorVariableTrait
{
  public:
    using Function = std::function<void(mfem::Vector const&, mfem::Vector&)>;

    // Maps the integration point to physical coordinates before calling the function, so the
    // closure sees mesh positions and not reference-element ones.
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(Function f) : VectorEngine(3), f_(std::move(f)) {}
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            // The vector only wraps this stack array, which spares a heap allocation at each
            // evaluation.
            double xs[3];
            mfem::Vector x(xs, 3);
            T.Transform(ip, x);
            // Sizing does not clear the entries, so the function has to write all three components
            // itself, as cavityE does.
            V.SetSize(3);
            f_(x, V);
        }

      private:
        Function f_;
    };

    explicit CffLambdaVector(Function f) : f_(std::move(f)) {}
    std::string_view getName() const override { return "CffLambdaVector"; }
    // Each engine holds its own copy of the function: values captured by copy are fixed when the
    // engine is made, while captured references still follow the caller's variable and must
    // outlive the engine.
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override { return std::make_shared<CffEngine>(f_); }

  private:
    Function f_;
};

// The TE101 mode of the unit cube: E_y = sin(pi x) sin(pi z) cos(w t),
// mu H = -(curl E0) sin(w t) / w.
inline double cavityOmega()
{
    // From w = c0 sqrt(kx^2 + kz^2) with kx = kz = pi, about 1.332e9 rad/s.
    return c0 * std::numbers::pi * std::sqrt(2.0);
}

// E must already have three entries, since assigning 0.0 fills a vector without resizing it. The
// field vanishes on the x and z walls and is normal to the y walls, which is what perfect
// conductors demand.
inline void cavityE(mfem::Vector const& x, mfem::Vector& E, double t)
{
    double const pi = std::numbers::pi;
    E = 0.0;
    E(1) = std::sin(pi * x(0)) * std::sin(pi * x(2)) * std::cos(cavityOmega() * t);
}

// The object a saved record restores to.
template <typename T>
std::shared_ptr<T> restored(Properties const& record)
{
    // Gives null when the created object is not a T, so callers have to check the result before
    // using it.
    return std::dynamic_pointer_cast<T>(
        Serialization::getInstance().create(record.load("ClassName").get<std::string>(), record));
}

inline std::string cubeMesh(int n)
{
    return writeSharedMesh(std::format("tdmaxwell-cube-{}-np{}.mesh", n, worldSize()), [n]() -> mfem::Mesh const& {
        // Static because the lambda returns a reference that must outlive its call; each call
        // overwrites the same mesh.
        static mfem::Mesh mesh;
        mesh = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        return mesh;
    });
}

// A box [lo, hi]^3 of n^3 hexahedra with boundary attribute 1 on its outer faces and, on the
// interior faces where `interior(axis, coordinate, centre)` gives a positive number, that
// number as attribute: sheets and closed surfaces inside the mesh.
// `volume(centre)`, when given, numbers the elements.
template <typename Interior>
std::string boxWithInteriorFaces(std::string const& name, int n, double lo, double hi, Interior interior,
                                 std::function<int(double const*)> const& volume = {})
{
    // Only `name` and the process count enter the file name, so boxes that differ in n, bounds or
    // attributes need different names.
    return writeSharedMesh(std::format("{}-np{}.mesh", name, worldSize()), [&]() -> mfem::Mesh const& {
        static mfem::Mesh mesh;
        int const p = n + 1;
        // x runs fastest, then y, then z, in step with the AddVertex loops below. With n = 2, p is
        // 3 and vertex(1, 2, 0) is 1 + 3 * 2 = 7.
        auto vertex = [p](int i, int j, int k) { return i + p * (j + p * k); };
        double const h = (hi - lo) / n;
        // The boundary count starts at zero because the number of interior faces is known only
        // once `interior` has been asked; AddBdrQuad enlarges the list as needed.
        mesh = mfem::Mesh(3, p * p * p, n * n * n, 0);
        for (int k = 0; k < p; ++k)
            for (int j = 0; j < p; ++j)
                for (int i = 0; i < p; ++i) mesh.AddVertex(lo + i * h, lo + j * h, lo + k * h);
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i)
                {
                    // MFEM's hexahedron order: around the lower z face, then the upper face in the
                    // same sense. Another order would twist or invert the element.
                    int const v[8] = {vertex(i, j, k),         vertex(i + 1, j, k),         vertex(i + 1, j + 1, k),
                                      vertex(i, j + 1, k),     vertex(i, j, k + 1),         vertex(i + 1, j, k + 1),
                                      vertex(i + 1, j + 1, k + 1), vertex(i, j + 1, k + 1)};
                    double const centre[3] = {lo + (i + 0.5) * h, lo + (j + 0.5) * h, lo + (k + 0.5) * h};
                    mesh.AddHex(v, volume ? volume(centre) : 1);
                }
        // Faces normal to `axis` at grid plane `plane`, cell (a, b) in the other two axes.
        for (int axis = 0; axis < 3; ++axis)
            for (int plane = 0; plane <= n; ++plane)
                for (int a = 0; a < n; ++a)
                    for (int b = 0; b < n; ++b)
                    {
                        int idx[4][3];
                        int const corner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
                        for (int c = 0; c < 4; ++c)
                        {
                            // The other two axes follow cyclically, so the corners run
                            // counterclockwise about +axis. For axis = 1, a counts cells along z
                            // and b along x.
                            idx[c][axis] = plane;
                            idx[c][(axis + 1) % 3] = a + corner[c][0];
                            idx[c][(axis + 2) % 3] = b + corner[c][1];
                        }
                        int const v[4] = {vertex(idx[0][0], idx[0][1], idx[0][2]), vertex(idx[1][0], idx[1][1], idx[1][2]),
                                          vertex(idx[2][0], idx[2][1], idx[2][2]), vertex(idx[3][0], idx[3][1], idx[3][2])};
                        double centre[3];
                        centre[axis] = lo + plane * h;
                        centre[(axis + 1) % 3] = lo + (a + 0.5) * h;
                        centre[(axis + 2) % 3] = lo + (b + 0.5) * h;
                        // Outer planes take 1 without asking `interior`. Zero or a negative answer
                        // leaves an inner face out of the boundary list; an answer of 1 would
                        // merge it with the outer walls.
                        int attribute = 0;
                        if (plane == 0 || plane == n)
                            attribute = 1;
                        else
                            attribute = interior(axis, centre[axis], centre);
                        if (attribute > 0) mesh.AddBdrQuad(v, attribute);
                    }
        // The faces and their neighbours must exist before Finalize, whose second argument lets
        // MFEM correct orientations.
        mesh.FinalizeTopology();
        mesh.Finalize(true, true);
        return mesh;
    });
}

// Owns one ready-to-run problem. Construction does not advance the runner, so call start() or
// advance() before reading fields.
struct Cavity
{
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMaxwellModel> model;
    std::shared_ptr<UnsteadyRunner> runner;

    Cavity(int n, int order, TimeSteppingScheme scheme = TimeSteppingScheme::RK4)
        : Cavity(cubeMesh(n), order, scheme)
    {
    }
    // Relative permittivity by element attribute; none is vacuum everywhere. The model acts
    // on the elements of `domain`.
    using Permittivities = std::vector<std::pair<int, double>>;

    Cavity(std::string const& mesh, int order, TimeSteppingScheme scheme = TimeSteppingScheme::RK4,
           Permittivities const& permittivities = {}, Marker const& domain = Marker(Where::Volume, true))
    {
        simulation = Simulation::New("tdmaxwell-cavity", mesh);
        model = std::make_shared<TimeDomainMaxwellModel>(domain, order, scheme);
        // Either this single vacuum material or the list below applies. A list such as {{1, 1.0},
        // {2, 4.0}} adds one material per attribute and no vacuum default for attributes it omits.
        if (permittivities.empty())
            model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
                "vacuum", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
                nullptr));
        for (auto const& [attribute, permittivity] : permittivities)
            model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
                std::format("material {}", attribute), Marker(Where::Volume, {attribute}),
                std::make_shared<ElectricPermittivityMethodLinearIsotropic>(permittivity), nullptr));
        model->addCondition(std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, true)));
        // Time is fixed at zero, where E is at its peak and the exact H is zero, so no initial
        // magnetic field is set.
        model->setInitialElectricField(
            std::make_shared<CffLambdaVector>([](mfem::Vector const& x, mfem::Vector& E) { cavityE(x, E, 0.0); }));
        simulation->getModelManager()->addModel(model);
        // The second argument is the time step: at 1 ps one period of the mode takes about 4717
        // steps.
        runner = std::make_shared<UnsteadyRunner>(1.0, 1e-12, 1);
        simulation->setRunner(runner);
    }
    // Lets go of the model before the simulation; left to the members' own destruction, the
    // reverse of their declaration order would apply.
    ~Cavity()
    {
        model.reset();
        simulation.reset();
    }

    // Initialises the model without taking a step.
    void start()
    {
        // GoogleTest allows one stdout capture at a time, so start() and advance() must not be
        // called inside another capture.
        testing::internal::CaptureStdout();
        runner->advance(0);
        testing::internal::GetCapturedStdout();
    }

    void advance(unsigned steps)
    {
        testing::internal::CaptureStdout();
        runner->advance(steps);
        testing::internal::GetCapturedStdout();
    }

    // ||E(t) - E_exact(t)|| / ||E_exact(t)|| in L2 over the cube, at the runner's time.
    double relativeError(double t) const
    {
        auto const& fields = model->getFields();
        double error = 0.0, norm = 0.0;
        for (int k = 0; k < 3; ++k)
        {
            mfem::FunctionCoefficient exact([t, k](mfem::Vector const& x) {
                mfem::Vector E(3);
                cavityE(x, E, t);
                return E(k);
            });
            mfem::ConstantCoefficient zero(0.0);
            double const e = fields.electric(k).ComputeL2Error(exact);
            error += e * e;
            // The constructor wants a non-const space, though it is only read here. Projecting the
            // exact field gives the norm on the same discrete space.
            mfem::ParGridFunction reference(const_cast<mfem::ParFiniteElementSpace*>(fields.electric(k).ParFESpace()));
            reference.ProjectCoefficient(exact);
            double const r = reference.ComputeL2Error(zero);
            norm += r * r;
        }
        // Only E_y adds to the norm, yet spurious E_x and E_z count as error. Near a quarter
        // period, about 1.18 ns, the exact field vanishes and the ratio loses its meaning.
        return std::sqrt(error / norm);
    }

    // The discrete energy 1/2 (eps |E|^2 + mu |H|^2) in vacuum.
    double energy() const
    {
        // An L2 error against zero is the field's norm. For the exact mode at t = 0 the integral
        // of |E|^2 is 1/4, giving vacuumPermittivity / 8, about 1.107e-12 J.
        auto const& fields = model->getFields();
        mfem::ConstantCoefficient zero(0.0);
        double e2 = 0.0, h2 = 0.0;
        for (int k = 0; k < 3; ++k)
        {
            double const e = fields.electric(k).ComputeL2Error(zero);
            double const h = fields.magnetic(k).ComputeL2Error(zero);
            e2 += e * e;
            h2 += h * h;
        }
        return 0.5 * (vacuumPermittivity * e2 + vacuumPermeability * h2);
    }
};

// One component of E at a point, read by the lowest rank that holds the point (a point on
// an element face may be found by two processes); located once.
class Probe
{
  public:
    // Keeps a reference, so the model must outlive the probe; the stored element number holds only
    // while the mesh stays unchanged.
    Probe(TimeDomainMaxwellModel const& model, int component, std::array<double, 3> const& at)
        : model_(model), component_(component)
    {
        auto& mesh = *model.getFESpace()->GetParMesh();
        mfem::DenseMatrix points(3, 1);
        for (int i = 0; i < 3; ++i) points(i, 0) = at[static_cast<std::size_t>(i)];
        mfem::Array<int> elements;
        mfem::Array<mfem::IntegrationPoint> ips;
        mesh.FindPoints(points, elements, ips, false);
        // Ranks without the point offer a number above any real rank, so the minimum picks an
        // owner. If no rank has it, all match, but they store a negative element and the probe
        // reads 0.
        int const mine = elements[0] >= 0 ? vornel::test::worldRank() : 1 << 30;
        int owner = 0;
        MPI_Allreduce(&mine, &owner, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
        if (mine == owner) element_ = elements[0], ip_ = ips[0];
    }
    double operator()() const
    {
        double value = element_ >= 0 ? model_.getFields().electric(component_).GetValue(element_, ip_) : 0.0;
        // Ranks other than the owner add 0, so the sum hands the owner's value to every rank.
        MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        return value;
    }

  private:
    TimeDomainMaxwellModel const& model_;
    int component_;
    int element_ = -1;
    mfem::IntegrationPoint ip_;
};

} // namespace vornel::test::tdmaxwell
