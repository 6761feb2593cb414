// The eddy-current plate with a hole under a racetrack coil, solved by the time-harmonic
// magnetic model (vector potential, Nedelec order 2) through the simulation: an aluminium
// plate (3.526e7 S/m) of 294 x 294 x 19 mm with a square hole of 108 mm from (18, 18) mm,
// and 30 mm above it a racetrack coil of 2742 ampere-turns (25 x 100 mm cross-section,
// straight sides of 100 mm, corner radii 25 and 50 mm, centred at (194, 100) mm) carrying a
// uniform stranded current density along its turns, at 50 Hz, in an air box with zero
// tangential A on its faces. The mesh is a tensor grid, graded to the plate and the coil,
// of six tetrahedra per cell; a material is the one of the cell's centre, so the hole and
// the coil's cells are stair-stepped. As a winding's current, the source is free of
// divergence on the mesh too: it is the curl of the Nedelec projection of T0 z, T0 falling
// linearly across the winding from the ampere-turns per height inside it to zero outside,
// so the load has no gradient part. Levels 1 and 1.5 scale every cell count (`--small`: 0.5
// and 1).
//
// Per level: the outer FGMRES iterations (relative tolerance 1e-6), the inner PCG
// iterations of the AMS-PCG preconditioner (their count of applications, mean and largest),
// the time of assembly, system set-up, and the iterations split into the inner solves and
// the rest, in seconds; the ohmic loss in the plate is the answer that every change must
// keep.
//
// Beside the model, the same problem on the library alone with the same algorithm (FGMRES,
// block-diagonal AMS-PCG on A_re + A_im, tolerance 0.01 and 20 iterations, one AMS cycle
// per application) and the library's own AMS, built from the space with its default
// options: the ratio of the two solve times is the figure. The model's AMS differs in what
// it is told about the space: the gradient of the H1 space of the Nedelec order, and the
// interpolation from the first-order vector H1 space instead of the one of that order; and
// in its cycle, which applies the two auxiliary corrections side by side. The model also
// runs the inner solves of its two field blocks together, each pass over the matrix serving
// both.
// Then the library's solve again with the inner settings that the algorithm fixes changed:
// a looser inner tolerance (0.1), and one AMS cycle per block with no inner solve; their
// ratios to the fixed settings show what those settings cost.
#include "BenchSupport.hpp"
#include "ComplexBlockSolve.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterial.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <functional>
#include <map>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace vornel;
using namespace vornel::Electromagnetics::TimeHarmonicMagnetic;

constexpr int order = 2;
constexpr double frequency = 50.0;
constexpr double conductivity = 3.526e7;
constexpr double ampereTurns = 2742.0;

// Attributes: 1 air, 2 plate, 3 coil.
constexpr int air = 1;
constexpr int plate = 2;
constexpr int coil = 3;

struct Racetrack
{
    double cx = 0.194, cy = 0.100;
    double halfStraight = 0.050;
    double inner = 0.025, outer = 0.050;
    double bottom = 0.049, top = 0.149;

    // The offset from the coil's axis rectangle: its length is the distance to the
    // centre line of the turns' rounding, and the turns run across it.
    std::array<double, 2> offset(double x, double y) const
    {
        double const px = x - cx, py = y - cy;
        return {std::copysign(std::max(std::abs(px) - halfStraight, 0.0), px),
                std::copysign(std::max(std::abs(py) - halfStraight, 0.0), py)};
    }

    bool contains(double x, double y, double z) const
    {
        auto const q = offset(x, y);
        double const d = std::hypot(q[0], q[1]);
        return z >= bottom && z <= top && d >= inner && d <= outer;
    }

    // T0 z, whose curl runs counter-clockwise along the turns, uniform over the
    // cross-section of the winding between its bottom and top.
    void currentPotential(mfem::Vector const& x, mfem::Vector& t) const
    {
        t.SetSize(3);
        t = 0.0;
        if (x(2) < bottom || x(2) > top) return;
        auto const q = offset(x(0), x(1));
        double const d = std::hypot(q[0], q[1]);
        double const density = ampereTurns / ((outer - inner) * (top - bottom));
        t(2) = density * (outer - std::clamp(d, inner, outer));
    }
};

// Node coordinates along one axis: segments (start, end, cells), the cell counts scaled by
// the level.
std::vector<double> axis(std::vector<std::tuple<double, double, int>> const& segments, double level)
{
    std::vector<double> nodes{std::get<0>(segments.front())};
    for (auto const& [start, end, cells] : segments)
    {
        int const n = std::max(1, static_cast<int>(std::lround(cells * level)));
        for (int k = 1; k <= n; ++k) nodes.push_back(start + (end - start) * k / n);
    }
    return nodes;
}

