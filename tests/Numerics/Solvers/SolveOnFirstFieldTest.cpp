#include "Core/Mesh/ConstraintProjection.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormFixtures.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"
#include "PoissonFixture.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

using namespace vornel;
using namespace vornel::Core::WeakForms;

namespace {

// The linear Poisson problem with its diffusion form registered in a weak-form manager,
// the way a model hands its system to the solver layer.
struct ManagedPoisson : test::PoissonProblem
{
    ManagedPoisson()
        : test::PoissonProblem(4),
          manager({{space.get(), MatrixType::SymmetricPositiveDefinite, false, false}}, AssemblyType::Legacy)
    {
        manager.field(0).addForm<GeneralBilinearForm<mfem::DiffusionIntegrator, 2>>(
            "Diffusion", Marker(Where::Volume, true), std::make_shared<test::ConstantScalar>(1.0));
        manager.field(0).assembleAndFinalize();
    }
    WeakFormManager manager;
};

} // namespace

TEST(SolveOnFirstField, SolveTheManagersFirstField)
{
    SolverAmg::Settings settings;
    settings.relativeTolerance = 1e-12;
    {
        ManagedPoisson p;
        EXPECT_TRUE(SolverAmg::solve(p.manager, *p.variable, p.essentialTrueDofs, settings));
        EXPECT_LT(p.maxError(), 1e-8);
    }
    {
        // A null projection is exactly the plain solve.
        ManagedPoisson p;
        EXPECT_TRUE(SolverAmg::solve(p.manager, *p.variable, p.essentialTrueDofs,
                                     static_cast<ConstraintProjection const*>(nullptr), settings));
        EXPECT_LT(p.maxError(), 1e-8);
    }
    {
        ManagedPoisson p;
        settings.maxIterations = 2000;
        EXPECT_TRUE(SolverAmg::solveDiagonal(p.manager, *p.variable, p.essentialTrueDofs, settings));
        EXPECT_LT(p.maxError(), 1e-8);
    }
    {
        // Factorised by the field's own matrix type.
        ManagedPoisson p;
        SolverMumps::solve(p.manager, *p.variable, p.essentialTrueDofs);
        EXPECT_LT(p.maxError(), 1e-10);
    }
}
