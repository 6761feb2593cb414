// Time per step of a passive scalar carried and spread through the unit cube (advection
// (1, 0.5, 0.25), diffusivity 0.01, from sin(3x) cos(2y)), DG order 2 on n³ hexahedra, n = 12
// (`--small`: 6, fewer steps), over many steps, in one run:
// - explicit (RK3-SSP, the forms partially assembled): the model, which keeps its forms'
//   set-up and its mass inverse from step to step, against the same problem written
//   directly on the library (the same integrators partially assembled once, the
//   element-wise inverse mass assembled once, the same RK3-SSP steps), stepping in turn,
//   and against the model on a flow given as an expression of the same numbers, which
//   assembles every step;
// - implicit (backward Euler, GMRES with AIR): the model keeping its matrices and step
//   solver against the expression flow assembling them every step.
// Each step's time is the median of its steps after the first; the differences of the
// final fields (of their moments against the library's, whose elements are numbered
// otherwise) show the runs solved the same problem.
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffExpressionScalar.hpp"
#include "Base/Coefficients/CffExpressionVector.hpp"
#include "BenchSupport.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/PassiveScalar/PassiveScalarMaterial.hpp"
#include "Models/PassiveScalar/PassiveScalarModel.hpp"
#include "Models/PassiveScalar/PassiveScalarSolver.hpp"
#include "Models/PassiveScalar/conditions/PassiveScalarConditions.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vornel;
using namespace vornel::Models::PassiveScalar;

constexpr int order = 2;
constexpr double diffusivity = 0.01, explicitDt = 1e-3, implicitDt = 1e-2;

double start(mfem::Vector const& p)
{
    return std::sin(3 * p(0)) * std::cos(2 * p(1));
}

class ViaModel
{
  public:
    ViaModel(std::string const& path, TimeIntegrationType type, bool expressionFlow)
    {
        simulation_ = Simulation::New("passive-scalar-bench", path);
        Logger::setLogLevel(Verbosity::WARNING);
        model_ = std::make_shared<PassiveScalarModel>(Marker(Where::Volume, true), order, type);
        model_->addMaterial(std::make_shared<PassiveScalarMaterial>(
            PassiveScalarMaterial::Constant("fluid", Marker(Where::Volume, true), diffusivity)));
        std::shared_ptr<CffVectorVariableTrait> flow;
        if (expressionFlow)
            flow = std::make_shared<CffExpressionVector>("[1.0, 0.5, 0.25]");
        else
            flow = std::make_shared<CffConstantVector>(1.0, 0.5, 0.25);
        model_->addCondition(
            std::make_shared<PassiveScalarAdvectionCondition>("flow", Marker(Where::Volume, true), flow));
        model_->getInitialCondition().setInitialCondition(
            std::make_shared<CffExpressionScalar>("sin(3 * {Position}.x) * cos(2 * {Position}.y)"));
        simulation_->getModelManager()->addModel(model_);
        double const dt = type == TimeIntegrationType::Explicit ? explicitDt : implicitDt;
        simulation_->setRunner(std::make_shared<UnsteadyRunner>(1e3, dt, 1));
        runner_ = std::dynamic_pointer_cast<UnsteadyRunner>(simulation_->getRunner());
    }
    ~ViaModel() { simulation_.reset(); }

    void step() { runner_->advance(1); }
    bool kept() const
    {
        return model_->getWeakFormManager().field(0).keptLastAssembly() && model_->getSolver().reusedLastStep();
    }
    mfem::ParGridFunction& field() const
    {
        return dynamic_cast<mfem::ParGridFunction&>(model_->getPassiveScalar()->getGridFunction());
    }
    double unknowns() const { return static_cast<double>(model_->getFeSpace().GlobalTrueVSize()); }

  private:
    std::shared_ptr<Simulation> simulation_;
    std::shared_ptr<PassiveScalarModel> model_;
    std::shared_ptr<UnsteadyRunner> runner_;
};

