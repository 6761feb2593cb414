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

// Most dofs held at the exact values, not zero (the far part of the cube besides its
// boundary): the solve on the free rows alone gives the whole-space solve's answer. On
// three processes some hold no free dof at all.
TEST(SolveOnFirstField, SolveOnTheFreeDofsAloneMatchesTheWholeSpace)
{
    SolverAmg::Settings settings;
    settings.relativeTolerance = 1e-12;
    settings.nonConvergencePolicy = SolverNonConvergencePolicy::Throw;
    auto holdFarPart = [](ManagedPoisson& p) {
        mfem::FunctionCoefficient x([](mfem::Vector const& point) { return point(0); });
        mfem::FunctionCoefficient exact(test::exactPotential);
        mfem::ParGridFunction where(p.space.get()), values(p.space.get());
        where.ProjectCoefficient(x);
        values.ProjectCoefficient(exact);
        mfem::Vector position(p.space->GetTrueVSize()), prescribed(position.Size()), start(position.Size());
        where.GetTrueDofs(position);
        values.GetTrueDofs(prescribed);
        p.variable->getGridFunction().GetTrueDofs(start);
        for (int i = 0; i < position.Size(); ++i)
            if (position(i) > 0.3)
            {
                p.essentialTrueDofs.Append(i);
                start(i) = prescribed(i);
            }
        p.variable->getGridFunction().SetFromTrueDofs(start);
    };
    ManagedPoisson whole, free;
    holdFarPart(whole);
    holdFarPart(free);
    EXPECT_TRUE(SolverAmg::solve(whole.manager, *whole.variable, whole.essentialTrueDofs, settings));
    EXPECT_TRUE(SolverAmg::solveOnFreeDofs(free.manager, *free.variable, free.essentialTrueDofs, settings));
    EXPECT_LT(free.maxError(), 1e-8);
    mfem::Vector difference = whole.trueSolution();
    difference -= free.trueSolution();
    EXPECT_LT(difference.Normlinf(), 1e-10);
}