mfem::Mesh plateMesh(double level)
{
    auto const xs = axis({{-0.10, 0.0, 2}, {0.0, 0.294, 12}, {0.294, 0.40, 2}}, level);
    auto const ys = xs;
    auto const zs = axis({{-0.10, 0.0, 2}, {0.0, 0.019, 2}, {0.019, 0.049, 2}, {0.049, 0.149, 4}, {0.149, 0.25, 2}},
                         level);
    int const nx = static_cast<int>(xs.size()) - 1, ny = static_cast<int>(ys.size()) - 1,
              nz = static_cast<int>(zs.size()) - 1;
    auto mesh = mfem::Mesh::MakeCartesian3D(nx, ny, nz, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    for (int v = 0; v < mesh.GetNV(); ++v)
    {
        double* p = mesh.GetVertex(v);
        p[0] = xs[static_cast<std::size_t>(std::lround(p[0] * nx))];
        p[1] = ys[static_cast<std::size_t>(std::lround(p[1] * ny))];
        p[2] = zs[static_cast<std::size_t>(std::lround(p[2] * nz))];
    }
    Racetrack const racetrack;
    mfem::Vector c(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, c);
        bool const inPlate = c(0) > 0.0 && c(0) < 0.294 && c(1) > 0.0 && c(1) < 0.294 && c(2) > 0.0 && c(2) < 0.019 &&
                             !(c(0) > 0.018 && c(0) < 0.126 && c(1) > 0.018 && c(1) < 0.126);
        mesh.SetAttribute(e, inPlate ? plate : (racetrack.contains(c(0), c(1), c(2)) ? coil : air));
    }
    for (int b = 0; b < mesh.GetNBE(); ++b) mesh.SetBdrAttribute(b, 1);
    mesh.SetAttributes();
    return mesh;
}

// Seconds charged so far to each named timer, wherever it sits in the tree.
std::map<std::string, double> timers(std::vector<std::string> const& labels)
{
    std::map<std::string, double> totals;
    std::function<void(PerformanceTracker::PerformanceData const&)> walk =
        [&](PerformanceTracker::PerformanceData const& node) {
            for (auto const& [label, child] : node.children)
            {
                if (std::ranges::find(labels, label) != labels.end()) totals[label] += child.total * 1e-9;
                walk(child);
            }
        };
    walk(detail::performanceRoot());
    return totals;
}

std::vector<std::string> const timerLabels{"TimeHarmonicMagneticSolver::assemble",
                                           "TimeHarmonicMagneticSolver::solve::build",
                                           "TimeHarmonicMagneticSolver::solve::iterate", "AmsPcgPreconditioner::Mult"};

// The time-averaged ohmic loss in the plate, omega^2 sigma / 2 times the integral of |A|^2.
double plateLoss(mfem::ParComplexGridFunction const& a)
{
    auto const* mesh = a.ParFESpace()->GetParMesh();
    mfem::Array<int> inPlate(mesh->GetNE());
    for (int e = 0; e < mesh->GetNE(); ++e) inPlate[e] = mesh->GetAttribute(e) == plate ? 1 : 0;
    mfem::Vector zeros(3);
    zeros = 0.0;
    mfem::VectorConstantCoefficient zero(zeros);
    double const re = a.real().ComputeL2Error(zero, nullptr, &inPlate);
    double const im = a.imag().ComputeL2Error(zero, nullptr, &inPlate);
    double const omega = 2.0 * std::numbers::pi * frequency;
    return 0.5 * omega * omega * conductivity * (re * re + im * im);
}

// The winding's current potential on a Nedelec space; the source is its curl.
void projectCurrentPotential(mfem::ParGridFunction& potential)
{
    Racetrack const racetrack;
    mfem::VectorFunctionCoefficient t(
        3, [racetrack](mfem::Vector const& x, mfem::Vector& value) { racetrack.currentPotential(x, value); });
    potential.ProjectCoefficient(t);
}

// Records the inner iterations of every application of its conjugate-gradient solver.
class CountingPcg : public mfem::Solver
{
  public:
    explicit CountingPcg(mfem::HyprePCG& pcg) : mfem::Solver(pcg.Height(), pcg.Width()), pcg_(pcg) {}
    void Mult(mfem::Vector const& x, mfem::Vector& y) const override
    {
        y = 0.0;
        pcg_.Mult(x, y);
        int n = 0;
        pcg_.GetNumIterations(n);
        iterations.push_back(n);
        HYPRE_ClearAllErrors();
    }
    void SetOperator(mfem::Operator const&) override {}
    mutable std::vector<int> iterations;

