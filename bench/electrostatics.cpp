// The parallel-plate capacitor solved by the electrostatics model through the simulation
// against the same problem written directly on the library: H1 order 2 on 50^3 hexahedra
// of the box [0, 0.01] x [0, 1] x [0, 1] m (about 1.03 million degrees of freedom),
// εr = 4, 1 V at x = 0 and 0 V at x = 0.01, multigrid-preconditioned conjugate gradients
// to a relative tolerance of 1e-8. Set-up (space and forms), assembly and solve are
// timed apart, in seconds per million degrees of freedom, and each against the plain
// program as a ratio (above 1: the model is slower), with the goal for each ratio; the
// figure names carry the number of processes (run with `scripts/bench -n 2` for two).
// Set-up is a small part of the run, so on both sides it is the best of three, taken in
// turns (the model builds its space and forms again each time, the plain program makes
// new ones), and the model's share is broken down by its own timers (the steps of
// initialize and registerForms, best run). Rank 0 then writes the model's timer tree (not
// among the figures). The mesh file goes next to the program and is removed afterwards.
// The library's set-up on the same mesh in the simulation's default element order (along a
// space-filling curve, vertices renumbered with it) is printed beside them, and on that
// element order with the file's vertex numbers. `--small` uses 20^3 cells for a quick check.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticMaterial.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditions.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace vornel;
using namespace vornel::Electromagnetics::Electrostatics;

constexpr double gap = 0.01;
constexpr int order = 2;

double timed(std::function<void()> const& step)
{
    MPI_Barrier(MPI_COMM_WORLD);
    auto const start = std::chrono::steady_clock::now();
    step();
    MPI_Barrier(MPI_COMM_WORLD);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Boundary attribute 1 at x = 0, 2 at x = gap (the library's Cartesian numbering: 5 and 3).
mfem::Mesh plates(int n)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, gap, 1.0, 1.0);
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        int const a = mesh.GetBdrAttribute(b);
        mesh.SetBdrAttribute(b, a == 5 ? 1 : (a == 3 ? 2 : 3));
    }
    mesh.SetAttributes();
    return mesh;
}

constexpr int setupRepeats = 3;

struct Times
{
    double setup = 0.0;
    double assembly = 0.0;
    double solve = 0.0;
    double mdofs = 0.0;
    // The model's set-up steps by timer label, seconds in the best set-up run.
    std::map<std::string, double> setupSteps;
};

// Seconds charged so far to the timers named in `labels`, wherever they sit in the tree,
// and to their children and grandchildren, by label.
std::map<std::string, double> timerTotals(std::vector<std::string> const& labels)
{
    std::map<std::string, double> totals;
    std::function<void(PerformanceTracker::PerformanceData const&)> walk =
        [&](PerformanceTracker::PerformanceData const& node) {
            for (auto const& [label, child] : node.children)
            {
                if (std::ranges::find(labels, label) != labels.end())
                {
                    totals[label] += child.total * 1e-9;
                    for (auto const& [step, grandchild] : child.children)
                    {
                        totals[step] += grandchild.total * 1e-9;
                        for (auto const& [inner, leaf] : grandchild.children) totals[inner] += leaf.total * 1e-9;
                    }
                }
                else
                {
                    walk(child);
                }
            }
        };
    walk(detail::performanceRoot());
    return totals;
}