// M dc/dt = K c with the library's operators, set up once.
class PlainEvolution : public mfem::TimeDependentOperator
{
  public:
    PlainEvolution(mfem::Operator const& K, mfem::Operator const& inverseMass)
        : TimeDependentOperator(K.Height()), K_(K), inverse_(inverseMass), z_(K.Height())
    {
    }
    void Mult(mfem::Vector const& x, mfem::Vector& y) const override
    {
        K_.Mult(x, z_);
        inverse_.Mult(z_, y);
    }

  private:
    mfem::Operator const& K_;
    mfem::Operator const& inverse_;
    mutable mfem::Vector z_;
};

class Plain
{
  public:
    explicit Plain(mfem::Mesh& serial)
        : mesh_(MPI_COMM_WORLD, serial), collection_(order, 3, mfem::BasisType::GaussLobatto), space_(&mesh_, &collection_), minusD_(-diffusivity),
          flow_(velocity()), k_(&space_), inverse_(&space_), c_(&space_)
    {
        // The model's forms: −D on the elements and on the interior faces (σ = −1, κ = 10),
        // upwind advection with the flow negated.
        k_.SetAssemblyLevel(mfem::AssemblyLevel::PARTIAL);
        k_.AddDomainIntegrator(new mfem::DiffusionIntegrator(minusD_));
        k_.AddInteriorFaceIntegrator(new mfem::DGDiffusionIntegrator(minusD_, -1.0, 10.0));
        k_.AddDomainIntegrator(new mfem::ConservativeConvectionIntegrator(flow_, -1.0));
        k_.AddInteriorFaceIntegrator(new mfem::DGTraceIntegrator(flow_, -1.0));
        k_.Assemble();
        inverse_.AddDomainIntegrator(new mfem::InverseIntegrator(new mfem::MassIntegrator));
        inverse_.Assemble();
        inverse_.Finalize();
        evolution_ = std::make_unique<PlainEvolution>(k_, inverse_.SpMat());
        method_.Init(*evolution_);
        mfem::FunctionCoefficient initial(start);
        c_.ProjectCoefficient(initial);
    }

    void step()
    {
        method_.Step(c_, t_, dt_);
    }
    mfem::ParGridFunction const& field() const { return c_; }

  private:
    static mfem::VectorConstantCoefficient velocity()
    {
        mfem::Vector u({1.0, 0.5, 0.25});
        return mfem::VectorConstantCoefficient(u);
    }

    mfem::ParMesh mesh_;
    mfem::L2_FECollection collection_;
    mfem::ParFiniteElementSpace space_;
    mfem::ConstantCoefficient minusD_;
    mfem::VectorConstantCoefficient flow_;
    mfem::ParBilinearForm k_, inverse_;
    mfem::ParGridFunction c_;
    std::unique_ptr<PlainEvolution> evolution_;
    mfem::RK3SSPSolver method_;
    double t_ = 0.0, dt_ = explicitDt;
};

// Seconds of one call, the slowest process's.

// max |a − b| over max |b|, all processes.
double relativeDifference(mfem::Vector const& a, mfem::Vector const& b)
{
    double norms[2] = {0.0, b.Normlinf()};
    for (int i = 0; i < a.Size(); ++i) norms[0] = std::max(norms[0], std::abs(a(i) - b(i)));
    MPI_Allreduce(MPI_IN_PLACE, norms, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return norms[0] / norms[1];
}

// ∫ w c for a few weights w, all processes: comparable between spaces whose elements are
// numbered differently.
std::vector<double> moments(mfem::ParGridFunction const& c)
{
    std::vector<double> values;
    auto* space = c.ParFESpace();
    for (int w = 0; w < 5; ++w)
    {
        mfem::FunctionCoefficient weight([w](mfem::Vector const& p) { return w < 3 ? p(w) : w == 3 ? 1.0 : start(p); });
        mfem::ParLinearForm load(space);
        load.AddDomainIntegrator(new mfem::DomainLFIntegrator(weight));
        load.Assemble();
        double const local = load * c;
        double global = 0.0;
        MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_SUM, space->GetComm());
        values.push_back(global);
    }
    return values;
}