  private:
    mfem::HyprePCG& pcg_;
};

struct PlainResult
{
    double seconds = 0.0;
    double innerSeconds = 0.0;
    int outer = 0;
    std::vector<int> inner;
    double loss = 0.0;
};

// The same system and solver written on the library alone: forms, elimination of the box
// faces, the real 2x2 block form, FGMRES preconditioned by AMS-PCG on A_re + A_im.
// The inner solve of each diagonal block: the conjugate-gradient solve of the model's
// algorithm at a tolerance and iteration cap, or (iterations 0) one AMS cycle alone.
struct Inner
{
    double tolerance = 0.01;
    int iterations = 20;
};

PlainResult plainSolve(mfem::ParMesh& mesh, Inner inner)
{
    PlainResult result;
    double const omega = 2.0 * std::numbers::pi * frequency;
    double const nu = 1.0 / TimeHarmonicMagneticModel::vacuumPermeability;
    mfem::ND_FECollection collection(order, 3);
    mfem::ParFiniteElementSpace space(&mesh, &collection);
    mfem::ConstantCoefficient reluctivity(nu), regularization(1e-6 * nu);
    mfem::Vector eddyValues(3);
    eddyValues = 0.0;
    eddyValues(plate - 1) = omega * conductivity;
    mfem::PWConstCoefficient eddy(eddyValues);
    mfem::ParGridFunction potential(&space);
    projectCurrentPotential(potential);
    mfem::CurlGridFunctionCoefficient density(&potential);
    result.seconds = bench::bestSeconds(1, [&] {
        mfem::ParSesquilinearForm a(&space, mfem::ComplexOperator::HERMITIAN);
        a.AddDomainIntegrator(new mfem::CurlCurlIntegrator(reluctivity), nullptr);
        a.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(regularization), new mfem::VectorFEMassIntegrator(eddy));
        mfem::ParComplexLinearForm b(&space, mfem::ComplexOperator::HERMITIAN);
        b.AddDomainIntegrator(new mfem::VectorFEDomainLFIntegrator(density), nullptr);
        mfem::ParComplexGridFunction x(&space);
        x = 0.0;
        a.Assemble();
        a.Finalize();
        b.Assemble();
        mfem::Array<int> essential;
        mfem::Array<int> box(mesh.bdr_attributes.Max());
        box = 1;
        space.GetEssentialTrueDofs(box, essential);
        mfem::OperatorHandle A;
        mfem::Vector X, B;
        a.FormLinearSystem(essential, x, b, A, X, B);
        bench::ComplexBlockSolve solve(A, B, space);
        CountingPcg counting(solve.innerPcg(inner.tolerance, std::max(inner.iterations, 1)));
        mfem::Solver* block = inner.iterations > 0 ? static_cast<mfem::Solver*>(&counting) : &solve.ams();
        result.outer = solve.solve(*block);
        result.inner = counting.iterations;
        a.RecoverFEMSolution(solve.stacked(), b, x);
        result.loss = plateLoss(x);
    });
    return result;
}