// The model through the simulation. The set-up is repeated: initialize builds the space,
// the manager and the solution again, replacing the previous ones.
class ModelRun
{
  public:
    explicit ModelRun(std::string const& path)
        : simulation_(Simulation::New("electrostatics-bench", path)),
          model_(std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, true), order, Formulation::Continuous))
    {
        model_->addMaterial(std::make_shared<ElectrostaticMaterial>(
            "dielectric", Marker(Where::Volume, true),
            std::make_shared<ElectricPermittivityMethodRelativeConstant>(4.0)));
        model_->addCondition(std::make_shared<ElectricPotentialCondition>("high", Marker(Where::Boundary, {1}),
                                                                          std::make_shared<CffConstantScalar>(1.0)));
        model_->addCondition(std::make_shared<ElectricPotentialCondition>("low", Marker(Where::Boundary, {2}),
                                                                          std::make_shared<CffConstantScalar>(0.0)));
        simulation_->getModelManager()->addModel(model_);
        times_.setup = std::numeric_limits<double>::infinity();
    }

    void setup()
    {
        std::vector<std::string> const steps{"ElectrostaticsModel::initialize", "ElectrostaticsModel::registerForms"};
        auto const before = timerTotals(steps);
        double const seconds = timed([&] {
            model_->initialize(*simulation_->getDomain());
            model_->registerForms(*simulation_->getModelManager(), false);
        });
        if (seconds >= times_.setup) return;
        times_.setup = seconds;
        times_.setupSteps.clear();
        for (auto const& [label, total] : timerTotals(steps))
            times_.setupSteps[label] = total - (before.contains(label) ? before.at(label) : 0.0);
    }

    Times finish()
    {
        // The model's solve assembles and solves; the assembly alone is timed on its own first.
        times_.assembly = timed([&] {
            auto& field = model_->getWeakFormManager().field(0);
            field.assembleAndFinalize(model_->getElectricPotential().getGridFunction());
            field.update();
        });
        times_.solve = timed([&] { model_->solve(); }) - times_.assembly;
        times_.mdofs = model_->numberOfDofs() / 1e6;
        model_.reset();
        simulation_.reset();
        return times_;
    }

  private:
    std::shared_ptr<Simulation> simulation_;
    std::shared_ptr<ElectrostaticsModel> model_;
    Times times_;
};

// The same problem on the library alone. The set-up is repeated: the old objects go first,
// as in the model, where the space outlives its forms.
class PlainRun
{
  public:
    explicit PlainRun(mfem::Mesh& serial) : pmesh_(MPI_COMM_WORLD, serial)
    {
        times_.setup = std::numeric_limits<double>::infinity();
    }

    void setup()
    {
        times_.setup = std::min(times_.setup, timed([&] {
            x_.reset();
            b_.reset();
            a_.reset();
            space_.reset();
            fec_ = std::make_unique<mfem::H1_FECollection>(order, 3, mfem::BasisType::GaussLobatto);
            space_ = std::make_unique<mfem::ParFiniteElementSpace>(&pmesh_, fec_.get());
            a_ = std::make_unique<mfem::ParBilinearForm>(space_.get());
            a_->AddDomainIntegrator(new mfem::DiffusionIntegrator(eps_));
            b_ = std::make_unique<mfem::ParLinearForm>(space_.get());
            x_ = std::make_unique<mfem::ParGridFunction>(space_.get());
            *x_ = 0.0;
        }));
    }

    double setupSeconds() const { return times_.setup; }

    Times finish()
    {
        times_.assembly = timed([&] {
            a_->Assemble();
            a_->Finalize();
            b_->Assemble();
        });
        times_.solve = timed([&] {
            mfem::Array<int> essential;
            mfem::Array<int> marked(pmesh_.bdr_attributes.Max());
            marked = 0;
            marked[0] = marked[1] = 1;
            space_->GetEssentialTrueDofs(marked, essential);
            mfem::ConstantCoefficient one(1.0);
            mfem::Array<int> high(pmesh_.bdr_attributes.Max());
            high = 0;
            high[0] = 1;
            x_->ProjectBdrCoefficient(one, high);
            mfem::HypreParMatrix A;
            mfem::Vector X, B;
            a_->FormLinearSystem(essential, *x_, *b_, A, X, B);
            mfem::HypreBoomerAMG amg(A);
            amg.SetPrintLevel(0);
            mfem::CGSolver cg(MPI_COMM_WORLD);
            cg.SetRelTol(1e-8);
            cg.SetMaxIter(200);
            cg.SetPreconditioner(amg);
            cg.SetOperator(A);
            cg.Mult(B, X);
            a_->RecoverFEMSolution(X, *b_, *x_);
        });
        times_.mdofs = space_->GlobalTrueVSize() / 1e6;
        // The assembled matrix goes before the model assembles its own.
        x_.reset();
        b_.reset();
        a_.reset();
        return times_;
    }

  private:
    mfem::ParMesh pmesh_;
    mfem::ConstantCoefficient eps_{4.0 * vacuumPermittivity};
    std::unique_ptr<mfem::H1_FECollection> fec_;
    std::unique_ptr<mfem::ParFiniteElementSpace> space_;
    std::unique_ptr<mfem::ParBilinearForm> a_;
    std::unique_ptr<mfem::ParLinearForm> b_;
    std::unique_ptr<mfem::ParGridFunction> x_;
    Times times_;
};

} // namespace

