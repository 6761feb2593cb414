// One explicit passive-scalar step (advection and diffusion, DG order 2 on n³ hexahedra,
// n = 12; `--small`: 6) with partially assembled forms, as the model takes it, against the
// same step with the forms assembled into matrices; and one application of K either way.
// A step assembles afresh, so the set-up counts as much as the three applications.
#include "Base/Coefficients/CffConstant.hpp"
#include "BenchSupport.hpp"
#include "Core/Mesh/Domain.hpp"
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

#include <cmath>
#include <format>
#include <fstream>
#include <memory>
#include <string>

using namespace vornel;
using namespace vornel::Models::PassiveScalar;

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    mfem::Hypre::Init();
    bool const small = argc > 1 && std::string(argv[1]) == "--small";
    int const n = small ? 6 : 12;
    int const order = 2;
    std::string const path = session.scratchFile(std::format("passive-scalar-bench-{}.mesh", n));
    if (session.rank() == 0)
    {
        auto serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON);
        std::ofstream out(path);
        out.precision(17);
        serial.Print(out);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    {
        auto simulation = Simulation::New("passive-scalar-bench", path);
        double const dt = 1e-4;
        simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, dt, 1));
        PassiveScalarModel model(Marker(Where::Volume, true), order, TimeIntegrationType::Explicit);
        model.addMaterial(std::make_shared<PassiveScalarMaterial>(
            PassiveScalarMaterial::Constant("fluid", Marker(Where::Volume, true), 0.01)));
        model.addCondition(std::make_shared<PassiveScalarAdvectionCondition>(
            PassiveScalarAdvectionCondition::Constant("flow", Marker(Where::Volume, true), 1.0, 0.5, 0.25)));
        model.initialize(*simulation->getDomain());
        model.registerForms(*simulation->getModelManager(), false);
        auto& x = model.getPassiveScalar()->getGridFunction();
        mfem::FunctionCoefficient start([](mfem::Vector const& p) { return std::sin(3 * p(0)) * std::cos(2 * p(1)); });
        x.ProjectCoefficient(start);
        session.problem(std::format("explicit passive scalar, DG order {} on {}^3 hexahedra, {} dofs", order, n,
                                    model.getFeSpace().GlobalTrueVSize()));

        double const partialStep = vornel::bench::bestSeconds(3, [&] {
            model.updateTimeStep(dt, 0.0);
            model.solve();
        });

        WeakFormManager assembled(model.getFeSpace(), AssemblyType::Legacy, false, MatrixType::General, true);
        assembled.field(0).setSkipZeros(false);
        for (auto const& material : model.getMaterials()) material->registerWeakForms(assembled, model);
        for (auto const& condition : model.getConditions()) condition->registerWeakForms(assembled, model);
        mfem::ParGridFunction y(x);
        double const assembledStep = vornel::bench::bestSeconds(3, [&] {
            assembled.field(0).assembleAndFinalize();
            model.getSolver().solve(assembled, y, 0.0, dt);
            assembled.field(0).update();
        });

        // One application of K, set up once.
        auto& partialField = model.getWeakFormManager().field(0);
        partialField.assembleAndFinalize();
        assembled.field(0).assembleAndFinalize();
        std::unique_ptr<mfem::HypreParMatrix> K(assembled.field(0).getBilinearForm().ParallelAssemble());
        mfem::Vector out(x.Size());
        int const applications = 20;
        double const partialApply = vornel::bench::bestSeconds(3, [&] {
            for (int i = 0; i < applications; ++i) partialField.getBilinearForm().Mult(x, out);
        });
        double const assembledApply = vornel::bench::bestSeconds(3, [&] {
            for (int i = 0; i < applications; ++i) K->Mult(x, out);
        });
        partialField.update();
        assembled.field(0).update();

        session.figure("passive_scalar_explicit_step_partial", partialStep * 1e3, "ms");
        session.figure("passive_scalar_explicit_step_assembled", assembledStep * 1e3, "ms");
        session.figure("passive_scalar_apply_partial", partialApply / applications * 1e3, "ms");
        session.figure("passive_scalar_apply_assembled", assembledApply / applications * 1e3, "ms");
    }
    return 0;
}