void run(bench::Session const& session, double level)
{
    std::string const label = std::format("level{}", level);
    std::string const path = session.scratchFile(std::format("plate-with-hole-{}-np{}.mesh", level, session.size()));
    if (session.rank() == 0) plateMesh(level).Save(path);
    MPI_Barrier(MPI_COMM_WORLD);

    auto simulation = Simulation::New("plate-with-hole", path, false, Verbosity::ERROR);
    std::remove(path.c_str());
    auto model = std::make_shared<TimeHarmonicMagneticModel>(frequency, Marker(Where::Volume, true), order,
                                                             vornel::Electromagnetics::Common::Formulation::A);
    auto constantPermeability = std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0);
    model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        "air", Marker(Where::Volume, {air, coil}), constantPermeability,
        std::make_shared<ElectricConductivityPropertyMethodConstant>(0.0), false));
    model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        "aluminium", Marker(Where::Volume, {plate}), constantPermeability,
        std::make_shared<ElectricConductivityPropertyMethodConstant>(conductivity), true));
    model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>("box", Marker(Where::Boundary, true)));
    simulation->getModelManager()->addModel(model);
    simulation->getModelManager()->initialize();
    mfem::ParGridFunction potential(const_cast<FeSpaceHCurl*>(&model->getFeSpace()));
    projectCurrentPotential(potential);
    auto density = std::make_shared<mfem::CurlGridFunctionCoefficient>(&potential);
    mfem::Vector zeros(3);
    zeros = 0.0;
    model->registerSource({"racetrack", Marker(Where::Volume, true), density,
                           std::make_shared<mfem::VectorConstantCoefficient>(zeros)});

    session.problem(std::format("plate with a hole under a racetrack coil, level {}: {} tetrahedra, {} complex "
                                "unknowns (Nedelec order {}), 50 Hz",
                                level, simulation->getMesh()->GetTotalNumberCells(), model->numberOfDofs(), order));

    auto const before = timers(timerLabels);
    double const seconds = bench::bestSeconds(1, [&] { model->solve(); });
    auto after = timers(timerLabels);
    for (auto& [name, value] : after) value -= before.contains(name) ? before.at(name) : 0.0;
    auto const& inner = model->getPreconditioner()->getInnerIterations();
    double const mean =
        inner.empty() ? 0.0 : std::accumulate(inner.begin(), inner.end(), 0.0) / static_cast<double>(inner.size());
    int const largest = inner.empty() ? 0 : *std::ranges::max_element(inner);
    session.figure("fgmres_iterations_" + label, model->getSolver()->getLastIterations(), "iterations");
    session.figure("inner_pcg_applications_" + label, static_cast<double>(inner.size()), "applications");
    session.figure("inner_pcg_mean_iterations_" + label, mean, "iterations");
    session.figure("inner_pcg_largest_iterations_" + label, largest, "iterations (cap 20)");
    session.figure("seconds_" + label, seconds, "s");
    session.figure("assembly_seconds_" + label, after["TimeHarmonicMagneticSolver::assemble"], "s");
    session.figure("setup_seconds_" + label, after["TimeHarmonicMagneticSolver::solve::build"], "s");
    double const preconditioner = after["AmsPcgPreconditioner::Mult"];
    session.figure("inner_pcg_seconds_" + label, preconditioner, "s");
    session.figure("outer_seconds_" + label, after["TimeHarmonicMagneticSolver::solve::iterate"] - preconditioner,
                   "s");
    session.figure("plate_loss_" + label, plateLoss(model->getMagneticVectorPotential().getGridFunction()), "W");

    auto const plain = plainSolve(*simulation->getMesh()->getParMesh(), Inner{});
    double const plainMean = plain.inner.empty() ? 0.0
                                                 : std::accumulate(plain.inner.begin(), plain.inner.end(), 0.0) /
                                                       static_cast<double>(plain.inner.size());
    session.figure("plain_fgmres_iterations_" + label, plain.outer, "iterations");
    session.figure("plain_inner_pcg_applications_" + label, static_cast<double>(plain.inner.size()), "applications");
    session.figure("plain_inner_pcg_mean_iterations_" + label, plainMean, "iterations");
    session.figure("plain_inner_pcg_largest_iterations_" + label, *std::ranges::max_element(plain.inner),
                   "iterations (cap 20)");
    session.figure("plain_seconds_" + label, plain.seconds, "s");
    session.figure("plain_plate_loss_" + label, plain.loss, "W");
    session.figure("seconds_ratio_" + label, seconds / plain.seconds, "model/plain, goal <= 0.5");

    // What the fixed inner settings cost: the same library solve with a looser inner
    // tolerance, and with one AMS cycle per block application and no inner solve.
    for (auto const& [name, settings] : {std::pair{"inner_tolerance_0.1", Inner{0.1, 20}},
                                         std::pair{"one_ams_cycle", Inner{0.0, 0}}})
    {
        auto const variant = plainSolve(*simulation->getMesh()->getParMesh(), settings);
        session.figure(std::format("plain_{}_fgmres_iterations_{}", name, label), variant.outer, "iterations");
        session.figure(std::format("plain_{}_seconds_{}", name, label), variant.seconds, "s");
        session.figure(std::format("plain_{}_plate_loss_{}", name, label), variant.loss, "W");
        session.figure(std::format("plain_{}_seconds_ratio_{}", name, label), variant.seconds / plain.seconds,
                       "over the fixed settings");
    }
    simulation.reset();
}

} // namespace

int main(int argc, char** argv)
{
    bench::Session session(argc, argv);
    mfem::Hypre::Init();
    bool const small = argc > 1 && std::string(argv[1]) == "--small";
    for (double level : small ? std::vector<double>{0.5, 1.0} : std::vector<double>{1.0, 1.5}) run(session, level);
    return 0;
}