double relativeDifference(std::vector<double> const& a, std::vector<double> const& b)
{
    double worst = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        worst = std::max(worst, std::abs(a[i] - b[i]));
        largest = std::max(largest, std::abs(b[i]));
    }
    return worst / largest;
}

} // namespace

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    mfem::Hypre::Init();
    bool small = false;
    for (int a = 1; a < argc; ++a) small = small || std::string(argv[a]) == "--small";
    int const n = small ? 6 : 12, steps = small ? 10 : 40;
    auto serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON);
    std::string const path = session.scratchFile(std::format("passive-scalar-bench-{}.mesh", n));
    if (session.rank() == 0)
    {
        std::ofstream out(path);
        out.precision(17);
        serial.Print(out);
    }
    MPI_Barrier(MPI_COMM_WORLD);

    // Explicit: the model and the library step in turn.
    Plain plain(serial);
    vornel::bench::SteppedInTurn measured;
    double unknowns = 0.0, plainDifference = 0.0;
    mfem::Vector keptField;
    {
        ViaModel model(path, TimeIntegrationType::Explicit, false);
        measured = vornel::bench::stepInTurn(model, plain, steps);
        unknowns = model.unknowns();
        keptField = model.field();
        plainDifference = relativeDifference(moments(model.field()), moments(plain.field()));
    }
    double freshStep = 0.0, freshDifference = 0.0;
    {
        ViaModel model(path, TimeIntegrationType::Explicit, true);
        freshStep = vornel::bench::medianStep(model, steps);
        freshDifference = relativeDifference(model.field(), keptField);
    }
    // Implicit: kept against assembled every step.
    int const implicitSteps = std::max(steps / 4, 5);
    int implicitKept = 0;
    double implicitStep = 0.0, implicitFreshStep = 0.0, implicitDifference = 0.0;
    {
        ViaModel model(path, TimeIntegrationType::Implicit, false);
        implicitStep = vornel::bench::medianStep(model, implicitSteps, &implicitKept);
        keptField = model.field();
    }
    {
        ViaModel model(path, TimeIntegrationType::Implicit, true);
        implicitFreshStep = vornel::bench::medianStep(model, implicitSteps);
        implicitDifference = relativeDifference(model.field(), keptField);
    }

    double const modelStep = measured.first, plainStep = measured.second;
    session.problem(std::format("passive scalar, DG order {} on {}^3 hexahedra, {:.0f} unknowns; {} explicit RK3-SSP "
                                "steps of {} and {} implicit backward-Euler steps of {}, timed after the first",
                                order, n, unknowns, steps, explicitDt, implicitSteps, implicitDt));
    session.figure("passive_scalar_explicit_model_step", modelStep * 1e3, "ms");
    session.figure("passive_scalar_explicit_fresh_step", freshStep * 1e3, "ms");
    session.figure("passive_scalar_explicit_plain_step", plainStep * 1e3, "ms");
    session.figure("passive_scalar_explicit_step_ratio", modelStep / plainStep, "model/plain");
    session.figure("passive_scalar_explicit_fresh_ratio", freshStep / modelStep, "fresh/kept");
    session.figure("passive_scalar_explicit_kept_steps", measured.kept, "steps");
    session.figure("passive_scalar_explicit_plain_difference", plainDifference, "relative");
    session.figure("passive_scalar_explicit_fresh_difference", freshDifference, "relative");
    session.figure("passive_scalar_implicit_model_step", implicitStep * 1e3, "ms");
    session.figure("passive_scalar_implicit_fresh_step", implicitFreshStep * 1e3, "ms");
    session.figure("passive_scalar_implicit_fresh_ratio", implicitFreshStep / implicitStep, "fresh/kept");
    session.figure("passive_scalar_implicit_kept_steps", implicitKept, "steps");
    session.figure("passive_scalar_implicit_fresh_difference", implicitDifference, "relative");
    return 0;
}