int main(int argc, char** argv)
{
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    mfem::Hypre::Init();
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    bool const small = argc > 1 && std::string(argv[1]) == "--small";
    int const n = small ? 20 : 50;
    {
        auto serial = plates(n);
        // Beside the program, in the build directory: the working directory is the checkout.
        auto const directory = std::filesystem::absolute(argv[0]).parent_path();
        std::string const path = (directory / std::format("electrostatics-bench-{}-np{}.mesh", n, size)).string();
        if (rank == 0)
        {
            std::ofstream out(path);
            out.precision(17);
            serial.Print(out);
        }
        MPI_Barrier(MPI_COMM_WORLD);
        // The set-ups alternate, so that a change of the machine's load during them reaches
        // both sides alike.
        PlainRun plain(serial);
        ModelRun model(path);
        // The simulation orders the elements along a space-filling curve by default; the
        // library's own set-up on the mesh so ordered tells that share of the difference.
        mfem::Mesh reordered(serial);
        mfem::Array<int> ordering;
        reordered.GetHilbertElementOrdering(ordering);
        reordered.ReorderElements(ordering, true);
        PlainRun plainReordered(reordered);
        // The same element order with the file's vertex numbers: what the renumbering of
        // the vertices (and so the orientations of edges and faces) costs the space.
        mfem::Mesh elementsOnly(serial);
        elementsOnly.ReorderElements(ordering, false);
        PlainRun plainElementsOnly(elementsOnly);
        for (int r = 0; r < setupRepeats; ++r)
        {
            plain.setup();
            model.setup();
            plainReordered.setup();
            plainElementsOnly.setup();
        }
        double const setupReordered = plainReordered.setupSeconds();
        double const setupElementsOnly = plainElementsOnly.setupSeconds();
        Times const direct = plain.finish();
        Times const viaModel = model.finish();
        if (rank == 0)
        {
            std::filesystem::remove(path);
            std::printf("problem: parallel plates, H1 order %d, %d^3 hexahedra, %.0f degrees of freedom, "
                        "%d processes\n",
                        order, n, direct.mdofs * 1e6, size);
            double const whole = viaModel.setup + viaModel.assembly + viaModel.solve;
            double const wholePlain = direct.setup + direct.assembly + direct.solve;
            for (auto [name, m, p, goal] : {std::tuple{"setup", viaModel.setup, direct.setup, 1.2},
                                            std::tuple{"assembly", viaModel.assembly, direct.assembly, 1.2},
                                            std::tuple{"solve", viaModel.solve, direct.solve, 1.2},
                                            std::tuple{"whole", whole, wholePlain, 1.1}})
            {
                std::printf("figure: electrostatics_%s_model_np%d %.4f s/MDOF\n", name, size, m / viaModel.mdofs);
                std::printf("figure: electrostatics_%s_plain_np%d %.4f s/MDOF\n", name, size, p / direct.mdofs);
                std::printf("figure: electrostatics_%s_ratio_np%d %.3f model/plain(goal<=%.1f)\n", name, size,
                            (m / viaModel.mdofs) / (p / direct.mdofs), goal);
            }
            std::printf("figure: electrostatics_setup_plain_hilbert_ordered_np%d %.4f s/MDOF\n", size,
                        setupReordered / direct.mdofs);
            std::printf("figure: electrostatics_setup_ratio_to_hilbert_ordered_plain_np%d %.3f model/plain\n", size,
                        (viaModel.setup / viaModel.mdofs) / (setupReordered / direct.mdofs));
            std::printf("figure: electrostatics_setup_plain_hilbert_elements_file_vertices_np%d %.4f s/MDOF\n", size,
                        setupElementsOnly / direct.mdofs);
            for (auto const& [label, seconds] : viaModel.setupSteps)
            {
                auto const step = label.substr(label.rfind(':') + 1);
                std::printf("figure: electrostatics_setup_step_%s_np%d %.4f s/MDOF\n", step.c_str(), size,
                            seconds / viaModel.mdofs);
            }
            std::fflush(stdout);
            PerformanceTracker::print();
        }
    }
    MPI_Finalize();
    return 0;
}
